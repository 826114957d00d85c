#pragma once
// Waiting on a 32-bit word with a time limit (Linux futex, private to the process). Waking never
// allocates nor blocks, so a timer callback may wake a waiter.

#include <atomic>
#include <cstdint>

namespace kestrelux::os {

// Sleeps while `word` holds `expected`, at most `timeoutNs` (< 0: no limit). May return early
// (a wake, a signal, the word changed): callers check their condition again.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs);
void futexWakeAll(std::atomic<uint32_t>& word);

// The same for a word in memory that other processes map too (a MAP_SHARED file): the kernel finds
// the word by the file and offset, so a waiter in one process is woken from another.
enum class FutexWait {
    Woken,    // woken, interrupted, or returned for no reason: look again
    Changed,  // the word did not hold `expected`
    TimedOut, // the time ran out
    Failed,   // the word cannot be waited on here (a bad address, no futex support): nothing slept
};
FutexWait futexWaitShared(uint32_t* word, uint32_t expected, int64_t timeoutNs);
// Wakes every waiter on the word; returns how many were woken (0 when none, or on failure).
int futexWakeShared(uint32_t* word);

} // namespace kestrelux::os
