#pragma once
// The capture lease: of all plug-in instances of one user, in any number of hosts, one at a time
// owns the capture. The owner rewrites the one-line file `.vst-capture-lease` in the data folder
// about once a second:
//
//   <owner id> SP <wall-clock ms> SP <0|1 audio flowing> SP <host name, rest of the line>
//
// A lease its owner has not rewritten for 3000 ms is free. A stamp more than 3000 ms in the future
// (a clock that stepped back, or a forged file) is expired as well, so it can never hold the lease
// for ever. Writes replace the file in one step, and taking the lease (read, write, read back) runs
// under a lock file beside it, so two instances that try at the same moment never both win; the lock
// is tried for at most kLeaseLockWaitMs (a holder that hangs cannot hold the session up; the read
// back still decides). The file is read without ever waiting: only a small regular file counts.

#include "base/os/Clock.h"
#include "base/os/Env.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelux::plugin {

inline constexpr const char* kCaptureLeaseFile = ".vst-capture-lease";
inline constexpr int64_t kLeaseLifetimeMs = 3000;
inline constexpr const char* kAnotherDaw = "another DAW";
// The host name kept in the file (and sent on the pipe) fits the wire's 64-byte field.
inline constexpr std::size_t kLeaseHostBytes = 63;
inline constexpr int kLeaseLockWaitMs = 250;
// A lease line is far shorter; anything longer is not a lease.
inline constexpr std::size_t kLeaseMaxBytes = 256;

struct CaptureLease {
    bool valid = false;
    uint64_t ownerId = 0;
    bool audioFlowing = false;
    std::string host;
};

// `text` cut to `maxBytes` at a UTF-8 boundary with CR, LF and other control characters turned into
// blanks.
std::string leaseText(std::string_view text, std::size_t maxBytes = kLeaseHostBytes);

// Draws an owner id: a process-wide counter's low 20 bits mixed with the process id.
uint64_t newLeaseOwnerId(uint32_t processId);

class CaptureLeaseFile {
public:
    // The file in the data folder of `env`; stamps from `clock` (wall-clock milliseconds).
    explicit CaptureLeaseFile(const os::EnvLookup& env = os::processEnv(),
                              const os::IClock& clock = os::WallClock::instance());
    CaptureLeaseFile(std::filesystem::path file, const os::IClock& clock);

    CaptureLease read() const;
    // Silently nothing when the file cannot be written.
    void write(uint64_t ownerId, std::string_view host, bool audioFlowing) const;
    bool acquire(uint64_t ownerId, std::string_view host, bool audioFlowing, bool force) const;
    void refresh(uint64_t ownerId, std::string_view host, bool audioFlowing) const {
        write(ownerId, host, audioFlowing);
    }
    // Deletes the file unless it is a valid lease of another owner.
    void release(uint64_t ownerId) const;

    // Whatever stands at the lease's name and is not a regular file (a FIFO, a link, a folder, ...)
    // is taken away so that a lease can be written there. Returns what was found ("" for nothing or
    // a regular file); `*usable` says whether the name can now hold a lease (an empty folder is
    // removed, a folder with something in it is left alone).
    std::string clearNonFile(bool* usable) const;

    const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path file_;
    const os::IClock& clock_;
};

} // namespace kestrelux::plugin
