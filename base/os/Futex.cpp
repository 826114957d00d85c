/*
 * Turns waits and wakes on a 32-bit word into raw futex system calls. The process-private pair
 * drops the call's result, so a caller learns nothing from the return itself, while the shared
 * pair translates errno or the wake count. Both waits build their time limit through limitFor.
 */
#include "base/os/Futex.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kestrelux::os {

// The casts below hand the kernel the atomic's address as a plain 32-bit word, so the atomic must
// carry no extra bytes.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

namespace {
// A relative time-out for the futex call: null (no limit) for a negative one.
struct timespec* limitFor(int64_t timeoutNs, struct timespec* ts) {
    if (timeoutNs < 0) {
        return nullptr;
    }
    // 1'500'000'000 ns becomes 1 s and 500'000'000 ns; the kernel rejects a nanosecond part of a
    // full second or more.
    ts->tv_sec = timeoutNs / 1'000'000'000;
    ts->tv_nsec = timeoutNs % 1'000'000'000;
    return ts;
}
} // namespace

void futexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs) {
    struct timespec ts {};
    struct timespec* limit = limitFor(timeoutNs, &ts);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
              0);
}

FutexWait futexWaitShared(uint32_t* word, uint32_t expected, int64_t timeoutNs) {
    struct timespec ts {};
    struct timespec* limit = limitFor(timeoutNs, &ts);
    if (::syscall(SYS_futex, word, FUTEX_WAIT, expected, limit, nullptr, 0) == 0) {
        return FutexWait::Woken;
    }
    switch (errno) {
    case EAGAIN:
        return FutexWait::Changed;
    case ETIMEDOUT:
        return FutexWait::TimedOut;
    case EINTR:
        return FutexWait::Woken;
    default:
        return FutexWait::Failed;
    }
}

int futexWakeShared(uint32_t* word) {
    // A failure gives -1, which the next line folds into 0.
    const long woken = ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

} // namespace kestrelux::os
