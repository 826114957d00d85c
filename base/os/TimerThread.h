#pragma once
// One thread that sleeps on a timerfd (CLOCK_MONOTONIC, the clock of os::SteadyClock) and calls its
// handler whenever the armed deadline has passed. The handler returns the next deadline, or -1 for
// none. `arm` may be called from any thread (also from the handler) and moves the deadline; -1
// disarms. The thread asks for SCHED_FIFO at `realtimePriority` (0: it does not ask); a refusal is
// not an error, `realtime()` says what was granted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>

namespace kestrelux::os {

class TimerThread {
public:
    using Handler = std::function<int64_t(int64_t nowNs)>;

    explicit TimerThread(Handler handler, int realtimePriority = 0);
    ~TimerThread(); // stops and joins; the handler is not called any more once it returns
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    // The next expiry at `deadlineNs` on CLOCK_MONOTONIC (a deadline already past fires at once).
    void arm(int64_t deadlineNs);
    bool realtime() const { return realtime_.load(std::memory_order_acquire); }
    // Whether the calling thread is this timer's thread.
    bool onTimerThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // False when the timerfd could not be made (the thread then never runs the handler).
    bool valid() const { return timerFd_ >= 0; }

private:
    void run(int realtimePriority, std::promise<void>& started);

    Handler handler_;
    int timerFd_ = -1;
    int stopFd_ = -1;
    std::atomic<bool> realtime_{false};
    std::thread thread_;
};

} // namespace kestrelux::os
