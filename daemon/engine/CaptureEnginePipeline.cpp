/*
 * Builds one capture from its ring ends back to its source, because a node is given the sink it
 * writes to when it is constructed. Audio then runs the other way: source, optional resampler,
 * optional echo reference and mixer, then the plug-in ring and, where present, the device ring.
 * buildPipeline runs the steps in order. A node that fails throws, startPipelineNodes turns that
 * into a status, and abandonBuild stops what was already started. The session's state is recorded
 * only once the nodes run, and the ring formats are announced from that state.
 */
#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "base/os/ProcessLiveness.h"
#include "core/devices/DevicePicker.h"
#include "core/devices/InputDevices.h"
#include "core/dsp/Errors.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "daemon/capture/MicrophoneSourceWasapi.h"
#include "daemon/capture/ProcessLoopbackSource.h"
#include "daemon/capture/SystemAudioSource.h"
#include "daemon/engine/CaptureEngine.h"
#include "daemon/engine/CaptureEngineParts.h"
#include "daemon/engine/NoAudioSystem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrelux::daemon {

using namespace engine;

ipc::StartCaptureReplyPayload CaptureEngine::buildPipeline(ClientHandle client, const Resolved& r,
                                                           uint32_t rate, uint32_t channels) {
    SPDLOG_INFO("CaptureEngine: startCapture (client={}, requested={}Hz/{}ch/{}bit)", client, rate, channels,
                r.request.bitsPerSample);

    // A fresh plug-in ring for the new capture.
    ring::SharedAudioBuffer::resetPositions(pluginRing_);
    // Cleared before any source starts, so a code left by an earlier capture is not taken for this
    // one's, and a code reported during start-up is kept.
    sourceError_->store(0);

    const BuildFormat f = buildFormat(r.request, rate, channels);
    std::string failure;
    if (const uint32_t status = startPipelineNodes(r, f, failure); status != 0) {
        return abandonBuild(status, failure);
    }
    // The order matters: giveSingleSourceItsSlot needs the mainSource_ and appMixer_ left by the
    // node start, and announceRingFormats reads the outputRate_ and outputChannels_ set by
    // recordSession.
    recordSession(client, r, f);
    giveSingleSourceItsSlot(r, f);
    announceRingFormats();

    // An old input error disappears with a capture that has no input.
    if (!inputSource_ && inputState_ != ring::InputState::Off) {
        publishInputStatus(ring::InputState::Off, "");
    }

    SPDLOG_INFO("Capture started (captured={}Hz/{}ch, output={}Hz/{}ch, resampler={})", capturedRate_,
                capturedChannels_, outputRate_, outputChannels_, resamplerInUse_);
    return runningReply();
}

// Keeps the requested width apart from the captured one. A 6-channel float32 request at 48000 Hz
// gives channels 6, captureChannels 2 and a session with blockAlign 8 and 384000 bytes per second;
// mono stays mono. The sample size is not checked until refuseUnbuildable.
CaptureEngine::BuildFormat CaptureEngine::buildFormat(const CaptureRequest& q, uint32_t rate,
                                                      uint32_t channels) {
    uint32_t captureChannels = channels;
    if (channels > 2) {
        SPDLOG_INFO(
            "CaptureEngine: {}-channel request - capturing in stereo, L/R on channels 1-2 of the ring, "
            "silence on the rest",
            channels);
        captureChannels = 2;
    }
    return BuildFormat{rate, channels, captureChannels,
                       describe(rate, captureChannels, q.bitsPerSample, q.format)};
}

