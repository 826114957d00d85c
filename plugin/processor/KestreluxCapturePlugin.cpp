#include "plugin/processor/KestreluxCapturePlugin.h"

#include "base/log/Log.h"
#include "base/log/Logging.h"
#include "base/log/Sentry.h"
#include "base/os/Files.h"
#include "core/identity/AnonymousId.h"
#include "core/identity/DataFolder.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/telemetry/Telemetry.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace kestrelux::plugin {

// Instances of this process that hold a real-time capture request. The one that raises it from 0
// sends the request, the one that brings it back to 0 sends the stop; countedActive_ keeps an
// instance from being counted twice.
std::atomic<int32_t> KestreluxCapturePlugin::activeInstances{0};

namespace {

constexpr const char* kComponent = "vst-plugin";
// Crash reporting gets kComponent and usage events get this name, so the two strings are not
// interchangeable.
constexpr const char* kFunnelComponent = "plugin";
constexpr const char* kTelemetryPlatform = "linux";

// The stand-ins used until the real pieces are plugged in.
class NoRecorder final : public IRecorderEngine {
public:
    void resume() override {}
    void suspend() override {}
};
class NoPlayer final : public ITakePlayer {
public:
    void prepare(double, int) override {}
    void process(juce::AudioBuffer<float>&) override {}
};
class NoRecordThread final : public ICaptureRecordThread {
public:
    void setParameterValues(std::atomic<float>*, std::atomic<float>*) override {}
    void start() override {}
    // Answering true means "ended", so stopRecordThread returns at once and does not try the
    // background hand-over.
    bool stop(int) override { return true; }
};

// Builds one facility; a failure is logged and leaves the instance without it.
template <typename Make>
auto buildFacility(const char* what, Make&& make) -> decltype(make()) {
    try {
        return make();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("KestreluxCapture: no {}: {}", what, e.what());
    } catch (...) {
        SPDLOG_ERROR("KestreluxCapture: no {}: unknown error", what);
    }
    // Reached after an exception. The return type is that of make(), so a factory must return
    // something a nullptr converts to, such as a smart pointer. A factory that returns null itself
    // looks the same to the caller, which tests the result in either case.
    return nullptr;
}

// Lets a thread that did not end in time finish on a thread of its own, together with the shares
// of what it uses; the object is freed (joined) there, whenever it ends.
template <typename... Held>
void finishInBackground(Held&&... held) {
    try {
        // The fold resets from left to right, so the thread object must be the first argument: it
        // is destroyed, and joined, before the shares of the state and recorder it may still be
        // using. Arguments are moved from, so a caller that wants to keep its own share passes a
        // copy.
        std::thread([](auto... owned) { (owned.reset(), ...); }, std::move(held)...).detach();
    } catch (...) {
        // No thread to spare: keep it all for the life of the process rather than free it under
        // a running thread.
        (static_cast<void>(new std::remove_reference_t<Held>(std::move(held))), ...);
    }
}

// Applies to each thread separately: a release that finds both the record thread and the session
// thread stuck takes about 4 seconds.
constexpr int kThreadStopMs = 2000;

// Absolute peak of n samples, 0 when n is 0. A NaN sample is passed over, because std::max keeps
// its first argument when the comparison is false.
float magnitude(const float* data, int n) {
    float m = 0.0f;
    for (int i = 0; i < n; ++i) {
        m = std::max(m, std::abs(data[i]));
    }
    return m;
}

} // namespace

// Builds the argument of the base class, before any member is initialised, so it works from the
// variant it is given and not from variant_.
juce::AudioProcessor::BusesProperties KestreluxCapturePlugin::busesFor(CaptureVariant v) {
    BusesProperties buses;
    if (captureIdentity(v).hasInputBus) {
        buses = buses.withInput("Input", juce::AudioChannelSet::stereo(), true);
    }
    return buses.withOutput("Output", juce::AudioChannelSet::stereo(), true);
}

// sessionState is a reference into the object that sharedState_ owns, so sharedState_ has to be
// declared before it in the class. The shared ownership is what lets a thread left behind by this
// instance go on using the state.
KestreluxCapturePlugin::KestreluxCapturePlugin(CaptureVariant variant, ProcessorServices services)
    : juce::AudioProcessor(busesFor(variant)),
      parameters(*this, nullptr, "PARAMETERS", createParameterLayout()),
      sharedState_(std::make_shared<CaptureSessionState>()), sessionState(*sharedState_), variant_(variant),
      services_(std::move(services)) {
    modeChoicePending.store(false);
    // deliverRoute calls the counter on each live block without testing it, so it must be filled
    // in here. A caller that supplies its own counter controls the time by which the heartbeat is
    // judged.
    if (services_.millisecondCounter == nullptr) {
        services_.millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };
    }
    // Logging first, so that whatever the other facilities say reaches the plug-in's own log.
    if (!services_.skipReporting) {
        setUpReporting();
    }

    // These point at atomics inside the parameter tree, so the audio callback reads a parameter
    // without a lookup by name. Gain and mono are also mirrored into the session state for the
    // record thread; the listeners report changes from now on, hence the first copy by hand.
    gainValue_ = parameters.getRawParameterValue("gain");
    monoValue_ = parameters.getRawParameterValue("mono");
    dcFilterValue_ = parameters.getRawParameterValue("dcfilter");
    sessionState.gainDb.store(gainValue_->load());
    sessionState.mono.store(monoValue_->load());
    parameters.addParameterListener("gain", this);
    parameters.addParameterListener("mono", this);

    setUpFacilities();
    try {
        readFlagFiles();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("KestreluxCapture: flag files not read: {}", e.what());
    } catch (...) {
    }
}

