/*
 * Checks log file naming, set-up of the file logger, rotation, the fallback to standard error and
 * the collapsing of repeated warnings. Most tests call initLogging on a fresh temporary folder,
 * log through the SPDLOG macros and read the files back. They share spdlog's process-wide default
 * logger, so a test that logs through it has to call initLogging itself first. Records below
 * warning level need an explicit flush or a wait before they can be read. The collapsing rules are
 * tested on a separate logger with a memory sink and a clock moved by hand, so no real time has to
 * pass.
 */
#include "base/log/Logging.h"

#include "base/log/Log.h"
#include "base/log/RepeatCollapsingSink.h"
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using namespace kestrelux;

TEST(LoggingTest, RecentFileNameTable) {
    // The suffix goes in front of the last dot only, so a.b.log becomes a.b-recent.log. A name
    // without a dot gets it at the end, and in ".log" the whole name counts as the extension,
    // unlike with std::filesystem, where it would be the stem.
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
        EXPECT_EQ(log::recentLogFileName(c.in), c.out);
    }
    EXPECT_EQ(log::pluginLogFileName(4120), "kestrelux-plugin-4120.log");
    // A negative number keeps its sign, which gives two hyphens in a row.
    EXPECT_EQ(log::pluginLogFileName(-3), "kestrelux-plugin--3.log");
}

TEST(LoggingTest, RecordsCarryThePatternAndReachBothFiles) {
    kxtest::TempDir tmp;
    // Neither level exists yet, so initLogging has to create the parent folders as well.
    const auto folder = tmp / "deep" / "Logs";
    ASSERT_TRUE(log::initLogging(folder, "kestrelux-daemon.log"));
    SPDLOG_DEBUG("Test: debug is dropped");
    // The warning must stay on the line directly below this one, since its own line number is part
    // of the expected record.
    const int line = __LINE__ + 1;
    SPDLOG_WARN("Test: warning {} {:08x}", 7, 255u);

    // Warnings are flushed at once: both files hold the record without waiting.
    const std::string expected =
        "] [warning] [LoggingTest.cpp:" + std::to_string(line) + "] Test: warning 7 000000ff";
    for (const char* name : {"kestrelux-daemon.log", "kestrelux-daemon-recent.log"}) {
        const auto text = kxtest::readFile(folder / name);
        EXPECT_NE(text.find(expected), std::string::npos) << name << ":\n" << text;
        EXPECT_EQ(text.find("debug is dropped"), std::string::npos);
        // Pins the shape of the time stamp rather than its value: date, time and three digits of
        // milliseconds, each record part in its own brackets.
        EXPECT_TRUE(
            std::regex_search(text, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warning\])")))
            << text;
    }
}

TEST(LoggingTest, InfoReachesTheFileWithinTheFlushPeriod) {
    kxtest::TempDir tmp;
    ASSERT_TRUE(log::initLogging(tmp.path(), "kestrelux-tray.log"));
    SPDLOG_INFO("Test: info line");
    // Nothing here calls flush, so the line can only arrive through the logger's own periodic
    // flush. Polling ends as soon as it is there; ten seconds is just the upper limit.
    EXPECT_TRUE(kxtest::waitFor(
        [&] {
            return kxtest::readFile(tmp / "kestrelux-tray.log").find("Test: info line") != std::string::npos;
        },
        std::chrono::seconds(10)));
}

TEST(LoggingTest, MainLogKeepsThreeRotationsAndRecentOne) {
    kxtest::TempDir tmp;
    ASSERT_TRUE(log::initLogging(tmp.path(), "kestrelux-daemon.log"));
    // 22000 records of at least 1000 characters make more than 22 MB, enough to push the oldest
    // main file out of the rotation.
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
    // The sets are compared as a whole, so a fourth main rotation or a second recent one fails the
    // test just as a missing file does.
    const std::set<std::string> expected = {
        "kestrelux-daemon.log",   "kestrelux-daemon.1.log",      "kestrelux-daemon.2.log",
        "kestrelux-daemon.3.log", "kestrelux-daemon-recent.log", "kestrelux-daemon-recent.1.log",
    };
    EXPECT_EQ(names, expected);
    // A rotated file may not exceed the limit, so the switch has to happen before the record that
    // would cross it.
    EXPECT_LE(std::filesystem::file_size(tmp / "kestrelux-daemon.1.log"), log::kMainLogMaxBytes);
}

