/*
 * Records usage events into an on-disk spool and uploads them in batches from one background
 * thread. recordEvent turns an event into a JSON object and appends it; uploaderLoop waits for the
 * interval or for enough waiting events, then has sendOneBatch post the oldest ones and drop them
 * according to the HTTP status. All of this works on one process-wide State, whose mutex is
 * released during network transfers. Events are ignored until start has armed the module, and stop
 * ends the thread, tries one last batch and disarms.
 */
#include "core/telemetry/Telemetry.h"

#include "base/log/Log.h"
#include "base/os/FileLock.h"
#include "base/os/Files.h"
#include "core/identity/AnonymousId.h"
#include "core/identity/DataFolder.h"
#include "core/telemetry/Http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrelux::telemetry {

namespace {

// The mutex guards config, stopRequested, spool and status, and the uploader handle while start
// and stop exchange it. The two atomics can be read without it. The spool is shared so that a
// caller who copied the pointer under the lock can go on using it after stop has reset it.
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    Config config;
    std::atomic<bool> armed{false};
    bool stopRequested = false;
    // Read by an upload under way (without the mutex) to end early on a stop.
    std::atomic<bool> cancelUploads{false};
    std::shared_ptr<TelemetrySpool> spool;
    std::thread uploader;
    detail::UploaderStatus status;

    // At process exit: stop and join the uploader; no final upload on this path.
    ~State() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex so that the uploader cannot miss it between testing the flag and
            // going to sleep.
            stopRequested = true;
        }
        // A running transfer notices this flag and a sleeping thread notices the notification; the
        // join needs both to end soon.
        cancelUploads.store(true);
        cv.notify_all();
        if (uploader.joinable()) {
            uploader.join();
        }
    }
};

State& state() {
    static State s;
    return s;
}

const os::IClock& clockOf(const Config& c) {
    return c.clock ? *c.clock : static_cast<const os::IClock&>(os::SteadyClock::instance());
}

// Clamps at the top instead of overflowing, which is undefined for signed integers: with a at max
// - 5 and b at 10 the result is max. Only a positive b is guarded.
int64_t addSaturating(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
        return std::numeric_limits<int64_t>::max();
    }
    return a + b;
}

// Waits on the condition variable until `deadlineNs` on `clock` (or a notification). Real time
// and the clock agree for the steady clock; a manual clock is looked at again on every wake-up.
void waitUntil(State& s, std::unique_lock<std::mutex>& lock, const os::IClock& clock, int64_t deadlineNs) {
    // The cap keeps a saturated deadline from reaching wait_for as an enormous duration. Returning
    // before the deadline is therefore normal, and callers must loop: two hours remaining take at
    // least two waits.
    constexpr int64_t kLongestWaitNs = 3600LL * 1'000'000'000;
    const int64_t remaining = std::min(deadlineNs - clock.nowNs(), kLongestWaitNs);
    if (remaining > 0) {
        s.cv.wait_for(lock, std::chrono::nanoseconds(remaining));
    }
}

// Accepts a name or IPv4 text, or a bracketed IPv6 address, each with an optional port of one to
// five digits. For "[::1]:8080" the bracket closes at index 4, i becomes 5, and the four
// characters after the colon are checked as digits. Since the text goes straight into a URL,
// slashes, spaces and "@" are refused.
bool isHostText(const std::string& host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    std::size_t i = 0;
    if (host[0] == '[') {
        const auto close = host.find(']');
        // A closing bracket at index 1 means "[]", which holds no address.
        if (close == std::string::npos || close == 1) {
            return false;
        }
        for (std::size_t k = 1; k < close; ++k) {
            const char c = host[k];
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
                return false;
            }
        }
        i = close + 1;
    } else {
        for (; i < host.size() && host[i] != ':'; ++i) {
            const char c = host[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) {
                return false;
            }
        }
        if (i == 0) {
            return false;
        }
    }
    if (i == host.size()) {
        return true;
    }
    // Whatever follows the host must be a colon and a port, so "example.com:" and "[::1]x" both
    // fail here.
    if (host[i] != ':' || i + 1 == host.size() || host.size() - i - 1 > 5) {
        return false;
    }
    return std::all_of(host.begin() + static_cast<std::ptrdiff_t>(i) + 1, host.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string trimmed(std::string text) {
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
        ++start;
    }
    return text.substr(start);
}