// The recorder comes first because the record thread is built on a reference to it. Afterwards
// recorder_, player_ and recordThread_ are non-null, and the rest of the class calls them without
// a test. The session thread is not built here and may be null at any time, so its users do test.
void KestreluxCapturePlugin::setUpFacilities() {
    if (services_.makeRecorder) {
        recorder_ = buildFacility("take recorder",
                                  [&] { return std::shared_ptr<IRecorderEngine>(services_.makeRecorder()); });
    }
    if (!recorder_) {
        recorder_ = std::make_shared<NoRecorder>();
    }
    if (services_.makePlayer) {
        player_ = buildFacility("take preview", [&] { return services_.makePlayer(); });
    }
    if (!player_) {
        player_ = std::make_unique<NoPlayer>();
    }
    if (services_.makeRecordThread) {
        recordThread_ = buildFacility("capture-record thread",
                                      [&] { return services_.makeRecordThread(sessionState, *recorder_); });
    }
    if (!recordThread_) {
        recordThread_ = std::make_unique<NoRecordThread>();
    }
    // Hands over addresses, not values: a later store by parameterChanged is visible through them
    // without another call. They stay valid for as long as the shared session state lives.
    recordThread_->setParameterValues(&sessionState.gainDb, &sessionState.mono);
}

// The host may automate parameters from the audio thread, so this does no more than store into
// atomics. Values arrive in the parameter's own units, for example -6 for a gain of -6 dB.
void KestreluxCapturePlugin::parameterChanged(const juce::String& parameterID, float newValue) {
    if (parameterID == "gain") {
        sessionState.gainDb.store(newValue);
    } else if (parameterID == "mono") {
        sessionState.mono.store(newValue);
    }
}

void KestreluxCapturePlugin::setUpReporting() {
    // Nothing here may stop the host from getting its instance: a facility that fails is left out.
    try {
        // The host's terminal is the host's: the log goes to the plug-in's own files, and to
        // standard error only when KESTRELUX_PLUGIN_STDERR asks for it.
        static std::once_flag loggingOnce;
        // The log is named after the process, and several instances can share one process, so the
        // first one sets it up. If the setup throws, call_once leaves the flag unset and the next
        // instance tries again.
        std::call_once(loggingOnce, [] {
            log::initLogging(identity::logDirectory(), log::pluginLogFileName(static_cast<long>(::getpid())),
                             log::pluginLoggingOptions(std::getenv(log::kPluginStderrVariable)));
        });
    } catch (...) {
    }
    // Crash reporting, usage events and the session have a try block each, so a failure in one
    // does not skip the next. Within this block a failed init does skip the component and user
    // details that follow it.
    try {
        sentry::preloadLibrary();
        const std::string logName = log::pluginLogFileName(static_cast<long>(::getpid()));
        crashReportingGuard_ = sentry::init(identity::appDataDirectory() / sentry::kDatabaseFolderName,
                                            sentry::releaseName(identity().versionString),
                                            {identity::logDirectory() / log::recentLogFileName(logName)});
        sentry::setComponentInfo(kComponent, identity().versionString);
        sentry::setUserId(identity::anonymousUserId());
    } catch (const std::exception& e) {
        SPDLOG_WARN("KestreluxCapture: crash reporting not set up: {}", e.what());
    } catch (...) {
    }
    try {
        telemetry::startFunnel(kFunnelComponent, identity().versionString, kTelemetryPlatform);
    } catch (const std::exception& e) {
        SPDLOG_WARN("KestreluxCapture: usage events not set up: {}", e.what());
    } catch (...) {
    }
    try {
        sentry::beginSession();
        sentry::installTerminateHandler();
    } catch (...) {
    }
}

// Gives a new instance its starting values for output and mode. When the host restores a project
// afterwards, setStateInformation replaces both.
void KestreluxCapturePlugin::readFlagFiles() {
    std::filesystem::path folder;
    try {
        folder = identity::appDataDirectory();
    } catch (...) {
        sessionState.captureMode.store(kRecordMode);
        modeChoicePending.store(true);
        return;
    }
    std::error_code ec;
    // The error-code form does not throw, and an error counts as "file absent": in doubt the
    // output starts disabled.
    const bool autoOutput = std::filesystem::exists(folder / kAutoOutputFile, ec) && !ec;
    sessionState.outputEnabled.store(autoOutput);

    // Read without ever waiting (a FIFO there must not hold the host's scan up), a regular file of
    // at most a line.
    const std::filesystem::path modeFile = folder / kCaptureModeFile;
    if (const auto text = os::readSmallFile(modeFile, 256, folder); text && !text->empty()) {
        // The first line must match exactly. "route" with or without a newline after it selects
        // route mode; "route " with a trailing space, or any other text, selects record mode.
        // Without a newline, find returns npos and substr takes the whole text.
        const std::string line = text->substr(0, text->find('\n'));
        sessionState.captureMode.store(line == "route" ? kRouteMode : kRecordMode);
        return;
    }
    // No mode chosen yet: this instance waits for the choice. The file is written by the editor (the
    // choice, or the first time an editor shows), never here: a host that constructs instances only
    // to scan them would otherwise answer the question before the user sees it.
    sessionState.captureMode.store(kRecordMode);
    modeChoicePending.store(true);
}

