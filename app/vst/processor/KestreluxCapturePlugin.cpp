/*
 * Delivers captured audio from a shared-memory ring into a plug-in host, or in record mode hands
 * the block to a take player. prepareToPlay starts a session thread and asks for capture,
 * processBlock reads the ring, and releaseResources undoes this in reverse. The audio callback and
 * the other threads meet in sessionState, mostly through atomics, while ipcLock_ guards the
 * session thread pointer and is never taken in the callback. Two files in the data folder supply
 * the first settings, which a saved host state later replaces.
 */
#include "app/vst/processor/KestreluxCapturePlugin.h"

#include "app/vst/processor/PluginEditor.h"
#include "app/vst/processor/SessionServices.h"
#include "core/identity/AnonymousId.h"
#include "core/identity/DataFolder.h"
#include "core/log/Log.h"
#include "core/log/Logging.h"
#include "core/log/Sentry.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/telemetry/Telemetry.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrelux::plugin {

// Counts prepared real-time instances across the process. The step from 0 to 1 sends a capture
// request and the step back to 0 sends the stop; countedActive_ makes an instance count once
// however often it is prepared.
std::atomic<int32_t> KestreluxCapturePlugin::activeInstances{0};

namespace {

constexpr const char* kComponent = "vst-plugin";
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
    // Leaves the buffer as it is, so in record mode an Effect passes its input on and an
    // Instrument, cleared beforehand, stays silent.
    void process(juce::AudioBuffer<float>&) override {}
};
class NoRecordThread final : public ICaptureRecordThread {
public:
    void setParameterValues(std::atomic<float>*, std::atomic<float>*) override {}
    void start() override {}
    void stop() override {}
};

// Returns 0 for an empty block. NaN samples are skipped, because std::max keeps m when the
// comparison is false.
float magnitude(const float* data, int n) {
    float m = 0.0f;
    for (int i = 0; i < n; ++i) {
        m = std::max(m, std::abs(data[i]));
    }
    return m;
}

} // namespace

// Runs while the base class is being built, so it works from its argument; variant_ has no value
// yet.
juce::AudioProcessor::BusesProperties KestreluxCapturePlugin::busesFor(CaptureVariant v) {
    BusesProperties buses;
    if (captureIdentity(v).hasInputBus) {
        buses = buses.withInput("Input", juce::AudioChannelSet::stereo(), true);
    }
    return buses.withOutput("Output", juce::AudioChannelSet::stereo(), true);
}

KestreluxCapturePlugin::KestreluxCapturePlugin(CaptureVariant variant, ProcessorServices services)
    : juce::AudioProcessor(busesFor(variant)),
      parameters(*this, nullptr, "PARAMETERS", createParameterLayout()),
      variant_(variant),
      services_(std::move(services)) {
    modeChoicePending.store(false);
    // A missing factory and one that returns null both end in a do-nothing object, so the later
    // code uses these three pointers without testing them.
    recorder_ = services_.makeRecorder ? services_.makeRecorder() : nullptr;
    if (!recorder_) {
        recorder_ = std::make_unique<NoRecorder>();
    }
    player_ = services_.makePlayer ? services_.makePlayer() : nullptr;
    if (!player_) {
        player_ = std::make_unique<NoPlayer>();
    }
    // The record thread is given sessionState and the recorder by reference, so the recorder has
    // to exist first and be destroyed after it.
    recordThread_ = services_.makeRecordThread ? services_.makeRecordThread(sessionState, *recorder_) : nullptr;
    if (!recordThread_) {
        recordThread_ = std::make_unique<NoRecordThread>();
    }
    // deliverRoute calls this on every block it gets a view for, without a null test.
    if (services_.millisecondCounter == nullptr) {
        services_.millisecondCounter = [] { return juce::Time::getMillisecondCounter(); };
    }

    if (!services_.skipReporting) {
        setUpReporting();
    }

    // These point at atomics owned by parameters, so the audio callback can load the values
    // without a lookup by name.
    gainValue_ = parameters.getRawParameterValue("gain");
    monoValue_ = parameters.getRawParameterValue("mono");
    dcFilterValue_ = parameters.getRawParameterValue("dcfilter");
    recordThread_->setParameterValues(gainValue_, monoValue_);

    // Comes last because it may set modeChoicePending, which was cleared at the top.
    readFlagFiles();
}

