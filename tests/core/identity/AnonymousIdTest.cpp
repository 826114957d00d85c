/*
 * Checks the identity kept in a small text file: its first line is returned if it holds one,
 * otherwise a fresh GUID is made, stored and returned. The tests go from the parsing of that line
 * through the file round trip to a generator that fails. The last one forks several processes onto
 * one missing file, where they must all end up with the same id.
 */
#include "core/identity/AnonymousId.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux;

namespace {
const std::regex kGuidForm("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
}

// Only trailing white space is cut; leading spaces belong to the id. A blank first line means no
// id, even if a later line has text.
TEST(AnonymousIdTest, FirstLineTable) {
    struct Case {
        std::string contents;
        std::string id;
    } cases[] = {
        {"abc \t\r\n", "abc"},      {"  abc\r\n", "  abc"}, {"abc", "abc"}, {"abc\nsecond\n", "abc"},
        {"\nsecond-line-id\n", ""}, {" \t\r\n", ""},        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identity::idFromFirstLine(c.contents), c.id) << "contents: [" << c.contents << "]";
    }
}

TEST(AnonymousIdTest, StoredIdIsReturnedAsIs) {
    kxtest::TempDir tmp;
    kxtest::writeFile(tmp / "id.txt", "  custom id\t\r\nignored\r\n");
    EXPECT_EQ(identity::anonymousUserIdAt(tmp / "id.txt"), "  custom id");
    // The file must stay byte for byte as it was, ignored second line included.
    EXPECT_EQ(kxtest::readFile(tmp / "id.txt"), "  custom id\t\r\nignored\r\n");
}

TEST(AnonymousIdTest, MissingOrBlankFileGetsAFreshIdThatSticks) {
    kxtest::TempDir tmp;
    // No value stands for a missing file, whose folders are missing as well.
    for (const std::optional<std::string>& initial :
         {std::optional<std::string>{}, std::optional<std::string>{"\nold\n"},
          std::optional<std::string>{"   \r\n"}}) {
        const auto file = tmp / "deep" / "folder" / "anonymous_user_id.txt";
        std::filesystem::remove_all(tmp / "deep");
        if (initial)
            kxtest::writeFile(file, *initial);

        const auto id = identity::anonymousUserIdAt(file);
        EXPECT_TRUE(std::regex_match(id, kGuidForm)) << id;
        EXPECT_EQ(kxtest::readFile(file), id + "\r\n");
        // The second call must read the stored id back instead of making another.
        EXPECT_EQ(identity::anonymousUserIdAt(file), id);
    }
}

TEST(AnonymousIdTest, GuidFormatUsesTheRecordLayout) {
    // The first three groups are stored with the low byte first, so 78 56 34 12 prints as
    // 12345678; the last eight bytes print in order.
    identity::Guid g{0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(identity::formatGuid(g), "12345678-9abc-def0-0123-456789abcdef");
    auto random = identity::randomGuid();
    ASSERT_TRUE(random);
    const auto text = identity::formatGuid(*random);
    EXPECT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, kGuidForm)) << text;
}

TEST(AnonymousIdTest, FailedGeneratorGivesEmptyIdAndBlankFile) {
    kxtest::TempDir tmp;
    const auto file = tmp / "anonymous_user_id.txt";
    EXPECT_EQ(identity::anonymousUserIdAt(file, [] { return std::optional<identity::Guid>{}; }), "");
    EXPECT_EQ(kxtest::readFile(file), "\r\n");
    // The next call treats the blank file as no identity and makes one.
    EXPECT_TRUE(std::regex_match(identity::anonymousUserIdAt(file), kGuidForm));
}

TEST(AnonymousIdTest, DefaultLocationIsTheDataFolder) {
    kxtest::IsolatedUser user;
    const auto id = identity::anonymousUserId();
    EXPECT_EQ(kxtest::readFile(user.dataDir() / "anonymous_user_id.txt"), id + "\r\n");
}

TEST(AnonymousIdTest, ProcessesStartingTogetherAgreeOnOneId) {
    kxtest::TempDir tmp;
    const auto file = tmp / "data" / "anonymous_user_id.txt";
    constexpr int kProcesses = 8;
    int pipes[kProcesses][2];
    pid_t pids[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_EQ(::pipe(pipes[i]), 0);
        pids[i] = ::fork();
        // The child leaves through _exit, so it doesn't go on to run the parent's remaining tests.
        // The parent closes its write end before the next fork, so later children don't inherit it
        // and a child that dies silently gives end of file below.
        if (pids[i] == 0) {
            const auto id = identity::anonymousUserIdAt(file);
            (void)!::write(pipes[i][1], id.data(), id.size());
            ::_exit(0);
        }
        ::close(pipes[i][1]);
    }
    std::set<std::string> ids;
    for (int i = 0; i < kProcesses; ++i) {
        char buf[64] = {};
        const auto n = ::read(pipes[i][0], buf, sizeof(buf));
        ::close(pipes[i][0]);
        int st = 0;
        ::waitpid(pids[i], &st, 0);
        // A child that wrote nothing adds an empty string, which breaks the count of one if any
        // other child returned an id.
        ids.insert(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(kxtest::readFile(file), *ids.begin() + "\r\n");
}
