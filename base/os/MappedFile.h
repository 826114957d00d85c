#pragma once
// Shared mapped files: the stand-in for named sections. A file in the runtime folder (tmpfs) is
// mapped MAP_SHARED by every process that uses it.
//
// Opening an existing file is treated as reading outside input: it must be a regular file (never
// followed through a symbolic link), owned by a trusted user, and exactly the expected size. The
// size is checked with fstat before mapping, so a short or foreign file can never fault a reader.
//
// Every mapping is registered with the mapping guard (base/os/MappingGuard.h): a file someone
// truncates while it is mapped is given its size back at the faulting access, never SIGBUS.
//
// The creator (CreateOrOpen, read and write) reserves every block of the file before mapping it, so
// a full filesystem is an error at open (ENOSPC, "no space left ...") instead of SIGBUS at the first
// write into a page the filesystem cannot supply.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrelux::os {

// Decides whether a file owned by `uid` may be used.
using OwnerCheck = std::function<bool(unsigned uid)>;
// Own effective uid or root.
bool isTrustedOwner(unsigned uid);

class MappedFile {
public:
    enum class Mode {
        CreateOrOpen, // create (0600) when missing, else open and check the existing one
        OpenExisting, // never create
    };
    enum class Access { ReadWrite, ReadOnly };

    struct Error {
        int code = 0;        // errno of the failing call, or EACCES / EINVAL for a refused file
        std::string message; // human-readable reason
    };

    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    static MappedFile open(const std::filesystem::path& path, std::size_t size, Mode mode,
                           Access access = Access::ReadWrite, const OwnerCheck& ownerOk = isTrustedOwner,
                           Error* error = nullptr);

    bool valid() const { return data_ != nullptr; }
    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    // True when this open created the file (its contents are zero).
    bool created() const { return created_; }
    // Owner uid of the file as found.
    unsigned ownerUid() const { return owner_; }
    const std::filesystem::path& path() const { return path_; }

    // What lies at path() now, compared with the file this object mapped.
    enum class PathState {
        Intact,    // the same file, at least as long as the mapping
        Truncated, // the same file, cut shorter: touching the mapping past its end raises SIGBUS
        Replaced,  // another file (or another kind of object) has the name
        Gone,      // nothing has the name
    };
    PathState pathState() const;
    // True when a fault in the mapping could not be repaired by restoring the file's size (a
    // read-only mapping, a full filesystem, a file cut again and again) and the mapping was replaced
    // by private zero pages (base/os/MappingGuard.h): this process no longer shares the file.
    bool detached() const;
    // Faults in this mapping the guard repaired so far (each time, someone had cut the file short).
    uint64_t repairs() const;
    // Gives a truncated file back its full size (zeros where it was cut) and reserves its blocks, so
    // the mapping is whole again; a detached mapping is mapped from the file again at the same
    // address. 0, or the errno of the failing step (ESTALE: the name now belongs to another file).
    int restoreSize();

    // Unmaps and closes. The file itself stays; other processes may still use it.
    void close();

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool created_ = false;
    unsigned owner_ = 0;
    unsigned long long inode_ = 0;
    unsigned long long device_ = 0;
    std::filesystem::path path_;
};

} // namespace kestrelux::os
