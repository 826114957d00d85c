/*
 * Catches fatal signals, lets a prepared callback write its report once, then hands the signal
 * back to its previous owner. Installing and removing are serialised by a mutex; the handler
 * cannot take it and so reads the callback and the fired flag as atomics. Alternate stacks are per
 * thread: installing serves the calling thread, and other threads call
 * useAlternateSignalStackOnThisThread themselves. The remaining helpers avoid allocation and locks
 * so that a callback can format numbers and write a file whose folder was opened beforehand.
 */
#include "base/os/FatalSignals.h"

#include "base/os/MappingGuard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kestrelux::os {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

std::mutex g_installMutex;
std::atomic<FatalSignalCallback> g_callback{nullptr};
// Set by the first fatal signal. A crash in another thread, or within the callback itself, then
// skips the callback and goes on to the previous disposition. Only a fresh install clears it.
std::atomic<bool> g_fired{false};
bool g_installed = false;
// Same index as kFatalSignals. Filled by install, then used by both the handler and the removal.
struct sigaction g_previous[kSignalCount];

// One alternate stack for the installing thread; kept for the life of the process because a
// handler may be running on it when the handlers are removed.
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char g_altStack[kAltStackSize];
bool g_altStackSet = false;

int indexOf(int signal) {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kFatalSignals[i] == signal) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

extern "C" void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    // A shared mapping whose file someone cut short is no crash: it is repaired and the access runs
    // again (base/os/MappingGuard.h).
    if (repairMappingFault(signal, info)) {
        errno = savedErrno;
        return;
    }
    if (!g_fired.exchange(true)) {
        if (auto callback = g_callback.load()) {
            callback(signal);
        }
    }
    // Hand the signal back to whoever had it before us. It is blocked while we run, so the raise
    // is delivered when this handler returns; a fault raised by the kernel would also recur.
    const int i = indexOf(signal);
    if (i >= 0) {
        ::sigaction(signal, &g_previous[i], nullptr);
    } else {
        ::signal(signal, SIG_DFL);
    }
    ::raise(signal);
    errno = savedErrno;
}

} // namespace

namespace {

// One thread's alternate stack: given back (after the thread stops using it) when the thread ends.
struct ThreadAltStack {
    // Set only for a stack mapped by this thread; a stack that came from elsewhere stays null here
    // and is not unmapped.
    void* memory = nullptr;
    ~ThreadAltStack() {
        if (!memory) {
            return;
        }
        // The stack is disabled before its memory is unmapped, or a late signal would be delivered
        // onto memory that is gone.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAltStackSize);
    }
};
thread_local ThreadAltStack t_altStack;

} // namespace

bool useAlternateSignalStackOnThisThread() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        return true; // it has one
    }
    void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(memory, kAltStackSize);
        return false;
    }
    // Touching the thread-local here also registers its destructor, which gives the mapping back
    // when the thread ends.
    t_altStack.memory = memory;
    return true;
}

bool installFatalSignalHandlers(FatalSignalCallback callback) {
    std::lock_guard<std::mutex> lock(g_installMutex);
    // Stored before any handler is in place, so the first signal already finds it. On a repeated
    // install this store is the whole effect.
    g_callback.store(callback);
    if (g_installed) {
        return true;
    }
    if (!g_altStackSet) {
        stack_t current{};
        // An alternate stack the thread already has is left in use. A failure here does not fail
        // the install; the handlers then run on the ordinary stack.
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
            stack_t ss{};
            ss.ss_sp = g_altStack;
            ss.ss_size = kAltStackSize;
            ss.ss_flags = 0;
            g_altStackSet = ::sigaltstack(&ss, nullptr) == 0;
        }
    }
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK moves the handler to the alternate stack, without which a stack overflow leaves
    // it no room to run. SA_SIGINFO supplies the fault details that repairMappingFault is given.
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kFatalSignals[i], &sa, &g_previous[i]) != 0) {
            // All or nothing: if the fourth signal fails, the first three get their old
            // dispositions back.
            for (std::size_t j = 0; j < i; ++j) {
                ::sigaction(kFatalSignals[j], &g_previous[j], nullptr);
            }
            return false;
        }
    }
    g_fired.store(false);
    g_installed = true;
    return true;
}

void removeFatalSignalHandlers() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (!g_installed) {
        return;
    }
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    }
    g_installed = false;
    // Cleared last, once new signals no longer come here. A handler already running copes with
    // null by skipping the callback.
    g_callback.store(nullptr);
}

bool fatalSignalHandlersInstalled() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    return g_installed;
}

const char* fatalSignalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGSYS:
        return "SIGSYS";
    case SIGTRAP:
        return "SIGTRAP";
    default:
        return "signal";
    }
}

std::size_t formatDecimal(char* out, std::size_t capacity, int64_t value) {
    // Room enough: an int64_t has at most 19 digits, and the sign is not stored here.
    char digits[24];
    std::size_t n = 0;
    // Work in the negative range so the smallest value needs no special case.
    int64_t v = value < 0 ? value : -value;
    do {
        // The remainder of a negative number is zero or negative, so subtracting it gives the
        // digit: -120 yields '0', '2', '1', last digit first.
        digits[n++] = static_cast<char>('0' - (v % 10));
        v /= 10;
    } while (v != 0);
    // Checked before anything is written, so a buffer that is too small stays untouched. For -120
    // the total is 4.
    const std::size_t total = n + (value < 0 ? 1 : 0);
    if (total > capacity) {
        return 0;
    }
    std::size_t pos = 0;
    if (value < 0) {
        out[pos++] = '-';
    }
    while (n > 0) {
        out[pos++] = digits[--n];
    }
    return total;
}

int64_t wallClockMillisSignalSafe() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // For example, 5 s and 250,000,000 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

DirectoryHandle::~DirectoryHandle() {
    close();
}

bool DirectoryHandle::open(const std::filesystem::path& folder) {
    // A handle can be reused: the earlier folder is closed first, and stays closed if the new open
    // fails.
    close();
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_ >= 0;
}

void DirectoryHandle::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool writeFileInFolderSignalSafe(int folderFd, const char* tmpName, const char* finalName,
                                 const std::string_view* parts, std::size_t count) {
    if (folderFd < 0) {
        return false;
    }
    // O_TRUNC lets a temporary file left by an earlier attempt be reused; O_NOFOLLOW refuses a
    // link under that name.
    const int fd = ::openat(folderFd, tmpName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        const char* p = parts[i].data();
        std::size_t left = parts[i].size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ok = false;
                break;
            }
            // write may take only part of the data, so the loop goes on from where it stopped.
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // close stands first so that it runs even after a failed write, and its own failure counts
    // too.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlinkat(folderFd, tmpName, 0);
        return false;
    }
    return ::renameat(folderFd, tmpName, folderFd, finalName) == 0;
}

} // namespace kestrelux::os
