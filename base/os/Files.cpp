/*
 * Reads and writes small files with care for what may sit at a path: links, special files, other
 * users' files, or data that changes during the work. Writing goes through a temporary file and a
 * rename, so the target is either the old or the new version. Reading examines the path, opens it,
 * examines the descriptor again and then reads within a bound. Folder checks share the ownership
 * rule of trustedMode, in which root and the effective user are accepted as owners.
 */
#include "base/os/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

// Follows links, so the stamp describes the file behind one. The times are in nanoseconds: 2 s and
// 5 ns become 2,000,000,005.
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

// On failure the temporary file is removed, the target stays as it was and *error holds the errno;
// on success *error is 0.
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
        // The temporary file sits beside the target because rename cannot cross file systems. The
        // process id and a random number keep concurrent writers apart, as in
        // "a.json.812-9137.tmp".
        tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(rng()) + ".tmp";
        // O_EXCL makes sure the file is new and ours. Only a name that is already taken leads to
        // another try; other errors end the call.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return fail(errno);
        }
    }
    if (fd < 0) {
        return fail(EEXIST);
    }
    // Created 0600 and widened here, before any content is written. fchmod, unlike the mode given
    // to open, is not reduced by the umask.
    if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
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
            // errno is saved first because close and unlink may overwrite it.
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(e);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on an empty or partial file.
    int e = ::fsync(fd) == 0 ? 0 : errno;
    // close runs whatever fsync returned, but the earlier error is the one reported.
    if (::close(fd) != 0 && e == 0) {
        e = errno;
    }
    if (e != 0) {
        ::unlink(tmp.c_str());
        return fail(e);
    }
    // Replaces the target in one step. If the target is a symbolic link, the link itself is
    // replaced, not the file it points to.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        return fail(e);
    }
    if (error)
        *error = 0;
    return true;
}

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

// Owned by us or by root, and not writable by group or others: mode 0644 passes, 0664 does not.
bool trustedMode(const struct stat& st) {
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Meant for a stat that trustedMode has turned down. Ownership is named first, so the mode is
// blamed only when the owner is acceptable.
std::string untrustedWhy(const std::filesystem::path& p, const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return p.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    return p.string() + " may be written by " + ((st.st_mode & S_IWOTH) ? "anyone" : "its group");
}

} // namespace

std::optional<std::string> readSmallFile(const std::filesystem::path& file, const SmallFileRules& rules,
                                         SmallFileError* error) {
    using Kind = SmallFileError::Kind;
    auto refuse = [&](Kind kind, int code, std::string message) -> std::optional<std::string> {
        if (error) {
            *error = SmallFileError{kind, code, std::move(message)};
        }
        return std::nullopt;
    };
    std::filesystem::path target = file;
    struct stat lst {};
    // lstat describes a link itself, so the link rules can be applied before anything is followed.
    if (::lstat(file.c_str(), &lst) != 0) {
        const int e = errno;
        return refuse(e == ENOENT || e == ENOTDIR ? Kind::Missing : Kind::Unreadable, e,
                      file.string() + ": " + std::strerror(e));
    }
    bool link = S_ISLNK(lst.st_mode);
    if (link) {
        if (rules.links == SmallFileRules::Links::Refuse) {
            return refuse(Kind::Link, ELOOP, file.string() + " is a symbolic link");
        }
        if (rules.links == SmallFileRules::Links::FollowInside) {
            std::error_code ec1;
            std::error_code ec2;
            const auto resolved = std::filesystem::canonical(file, ec1);
            const auto root = std::filesystem::canonical(rules.linksInside, ec2);
            // Both paths are resolved first, so the comparison sees real locations. With root
            // /a/b, /a/b/x gives "x" and is accepted, while /a/c/x gives "../c/x" and is refused.
            // An error in either resolution leaves this empty, which is refused as well.
            const auto rel = (ec1 || ec2) ? std::filesystem::path() : resolved.lexically_relative(root);
            if (resolved.empty() || root.empty() || rel.empty() || rel.native().starts_with("..") ||
                rel.is_absolute()) {
                // A link out of the folder: /dev/zero, another user's file, ...
                return refuse(Kind::Link, ELOOP,
                              file.string() + " is a symbolic link out of " + rules.linksInside.string());
            }
            // From here on the resolved path is used, so the link is not resolved a second time.
            target = resolved;
        }
        // Replaces the link's own data with that of the file behind it, which the type check below
        // needs.
        if (::stat(target.c_str(), &lst) != 0) {
            const int e = errno;
            return refuse(e == ENOENT ? Kind::Missing : Kind::Unreadable, e,
                          file.string() + ": " + std::strerror(e));
        }
    }
    // Examined before it is opened: a FIFO, a socket or a device is never opened at all.
    if (!S_ISREG(lst.st_mode)) {
        return refuse(Kind::NotRegular, EINVAL, file.string() + " is " + kindOf(lst.st_mode));
    }
    // Only a link under the Follow rule may be followed by open. In the other cases the last
    // component should be a plain file by now, and one swapped for a link since then fails with
    // ELOOP.
    const int noFollow = (link && rules.links == SmallFileRules::Links::Follow) ? 0 : O_NOFOLLOW;
    // The path may change between the check and this call: O_NONBLOCK avoids hanging on a FIFO,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | noFollow);
    if (fd < 0) {
        const int e = errno;
        return refuse(e == ELOOP    ? Kind::Link
                      : e == ENOENT ? Kind::Missing
                                    : Kind::Unreadable,
                      e, file.string() + ": " + std::strerror(e));
    }
    // And checked again on what was opened, which cannot change under us.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return refuse(Kind::Unreadable, e, file.string() + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(Kind::NotRegular, EINVAL, file.string() + " is " + kindOf(st.st_mode));
    }
    // Judged on the open descriptor, so owner and mode belong to the very file that is read.
    if (rules.trustedOwner && !trustedMode(st)) {
        ::close(fd);
        return refuse(Kind::Untrusted, EPERM, untrustedWhy(file, st));
    }
    const auto tooLarge = [&] {
        return refuse(Kind::TooLarge, EFBIG,
                      file.string() + " is larger than " + std::to_string(rules.maxBytes) + " bytes");
    };
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > rules.maxBytes) {
        ::close(fd);
        return tooLarge();
    }
    std::string out;
    // The spare byte lets an unchanged file reach its end without growing the buffer: for 10 bytes
    // the first read can fill 10 of 11, and the next returns 0.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    // Reads up to one byte past the bound, since that extra byte is what proves a file too large.
    // The reported size is not relied on, as a file may grow or, as under /proc, report 0.
    while (got <= rules.maxBytes) {
        if (got == out.size()) {
            // Doubles up to the bound plus one. As `got` is at most maxBytes here, the buffer does
            // grow, and read is not asked for zero bytes, which would look like the end of the
            // file.
            out.resize(std::min(out.size() * 2, rules.maxBytes + 1));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int e = errno;
            ::close(fd);
            return refuse(Kind::Unreadable, e, file.string() + ": " + std::strerror(e));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > rules.maxBytes) {
        return tooLarge(); // it grew past the bound while we read
    }
    out.resize(got);
    if (error) {
        *error = SmallFileError{};
    }
    return out;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t maxBytes,
                                         const std::filesystem::path& confinedTo) {
    SmallFileRules rules;
    rules.maxBytes = maxBytes;
    rules.links = SmallFileRules::Links::FollowInside;
    rules.linksInside = confinedTo;
    // The reason for a refusal is dropped; callers that need it use the overload with
    // SmallFileRules.
    return readSmallFile(file, rules);
}

