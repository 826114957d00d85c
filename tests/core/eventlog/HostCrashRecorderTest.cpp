// The driver host's crash records: the time text its signal handler formats, the records of a run
// that ended without a clean stop, and which markers of earlier runs count as such a run.

#include "core/eventlog/HostCrashRecorder.h"

#include "core/eventlog/EventLogFolder.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <random>
#include <regex>

using namespace kestrelux;
using namespace kestrelux::eventlog;

namespace {

// Reference text from the C library, to compare with the formatter under test. It needs ms >= 0,
// because a negative remainder would spoil the three-digit milliseconds.
std::string viaGmtime(int64_t ms) {
    const time_t t = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text) + millis;
}

// Builds the string from the returned length, so a refusal, which returns 0, shows up as empty
// text. The capacity passed on may be smaller than the real buffer to test the limit, but must not
// exceed its 64 bytes.
std::string formatted(int64_t ms, std::size_t capacity = 32) {
    char out[64];
    const std::size_t n = formatSystemTime(out, capacity, ms);
    return std::string(out, n);
}

// A folder that is missing or can't be read gives an empty list instead of an exception. Directory
// order is unspecified, hence the sort.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(HostCrashRecorderTest, TimeTextMatchesTheCalendar) {
    // The leap year rule shows in two rows: 59 days after New Year is February 29 in 2000, but
    // March 1 in 2100, which has no leap day.
    const struct {
        int64_t ms;
        const char* text;
    } fixed[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {1735689599999, "2024-12-31T23:59:59.999Z"},
        {1797415200123, "2026-12-16T10:00:00.123Z"},
        {4107542400000, "2100-03-01T00:00:00.000Z"},
    };
    for (const auto& f : fixed) {
        EXPECT_EQ(formatted(f.ms), f.text);
    }
    // The fixed seed gives the same 20000 times on each run, so a mismatch can be reproduced.
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        const int64_t ms = static_cast<int64_t>(random() % 253402300799999ULL); // up to 9999-12-31
        ASSERT_EQ(formatted(ms), viaGmtime(ms)) << ms;
    }
    EXPECT_EQ(formatted(-1), "") << "before 1970";
    // The text takes 24 characters, so a capacity of 23 yields nothing rather than a shortened
    // time.
    EXPECT_EQ(formatted(0, 23), "") << "no room";
    EXPECT_EQ(formatted(253402300800000), "") << "past year 9999";
}

// SIGUSR1 stands for signals without a specific status, which get the general failure code
// 0xC0000001.
TEST(HostCrashRecorderTest, SignalsMapToTheStatusOfTheirException) {
    const std::pair<int, uint32_t> table[] = {
        {SIGSEGV, 0xC0000005}, {SIGBUS, 0xC0000006}, {SIGILL, 0xC000001D},  {SIGFPE, 0xC0000094},
        {SIGABRT, 0xC0000409}, {SIGSYS, 0xC000001C}, {SIGTRAP, 0x80000003}, {SIGUSR1, 0xC0000001},
    };
    for (const auto& [signal, status] : table) {
        EXPECT_EQ(exceptionStatusOf(signal), status) << signal;
    }
}

TEST(HostCrashRecorderTest, EventXmlEscapesWhatItCarries) {
    // The value holds the five characters XML reserves plus a line break, which comes out as a
    // space. The pair with an empty name must give a Data element without a Name attribute.
    const auto xml =
        eventXml(kBugcheckProvider, 1019, 1797415200123, {{"SuspectedDriver", "a<b>&\"c'\n"}, {"", "x"}});
    EXPECT_EQ(xml, "<Event><System><Provider "
                   "Name=\"Microsoft-Windows-WER-SystemErrorReporting\"/><EventID>1019</EventID>"
                   "<TimeCreated SystemTime=\"2026-12-16T10:00:00.123Z\"/></System><EventData>"
                   "<Data Name=\"SuspectedDriver\">a&lt;b&gt;&amp;&quot;c&apos; "
                   "</Data><Data>x</Data></EventData></Event>\n");
}

TEST(HostCrashRecorderTest, EventFolderFollowsTheVariableOnlyWhenAbsolute) {
    kxtest::IsolatedUser user;
    {
        kxtest::ScopedEnv set(kEventLogDirVariable, "/var/tmp/kx-events");
        EXPECT_EQ(eventLogDirectory(), "/var/tmp/kx-events");
    }
    // An empty value, a relative path and "." all fall back to Events in the user's data folder,
    // so the result doesn't depend on the working directory.
    for (const char* value : {"", "relative/events", "."}) {
        kxtest::ScopedEnv set(kEventLogDirVariable, value);
        EXPECT_EQ(eventLogDirectory(), user.dataDir() / "Events") << value;
    }
}

