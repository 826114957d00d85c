#pragma once
// The daemon session of one plug-in instance: the thread "Plugin IPC". Once a second, and at once
// when a request wakes it, one pass keeps the control connection open and says hello on every new
// connection, runs the one pending request (start, stop, start the daemon), pushes a changed source,
// restarts a capture the daemon no longer runs, maps the plug-in ring with the instance's reader
// slot, keeps the capture lease between instances, refreshes the host's process chain that a
// system-mix capture leaves out, and logs a diagnostic line. Results go into the instance's
// CaptureSessionState; the thread never touches audio.
//
// No JUCE here: the processor gives the host description, and tests drive a session against a
// scripted daemon with their own process table, application list, clock and launcher. Every wait
// (the pass, the daemon-start polls) ends at once when the thread is told to exit, so the owner
// always joins it before it frees anything.

#include "base/os/MappedFile.h"
#include "core/apps/AudioApps.h"
#include "core/identity/SourceSelection.h"
#include "core/ipc/NamedPipeClient.h"
#include "plugin/ipc/CaptureLease.h"
#include "plugin/ipc/InstalledPrograms.h"
#include "plugin/session/CaptureSessionState.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrelux::plugin {

inline constexpr const char* kPluginVersionText = "1.3.2";
inline constexpr uint32_t kPluginVersion[3] = {1, 3, 2};
inline constexpr const char* kStartDaemonMarker = "start-daemon-request";
inline constexpr const char* kRegistryKey = "Software\\Kestrelux";
inline constexpr const char* kTrayExeValue = "TrayExe";
inline constexpr int kDaemonStartPolls = 100;
inline constexpr int kTrayLaunchAfterPolls = 21;
inline constexpr uint32_t kRestartBackoffPasses = 5;
inline constexpr uint32_t kAdoptRetryPasses = 30;
inline constexpr uint32_t kFeedbackRefreshPasses = 15;
// lastError of a "Start Daemon" that could start nothing, or whose daemon never answered (the text
// in errorText says which); cleared when the daemon answers.
inline constexpr uint32_t kDaemonStartFailed = 101;

// What a session uses of the world; tests replace any of it.
struct SessionEnvironment {
    os::EnvLookup env = os::processEnv();
    // The control socket and how it is connected (empty: the runtime folder's, the real connect).
    std::filesystem::path socketPath;
    ipc::NamedPipeClient::Connector connector;
    // The audio applications running now, without icons (default: this desktop's, on the process's
    // shared audio system).
    std::function<std::vector<apps::AudioApp>()> listApps;
    // The host process chain of this process (default: from /proc).
    std::function<apps::HostChain()> hostChain;
    // Starts the tray (or the daemon): true when the process was created (default: detached, no
    // shell).
    std::function<bool(const std::filesystem::path&)> launch;
    // Where the tray and the daemon are looked for when no tray path is recorded (default: beside
    // this module, the build's install prefix, PATH of `env`).
    std::filesystem::path modulePath;
    std::filesystem::path installPrefix;
    // Stamps of the capture lease (wall-clock milliseconds).
    const os::IClock* leaseClock = nullptr;
    // The host as the plug-in framework describes it (ClientHello, the sandbox warning).
    std::string hostDescription;
    uint32_t processId = 0; // 0: this process
    int passIntervalMs = 1000;
    int daemonPollIntervalMs = 100;
};

// The source selection turned into what the daemon is asked for.
struct ResolvedSource {
    bool chosen = false;
    bool input = false;
    std::vector<uint32_t> pids;
    std::vector<float> gains;
    uint64_t chosenCount = 0;
    std::vector<std::string> unresolved;
};

// Resolves `selection` against `apps`: each chosen application's first listed entry of the same
// identity with a process id. False when the selection is not in the chosen-applications mode.
bool resolveCaptureSource(const identity::SourceSelection& selection, const std::vector<apps::AudioApp>& apps,
                          ResolvedSource& out);

class PluginIPC {
public:
    PluginIPC(CaptureSessionState& state, SessionEnvironment environment = {});
    ~PluginIPC();
    PluginIPC(const PluginIPC&) = delete;
    PluginIPC& operator=(const PluginIPC&) = delete;

