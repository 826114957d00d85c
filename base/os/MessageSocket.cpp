/*
 * Carries whole frames over local sequenced-packet sockets, with a connecting side, a listening
 * side and a poll wait over many descriptors. A listener binds a path and hands each accepted
 * connection over as a socket object that owns its descriptor. The timed send and receive first
 * make a non-blocking attempt, wait in poll only when that would block, then attempt once more.
 * Outcomes come back as status values with errno, not as exceptions. Moving an object empties its
 * source, so a descriptor has one owner, and a listener remembers its file's inode so that it
 * removes only that file.
 */
#include "base/os/MessageSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrelux::os {

namespace {

// Fails on an empty path and on one that leaves no room for the terminating zero. With the
// 108-byte sun_path of Linux, 107 characters fit and 108 are refused.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.empty() || s.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, s.data(), s.size());
    // The length covers the family field, the path and its terminating zero, which the memset
    // above left in place. For "/run/a" that is 2 + 6 + 1 = 9 bytes.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
    return true;
}

// Returns 1 when poll reports anything, 0 on time-out, -1 with errno on failure. A hang-up or
// socket error also gives 1, so the caller's next send or recv is what finds out the real cause.
int waitOne(int fd, short events, int timeoutMs) {
    struct pollfd p {
        fd, events, 0
    };
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

} // namespace

const char* ioStatusName(IoStatus s) {
    switch (s) {
    case IoStatus::Ok:
        return "ok";
    case IoStatus::WouldBlock:
        return "would-block";
    case IoStatus::TimedOut:
        return "timed-out";
    case IoStatus::Closed:
        return "closed";
    case IoStatus::Truncated:
        return "truncated";
    case IoStatus::Error:
        return "error";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new status lacks a name.
    return "unknown";
}

bool isTrustedPeer(const PeerCredentials& peer) {
    return peer.uid == ::geteuid() || peer.uid == 0;
}

MessageSocket::~MessageSocket() {
    close();
}

MessageSocket::MessageSocket(MessageSocket&& other) noexcept : fd_(other.fd_) {
    // The source must let go of the descriptor, or its destructor would close the one now owned
    // here.
    other.fd_ = -1;
}

MessageSocket& MessageSocket::operator=(MessageSocket&& other) noexcept {
    // On self-assignment, close() would drop the very descriptor about to be taken over.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Can be called again without effect, since fd_ becomes -1. The destructor and move assignment
// rely on that.
void MessageSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

MessageSocket MessageSocket::connect(const std::filesystem::path& path, int* error) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!fillAddress(path, addr, len)) {
        if (error)
            *error = ENAMETOOLONG;
        return MessageSocket();
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = errno;
        return MessageSocket();
    }
    // This overload leaves the socket blocking with no send time-out, so it can wait as long as
    // the listener's queue stays full. Use the overload with busyWaitMs where that wait must be
    // bounded.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (error)
            *error = errno;
        ::close(fd);
        return MessageSocket();
    }
    if (error)
        *error = 0;
    return MessageSocket(fd);
}

MessageSocket MessageSocket::connect(const std::filesystem::path& path, int* error, int busyWaitMs) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!fillAddress(path, addr, len)) {
        if (error)
            *error = ENAMETOOLONG;
        return MessageSocket();
    }
    const int flags = SOCK_SEQPACKET | SOCK_CLOEXEC | (busyWaitMs <= 0 ? SOCK_NONBLOCK : 0);
    int fd = ::socket(AF_UNIX, flags, 0);
    if (fd < 0) {
        if (error)
            *error = errno;
        return MessageSocket();
    }
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value
    // of 0 means no time-out to the kernel, not an immediate one, which is why a wait of 0 uses a
    // non-blocking socket instead.
    auto setSendTimeout = [fd](int ms) {
        struct timeval tv {
            ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)
        };
        return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
    };
    // A local connect waits for room in the listener's queue for as long as the send time-out
    // allows, then fails with EAGAIN; a non-blocking socket fails at once.
    if (busyWaitMs > 0 && !setSendTimeout(busyWaitMs)) {
        if (error)
            *error = errno;
        ::close(fd);
        return MessageSocket();
    }
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (error)
            *error = errno == EWOULDBLOCK ? EAGAIN : errno;
        ::close(fd);
        return MessageSocket();
    }
    // Every later operation states its own wait, so the socket goes back to its defaults.
    if (busyWaitMs > 0) {
        setSendTimeout(0);
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (error)
        *error = 0;
    return MessageSocket(fd);
}

std::pair<MessageSocket, MessageSocket> MessageSocket::pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return {};
    }
    return {MessageSocket(fds[0]), MessageSocket(fds[1])};
}

// The kernel recorded these credentials when the connection was made, so they describe the process
// that connected, even if the descriptor has since been passed to another.
std::optional<PeerCredentials> MessageSocket::peer() const {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::nullopt;
    }
    return PeerCredentials{static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                           static_cast<unsigned>(cred.gid)};
}

MessageSocket::Result MessageSocket::sendNow(const void* data, std::size_t size) {
    if (fd_ < 0) {
        return {IoStatus::Error, 0, EBADF};
    }
    for (;;) {
        // MSG_DONTWAIT keeps this call from waiting even on a blocking socket. MSG_NOSIGNAL turns
        // a vanished peer into EPIPE, which is reported as Closed below, instead of a signal that
        // could end the process.
        ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {IoStatus::WouldBlock, 0, errno};
        }
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            return {IoStatus::Closed, 0, errno};
        }
        return {IoStatus::Error, 0, errno};
    }
}

