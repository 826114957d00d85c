#pragma once
// The capture engine: owns the one capture the daemon runs at a time. Every client that wants audio
// asks it through startCapture; it joins the client to the running capture, refuses it because
// another source is running, or builds a new pipeline from a capture source to the two shared
// rings. It stops the pipeline when the last consumer leaves, moves a running capture to a newly
// selected source (retargetSource) and, once per main-loop pass, supervises it (tick).
//
// All operations run on the daemon's main thread. The audio flows on the sources' threads through
// the sinks of EngineSinks.h into the rings; other threads touch only the error cells.

#include "base/os/Clock.h"
#include "base/os/Env.h"
#include "base/os/ProcessTable.h"
#include "core/dsp/AudioMixerTransform.h"
#include "core/dsp/ClockFollowerTransform.h"
#include "core/dsp/EchoCancellerTransform.h"
#include "core/dsp/MediaNode.h"
#include "core/dsp/ResamplerTransform.h"
#include "core/dsp/TimeAlignedMixerTransform.h"
#include "core/ipc/Messages.h"
#include "core/ring/InputStatusBlock.h"
#include "daemon/engine/ClientHandle.h"
#include "daemon/engine/EngineSinks.h"
#include "platform/audio/AudioSystem.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrelux::daemon {

class MicrophoneSourceWasapi;

// The device-loopback switch: on only when KESTRELUX_USE_DEVICE_LOOPBACK is exactly "1".
inline constexpr const char* kUseDeviceLoopbackVariable = "KESTRELUX_USE_DEVICE_LOOPBACK";
// Capture at the client's rate instead of the output device's: only when exactly "1".
inline constexpr const char* kCaptureAtRequestedRateVariable = "KESTRELUX_CAPTURE_AT_REQUESTED_RATE";
// Read by the input branch (fault injection for tests of the microphone's outage handling).
inline constexpr const char* kTestInputFaultVariable = "KESTRELUX_TEST_INPUT_FAULT_MS";

bool useDeviceLoopback(const os::EnvLookup& env);
bool captureAtRequestedRate(const os::EnvLookup& env);

// Whether a process is alive, as the engine asks about chosen applications.
enum class ProcessState { Running, NotRunning, Unknown };
using ProcessStateLookup = std::function<ProcessState(uint32_t pid)>;
// The operating system's answer (pid 0 is never running).
ProcessState processState(uint32_t pid);

// A snapshot of every process (id, parent, executable file name); nullopt when it cannot be taken.
using ProcessSnapshot = std::function<std::optional<std::vector<os::ProcessEntry>>()>;
// The operating system's process table.
std::optional<std::vector<os::ProcessEntry>> processSnapshot();

// A chosen application's identity: its executable file name, ASCII letters lower-cased; empty
// when the process is not in the snapshot or has no readable name.
std::string exeIdentity(const std::string& exeName);
std::string exeIdentityOfPid(uint32_t pid, const ProcessSnapshot& snapshot);
// A running instance of the application named by `identity` that is not among `skip`: the root of
// its process tree (a candidate whose parent is no candidate), else the first candidate; 0 when
// there is none or the snapshot failed. With `state`, a listed process that is not running (exited,
// not reaped yet) is no candidate.
uint32_t findLivePidForIdentity(const std::string& identity, const std::vector<uint32_t>& skip,
                                const ProcessSnapshot& snapshot, const ProcessStateLookup& state = {});

// KESTRELUX_TEST_INPUT_FAULT_MS as the engine reads it: a decimal count of milliseconds, 1 to 31
// characters long; 0 (no fault) for anything else.
int64_t parseTestInputFaultMs(const std::optional<std::string>& value);

// The default output device's current mix rate, 0 when it cannot be read.
uint32_t defaultOutputSampleRate(audio::IAudioSystem& audio);

// The root of a host chain: its last non-zero entry, or none.
std::optional<uint32_t> hostChainRoot(const std::vector<uint32_t>& chain);

// How soon a consumer needs the audio it reads. A live one plays it as it comes: the plug-in on a
// track, and any client that did not say what it is. The virtual input device's recorders (a call,
// a recording program) take it in 30 ms pieces: the device is then heard about as soon as a remap of
// the monitor would be heard, at two thirds of the wake-ups of 20 ms. A recording one only stores
// it (the tray's takes, kestrelux-capture). The longer a consumer's pieces, the less often the
// daemon and the audio server wake while only it reads.
enum class ConsumerPace { Live, Device, Recording };