    // Starts the thread (low priority). Once.
    void start();
    void signalExit();
    void wake();
    bool waitForExit(int timeoutMs);
    bool running() const { return thread_.joinable() && !finished_.load(); }

    void requestCapture(uint32_t rate, uint32_t channels, uint32_t bufferFrames);
    void requestStop();
    void requestDaemonStart();
    void invalidateFeedbackChain() { passCounter_.store(999); }
    // The editor saved a new source selection.
    void sourceChanged();

    uint64_t leaseOwnerId() const { return leaseOwnerId_; }
    // Runs one pass on the caller's thread (tests that step a session without its thread).
    void runPassForTesting() { pass(); }

private:
    void run();
    void pass();
    void exitSequence();
    bool shouldExit() const { return exit_.load(); }
    // Waits up to `ms`; true when it ended early (exit, wake or source change).
    bool waitMs(int ms);
    bool sleepCancellable(int ms);

    bool connectPipe();
    bool ensureHandshake();
    bool daemonSupportsChosenApps();
    bool daemonSupportsInput();
    void connectionUpkeep();
    void reportSandbox();

    void startSequence();
    void stopSequence();
    void daemonStartSequence();
    void restartSequence(uint32_t daemonCapturing);
    // Steps 2..6 shared by start and restart: returns the reply status (or nullopt when refused
    // before sending).
    std::optional<uint32_t> startCapture(uint32_t rate, uint32_t channels, uint32_t frames, bool restart,
                                         uint32_t daemonCapturing);
    bool attachRing(const char* verb);
    void releaseView();
    std::filesystem::path startDaemonMarkerPath() const;
    // Starts the tray from its recorded path, else the tray or the daemon found where they are
    // installed; the program started (empty when nothing could be).
    std::filesystem::path launchTray();
    void publishDaemonStartFailure(const std::string& text);
    void clearDaemonStartFailure();
    void logSilenceChange(const CaptureSessionState::Counters& c);

    // Source and feedback chain.
    bool resolveSource(ResolvedSource& out, bool withUnresolved);
    bool decideSource(ResolvedSource& out, ipc::StartCaptureReplyPayload& reply);
    void publishNotice(const char* logLine, const char* text);
    void publishDaemonCannotChooseApps();
    void publishDaemonCapabilitiesUnknown();
    void publishNoChosenAppsRunning(uint64_t chosenCount);
    void pushSourceToDaemon();
    bool adoptNewlyStartedChosenApps(uint32_t rate, uint32_t channels, uint32_t frames);
    std::vector<uint32_t> refreshFeedbackProtectionChain();
    void manageCaptureLease();
    // Whether this instance may read the ring: the lease was looked at while the host asked for the
    // capture, and is this instance's (looked at again when the last look came before the request).
    bool ownsCapture();

    CaptureSessionState& state_;
    SessionEnvironment envr_;
    ipc::NamedPipeClient pipe_;
    CaptureLeaseFile lease_;
    std::atomic<uint32_t> command_{0};
    std::atomic<uint32_t> requestedRate_{48000};
    std::atomic<uint32_t> requestedChannels_{2};
    std::atomic<uint32_t> requestedBufferFrames_{512};
    std::atomic<bool> sourceChanged_{false};
    std::vector<uint32_t> excludedPids_;
    std::string dawName_;
    std::string hostName_;
    std::atomic<uint32_t> passCounter_{999};
    uint32_t restartBackoff_ = 0;
    std::vector<uint32_t> lastPids_;
    uint64_t lastChosenCount_ = 0;
    uint32_t adoptCountdown_ = 0;
    bool successReported_ = false;
    bool sandboxReported_ = false;
    bool handshakeDone_ = false;
    uint64_t leaseOwnerId_ = 0;
    bool leaseUnusable_ = false;       // capturing without a lease (said once per change)
    bool leaseHeldForCapture_ = false; // the last look at the lease found it ours while capture was wanted
    std::string leaseProblem_;         // what stood at the lease's name, last said
    uint32_t loggedSilence_ = 0;       // SilenceReason last logged (0: playing or nothing said yet)
    os::MappedFile mapping_;

    std::atomic<bool> exit_{false};
    std::atomic<bool> finished_{false};
    std::mutex wakeLock_;
    std::condition_variable wakeCv_;
    bool woken_ = false;
    std::thread thread_;
};

} // namespace kestrelux::plugin
