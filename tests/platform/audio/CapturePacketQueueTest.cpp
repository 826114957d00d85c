/*
 * Drives a CapturePacketQueue through its public calls, with a second thread only where a wait has
 * to be woken. Packets go in through push together with a delivery time; getBuffer lends the front
 * one to the reader and releaseBuffer ends the loan, and none of the reads work before open. The
 * tests pin down order, refusal of calls out of turn, dropping at capacity, reuse of released
 * storage, lasting failure, the wake-up signal and the activity time. Each test builds its own
 * queue, so no state passes between them.
 */
#include "platform/audio/CapturePacketQueue.h"

#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace kestrelux::audio {
namespace {

using Packet = CapturePacketQueue::Packet;

// A packet of `frames` stereo 16-bit frames whose bytes all say `tag`.
Packet packetOf(uint32_t frames, uint64_t position, uint8_t tag = 0) {
    Packet p;
    // Widened to size_t before the multiplication, so that a large frame count cannot wrap in 32
    // bits; 480 frames give 1920 bytes.
    p.bytes.assign(size_t{frames} * 4, tag);
    p.frames = frames;
    p.position = position;
    // Tied to the position so that a test can tell whose stamp it reads: position 480 carries
    // stamp 4800.
    p.stamp = static_cast<int64_t>(position) * 10;
    return p;
}

// Takes the front packet and releases it; its position, or nothing when the queue is empty.
std::optional<uint64_t> takeOne(CapturePacketQueue& q, uint32_t* flags = nullptr) {
    CaptureBuffer b;
    EXPECT_EQ(q.getBuffer(b), Errc::Ok);
    // An empty queue answers Ok with zero frames, so the frame count marks the end, not the error
    // code. Nothing is held then, and the caller's flags stay as they were.
    if (b.frames == 0) {
        return std::nullopt;
    }
    if (flags) {
        *flags = b.flags;
    }
    // The whole packet has to go back, or the next getBuffer would be refused as out of order.
    EXPECT_EQ(q.releaseBuffer(b.frames), Errc::Ok);
    return b.devicePosition;
}

TEST(CapturePacketQueue, HandsOutPacketsInOrderWithTheirDetails) {
    CapturePacketQueue q;
    q.open(48000);
    Packet first = packetOf(480, 0, 0x11);
    first.flags = bufferflag::TimestampError;
    q.push(std::move(first), 1000);
    q.push(packetOf(240, 480, 0x22), 2000);

    ASSERT_EQ(q.nextPacketSize().value(), 480u);
    CaptureBuffer b;
    ASSERT_EQ(q.getBuffer(b), Errc::Ok);
    EXPECT_EQ(b.frames, 480u);
    EXPECT_EQ(b.flags, bufferflag::TimestampError);
    EXPECT_EQ(b.devicePosition, 0u);
    // The packet's own stamp comes out, 0 here, not the 1000 that was given to push.
    EXPECT_EQ(b.timestamp, 0);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.data[0], 0x11);
    EXPECT_EQ(b.data[480 * 4 - 1], 0x11);
    // Releasing nothing keeps the packet for the next read.
    ASSERT_EQ(q.releaseBuffer(0), Errc::Ok);
    ASSERT_EQ(q.getBuffer(b), Errc::Ok);
    EXPECT_EQ(b.devicePosition, 0u);
    ASSERT_EQ(q.releaseBuffer(480), Errc::Ok);

    ASSERT_EQ(q.nextPacketSize().value(), 240u);
    ASSERT_EQ(q.getBuffer(b), Errc::Ok);
    EXPECT_EQ(b.devicePosition, 480u);
    EXPECT_EQ(b.timestamp, 4800);
    EXPECT_EQ(b.flags, 0u);
    EXPECT_EQ(b.data[0], 0x22);
    ASSERT_EQ(q.releaseBuffer(240), Errc::Ok);

