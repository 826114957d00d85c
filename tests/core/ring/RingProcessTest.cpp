// A writer process and a reader process on the real mapped ring file, created here as the daemon
// creates it.

#include "core/identity/NamedObjects.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <vector>

using namespace kestrelux;

TEST(RingProcesses, ReaderProcessGetsTheWriterProcessStreamInOrderOrACountedGap) {
    kxtest::IsolatedUser user;
    auto ring = ring::openSharedMemory(identity::ObjectSecurity(), identity::kPluginRingName);
    ASSERT_TRUE(ring.ok()) << ring.message;
    const std::string total = std::to_string(16u << 20); // about twenty rings

    const auto report = user.root() / "reader-report";
    kxtest::ChildProcess reader(KX_RING_HELPER, {"read", total, report.string()});
    // The reader claims its slot before the first byte is written.
    ASSERT_TRUE(kxtest::waitFor([&] { return ring::SharedAudioBuffer::slotMask(ring.view()) != 1u; },
                                std::chrono::seconds(30)));
    kxtest::ChildProcess writer(KX_RING_HELPER, {"write", total});

    EXPECT_EQ(writer.waitExit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(reader.waitExit(std::chrono::seconds(60)), 0);
    std::istringstream out(kxtest::readFile(report));
    std::string word;
    long long read = -1, gap = -1, skipped = -1, first = -1;
    out >> word >> read >> word >> gap >> word >> skipped >> word >> first;
    ASSERT_EQ(word, "first") << out.str();
    // Gaps count from the first read; anything the writer pushed past before it is not a gap.
    EXPECT_GE(first, 0);
    EXPECT_EQ(gap, skipped) << "every lost byte was counted";
    EXPECT_EQ(read + gap, std::stoll(total) - first) << "every byte was read or counted as lost";
    EXPECT_GT(read, 0);
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(ring.view()), std::stoull(total));
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(ring.view()), 1u) << "the reader gave its slot back";
}

// The daemon's write wakes a reader asleep in another process (the driver host, the tray), through
// the mapping they share; the reader's time-out is far longer than the test.
TEST(RingProcesses, AWriteWakesAReaderAsleepInAnotherProcess) {
    kxtest::IsolatedUser user;
    auto ring = ring::openSharedMemory(identity::ObjectSecurity(), identity::kPluginRingName);
    ASSERT_TRUE(ring.ok()) << ring.message;
    const auto report = user.root() / "wait-report";
    kxtest::ChildProcess sleeper(KX_RING_HELPER, {"wait", "600000", report.string()});
    // Written once the sleeper sleeps in the kernel (its current system call is the futex), so the
    // wake is what ends its sleep.
    const auto asleep = [&] {
        std::ifstream f("/proc/" + std::to_string(sleeper.pid()) + "/syscall");
        long number = -1;
        return (f >> number) && number == SYS_futex;
    };
    ASSERT_TRUE(
        kxtest::waitFor([&] { return ring::SharedAudioBuffer::sleepers(ring.view()) == 1u && asleep(); },
                        std::chrono::seconds(30)));
    std::vector<float> tenMs(960, 0.25f);
    ASSERT_TRUE(ring::SharedAudioBuffer::write(ring.view(), tenMs.data(), tenMs.size() * sizeof(float)));
    EXPECT_EQ(sleeper.waitExit(std::chrono::seconds(30)), 0) << "the sleeper was not woken";
    EXPECT_EQ(kxtest::readFile(report), "woken 3840\n");
    EXPECT_EQ(ring::SharedAudioBuffer::sleepers(ring.view()), 0u);
}