void KestreluxCapturePlugin::setUpReporting() {
    // Nothing here may stop the host from getting its instance: a facility that fails is left out.
    try {
        // Instances in one process share the log. If initLogging throws, the flag stays unset and
        // the next instance tries again.
        static std::once_flag loggingOnce;
        std::call_once(loggingOnce, [] {
            initLogging(logDirectory(), pluginLogFileName(static_cast<long>(::getpid())));
        });
    } catch (...) {
    }
    try {
        sentry::preloadLibrary();
        const std::string logName = pluginLogFileName(static_cast<long>(::getpid()));
        crashReportingGuard_ = sentry::init(appDataDirectory() / sentry::kDatabaseFolderName,
                                            sentry::releaseName(identity().versionString),
                                            {logDirectory() / recentLogFileName(logName)});
        sentry::setComponentInfo(kComponent, identity().versionString);
        sentry::setUserId(anonymousUserId());
    } catch (const std::exception& e) {
        SPDLOG_WARN("KestreluxCapture: crash reporting not set up: {}", e.what());
    } catch (...) {
    }
    // Each facility has its own try block, so a failure in crash reporting does not keep the usage
    // events from starting.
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

void KestreluxCapturePlugin::readFlagFiles() {
    std::filesystem::path folder;
    try {
        folder = appDataDirectory();
    } catch (...) {
        // Without a data folder the instance falls back to record mode and waits for a choice, as
        // it does when the mode file is missing.
        sessionState.captureMode.store(kRecordMode);
        modeChoicePending.store(true);
        return;
    }
    std::error_code ec;
    // Only the file's presence matters, not its content; an error while looking counts as absent.
    const bool autoOutput = std::filesystem::exists(folder / kAutoOutputFile, ec) && !ec;
    sessionState.outputEnabled.store(autoOutput);

    std::ifstream in(folder / kCaptureModeFile, std::ios::binary);
    std::string line;
    // The first line has to be exactly "route"; anything else, even "route" with a trailing
    // carriage return, means record mode. An empty file fails getline and counts as no choice.
    if (in && std::getline(in, line)) {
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
    // Covers a host that destroys the plug-in without releasing it; otherwise activeInstances
    // would stay too high and the last instance would never send the stop.
    if (countedActive_) {
        SPDLOG_WARN("KestreluxCapture: destructor cleaning up (releaseResources not called)");
        releaseResources();
    }
    // Still needed after a proper release, since requestDaemonStart can start the thread without
    // any prepareToPlay.
    stopIpcThread();
    if (!services_.skipReporting) {
        sentry::endSession();
    }
    // The record thread goes before the recorder it refers to.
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

juce::AudioProcessorValueTreeState::ParameterLayout KestreluxCapturePlugin::createParameterLayout() {
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    // Gain runs from -24 to +12 dB in steps of 0.1 and starts at 0. The three ids have to match
    // the names the constructor looks up, and saved sessions and host automation refer to them
    // too.
    layout.add(std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"gain", 1}, "Gain", juce::NormalisableRange<float>(-24.0f, 12.0f, 0.1f, 1.0f), 0.0f,
        juce::AudioParameterFloatAttributes().withLabel("dB")));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"mono", 1}, "Mono Sumdown", false));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"dcfilter", 1}, "DC Filter", true));
    return layout;
}

// ---- Session thread ------------------------------------------------------------------------------

