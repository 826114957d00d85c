// The device-ring reader against the real KestreluxDaemon on the simulated audio engine (which plays
// 440 Hz at 0.5): counting a stream wakes the daemon's capture for the virtual device, the reader
// hears the tone, and the daemon's restarts, absence and a taken ring name are survived.

#include "core/identity/NamedObjects.h"
#include "driver/DeviceRingReader.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A capture stream's timer, at real-time pace: every 10 ms it reads as many whole frames as the
// elapsed time is worth (at most 100 ms), as the stream's byte clock does, and about once a second it
// lets the reader retry a ring it has not found.
class PacedStream {
public:
    // A snapshot computed under the lock. All zeros means nothing has been taken from the ring
    // since the last forgetHeard().
    struct Heard {
        std::size_t frames = 0;
        float peak = 0;
        double frequency = 0;
    };

    ~PacedStream() { stop(); }

    // The stream is counted before its thread exists, and running_ must be true by then or loop()
    // would return at once. Finding no ring here is allowed: loop() keeps calling retryOpen().
    void start() {
        reader_.open();
        reader_.resync();
        reader_.countStream();
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        // The exchange makes a second call harmless, so a test may stop the stream itself before
        // TearDown() and the destructor do so again.
        if (!running_.exchange(false)) {
            return;
        }
        // Join before uncounting, because the loop uses the same reader until it ends.
        thread_.join();
        reader_.uncountStream();
    }

    // The last half second of audio that came from the ring.
    Heard lastHalfSecond() const {
        std::lock_guard lock(mutex_);
        Heard h;
        h.frames = left_.size();
        int crossings = 0;
        // Peak covers both channels, frequency only the left. A crossing is a step from zero or
        // below to above zero, so each cycle counts once: 220 crossings in 24000 frames give 220 *
        // 48000 / 24000 = 440 Hz.
        for (std::size_t i = 0; i < left_.size(); ++i) {
            h.peak = std::max({h.peak, std::fabs(left_[i]), std::fabs(right_[i])});
            if (i > 0 && left_[i - 1] <= 0 && left_[i] > 0) {
                ++crossings;
            }
        }
        h.frequency = h.frames > 0 ? crossings * 48000.0 / static_cast<double>(h.frames) : 0;
        return h;
    }
    bool hearsTheTone() const {
        const Heard h = lastHalfSecond();
        // A full window is required first. A peak of 0.5 is -6.02 dB, so the sum is near 0, and
        // half a dB either way admits about 0.47 to 0.53. The 1e-9 floor keeps the logarithm
        // finite on silence. One crossing is worth 2 Hz here, so 218 to 222 crossings pass.
        return h.frames >= kWindow && std::fabs(20 * std::log10(std::max(h.peak, 1e-9f)) + 6.02) < 0.5 &&
               std::fabs(h.frequency - 440) < 6;
    }
    // When the reader last took audio from the ring, and when it last read without any.
    Clock::time_point lastAudio() const { return Clock::time_point(Clock::duration(lastAudio_.load())); }
    Clock::time_point lastSilence() const { return Clock::time_point(Clock::duration(lastSilence_.load())); }
    void forgetHeard() {
        std::lock_guard lock(mutex_);
        left_.clear();
        right_.clear();
    }
    DeviceRingReader& reader() { return reader_; }

private:
    static constexpr std::size_t kWindow = 24000;

    void loop() {
        std::vector<uint8_t> buffer(38400);
        auto last = Clock::now();
        auto nextRetry = last + 1s;
        uint64_t remainder = 0;
        while (running_) {
            std::this_thread::sleep_for(10ms);
            const auto now = Clock::now();
            const uint64_t elapsed100ns = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() / 100);
            last = now;
            // 384000 is bytes per second: 48000 frames of two 4-byte floats. With time in 100 ns
            // units, 10 ms is 100000 * 384000 / 10000000 = 3840 bytes, or 480 frames. The
            // remainder carries the fraction of a byte into the next pass.
            const uint64_t x = elapsed100ns * 384000 + remainder;
            remainder = x % 10'000'000;
            // The cap equals the buffer size, so a late wake-up cannot make the read overrun it.
            // Dividing and multiplying by 8 keeps whole stereo frames.
            uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(x / 10'000'000, 38400)) / 8 * 8;
            if (bytes == 0) {
                continue;
            }
            // Each read stamps just one of the two times, with the moment taken before the read,
            // so comparing them tells which kind of read came last.
            const uint32_t n = reader_.read(buffer.data(), bytes);
            (n > 0 ? lastAudio_ : lastSilence_).store(now.time_since_epoch().count());
            if (n > 0) {
                std::lock_guard lock(mutex_);
                for (uint32_t off = 0; off + 8 <= n; off += 8) {
                    float l, r;
                    std::memcpy(&l, buffer.data() + off, 4);
                    std::memcpy(&r, buffer.data() + off + 4, 4);
                    left_.push_back(l);
                    right_.push_back(r);
                }
                // Both channels are trimmed together; lastHalfSecond() indexes right_ by the size
                // of left_.
                while (left_.size() > kWindow) {
                    left_.pop_front();
                    right_.pop_front();
                }
            }
            if (now >= nextRetry) {
                reader_.retryOpen();
                nextRetry = now + 1s;
            }
        }
    }

    DeviceRingReader reader_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::deque<float> left_, right_;
    // Clock ticks held in atomics, so the test thread can read them without the mutex; 0 until the
    // first such read.
    std::atomic<Clock::rep> lastAudio_{0};
    std::atomic<Clock::rep> lastSilence_{0};
};