// Returns 0 on success, otherwise a CaptureStatus value with the reason in failure. Nodes made
// before a throw stay in the members, so the caller must follow a non-zero result with
// abandonBuild.
uint32_t CaptureEngine::startPipelineNodes(const Resolved& r, const BuildFormat& f, std::string& failure) {
    const CaptureRequest& q = r.request;
    try {
        refuseUnbuildable(q);
        std::shared_ptr<dsp::IMediaSink> head = buildRingChain(f);
        // Marks a mixing build until recordSession or abandonBuild clears it; mixInput_ is not
        // updated for this request until recordSession.
        mixingBuild_ = q.mixInput;
        if (q.mixInput) {
            head = buildAlignedMixer(head, f, q.pace);
        }
        // An input mixed in starts first: a device takes longer to hand over its first audio than
        // the system mix, and what it brings from before the system mix's first packet is cut to
        // it, so the take begins with both.
        if (q.mixInput) {
            startMixedInputBranch(q.inputDeviceId, f.session);
        }
        startCaptureSide(r, f, head);
    } catch (const dsp::PermissionError& e) {
        // Only a permission failure has a status of its own; the other two handlers both answer
        // PipelineError, and DeviceError adds its code to the log. The specific types come before
        // std::exception because the first matching handler wins.
        SPDLOG_ERROR("Permission denied: {}", e.what());
        failure = e.what();
        return ipc::toU32(ipc::CaptureStatus::PermissionDenied);
    } catch (const dsp::DeviceError& e) {
        SPDLOG_ERROR("Capture start failed: {} (code=0x{:08x})", e.what(), e.code());
        failure = e.what();
        return ipc::toU32(ipc::CaptureStatus::PipelineError);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("Capture start failed: {}", e.what());
        failure = e.what();
        return ipc::toU32(ipc::CaptureStatus::PipelineError);
    }
    return 0;
}

// Throws before any node exists, so a request refused here leaves no chain of its own to undo.
void CaptureEngine::refuseUnbuildable(const CaptureRequest& q) const {
    if (auto* none = dynamic_cast<NoAudioSystem*>(&audio_)) {
        throw dsp::DeviceError("No audio system: " + none->reason(),
                               audio::code(audio::Errc::ServiceUnavailable));
    }
    // Lets through 8, 16, 24 and 32 bits. Zero needs its own test because 0 % 8 is 0; 12 fails the
    // remainder test and 64 the upper limit.
    if (q.bitsPerSample == 0 || q.bitsPerSample % 8 != 0 || q.bitsPerSample > 32) {
        throw dsp::FormatError("Unsupported session sample size of " + std::to_string(q.bitsPerSample) +
                               " bits");
    }
}

// Returns the sink that the rest of the pipeline writes session-format audio into. With 6 channels
// asked for and 2 captured, the expander sits directly before the plug-in ring, so the device
// branch still receives stereo.
std::shared_ptr<dsp::IMediaSink> CaptureEngine::buildRingChain(const BuildFormat& f) {
    pluginSink_ = std::make_shared<detail::SharedMemorySink>(pluginRing_);
    std::shared_ptr<dsp::IMediaSink> pluginSide = pluginSink_;
    if (f.channels > f.captureChannels) {
        if (!isFloat32(f.session)) {
            throw dsp::KestreluxError(kTextWiderNeedsFloat);
        }
        pluginSide = std::make_shared<detail::ChannelExpandSink>(pluginSink_, f.channels);
    }
    // Must come before buildDeviceBranch, since it clears the members that call fills.
    teardownDeviceBranch();
    std::shared_ptr<dsp::IMediaSink> head = pluginSide;
    // A null device side is not an error: the plug-in side then becomes the head alone, without a
    // tee.
    if (auto deviceSide = buildDeviceBranch(f.session)) {
        head = std::make_shared<detail::RingTee>(pluginSide, deviceSide, deviceRing_);
    }
    return head;
}

std::shared_ptr<dsp::IMediaSink>
CaptureEngine::buildAlignedMixer(const std::shared_ptr<dsp::IMediaSink>& head, const BuildFormat& f,
                                 ConsumerPace joining) {
    if (!isFloat32(f.session)) {
        throw dsp::KestreluxError(kTextMixNeedsFloat);
    }
    // Stream 0 is the captured audio and the master; stream 1 is the input, the one that gets
    // inputGain_.
    alignedMixer_ = std::make_shared<dsp::TimeAlignedMixerTransform>(head, std::vector<int32_t>{0, 1},
                                                                     f.session, audio_.clock());
    alignedMixer_->setMasterStream(0);
    // A 5 ms fade in frames: 240 at 48000 Hz, and 221 at 44100 Hz, where 220.5 rounds away from
    // zero. The minimum of 1 matters for rates under 100 Hz, which would round to 0.
    alignedMixer_->setFadeFrames(
        std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(f.rate * 5.0 / 1000.0))));
    alignedMixer_->setGain(1, inputGain_);
    applyJoinMargin(onlyStored(joining)); // before its first packet
    setSourceErrorCallback(*alignedMixer_);
    alignedMixer_->start();
    echo_ = std::make_shared<dsp::EchoCancellerTransform>(alignedMixer_, f.session);
    echo_->setEnabled(echoCancellation_);
    echo_->start();
    // The capture side must write to this reference and not straight to the mixer, because the
    // echo canceller needs the played audio to compare the input with.
    return std::make_shared<dsp::EchoCancellerTransform::Reference>(echo_, alignedMixer_);
}

