// An empty shared object that stands where the crash-reporting library would be.
extern "C" int kx_test_sentry_module_marker() {
    return 42;
}