TEST(LoggingTest, UnwritableFolderFallsBackToStandardErrorWithoutThrowing) {
    kxtest::TempDir tmp;
    // A plain file in the folder's place makes creating the folder fail for every user, whereas
    // permission bits would not stop root.
    kxtest::writeFile(tmp / "Logs", "a file where the folder should be");
    // Capturing starts before initLogging because the message about the fallback is written during
    // that call.
    testing::internal::CaptureStderr();
    // Starts as true so that the false checked below can only come from initLogging.
    bool ok = true;
    EXPECT_NO_THROW(ok = log::initLogging(tmp / "Logs", "kestrelux-daemon.log"));
    SPDLOG_INFO("Test: still logging");
    spdlog::default_logger()->flush();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Logging: cannot write log files"), std::string::npos) << err;
    EXPECT_NE(err.find("Test: still logging"), std::string::npos) << err;
    ASSERT_NE(spdlog::default_logger(), nullptr);
}

namespace {

// Counts matches that do not overlap, resuming after the end of each one. The needle must not be
// empty, or the search would stay at the same position for ever.
std::size_t countOccurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Standard error (descriptor 2) into a file while alive.
class StderrToFile {
public:
    explicit StderrToFile(const std::filesystem::path& file) : file_(file) {
        // Text still buffered belongs to the old target, so it is pushed out before the descriptor
        // changes.
        std::fflush(stderr);
        // Keeps a second descriptor for the original standard error; restore() needs it to switch
        // back.
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    // Ends the redirection first, so buffered text is in the file before it is read. Further calls
    // only read the file again.
    std::string text() {
        restore();
        return kxtest::readFile(file_);
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            // Marks the redirection as undone, so the destructor does nothing after text() has
            // run.
            saved_ = -1;
        }
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

// A sink that keeps what reaches it, formatted as the files would be.
class Collecting final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    // base_sink calls this with its mutex held. The formatted record includes its line end, which
    // is why all() can simply join the entries.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t out;
        formatter_->format(msg, out);
        lines.emplace_back(out.data(), out.size());
    }
    void flush_() override {}
};

// Members are initialised in the order declared, and each of sink and logger uses the one before
// it. The sink's clock reads now through this, so the object must stay where it was built.
struct CollapsedLog {
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<Collecting> collected = std::make_shared<Collecting>();
    std::shared_ptr<log::RepeatCollapsingSink> sink = std::make_shared<log::RepeatCollapsingSink>(
        std::vector<spdlog::sink_ptr>{collected}, std::chrono::seconds(5), [this] { return now; });
    spdlog::logger logger{"collapse-test", sink};

    // Leaves out the time to keep the text predictable, and puts the level first so that an [info]
    // summary can be told from the [warning] it counts.
    CollapsedLog() { logger.set_pattern("[%l] [%s:%#] %v"); }
    // Makes up a source location, as the line number decides which place a warning belongs to.
    void warnAt(int line, const std::string& text) {
        logger.log(spdlog::source_loc{"Site.cpp", line, "f"}, spdlog::level::warn, text);
    }
    std::string all() const {
        std::string s;
        for (const auto& l : collected->lines)
            s += l;
        return s;
    }
};

} // namespace

