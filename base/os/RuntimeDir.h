#pragma once
// The per-user runtime folder that holds every named object of the product (control socket,
// mapped sections, locks, the quit flag, the start-daemon marker).
//
//   $KESTRELUX_RUNTIME_DIR            when set to an absolute path (tests give each test its own)
//   $XDG_RUNTIME_DIR/kestrelux        else, when XDG_RUNTIME_DIR is absolute
//   /dev/shm/kestrelux-<uid>          else
//
// The folder is created with mode 0700. An existing one is refused when it is a symbolic link, not
// a directory, not owned by the effective user, or writable by its group or others: nothing is
// created inside a folder another user controls or can change.

#include "base/os/Env.h"

#include <filesystem>
#include <string>

namespace kestrelux::os {

std::filesystem::path runtimeDirectoryPath(const EnvLookup& env = processEnv());
// "/dev/shm/kestrelux-<uid>": the folder used when neither variable names one.
std::filesystem::path fallbackRuntimeDirectory();

struct RuntimeDirResult {
    bool ok = false;
    std::filesystem::path path;
    int error = 0;             // errno of the failing call, 0 for a refused folder
    std::string message;       // human-readable reason when !ok
    bool foreignOwner = false; // refused because another user owns it
};

// Locates, creates (0700, with missing parents) and checks the runtime folder.
RuntimeDirResult ensureRuntimeDirectory(const EnvLookup& env = processEnv());

// Checks an existing folder: a real directory (not a link) owned by `uid`, writable by nobody else.
RuntimeDirResult checkOwnedDirectory(const std::filesystem::path& dir, unsigned uid);

// What the daemon finds where it is about to create one of its objects, before it creates it. The
// caller holds the single-instance lock, so nothing of a running daemon can be there.
enum class RuntimeObjectKind { File, Socket };
struct StaleObjectResult {
    bool ok = true;        // false: the object cannot be created there (message says why)
    bool replaced = false; // a stale object of this user was removed (message says what it was)
    bool foreign = false;  // refused because another user owns what is there
    int error = 0;
    std::string message;
};
// Nothing there, or the right kind (and `expectedSize` when not 0): ok, left alone. This user's
// (or root's) object of the wrong kind or size: removed, `replaced`. Another user's object, or a
// folder: not ok, with a message that names the path, the owner and the way out.
StaleObjectResult clearStaleRuntimeObject(const std::filesystem::path& path, RuntimeObjectKind kind,
                                          std::size_t expectedSize = 0);

} // namespace kestrelux::os