// Call with the mutex held. The default zeros clear the times of an earlier wait when the new
// phase has none.
void setPhase(State& s, detail::UploaderPhase phase, int64_t startNs = 0, int64_t deadlineNs = 0) {
    s.status.phase = phase;
    s.status.waitStartNs = startNs;
    s.status.deadlineNs = deadlineNs;
}

} // namespace

// Processes with the same component and data folder arrive at the same file, which is why uploads
// take turns.
std::string spoolFileName(const std::string& component) {
    return "funnel-" + component + ".ndjson";
}

// The environment variable wins, and the file is consulted only when the variable is unset or
// blank. A variable that is set but malformed does not fall back to the file: the result is then
// empty.
std::optional<std::string> backendHost(const os::EnvLookup& env) {
    std::string host;
    std::string origin;
    if (auto v = env(kHostVariable); v && !trimmed(*v).empty()) {
        host = trimmed(*v);
        origin = kHostVariable;
    } else {
        const auto file = identity::configDirectory(env) / kHostConfigFile;
        // Never waiting on what stands at the name, and never more than a line.
        if (const auto text = os::readSmallFile(file, 4096, file.parent_path())) {
            // Only the first line counts. Without a newline, find gives npos and substr takes the
            // whole text; a carriage return left before the newline is trimmed away.
            host = trimmed(text->substr(0, text->find('\n')));
            origin = file.string();
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    if (!isHostText(host)) {
        SPDLOG_WARN("Telemetry: ignoring backend host from {}: not a host name", origin);
        return std::nullopt;
    }
    return host;
}

std::string funnelEndpoint(const std::string& host) {
    return "https://" + host + kFunnelPath;
}

// Writes one complete JSON object on a single line. Fields that are empty in the config are left
// out, except the anonymous id and the component, which start requires to be set. The event id and
// timestamp go in unescaped, so the id must be free of quotes and backslashes.
std::string buildEventObject(const Config& c, const std::string& eventId, int64_t timeMs,
                             const std::string& name, const sentry::Tags& tags) {
    std::string o;
    o.reserve(256);
    o += "{\"event_id\":\"" + eventId + "\",\"ts\":\"" + log::formatIsoTimestamp(timeMs) + "\"";
    o += ",\"anon_id\":\"" + log::jsonEscape(c.anonId) + "\"";
    if (!c.machineId.empty()) {
        o += ",\"machine_id\":\"" + log::jsonEscape(c.machineId) + "\"";
    }
    o += ",\"component\":\"" + log::jsonEscape(c.component) + "\"";
    if (!c.appVersion.empty()) {
        o += ",\"app_version\":\"" + log::jsonEscape(c.appVersion) + "\"";
    }
    if (!c.platform.empty()) {
        o += ",\"platform\":\"" + log::jsonEscape(c.platform) + "\"";
    }
    if (!c.osVersion.empty()) {
        o += ",\"os_version\":\"" + log::jsonEscape(c.osVersion) + "\"";
    }
    o += ",\"event\":\"" + log::jsonEscape(name) + "\",\"tags\":{";
    // Cleared only once a tag has been written, so a skipped empty key leaves no stray comma: the
    // tags {"": "x", "a": "b"} come out as {"a":"b"}.
    bool first = true;
    for (const auto& [key, value] : tags) {
        if (key.empty()) {
            continue;
        }
        o += (first ? "\"" : ",\"") + log::jsonEscape(key) + "\":\"" + log::jsonEscape(value) + "\"";
        first = false;
    }
    o += "}}";
    return o;
}

// Joins the objects verbatim, so each must already be valid JSON. An empty list gives
// {"events":[]}.
std::string buildBatchBody(const std::vector<std::string>& objects) {
    std::string body = "{\"events\":[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i) {
            body += ',';
        }
        body += objects[i];
    }
    body += "]}";
    return body;
}