void KestreluxCapturePlugin::ensureIpcThread() {
    // Test and creation happen under one lock, so this call and prepareToPlay cannot both create a
    // thread.
    std::lock_guard lock(ipcLock_);
    if (ipcThread_ || !services_.makeSession) {
        return;
    }
    SPDLOG_INFO("KestreluxCapture: starting IPC before the host has prepared the plug-in");
    ipcThread_ = services_.makeSession(sessionState);
    if (ipcThread_) {
        ipcThread_->start();
    }
}

void KestreluxCapturePlugin::stopIpcThread() {
    std::lock_guard lock(ipcLock_);
    if (!ipcThread_) {
        return;
    }
    // The exit flag is set before the wake, so a sleeping thread finds it as soon as it runs. The
    // lock is kept during the wait, and no other method can reach the thread until the pointer is
    // null.
    ipcThread_->signalExit();
    ipcThread_->wake();
    if (!ipcThread_->waitForExit(2000)) {
        SPDLOG_WARN("KestreluxCapture: session thread did not end within 2000 ms");
    }
    ipcThread_.reset();
}

bool KestreluxCapturePlugin::hasIpcThread() {
    std::lock_guard lock(ipcLock_);
    return ipcThread_ != nullptr;
}

void KestreluxCapturePlugin::requestDaemonStart() {
    // ensureIpcThread takes and drops ipcLock_ itself, so the lock is taken here only afterwards.
    // The pointer is tested again because no session may have been made, or it may have been
    // stopped in between.
    ensureIpcThread();
    std::lock_guard lock(ipcLock_);
    if (ipcThread_) {
        ipcThread_->requestDaemonStart();
    }
}

void KestreluxCapturePlugin::notifySourceChanged() {
    std::lock_guard lock(ipcLock_);
    if (ipcThread_) {
        // The change is recorded before the wake, so the thread does not wake to find nothing new.
        // Without a thread the notice is dropped.
        ipcThread_->sourceChanged();
        ipcThread_->wake();
    }
}

// ---- Life cycle ----------------------------------------------------------------------------------

void KestreluxCapturePlugin::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
    SPDLOG_INFO("KestreluxCapture: prepareToPlay sr={} block={}", sampleRate, maximumExpectedSamplesPerBlock);
    liveReader_.prepare(maximumExpectedSamplesPerBlock, sampleRate);
    // Sized for at least two channels and for the larger of the input and output counts, since the
    // filter later runs over all channels of the buffer.
    dcBlocker_.prepare(sampleRate, std::max({2, getTotalNumInputChannels(), getTotalNumOutputChannels()}));
    sessionState.prepared.store(true);

    // Tells a thread that was already running from one made just now: only the former can hold a
    // feedback chain from before this prepare.
    bool existed = false;
    {
        std::lock_guard lock(ipcLock_);
        if (ipcThread_) {
            existed = true;
        } else if (services_.makeSession) {
            ipcThread_ = services_.makeSession(sessionState);
            if (ipcThread_) {
                ipcThread_->start();
            }
        }
    }
    if (existed) {
        std::lock_guard lock(ipcLock_);
        if (ipcThread_) {
            ipcThread_->invalidateFeedbackChain();
        }
    }

    if (isNonRealtime()) {
        SPDLOG_INFO("KestreluxCapture: non-real-time prepare (offline render): no capture requested");
        sessionState.captureRequested.store(false);
    } else {
        // Negative values are raised to 0 before the cast, which would otherwise turn them into
        // huge or undefined numbers.
        const auto rate = static_cast<uint32_t>(std::max(sampleRate, 0.0));
        const auto channels = static_cast<uint32_t>(std::max(getTotalNumOutputChannels(), 0));
        const auto frames = static_cast<uint32_t>(std::max(maximumExpectedSamplesPerBlock, 0));
        sessionState.requestedRate.store(rate);
        sessionState.requestedChannels.store(channels);
        sessionState.requestedBufferFrames.store(frames);
        // Set after the format, so a thread that sees the request also finds the rate, channels
        // and frames that belong to it.
        sessionState.captureRequested.store(true);
        // A new instance sends the request only if it is the first; one already counted sends it
        // again with its new format. With A and then B prepared, only A asks, and A asks again if
        // it is prepared at another rate.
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

    recorder_->resume();
    player_->prepare(sampleRate, maximumExpectedSamplesPerBlock);
    recordThread_->start();
}