void CaptureEngine::startCaptureSide(const Resolved& r, const BuildFormat& f,
                                     const std::shared_ptr<dsp::IMediaSink>& head) {
    const CaptureRequest& q = r.request;
    // Written as a negation so that a NaN gain also counts as low and goes to the application
    // mixer.
    const bool anyLowGain = std::any_of(r.gains.begin(), r.gains.end(), [](float g) { return !(g >= 1.0f); });
    // The single source takes the system mix, or exactly one application at gain 1.0 or more. One
    // application at 0.5, or two at 1.0, go to the mixer. This also guarantees startSingleSource
    // an id to read when applications were chosen.
    if (!q.inputMode && (!q.chosenApps || (r.pids.size() == 1 && !anyLowGain))) {
        startSingleSource(r, f.session, f.captureChannels, head);
    } else if (!q.inputMode) {
        // Several applications (or one at a lower gain) go through the application mixer.
        const dsp::AudioDescription captured =
            startMixedAppSources(r.pids, f.rate, f.captureChannels, f.session, head, r.gains);
        // The mixer and input paths return their captured format to be stored here;
        // startSingleSource stores its own.
        capturedRate_ = captured.sampleRate;
        capturedChannels_ = captured.channels;
    } else {
        const dsp::AudioDescription input = startInputSource(q.inputDeviceId, f.session, head);
        capturedRate_ = input.sampleRate;
        capturedChannels_ = input.channels;
    }
}

ipc::StartCaptureReplyPayload CaptureEngine::abandonBuild(uint32_t status, const std::string& failure) {
    mixingBuild_ = false;
    doStop();
    // Set after doStop, so the stop cannot overwrite the reason for the failure.
    lastError_ = failure;
    return reply(status, failure);
}

// Call only after the nodes have started. It replaces the previous session's values, and the
// client that asked becomes the sole consumer.
void CaptureEngine::recordSession(ClientHandle client, const Resolved& r, const BuildFormat& f) {
    const CaptureRequest& q = r.request;
    mixingBuild_ = false;
    running_ = true;
    consumers_ = {client};
    hostChains_ = {{client, q.hostChain}};
    outputRate_ = f.rate;
    outputChannels_ = f.channels;
    lastError_.clear();
    // The device's loopback leaves nobody out, so it reports no excluded host.
    const bool systemMixWithProtection =
        !q.chosenApps && !q.inputMode && feedbackProtection_ && !useDeviceLoopback(env_);
    // Zero and an empty name for chosen applications, for an input, and with protection off, as no
    // host chain is excluded from the capture in those cases.
    excludedCount_ = systemMixWithProtection ? static_cast<uint32_t>(q.hostChain.size()) : 0;
    excludedHostName_ = systemMixWithProtection ? q.hostName : std::string();
    inputMode_ = q.inputMode;
    mixInput_ = q.mixInput;
    inputDeviceId_ = (q.inputMode || q.mixInput) ? q.inputDeviceId : std::string();
    chosenApps_ = q.chosenApps;
    chosenPids_ = r.pids;
    exitedPids_.clear();
    gains_.clear();
    // Relies on r.gains running parallel to r.pids, with one gain per id.
    for (std::size_t i = 0; i < r.pids.size(); ++i) {
        gains_[r.pids[i]] = r.gains[i];
    }
    builderChain_ = q.hostChain;
    builderHostName_ = q.hostName;
    bitsPerSample_ = q.bitsPerSample;
    sampleFormat_ = q.format;
}

