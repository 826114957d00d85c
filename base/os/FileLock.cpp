/*
 * Holds an flock for as long as a descriptor stays open, so owning the descriptor is owning the
 * lock. Moving the object moves the lock, and closing the descriptor gives it up.
 */
#include "base/os/FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

FileLock::~FileLock() {
    release();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    // The source must forget the descriptor, or its destructor would close it and drop the lock.
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool FileLock::acquire(const std::filesystem::path& lockFile, Mode mode) {
    // Any lock held before is given up first, even if the new one then fails. flock treats two
    // opens of one file as rivals, so waiting on our own older descriptor would never end.
    release();
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    const int op = LOCK_EX | (mode == Mode::Try ? LOCK_NB : 0);
    while (::flock(fd, op) != 0) {
        if (errno == EINTR) {
            continue;
        }
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void FileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

uint64_t FileLock::counter() const {
    if (fd_ < 0) {
        return 0;
    }
    unsigned char bytes[8] = {};
    if (::pread(fd_, bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return 0;
    }
    uint64_t value = 0;
    // Stored lowest byte first, so reading starts at the top: bytes 02 01 and six zeros give 258.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

bool FileLock::setCounter(uint64_t value) {
    if (fd_ < 0) {
        return false;
    }
    unsigned char bytes[8];
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    return ::pwrite(fd_, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes));
}

} // namespace kestrelux::os
