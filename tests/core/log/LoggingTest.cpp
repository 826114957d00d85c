/*
 * Checks log setup from file naming to what lands on disk. The naming helpers are compared with
 * fixed strings; the other tests call initLogging on a temporary folder, log through the SPDLOG
 * macros and read back the files or standard error. Those macros write to spdlog's process-wide
 * default logger, so a test must call initLogging before its first record.
 */
#include "core/log/Log.h"
#include "core/log/Logging.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <regex>

using namespace kestrelux;

// The suffix goes before the last dot, so "a.b.log" keeps its inner dot. ".log" counts as a bare
// extension here, unlike in std::filesystem, where it would be the stem.
TEST(LoggingTest, RecentFileNameTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"kestrelux-daemon.log", "kestrelux-daemon-recent.log"},
        {"kestrelux-plugin-4120.log", "kestrelux-plugin-4120-recent.log"},
        {"a.b.log", "a.b-recent.log"},
        {"notes", "notes-recent"},
        {".log", "-recent.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recentLogFileName(c.in), c.out);
    }
    EXPECT_EQ(pluginLogFileName(4120), "kestrelux-plugin-4120.log");
    EXPECT_EQ(pluginLogFileName(-3), "kestrelux-plugin--3.log");
}

TEST(LoggingTest, RecordsCarryThePatternAndReachBothFiles) {
    kxtest::TempDir tmp;
    const auto folder = tmp / "deep" / "Logs";
    ASSERT_TRUE(initLogging(folder, "kestrelux-daemon.log"));
    SPDLOG_DEBUG("Test: debug is dropped");
    // __LINE__ is taken here, so the + 1 names the very next line. Keep the warning directly
    // below, with nothing in between.
    const int line = __LINE__ + 1;
    SPDLOG_WARN("Test: warning {} {:08x}", 7, 255u);

    // Warnings are flushed at once: both files hold the record without waiting.
    const std::string expected = "] [warning] [LoggingTest.cpp:" + std::to_string(line) + "] Test: warning 7 000000ff";
    for (const char* name : {"kestrelux-daemon.log", "kestrelux-daemon-recent.log"}) {
        const auto text = kxtest::readFile(folder / name);
        EXPECT_NE(text.find(expected), std::string::npos) << name << ":\n" << text;
        EXPECT_EQ(text.find("debug is dropped"), std::string::npos);
        EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warning\])")))
            << text;
    }
}

TEST(LoggingTest, InfoReachesTheFileWithinTheFlushPeriod) {
    kxtest::TempDir tmp;
    ASSERT_TRUE(initLogging(tmp.path(), "kestrelux-tray.log"));
    SPDLOG_INFO("Test: info line");
    // Nothing flushes by hand here, so the line can only arrive through the logger's own flushing;
    // polling ends as soon as it does.
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return kxtest::readFile(tmp / "kestrelux-tray.log").find("Test: info line") != std::string::npos; },
        std::chrono::seconds(10)));
}

TEST(LoggingTest, MainLogKeepsThreeRotationsAndRecentOne) {
    kxtest::TempDir tmp;
    ASSERT_TRUE(initLogging(tmp.path(), "kestrelux-daemon.log"));
    const std::string filler(1000, 'x');
    // A little over four times the main file's limit.
    for (int i = 0; i < 22000; ++i) {
        SPDLOG_INFO("Test: {} {}", i, filler);
    }
    spdlog::default_logger()->flush();
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        names.insert(e.path().filename().string());
    }
    // Four full files' worth forces a fourth rotation, so the exact match also proves that the
    // oldest file is dropped and no ".4" appears.
    const std::set<std::string> expected = {
        "kestrelux-daemon.log",   "kestrelux-daemon.1.log",        "kestrelux-daemon.2.log",
        "kestrelux-daemon.3.log", "kestrelux-daemon-recent.log", "kestrelux-daemon-recent.1.log",
    };
    EXPECT_EQ(names, expected);
    EXPECT_LE(std::filesystem::file_size(tmp / "kestrelux-daemon.1.log"), kMainLogMaxBytes);
}

TEST(LoggingTest, UnwritableFolderFallsBackToStandardErrorWithoutThrowing) {
    kxtest::TempDir tmp;
    // A regular file at the folder's path makes creating the folder fail whatever rights the test
    // runs with.
    kxtest::writeFile(tmp / "Logs", "a file where the folder should be");
    testing::internal::CaptureStderr();
    // Starts as true so that the later check proves a returned false, not a value left over from a
    // throw.
    bool ok = true;
    EXPECT_NO_THROW(ok = initLogging(tmp / "Logs", "kestrelux-daemon.log"));
    SPDLOG_INFO("Test: still logging");
    spdlog::default_logger()->flush();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Logging: cannot write log files"), std::string::npos) << err;
    EXPECT_NE(err.find("Test: still logging"), std::string::npos) << err;
    ASSERT_NE(spdlog::default_logger(), nullptr);
}
