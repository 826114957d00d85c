/*
 * Stamps a regular file from one stat call, and replaces a file by writing a sibling temporary,
 * syncing it and renaming it over the target. The steps must keep that order: a rename before the
 * sync could leave an incomplete file under the final name after a crash. Failures after the open
 * unlink the temporary, so the target changes by the rename alone.
 */
#include "platform/os/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    FileStamp s;
    s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    return s;
}

bool writeFileAtomically(const std::filesystem::path& target, std::string_view contents, int* error,
                         unsigned mode) {
    auto fail = [error](int e) {
        if (error)
            *error = e;
        return false;
    };
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = target;
        tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(rng()) + ".tmp";
        // O_EXCL turns a name collision into EEXIST, which draws a new random name, up to 16 tries
        // in all; another error ends the attempt at once.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return fail(errno);
        }
    }
    if (fd < 0) {
        return fail(EEXIST);
    }
    if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
        // Saved first, because close and unlink may overwrite errno.
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(e);
    }
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(e);
        }
        // A write may be short: with 10 bytes left and 4 written, the loop goes on with the last
        // 6.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    int e = ::fsync(fd) == 0 ? 0 : errno;
    // close can report a late write error; an earlier fsync error takes precedence.
    if (::close(fd) != 0 && e == 0) {
        e = errno;
    }
    if (e != 0) {
        ::unlink(tmp.c_str());
        return fail(e);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        return fail(e);
    }
    if (error)
        *error = 0;
    return true;
}

} // namespace kestrelux::os
