/*
 * Runs one capture at a time and shares it among clients, writing the audio to a plug-in ring and,
 * where there is one, a device ring. startCapture() settles source and format, then either joins
 * the running capture or builds a pipeline from the rings back to the sources; doStop() takes it
 * down starting at the sources. Changing the source or the excluded host means saving the session,
 * stopping, building again and putting the clients back. Audio nodes report errors into atomic
 * cells, which tick() empties before it handles microphone outages, reopened applications and the
 * end of a take. The session fields have no lock here, so the methods that change them rely on
 * being called from one thread.
 */
#include "platform/daemon/CaptureEngine.h"

#include "core/dsp/Errors.h"
#include "core/identity/ObjectSecurity.h"
#include "core/log/Log.h"
#include "core/log/Sentry.h"
#include "core/ring/SharedAudioBuffer.h"
#include "platform/capture/MicrophoneSourceWasapi.h"
#include "platform/capture/ProcessLoopbackSource.h"
#include "platform/capture/SystemAudioSource.h"
#include "platform/daemon/NoAudioSystem.h"
#include "platform/os/ProcessLiveness.h"
#include "platform/system/DevicePicker.h"
#include "platform/system/InputDevices.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrelux {

namespace {

// The fixed format of the device ring (what the virtual input device plays).
constexpr uint32_t kDeviceRate = 48000;
constexpr uint32_t kDeviceChannels = 2;

// The engine's usage events are sent at most once an hour per event and tag values.
constexpr int64_t kFunnelIntervalSeconds = 3600;
// The code the test fault switch injects (a device change).
constexpr uint32_t kTestFaultCode = static_cast<uint32_t>(MediaFilterError::DeviceChanged);

// For 48000 Hz, 2 channels and 32 bits, a block is 32 / 8 * 2 = 8 bytes and a second is 384000
// bytes. The division drops part bytes, so buildPipeline() refuses sizes that are not whole bytes
// before it uses the result.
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

// Block size and byte rate are left out because describe() derives them from the fields compared
// here.
bool sameStreamFormat(const AudioDescription& a, const AudioDescription& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
           a.format == b.format;
}

bool isFloat32(const AudioDescription& d) {
    return d.format == SampleFormat::Float && d.bitsPerSample == 32;
}

// What the input's channel adapter hands on: a 32-bit float input becomes stereo.
AudioDescription adaptedInputFormat(const AudioDescription& input) {
    // An input that is not 32-bit float keeps its format and channel count here.
    // startMixedInputBranch() turns such an input into float stereo with a converter of its own.
    AudioDescription d = input;
    if (isFloat32(input)) {
        d.channels = 2;
        d.blockAlign = 8;
        d.bytesPerSecond = input.sampleRate * 8;
    }
    return d;
}

// Used for log text. A gain of 0.5 gives about -6.0 dB; zero, negative and NaN gains give the
// floor of -120, where the logarithm would have no usable value.
double gainDb(float gain) {
    return gain > 0 ? 20.0 * std::log10(gain) : -120.0;
}

// A cell that keeps the first non-zero code a node reports, for the main thread to take.
MediaErrorCallback storeInto(const std::shared_ptr<std::atomic<uint32_t>>& cell) {
    // The callback holds the cell weakly, so a node that outlives the engine does not keep the
    // cell alive, and its late report is dropped.
    std::weak_ptr<std::atomic<uint32_t>> weak = cell;
    return [weak](IMediaFilter*, const MediaFilterError& error) {
        const auto code = static_cast<uint32_t>(error);
        // Zero is what an emptied cell holds, so it cannot be used to report anything.
        if (code == 0) {
            return;
        }
        if (auto c = weak.lock()) {
            c->store(code);
        }
    };
}

// unique() removes only neighbours that are equal, so the sort has to come first. {7, 3, 7}
// becomes {3, 7}, and because the argument is a copy, the caller's list keeps its order.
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
    // The outputs are cleared before the inputs are read, so they must be different vectors. Ids
    // {10, 20, 10} with gains {0.5} give ids {10, 20} and gains {0.5, 1.0}.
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

// The payload starts zeroed, so a refusal carries no sample rate or channel count.
ipc::StartCaptureReplyPayload reply(uint32_t status, const std::string& message) {
    ipc::StartCaptureReplyPayload r{};
    r.status = status;
    ipc::setFieldText(r.message, message);
    return r;
}

} // namespace

// ---- Free helpers ---------------------------------------------------------------------------

bool useDeviceLoopback(const os::EnvLookup& env) {
    // Only the exact text "1" turns this on; "true", "01" or an unset variable leave it off. The
    // variable is looked up on each call.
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
    // Unknown stays apart from NotRunning because the engine treats only NotRunning as gone. A
    // process that exists but cannot be queried may still be captured.
    return ProcessState::Unknown;
}

uint32_t defaultOutputSampleRate(audio::IAudioSystem& audio) {
    // Read from the audio layer's device list, not by opening a stream on the device: status
    // requests of many clients would otherwise each cost the audio server a stream.
    try {
        const auto format = audio.defaultRenderMixFormat();
        // A failed query and a thrown exception both come back as 0. startCapture() then uses its
        // fallback rate for an automatic request, or keeps the rate the client named.
        return format.ok() ? format.value().sampleRate : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::vector<os::ProcessEntry>> processSnapshot() {
    auto list = os::listProcesses();
    if (list.empty()) {
        return std::nullopt; // /proc always lists this process: an empty table is a failed read
    }
    return list;
}

std::string exeIdentity(const std::string& exeName) {
    std::string id = exeName;
    // Only the letters A to Z are lowered, whatever the locale, so other bytes of a name are
    // compared as they are. "Player.EXE" and "player.exe" get the same identity.
    for (char& c : id) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return id;
}

// An empty result covers a zero id, no snapshot function, a failed read and an id that is not in
// the table. A slot with an empty identity is left out of relaunchSearch().
std::string exeIdentityOfPid(uint32_t pid, const ProcessSnapshot& snapshot) {
    if (pid == 0 || !snapshot) {
        return {};
    }
    const auto list = snapshot();
    if (!list) {
        return {};
    }
    for (const auto& p : *list) {
        if (p.pid == pid) {
            return exeIdentity(p.exeName);
        }
    }
    return {};
}

// Returns 0 when nothing suitable is found. The skip list holds ids that are already taken, and
// with no state lookup every listed process counts as alive.
uint32_t findLivePidForIdentity(const std::string& identity, const std::vector<uint32_t>& skip,
                                const ProcessSnapshot& snapshot, const ProcessStateLookup& state) {
    if (identity.empty() || !snapshot) {
        return 0;
    }
    const auto list = snapshot();
    if (!list) {
        SPDLOG_WARN("ChosenApps: process snapshot failed ({}) - cannot look for a relaunched app this tick",
                    "the process table could not be read");
        return 0;
    }
    std::vector<std::pair<uint32_t, uint32_t>> candidates; // id, parent
    for (const auto& p : *list) {
        // The table also lists processes that have exited but were not reaped yet.
        if (p.pid != 0 && !contains(skip, p.pid) && exeIdentity(p.exeName) == identity &&
            (!state || state(p.pid) != ProcessState::NotRunning)) {
            candidates.emplace_back(p.pid, p.parentPid);
        }
    }
    if (candidates.empty()) {
        return 0;
    }
    // Captures include the whole process tree, so the topmost match is wanted. If 200 with parent
    // 100 and 100 with parent 1 both match, 200 is passed over because its parent is a candidate,
    // and 100 is returned.
    for (const auto& [pid, parent] : candidates) {
        const bool parentIsCandidate = std::any_of(candidates.begin(), candidates.end(),
                                                   [p = parent](const auto& c) { return c.first == p; });
        if (!parentIsCandidate) {
            return pid; // the root of the relaunched application's tree
        }
    }
    // Reached only when each candidate's parent is itself a candidate, so no root stands out; the
    // first in table order is used.
    return candidates.front().first;
}

// 0 means the switch is off. The whole text has to be a positive decimal number: "5000" gives
// 5000, while "5000ms", " 5000", "-1" and a number too large for 64 bits all give 0.
int64_t parseTestInputFaultMs(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > 31) {
        return 0;
    }
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
    if (ec != std::errc() || end != value->data() + value->size() || ms <= 0) {
        return 0;
    }
    return ms;
}

// The root is at the end of the chain, and zero entries do not count: {300, 200, 0} gives 200. An
// empty chain or one made only of zeros has no root.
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
    // The request's own appPids and appGains stay as they were sent, so the steps after
    // startCapture() read pids and gains below. Those two stay empty unless chosen applications
    // are captured.
    CaptureRequest request;     // flags after the input-mode rule
    std::vector<uint32_t> pids; // chosen ids, duplicates merged, in request order
    std::vector<float> gains;   // one per id
};

