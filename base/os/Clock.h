#pragma once
// One injectable monotonic clock. Production code reads CLOCK_MONOTONIC; tests step a manual
// clock so loops with timers run without sleeping.

#include <atomic>
#include <cstdint>

namespace kestrelux::os {

class IClock {
public:
    virtual ~IClock() = default;
    // Monotonic time in nanoseconds since an arbitrary origin.
    virtual int64_t nowNs() const = 0;

    int64_t nowMs() const { return nowNs() / 1'000'000; }
    // The daemon's timestamp unit: 100 ns.
    int64_t now100ns() const { return nowNs() / 100; }
};

class SteadyClock final : public IClock {
public:
    int64_t nowNs() const override;
    // The process-wide instance.
    static SteadyClock& instance();
};

// Wall-clock time: nanoseconds since 1970-01-01 UTC (CLOCK_REALTIME). Not monotonic: it follows
// the system's time setting. Used where the value itself is shared between processes as a time of
// day, such as the reader-slot lease stamps of the audio rings.
class WallClock final : public IClock {
public:
    int64_t nowNs() const override;
    // The process-wide instance.
    static WallClock& instance();
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public IClock {
public:
    explicit ManualClock(int64_t startNs = 1'000'000'000) : now_(startNs) {}
    int64_t nowNs() const override { return now_.load(std::memory_order_acquire); }
    void setNs(int64_t ns) { now_.store(ns, std::memory_order_release); }
    void advanceNs(int64_t ns) { now_.fetch_add(ns, std::memory_order_acq_rel); }
    void advanceMs(int64_t ms) { advanceNs(ms * 1'000'000); }

private:
    std::atomic<int64_t> now_;
};

} // namespace kestrelux::os