KestreluxCapturePlugin::~KestreluxCapturePlugin() {
    // The timer and the listeners go first, so that neither calls into the object while its
    // members are being taken apart.
    stopTimer();
    parameters.removeParameterListener("gain", this);
    parameters.removeParameterListener("mono", this);
    // True between a real-time prepare and its release. An instance prepared for an offline render
    // alone is not counted and is stopped by the two calls below, as is a session that
    // ensureIpcThread started without a prepare.
    if (countedActive_) {
        SPDLOG_WARN("KestreluxCapture: destructor cleaning up (releaseResources not called)");
        releaseResources();
    }
    stopIpcThread();
    stopRecordThread();
    if (!services_.skipReporting) {
        sentry::endSession();
    }
    // The record thread holds a reference to the recorder, so it is destroyed before this object
    // gives up its share of the recorder.
    recordThread_.reset();
    player_.reset();
    recorder_.reset();
    if (crashReportingGuard_) {
        sentry::close();
    }
}

const juce::String KestreluxCapturePlugin::getName() const {
    return identity().processorName;
}

// The ids are also used by the constructor, by parameterChanged and in saved projects. Renaming
// one here alone makes getRawParameterValue return null, which the constructor dereferences for
// gain and mono. Gain runs linearly from -24 to 12 dB in steps of 0.1.
juce::AudioProcessorValueTreeState::ParameterLayout KestreluxCapturePlugin::createParameterLayout() {
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"gain", 1}, "Gain", juce::NormalisableRange<float>(-24.0f, 12.0f, 0.1f, 1.0f), 0.0f,
        juce::AudioParameterFloatAttributes().withLabel("dB")));
    layout.add(
        std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"mono", 1}, "Mono Sumdown", false));
    layout.add(
        std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"dcfilter", 1}, "DC Filter", true));
    return layout;
}

// ---- Session thread ------------------------------------------------------------------------------

void KestreluxCapturePlugin::ensureIpcThread() {
    // One lock covers both the test and the creation, so two callers at once cannot make two
    // sessions. A prepareToPlay that comes later finds this session and keeps it.
    std::lock_guard lock(ipcLock_);
    if (ipcThread_ || !services_.makeSession) {
        return;
    }
    SPDLOG_INFO("KestreluxCapture: starting IPC before the host has prepared the plug-in");
    ipcThread_ = buildFacility("daemon session", [&] { return services_.makeSession(sessionState); });
    if (ipcThread_) {
        ipcThread_->start();
    }
}

void KestreluxCapturePlugin::stopIpcThread() {
    std::lock_guard lock(ipcLock_);
    if (!ipcThread_) {
        return;
    }
    // The exit request is set before the wake, so a sleeping thread finds it when it looks. The
    // lock is held through the wait: other methods that need the session thread block for up to
    // kThreadStopMs, and none of the audio path takes this lock.
    ipcThread_->signalExit();
    ipcThread_->wake();
    if (!ipcThread_->waitForExit(kThreadStopMs)) {
        // It is stuck in a call (the daemon does not answer): it ends on its own later. It keeps
        // the session state alive until then; nothing of this object is touched by it.
        SPDLOG_WARN(
            "KestreluxCapture: session thread did not end within {} ms; it finishes in the background",
            kThreadStopMs);
        // The move leaves ipcThread_ null, so the next prepare can build a new session while the
        // old one winds down. The state is passed as a fresh copy of the pointer, because handing
        // over sharedState_ itself would empty the member.
        finishInBackground(std::move(ipcThread_), std::shared_ptr<CaptureSessionState>(sharedState_));
        return;
    }
    ipcThread_.reset();
}

void KestreluxCapturePlugin::stopRecordThread() {
    // A record thread that ends in time is kept and started again by the next prepareToPlay,
    // unlike the session thread, which is destroyed on each stop.
    if (recordThread_->stop(kThreadStopMs)) {
        return;
    }
    SPDLOG_WARN(
        "KestreluxCapture: capture-record thread did not end within {} ms; it finishes in the background",
        kThreadStopMs);
    finishInBackground(std::move(recordThread_), std::shared_ptr<CaptureSessionState>(sharedState_),
                       std::shared_ptr<IRecorderEngine>(recorder_));
    // The old object has been given away, and recordThread_ must not stay null, so a replacement
    // is built at once. It shares the recorder with the old thread and is not started here; the
    // parameter addresses have to be handed over again.
    recordThread_ = buildFacility("capture-record thread", [&]() -> std::unique_ptr<ICaptureRecordThread> {
        return services_.makeRecordThread ? services_.makeRecordThread(sessionState, *recorder_) : nullptr;
    });
    if (!recordThread_) {
        recordThread_ = std::make_unique<NoRecordThread>();
    }
    recordThread_->setParameterValues(&sessionState.gainDb, &sessionState.mono);
}

bool KestreluxCapturePlugin::hasIpcThread() {
    std::lock_guard lock(ipcLock_);
    return ipcThread_ != nullptr;
}

