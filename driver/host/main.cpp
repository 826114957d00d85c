// KestreluxDriver: the host of the virtual input device, one per user. Takes no arguments; reads the
// device store ($KESTRELUX_DEVSIM_ROOT, else the machine's) and publishes "Kestrelux Input" on
// PulseAudio as a pipe source, on PipeWire as a source node of its own (KESTRELUX_VIRTUAL_INPUT forces
// either; KESTRELUX_AUDIO=sim: simulated sources nobody records from); --help and --version are
// answered (its usage text is driver/host/Usage.h). Ends on SIGTERM, SIGINT or
// SIGHUP, removing its devices; exits 1 when another host runs, the runtime folder is unusable or
// $KESTRELUX_DEVSIM_ROOT is set but unusable (said on stderr, nothing written).

#include "base/log/Logging.h"
#include "base/os/Env.h"
#include "base/os/InstanceLock.h"
#include "base/os/ProgramOptions.h"
#include "base/os/RuntimeDir.h"
#include "core/eventlog/EventLogFolder.h"
#include "core/eventlog/HostCrashRecorder.h"
#include "core/identity/DataFolder.h"
#include "core/identity/NamedObjects.h"
#include "core/install/TrayPath.h"
#include "driver/host/DaemonNudge.h"
#include "driver/host/DriverHost.h"
#include "driver/host/InputBackend.h"
#include "driver/host/Usage.h"
#include "platform/audio/pipewire/PipeWireVirtualSource.h"
#include "platform/audio/pulse/PulseVirtualSource.h"
#include "platform/audio/sim/SimVirtualSource.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/Timing.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <spdlog/spdlog.h>

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onTerminationSignal(int) {
    g_stop.store(true);
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

constexpr const char* kDriverSingletonName = "com.kestrelux.driver.singleton";
constexpr const char* kDriverLogFile = "kestrelux-driver.log";
constexpr int kTimerPriority = 10;

// Anything on the command line but the standard options is a mistake: said, and nothing started.
std::optional<int> answerCommandLine(int argc, char** argv) {
    if (const auto code =
            kestrelux::os::answerHelpOrVersion(argc, argv, "KestreluxDriver", kestrelux::driver::kUsage)) {
        return code;
    }
    if (argc > 1) {
        std::fprintf(stderr, "KestreluxDriver: unknown argument \"%s\" (see KestreluxDriver --help)\n",
                     argv[1]);
        return 2;
    }
    return std::nullopt;
}

// The sources "Kestrelux Input" is published with: simulated, PulseAudio's pipe source, or a PipeWire
// node of our own; null (said in the log) when the environment names none of them.
std::unique_ptr<kestrelux::audio::IVirtualSourceHost>
makeSourceHost(const std::filesystem::path& runtimeDir) {
    using namespace kestrelux;
    const char* backend = std::getenv("KESTRELUX_AUDIO");
    if (backend && std::strcmp(backend, "sim") == 0) {
        return std::make_unique<audio::sim::SimVirtualSourceHost>();
    }
    if (backend && *backend && std::strcmp(backend, "pulse") != 0) {
        SPDLOG_ERROR("Driver host: KESTRELUX_AUDIO must be empty, \"pulse\" or \"sim\"");
        return nullptr;
    }
    const driver::InputBackendChoice choice =
        driver::chooseInputBackend(std::getenv(driver::kVirtualInputVariable));
    if (!choice.backend) {
        SPDLOG_ERROR("Driver host: {}", choice.reason);
        return nullptr;
    }
    if (*choice.backend == driver::InputBackend::Native) {
        SPDLOG_INFO("Driver host: \"Kestrelux Input\" is a PipeWire node of its own ({})", choice.reason);
        return std::make_unique<audio::pipewire::PipeWireVirtualSourceHost>(
            audio::pipewire::PipeWireVirtualSourceHost::Options{});
    }
    SPDLOG_INFO("Driver host: \"Kestrelux Input\" is a pipe source of the PulseAudio server ({})",
                choice.reason);
    audio::pulse::PulseVirtualSourceHost::Options options;
    options.runtimeDir = runtimeDir;
    return std::make_unique<audio::pulse::PulseVirtualSourceHost>(options);
}

} // namespace

