#include "base/os/ProcessLiveness.h"

#include "base/os/Env.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrelux::os {
namespace {

TEST(ProcessLiveness, RunningEndedAndNeverThere) {
    EXPECT_EQ(processLiveness(currentProcessId()), ProcessLiveness::Running);
    EXPECT_EQ(processLiveness(0), ProcessLiveness::NotRunning);
    EXPECT_EQ(processLiveness(0xFFFFFFFFu), ProcessLiveness::NotRunning) << "never a process group to kill()";

    // A child that has ended but is not collected yet is a zombie: it no longer runs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    const auto pid = static_cast<uint32_t>(child);
    EXPECT_TRUE(kxtest::waitFor([&] { return processLiveness(pid) == ProcessLiveness::NotRunning; }));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(processLiveness(pid), ProcessLiveness::NotRunning);
}

TEST(ProcessLiveness, AStatLineWithParenthesesInTheNameIsReadFromItsLastParenthesis) {
    // A fake /proc whose entry for this process says zombie, with a name that tries to mislead.
    kxtest::TempDir proc;
    const auto self = std::to_string(currentProcessId());
    std::filesystem::create_directories(proc / self);
    kxtest::writeFile(proc / self / "stat", self + " (evil) R (name) Z 1 2 3\n");
    EXPECT_EQ(processLiveness(currentProcessId(), proc.path()), ProcessLiveness::NotRunning);
    kxtest::writeFile(proc / self / "stat", self + " (a) Z) S 1 2 3\n");
    EXPECT_EQ(processLiveness(currentProcessId(), proc.path()), ProcessLiveness::Running);
}

} // namespace
} // namespace kestrelux::os
