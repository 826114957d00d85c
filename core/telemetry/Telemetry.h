#pragma once
// Usage telemetry: anonymous usage events ("funnel.capture.started" with a few string tags) are
// raised through sentry::captureFunnelEvent, turned into one JSON object each, kept in the
// per-component spool in the per-user data folder, and uploaded in batches by one background
// thread per process, every 30 s and sooner when 50 events wait, backing off 30 s doubling to
// 15 min while the backend cannot be reached.
//
// The backend host is a setting: $KESTRELUX_TELEMETRY_HOST, else the first line of the file
// "telemetry-host" in the config folder. Without it telemetry stays off and events are only
// logged. Uploads are https only.

#include "base/log/JsonText.h"
#include "base/log/Sentry.h"
#include "base/os/Clock.h"
#include "base/os/Env.h"
#include "core/telemetry/TelemetrySpool.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelux::telemetry {

inline constexpr const char* kFunnelPath = "/functions/v1/funnel";
inline constexpr const char* kHostVariable = "KESTRELUX_TELEMETRY_HOST";
inline constexpr const char* kHostConfigFile = "telemetry-host";
inline constexpr int32_t kInitialBackoffMs = 30000;
inline constexpr int32_t kMaxBackoffMs = 900000;
inline constexpr uint64_t kMaxBatchSize = 100;
inline constexpr int32_t kUploadTimeoutMs = 10000;

struct Config {
    std::string endpointUrl;
    std::filesystem::path spoolPath;
    std::string anonId;
    std::string machineId;
    std::string component;
    std::string appVersion;
    std::string platform;
    std::string osVersion;
    int32_t uploadIntervalMs = 30000;
    uint64_t wakeThreshold = 50;
    uint64_t batchSize = 100;
    // The uploader's clock for its waits (nullptr: the steady clock). Tests step a manual clock
    // and call detail::wakeUploader after each step.
    os::IClock* clock = nullptr;
};

// "funnel-<component>.ndjson"
std::string spoolFileName(const std::string& component);
// The backend host setting, checked to be a plain host name or address with an optional port.
std::optional<std::string> backendHost(const os::EnvLookup& env = os::processEnv());
// "https://<host>/functions/v1/funnel"
std::string funnelEndpoint(const std::string& host);

// Arms telemetry for the component (endpoint from the host setting, spool in the data folder,
// the anonymous id) and registers recordEvent as the funnel-event sink either way.
void startFunnel(const std::string& component, const std::string& version, const std::string& platform,
                 const os::EnvLookup& env = os::processEnv());
// Arms telemetry once per process: loads the spool and starts the uploader. Does nothing when
// already armed, or without endpoint, anonymous id or component; refuses an endpoint that is
// not https (plain http only to this machine's loopback address).
void start(Config config);
bool armed();
// The funnel-event sink: spools one event.
void recordEvent(const std::string& name, const sentry::Tags& tags);
// Events in the spool; 0 when not armed.
uint64_t pendingCount();
// Stops the uploader (ending an upload under way), makes one final upload attempt bounded by
// `timeoutMs`, and disarms. What remains stays in the spool file for the next start. Never from
// the uploader thread.
void stop(int32_t timeoutMs);

// One batch upload: >= 0 done (nothing to send, delivered, or refused by the backend and
// discarded), < 0 failed and to be retried.
int32_t uploadOnce();
// The uploader thread's body.
void uploaderLoop();

// One event as a JSON object on one line (members in a fixed order; empty optional ones left out).
std::string buildEventObject(const Config& config, const std::string& eventId, int64_t timeMs,
                             const std::string& name, const sentry::Tags& tags);
// {"events":[<o1>,<o2>,...]}
std::string buildBatchBody(const std::vector<std::string>& objects);

// What an answer means for the batch that was sent.
enum class BatchOutcome { Delivered, Refused, Retry };
// 2xx delivered; other 1..499 refused and discarded, except redirects, 408 and 429, which (like
// no answer and 5xx) keep the batch for a later try.
BatchOutcome classifyStatus(long status);

namespace detail {
enum class UploaderPhase { NotRunning, IntervalWait, Uploading, BackoffWait };
struct UploaderStatus {
    UploaderPhase phase = UploaderPhase::NotRunning;
    int64_t waitStartNs = 0; // on the uploader's clock
    int64_t deadlineNs = 0;
    int32_t backoffMs = kInitialBackoffMs;
    uint64_t passes = 0; // completed uploadOnce calls
};
UploaderStatus uploaderStatus();
// Makes the uploader look at its clock again (after a test moved a manual clock).
void wakeUploader();
} // namespace detail

} // namespace kestrelux::telemetry