// One StartCapture as the engine takes it.
struct CaptureRequest {
    uint32_t sampleRate = 0;   // 0: automatic
    uint32_t channels = 0;     // 0: 2
    uint32_t bufferFrames = 0; // not used by the engine: what clients send says nothing of their pace
    ConsumerPace pace = ConsumerPace::Live;
    uint32_t bitsPerSample = 32;
    dsp::SampleFormat format = dsp::SampleFormat::Float;
    std::vector<uint32_t> hostChain; // the client's process up to its host application, root last
    std::string hostName;
    bool chosenApps = false;
    std::vector<uint32_t> appPids;
    std::vector<float> appGains; // by position; a missing gain is 1.0
    bool inputMode = false;
    std::string inputDeviceId; // empty: the default input
    bool mixInput = false;
};

struct EngineNotice {
    uint32_t kind = ipc::kNotificationDaemonEndedCapture;
    std::string text;
};

class CaptureEngine {
public:
    // Accepted formats, checked before anything is sized with them.
    static constexpr uint32_t kMinChannels = 1;
    static constexpr uint32_t kMaxChannels = 32;
    static constexpr uint32_t kMinSampleRate = 8000;
    static constexpr uint32_t kMaxSampleRate = 384000;
    static constexpr uint32_t kFallbackRate = 48000;
    static constexpr float kGainTolerance = 0.0001f;

    static constexpr const char* kTextSourceError =
        "Recording stopped because of an audio system error. Your recording up to that point has been "
        "saved. If this keeps happening, please contact support.";
    static constexpr const char* kTextAppClosed = "Recording stopped because the app you were recording has "
                                                  "closed. Your recording up to that point has been saved.";
    static constexpr const char* kTextAllAppsClosed =
        "Recording stopped because all of the apps you were "
        "recording have closed. Your recording up to that point "
        "has been saved.";
    static constexpr const char* kTextWiderNeedsFloat = "A capture wider than stereo needs a float32 session";
    static constexpr const char* kTextMixNeedsFloat = "Mixing an input needs a float32 session";
    static constexpr const char* kTextMicDenied =
        "Microphone access is off. Turn it on in Windows Settings > Privacy & security > Microphone.";
    static constexpr const char* kTextNoMic = "No microphone to record from. Plug one in, or turn Input off.";
    static constexpr const char* kTextMicInUse =
        "Another app is using the microphone exclusively. Close that app and try again.";
    static constexpr const char* kTextMicLost = "Recording stopped: the microphone was disconnected. Your "
                                                "recording up to that point has been saved.";
    static constexpr const char* kTextMixedFormats =
        "ChosenApps: capture sources disagreed on format, refusing to mix";

    // The packet period the capture's sources ask of the audio system (100 ns): the shortest any
    // consumer needs. The live one while any consumer is live or an input is mixed in (the input's
    // mixer and echo canceller work in 10 ms steps and wait at most 40 ms for the system mix); the
    // device one while the virtual input's recorders are the most pressing readers (a third of the
    // wake-ups of the daemon, the driver host and the server's pipe source, which pass each packet on
    // as it comes, for 20 ms more delay); the recording one while only recording consumers read.
    // 40 ms: a quarter of the wake-ups, and still within the 50 ms a take's start may lie from the
    // press, well inside the 100 ms idle filling trails real time by, and two periods within the
    // audio layer's 100 ms tap lead.
    static constexpr int64_t kLivePacketPeriod = 100'000;      // 10 ms
    static constexpr int64_t kDevicePacketPeriod = 300'000;    // 30 ms
    static constexpr int64_t kRecordingPacketPeriod = 400'000; // 40 ms

    // Relaunch search and microphone outage timing (milliseconds of the engine's clock).
    static constexpr int64_t kRelaunchCheckMs = 2000;
    static constexpr int64_t kFirstRetryMs = 200;
    static constexpr int64_t kMaxRetryMs = 1500;
    static constexpr int64_t kInputOnlyGiveUpMs = 8000;
    // A capture whose source failed because the audio server went away (or was started again) is
    // built again for the same consumers, tried every kResumeRetryMs, for up to kResumeForMs; only
    // then does it end with the notice.
    static constexpr int64_t kResumeRetryMs = 500;
    static constexpr int64_t kResumeForMs = 20000;

