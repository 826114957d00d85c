#include "platform/daemon/CaptureEngine.h"

#include "core/dsp/Errors.h"
#include "core/log/Log.h"
#include "core/ring/SharedAudioBuffer.h"
#include "platform/capture/ProcessLoopbackSource.h"
#include "platform/capture/SystemAudioSource.h"
#include "platform/daemon/NoAudioSystem.h"
#include "platform/os/ProcessLiveness.h"
#include "platform/system/DevicePicker.h"

#include <algorithm>
#include <cmath>

namespace kestrelux {

namespace {

// The fixed format of the device ring (what the virtual input device plays).
constexpr uint32_t kDeviceRate = 48000;
constexpr uint32_t kDeviceChannels = 2;

// Texts of the modes whose pipelines this daemon does not build yet.
constexpr const char* kTextInputUnavailable =
    "Recording an input device is not available in this version of the Kestrelux daemon.";
constexpr const char* kTextMixUnavailable =
    "Mixing an input device into the capture is not available in this version of the Kestrelux daemon.";
constexpr const char* kTextMixedAppsUnavailable =
    "Recording several chosen apps, or one below full volume, is not available in this version of the "
    "Kestrelux daemon.";

AudioDescription describe(uint32_t rate, uint32_t channels, uint32_t bits, SampleFormat format) {
    AudioDescription d;
    d.sampleRate = rate;
    d.channels = channels;
    d.bitsPerSample = bits;
    d.format = format;
    d.blockAlign = bits / 8 * channels;
    d.bytesPerSecond = rate * d.blockAlign;
    return d;
}

bool sameStreamFormat(const AudioDescription& a, const AudioDescription& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
           a.format == b.format;
}

bool isFloat32(const AudioDescription& d) {
    return d.format == SampleFormat::Float && d.bitsPerSample == 32;
}

std::vector<uint32_t> sortedUnique(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids in order with duplicates merged (the first occurrence stays, with the gain at its
// position; 1.0 where the gains run out).
void mergeDuplicates(const std::vector<uint32_t>& ids, const std::vector<float>& gains,
                     std::vector<uint32_t>& outIds, std::vector<float>& outGains) {
    outIds.clear();
    outGains.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (contains(outIds, ids[i])) {
            continue;
        }
        outIds.push_back(ids[i]);
        outGains.push_back(i < gains.size() ? gains[i] : 1.0f);
    }
}

ipc::StartCaptureReplyPayload reply(uint32_t status, const std::string& message) {
    ipc::StartCaptureReplyPayload r{};
    r.status = status;
    ipc::setFieldText(r.message, message);
    return r;
}

} // namespace

// ---- Free helpers ---------------------------------------------------------------------------

bool useDeviceLoopback(const os::EnvLookup& env) {
    const auto v = env(kUseDeviceLoopbackVariable);
    return v && *v == "1";
}

bool captureAtRequestedRate(const os::EnvLookup& env) {
    const auto v = env(kCaptureAtRequestedRateVariable);
    return v && *v == "1";
}

ProcessState processState(uint32_t pid) {
    switch (os::processLiveness(pid)) {
    case os::ProcessLiveness::Running:
        return ProcessState::Running;
    case os::ProcessLiveness::NotRunning:
        return ProcessState::NotRunning;
    case os::ProcessLiveness::Unknown:
        break;
    }
    return ProcessState::Unknown;
}

uint32_t defaultOutputSampleRate(audio::IAudioSystem& audio) {
    try {
        DevicePicker picker(audio);
        const auto picked = picker.PickDefaultAudioDeviceClient();
        if (picked.empty()) {
            return 0;
        }
        const auto mix = readMixFormat(*picked.client);
        return mix.description.sampleRate;
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<uint32_t> hostChainRoot(const std::vector<uint32_t>& chain) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (*it != 0) {
            return *it;
        }
    }
    return std::nullopt;
}

// ---- Engine ---------------------------------------------------------------------------------

struct CaptureEngine::Resolved {
    CaptureRequest request;     // flags after the input-mode rule
    std::vector<uint32_t> pids; // chosen ids, duplicates merged, in request order
    std::vector<float> gains;   // one per id
};

CaptureEngine::CaptureEngine(void* pluginRing, void* deviceRing, audio::IAudioSystem& audio,
                             const os::IClock& clock, os::EnvLookup env,
                             ProcessStateLookup processStateLookup)
    : pluginRing_(pluginRing), deviceRing_(deviceRing), audio_(audio), clock_(clock), env_(std::move(env)),
      processState_(std::move(processStateLookup)) {
    // The input-status block joins here with the input branch.
}

CaptureEngine::~CaptureEngine() {
    if (running_) {
        doStop();
    }
}

uint32_t CaptureEngine::defaultOutputSampleRate() const {
    // Without an audio system, or while it does not answer (no audio server yet), there is no device
    // to ask (and no warning to log at every status poll).
    if (dynamic_cast<NoAudioSystem*>(&audio_) || !audio_.statusMessage().empty()) {
        return 0;
    }
    return kestrelux::defaultOutputSampleRate(audio_);
}

CaptureEngine::Status CaptureEngine::status() const {
    Status s;
    s.running = running_;
    s.capturedRate = capturedRate_;
    s.lastOutputRate = outputRate_;
    s.outputChannels = outputChannels_;
    s.pluginRingBytes = pluginSink_ ? pluginSink_->bytesWritten() : 0;
    s.lastMessage = lastError_;
    s.excludedPidCount = excludedCount_;
    s.excludedHostName = excludedHostName_;
    return s;
}

std::string CaptureEngine::describeSource(bool inputMode, bool chosenApps, bool mixInput) {
    if (inputMode) {
        return "an input device";
    }
    if (chosenApps) {
        return mixInput ? "chosen apps + input" : "chosen apps";
    }
    return mixInput ? "the system mix + input" : "the system mix";
}

ipc::StartCaptureReplyPayload CaptureEngine::startCapture(ClientHandle client,
                                                          const CaptureRequest& request) {
    Resolved r;
    r.request = request;
    if (r.request.inputMode) {
        r.request.chosenApps = false;
        r.request.mixInput = false;
    }
    if (r.request.chosenApps) {
        // The same application named twice is one application (as the join compares them).
        mergeDuplicates(request.appPids, request.appGains, r.pids, r.gains);
    }

    // 1. Chosen applications.
    if (r.request.chosenApps) {
        if (r.pids.empty()) {
            SPDLOG_ERROR(
                "ChosenApps: no applications resolved - refusing to capture (a system-wide recording is "
                "not what was asked for)");
            return reply(ipc::toU32(ipc::CaptureStatus::InvalidRequest), ipc::kRefusedNoAppsRunning);
        }
        for (uint32_t pid : r.pids) {
            const ProcessState state = processState_(pid);
            if (state == ProcessState::NotRunning) {
                SPDLOG_ERROR(
                    "ChosenApps: PID {} is not running - refusing (process loopback would accept it and "
                    "then deliver silence forever)",
                    pid);
                return reply(ipc::toU32(ipc::CaptureStatus::InvalidRequest), ipc::kRefusedAppGone);
            }
            if (state == ProcessState::Unknown) {
                SPDLOG_INFO(
                    "ChosenApps: PID {} exists but cannot be queried (likely higher integrity) - proceeding",
                    pid);
            }
        }
        for (uint32_t pid : r.pids) {
            if (!contains(r.request.hostChain, pid)) {
                continue;
            }
            if (feedbackProtection_) {
                SPDLOG_ERROR(
                    "ChosenApps: PID {} is in this client's own host chain - refusing, capturing it would "
                    "feed our own output back into the recording",
                    pid);
                return reply(ipc::toU32(ipc::CaptureStatus::InvalidRequest), ipc::kRefusedFeedbackApp);
            }
            SPDLOG_WARN("ChosenApps: PID {} is in this client's own host chain and Feedback Protection is "
                        "disabled - proceeding, expect a feedback loop",
                        pid);
        }
    }

    // 2. Sample rate.
    uint32_t rate = request.sampleRate;
    if (rate == 0) {
        const uint32_t automatic = defaultOutputSampleRate();
        if (automatic > 0) {
            rate = automatic;
            SPDLOG_INFO("CaptureEngine: Auto-rate resolved to {} Hz from default output device", rate);
        } else {
            rate = kFallbackRate;
            SPDLOG_WARN("CaptureEngine: Auto-rate query unavailable; falling back to {} Hz", rate);
        }
    }
    if (!r.request.inputMode && !captureAtRequestedRate(env_)) {
        const uint32_t device = defaultOutputSampleRate();
        if (device > 0 && device != rate) {
            SPDLOG_INFO(
                "CaptureEngine: client asked for {} Hz; capturing at the device's {} Hz and leaving the "
                "conversion to the client",
                rate, device);
            rate = device;
        }
    }
    // 3. Channels.
    const uint32_t channels = request.channels == 0 ? 2 : request.channels;

    // Both come from outside: nothing is sized with a value out of range.
    auto refuseOutOfRange = [&](const char* what, uint32_t value, const char* valueUnit, uint32_t lo,
                                uint32_t hi, const char* rangeUnit) {
        const std::string text = std::string("Unsupported ") + what + " " + std::to_string(value) +
                                 valueUnit + " (" + std::to_string(lo) + " to " + std::to_string(hi) +
                                 rangeUnit + " are supported).";
        SPDLOG_ERROR("CaptureEngine: client {} refused: {}", client, text);
        return reply(ipc::toU32(ipc::CaptureStatus::InvalidFormat), text);
    };
    if (channels < kMinChannels || channels > kMaxChannels) {
        return refuseOutOfRange("channel count", channels, "", kMinChannels, kMaxChannels, " channels");
    }
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        return refuseOutOfRange("sample rate", rate, " Hz", kMinSampleRate, kMaxSampleRate, " Hz");
    }

