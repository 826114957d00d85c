#include "base/os/MappingGuard.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kestrelux::os {

namespace {

// The table the signal handler reads: fixed storage, lock-free. A slot is free (0), being filled or
// emptied (1), or in use (2). The handler counts itself in `busy` while it works on a slot in use,
// and whoever empties a slot waits until no handler does, so a repair never maps over a range that
// was unmapped and handed to someone else meanwhile.
enum SlotState : int { Free = 0, Changing = 1, InUse = 2 };

struct Slot {
    std::atomic<int> state{Free};
    std::atomic<int> busy{0};
    uintptr_t base = 0;
    std::size_t length = 0; // whole pages
    std::size_t size = 0;   // the file's size
    int fd = -1;
    int prot = 0;
    std::atomic<bool> detached{false};
    std::atomic<uint64_t> repairs{0};
};

constexpr int kSlots = 256;

Slot g_slots[kSlots];
std::atomic<uint64_t> g_repaired{0};
std::atomic<uint64_t> g_detached{0};

std::mutex g_installMutex;
bool g_installed = false;
struct sigaction g_previous {};

std::size_t pageRounded(std::size_t size) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (size + p - 1) / p * p;
}

// Gives the file its full size back, its blocks reserved where the filesystem can. 0 or errno.
// Async-signal-safe (two system calls).
int restoreFileSize(int fd, std::size_t size) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) {
        return 0;
    }
    const int e = errno;
    if (e != EOPNOTSUPP && e != ENOSYS) {
        return e;
    }
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

// Private zero pages over the whole range, so every access succeeds. Async-signal-safe.
bool detach(Slot& s) {
    void* p = ::mmap(reinterpret_cast<void*>(s.base), s.length, s.prot,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    s.detached.store(true);
    g_detached.fetch_add(1);
    return true;
}

bool repairSlot(Slot& s) {
    bool ok = false;
    // Someone cutting the file again and again only makes this run again: each access is retried
    // after a repair and goes through as soon as no cut falls between the two. A mapping is never
    // detached for that, since a detached reader would hear nothing until it opened the ring again.
    if (!s.detached.load() && (s.prot & PROT_WRITE) != 0 && restoreFileSize(s.fd, s.size) == 0) {
        ok = true;
    } else {
        ok = detach(s);
    }
    if (ok) {
        s.repairs.fetch_add(1);
        g_repaired.fetch_add(1);
    }
    return ok;
}

void forwardToPrevious(int signal, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
               g_previous.sa_handler) {
        g_previous.sa_handler(signal);
        return;
    }
    // Nobody else wants it: the default action, as if we had never been here. A fault happens
    // again when the access runs again; a signal someone sent is raised once more.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    if (!info || info->si_code <= 0) {
        ::raise(signal);
    }
}

extern "C" void onMappingFault(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (!repairMappingFault(signal, info)) {
        forwardToPrevious(signal, info, context);
    }
    errno = savedErrno;
}

// Installs the handler the first time, chaining to whatever handled SIGBUS before. Later calls put it
// back only where the default action was restored meanwhile (the crash reporter, when it closes,
// restores what it found): a handler installed after ours is left alone, since chaining to it could
// make the two call each other (the crash reporter asks repairMappingFault itself).
void installHandler() {
    std::lock_guard lock(g_installMutex);
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) {
        return;
    }
    const bool ours = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onMappingFault;
    const bool defaulted = (current.sa_flags & SA_SIGINFO) == 0 &&
                           (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN);
    if (ours || (g_installed && !defaulted)) {
        return;
    }
    struct sigaction sa {};
    sa.sa_sigaction = onMappingFault;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    struct sigaction previous {};
    if (::sigaction(SIGBUS, &sa, &previous) == 0) {
        g_previous = previous;
        g_installed = true;
    }
}

Slot* findInUse(const void* base) {
    for (Slot& s : g_slots) {
        if (s.state.load() == InUse && s.base == reinterpret_cast<uintptr_t>(base)) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace

bool guardMapping(void* base, std::size_t size, int fd, int prot) {
    if (!base || size == 0 || fd < 0) {
        return false;
    }
    installHandler();
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        return false;
    }
    for (Slot& s : g_slots) {
        int expected = Free;
        if (!s.state.compare_exchange_strong(expected, Changing)) {
            continue;
        }
        s.base = reinterpret_cast<uintptr_t>(base);
        s.size = size;
        s.length = pageRounded(size);
        s.fd = copy;
        s.prot = prot & (PROT_READ | PROT_WRITE);
        s.detached.store(false);
        s.repairs.store(0);
        s.state.store(InUse);
        return true;
    }
    ::close(copy);
    return false;
}

void unguardMapping(const void* base) {
    Slot* s = findInUse(base);
    if (!s) {
        return;
    }
    int expected = InUse;
    if (!s->state.compare_exchange_strong(expected, Changing)) {
        return;
    }
    while (s->busy.load() != 0) {
        // A repair is running on another thread (two system calls). Sleep, not yield: a real-time
        // caller that yields never lets a repairing thread of lower priority on its CPU finish.
        const timespec pause{0, 50'000};
        ::nanosleep(&pause, nullptr);
    }
    ::close(s->fd);
    s->fd = -1;
    s->base = 0;
    s->state.store(Free);
}

bool mappingDetached(const void* base) {
    const Slot* s = findInUse(base);
    return s && s->detached.load();
}

uint64_t mappingRepairs(const void* base) {
    const Slot* s = findInUse(base);
    return s ? s->repairs.load() : 0;
}

int reattachMapping(const void* base) {
    Slot* s = findInUse(base);
    if (!s) {
        return EINVAL;
    }
    if ((s->prot & PROT_WRITE) != 0) {
        if (const int e = restoreFileSize(s->fd, s->size); e != 0) {
            return e;
        }
    } else {
        struct stat st {};
        if (::fstat(s->fd, &st) != 0) {
            return errno;
        }
        if (static_cast<std::size_t>(st.st_size) < s->size) {
            return EINVAL; // still short, and ours to read only
        }
    }
    if (!s->detached.load()) {
        return 0;
    }
    void* p = ::mmap(reinterpret_cast<void*>(s->base), s->length, s->prot, MAP_FIXED | MAP_SHARED, s->fd, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    s->detached.store(false);
    return 0;
}

uint64_t mappingFaultsRepaired() {
    return g_repaired.load();
}

uint64_t mappingDetachments() {
    return g_detached.load();
}

bool repairMappingFault(int signal, const siginfo_t* info) {
    if (signal != SIGBUS || !info || info->si_code <= 0) {
        return false; // only a fault the kernel reports, never a signal someone sent
    }
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
        if (s.state.load() != InUse) {
            continue;
        }
        s.busy.fetch_add(1);
        const bool ours = s.state.load() == InUse && address >= s.base && address - s.base < s.length;
        const bool repaired = ours && repairSlot(s);
        s.busy.fetch_sub(1);
        if (ours) {
            return repaired;
        }
    }
    return false;
}

} // namespace kestrelux::os
