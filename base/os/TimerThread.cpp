/*
 * Calls a handler on a thread of its own whenever a CLOCK_MONOTONIC deadline passes. The
 * constructor makes a timerfd and an eventfd, starts the thread and waits until it has tried for
 * its priority; the thread then polls both descriptors. arm() just sets the timerfd, which wakes
 * the poll by itself, and the handler's result goes back through arm(). The destructor writes the
 * eventfd, joins, and closes the descriptors last, since the thread polls them until it ends.
 */
#include "base/os/TimerThread.h"

#include <errno.h>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace kestrelux::os {

namespace {
int64_t monotonicNs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
} // namespace

TimerThread::TimerThread(Handler handler, int realtimePriority) : handler_(std::move(handler)) {
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (timerFd_ < 0 || stopFd_ < 0) {
        if (timerFd_ >= 0)
            ::close(timerFd_);
        if (stopFd_ >= 0)
            ::close(stopFd_);
        // With both at -1, valid() is false, arm() returns early and the destructor has nothing to
        // write, join or close.
        timerFd_ = stopFd_ = -1;
        return;
    }
    // The thread says whether it got its priority before anyone can ask realtime().
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, realtimePriority, &started] { run(realtimePriority, started); });
    ready.wait();
}

TimerThread::~TimerThread() {
    if (stopFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof(one));
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (timerFd_ >= 0)
        ::close(timerFd_);
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

void TimerThread::arm(int64_t deadlineNs) {
    if (timerFd_ < 0) {
        return;
    }
    // Left at zero for a negative deadline, which disarms the timer.
    struct itimerspec spec {};
    if (deadlineNs >= 0) {
        // A zero value disarms a timerfd: a deadline at or before the origin fires as soon as it can.
        const int64_t at = deadlineNs > 0 ? deadlineNs : 1;
        // tv_nsec must stay below one second: 1'500'000'000 becomes 1 s and 500'000'000 ns.
        spec.it_value.tv_sec = at / 1'000'000'000;
        spec.it_value.tv_nsec = at % 1'000'000'000;
    }
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void TimerThread::run(int realtimePriority, std::promise<void>& started) {
    if (realtimePriority > 0) {
        struct sched_param param {};
        param.sched_priority = realtimePriority;
        realtime_.store(::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0,
                        std::memory_order_release);
    }
    started.set_value();
    struct pollfd fds[2] = {{timerFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the timer, so when both are ready the handler is not called again.
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t expirations = 0;
            if (::read(timerFd_, &expirations, sizeof(expirations)) != sizeof(expirations)) {
                continue; // re-armed since it fired
            }
            const int64_t next = handler_(monotonicNs());
            // A negative result leaves the timer alone, so a deadline the handler set itself
            // through arm() stays.
            if (next >= 0) {
                arm(next);
            }
        }
    }
}

} // namespace kestrelux::os
