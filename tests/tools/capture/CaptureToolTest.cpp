// kestrelux-capture against a real KestreluxDaemon process.

#include "core/identity/NamedObjects.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <thread>

using namespace kestrelux;

namespace {

const std::string kDaemon = kxtest::binPath("KestreluxDaemon");
const std::string kCapture = kxtest::binPath("kestrelux-capture");

class CaptureTool : public ::testing::Test {
protected:
    // kestrelux-capture with `args`, its standard output going to a file of the test's tree.
    std::unique_ptr<kxtest::ChildProcess> startCapture(const std::vector<std::string>& args) {
        output_ = user_.root() / ("capture-" + std::to_string(++runs_) + ".out");
        std::vector<std::string> shellArgs{"-c", "exec \"$@\" > \"$0\"", output_.string(), kCapture};
        shellArgs.insert(shellArgs.end(), args.begin(), args.end());
        return std::make_unique<kxtest::ChildProcess>("/bin/sh", shellArgs);
    }
    struct Run {
        std::optional<int> exitCode;
        std::string output;
    };
    Run runCapture(const std::vector<std::string>& args) {
        auto p = startCapture(args);
        const auto code = p->waitExit(std::chrono::seconds(30));
        return {code, kxtest::readFile(output_)};
    }
    std::string lastOutput() const { return kxtest::readFile(output_); }

    void startDaemon() {
        daemon_ = std::make_unique<kxtest::ChildProcess>(kDaemon);
        ASSERT_TRUE(kxtest::waitFor(
            [] {
                ipc::NamedPipeClient c;
                return c.connect() && c.ping();
            },
            std::chrono::seconds(20)))
            << "the daemon never answered";
    }
    void TearDown() override {
        if (daemon_ && daemon_->running()) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->waitExit(std::chrono::seconds(20)), 0);
        }
    }

    kxtest::IsolatedUser user_;
    std::unique_ptr<kxtest::ChildProcess> daemon_;
    std::filesystem::path output_;
    int runs_ = 0;
};

} // namespace

TEST_F(CaptureTool, PingAndStatusGoThroughThePipeClient) {
    startDaemon();
    const auto ping = runCapture({"--ping"});
    EXPECT_EQ(ping.exitCode, 0);
    EXPECT_EQ(ping.output, "pong\n");
    const auto status = runCapture({"--status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_NE(status.output.find("capturing: no\n"), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("capture permission: granted\n"), std::string::npos) << status.output;
}

TEST_F(CaptureTool, WithoutADaemonItFails) {
    EXPECT_EQ(runCapture({"--ping"}).exitCode, 1);
    EXPECT_EQ(runCapture({"--read-ring", "1"}).exitCode, 1) << "no ring to read";
    for (const char* bad : {"0", "-3", "1.5", "x"}) {
        EXPECT_EQ(runCapture({"--read-ring", bad}).exitCode, 2) << bad;
    }
}

TEST_F(CaptureTool, ReadRingReportsWhatArrivesThroughItsOwnSlot) {
    startDaemon();
    // No capture engine writes yet, so this test plays the writer on the daemon's plug-in ring.
    auto mapping = openSharedMemoryReader(ObjectSecurity(), kPluginRingName);
    ASSERT_TRUE(mapping.valid());
    void* view = mapping.data();
    SharedAudioBuffer::setFormat(view, 48000, 2);

    auto reader = startCapture({"--read-ring", "2"});
    ASSERT_TRUE(kxtest::waitFor([&] { return (SharedAudioBuffer::slotMask(view) & ~1u) != 0; },
                                std::chrono::seconds(20)));
    std::vector<float> block(480 * 2);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = (i % 4 == 0) ? 0.5f : -0.25f;
    }
    uint64_t written = 0;
    while (reader->running()) { // 10 ms blocks in about real time, until the reader is done
        SharedAudioBuffer::write(view, block.data(), block.size() * sizeof(float));
        written += 480;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reader->waitExit(std::chrono::seconds(30)), 0);
    const std::string out = lastOutput();
    EXPECT_NE(out.find("through slot 1"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(total: frames=(\d+) rate=48000 Hz channels=2 peak=0\.5000)")))
        << out;
    const uint64_t frames = std::stoull(m[1]);
    EXPECT_GT(frames, 0u);
    EXPECT_LE(frames, written);
    EXPECT_EQ(SharedAudioBuffer::slotMask(view), 1u) << "the tool gave its slot back";
}
