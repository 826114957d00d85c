/*
 * Runs one capture shared by several clients: the first request builds a pipeline, later requests
 * for the same source join it, and it is torn down when the last consumer leaves. startCapture()
 * normalizes and checks a request before it builds or joins. Changing the source, or excluding a
 * joiner's host, means stopping and building again through rebuildFor(), which carries the
 * consumers across. tick() does the supervision: it collects errors left by the sources, continues
 * a pending resume and ends the take once the chosen applications have exited. consumers_,
 * hostChains_ and paces_ are keyed by client and have to be updated together.
 */
#include "daemon/engine/CaptureEngine.h"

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
#include "daemon/engine/CaptureEngineParts.h"
#include "daemon/engine/NoAudioSystem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrelux::daemon {

using namespace engine;

// ---- Free helpers ---------------------------------------------------------------------------

bool useDeviceLoopback(const os::EnvLookup& env) {
    const auto v = env(kUseDeviceLoopbackVariable);
    // Only the exact text "1" turns this on; an unset variable, "true" or "01" leaves it off.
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
        // Kept apart from NotRunning, because callers treat only NotRunning as gone. A process
        // that cannot be queried is therefore still captured.
        break;
    }
    return ProcessState::Unknown;
}

uint32_t defaultOutputSampleRate(audio::IAudioSystem& audio) {
    // Read from the audio layer's device list, not by opening a stream on the device: status
    // requests of many clients would otherwise each cost the audio server a stream.
    try {
        const auto format = audio.defaultRenderMixFormat();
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
    for (char& c : id) {
        // Folds ASCII letters alone, so the result does not depend on the locale and other bytes
        // pass through unchanged: "Player.EXE" becomes "player.exe".
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return id;
}

std::string exeIdentityOfPid(uint32_t pid, const ProcessSnapshot& snapshot) {
    // An empty result means the process could not be identified. findLivePidForIdentity() turns
    // down an empty identity, so a failed lookup does not match some unrelated process.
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
    // Collected in full before choosing, because telling a root from a child needs the whole set
    // of matches. Without a state lookup, table entries count as live.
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
    for (const auto& [pid, parent] : candidates) {
        // With candidates 200 (parent 100) and 210 (parent 200), 200 is returned: its parent is
        // not among the matches, while the parent of 210 is.
        const bool parentIsCandidate = std::any_of(candidates.begin(), candidates.end(),
                                                   [p = parent](const auto& c) { return c.first == p; });
        if (!parentIsCandidate) {
            return pid; // the root of the relaunched application's tree
        }
    }
    // Reached when the parent of each candidate is itself a candidate, as in a cycle of ids; the
    // first one listed is taken.
    return candidates.front().first;
}

int64_t parseTestInputFaultMs(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > 31) {
        return 0;
    }
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
    // The whole text has to be a positive number: "500" gives 500, while "500ms", " 500", "-5" and
    // a value too large for 64 bits give 0, which means no test faults.
    if (ec != std::errc() || end != value->data() + value->size() || ms <= 0) {
        return 0;
    }
    return ms;
}

std::optional<uint32_t> hostChainRoot(const std::vector<uint32_t>& chain) {
    // Searched from the back because the root stands last. Zero entries are skipped, so {300, 200,
    // 0} gives 200; an empty chain or one of zeros gives no root.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (*it != 0) {
            return *it;
        }
    }
    return std::nullopt;
}

// ---- Engine ---------------------------------------------------------------------------------

CaptureEngine::CaptureEngine(void* pluginRing, void* deviceRing, audio::IAudioSystem& audio,
                             const os::IClock& clock, os::EnvLookup env,
                             ProcessStateLookup processStateLookup, ProcessSnapshot snapshot)
    : pluginRing_(pluginRing), deviceRing_(deviceRing), audio_(audio), clock_(clock), env_(std::move(env)),
      processState_(std::move(processStateLookup)), snapshot_(std::move(snapshot)) {
    // Uses the member env_, since the constructor parameter has already been moved from.
    statusBlock_ = ring::InputStatusBlock::create(identity::ObjectSecurity(env_), clock_);
    statusBlock_->setFlags(ring::kInputStatusFlagEchoCancellation);
    testFaultMs_ = parseTestInputFaultMs(env_(kTestInputFaultVariable));
    if (testFaultMs_ > 0) {
        SPDLOG_WARN("Input: TEST faults every {} ms while an input records ({})", testFaultMs_,
                    kTestInputFaultVariable);
    }
}

