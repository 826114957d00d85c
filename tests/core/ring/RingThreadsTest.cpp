// One writer thread and two reader threads on one ring, as the daemon's capture thread and two
// readers (a plug-in's audio callback, the tray's recorder) run it. Also built with ThreadSanitizer.

#include "core/ring/ShmSlotRing.h"
#include "tests/core/ring/RingFixture.h"
#include "tests/core/ring/SequenceCheck.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace kestrelux;

TEST(RingThreads, ReadersGetTheWrittenStreamInOrderOrACountedGap) {
    kxtest::PrivateRing ring;
    void* view = ring.view();
    constexpr uint64_t kTotalBytes = 8ull << 20; // about ten rings

    std::atomic<bool> writerDone{false};
    std::atomic<bool> slowReaderReady{false};
    std::atomic<bool> slowReaderStarted{false};

    struct Result {
        kxtest::SequenceCheck check;
        int64_t skipped = 0;
        int slot = -1;
    };
    Result fast, slow;

    // A reader that keeps up: large reads, no pauses.
    auto fastReader = [&](std::unique_ptr<ring::ShmSlotRing> reader) {
        fast.slot = reader->slot();
        std::vector<uint32_t> buf(16384);
        for (;;) {
            const bool done = writerDone.load();
            const std::size_t n = reader->read(buf.data(), buf.size() * 4);
            if (!fast.check.feed(buf.data(), n / 4)) {
                break;
            }
            if (n == 0 && done && reader->available() == 0) {
                break;
            }
        }
        fast.skipped = reader->skippedBytes();
    };
    // A reader that stalls: it reads the first block, sleeps until the writer has run two rings past
    // it (so it must be pushed), then reads in small pieces.
    auto slowReader = [&](std::unique_ptr<ring::ShmSlotRing> reader) {
        slow.slot = reader->slot();
        std::vector<uint32_t> buf(256);
        slowReaderReady.store(true);
        std::size_t n = 0;
        while ((n = reader->read(buf.data(), buf.size() * 4)) == 0) {
            std::this_thread::yield();
        }
        slow.check.feed(buf.data(), n / 4);
        slowReaderStarted.store(true);
        while (ring::SharedAudioBuffer::writePosition(view) <
                   static_cast<uint64_t>(slow.check.nextPosition) + 3 * ring::kRingDataSize &&
               !writerDone.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (;;) {
            const bool done = writerDone.load();
            n = reader->read(buf.data(), buf.size() * 4);
            if (!slow.check.feed(buf.data(), n / 4)) {
                break;
            }
            if (n == 0 && done && reader->available() == 0) {
                break;
            }
            if (!done) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        slow.skipped = reader->skippedBytes();
    };

    auto readerA = ring::ShmSlotRing::claim(view);
    auto readerB = ring::ShmSlotRing::claim(view);
    ASSERT_TRUE(readerA && readerB);
    std::thread a(fastReader, std::move(readerA));
    std::thread b(slowReader, std::move(readerB));

    std::thread writer([&] {
        while (!slowReaderReady.load()) {
            std::this_thread::yield();
        }
        std::vector<uint32_t> block(1200);
        uint64_t pos = 0;
        for (uint64_t i = 0; pos < kTotalBytes; ++i) {
            const std::size_t bytes = 4 * (1 + (i * 37) % 1200); // 4 .. 4800 bytes
            kxtest::fillSequence(block.data(), pos, bytes);
            ring::SharedAudioBuffer::write(view, block.data(), bytes);
            pos += bytes;
            while (i == 0 && !slowReaderStarted.load()) {
                std::this_thread::yield(); // the slow reader's first read sets where its gaps count from
            }
        }
        writerDone.store(true);
    });
    writer.join();
    a.join();
    b.join();

    const auto end = static_cast<int64_t>(ring::SharedAudioBuffer::writePosition(view));
    for (const auto* r : {&fast, &slow}) {
        SCOPED_TRACE(r == &fast ? "fast reader" : "slow reader");
        EXPECT_EQ(r->check.error, "");
        EXPECT_GT(r->check.bytesRead, 0);
        EXPECT_EQ(r->check.gapBytes, r->skipped) << "every lost byte is counted, and nothing else";
        EXPECT_EQ(r->check.nextPosition, end) << "drained to the writer's position";
        EXPECT_EQ(r->check.bytesRead + r->check.gapBytes, end - r->check.firstPosition);
    }
    EXPECT_NE(fast.slot, slow.slot);
    EXPECT_GT(slow.check.gapBytes, 0) << "the stalled reader was pushed forward";
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(view), 1u) << "both slots were given back";
}