    EXPECT_EQ(q.nextPacketSize().value(), 0u);
    // The buffer still holds the second packet's values here, so the checks below also show that
    // an empty read clears the frame count and the pointer.
    ASSERT_EQ(q.getBuffer(b), Errc::Ok);
    EXPECT_EQ(b.frames, 0u);
    EXPECT_EQ(b.data, nullptr);
}

TEST(CapturePacketQueue, ReadsOutOfTurnAreRefusedAndChangeNothing) {
    CapturePacketQueue q;
    CaptureBuffer b;
    // Before open even releasing zero frames is an error, although the same call is accepted
    // straight after it.
    EXPECT_EQ(q.nextPacketSize().error(), Errc::NotInitialized);
    EXPECT_EQ(q.getBuffer(b), Errc::NotInitialized);
    EXPECT_EQ(q.releaseBuffer(0), Errc::NotInitialized);

    q.open(48000);
    EXPECT_EQ(q.releaseBuffer(0), Errc::Ok);          // nothing held, nothing released
    EXPECT_EQ(q.releaseBuffer(10), Errc::OutOfOrder); // nothing held
    q.push(packetOf(480, 0), 1);
    q.push(packetOf(480, 480), 2);
    ASSERT_EQ(q.getBuffer(b), Errc::Ok);
    CaptureBuffer again;
    EXPECT_EQ(q.getBuffer(again), Errc::OutOfOrder);
    EXPECT_EQ(q.releaseBuffer(100), Errc::InvalidArgument); // a part of a packet
    // The size can be asked while a packet is held, and it is still that of the held packet.
    EXPECT_EQ(q.nextPacketSize().value(), 480u);
    // The held packet is still the front one, whole.
    ASSERT_EQ(q.releaseBuffer(480), Errc::Ok);
    EXPECT_EQ(takeOne(q), std::optional<uint64_t>(480));
    EXPECT_EQ(takeOne(q), std::nullopt);
}

