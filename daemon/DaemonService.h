#pragma once
// The daemon's life: start-up, one pass of the main loop, shutdown. `main` runs them in order;
// tests drive the same object pass by pass with a manual clock and their own environment.

#include "base/os/Clock.h"
#include "base/os/Env.h"
#include "base/os/Files.h"
#include "base/os/InstanceLock.h"
#include "base/os/MappedFile.h"
#include "base/os/MessageSocket.h"
#include "base/os/RuntimeDir.h"
#include "base/os/SharedFlag.h"
#include "core/identity/SourceSelection.h"
#include "core/ipc/MessageDispatcher.h"
#include "core/ipc/NamedPipeServer.h"
#include "daemon/engine/CaptureEngine.h"
#include "daemon/engine/ConfiguredSource.h"
#include "daemon/engine/RequestHandlers.h"
#include "platform/audio/AudioSystem.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace kestrelux::daemon {

struct DaemonOptions {
    os::EnvLookup env = os::processEnv();
    os::IClock* clock = &os::SteadyClock::instance();
    os::PeerCheck peerCheck = os::isTrustedPeer;
    // How long one pass waits for pipe activity.
    int pollTimeoutMs = ipc::NamedPipeServer::kPollTimeoutMs;
    // Set up the process's logger (false in tests that capture the log themselves).
    bool initLogging = true;
    // The audio system to capture on, not owned; null: the one KESTRELUX_AUDIO selects.
    audio::IAudioSystem* audioSystem = nullptr;
    // Whether a chosen application's process runs; null: the operating system's answer (the
    // simulated engine's own process list when the daemon runs on it).
    ProcessStateLookup processState;
    // Where relaunched chosen applications are looked for; null: the operating system's process
    // table (the simulated engine's own process list when the daemon runs on it).
    ProcessSnapshot processSnapshot;
};

class DaemonService {
public:
    enum class StartResult {
        Ready,          // serving; run passes, then shut down
        AlreadyRunning, // another daemon holds the single-instance lock: exit 0
        Failed,         // start-up failed after logging was set up: exit 1
    };

    static constexpr int64_t kHeartbeatIntervalNs = 1'000'000'000;
    // Stream counts a ring header may claim; anything else (a reader that wrote -1) counts as 0.
    static constexpr int32_t kMaxDriverStreams = 64;
    // The format the virtual input device asks for.
    static constexpr uint32_t kDeviceRate = 48000;
    static constexpr uint32_t kDeviceChannels = 2;
    static constexpr uint32_t kDeviceBufferFrames = 480;
    static constexpr uint64_t kHeartbeatLogEvery = 300;

    explicit DaemonService(DaemonOptions options = {});
    ~DaemonService();
    DaemonService(const DaemonService&) = delete;
    DaemonService& operator=(const DaemonService&) = delete;

    StartResult start();
    // One pass of the main loop. Returns false when the loop must end (quit flag or stop request).
    bool runOnce();
    // Orderly shutdown; returns the exit code (0).
    int shutdown();
    // start + loop + shutdown, with the exit code of the whole run.
    int run();

