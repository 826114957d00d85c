#include "base/os/MappedFile.h"

#include "base/os/MappingGuard.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

bool isTrustedOwner(unsigned uid) {
    return uid == ::geteuid() || uid == 0;
}

namespace {

// Allocates every block of the first `size` bytes; 0 or the error (ENOSPC when the filesystem is
// full). A filesystem that cannot preallocate at all is left to its own devices.
int reserve(int fd, std::size_t size) {
    int e = 0;
    do {
        e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (e == EINTR);
    if (e == EOPNOTSUPP || e == EINVAL) {
        return 0;
    }
    return e;
}

std::string spaceMessage(const std::filesystem::path& path, std::size_t size, int e) {
    if (e == ENOSPC || e == EDQUOT) {
        return "no space left for " + path.string() + " (" + std::to_string(size) +
               " bytes) on the filesystem of " + path.parent_path().string();
    }
    return "cannot reserve " + std::to_string(size) + " bytes for " + path.string() + ": " + std::strerror(e);
}

} // namespace

MappedFile::~MappedFile() {
    close();
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), size_(other.size_), created_(other.created_), owner_(other.owner_),
      inode_(other.inode_), device_(other.device_), path_(std::move(other.path_)) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        close();
        data_ = other.data_;
        size_ = other.size_;
        created_ = other.created_;
        owner_ = other.owner_;
        inode_ = other.inode_;
        device_ = other.device_;
        path_ = std::move(other.path_);
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedFile MappedFile::open(const std::filesystem::path& path, std::size_t size, Mode mode, Access access,
                            const OwnerCheck& ownerOk, Error* error) {
    auto fail = [&](int code, std::string message) {
        if (error) {
            error->code = code;
            error->message = std::move(message);
        }
        return MappedFile();
    };
    if (size == 0) {
        return fail(EINVAL, "zero-sized mapping");
    }
    const int rw = access == Access::ReadWrite ? O_RDWR : O_RDONLY;
    bool created = false;
    int fd = -1;
    if (mode == Mode::CreateOrOpen) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = true;
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                int e = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return fail(e, "cannot size " + path.string() + ": " + std::strerror(e));
            }
            // A sparse file on a full tmpfs maps fine and then kills the process with SIGBUS at the
            // first write: the space is reserved now, while failing is still a clear error.
            if (const int e = reserve(fd, size); e != 0) {
                ::close(fd);
                ::unlink(path.c_str());
                return fail(e, spaceMessage(path, size, e));
            }
        } else if (errno != EEXIST) {
            int e = errno;
            return fail(e, "cannot create " + path.string() + ": " + std::strerror(e));
        }
    }
    if (fd < 0) {
        fd = ::open(path.c_str(), rw | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            return fail(e, "cannot open " + path.string() + ": " + std::strerror(e));
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e, "cannot examine " + path.string() + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(EINVAL, path.string() + " is not a regular file");
    }
    if (!ownerOk(static_cast<unsigned>(st.st_uid))) {
        ::close(fd);
        return fail(EACCES,
                    path.string() + " is owned by an untrusted user (uid " + std::to_string(st.st_uid) + ")");
    }
    if (static_cast<std::size_t>(st.st_size) != size) {
        ::close(fd);
        return fail(EINVAL, path.string() + " has size " + std::to_string(st.st_size) + ", expected " +
                                std::to_string(size));
    }
    if (mode == Mode::CreateOrOpen && !created && access == Access::ReadWrite) {
        // A file left by an earlier process may be sparse: its creator reserves every block too.
        if (const int e = reserve(fd, size); e != 0) {
            ::close(fd);
            return fail(e, spaceMessage(path, size, e));
        }
    }
    const int prot = access == Access::ReadWrite ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    int e = errno;
    if (p != MAP_FAILED) {
        // Whoever can write the file can also cut it short under us: a fault past its new end is
        // repaired where it happens instead of ending the process.
        guardMapping(p, size, fd, prot);
    }
    ::close(fd); // the mapping keeps the file alive
    if (p == MAP_FAILED) {
        return fail(e, "cannot map " + path.string() + ": " + std::strerror(e));
    }
    MappedFile m;
    m.data_ = p;
    m.size_ = size;
    m.created_ = created;
    m.owner_ = static_cast<unsigned>(st.st_uid);
    m.inode_ = static_cast<unsigned long long>(st.st_ino);
    m.device_ = static_cast<unsigned long long>(st.st_dev);
    m.path_ = path;
    if (error) {
        *error = {};
    }
    return m;
}

MappedFile::PathState MappedFile::pathState() const {
    struct stat st {};
    if (path_.empty() || ::lstat(path_.c_str(), &st) != 0) {
        return PathState::Gone;
    }
    if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_ino) != inode_ ||
        static_cast<unsigned long long>(st.st_dev) != device_) {
        return PathState::Replaced;
    }
    return static_cast<std::size_t>(st.st_size) < size_ ? PathState::Truncated : PathState::Intact;
}

bool MappedFile::detached() const {
    return data_ && mappingDetached(data_);
}

uint64_t MappedFile::repairs() const {
    return data_ ? mappingRepairs(data_) : 0;
}

int MappedFile::restoreSize() {
    if (!data_) {
        return EBADF;
    }
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    int e = 0;
    if (::fstat(fd, &st) != 0) {
        e = errno;
    } else if (static_cast<unsigned long long>(st.st_ino) != inode_ ||
               static_cast<unsigned long long>(st.st_dev) != device_) {
        e = ESTALE; // another file now has our name; ours is not reachable to mend
    } else if (static_cast<std::size_t>(st.st_size) < size_ &&
               ::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
        e = errno;
    } else {
        e = reserve(fd, size_);
    }
    ::close(fd);
    if (e == 0 && mappingDetached(data_)) {
        e = reattachMapping(data_); // the file is whole again: share it again
    }
    return e;
}

void MappedFile::close() {
    if (data_) {
        unguardMapping(data_);
        ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
}

} // namespace kestrelux::os
