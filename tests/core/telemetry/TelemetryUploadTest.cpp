// Usage telemetry end to end: arming, events raised through crash reporting landing in the
// spool, and the uploader against a local HTTP stub on a manual clock (batches, early wake,
// what each answer does to a batch, back-off, the bounded final flush at stop).

#include "base/log/Sentry.h"
#include "base/os/FileLock.h"
#include "core/identity/AnonymousId.h"
#include "core/telemetry/Http.h"
#include "core/telemetry/Telemetry.h"
#include "tests/core/telemetry/HttpStub.h"
#include "tests/support/TestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

using namespace kestrelux;
using telemetry::detail::UploaderPhase;
using telemetry::detail::UploaderStatus;

namespace {

// Real-time ceiling handed to waitFor. It is separate from the manual clock, so advancing that
// clock by minutes does not use it up.
constexpr auto kLong = std::chrono::milliseconds(20000);

// Counts the non-empty lines on disk, so the newline that ends the last event adds nothing and an
// empty file gives 0. This is a different measure from pendingCount(), which reads 0 after stop
// even while the file still holds events.
std::size_t spoolLines(const std::filesystem::path& p) {
    std::istringstream in(kxtest::readFile(p));
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        n += line.empty() ? 0 : 1;
    }
    return n;
}

// Keeps the order of the body's "events" array, which lets callers check that the oldest events go
// first. A body that is not JSON, or an event without an id, throws and so fails the test.
std::vector<std::string> eventIds(const kxtest::HttpStub::Received& request) {
    std::vector<std::string> ids;
    const auto body = nlohmann::json::parse(request.body);
    for (const auto& e : body.at("events")) {
        ids.push_back(e.at("event_id").get<std::string>());
    }
    return ids;
}

class TelemetryUploadTest : public ::testing::Test {
protected:
    // Throttling state in crash reporting is shared by the whole process; without the reset, an
    // event raised by an earlier test could hold back the same event here.
    void SetUp() override { sentry::detail::resetForTesting(); }
    void TearDown() override {
        // Must run before the fixture's members are destroyed: the uploader works with the address
        // of `clock` and posts to `stub`. TearDown also runs after a failed ASSERT, so a test that
        // returns early does not leave telemetry armed for the next one.
        telemetry::stop(2000);
        sentry::detail::resetForTesting();
    }

    // Batch size, wake threshold and interval keep their defaults, which the tests see as 100
    // events, 50 events and 30 s. The clock is passed by address, so telemetry has to be stopped
    // while the fixture is still alive.
    telemetry::Config config() {
        telemetry::Config c;
        c.endpointUrl = stub.url();
        c.spoolPath = spool;
        c.anonId = "anon-1";
        c.machineId = "anon-1";
        c.component = "daemon";
        c.appVersion = "1.3.2";
        c.platform = "linux";
        c.clock = &clock;
        return c;
    }
    // Events left by a previous run: "e0", "e1", ... one line each.
    void prefill(int n) {
        // A spool line is the time in milliseconds, a tab, then the event's JSON object. The file
        // is replaced, not extended, and it has to be written before start() for the events to
        // count as pending from a previous run.
        std::string text;
        // One timestamp serves every line, so the order of the events rests on their position in
        // the file alone.
        const int64_t now = log::nowMillis();
        for (int i = 0; i < n; ++i) {
            text += std::to_string(now) + "\t{\"event_id\":\"e" + std::to_string(i) + "\",\"event\":\"x\"}\n";
        }
        kxtest::writeFile(spool, text);
    }
    bool waitStatus(const std::function<bool(const UploaderStatus&)>& pred) {
        return kxtest::waitFor([&] { return pred(telemetry::detail::uploaderStatus()); }, kLong);
    }
    // Compares the pass count for equality, not as a minimum: an uploader that runs one pass too
    // many makes the wait fail. This works because the uploader stays in its wait until the test
    // moves the clock, wakes it or records enough events.
    bool waitPhase(UploaderPhase phase, uint64_t passes) {
        return waitStatus([&](const UploaderStatus& s) { return s.phase == phase && s.passes == passes; });
    }
    // The clock moves first and the wake follows, so the uploader compares its deadline with the
    // new time. Woken before the change, it could find the deadline still ahead and go on waiting.
    void advanceMs(int64_t ms) {
        clock.advanceMs(ms);
        telemetry::detail::wakeUploader();
    }
    // Planned length of the current wait, whatever the clock says now: a deadline 30,000,000,000
    // ns after the start gives 30000.
    static int64_t waitMs(const UploaderStatus& s) { return (s.deadlineNs - s.waitStartNs) / 1'000'000; }

