// The usage-event spool: loading and its tolerance of foreign lines, pruning by age and size,
// dropping what was sent, and two processes sharing one file.

#include "core/telemetry/TelemetrySpool.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux;
using telemetry::TelemetrySpool;

namespace {

// The 64-bit type is needed by the sums below: 30 days are 2,592,000,000 ms, more than a 32-bit
// int holds.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

std::string object(const std::string& id) {
    // The id goes in without escaping, so it must not contain quotes or backslashes.
    return "{\"event_id\":\"" + id + "\"}";
}

std::vector<std::string> fileLines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(kxtest::readFile(p));
    std::string line;
    // getline drops the newline and adds no empty entry after the last one, so the number of lines
    // equals the number of entries in a well-formed file.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

class TelemetrySpoolTest : public ::testing::Test {
protected:
    // Must stay declared before path: members are initialised in this order, and path asks the
    // fixture for its data folder.
    kxtest::IsolatedUser user;
    std::filesystem::path path = user.dataDir() / "funnel-plugin.ndjson";
};

TEST(TelemetrySpoolLine, ParsesTheTimeLikeStrtollAndKeepsOnlyObjects) {
    struct Case {
        std::string line;
        bool ok;
        int64_t time;
    };
    // As with strtoll, leading blanks, a sign and trailing characters are accepted, so "42abc"
    // gives 42, but at least one digit is required. The part after the tab must open with { and
    // close with }, apart from a final carriage return.
    const Case cases[] = {
        {"1700000000000\t{\"a\":1}", true, 1700000000000},
        {"  42\t{}", true, 42},
        {"-5\t{}", true, -5},
        {"42abc\t{}", true, 42},
        {"1700000000000\t{\"a\":1}\r", true, 1700000000000}, // a CRLF file
        {"abc\t{}", false, 0},
        {"\t{}", false, 0},
        {"", false, 0},
        {"1700000000000 {}", false, 0}, // no tab
        {"1700000000000\t[1,2]", false, 0},
        {"1700000000000\t", false, 0},
        {"1700000000000\t{\"a\":1", false, 0},
        {"99999999999999999999\t{}", false, 0}, // out of range
    };
    for (const auto& c : cases) {
        auto e = TelemetrySpool::parseLine(c.line);
        // PrintToString shows tabs and carriage returns as escapes, which makes a failing line
        // readable.
        ASSERT_EQ(e.has_value(), c.ok) << testing::PrintToString(c.line);
        if (e) {
            EXPECT_EQ(e->timeMs, c.time) << c.line;
        }
    }
}

TEST_F(TelemetrySpoolTest, LoadsGoodLinesSkipsForeignOnesAndRewritesWithoutOldEntries) {
    // A fixed time is handed to the constructor so that the age limit can be tested to the
    // millisecond: an entry at 1,797,408,000,000 is exactly 30 days old and stays, one at
    // 1,797,407,999,999 goes.
    const int64_t now = 1'800'000'000'000;
    const std::string content = std::to_string(now - 31 * kDayMs) + "\t" + object("too-old") + "\n" +
                                std::to_string(now - 30 * kDayMs - 1) + "\t" + object("just-too-old") + "\n" +
                                "garbage line\n" + std::to_string(now - 30 * kDayMs) + "\t" +
                                object("oldest-kept") + "\n" + "\t{}\n" + std::to_string(now - 1000) +
                                "\t[1]\n" + std::to_string(now - 1000) + "\t" + object("recent") + "\r\n";
    kxtest::writeFile(path, content);
    TelemetrySpool spool(path, telemetry::kSpoolByteLimit, telemetry::kSpoolAgeLimitSeconds, now);
    EXPECT_EQ(spool.size(), 2u);
    EXPECT_EQ(spool.peek(10), (std::vector<std::string>{object("oldest-kept"), object("recent")}));
    // Once old entries force a rewrite, only parsed entries are written back, so the garbage lines
    // and the carriage return disappear as well.
    EXPECT_EQ(fileLines(path),
              (std::vector<std::string>{std::to_string(now - 30 * kDayMs) + "\t" + object("oldest-kept"),
                                        std::to_string(now - 1000) + "\t" + object("recent")}));
    // The total counts the bytes on disk, including one newline for each entry.
    EXPECT_EQ(spool.byteTotal(), fileLines(path)[0].size() + 1 + fileLines(path)[1].size() + 1);
}

TEST_F(TelemetrySpoolTest, AFileWithNothingToPruneIsLeftAsItIs) {
    const int64_t now = 1'800'000'000'000;
    // The junk line is skipped on loading but is no reason to rewrite, so the file must keep it
    // byte for byte.
    const std::string content = "junk\n" + std::to_string(now) + "\t" + object("a") + "\n";
    kxtest::writeFile(path, content);
    TelemetrySpool spool(path, telemetry::kSpoolByteLimit, telemetry::kSpoolAgeLimitSeconds, now);
    EXPECT_EQ(spool.size(), 1u);
    EXPECT_EQ(kxtest::readFile(path), content);
}

TEST_F(TelemetrySpoolTest, AppendingPastTwoMegabytesDropsTheOldestAndRewritesTheFile) {
    // This spool gets no fixed time, so the entries carry the real clock and are not old enough to
    // be pruned by age.
    const int64_t now = log::nowMillis();
    const std::string padding(1000, 'x');
    TelemetrySpool spool(path);
    std::size_t appended = 0;
    // An entry with a four-digit n takes 1032 bytes: 13 for the time, a tab, 1017 of object and a
    // newline. The loop therefore ends with at most 1100 bytes free, room for one more entry at
    // most, and the five appends below must go over the limit.
    while (spool.byteTotal() + 1100 < telemetry::kSpoolByteLimit) {
        ASSERT_TRUE(
            spool.append(now, "{\"n\":" + std::to_string(appended++) + ",\"p\":\"" + padding + "\"}"));
    }
    const std::size_t before = spool.size();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(
            spool.append(now, "{\"n\":" + std::to_string(appended++) + ",\"p\":\"" + padding + "\"}"));
    }
    EXPECT_LE(spool.byteTotal(), telemetry::kSpoolByteLimit);
    // Fewer entries than were added means that some were dropped, not merely that the total
    // happened to fit.
    EXPECT_LT(spool.size(), before + 5);
    const auto lines = fileLines(path);
    EXPECT_EQ(lines.size(), spool.size());
    EXPECT_EQ(std::filesystem::file_size(path), spool.byteTotal());
    EXPECT_NE(lines.back().find("\"n\":" + std::to_string(appended - 1) + ","), std::string::npos);
    // Memory and file must agree on which entry is the oldest; the part after the tab is what peek
    // returns.
    EXPECT_EQ(spool.peek(1)[0], lines.front().substr(lines.front().find('\t') + 1));
    EXPECT_EQ(lines.front().find("\"n\":0,"), std::string::npos) << "the oldest entry survived";
}

