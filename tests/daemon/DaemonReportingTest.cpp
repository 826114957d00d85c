// The daemon's crash reporting and usage telemetry: set up right after logging, wound down at
// shutdown in order, and the usage events of the virtual-device wake.

#include "daemon/DaemonReporting.h"

#include "base/log/RecordingBackend.h"
#include "base/log/Sentry.h"
#include "core/identity/AnonymousId.h"
#include "core/telemetry/Telemetry.h"
#include "daemon/DaemonService.h"
#include "tests/support/TestSupport.h"

#include <exception>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::daemon;

namespace {

// Members are destroyed after TearDown() and in reverse order, so telemetry and the crash reporter
// are wound down while the isolated user folder and the log capture still exist.
class DaemonReportingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reporter's state belongs to the process, not to a test; resetting it here and in
        // TearDown() keeps the counts of one test out of the next.
        sentry::detail::resetForTesting();
        sentry::setBackend(fake);
        DaemonService::resetRunFlag();
    }
    void TearDown() override {
        // A test that leaves early on a failed ASSERT has not stopped telemetry itself, so it is
        // stopped here.
        telemetry::stop(1000);
        sentry::detail::resetForTesting();
    }
    DaemonOptions options() {
        DaemonOptions o;
        // The daemon gets a pointer to the fixture's clock, so it must not outlive the fixture.
        o.clock = &clock;
        o.pollTimeoutMs = 0;
        o.initLogging = false;
        return o;
    }
    std::size_t lineIndex(const std::string& needle) const {
        const auto lines = log.lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find(needle) != std::string::npos) {
                return i;
            }
        }
        return lines.size();
    }

    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    os::ManualClock clock;
    std::shared_ptr<sentry::RecordingBackend> fake = std::make_shared<sentry::RecordingBackend>();
};

// Serves as a recognisable address to compare with std::get_terminate(). It aborts because a
// terminate handler must not return.
void someOtherHandler() {
    std::abort();
}

TEST_F(DaemonReportingTest, StartUpInitialisesCrashReportingAndShutdownWindsItDownInOrder) {
    // Installed before start(), so the daemon finds a foreign handler that it has to replace and
    // later put back. The previous one is kept to restore at the end of the test.
    const auto original = std::set_terminate(&someOtherHandler);
    {
        DaemonService daemon(options());
        ASSERT_EQ(daemon.start(), DaemonService::StartResult::Ready);

        // A copy of the backend's state at this moment, which is why it is fetched again after
        // shutdown().
        auto st = fake->state();
        ASSERT_EQ(st.inits.size(), 1u);
        EXPECT_EQ(st.inits[0].databasePath, user.dataDir() / "Sentry");
        EXPECT_EQ(st.inits[0].release, "kestrelux@1.3.2");
        EXPECT_EQ(st.inits[0].attachments,
                  std::vector<std::filesystem::path>{user.dataDir() / "Logs" / "kestrelux-daemon.log"});
        EXPECT_EQ(st.tags.at("component"), "daemon");
        EXPECT_EQ(st.tags.at("app_version"), "1.3.2");
        // The id is read back from the file the daemon wrote, so the user given to the backend
        // must match what is on disk.
        const std::string anon =
            identity::idFromFirstLine(kxtest::readFile(user.dataDir() / identity::kAnonymousIdFileName));
        ASSERT_FALSE(anon.empty()) << "the daemon creates the anonymous id when it is missing";
        EXPECT_EQ(st.user, anon);
        EXPECT_EQ(st.sessionsStarted, 1);
        EXPECT_NE(std::get_terminate(), &someOtherHandler);
        EXPECT_LT(lineIndex("KestreluxDaemon starting"), lineIndex("Sentry initialized"));
        EXPECT_LT(lineIndex("Telemetry: no backend host set"),
                  lineIndex("Sentry: terminate handler installed"));

        EXPECT_TRUE(daemon.runOnce());
        EXPECT_EQ(daemon.shutdown(), 0);
        st = fake->state();
        EXPECT_EQ(st.sessionsEnded, 1);
        EXPECT_EQ(st.closes, 1);
        EXPECT_EQ(std::get_terminate(), &someOtherHandler);
        // The exit line falls between the end of the session and the close, so it is logged while
        // the backend is still open.
        EXPECT_LT(lineIndex("Sentry session ended"), lineIndex("KestreluxDaemon exited cleanly"));
        EXPECT_LT(lineIndex("KestreluxDaemon exited cleanly"), lineIndex("Sentry closed"));
    }
    EXPECT_EQ(fake->state().closes, 1) << "closed once, not again on destruction";
    std::set_terminate(original);
}