MessageSocket::Result MessageSocket::send(const void* data, std::size_t size, int timeoutMs) {
    auto r = sendNow(data, size);
    if (r.status != IoStatus::WouldBlock) {
        return r;
    }
    int w = waitOne(fd_, POLLOUT, timeoutMs);
    if (w == 0) {
        return {IoStatus::TimedOut, 0, 0};
    }
    if (w < 0) {
        return {IoStatus::Error, 0, errno};
    }
    return sendNow(data, size);
}

MessageSocket::Result MessageSocket::receiveNow(void* buffer, std::size_t capacity) {
    if (fd_ < 0) {
        return {IoStatus::Error, 0, EBADF};
    }
    for (;;) {
        // MSG_TRUNC makes a sequenced-packet socket report the frame's real length.
        ssize_t n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0) {
            // A 300-byte frame read into a 256-byte buffer gives n = 300: the buffer holds the
            // first 256 bytes, the kernel drops the rest, and size tells the caller how much room
            // the frame needed.
            if (static_cast<std::size_t>(n) > capacity) {
                return {IoStatus::Truncated, static_cast<std::size_t>(n), 0};
            }
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        }
        // A return of 0 means the peer closed its end. An empty frame would look just the same, so
        // a frame needs at least one byte to be told from a close.
        if (n == 0) {
            return {IoStatus::Closed, 0, 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {IoStatus::WouldBlock, 0, errno};
        }
        if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) {
            return {IoStatus::Closed, 0, errno};
        }
        return {IoStatus::Error, 0, errno};
    }
}

MessageSocket::Result MessageSocket::receive(void* buffer, std::size_t capacity, int timeoutMs) {
    auto r = receiveNow(buffer, capacity);
    if (r.status != IoStatus::WouldBlock) {
        return r;
    }
    int w = waitOne(fd_, POLLIN, timeoutMs);
    if (w == 0) {
        return {IoStatus::TimedOut, 0, 0};
    }
    if (w < 0) {
        return {IoStatus::Error, 0, errno};
    }
    r = receiveNow(buffer, capacity);
    // Another reader of the same socket can take the frame between the poll and this attempt. The
    // caller asked for a timed wait, so it sees TimedOut and not WouldBlock.
    return r.status == IoStatus::WouldBlock ? Result{IoStatus::TimedOut, 0, 0} : r;
}

// Linux doubles the value for its own bookkeeping and caps it at a system limit, so true does not
// mean the buffer has exactly this size.
bool MessageSocket::setSendBufferSize(int bytes) {
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

MessageListener::~MessageListener() {
    close();
}

MessageListener::MessageListener(MessageListener&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), inode_(other.inode_) {
    other.fd_ = -1;
    other.inode_ = 0;
    // A moved-from path has an unspecified value, so it is emptied explicitly.
    other.path_.clear();
}

MessageListener& MessageListener::operator=(MessageListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        inode_ = other.inode_;
        other.fd_ = -1;
        other.inode_ = 0;
        other.path_.clear();
    }
    return *this;
}

std::optional<MessageListener> MessageListener::listen(const std::filesystem::path& path, int* error) {
    auto fail = [&](int e) -> std::optional<MessageListener> {
        if (error)
            *error = e;
        return std::nullopt;
    };
    sockaddr_un addr;
    socklen_t len = 0;
    if (!fillAddress(path, addr, len)) {
        return fail(ENAMETOOLONG);
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path counts as a foreign file and
    // gives EEXIST. A socket of our own user is removed first because bind fails on a name that
    // exists.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            return fail(EEXIST);
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return fail(errno);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    // The mode is set before listen on purpose: until listen succeeds connects are refused, so no
    // client gets in under the wider mode bind may have left. The final lstat records the inode
    // that pathIsOurs() and close() compare.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 || ::lstat(path.c_str(), &st) != 0) {
        // errno is saved first, since close and unlink may overwrite it.
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(e);
    }
    MessageListener l;
    l.fd_ = fd;
    l.path_ = path;
    l.inode_ = st.st_ino;
    if (error)
        *error = 0;
    return l;
}

MessageListener::Accepted MessageListener::accept() {
    Accepted a;
    if (fd_ < 0) {
        a.error = EBADF;
        return a;
    }
    for (;;) {
        // Linux does not pass the listener's non-blocking flag on to accepted sockets, so both
        // flags are given again here.
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            a.socket = MessageSocket(fd);
            return a;
        }
        // ECONNABORTED concerns one client that left while queued. The next one may still be
        // waiting, so the loop goes on.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        a.error = errno;
        return a;
    }
}

bool MessageListener::pathIsOurs() const {
    struct stat st {};
    return fd_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_;
}

void MessageListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        struct stat st {};
        // If another process has bound a new socket at this path meanwhile, the inode differs and
        // its file stays.
        if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ &&
            S_ISSOCK(st.st_mode)) {
            ::unlink(path_.c_str());
        }
    }
}

// Results are cleared before the poll, so after a failure or an interruption no entry keeps a flag
// from an earlier call. An entry with a negative fd is ignored by poll and stays not ready.
int waitReadable(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<struct pollfd> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        fds[i] = {entries[i].fd, POLLIN, 0};
        entries[i].readable = false;
        entries[i].hangup = false;
    }
    int r = ::poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0) {
        return errno == EINTR ? 0 : -1;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].readable = (fds[i].revents & POLLIN) != 0;
        // poll reports these conditions without being asked. Both flags can be set at once when a
        // peer sent frames and then closed, so read what is queued before dropping the entry.
        entries[i].hangup = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return r;
}

} // namespace kestrelux::os
