#pragma once
// Real-time scheduling for audio threads: SCHED_FIFO at a modest priority, reset for children the
// thread forks. Refused without the right (CAP_SYS_NICE or an RLIMIT_RTPRIO allowance); the caller
// then goes on at normal priority.

#include "platform/audio/AudioSystem.h"

#include <memory>
#include <string>

namespace kestrelux::audio::pulse {

inline constexpr int kRealtimePriority = 10;

// Switches the calling thread to SCHED_FIFO for good (a thread that runs audio for its whole life).
// Ok, or AccessDenied (no right) / Failed with the reason in `why` when given.
Errc setThreadRealtime(int priority = kRealtimePriority, std::string* why = nullptr);

// Raises the calling thread; destroying the scope restores what it had. On refusal, AccessDenied
// (no right) or Failed, with the reason in `why` when given.
Result<std::unique_ptr<IThreadPriorityScope>> raiseThreadToRealtime(int priority = kRealtimePriority,
                                                                    std::string* why = nullptr);

} // namespace kestrelux::audio::pulse