class DriverDaemon : public ::testing::Test {
protected:
    void SetUp() override { system.setSections(&sections); }
    // The stream goes first, so it is uncounted while the daemon may still be running. The daemon
    // is null if the test never started one.
    void TearDown() override {
        stream.stop();
        if (daemon && daemon->running()) {
            daemon->signal(SIGTERM);
            daemon->waitExit(10s);
        }
    }

    std::filesystem::path logFile() const { return user.dataDir() / "Logs" / "kestrelux-daemon.log"; }
    int logCount(const std::string& text) const {
        const std::string log = kxtest::readFile(logFile());
        int n = 0;
        for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) {
            ++n;
        }
        return n;
    }
    bool logReaches(const std::string& text, int count = 1) {
        return kxtest::waitFor([&] { return logCount(text) >= count; }, 20s);
    }
    void startDaemon() {
        daemon = std::make_unique<kxtest::ChildProcess>(
            kxtest::binPath("KestreluxDaemon"), std::vector<std::string>{},
            std::map<std::string, std::string>{{"KESTRELUX_AUDIO", "sim"}});
        // The log outlives a restart, so the nth start waits for the nth such line; otherwise the
        // first daemon's line would satisfy the wait at once.
        ASSERT_TRUE(logReaches("IPC listening on", ++daemonStarts)) << kxtest::readFile(logFile());
    }
    bool hearsTheTone() {
        // Dropping the earlier audio means success needs 24000 new frames, not a tone left over
        // from before.
        stream.forgetHeard();
        return kxtest::waitFor([&] { return stream.hearsTheTone(); }, 20s);
    }
    std::string heard() {
        const auto h = stream.lastHalfSecond();
        return "frames " + std::to_string(h.frames) + ", peak " + std::to_string(h.peak) + ", " +
               std::to_string(h.frequency) + " Hz";
    }

    kxtest::IsolatedUser user;
    System system; // the real interrupt clock
    RuntimeSectionProvider sections{user.runtimeDir()};
    std::unique_ptr<kxtest::ChildProcess> daemon;
    int daemonStarts = 0;
    // Declared last so it is destroyed first: its thread is joined before the sections and system
    // go away.
    PacedStream stream;
};

TEST_F(DriverDaemon, CountingAStreamWakesTheDaemonAndTheReaderHearsTheToneUncountingPutsItToSleep) {
    startDaemon();
    stream.start();
    ASSERT_TRUE(stream.reader().mapped());
    EXPECT_FALSE(stream.reader().onPluginRing());
    EXPECT_TRUE(logReaches("Kernel consumer wake: capture started")) << kxtest::readFile(logFile());
    EXPECT_TRUE(hearsTheTone()) << heard();
    // Stopped here rather than in TearDown(), since uncounting is what should produce the sleep
    // line.
    stream.stop();
    EXPECT_TRUE(logReaches("Kernel consumer sleep: capture stopped")) << kxtest::readFile(logFile());
}

TEST_F(DriverDaemon, AReaderStartedBeforeTheDaemonHearsTheToneOnceItIsUp) {
    stream.start();
    EXPECT_FALSE(stream.reader().mapped());
    startDaemon();
    // Nothing calls start() again; the loop's retry, about once a second, has to find the ring and
    // count the stream.
    EXPECT_TRUE(kxtest::waitFor([&] { return stream.reader().counted(); }, 20s));
    EXPECT_TRUE(logReaches("Kernel consumer wake: capture started")) << kxtest::readFile(logFile());
    EXPECT_TRUE(hearsTheTone()) << heard();
}

TEST_F(DriverDaemon, WithTheDeviceRingNameTakenByAFolderTheReaderFallsBackToThePluginRing) {
    // The folder must exist before the daemon starts, so that it already occupies the path when
    // the daemon tries to create its ring.
    std::filesystem::create_directories(
        identity::namedObjectPath(user.runtimeDir(), identity::kDeviceRingName));
    startDaemon();
    EXPECT_TRUE(logReaches("Device ring could not be created")) << kxtest::readFile(logFile());
    stream.start();
    ASSERT_TRUE(stream.reader().mapped());
    EXPECT_TRUE(stream.reader().onPluginRing());
    EXPECT_TRUE(logReaches("Kernel consumer wake: capture started")) << kxtest::readFile(logFile());
    EXPECT_TRUE(hearsTheTone()) << heard();
}

TEST_F(DriverDaemon, AfterTheDaemonIsKilledTheReaderIsSilentAndARestartedDaemonWakesForTheSameStream) {
    startDaemon();
    stream.start();
    ASSERT_TRUE(logReaches("Kernel consumer wake: capture started"));
    ASSERT_TRUE(hearsTheTone()) << heard();

    const auto killed = Clock::now();
    // SIGKILL cannot be handled, so the daemon gets no chance to clean up and the stream remains
    // counted.
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->waitExit(10s).has_value());
    EXPECT_TRUE(kxtest::waitFor(
        [&] { return stream.lastSilence() > killed && stream.lastSilence() > stream.lastAudio(); }, 3s))
        << "still reading audio after the daemon died";
    // About ten more passes of the loop, to show that the silence lasts and was not a single empty
    // read.
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(stream.lastAudio(), stream.lastSilence());

    startDaemon();
    EXPECT_TRUE(logReaches("Device ring reopened (outlived the previous daemon; 1 stream(s) open)"))
        << kxtest::readFile(logFile());
    // Two are needed because the killed daemon's wake line is still in the log.
    EXPECT_TRUE(logReaches("Kernel consumer wake: capture started", 2)) << kxtest::readFile(logFile());
    EXPECT_TRUE(stream.reader().counted());
    EXPECT_TRUE(hearsTheTone()) << heard();
}

} // namespace
