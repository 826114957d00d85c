/*
 * Gives the calling thread SCHED_FIFO scheduling, for good or for the life of a scope object. The
 * scoped form saves the present policy first, makes the change through the permanent form, and
 * leaves the saved values to a scope whose destructor puts them back. Both report refusal as an
 * error code, with the reason as text when asked.
 */
#include "platform/audio/pulse/Realtime.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace kestrelux::audio::pulse {

namespace {

// Keeps the id of the thread that built it, so the restore reaches that thread even when another
// one destroys the scope. The raised thread must still exist then.
class RealtimeScope final : public IThreadPriorityScope {
public:
    RealtimeScope(int policy, sched_param param) : thread_(pthread_self()), policy_(policy), param_(param) {}
    ~RealtimeScope() override { pthread_setschedparam(thread_, policy_, &param_); }

private:
    pthread_t thread_;
    int policy_;
    sched_param param_;
};

} // namespace

Errc setThreadRealtime(int priority, std::string* why) {
    priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    // Without CAP_SYS_NICE the soft RLIMIT_RTPRIO bounds what may be asked for.
    rlimit limit{};
    // With priority 10 and a soft limit of 5, 5 is tried first and counts as Ok; if that fails,
    // the full 10 is tried below.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        static_cast<rlim_t>(priority) > limit.rlim_cur) {
        sched_param p{};
        p.sched_priority = static_cast<int>(limit.rlim_cur);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0) {
            return Errc::Ok;
        }
    }
    sched_param p{};
    p.sched_priority = priority;
    const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
    // pthread calls return their error instead of setting errno, so e is what strerror needs.
    if (e == 0) {
        return Errc::Ok;
    }
    if (why) {
        *why = std::string("SCHED_FIFO ") + std::to_string(priority) + " refused: " + std::strerror(e);
    }
    return e == EPERM ? Errc::AccessDenied : Errc::Failed;
}

Result<std::unique_ptr<IThreadPriorityScope>> raiseThreadToRealtime(int priority, std::string* why) {
    int oldPolicy = 0;
    sched_param oldParam{};
    if (int e = pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam); e != 0) {
        if (why) {
            *why = std::string("cannot read the thread's scheduling: ") + std::strerror(e);
        }
        return Errc::Failed;
    }
    // The old policy was read above, because after this call it could no longer be found out.
    if (const Errc e = setThreadRealtime(priority, why); e != Errc::Ok) {
        return e;
    }
    return std::unique_ptr<IThreadPriorityScope>(std::make_unique<RealtimeScope>(oldPolicy, oldParam));
}

} // namespace kestrelux::audio::pulse
