#pragma once
// An exclusive lock between processes: flock on a small lock file beside the data it guards.
// The lock file also stores one 64-bit counter, read and written under the lock, with which the
// holders tell each other that the guarded file was replaced.

#include <cstdint>
#include <filesystem>

namespace kestrelux::os {

class FileLock {
public:
    enum class Mode { Wait, Try };

    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens (creating it 0600) the lock file and locks it. With Mode::Try, returns false at once
    // when another holder has it; with Mode::Wait, blocks until it is free. False as well when the
    // file cannot be opened or is not a regular file of ours.
    bool acquire(const std::filesystem::path& lockFile, Mode mode);
    bool held() const { return fd_ >= 0; }
    void release();

    // The counter stored in the lock file (0 when it holds none yet). Only while held.
    uint64_t counter() const;
    bool setCounter(uint64_t value);

private:
    int fd_ = -1;
};

} // namespace kestrelux::os