    // What GetStatus reports of the engine.
    struct Status {
        bool running = false;
        uint32_t capturedRate = 0;     // rate captured from the source while running
        uint32_t lastOutputRate = 0;   // output rate of the current capture (0 once stopped)
        uint32_t outputChannels = 0;   // output channel count of the current capture
        uint64_t pluginRingBytes = 0;  // bytes the plug-in ring's sink wrote in the current capture
        std::string lastMessage;       // last refusal, failure or daemon-ended capture text
        uint32_t excludedPidCount = 0; // process ids the system-mix capture leaves out
        std::string excludedHostName;  // host whose processes it leaves out
    };

    // `pluginRing` is mandatory, `deviceRing` may be null; neither is owned. `audio` and `clock`
    // must outlive the engine.
    // The input-status block is created in the runtime folder that `env` names. `snapshot` is how
    // relaunched applications are looked for.
    CaptureEngine(void* pluginRing, void* deviceRing, audio::IAudioSystem& audio, const os::IClock& clock,
                  os::EnvLookup env = os::processEnv(), ProcessStateLookup processStateLookup = processState,
                  ProcessSnapshot snapshot = processSnapshot);
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    ipc::StartCaptureReplyPayload startCapture(ClientHandle client, const CaptureRequest& request);
    // 5 (not capturing) when no capture runs, else 0 (also for a client that is not a consumer).
    uint32_t stopCapture(ClientHandle client);
    // The pipe server's disconnect path.
    void onClientDisconnected(ClientHandle client);
    bool hasConsumer(ClientHandle client) const { return consumers_.count(client) != 0; }
    // The packet period the running capture's sources were asked for; 0 while none runs.
    int64_t packetPeriod() const { return running_ ? packetPeriod_ : 0; }
    std::size_t consumerCount() const { return consumers_.size(); }

    // Moves a running capture to the given source. True when the capture ended instead (the
    // caller tells the clients), false when it still runs or nothing had to change.
    bool retargetSource(bool chosenApps, const std::vector<uint32_t>& pids, const std::vector<float>& gains,
                        bool inputMode, const std::string& inputDeviceId, bool mixInput);
    // Supervision, once per main-loop pass: a notice when the daemon ended the capture.
    std::optional<EngineNotice> tick();
    // A capture whose source failed is waiting to be built again (GetStatus shows it stopped meanwhile).
    bool resuming() const { return resume_.has_value(); }

    // Tears the pipeline down; the main loop calls it at shutdown when a capture still runs.
    void doStop();
    // Drops whatever the ending capture still hands to the plug-in ring: its readers have left, and
    // its reset at the end of the stop would cut it anyway.
    void closePluginRing();

    // Live input settings: each stores the value for the next input mix and returns true when it
    // changed a running one.
    bool setInputGain(float gain);
    bool setInputOffsetMs(float offsetMs);
    bool setEchoCancellation(bool enabled);
    float inputGain() const { return inputGain_; }
    double inputOffsetMs() const { return inputOffsetMs_; }
    bool echoCancellation() const { return echoCancellation_; }

    bool feedbackProtection() const { return feedbackProtection_; }
    void setFeedbackProtection(bool enabled) { feedbackProtection_ = enabled; }

    bool isRunning() const { return running_; }
    Status status() const;
    // The default output device's mix rate on this engine's audio system, 0 when unavailable.
    uint32_t defaultOutputSampleRate() const;
    bool resamplerInUse() const { return resamplerInUse_; }
    const std::vector<uint32_t>& chosenPids() const { return chosenPids_; }
    bool hasDeviceBranch() const { return deviceSink_ != nullptr; }
    bool usesAppMixer() const { return appMixer_ != nullptr; }
    std::size_t sourceCount() const { return (mainSource_ ? 1 : 0) + extraSources_.size(); }
    bool inputMode() const { return inputMode_; }
    bool mixInput() const { return mixInput_; }
    ring::InputState inputState() const { return inputState_; }
    bool inputOutage() const { return outage_; }
    const ring::InputStatusBlock& inputStatusBlock() const { return *statusBlock_; }
    const std::shared_ptr<dsp::TimeAlignedMixerTransform>& timeAlignedMixer() const { return alignedMixer_; }
    const std::shared_ptr<dsp::ClockFollowerTransform>& clockFollower() const { return follower_; }
    const std::shared_ptr<dsp::EchoCancellerTransform>& echoCanceller() const { return echo_; }