TEST_F(TelemetrySpoolTest, AnOverLimitAppendThatCannotRewriteReportsFailure) {
    // With a 200-byte limit, the first entry takes 56 bytes and the later ones 61 each. Two more
    // make 178, and the third would reach 239, so the loop is bound to need a rewrite.
    TelemetrySpool spool(path, 200, telemetry::kSpoolAgeLimitSeconds);
    const int64_t now = log::nowMillis();
    ASSERT_TRUE(spool.append(now, object("first-event-of-some-length")));
    // A folder where the temporary file would go makes every rewrite fail.
    std::filesystem::create_directories(path.string() + ".tmp");
    bool allOk = true;
    for (int i = 0; i < 5; ++i) {
        // The append stands left of && so that it still runs after an earlier one has failed.
        allOk = spool.append(now, object("event-" + std::to_string(i) + "-padding-padding-padding")) && allOk;
    }
    EXPECT_FALSE(allOk);
    EXPECT_NE(kxtest::readFile(path).find("first-event-of-some-length"), std::string::npos)
        << "the old file must stay as it was";
}

TEST_F(TelemetrySpoolTest, DropRemovesExactlyTheSentEventsEvenAfterAnotherWriterPruned) {
    const int64_t now = log::nowMillis();
    TelemetrySpool a(path);
    for (const char* id : {"e1", "e2", "e3", "e4"}) {
        ASSERT_TRUE(a.append(now, object(id)));
    }
    const auto batch = a.peek(2);
    ASSERT_EQ(batch, (std::vector<std::string>{object("e1"), object("e2")}));

    // Meanwhile another writer of the same file appends and sends e1 itself.
    TelemetrySpool b(path);
    ASSERT_TRUE(b.append(now, object("e5")));
    EXPECT_EQ(b.drop({object("e1")}), 1u);

    // Events are matched by their text, not by position: e1 is already gone, so removing the first
    // two entries would have lost e3 unsent.
    EXPECT_EQ(a.drop(batch), 1u) << "only e2 was still there";
    // Seeing e5, which the other spool appended, shows that drop takes in the current file and not
    // just its own list.
    EXPECT_EQ(a.peek(10), (std::vector<std::string>{object("e3"), object("e4"), object("e5")}));
    TelemetrySpool reread(path);
    EXPECT_EQ(reread.peek(10), (std::vector<std::string>{object("e3"), object("e4"), object("e5")}));
}

