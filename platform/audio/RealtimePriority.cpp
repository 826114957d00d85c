#include "platform/audio/RealtimePriority.h"

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sched.h>

namespace kestrelux::audio {

namespace {

class RealtimeScope final : public IThreadPriorityScope {
public:
    RealtimeScope(int policy, sched_param param) : policy_(policy), param_(param) {}
    ~RealtimeScope() override { pthread_setschedparam(pthread_self(), policy_, &param_); }

private:
    int policy_;
    sched_param param_;
};

} // namespace

Result<std::unique_ptr<IThreadPriorityScope>> requestRealtimeThreadPriority(int priority) {
    int oldPolicy = 0;
    sched_param oldParam{};
    if (pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam) != 0) {
        return Errc::Failed;
    }
    sched_param param{};
    param.sched_priority =
        std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc == EPERM) {
        return Errc::AccessDenied;
    }
    if (rc != 0) {
        return Errc::Failed;
    }
    return std::unique_ptr<IThreadPriorityScope>(std::make_unique<RealtimeScope>(oldPolicy, oldParam));
}

} // namespace kestrelux::audio