// The rings, the audio system and the clock are used for the engine's whole life and have to
// outlive it. deviceRing may be null, which leaves the device branch out.
CaptureEngine::CaptureEngine(void* pluginRing, void* deviceRing, audio::IAudioSystem& audio,
                             const os::IClock& clock, os::EnvLookup env,
                             ProcessStateLookup processStateLookup, ProcessSnapshot snapshot)
    : pluginRing_(pluginRing), deviceRing_(deviceRing), audio_(audio), clock_(clock), env_(std::move(env)),
      processState_(std::move(processStateLookup)), snapshot_(std::move(snapshot)) {
    statusBlock_ = InputStatusBlock::create(ObjectSecurity(env_), clock_);
    statusBlock_->setFlags(kInputStatusFlagEchoCancellation);
    testFaultMs_ = parseTestInputFaultMs(env_(kTestInputFaultVariable));
    if (testFaultMs_ > 0) {
        SPDLOG_WARN("Input: TEST faults every {} ms while an input records ({})", testFaultMs_,
                    kTestInputFaultVariable);
    }
}

CaptureEngine::~CaptureEngine() {
    // The stop has to come before the status block is released, because doStop() may publish an
    // input state. It also stops the microphone, whose level callback points at this object.
    if (running_) {
        doStop();
    }
    statusBlock_.reset(); // writes the final state 0
}

// Sources and mixers share this one cell, so tick() learns that something on the capture side
// failed but not which node.
void CaptureEngine::setSourceErrorCallback(IMediaFilter& node) {
    node.setErrorCallback(storeInto(sourceError_));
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
    // The message outlives a stop, so a client can still ask why a capture ended. The next
    // successful build clears it.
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

// Settles source, rate and channels before it looks at what is running. The refusals made in this
// method come before any change to the engine, so a running capture goes on undisturbed.
ipc::StartCaptureReplyPayload CaptureEngine::startCapture(ClientHandle client,
                                                          const CaptureRequest& request) {
    Resolved r;
    r.request = request;
    // Input mode overrides the other two flags. Clearing them here keeps joinOrRefuse() from
    // seeing a difference in flags that have no effect.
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
        // One dead application refuses the whole request, rather than giving a recording that
        // lacks it.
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
        // With a host chain of {300, 200, 100}, choosing 200 would record the very host that may
        // be playing the capture. Without feedback protection this is only logged.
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
    // A rate of 0 asks for the device's own rate, with a fixed fallback when no device answers.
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
    // The device's rate wins over the client's for system and application capture. A client asking
    // for 44100 Hz on a 48000 Hz device is given 48000 and learns this from the reply. Input mode
    // is exempt, since the output device says nothing about a microphone.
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
    // This is the rate after the step above, not always the one the client sent: a request for 1
    // Hz is judged as 48000 if that is the device's rate.
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        return refuseOutOfRange("sample rate", rate, " Hz", kMinSampleRate, kMaxSampleRate, " Hz");
    }

    if (running_) {
        return joinOrRefuse(client, r, rate, channels);
    }
    return buildPipeline(client, r, rate, channels);
}

// Only the source decides whether a client may join. A different rate or channel count is no
// reason to refuse, because the reply tells the client the running format.
ipc::StartCaptureReplyPayload CaptureEngine::joinOrRefuse(ClientHandle client, const Resolved& r,
                                                          uint32_t rate, uint32_t channels) {
    const CaptureRequest& q = r.request;
    // 5. A different source is refused.
    bool differs = q.inputMode != inputMode_ || q.mixInput != mixInput_;
    // The device id matters only when an input is recorded, so a leftover id in a plain system-mix
    // request does not get it refused.
    if (!differs && (q.inputMode || q.mixInput) && q.inputDeviceId != inputDeviceId_) {
        differs = true;
    }
    if (!differs && q.chosenApps != chosenApps_) {
        differs = true;
    }
    // The selections are compared as sets, so {5, 9} matches {9, 5}. Gains are not compared: a
    // client that joins gets the mix with the gains already in force.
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
        // A loopback source has a single target, so it can leave out one process tree. While no
        // host is excluded, that place is free and a rebuild can give it to this client.
        if (builderChain_.empty()) {
            return rebuildForFeedbackProtection(client, r);
        }
        // The root is what the source excludes, so only the roots have to agree. Chains {300, 100}
        // and {400, 100} both end in 100, and the second client is already covered.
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
    // Kept for each client, because retargetSource() later checks new applications against the
    // chains of all clients, not just the one the pipeline was built for.
    hostChains_[client] = q.hostChain;
    if (rate == outputRate_ && channels == outputChannels_) {
        SPDLOG_INFO("CaptureEngine: client {} joined capture (consumers={})", client, consumers_.size());
    } else {
        SPDLOG_INFO(
            "CaptureEngine: client {} joined existing capture at a different format (requested={}Hz/{}ch, "
            "output={}Hz/{}ch, consumers={})",
            client, rate, channels, outputRate_, outputChannels_, consumers_.size());
    }
    // The reply describes the running capture. The client has to read the ring in this format,
    // even if it asked for another.
    ipc::StartCaptureReplyPayload ok{};
    ok.status = 0;
    ok.sampleRate = outputRate_;
    ok.channels = outputChannels_;
    ok.resampling = resamplerInUse_ ? 1 : 0;
    return ok;
}

// The joining client becomes the one the pipeline is built for, so its host is now left out. If
// the rebuild fails, the capture ends for all clients.
ipc::StartCaptureReplyPayload CaptureEngine::rebuildForFeedbackProtection(ClientHandle client,
                                                                          const Resolved& r) {
    const CaptureRequest& q = r.request;
    SPDLOG_INFO(
        "CaptureEngine: client {} ({}) joins a system capture that excludes no host - rebuilding the tap "
        "to exclude its host (Feedback Protection)",
        client, q.hostName.empty() ? std::string("unnamed host") : ipc::printable(q.hostName));
    // The input settings are copied now, because the stop inside rebuildFor() clears them. Only a
    // system mix gets here, so there are no chosen applications to carry over.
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

// Asks for the format the rings already have, so attached clients need not change theirs.
// startCapture() may still put the output device's rate in its place if that rate has changed
// since.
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

// Stops and starts the capture without losing its clients. Both collections are copied first,
// since doStop() clears them and the build then registers just the one client.
ipc::StartCaptureReplyPayload CaptureEngine::rebuildFor(ClientHandle client, const CaptureRequest& request) {
    const auto consumers = consumers_;
    const auto chains = hostChains_;
    // While this is set, teardownDeviceBranch() leaves the device ring's positions alone, both in
    // the stop and in the build. It has to be false again before the teardown on failure, which
    // does reset them.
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
        // emplace() does nothing when the key exists, and that is how the new chain of the rebuilt
        // client survives its old entry.
        hostChains_.emplace(c, chain);
    }
    return result;
}

