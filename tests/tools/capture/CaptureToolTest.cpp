// kestrelux-capture against a real KestreluxDaemon process.

#include "core/identity/NamedObjects.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

using namespace kestrelux;

namespace {

const std::string kDaemon = std::string(KX_BIN_DIR) + "/KestreluxDaemon";
const std::string kCapture = std::string(KX_BIN_DIR) + "/kestrelux-capture";

class CaptureTool : public ::testing::Test {
protected:
    void startDaemon() {
        daemon_ = kxtest::ChildProcess::start({kDaemon});
        ASSERT_TRUE(kxtest::waitFor(
            [] {
                ipc::NamedPipeClient c;
                return c.connect() && c.ping();
            },
            std::chrono::seconds(20)))
            << "the daemon never answered";
    }
    void TearDown() override {
        if (daemon_.running()) {
            daemon_.signal(SIGTERM);
            EXPECT_EQ(daemon_.wait(std::chrono::seconds(20)), 0);
        }
    }

    kxtest::IsolatedUser user_;
    kxtest::ChildProcess daemon_;
};

} // namespace

TEST_F(CaptureTool, PingAndStatusGoThroughThePipeClient) {
    startDaemon();
    auto ping = kxtest::ChildProcess::start({kCapture, "--ping"}, true);
    EXPECT_EQ(ping.wait(), 0);
    EXPECT_EQ(ping.output(), "pong\n");
    auto status = kxtest::ChildProcess::start({kCapture, "--status"}, true);
    EXPECT_EQ(status.wait(), 0);
    EXPECT_NE(status.output().find("capturing: no\n"), std::string::npos) << status.output();
    EXPECT_NE(status.output().find("capture permission: granted\n"), std::string::npos) << status.output();
}

TEST_F(CaptureTool, WithoutADaemonItFails) {
    auto ping = kxtest::ChildProcess::start({kCapture, "--ping"}, true);
    EXPECT_EQ(ping.wait(), 1);
    auto read = kxtest::ChildProcess::start({kCapture, "--read-ring", "1"}, true);
    EXPECT_EQ(read.wait(), 1) << "no ring to read";
    for (const char* bad : {"0", "-3", "1.5", "x"}) {
        auto c = kxtest::ChildProcess::start({kCapture, "--read-ring", bad}, true);
        EXPECT_EQ(c.wait(), 2) << bad;
    }
}

TEST_F(CaptureTool, ReadRingReportsWhatArrivesThroughItsOwnSlot) {
    startDaemon();
    // No capture engine writes yet, so this test plays the writer on the daemon's plug-in ring.
    auto mapping = openSharedMemoryReader(ObjectSecurity(), kPluginRingName);
    ASSERT_TRUE(mapping.valid());
    void* view = mapping.data();
    SharedAudioBuffer::setFormat(view, 48000, 2);

    auto reader = kxtest::ChildProcess::start({kCapture, "--read-ring", "2"}, true);
    ASSERT_TRUE(kxtest::waitFor([&] { return (SharedAudioBuffer::slotMask(view) & ~1u) != 0; },
                                std::chrono::seconds(20)));
    std::vector<float> block(480 * 2);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = (i % 4 == 0) ? 0.5f : -0.25f;
    }
    uint64_t written = 0;
    while (reader.running()) { // 10 ms blocks in about real time, until the reader is done
        SharedAudioBuffer::write(view, block.data(), block.size() * sizeof(float));
        written += 480;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reader.wait(), 0);
    const std::string out = reader.output();
    EXPECT_NE(out.find("through slot 1"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(total: frames=(\d+) rate=48000 Hz channels=2 peak=0\.5000)")))
        << out;
    const uint64_t frames = std::stoull(m[1]);
    EXPECT_GT(frames, 0u);
    EXPECT_LE(frames, written);
    EXPECT_EQ(SharedAudioBuffer::slotMask(view), 1u) << "the tool gave its slot back";
}
