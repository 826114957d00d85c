// The kernel-crash reporter with fixture event files, fixture dumps and the recording crash backend.

#include "tray/services/KernelCrashReporter.h"

#include "base/log/RecordingBackend.h"
#include "base/log/Sentry.h"
#include "base/os/EventLogSource.h"
#include "core/identity/DataFolder.h"
#include "tests/support/TestSupport.h"
#include "tray/core/CaptureHeartbeat.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::tray;

namespace {

// Times here are FILETIME values, which count steps of 100 ns, so one second is 10,000,000.
constexpr uint64_t kSecond = 10'000'000ULL;
// The FILETIME of 1970-01-01. FILETIME starts at 1601, so this is added to Unix time and taken off
// again before gmtime_r.
constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
// 2026-12-16T10:00:00Z
constexpr uint64_t kNow = kUnixEpoch + 1797415200ULL * kSecond;
constexpr const char* kWer = "Microsoft-Windows-WER-SystemErrorReporting";

// Drops what the time has below a second and writes a fixed half second instead. An event made for
// 10:00:00 therefore reads as 10:00:00.5, which several tests below depend on.
std::string systemTime(uint64_t fileTime) {
    const time_t t = static_cast<time_t>((fileTime - kUnixEpoch) / kSecond);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.5000000Z", &tm);
    return text;
}

// Hex of a SYSTEMTIME (little-endian 16-bit fields) for a FILETIME.
std::string systemTimeHex(uint64_t fileTime) {
    const time_t t = static_cast<time_t>((fileTime - kUnixEpoch) / kSecond);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // SYSTEMTIME puts the weekday between month and day, and the order must stay so. The
    // milliseconds are 0, so a whole-second time survives the round trip exactly.
    const int fields[8] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday,
                           tm.tm_hour,        tm.tm_min,     tm.tm_sec,  0};
    std::string hex;
    char b[8];
    for (const int f : fields) {
        // The low byte goes first: the year 2026 is 0x07EA and becomes "EA07". Eight fields of
        // four digits make 32 digits for one record.
        std::snprintf(b, sizeof b, "%02X%02X", f & 0xFF, (f >> 8) & 0xFF);
        hex += b;
    }
    return hex;
}

struct Data {
    std::string name; // empty: no Name attribute
    std::string text;
};

// One test's world: an isolated user, a folder that plays the Windows event log and a backend that
// records the reports. A test writes events, calls run() and reads the first report through
// headlines(), details() and field(). The marker file lives in the user's folder, so repeated
// run() calls on one fixture act like successive starts of the program.
class Fixture {
public:
    Fixture() {
        // Clears what an earlier test may have left in the process-wide crash reporting state
        // before this fixture's backend goes in.
        sentry::detail::resetForTesting();
        sentry::setBackend(fake);
        std::filesystem::create_directories(events);
        std::filesystem::create_directories(program);
    }
    ~Fixture() { sentry::detail::resetForTesting(); }

    // Writes one event file in the XML shape of the Windows event log. Texts go in without XML
    // escaping, so callers must not pass & or <.
    void event(const std::string& provider, int id, uint64_t time, const std::vector<Data>& data,
               const std::string& binary = "") {
        std::string xml =
            "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><Provider "
            "Name=\"" +
            provider + "\"/><EventID>" + std::to_string(id) + "</EventID><TimeCreated SystemTime=\"" +
            systemTime(time) + "\"/></System><EventData>";
        // The order is kept, because an element without a name can be told apart by its position
        // alone.
        for (const auto& d : data) {
            xml += d.name.empty() ? "<Data>" : "<Data Name=\"" + d.name + "\">";
            xml += d.text + "</Data>";
        }
        if (!binary.empty()) {
            xml += "<Binary>" + binary + "</Binary>";
        }
        xml += "</EventData></Event>";
        // The counter gives each event its own file; with a fixed name a second event would
        // overwrite the first.
        kxtest::writeFile(events / ("event-" + std::to_string(++count_) + ".xml"), xml);
    }
    // The code stands at the start of param1 with its four parameters in brackets. An empty dump
    // leaves param2 out altogether, which is how the "no path" case is made.
    void bugcheck(uint64_t time, const std::string& code, const std::string& dump = "") {
        std::vector<Data> data = {
            {"param1", code + " (0x0000000000000001, 0x0000000000001e00, 0xfffff80000000000, 0x0)"}};
        if (!dump.empty()) {
            data.push_back({"param2", dump});
        }
        data.push_back({"param3", "0b1b4a77-0000-0000-0000-000000000000"});
        event(kWer, 1001, time, data);
    }
    // The time is passed in, so a test can place a run before or after an event without waiting.
    void run(uint64_t now = kNow) {
        KernelCrashReporterOptions options;
        options.nowFileTime = now;
        options.programFolder = program;
        reportKernelCrashes(options);
    }
    std::vector<std::string> headlines() const {
        std::vector<std::string> out;
        for (const auto& e : fake->state().events) {
            out.push_back(e.event.exceptions.at(0).type);
        }
        return out;
    }
    std::string details(std::size_t i = 0) const {
        const auto st = fake->state();
        return i < st.events.size() ? st.events[i].event.exceptions.at(0).value : std::string();
    }
    // The value of one field of the first report's details line (fields without spaces).
    std::string field(const std::string& name) const {
        // The leading space lets the first field be found like the others, and searching for "
        // when=" keeps the search from stopping inside "crash_when=".
        const std::string d = " " + details();
        const std::size_t at = d.find(" " + name + "=");
        if (at == std::string::npos) {
            return "<none>";
        }
        const std::size_t from = at + name.size() + 2;
        // The value starts after the space, the name and the "=", hence + 2 above. For the last
        // field find() gives npos, and substr cuts the huge length down to the end of the line.
        return d.substr(from, d.find(' ', from) - from);
    }
    std::filesystem::path marker() const { return identity::configDirectory() / kBugcheckSeenFileName; }

