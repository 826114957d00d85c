#pragma once
// The per-user runtime folder that holds every named object of the product (control socket,
// mapped sections, locks, the quit flag, the start-daemon marker).
//
//   $KESTRELUX_RUNTIME_DIR            when set to an absolute path (tests give each test its own)
//   $XDG_RUNTIME_DIR/kestrelux        else, when XDG_RUNTIME_DIR is absolute
//   /dev/shm/kestrelux-<uid>          else
//
// The folder is created with mode 0700. An existing one is refused when it is a symbolic link, not
// a directory, or not owned by the effective user: nothing is created inside a folder another
// user controls.

#include "platform/os/Env.h"

#include <filesystem>
#include <string>

namespace kestrelux::os {

std::filesystem::path runtimeDirectoryPath(const EnvLookup& env = processEnv());

struct RuntimeDirResult {
    bool ok = false;
    std::filesystem::path path;
    int error = 0;        // errno of the failing call, 0 for a refused folder
    std::string message;  // human-readable reason when !ok
};

// Locates, creates (0700, with missing parents) and checks the runtime folder.
RuntimeDirResult ensureRuntimeDirectory(const EnvLookup& env = processEnv());

// Checks an existing folder: a real directory (not a link) owned by `uid`.
RuntimeDirResult checkOwnedDirectory(const std::filesystem::path& dir, unsigned uid);

} // namespace kestrelux::os
