#include "base/os/StandardStreams.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open returns the lowest free descriptor, which is this one.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void restrictFileCreationMask() {
    ::umask(077);
}

StandardErrorWriter& StandardErrorWriter::instance() {
    static StandardErrorWriter writer;
    return writer;
}

StandardErrorWriter::StandardErrorWriter() {
    terminal_ = ::isatty(2) == 1;
    struct stat st {};
    if (::fstat(2, &st) != 0) {
        kind_ = Kind::Polled;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        kind_ = Kind::Socket;
        return;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A fresh open of the same pipe or terminal is a description of our own, so O_NONBLOCK
        // here changes nothing for the other processes that share descriptor 2.
        const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            fd_ = fd;
            kind_ = Kind::Plain;
        } else {
            kind_ = Kind::Polled;
        }
        return;
    }
    kind_ = Kind::Plain; // a regular file or /dev/null never makes a writer wait
}

StandardErrorWriter::Result StandardErrorWriter::write(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = -1;
        if (kind_ == Kind::Socket) {
            n = ::send(fd_, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (kind_ == Kind::Polled) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
                    return Result::Dropped;
                }
            }
            n = ::write(fd_, data + done, size - done);
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result::Dropped; // EAGAIN: nobody reads; EPIPE, EBADF: nobody can
        }
        done += static_cast<std::size_t>(n);
    }
    return Result::Written;
}

} // namespace kestrelux::os
