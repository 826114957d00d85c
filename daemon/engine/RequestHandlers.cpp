/*
 * Answers the requests of pipe clients: a handler reads its payload, works on the engine or on
 * stored choices, writes one reply frame into `reply` and returns its size. SetCaptureSource only
 * records a source, either for one client or for all; StartCapture later combines it with its own
 * payload and the source-selection file into one engine request. Handlers that can start or end
 * the shared capture compare the engine's running state before and after the call, and tell the
 * other clients when it changed. What is kept per client is keyed by its handle and dropped when
 * it disconnects.
 */
#include "daemon/engine/RequestHandlers.h"

#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "core/identity/SourceSelection.h"
#include "daemon/engine/Notifications.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrelux::daemon {

using namespace ipc;

namespace {

constexpr int64_t kSourceModeEventIntervalSeconds = 3600;
// The events about an inherited source use this shorter interval too, also when the capture did
// start.
constexpr int64_t kRefusalEventIntervalSeconds = 300;
constexpr std::size_t kHostNameBytes = 63;

const char* modeWord(bool input, bool chosen) {
    return input ? "input" : chosen ? "chosen" : "system";
}

// Gains compare as equal only when both are numbers and equal (a NaN never equals).
bool sameGains(const std::map<uint32_t, float>& a, const std::map<uint32_t, float>& b) {
    // Equal sizes let the loop test only one iterator against its end. Both maps are sorted by
    // process id, so equal sets line up entry by entry.
    if (a.size() != b.size()) {
        return false;
    }
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !(ia->second == ib->second)) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---- Source-selection helpers ---------------------------------------------------------------

InputMixSetting readConfiguredInputMix(bool inputFlag, CaptureEngine& engine, const os::EnvLookup& env) {
    // In input mode the device is the source itself and nothing is mixed in, so the file is not
    // read and the engine keeps its gain, offset and echo settings.
    if (inputFlag) {
        return {};
    }
    const identity::SourceSelection selection = identity::loadSourceSelection(env);
    if (!selection.inputMix) {
        return {};
    }
    // These settings go to the engine as a side effect of the read, before the caller starts the
    // capture, and they stay set even if that start is refused.
    engine.setInputGain(selection.inputGain);
    engine.setInputOffsetMs(selection.inputOffsetMs);
    engine.setEchoCancellation(selection.inputEchoCancel);
    return {true, selection.inputId};
}

// The result is empty in two cases: the selection is not input-only, or it names no device. In
// input mode handleStartCapture logs an empty id as the system default input.
std::string configuredInputDeviceId(const os::EnvLookup& env) {
    const identity::SourceSelection selection = identity::loadSourceSelection(env);
    return selection.inputOnly ? selection.inputId : std::string();
}

// The prefix makes a change of role visible even when the device stays the same: "mix|a" and
// "input|a" differ, so handleSetCaptureSource sees a change. Input-only wins if both flags are
// set.
std::string configuredInputKey(const os::EnvLookup& env) {
    const identity::SourceSelection selection = identity::loadSourceSelection(env);
    if (selection.inputOnly) {
        return "input|" + selection.inputId;
    }
    if (selection.inputMix) {
        return "mix|" + selection.inputId;
    }
    return "none";
}

// ---- Handlers -------------------------------------------------------------------------------

void RequestHandlers::registerHandlers(MessageDispatcher<ClientHandle>& d) {
    using namespace std::placeholders;
    // The bound `this` is a plain pointer, so this object must live as long as the dispatcher can
    // call the handlers.
    d.registerHandler(MessageType::Ping, std::bind(&RequestHandlers::handlePing, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::GetStatus,
                      std::bind(&RequestHandlers::handleGetStatus, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::SetCaptureSource,
                      std::bind(&RequestHandlers::handleSetCaptureSource, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::StartCapture,
                      std::bind(&RequestHandlers::handleStartCapture, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::StopCapture,
                      std::bind(&RequestHandlers::handleStopCapture, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::ClientHello,
                      std::bind(&RequestHandlers::handleClientHello, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::SetFeedbackProtection,
                      std::bind(&RequestHandlers::handleSetFeedbackProtection, this, _1, _2, _3, _4));
}

std::size_t RequestHandlers::handlePing(ClientHandle, const uint8_t*, uint32_t, uint8_t* reply) {
    return writeFrame(reply, replyTypeFor(MessageType::Ping), nullptr, 0);
}

std::size_t RequestHandlers::handleGetStatus(ClientHandle, const uint8_t*, uint32_t, uint8_t* reply) {
    const auto st = engine_.status();
    StatusReply r{};
    r.status = 0;
    r.capturing = st.running ? 1 : 0;
    // The default output's rate comes first. If it is 0, a running capture reports the rate it
    // captures at, and an idle engine the last output rate.
    const uint32_t deviceRate = engine_.defaultOutputSampleRate();
    r.sampleRate = deviceRate > 0 ? deviceRate : (st.running ? st.capturedRate : st.lastOutputRate);
    r.channels = st.outputChannels;
    r.capturePermission = 1;
    r.bytesWritten = st.pluginRingBytes;
    setFieldText(r.lastMessage, st.lastMessage);
    r.excludedPidCount = st.excludedPidCount;
    setFieldText(r.excludedHostName, st.excludedHostName);
    return writeFrame(reply, MessageType::GetStatusReply, r);
}

std::size_t RequestHandlers::handleSetCaptureSource(ClientHandle client, const uint8_t* payload,
                                                    uint32_t length, uint8_t* reply) {
    SetCaptureSourceRequest req{};
    // A payload under four bytes is not refused: the request stays all zero, so it sets no flag
    // and names no application.
    if (length >= 4) {
        req = readPayload<SetCaptureSourceRequest>(payload, length);
    }
    const bool chosen = req.sourceMode == static_cast<uint32_t>(SourceMode::ChosenApps);
    const bool input = req.sourceMode == static_cast<uint32_t>(SourceMode::InputDevice);
    std::vector<uint32_t> pids;
    std::map<uint32_t, float> gains;
    if (chosen) {
        // The count comes from the client, so it is capped at kMaxIds before it indexes the id and
        // attenuation arrays.
        const uint32_t n = std::min<uint32_t>(req.appCount, kMaxIds);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t pid = req.appPids[i];
            if (pid == 0) {
                continue;
            }
            // The first occurrence fixes the position: ids 7, 0, 9, 7 become 7, 9, and 7 takes its
            // gain from the fourth entry.
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
                pids.push_back(pid);
            }
            gains[pid] = attenuationToGain(req.attenuation[i]); // a repeated id keeps its last gain
        }
    }
    // A client's own choice returns before the shared source is touched, so it neither schedules a
    // retarget nor changes what other clients inherit. It replaces the client's earlier choice and
    // is used from its next StartCapture on.
    if ((req.flags & kSetSourceForThisClient) != 0) {
        SPDLOG_INFO("SetCaptureSource: client {} chose mode={} pids={} for its own captures", client,
                    modeWord(input, chosen), pids.size());
        ownSources_[client] = OwnSource{chosen, input, std::move(pids), std::move(gains)};
        return writeFrame(reply, replyTypeFor(MessageType::SetCaptureSource), nullptr, 0);
    }
    // Read before the lock is taken, so nobody waits on the mutex for the file. The key also
    // reveals a new input device or role in the file when the request itself is the same as the
    // last one.
    const std::string inputKey = configuredInputKey(env_);

    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(configured_.mutex);
        // The comparison must come before the assignments below, which overwrite the old values.
        // The order of the ids counts: 7, 9 followed by 9, 7 is a change.
        changed = chosen != configured_.chosenApps || input != configured_.input ||
                  inputKey != configured_.inputKey || pids != configured_.pids ||
                  !sameGains(gains, configured_.gains);
        configured_.chosenApps = chosen;
        configured_.input = input;
        configured_.inputKey = inputKey;
        configured_.pids = pids;
        configured_.gains = gains;
        if (changed) {
            SPDLOG_INFO("SetCaptureSource: mode={} pids={}", modeWord(input, chosen), pids.size());
        }
    }
    if (changed) {
        // Each further change with this flag moves the due time, so a quick series ends in one
        // retarget: changes at 1000 and 1200 ms leave it due at 1500 ms. These fields need no lock
        // because only the main thread uses them.
        if ((req.flags & kSetSourceApplyNow) != 0) {
            configured_.retargetPending = true;
            configured_.retargetDueMs = clock_.nowMs() + ConfiguredSource::kRetargetDelayMs;
        }
        // Set for every change to the shared source, also when the client did not ask to apply it
        // now.
        configured_.sourceChanged = true;
    }
    return writeFrame(reply, replyTypeFor(MessageType::SetCaptureSource), nullptr, 0);
}

std::size_t RequestHandlers::handleStartCapture(ClientHandle client, const uint8_t* payload, uint32_t length,
                                                uint8_t* reply) {
    // Unlike the other handlers, this one answers a short payload with an error, before any of it
    // is read and without calling the engine.
    if (length < 16) {
        StartCaptureReplyPayload r{};
        r.status = toU32(CaptureStatus::InternalError);
        setFieldText(r.message, kInvalidPayloadSize);
        return writeFrame(reply, MessageType::StartCaptureReply, r);
    }
    const auto req = readPayload<StartCaptureRequest>(payload, length);

    CaptureRequest request;
    request.sampleRate = req.sampleRate;
    request.channels = req.channels;
    request.bufferFrames = req.bufferFrames;
    // The kind is known only after a ClientHello. A client that starts a capture without one is
    // paced as Live, so a tray has to say hello first to be paced as Recording.
    const auto kind = clientKinds_.find(client);
    request.pace = kind != clientKinds_.end() && kind->second == static_cast<uint32_t>(ClientKind::Tray)
                       ? ConsumerPace::Recording
                       : ConsumerPace::Live;
    request.bitsPerSample = 32;
    request.format = dsp::SampleFormat::Float;
    // The list takes precedence over the single field, which is read only when the count is 0.
    // Zero ids are skipped: a count of 2 with ids 0 and 812 gives a chain of just 812.
    if (req.excludedCount > 0) {
        const uint32_t n = std::min<uint32_t>(req.excludedCount, kMaxIds);
        for (uint32_t i = 0; i < n; ++i) {
            if (req.excludedPids[i] != 0) {
                request.hostChain.push_back(req.excludedPids[i]);
            }
        }
    } else if (req.firstExcludedPid != 0) {
        request.hostChain.push_back(req.firstExcludedPid);
    }
    request.hostName = std::string(utf8Prefix(fieldText(req.hostName), kHostNameBytes));

    bool chosen = false;
    bool input = false;
    std::vector<uint32_t> appPids;
    if (req.sourceMode == static_cast<uint32_t>(SourceMode::ChosenApps)) {
        chosen = true;
        const uint32_t n = std::min<uint32_t>(req.appCount, kMaxIds);
        for (uint32_t i = 0; i < n; ++i) {
            if (req.appPids[i] != 0) {
                appPids.push_back(req.appPids[i]);
            }
        }
    } else if (req.sourceMode == static_cast<uint32_t>(SourceMode::InputDevice)) {
        input = true;
    }

    // A client that names no source captures its own choice when it made one, else what the user
    // configured last.
    const bool namesNoSource =
        req.sourceMode == static_cast<uint32_t>(SourceMode::SystemMix) && req.appCount == 0;
    // An own choice hides the configured source completely, even when that choice is neither input
    // nor chosen applications. A client that names its applications in this request keeps them,
    // and only their gains are looked up in its stored choice.
    const auto own = ownSources_.find(client);
    bool inherited = false;
    std::vector<float> gains;
    if (own != ownSources_.end()) {
        if (namesNoSource) {
            input = own->second.input;
            chosen = own->second.chosenApps;
            appPids = own->second.pids;
        }
        if (chosen) {
            // Gains are added in the order of appPids, so the same index in both lists means the
            // same application: ids 7, 9 with only 9 stored at 0.5 give 1.0, 0.5.
            for (uint32_t pid : appPids) {
                const auto it = own->second.gains.find(pid);
                gains.push_back(it == own->second.gains.end() ? 1.0f : it->second);
            }
        }
    } else {
        // The lock covers both the ids and the gains, so they come from the same SetCaptureSource
        // request. `inherited` is set only where this branch takes over a configured input or
        // application set.
        std::lock_guard<std::mutex> lock(configured_.mutex);
        if (namesNoSource) {
            if (configured_.input) {
                input = true;
                inherited = true;
                SPDLOG_INFO("StartCapture: client sent no source; using the configured input device");
            } else if (configured_.chosenApps) {
                chosen = true;
                appPids = configured_.pids;
                inherited = true;
                SPDLOG_INFO(
                    "StartCapture: client sent no source; using the configured chosen-apps set ({} root "
                    "PID(s))",
                    appPids.size());
            }
        }
        if (chosen) {
            for (uint32_t pid : appPids) {
                const auto it = configured_.gains.find(pid);
                gains.push_back(it == configured_.gains.end() ? 1.0f : it->second);
            }
        }
    }
    // Taken before the engine call, because the broadcasts at the end need to know whether this
    // request started or ended the capture.
    const bool wasRunning = engine_.isRunning();

    // The file is read again for each start, so a changed selection counts without a restart of
    // the daemon. In input mode the mix comes back empty and the device is the input-only one;
    // otherwise it is the mixed-in device, or empty when nothing is mixed in.
    const InputMixSetting mix = readConfiguredInputMix(input, engine_, env_);
    const std::string deviceId = input ? configuredInputDeviceId(env_) : mix.deviceId;
    if (input || mix.mix) {
        SPDLOG_INFO("StartCapture: {}, device {}", input ? "input mode" : "mixing in the input",
                    deviceId.empty() ? std::string("(system default input)") : printable(deviceId));
    }

    request.chosenApps = chosen;
    request.appPids = appPids;
    request.appGains = gains;
    request.inputMode = input;
    request.inputDeviceId = deviceId;
    request.mixInput = mix.mix;
    const StartCaptureReplyPayload result = engine_.startCapture(client, request);

    // Usage events.
    const std::string mode = modeWord(input, chosen);
    const std::string apps = std::to_string(appPids.size());
    const std::string statusName = captureStatusName(result.status);
    const sentry::Tags tags = {
        {"mode", mode}, {"apps", apps}, {"inherited", inherited ? "1" : "0"}, {"status", statusName}};
    // The string after the tags is the key for throttling. An inherited set of two applications
    // gives "chosen|2|1", and a refusal puts its status name in front, so different errors have
    // different keys.
    if (result.status == 0) {
        sentry::captureFunnelEventThrottled("funnel.capture.source_mode", tags,
                                            mode + "|" + apps + "|" + (inherited ? "1" : "0"),
                                            kSourceModeEventIntervalSeconds, clock_);
    } else {
        sentry::captureFunnelEventThrottled("funnel.capture.source_refused", tags,
                                            statusName + "|" + mode + "|" + apps,
                                            kRefusalEventIntervalSeconds, clock_);
    }
    if (inherited) {
        sentry::captureFunnelEventThrottled(result.status == 0 ? "funnel.capture.device_inherited_chosen"
                                                               : "funnel.capture.device_inherit_refused",
                                            tags, statusName + "|" + mode + "|" + apps,
                                            kRefusalEventIntervalSeconds, clock_);
    }

    // Only the start of a capture is announced; a client that joins a running one changes nothing
    // for the others. The requester is left out because its reply carries the result.
    if (result.status == 0 && !wasRunning) {
        broadcastCaptureState(server_, true, false, result.sampleRate, result.channels, client);
    } else if (wasRunning && !engine_.isRunning()) {
        // The request ended the running capture (a failed rebuild): the others lost their audio.
        broadcastCaptureState(server_, false, true, 0, 0, client);
    }
    return writeFrame(reply, MessageType::StartCaptureReply, result);
}

std::size_t RequestHandlers::handleStopCapture(ClientHandle client, const uint8_t*, uint32_t,
                                               uint8_t* reply) {
    const bool wasRunning = engine_.isRunning();
    const uint32_t status = engine_.stopCapture(client);
    // A successful stop may only remove this client while others keep the capture going. The
    // others are told only when the engine has really stopped.
    if (status == 0 && wasRunning && !engine_.isRunning()) {
        broadcastCaptureState(server_, false, true, 0, 0, client);
    }
    return writeFrame(reply, replyTypeFor(MessageType::StopCapture), &status, sizeof(status));
}

std::string RequestHandlers::versionNoticeKey(uint32_t kind, const Version& v, const std::string& host) {
    // Kind 1, version 2.3.4 and host "Host" give "1:2.3.4:Host". snprintf cuts a key that would
    // not fit, so a long host name cannot write past the array.
    char key[160];
    std::snprintf(key, sizeof(key), "%u:%u.%u.%u:%s", kind, v.major, v.minor, v.patch, host.c_str());
    return key;
}

std::size_t RequestHandlers::handleClientHello(ClientHandle handle, const uint8_t* payload, uint32_t length,
                                               uint8_t* reply) {
    const Version daemon = daemonVersion();
    ClientHelloRequest req{};
    if (length >= 4) {
        req = readPayload<ClientHelloRequest>(payload, length);
    }
    // The client may have filled the whole field, so the last byte is forced to zero before the
    // name is read as text.
    req.hostName[sizeof(req.hostName) - 1] = '\0';
    const std::string host = fieldText(req.hostName);
    const Version client{req.major, req.minor, req.patch};
    const uint32_t severity = versionSeverity(client, daemon);
    // Kept for handleStartCapture, which chooses the pace from it. A later hello on the same
    // handle replaces the kind.
    clientKinds_[handle] = req.clientKind;

    SPDLOG_INFO("ClientHello: type={} host=\"{}\" version={}.{}.{} daemon={}.{}.{} severity={}",
                req.clientKind, printable(host), client.major, client.minor, client.patch, daemon.major,
                daemon.minor, daemon.patch, severity);

    if (req.clientKind == static_cast<uint32_t>(ClientKind::Plugin) && severity != 0) {
        const auto key = versionNoticeKey(req.clientKind, client, host);
        // insert reports true only for a new key, so a plug-in that reconnects with the same
        // version and host causes no second notice. The set answers the lookup and the queue
        // remembers the order of arrival.
        if (versionNoticeKeys_.insert(key).second) {
            versionNoticeOrder_.push_back(key);
            if (versionNoticeOrder_.size() > kMaxVersionNoticeKeys) {
                // Both containers must drop the same key, and the set goes first because front()
                // is gone after the pop. A key dropped here counts as new if it turns up again,
                // and its notice is sent once more.
                versionNoticeKeys_.erase(versionNoticeOrder_.front());
                versionNoticeOrder_.pop_front();
            }
            VersionMismatchPayload n{};
            n.clientKind = req.clientKind;
            n.clientMajor = client.major;
            n.clientMinor = client.minor;
            n.clientPatch = client.patch;
            n.daemonMajor = daemon.major;
            n.daemonMinor = daemon.minor;
            n.daemonPatch = daemon.patch;
            n.severity = severity;
            setFieldText(n.hostName, host);
            FrameBuffer frame{};
            const auto size = writeFrame(frame.data(), MessageType::VersionMismatchNotification, n);
            // Everyone hears it, the sender first of all: its notice arrives before its reply.
            server_.broadcast(frame.data(), size, nullptr);
            SPDLOG_INFO("Broadcast VersionMismatchNotification for host=\"{}\"", printable(host));
        }
    }

    // The reply carries the severity for any kind of client, also when no notice was broadcast, so
    // the client can judge the mismatch itself.
    ClientHelloReply r{daemon.major, daemon.minor, daemon.patch, severity,
                       kCapabilityChosenApps | kCapabilityInputDevice};
    return writeFrame(reply, MessageType::ClientHelloReply, r);
}

std::size_t RequestHandlers::handleSetFeedbackProtection(ClientHandle, const uint8_t* payload,
                                                         uint32_t length, uint8_t* reply) {
    // Without a usable payload the setting stays as it was, and the request is still acknowledged.
    if (length >= 4 && payload) {
        const auto enabled = readPayload<uint32_t>(payload, length) != 0;
        engine_.setFeedbackProtection(enabled);
        SPDLOG_INFO("FP: tray set enabled={}", enabled);
    }
    return writeFrame(reply, replyTypeFor(MessageType::SetFeedbackProtection), nullptr, 0);
}

void RequestHandlers::onPipeClientDisconnected(ClientHandle client) {
    SPDLOG_INFO("IPC client disconnected ({})", client);
    // Both entries go before the early return below, since a client that never captured can have
    // them too. A later client with the same handle value would otherwise start with this one's
    // kind and source.
    clientKinds_.erase(client);
    ownSources_.erase(client);
    if (!engine_.isRunning() || !engine_.hasConsumer(client)) {
        return;
    }
    engine_.onClientDisconnected(client);
    if (engine_.isRunning()) {
        return;
    }
    // The departure ended the capture: tell the others (never the one that is leaving).
    broadcastCaptureState(server_, false, true, 0, 0, client);
    // With two or more clients counted, the broadcast above is the only notice.
    if (server_.clientCount() <= 1) {
        postSystemNotification("Kestrelux", "Capture stopped — all consumers disconnected.");
    }
}

} // namespace kestrelux::daemon