// Expects that nothing is running and that rate and channels are in range. Each node is given its
// sink when it is made, so building goes from the rings towards the sources. Nodes are stored in
// members as they appear, so doStop() can take down a half-built pipeline, and running_ is set
// only after everything has started.
ipc::StartCaptureReplyPayload CaptureEngine::buildPipeline(ClientHandle client, const Resolved& r,
                                                           uint32_t rate, uint32_t channels) {
    const CaptureRequest& q = r.request;
    SPDLOG_INFO("CaptureEngine: startCapture (client={}, requested={}Hz/{}ch/{}bit)", client, rate, channels,
                q.bitsPerSample);

    // 2. A fresh plug-in ring for the new capture.
    SharedAudioBuffer::resetPositions(pluginRing_);
    // A code left by the previous pipeline would otherwise make the next tick() stop this capture.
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
        // An engine without an audio system can still be created and asked for its status. The
        // attempt to capture fails here, with the reason in the reply.
        if (auto* none = dynamic_cast<NoAudioSystem*>(&audio_)) {
            throw DeviceError("No audio system: " + none->reason(),
                              audio::code(audio::Errc::ServiceUnavailable));
        }
        // 8, 16, 24 and 32 bits pass; 0, 12 and 64 do not. Later block sizes depend on whole
        // bytes.
        if (q.bitsPerSample == 0 || q.bitsPerSample % 8 != 0 || q.bitsPerSample > 32) {
            throw FormatError("Unsupported session sample size of " + std::to_string(q.bitsPerSample) +
                              " bits");
        }

        // 4. The ring chain.
        pluginSink_ = std::make_shared<detail::SharedMemorySink>(pluginRing_);
        std::shared_ptr<IMediaSink> pluginSide = pluginSink_;
        // A six-channel request is captured as a two-channel session, and this sink widens each
        // frame to six channels just before the plug-in ring.
        if (channels > captureChannels) {
            if (!isFloat32(session)) {
                throw KestreluxError(kTextWiderNeedsFloat);
            }
            pluginSide = std::make_shared<detail::ChannelExpandSink>(pluginSink_, channels);
        }
        teardownDeviceBranch();
        std::shared_ptr<IMediaSink> head = pluginSide;
        if (auto deviceSide = buildDeviceBranch(session)) {
            // The tee sits before the widening, so the device branch gets the session's one or two
            // channels. Without a device branch the plug-in side is the head by itself.
            head = std::make_shared<detail::RingTee>(pluginSide, deviceSide, deviceRing_);
        }

        // 5 and 6.
        const bool anyLowGain =
            std::any_of(r.gains.begin(), r.gains.end(), [](float g) { return !(g >= 1.0f); });
        // startMixedAppSources() reads this during the build, when mixInput_ does not yet describe
        // the new session.
        mixingBuild_ = q.mixInput;

        // 7. Mixing an input in: the capture becomes the master stream 0 of the time-aligned mixer
        // and, on its way there, the echo canceller's far-end signal.
        if (q.mixInput) {
            if (!isFloat32(session)) {
                throw KestreluxError(kTextMixNeedsFloat);
            }
            // Stream 0 is the capture and stream 1 the input. Stream 0 sets the timing, and the
            // clock follower of the input branch takes its clock from this mixer.
            alignedMixer_ = std::make_shared<TimeAlignedMixerTransform>(head, std::vector<int32_t>{0, 1},
                                                                        session, audio_.clock());
            alignedMixer_->setMasterStream(0);
            // Five milliseconds in frames: 240 at 48000 Hz, and 221 at 44100 Hz, where 220.5 is
            // rounded up. The lower bound keeps a fade from having no frames.
            alignedMixer_->setFadeFrames(
                std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(rate * 5.0 / 1000.0))));
            alignedMixer_->setGain(1, inputGain_);
            setSourceErrorCallback(*alignedMixer_);
            alignedMixer_->start();
            // The input arrives through the canceller, which passes it on to the mixer as stream
            // 1. It has to exist before startMixedInputBranch() runs, since that branch ends here.
            echo_ = std::make_shared<EchoCancellerTransform>(alignedMixer_, session);
            echo_->setEnabled(echoCancellation_);
            echo_->start();
            head = std::make_shared<EchoCancellerTransform::Reference>(echo_, alignedMixer_);
        }

        // 8. The capture side.
        if (!q.inputMode && (!q.chosenApps || (r.pids.size() == 1 && !anyLowGain))) {
            // One application at gain 1.0 needs no mixer and comes here, as does the system mix.
            // One at 0.5 takes the branch below, because the application mixer is what applies
            // gains.
            startSingleSource(r, session, captureChannels, head);
        } else if (!q.inputMode) {
            // Several applications (or one at a lower gain) go through the application mixer.
            const AudioDescription captured =
                startMixedAppSources(r.pids, rate, captureChannels, session, head, r.gains);
            capturedRate_ = captured.sampleRate;
            capturedChannels_ = captured.channels;
        } else {
            const AudioDescription input = startInputSource(q.inputDeviceId, session, head);
            capturedRate_ = input.sampleRate;
            capturedChannels_ = input.channels;
        }
        // 9. The input mixed in.
        if (q.mixInput) {
            // Comes after the capture side and needs both echo_ and alignedMixer_ from step 7.
            startMixedInputBranch(q.inputDeviceId, session);
        }
    } catch (const PermissionError& e) {
        SPDLOG_ERROR("Permission denied: {}", e.what());
        // Denied permission has a status of its own. The other failures in this build share
        // PipelineError, and only the text tells them apart.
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
        // Stops whatever was built before the failure; doStop() checks each node, so it does not
        // matter how far the build got. An input error that openMic() published stays visible,
        // since the stop withdraws only the recording and reconnecting states.
        doStop();
        lastError_ = failure;
        return reply(status, failure);
    }

    // 10 and 11. The session.
    mixingBuild_ = false;
    running_ = true;
    // The session starts with this one client. After a rebuild, rebuildFor() adds the others
    // again.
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
    // The id is kept only while an input is in use; otherwise the session records an empty one.
    inputDeviceId_ = (q.inputMode || q.mixInput) ? q.inputDeviceId : std::string();
    chosenApps_ = q.chosenApps;
    chosenPids_ = r.pids;
    exitedPids_.clear();
    gains_.clear();
    for (std::size_t i = 0; i < r.pids.size(); ++i) {
        // Keyed by process id, so that retargetSource() can look up the gain in force whatever
        // order a new request lists the applications in.
        gains_[r.pids[i]] = r.gains[i];
    }
    // doStop() does not clear the builder's chain and name or the sample format fields; the next
    // build replaces them.
    builderChain_ = q.hostChain;
    builderHostName_ = q.hostName;
    bitsPerSample_ = q.bitsPerSample;
    sampleFormat_ = q.format;

    // 12. One chosen application captured by a single source gets its slot here.
    if (q.chosenApps && !appMixer_ && !r.pids.empty() && !useDeviceLoopback(env_)) {
        // The slot lets relaunchSearch() find this application again after it was closed. The
        // device's loopback gets none, because it records the whole device and has no application
        // to re-attach.
        ChosenSlot slot;
        slot.identity = exeIdentityOfPid(r.pids.front(), snapshot_);
        slot.pid = r.pids.front();
        // A negative index tells reattachChosenSlot() that there is no mixer and that a new source
        // feeds sourceNode_ directly.
        slot.mixerIndex = -1;
        slot.source = mainSource_;
        if (slot.identity.empty()) {
            SPDLOG_WARN(
                "ChosenApps: PID {} has no readable exe name; if it is closed and reopened it cannot be "
                "picked up again",
                slot.pid);
        }
        slots_.clear();
        slots_.push_back(std::move(slot));
        // A reopened application is asked for the same rate and channels as the first source.
        takeRate_ = rate;
        takeChannels_ = captureChannels;
    }

    // 13. The ring headers announce the format of what follows.
    SharedAudioBuffer::setFormat(pluginRing_, outputRate_, outputChannels_);
    // deviceSink_ is null when the session could not be converted for the device, and then nothing
    // is announced there.
    if (deviceSink_ && deviceRing_) {
        SharedAudioBuffer::setFormat(deviceRing_, kDeviceRate, kDeviceChannels);
    }

    // 14. An old input error disappears with a capture that has no input.
    if (!inputSource_ && inputState_ != InputState::Off) {
        publishInputStatus(InputState::Off, "");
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

// Opens the source, compares the format it really delivers with the session, puts a resampler
// between them if they differ, and only then starts it. A start before that would send audio to
// the head in the wrong format.
void CaptureEngine::startSingleSource(const Resolved& r, const AudioDescription& session,
                                      uint32_t captureChannels, const std::shared_ptr<IMediaSink>& head) {
    const CaptureRequest& q = r.request;
    std::shared_ptr<ICaptureSource> source;
    if (!useDeviceLoopback(env_)) {
        auto loopback = std::make_shared<ProcessLoopbackSource>(audio_, head);
        // For a system mix with no host to leave out, this process is the excluded target, so the
        // daemon's own output stays out of the recording.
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
                // Excluding the root covers the whole chain: for {300, 200, 100} the target is
                // 100, and 200 and 300 fall under its tree. A chain made only of zeros falls back
                // to this process.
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
    // Only a capture that serves as the aligned mixer's master stream is asked to fill gaps; one
    // that is recorded without an input is not.
    if (q.mixInput) {
        source->setGapFilling(true, true);
    }
    // Held from here on, so a failure below stops and releases it.
    mainSource_ = source;
    // Opening returns the format the device side delivers, which may differ from the one requested
    // above. It is also kept in takeCaptured_, so that a reopened application can be checked
    // against it.
    const AudioDescription captured = source->config("default");
    capturedRate_ = captured.sampleRate;
    capturedChannels_ = captured.channels;
    takeCaptured_ = captured;

    std::shared_ptr<IMediaSink> into = head;
    resamplerInUse_ = false;
    // With equal formats the source writes straight into the head. For a 48000 Hz source and a
    // 44100 Hz session, the resampler takes the head's place as the source's sink.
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
    // The node that the source feeds is remembered, so a source for a reopened application can be
    // connected at the same point and reuse the resampler.
    sourceNode_ = into;
}

std::shared_ptr<ICaptureSource>
CaptureEngine::makeDeviceLoopbackSource(const std::shared_ptr<IMediaSink>& head) {
    // The default render endpoint as a whole, also when one chosen application was asked for.
    return std::make_shared<SystemAudioSource>(audio_, head);
}

// A null result means that the capture goes on without the device ring, either because there is
// none or because the session cannot be converted. Trouble with the virtual device does not fail
// the clients' recording.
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
        // Stored only once it is configured and running, so a throw above leaves no half-made
        // resampler in the member.
        deviceResampler_ = resampler;
        SPDLOG_INFO("Device ring: converting {}Hz/{}ch/{}bit -> {}Hz/{}ch/{}bit", session.sampleRate,
                    session.channels, session.bitsPerSample, kDeviceRate, kDeviceChannels, 32);
        return deviceResampler_;
    } catch (const std::exception& e) {
        SPDLOG_WARN(
            "Device ring: cannot convert {}Hz/{}ch for Kestrelux Input ({}); the device stays silent for "
            "this session",
            session.sampleRate, session.channels, e.what());
        // The sink has to go as well: buildPipeline() takes a set deviceSink_ as the sign that the
        // device ring gets audio and announces a format for it.
        deviceResampler_.reset();
        deviceSink_.reset();
        return nullptr;
    }
}

