#pragma once
// A thread that does nothing but wake every millisecond (or the period it is given) at real-time
// priority while a bench measures, keeping how late its wakes come. On a quiet machine the latest
// is well under a millisecond; a virtual machine whose processor is taken away now and then shows it
// here. No cushion smaller than that lateness can hold, and CPU time measured across such a pause
// may be charged to whichever thread was running.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace kxbench {

// Wakes every `period` at real-time priority and keeps how late the wakes come: what the machine
// itself does to a thread that asks for nothing but time. A cost bench gives it a longer period so
// that it takes no noticeable share of what it sits beside.
class WakeProbe {
public:
    explicit WakeProbe(std::chrono::microseconds period = std::chrono::milliseconds(1)) {
        thread_ = std::thread([this, period] {
            sched_param param{};
            param.sched_priority = 10;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            auto next = std::chrono::steady_clock::now();
            while (running_.load(std::memory_order_relaxed)) {
                next += period;
                std::this_thread::sleep_until(next);
                const auto now = std::chrono::steady_clock::now();
                const double late = std::chrono::duration<double, std::milli>(now - next).count();
                if (late > 1.0) {
                    next = now; // start the rhythm again rather than catch up
                }
                if (measuring_.load(std::memory_order_relaxed)) {
                    if (late > lateMaxMs_.load(std::memory_order_relaxed)) {
                        lateMaxMs_.store(late, std::memory_order_relaxed);
                    }
                    stalls_.fetch_add(late > 5.0 ? 1 : 0, std::memory_order_relaxed);
                }
            }
        });
    }
    ~WakeProbe() {
        running_ = false;
        thread_.join();
    }
    void measure(bool on) { measuring_ = on; }
    double lateMaxMs() const { return lateMaxMs_.load(); }
    uint64_t stalls() const { return stalls_.load(); }

private:
    std::atomic<bool> running_{true};
    std::atomic<bool> measuring_{false};
    std::atomic<double> lateMaxMs_{0};
    std::atomic<uint64_t> stalls_{0};
    std::thread thread_;
};

} // namespace kxbench
