#pragma once
// The tray's supervisor of the daemon: a worker thread ("IPC Worker") that, once a second, keeps the
// daemon running (starting it from beside the tray when the rules allow), keeps one control-socket
// connection open, runs at most one queued command of the user interface (start capture, stop
// capture, start the daemon), pushes feedback protection and the chosen capture source, copies the
// daemon's status and notifications into AppState, and then triggers the application's update. It
// also consumes the start request a plug-in leaves for it, and reports a daemon that stays
// unreachable as a usage event (once per outage, at most three times).
//
// The worker owns its connection; only its thread (or a test calling runPass with no thread
// started) touches it. Every wait of the thread ends at once on a request or on destruction, and
// every exchange with the daemon is bounded by the client's time-outs, so destruction only ever
// waits for the pass in progress.

#include "base/os/Clock.h"
#include "base/os/Env.h"
#include "core/apps/AudioApps.h"
#include "core/identity/SourceSelection.h"
#include "core/ipc/NamedPipeClient.h"
#include "tray/core/CaptureHeartbeat.h"
#include "tray/state/AppState.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrelux::tray {

struct DaemonErrorText;

struct IPCWorkerOptions {
    os::EnvLookup env = os::processEnv();
    // The millisecond counter of the unreachable report (default: the monotonic clock).
    const os::IClock* clock = nullptr;
    // The tray's own program (default: the running program); the daemon is "KestreluxDaemon"
    // beside it unless `daemonProgram` is given.
    std::filesystem::path trayProgram;
    std::filesystem::path daemonProgram;
    // The plug-ins' start request (default: "start-daemon-request" in the runtime folder).
    std::filesystem::path markerFile;
    // Starts the daemon (default: spawnDaemonDetached).
    std::function<bool(const std::filesystem::path&)> spawnDaemon;
    // The audio applications, without icons (default: processes with windows on this desktop and
    // processes playing on the process's shared audio system).
    std::function<std::vector<apps::AudioApp>()> listApps;
    // Whether a process has ended (default: /proc; one that cannot be examined counts as alive).
    std::function<bool(uint32_t pid)> processEnded;
    // Autostart state for the unreachable report (default: launch_agent::status).
    std::function<int()> agentStatus;
    // The heartbeat writer (default: the process's).
    CaptureHeartbeat* heartbeat = nullptr;
    // Time between passes; only a request or destruction ends the wait early.
    int passIntervalMs = 1000;
    // Tests driving passes by hand: called instead of the waits inside a pass (after a spawn).
    std::function<void(int ms)> passWait;
};

// Whether two gain lists differ in length or in any value; a NaN differs from everything.
bool gainsDiffer(const std::vector<float>& a, const std::vector<float>& b);

class IPCWorker {
public:
    static constexpr int kPassIntervalMs = 1000;
    static constexpr int kAfterSpawnWaitMs = 1500;
    // How long a started daemon has to answer before the pass goes on without it.
    static constexpr int kSpawnAnswerMs = 10000;
    // How long after a new source was pushed a running capture may still deliver the one before.
    static constexpr int kSourceSettleMs = 2000;
    static constexpr int64_t kUnreachableReportMs = 10000;
    static constexpr int kMaxUnreachableReports = 3;
    static constexpr int kUnresolvedRetryPasses = 5;
    // Time between passes while a take has lost its capture (the daemon gone, stopped or started
    // again, the capture ended under it), for the first kTakeRecoveryForMs of the loss: the capture
    // is asked for again as soon as it can be.
    static constexpr int kTakeRecoveryPassMs = 100;
    static constexpr int64_t kTakeRecoveryForMs = 10000;

    enum Command : int32_t {
        None = 0,
        StartCapture = 1,
        StopCapture = 2,
        StartDaemon = 3,
        RestartCapture = 4
    };

    IPCWorker(AppState& state, IAsyncUpdater& updater, IPCWorkerOptions options = {});
    // Stops the thread (see stop()).
    ~IPCWorker();
    IPCWorker(const IPCWorker&) = delete;
    IPCWorker& operator=(const IPCWorker&) = delete;

