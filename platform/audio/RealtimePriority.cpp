/*
 * Moves threads between normal and SCHED_FIFO scheduling through pthreads and answers with an
 * Errc, plus a line of text for callers that ask for the reason. The scoped request reads the
 * calling thread's policy, raises the thread, and hands out an object whose destructor puts that
 * policy back. The plain setters keep nothing to restore.
 */
#include "platform/audio/RealtimePriority.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace kestrelux::audio {

namespace {

class RealtimeScope final : public IThreadPriorityScope {
public:
    RealtimeScope(int policy, sched_param param) : policy_(policy), param_(param) {}
    // Acts on whichever thread destroys the scope, so it has to end on the thread that requested
    // it.
    ~RealtimeScope() override { pthread_setschedparam(pthread_self(), policy_, &param_); }

private:
    int policy_;
    sched_param param_;
};

} // namespace

Errc setThreadRealtime(pthread_t thread, int priority, std::string* why) {
    sched_param param{};
    param.sched_priority =
        std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    int rc = pthread_setschedparam(thread, SCHED_FIFO, &param);
    // Without CAP_SYS_NICE the soft RLIMIT_RTPRIO bounds the priority that may be asked for.
    rlimit limit{};
    // With a limit of 5 and a request for 10, the first call fails with EPERM and the second asks
    // for 5. A limit of 0, or one not below the request, gets no second try.
    if (rc == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(param.sched_priority)) {
        param.sched_priority = static_cast<int>(limit.rlim_cur);
        rc = pthread_setschedparam(thread, SCHED_FIFO, &param);
    }
    if (rc == 0) {
        return Errc::Ok;
    }
    if (why) {
        *why = "SCHED_FIFO " + std::to_string(param.sched_priority) + ": " + std::strerror(rc);
    }
    return rc == EPERM ? Errc::AccessDenied : Errc::Failed;
}

Errc setCallingThreadRealtime(int priority, std::string* why) {
    return setThreadRealtime(pthread_self(), priority, why);
}

Errc setThreadNormal(pthread_t thread, std::string* why) {
    // Linux accepts only static priority 0 for SCHED_OTHER.
    const sched_param param{};
    const int rc = pthread_setschedparam(thread, SCHED_OTHER, &param);
    if (rc == 0) {
        return Errc::Ok;
    }
    if (why) {
        *why = std::string("SCHED_OTHER: ") + std::strerror(rc);
    }
    return Errc::Failed;
}

Result<std::unique_ptr<IThreadPriorityScope>> requestRealtimeThreadPriority(int priority) {
    // Read before the raise, which overwrites both values.
    int oldPolicy = 0;
    sched_param oldParam{};
    if (pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam) != 0) {
        return Errc::Failed;
    }
    if (const Errc e = setCallingThreadRealtime(priority); e != Errc::Ok) {
        return e;
    }
    return std::unique_ptr<IThreadPriorityScope>(std::make_unique<RealtimeScope>(oldPolicy, oldParam));
}

} // namespace kestrelux::audio