    // The order of these members matters: events and program are built from user.root(), and
    // eventDir from events. The environment variable is thus set before a test body runs.
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    std::filesystem::path events = user.root() / "events";
    std::filesystem::path program = user.root() / "bin";
    kxtest::ScopedEnv eventDir{"KESTRELUX_EVENT_LOG_DIR", events.string()};
    std::shared_ptr<sentry::RecordingBackend> fake = std::make_shared<sentry::RecordingBackend>();

private:
    int count_ = 0;
};

void writeDump(const std::filesystem::path& file, const std::string& middle) {
    std::ofstream out(file, std::ios::binary);
    // The text under test sits 5000 bytes into the file with filler on both sides, so a look at
    // the first few bytes does not find it.
    out << std::string(5000, '\x01') << middle << std::string(3000, '\x02');
}

// Little-endian UTF-16, right for ASCII input only: 'K' becomes the bytes 4B 00.
std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

} // namespace

TEST(KernelCrashReporterTest, FirstRunLooksBackOneDayAndARerunReportsNothing) {
    Fixture f;
    // No marker exists yet, so the first run looks back 24 hours: the crash 2 hours ago is
    // reported and the one 30 hours ago is not.
    f.bugcheck(kNow - 2 * 3600 * kSecond, "0x00000133");
    f.bugcheck(kNow - 30 * 3600 * kSecond, "0x0000009f");
    f.run();
    ASSERT_EQ(f.headlines(), (std::vector<std::string>{"KernelBugCheck 0x00000133 DPC_WATCHDOG_VIOLATION"}));
    const auto st = f.fake->state();
    ASSERT_EQ(st.breadcrumbs.size(), 1u);
    EXPECT_EQ(st.breadcrumbs[0].category, "kernel-bugcheck");
    EXPECT_EQ(st.breadcrumbs[0].message, f.details());
    // The marker holds the time of the run, not that of the newest event.
    EXPECT_EQ(kxtest::readFile(f.marker()), std::to_string(kNow));
    EXPECT_TRUE(
        f.log.contains(spdlog::level::warn, "KernelCrashReporter: reported 0x00000133 (implicated=unknown"));

    f.log.clear();
    // The crash is now older than the marker, so it is not reported twice. The marker moves on
    // even though nothing was found.
    f.run(kNow + 60 * kSecond);
    EXPECT_EQ(f.fake->state().events.size(), 1u);
    EXPECT_TRUE(f.log.contains(spdlog::level::info, "KernelCrashReporter: no new bugchecks since last run"));
    EXPECT_EQ(kxtest::readFile(f.marker()), std::to_string(kNow + 60 * kSecond));
}

