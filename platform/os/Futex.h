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

} // namespace kestrelux::os