TEST(CapturePacketQueue, BeyondItsCapacityTheOldestGoAndTheNextSaysSo) {
    struct Case {
        const char* what;
        // Counted in frames, not packets: 300 holds three packets, so a fourth push drops position
        // 0. With 250 only two fit, and six pushes leave 400 and 500.
        uint64_t capacity;
        uint32_t pushes; // packets of 100 frames, one after another
        bool holdFirst;  // the reader holds the first packet meanwhile
        std::vector<uint64_t> positions;
        // The mark belongs on the first packet after the gap; the packets behind it follow on
        // without a break and stay unmarked.
        std::vector<bool> discontinuous;
    };
    const Case cases[] = {
        {"within the capacity nothing goes", 300, 3, false, {0, 100, 200}, {false, false, false}},
        {"one past it the oldest goes", 300, 4, false, {100, 200, 300}, {true, false, false}},
        {"far past it only the newest stay", 250, 6, false, {400, 500}, {true, false}},
        {"a held packet stays, and so does what follows it",
         200,
         4,
         true,
         {0, 100, 200, 300},
         {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CapturePacketQueue q;
        q.open(c.capacity);
        CaptureBuffer held;
        for (uint32_t i = 0; i < c.pushes; ++i) {
            q.push(packetOf(100, i * 100u), i + 1);
            // Taken right after the first push, before the third one exceeds the capacity of 200.
            // All four packets then survive, 400 frames in total, because dropping one behind the
            // held packet would tear a gap into the audio that follows it.
            if (i == 0 && c.holdFirst) {
                ASSERT_EQ(q.getBuffer(held), Errc::Ok);
            }
        }
        if (c.holdFirst) {
            EXPECT_EQ(held.devicePosition, 0u);
            EXPECT_EQ(held.data[0], 0); // the bytes it points at stay while it is held
            ASSERT_EQ(q.releaseBuffer(held.frames), Errc::Ok);
        }
        std::vector<uint64_t> positions;
        std::vector<bool> discontinuous;
        if (c.holdFirst) {
            // This packet was released above, so takeOne cannot return it; it is entered by hand
            // to complete the list.
            positions.push_back(0);
            discontinuous.push_back((held.flags & bufferflag::DataDiscontinuity) != 0);
        }
        uint32_t flags = 0;
        while (const auto pos = takeOne(q, &flags)) {
            positions.push_back(*pos);
            discontinuous.push_back((flags & bufferflag::DataDiscontinuity) != 0);
        }
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(discontinuous, c.discontinuous);
    }
}

TEST(CapturePacketQueue, ReleasedBytesComeBackToBeFilledAgain) {
    CapturePacketQueue q;
    q.open(48000);
    EXPECT_TRUE(q.spareBytes().empty());
    q.push(packetOf(480, 0), 1);
    CaptureBuffer b;
    ASSERT_EQ(q.getBuffer(b), Errc::Ok);
    // Kept only to compare addresses after the release, never to read through.
    const uint8_t* const bytes = b.data;
    ASSERT_EQ(q.releaseBuffer(480), Errc::Ok);
    const std::vector<uint8_t> spare = q.spareBytes();
    // Moving a vector keeps its heap block, so an equal address shows that the storage passed
    // through the queue and back without a copy.
    EXPECT_EQ(spare.data(), bytes);
    EXPECT_GE(spare.capacity(), 480u * 4);
    EXPECT_TRUE(q.spareBytes().empty()); // handed out once
}

TEST(CapturePacketQueue, AFailureWakesTheReaderAndAnswersEveryReadAfter) {
    CapturePacketQueue q;
    q.open(48000);
    q.push(packetOf(480, 0), 1);
    EXPECT_EQ(q.failure(), Errc::Ok);

    // Written by the reader thread and looked at only after join, which orders the two accesses
    // without a lock.
    WaitResult woke = WaitResult::Timeout;
    // Nothing orders this wait against the fail call below, so Signalled is expected whichever
    // comes first. The long timeout only bounds the test if the wake-up is lost.
    std::thread reader([&] { woke = q.wait(60'000); });
    EXPECT_TRUE(q.fail(Errc::DeviceInvalidated));
    reader.join();
    EXPECT_EQ(woke, WaitResult::Signalled);

    EXPECT_FALSE(q.fail(Errc::ServiceUnavailable)); // the first failure stays
    EXPECT_EQ(q.failure(), Errc::DeviceInvalidated);
    CaptureBuffer b;
    // The packet pushed earlier is still unread, yet the reads report the failure: it takes
    // precedence over queued audio.
    EXPECT_EQ(q.nextPacketSize().error(), Errc::DeviceInvalidated);
    EXPECT_EQ(q.getBuffer(b), Errc::DeviceInvalidated);
    EXPECT_EQ(b.frames, 0u);
    EXPECT_EQ(q.releaseBuffer(0), Errc::DeviceInvalidated);
}

TEST(CapturePacketQueue, ASignalBeforeTheWaitIsNotLostAndIsTakenOnce) {
    CapturePacketQueue q;
    q.open(48000);
    q.signal();
    EXPECT_EQ(q.wait(60'000), WaitResult::Signalled);
    // The first wait used up the signal, so this one has to run into its short timeout.
    EXPECT_EQ(q.wait(1), WaitResult::Timeout);
}

TEST(CapturePacketQueue, LastActivityFollowsStartDeliveryAndStop) {
    CapturePacketQueue q;
    q.open(48000);
    EXPECT_EQ(q.lastActivity(), 0);
    q.markStarted(100);
    EXPECT_EQ(q.lastActivity(), 100);
    // The time given to push counts as activity, so 250 replaces the start time of 100.
    q.push(packetOf(10, 0), 250);
    EXPECT_EQ(q.lastActivity(), 250);
    q.markStopped();
    EXPECT_EQ(q.lastActivity(), 0);
    q.markStarted(400); // a new start forgets the old delivery
    EXPECT_EQ(q.lastActivity(), 400);
}

} // namespace
} // namespace kestrelux::audio