TEST(KernelCrashReporterTest, ARecordOfTheSameSecondAfterTheLastLookIsNew) {
    Fixture f;
    f.run(kNow);                    // the marker: 10:00:00.0
    f.bugcheck(kNow, "0x00000133"); // written half a second later (the fixture's records carry .5)
    // The record reads as kNow plus 5,000,000 steps, which is later than the marker. With the
    // fraction cut off, the two times would be equal.
    f.run(kNow + kSecond);
    ASSERT_EQ(f.headlines(), (std::vector<std::string>{"KernelBugCheck 0x00000133 DPC_WATCHDOG_VIOLATION"}));
    // The second run moved the marker to 10:00:01, past the record at 10:00:00.5.
    f.run(kNow + 2 * kSecond);
    EXPECT_EQ(f.fake->state().events.size(), 1u) << "reported once";
}

TEST(KernelCrashReporterTest, ARefusedQueryStillMovesTheMarker) {
    Fixture f;
    // No folder: nothing was ever recorded. That is no failure of the query, only nothing new.
    std::filesystem::remove_all(f.events);
    f.run();
    EXPECT_TRUE(f.log.contains(spdlog::level::info, "KernelCrashReporter: no new bugchecks since last run"));
    EXPECT_FALSE(f.log.contains("EvtQuery failed")) << f.log.dump();
    EXPECT_EQ(kxtest::readFile(f.marker()), std::to_string(kNow));
    // A folder that cannot be listed is a refused query.
    kxtest::writeFile(f.events, "not a folder");
    f.log.clear();
    // A plain file in the folder's place makes the listing fail for root too, which removed
    // permissions would not do.
    f.run(kNow + kSecond);
    EXPECT_TRUE(f.log.contains(spdlog::level::info, "KernelCrashReporter: EvtQuery failed (gle="));
    EXPECT_EQ(kxtest::readFile(f.marker()), std::to_string(kNow + kSecond));
    EXPECT_TRUE(f.fake->state().events.empty());
    // A marker that holds no number reads as 0: everything in the log counts as new.
    std::filesystem::remove(f.events);
    std::filesystem::create_directories(f.events);
    // Ten days is far beyond the one-day look back of a first run. The event is found because a
    // marker file exists, and its unreadable content counts as time 0.
    f.bugcheck(kNow - 10 * 24 * 3600 * kSecond, "0x1");
    kxtest::writeFile(f.marker(), "garbage");
    f.run(kNow + 2 * kSecond);
    EXPECT_EQ(f.fake->state().events.size(), 1u);
}