    // Clears the process-wide run flag; safe from a signal handler.
    static void requestStop() noexcept;
    static void resetRunFlag() noexcept;

    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    ipc::NamedPipeServer* server() { return server_.get(); }
    CaptureEngine* engine() { return engine_.get(); }
    // The audio system chosen at start-up (KESTRELUX_AUDIO, or the injected one); null when none
    // is available.
    audio::IAudioSystem* audioSystem() { return audio_; }
    ConfiguredSource& configuredSource() { return configured_; }
    // The driver's running streams as the last pass counted them on both rings.
    uint32_t streamTotal() const { return previousStreamTotal_; }
    // A header's stream count as the main loop takes it.
    static uint32_t clampedStreamCount(uint32_t raw);
    uint64_t heartbeatCount() const { return heartbeatCount_; }
    // The mapped rings (nullptr when absent: the device ring may be, the plug-in ring never while
    // running).
    void* pluginRingView() const { return pluginRing_.data(); }
    void* deviceRingView() const { return deviceRing_.data(); }
    // How often the main loop has (re)read the source-selection file, and what it read last.
    uint64_t sourceSelectionReads() const { return selectionReads_; }
    const std::optional<identity::SourceSelection>& lastSourceSelection() const { return lastSelection_; }

private:
    // Start-up's steps, in order. A step that fails has logged why; start() then releases what
    // the earlier ones made (abandonStart).
    // The result that ends start-up early (no runtime folder, no lock, another daemon), or none once
    // the lock is ours. `staleLock` says whether a stale lock was replaced, logged once logging runs.
    std::optional<StartResult> takeSingleInstanceLock(os::StaleObjectResult& staleLock);
    void startLogging(const os::StaleObjectResult& staleLock);
    // False when another user's object sits at one of our names.
    bool clearStaleRuntimeObjects();
    bool openRings();
    void chooseAudioSystem();
    void createCaptureEngine();
    void createControlServer();
    bool listen();
    bool createQuitFlag();
    StartResult abandonStart();
    void watchSourceSelection();
    void applyLiveInputSettings(const identity::SourceSelection& selection);
    ProcessStateLookup processStateLookup() const;
    ProcessSnapshot processSnapshotLookup() const;
    // A pipeline error carrying the audio system's status message while it does not answer (no
    // audio server yet); nullopt when it answers.
    std::optional<ipc::StartCaptureReplyPayload> refusalWhileAudioIsAway();
    void applyDeferredSourceChange();
    void supervise();
    void wakeOrSleepForDevice();
    void wakeForDevice();
    void sleepForDevice();
    void heartbeat();
    // What others did to our runtime objects: on the heartbeat pass a removed socket, quit flag or
    // lock is made again; on every pass a truncated ring gets its size and header back.
    struct RingFormatMemo {
        uint32_t sampleRate = 0;
        uint32_t channels = 0;
        uint32_t streamCount = 0;
        uint64_t repairsSeen = 0;
        bool lostLogged = false;
        bool restoreFailureLogged = false;
    };
    void checkRuntimeObjects();
    // Every pass, before the loop touches a ring header.
    void checkRings();
    void checkRing(os::MappedFile& ring, RingFormatMemo& memo, const char* what);
    void reportDroppedStandardError();
    void releaseAll();
    // Closes crash reporting once, when start-up initialised it.
    void endCrashReporting();

    DaemonOptions options_;
    os::IClock& clock_;
    std::filesystem::path runtimeDir_;
    os::InstanceLock singleton_;
    std::unique_ptr<audio::IAudioSystem> ownedAudio_;
    audio::IAudioSystem* audio_ = nullptr;
    // What the engine captures on when there is no audio system: every build fails, saying why.
    std::unique_ptr<audio::IAudioSystem> noAudio_;
    // The reason of the last capture refused because the audio system did not answer (logged once).
    std::string lastAudioRefusal_;
    ConfiguredSource configured_;
    std::unique_ptr<CaptureEngine> engine_;
    std::unique_ptr<ipc::NamedPipeServer> server_;
    std::unique_ptr<ipc::MessageDispatcher<ClientHandle>> dispatcher_;
    std::unique_ptr<RequestHandlers> handlers_;
    std::unique_ptr<os::SharedFlag> quitFlag_;
    os::MappedFile deviceRing_;
    os::MappedFile pluginRing_;
    bool started_ = false;
    bool crashReporting_ = false;

    // Watched every pass; the environment it comes from does not change while the daemon runs.
    std::filesystem::path selectionFile_;
    std::optional<os::FileStamp> selectionStamp_;
    uint64_t selectionReads_ = 0;
    std::optional<identity::SourceSelection> lastSelection_;

    float lastAppliedGain_ = -1.0f; // so the first live read always applies the gain
    uint32_t previousStreamTotal_ = 0;
    // The virtual device's wake that failed or whose capture ended (see wakeOrSleepForDevice).
    static constexpr int64_t kDeviceWakeRetryMs = 1000;
    bool deviceWakeOwed_ = false;
    std::string deviceWakeArmed_; // why a retry is due; empty when none is
    int64_t lastDeviceWakeMs_ = std::numeric_limits<int64_t>::min() / 2;
    bool audioAnswered_ = true;
    bool engineWasRunning_ = false;
    bool deviceWasServed_ = false;
    uint64_t heartbeatCount_ = 0;
    RingFormatMemo pluginRingFormat_;
    RingFormatMemo deviceRingFormat_;
    bool socketFailureLogged_ = false;
    bool lockFailureLogged_ = false;
    bool supplanted_ = false; // another daemon took the lock while its file was gone: leave
    bool quitFlagFailureLogged_ = false;
    bool stderrDropReported_ = false;
    int64_t lastHeartbeatNs_ = 0;
};

} // namespace kestrelux::daemon