    // The record of one chosen application of the running capture.
    struct ChosenSlot {
        std::string identity; // executable name, lower-cased; empty: never searched for
        uint32_t pid = 0;
        int32_t mixerIndex = -1; // stream id in the application mixer; -1 without the mixer
        std::shared_ptr<dsp::ICaptureSource> source;
        std::shared_ptr<detail::MixerInput> mixerInput;
        std::shared_ptr<std::atomic<uint64_t>> generationCell;
        uint64_t generation = 0;
        int64_t nextCheckMs = 0;
    };
    const std::vector<ChosenSlot>& chosenSlots() const { return slots_; }

private:
    struct Resolved; // a request after the input-mode rule and the merging of duplicate ids

    // The steps of startCapture.
    static Resolved resolveRequest(const CaptureRequest& request);
    // Refuses chosen applications that cannot be captured: none resolved, one gone, or one of the
    // client's own hosts while feedback protection is on.
    std::optional<ipc::StartCaptureReplyPayload> refuseUncapturableApps(const Resolved& r) const;
    // The rate asked for, the default output's when none was, or the device's where the capture is
    // not made at the rate asked for.
    uint32_t captureRate(const CaptureRequest& request) const;
    // Both values come from outside: nothing is sized with one out of range.
    std::optional<ipc::StartCaptureReplyPayload> refuseFormatOutOfRange(ClientHandle client, uint32_t rate,
                                                                        uint32_t channels) const;
    ipc::StartCaptureReplyPayload joinOrRefuse(ClientHandle client, const Resolved& r, uint32_t rate,
                                               uint32_t channels);
    // The steps of joinOrRefuse: a client asking for another source than the running one is refused
    // (it would be handed the wrong audio); a system-mix capture is rebuilt to exclude the joiner's
    // host where it excludes none yet; then the client joins.
    bool differsFromRunning(const Resolved& r) const;
    ipc::StartCaptureReplyPayload refuseOtherSource(ClientHandle client, const CaptureRequest& q) const;
    std::optional<ipc::StartCaptureReplyPayload> keepJoinerFromFeedback(ClientHandle client,
                                                                        const Resolved& r);
    ipc::StartCaptureReplyPayload join(ClientHandle client, const CaptureRequest& q, uint32_t rate,
                                       uint32_t channels);
    ipc::StartCaptureReplyPayload rebuildForFeedbackProtection(ClientHandle client, const Resolved& r);
    // The success reply for the capture that runs: its output format and whether it resamples.
    ipc::StartCaptureReplyPayload runningReply() const;
    // A request for the running session's format, for a rebuild.
    CaptureRequest sameSessionRequest(const std::vector<uint32_t>& hostChain,
                                      const std::string& hostName) const;
    // Stops the pipeline and builds `request` for `client` in its place, for the same consumers.
    // On failure the capture stays stopped and the device ring is reset.
    ipc::StartCaptureReplyPayload rebuildFor(ClientHandle client, const CaptureRequest& request);
    ipc::StartCaptureReplyPayload buildPipeline(ClientHandle client, const Resolved& r, uint32_t rate,
                                                uint32_t channels);
    // The steps of buildPipeline.
    struct BuildFormat; // the output asked for, the channels captured and the session format
    static BuildFormat buildFormat(const CaptureRequest& q, uint32_t rate, uint32_t channels);
    // Builds and starts the nodes from the rings back to the sources; on failure logs it, puts its
    // text in `failure` and returns the reply's status (0: started).
    uint32_t startPipelineNodes(const Resolved& r, const BuildFormat& f, std::string& failure);
    // Throws when no audio system serves the engine or the sample size cannot be built.
    void refuseUnbuildable(const CaptureRequest& q) const;
    // The plug-in ring's sink (widened to the channels asked for) and the device ring's branch
    // beside it; returns what the capture feeds.
    std::shared_ptr<dsp::IMediaSink> buildRingChain(const BuildFormat& f);
    // Mixing an input in: the capture becomes the master stream 0 of the time-aligned mixer and, on
    // its way there, the echo canceller's far-end signal. Returns what the capture feeds.
    std::shared_ptr<dsp::IMediaSink> buildAlignedMixer(const std::shared_ptr<dsp::IMediaSink>& head,
                                                       const BuildFormat& f, ConsumerPace joining);
    void startCaptureSide(const Resolved& r, const BuildFormat& f,
                          const std::shared_ptr<dsp::IMediaSink>& head);
    // Stops what was built and answers with the failure.
    ipc::StartCaptureReplyPayload abandonBuild(uint32_t status, const std::string& failure);
    void recordSession(ClientHandle client, const Resolved& r, const BuildFormat& f);
    void giveSingleSourceItsSlot(const Resolved& r, const BuildFormat& f);
    void announceRingFormats();
    void startSingleSource(const Resolved& r, const dsp::AudioDescription& session, uint32_t captureChannels,
                           const std::shared_ptr<dsp::IMediaSink>& head);
    std::shared_ptr<dsp::ICaptureSource>
    makeDeviceLoopbackSource(const std::shared_ptr<dsp::IMediaSink>& head);
    std::shared_ptr<dsp::IMediaSink> buildDeviceBranch(const dsp::AudioDescription& session);
    void teardownDeviceBranch();
    // The steps of doStop, in its order.
    void stopSources();
    void stopAppMixer();
    // Stops the time-aligned mixer and reports what it saw of the input.
    void endInputMix();
    void releaseInputBranch();
    // Forgets the running session: format, consumers, chosen applications, the take's record.
    void forgetSession();
    void removeConsumer(ClientHandle client);
    // Asks every system-mix and application source for the period the consumers need now; logs
    // when that changes.
    void applyPacketPeriod();
    // Whether every consumer, and the one joining with `joining`, only stores the audio.
    bool onlyStored(std::optional<ConsumerPace> joining = std::nullopt) const;
    // Tells the input mix how far its master waits for a late input (longer while the audio is only
    // stored); logs when that changes.
    void applyJoinMargin(bool stored);
    std::optional<EngineNotice> chosenAppsExitCheck();
    // The capture whose source failed (CaptureEngineResume.cpp): stopped, remembered with its
    // consumers, and built again as soon as the audio system serves it.
    std::optional<EngineNotice> resumeAfterSourceError(uint32_t error);
    std::optional<EngineNotice> continueResume();
    bool buildAgain();
    // A consumer that left while the capture waited to be built again.
    void forgetResumingConsumer(ClientHandle client);
    void relaunchSearch();
    bool reattachChosenSlot(ChosenSlot& slot, uint32_t newPid);
    dsp::AudioDescription startMixedAppSources(const std::vector<uint32_t>& pids, uint32_t rate,
                                               uint32_t channels, const dsp::AudioDescription& session,
                                               const std::shared_ptr<dsp::IMediaSink>& sink,
                                               const std::vector<float>& gains);
    void setSourceErrorCallback(dsp::IMediaFilter& node);

