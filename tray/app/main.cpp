// The tray program: JUCE's application start with KestreluxApp.
#include "base/os/FatalSignals.h"
#include "tray/app/KestreluxApp.h"

#include <cerrno>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace {

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* startWithAlternateStack(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    kestrelux::os::useAlternateSignalStackOnThisThread();
    return start.routine(start.argument);
}

} // namespace

// Every thread of the tray (ours, JUCE's, the libraries') gets an alternate signal stack of its own,
// so that a thread whose stack overflows still writes its crash report: the report's handler runs
// on that stack. The program's definition stands in for the C library's for every caller.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!real) {
        return EAGAIN;
    }
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (!start) {
        return EAGAIN;
    }
    const int result = real(thread, attributes, &startWithAlternateStack, start);
    if (result != 0) {
        delete start;
    }
    return result;
}
#endif

int main(int argc, char* argv[]) {
    kestrelux::tray::KestreluxApp::installTerminationHandlers();
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new kestrelux::tray::KestreluxApp();
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
