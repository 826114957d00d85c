#pragma once
// Message sockets: the stand-in for the message-mode control pipe. AF_UNIX SOCK_SEQPACKET keeps
// message boundaries, so one send is one frame and one receive returns at most one frame.
// Both ends check who is on the other side (SO_PEERCRED). Sends never raise SIGPIPE.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace kestrelux::os {

struct PeerCredentials {
    int pid = 0;
    unsigned uid = 0;
    unsigned gid = 0;
};

// Decides whether a peer may talk to us.
using PeerCheck = std::function<bool(const PeerCredentials&)>;

// The default rule: the same effective user, or root.
bool isTrustedPeer(const PeerCredentials& peer);

enum class IoStatus {
    Ok,
    WouldBlock, // nothing to read, or no room to send without waiting
    TimedOut,
    Closed,    // the peer closed its end
    Truncated, // the frame was longer than the buffer; `size` holds its real length
    Error,
};

const char* ioStatusName(IoStatus s);

class MessageSocket {
public:
    MessageSocket() = default;
    explicit MessageSocket(int fd) : fd_(fd) {}
    ~MessageSocket();
    MessageSocket(MessageSocket&& other) noexcept;
    MessageSocket& operator=(MessageSocket&& other) noexcept;
    MessageSocket(const MessageSocket&) = delete;
    MessageSocket& operator=(const MessageSocket&) = delete;

    // Connects to the listener at `path`. On failure returns an invalid socket and sets *error to
    // the errno of the failing call.
    static MessageSocket connect(const std::filesystem::path& path, int* error = nullptr);
    // As above, but never waits longer than `busyWaitMs` for room in the listener's queue of pending
    // connections (0: not at all). A listener whose queue stays full fails with EAGAIN.
    static MessageSocket connect(const std::filesystem::path& path, int* error, int busyWaitMs);
    // A connected pair (tests).
    static std::pair<MessageSocket, MessageSocket> pair();

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    std::optional<PeerCredentials> peer() const;

    struct Result {
        IoStatus status = IoStatus::Error;
        std::size_t size = 0; // bytes sent or received (the full frame length when Truncated)
        int error = 0;        // errno for Error
    };

    // Sends one frame without ever waiting: a full queue reports WouldBlock and sends nothing.
    Result sendNow(const void* data, std::size_t size);
    // Sends one frame, waiting at most `timeoutMs` for room (negative waits forever).
    Result send(const void* data, std::size_t size, int timeoutMs);
    // Receives one frame if one is queued; never waits.
    Result receiveNow(void* buffer, std::size_t capacity);
    // Receives one frame, waiting at most `timeoutMs` (negative waits forever).
    Result receive(void* buffer, std::size_t capacity, int timeoutMs);

    // Sets the kernel send buffer size (bytes). Returns false on failure.
    bool setSendBufferSize(int bytes);

private:
    int fd_ = -1;
};

class MessageListener {
public:
    MessageListener() = default;
    ~MessageListener();
    MessageListener(MessageListener&& other) noexcept;
    MessageListener& operator=(MessageListener&& other) noexcept;
    MessageListener(const MessageListener&) = delete;
    MessageListener& operator=(const MessageListener&) = delete;

    // Binds and listens at `path` (mode 0600). A leftover socket file of a previous process at the
    // same path is replaced; any other kind of file there makes the call fail. The caller must hold
    // the single-instance lock that makes the path its own.
    static std::optional<MessageListener> listen(const std::filesystem::path& path, int* error = nullptr);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    struct Accepted {
        MessageSocket socket; // invalid when nothing was accepted
        int error = 0;        // EAGAIN when nobody waits; EMFILE, ENFILE, ENOMEM... on failure
    };
    // Accepts one waiting connection without blocking. The accepted socket is non-blocking.
    Accepted accept();

    // Whether the socket file at path() is still the one this listener bound (false once someone
    // removed or replaced it: new clients can then no longer reach us).
    bool pathIsOurs() const;

    // Closes the socket and removes its file when it is still ours.
    void close();

private:
    int fd_ = -1;
    std::filesystem::path path_;
    unsigned long long inode_ = 0;
};

// Readiness wait over several descriptors (poll(2)).
struct PollEntry {
    int fd = -1;
    bool readable = false; // out: data (or a connection) is waiting
    bool hangup = false;   // out: the peer is gone or the descriptor failed
};
// Waits at most `timeoutMs` for any entry to become ready. Returns the number of ready entries,
// 0 on time-out, -1 on failure (EINTR counts as a time-out).
int waitReadable(std::vector<PollEntry>& entries, int timeoutMs);

} // namespace kestrelux::os
