/*
 * Brings crash reporting and usage telemetry up and down with the daemon, and turns each device
 * wake into throttled usage events. The flag returned at start-up comes back through the caller to
 * the closing step, which on a normal shutdown follows the end of telemetry and session.
 */
#include "daemon/DaemonReporting.h"

#include "base/log/Logging.h"
#include "base/log/Sentry.h"
#include "core/identity/AnonymousId.h"
#include "core/identity/DataFolder.h"
#include "core/ipc/Messages.h"
#include "core/telemetry/Telemetry.h"

namespace kestrelux::daemon {

bool startDaemonReporting(const os::EnvLookup& env) {
    const bool initialised = sentry::init(identity::appDataDirectory(env) / sentry::kDatabaseFolderName,
                                          sentry::releaseName(ipc::kVersionText),
                                          {identity::logDirectory(env) / log::kDaemonLogFile});
    sentry::setComponentInfo(kDaemonComponent, ipc::kVersionText);
    sentry::setUserId(identity::anonymousUserId(env));
    sentry::beginSession();
    // Runs even when crash reporting failed to initialise: telemetry has its own endpoint and
    // spool.
    telemetry::startFunnel(kDaemonComponent, ipc::kVersionText, kTelemetryPlatform, env);
    sentry::installTerminateHandler();
    return initialised;
}

void stopDaemonTelemetryAndSession() {
    telemetry::stop(kTelemetryStopTimeoutMs);
    sentry::endSession();
}

void closeDaemonCrashReporting(bool initialised) {
    // The caller clears its flag after this call, so a repeated call on the exit path closes
    // nothing twice.
    if (initialised) {
        sentry::close();
    }
}

void reportKernelWake(bool ok, const std::string& modeWord, std::size_t appCount, bool chosen,
                      const os::IClock& clock) {
    const std::string apps = std::to_string(appCount);
    const sentry::Tags tags = {{"mode", modeWord}, {"apps", apps}, {"inherited", chosen ? "1" : "0"}};
    // Two chosen applications accepted give "ok|chosen|2"; a third gives "ok|chosen|3", throttled
    // separately.
    const std::string discriminator = std::string(ok ? "ok" : "refused") + "|" + modeWord + "|" + apps;
    const int64_t interval = ok ? kWakeEventIntervalOkSeconds : kWakeEventIntervalRefusedSeconds;
    sentry::captureFunnelEventThrottled(ok ? "funnel.capture.source_mode" : "funnel.capture.source_refused",
                                        tags, discriminator, interval, clock);
    // A chosen wake raises this event besides the general one, under the same discriminator and
    // interval.
    if (chosen) {
        sentry::captureFunnelEventThrottled(ok ? "funnel.capture.device_inherited_chosen"
                                               : "funnel.capture.device_inherit_refused",
                                            tags, discriminator, interval, clock);
    }
}

} // namespace kestrelux::daemon