    // The input branch.
    std::shared_ptr<MicrophoneSourceWasapi> openMic(const std::string& deviceId);
    dsp::AudioDescription startInputSource(const std::string& deviceId, const dsp::AudioDescription& session,
                                           const std::shared_ptr<dsp::IMediaSink>& sink);
    void startMixedInputBranch(const std::string& deviceId, const dsp::AudioDescription& session);
    bool rebindInput();
    std::optional<EngineNotice> superviseInput(uint32_t inputError);
    void recordInputSource(const std::shared_ptr<MicrophoneSourceWasapi>& mic);
    void stopInputSource();
    void publishInputStatus(ring::InputState state, std::string_view text);
    void onInputLevel(float peak);
    void inputFunnelEvent(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& tags);
    static std::string describeSource(bool inputMode, bool chosenApps, bool mixInput);

    void* pluginRing_;
    void* deviceRing_;
    audio::IAudioSystem& audio_;
    const os::IClock& clock_;
    os::EnvLookup env_;
    ProcessStateLookup processState_;
    ProcessSnapshot snapshot_;
    std::unique_ptr<ring::InputStatusBlock> statusBlock_;

    // Pipeline.
    std::shared_ptr<dsp::ICaptureSource> mainSource_;
    std::vector<std::shared_ptr<dsp::ICaptureSource>> extraSources_;
    std::shared_ptr<dsp::ResamplerTransform> resampler_;
    std::shared_ptr<dsp::AudioMixerTransform> appMixer_;
    std::vector<std::shared_ptr<detail::MixerInput>> mixerInputs_;
    std::shared_ptr<dsp::IMediaSink> sourceNode_; // what the main source pushes into
    std::shared_ptr<detail::SharedMemorySink> pluginSink_;
    std::shared_ptr<detail::SharedMemorySink> deviceSink_;
    std::shared_ptr<dsp::ResamplerTransform> deviceResampler_;
    std::vector<ChosenSlot> slots_;
    // The take format of chosen applications: what the sources were asked for and what they deliver.
    uint32_t takeRate_ = 0;
    uint32_t takeChannels_ = 0;
    dsp::AudioDescription takeCaptured_;