    // Declared first because `spool` below is built from its data folder; members are initialised
    // in the order of declaration and destroyed in reverse.
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    kxtest::HttpStub stub;
    os::ManualClock clock;
    // config() sets this path explicitly, but startFunnel() is given none. The tests that go
    // through it rely on this being the file it picks for the component "daemon".
    std::filesystem::path spool = user.dataDir() / "funnel-daemon.ndjson";
};

// The backlog shrinks 250, 150, 50, 0. Since 50 still meets the default wake threshold, the third
// batch follows at once, and the interval wait begins when the spool is empty.
TEST_F(TelemetryUploadTest, ABacklogOf250GoesAs100And100And50ThenTheUploaderWaitsTheInterval) {
    prefill(250);
    telemetry::start(config());
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Telemetry: armed for component=daemon version=1.3.2 spool=" + spool.string() +
                                 " (250 pending from a previous run)"));
    // Three passes, one for each batch. Waiting for the phase as well ensures the last answer has
    // been dealt with before the spool is inspected.
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 3));

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> all;
    const std::size_t sizes[] = {100, 100, 50};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, "/functions/v1/funnel");
        EXPECT_EQ(requests[i].headers.at("content-type"), "application/json");
        EXPECT_EQ(requests[i].headers.at("user-agent"), "Kestrelux");
        const auto ids = eventIds(requests[i]);
        EXPECT_EQ(ids.size(), sizes[i]);
        all.insert(all.end(), ids.begin(), ids.end());
    }
    for (int i = 0; i < 250; ++i) {
        ASSERT_EQ(all[static_cast<std::size_t>(i)], "e" + std::to_string(i)) << "oldest first, each once";
    }
    EXPECT_EQ(telemetry::pendingCount(), 0u);
    EXPECT_EQ(spoolLines(spool), 0u);
    const auto st = telemetry::detail::uploaderStatus();
    EXPECT_EQ(st.waitStartNs, clock.nowNs()) << "the clock never moved: no waiting between batches";
    EXPECT_EQ(waitMs(st), 30000);

    // An empty spool: every 30 s the uploader wakes and sends nothing.
    advanceMs(30000);
    // A pass that finds nothing to send is still counted, so the count goes from 3 to 4 and then 5
    // while the stub stays at 3 requests.
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 4));
    advanceMs(30000);
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 5));
    EXPECT_EQ(stub.requestCount(), 3u);
}

TEST_F(TelemetryUploadTest, TheFiftiethEventWakesTheUploaderBeforeTheInterval) {
    telemetry::start(config());
    // The uploader must already be in its wait with no pass made, so that the events below arrive
    // during the wait and are not picked up by a first look at the spool.
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 0));
    for (int i = 0; i < 49; ++i) {
        telemetry::recordEvent("funnel.test", {{"i", std::to_string(i)}});
    }
    EXPECT_EQ(telemetry::pendingCount(), 49u);
    // The clock is never advanced in this test, so reaching the threshold of 50 is what can start
    // the upload.
    telemetry::recordEvent("funnel.test", {{"i", "49"}});
    ASSERT_TRUE(kxtest::waitFor([&] { return stub.requestCount() == 1; }, kLong));
    EXPECT_EQ(eventIds(stub.requests()[0]).size(), 50u) << "the upload started before the 50th event";
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 1));
    EXPECT_EQ(telemetry::pendingCount(), 0u);
}