// Decides whether a batch may leave the spool. Status 0 means no response came, so it is worth
// another try, as are server errors, timeouts (408) and rate limiting (429). Redirects also count
// as Retry, because postJson does not follow them. Other codes, such as 400 or 404, are Refused,
// since sending the same bytes again would hardly help.
BatchOutcome classifyStatus(long status) {
    if (status >= 200 && status <= 299) {
        return BatchOutcome::Delivered;
    }
    if (status <= 0 || status >= 500 || (status >= 300 && status <= 399) || status == 408 || status == 429) {
        return BatchOutcome::Retry;
    }
    return BatchOutcome::Refused;
}

// Without a host the endpoint stays empty, so start returns without arming. The sink is installed
// all the same, and recordEvent then returns at its first check.
void startFunnel(const std::string& component, const std::string& version, const std::string& platform,
                 const os::EnvLookup& env) {
    Config c;
    if (auto host = backendHost(env)) {
        c.endpointUrl = funnelEndpoint(*host);
    } else {
        SPDLOG_INFO(
            "Telemetry: no backend host set (${} or {} in the config folder); usage events are only logged",
            kHostVariable, kHostConfigFile);
    }
    c.spoolPath = identity::appDataDirectory(env) / spoolFileName(component);
    c.anonId = identity::anonymousUserId(env);
    c.machineId = c.anonId;
    c.component = component;
    c.appVersion = version;
    c.platform = platform;
    start(std::move(c));
    sentry::setFunnelEventSink(&recordEvent);
}

// Does nothing when already armed or when the endpoint, anonymous id or component is missing; the
// first configuration stays in force until stop.
void start(Config config) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.armed.load() || config.endpointUrl.empty() || config.anonId.empty() || config.component.empty()) {
        return;
    }
    if (!http::isAllowedUrl(config.endpointUrl)) {
        SPDLOG_WARN("Telemetry: not armed: the endpoint must be an https address");
        return;
    }
    // Zero would make each batch empty, so it is replaced by the maximum, just like a size above
    // it.
    if (config.batchSize == 0 || config.batchSize > kMaxBatchSize) {
        config.batchSize = kMaxBatchSize;
    }
    if (config.uploadIntervalMs <= 0) {
        config.uploadIntervalMs = Config{}.uploadIntervalMs;
    }
    s.config = std::move(config);
    s.spool = std::make_shared<TelemetrySpool>(s.config.spoolPath, kSpoolByteLimit, kSpoolAgeLimitSeconds);
    const std::size_t pending = s.spool->size();
    // A previous uploader was joined by stop; make sure before replacing the handle.
    if (s.uploader.joinable()) {
        s.uploader.join();
    }
    // These still hold the values of an earlier stop. They must be cleared before the thread
    // starts, or its loop would return at the first check.
    s.stopRequested = false;
    s.cancelUploads.store(false);
    s.status = detail::UploaderStatus{};
    s.armed.store(true);
    // The new thread's first step is to take the mutex held here, so it sees the finished state.
    s.uploader = std::thread(&uploaderLoop);
    SPDLOG_INFO("Telemetry: armed for component={} version={} spool={} ({} pending from a previous run)",
                s.config.component, s.config.appVersion, s.config.spoolPath.string(), pending);
}

bool armed() {
    return state().armed.load();
}

// Copies what it needs under the mutex, then builds and appends without it, so file work does not
// hold up other users of the state. No network request is made on the calling thread.
void recordEvent(const std::string& name, const sentry::Tags& tags) {
    State& s = state();
    if (!s.armed.load() || name.empty()) {
        return;
    }
    std::shared_ptr<TelemetrySpool> spool;
    Config config;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        spool = s.spool;
        if (!spool) {
            return;
        }
        config.anonId = s.config.anonId;
        config.machineId = s.config.machineId;
        config.component = s.config.component;
        config.appVersion = s.config.appVersion;
        config.platform = s.config.platform;
        config.osVersion = s.config.osVersion;
        config.wakeThreshold = s.config.wakeThreshold;
    }
    try {
        const int64_t now = log::nowMillis();
        std::string eventId;
        // If no GUID can be made the id stays empty and the event is still recorded.
        if (auto guid = identity::randomGuid()) {
            eventId = identity::formatGuid(*guid);
        }
        const std::string object = buildEventObject(config, eventId, now, name, tags);
        spool->append(now, object);
    } catch (...) {
        return; // an event that cannot be built is dropped
    }
    // The wake-up only makes the uploader test the threshold again; during a backoff it goes back
    // to waiting.
    if (spool->size() >= config.wakeThreshold) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.cv.notify_one();
    }
}