CaptureEngine::~CaptureEngine() {
    if (running_) {
        // Comes before the status block is released, because tearing down the input branch may
        // still publish a state.
        doStop();
    }
    statusBlock_.reset(); // writes the final state 0
}

void CaptureEngine::setSourceErrorCallback(dsp::IMediaFilter& node) {
    // The callback may run on a capture thread, which cannot join itself by stopping its source.
    // The error is left in sourceError_ for tick() to act on.
    node.setErrorCallback(storeInto(sourceError_));
}

uint32_t CaptureEngine::defaultOutputSampleRate() const {
    // Without an audio system, or while it does not answer (no audio server yet), there is no device
    // to ask (and no warning to log at every status poll).
    if (dynamic_cast<NoAudioSystem*>(&audio_) || !audio_.statusMessage().empty()) {
        return 0;
    }
    // The qualifier selects the free function; inside the class the member of the same name would
    // hide it.
    return daemon::defaultOutputSampleRate(audio_);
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
    // The checks up to the build or join change no session state, so a refused request leaves a
    // running capture as it was.
    const Resolved r = resolveRequest(request);
    if (auto refusal = refuseUncapturableApps(r)) {
        return *refusal;
    }
    const uint32_t rate = captureRate(r.request);
    const uint32_t channels = request.channels == 0 ? 2 : request.channels;
    if (auto refusal = refuseFormatOutOfRange(client, rate, channels)) {
        return *refusal;
    }
    auto result =
        running_ ? joinOrRefuse(client, r, rate, channels) : buildPipeline(client, r, rate, channels);
    if (!rebuilding_) { // a rebuild keeps every consumer's pace and asks once it is done
        // A client that was turned away and is not a consumer gets no pace entry, so it cannot
        // influence the packet period.
        if (consumers_.count(client) != 0) {
            paces_[client] = request.pace;
        }
        applyPacketPeriod();
    }
    return result;
}

CaptureEngine::Resolved CaptureEngine::resolveRequest(const CaptureRequest& request) {
    Resolved r;
    r.request = request;
    // Input mode overrides the other two flags, so a request that sets all three records the input
    // device alone. Later comparisons with the running capture rely on this normalized form.
    if (r.request.inputMode) {
        r.request.chosenApps = false;
        r.request.mixInput = false;
    }
    if (r.request.chosenApps) {
        // The same application named twice is one application (as the join compares them).
        mergeDuplicates(request.appPids, request.appGains, r.pids, r.gains);
    }
    return r;
}

