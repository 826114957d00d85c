/*
 * Wraps one descriptor of a section file and the shared views mapped from it. open records kind,
 * owner and size from fstat but judges none of them, and map does not compare its length with the
 * size, so the caller checks these in between. The object owns the descriptor only; a view is
 * released by passing it to unmap with the length it was mapped with.
 */
#include "base/os/SectionFile.h"

#include "base/os/MappingGuard.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

SectionFile::~SectionFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

SectionFile::SectionFile(SectionFile&& other) noexcept
    : fd_(other.fd_), kind_(other.kind_), owner_(other.owner_), size_(other.size_) {
    // Leaves the source invalid, so its destructor does not close the descriptor that now belongs
    // here.
    other.fd_ = -1;
}

SectionFile& SectionFile::operator=(SectionFile&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        kind_ = other.kind_;
        owner_ = other.owner_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

SectionFile SectionFile::open(const std::filesystem::path& path, int* error) {
    SectionFile file;
    // O_NONBLOCK: a FIFO planted under the name must not hold the opener up.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (error) {
            *error = errno;
        }
        return file;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) {
            *error = errno;
        }
        ::close(fd);
        return file;
    }
    file.fd_ = fd;
    file.kind_ = S_ISREG(st.st_mode) ? Kind::Regular : S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
    file.owner_ = static_cast<unsigned>(st.st_uid);
    file.size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (error) {
        *error = 0;
    }
    return file;
}

void* SectionFile::map(std::size_t bytes, int* error) const {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test the pointer.
    if (p == MAP_FAILED) {
        if (error) {
            *error = errno;
        }
        return nullptr;
    }
    // A section cut short under the view is given its size back at the faulting access.
    guardMapping(p, bytes, fd_, PROT_READ | PROT_WRITE);
    return p;
}

void SectionFile::unmap(void* view, std::size_t bytes) {
    if (view) {
        // The guard goes first, because after munmap the address range may be reused by another
        // mapping.
        unguardMapping(view);
        ::munmap(view, bytes);
    }
}

int SectionFile::lock(void* view, std::size_t bytes) {
    return ::mlock(view, bytes) == 0 ? 0 : errno;
}

void SectionFile::unlock(void* view, std::size_t bytes) {
    ::munlock(view, bytes);
}

} // namespace kestrelux::os