void KestreluxCapturePlugin::requestDaemonStart() {
    // ensureIpcThread has released the lock by the time it is taken again below, so the pointer is
    // tested once more: another thread may have stopped the session in between, and building it
    // may have failed.
    ensureIpcThread();
    std::lock_guard lock(ipcLock_);
    if (ipcThread_) {
        ipcThread_->requestDaemonStart();
    }
}

// Tells a session that exists and does not create one. The change is noted before the wake, so the
// thread finds it when it runs.
void KestreluxCapturePlugin::notifySourceChanged() {
    std::lock_guard lock(ipcLock_);
    if (ipcThread_) {
        ipcThread_->sourceChanged();
        ipcThread_->wake();
    }
}

// ---- Life cycle ----------------------------------------------------------------------------------

void KestreluxCapturePlugin::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
    SPDLOG_INFO("KestreluxCapture: prepareToPlay sr={} block={}", sampleRate, maximumExpectedSamplesPerBlock);
    // One integer rate for the filters built here and for every block's lookup.
    const uint32_t hostRate = hostRateOf(sampleRate);
    hostRate_.store(hostRate);
    liveReader_.prepare(maximumExpectedSamplesPerBlock, hostRate);
    // Until the reader has a ring rate: a block, the margin and the allowance the reader starts
    // with (or kept from the last preparation), and the filter's 70 frames.
    if (sessionState.captureMode.load() == kRouteMode) {
        // With a block of 512, a host rate of 48000 and a cushion of 20 ms, the estimate is 512 +
        // 960 + 70 = 1542 samples. deliverRoute replaces it once the reader can give a latency of
        // its own.
        const double cushionSeconds =
            live::ClockFollowingReader::marginSeconds() + liveReader_.allowanceSeconds();
        measuredLatency_.store(std::max(maximumExpectedSamplesPerBlock, 0) +
                               static_cast<int>(std::lround(cushionSeconds * hostRate)) + 70);
    }
    publishLatency();
    // JUCE timers depend on the message manager. A host without one gets no timer, and asking this
    // way does not create one. A timer that is already running keeps its rhythm when the host
    // prepares again.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr && !isTimerRunning()) {
        startTimer(500);
    }
    // The host's buffer has as many channels as the larger of the input and output counts, and
    // deliverRoute filters every channel of it, so the filter is sized for the larger count and
    // for at least two.
    dcBlocker_.prepare(sampleRate, std::max({2, getTotalNumInputChannels(), getTotalNumOutputChannels()}));
    sessionState.prepared.store(true);

    bool existed = false;
    {
        std::lock_guard lock(ipcLock_);
        if (ipcThread_) {
            existed = true;
        } else if (services_.makeSession) {
            ipcThread_ = buildFacility("daemon session", [&] { return services_.makeSession(sessionState); });
            if (ipcThread_) {
                ipcThread_->start();
            }
        }
    }
    // A session found running, as opposed to one just made, is told that its feedback chain no
    // longer holds. The lock was released in between, so the pointer is tested again.
    if (existed) {
        std::lock_guard lock(ipcLock_);
        if (ipcThread_) {
            ipcThread_->invalidateFeedbackChain();
        }
    }

    // An offline prepare withdraws the request but still starts the threads. It leaves
    // countedActive_ as it is, so an instance counted by an earlier real-time prepare stays
    // counted until its release.
    if (isNonRealtime()) {
        SPDLOG_INFO("KestreluxCapture: non-real-time prepare (offline render): no capture requested");
        sessionState.captureRequested.store(false);
    } else {
        const uint32_t rate = hostRate;
        // Negative values become 0 before the cast to unsigned; a -1 would otherwise turn into
        // 4294967295 channels or frames.
        const auto channels = static_cast<uint32_t>(std::max(getTotalNumOutputChannels(), 0));
        const auto frames = static_cast<uint32_t>(std::max(maximumExpectedSamplesPerBlock, 0));
        // The format is stored before the flag, in sequentially consistent order, so a thread that
        // sees captureRequested set by this call also sees the values that belong to it.
        sessionState.requestedRate.store(rate);
        sessionState.requestedChannels.store(channels);
        sessionState.requestedBufferFrames.store(frames);
        sessionState.captureRequested.store(true);
        // The first counted instance sends the request; a second one that finds the count at 1
        // does not. An instance that is already counted and is prepared again, say with a block of
        // 256 in place of 512, keeps true here and sends the new format.
        bool request = true;
        if (!countedActive_) {
            countedActive_ = true;
            request = activeInstances.fetch_add(1) == 0;
        }
        if (request) {
            std::lock_guard lock(ipcLock_);
            if (ipcThread_) {
                ipcThread_->requestCapture(rate, channels, frames);
            }
        }
    }

    // The recorder is resumed before the thread that works on it starts; releaseResources stops
    // the thread before it suspends the recorder.
    recorder_->resume();
    player_->prepare(sampleRate, maximumExpectedSamplesPerBlock);
    recordThread_->start();
}

