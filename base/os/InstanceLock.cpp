/*
 * Holds an exclusive flock through one descriptor, fd_, where -1 means nothing is held. tryAcquire
 * opens the file, checks it, locks it and then compares the name with the locked file before it
 * keeps the descriptor. Moving hands the descriptor over, and release, which the destructor also
 * runs, closes it.
 */
#include "base/os/InstanceLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

InstanceLock::~InstanceLock() {
    release();
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::Result InstanceLock::tryAcquire(const std::filesystem::path& lockFile, int* error) {
    // flock treats a second open of the same file as a rival even within one process, so a lock
    // still held here would answer HeldElsewhere against ourselves. A failed attempt therefore
    // leaves the object holding nothing.
    release();
    // A few rounds: a lock taken on a file that lost its name meanwhile locks nothing.
    for (int round = 0; round < 8; ++round) {
        int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            if (error)
                *error = errno;
            return Result::Failed;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            if (error)
                *error = EACCES;
            ::close(fd);
            return Result::Failed;
        }
        bool locked = false;
        while (!locked) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
            } else if (errno != EINTR) {
                // Saved first, because close may overwrite errno.
                int e = errno;
                ::close(fd);
                if (e == EWOULDBLOCK) {
                    return Result::HeldElsewhere;
                }
                if (error)
                    *error = e;
                return Result::Failed;
            }
        }
        struct stat now {};
        // Inode numbers are unique only within one filesystem, so the device is compared too. If
        // we opened inode 10 and the name now leads to inode 11, our lock would not stop a process
        // that opens the name, and another round starts.
        if (::lstat(lockFile.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
            fd_ = fd;
            if (error)
                *error = 0;
            return Result::Acquired;
        }
        ::close(fd); // someone replaced the file between our open and our lock: lock the new one
    }
    if (error)
        *error = EAGAIN;
    return Result::Failed;
}

bool InstanceLock::fileIntact(const std::filesystem::path& lockFile) const {
    struct stat held {};
    struct stat now {};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(lockFile.c_str(), &now) == 0 &&
           held.st_ino == now.st_ino && held.st_dev == now.st_dev;
}

void InstanceLock::release() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the last descriptor drops the flock
        fd_ = -1;
    }
}

} // namespace kestrelux::os