// Markers of earlier runs: one whose process is gone is recorded once and removed; one of a run
// that still goes on, this run's own and names that are not markers are left alone.
TEST(HostCrashRecorderTest, AnEarlierRunWithoutACleanStopIsRecordedOnce) {
    kxtest::TempDir dir;
    const auto events = dir / "events";
    const auto state = dir / "state";
    std::filesystem::create_directories(state);

    // A live process that runs a program of the host's name.
    const auto fakeHost = dir / "KestreluxDriver";
    // /proc/<pid>/exe names the file a process runs, so a copy of sleep under the host's name
    // passes for a running host.
    std::filesystem::copy_file("/bin/sleep", fakeHost);
    kxtest::ChildProcess live(fakeHost.string(), {"60"});
    // Until the child has executed the copy, its exe link still points to another program, and
    // beginRun could take the marker for one of a dead run.
    ASSERT_TRUE(kxtest::waitFor([&] {
        return std::filesystem::read_symlink("/proc/" + std::to_string(live.pid()) + "/exe") == fakeHost;
    }));
    // A live process of another name: its pid was taken over since the host's run.
    kxtest::ChildProcess other("/bin/sleep", {"60"});
    // A pid no process has.
    kxtest::ChildProcess gone("/bin/true");
    // Waiting reaps the child; as a zombie it would still hold its pid.
    ASSERT_TRUE(gone.waitExit().has_value());

    // The recorder is told its pid, so a plain number can play this run. The second recorder below
    // counts on no host process having this pid.
    const uint32_t self = 4000000;
    for (const auto& name :
         {"KestreluxDriver-" + std::to_string(live.pid()) + ".running",
          "KestreluxDriver-" + std::to_string(other.pid()) + ".running",
          "KestreluxDriver-" + std::to_string(gone.pid()) + ".running",
          "KestreluxDriver-" + std::to_string(self) + ".running", std::string("KestreluxDriver-12x.running"),
          std::string("KestreluxDriver-.running"), std::string("Other-77.running")}) {
        kxtest::writeFile(state / name, "x");
    }

    HostCrashRecorder recorder({events, state, "KestreluxDriver", self});
    const int64_t now = 1797415200123;
    const auto recorded = recorder.beginRun(now);
    // The live process of another name counts as ended too: its pid exists, but the program behind
    // it is not the host. Both lists are sorted because the order of the result doesn't matter
    // here.
    std::vector<uint32_t> expected = {static_cast<uint32_t>(other.pid()), static_cast<uint32_t>(gone.pid())};
    std::sort(expected.begin(), expected.end());
    auto got = recorded;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);

    const auto left = filesIn(state);
    std::vector<std::string> leftNames;
    for (const auto& f : left)
        leftNames.push_back(f.filename().string());
    // The live host's marker, the recorder's own, and three names that don't match the host's name
    // followed by a numeric pid.
    std::vector<std::string> expectedLeft = {"KestreluxDriver-" + std::to_string(live.pid()) + ".running",
                                             "KestreluxDriver-" + std::to_string(self) + ".running",
                                             "KestreluxDriver-12x.running", "KestreluxDriver-.running",
                                             "Other-77.running"};
    std::sort(leftNames.begin(), leftNames.end());
    std::sort(expectedLeft.begin(), expectedLeft.end());
    EXPECT_EQ(leftNames, expectedLeft);
    EXPECT_EQ(recorder.markerFile(), state / ("KestreluxDriver-" + std::to_string(self) + ".running"));

    // Two records per run: the bug check and the report naming the host.
    const auto records = filesIn(events);
    // Two ended runs with two files each, events 1001 and 1019. File names are built from the
    // host's name, the time passed to beginRun, the pid of the ended run and the event id.
    ASSERT_EQ(records.size(), 4u);
    const std::string goneRecord = kxtest::readFile(
        events / ("KestreluxDriver-" + std::to_string(now) + "-" + std::to_string(gone.pid()) + "-1001.xml"));
    // The event carries the time at which the run was found, not when it ended. The start time is
    // matched only by its form, since the test doesn't set it.
    EXPECT_TRUE(std::regex_search(
        goneRecord,
        std::regex("<EventID>1001</EventID><TimeCreated SystemTime=\"2026-12-16T10:00:00.123Z\"/>"
                   ".*<Data>0x000000ef \\(KestreluxDriver pid " +
                   std::to_string(gone.pid()) +
                   ", started [0-9T:.Z-]{24}, ended without a clean stop\\)</Data><Data></Data>")))
        << goneRecord;
    EXPECT_NE(kxtest::readFile(events / ("KestreluxDriver-" + std::to_string(now) + "-" +
                                         std::to_string(gone.pid()) + "-1019.xml"))
                  .find("<Data Name=\"SuspectedDriver\">KestreluxDriver</Data>"),
              std::string::npos);

    // The next run finds only what this one left (its own marker is not its own any more).
    HostCrashRecorder next({events, state, "KestreluxDriver", self + 1});
    // The first recorder never called endRun, so its marker now counts as an unclean end. The
    // markers recorded earlier are gone, and the live host is still running, so this pid is the
    // only one returned.
    EXPECT_EQ(next.beginRun(now + 1000), std::vector<uint32_t>{self});
    EXPECT_EQ(filesIn(events).size(), 6u);
    // Removes this run's marker; without this call the third recorder would report self + 1.
    next.endRun();
    HostCrashRecorder third({events, state, "KestreluxDriver", self + 2});
    EXPECT_TRUE(third.beginRun(now + 2000).empty()) << "a clean stop leaves nothing to record";
    third.endRun();
}
