/*
 * Picks the runtime folder from the environment, creates it if absent and then checks whatever
 * stands at that path. Creation and check are separate steps, so a folder that already existed
 * goes through the same tests as a new one.
 */
#include "platform/os/RuntimeDir.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

std::filesystem::path runtimeDirectoryPath(const EnvLookup& env) {
    if (auto dir = absolutePathFromEnv(env, "KESTRELUX_RUNTIME_DIR")) {
        return *dir;
    }
    if (auto xdg = absolutePathFromEnv(env, "XDG_RUNTIME_DIR")) {
        return *xdg / "kestrelux";
    }
    return std::filesystem::path("/dev/shm") / ("kestrelux-" + std::to_string(::geteuid()));
}

RuntimeDirResult checkOwnedDirectory(const std::filesystem::path& dir, unsigned uid) {
    RuntimeDirResult r;
    r.path = dir;
    struct stat st {};
    // lstat reports on a link itself; stat would follow it, and the symbolic link test below could
    // never succeed.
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
        r.message = dir.string() + " is owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid);
        return r;
    }
    r.ok = true;
    return r;
}

RuntimeDirResult ensureRuntimeDirectory(const EnvLookup& env) {
    const auto dir = runtimeDirectoryPath(env);
    if (dir.has_parent_path()) {
        // This error is dropped: if a parent is still missing, the mkdir below fails and reports
        // it.
        std::error_code ec;
        std::filesystem::create_directories(dir.parent_path(), ec);
    }
    // EEXIST passes whatever kind of entry is there; checkOwnedDirectory decides whether it will
    // do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        RuntimeDirResult r;
        r.path = dir;
        r.error = errno;
        r.message = "cannot create " + dir.string() + ": " + std::strerror(errno);
        return r;
    }
    return checkOwnedDirectory(dir, ::geteuid());
}

} // namespace kestrelux::os