void KestreluxCapturePlugin::releaseResources() {
    SPDLOG_INFO("KestreluxCapture: releaseResources");
    // The record thread is stopped before the recorder it uses is suspended, the reverse of the
    // order in prepareToPlay.
    recordThread_->stop();
    recorder_->suspend();
    sessionState.captureRequested.store(false);
    sessionState.prepared.store(false);
    if (countedActive_) {
        countedActive_ = false;
        // fetch_sub returns the value before the subtraction, so 1 means this was the last active
        // instance.
        if (activeInstances.fetch_sub(1) == 1) {
            bool asked = false;
            {
                std::lock_guard lock(ipcLock_);
                if (ipcThread_) {
                    ipcThread_->requestStop();
                    asked = true;
                }
            }
            // The pause is made outside the lock, and only when a thread was there to take the
            // request.
            if (asked) {
                // The session thread sends StopCapture before it is told to exit.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    stopIpcThread();
}

// ---- Audio callback ------------------------------------------------------------------------------

void KestreluxCapturePlugin::earlyExit(juce::AudioBuffer<float>& buffer, bool zeroMeters) {
    // Ends a block that delivers no captured audio. An Instrument is cleared, as the host may pass
    // a buffer with old content, while an Effect keeps what the buffer holds.
    if (zeroMeters) {
        sessionState.zeroMeters();
    }
    if (variant_ == CaptureVariant::Instrument) {
        buffer.clear();
    }
}

void KestreluxCapturePlugin::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    juce::ScopedNoDenormals noDenormals;
    const int samples = buffer.getNumSamples();
    // Relaxed order is enough for these counters, since no other data is read on the strength of
    // them.
    sessionState.blocks.fetch_add(1, std::memory_order_relaxed);
    sessionState.reqF.fetch_add(static_cast<uint32_t>(samples), std::memory_order_relaxed);

    if (sessionState.captureMode.load(std::memory_order_relaxed) == kRecordMode) {
        if (variant_ == CaptureVariant::Instrument) {
            buffer.clear();
        }
        player_->process(buffer);
        return;
    }
    // An instance that is not the owner does not touch the ring and only counts the block.
    if (!sessionState.owner.load(std::memory_order_relaxed)) {
        sessionState.notOwner.fetch_add(1, std::memory_order_relaxed);
        sessionState.audioFlowing.store(false, std::memory_order_relaxed);
        earlyExit(buffer, true);
        return;
    }
    if (isNonRealtime()) {
        // renderingOffline is cleared by the next live block that gets this far; offlineRender is
        // not reset in this method.
        sessionState.renderingOffline.store(true, std::memory_order_relaxed);
        sessionState.offlineRender.store(true, std::memory_order_relaxed);
        liveReader_.unprime();
        earlyExit(buffer, true);
        return;
    }
    sessionState.renderingOffline.store(false, std::memory_order_relaxed);
    deliverRoute(buffer);
}

void KestreluxCapturePlugin::deliverRoute(juce::AudioBuffer<float>& buffer) {
    const int samples = buffer.getNumSamples();
    // Has to live until the method returns, because view is used down to the ring read.
    CaptureSessionState::RingUse use(sessionState, RingReader::Audio);
    void* view = use.view();
    if (view == nullptr) {
        sessionState.shmNull.fetch_add(1, std::memory_order_relaxed);
        // Forgotten here so that the next view starts with a fresh time and is not judged by the
        // heartbeat of an earlier one.
        heartbeatSeen_ = false;
        earlyExit(buffer, true);
        return;
    }

    const uint32_t heartbeat = SharedAudioBuffer::heartbeat(view);
    const uint32_t nowMs = services_.millisecondCounter();
    // The first heartbeat seen counts as a change, so a new ring gets the full kStaleHeartbeatMs
    // before it is called stale.
    if (!heartbeatSeen_ || heartbeat != lastHeartbeat_) {
        heartbeatSeen_ = true;
        lastHeartbeat_ = heartbeat;
        lastHeartbeatChangeMs_ = nowMs;
    }
    // The unsigned difference survives the counter's wrap: from 0xFFFFFFF0 to 0x00000010 is 32 ms.
    if (static_cast<uint32_t>(nowMs - lastHeartbeatChangeMs_) > kStaleHeartbeatMs) {
        sessionState.staleHB.fetch_add(1, std::memory_order_relaxed);
        earlyExit(buffer, true);
        return;
    }

    // The audio callback must not wait, so a lock held elsewhere costs this one block.
    std::unique_lock readerLock(sessionState.readerLock, std::try_to_lock);
    if (!readerLock.owns_lock()) {
        earlyExit(buffer, true);
        return;
    }

    SharedAudioBufferHeader* header = SharedAudioBuffer::header(view);
    // The header lies in memory another process can change at any moment, so each field is loaded
    // once, atomically, and the copy is used from then on.
    const uint32_t headerRate = std::atomic_ref<uint32_t>(header->sampleRate).load(std::memory_order_acquire);
    const uint32_t headerChannels = std::atomic_ref<uint32_t>(header->channels).load(std::memory_order_acquire);
    sessionState.shmRate.store(headerRate, std::memory_order_relaxed);
    const uint32_t ringChannels = headerChannels == 0 ? 2 : headerChannels;
    const auto hostRate = static_cast<uint32_t>(std::max(getSampleRate(), 0.0));
    if (hostRate == 0) {
        earlyExit(buffer, false);
        return;
    }
    // A rate of 0 in the header is taken as the host's own rate, just as 0 channels are taken as 2
    // above.
    const uint32_t ringRate = headerRate == 0 ? hostRate : headerRate;
    // The header comes from another process: a format no reader can use delivers nothing.
    if (ringChannels > kMaxRingChannels || (headerRate != 0 && !SharedAudioBuffer::isKnownSampleRate(headerRate))) {
        earlyExit(buffer, true);
        return;
    }
    sessionState.needSRC.store(1, std::memory_order_relaxed);

    const int bufferChannels = buffer.getNumChannels();
    float* const* channels = buffer.getArrayOfWritePointers(); // marks the buffer as not clear
    const int readSlot = sessionState.readerSlot.load(std::memory_order_acquire);
    // Every negative slot is passed as the single value 0xFFFFFFFF; a bare cast would give -2 a
    // different index.
    live::ShmSlotRing ring(view, readSlot < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(readSlot));
    const live::LiveReadResult r = liveReader_.read(ring, ringRate, ringChannels, hostRate, channels, bufferChannels,
                                                    samples, identity().silenceGate);
    if (r.status == live::kLiveNothing) {
        earlyExit(buffer, true);
        return;
    }
    sessionState.readF.fetch_add(r.framesRead, std::memory_order_relaxed);
    if (r.underrun) {
        sessionState.underrun.fetch_add(1, std::memory_order_relaxed);
    }
    if (r.status == live::kLiveSilent) {
        sessionState.silentGate.fetch_add(1, std::memory_order_relaxed);
        earlyExit(buffer, true);
        return;
    }

    const int delivered = static_cast<int>(r.channels);
    // Channels the ring did not fill may still hold the host's input. A mono ring in a stereo
    // buffer clears channel 1 here, and the mono step below may fill it again.
    for (int c = delivered; c < bufferChannels; ++c) {
        buffer.clear(c, 0, samples);
    }
    if (monoValue_->load(std::memory_order_relaxed) >= 0.5f && bufferChannels >= 2) {
        float* left = buffer.getWritePointer(0);
        float* right = buffer.getWritePointer(1);
        if (delivered == 1) {
            // A mono ring is already the sum: both sides carry it at full level.
            std::copy(left, left + samples, right);
        } else {
            for (int i = 0; i < samples; ++i) {
                // Halving the sum keeps it within the louder side: 0.8 and 0.2 give 0.5 on both.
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
    // At exactly 0 dB the samples are left untouched; +6 dB gives a factor of about 1.995.
    if (gainDb != 0.0f) {
        const float g = gainDb > -100.0f ? std::pow(10.0f, gainDb * 0.05f) : 0.0f;
        buffer.applyGain(g);
    }
    // Measured after the gain but before the output is muted, so the meters move even when output
    // is off.
    float blockPeak = magnitude(buffer.getReadPointer(0), samples);
    if (bufferChannels >= 2) {
        blockPeak = std::max(blockPeak, magnitude(buffer.getReadPointer(1), samples));
    }
    sessionState.peak.store(blockPeak, std::memory_order_relaxed);
    // Needs three seconds of blocks above 0.001, 144000 samples at 48000 Hz. They need not be
    // consecutive: quiet blocks neither add to the sum nor reset it.
    if (!sessionState.pluginSuccess.load(std::memory_order_relaxed) && blockPeak > 0.001f) {
        successSamples_ += samples;
        if (successSamples_ >= 3 * static_cast<int64_t>(hostRate)) {
            sessionState.pluginSuccess.store(true, std::memory_order_relaxed);
        }
    }
    const bool output = sessionState.outputEnabled.load(std::memory_order_relaxed);
    // With output off both variants go silent here, so an Effect does not pass its input on
    // either.
    if (!output && !buffer.hasBeenCleared()) {
        buffer.clear();
    }
    sessionState.audioFlowing.store(output, std::memory_order_relaxed);
}

// ---- Editor and state ----------------------------------------------------------------------------

juce::AudioProcessorEditor* KestreluxCapturePlugin::createEditor() {
    return new PluginEditor(*this);
}

void KestreluxCapturePlugin::getStateInformation(juce::MemoryBlock& destData) {
    juce::ValueTree state = parameters.copyState();
    // Added to a copy of the tree, so the live parameter state does not carry these two values.
    state.setProperty("outputEnabled", sessionState.outputEnabled.load(), nullptr);
    state.setProperty("captureMode", static_cast<int>(sessionState.captureMode.load()), nullptr);
    if (std::unique_ptr<juce::XmlElement> xml = state.createXml()) {
        copyXmlToBinary(*xml, destData);
    }
}

void KestreluxCapturePlugin::setStateInformation(const void* data, int sizeInBytes) {
    std::unique_ptr<juce::XmlElement> xml = getXmlFromBinary(data, sizeInBytes);
    // Data that is not XML or has another root tag is ignored, and the current settings and any
    // pending mode choice remain.
    if (!xml || !xml->hasTagName(parameters.state.getType())) {
        return;
    }
    // A restored state answers the mode question, so the choice is no longer pending even if the
    // mode file is missing.
    modeChoicePending.store(false);
    parameters.replaceState(juce::ValueTree::fromXml(*xml));
    const juce::ValueTree& state = parameters.state;
    sessionState.outputEnabled.store(static_cast<bool>(state.getProperty("outputEnabled", false)));
    // A state without this property means route mode, unlike a new instance without a mode file,
    // which starts in record mode.
    sessionState.captureMode.store(static_cast<int>(state.getProperty("captureMode", kRouteMode)));
}

juce::AudioProcessor* createCapturePlugin(CaptureVariant variant) {
    // No exception may cross into the host, so a failed construction is returned as null.
    try {
        return new KestreluxCapturePlugin(variant, defaultProcessorServices());
    } catch (const std::exception& e) {
        SPDLOG_ERROR("KestreluxCapture: could not create the processor: {}", e.what());
    } catch (...) {
    }
    return nullptr;
}

} // namespace kestrelux::plugin