void CaptureEngine::teardownDeviceBranch() {
    if (deviceResampler_) {
        // A stop that throws must not keep the callers from finishing their own stop or build.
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

// The capture runs until its last client leaves. Calling this for a client that is not attached
// also returns 0 and changes nothing for the others.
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
    // Any client may disconnect, including one that never captured, so those without a part in the
    // capture are passed over silently.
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

// Works on a full, partial or empty pipeline, since each step first checks that its node exists.
// The order follows the audio: the sources stop before the nodes they feed, and the plug-in ring
// is reset at the end, when nothing writes to it any more. lastError_ is left alone, so callers
// can set it before or after the stop.
void CaptureEngine::doStop() {
    // 1. Sources first, so nothing pushes into the nodes released below.
    stopInputSource();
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
        // An exception that escaped here would skip the rest of the stop and leave the later nodes
        // and the session record in place.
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
        // This resampler sits behind the application mixer, so it stops after the mixer can no
        // longer push audio into it.
        resampler_->stop();
        resampler_.reset();
    }
    // 4. The time-aligned mixer, with what it saw of the input.
    if (alignedMixer_) {
        // Corrections are counted in units of 100 ns, 10,000 to the millisecond, so 25,000 is 2.5
        // ms. They are read before the mixer is released.
        const double correctionMs = alignedMixer_->largestCorrection() / 10'000.0;
        const auto silent = alignedMixer_->inputsMarkedSilent();
        // Stream 1 is the input, so finding it in the list means that the microphone fell silent
        // at some point in the take.
        const bool micStalled = std::find(silent.begin(), silent.end(), 1) != silent.end();
        alignedMixer_->stop();
        SPDLOG_INFO("Input mix ended: largest alignment correction {:.2f} ms, mic {}", correctionMs,
                    micStalled ? "was silent for part of the take" : "delivered throughout");
        // The value goes out as a range: 2.5 ms becomes "1-10ms", and exactly 10 becomes
        // "10-50ms". The throttle tells events apart by their tag values, so raw figures would let
        // nearly every take through.
        const std::string correction = correctionMs <= 0   ? "0"
                                       : correctionMs < 1  ? "<1ms"
                                       : correctionMs < 10 ? "1-10ms"
                                       : correctionMs < 50 ? "10-50ms"
                                                           : ">50ms";
        inputFunnelEvent("funnel.capture.input_mix_ended",
                         {{"correction", correction}, {"mic_stalled", micStalled ? "1" : "0"}});
        alignedMixer_.reset();
    }
    // 5. The input branch's nodes.
    if (inputResampler_) {
        inputResampler_->stop();
        inputResampler_.reset();
    }
    if (inputToFloat_) {
        inputToFloat_->stop();
        inputToFloat_.reset();
    }
    follower_.reset();
    echo_.reset();
    inputAdapter_.reset();
    // 6. The input's state; an open error (states 3 to 6) stays published.
    mixInput_ = false;
    inputMode_ = false;
    inputDeviceId_.clear();
    inputFormat_ = {};
    inputFollowsDefault_ = false;
    outage_ = false;
    if (inputState_ == InputState::Recording || inputState_ == InputState::Reconnecting) {
        publishInputStatus(InputState::Off, "");
    }
    // Cleared after the state was published above, so the Off state still carries the name of the
    // device that was recording.
    inputDeviceName_.clear();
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
    slots_.clear();
    sourceNode_.reset();
    takeRate_ = 0;
    takeChannels_ = 0;
    takeCaptured_ = {};
    // 9.
    SharedAudioBuffer::resetPositions(pluginRing_);
    SPDLOG_INFO("Capture stopped, idle");
}

// Returns true only when the capture was stopped. False covers no capture, no real change and a
// successful rebuild, so it does not mean that nothing happened. Applications that have already
// exited are dropped from the selection rather than refused.
bool CaptureEngine::retargetSource(bool chosenApps, const std::vector<uint32_t>& pids,
                                   const std::vector<float>& gains, bool inputMode,
                                   const std::string& inputDeviceId, bool mixInput) {
    if (!running_) {
        return false;
    }
    // The same rule as in startCapture(), applied before the comparison below so that ignored
    // flags do not count as a change.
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

    // The kind of source is the same, so only a different set of applications or gains can call
    // for a rebuild. For an input or the system mix there is nothing more to compare.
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
                // Small differences within the tolerance do not interrupt the recording. Written
                // as a negated comparison, this also counts a NaN gain as a change.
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

    // startCapture() checks the selection only against the chain of the client it builds for. Here
    // every attached client is checked, because the new source will reach all of them.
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
        // A client with a chain is preferred because a rebuild for the system mix excludes the
        // host of the client it is built for.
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
    // Built before rebuildFor() stops the capture, as the stop clears the session's rate and
    // channels.
    CaptureRequest nested = sameSessionRequest(chain, builderHostName_);
    nested.chosenApps = chosenApps;
    // If every chosen application has exited, this list is empty; startCapture() then refuses it
    // and the capture ends.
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

// Meant to be called again and again while the engine lives. A returned notice means that the
// capture has just been stopped. Both cells are emptied even when nothing runs, so an old code
// cannot count against a later capture.
std::optional<EngineNotice> CaptureEngine::tick() {
    const uint32_t sourceError = sourceError_->exchange(0);
    const uint32_t inputError = inputError_->exchange(0);
    if (!running_) {
        return std::nullopt;
    }
    if (inputMode_ || mixInput_) {
        if (auto notice = superviseInput(inputError)) {
            return notice;
        }
        // An input recorded alone has no loopback source and no applications, so the checks below
        // do not apply to it.
        if (inputMode_) {
            return std::nullopt;
        }
    }
    // An error on the capture side ends the take at once, unlike a microphone error, which only
    // starts an outage and its retries.
    if (sourceError != 0) {
        SPDLOG_ERROR("Capture source reported error {}, stopping", sourceError);
        lastError_ = kTextSourceError;
        doStop();
        return EngineNotice{ipc::kNotificationDaemonEndedCapture, kTextSourceError};
    }
    if (chosenApps_ && !chosenPids_.empty()) {
        // The search comes first: a reopened application takes over its slot and process id here,
        // so the exit check no longer counts it as gone.
        relaunchSearch();
        return chosenAppsExitCheck();
    }
    return std::nullopt;
}

// The take ends only when all chosen applications are gone. With two chosen and one closed,
// recording goes on with the other and tick() looks here again next time.
std::optional<EngineNotice> CaptureEngine::chosenAppsExitCheck() {
    std::size_t gone = 0;
    for (uint32_t pid : chosenPids_) {
        if (processState_(pid) != ProcessState::NotRunning) {
            continue;
        }
        ++gone;
        // The set remembers which exits were logged, so a closed application is logged once and
        // not at each tick.
        if (exitedPids_.insert(pid).second) {
            SPDLOG_INFO("ChosenApps: PID {} exited mid-capture ({} of {} chosen app(s) now gone)", pid, gone,
                        chosenPids_.size());
        }
    }
    if (gone != chosenPids_.size()) {
        return std::nullopt;
    }
    SPDLOG_WARN("ChosenApps: every chosen app has exited - stopping the take");
    // The text is chosen before the stop, because doStop() empties chosenPids_.
    const std::string text = chosenPids_.size() == 1 ? kTextAppClosed : kTextAllAppsClosed;
    lastError_ = text;
    doStop();
    return EngineNotice{ipc::kNotificationDaemonEndedCapture, text};
}

// ---- Chosen applications --------------------------------------------------------------------

AudioDescription CaptureEngine::startMixedAppSources(const std::vector<uint32_t>& pids, uint32_t rate,
                                                     uint32_t channels, const AudioDescription& session,
                                                     const std::shared_ptr<IMediaSink>& sink,
                                                     const std::vector<float>& gains) {
    // 1. One source per application, each opened before anything starts.
    std::vector<std::shared_ptr<ProcessLoopbackSource>> sources;
    std::vector<float> sourceGains;
    AudioDescription captured;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        // The sources start without a sink, since the mixer can only be made once their common
        // format is known. None of them runs until they are all connected.
        auto source = std::make_shared<ProcessLoopbackSource>(audio_, nullptr);
        source->includeProcessTree = true;
        source->targetPid = pids[i];
        source->requestedSampleRate = rate;
        source->requestedChannels = channels;
        setSourceErrorCallback(*source);
        if (mixingBuild_) {
            source->setGapFilling(true, true);
        }
        const AudioDescription format = source->config("default");
        if (i == 0) {
            captured = format;
        } else if (!sameStreamFormat(format, captured)) {
            SPDLOG_ERROR("{} (PID {} delivers {}Hz/{}ch, PID {} {}Hz/{}ch)", kTextMixedFormats, pids[0],
                         captured.sampleRate, captured.channels, pids[i], format.sampleRate, format.channels);
            // The application mixer is given one format for all its inputs, so a single source
            // that differs fails the whole start. Nothing has been started at this point.
            throw KestreluxError(kTextMixedFormats);
        }
        SPDLOG_INFO("ChosenApps: client {} of {} ready for PID {}", i + 1, pids.size(), pids[i]);
        sources.push_back(std::move(source));
        sourceGains.push_back(i < gains.size() ? gains[i] : 1.0f);
    }

    // 2. One resampler behind the mixer when the applications deliver another format.
    std::shared_ptr<IMediaSink> mixSink = sink;
    resamplerInUse_ = false;
    // Converting behind the mixer takes one resampler for the whole mix instead of one for each
    // application.
    if (!sameStreamFormat(captured, session)) {
        SPDLOG_INFO("Resampling (mixed): {}Hz/{}ch → {}Hz/{}ch", captured.sampleRate, captured.channels,
                    session.sampleRate, session.channels);
        resampler_ = std::make_shared<ResamplerTransform>(sink);
        resampler_->config(MediaFormat{kMediaKindPcm, captured}, MediaFormat{kMediaKindPcm, session});
        resampler_->reanchorOnDrift.store(mixingBuild_);
        resampler_->start();
        mixSink = resampler_;
        resamplerInUse_ = true;
    }

    // 3. The application mixer.
    std::vector<uint32_t> ids(sources.size());
    // The inputs are numbered 0, 1, 2 in the order of the applications. Each slot keeps its
    // number, so a reopened application returns to the same input with the same gain.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = static_cast<uint32_t>(i);
    }
    appMixer_ = std::make_shared<AudioMixerTransform>(mixSink, ids, captured, sourceGains);
    setSourceErrorCallback(*appMixer_);
    // Started before any source, so it is running when the first audio arrives.
    appMixer_->start();

    // 4 and 5. The slots, each with its way into the mixer.
    slots_.clear();
    takeRate_ = rate;
    takeChannels_ = channels;
    takeCaptured_ = captured;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Slot and input share this cell. Both begin at generation 0, so the first source is let
        // through; reattachChosenSlot() raises the number to switch to a new one.
        auto cell = std::make_shared<std::atomic<uint64_t>>(0);
        auto input =
            std::make_shared<detail::MixerInput>(appMixer_, static_cast<uint32_t>(i), pids[i], cell, 0);
        mixerInputs_.push_back(input);
        sources[i]->setSink(input);
        ChosenSlot slot;
        slot.identity = exeIdentityOfPid(pids[i], snapshot_);
        slot.pid = pids[i];
        slot.mixerIndex = static_cast<int32_t>(i);
        slot.source = sources[i];
        slot.mixerInput = input;
        slot.generationCell = cell;
        if (slot.identity.empty()) {
            SPDLOG_WARN(
                "ChosenApps: PID {} has no readable exe name; if it is closed and reopened it cannot be "
                "picked up again",
                pids[i]);
        }
        slots_.push_back(std::move(slot));
    }

    // 7 before 6: the engine holds every source before the first starts, so a failed start stops them all.
    mainSource_ = sources.front();
    for (std::size_t i = 1; i < sources.size(); ++i) {
        extraSources_.push_back(sources[i]);
    }
    for (auto& source : sources) {
        source->start();
    }
    SPDLOG_INFO("ChosenApps: mixing {} app(s) at {}Hz/{}ch", sources.size(), captured.sampleRate,
                captured.channels);
    return captured;
}

