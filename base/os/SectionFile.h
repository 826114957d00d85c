#pragma once
// A section file opened the way kernel-shaped code opens a named section: never through a symbolic
// link, examined with fstat before anything is mapped, mapped shared, and optionally locked resident.
// Unlike `MappedFile`, which insists on an exact size, a section may be larger than the view taken
// from it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrelux::os {

class SectionFile {
public:
    enum class Kind { Regular, Directory, Link, Other };

    SectionFile() = default;
    ~SectionFile();
    SectionFile(SectionFile&& other) noexcept;
    SectionFile& operator=(SectionFile&& other) noexcept;
    SectionFile(const SectionFile&) = delete;
    SectionFile& operator=(const SectionFile&) = delete;

    // Opens `path` read-write without following a link. On failure the result is not valid and
    // `*error` holds the errno (ENOENT, ELOOP for a link, EISDIR for a folder, ...).
    static SectionFile open(const std::filesystem::path& path, int* error);

    bool valid() const { return fd_ >= 0; }
    Kind kind() const { return kind_; }
    unsigned ownerUid() const { return owner_; }
    uint64_t size() const { return size_; }

    // Maps `bytes` from the start, shared, read-write; null with *error on failure.
    void* map(std::size_t bytes, int* error) const;
    static void unmap(void* view, std::size_t bytes);
    // 0, or the errno of mlock (EAGAIN, ENOMEM or EPERM when the lock limit refuses).
    static int lock(void* view, std::size_t bytes);
    static void unlock(void* view, std::size_t bytes);

private:
    int fd_ = -1;
    Kind kind_ = Kind::Other;
    unsigned owner_ = 0;
    uint64_t size_ = 0;
};

} // namespace kestrelux::os