    // Starts the thread (once).
    void start();
    // Asks the thread to exit, wakes it and waits for it. From the call on no daemon is started: a
    // tray that asks its daemon to quit stops this first, so no new one outlives it.
    void stop();

    // Requests from the user interface. A later request replaces one not yet taken.
    void requestStart(int32_t sampleRate, int32_t channels, int32_t bufferFrames, bool chosenApps,
                      std::vector<std::string> identities);
    void requestStop();
    // Before a take marks its press (user interface thread): a stop of ours not yet taken by the worker
    // is withdrawn, so the capture goes on for the take, and one being sent is waited for (at most
    // `limit`), so the take never counts on a capture that is about to end. Returns whether a stop
    // was withdrawn.
    bool settleStop(std::chrono::milliseconds limit);
    // Ends the running capture and asks for a new one of the chosen source in the same pass (the
    // running capture still captures a source the person has since changed).
    void requestRestart(int32_t sampleRate, int32_t channels, int32_t bufferFrames, bool chosenApps,
                        std::vector<std::string> identities);
    // Whether the source the daemon was last told is the one chosen now (`selection`).
    bool sourceInStep(const identity::SourceSelection& selection) const;
    static std::string sourceKey(const identity::SourceSelection& selection);
    void requestDaemonStart();
    void setFeedbackProtection(bool enabled);
    void setLevelCompensation(bool enabled);

    // One pass of the thread; tests call it directly on a worker whose thread is not started.
    void runPass();

    const std::filesystem::path& daemonProgram() const { return daemonProgram_; }
    const std::filesystem::path& markerFile() const { return markerFile_; }
    bool connected() const { return pipe_.isConnected(); }
    // The request waiting for the next pass (None once a pass took it).
    Command pendingCommand() const { return static_cast<Command>(pendingCommand_.load()); }
    // Whether AppState's capture state may be out of date: a stop was asked for that no status read
    // since accounts for (the daemon may have stopped a capture AppState still shows).
    bool captureStateMayBeStale() const { return stopsSeen_.load() != stopRequests_.load(); }
    int unreachableReportCount() const { return unreachableReportCount_; }
    // Passes completed since the worker was made; read from any thread.
    int64_t passesDone() const { return passesDone_.load(); }
    // Whether this worker started a daemon within the last `ms` milliseconds that has not answered
    // since: it may still be starting, and its quit flag comes only once it listens.
    bool daemonMayStillBeStarting(int64_t ms) const;

private:
    void run();
    // Connects when closed, then either records the outage or greets, pushes settings and copies
    // the daemon's status and notification into AppState.
    void pollDaemon();
    // Opens the connection when the last pass left it closed; the errno of a failed connect (0 otherwise).
    int connectIfClosed(bool wasOpen);
    // Clears AppState's daemon fields and reports an outage that lasted long enough.
    void noteDaemonUnreachable(int errorNumber);
    void reportUnreachableIfDue(int64_t now, int errorNumber, const DaemonErrorText& described);
    // Ends a reported outage and clears the daemon error; a new connection re-sends feedback protection.
    void noteDaemonReachable(bool wasOpen);
    void pushFeedbackProtectionIfDirty();
    void readStatusAndNotification();
    // Both under state_.lock.
    void copyStatusLocked(const ipc::StatusReply& status);
    void copyNotificationLocked(const ipc::Message& note);
    // ClientHello on a connection not greeted yet.
    void greetDaemon();
    void pushCaptureSourceIfChanged();
    // What the next StartCapture (or restart) asks for, under requestLock_.
    void storeStartRequest(int32_t sampleRate, int32_t channels, int32_t bufferFrames, bool chosenApps,
                           std::vector<std::string> identities);
    void runStartCapture();
    // The pending command, taken for this pass (a StopCapture is marked as being sent in the same step).
    int32_t takeCommand();
    // Sends StopCapture (when connected) and wakes whoever waits in settleStop.
    void sendStopCapture();
    // Asks the daemon for a capture; the reply's rate (0 for a refusal).
    int32_t startCapture(int32_t rate, int32_t channels, int32_t bufferFrames, bool startChosen,
                         const std::vector<std::string>& identities);
    // A take records while the daemon captures nothing (it was started again, or it ended the
    // capture when it lost this connection): the take's capture is asked for again, as it was last
    // granted, for the source chosen now. `stopsBefore`: the stops this pass's status accounts for.
    void keepTakeCaptured(int64_t stopsBefore);
    // After a StartCapture that got no answer in time (the connection is then closed): connects
    // and greets again for one more ask. False when there is no new connection.
    bool reconnectToAskAgain();
    // Connects when `wasOpen` is false and, once connected, greets the daemon and pushes what it
    // has not been told yet. False when there is no connection (`errorNumber`: why, 0 if unknown).
    bool connectAndGreet(bool wasOpen, int& errorNumber);
    // After a spawn: waits until the daemon answers (at most kSpawnAnswerMs).
    void waitForAnswer();
    // Starts the daemon; on success waits for it as a pass does.
    bool spawn();
    bool daemonProgramExists() const;
    // Waits up to `ms`, ended early by a request or by destruction.
    void wait(int ms);
    void wake();
    std::string daemonMode();