// Returns false when the application cannot take its place again. The slot then keeps the old
// process id, so relaunchSearch() tries again after the next interval. Its fields change only once
// the new source has started.
bool CaptureEngine::reattachChosenSlot(ChosenSlot& slot, uint32_t newPid) {
    auto source = std::make_shared<ProcessLoopbackSource>(audio_, nullptr);
    source->includeProcessTree = true;
    source->targetPid = newPid;
    source->requestedSampleRate = takeRate_;
    source->requestedChannels = takeChannels_;
    setSourceErrorCallback(*source);
    // mixInput_ describes the running session, while mixingBuild_ is set only during a build.
    if (mixInput_) {
        source->setGapFilling(true, true);
    }
    AudioDescription format;
    try {
        format = source->config("default");
    } catch (const std::exception& e) {
        SPDLOG_WARN("ChosenApps: could not open the relaunched '{}' (PID {}): {}",
                    ipc::printable(slot.identity), newPid, e.what());
        return false;
    }
    // The nodes behind this source were set up for the take's format and stay in place, so a
    // source with another format cannot be connected to them.
    if (!sameStreamFormat(format, takeCaptured_)) {
        SPDLOG_WARN(
            "ChosenApps: the relaunched '{}' (PID {}) opened at {}Hz/{}ch but the take is {}Hz/{}ch - not "
            "re-attaching",
            ipc::printable(slot.identity), newPid, format.sampleRate, format.channels,
            takeCaptured_.sampleRate, takeCaptured_.channels);
        return false;
    }
    const std::shared_ptr<ICaptureSource> old = slot.source;
    try {
        if (slot.mixerIndex < 0) {
            if (!sourceNode_) {
                return false;
            }
            // Without a mixer there is no generation to tell two sources apart, so the old one is
            // stopped before the new one starts.
            source->setSink(sourceNode_);
            if (old) {
                old->stop();
            }
            source->start();
        } else {
            if (!appMixer_ || !slot.generationCell) {
                return false;
            }
            // The new input is let through only once the cell holds its generation; the old source
            // stops only after that, so the stream is never fed by both.
            const uint64_t generation = slot.generation + 1;
            auto input = std::make_shared<detail::MixerInput>(
                appMixer_, static_cast<uint32_t>(slot.mixerIndex), newPid, slot.generationCell, generation);
            source->setSink(input);
            // Started before the cell changes: if this throws, the cell still holds the old
            // generation and the mixer's state is untouched. For the first reopening the cell goes
            // from 0 to 1.
            source->start();
            slot.generationCell->store(generation, std::memory_order_release);
            if (old) {
                old->stop();
            }
            // The earlier input stays in the list too, and doStop() closes them all.
            mixerInputs_.push_back(input);
            slot.mixerInput = input;
            slot.generation = generation;
        }
    } catch (const std::exception& e) {
        SPDLOG_WARN("ChosenApps: could not start the relaunched '{}' (PID {}): {}",
                    ipc::printable(slot.identity), newPid, e.what());
        return false;
    }
    // The engine's source list holds the running source, so a stop stops it.
    if (mainSource_ == old) {
        mainSource_ = source;
    } else {
        std::replace(extraSources_.begin(), extraSources_.end(), old,
                     std::shared_ptr<ICaptureSource>(source));
    }
    // The records move from the old id to the new one. If 200 comes back as 350, chosenPids_
    // changes from {100, 200} to {100, 350}, so a client asking for 100 and 350 may join and the
    // exit check watches the right process.
    const uint32_t oldPid = slot.pid;
    slot.source = source;
    slot.pid = newPid;
    const auto at = std::find(chosenPids_.begin(), chosenPids_.end(), oldPid);
    if (at != chosenPids_.end()) {
        *at = newPid;
    }
    exitedPids_.erase(oldPid);
    if (const auto g = gains_.find(oldPid); g != gains_.end()) {
        // The gain is copied before the entry is erased, since the iterator is no longer valid
        // afterwards.
        const float gain = g->second;
        gains_.erase(g);
        gains_[newPid] = gain;
    }
    SPDLOG_INFO("ChosenApps: '{}' was reopened - re-attached at PID {} on input {}",
                ipc::printable(slot.identity), newPid, slot.mixerIndex);
    return true;
}