TEST_F(TelemetryUploadTest, WhileAnotherProcessSendsTheSharedSpoolTheUploaderWaitsItsInterval) {
    prefill(60);
    os::FileLock otherProcess; // holds the upload turn of the shared spool
    // The lock file is the spool's path with ".upload.lock" appended. Holding it from here puts
    // the uploader in the position of a process that has lost the turn to another one.
    ASSERT_TRUE(otherProcess.acquire(std::filesystem::path(spool.string() + ".upload.lock"),
                                     os::FileLock::Mode::Wait));
    telemetry::start(config());
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 1)) << "one pass finds the turn taken, then it waits";
    // A retry that should not happen cannot be waited for, so this gives a busy loop 200 ms of
    // real time to show up in the pass count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto st = telemetry::detail::uploaderStatus();
    EXPECT_EQ(st.passes, 1u) << "60 waiting events must not make it retry without pause";
    EXPECT_EQ(waitMs(st), 30000);
    EXPECT_EQ(stub.requestCount(), 0u);

    // The release comes before the clock moves; the other way round, the second pass could find
    // the turn still taken and send nothing.
    otherProcess.release();
    advanceMs(30000);
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 2));
    EXPECT_EQ(stub.requestCount(), 1u);
    EXPECT_EQ(telemetry::pendingCount(), 0u);
}

// The 413 removes e0 to e99. The 50 events left still meet the wake threshold, so the second
// request goes out without a wait, carries e100 to e149, and its 503 leaves those 50 in the spool.
TEST_F(TelemetryUploadTest, A413DropsTheBatchAndA503KeepsItAndStartsTheBackOff) {
    prefill(150);
    stub.queueStatuses({413, 503});
    telemetry::start(config());
    ASSERT_TRUE(waitPhase(UploaderPhase::BackoffWait, 2));
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(eventIds(requests[0]).front(), "e0");
    EXPECT_EQ(eventIds(requests[1]).front(), "e100") << "the refused batch was not sent again";
    EXPECT_EQ(telemetry::pendingCount(), 50u);
    EXPECT_EQ(spoolLines(spool), 50u);
    EXPECT_EQ(waitMs(telemetry::detail::uploaderStatus()), 30000);
    EXPECT_FALSE(log.contains("Telemetry: uploads still failing"));
}

TEST_F(TelemetryUploadTest, BackOffDoublesFrom30sTo15MinutesAndASuccessResetsIt) {
    // One event is below the wake threshold, so each attempt has to be brought on by the clock.
    prefill(1);
    stub.setDefaultStatus(503);
    telemetry::start(config());
    std::vector<int64_t> backoffs;
    for (uint64_t failure = 1; failure <= 7; ++failure) {
        // The end of a back-off is not itself a pass: the uploader goes back to its interval wait
        // with the count unchanged. Before failure 3, for example, the count is 2.
        ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, failure - 1)) << failure;
        EXPECT_EQ(waitMs(telemetry::detail::uploaderStatus()), 30000)
            << "the interval follows every back-off";
        advanceMs(30000);
        ASSERT_TRUE(waitPhase(UploaderPhase::BackoffWait, failure)) << failure;
        backoffs.push_back(waitMs(telemetry::detail::uploaderStatus()));
        // The first five failures are silent. The sixth, the first to reach the 15-minute cap,
        // writes one line and the seventh a second one, hence 7 - 5 = 2.
        EXPECT_EQ(log.count("Telemetry: uploads still failing, 1 event(s) held in the spool"),
                  failure >= 6 ? failure - 5 : 0)
            << failure;
        advanceMs(backoffs.back());
    }
    // Doubling 480000 would give 960000, so the sixth wait is cut to 900000 and the seventh stays
    // there.
    EXPECT_EQ(backoffs, (std::vector<int64_t>{30000, 60000, 120000, 240000, 480000, 900000, 900000}));

    // Changing the answer here does not race with an upload, because the interval wait still lies
    // between the last back-off and the next pass.
    stub.setDefaultStatus(200);
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 7));
    advanceMs(30000);
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 8));
    EXPECT_EQ(telemetry::pendingCount(), 0u);

    stub.setDefaultStatus(503);
    // The success emptied the spool, so a new event is needed for the next pass to post anything
    // and meet the 503.
    telemetry::recordEvent("funnel.test", {});
    advanceMs(30000);
    ASSERT_TRUE(waitPhase(UploaderPhase::BackoffWait, 9));
    EXPECT_EQ(waitMs(telemetry::detail::uploaderStatus()), 30000) << "the first success resets the back-off";
}

