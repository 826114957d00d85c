/*
 * Picks the runtime folder from the environment, creates it if missing, and examines it before it
 * is used. ensureRuntimeDirectory drives this: it takes the path from runtimeDirectoryPath, makes
 * the folder and hands it to checkOwnedDirectory, whose verdict it returns.
 * clearStaleRuntimeObject is a separate step for one object's path, run just before that object is
 * created. Failures come back in result structs with a message for the user rather than as error
 * codes alone.
 */
#include "base/os/RuntimeDir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

namespace {

std::string modeText(mode_t mode) {
    // Only the low twelve bits are printed, so an st_mode of 040775 gives "0775"; four octal
    // digits and the terminator fit in the eight bytes.
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

const char* kindName(mode_t mode) {
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device node";
    if (S_ISREG(mode))
        return "a regular file";
    return "an unknown kind of file";
}

} // namespace

std::filesystem::path fallbackRuntimeDirectory() {
    return std::filesystem::path("/dev/shm") / ("kestrelux-" + std::to_string(::geteuid()));
}

std::filesystem::path runtimeDirectoryPath(const EnvLookup& env) {
    if (auto dir = absolutePathFromEnv(env, "KESTRELUX_RUNTIME_DIR")) {
        return *dir;
    }
    // The override above is used as it stands, while XDG_RUNTIME_DIR is shared with other programs
    // and so gets a subfolder: /run/user/1000 becomes /run/user/1000/kestrelux.
    if (auto xdg = absolutePathFromEnv(env, "XDG_RUNTIME_DIR")) {
        return *xdg / "kestrelux";
    }
    return fallbackRuntimeDirectory();
}

RuntimeDirResult checkOwnedDirectory(const std::filesystem::path& dir, unsigned uid) {
    RuntimeDirResult r;
    r.path = dir;
    struct stat st {};
    // lstat reports on a link itself; stat would describe its target, and the link test below
    // could not match.
    if (::lstat(dir.c_str(), &st) != 0) {
        r.error = errno;
        r.message = "cannot examine " + dir.string() + ": " + std::strerror(errno);
        return r;
    }
    if (S_ISLNK(st.st_mode)) {
        r.message = dir.string() + " is a symbolic link; refusing to use it";
        return r;
    }
    if (!S_ISDIR(st.st_mode)) {
        r.message = dir.string() + " is not a directory";
        return r;
    }
    if (st.st_uid != uid) {
        r.foreignOwner = true;
        r.message = dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ", not " +
                    std::to_string(uid) + ")";
        return r;
    }
    // Another user who may write here could remove the live socket or plant objects under our
    // names: such a folder is refused, not repaired, because what lies in it may already be theirs.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        r.message = dir.string() + " can be written by other users (mode " + modeText(st.st_mode) +
                    "); refusing it: make it private (chmod 700) or remove it";
        return r;
    }
    // Reading by others is tolerated: mode 0755 masked with 0022 is 0 and gets here, while 0775
    // leaves 0020 and was refused.
    r.ok = true;
    return r;
}

RuntimeDirResult ensureRuntimeDirectory(const EnvLookup& env) {
    const auto dir = runtimeDirectoryPath(env);
    // Repeats the two lookups of runtimeDirectoryPath, so a variable added there must be added
    // here too, or the advice below appears in the wrong case.
    const bool fallback =
        !absolutePathFromEnv(env, "KESTRELUX_RUNTIME_DIR") && !absolutePathFromEnv(env, "XDG_RUNTIME_DIR");
    if (dir.has_parent_path()) {
        std::error_code ec;
        // The error code goes unread: if a parent is still missing, the mkdir below fails and
        // reports it.
        std::filesystem::create_directories(dir.parent_path(), ec);
    }
    // EEXIST is no failure, since the folder may remain from an earlier run; the ownership check
    // that follows decides whether it is usable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        RuntimeDirResult r;
        r.path = dir;
        r.error = errno;
        r.message = "cannot create " + dir.string() + ": " + std::strerror(errno);
        return r;
    }
    auto r = checkOwnedDirectory(dir, ::geteuid());
    if (!r.ok && fallback) {
        // The shared fallback can be taken by anyone first; the way out is a folder of one's own.
        if (r.foreignOwner) {
            r.message += ": another user created it first";
        }
        r.message += "; set KESTRELUX_RUNTIME_DIR to a private folder of your own (mode 0700)";
    }
    return r;
}

StaleObjectResult clearStaleRuntimeObject(const std::filesystem::path& path, RuntimeObjectKind kind,
                                          std::size_t expectedSize) {
    StaleObjectResult r;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            r.ok = false;
            r.error = errno;
            r.message = "cannot examine " + path.string() + ": " + std::strerror(errno);
        }
        return r;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        r.ok = false;
        r.foreign = true;
        r.error = EACCES;
        r.message = path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                    "); it was not created by this user's daemon: remove it, or choose another runtime "
                    "folder with KESTRELUX_RUNTIME_DIR";
        return r;
    }
    if (S_ISDIR(st.st_mode)) {
        r.ok = false;
        r.error = EISDIR;
        r.message = path.string() + " is a folder where the daemon keeps " +
                    (kind == RuntimeObjectKind::Socket ? "its socket" : "a file") + "; remove it";
        return r;
    }
    // Stays empty while the object is usable, and otherwise holds the reason for its removal. For
    // a File with expectedSize 64, a regular file of 32 bytes gives "size 32, expected 64".
    std::string why;
    if (kind == RuntimeObjectKind::Socket) {
        if (!S_ISSOCK(st.st_mode)) {
            why = std::string(kindName(st.st_mode)) + " where the socket belongs";
        }
    } else if (!S_ISREG(st.st_mode)) {
        why = std::string(kindName(st.st_mode)) + " where a regular file belongs";
    } else if (expectedSize != 0 && static_cast<std::size_t>(st.st_size) != expectedSize) {
        why = "size " + std::to_string(st.st_size) + ", expected " + std::to_string(expectedSize);
    }
    if (why.empty()) {
        return r; // the right kind (and size): used as found
    }
    // ENOENT here means the object vanished after the lstat, which leaves the name free as wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        r.ok = false;
        r.error = errno;
        r.message = "cannot remove the stale " + path.string() + " (" + why + "): " + std::strerror(errno);
        return r;
    }
    r.replaced = true;
    r.message = path.string() + ": " + why;
    return r;
}

} // namespace kestrelux::os
