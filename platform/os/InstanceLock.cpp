/*
 * Holds an exclusive flock on a file for as long as the object keeps the descriptor open. Moving
 * hands the descriptor over and leaves -1 behind, so it is closed once.
 */
#include "platform/os/InstanceLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

InstanceLock::~InstanceLock() { release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::Result InstanceLock::tryAcquire(const std::filesystem::path& lockFile, int* error) {
    // Drops a lock this object already holds, so a failed attempt leaves it holding none.
    release();
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = errno;
        return Result::Failed;
    }
    struct stat st {};
    // Examines the open descriptor, not the path, so the file checked is the one that gets locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        if (error) *error = EACCES;
        ::close(fd);
        return Result::Failed;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        int e = errno;
        ::close(fd);
        // With LOCK_NB a lock held elsewhere shows up as EWOULDBLOCK; *error is left unwritten on
        // this path.
        if (e == EWOULDBLOCK) {
            return Result::HeldElsewhere;
        }
        if (error) *error = e;
        return Result::Failed;
    }
    fd_ = fd;
    if (error) *error = 0;
    return Result::Acquired;
}

void InstanceLock::release() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the last descriptor drops the flock
        fd_ = -1;
    }
}

} // namespace kestrelux::os