TEST_F(TelemetryUploadTest, StopEndsTheUploadUnderWayAndBoundsItsOwnFinalPost) {
    // Sixty events exceed the wake threshold, so the first post starts without moving the clock
    // and is left hanging by the stub.
    prefill(60);
    stub.setHang(true);
    telemetry::start(config());
    ASSERT_TRUE(kxtest::waitFor([&] { return stub.requestCount() == 1; }, kLong));

    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [] { telemetry::stop(300); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "stop did not return";
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Not waiting out the 10 s of the upload under way, nor more than the final post's own budget.
    EXPECT_LT(elapsed, std::chrono::seconds(8));
    // The second request is the one stop() makes itself, after giving up the upload that was under
    // way.
    ASSERT_TRUE(kxtest::waitFor([&] { return stub.requestCount() == 2; }, kLong)) << "no final post";
    EXPECT_FALSE(telemetry::armed());
    // After stop the counter reads 0 although the file keeps all 60 lines, so it must not be used
    // to tell whether events were delivered.
    EXPECT_EQ(telemetry::pendingCount(), 0u);
    EXPECT_EQ(spoolLines(spool), 60u) << "nothing is discarded without a 2xx";
    EXPECT_EQ(telemetry::detail::uploaderStatus().phase, UploaderPhase::NotRunning);
}

TEST_F(TelemetryUploadTest, TheFinalFlushSendsOneBatchAndDropsItOnlyWhenDelivered) {
    struct Case {
        int events;
        int status;
        std::size_t remaining;
    };
    // The 400 case differs from a normal upload: there a 400 drops the batch, while the final
    // flush keeps everything without a 2xx. In the last case one batch of 100 is sent and 120 -
    // 100 = 20 lines stay for the next run.
    const Case cases[] = {{5, 200, 0}, {5, 400, 5}, {5, 503, 5}, {120, 200, 20}};
    for (const auto& c : cases) {
        prefill(c.events);
        // The stub's count runs on across the cases, so each one is measured from its own starting
        // point.
        const std::size_t before = stub.requestCount();
        auto cfg = config();
        cfg.wakeThreshold = 1000; // the uploader stays in its interval wait
        telemetry::start(cfg);
        ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 0));
        // Queued once the uploader is known to be waiting, so the answer goes to the final post
        // and not to an ordinary pass.
        stub.queueStatuses({c.status});
        telemetry::stop(3000);
        EXPECT_EQ(stub.requestCount(), before + 1) << c.status;
        EXPECT_EQ(spoolLines(spool), c.remaining) << c.status;
    }
    // Nothing to send: no request at all.
    kxtest::writeFile(spool, "");
    const std::size_t before = stub.requestCount();
    telemetry::start(config());
    telemetry::stop(3000);
    EXPECT_EQ(stub.requestCount(), before);
}

TEST_F(TelemetryUploadTest, EachAnswerEitherDropsOrKeepsTheBatch) {
    auto cfg = config();
    // With the default of 50 nothing would change for three events, but the high threshold makes
    // it plain that the background uploader stays out of the way while uploadOnce() runs on the
    // test's thread.
    cfg.wakeThreshold = 1000;
    telemetry::start(cfg);
    ASSERT_TRUE(waitPhase(UploaderPhase::IntervalWait, 0));
    // The second value says whether the batch is dropped. Of the codes listed, 2xx and 4xx drop
    // it, except 408 and 429, which keep it like the 3xx and 5xx answers.
    const std::pair<int, bool> cases[] = {
        {200, true},  {204, true},  {400, true},  {401, true},  {404, true},  {413, true},  {301, false},
        {302, false}, {307, false}, {408, false}, {429, false}, {500, false}, {503, false},
    };
    for (const auto& [status, drops] : cases) {
        // Tops the spool up to three events: three new ones after a dropped batch, none after a
        // kept one. Every case thus starts from 3, and 0 or 3 afterwards shows what the answer
        // did.
        while (telemetry::pendingCount() < 3) {
            telemetry::recordEvent("funnel.test", {});
        }
        stub.queueStatuses({status});
        const int32_t result = telemetry::uploadOnce();
        EXPECT_EQ(result >= 0, drops) << status;
        EXPECT_EQ(telemetry::pendingCount(), drops ? 0u : 3u) << status;
    }
}

