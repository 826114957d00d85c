// The live reader on its own thread against a writer thread on the same ring, as the audio callback
// reads while the daemon's capture thread writes (in another process there). Also built with
// ThreadSanitizer: the reader's view of the ring (reads, rewinds, lease stamps) and the writer's
// pushes must meet only through the ring's atomics.

#include "core/ring/SharedAudioBuffer.h"
#include "plugin/live/ClockFollowingReader.h"
#include "tests/core/ring/RingFixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::live;

TEST(LiveReaderThreads, ReaderAndWriterThreadsShareOnlyTheRing) {
    kxtest::PrivateRing ring;
    ring::SharedAudioBuffer::setFormat(ring.view(), 48000, 2);
    const int slot = ring::SharedAudioBuffer::claimConsumerSlot(ring.view());
    ASSERT_GE(slot, 1);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};

    std::thread writer([&] {
        std::vector<float> block(480 * 2);
        uint64_t frame = 0;
        while (!stop.load()) {
            for (std::size_t f = 0; f < 480; ++f, ++frame) {
                block[2 * f] = block[2 * f + 1] =
                    static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(frame)));
            }
            ring::SharedAudioBuffer::write(ring.view(), block.data(), block.size() * 4);
            written.fetch_add(480);
            // Roughly the reader's pace; the test does not depend on it.
            std::this_thread::yield();
        }
    });

    ClockFollowingReader reader;
    reader.prepare(256, 44100);
    std::vector<float> left(256), right(256);
    float* outs[2] = {left.data(), right.data()};
    int delivered = 0;
    // At least 800 reads, and on until some of them found audio: on a busy machine the writer
    // thread may not run at all while the first few hundred reads go by.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; (i < 800 || delivered < 20) && std::chrono::steady_clock::now() < deadline; ++i) {
        if (i >= 800)
            std::this_thread::yield();
        live::ShmSlotRing view(ring.view(), static_cast<uint32_t>(slot));
        const LiveReadResult r = reader.read(view, 48000, 2, 44100, outs, 2, 256, false);
        if (r.status == kLiveAudio) {
            ++delivered;
            for (float v : left) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LE(std::abs(v), 1.0f);
            }
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_GT(delivered, 0);
    EXPECT_GT(written.load(), 0u);
    EXPECT_NE(ring::SharedAudioBuffer::leaseStampOf(ring.view(), slot), 0) << "reads keep the lease";
}