    if (running_) {
        return joinOrRefuse(client, r, rate, channels);
    }
    return buildPipeline(client, r, rate, channels);
}

ipc::StartCaptureReplyPayload CaptureEngine::joinOrRefuse(ClientHandle client, const Resolved& r,
                                                          uint32_t rate, uint32_t channels) {
    const CaptureRequest& q = r.request;
    // 5. A different source is refused.
    bool differs = q.inputMode != inputMode_ || q.mixInput != mixInput_;
    if (!differs && (q.inputMode || q.mixInput) && q.inputDeviceId != inputDeviceId_) {
        differs = true;
    }
    if (!differs && q.chosenApps != chosenApps_) {
        differs = true;
    }
    if (!differs && q.chosenApps && sortedUnique(r.pids) != sortedUnique(chosenPids_)) {
        differs = true;
    }
    if (differs) {
        SPDLOG_INFO(
            "CaptureEngine: client {} asked for {} but a capture of {} is already running - refusing to "
            "hand it the wrong audio",
            client,
            q.inputMode    ? "an input device"
            : q.chosenApps ? "chosen apps"
                           : "the system mix",
            inputMode_    ? "an input device"
            : chosenApps_ ? "chosen apps"
                          : "the system mix");
        return reply(ipc::toU32(ipc::CaptureStatus::InvalidRequest), ipc::kRefusedOtherSource);
    }

    // 6. Feedback protection of a system-mix capture through process loopback.
    if (!chosenApps_ && !inputMode_ && !useDeviceLoopback(env_) && feedbackProtection_ &&
        !q.hostChain.empty()) {
        if (builderChain_.empty()) {
            return rebuildForFeedbackProtection(client, r);
        }
        const auto builderRoot = hostChainRoot(builderChain_);
        const auto requestRoot = hostChainRoot(q.hostChain);
        if (builderRoot != requestRoot) {
            SPDLOG_INFO(
                "CaptureEngine: client {} joins a system capture that already excludes another host (PID "
                "{}); its own host (PID {}) is NOT excluded - expect feedback if it plays out",
                client, builderRoot.value_or(0), requestRoot.value_or(0));
        }
    }

    // 8. Join.
    consumers_.insert(client);
    hostChains_[client] = q.hostChain;
    if (rate == outputRate_ && channels == outputChannels_) {
        SPDLOG_INFO("CaptureEngine: client {} joined capture (consumers={})", client, consumers_.size());
    } else {
        SPDLOG_INFO(
            "CaptureEngine: client {} joined existing capture at a different format (requested={}Hz/{}ch, "
            "output={}Hz/{}ch, consumers={})",
            client, rate, channels, outputRate_, outputChannels_, consumers_.size());
    }
    ipc::StartCaptureReplyPayload ok{};
    ok.status = 0;
    ok.sampleRate = outputRate_;
    ok.channels = outputChannels_;
    ok.resampling = resamplerInUse_ ? 1 : 0;
    return ok;
}

ipc::StartCaptureReplyPayload CaptureEngine::rebuildForFeedbackProtection(ClientHandle client,
                                                                          const Resolved& r) {
    const CaptureRequest& q = r.request;
    SPDLOG_INFO(
        "CaptureEngine: client {} ({}) joins a system capture that excludes no host - rebuilding the tap "
        "to exclude its host (Feedback Protection)",
        client, q.hostName.empty() ? std::string("unnamed host") : ipc::printable(q.hostName));
    CaptureRequest nested = sameSessionRequest(q.hostChain, q.hostName);
    nested.inputDeviceId = inputDeviceId_;
    nested.mixInput = mixInput_;
    const auto result = rebuildFor(client, nested);
    if (result.status == 0) {
        SPDLOG_INFO("CaptureEngine: client {} joined capture with its host excluded (consumers={})", client,
                    consumers_.size());
    } else {
        SPDLOG_ERROR(
            "CaptureEngine: rebuilding the tap for client {} failed ({}) - capture stopped rather than left "
            "recording its host",
            client, ipc::fieldText(result.message));
    }
    return result;
}

CaptureRequest CaptureEngine::sameSessionRequest(const std::vector<uint32_t>& hostChain,
                                                 const std::string& hostName) const {
    // Taken before the stop of a rebuild clears the session.
    CaptureRequest r;
    r.sampleRate = outputRate_;
    r.channels = outputChannels_;
    r.bufferFrames = 0;
    r.bitsPerSample = bitsPerSample_;
    r.format = sampleFormat_;
    r.hostChain = hostChain;
    r.hostName = hostName;
    return r;
}

ipc::StartCaptureReplyPayload CaptureEngine::rebuildFor(ClientHandle client, const CaptureRequest& request) {
    const auto consumers = consumers_;
    const auto chains = hostChains_;
    rebuilding_ = true;
    doStop();
    auto result = startCapture(client, request);
    rebuilding_ = false;
    if (result.status != 0) {
        // Stopped rather than left on the old pipeline; the device ring starts over.
        if (running_) {
            doStop();
        }
        teardownDeviceBranch();
        return result;
    }
    // Everyone comes back; the client the pipeline was built for keeps its new host chain.
    consumers_.insert(consumers.begin(), consumers.end());
    for (const auto& [c, chain] : chains) {
        hostChains_.emplace(c, chain);
    }
    return result;
}

ipc::StartCaptureReplyPayload CaptureEngine::buildPipeline(ClientHandle client, const Resolved& r,
                                                           uint32_t rate, uint32_t channels) {
    const CaptureRequest& q = r.request;
    SPDLOG_INFO("CaptureEngine: startCapture (client={}, requested={}Hz/{}ch/{}bit)", client, rate, channels,
                q.bitsPerSample);

    // 2. A fresh plug-in ring for the new capture.
    SharedAudioBuffer::resetPositions(pluginRing_);
    sourceError_->store(0);

    // 3. Capture channels and the session format.
    uint32_t captureChannels = channels;
    if (channels > 2) {
        SPDLOG_INFO(
            "CaptureEngine: {}-channel request - capturing in stereo, L/R on channels 1-2 of the ring, "
            "silence on the rest",
            channels);
        captureChannels = 2;
    }
    const AudioDescription session = describe(rate, captureChannels, q.bitsPerSample, q.format);

    uint32_t status = 0;
    std::string failure;
    try {
        if (auto* none = dynamic_cast<NoAudioSystem*>(&audio_)) {
            throw DeviceError("No audio system: " + none->reason(),
                              audio::code(audio::Errc::ServiceUnavailable));
        }
        if (q.bitsPerSample == 0 || q.bitsPerSample % 8 != 0 || q.bitsPerSample > 32) {
            throw FormatError("Unsupported session sample size of " + std::to_string(q.bitsPerSample) +
                              " bits");
        }

        // 4. The ring chain.
        pluginSink_ = std::make_shared<detail::SharedMemorySink>(pluginRing_);
        std::shared_ptr<IMediaSink> pluginSide = pluginSink_;
        if (channels > captureChannels) {
            if (!isFloat32(session)) {
                throw KestreluxError(kTextWiderNeedsFloat);
            }
            pluginSide = std::make_shared<detail::ChannelExpandSink>(pluginSink_, channels);
        }
        teardownDeviceBranch();
        std::shared_ptr<IMediaSink> head = pluginSide;
        if (auto deviceSide = buildDeviceBranch(session)) {
            head = std::make_shared<detail::RingTee>(pluginSide, deviceSide, deviceRing_);
        }

        // 5 and 6.
        const bool anyLowGain =
            std::any_of(r.gains.begin(), r.gains.end(), [](float g) { return !(g >= 1.0f); });
        mixingBuild_ = q.mixInput;

        // 7. Mixing an input in: the time-aligned mixer and the echo canceller join the head here.
        if (q.mixInput) {
            if (!isFloat32(session)) {
                throw KestreluxError(kTextMixNeedsFloat);
            }
            throw KestreluxError(kTextMixUnavailable);
        }

        // 8. The capture side.
        if (!q.inputMode && (!q.chosenApps || (r.pids.size() == 1 && !anyLowGain))) {
            startSingleSource(r, session, captureChannels, head);
        } else if (!q.inputMode) {
            // Several applications (or one at a lower gain) go through the application mixer.
            throw KestreluxError(kTextMixedAppsUnavailable);
        } else {
            // The input device alone, through the input branch.
            throw KestreluxError(kTextInputUnavailable);
        }
        // 9. The mixed-in input branch starts here.
    } catch (const PermissionError& e) {
        SPDLOG_ERROR("Permission denied: {}", e.what());
        status = ipc::toU32(ipc::CaptureStatus::PermissionDenied);
        failure = e.what();
    } catch (const DeviceError& e) {
        SPDLOG_ERROR("Capture start failed: {} (code=0x{:08x})", e.what(), e.code());
        status = ipc::toU32(ipc::CaptureStatus::PipelineError);
        failure = e.what();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("Capture start failed: {}", e.what());
        status = ipc::toU32(ipc::CaptureStatus::PipelineError);
        failure = e.what();
    }
    if (status != 0) {
        mixingBuild_ = false;
        doStop();
        lastError_ = failure;
        return reply(status, failure);
    }

    // 10 and 11. The session.
    mixingBuild_ = false;
    running_ = true;
    consumers_ = {client};
    hostChains_ = {{client, q.hostChain}};
    outputRate_ = rate;
    outputChannels_ = channels;
    lastError_.clear();
    // The device's loopback leaves nobody out, so it reports no excluded host.
    const bool systemMixWithProtection =
        !q.chosenApps && !q.inputMode && feedbackProtection_ && !useDeviceLoopback(env_);
    excludedCount_ = systemMixWithProtection ? static_cast<uint32_t>(q.hostChain.size()) : 0;
    excludedHostName_ = systemMixWithProtection ? q.hostName : std::string();
    inputMode_ = q.inputMode;
    mixInput_ = q.mixInput;
    inputDeviceId_ = (q.inputMode || q.mixInput) ? q.inputDeviceId : std::string();
    chosenApps_ = q.chosenApps;
    chosenPids_ = r.pids;
    exitedPids_.clear();
    gains_.clear();
    for (std::size_t i = 0; i < r.pids.size(); ++i) {
        gains_[r.pids[i]] = r.gains[i];
    }
    builderChain_ = q.hostChain;
    builderHostName_ = q.hostName;
    bitsPerSample_ = q.bitsPerSample;
    sampleFormat_ = q.format;

    // 13. The ring headers announce the format of what follows.
    SharedAudioBuffer::setFormat(pluginRing_, outputRate_, outputChannels_);
    if (deviceSink_ && deviceRing_) {
        SharedAudioBuffer::setFormat(deviceRing_, kDeviceRate, kDeviceChannels);
    }

    SPDLOG_INFO("Capture started (captured={}Hz/{}ch, output={}Hz/{}ch, resampler={})", capturedRate_,
                capturedChannels_, outputRate_, outputChannels_, resamplerInUse_);
    ipc::StartCaptureReplyPayload ok{};
    ok.status = 0;
    ok.sampleRate = outputRate_;
    ok.channels = outputChannels_;
    ok.resampling = resamplerInUse_ ? 1 : 0;
    return ok;
}

void CaptureEngine::startSingleSource(const Resolved& r, const AudioDescription& session,
                                      uint32_t captureChannels, const std::shared_ptr<IMediaSink>& head) {
    const CaptureRequest& q = r.request;
    std::shared_ptr<ICaptureSource> source;
    if (!useDeviceLoopback(env_)) {
        auto loopback = std::make_shared<ProcessLoopbackSource>(audio_, head);
        const uint32_t own = os::currentProcessId();
        if (q.chosenApps) {
            loopback->includeProcessTree = true;
            loopback->targetPid = r.pids.front();
            SPDLOG_INFO("ChosenApps: capturing only PID {} and its process tree", loopback->targetPid);
        } else {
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

    std::weak_ptr<std::atomic<uint32_t>> cell = sourceError_;
    source->setErrorCallback([cell](IMediaFilter*, const MediaFilterError& error) {
        const auto code = static_cast<uint32_t>(error);
        if (code == 0) {
            return;
        }
        if (auto c = cell.lock()) {
            c->store(code);
        }
    });
    if (q.mixInput) {
        source->setGapFilling(true, true);
    }
    // Held from here on, so a failure below stops and releases it.
    mainSource_ = source;
    const AudioDescription captured = source->config("default");
    capturedRate_ = captured.sampleRate;
    capturedChannels_ = captured.channels;

    std::shared_ptr<IMediaSink> into = head;
    resamplerInUse_ = false;
    if (!sameStreamFormat(captured, session)) {
        SPDLOG_INFO("Resampling: {}Hz/{}ch/{}bit → {}Hz/{}ch/{}bit", captured.sampleRate, captured.channels,
                    captured.bitsPerSample, session.sampleRate, session.channels, session.bitsPerSample);
        resampler_ = std::make_shared<ResamplerTransform>(head);
        resampler_->config(MediaFormat{kMediaKindPcm, captured}, MediaFormat{kMediaKindPcm, session});
        resampler_->reanchorOnDrift.store(q.mixInput);
        resampler_->start();
        source->setSink(resampler_);
        into = resampler_;
        resamplerInUse_ = true;
    }
    source->start();
    sourceNode_ = into;
}

std::shared_ptr<ICaptureSource>
CaptureEngine::makeDeviceLoopbackSource(const std::shared_ptr<IMediaSink>& head) {
    // The default render endpoint as a whole, also when one chosen application was asked for.
    return std::make_shared<SystemAudioSource>(audio_, head);
}

std::shared_ptr<IMediaSink> CaptureEngine::buildDeviceBranch(const AudioDescription& session) {
    if (!deviceRing_) {
        return nullptr;
    }
    deviceSink_ = std::make_shared<detail::SharedMemorySink>(deviceRing_);
    if (session.sampleRate == kDeviceRate && session.channels == kDeviceChannels && isFloat32(session)) {
        SPDLOG_INFO("Device ring: same format as the plug-in ring, plain copy");
        return deviceSink_;
    }
    try {
        auto resampler = std::make_shared<ResamplerTransform>(deviceSink_);
        resampler->config(
            MediaFormat{kMediaKindPcm, session},
            MediaFormat{kMediaKindPcm, AudioDescription::float32(kDeviceRate, kDeviceChannels)});
        resampler->start();
        deviceResampler_ = resampler;
        SPDLOG_INFO("Device ring: converting {}Hz/{}ch/{}bit -> {}Hz/{}ch/{}bit", session.sampleRate,
                    session.channels, session.bitsPerSample, kDeviceRate, kDeviceChannels, 32);
        return deviceResampler_;
    } catch (const std::exception& e) {
        SPDLOG_WARN(
            "Device ring: cannot convert {}Hz/{}ch for Kestrelux Input ({}); the device stays silent for "
            "this session",
            session.sampleRate, session.channels, e.what());
        deviceResampler_.reset();
        deviceSink_.reset();
        return nullptr;
    }
}

void CaptureEngine::teardownDeviceBranch() {
    if (deviceResampler_) {
        try {
            deviceResampler_->stop();
        } catch (...) {
        }
    }
    deviceResampler_.reset();
    deviceSink_.reset();
    // A rebuild keeps the device ring running, so the virtual device's reader keeps its place.
    if (deviceRing_ && !rebuilding_) {
        SharedAudioBuffer::resetPositions(deviceRing_);
    }
}

uint32_t CaptureEngine::stopCapture(ClientHandle client) {
    if (!running_) {
        return ipc::toU32(ipc::CaptureStatus::NotCapturing);
    }
    consumers_.erase(client);
    hostChains_.erase(client);
    SPDLOG_INFO("CaptureEngine: client {} left capture (remaining={})", client, consumers_.size());
    if (consumers_.empty()) {
        doStop();
    }
    return 0;
}

void CaptureEngine::onClientDisconnected(ClientHandle client) {
    if (!running_ || consumers_.count(client) == 0) {
        return;
    }
    consumers_.erase(client);
    hostChains_.erase(client);
    SPDLOG_WARN("Capture consumer disconnected (client={}, remaining={})", client, consumers_.size());
    if (consumers_.empty()) {
        SPDLOG_INFO("Last consumer disconnected, stopping capture");
        doStop();
    }
}

void CaptureEngine::doStop() {
    // 1. Sources first, so nothing pushes into the nodes released below.
    if (mainSource_) {
        mainSource_->stop();
        mainSource_.reset();
    }
    for (auto& s : extraSources_) {
        s->stop();
    }
    extraSources_.clear();
    // 2. The application mixer: every input ends its stream, then the mixer stops.
    if (appMixer_) {
        for (auto& input : mixerInputs_) {
            input->close();
        }
        try {
            appMixer_->stop();
        } catch (const std::exception& e) {
            SPDLOG_WARN("Mixer stop complained: {}", e.what());
        }
        appMixer_.reset();
    }
    mixerInputs_.clear();
    // 3. The main resampler.
    if (resampler_) {
        resampler_->stop();
        resampler_.reset();
    }
    // 4 to 6. The input branch's nodes and state end here.
    mixInput_ = false;
    inputMode_ = false;
    inputDeviceId_.clear();
    // 7. The ring sinks.
    pluginSink_.reset();
    teardownDeviceBranch();
    // 8. The session record.
    running_ = false;
    resamplerInUse_ = false;
    capturedRate_ = 0;
    capturedChannels_ = 0;
    outputRate_ = 0;
    outputChannels_ = 0;
    consumers_.clear();
    hostChains_.clear();
    excludedCount_ = 0;
    excludedHostName_.clear();
    chosenApps_ = false;
    chosenPids_.clear();
    exitedPids_.clear();
    gains_.clear();
    sourceNode_.reset();
    // 9.
    SharedAudioBuffer::resetPositions(pluginRing_);
    SPDLOG_INFO("Capture stopped, idle");
}

bool CaptureEngine::retargetSource(bool chosenApps, const std::vector<uint32_t>& pids,
                                   const std::vector<float>& gains, bool inputMode,
                                   const std::string& inputDeviceId, bool mixInput) {
    if (!running_) {
        return false;
    }
    if (inputMode) {
        chosenApps = false;
        mixInput = false;
    }
    std::vector<uint32_t> merged;
    std::vector<float> mergedGains;
    mergeDuplicates(pids, gains, merged, mergedGains);
    std::vector<uint32_t> kept;
    std::vector<float> keptGains;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (processState_(merged[i]) != ProcessState::NotRunning) {
            kept.push_back(merged[i]);
            keptGains.push_back(mergedGains[i]);
        }
    }

    if (inputMode == inputMode_ && mixInput == mixInput_ && chosenApps == chosenApps_ &&
        (!(inputMode || mixInput) || inputDeviceId == inputDeviceId_)) {
        if (!chosenApps) {
            return false;
        }
        bool changed = false;
        for (std::size_t i = 0; i < kept.size() && !changed; ++i) {
            if (!contains(chosenPids_, kept[i])) {
                changed = true;
            } else {
                const auto it = gains_.find(kept[i]);
                const float running = it == gains_.end() ? 1.0f : it->second;
                changed = !(std::fabs(keptGains[i] - running) <= kGainTolerance);
            }
        }
        for (uint32_t pid : chosenPids_) {
            if (!changed && !contains(kept, pid) && processState_(pid) != ProcessState::NotRunning) {
                changed = true; // deselected while still running (one that exited does not count)
            }
        }
        if (!changed) {
            return false;
        }
    }

    if (chosenApps && feedbackProtection_) {
        for (uint32_t pid : kept) {
            for (const auto& [c, chain] : hostChains_) {
                if (contains(chain, pid)) {
                    SPDLOG_ERROR(
                        "CaptureEngine: new source PID {} hosts attached client {} - stopping rather than "
                        "record a feedback loop",
                        pid, c);
                    doStop();
                    return true;
                }
            }
        }
    }

    // The client to rebuild for: the first consumer with a host chain, else the first consumer.
    ClientHandle client = nullptr;
    std::vector<uint32_t> chain;
    for (const auto& [c, ch] : hostChains_) {
        if (!ch.empty() && consumers_.count(c)) {
            client = c;
            chain = ch;
            break;
        }
    }
    if (!client && !consumers_.empty()) {
        client = *consumers_.begin();
        chain = builderChain_;
    }
    SPDLOG_INFO(
        "CaptureEngine: source changed while capturing ({} -> {}, {} pid(s)) - rebuilding the tap for {} "
        "consumer(s)",
        describeSource(inputMode_, chosenApps_, mixInput_), describeSource(inputMode, chosenApps, mixInput),
        kept.size(), consumers_.size());

    if (consumers_.empty()) {
        doStop(); // nobody to rebuild for: the device ring starts over as at any stop
        return true;
    }
    CaptureRequest nested = sameSessionRequest(chain, builderHostName_);
    nested.chosenApps = chosenApps;
    nested.appPids = kept;
    nested.appGains = keptGains;
    nested.inputMode = inputMode;
    nested.inputDeviceId = inputDeviceId;
    nested.mixInput = mixInput;
    const auto result = rebuildFor(client, nested);
    if (result.status != 0) {
        SPDLOG_WARN(
            "CaptureEngine: the new source could not be started ({}) - capture stopped rather than left on "
            "the old source",
            ipc::fieldText(result.message));
        return true;
    }
    return false;
}

std::optional<EngineNotice> CaptureEngine::tick() {
    const uint32_t sourceError = sourceError_->exchange(0);
    const uint32_t inputError = inputError_->exchange(0);
    (void)inputError; // taken by the input branch's supervision
    if (!running_) {
        return std::nullopt;
    }
    if (inputMode_) {
        return std::nullopt;
    }
    if (sourceError != 0) {
        SPDLOG_ERROR("Capture source reported error {}, stopping", sourceError);
        lastError_ = kTextSourceError;
        doStop();
        return EngineNotice{ipc::kNotificationDaemonEndedCapture, kTextSourceError};
    }
    if (chosenApps_ && !chosenPids_.empty()) {
        return chosenAppsExitCheck();
    }
    return std::nullopt;
}

std::optional<EngineNotice> CaptureEngine::chosenAppsExitCheck() {
    // A relaunched application is looked for and re-attached before this check once several
    // applications are mixed; until then a closed application simply counts as gone.
    std::size_t gone = 0;
    for (uint32_t pid : chosenPids_) {
        if (processState_(pid) != ProcessState::NotRunning) {
            continue;
        }
        ++gone;
        if (exitedPids_.insert(pid).second) {
            SPDLOG_INFO("ChosenApps: PID {} exited mid-capture ({} of {} chosen app(s) now gone)", pid, gone,
                        chosenPids_.size());
        }
    }
    if (gone != chosenPids_.size()) {
        return std::nullopt;
    }
    SPDLOG_WARN("ChosenApps: every chosen app has exited - stopping the take");
    const std::string text = chosenPids_.size() == 1 ? kTextAppClosed : kTextAllAppsClosed;
    lastError_ = text;
    doStop();
    return EngineNotice{ipc::kNotificationDaemonEndedCapture, text};
}

bool CaptureEngine::setInputGain(float gain) {
    inputGain_ = gain;
    return false;
}

bool CaptureEngine::setInputOffsetMs(float offsetMs) {
    inputOffsetMs_ = offsetMs;
    return false;
}

bool CaptureEngine::setEchoCancellation(bool enabled) {
    echoCancellation_ = enabled;
    return false;
}

} // namespace kestrelux
