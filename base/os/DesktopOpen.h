#pragma once
// Handing a link or a folder to the desktop: `xdg-open` with the target as one argument of its
// argument list, never through a shell, started detached and reaped, so nothing in a link or a file
// name can run as a command.

#include <filesystem>
#include <string>

namespace kestrelux::os {

// Opens `uri` in the user's default application. Only https, mailto and our own kestrelux links are
// handed on; anything else, or a link with control characters, is refused (false, *error EINVAL).
// False with *error (errno) when xdg-open could not be started. The result of the opening itself is
// xdg-open's: this never waits for it.
bool openExternal(const std::string& uri, int* error = nullptr);

// Shows `path` in the file manager: its folder when it is a file, itself when it is a folder.
bool revealInFileManager(const std::filesystem::path& path, int* error = nullptr);

// Whether openExternal would hand `uri` on.
bool isOpenableUri(const std::string& uri);

} // namespace kestrelux::os