TEST_F(TelemetrySpoolTest, ATornLastLineDoesNotSwallowTheNextEvent) {
    const int64_t now = log::nowMillis();
    // The file ends in the middle of an object with no newline, as after a write that was cut off.
    kxtest::writeFile(path,
                      std::to_string(now) + "\t" + object("a") + "\n" + std::to_string(now) + "\t{\"to");
    TelemetrySpool spool(path);
    // The new entry has to start on a fresh line. Joined to the torn text it would form one
    // unreadable line, and b would be lost with it.
    ASSERT_TRUE(spool.append(now, object("b")));
    TelemetrySpool reread(path);
    EXPECT_EQ(reread.peek(10), (std::vector<std::string>{object("a"), object("b")}));
}

// Two processes append to one spool at once while one of them also rewrites it (dropping its
// own events): every event of the other is in the file exactly once, and so is every event of
// its own that it did not drop.
TEST_F(TelemetrySpoolTest, TwoProcessesAppendingToOneSpoolLoseNothing) {
    constexpr int kEach = 400;
    auto child = [&](char who) {
        // Each process opens its own spool after the fork, so no spool object is inherited from
        // the parent.
        TelemetrySpool spool(path);
        const int64_t now = log::nowMillis();
        for (int i = 0; i < kEach; ++i) {
            if (!spool.append(now, object(std::string(1, who) + std::to_string(i)))) {
                _exit(2);
            }
            // This holds at i = 19, 39 up to 399, which makes 20 drops of b9, b29 up to b389. Each
            // target was appended ten rounds earlier, so exactly one must be found.
            if (who == 'b' && i % 20 == 19) {
                // Drop its own event i-10: a rewrite while the other process appends.
                if (spool.drop({object("b" + std::to_string(i - 10))}) != 1) {
                    _exit(3);
                }
            }
        }
        // _exit skips destructors and exit handlers, so a child does not tear down the fixture
        // that the parent still needs. The codes 2 and 3 tell a failed append from a failed drop.
        _exit(0);
    };
    std::vector<pid_t> pids;
    for (char who : {'a', 'b'}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // This call does not return, which keeps the first child from going on to fork one of
            // its own.
            child(who);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit code, so this must hold before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::map<std::string, int> seen;
    for (const auto& line : fileLines(path)) {
        auto e = TelemetrySpool::parseLine(line);
        ASSERT_TRUE(e.has_value()) << line;
        // Counting, rather than just noting presence, lets an event written twice show up as 2.
        ++seen[e->object];
    }
    int expected = 0;
    for (char who : {'a', 'b'}) {
        for (int i = 0; i < kEach; ++i) {
            // Dropping i - 10 when i % 20 is 19 removes the events whose number leaves 9.
            const bool dropped = who == 'b' && i % 20 == 9;
            const auto it = seen.find(object(std::string(1, who) + std::to_string(i)));
            EXPECT_EQ(it == seen.end() ? 0 : it->second, dropped ? 0 : 1) << who << i;
            expected += dropped ? 0 : 1;
        }
    }
    // 400 events from a and 380 from b make 780; a higher count would mean the file holds an event
    // nobody appended.
    EXPECT_EQ(static_cast<int>(seen.size()), expected);
}

} // namespace
