#pragma once
// Small file operations the shared files of the product need: a stamp that tells whether a file was
// replaced or changed since it was last seen, the one atomic whole-file writer and the one bounded
// reader of files that come from outside.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
bool writeFileAtomically(const std::filesystem::path& target, std::string_view contents, int* error = nullptr,
                         unsigned mode = 0600);

// How a small file from outside (written by another program, a user, a neighbour, a package) may be
// read. The reader never waits and never reads without bound: the file is examined before it is
// opened (a FIFO or a device at its name is refused without being opened), opened without blocking,
// checked again on the open descriptor, and read up to the cap.
struct SmallFileRules {
    // Largest accepted file; a file that grows past it while it is read is refused too.
    std::size_t maxBytes = 64 * 1024;
    enum class Links {
        Refuse,       // a symbolic link at the name is refused
        FollowInside, // followed only when it resolves to a file inside `linksInside`
        Follow,       // followed (the target must still be a regular file)
    };
    Links links = Links::Refuse;
    std::filesystem::path linksInside;
    // Where trust matters: the file must belong to this user or root, and neither its group nor
    // others may write it.
    bool trustedOwner = false;
};

// Why a read was refused.
struct SmallFileError {
    enum class Kind {
        None,
        Missing,    // nothing has the name (code ENOENT)
        Link,       // a symbolic link the rules refuse (ELOOP)
        NotRegular, // a folder, FIFO, socket or device (EINVAL)
        TooLarge,   // more than maxBytes (EFBIG)
        Untrusted,  // another user's, or writable by others (EPERM)
        Unreadable, // opening or reading failed (its errno)
    };
    Kind kind = Kind::None;
    int code = 0;
    std::string message; // names the file and the reason
};

std::optional<std::string> readSmallFile(const std::filesystem::path& file, const SmallFileRules& rules,
                                         SmallFileError* error = nullptr);

// The same with the rules most callers want: at most `maxBytes`, a link followed only when it
// resolves to a file inside `confinedTo`, any owner.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t maxBytes,
                                         const std::filesystem::path& confinedTo);

// Whether `dir` is a folder whose files can be trusted: a real folder (not a link) of this user or
// root that neither its group nor others may write into. False with *why otherwise.
bool isTrustedFolder(const std::filesystem::path& dir, std::string* why = nullptr);

// Creates `dir` with its missing parents (mode 0700) and makes sure the folder itself is a real
// folder of this user that nobody else can write to: a group- or world-writable one (left by an
// earlier run under umask 000) is made private. False, with *error saying why, when it is a link,
// not a folder, another user's, or cannot be created.
bool makePrivateFolder(const std::filesystem::path& dir, std::string* error = nullptr);

// Before a file of a private folder is opened by name for writing: whatever has the name and is not
// a regular file of this user (a symbolic link planted while the folder was open to others, a
// FIFO, another user's file) is removed, so the open creates a file of our own instead of writing
// through it. A folder is left alone (the open fails on it). Returns what was removed ("a symbolic
// link", ...), empty when nothing was.
std::string removeUnlessOwnRegularFile(const std::filesystem::path& file);

// Opens a file of a private folder for appending without following a link at its name; the file is
// created 0600. -1 with errno on failure.
int openOwnFileForAppend(const std::filesystem::path& file);

// Whether this process may create files in `dir` (write and search access, as the kernel judges it
// for the process's own ids).
bool isWritableFolder(const std::filesystem::path& dir);

} // namespace kestrelux::os