void CaptureEngine::relaunchSearch() {
    if (slots_.empty()) {
        return;
    }
    const int64_t now = clock_.nowMs();
    // These ids, including those of closed applications, are skipped in the search, so a process
    // that already belongs to a slot is not picked for another one.
    auto currentPids = [this] {
        std::vector<uint32_t> ids;
        for (const auto& s : slots_) {
            ids.push_back(s.pid);
        }
        return ids;
    };
    std::vector<uint32_t> current = currentPids();
    for (auto& slot : slots_) {
        // Searched for only when the process is gone, its name is known and the slot's interval
        // has passed, as each search reads the whole process table.
        if (processState_(slot.pid) != ProcessState::NotRunning || slot.identity.empty() ||
            now < slot.nextCheckMs) {
            continue;
        }
        // Set before the search, so a failed attempt also waits for the full interval.
        slot.nextCheckMs = now + kRelaunchCheckMs;
        const uint32_t found = findLivePidForIdentity(slot.identity, current, snapshot_, processState_);
        if (found != 0 && found != slot.pid && reattachChosenSlot(slot, found)) {
            // Two slots may share one executable name. Without this refresh, the second could take
            // the process that was just given to the first.
            current = currentPids();
        }
    }
}

// ---- The input branch -----------------------------------------------------------------------

void CaptureEngine::publishInputStatus(InputState state, std::string_view text) {
    inputState_ = state;
    // The fallback flag comes from the stored source, so a new microphone has to be recorded in
    // inputSource_ before the Recording state is published.
    const bool fellBack = state == InputState::Recording && inputSource_ && inputSource_->fellBackToDefault();
    statusBlock_->publish(state, inputDeviceName_, fellBack, text);
}

// Called through the microphone's level callback; it touches only the status block and none of the
// session fields.
void CaptureEngine::onInputLevel(float peak) {
    statusBlock_->setLevel(peak);
}

void CaptureEngine::inputFunnelEvent(const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& tags) {
    std::string discriminator;
    // The tag values form the throttle key: mode "mix" with outage "1-5s" gives "mix|1-5s|". A
    // different value has its own hourly limit.
    for (const auto& [key, value] : tags) {
        discriminator += value + "|";
    }
    sentry::captureFunnelEventThrottled(name, tags, discriminator, kFunnelIntervalSeconds, clock_);
}

