// Starting a program detached: its own session, standard streams on /dev/null, none of the caller's
// other descriptors, no shell between (arguments reach it as they are), and a clear failure for a
// program that cannot be started.

#include "base/os/Launch.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace kestrelux;

TEST(Launch, TheChildRunsInItsOwnSessionWithNothingInherited) {
    kxtest::TempDir dir;
    const auto out = dir / "report";
    // A descriptor of ours without close-on-exec: the child must not get it.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    int error = -1;
    const std::string script =
        "{ echo $$; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; echo \"$1\";"
        " ls /proc/$$/fd; } > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"";
    ASSERT_TRUE(os::launchDetached("/bin/sh", {"-c", script, "sh", "a b;$(no shell)", out.string()}, &error));
    EXPECT_EQ(error, 0);
    ::close(leaked);
    ASSERT_TRUE(kxtest::waitFor([&] { return std::filesystem::exists(out); }, std::chrono::seconds(20)));

    std::istringstream lines(kxtest::readFile(out));
    std::string pid, sid, in, err, argument, fd;
    std::getline(lines, pid);
    std::getline(lines, sid);
    std::getline(lines, in);
    std::getline(lines, err);
    std::getline(lines, argument);
    EXPECT_EQ(sid, pid) << "a session leader";
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_EQ(argument, "a b;$(no shell)"); // as given, never through a shell of ours
    while (std::getline(lines, fd)) {
        EXPECT_NE(fd, std::to_string(leaked)) << "inherited descriptor";
    }
}

TEST(Launch, AProgramThatCannotStartIsAFailureWithItsError) {
    int error = 0;
    EXPECT_FALSE(os::launchDetached("/nonexistent/kestrelux-tray", {}, &error));
    EXPECT_EQ(error, ENOENT);
}