// Takes the mutex itself, so it must not be called with the mutex held.
uint64_t pendingCount() {
    State& s = state();
    std::shared_ptr<TelemetrySpool> spool;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.armed.load()) {
            return 0;
        }
        spool = s.spool;
    }
    return spool ? spool->size() : 0;
}

namespace {

// Sends the oldest batch once and drops it from the spool when it was delivered (or, when
// `dropRefused`, refused). Nothing when there is no spool, nothing waiting, or another process
// sharing the spool is sending right now (`turnTaken` then says so).
std::optional<BatchOutcome> sendOneBatch(State& s, int32_t timeoutMs, bool dropRefused,
                                         std::function<bool()> cancelled, bool* turnTaken = nullptr) {
    std::shared_ptr<TelemetrySpool> spool;
    std::string endpoint;
    uint64_t batchSize = kMaxBatchSize;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        spool = s.spool;
        endpoint = s.config.endpointUrl;
        batchSize = s.config.batchSize;
    }
    if (!spool) {
        return std::nullopt;
    }
    // Processes sharing the spool take turns; the one holding the turn sends.
    os::FileLock turn;
    // Taken before the batch is read, so that two processes cannot pick up the same events and
    // send them twice. Try mode returns at once instead of waiting out the other's transfer.
    if (!turn.acquire(spool->uploadLockPath(), os::FileLock::Mode::Try)) {
        if (turnTaken) {
            *turnTaken = true;
        }
        return std::nullopt;
    }
    const auto batch = spool->peek(static_cast<std::size_t>(batchSize));
    if (batch.empty()) {
        return std::nullopt;
    }
    const auto response = http::postJson(endpoint, buildBatchBody(batch), timeoutMs, std::move(cancelled));
    const BatchOutcome outcome = classifyStatus(response.status);
    // A batch to be retried stays in the spool, and so does a refused one when dropRefused is
    // false.
    if (outcome == BatchOutcome::Delivered || (outcome == BatchOutcome::Refused && dropRefused)) {
        spool->drop(batch);
    }
    return outcome;
}

} // namespace

namespace {

// Gives -1 only for Retry. An empty spool, a turn held elsewhere and a refused batch all give 0,
// so none of them triggers a backoff. Refused batches are dropped here because they would
// otherwise stay at the front and hold up the events behind them.
int32_t uploadOnce(State& s, bool* turnTaken) {
    const auto outcome = sendOneBatch(
        s, kUploadTimeoutMs, true, [&s] { return s.cancelUploads.load(); }, turnTaken);
    return outcome == BatchOutcome::Retry ? -1 : 0;
}

} // namespace

int32_t uploadOnce() {
    return uploadOnce(state(), nullptr);
}