TEST_F(TelemetryUploadTest, NoAnswerAtAllKeepsTheBatch) {
    auto cfg = config();
    cfg.wakeThreshold = 1000;
    cfg.endpointUrl = "http://127.0.0.1:1/functions/v1/funnel"; // nothing listens there
    telemetry::start(cfg);
    telemetry::recordEvent("funnel.test", {});
    // A failed connection gives a negative result, just as a retryable status does, and the event
    // stays pending.
    EXPECT_LT(telemetry::uploadOnce(), 0);
    EXPECT_EQ(telemetry::pendingCount(), 1u);
}

TEST_F(TelemetryUploadTest, ArmingNeedsEndpointIdAndComponentHttpsAndHappensOnce) {
    // Plain http is accepted for the stub because it is on the loopback; the same scheme with
    // another host is refused with a warning.
    auto remote = config();
    remote.endpointUrl = "http://backend.example/functions/v1/funnel";
    telemetry::start(remote);
    EXPECT_FALSE(telemetry::armed());
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "Telemetry: not armed: the endpoint must be an https address"));

    log.clear();
    // Pointers to members let one loop blank a single required field at a time. Unlike the wrong
    // scheme above, a missing value leaves telemetry unarmed without logging anything, which is
    // why the log was cleared first.
    for (auto field :
         {&telemetry::Config::endpointUrl, &telemetry::Config::anonId, &telemetry::Config::component}) {
        auto c = config();
        c.*field = "";
        telemetry::start(c);
        EXPECT_FALSE(telemetry::armed());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    telemetry::start(config());
    ASSERT_TRUE(telemetry::armed());
    auto other = config();
    other.component = "tray-app";
    // A second start while armed changes nothing: no second "armed" line is logged, and the event
    // recorded below still carries the first component.
    telemetry::start(other);
    EXPECT_EQ(log.count("Telemetry: armed"), 1);
    telemetry::recordEvent("funnel.test", {});
    EXPECT_NE(kxtest::readFile(spool).find("\"component\":\"daemon\""), std::string::npos);
}