void KestreluxCapturePlugin::releaseResources() {
    SPDLOG_INFO("KestreluxCapture: releaseResources");
    stopRecordThread();
    recorder_->suspend();
    sessionState.captureRequested.store(false);
    sessionState.prepared.store(false);
    if (countedActive_) {
        countedActive_ = false;
        // fetch_sub returns the count before the subtraction, so 1 means this was the last
        // instance. With two active, the first release sees 2 and leaves the capture running for
        // the other.
        if (activeInstances.fetch_sub(1) == 1) {
            bool asked = false;
            {
                std::lock_guard lock(ipcLock_);
                if (ipcThread_) {
                    ipcThread_->requestStop();
                    asked = true;
                }
            }
            // The pause is made outside the locked scope, which is why the answer is carried out
            // of it in a flag.
            if (asked) {
                // The session thread sends StopCapture before it is told to exit.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    stopIpcThread();
}

void KestreluxCapturePlugin::publishLatency() {
    // processBlock leaves its measurement in an atomic and does not call this method, so telling
    // the host stays out of the audio callback.
    const int measured = measuredLatency_.load(std::memory_order_relaxed);
    // A host may realign its tracks on a latency change, so small drift is held back: 2 ms of
    // samples, and at least 32. At 48000 the threshold is 96, so a move from 1542 to 1600 is
    // ignored and one to 1700 is reported. A measured 0 is reported however small the step, so
    // that no remainder survives a switch to record mode.
    const int threshold = std::max(32, static_cast<int>(hostRate_.load() / 500));
    if (std::abs(measured - getLatencySamples()) > threshold || (measured == 0 && getLatencySamples() != 0)) {
        SPDLOG_INFO("KestreluxCapture: reporting a latency of {} samples (was {})", measured,
                    getLatencySamples());
        setLatencySamples(measured);
    }
}

// ---- Audio callback ------------------------------------------------------------------------------

void KestreluxCapturePlugin::earlyExit(juce::AudioBuffer<float>& buffer, bool zeroMeters) {
    if (zeroMeters) {
        sessionState.zeroMeters();
    }
    // The effect's buffer holds the track's input and is left to pass through. The instrument has
    // no input, so whatever the buffer holds must not be heard.
    if (variant_ == CaptureVariant::Instrument) {
        buffer.clear();
    }
}

void KestreluxCapturePlugin::silent(juce::AudioBuffer<float>& buffer, SilenceReason reason, bool zeroMeters) {
    sessionState.silenceReason.store(static_cast<uint32_t>(reason), std::memory_order_relaxed);
    earlyExit(buffer, zeroMeters);
}

void KestreluxCapturePlugin::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    // Decaying filter tails can reach denormal numbers, which are slow on many processors; they
    // are flushed to zero for the length of this call.
    juce::ScopedNoDenormals noDenormals;
    const int samples = buffer.getNumSamples();
    sessionState.blocks.fetch_add(1, std::memory_order_relaxed);
    sessionState.reqF.fetch_add(static_cast<uint32_t>(samples), std::memory_order_relaxed);

    if (sessionState.captureMode.load(std::memory_order_relaxed) == kRecordMode) {
        // Takes do not come through the ring, so no latency is claimed. The player then receives
        // the effect's input as it stands, or an empty buffer for the instrument.
        measuredLatency_.store(0, std::memory_order_relaxed);
        if (variant_ == CaptureVariant::Instrument) {
            buffer.clear();
        }
        player_->process(buffer);
        return;
    }
    if (!sessionState.owner.load(std::memory_order_relaxed)) {
        sessionState.notOwner.fetch_add(1, std::memory_order_relaxed);
        sessionState.audioFlowing.store(false, std::memory_order_relaxed);
        silent(buffer, SilenceReason::NotOwner);
        return;
    }
    // The ring fills in real time while an offline render asks for blocks as fast as it can, so
    // the ring is not read. renderingOffline is reset by the next real-time block of the owner;
    // offlineRender is not reset there.
    if (isNonRealtime()) {
        sessionState.renderingOffline.store(true, std::memory_order_relaxed);
        sessionState.offlineRender.store(true, std::memory_order_relaxed);
        liveReader_.unprime();
        silent(buffer, SilenceReason::OfflineRender);
        return;
    }
    sessionState.renderingOffline.store(false, std::memory_order_relaxed);
    deliverRoute(buffer);
}

namespace {

// A read that delivers nothing and names no refusal is still collecting frames, hence Buffering.
// The switch has no default label, so a compiler can point out a new enumerator; the return after
// it covers values outside the enumeration.
SilenceReason reasonOf(live::LiveRefusal refusal) {
    switch (refusal) {
    case live::LiveRefusal::None:
        return SilenceReason::Buffering;
    case live::LiveRefusal::NotPrepared:
        return SilenceReason::NoFilter;
    case live::LiveRefusal::NoRate:
        return SilenceReason::NoHostRate;
    case live::LiveRefusal::Channels:
        return SilenceReason::TooManyChannels;
    case live::LiveRefusal::BlockTooLarge:
        return SilenceReason::BlockTooLarge;
    case live::LiveRefusal::RatioTooHigh:
        return SilenceReason::RatioTooHigh;
    case live::LiveRefusal::NoFilter:
        return SilenceReason::NoFilter;
    }
    return SilenceReason::NoFilter;
}

} // namespace

void KestreluxCapturePlugin::deliverRoute(juce::AudioBuffer<float>& buffer) {
    const int samples = buffer.getNumSamples();
    // Declared first, so it is destroyed last: after the reader lock is released and after the
    // final access through view.
    CaptureSessionState::RingUse use(sessionState, RingReader::Audio);
    void* view = use.view();
    if (view == nullptr) {
        sessionState.shmNull.fetch_add(1, std::memory_order_relaxed);
        // Forgets the old ring's heartbeat, so that the next ring starts with a full timeout even
        // if its first value happens to equal the last one seen.
        heartbeatSeen_ = false;
        silent(buffer, SilenceReason::NoRing);
        return;
    }

    // The writer counts as alive while this value keeps changing; its size means nothing here. The
    // time of the last change is kept on this side, so the clocks of the two processes need not
    // agree.
    const uint32_t heartbeat = ring::SharedAudioBuffer::heartbeat(view);
    const uint32_t nowMs = services_.millisecondCounter();
    if (!heartbeatSeen_ || heartbeat != lastHeartbeat_) {
        heartbeatSeen_ = true;
        lastHeartbeat_ = heartbeat;
        lastHeartbeatChangeMs_ = nowMs;
    }
    // The unsigned difference survives the counter's wrap: a change at 4294967290 seen at 4 gives
    // an age of 10 ms.
    if (static_cast<uint32_t>(nowMs - lastHeartbeatChangeMs_) > kStaleHeartbeatMs) {
        sessionState.staleHB.fetch_add(1, std::memory_order_relaxed);
        silent(buffer, SilenceReason::StaleHeartbeat);
        return;
    }

    // The audio callback must not wait for another thread, so a lock that is taken costs this one
    // block. Once gained, it is held to the end of the method.
    std::unique_lock readerLock(sessionState.readerLock, std::try_to_lock);
    if (!readerLock.owns_lock()) {
        sessionState.busy.fetch_add(1, std::memory_order_relaxed);
        silent(buffer, SilenceReason::ReaderBusy);
        return;
    }

    ring::SharedAudioBufferHeader* header = ring::SharedAudioBuffer::header(view);
    // These are plain integers in memory that another process can write at any moment. Each is
    // loaded once, atomically, into a local, so the value that passes the checks below is the
    // value that is used.
    const uint32_t headerRate = std::atomic_ref<uint32_t>(header->sampleRate).load(std::memory_order_acquire);
    const uint32_t headerChannels =
        std::atomic_ref<uint32_t>(header->channels).load(std::memory_order_acquire);
    sessionState.shmRate.store(headerRate, std::memory_order_relaxed);
    const uint32_t ringChannels = headerChannels == 0 ? 2 : headerChannels;
    // The rate the filters were built for at prepare; a host that changed its rate without a new
    // prepare is refused below rather than read with filters of another rate.
    const uint32_t hostRate = hostRate_.load(std::memory_order_relaxed);
    if (hostRate == 0) {
        sessionState.refused.fetch_add(1, std::memory_order_relaxed);
        // The false leaves the meters as they are.
        silent(buffer, SilenceReason::NoHostRate, false);
        return;
    }
    // A header rate of 0 is read as "same as the host", just as 0 channels is read as stereo
    // above; the check of known rates skips it for that reason.
    const uint32_t ringRate = headerRate == 0 ? hostRate : headerRate;
    // The header comes from another process: a format no reader can use delivers nothing.
    if (ringChannels > ring::kMaxRingChannels) {
        sessionState.refused.fetch_add(1, std::memory_order_relaxed);
        silent(buffer, SilenceReason::TooManyChannels);
        return;
    }
    if (headerRate != 0 && !ring::SharedAudioBuffer::isKnownSampleRate(headerRate)) {
        sessionState.refused.fetch_add(1, std::memory_order_relaxed);
        silent(buffer, SilenceReason::UnknownRingRate);
        return;
    }
    // Stored without comparing the two rates, since the block goes through the same reader when
    // they are equal.
    sessionState.needSRC.store(1, std::memory_order_relaxed);

    const int bufferChannels = buffer.getNumChannels();
    float* const* channels = buffer.getArrayOfWritePointers(); // marks the buffer as not clear
    const int readSlot = sessionState.readerSlot.load(std::memory_order_acquire);
    // Negative slots are not cast as they are: -1 and -5 would become two different large numbers,
    // so both are mapped to one value.
    live::ShmSlotRing ring(view, readSlot < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(readSlot));
    const live::LiveReadResult r = liveReader_.read(ring, ringRate, ringChannels, hostRate, channels,
                                                    bufferChannels, samples, identity().silenceGate);
    // Taken before the status is looked at, so a block that delivers nothing can still update the
    // latency. Until the reader gives a positive value, the estimate from prepareToPlay stands.
    if (const double latency = liveReader_.latencyHostFrames(); latency > 0) {
        measuredLatency_.store(static_cast<int>(std::lround(latency)), std::memory_order_relaxed);
    }
    if (r.status == live::kLiveNothing) {
        if (r.refusal == live::LiveRefusal::None) {
            sessionState.waiting.fetch_add(1, std::memory_order_relaxed);
        } else {
            sessionState.refused.fetch_add(1, std::memory_order_relaxed);
        }
        silent(buffer, reasonOf(r.refusal));
        return;
    }
    sessionState.readF.fetch_add(r.framesRead, std::memory_order_relaxed);
    if (r.underrun) {
        sessionState.underrun.fetch_add(1, std::memory_order_relaxed);
    }
    // A gated block has still consumed frames, so it comes after the frame and underrun counts.
    // The gate is requested for the effect alone, whose own input is then heard in place of
    // silence.
    if (r.status == live::kLiveSilent) {
        sessionState.silentGate.fetch_add(1, std::memory_order_relaxed);
        silent(buffer, SilenceReason::SilentCapture);
        return;
    }

    const int delivered = static_cast<int>(r.channels);
    // Channels the ring did not fill still hold the host's input or old samples. They are cleared
    // before the mono step, which reads the second channel.
    for (int c = delivered; c < bufferChannels; ++c) {
        buffer.clear(c, 0, samples);
    }
    if (monoValue_->load(std::memory_order_relaxed) >= 0.5f && bufferChannels >= 2) {
        float* left = buffer.getWritePointer(0);
        float* right = buffer.getWritePointer(1);
        // Averaging with the cleared right channel would halve the level, a sample of 0.8 becoming
        // 0.4. In the stereo case below, 0.8 and 0.4 give 0.6 on both sides.
        if (delivered == 1) {
            // A mono ring is already the sum: both sides carry it at full level.
            std::copy(left, left + samples, right);
        } else {
            for (int i = 0; i < samples; ++i) {
                const float m = (left[i] + right[i]) * 0.5f;
                left[i] = m;
                right[i] = m;
            }
        }
    }
    if (dcFilterValue_->load(std::memory_order_relaxed) >= 0.5f) {
        dcBlocker_.process(buffer.getArrayOfWritePointers(), bufferChannels, samples);
    }
    const float gainDb = gainValue_->load(std::memory_order_relaxed);
    if (gainDb != 0.0f) {
        // Decibels to a factor: -6 gives about 0.50, 12 about 3.98 and -24 about 0.063. The cut to
        // zero at -100 lies outside the parameter's range, and 0 dB skips the multiplication
        // altogether.
        const float g = gainDb > -100.0f ? std::pow(10.0f, gainDb * 0.05f) : 0.0f;
        buffer.applyGain(g);
    }
    // Measured after the gain but before a disabled output is cleared, so the meter shows the
    // capture even when nothing is sent on. Channels beyond the second are not measured.
    float blockPeak = magnitude(buffer.getReadPointer(0), samples);
    if (bufferChannels >= 2) {
        blockPeak = std::max(blockPeak, magnitude(buffer.getReadPointer(1), samples));
    }
    sessionState.peak.store(blockPeak, std::memory_order_relaxed);
    // Adds up the samples of blocks that peak above 0.001 (-60 dB) until they make three seconds:
    // at 48000 that is 144000 samples, or 282 blocks of 512. Quiet blocks in between do not reset
    // the sum, and once the flag is set the counting stops.
    if (!sessionState.pluginSuccess.load(std::memory_order_relaxed) && blockPeak > 0.001f) {
        successSamples_ += samples;
        if (successSamples_ >= 3 * static_cast<int64_t>(hostRate)) {
            sessionState.pluginSuccess.store(true, std::memory_order_relaxed);
        }
    }
    const bool output = sessionState.outputEnabled.load(std::memory_order_relaxed);
    // A disabled output still runs the whole path, so the reader keeps its place in the ring. The
    // effect is cleared here too: its input has been overwritten by the capture and does not pass
    // through.
    if (!output && !buffer.hasBeenCleared()) {
        buffer.clear();
    }
    if (output) {
        sessionState.delivered.fetch_add(1, std::memory_order_relaxed);
    }
    sessionState.silenceReason.store(
        static_cast<uint32_t>(output ? SilenceReason::Playing : SilenceReason::OutputOff),
        std::memory_order_relaxed);
    sessionState.audioFlowing.store(output, std::memory_order_relaxed);
}

// ---- Editor and state ----------------------------------------------------------------------------

juce::AudioProcessorEditor* KestreluxCapturePlugin::createEditor() {
    return new PluginEditor(*this);
}

void KestreluxCapturePlugin::getStateInformation(juce::MemoryBlock& destData) {
    // A copy of the tree, so the two session values are added to what is saved and not to the live
    // parameters. The mode is written as a number, the form setStateInformation accepts.
    juce::ValueTree state = parameters.copyState();
    state.setProperty("outputEnabled", sessionState.outputEnabled.load(), nullptr);
    state.setProperty("captureMode", static_cast<int>(sessionState.captureMode.load()), nullptr);
    if (std::unique_ptr<juce::XmlElement> xml = state.createXml()) {
        copyXmlToBinary(*xml, destData);
    }
}

namespace {

// A restored field counts only when it is one the processor could have written: an invalid one
// takes its default (a project written by another version, or damaged, never reaches the audio
// callback as a mode 7 or a gain of NaN).
bool flagValue(const juce::var& v, bool& out) {
    // The comparison is exact after trimming: "1" and "true" pass, "True" and "2" do not. On
    // failure out keeps its value.
    const juce::String text = v.toString().trim();
    if (text == "0" || text == "false") {
        out = false;
        return true;
    }
    if (text == "1" || text == "true") {
        out = true;
        return true;
    }
    return false;
}

bool numberValue(const juce::String& text, double& out) {
    const std::string s = text.trim().toStdString();
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The text must be used up to its end, so "1.5dB" is refused. strtod accepts "nan" and "inf"
    // and turns "1e999" into infinity; the last test refuses those.
    if (end == s.c_str() || *end != '\0' || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

// Puts every parameter of the saved tree in range, or back to its default.
void validateParameters(juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters) {
    for (auto* child : root.getChildIterator()) {
        if (!child->hasTagName("PARAM")) {
            continue;
        }
        const juce::String id = child->getStringAttribute("id");
        auto* p = dynamic_cast<juce::RangedAudioParameter*>(parameters.getParameter(id));
        if (p == nullptr) {
            continue;
        }
        const auto& range = p->getNormalisableRange();
        // getDefaultValue is on the 0 to 1 scale while the saved values are in real units, so it
        // is converted: the gain's default of about 0.667 becomes 0 dB.
        const float fallback = range.convertFrom0to1(p->getDefaultValue());
        double v = 0.0;
        bool ok = numberValue(child->getStringAttribute("value"), v);
        // A switch must be exactly 0 or 1, so 0.4 is refused although it lies within the range. A
        // gain of 20 is above 12 and goes back to 0 dB, as does an entry without a value, whose
        // text is empty.
        if (ok && dynamic_cast<juce::AudioParameterBool*>(p) != nullptr) {
            ok = v == 0.0 || v == 1.0;
        } else if (ok) {
            ok = v >= range.start && v <= range.end;
        }
        if (!ok) {
            SPDLOG_WARN("KestreluxCapture: saved parameter \"{}\" is not valid; using its default",
                        id.toStdString());
            child->setAttribute("value", static_cast<double>(fallback));
        }
    }
}

} // namespace

void KestreluxCapturePlugin::setStateInformation(const void* data, int sizeInBytes) {
    std::unique_ptr<juce::XmlElement> xml = getXmlFromBinary(data, sizeInBytes);
    // Data that does not parse, or belongs to another kind of tree, is ignored as a whole and the
    // present settings stay.
    if (!xml || !xml->hasTagName(parameters.state.getType())) {
        return;
    }
    // A restored project settles the mode question, even one that carries no mode: it gets route
    // mode, where a new instance without a stored choice starts in record mode.
    modeChoicePending.store(false);
    validateParameters(*xml, parameters);
    bool output = false;
    if (xml->hasAttribute("outputEnabled") && !flagValue(xml->getStringAttribute("outputEnabled"), output)) {
        SPDLOG_WARN("KestreluxCapture: saved outputEnabled is not valid; output off");
        output = false;
    }
    int32_t mode = kRouteMode;
    if (xml->hasAttribute("captureMode")) {
        const juce::String text = xml->getStringAttribute("captureMode").trim();
        if (text == "0" || text == "1") {
            mode = text.getIntValue();
        } else {
            SPDLOG_WARN("KestreluxCapture: saved captureMode is not valid; live to track");
        }
    }
    if (xml->hasAttribute("advancedOpen")) {
        bool open = false;
        if (!flagValue(xml->getStringAttribute("advancedOpen"), open)) {
            xml->removeAttribute("advancedOpen");
        }
    }
    // The checks must come before this call, which passes the values on to the parameters and so
    // to the audio callback.
    parameters.replaceState(juce::ValueTree::fromXml(*xml));
    sessionState.outputEnabled.store(output);
    sessionState.captureMode.store(mode);
}

namespace {

// What the host gets when not even an instance without its facilities can be made: it loads,
// reports the identity's buses and stays silent.
class SilentStandIn final : public juce::AudioProcessor {
public:
    explicit SilentStandIn(CaptureVariant v)
        : juce::AudioProcessor(
              captureIdentity(v).hasInputBus
                  ? BusesProperties()
                        .withInput("Input", juce::AudioChannelSet::stereo(), true)
                        .withOutput("Output", juce::AudioChannelSet::stereo(), true)
                  : BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
          variant_(v) {}
    const juce::String getName() const override { return captureIdentity(variant_).processorName; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
        // Keeps to the same rule as earlyExit: input passes through the effect, and the instrument
        // is cleared.
        if (variant_ == CaptureVariant::Instrument) {
            buffer.clear();
        }
    }
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

private:
    CaptureVariant variant_;
};

} // namespace

// The caller owns the returned object. The first attempt moves services away, so the second starts
// from an empty set: no session, recorder or player factories, and reporting is left out as well.
juce::AudioProcessor* createCapturePlugin(CaptureVariant variant, ProcessorServices services) {
    try {
        return new KestreluxCapturePlugin(variant, std::move(services));
    } catch (const std::exception& e) {
        SPDLOG_ERROR("KestreluxCapture: could not create the processor: {}; trying without its facilities",
                     e.what());
    } catch (...) {
        SPDLOG_ERROR("KestreluxCapture: could not create the processor; trying without its facilities");
    }
    try {
        ProcessorServices bare;
        bare.skipReporting = true;
        return new KestreluxCapturePlugin(variant, std::move(bare));
    } catch (...) {
        SPDLOG_ERROR("KestreluxCapture: not even a bare processor; the instance stays silent");
    }
    return new SilentStandIn(variant);
}

juce::AudioProcessor* createCapturePlugin(CaptureVariant variant) {
    ProcessorServices services;
    try {
        services = defaultProcessorServices();
    } catch (...) {
    }
    return createCapturePlugin(variant, std::move(services));
}

} // namespace kestrelux::plugin