int main(int argc, char** argv) {
    using namespace kestrelux;
    if (const auto code = answerCommandLine(argc, argv)) {
        return *code;
    }
    installSignalHandlers();
    // A store root that is set but cannot serve is an error, never the machine's store in its stead;
    // said before anything (the log included) is written.
    const devinst::StoreRoot store = devinst::findStoreRoot();
    if (!store.ok()) {
        std::fprintf(stderr, "KestreluxDriver: %s\n", store.error.c_str());
        return 1;
    }
    log::initLogging(identity::logDirectory(), kDriverLogFile);

    const os::RuntimeDirResult rt = os::ensureRuntimeDirectory();
    if (!rt.ok) {
        SPDLOG_ERROR("Driver host: the runtime folder cannot be used: {}", rt.message);
        return 1;
    }
    os::InstanceLock lock;
    int error = 0;
    switch (lock.tryAcquire(identity::lockFilePath(rt.path, kDriverSingletonName), &error)) {
    case os::InstanceLock::Result::Acquired:
        break;
    case os::InstanceLock::Result::HeldElsewhere:
        SPDLOG_ERROR("Driver host: another KestreluxDriver already runs for this user");
        return 1;
    case os::InstanceLock::Result::Failed:
        SPDLOG_ERROR("Driver host: the instance lock cannot be taken: {}", std::strerror(error));
        return 1;
    }
    // The host starts at every login: a user who never opened the tray can still have a plug-in
    // start it.
    if (install::recordTrayBesideIfMissing(install::runningProgramFolder()) ==
        install::TrayPathResult::Recorded) {
        SPDLOG_INFO("Driver host: recorded the tray beside it for the plug-in");
    }
    // Crash records for the tray's kernel-crash reports: an earlier run that left no clean stop is
    // recorded now; a fatal signal of this run is recorded by its handler. A return from main is a
    // clean stop.
    eventlog::HostCrashRecorder crashes({eventlog::eventLogDirectory(), identity::appDataDirectory()});
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    for (const uint32_t pid : crashes.beginRun(nowMs)) {
        SPDLOG_WARN(
            "Driver host: the run of pid {} ended without a clean stop; recorded for the crash reports", pid);
    }
    if (!crashes.armFatalSignals()) {
        SPDLOG_WARN("Driver host: a crash of this run cannot be recorded in {}",
                    eventlog::eventLogDirectory().string());
    }
    struct CleanStop {
        eventlog::HostCrashRecorder& recorder;
        ~CleanStop() { recorder.endRun(); }
    } cleanStop{crashes};

    kernel::System system; // the interrupt clock is CLOCK_MONOTONIC, as the timer thread's
    kernel::RuntimeSectionProvider sections(rt.path);
    system.setSections(&sections);
    kernel::RealTimers timers(kTimerPriority);
    system.setTimers(&timers);
    SPDLOG_INFO("Driver host: timer thread at {} priority", timers.realtime() ? "real-time" : "normal");

    std::unique_ptr<audio::IVirtualSourceHost> sources = makeSourceHost(rt.path);
    if (!sources) {
        return 1;
    }

    driver::DaemonNudge nudge;
    driver::DriverHost::Options options;
    options.runtimeDir = rt.path;
    options.streamCounted = [&nudge] { nudge.request(); };
    // KESTRELUX_DRIVER_TIMER=1 keeps every stream on the timer (for comparison and diagnosis).
    if (const char* timer = std::getenv("KESTRELUX_DRIVER_TIMER"); timer && std::strcmp(timer, "1") == 0) {
        options.paced = false;
        SPDLOG_INFO("Driver host: paced delivery off (KESTRELUX_DRIVER_TIMER=1): streams run on the timer");
    }
    {
        driver::DriverHost host(system, *sources, devinst::DeviceStore(store.path), options);
        if (const int reclaimed = host.reclaimStreamCounts(); reclaimed > 0) {
            SPDLOG_INFO("Driver host: took back {} stream count(s) of the previous host", reclaimed);
        }
        SPDLOG_INFO("Driver host: started (store {}, {})", store.path.string(), sources->statusMessage());
        host.run(g_stop);
        SPDLOG_INFO("Driver host: stopping");
    }
    sources.reset();
    SPDLOG_INFO("Driver host: stopped");
    spdlog::shutdown();
    return 0;
}
