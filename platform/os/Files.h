#pragma once
// Small file operations the shared files of the product need: a stamp that tells whether a file was
// replaced or changed since it was last seen, and an atomic whole-file write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrelux::os {

// What identifies one version of a file. File times have the resolution of the kernel's coarse
// clock (a few milliseconds), so two writes in quick succession can share a modification time; the
// inode (every atomic replace brings a new one), the size and the change time tell them apart.
struct FileStamp {
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file (links are followed); nullopt when it cannot be examined.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// Replaces `target` with `contents` in one step: the bytes go to a temporary file of a name no other
// writer uses (pid and a random number beside the target), are flushed to disk, and the temporary
// file is renamed over the target. Readers see the old or the new file, never a part. Two writers at
// once never share a temporary file; the last rename wins. On failure the temporary file is removed,
// the target keeps its previous content and *error receives errno. The new file gets exactly `mode`
// (the umask does not apply), private to its owner unless asked otherwise.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         int* error = nullptr, unsigned mode = 0600);

} // namespace kestrelux::os