TEST_F(DaemonReportingTest, TelemetryRunsWhileTheDaemonRunsAndKeepsUndeliveredEventsAtShutdown) {
    // Set before start() and declared before the daemon, so it is in place for the daemon's whole
    // life. Without a host the start logs "no backend host set", as the previous test expects.
    kxtest::ScopedEnv host(telemetry::kHostVariable, "127.0.0.1:1"); // nothing answers there
    DaemonService daemon(options());
    ASSERT_EQ(daemon.start(), DaemonService::StartResult::Ready);
    ASSERT_TRUE(telemetry::armed());
    // The event enters through the crash reporter's funnel call and is counted by telemetry at
    // once, which shows that the two are joined after start().
    sentry::captureFunnelEvent("funnel.capture.started", {{"mode", "system"}});
    EXPECT_EQ(telemetry::pendingCount(), 1u);
    EXPECT_EQ(daemon.shutdown(), 0);
    EXPECT_FALSE(telemetry::armed());
    const std::string spool = kxtest::readFile(user.dataDir() / "funnel-daemon.ndjson");
    EXPECT_NE(spool.find("\"event\":\"funnel.capture.started\""), std::string::npos);
    // The call passed only the mode; the component is added on the way to the spool file.
    EXPECT_NE(spool.find("\"component\":\"daemon\""), std::string::npos);
}

// Global because the sink is a plain function pointer and cannot carry a test's state; the test
// clears it first.
std::vector<std::pair<std::string, sentry::Tags>> g_events;
void sink(const std::string& name, const sentry::Tags& tags) {
    g_events.emplace_back(name, tags);
}

TEST_F(DaemonReportingTest, WakeEventsAreNamedByOutcomeAndThrottledPerModeAndApps) {
    g_events.clear();
    sentry::setFunnelEventSink(&sink);
    // A success without inheritance gives one event. The tags are text: a count of 0 becomes "0"
    // and false becomes "0".
    reportKernelWake(true, "system", 0, false, clock);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, "funnel.capture.source_mode");
    EXPECT_EQ(g_events[0].second, (sentry::Tags{{"mode", "system"}, {"apps", "0"}, {"inherited", "0"}}));

    // With inheritance a wake reports two events, one for the source and one for the device, so
    // the total goes from 1 to 3.
    reportKernelWake(false, "chosen", 2, true, clock);
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[1].first, "funnel.capture.source_refused");
    EXPECT_EQ(g_events[2].first, "funnel.capture.device_inherit_refused");
    EXPECT_EQ(g_events[2].second, (sentry::Tags{{"mode", "chosen"}, {"apps", "2"}, {"inherited", "1"}}));

    // Same mode and app count as the refusal just before, yet both events pass, because success
    // and refusal have different event names.
    reportKernelWake(true, "chosen", 2, true, clock);
    ASSERT_EQ(g_events.size(), 5u);
    EXPECT_EQ(g_events[3].first, "funnel.capture.source_mode");
    EXPECT_EQ(g_events[4].first, "funnel.capture.device_inherited_chosen");

    // Within the intervals nothing repeats; another app count is another discriminator.
    clock.advanceMs(299'000);
    reportKernelWake(true, "system", 0, false, clock);
    reportKernelWake(false, "chosen", 2, true, clock);
    EXPECT_EQ(g_events.size(), 5u);
    // Three apps instead of two make a new key, so both refusal events go out: 5 + 2 = 7.
    reportKernelWake(false, "chosen", 3, true, clock);
    EXPECT_EQ(g_events.size(), 7u);
    // A refusal may repeat after 5 minutes, a success only after an hour.
    clock.advanceMs(1'000);
    // Now exactly 300 s after the first refusal for two apps, so its two events repeat (7 + 2 =
    // 9), while the success on the next line is still held back.
    reportKernelWake(false, "chosen", 2, true, clock);
    reportKernelWake(true, "system", 0, false, clock);
    EXPECT_EQ(g_events.size(), 9u);
    // 300 s + 3,300 s = 3,600 s since the first success, so the hour is reached exactly and one
    // more event goes out.
    clock.advanceMs(3'300'000);
    reportKernelWake(true, "system", 0, false, clock);
    EXPECT_EQ(g_events.size(), 10u);
}

} // namespace