TEST_F(TelemetryUploadTest, EventsRaisedThroughCrashReportingReachTheSpoolAsJsonObjects) {
    std::map<std::string, std::string> vars = {
        {"LOCALAPPDATA", user.localAppData().string()},
        {"XDG_CONFIG_HOME", user.configHome().string()},
        {"KESTRELUX_TELEMETRY_HOST", "127.0.0.1:1"},
    };
    const os::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    telemetry::startFunnel("daemon", "1.3.2", "linux", env);
    ASSERT_TRUE(telemetry::armed());
    // The quote inside the value checks that tags are escaped on their way into the JSON line, and
    // the tag with an empty key must vanish without taking the others with it.
    sentry::captureFunnelEvent("funnel.capture.started",
                               {{"mode", "sys\"tem"}, {"", "dropped"}, {"apps", "0"}});
    sentry::captureFunnelEvent("");

    std::istringstream in(kxtest::readFile(spool));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_FALSE(std::getline(in, line)) << "an event without a name is not recorded";
    // parseLine gets the text up to the first newline and splits it into the time and the JSON
    // object.
    const auto entry = telemetry::TelemetrySpool::parseLine(
        kxtest::readFile(spool).substr(0, kxtest::readFile(spool).find('\n')));
    ASSERT_TRUE(entry.has_value());
    // ordered_json keeps members as they were written; the plain json type would sort them by name
    // and hide the order compared below.
    const auto o = nlohmann::ordered_json::parse(entry->object);
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "ts", "anon_id", "machine_id", "component",
                                              "app_version", "platform", "event", "tags"}));
    EXPECT_TRUE(std::regex_match(o["event_id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    // The object's timestamp and the number at the start of the line must come from the same
    // instant, so one is formatted and compared with the other.
    EXPECT_EQ(o["ts"], log::formatIsoTimestamp(entry->timeMs));
    // The expected id is read back from the file in the data folder, which shows that the id in
    // the event is the stored one; here it serves as both anon_id and machine_id.
    const std::string anon =
        identity::idFromFirstLine(kxtest::readFile(user.dataDir() / identity::kAnonymousIdFileName));
    EXPECT_FALSE(anon.empty());
    EXPECT_EQ(o["anon_id"], anon);
    EXPECT_EQ(o["machine_id"], anon);
    EXPECT_EQ(o["component"], "daemon");
    EXPECT_EQ(o["platform"], "linux");
    EXPECT_EQ(o["event"], "funnel.capture.started");
    EXPECT_EQ(o["tags"], (nlohmann::ordered_json{{"mode", "sys\"tem"}, {"apps", "0"}}));

    telemetry::stop(2000); // the https backend on port 1 does not answer: the event stays
    EXPECT_EQ(spoolLines(spool), 1u);
    EXPECT_FALSE(telemetry::armed());
}

TEST_F(TelemetryUploadTest, WithoutABackendHostEventsAreOnlyLogged) {
    // Answers for the two folder variables and nothing else, so neither the variable nor the test
    // user's config folder supplies a host.
    const os::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "LOCALAPPDATA")
            return user.localAppData().string();
        if (name == "XDG_CONFIG_HOME")
            return user.configHome().string();
        return std::nullopt;
    };
    telemetry::startFunnel("daemon", "1.3.2", "linux", env);
    EXPECT_FALSE(telemetry::armed());
    EXPECT_TRUE(log.contains("Telemetry: no backend host set"));
    sentry::captureFunnelEvent("funnel.capture.started");
    EXPECT_TRUE(log.contains("Sentry funnel event: funnel.capture.started"));
    // Not even an empty spool file is created when telemetry is not armed.
    EXPECT_FALSE(std::filesystem::exists(spool));
}

