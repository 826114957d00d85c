#pragma once
// The daemon's crash reporting and usage telemetry: what start-up sets up after logging, what
// shutdown winds down, and the usage events of the virtual-device wake.

#include "base/os/Clock.h"
#include "base/os/Env.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrelux::daemon {

inline constexpr const char* kDaemonComponent = "daemon";
// The platform that usage events name.
inline constexpr const char* kTelemetryPlatform = "linux";
inline constexpr int32_t kTelemetryStopTimeoutMs = 3000;
inline constexpr int64_t kWakeEventIntervalOkSeconds = 3600;
inline constexpr int64_t kWakeEventIntervalRefusedSeconds = 300;

// Crash reporting (database "Sentry" in the data folder, the daemon's log attached), component
// and user, the session, usage telemetry, the terminate handler. Never ends the program; returns
// whether crash reporting was initialised, so that exactly that is closed later.
bool startDaemonReporting(const os::EnvLookup& env);
// Shutdown: usage telemetry stops with its final upload (at most 3 s), the session ends.
void stopDaemonTelemetryAndSession();
// Last step of every exit after start-up: closes crash reporting when it was initialised.
void closeDaemonCrashReporting(bool initialised);

// The usage events of a wake of the virtual input device: "funnel.capture.source_mode" when the
// capture started or was joined, "funnel.capture.source_refused" when it was refused, followed
// for chosen applications by "funnel.capture.device_inherited_chosen" or
// "funnel.capture.device_inherit_refused"; at most once an hour (ok) or every 5 minutes
// (refused) per outcome, mode and number of applications.
void reportKernelWake(bool ok, const std::string& modeWord, std::size_t appCount, bool chosen,
                      const os::IClock& clock);

} // namespace kestrelux::daemon
