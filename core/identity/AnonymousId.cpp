#include "core/identity/AnonymousId.h"

#include "base/os/Files.h"
#include "core/identity/DataFolder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace kestrelux::identity {

std::optional<Guid> randomGuid() {
    Guid g{};
    std::size_t got = 0;
    while (got < g.size()) {
        ssize_t n = ::getrandom(g.data() + got, g.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40); // version 4 (Data3 is stored little-endian)
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80); // RFC 4122 variant
    return g;
}

std::string formatGuid(const Guid& g) {
    const unsigned long d1 = static_cast<unsigned long>(g[0]) | (static_cast<unsigned long>(g[1]) << 8) |
                             (static_cast<unsigned long>(g[2]) << 16) |
                             (static_cast<unsigned long>(g[3]) << 24);
    const unsigned d2 = g[4] | (g[5] << 8);
    const unsigned d3 = g[6] | (g[7] << 8);
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, g[8],
                  g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return buf;
}

std::string idFromFirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() &&
           (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

namespace {

std::string readStoredId(const std::filesystem::path& file) {
    // Never waiting on what stands at the name (a FIFO), never reading more than an id's line.
    const auto text = os::readSmallFile(file, 1024, file.parent_path());
    return text ? idFromFirstLine(*text) : std::string();
}

// Writes the file whole through a temporary name so a reader never sees half an id. A failure is
// not reported: the next call finds no id and makes one again.
void storeId(const std::filesystem::path& file, const std::string& id) {
    os::writeFileAtomically(file, id + "\r\n");
}

// Holds an exclusive flock on a folder while alive (no-op when the folder cannot be opened).
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Tried for a moment only: a holder that hangs must not hold up a plug-in's construction
        // (without the lock, two first starts at once may each write an id; the last one stays).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && (errno == EINTR || errno == EWOULDBLOCK) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

std::string anonymousUserIdAt(const std::filesystem::path& file, const GuidSource& makeGuid) {
    if (auto id = readStoredId(file); !id.empty()) {
        return id;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    FolderLock lock(file.parent_path());
    // Another process may have created it while we waited for the lock.
    if (auto id = readStoredId(file); !id.empty()) {
        return id;
    }
    std::string id;
    if (auto guid = makeGuid()) {
        id = formatGuid(*guid);
    }
    storeId(file, id);
    return id;
}

std::string anonymousUserId(const os::EnvLookup& env) {
    return anonymousUserIdAt(appDataDirectory(env) / kAnonymousIdFileName);
}

} // namespace kestrelux::identity