    AppState& state_;
    IAsyncUpdater& updater_;
    IPCWorkerOptions options_;
    const os::IClock& clock_;
    std::atomic<int64_t> lastSpawnMs_{-1}; // clock_: a daemon started then has not answered yet
    std::filesystem::path trayProgram_;
    std::filesystem::path daemonProgram_;
    std::filesystem::path markerFile_;
    CaptureHeartbeat& heartbeat_;

    // Supervision state (worker thread only).
    std::optional<int64_t> unreachableSinceMs_;
    bool unreachableReported_ = false;
    int unreachableReportCount_ = 0;
    bool lastChosenApps_ = false;
    bool lastInputOnly_ = false;
    std::string lastInputKey_;
    bool sourcePushed_ = false;
    uint64_t greetedConnection_ = 0; // the pipe's connection count when it was last greeted
    std::vector<std::string> lastIdentities_;
    std::vector<uint32_t> lastPids_;
    std::vector<float> lastGains_;
    int unresolvedPasses_ = 0;
    bool firstPassDone_ = false;
    ipc::NamedPipeClient pipe_;

    // Requests (any thread).
    std::atomic<int32_t> pendingCommand_{None};
    std::atomic<int64_t> stopRequests_{0}; // stops asked for
    std::atomic<int64_t> stopsSeen_{0};    // stops the last status read accounts for
    std::atomic<int64_t> passesDone_{0};
    // A StopCapture the worker is sending (guarded by stopSendingLock_, waited on with stopSent_).
    std::mutex stopSendingLock_;
    std::condition_variable stopSent_;
    bool stopSending_ = false;
    std::mutex requestLock_;
    int32_t startSampleRate_ = 48000;
    int32_t startChannels_ = 2;
    int32_t startBufferFrames_ = 512;
    bool startChosenApps_ = false;
    std::vector<std::string> startIdentities_;
    std::atomic<bool> feedbackProtection_{true};
    std::atomic<bool> feedbackProtectionDirty_{true};
    std::atomic<bool> levelCompensation_{true};
    mutable std::mutex pushedLock_;
    std::chrono::steady_clock::time_point pushedAt_{};  // when pushedKey_ last changed
    std::chrono::steady_clock::time_point startedAt_{}; // when a StartCapture of ours was last granted
    std::string pushedKey_; // sourceKey of the last source pushed; empty: none yet
    // The last StartCapture the daemon granted (what a take's lost capture is asked for again with).
    int32_t grantedRate_ = 0;
    int32_t grantedChannels_ = 2;
    int32_t grantedBufferFrames_ = 512;
    // A take has lost its capture and it has not been refused since (passes come every
    // kTakeRecoveryPassMs meanwhile, for kTakeRecoveryForMs from takeLostSinceMs_ on the clock).
    std::atomic<bool> takeCaptureLost_{false};
    // Worker thread: when the take's capture was found gone (-1: it runs), and whether that was said.
    int64_t takeLostSinceMs_ = -1;
    bool takeLossLogged_ = false;
    // Whether the next wait is a short one.
    bool recoveringTake() const;

    // Thread and its wake.
    std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    bool wakeRequested_ = false;
    std::atomic<bool> exitRequested_{false};
    std::thread thread_;
};

} // namespace kestrelux::tray
