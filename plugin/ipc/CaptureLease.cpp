/*
 * Turns a small text file into a claim that one plug-in instance holds at a time, judged by an
 * owner id and the age of a time stamp. acquire() tries a side lock, reads, writes its own line
 * and reads again, so its answer rests on what the file says in the end. read() gives an invalid
 * lease for a file it cannot use, and the other methods treat that as free. No claim is kept in
 * memory: each call works from the file and the clock.
 */
#include "plugin/ipc/CaptureLease.h"

#include "base/os/FileLock.h"
#include "base/os/Files.h"
#include "core/identity/DataFolder.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kestrelux::plugin {

namespace {

std::atomic<uint32_t> ownerCounter{0};

// The suffix is appended, giving `.vst-capture-lease.lock`. The lock needs a file of its own
// because each write replaces the lease file, and a lock on the replaced one would no longer guard
// the name.
std::filesystem::path lockPathFor(const std::filesystem::path& file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
}

// The lock, tried until a deadline: a holder that never lets go cannot hold the caller up.
bool lockWithDeadline(os::FileLock& lock, const std::filesystem::path& lockFile) {
    // A steady clock, so that a step of the wall clock does not stretch the wait. The lock is
    // tried before the time is looked at, so at least one attempt is made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaseLockWaitMs);
    while (!lock.acquire(lockFile, os::FileLock::Mode::Try)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

std::string leaseText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        // With 62 bytes already out and a limit of 63, a two-byte character would make 64, so the
        // loop stops at 62 instead of splitting it. A sequence cut off by the end of the input is
        // dropped the same way.
        if (i + len > text.size() || out.size() + len > maxBytes) {
            break;
        }
        if (len == 1) {
            out.push_back((c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// For process 1 the first id is 0 ^ 1048576 ^ 1 = 1048577 and the second 1 ^ 1048576 ^ 1 =
// 1048576. A non-zero process id never gives 0, the value read() rejects as no owner.
uint64_t newLeaseOwnerId(uint32_t processId) {
    const uint32_t counter = ownerCounter.fetch_add(1);
    const uint64_t pid = processId;
    return (static_cast<uint64_t>(counter) & 0xFFFFFu) ^ (pid << 20) ^ pid;
}

CaptureLeaseFile::CaptureLeaseFile(const os::EnvLookup& env, const os::IClock& clock)
    : file_(identity::appDataDirectory(env) / kCaptureLeaseFile), clock_(clock) {}

CaptureLeaseFile::CaptureLeaseFile(std::filesystem::path file, const os::IClock& clock)
    : file_(std::move(file)), clock_(clock) {}

CaptureLease CaptureLeaseFile::read() const {
    CaptureLease lease;
    const auto text = os::readSmallFile(file_, kLeaseMaxBytes, file_.parent_path());
    if (!text) {
        return lease;
    }
    const std::string line = text->substr(0, text->find('\n'));
    std::istringstream fields(line);
    uint64_t owner = 0;
    int64_t stamp = 0;
    int flag = 0;
    if (!(fields >> owner >> stamp >> flag)) {
        return lease;
    }
    std::string host;
    std::getline(fields, host);
    // The separator, then one leading blank of the name itself (names are shown trimmed of it).
    for (int i = 0; i < 2 && !host.empty() && host.front() == ' '; ++i) {
        host.erase(0, 1);
    }
    const int64_t now = clock_.nowMs();
    const int64_t age = now - stamp;
    // With a stamp of 10000, a clock at 12999 gives age 2999 and the lease holds; at 13000 it is
    // free. A clock at 7000 gives -3000, still valid, and one at 6999 does not.
    if (owner == 0 || age >= kLeaseLifetimeMs || age < -kLeaseLifetimeMs) {
        return lease;
    }
    lease.valid = true;
    lease.ownerId = owner;
    lease.audioFlowing = flag != 0;
    lease.host = leaseText(host);
    return lease;
}

void CaptureLeaseFile::write(uint64_t ownerId, std::string_view host, bool audioFlowing) const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    std::string line = std::to_string(ownerId) + ' ' + std::to_string(clock_.nowMs()) + ' ' +
                       (audioFlowing ? '1' : '0') + ' ' + leaseText(host);
    os::writeFileAtomically(file_, line);
}

bool CaptureLeaseFile::acquire(uint64_t ownerId, std::string_view host, bool audioFlowing, bool force) const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    os::FileLock lock;
    // Without the lock (an unwritable folder, a holder that hangs) the read-back below still decides.
    lockWithDeadline(lock, lockPathFor(file_));
    const CaptureLease before = read();
    if (!force && before.valid && before.ownerId != ownerId) {
        return false;
    }
    write(ownerId, host, audioFlowing);
    const CaptureLease after = read();
    return after.valid && after.ownerId == ownerId;
}

void CaptureLeaseFile::release(uint64_t ownerId) const {
    os::FileLock lock;
    std::error_code ec;
    if (std::filesystem::exists(file_.parent_path(), ec)) {
        lockWithDeadline(lock, lockPathFor(file_));
    }
    const CaptureLease lease = read();
    struct stat st {};
    // lstat looks at the name itself, so a link is removed and not its target. An expired or
    // malformed lease goes too, whoever wrote it.
    if ((!lease.valid || lease.ownerId == ownerId) && ::lstat(file_.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
        ::unlink(file_.c_str());
    }
}

std::string CaptureLeaseFile::clearNonFile(bool* usable) const {
    struct stat st {};
    *usable = true;
    if (::lstat(file_.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return {};
    }
    std::string what;
    if (S_ISDIR(st.st_mode)) {
        what = "a folder";
        // Only an empty one goes: what someone keeps in it is not ours to delete.
        *usable = ::rmdir(file_.c_str()) == 0;
        return what;
    }
    what = S_ISLNK(st.st_mode)    ? "a symbolic link"
           : S_ISFIFO(st.st_mode) ? "a FIFO"
           : S_ISSOCK(st.st_mode) ? "a socket"
                                  : "a device";
    *usable = ::unlink(file_.c_str()) == 0;
    return what;
}

} // namespace kestrelux::plugin
