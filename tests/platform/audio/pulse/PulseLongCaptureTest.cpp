// A few minutes of capture from a private PulseAudio server: every frame arrives once and in order,
// device positions run on without a break, and the stamps follow the positions within a few
// milliseconds. A player sends frame numbers (kx-tone-player --counter); two captures read it at
// once, one on the default sink's whole mix and one on the player's own application stream.

#include "platform/audio/pulse/PulseAudioSystem.h"
#include "tests/platform/audio/pulse/AudioProbe.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace kestrelux::audio::pulse {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;
constexpr int64_t kCounterModulus = (int64_t{1} << 24) - 1;

// Follows one capture: positions, flags, frame numbers and stamps.
struct Continuity {
    uint64_t frames = 0;
    uint64_t nextPosition = 0;
    int positionBreaks = 0;
    int discontinuities = 0;
    int stampErrors = 0;
    int64_t lastNumber = -1;
    uint64_t repeated = 0; // a frame number seen again: duplicated audio
    uint64_t skipped = 0;  // frame numbers missing without silence in between: lost audio
    uint64_t silentFrames = 0;
    std::vector<std::pair<uint64_t, int64_t>> stamps;
    Errc error = Errc::Ok;

    int64_t firstArrival = 0; // steady clock, 100 ns
    int64_t lastArrival = 0;

    void add(const CaptureBuffer& b) {
        lastArrival = os::SteadyClock::instance().now100ns();
        if (firstArrival == 0) {
            firstArrival = lastArrival;
        }
        if (b.devicePosition != nextPosition) {
            ++positionBreaks;
        }
        nextPosition = b.devicePosition + b.frames;
        discontinuities += (b.flags & bufferflag::DataDiscontinuity) ? 1 : 0;
        stampErrors += (b.flags & bufferflag::TimestampError) ? 1 : 0;
        stamps.emplace_back(b.devicePosition, b.timestamp);
        const auto* f = reinterpret_cast<const float*>(b.data);
        for (uint32_t i = 0; i < b.frames; ++i) {
            const int64_t n = std::llround(static_cast<double>(f[i * 2]) * (1 << 24));
            if (n == 0) {
                silentFrames += lastNumber >= 0 ? 1 : 0;
                continue;
            }
            if (lastNumber >= 0) {
                const int64_t expected = lastNumber % kCounterModulus + 1;
                if (n == lastNumber) {
                    ++repeated;
                } else if (n != expected) {
                    ++skipped;
                }
            }
            lastNumber = n;
        }
        frames += b.frames;
    }

    // Largest distance (100 ns) of a stamp from the straight line through all of them after `settle`
    // frames, and that line's rate error in parts per million.
    std::pair<int64_t, double> stampFit(uint64_t settle) const {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& [p, t] : stamps) {
            if (p < settle) {
                continue;
            }
            const double x = static_cast<double>(p);
            const double y = static_cast<double>(t - stamps.front().second);
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        if (n < 2) {
            return {0, 0.0};
        }
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        const double offset = (sy - slope * sx) / n;
        double worst = 0;
        for (const auto& [p, t] : stamps) {
            if (p >= settle) {
                const double y = static_cast<double>(t - stamps.front().second);
                worst = std::max(worst, std::fabs(y - (offset + slope * static_cast<double>(p))));
            }
        }
        const double nominal = 1e7 / kRate;
        return {static_cast<int64_t>(worst), (slope / nominal - 1.0) * 1e6};
    }
};

void readUntil(ICaptureStream& s, Continuity& c, const std::atomic<bool>& stop) {
    while (!stop) {
        s.waitForData(100);
        for (;;) {
            auto size = s.nextPacketSize();
            if (!size) {
                c.error = size.error();
                return;
            }
            if (size.value() == 0) {
                break;
            }
            CaptureBuffer b;
            if (const Errc e = s.getBuffer(b); e != Errc::Ok) {
                c.error = e;
                return;
            }
            c.add(b);
            if (const Errc e = s.releaseBuffer(b.frames); e != Errc::Ok) {
                c.error = e;
                return;
            }
        }
    }
}

TEST(PulseLongCaptureTest, MinutesOfCaptureKeepEveryFrameOnceWithSteadyStamps) {
    kxtest::IsolatedUser user;
    kxtest::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    auto system = PulseAudioSystem::create();
    ASSERT_TRUE(system->connected()) << system->statusMessage();

    kxtest::ChildProcess player(kxtest::tonePlayerPath(), {"--counter"});
    const auto pid = static_cast<uint32_t>(player.pid());
    ASSERT_TRUE(kxtest::waitFor([&] {
        auto s = system->sessions("sink:kx_speakers");
        return s && !s.value().empty();
    }));

    // The whole mix (everything but the silent server's tree) and the player's stream alone.
    auto mix = test::openTreeCapture(*system, static_cast<uint32_t>(server.pid()),
                                     ProcessLoopbackMode::ExcludeTargetProcessTree);
    auto app = test::openTreeCapture(*system, pid, ProcessLoopbackMode::IncludeTargetProcessTree);
    ASSERT_TRUE(mix && app);

    const char* env = std::getenv("KX_LONG_CAPTURE_SECONDS");
    const int seconds = env ? std::max(5, std::atoi(env)) : 150;
    std::atomic<bool> stop{false};
    Continuity mixSeen, appSeen;
    ASSERT_EQ(mix.value()->start(), Errc::Ok);
    ASSERT_EQ(app.value()->start(), Errc::Ok);
    std::thread a([&] { readUntil(*mix.value(), mixSeen, stop); });
    std::thread b([&] { readUntil(*app.value(), appSeen, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    a.join();
    b.join();

    const uint64_t settle = 5 * kRate;
    for (const auto* c : {&mixSeen, &appSeen}) {
        SCOPED_TRACE(c == &mixSeen ? "whole mix" : "application stream");
        const auto [worst, ppm] = c->stampFit(settle);
        std::printf("%s: %llu frames, %llu silent after the start, stamps within %.2f ms of a line "
                    "(%+.1f ppm)\n",
                    c == &mixSeen ? "mix" : "app", static_cast<unsigned long long>(c->frames),
                    static_cast<unsigned long long>(c->silentFrames), worst / 1e4, ppm);
        EXPECT_EQ(c->error, Errc::Ok);
        // As many frames as the time they took to arrive (an idle null sink may take its current
        // latency, up to 2 s, to deliver the first ones).
        const double span = static_cast<double>(c->lastArrival - c->firstArrival) / 1e7;
        EXPECT_GT(span, seconds - 3.0);
        EXPECT_NEAR(static_cast<double>(c->frames), span * kRate, 0.1 * kRate);
        EXPECT_EQ(c->positionBreaks, 0);
        EXPECT_EQ(c->discontinuities, 0);
        EXPECT_EQ(c->repeated, 0u);
        EXPECT_EQ(c->skipped, 0u);
        EXPECT_LT(worst, 50'000) << "stamps jitter by more than 5 ms";
        EXPECT_LT(std::fabs(ppm), 500.0);
    }
}

} // namespace
} // namespace kestrelux::audio::pulse