// One chosen application captured by a single source (not through the application mixer) gets its
// slot here.
void CaptureEngine::giveSingleSourceItsSlot(const Resolved& r, const BuildFormat& f) {
    const CaptureRequest& q = r.request;
    // Under the device loopback the source carries the whole endpoint, so it cannot stand for one
    // application.
    if (!q.chosenApps || appMixer_ || r.pids.empty() || useDeviceLoopback(env_)) {
        return;
    }
    ChosenSlot slot;
    slot.identity = exeIdentityOfPid(r.pids.front(), snapshot_);
    slot.pid = r.pids.front();
    // No mixer stream belongs to this slot; its audio comes directly from mainSource_.
    slot.mixerIndex = -1;
    slot.source = mainSource_;
    if (slot.identity.empty()) {
        SPDLOG_WARN("ChosenApps: PID {} has no readable exe name; if it is closed and reopened it cannot be "
                    "picked up again",
                    slot.pid);
    }
    slots_.clear();
    slots_.push_back(std::move(slot));
    // The take keeps the captured width, not the requested one: 2 for a 6-channel request.
    takeRate_ = f.rate;
    takeChannels_ = f.captureChannels;
}

// The ring headers announce the format of what follows.
void CaptureEngine::announceRingFormats() {
    // The plug-in ring gets the full requested width, since the expander has already added the
    // silent channels.
    ring::SharedAudioBuffer::setFormat(pluginRing_, outputRate_, outputChannels_);
    // deviceSink_ is null when the conversion could not be set up, and the device ring's format is
    // then not announced.
    if (deviceSink_ && deviceRing_) {
        ring::SharedAudioBuffer::setFormat(deviceRing_, kDeviceRate, kDeviceChannels);
    }
}

// Picks the source, asks it for its real format, puts a resampler in between if that differs from
// the session, and starts it last.
void CaptureEngine::startSingleSource(const Resolved& r, const dsp::AudioDescription& session,
                                      uint32_t captureChannels,
                                      const std::shared_ptr<dsp::IMediaSink>& head) {
    const CaptureRequest& q = r.request;
    std::shared_ptr<dsp::ICaptureSource> source;
    if (!useDeviceLoopback(env_)) {
        auto loopback = std::make_shared<ProcessLoopbackSource>(audio_, head);
        const uint32_t own = os::currentProcessId();
        if (q.chosenApps) {
            loopback->includeProcessTree = true;
            loopback->targetPid = r.pids.front();
            SPDLOG_INFO("ChosenApps: capturing only PID {} and its process tree", loopback->targetPid);
        } else {
            // From here targetPid names the tree to leave out, not the one to capture. It falls
            // back to the daemon's own process when protection is off, the chain is empty or no
            // root is found.
            loopback->includeProcessTree = false;
            if (!feedbackProtection_ && !q.hostChain.empty()) {
                loopback->targetPid = own;
                SPDLOG_INFO(
                    "FP: disabled by tray — ignoring {} exclude PID(s); tree-excluding own PID {} only",
                    q.hostChain.size(), own);
            } else if (q.hostChain.empty()) {
                loopback->targetPid = own;
                SPDLOG_INFO("FP: no client chain, tree-excluding own PID {}", own);
            } else {
                loopback->targetPid = hostChainRoot(q.hostChain).value_or(own);
                if (q.hostChain.size() == 1) {
                    SPDLOG_INFO("FP: single-PID chain, tree-excluding PID {}", loopback->targetPid);
                } else {
                    SPDLOG_INFO(
                        "FP: chain size {}, tree-excluding root PID {} (intermediate PIDs covered by tree "
                        "mode)",
                        q.hostChain.size(), loopback->targetPid);
                }
            }
        }
        loopback->requestedSampleRate = session.sampleRate;
        loopback->requestedChannels = captureChannels;
        source = loopback;
    } else {
        SPDLOG_INFO(
            "CaptureEngine: KESTRELUX_USE_DEVICE_LOOPBACK=1 — using legacy per-device WASAPI loopback");
        source = makeDeviceLoopbackSource(head);
    }

    setSourceErrorCallback(*source);
    if (q.mixInput) {
        source->setGapFilling(true, true);
    }
    // Held from here on, so a failure below stops and releases it.
    mainSource_ = source;
    // The rate and channels set above are only a request; what the source returns here decides
    // whether a resampler is needed.
    const dsp::AudioDescription captured = source->config("default");
    capturedRate_ = captured.sampleRate;
    capturedChannels_ = captured.channels;
    takeCaptured_ = captured;

    std::shared_ptr<dsp::IMediaSink> into = head;
    // Reset first, because the value from an earlier build would otherwise survive when the
    // formats match.
    resamplerInUse_ = false;
    if (!sameStreamFormat(captured, session)) {
        SPDLOG_INFO("Resampling: {}Hz/{}ch/{}bit → {}Hz/{}ch/{}bit", captured.sampleRate, captured.channels,
                    captured.bitsPerSample, session.sampleRate, session.channels, session.bitsPerSample);
        resampler_ = std::make_shared<dsp::ResamplerTransform>(head);
        resampler_->config(dsp::MediaFormat{dsp::kMediaKindPcm, captured},
                           dsp::MediaFormat{dsp::kMediaKindPcm, session});
        resampler_->reanchorOnDrift.store(q.mixInput);
        resampler_->start();
        // Swapped in after the resampler is configured and started but before the source starts,
        // so no packet reaches head in the wrong format or meets an unready resampler.
        source->setSink(resampler_);
        into = resampler_;
        resamplerInUse_ = true;
    }
    source->start();
    // The node the source feeds directly: the resampler if there is one, otherwise head.
    sourceNode_ = into;
}

