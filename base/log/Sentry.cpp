/*
 * Wraps a replaceable backend in process-wide state: a count of inits, the error-only attachment
 * list, the usage-event sink with its throttle table, and the saved terminate handler. Error
 * reports attach the listed files, capture one event and detach them again, while usage events go
 * to the log and the sink. Each piece of state has its own mutex or is atomic. Apart from the
 * lifecycle lock, which is held while the backend starts or shuts down, locks are released before
 * calling the backend or the sink.
 */
#include "base/log/Sentry.h"

#include "base/log/FileReportBackend.h"
#include "base/log/Log.h"
#include "base/os/SystemInfo.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#ifndef KX_SENTRY_DSN
#define KX_SENTRY_DSN ""
#endif

namespace kestrelux::sentry {

namespace {

// Serialises init and close, so a second init waits until the first has finished (or failed)
// and a close without a matching init cannot drive the count below zero.
std::mutex g_lifecycleMutex;
std::atomic<int> g_count{0};

std::mutex g_backendMutex;
std::shared_ptr<IBackend> g_backend;

std::mutex g_attachmentsMutex;
std::vector<std::filesystem::path> g_errorAttachments;

std::atomic<FunnelEventSink> g_sink{nullptr};

std::mutex g_throttleMutex;
std::map<std::string, int64_t> g_throttle;

std::mutex g_terminateMutex;
std::terminate_handler g_previousTerminate = nullptr;
bool g_terminateInstalled = false;

// An object of this module, whose address locates the module.
const char g_moduleMarker = 0;

// Creates the default on first use. The caller gets its own shared_ptr, so a backend replaced by
// setBackend stays alive until calls in progress are done with it.
std::shared_ptr<IBackend> currentBackend() {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    if (!g_backend) {
        g_backend = std::make_shared<FileReportBackend>();
    }
    return g_backend;
}

// Copies the list under the lock and attaches from the copy, so a slow backend doesn't hold up
// setErrorEventAttachments. Handle 0 means the file could not be attached; it is skipped and the
// event still goes out with the others.
std::vector<AttachmentHandle> attachErrorFiles(IBackend& lib) {
    std::vector<std::filesystem::path> paths;
    {
        std::lock_guard<std::mutex> lock(g_attachmentsMutex);
        paths = g_errorAttachments;
    }
    std::vector<AttachmentHandle> handles;
    for (const auto& p : paths) {
        if (AttachmentHandle h = lib.attachFile(p)) {
            handles.push_back(h);
        }
    }
    return handles;
}

void detach(IBackend& lib, const std::vector<AttachmentHandle>& handles) {
    for (AttachmentHandle h : handles) {
        lib.removeAttachment(h);
    }
}

// Detaching afterwards keeps these files off later events and crash reports.
void captureErrorEvent(const std::string& type, const std::string& message) {
    auto lib = currentBackend();
    const auto handles = attachErrorFiles(*lib);
    Event event;
    event.exceptions.push_back({type, message});
    lib->captureEvent(event);
    detach(*lib, handles);
}

void restoreTerminateHandler();

// Must not return, so it always ends in abort and never chains to the previous handler. The
// default type and message remain when std::terminate was called with no exception in flight. The
// error-only files are not attached here.
[[noreturn]] void onTerminate() noexcept {
    std::string type = "std::terminate";
    std::string message = "terminate handler invoked";
    if (auto inFlight = std::current_exception()) {
        try {
            // Rethrowing is the way to learn the type of an exception_ptr; both catch clauses
            // together keep it from leaving this noexcept function.
            std::rethrow_exception(inFlight);
        } catch (const std::exception& e) {
            type = "std::terminate (std::exception)";
            message = e.what();
        } catch (...) {
            type = "std::terminate (non-std)";
            message = "non-standard exception escaped to terminate";
        }
    }
    try {
        SPDLOG_ERROR("Sentry terminate handler: {}: {}", type, message);
        if (auto logger = spdlog::default_logger()) {
            // Flushed before the backend is touched, so the log line is out even if reporting
            // fails.
            logger->flush();
        }
        auto lib = currentBackend();
        Event event;
        event.level = "fatal";
        event.exceptions.push_back({type, message});
        lib->captureEvent(event);
        // Closes the backend directly rather than through sentry::close, which would wait for the
        // lifecycle lock and do nothing but count down while other inits are open.
        lib->close();
    } catch (...) {
        // Nothing more can be done on the way out.
    }
    std::abort();
}

void restoreTerminateHandler() {
    std::lock_guard<std::mutex> lock(g_terminateMutex);
    if (!g_terminateInstalled) {
        return;
    }
    // Only when ours is still the handler: a later owner's handler is left in place.
    if (std::get_terminate() == &onTerminate) {
        std::set_terminate(g_previousTerminate);
    }
    g_terminateInstalled = false;
    g_previousTerminate = nullptr;
}

} // namespace

std::string releaseName(const std::string& version) {
    return std::string(kReleasePrefix) + version;
}

bool init(const std::filesystem::path& databaseFolder, const std::string& release,
          const std::vector<std::filesystem::path>& attachments) {
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    // fetch_add returns the old count, so only the caller that finds 0 goes on to initialise the
    // backend. The lock is held until that finishes, so a concurrent second caller sees the final
    // outcome.
    if (g_count.fetch_add(1) >= 1) {
        SPDLOG_INFO("Sentry already initialized in this process; reusing handler");
        return true;
    }
    Options options;
    options.dsn = KX_SENTRY_DSN;
    if (!release.empty()) {
        options.release = release;
    }
    options.databasePath = databaseFolder;
    options.debug = false;
    setCrashHandlerPath(options);
    options.autoSessionTracking = false;
    options.attachments = attachments;

    const int rc = currentBackend()->init(options);
    if (rc != 0) {
        // The count was 0 before this call and the lock kept others out, so storing 0 undoes just
        // this increment.
        g_count.store(0);
        SPDLOG_ERROR("Sentry init failed with code {}", rc);
        return false;
    }
    if (!attachments.empty()) {
        SPDLOG_INFO("Sentry initialized ({} attachment(s) registered)", attachments.size());
    } else {
        SPDLOG_INFO("Sentry initialized");
    }
    return true;
}

void close() {
    std::lock_guard<std::mutex> lock(g_lifecycleMutex);
    if (g_count.load() <= 0) {
        return;
    }
    // After two inits the first close sees 2 and returns; the second sees 1 and shuts the backend
    // down. Extra calls stop at the check above.
    if (g_count.fetch_sub(1) != 1) {
        return;
    }
    currentBackend()->close();
    restoreTerminateHandler();
    SPDLOG_INFO("Sentry closed");
}

int initCount() {
    // Reads the atomic without the lifecycle lock, so during a running init it can already show 1
    // before the outcome is known.
    return g_count.load();
}

void setComponentInfo(const std::string& component, const std::string& version) {
    auto lib = currentBackend();
    lib->setTag("component", component);
    lib->setTag("app_version", version);
    setOsContextTags();
    SPDLOG_INFO("Sentry context: component={} version={}", component, version);
}

void setUserId(const std::string& id) {
    currentBackend()->setUser(id);
    SPDLOG_INFO("Sentry user: {}", id);
}

void setGlobalTag(const std::string& key, const std::string& value) {
    if (key.empty()) {
        return;
    }
    currentBackend()->setTag(key, value);
    SPDLOG_INFO("Sentry tag: {}={}", key, value);
}

void setErrorEventAttachments(std::vector<std::filesystem::path> paths) {
    // Taken before the move, after which the vector's size can't be relied on.
    std::size_t count = paths.size();
    {
        std::lock_guard<std::mutex> lock(g_attachmentsMutex);
        g_errorAttachments = std::move(paths);
    }
    SPDLOG_INFO("Sentry: {} error-only attachment(s) registered", count);
}

void beginSession() {
    currentBackend()->startSession();
    SPDLOG_INFO("Sentry session started");
}

void endSession() {
    currentBackend()->endSession();
    SPDLOG_INFO("Sentry session ended");
}

void captureError(const std::string& message, uint32_t code) {
    SPDLOG_ERROR("Sentry captureError: {} (0x{:x})", message, code);
    auto lib = currentBackend();
    const auto handles = attachErrorFiles(*lib);
    Event event;
    event.exceptions.push_back({"MediaFilterError", message});
    // Room for "0x", eight hex digits and the terminator, 11 characters in all; 0x80070005 becomes
    // "0x80070005".
    char tag[16];
    std::snprintf(tag, sizeof(tag), "0x%x", static_cast<unsigned>(code));
    // Set before the capture so that this event carries it too.
    lib->setTag("error_code", tag);
    lib->captureEvent(event);
    detach(*lib, handles);
}

void captureException(const std::string& type, const std::string& message) {
    SPDLOG_ERROR("Sentry captureException: {}: {}", type, message);
    captureErrorEvent(type, message);
}

void addBreadcrumb(const std::string& category, const std::string& message) {
    Breadcrumb crumb;
    crumb.type = "default";
    crumb.category = category;
    crumb.message = message;
    currentBackend()->addBreadcrumb(crumb);
}

void installTerminateHandler() {
    {
        std::lock_guard<std::mutex> lock(g_terminateMutex);
        std::terminate_handler previous = std::set_terminate(&onTerminate);
        // On a repeated install the previous handler is this one. Saving it would lose the real
        // predecessor, and close would then restore onTerminate itself.
        if (previous != &onTerminate) {
            g_previousTerminate = previous;
        }
        g_terminateInstalled = true;
    }
    SPDLOG_INFO("Sentry: terminate handler installed");
}

void captureFunnelEvent(const std::string& name, const Tags& tags) {
    SPDLOG_INFO("Sentry funnel event: {}", name);
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // sink meanwhile.
    if (auto sink = g_sink.load()) {
        sink(name, tags);
    }
}

void captureFunnelEvent(const std::string& name) {
    captureFunnelEvent(name, Tags{});
}

void setFunnelEventSink(FunnelEventSink sink) {
    g_sink.store(sink);
}

// With an interval of 60 s, an event passed on at 0 s blocks the same key at 59 s and lets it
// through at 60 s. Blocked calls don't update the stored time, so a steady stream still gets
// through once per interval. They aren't logged either.
void captureFunnelEventThrottled(const std::string& name, const Tags& tags, const std::string& discriminator,
                                 int64_t intervalSeconds, const os::IClock& clock) {
    const int64_t now = clock.nowNs();
    const std::string key = name + "|" + discriminator;
    {
        std::lock_guard<std::mutex> lock(g_throttleMutex);
        auto it = g_throttle.find(key);
        if (it != g_throttle.end() && now - it->second < intervalSeconds * 1'000'000'000LL) {
            return;
        }
        g_throttle[key] = now;
    }
    // Called after the lock is released, so a sink may itself raise a throttled event without
    // deadlock.
    captureFunnelEvent(name, tags);
}

// The files are attached only until the sink returns; work that a sink defers may run after they
// are gone.
void captureFunnelEventWithAttachments(const std::string& name, const Tags& tags) {
    auto lib = currentBackend();
    const auto handles = attachErrorFiles(*lib);
    captureFunnelEvent(name, tags);
    detach(*lib, handles);
}

std::optional<std::string> moduleDirectory() {
    // The marker's address lies inside the module this code was linked into, which may be a shared
    // library rather than the main program.
    return os::moduleDirectoryOf(&g_moduleMarker);
}

void preloadLibrary() {
    if (auto dir = moduleDirectory()) {
        (void)os::loadLibraryOnce(std::filesystem::path(*dir) / kLibraryFileName);
    }
}

void setCrashHandlerPath(Options& options) {
    if (auto dir = moduleDirectory()) {
        options.handlerPath = std::filesystem::path(*dir) / kCrashHandlerFileName;
    }
}

// Values the system can't supply leave their tags unset. The kernel version fills both "os.kernel"
// and "os.version".
void setOsContextTags() {
    auto lib = currentBackend();
    lib->setTag("os.name", "Linux");
    if (auto v = os::kernelVersion()) {
        // Three 64-bit numbers of up to 20 digits, two dots and the terminator need 63 characters.
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%lu.%lu.%lu", v->major, v->minor, v->build);
        lib->setTag("os.kernel", buf);
        lib->setTag("os.version", buf);
    }
    lib->setTag("cpu.arch", detail::cpuArchTag(os::machineName()));
    if (auto bytes = os::totalPhysicalMemory()) {
        lib->setTag("hw.ram_gb", detail::ramGbTag(*bytes));
    }
}

void setBackend(std::shared_ptr<IBackend> backend) {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    g_backend = std::move(backend);
}

std::shared_ptr<IBackend> backend() {
    return currentBackend();
}

namespace detail {

std::string cpuArchTag(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") {
        return "x86_64";
    }
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
        return "x86";
    }
    if (machine == "aarch64" || machine == "arm64") {
        return "arm64";
    }
    // Catches names such as "armv7l". The exact match on "arm64" has to come first, or this prefix
    // would claim it.
    if (machine.rfind("arm", 0) == 0) {
        return "arm";
    }
    if (machine == "ia64") {
        return "ia64";
    }
    return "unknown";
}

std::string ramGbTag(uint64_t bytes) {
    // A shift by 30 divides by 1024^3: 16,500,000,000 bytes give "15".
    return std::to_string(bytes >> 30);
}

void resetForTesting() {
    {
        std::lock_guard<std::mutex> lock(g_lifecycleMutex);
        // Closes the backend once however high the count was, and before setBackend drops it, so
        // the close reaches the backend that was initialised.
        if (g_count.exchange(0) > 0) {
            currentBackend()->close();
        }
    }
    restoreTerminateHandler();
    setBackend(nullptr);
    g_sink.store(nullptr);
    {
        std::lock_guard<std::mutex> lock(g_attachmentsMutex);
        g_errorAttachments.clear();
    }
    std::lock_guard<std::mutex> lock(g_throttleMutex);
    g_throttle.clear();
}

} // namespace detail

} // namespace kestrelux::sentry
