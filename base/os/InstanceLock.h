#pragma once
// Single-instance lock: an exclusive flock on `<runtime>/<name>.lock`. The kernel drops the lock
// when the process ends, however it ends, so a crashed daemon never blocks the next one.

#include <filesystem>

namespace kestrelux::os {

class InstanceLock {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Tries to take the lock without waiting. *error receives errno on Failed.
    Result tryAcquire(const std::filesystem::path& lockFile, int* error = nullptr);
    bool held() const { return fd_ >= 0; }
    // Whether the file at `lockFile` is still the one this lock holds (false once someone removed
    // or replaced it: a second instance would then find nothing held).
    bool fileIntact(const std::filesystem::path& lockFile) const;
    void release();

private:
    int fd_ = -1;
};

} // namespace kestrelux::os