std::optional<ipc::StartCaptureReplyPayload> CaptureEngine::refuseUncapturableApps(const Resolved& r) const {
    if (!r.request.chosenApps) {
        return std::nullopt;
    }
    if (r.pids.empty()) {
        SPDLOG_ERROR("ChosenApps: no applications resolved - refusing to capture (a system-wide recording is "
                     "not what was asked for)");
        return reply(ipc::toU32(ipc::CaptureStatus::InvalidRequest), ipc::kRefusedNoAppsRunning);
    }
    // Runs over the whole list before the host chain check, so an application that has exited is
    // reported as gone even if another one would cause feedback.
    for (uint32_t pid : r.pids) {
        const ProcessState state = processState_(pid);
        if (state == ProcessState::NotRunning) {
            SPDLOG_ERROR("ChosenApps: PID {} is not running - refusing (process loopback would accept it and "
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
        // The host chain is this client's own. Chains of other attached clients are not compared
        // here; retargetSource() checks those itself.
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
    return std::nullopt;
}

uint32_t CaptureEngine::captureRate(const CaptureRequest& request) const {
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
    // A request for 44100 on a 48000 Hz device is captured at 48000 unless the override variable
    // is "1". Input mode keeps the requested rate, and so does an unknown device rate (0).
    if (!request.inputMode && !captureAtRequestedRate(env_)) {
        const uint32_t device = defaultOutputSampleRate();
        if (device > 0 && device != rate) {
            SPDLOG_INFO(
                "CaptureEngine: client asked for {} Hz; capturing at the device's {} Hz and leaving the "
                "conversion to the client",
                rate, device);
            rate = device;
        }
    }
    return rate;
}

std::optional<ipc::StartCaptureReplyPayload>
CaptureEngine::refuseFormatOutOfRange(ClientHandle client, uint32_t rate, uint32_t channels) const {
    // Both come from outside: nothing is sized with a value out of range.
    auto refuse = [&](const char* what, uint32_t value, const char* valueUnit, uint32_t lo, uint32_t hi,
                      const char* rangeUnit) {
        const std::string text = std::string("Unsupported ") + what + " " + std::to_string(value) +
                                 valueUnit + " (" + std::to_string(lo) + " to " + std::to_string(hi) +
                                 rangeUnit + " are supported).";
        SPDLOG_ERROR("CaptureEngine: client {} refused: {}", client, text);
        return reply(ipc::toU32(ipc::CaptureStatus::InvalidFormat), text);
    };
    // Checks the rate captureRate() settled on, so a device rate outside the range is refused just
    // like a requested one.
    if (channels < kMinChannels || channels > kMaxChannels) {
        return refuse("channel count", channels, "", kMinChannels, kMaxChannels, " channels");
    }
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        return refuse("sample rate", rate, " Hz", kMinSampleRate, kMaxSampleRate, " Hz");
    }
    return std::nullopt;
}

bool CaptureEngine::onlyStored(std::optional<ConsumerPace> joining) const {
    // A joining client that is not merely recording settles the answer before it has been added to
    // consumers_.
    if (joining && *joining != ConsumerPace::Recording) {
        return false;
    }
    // A consumer without a pace entry counts as not stored, which matches applyPacketPeriod()
    // treating it as live. With no consumers at all the result is true.
    return std::all_of(consumers_.begin(), consumers_.end(), [this](ClientHandle c) {
        const auto it = paces_.find(c);
        return it != paces_.end() && it->second == ConsumerPace::Recording;
    });
}

void CaptureEngine::applyJoinMargin(bool stored) {
    if (!alignedMixer_) {
        return;
    }
    // An input mixed in is waited for longer while nobody hears the mix live: a stored take loses
    // nothing when the mix is written later, and a late input mixed in late breaks the take.
    const int64_t margin = stored ? dsp::TimeAlignedMixerTransform::kStoredJoinMargin
                                  : dsp::TimeAlignedMixerTransform::kJoinMargin;
    // Passed on even when unchanged, because a rebuild may have created a new mixer; the
    // comparison below only limits the logging.
    alignedMixer_->setJoinMargin(margin);
    if (margin != joinMargin_) {
        SPDLOG_INFO("CaptureEngine: the mix waits {} ms for a late input ({})", margin / 10'000,
                    stored ? "the capture is only stored" : "a consumer hears it live");
        joinMargin_ = margin;
    }
}

void CaptureEngine::applyPacketPeriod() {
    if (!running_) {
        packetPeriod_ = 0;
        return;
    }
    std::size_t live = 0;
    std::size_t device = 0;
    for (const ClientHandle c : consumers_) {
        const auto it = paces_.find(c);
        // A consumer without a stated pace is treated as live, the most demanding case.
        const ConsumerPace pace = it == paces_.end() ? ConsumerPace::Live : it->second;
        live += pace == ConsumerPace::Live ? 1 : 0;
        device += pace == ConsumerPace::Device ? 1 : 0;
    }
    // The most demanding need wins. A recording client next to a device client gets the device
    // period; adding a live client or mixing in an input switches to the live period.
    const int64_t period = live > 0 || mixInput_ ? kLivePacketPeriod
                           : device > 0          ? kDevicePacketPeriod
                                                 : kRecordingPacketPeriod;
    if (period != packetPeriod_) {
        SPDLOG_INFO("CaptureEngine: packets every {} ms ({} of {} consumer(s) live{}{})", period / 10'000,
                    live, consumers_.size(), device > 0 ? ", the virtual input recorded" : "",
                    mixInput_ ? ", an input mixed in" : "");
        packetPeriod_ = period;
    }
    // The audio thread keeps real-time priority while a consumer needs the audio on time (it keeps
    // the live ring and the virtual input on time under load); for a capture that is only stored it
    // runs as any thread: placed wherever the scheduler finds room rather than taking a CPU from
    // whatever runs there, which costs more per wake-up than the few it has.
    const bool onTime = period < kRecordingPacketPeriod;
    // This method runs on every tick of a running capture, so the priority is requested only when
    // the need changes.
    if (onTime != audioRealtime_) {
        const audio::Errc e = audio_.setAudioThreadRealtime(onTime);
        if (e == audio::Errc::Ok) {
            SPDLOG_INFO("CaptureEngine: the audio thread runs at {} priority ({})",
                        onTime ? "real-time" : "normal",
                        onTime ? "a consumer needs the audio on time" : "the capture is only stored");
        }
        // Not asked again for this change (a refusal was logged by the backend; an unsupported one
        // has no thread to move).
        audioRealtime_ = onTime;
    }
    applyJoinMargin(onlyStored());
    // Sources started since (a rebuild, a relaunched application) are asked too; asking again for
    // the same period changes nothing.
    if (mainSource_) {
        // Sources get the period even if it equals the last one, since packetPeriod_ does not tell
        // whether a newly started source has received it.
        mainSource_->setPacketPeriod(period);
    }
    for (const auto& s : extraSources_) {
        s->setPacketPeriod(period);
    }
    for (const auto& slot : slots_) {
        if (slot.source) {
            slot.source->setPacketPeriod(period);
        }
    }
}

ipc::StartCaptureReplyPayload CaptureEngine::joinOrRefuse(ClientHandle client, const Resolved& r,
                                                          uint32_t rate, uint32_t channels) {
    if (differsFromRunning(r)) {
        return refuseOtherSource(client, r.request);
    }
    // A value here is the outcome of a rebuild and is final: on success the consumers are already
    // back, and on failure the capture is stopped, so join() must not run as well.
    if (auto rebuilt = keepJoinerFromFeedback(client, r)) {
        return *rebuilt;
    }
    return join(client, r.request, rate, channels);
}

bool CaptureEngine::differsFromRunning(const Resolved& r) const {
    const CaptureRequest& q = r.request;
    bool differs = q.inputMode != inputMode_ || q.mixInput != mixInput_;
    // The device id counts only if an input takes part; for a pure system mix or applications
    // alone a differing id is ignored.
    if (!differs && (q.inputMode || q.mixInput) && q.inputDeviceId != inputDeviceId_) {
        differs = true;
    }
    if (!differs && q.chosenApps != chosenApps_) {
        differs = true;
    }
    // Order and repetition do not matter: {20, 10, 20} equals {10, 20}. Gains, rate and channels
    // are not compared, so a joiner takes those of the running capture.
    if (!differs && q.chosenApps && sortedUnique(r.pids) != sortedUnique(chosenPids_)) {
        differs = true;
    }
    return differs;
}

ipc::StartCaptureReplyPayload CaptureEngine::refuseOtherSource(ClientHandle client,
                                                               const CaptureRequest& q) const {
    SPDLOG_INFO("CaptureEngine: client {} asked for {} but a capture of {} is already running - refusing to "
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

std::optional<ipc::StartCaptureReplyPayload> CaptureEngine::keepJoinerFromFeedback(ClientHandle client,
                                                                                   const Resolved& r) {
    const CaptureRequest& q = r.request;
    // Concerns only the system mix captured through process loopback. Chosen applications were
    // checked against the host chain earlier, an input device does not carry the desktop's sound,
    // and device loopback has no process to exclude.
    if (!chosenApps_ && !inputMode_ && !useDeviceLoopback(env_) && feedbackProtection_ &&
        !q.hostChain.empty()) {
        // An empty builder chain means no host is excluded yet, so the one exclusion a process
        // loopback stream can hold is still free for this client.
        if (builderChain_.empty()) {
            return rebuildForFeedbackProtection(client, r);
        }
        const auto builderRoot = hostChainRoot(builderChain_);
        const auto requestRoot = hostChainRoot(q.hostChain);
        // The stream takes a single target process, so a second host cannot be excluded as well.
        // The client joins anyway with a log entry, and clients under the same root need no
        // change.
        if (builderRoot != requestRoot) {
            SPDLOG_INFO(
                "CaptureEngine: client {} joins a system capture that already excludes another host (PID "
                "{}); its own host (PID {}) is NOT excluded - expect feedback if it plays out",
                client, builderRoot.value_or(0), requestRoot.value_or(0));
        }
    }
    return std::nullopt;
}

ipc::StartCaptureReplyPayload CaptureEngine::join(ClientHandle client, const CaptureRequest& q, uint32_t rate,
                                                  uint32_t channels) {
    // The set makes a repeated join harmless, while the host chain is replaced with the latest
    // one.
    consumers_.insert(client);
    hostChains_[client] = q.hostChain;
    // A different format does not refuse the join. The reply carries the running rate and channel
    // count, which the client has to work with.
    if (rate == outputRate_ && channels == outputChannels_) {
        SPDLOG_INFO("CaptureEngine: client {} joined capture (consumers={})", client, consumers_.size());
    } else {
        SPDLOG_INFO(
            "CaptureEngine: client {} joined existing capture at a different format (requested={}Hz/{}ch, "
            "output={}Hz/{}ch, consumers={})",
            client, rate, channels, outputRate_, outputChannels_, consumers_.size());
    }
    return runningReply();
}

ipc::StartCaptureReplyPayload CaptureEngine::runningReply() const {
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
    // The input settings have to be read before rebuildFor() stops the capture, because doStop()
    // clears them. Input mode and chosen applications are not copied: neither can be active on
    // this path.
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
    // This rate passes through captureRate() again in startCapture(), so the rebuilt pipeline can
    // follow a device whose rate has changed since.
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
    // Copies are needed because doStop() clears both containers. paces_ is not cleared there, so
    // it needs no copy.
    const auto consumers = consumers_;
    const auto chains = hostChains_;
    // While this is set, doStop() keeps the current packet period and startCapture() does not
    // compute one from a consumer set that is still incomplete.
    rebuilding_ = true;
    doStop();
    auto result = startCapture(client, request);
    // Reset before the result is examined, so that the stop on failure below behaves like an
    // ordinary one.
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
        // emplace leaves an existing entry alone. Assigning would put the old chain back over the
        // one the new pipeline excludes.
        hostChains_.emplace(c, chain);
    }
    applyPacketPeriod();
    return result;
}

uint32_t CaptureEngine::stopCapture(ClientHandle client) {
    // Comes before the running check, because a client can be waiting for a resume while no
    // capture runs.
    forgetResumingConsumer(client);
    if (!running_) {
        return ipc::toU32(ipc::CaptureStatus::NotCapturing);
    }
    consumers_.erase(client);
    // A chain left behind would still be compared in retargetSource() and could stop the capture
    // on behalf of a client that has gone.
    hostChains_.erase(client);
    paces_.erase(client);
    SPDLOG_INFO("CaptureEngine: client {} left capture (remaining={})", client, consumers_.size());
    if (consumers_.empty()) {
        doStop();
    }
    // The departure of a live consumer can allow a longer period for those who remain. If the
    // capture has just stopped, this resets the period to 0.
    applyPacketPeriod();
    return 0;
}

void CaptureEngine::onClientDisconnected(ClientHandle client) {
    forgetResumingConsumer(client);
    // The disconnect of a client that was not capturing must not touch the session of the others.
    if (!running_ || consumers_.count(client) == 0) {
        return;
    }
    consumers_.erase(client);
    hostChains_.erase(client);
    paces_.erase(client);
    SPDLOG_WARN("Capture consumer disconnected (client={}, remaining={})", client, consumers_.size());
    if (consumers_.empty()) {
        SPDLOG_INFO("Last consumer disconnected, stopping capture");
        doStop();
    }
    applyPacketPeriod();
}

void CaptureEngine::closePluginRing() {
    if (pluginSink_) {
        pluginSink_->close();
    }
}

void CaptureEngine::doStop() {
    closePluginRing();
    stopSources(); // first, so nothing pushes into the nodes released below
    // From here the pipeline is taken down from the sources towards the sinks, so a node is
    // stopped after whatever feeds it.
    stopAppMixer();
    if (resampler_) {
        resampler_->stop();
        resampler_.reset();
    }
    endInputMix();
    releaseInputBranch();
    pluginSink_.reset();
    teardownDeviceBranch();
    forgetSession();
    // The positions are reset once the sink that writes to this ring has been released, so no late
    // write can move them again.
    ring::SharedAudioBuffer::resetPositions(pluginRing_);
    if (!rebuilding_) {
        packetPeriod_ = 0; // the next capture says its period anew
    }
    SPDLOG_INFO("Capture stopped, idle");
}

void CaptureEngine::stopSources() {
    stopInputSource();
    if (mainSource_) {
        mainSource_->stop();
        mainSource_.reset();
    }
    for (auto& s : extraSources_) {
        s->stop();
    }
    extraSources_.clear();
}

void CaptureEngine::stopAppMixer() {
    // Every input ends its stream, then the mixer stops.
    if (appMixer_) {
        for (auto& input : mixerInputs_) {
            input->close();
        }
        try {
            // An exception is logged and swallowed so that the rest of the teardown still runs and
            // the mixer is released.
            appMixer_->stop();
        } catch (const std::exception& e) {
            SPDLOG_WARN("Mixer stop complained: {}", e.what());
        }
        appMixer_.reset();
    }
    mixerInputs_.clear();
}

void CaptureEngine::endInputMix() {
    if (!alignedMixer_) {
        return;
    }
    // The figures are read before the mixer is stopped and released. Dividing by 10,000 turns
    // 100-nanosecond units into milliseconds.
    const double correctionMs = alignedMixer_->largestCorrection() / 10'000.0;
    const auto silent = alignedMixer_->inputsMarkedSilent();
    // Input 1 of the mixer is the microphone, here and in the delay query below.
    const bool micStalled = std::find(silent.begin(), silent.end(), 1) != silent.end();
    const double micDelayMs = static_cast<double>(alignedMixer_->inputDelay(1)) / 10'000.0;
    alignedMixer_->stop();
    SPDLOG_INFO("Input mix ended: largest alignment correction {:.2f} ms, mic {}", correctionMs,
                micStalled ? "was silent for part of the take" : "delivered throughout");
    if (micDelayMs > 0) {
        SPDLOG_INFO("Input mix ended: the mic came late and was mixed {:.1f} ms after its own time stamps",
                    micDelayMs);
    }
    // The event carries a range while the log line has the exact figure: 7.3 ms becomes "1-10ms",
    // and exactly 10 ms falls into "10-50ms".
    const std::string correction = correctionMs <= 0   ? "0"
                                   : correctionMs < 1  ? "<1ms"
                                   : correctionMs < 10 ? "1-10ms"
                                   : correctionMs < 50 ? "10-50ms"
                                                       : ">50ms";
    inputFunnelEvent("funnel.capture.input_mix_ended",
                     {{"correction", correction}, {"mic_stalled", micStalled ? "1" : "0"}});
    alignedMixer_.reset();
}

void CaptureEngine::releaseInputBranch() {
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
    // The input's state; an open error (states 3 to 6) stays published.
    mixInput_ = false;
    inputMode_ = false;
    inputDeviceId_.clear();
    inputFormat_ = {};
    inputFollowsDefault_ = false;
    outage_ = false;
    if (inputState_ == ring::InputState::Recording || inputState_ == ring::InputState::Reconnecting) {
        publishInputStatus(ring::InputState::Off, "");
    }
    inputDeviceName_.clear();
}

void CaptureEngine::forgetSession() {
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
}

bool CaptureEngine::retargetSource(bool chosenApps, const std::vector<uint32_t>& pids,
                                   const std::vector<float>& gains, bool inputMode,
                                   const std::string& inputDeviceId, bool mixInput) {
    // The return value tells whether the capture was ended. It is false when nothing was running,
    // when nothing changed and when the rebuild succeeded, and true when the capture was stopped
    // instead.
    if (!running_) {
        return false;
    }
    // The same normalization as in resolveRequest(); without it an unchanged input capture could
    // look changed and be rebuilt for nothing.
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
        // Exited applications are dropped, since a single one would make startCapture() refuse the
        // whole rebuild. The gain is kept at the same index as its process id.
        if (processState_(merged[i]) != ProcessState::NotRunning) {
            kept.push_back(merged[i]);
            keptGains.push_back(mergedGains[i]);
        }
    }

    if (inputMode == inputMode_ && mixInput == mixInput_ && chosenApps == chosenApps_ &&
        (!(inputMode || mixInput) || inputDeviceId == inputDeviceId_)) {
        // The same mode and device leave nothing to change, apart from the selection and gains of
        // chosen applications, which are compared below.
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
                // Written as a negated comparison so that a NaN gain counts as a change. An
                // application without a stored gain is taken to run at 1.0.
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
            // Looks at the host chains of the attached clients together, whereas the check inside
            // startCapture() would see just the chain of the client the rebuild is made for.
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
    // No consumer brought a host chain, so the chain of the current pipeline is reused and its
    // exclusion carries over to the new one.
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
    // This list can be empty when the requested applications have exited. The rebuild is then
    // refused, and the capture ends instead of widening to the system mix.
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
    // exchange(0) takes the error and clears it, so one error is handled once. Both values are
    // taken even when idle, so an old error cannot hit a later session.
    const uint32_t sourceError = sourceError_->exchange(0);
    const uint32_t inputError = inputError_->exchange(0);
    // A pending resume takes the whole tick, even though no capture may be running; the
    // supervision below needs a running one.
    if (resume_) {
        return continueResume();
    }
    if (!running_) {
        return std::nullopt;
    }
    applyPacketPeriod(); // also for a source started since (a relaunched application's)
    if (inputMode_ || mixInput_) {
        if (auto notice = superviseInput(inputError)) {
            return notice;
        }
        // With an input alone there is no desktop source to watch. A mixed-in input goes on to the
        // checks of the main source.
        if (inputMode_) {
            return std::nullopt;
        }
    }
    if (sourceError != 0) {
        return resumeAfterSourceError(sourceError);
    }
    if (chosenApps_ && !chosenPids_.empty()) {
        // Comes before the exit check, so a relaunched application can be found before the take is
        // ended for lack of running ones.
        relaunchSearch();
        return chosenAppsExitCheck();
    }
    return std::nullopt;
}

std::optional<EngineNotice> CaptureEngine::chosenAppsExitCheck() {
    std::size_t gone = 0;
    for (uint32_t pid : chosenPids_) {
        if (processState_(pid) != ProcessState::NotRunning) {
            continue;
        }
        ++gone;
        // insert() reports true only the first time, so the exit of a process is logged once
        // although it is counted again on each tick.
        if (exitedPids_.insert(pid).second) {
            SPDLOG_INFO("ChosenApps: PID {} exited mid-capture ({} of {} chosen app(s) now gone)", pid, gone,
                        chosenPids_.size());
        }
    }
    // The take goes on while one chosen application is left: with three chosen, two gone changes
    // nothing and the third ends it. One that cannot be queried counts as left.
    if (gone != chosenPids_.size()) {
        return std::nullopt;
    }
    SPDLOG_WARN("ChosenApps: every chosen app has exited - stopping the take");
    // The text is picked before doStop(), which clears chosenPids_ and with it the count that
    // decides between the two wordings.
    const std::string text = chosenPids_.size() == 1 ? kTextAppClosed : kTextAllAppsClosed;
    lastError_ = text;
    doStop();
    return EngineNotice{ipc::kNotificationDaemonEndedCapture, text};
}

} // namespace kestrelux::daemon
