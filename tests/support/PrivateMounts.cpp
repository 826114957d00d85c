/*
 * Mounts a tmpfs for the lifetime of an object, after moving the process out of the machine's
 * mount namespace. When the move or the mount is refused, the reason is kept and the destructor
 * has nothing to undo.
 */
#include "tests/support/PrivateMounts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace kxtest {

namespace {

// Once per process: a mount namespace of our own whose mounts never propagate back.
std::string enterPrivateNamespace() {
    // The static keeps the outcome of the first call, a failure included, for later mounts.
    static const std::string why = [] {
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("cannot enter a mount namespace of its own (unshare: ") +
                   std::strerror(errno) + "); needs root or CAP_SYS_ADMIN";
        }
        // A new namespace starts with copies that may still share mount events with the originals;
        // this cuts that link.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make the mounts private (") + std::strerror(errno) + ")";
        }
        return std::string();
    }();
    return why;
}

} // namespace

TmpfsMount::TmpfsMount(const std::filesystem::path& where, std::size_t sizeBytes, unsigned mode)
    : where_(where) {
    whyNot_ = enterPrivateNamespace();
    if (!whyNot_.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    char options[96];
    // For 65536 bytes and mode 0700 this gives "size=65536,mode=0700".
    std::snprintf(options, sizeof(options), "size=%zu,mode=%04o", sizeBytes, mode);
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        whyNot_ =
            std::string("cannot mount a tmpfs at ") + where.string() + " (" + std::strerror(errno) + ")";
        return;
    }
    mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
    if (mounted_) {
        ::umount2(where_.c_str(), MNT_DETACH);
    }
}

} // namespace kxtest
