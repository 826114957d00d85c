#pragma once
// The client end of the daemon's control socket, used by the plug-in, the tray and the test client.
// It connects, sends one request frame at a time and waits for the matching reply, setting aside the
// notifications the daemon pushes meanwhile (the 64 newest are kept), and offers one method per
// request. Not shared between threads: each user owns one and calls it from one thread.
//
// A transport failure (the daemon went away, a wait of 3 s ran out) closes the connection, and the
// next request must `connect` again. A malformed or unexpected reply fails the one call and keeps the
// connection. Sends never raise SIGPIPE; the server must belong to this user or root.

#include "base/os/Env.h"
#include "base/os/MessageSocket.h"
#include "core/ipc/Messages.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::ipc {

// Why the last connect failed, whatever errno the platform gave for it.
enum class ConnectFailure {
    None,             // connected (or never tried)
    DaemonNotRunning, // no socket, or nobody listening on it
    AccessDenied,     // the socket exists but is not ours to use, or is served by another user
    TimedOut,
    Busy, // the daemon's queue of pending connections stayed full
    Other,
};

class NamedPipeClient {
public:
    static constexpr std::size_t kMaxQueuedNotifications = 64;
    static constexpr int kMaxNotificationsPerRequest = 32;
    static constexpr int kIoTimeoutMs = 3000;
    static constexpr int kBusyWaitMs = 1000;

    // The control socket in the runtime folder of `env`.
    explicit NamedPipeClient(const os::EnvLookup& env = os::processEnv());
    // The control socket at `socketPath`, accepting a server that passes `serverCheck`.
    NamedPipeClient(std::filesystem::path socketPath, os::PeerCheck serverCheck);
    // How one connection attempt is made (tests script the attempts): connect to `path`, waiting up
    // to `busyWaitMs` while the listener's queue is full; errno in `error` on failure.
    using Connector =
        std::function<os::MessageSocket(const std::filesystem::path& path, int* error, int busyWaitMs)>;
    NamedPipeClient(std::filesystem::path socketPath, os::PeerCheck serverCheck, Connector connector);
    ~NamedPipeClient();
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    // Opens the connection (true at once when it is open). At most two attempts; a daemon whose
    // queue of pending connections is full is waited for up to 1 s before the second.
    bool connect();
    // Drops the queued notifications and closes the connection.
    void close();
    bool isConnected() const { return socket_.valid(); }
    // Connections opened so far: a caller that greets each new one compares it with the last it greeted.
    uint64_t connectionCount() const { return connections_; }
    // errno of the last failed connection step (ENOENT or ECONNREFUSED: no daemon; EACCES or
    // EPERM: the socket is not ours to use; EAGAIN: busy); 0 after a successful connect.
    int lastConnectError() const { return lastConnectError_; }
    // The same, as the case a caller acts on (an access-denied connect is a sandbox or permission
    // problem, not an absent daemon).
    ConnectFailure lastConnectFailure() const { return classifyConnectError(lastConnectError_); }
    static ConnectFailure classifyConnectError(int error);
    const std::filesystem::path& socketPath() const { return path_; }

    // One exchange: sends `request` (a whole frame of `size` bytes) and waits for the reply, which
    // lands in `reply` (at least 256 bytes) with its header in `replyHeader`.
    bool transact(const uint8_t* request, std::size_t size, uint8_t* reply, MessageHeader& replyHeader);
    // One frame each way, waited for at most 3 s; a write succeeds only when the whole frame went
    // out, a read only when at least the 16-byte header came in.
    bool writeFrame(const uint8_t* bytes, std::size_t size);
    bool readFrame(uint8_t* buffer, std::size_t& bytesRead);

    // ---- Requests: each returns false when the exchange fails or the reply has another type ----
    bool startCapture(int32_t sampleRate, int32_t channels, int32_t bufferFrames,
                      StartCaptureReplyPayload& reply, const std::vector<uint32_t>& excludedPids = {},
                      std::string_view hostName = {}, bool chooseApps = false,
                      const std::vector<uint32_t>& appPids = {}, bool inputDevice = false);
    bool stopCapture(uint32_t& status);
    bool getStatus(StatusReply& status);
    bool ping();
    bool setFeedbackProtection(bool enabled);
    // `hostName` absent leaves the field zero.
    bool clientHello(uint32_t clientKind, uint32_t major, uint32_t minor, uint32_t patch,
                     std::optional<std::string_view> hostName, ClientHelloReply& reply);
    // `gains` holds one gain per process id; a missing one counts as 1.0.
    bool setCaptureSource(bool chooseApps, const std::vector<uint32_t>& pids, const std::vector<float>& gains,
                          bool inputDevice, bool applyNow);
    // The same choice as this connection's own: the daemon uses it (gains included) for this
    // connection's StartCapture requests and forgets it when the connection closes; the user's
    // configured source, which other clients inherit, is left as it is.
    bool setOwnCaptureSource(bool chooseApps, const std::vector<uint32_t>& pids,
                             const std::vector<float>& gains, bool inputDevice);

    // Hands out the oldest notification set aside during earlier requests, else one frame already
    // waiting on the connection (whatever its type). Never waits and never closes the connection.
    bool pollNotification(Message& out);
    std::size_t queuedNotifications() const { return queue_.size(); }

    // The reason text logged for a failed connection step.
    static const char* connectErrorText(int error);

private:
    bool sendCaptureSource(bool chooseApps, const std::vector<uint32_t>& pids,
                           const std::vector<float>& gains, bool inputDevice, uint32_t flags);
    // Builds a request frame, runs it and checks the reply type.
    bool request(MessageType type, const void* payload, std::size_t payloadSize, uint8_t* reply,
                 MessageHeader& replyHeader);
    // As above, copying the reply's payload into a zeroed `Record` (cut or zero-padded to its size).
    template <typename Record>
    bool request(MessageType type, const void* payload, std::size_t payloadSize, Record& out);
    // For requests whose reply carries nothing the caller needs.
    bool request(MessageType type, const void* payload, std::size_t payloadSize);

    std::filesystem::path path_;
    os::PeerCheck serverCheck_;
    Connector connector_;
    os::MessageSocket socket_;
    std::deque<Message> queue_;
    int lastConnectError_ = 0;
    uint64_t connections_ = 0;
};

} // namespace kestrelux::ipc
