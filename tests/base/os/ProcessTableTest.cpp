#include "base/os/ProcessTable.h"

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestrelux::os;

namespace {

// A fake /proc entry: its stat line, optionally an exe link and a command line.
void addProcess(const kxtest::TempDir& root, const std::string& pid, const std::string& stat,
                const std::string& exeTarget = "", const std::string& cmdline = "") {
    const auto dir = root / pid;
    std::filesystem::create_directories(dir);
    kxtest::writeFile(dir / "stat", stat);
    if (!exeTarget.empty()) {
        std::filesystem::create_symlink(exeTarget, dir / "exe");
    }
    if (!cmdline.empty()) {
        kxtest::writeFile(dir / "cmdline", cmdline);
    }
}

const ProcessEntry* find(const std::vector<ProcessEntry>& all, uint32_t pid) {
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.pid == pid; });
    return it == all.end() ? nullptr : &*it;
}

} // namespace

TEST(ProcessTableTest, ReadsNamesAndParentsDefensively) {
    kxtest::TempDir proc;
    addProcess(proc, "100", "100 (bash) S 1 100 100 0 -1", "/usr/bin/bash");
    // A name with spaces and parentheses, and no readable exe: the kernel's name is used.
    addProcess(proc, "200", "200 (my (odd) name) S 100 200 200", "");
    // A replaced executable keeps its file name.
    addProcess(proc, "300", "300 (player) S 100 1 1", "/opt/player/player (deleted)");
    // A Windows program under Wine is known by its own executable's name.
    addProcess(proc, "400", "400 (wine64-preloade) S 1 1 1", "/usr/lib/wine/wine64-preloader",
               std::string("C:\\Program Files\\Steinberg\\Cubase13.exe") + '\0' + "--arg" + '\0');
    // Wine running something that is not an .exe keeps the loader's name.
    addProcess(proc, "410", "410 (wine) S 1 1 1", "/usr/bin/wine", std::string("winecfg\0", 8));
    // Malformed entries are skipped.
    addProcess(proc, "500", "garbage");
    addProcess(proc, "501", "502 (liar) S 1 1 1");       // pid does not match its folder
    addProcess(proc, "503", "503 (x) S notanumber 1 1"); // bad parent
    addProcess(proc, "504", "504 (x)");                  // truncated
    std::filesystem::create_directories(proc / "self");  // not a process folder
    std::filesystem::create_directories(proc / "0");

    const auto all = listProcesses(proc.path());
    EXPECT_EQ(all.size(), 5u);
    ASSERT_TRUE(find(all, 100));
    EXPECT_EQ(find(all, 100)->exeName, "bash");
    EXPECT_EQ(find(all, 100)->parentPid, 1u);
    ASSERT_TRUE(find(all, 200));
    EXPECT_EQ(find(all, 200)->exeName, "my (odd) name");
    EXPECT_EQ(find(all, 200)->parentPid, 100u);
    ASSERT_TRUE(find(all, 300));
    EXPECT_EQ(find(all, 300)->exeName, "player");
    EXPECT_EQ(processImagePath(300, proc.path()), "/opt/player/player");
    ASSERT_TRUE(find(all, 400));
    EXPECT_EQ(find(all, 400)->exeName, "Cubase13.exe");
    ASSERT_TRUE(find(all, 410));
    EXPECT_EQ(find(all, 410)->exeName, "wine");
    EXPECT_FALSE(find(all, 501));
    EXPECT_FALSE(find(all, 503));

    EXPECT_EQ(readProcess(999, proc.path()).pid, 0u) << "a vanished process reads as none";
    EXPECT_EQ(processImagePath(0, proc.path()), "");
}

TEST(ProcessTableTest, SeesThisProcessInTheRealTable) {
    const auto all = listProcesses();
    const auto* self = find(all, static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parentPid, static_cast<uint32_t>(::getppid()));
    const std::string image = processImagePath(self->pid);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(std::filesystem::path(image).filename().string(), self->exeName);
}