// Looks at the folder itself, not at its parents. A link is refused even when it leads to an
// acceptable folder, because lstat does not follow it.
bool isTrustedFolder(const std::filesystem::path& dir, std::string* why) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (why)
            *why = "cannot examine " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why)
            *why = dir.string() + " is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder");
        return false;
    }
    if (!trustedMode(st)) {
        if (why)
            *why = untrustedWhy(dir, st);
        return false;
    }
    return true;
}

bool makePrivateFolder(const std::filesystem::path& dir, std::string* error) {
    auto fail = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    std::filesystem::path partial;
    // Creates the path one level at a time: for /a/b/c it tries "/", "/a", "/a/b" and "/a/b/c".
    // Levels that exist are accepted and keep their mode.
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("cannot create " + partial.string() + ": " + std::strerror(errno));
        }
    }
    struct stat st {};
    // EEXIST above says only that something has that name, so the last level is examined for being
    // a real folder of ours.
    if (::lstat(dir.c_str(), &st) != 0) {
        return fail("cannot examine " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(dir.string() + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder"));
    }
    if (st.st_uid != ::geteuid()) {
        return fail(dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    // An older folder may be open to others: 0755 has bits within 077 and is tightened to 0700,
    // while 0700 is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return fail("cannot make " + dir.string() + " private: " + std::strerror(errno));
    }
    return true;
}

// Clears away a link, a special file or another user's file, and returns what it was for a
// message. Empty means nothing was removed, whether there was no need or the unlink failed.
std::string removeUnlessOwnRegularFile(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        return {};
    }
    if ((S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) || S_ISDIR(st.st_mode)) {
        return {}; // ours, or a folder (the open then fails; nothing is written through it)
    }
    // A regular file that gets this far belongs to someone else, since our own returned above.
    const char* what = S_ISLNK(st.st_mode)   ? "a symbolic link"
                       : S_ISREG(st.st_mode) ? "another user's file"
                                             : "a special file";
    if (::unlink(file.c_str()) != 0) {
        return {};
    }
    return what;
}

// The caller owns the descriptor and must close it; -1 means failure, with the reason in errno.
// O_APPEND puts each write at the current end of the file, and O_NONBLOCK makes a FIFO without a
// reader fail instead of blocking.
int openOwnFileForAppend(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

bool isWritableFolder(const std::filesystem::path& dir) {
    // Creating an entry in a folder takes both write and search permission.
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

} // namespace kestrelux::os