    // The input branch.
    std::shared_ptr<MicrophoneSourceWasapi> inputSource_;
    dsp::AudioDescription inputFormat_;
    bool inputFollowsDefault_ = false;
    std::string inputDeviceName_;
    std::shared_ptr<InputChannelAdapter> inputAdapter_;
    std::shared_ptr<dsp::ClockFollowerTransform> follower_;
    std::shared_ptr<dsp::ResamplerTransform> inputResampler_;
    std::shared_ptr<dsp::ResamplerTransform>
        inputToFloat_; // an integer microphone's way to float before the follower
    std::shared_ptr<dsp::TimeAlignedMixerTransform> alignedMixer_;
    std::shared_ptr<dsp::EchoCancellerTransform> echo_;
    ring::InputState inputState_ = ring::InputState::Off;
    bool outage_ = false;
    int64_t outageStartMs_ = 0;
    int64_t nextRetryMs_ = 0;
    int64_t retryDelayMs_ = 0;
    // The test fault switch: read once, its schedule kept for the engine's life.
    int64_t testFaultMs_ = 0;
    int64_t nextTestFaultMs_ = 0;
    // Session record.
    bool running_ = false;
    std::set<ClientHandle> consumers_;
    std::map<ClientHandle, std::vector<uint32_t>> hostChains_;
    std::map<ClientHandle, ConsumerPace> paces_; // of the consumers; a missing one is live
    int64_t packetPeriod_ = 0;                   // what the sources were asked for last
    bool audioRealtime_ = true;                  // what the audio thread was left at (raised at start)
    int64_t joinMargin_ = 0;                     // what the input mix's master was told to wait for
    uint32_t capturedRate_ = 0;
    uint32_t capturedChannels_ = 0;
    uint32_t outputRate_ = 0;
    uint32_t outputChannels_ = 0;
    bool resamplerInUse_ = false;
    uint32_t bitsPerSample_ = 0;
    dsp::SampleFormat sampleFormat_ = dsp::SampleFormat::Float;
    bool inputMode_ = false;
    bool mixInput_ = false;
    bool chosenApps_ = false;
    std::string inputDeviceId_;
    std::vector<uint32_t> chosenPids_;
    std::set<uint32_t> exitedPids_;
    std::map<uint32_t, float> gains_;
    std::vector<uint32_t> builderChain_;
    std::string builderHostName_;
    uint32_t excludedCount_ = 0;
    std::string excludedHostName_;
    std::string lastError_;

    // Settings that outlive captures.
    bool feedbackProtection_ = true;
    float inputGain_ = 1.0f;
    double inputOffsetMs_ = 0.0;
    bool echoCancellation_ = false;

    // Written by the sources' threads (a non-zero code), taken by tick.
    std::shared_ptr<std::atomic<uint32_t>> sourceError_ = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<uint32_t>> inputError_ = std::make_shared<std::atomic<uint32_t>>(0);

    bool rebuilding_ = false;
    bool mixingBuild_ = false;

    // A capture waiting to be built again after its source failed.
    struct Resume {
        ClientHandle client = nullptr; // the consumer it is built for
        CaptureRequest request;        // the same session and source
        std::set<ClientHandle> consumers;
        std::map<ClientHandle, std::vector<uint32_t>> hostChains;
        uint32_t error = 0;
        int64_t sinceMs = 0;
        int64_t nextTryMs = 0;
    };
    std::optional<Resume> resume_;
};

} // namespace kestrelux::daemon