// Alternates between a wait and one upload pass. After a pass that need not be retried, it returns
// to the interval wait, which ends at once while the threshold is still reached, so a backlog
// drains batch after batch. After a failed pass a backoff wait comes first, growing from
// kInitialBackoffMs by doubling up to kMaxBackoffMs.
void uploaderLoop() {
    State& s = state();
    try {
        int32_t backoffMs = kInitialBackoffMs;
        // Another process sharing the spool was sending: the waiting events are its to send, so
        // their number must not cut the interval short (this process's count of them only falls
        // when it next reads the file).
        bool turnTaken = false;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(s.mutex);
                const os::IClock& clock = clockOf(s.config);
                const int64_t now = clock.nowNs();
                // Milliseconds become nanoseconds. The 64-bit operand matters, since a 32-bit
                // product would overflow from 2148 ms on.
                const int64_t deadline = addSaturating(now, int64_t{s.config.uploadIntervalMs} * 1'000'000);
                s.status.backoffMs = backoffMs;
                setPhase(s, detail::UploaderPhase::IntervalWait, now, deadline);
                // Conditions are tested again after each wake-up, as a wait may end early, by
                // notification or without cause. A stop wins over both the deadline and the
                // threshold.
                while (!s.stopRequested && clock.nowNs() < deadline &&
                       (turnTaken || !(s.spool && s.spool->size() >= s.config.wakeThreshold))) {
                    waitUntil(s, lock, clock, deadline);
                }
                if (s.stopRequested) {
                    setPhase(s, detail::UploaderPhase::NotRunning);
                    return;
                }
                setPhase(s, detail::UploaderPhase::Uploading);
            }
            // Holds for one wait only; uploadOnce sets it again if the turn is still taken.
            turnTaken = false;
            const int32_t result = uploadOnce(s, &turnTaken);
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                // Counts each finished pass, including those that sent nothing.
                ++s.status.passes;
            }
            if (result >= 0) {
                backoffMs = kInitialBackoffMs;
                continue;
            }
            if (backoffMs >= kMaxBackoffMs) {
                SPDLOG_WARN("Telemetry: uploads still failing, {} event(s) held in the spool",
                            pendingCount());
            }
            std::unique_lock<std::mutex> lock(s.mutex);
            const os::IClock& clock = clockOf(s.config);
            const int64_t now = clock.nowNs();
            const int64_t deadline = addSaturating(now, int64_t{backoffMs} * 1'000'000);
            s.status.backoffMs = backoffMs;
            setPhase(s, detail::UploaderPhase::BackoffWait, now, deadline);
            // The threshold is left out here on purpose of the backoff: new events must not
            // shorten the pause after a failure.
            while (!s.stopRequested && clock.nowNs() < deadline) {
                waitUntil(s, lock, clock, deadline);
            }
            if (s.stopRequested) {
                setPhase(s, detail::UploaderPhase::NotRunning);
                return;
            }
            // Doubled only after the wait, so the first failure waits the initial time, the second
            // twice that, and so on up to the cap.
            backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("Telemetry: uploader ended on exception: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("Telemetry: uploader ended on unknown exception");
    }
    // Reached only after an exception, because a requested stop returns from inside the loop.
    // Unwinding has already released any lock taken there, so locking again cannot deadlock.
    std::lock_guard<std::mutex> lock(s.mutex);
    setPhase(s, detail::UploaderPhase::NotRunning);
}

// Ends the uploader, then sends at most one batch on the calling thread, limited by timeoutMs.
// That request gets no cancel predicate, because cancelUploads is already set and would end it at
// once.
void stop(int32_t timeoutMs) {
    State& s = state();
    std::thread uploader;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.armed.load()) {
            return;
        }
        s.stopRequested = true;
        // The handle is moved out so that the join happens without the mutex, which the uploader
        // needs in order to see the stop request and leave.
        uploader = std::move(s.uploader);
    }
    s.cancelUploads.store(true);
    s.cv.notify_all();
    if (uploader.joinable()) {
        if (uploader.get_id() == std::this_thread::get_id()) {
            uploader.detach(); // misuse; never wait for ourselves
        } else {
            uploader.join();
        }
    }

    // One final batch; only a delivered batch leaves, a refused one stays for the next run.
    sendOneBatch(s, timeoutMs, false, {});
    std::lock_guard<std::mutex> lock(s.mutex);
    // Disarming comes last: the final batch needs the spool, and until here start is refused and
    // new events still reach the file.
    s.armed.store(false);
    s.spool.reset();
}

namespace detail {

UploaderStatus uploaderStatus() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.status;
}

// Makes the waits read their clock again, which is how a manual clock that has been moved forward
// takes effect without real time passing.
void wakeUploader() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cv.notify_all();
}

} // namespace detail

} // namespace kestrelux::telemetry
