#pragma once
// Real-time scheduling for a capture thread, for the backends that run real audio: the calling
// thread moves to SCHED_FIFO at a moderate priority (at most what RLIMIT_RTPRIO allows when that is
// what grants it); the scope restores its previous policy. Without the right to do so (no
// CAP_SYS_NICE, no RLIMIT_RTPRIO) the request is refused with AccessDenied and the thread stays as
// it was.

#include "platform/audio/AudioSystem.h"

#include <memory>
#include <pthread.h>
#include <string>

namespace kestrelux::audio {

inline constexpr int kCaptureThreadRealtimePriority = 10;

Result<std::unique_ptr<IThreadPriorityScope>>
requestRealtimeThreadPriority(int priority = kCaptureThreadRealtimePriority);

// The same for a thread that runs audio for the rest of its life (nothing to restore). Ok, or
// AccessDenied / Failed with the reason in `why` when given.
Errc setCallingThreadRealtime(int priority = kCaptureThreadRealtimePriority, std::string* why = nullptr);

// The same for another thread of this process, and its way back to normal scheduling (SCHED_OTHER,
// which needs no right).
Errc setThreadRealtime(pthread_t thread, int priority = kCaptureThreadRealtimePriority,
                       std::string* why = nullptr);
Errc setThreadNormal(pthread_t thread, std::string* why = nullptr);

} // namespace kestrelux::audio