// Returns a microphone that is open but not started and has no sink yet; the caller connects and
// starts it. Failures are published as an input state and thrown on, mostly with a text meant for
// the user, and the caller decides whether they end the take.
std::shared_ptr<MicrophoneSourceWasapi> CaptureEngine::openMic(const std::string& deviceId) {
    auto mic = std::make_shared<MicrophoneSourceWasapi>(audio_, nullptr);
    // The microphone has its own error cell because its errors lead to a reopen, while an error in
    // sourceError_ ends the capture.
    mic->setErrorCallback(storeInto(inputError_));
    mic->levelCallback = [this](float peak) { onInputLevel(peak); };
    // A reopen during an outage is quiet: the outage already shows, and each retry would repeat it.
    const bool quiet = outage_;
    try {
        mic->config(deviceId.empty() ? std::string("default") : deviceId);
    } catch (const PermissionError&) {
        if (!quiet) {
            publishInputStatus(InputState::AccessDenied, "");
            inputFunnelEvent("funnel.capture.input_failed", {{"reason", "denied"}});
        }
        throw PermissionError(kTextMicDenied);
    } catch (const NoValidDeviceError&) {
        if (!quiet) {
            publishInputStatus(InputState::NoDevice, "");
            inputFunnelEvent("funnel.capture.input_failed", {{"reason", "no_device"}});
        }
        throw DeviceError(kTextNoMic, 0);
    } catch (const DeviceError& e) {
        // A device held by another program gets its own state and text. Other device errors keep
        // their own message and are passed on unchanged.
        if (e.code() == audio::code(audio::Errc::DeviceInUse)) {
            if (!quiet) {
                publishInputStatus(InputState::InUse, "");
                inputFunnelEvent("funnel.capture.input_failed", {{"reason", "in_use"}});
            }
            throw DeviceError(kTextMicInUse, e.code());
        }
        if (!quiet) {
            publishInputStatus(InputState::Error, e.what());
            // "0x", eight hex digits and the terminator need 11 of these 16 bytes.
            char hr[16];
            std::snprintf(hr, sizeof hr, "0x%08x", e.code());
            inputFunnelEvent("funnel.capture.input_failed", {{"reason", "other"}, {"hr", hr}});
        }
        throw;
    }
    return mic;
}

// Fills in what a new take knows about its input. Called before the microphone starts, so doStop()
// can reach it if the start fails.
void CaptureEngine::recordInputSource(const std::shared_ptr<MicrophoneSourceWasapi>& mic) {
    inputSource_ = mic;
    inputFormat_ = mic->captureFormat();
    inputFollowsDefault_ = mic->trackingDefault();
    inputDeviceName_ = mic->deviceName();
    outage_ = false;
}

// The device name stays, because the reconnecting state still shows which device is missing.
void CaptureEngine::stopInputSource() {
    if (inputSource_) {
        inputSource_->stop();
        inputSource_.reset();
    }
}

// Audio runs from the microphone through the channel adapter and the resampler into the sink. The
// nodes are started and connected before the microphone, so its first audio finds them ready.
AudioDescription CaptureEngine::startInputSource(const std::string& deviceId, const AudioDescription& session,
                                                 const std::shared_ptr<IMediaSink>& sink) {
    auto mic = openMic(deviceId);
    const AudioDescription input = mic->captureFormat();
    const AudioDescription converted = adaptedInputFormat(input);

    resampler_ = std::make_shared<ResamplerTransform>(sink);
    resampler_->config(MediaFormat{kMediaKindPcm, converted}, MediaFormat{kMediaKindPcm, session});
    resampler_->start();
    inputAdapter_ = std::make_shared<InputChannelAdapter>(resampler_, input, -1);
    mic->setSink(inputAdapter_);
    // The resampler is in the path even when both formats agree. This flag reports only whether it
    // has something to convert.
    resamplerInUse_ = !sameStreamFormat(converted, session);

    // Emptied before the start and not after it, so that an error from the new microphone's first
    // moments is not lost.
    inputError_->store(0);
    recordInputSource(mic); // held before it starts, so a failed start is stopped with the rest
    mic->start();
    publishInputStatus(InputState::Recording, "");
    inputFunnelEvent("funnel.capture.input_started", {{"mode", "input"},
                                                      {"kind", mic->deviceKind()},
                                                      {"rate", std::to_string(input.sampleRate)},
                                                      {"follows_default", inputFollowsDefault_ ? "1" : "0"},
                                                      {"fell_back", mic->fellBackToDefault() ? "1" : "0"}});
    SPDLOG_INFO("Input: recording {} ({}Hz/{}ch -> {}Hz/{}ch){}{}", inputDeviceName_, input.sampleRate,
                input.channels, session.sampleRate, session.channels,
                inputFollowsDefault_ ? ", following the default input" : "",
                mic->fellBackToDefault() ? " - the chosen input is not available, using the default" : "");
    return input;
}