// A warning that comes ten times a second is written once; when its place says something else, or
// goes quiet, one line tells how often it came. Other places and other levels are not touched.
TEST(LoggingTest, ARepeatedWarningIsWrittenOnceThenCounted) {
    CollapsedLog log;
    for (int i = 0; i < 25; ++i) {
        log.warnAt(97, "connect failed: no daemon");
        log.logger.info("DIAG pass {}", i % 2); // info passes through and does not end the run
        log.now += std::chrono::milliseconds(100);
    }
    log.warnAt(12, "another place"); // a second place has a run of its own
    EXPECT_EQ(log.sink->collapsed(), 24u);
    std::string text = log.all();
    EXPECT_EQ(countOccurrences(text, "connect failed: no daemon"), 1u) << text;
    EXPECT_EQ(countOccurrences(text, "DIAG pass"), 25u);

    // The same place says something new: the run ends with its count, then the new text.
    log.warnAt(97, "connect failed: refused");
    text = log.all();
    // The repeats came at 0.1 s to 2.4 s after the first warning, and the span is given in whole
    // seconds, hence 2.
    EXPECT_NE(text.find("[info] [Site.cpp:97] (repeated 24 more times in 2 s) connect failed: no daemon"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("(repeated 24"), text.find("connect failed: refused"));

    // Quiet for more than 5 s: the next flush sums it up; the place may then warn afresh.
    log.warnAt(97, "connect failed: refused");
    log.warnAt(97, "connect failed: refused");
    // Six seconds exceed the sink's quiet time of five, but moving the clock writes nothing by
    // itself; the flush after it does.
    log.now += std::chrono::seconds(6);
    log.logger.flush();
    text = log.all();
    // The span ends at the last repeat, not at the flush: the clock stood still between the
    // warnings, so it reads 0 s and not 6.
    EXPECT_NE(text.find("(repeated 2 more times in 0 s) connect failed: refused"), std::string::npos) << text;
    log.warnAt(97, "connect failed: refused");
    // Two are written in full: the one that ended the earlier run and the one after the summary.
    // Summaries do not match, as they are at info level.
    EXPECT_EQ(countOccurrences(log.all(), "[warning] [Site.cpp:97] connect failed: refused"), 2u);
    // A single warning is never followed by a summary.
    log.now += std::chrono::seconds(6);
    log.logger.flush();
    EXPECT_EQ(log.all().find("another place)"), std::string::npos);
    // The two summaries are those for 24 and for 2 repeats; the lone warnings added none.
    EXPECT_EQ(countOccurrences(log.all(), "(repeated"), 2u);
}

// The plug-in writes its own files only; standard error only when the variable asks.
TEST(LoggingTest, ThePluginLeavesStandardErrorAloneUnlessAsked) {
    // An unset variable, an empty one and "0" mean no; the other values listed mean yes.
    struct Case {
        const char* value;
        bool standardError;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        const log::LoggingOptions o = log::pluginLoggingOptions(c.value);
        EXPECT_EQ(o.standardError, c.standardError) << (c.value ? c.value : "(unset)");
        EXPECT_TRUE(o.collapseRepeats);
    }

    kxtest::TempDir tmp;
    // Redirects before initLogging, so that a sink opened there would write into the file. Being
    // declared after tmp, it is destroyed first and lets go of the file before the folder is
    // removed.
    StderrToFile captured(tmp / "stderr.txt");
    ASSERT_TRUE(log::initLogging(tmp / "Logs", "kestrelux-plugin-1.log", log::pluginLoggingOptions(nullptr)));
    for (int i = 0; i < 10; ++i) {
        SPDLOG_WARN("Test: daemon missing");
    }
    spdlog::default_logger()->flush();
    const std::string file = kxtest::readFile(tmp / "Logs" / "kestrelux-plugin-1.log");
    // A summary line would contain the same text, so a count of one also shows that this flush did
    // not end the run.
    EXPECT_EQ(countOccurrences(file, "Test: daemon missing"), 1u) << file;
    EXPECT_EQ(captured.text().find("Test: daemon missing"), std::string::npos) << captured.text();
}
