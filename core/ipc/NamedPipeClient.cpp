/*
 * Runs one exchange at a time over a message socket. A request method fills a zeroed payload
 * struct, `request` frames it, `transact` sends it and reads until a frame arrives that is not a
 * notification, and the reply type is compared last. Notifications met on the way go into a deque,
 * which `pollNotification` empties before it reads the socket itself. An exchange without an open
 * socket simply returns false, so callers run `connect` first and again after a failure that
 * closed it.
 */
#include "core/ipc/NamedPipeClient.h"

#include "base/log/Log.h"
#include "base/os/RuntimeDir.h"
#include "core/identity/NamedObjects.h"

#include <algorithm>
#include <cerrno>

namespace kestrelux::ipc {

namespace {

// Only the low 16 bits of the type count here: 0x00030005 is judged as 0x0005.
bool isNotificationFrame(uint32_t type) {
    return isNotificationType(type & 0xFFFF);
}

// The frame must have passed `checkFrame` first, as both callers ensure: the copy length comes
// straight from the header and is compared with nothing here.
Message toMessage(const MessageHeader& h, const uint8_t* frame) {
    Message m;
    m.type = h.type;
    m.payloadSize = h.payloadSize;
    std::memcpy(m.payload, frame + kHeaderSize, h.payloadSize);
    return m;
}

} // namespace

// Each constructor delegates to the next, and the last one only stores its arguments. No
// connection is made until `connect`.
NamedPipeClient::NamedPipeClient(const os::EnvLookup& env)
    : NamedPipeClient(identity::namedObjectPath(os::runtimeDirectoryPath(env), identity::kControlSocketName),
                      os::isTrustedPeer) {}

NamedPipeClient::NamedPipeClient(std::filesystem::path socketPath, os::PeerCheck serverCheck)
    : NamedPipeClient(std::move(socketPath), std::move(serverCheck),
                      [](const std::filesystem::path& path, int* error, int busyWaitMs) {
                          return os::MessageSocket::connect(path, error, busyWaitMs);
                      }) {}

NamedPipeClient::NamedPipeClient(std::filesystem::path socketPath, os::PeerCheck serverCheck,
                                 Connector connector)
    : path_(std::move(socketPath)), serverCheck_(std::move(serverCheck)), connector_(std::move(connector)) {}

NamedPipeClient::~NamedPipeClient() {
    close();
}

// The cases are grouped as in `classifyConnectError`, so the logged text and the reported failure
// agree; a new errno belongs in both. 0 has no text of its own here.
const char* NamedPipeClient::connectErrorText(int error) {
    switch (error) {
    case ENOENT:
    case ECONNREFUSED:
        return "pipe not found — daemon not running";
    case EACCES:
    case EPERM:
        return "ACCESS_DENIED — pipe exists but is blocked (likely an elevated daemon; integrity/DACL)";
    case ETIMEDOUT:
        return "WaitNamedPipe timed out";
    case EAGAIN:
        return "all pipe instances busy (contention)";
    default:
        return "unexpected error";
    }
}

// 0 is the value before a first try and after a successful connect. `close` leaves the stored
// error alone, so `None` does not mean that the connection is open now.
ConnectFailure NamedPipeClient::classifyConnectError(int error) {
    switch (error) {
    case 0:
        return ConnectFailure::None;
    case ENOENT:
    case ECONNREFUSED:
        return ConnectFailure::DaemonNotRunning;
    case EACCES:
    case EPERM:
        return ConnectFailure::AccessDenied;
    case ETIMEDOUT:
        return ConnectFailure::TimedOut;
    case EAGAIN:
        return ConnectFailure::Busy;
    default:
        return ConnectFailure::Other;
    }
}

// Works on a local socket and moves it into `socket_` only after the server has passed the peer
// check, so a refused server never becomes the connection and is not counted in `connections_`.
bool NamedPipeClient::connect() {
    if (socket_.valid()) {
        return true;
    }
    lastConnectError_ = 0;
    os::MessageSocket sock;
    // Only EAGAIN leads to a second attempt. With EAGAIN first, attempt 1 runs with a wait of up
    // to 1000 ms; with ENOENT first, the call fails at once without waiting.
    for (int attempt = 0; attempt < 2 && !sock.valid(); ++attempt) {
        int err = 0;
        // The first attempt does not wait; the second waits up to a second for the daemon's queue of
        // pending connections to make room.
        sock = connector_(path_, &err, attempt == 0 ? 0 : kBusyWaitMs);
        if (sock.valid()) {
            break;
        }
        lastConnectError_ = err;
        if (err != EAGAIN) {
            SPDLOG_WARN("NamedPipeClient::connect failed (gle={}): {}", err, connectErrorText(err));
            return false;
        }
        if (attempt == 1) {
            SPDLOG_WARN("NamedPipeClient::connect: pipe busy, wait failed (gle={})", err);
            return false;
        }
    }
    if (!sock.valid()) {
        return false;
    }
    lastConnectError_ = 0; // a busy first attempt that the second overcame is no error
    const auto peer = sock.peer();
    // Missing peer credentials and an empty check both count as a refusal; the empty check is
    // tested first because calling an empty `std::function` throws. EACCES is set by hand, so the
    // caller sees `AccessDenied` although the socket call itself succeeded.
    if (!peer || !serverCheck_ || !serverCheck_(*peer)) {
        lastConnectError_ = EACCES;
        SPDLOG_WARN("NamedPipeClient::connect: {} is served by uid {}, not this user; refusing it",
                    path_.string(), peer ? static_cast<long>(peer->uid) : -1L);
        return false;
    }
    socket_ = std::move(sock);
    ++connections_;
    return true;
}

// The queue goes with the socket, so notifications from an old connection are not handed out after
// a reconnect. This also applies when `transact` closes after a failure.
void NamedPipeClient::close() {
    queue_.clear();
    socket_.close();
}

// Reports failure without closing; `transact` decides that. A partly sent frame counts as failed.
bool NamedPipeClient::writeFrame(const uint8_t* bytes, std::size_t size) {
    if (!socket_.valid()) {
        return false;
    }
    const auto r = socket_.send(bytes, size, kIoTimeoutMs);
    return r.status == os::IoStatus::Ok && r.size == size;
}

// `buffer` must have room for `kMaxFrame` bytes, the limit given to the receive. `bytesRead` stays
// 0 when nothing was received, but holds the real count when a frame was shorter than the header.
bool NamedPipeClient::readFrame(uint8_t* buffer, std::size_t& bytesRead) {
    bytesRead = 0;
    if (!socket_.valid()) {
        return false;
    }
    const auto r = socket_.receive(buffer, kMaxFrame, kIoTimeoutMs);
    if (r.status != os::IoStatus::Ok) {
        return false; // closed, failed, timed out, or a frame longer than 256 bytes
    }
    bytesRead = r.size;
    return bytesRead >= kHeaderSize;
}

// The first frame that is not a notification is taken as the reply. No request number is compared,
// so this relies on having one request outstanding and on closing whenever a reply could still
// arrive late.
bool NamedPipeClient::transact(const uint8_t* request, std::size_t size, uint8_t* reply,
                               MessageHeader& replyHeader) {
    if (!socket_.valid()) {
        return false;
    }
    if (!writeFrame(request, size)) {
        close();
        return false;
    }
    // Each read has its own 3000 ms limit, so notifications that keep trickling in can stretch one
    // request to about 3 s for the send plus 32 times 3 s, or 99 s.
    for (int notifications = 0; notifications < kMaxNotificationsPerRequest; ++notifications) {
        uint8_t frame[kMaxFrame];
        std::size_t n = 0;
        // A timeout closes too, since a late reply would otherwise be read as the answer to the
        // next request.
        if (!readFrame(frame, n)) {
            close();
            return false;
        }
        MessageHeader h{};
        const auto check = checkFrame(frame, n, &h);
        if (check != FrameCheck::Ok) {
            // A garbled reply fails this request; the connection stays for the next one.
            return false;
        }
        if (isNotificationFrame(h.type)) {
            // Makes room before the push: with 64 queued, the oldest is dropped and the size
            // returns to 64.
            if (queue_.size() >= kMaxQueuedNotifications) {
                queue_.pop_front();
            }
            queue_.push_back(toMessage(h, frame));
            continue;
        }
        // The caller's buffer is written only here, so skipped notifications and failed exchanges
        // leave it as it was.
        std::memcpy(reply, frame, kHeaderSize + h.payloadSize);
        replyHeader = h;
        return true;
    }
    // The reply may still be on its way; taken for the next request's reply it would answer the wrong
    // question, so the connection goes.
    SPDLOG_WARN("NamedPipeClient: no reply among {} notifications; closing the connection",
                kMaxNotificationsPerRequest);
    close();
    return false;
}

bool NamedPipeClient::request(MessageType type, const void* payload, std::size_t payloadSize, uint8_t* reply,
                              MessageHeader& replyHeader) {
    FrameBuffer frame{};
    // The `ipc::` prefix is needed: inside the class, the member `writeFrame` hides the free
    // function that builds the frame.
    const auto size = ipc::writeFrame(frame.data(), toU32(type), payload, payloadSize);
    if (!transact(frame.data(), size, reply, replyHeader)) {
        return false;
    }
    // On a type mismatch the reply buffer and header are already filled, so callers must go by the
    // return value.
    return replyHeader.type == replyTypeFor(type);
}

// `out` is assigned only on success. The template can live in this file because it is private and
// used only here.
template <typename Record>
bool NamedPipeClient::request(MessageType type, const void* payload, std::size_t payloadSize, Record& out) {
    FrameBuffer r{};
    MessageHeader h{};
    if (!request(type, payload, payloadSize, r.data(), h)) {
        return false;
    }
    out = readPayload<Record>(r.data() + kHeaderSize, h.payloadSize);
    return true;
}

// The reply still needs a buffer because `transact` copies it out, and its type is still checked,
// so `ping` succeeds only on the matching reply.
bool NamedPipeClient::request(MessageType type, const void* payload, std::size_t payloadSize) {
    FrameBuffer r{};
    MessageHeader h{};
    return request(type, payload, payloadSize, r.data(), h);
}

bool NamedPipeClient::startCapture(int32_t sampleRate, int32_t channels, int32_t bufferFrames,
                                   StartCaptureReplyPayload& reply, const std::vector<uint32_t>& excludedPids,
                                   std::string_view hostName, bool chooseApps,
                                   const std::vector<uint32_t>& appPids, bool inputDevice) {
    StartCaptureRequest req{};
    req.sampleRate = static_cast<uint32_t>(sampleRate);
    req.channels = static_cast<uint32_t>(channels);
    req.bufferFrames = static_cast<uint32_t>(bufferFrames);
    req.firstExcludedPid = excludedPids.empty() ? 0 : excludedPids.front();
    // Ids beyond `kMaxIds` are dropped without an error. The count is set before the copy because
    // it is also the copy's length, which keeps the copy inside the array.
    req.excludedCount = static_cast<uint32_t>(std::min(excludedPids.size(), kMaxIds));
    std::copy_n(excludedPids.begin(), req.excludedCount, req.excludedPids);
    setFieldText(req.hostName, hostName);
    // An input device wins over chosen apps when both flags are true. Unlike `sendCaptureSource`,
    // this request carries the app ids in whichever mode is picked.
    req.sourceMode = static_cast<uint32_t>(inputDevice  ? SourceMode::InputDevice
                                           : chooseApps ? SourceMode::ChosenApps
                                                        : SourceMode::SystemMix);
    req.appCount = static_cast<uint32_t>(std::min(appPids.size(), kMaxIds));
    std::copy_n(appPids.begin(), req.appCount, req.appPids);

    return request(MessageType::StartCapture, &req, sizeof(req), reply);
}

// The payload is read as one `uint32_t`; a shorter one is padded with zeros, so an empty payload
// yields status 0.
bool NamedPipeClient::stopCapture(uint32_t& status) {
    return request(MessageType::StopCapture, nullptr, 0, status);
}

bool NamedPipeClient::getStatus(StatusReply& status) {
    return request(MessageType::GetStatus, nullptr, 0, status);
}

bool NamedPipeClient::ping() {
    return request(MessageType::Ping, nullptr, 0);
}

bool NamedPipeClient::setFeedbackProtection(bool enabled) {
    // Widened to 32 bits, so the payload is four bytes holding 0 or 1 rather than a `bool`.
    const uint32_t flag = enabled ? 1 : 0;
    return request(MessageType::SetFeedbackProtection, &flag, sizeof(flag));
}

bool NamedPipeClient::clientHello(uint32_t clientKind, uint32_t major, uint32_t minor, uint32_t patch,
                                  std::optional<std::string_view> hostName, ClientHelloReply& reply) {
    ClientHelloRequest req{};
    req.clientKind = clientKind;
    req.major = major;
    req.minor = minor;
    req.patch = patch;
    if (hostName) {
        setFieldText(req.hostName, *hostName);
    }
    return request(MessageType::ClientHello, &req, sizeof(req), reply);
}

bool NamedPipeClient::setCaptureSource(bool chooseApps, const std::vector<uint32_t>& pids,
                                       const std::vector<float>& gains, bool inputDevice, bool applyNow) {
    return sendCaptureSource(chooseApps, pids, gains, inputDevice, applyNow ? kSetSourceApplyNow : 0);
}

// Sends only the per-client flag, so it is never combined with the apply-now flag of
// `setCaptureSource`.
bool NamedPipeClient::setOwnCaptureSource(bool chooseApps, const std::vector<uint32_t>& pids,
                                          const std::vector<float>& gains, bool inputDevice) {
    return sendCaptureSource(chooseApps, pids, gains, inputDevice, kSetSourceForThisClient);
}

// Ids and gains are sent only for chosen apps. With both flags true and three ids, the mode is
// `InputDevice` and `appCount` stays 0.
bool NamedPipeClient::sendCaptureSource(bool chooseApps, const std::vector<uint32_t>& pids,
                                        const std::vector<float>& gains, bool inputDevice, uint32_t flags) {
    SetCaptureSourceRequest req{};
    const SourceMode mode = inputDevice  ? SourceMode::InputDevice
                            : chooseApps ? SourceMode::ChosenApps
                                         : SourceMode::SystemMix;
    req.sourceMode = static_cast<uint32_t>(mode);
    if (mode == SourceMode::ChosenApps) {
        req.appCount = static_cast<uint32_t>(std::min(pids.size(), kMaxIds));
        for (uint32_t i = 0; i < req.appCount; ++i) {
            req.appPids[i] = pids[i];
            // Gains pair with ids by position: ids {10, 20} with gains {0.5} send 0.5 for 10 and
            // 1.0 for 20, each converted to an attenuation. Surplus gains are ignored.
            req.attenuation[i] = gainToAttenuation(i < gains.size() ? gains[i] : 1.0f);
        }
    }
    req.flags = flags;
    return request(MessageType::SetCaptureSource, &req, sizeof(req));
}

// The queue comes first because its frames arrived before anything still waiting in the socket,
// which keeps notifications in order.
bool NamedPipeClient::pollNotification(Message& out) {
    if (!queue_.empty()) {
        out = queue_.front();
        queue_.pop_front();
        return true;
    }
    if (!socket_.valid()) {
        return false;
    }
    uint8_t frame[kMaxFrame];
    const auto r = socket_.receiveNow(frame, sizeof(frame));
    // A lost connection looks the same as no message here: `isConnected` does not change, and the
    // next request finds the loss.
    if (r.status != os::IoStatus::Ok) {
        return false;
    }
    MessageHeader h{};
    // The bad frame has already been taken off the socket, so it is dropped and the next call
    // moves on to the one after it.
    if (checkFrame(frame, r.size, &h) != FrameCheck::Ok) {
        return false;
    }
    out = toMessage(h, frame);
    return true;
}

} // namespace kestrelux::ipc
