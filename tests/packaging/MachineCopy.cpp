/*
 * Gives a packaging test a disposable view of the running machine: an overlay whose writes land in
 * a tmpfs, entered by chroot inside a private mount namespace. The constructor builds it step by
 * step, and the first failure leaves its reason in whyNot_ with entered_ unset. That namespace
 * also identifies the processes started in the copy, which the destructor finds through /proc and
 * ends.
 */
#include "tests/packaging/MachineCopy.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kxtest {

namespace {

std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The inode number of the ns/mnt entry identifies the namespace, so equal numbers mean shared
// mounts. Zero means it could not be read, for example because the process has just exited.
ino_t mountNamespaceOf(const std::string& pid) {
    struct stat st {};
    return ::stat(("/proc/" + pid + "/ns/mnt").c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<int> otherProcessesOfThisNamespace() {
    const ino_t ours = mountNamespaceOf("self");
    std::vector<int> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int pid = std::stoi(name);
        // If our own namespace is unreadable, nothing matches; otherwise every process that also
        // read as 0 would be listed and later signalled.
        if (pid != ::getpid() && ours != 0 && mountNamespaceOf(name) == ours)
            pids.push_back(pid);
    }
    return pids;
}

} // namespace

std::string dpkgLockHolder() {
    for (const char* lock : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
        const int fd = ::open(lock, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_GETLK takes no lock: it overwrites fl with a conflicting lock and its owner's pid, or
        // sets l_type to F_UNLCK when a write lock would succeed.
        const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
        ::close(fd);
        if (held)
            return std::string(lock) + " is held by process " + std::to_string(fl.l_pid);
    }
    return {};
}

MachineCopy::MachineCopy() {
    if (::geteuid() != 0) {
        whyNot_ =
            "installing a package needs root (the test runs as uid " + std::to_string(::geteuid()) + ")";
        return;
    }
    if (const auto holder = dpkgLockHolder(); !holder.empty()) {
        whyNot_ = "dpkg is locked (" + holder + "): apt or dpkg is changing this machine's packages";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        whyNot_ = failed("a mount namespace of our own");
        return;
    }
    // Where / is a shared mount, the new namespace still propagates mounts back to the machine, so
    // this must precede the first mount below.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        whyNot_ = failed("private mounts");
        return;
    }
    char base[] = "/tmp/kx-machine-copy.XXXXXX";
    if (::mkdtemp(base) == nullptr) {
        whyNot_ = failed("a folder for the copy");
        return;
    }
    const std::string b = base;
    // Overlayfs needs upperdir and workdir on the same file system, so this one tmpfs holds both.
    if (::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=4g,mode=0755") != 0) {
        whyNot_ = failed("a tmpfs for the copy's changes");
        return;
    }
    for (const char* d : {"/upper", "/work", "/root"})
        ::mkdir((b + d).c_str(), 0755);
    const std::string root = b + "/root";
    const std::string options = "lowerdir=/,upperdir=" + b + "/upper,workdir=" + b + "/work";
    if (::mount("overlay", root.c_str(), "overlay", 0, options.c_str()) != 0) {
        whyNot_ = failed("an overlay over the root file system");
        return;
    }
    struct Bind {
        const char* from;
        unsigned long flags;
    };
    // The overlay shows only the root file system, not what is mounted on it. /tmp is bound
    // without MS_REC because the copy itself is mounted beneath it.
    for (const Bind& bind : {Bind{"/proc", MS_BIND | MS_REC}, Bind{"/sys", MS_BIND | MS_REC},
                             Bind{"/dev", MS_BIND | MS_REC}, Bind{"/tmp", MS_BIND}}) {
        const std::string to = root + bind.from;
        ::mkdir(to.c_str(), 0755);
        if (::mount(bind.from, to.c_str(), nullptr, bind.flags, nullptr) != 0) {
            whyNot_ = failed(std::string("the machine's ") + bind.from + " in the copy");
            return;
        }
    }
    if (::mount("tmpfs", (root + "/run").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        whyNot_ = failed("a fresh /run");
        return;
    }
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
        whyNot_ = failed("entering the copy");
        return;
    }
    entered_ = true;
}

MachineCopy::~MachineCopy() {
    // Without this check, a failed setup could still be in the machine's namespace, and the sweep
    // would signal the machine's own processes.
    if (entered_)
        endOtherProcesses();
}

int MachineCopy::endOtherProcesses() {
    auto pids = otherProcessesOfThisNamespace();
    const int count = static_cast<int>(pids.size());
    for (int pid : pids)
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass scans again, so pids ends as the survivors, including late arrivals, while count
    // keeps the first scan's size.
    while (!(pids = otherProcessesOfThisNamespace()).empty() && std::chrono::steady_clock::now() < deadline) {
        // Our own children are collected here; the others are collected by whoever started them.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int pid : pids)
        ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return count;
}

} // namespace kxtest