TEST(TelemetrySettings, TheBackendHostComesFromTheEnvironmentOrTheConfigFolder) {
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    std::map<std::string, std::string> vars = {{"XDG_CONFIG_HOME", user.configHome().string()}};
    const os::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Three steps in order of precedence: neither source gives no host, then the file gives one
    // with the spaces and line ending trimmed, then the variable wins although the file is still
    // there.
    EXPECT_EQ(telemetry::backendHost(env), std::nullopt);
    kxtest::writeFile(user.configHome() / "Kestrelux" / telemetry::kHostConfigFile,
                      "  backend.example.org \r\n");
    EXPECT_EQ(telemetry::backendHost(env), "backend.example.org");
    vars[telemetry::kHostVariable] = "api.example.net:8443";
    EXPECT_EQ(telemetry::backendHost(env), "api.example.net:8443");
    EXPECT_EQ(telemetry::funnelEndpoint("api.example.net:8443"),
              "https://api.example.net:8443/functions/v1/funnel");

    // The config file still holds a valid host during this loop, so the empty result also shows
    // that a malformed variable does not fall back to the file.
    for (const char* bad : {"evil.example/steal?x=", "user:pw@host", "host:99999999", "host:", "a b", "[::1",
                            "host:80/x", "http://host"}) {
        vars[telemetry::kHostVariable] = bad;
        EXPECT_EQ(telemetry::backendHost(env), std::nullopt) << bad;
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Telemetry: ignoring backend host"));
    vars[telemetry::kHostVariable] = "[::1]:9000";
    EXPECT_EQ(telemetry::backendHost(env), "[::1]:9000");
}

// The members left unset in the config, machine_id, app_version and platform, do not appear,
// whereas an event without tags still carries "tags":{}. The time 1234 is milliseconds since the
// epoch, hence 00:00:01.234Z.
TEST(TelemetryEvent, OptionalMembersAndEmptyTagsAreLeftOut) {
    telemetry::Config c;
    c.anonId = "anon";
    c.component = "plugin";
    EXPECT_EQ(telemetry::buildEventObject(c, "", 1234, "plugin.take.analysed", {}),
              "{\"event_id\":\"\",\"ts\":\"1970-01-01T00:00:01.234Z\",\"anon_id\":\"anon\",\"component\":"
              "\"plugin\","
              "\"event\":\"plugin.take.analysed\",\"tags\":{}}");
    // The events are already serialised and are joined as they are, in the given order.
    EXPECT_EQ(telemetry::buildBatchBody({"{\"a\":1}", "{\"b\":2}"}), "{\"events\":[{\"a\":1},{\"b\":2}]}");
}

TEST(Http, ResponsesAreTruncatedRedirectsNotFollowedAndOnlyHttpsLeavesTheMachine) {
    kxtest::HttpStub stub;
    // Longer than the limit, so the body is cut to exactly kMaxResponseBody. Cutting is not a
    // failure: the status stays 200 and the error stays empty.
    stub.setResponseBody(std::string(300000, 'z'));
    auto r = http::postJson(stub.url(), "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), http::kMaxResponseBody);
    EXPECT_TRUE(r.error.empty());

    stub.setResponseBody("");
    stub.queueStatuses({302});
    stub.setExtraResponseHeaders("Location: " + stub.url("/elsewhere") + "\r\n");
    r = http::postJson(stub.url(), "{}");
    EXPECT_EQ(r.status, 302);
    // One request from the first post and one from this; following the Location header would have
    // made it 3.
    EXPECT_EQ(stub.requestCount(), 2u) << "the redirect was followed";

    r = http::postJson("http://127.0.0.1:1/x", "{}");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());

    for (const char* url :
         {"http://backend.example/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "https://"}) {
        // A refused address is reported like a failed connection, with status 0 and an error text,
        // so callers need a single check for both.
        EXPECT_FALSE(http::isAllowedUrl(url)) << url;
        r = http::postJson(url, "{}");
        EXPECT_EQ(r.status, 0) << url;
        EXPECT_FALSE(r.error.empty()) << url;
    }
    for (const char* url : {"https://backend.example/x", "http://127.0.0.1:8080/x", "http://localhost/x",
                            "http://[::1]:80/x"}) {
        EXPECT_TRUE(http::isAllowedUrl(url)) << url;
    }
    EXPECT_FALSE(http::isAllowedUrl("http://127.0.0.1.evil.example/x"));
}

TEST(Http, RedirectsAskedForLeadOnlyToHttpsAndBodiesAreBoundedOrStreamed) {
    kxtest::HttpStub stub;
    stub.setResponseBody("0123456789");
    http::Request get;
    get.url = stub.url("/feed");
    // The same request object is reused to the end of the test, so a setting stays in force until
    // it is changed. Here 4 of the 10 bytes are kept and `truncated` is set.
    get.maxBodyBytes = 4;
    auto r = http::perform(get);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123");
    EXPECT_TRUE(r.truncated);
    // A body that exactly fills the limit is complete and must not be reported as truncated.
    get.maxBodyBytes = 10;
    r = http::perform(get);
    EXPECT_EQ(r.body, "0123456789");
    EXPECT_FALSE(r.truncated);

    // Streamed: every byte reaches the sink; a sink that says stop ends the transfer as a failure.
    std::string streamed;
    // With a sink set, the bytes go to it and `body` stays empty.
    get.bodySink = [&](const char* data, std::size_t size) {
        streamed.append(data, size);
        return true;
    };
    r = http::perform(get);
    EXPECT_EQ(streamed, "0123456789");
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.error.empty());
    get.bodySink = [](const char*, std::size_t) { return false; };
    r = http::perform(get);
    EXPECT_FALSE(r.error.empty());

    // Even when redirects are followed, plain http is never a target (the loopback included).
    get.bodySink = nullptr;
    get.maxRedirects = 5;
    const std::size_t before = stub.requestCount();
    stub.queueStatuses({302});
    stub.setExtraResponseHeaders("Location: " + stub.url("/elsewhere") + "\r\n");
    r = http::perform(get);
    // With redirects allowed, a forbidden target is an error, whereas postJson above hands back
    // the 302 itself without one.
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(stub.requestCount(), before + 1) << "the http target was not fetched";
}

} // namespace