std::shared_ptr<dsp::ICaptureSource>
CaptureEngine::makeDeviceLoopbackSource(const std::shared_ptr<dsp::IMediaSink>& head) {
    // The default render endpoint as a whole, also when one chosen application was asked for.
    return std::make_shared<SystemAudioSource>(audio_, head);
}

// Returns null without a device ring or when conversion fails, the bare sink for 48000 Hz stereo
// float32, and a resampler for anything else, such as 44100 Hz stereo or 48000 Hz mono.
std::shared_ptr<dsp::IMediaSink> CaptureEngine::buildDeviceBranch(const dsp::AudioDescription& session) {
    if (!deviceRing_) {
        return nullptr;
    }
    deviceSink_ = std::make_shared<detail::SharedMemorySink>(deviceRing_);
    if (session.sampleRate == kDeviceRate && session.channels == kDeviceChannels && isFloat32(session)) {
        SPDLOG_INFO("Device ring: same format as the plug-in ring, plain copy");
        return deviceSink_;
    }
    try {
        auto resampler = std::make_shared<dsp::ResamplerTransform>(deviceSink_);
        resampler->config(dsp::MediaFormat{dsp::kMediaKindPcm, session},
                          dsp::MediaFormat{dsp::kMediaKindPcm,
                                           dsp::AudioDescription::float32(kDeviceRate, kDeviceChannels)});
        resampler->start();
        // Stored only once configured and started, so the member never holds a half-prepared
        // resampler.
        deviceResampler_ = resampler;
        SPDLOG_INFO("Device ring: converting {}Hz/{}ch/{}bit -> {}Hz/{}ch/{}bit", session.sampleRate,
                    session.channels, session.bitsPerSample, kDeviceRate, kDeviceChannels, 32);
        return deviceResampler_;
    } catch (const std::exception& e) {
        SPDLOG_WARN(
            "Device ring: cannot convert {}Hz/{}ch for Kestrelux Input ({}); the device stays silent for "
            "this session",
            session.sampleRate, session.channels, e.what());
        // The failure ends here so that the plug-in ring can still run. Clearing deviceSink_ is
        // also what tells announceRingFormats to leave the device ring alone.
        deviceResampler_.reset();
        deviceSink_.reset();
        return nullptr;
    }
}

void CaptureEngine::teardownDeviceBranch() {
    if (deviceResampler_) {
        try {
            // An exception from stop is swallowed so that the resets below still run and a new
            // branch can be built.
            deviceResampler_->stop();
        } catch (...) {
        }
    }
    deviceResampler_.reset();
    deviceSink_.reset();
    // A rebuild keeps the device ring running, so the virtual device's reader keeps its place.
    if (deviceRing_ && !rebuilding_) {
        ring::SharedAudioBuffer::resetPositions(deviceRing_);
    }
}

} // namespace kestrelux::daemon