TEST(KernelCrashReporterTest, DumpScanDecidesWhetherTheDriverIsImplicated) {
    struct Case {
        const char* name;
        std::string dumpContent; // empty: no file
        bool withPath;
        const char* scan;
        const char* implicated;
        const char* headlineEnd;
    };
    // The scan result decides the verdict: found gives yes, searched but not found gives no, and a
    // dump that could not be searched gives unknown. The name counts in UTF-16 as well as in
    // ASCII, and "Kestrelux Driver" with a space is no match.
    const std::vector<Case> cases = {
        {"utf-16", utf16("\\SystemRoot\\System32\\drivers\\KestreluxDriver.sys"), true, "loaded_in_dump",
         "yes", " [KestreluxDriver loaded]"},
        {"ascii", "KestreluxDriver.sys", true, "loaded_in_dump", "yes", " [KestreluxDriver loaded]"},
        {"other drivers", utf16("nvlddmkm.sys") + "Kestrelux Driver", true, "not_in_dump", "no", "VIOLATION"},
        {"gone", "", true, "missing", "unknown", "VIOLATION"},
        {"no path", "", false, "no_path", "unknown", "VIOLATION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto dump = f.user.root() / "MEMORY.DMP";
        // For the "gone" row the event still names the path although no file is written. That sets
        // "missing" apart from "no_path".
        if (!c.dumpContent.empty()) {
            writeDump(dump, c.dumpContent);
        }
        f.bugcheck(kNow - 60 * kSecond, "0x00000133", c.withPath ? dump.string() : "");
        f.run();
        ASSERT_EQ(f.headlines().size(), 1u);
        EXPECT_EQ(f.field("dump_scan"), c.scan);
        EXPECT_EQ(f.field("kestrelux_driver_implicated"), c.implicated);
        // Ending in "VIOLATION" shows that nothing was added after the bug check's name.
        EXPECT_TRUE(f.headlines()[0].ends_with(c.headlineEnd)) << f.headlines()[0];
        EXPECT_EQ(f.field("dump"), c.withPath ? dump.string() : "");
    }
}

TEST(KernelCrashReporterTest, SuspectedDriverInAnyCaseBlamesTheDriver) {
    for (const char* suspected : {"kestreluxdriver.SYS", "KESTRELUXDRIVER.sys"}) {
        SCOPED_TRACE(suspected);
        Fixture f;
        const auto dump = f.user.root() / "MEMORY.DMP";
        // The dump names the driver too, which alone would give "[KestreluxDriver loaded]". The
        // headline below shows that the blame by Windows takes precedence.
        writeDump(dump, "KestreluxDriver");
        f.bugcheck(kNow - 600 * kSecond, "0x000000d1", dump.string());
        f.event(kWer, 1019, kNow - 590 * kSecond, {{"SuspectedDriver", suspected}});
        f.run();
        ASSERT_EQ(f.headlines().size(), 1u);
        EXPECT_EQ(f.headlines()[0],
                  "KernelBugCheck 0x000000d1 DRIVER_IRQL_NOT_LESS_OR_EQUAL [Windows blames KestreluxDriver]");
        // The comparison ignores case, but the report keeps the spelling of the event.
        EXPECT_EQ(f.field("os_blamed_driver"), suspected);
    }
    // Without a name, the first element's text is the suspect; a far 1019 event is no match.
    Fixture f;
    f.bugcheck(kNow - 600 * kSecond, "0x000000d1");
    // 100 seconds after the crash, so close enough to belong to it. Another vendor's driver goes
    // into the details and leaves the headline without a suffix.
    f.event(kWer, 1019, kNow - 500 * kSecond, {{"", "usbxhci.sys"}});
    f.run();
    EXPECT_EQ(f.field("os_blamed_driver"), "usbxhci.sys");
    EXPECT_EQ(f.headlines()[0], "KernelBugCheck 0x000000d1 DRIVER_IRQL_NOT_LESS_OR_EQUAL");
    Fixture far;
    far.bugcheck(kNow - 600 * kSecond, "0x000000d1");
    // 600 - 299 = 301 seconds after the crash, just over five minutes.
    far.event(kWer, 1019, kNow - 299 * kSecond, {{"SuspectedDriver", "KestreluxDriver.sys"}});
    far.run();
    EXPECT_EQ(far.field("os_blamed_driver"), "not_attributed");
}

TEST(KernelCrashReporterTest, PowerEventWithinFiveMinutesIsMatchedByCode) {
    struct Case {
        const char* name;
        int64_t offsetSeconds;
        const char* code;
        const char* power;
        const char* sleep;
    };
    // The power event gives the code in decimal: 307 is 0x133. An event with another code is
    // reported as mismatched and its other values are not used, and one six minutes away counts as
    // absent.
    for (const Case& c : {Case{"2 min, same code", 120, "307", "matched", "0"},
                          Case{"6 min", 360, "307", "absent", "unknown"},
                          Case{"2 min, other code", 120, "0", "mismatched", "unknown"}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const uint64_t t = kNow - 3600 * kSecond;
        f.bugcheck(t, "0x00000133");
        f.event("Microsoft-Windows-Kernel-Power", 41, t + static_cast<uint64_t>(c.offsetSeconds) * kSecond,
                {{"BugcheckCode", c.code},
                 {"SleepInProgress", "0"},
                 {"ConnectedStandbyInProgress", "false"},
                 {"WHEABootErrorCount", "2"}});
        f.run();
        EXPECT_EQ(f.field("power41"), c.power);
        EXPECT_EQ(f.field("sleep_in_progress"), c.sleep);
        // The three values of the power event stand or fall together with the match.
        EXPECT_EQ(f.field("connected_standby"), std::string(c.power) == "matched" ? "false" : "unknown");
        EXPECT_EQ(f.field("whea_errors"), std::string(c.power) == "matched" ? "2" : "unknown");
    }
}

TEST(KernelCrashReporterTest, CaptureProximityFromTheHeartbeat) {
    struct Case {
        const char* name;
        int64_t before; // seconds before the crash; -1: no heartbeat file
        const char* proximity;
        const char* secs;
    };
    // The age of the last heartbeat picks the word: 30 s is during, 600 s recent and 7200 s idle.
    // A heartbeat 5 s after the crash counts as during with an age of 0, not as a negative number.
    for (const Case& c : {Case{"30 s", 30, "during", "30"}, Case{"10 min", 600, "recent", "600"},
                          Case{"2 h", 7200, "idle", "7200"}, Case{"after the crash", -5, "during", "0"},
                          Case{"none", -1, "unknown", "unknown"}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const uint64_t t = kNow - 3 * 3600 * kSecond;
        f.bugcheck(t, "0x00000133");
        if (c.before != -1) {
            std::filesystem::create_directories(identity::configDirectory());
            // For -5 the cast wraps around, and so does the subtraction, which gives t plus
            // 50,000,000 steps as intended. The event itself reads half a second later than t, so
            // the age of 30.5 s is reported as 30.
            kxtest::writeFile(captureHeartbeatFile(),
                              std::to_string(t - static_cast<uint64_t>(c.before * 10'000'000LL)));
        }
        f.run();
        EXPECT_EQ(f.field("capture_near_crash"), c.proximity);
        EXPECT_EQ(f.field("secs_since_capture"), c.secs);
    }
}

TEST(KernelCrashReporterTest, CodesNamesAndDriverShape) {
    struct Case {
        const char* text;
        const char* headline;
        const char* name;
        const char* shaped;
    };
    // The headline keeps the letter case of the event's code. A code without a known name ends the
    // headline at the number, and having a name does not make a code driver-shaped, as 0x1ca
    // shows.
    for (const Case& c : {Case{"0x00000133", "KernelBugCheck 0x00000133 DPC_WATCHDOG_VIOLATION",
                               "DPC_WATCHDOG_VIOLATION", "yes"},
                          Case{"0x00000001", "KernelBugCheck 0x00000001", "unknown", "no"},
                          Case{"0x0000009F", "KernelBugCheck 0x0000009F DRIVER_POWER_STATE_FAILURE",
                               "DRIVER_POWER_STATE_FAILURE", "yes"},
                          Case{"0x000001ca", "KernelBugCheck 0x000001ca SYNTHETIC_WATCHDOG_TIMEOUT",
                               "SYNTHETIC_WATCHDOG_TIMEOUT", "no"}}) {
        SCOPED_TRACE(c.text);
        Fixture f;
        f.bugcheck(kNow - 60 * kSecond, c.text);
        f.run();
        ASSERT_EQ(f.headlines().size(), 1u);
        EXPECT_EQ(f.headlines()[0], c.headline);
        EXPECT_EQ(f.field("bugcheck_name"), c.name);
        EXPECT_EQ(f.field("driver_shaped"), c.shaped);
    }
    EXPECT_EQ(bugcheckName(0x0A), "IRQL_NOT_LESS_OR_EQUAL");
    // The function returns an empty text for a code it does not list; the report turns that into
    // "unknown".
    EXPECT_EQ(bugcheckName(0x2), "");
}

TEST(KernelCrashReporterTest, UnexpectedShutdownBinary) {
    const uint64_t bugcheck = kNow;
    const std::string minuteBefore = systemTimeHex(bugcheck - 60 * kSecond);
    const std::string hourBefore = systemTimeHex(bugcheck - 3600 * kSecond);
    const std::string after = systemTimeHex(bugcheck + 60 * kSecond);
    const std::string twoDaysBefore = systemTimeHex(bugcheck - 2 * 86400 * kSecond);
    std::string badMonth = minuteBefore;
    // The month is the second field, digits 4 to 7, low byte first.
    badMonth.replace(4, 4, "0D00"); // month 13
    struct Case {
        const char* name;
        std::string binary;
        uint64_t bugcheckTime;
        uint64_t expected;
    };
    // The result is the latest record that is not after the bug check and not more than a day
    // before it, or 0 if none fits. A record needs its full 32 digits, so a cut one is passed over
    // while a whole one before it still counts. A bug check time of 0 switches the time window
    // off, and the two-day-old record is then accepted.
    const std::vector<Case> cases = {
        {"one record a minute before", minuteBefore, bugcheck, bugcheck - 60 * kSecond},
        {"the later of two", hourBefore + minuteBefore, bugcheck, bugcheck - 60 * kSecond},
        {"the later of two, reversed", minuteBefore + hourBefore, bugcheck, bugcheck - 60 * kSecond},
        {"after the bug check", after, bugcheck, 0},
        {"after, then before", after + hourBefore, bugcheck, bugcheck - 3600 * kSecond},
        {"more than a day before", twoDaysBefore, bugcheck, 0},
        {"cut record", minuteBefore.substr(0, 30), bugcheck, 0},
        {"second record cut", hourBefore + minuteBefore.substr(0, 31), bugcheck, bugcheck - 3600 * kSecond},
        {"month 13", badMonth, bugcheck, 0},
        {"not hex", std::string(32, 'Z'), bugcheck, 0},
        {"no bug check time", twoDaysBefore, 0, bugcheck - 2 * 86400 * kSecond},
        {"empty", "", bugcheck, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unexpectedShutdownTime(c.binary, c.bugcheckTime), c.expected) << c.name;
    }
    // The fraction counts to 100 ns; a record of the same second as the last look may be newer.
    EXPECT_EQ(parseSystemTime("2026-12-16T10:00:00.1234567Z"), kNow + 1234567);
    // The digits count by their place: .5 is 5,000,000 steps, not 5.
    EXPECT_EQ(parseSystemTime("2026-12-16T10:00:00.5Z"), kNow + kSecond / 2);
    // Digits beyond the seventh are cut, not rounded, or the result would end in 568.
    EXPECT_EQ(parseSystemTime("2026-12-16T10:00:00.123456789Z"), kNow + 1234567);
    EXPECT_EQ(parseSystemTime("2026-12-16T10:00:00Z"), kNow);
    // A space in place of the T and no closing Z: other layouts give 0 instead of a guess.
    EXPECT_EQ(parseSystemTime("2026-12-16 10:00:00"), 0u);
    EXPECT_EQ(parseSystemTime("yesterday"), 0u);
}

TEST(KernelCrashReporterTest, OneDetailsLineComparedWhole) {
    kxtest::ScopedEnv tz("TZ", "UTC");
    // Makes the C library take over the new TZ now, so the clock texts of the 6008 event below
    // mean UTC.
    tzset();
    Fixture f;
    const uint64_t t = kNow - 3600 * kSecond; // 09:00:00
    const auto dump = f.user.root() / "MEMORY.DMP";
    writeDump(dump, "nothing of ours");
    // The file exists but no process runs from it, which gives driver_svc=stopped.
    kxtest::writeFile(f.program / "KestreluxDriver", "#!/bin/sh\n");
    f.bugcheck(t, "0x0000009f", dump.string());
    f.event(kWer, 1019, t + 5 * kSecond, {{"SuspectedDriver", "portcls.sys"}});
    // Rebooted 95 s after the crash; the crash itself at 08:58:25.
    f.event("EventLog", 6008, t + 10 * kSecond, {{"", "8:58:25"}, {"", "12/16/2026"}},
            systemTimeHex(t - 95 * kSecond));
    std::filesystem::create_directories(identity::configDirectory());
    // 20 seconds before the crash at 08:58:25. The expected secs_since_capture=20 shows that the
    // age is taken from the crash time; from the bug check record at 09:00 it would be 115.
    kxtest::writeFile(captureHeartbeatFile(), std::to_string(t - 95 * kSecond - 20 * kSecond));
    f.run();
    ASSERT_EQ(f.headlines().size(), 1u);
    EXPECT_EQ(f.headlines()[0], "KernelBugCheck 0x0000009f DRIVER_POWER_STATE_FAILURE");
    // Comparing the whole line fixes the order and spacing of the fields too, so adding or moving
    // a field has to be matched here. The record's half second makes the reboot delay 95.5 s,
    // shown as 95.
    EXPECT_EQ(f.details(),
              "bugcheck=0x0000009f (0x0000000000000001, 0x0000000000001e00, 0xfffff80000000000, 0x0) "
              "kestrelux_driver_implicated=no dump_scan=not_in_dump driver_svc=stopped "
              "os_blamed_driver=portcls.sys "
              "bugcheck_name=DRIVER_POWER_STATE_FAILURE driver_shaped=yes capture_near_crash=during "
              "secs_since_capture=20 sleep_in_progress=unknown connected_standby=unknown whea_errors=unknown "
              "power41=absent dump=" +
                  dump.string() +
                  " when=2026-12-16T09:00:00.5000000Z crash_when=20261216T085825.000Z reboot_delay_secs=95 "
                  "app_version=1.3.2");
}

TEST(DriverServiceProbeTest, AbsentStoppedAndRunning) {
    kxtest::TempDir dir;
    EXPECT_EQ(os::driverServiceState(dir.path()), "absent");
    const auto program = dir / "KestreluxDriver";
    // A copy of sleep under the driver's name gives a harmless process whose program file is the
    // one the probe looks for.
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(os::driverServiceState(dir.path()), "stopped");
    kxtest::ChildProcess host(program.string(), {"30"});
    // Polled, because the child may not have started the copied program yet.
    EXPECT_TRUE(kxtest::waitFor([&] { return os::driverServiceState(dir.path()) == "running"; }));
    host.signal(SIGKILL);
    // Waits until the killed child is gone; right after the signal it could still be listed as a
    // process.
    host.waitExit();
    EXPECT_EQ(os::driverServiceState(dir.path()), "stopped");
}