// Audio runs from the microphone through the channel adapter, a float converter if needed, the
// clock follower, the resampler and the echo canceller into stream 1 of the mixer. echo_ and
// alignedMixer_ must already exist. The nodes are made in reverse order, as each one needs its
// sink.
void CaptureEngine::startMixedInputBranch(const std::string& deviceId, const AudioDescription& session) {
    auto mic = openMic(deviceId);
    const AudioDescription input = mic->captureFormat();
    AudioDescription converted = adaptedInputFormat(input);

    // The clock follower works on 32-bit float only: an integer microphone is made float first.
    const AudioDescription adapted = converted;
    const bool integerInput = !isFloat32(converted);
    if (integerInput) {
        // From the follower on, the branch carries float stereo at the microphone's own rate. The
        // rate changes later, in inputResampler_, and adapted keeps the integer format that the
        // converter has to read.
        converted = AudioDescription::float32(input.sampleRate, 2);
    }
    inputResampler_ = std::make_shared<ResamplerTransform>(echo_);
    inputResampler_->config(MediaFormat{kMediaKindPcm, converted}, MediaFormat{kMediaKindPcm, session});
    inputResampler_->reanchorOnDrift.store(true);
    inputResampler_->start();

    follower_ = std::make_shared<ClockFollowerTransform>(inputResampler_, converted);
    // The follower takes its clock from the mixer's master stream, which ties the microphone's
    // timing to the capture.
    follower_->setClock(masterOffsetClock(alignedMixer_));
    if (inputOffsetMs_ != 0) {
        // The offset is passed in units of 100 ns: 12.5 ms becomes 125,000, and a negative setting
        // stays negative.
        follower_->setOffset(std::llround(inputOffsetMs_ * 10'000.0));
        SPDLOG_INFO("Input: moved {:+.1f} ms by the user's setting", inputOffsetMs_);
    }
    follower_->start();
    std::shared_ptr<IMediaSink> adapterSink = follower_;
    if (integerInput) {
        inputToFloat_ = std::make_shared<ResamplerTransform>(follower_);
        inputToFloat_->config(MediaFormat{kMediaKindPcm, adapted}, MediaFormat{kMediaKindPcm, converted});
        inputToFloat_->start();
        adapterSink = inputToFloat_;
    }
    inputAdapter_ = std::make_shared<InputChannelAdapter>(adapterSink, input, 1);
    mic->setSink(inputAdapter_);

    // The same order as in startInputSource(): empty the cell, record the source, then start it.
    inputError_->store(0);
    recordInputSource(mic);
    mic->start();
    publishInputStatus(InputState::Recording, "");
    inputFunnelEvent("funnel.capture.input_started", {{"mode", "mix"},
                                                      {"kind", mic->deviceKind()},
                                                      {"rate", std::to_string(input.sampleRate)},
                                                      {"follows_default", inputFollowsDefault_ ? "1" : "0"},
                                                      {"fell_back", mic->fellBackToDefault() ? "1" : "0"},
                                                      {"aec", echoCancellation_ ? "on" : "off"},
                                                      {"offset", inputOffsetMs_ != 0 ? "1" : "0"}});
    SPDLOG_INFO("Input: mixing {} ({}Hz/{}ch) into the take{}{}; level {:.1f} dB, echo cancellation {}",
                inputDeviceName_, input.sampleRate, input.channels,
                inputFollowsDefault_ ? ", following the default input" : "",
                mic->fellBackToDefault() ? " - the chosen input is not available, using the default" : "",
                gainDb(inputGain_), echoCancellation_ ? "on" : "off");
}

// Tries once to bring the microphone back and returns true only when it is running again. The
// nodes behind the adapter stay in place throughout, so a failed attempt costs nothing and
// superviseInput() can call this again.
bool CaptureEngine::rebindInput() {
    // An empty id asks for the current default, so a take that follows the default moves to
    // whichever device is the default now.
    const std::string id = inputFollowsDefault_ ? std::string() : inputDeviceId_;
    if (!id.empty()) {
        // The list is read first, so a chosen device that is still unplugged is noticed without
        // opening anything.
        const auto devices = listInputDevices(audio_, false);
        if (std::none_of(devices.begin(), devices.end(),
                         [&](const InputDeviceEntry& d) { return d.id == id; })) {
            return false;
        }
    }
    std::shared_ptr<MicrophoneSourceWasapi> mic;
    try {
        mic = openMic(id);
    } catch (const std::exception& e) {
        SPDLOG_INFO("Input: not available yet ({})", e.what());
        return false;
    }
    if (!id.empty() && mic->fellBackToDefault()) {
        return false; // the chosen device is not back yet
    }
    if (!inputAdapter_) {
        return false;
    }
    const AudioDescription format = mic->captureFormat();
    // A device may come back with another format. Only the adapter is set up again, and what it
    // hands on continues to suit the nodes behind it.
    if (!sameStreamFormat(format, inputFormat_)) {
        if (!inputAdapter_->reconfigureInput(MediaFormat{kMediaKindPcm, format})) {
            SPDLOG_WARN("Input: cannot convert {}Hz/{}ch from {} for this take", format.sampleRate,
                        format.channels, mic->deviceName());
            return false;
        }
        // Updated together with the adapter, even if the start below fails, so the next attempt
        // compares with what the adapter now expects.
        inputFormat_ = format;
    }
    mic->setSink(inputAdapter_);
    inputError_->store(0);
    try {
        mic->start();
    } catch (const std::exception& e) {
        SPDLOG_INFO("Input: not available yet ({})", e.what());
        return false;
    }
    // Stored only after a successful start. inputFollowsDefault_ is left as it was, so the take
    // keeps following the default or waiting for its chosen device; superviseInput() clears the
    // outage.
    inputSource_ = mic;
    inputDeviceName_ = mic->deviceName();
    publishInputStatus(InputState::Recording, "");
    return true;
}

// Moves the input between recording and outage. An error stops the microphone and begins the
// outage, later ticks try to reopen it with growing pauses, and a success ends it. Only an input
// recorded alone can end the take here, which is when a notice is returned.
std::optional<EngineNotice> CaptureEngine::superviseInput(uint32_t inputError) {
    const int64_t now = clock_.nowMs();
    // 1. The test fault switch.
    if (testFaultMs_ > 0 && !outage_) {
        // Zero means that no fault is scheduled yet, so the first call only sets the time. With
        // 5000 ms and a clock at 1000, the first fault comes at the first tick from 6000 on.
        if (nextTestFaultMs_ == 0) {
            nextTestFaultMs_ = now + testFaultMs_;
        } else if (now >= nextTestFaultMs_) {
            nextTestFaultMs_ = now + testFaultMs_;
            inputError = kTestFaultCode;
            SPDLOG_WARN("Input: TEST fault injected (KESTRELUX_TEST_INPUT_FAULT_MS)");
        }
    }
    // 2. An outage begins; a code that arrives during one is ignored.
    if (inputError != 0 && !outage_) {
        SPDLOG_WARN("Input: the microphone reported {} - reopening it", inputError);
        stopInputSource();
        outage_ = true;
        inputState_ = InputState::Reconnecting;
        statusBlock_->publish(InputState::Reconnecting, inputDeviceName_, false, "");
        outageStartMs_ = now;
        // Nothing is reopened in this tick; the first attempt comes after the initial delay.
        retryDelayMs_ = kFirstRetryMs;
        nextRetryMs_ = now + retryDelayMs_;
        return std::nullopt;
    }
    // 3. Retries.
    if (!outage_ || now < nextRetryMs_) {
        return std::nullopt;
    }
    if (rebindInput()) {
        // Measured from the tick that noticed the error, and sent as a range: 4200 ms counts as
        // "1-5s".
        const int64_t away = now - outageStartMs_;
        SPDLOG_INFO("Input: recording from {} again after {} ms", inputDeviceName_, away);
        const std::string bucket = away < 1000    ? "<1s"
                                   : away < 5000  ? "1-5s"
                                   : away < 30000 ? "5-30s"
                                                  : ">30s";
        inputFunnelEvent("funnel.capture.input_reconnected",
                         {{"mode", inputMode_ ? "input" : "mix"}, {"outage", bucket}});
        outage_ = false;
        return std::nullopt;
    }
    // With nothing but the missing microphone to record, the take ends after this time. A mix
    // still has its capture, so there the retries go on for as long as it runs.
    if (inputMode_ && now - outageStartMs_ >= kInputOnlyGiveUpMs) {
        SPDLOG_WARN("Input: no microphone for {} ms - stopping the take", now - outageStartMs_);
        inputFunnelEvent("funnel.capture.input_lost", {{"mode", "input"}});
        lastError_ = kTextMicLost;
        doStop();
        // Published after the stop, because doStop() turns the reconnecting state into Off and
        // would overwrite this one.
        inputState_ = InputState::NoDevice;
        statusBlock_->publish(InputState::NoDevice, "", false, "");
        return EngineNotice{ipc::kNotificationDaemonEndedCapture, kTextMicLost};
    }
    // The pause doubles after each failure, so a first delay d is followed by 2d and 4d until the
    // maximum is reached.
    retryDelayMs_ = std::min(2 * retryDelayMs_, kMaxRetryMs);
    nextRetryMs_ = now + retryDelayMs_;
    return std::nullopt;
}

// ---- Live input settings --------------------------------------------------------------------

bool CaptureEngine::setInputGain(float gain) {
    // Stored even when no mix is running, and buildPipeline() applies it to the next one. The
    // result tells only whether a running mix was changed.
    inputGain_ = gain;
    if (alignedMixer_) {
        alignedMixer_->setGain(1, gain);
        return true;
    }
    return false;
}

// True means that a running input branch was moved at once. False means that the value is
// unchanged or is kept for the next branch.
bool CaptureEngine::setInputOffsetMs(float offsetMs) {
    if (static_cast<double>(offsetMs) == inputOffsetMs_) {
        return false;
    }
    inputOffsetMs_ = offsetMs;
    if (follower_) {
        follower_->setOffset(std::llround(inputOffsetMs_ * 10'000.0));
        return true;
    }
    return false;
}

// Follows the same rule as the offset: an unchanged value returns false, and a new one is stored
// whether or not a mix is running.
bool CaptureEngine::setEchoCancellation(bool enabled) {
    if (enabled == echoCancellation_) {
        return false;
    }
    echoCancellation_ = enabled;
    // Applied only where a running mix has a canceller to switch; otherwise kept for the next one.
    if (echo_) {
        echo_->setEnabled(enabled);
        return true;
    }
    return false;
}

} // namespace kestrelux
