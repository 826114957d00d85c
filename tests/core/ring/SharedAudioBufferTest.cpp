/*
 * Checks one audio ring by driving its writer and reader functions on a private section and
 * comparing the header fields, the returned counts and the bytes read. Most tests run on one
 * thread with a hand-moved clock, so lease ages and overruns come out as exact numbers. The
 * pattern written at a stream position depends on that position, which lets a later read prove
 * where its bytes came from. The tests go from the raw layout through slots, leases and pushes to
 * the ShmSlotRing wrapper, then to whole frames after an overrun. The last group puts a second
 * thread to sleep on the ring and checks what wakes it.
 */
#include "core/ring/SharedAudioBuffer.h"

#include "core/ring/ShmSlotRing.h"
#include "tests/core/ring/RingFixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux;
using kxtest::patternBytes;
using kxtest::PrivateRing;

namespace {

// Clock times and time-outs here are in nanoseconds, so whole seconds are written as multiples of
// this.
constexpr int64_t kSecond = 1'000'000'000;

// Appends `n` pattern bytes at the ring's write position.
void writePattern(PrivateRing& ring, std::size_t n) {
    // Taking the pattern from the current write position keeps the stream continuous over several
    // calls: after 4000 and then 5000 bytes, patternBytes(1000, 8000) still matches the bytes from
    // position 1000 on.
    const auto data = patternBytes(ring::SharedAudioBuffer::writePosition(ring.view()), n);
    // A failed ASSERT leaves only this helper, not the test that called it. `n` has to lie between
    // 1 and one ring, because write() refuses anything else.
    ASSERT_TRUE(ring::SharedAudioBuffer::write(ring.view(), data.data(), n));
}

// A little-endian value of `width` bytes at `offset` of the section.
uint64_t rawAt(const PrivateRing& ring, std::size_t offset, std::size_t width) {
    // Reads single bytes instead of the header struct, so the result doesn't depend on the code
    // under test. Bytes 01 02 03 04 at width 4 give 0x04030201. The width may be at most 8, or the
    // shift would leave the 64 bits of `v`.
    uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        v |= static_cast<uint64_t>(ring.bytes()[offset + i]) << (8 * i);
    }
    return v;
}

} // namespace

// Each field is set through the header struct and read back from raw bytes. Processes that share
// the section have to agree on these offsets, so a reordered or resized field must fail here even
// though the code still compiles.
TEST(SharedAudioBufferLayout, FieldsSitAtTheirByteOffsets) {
    PrivateRing ring;
    auto& h = ring.header();
    struct Field {
        const char* name;
        std::size_t offset;
        std::size_t width;
        std::function<void(uint64_t)> set;
    };
    // For the two arrays the first and last elements are enough to fix the start and the element
    // size: 32 + 15 * 2 = 62 and 128 + 15 * 8 = 248. The last read position ends at byte 256,
    // where the data area begins.
    const std::vector<Field> fields = {
        {"version", 0, 4, [&](uint64_t v) { h.version = static_cast<uint32_t>(v); }},
        {"heartbeat", 4, 4, [&](uint64_t v) { h.heartbeat = static_cast<uint32_t>(v); }},
        {"sampleRate", 8, 4, [&](uint64_t v) { h.sampleRate = static_cast<uint32_t>(v); }},
        {"channels", 12, 4, [&](uint64_t v) { h.channels = static_cast<uint32_t>(v); }},
        {"streamCount", 16, 4, [&](uint64_t v) { h.streamCount = static_cast<uint32_t>(v); }},
        {"slotMask", 20, 4, [&](uint64_t v) { h.slotMask = static_cast<uint32_t>(v); }},
        {"reserved0", 24, 8, [&](uint64_t v) { h.reserved0 = v; }},
        {"leaseStamps[0]", 32, 2, [&](uint64_t v) { h.leaseStamps[0] = static_cast<uint16_t>(v); }},
        {"leaseStamps[15]", 62, 2, [&](uint64_t v) { h.leaseStamps[15] = static_cast<uint16_t>(v); }},
        {"writePosition", 64, 8, [&](uint64_t v) { h.writePosition = v; }},
        {"writeSignal", 72, 4, [&](uint64_t v) { h.writeSignal = static_cast<uint32_t>(v); }},
        {"sleepers", 76, 4, [&](uint64_t v) { h.sleepers = static_cast<uint32_t>(v); }},
        {"readPositions[0]", 128, 8, [&](uint64_t v) { h.readPositions[0] = v; }},
        {"readPositions[15]", 248, 8, [&](uint64_t v) { h.readPositions[15] = v; }},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        // Every byte of the value differs, so a swapped or shifted byte shows up. Width 2 gives
        // 0x0201 and width 4 gives 0x04030201. Width 8 takes the full mask separately, since
        // shifting a 64-bit one by 64 is undefined.
        const uint64_t value = 0x0807060504030201ull & (f.width == 8 ? ~0ull : ((1ull << (8 * f.width)) - 1));
        f.set(value);
        EXPECT_EQ(rawAt(ring, f.offset, f.width), value);
        f.set(0);
    }
    EXPECT_EQ(ring::kRingSectionSize, 786688u);
    EXPECT_EQ(ring::kRingDataSize, 786432u);
    // The data area starts right after the 256-byte header.
    EXPECT_EQ(ring::SharedAudioBuffer::data(ring.view()), ring.bytes() + 256);
}

TEST(SharedAudioBufferLayout, FreshRingHasVersion6MaskOneAndEverythingElseZero) {
    PrivateRing ring; // initialised over garbage
    EXPECT_EQ(rawAt(ring, 0, 4), 6u);
    EXPECT_EQ(rawAt(ring, 20, 4), 1u);
    // Starts after the version and steps over bytes 20 to 23, the slot mask, whose bit 0 is the
    // driver's own slot and is set from the start.
    for (std::size_t i = 4; i < ring::kRingSectionSize; ++i) {
        if (i >= 20 && i < 24) {
            continue;
        }
        // ASSERT stops at the first wrong byte; EXPECT could print a message for each of the
        // 786688.
        ASSERT_EQ(ring.bytes()[i], 0) << "byte " << i;
    }
}

// ---- The ring's edge cases, one row each -----------------------------------------------------------

struct EdgeCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<void(PrivateRing&, os::ManualClock&)> run;
};

// GoogleTest finds this by overload and prints the row's name; without it a failure would show the
// struct as raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class RingEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RingEdgeCases, Holds) {
    PrivateRing ring;
    // 1'700'000'000 s modulo 65536 is 61696, so the 16-bit lease stamps don't wrap in a row that
    // only advances the clock by a minute or so. Rows about wrapping set their own time. An ASSERT
    // that fails in a row leaves just its lambda, which ends the test too, as nothing follows the
    // call.
    os::ManualClock clock(1'700'000'000 * kSecond);
    GetParam().run(ring, clock);
}

const EdgeCase kEdgeCases[] = {
    {"ReopenWithSlot3HeldKeepsItsBitAndStampAndZeroesPositions",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 1); // the tray
         ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 2);
         ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 3); // the plug-in
         // The slot number is passed as an atomic because releasing also writes -1 back into it,
         // so the holder can't release the same slot a second time.
         std::atomic<int> two{2};
         ring::SharedAudioBuffer::releaseConsumerSlot(v, two);
         writePattern(ring, 100000);
         auto& h = ring.header();
         h.heartbeat = 41;
         h.streamCount = 2;
         ring::SharedAudioBuffer::setFormat(v, 48000, 2);
         h.slotMask &= ~1u; // even a lost driver bit comes back
         const uint16_t stamp3 = h.leaseStamps[3];

         ring::SharedAudioBuffer::resetForReopen(v);

         EXPECT_EQ(h.version, 6u);
         // Slots 0, 1 and 3: slot 2 was released before, and bit 0, cleared by hand above, is set
         // again. Readers that are still attached keep their slots over a reopen and needn't claim
         // again.
         EXPECT_EQ(h.slotMask, 0b1011u);
         EXPECT_EQ(h.leaseStamps[3], stamp3);
         EXPECT_EQ(h.heartbeat, 41u);
         EXPECT_EQ(h.streamCount, 2u);
         // With rate and channels at 0, format() gives readers nothing until the writer sets a
         // format again, so they can't use the old one on new data.
         EXPECT_EQ(h.sampleRate, 0u);
         EXPECT_EQ(h.channels, 0u);
         EXPECT_EQ(h.writePosition, 0u);
         EXPECT_EQ(h.reserved0, 0u);
         for (int i = 0; i < ring::kRingSlotCount; ++i) {
             EXPECT_EQ(h.readPositions[i], 0u) << "slot " << i;
         }
         // The plug-in's next read finds nothing instead of a huge backlog.
         std::vector<uint8_t> buf(4800, 0xFF);
         // Works because both positions went to 0 together. Had only the write position been
         // reset, slot 3 would stand ahead of the writer.
         EXPECT_EQ(ring::SharedAudioBuffer::readSlot(v, 3, buf.data(), buf.size()), 0u);
         EXPECT_EQ(ring::SharedAudioBuffer::available(v, 3), 0u);
     }},
    {"WriteOfExactlyOneRingIsAcceptedAndOneByteMoreIsDropped",
     [](PrivateRing& ring, os::ManualClock&) {
         std::vector<uint8_t> big(ring::kRingDataSize + 1, 0x11);
         EXPECT_TRUE(ring::SharedAudioBuffer::write(ring.view(), big.data(), ring::kRingDataSize));
         EXPECT_EQ(ring::SharedAudioBuffer::writePosition(ring.view()), ring::kRingDataSize);
         // An oversized write is dropped whole instead of being cut to fit, and so is an empty
         // one; the unchanged position below shows that neither stored a part.
         EXPECT_FALSE(ring::SharedAudioBuffer::write(ring.view(), big.data(), ring::kRingDataSize + 1));
         EXPECT_FALSE(ring::SharedAudioBuffer::write(ring.view(), big.data(), 0));
         EXPECT_EQ(ring::SharedAudioBuffer::writePosition(ring.view()), ring::kRingDataSize);
     }},
    {"LaggingSlotIsPushedPastTheBytesAboutToBeOverwritten",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 1);
         ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 2); // idle at 0
         // Leaves slots 0 and 2 in use with a free one between them, so the push has to look past
         // the gap in the mask to reach slot 2.
         std::atomic<int> one{1};
         ring::SharedAudioBuffer::releaseConsumerSlot(v, one);
         writePattern(ring, ring::kRingDataSize);
         // A reader exactly one ring behind has lost nothing yet, so it isn't moved. The next 4800
         // bytes bring the writer to 791232, and 791232 - 786432 = 4800 is then the oldest byte
         // left.
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, 2), 0u);
         writePattern(ring, 4800);
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, 2), 4800u);
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, 0), 4800u); // the driver's slot is honoured too
         std::vector<uint8_t> buf(9600);
         ASSERT_EQ(ring::SharedAudioBuffer::readSlot(v, 2, buf.data(), buf.size()), buf.size());
         EXPECT_EQ(buf, patternBytes(4800, buf.size()));
     }},
    {"AClaimStillSettingItsPositionDoesNotStopTheOthersBeingPushed",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 1);
         writePattern(ring, ring::kRingDataSize);
         writePattern(ring, 100);
         ASSERT_EQ(ring::SharedAudioBuffer::readPosition(v, 1), 100u); // a full ring behind the writer
         // Slot 2 is being claimed: its bit is set, its read position still the old holder's 0.
         auto& h = ring.header();
         // Reproduces by hand the moment in a claim when the bit is visible but the position isn't
         // set. Slot 2 now stands further back than slot 1, so a push that dealt with one slot
         // alone, or gave up on this one, would leave slot 1 at 100.
         h.slotMask |= 1u << 2;
         h.readPositions[2] = 0;
         writePattern(ring, 4800);
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, 1), 4900u) << "slot 1 must lose the oldest bytes";
         // Just a lower bound: the writer is at 786432 + 4900, so any position from 4900 up still
         // points at bytes that are in the ring.
         EXPECT_GE(ring::SharedAudioBuffer::readPosition(v, 2), 4900u);
         std::vector<uint8_t> buf(1000);
         ASSERT_EQ(ring::SharedAudioBuffer::readSlot(v, 1, buf.data(), buf.size()), buf.size());
         EXPECT_EQ(buf, patternBytes(4900, buf.size()));
     }},
    {"SixteenthClaimFailsAndMinusOneNeverTouchesTheHeader",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         // Sixteen slots less the driver's slot 0 leave 15 for readers, handed out from the lowest
         // free number up.
         for (int i = 1; i <= 15; ++i) {
             ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), i);
         }
         EXPECT_EQ(ring::SharedAudioBuffer::slotMask(v), 0xFFFFu);
         const int failed = ring::SharedAudioBuffer::claimConsumerSlot(v, clock);
         EXPECT_EQ(failed, -1);
         writePattern(ring, 1000);
         // Taken after the last write, so a difference at the end can come only from the calls
         // made with a bad slot number.
         std::vector<uint8_t> before(ring.bytes(), ring.bytes() + ring::kRingHeaderSize);
         std::vector<uint8_t> buf(100, 0xFF);
         // The number must be range-checked before it serves as an index or shift count.
         // leaseStamps[-1] would be bytes 30 and 31, inside reserved0, and readPositions[16] would
         // be byte 256, the first one of the audio data. The caller's buffer is still zero-filled,
         // so a reader without a slot plays silence and not what was left in its buffer.
         EXPECT_EQ(ring::SharedAudioBuffer::readSlot(v, failed, buf.data(), buf.size()), 0u);
         EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
         EXPECT_EQ(ring::SharedAudioBuffer::readSlot(v, 0, buf.data(), buf.size()), 0u); // the driver's slot
         EXPECT_EQ(ring::SharedAudioBuffer::readSlot(v, 16, buf.data(), buf.size()), 0u);
         EXPECT_EQ(ring::SharedAudioBuffer::available(v, failed), 0u);
         ring::SharedAudioBuffer::rewind(v, failed, 100);
         ring::SharedAudioBuffer::refreshLease(v, failed, clock);
         std::atomic<int> none{failed};
         ring::SharedAudioBuffer::releaseConsumerSlot(v, none);
         EXPECT_EQ(std::vector<uint8_t>(ring.bytes(), ring.bytes() + ring::kRingHeaderSize), before);
     }},
    {"StaleLeaseIsTakenOverAfter61SecondsAtTheWritePosition",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         // With every slot taken, a claim can succeed only by taking over a stale one. The same
         // filling loop serves the other lease rows.
         for (int i = 1; i <= 15; ++i) {
             ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), i);
         }
         writePattern(ring, 5000);
         clock.advanceNs(30 * kSecond);
         for (int i = 2; i <= 15; ++i) {
             ring::SharedAudioBuffer::refreshLease(v, i, clock); // everyone but slot 1 is alive
         }
         clock.advanceNs(30 * kSecond); // slot 1's lease is 60 s old: not yet stale
         // The limit itself is still allowed: an age of 60 keeps the slot, 61 loses it.
         EXPECT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), -1);
         clock.advanceNs(1 * kSecond); // 61 s
         EXPECT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 1);
         // The new owner starts at the writer, not at the old owner's position 0, so it doesn't
         // get 5000 bytes from before its time.
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, 1), 5000u);
         EXPECT_EQ(ring::SharedAudioBuffer::leaseStampOf(v, 1), ring::SharedAudioBuffer::leaseStamp(clock));
         EXPECT_EQ(ring::SharedAudioBuffer::slotMask(v), 0xFFFFu);
         EXPECT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), -1); // the others are 31 s old
     }},
    {"StampThatWrappedHasASmallAge",
     [](PrivateRing& ring, os::ManualClock& clock) {
         // The age is the difference modulo 65536: 20 - 65530 + 65536 = 26. A plain comparison of
         // the stamps would take the newer one for the older.
         EXPECT_EQ(ring::SharedAudioBuffer::leaseAge(65530, 20), 26);
         void* v = ring.view();
         clock.setNs(65530 * kSecond); // stamps 65530
         for (int i = 1; i <= 15; ++i) {
             ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), i);
         }
         EXPECT_EQ(ring::SharedAudioBuffer::leaseStampOf(v, 1), 65530);
         clock.setNs((65536 + 20) * kSecond); // stamp 20, 26 s later
         EXPECT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), -1);
         clock.setNs((65536 + 55) * kSecond); // 61 s later
         EXPECT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 1);
     }},
    {"LeaseStampOfZeroIsStoredAsOneSoTheSlotCanStillExpire",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         clock.setNs(65536 * 400 * kSecond); // whole seconds modulo 65536 are 0
         // Zero is what a release leaves in the stamp field, so a held slot needs another value.
         EXPECT_EQ(ring::SharedAudioBuffer::leaseStamp(clock), 1);
         for (int i = 1; i <= 15; ++i) {
             ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), i);
         }
         EXPECT_EQ(ring::SharedAudioBuffer::leaseStampOf(v, 7), 1);
         // 62 and not 61, because storing 1 for 0 makes the lease look a second younger: the stamp
         // is now 62 and the age 62 - 1 = 61, just past the limit.
         clock.advanceNs(62 * kSecond); // the reader of slot 1 died right after claiming
         EXPECT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 1);
     }},
    {"ShortReadReturnsWhatIsThereAndZeroFillsTheRest",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         const int s = ring::SharedAudioBuffer::claimConsumerSlot(v, clock);
         writePattern(ring, 600);
         // The filler is neither zero nor left to chance, so the last 400 bytes can be zero only
         // if the read cleared them.
         std::vector<uint8_t> buf(1000, 0xEE);
         EXPECT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), buf.size()), 600u);
         EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 600), patternBytes(0, 600));
         EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 600, buf.end()), std::vector<uint8_t>(400, 0));
     }},
    {"ReadWrapsAroundTheEndOfTheDataArea",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         writePattern(ring, ring::kRingDataSize - 1000);
         // Claimed after the first write, so the slot starts at 785432. Had it been claimed at 0,
         // the next write would have pushed it to 2000 and the read would no longer cross the end.
         const int s = ring::SharedAudioBuffer::claimConsumerSlot(v, clock);
         writePattern(ring, 3000); // 1000 bytes at the end, 2000 at the start
         std::vector<uint8_t> buf(3000);
         ASSERT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), buf.size()), 3000u);
         EXPECT_EQ(buf, patternBytes(ring::kRingDataSize - 1000, 3000));
     }},
    {"RewindNeverUnderflowsBeforeOneRingWasWritten",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         const int s = ring::SharedAudioBuffer::claimConsumerSlot(v, clock);
         writePattern(ring, 1000);
         std::vector<uint8_t> buf(1000);
         ASSERT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), buf.size()), 1000u);
         // Two unsigned differences could wrap here: 1000 - 5000 for the new position and 1000 -
         // 786432 for the oldest byte. Both have to end at 0, not near 2^64.
         ring::SharedAudioBuffer::rewind(v, s, 5000);
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, s), 0u);
         ring::SharedAudioBuffer::rewind(v, s, 10);
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, s), 0u);
     }},
    {"RewindStopsAtTheOldestByteStillInTheRing",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         const int s = ring::SharedAudioBuffer::claimConsumerSlot(v, clock);
         writePattern(ring, ring::kRingDataSize);
         writePattern(ring, 1000);
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, s), 1000u); // pushed
         std::vector<uint8_t> buf(ring::kRingDataSize);
         ASSERT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), buf.size()), ring::kRingDataSize);
         ring::SharedAudioBuffer::rewind(v, s, 480);
         // The full read ended at the writer, 787432, so a step of 480 lands on 786952, well
         // inside the ring. The larger step below is cut off at 787432 - 786432 = 1000.
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, s), ring::kRingDataSize + 1000 - 480);
         ring::SharedAudioBuffer::rewind(v, s, ring::kRingDataSize * 4);
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, s), 1000u);
         ASSERT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), 500), 500u);
         EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 500), patternBytes(1000, 500));
     }},
    {"ReaderFindsTheRingResetAndStartsAgainAtTheWriter",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         const int s = ring::SharedAudioBuffer::claimConsumerSlot(v, clock);
         writePattern(ring, 5000);
         std::vector<uint8_t> buf(5000);
         ASSERT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), buf.size()), 5000u);
         ring::SharedAudioBuffer::resetPositions(v);
         writePattern(ring, 300);
         // The reset has set this position to 0; putting 5000 back leaves the reader ahead of a
         // writer at 300. The unsigned distance 300 - 5000 would look like a huge backlog, so it
         // has to be recognised as a reset.
         ring.header().readPositions[s] = 5000; // a reader that missed the reset
         EXPECT_EQ(ring::SharedAudioBuffer::available(v, s), 0u);
         // It moves to the writer's position and goes on from there.
         EXPECT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), buf.size()), 0u);
         // The 300 bytes written since the reset are passed over, not delivered: the reader can't
         // tell where in the new stream it belongs, so it joins at the end.
         EXPECT_EQ(ring::SharedAudioBuffer::readPosition(v, s), 300u);
         writePattern(ring, 200);
         EXPECT_EQ(ring::SharedAudioBuffer::readSlot(v, s, buf.data(), buf.size()), 200u);
         EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 200), patternBytes(300, 200));
     }},
    {"ReleaseClearsStampAndBitAndIsHarmlessTwice",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         std::atomic<int> s{ring::SharedAudioBuffer::claimConsumerSlot(v, clock)};
         ASSERT_EQ(s.load(), 1);
         ring::SharedAudioBuffer::releaseConsumerSlot(v, s);
         EXPECT_EQ(s.load(), -1);
         EXPECT_EQ(ring::SharedAudioBuffer::slotMask(v), 1u);
         EXPECT_EQ(ring::SharedAudioBuffer::leaseStampOf(v, 1), 0);
         // Hands the same slot to a second owner, whose bit a repeated release by the first one
         // must not clear.
         ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(v, clock), 1);
         ring::SharedAudioBuffer::releaseConsumerSlot(v, s); // holds -1: slot 1's new owner keeps it
         EXPECT_EQ(ring::SharedAudioBuffer::slotMask(v), 0b11u);
     }},
    {"ResetWhileRunningKeepsVersionHeartbeatStreamsMaskAndStamps",
     [](PrivateRing& ring, os::ManualClock& clock) {
         void* v = ring.view();
         const int s = ring::SharedAudioBuffer::claimConsumerSlot(v, clock);
         writePattern(ring, 7000);
         ring::SharedAudioBuffer::setFormat(v, 44100, 2);
         ring::SharedAudioBuffer::beatHeartbeat(v);
         ring.header().streamCount = 1;
         const uint16_t stamp = ring::SharedAudioBuffer::leaseStampOf(v, s);
         // Readers stay attached: mask, stamps, heartbeat and stream count describe who is there
         // and outlive the reset. Positions and format describe the stream and go to 0.
         ring::SharedAudioBuffer::resetPositions(v);
         auto& h = ring.header();
         EXPECT_EQ(h.version, 6u);
         EXPECT_EQ(h.heartbeat, 1u);
         EXPECT_EQ(h.streamCount, 1u);
         EXPECT_EQ(h.slotMask, 0b11u);
         EXPECT_EQ(h.leaseStamps[s], stamp);
         EXPECT_EQ(h.writePosition, 0u);
         EXPECT_EQ(h.readPositions[s], 0u);
         EXPECT_EQ(h.sampleRate, 0u);
         EXPECT_EQ(h.channels, 0u);
     }},
};

// Makes one test of each row, so a row can be run by name and a failure in one doesn't stop the
// others.
INSTANTIATE_TEST_SUITE_P(Ring, RingEdgeCases, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& row) { return row.param.name; });

TEST(SharedAudioBufferFormat, ReaderAcceptsOnlyKnownRatesAndOneTo32Channels) {
    PrivateRing ring;
    struct Row {
        uint32_t rate;
        uint32_t channels;
        bool usable;
    };
    // The rows sit on the edges: 32 channels pass and 33 don't, and 47999 Hz fails right beside
    // 48000, so rates are matched against a list and not a range. The huge values show that
    // whatever a shared header holds, a caller gets either a usable format or none.
    const Row rows[] = {
        {48000, 2, true},  {44100, 1, true},        {96000, 32, true},           {8000, 8, true},
        {0, 0, false},     {0, 2, false},           {48000, 0, false},           {48000, 33, false},
        {47999, 2, false}, {0xFFFFFFFFu, 2, false}, {48000, 0xFFFFFFFFu, false}, {1, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.rate << " Hz, " << r.channels << " ch");
        ring::SharedAudioBuffer::setFormat(ring.view(), r.rate, r.channels);
        const auto f = ring::SharedAudioBuffer::format(ring.view());
        ASSERT_EQ(f.has_value(), r.usable);
        if (f) {
            EXPECT_EQ(f->sampleRate, r.rate);
            EXPECT_EQ(f->channels, r.channels);
        }
    }
}

TEST(SharedAudioBufferHeartbeat, BeatsAddOneAtATime) {
    PrivateRing ring;
    // The return value is the count after the beat, not before it.
    EXPECT_EQ(ring::SharedAudioBuffer::beatHeartbeat(ring.view()), 1u);
    EXPECT_EQ(ring::SharedAudioBuffer::beatHeartbeat(ring.view()), 2u);
    ring.header().heartbeat = 0xFFFFFFFFu;
    EXPECT_EQ(ring::SharedAudioBuffer::beatHeartbeat(ring.view()), 0u); // wraps, readers only compare
}

// ---- ShmSlotRing --------------------------------------------------------------------------------

TEST(ShmSlotRing, CountsExactlyTheBytesLostToAnOverrun) {
    PrivateRing ring;
    os::ManualClock clock(1'000 * kSecond);
    auto reader = ring::ShmSlotRing::claim(ring.view(), clock);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->slot(), 1);
    writePattern(ring, 4000);
    std::vector<uint8_t> buf(ring::kRingDataSize);
    ASSERT_EQ(reader->read(buf.data(), 1000), 1000u);
    EXPECT_EQ(reader->skippedBytes(), 0);
    // The writer runs a whole ring past the idle reader: the push keeps the newest ring, so exactly
    // the overwritten positions 1000 .. 4999 are lost.
    writePattern(ring, ring::kRingDataSize - 4000);
    writePattern(ring, 5000); // write position 0xC0000 + 5000
    EXPECT_EQ(ring::SharedAudioBuffer::readPosition(ring.view(), 1), 5000u);
    ASSERT_EQ(reader->read(buf.data(), 100), 100u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), patternBytes(5000, 100));
    // The last read ended at 1000 and this one began at 5000, which makes 4000. The 100 bytes just
    // read don't enter into it.
    EXPECT_EQ(reader->skippedBytes(), 4000);
    // Rewinding and re-reading is no loss.
    reader->rewind(50);
    // Reads 5050 to 5099 again. A counter that took each jump of the position for a loss would
    // change here.
    ASSERT_EQ(reader->read(buf.data(), 50), 50u);
    EXPECT_EQ(reader->skippedBytes(), 4000);
}

TEST(ShmSlotRing, ReadsKeepTheLeaseFreshAndTheDestructorGivesTheSlotBack) {
    PrivateRing ring;
    // Declared outside the block because the reader goes on using clock and ring until its
    // destructor has given the slot back; both have to outlive it.
    os::ManualClock clock(1'000 * kSecond);
    {
        auto reader = ring::ShmSlotRing::claim(ring.view(), clock);
        ASSERT_TRUE(reader);
        const int slot = reader->slot();
        // Five steps of 50 s make 250 s, far over the 60 s limit, yet no single pause reaches it.
        // The slot survives only if each read renews the lease, even one that returns no bytes.
        for (int i = 0; i < 5; ++i) {
            clock.advanceNs(50 * kSecond);
            std::vector<uint8_t> buf(10);
            reader->read(buf.data(), buf.size()); // nothing to read, still a pass
        }
        EXPECT_EQ(ring::SharedAudioBuffer::leaseStampOf(ring.view(), slot),
                  ring::SharedAudioBuffer::leaseStamp(clock));
        // A live reader is never taken over, however long it has been reading.
        for (int i = 2; i <= 15; ++i) {
            ASSERT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(ring.view(), clock), i);
        }
        // Every slot is taken, so this claim could succeed only by taking slot 1; its stamp is
        // from the last read and has age 0.
        EXPECT_EQ(ring::SharedAudioBuffer::claimConsumerSlot(ring.view(), clock), -1);
    }
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(ring.view()) & 0b10u, 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::leaseStampOf(ring.view(), 1), 0);
}

TEST(ShmSlotRing, NoSlotMeansNoReader) {
    PrivateRing ring;
    os::ManualClock clock(1'000 * kSecond);
    std::vector<std::unique_ptr<ring::ShmSlotRing>> readers;
    for (int i = 1; i <= 15; ++i) {
        readers.push_back(ring::ShmSlotRing::claim(ring.view(), clock));
        ASSERT_TRUE(readers.back());
    }
    EXPECT_FALSE(ring::ShmSlotRing::claim(ring.view(), clock));
    // A reader can also be built directly on the failed claim's -1. It has to read nothing and
    // leave the mask alone.
    ring::ShmSlotRing empty(ring.view(), -1, clock);
    EXPECT_FALSE(empty.holdsSlot());
    std::vector<uint8_t> buf(8, 0xFF);
    EXPECT_EQ(empty.read(buf.data(), buf.size()), 0u);
    EXPECT_EQ(ring::SharedAudioBuffer::slotMask(ring.view()), 0xFFFFu);
}

// ---- Whole frames after an overrun ---------------------------------------------------------------

namespace {

// Sample `channel` of frame `frame` carries both numbers, so a reader that resumes mid-frame or on
// the wrong frame reads values that give it away. Exact in float for every frame a test writes.
float frameSample(uint64_t frame, uint32_t channel) {
    // Works for fewer than 64 channels: frame 100, channel 3 gives 6403, and 6403 / 64 is 100
    // again with 3 left over. The largest run is mono, up to frame 198008, or 12672512, below the
    // 2^24 up to which a float holds each whole number.
    return static_cast<float>(frame * 64 + channel);
}

// Writes `frames` frames of `channels` channels, numbered on from `firstFrame`.
void writeFrames(void* view, uint64_t firstFrame, std::size_t frames, uint32_t channels) {
    std::vector<float> block(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            block[f * channels + c] = frameSample(firstFrame + f, c);
        }
    }
    // The block goes out in one call, so the write position is on a frame boundary after each
    // call.
    ASSERT_TRUE(ring::SharedAudioBuffer::write(view, block.data(), block.size() * sizeof(float)));
}

// Reads `frames` frames and checks that they are whole, consecutive frames of the writer's stream;
// returns the number of the first one.
uint64_t readWholeFrames(ring::ShmSlotRing& reader, uint32_t channels, std::size_t frames) {
    std::vector<float> got(frames * channels);
    const std::size_t bytes = got.size() * sizeof(float);
    // EXPECT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(reader.read(got.data(), bytes), bytes);
    // The first sample only names the frame; the loop then checks it as well. Resuming at channel
    // 1 of frame 100 reads 6401, which gives frame 100 and fails at once against the expected
    // 6400.
    const auto first = static_cast<uint64_t>(got[0]) / 64;
    for (std::size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            const float want = frameSample(first + f, c);
            if (got[f * channels + c] != want) {
                ADD_FAILURE() << "frame " << f << " channel " << c << ": read " << got[f * channels + c]
                              << ", the writer wrote " << want << " there";
                // One slip would make every later sample differ too, so the first mismatch is
                // reported and the rest skipped.
                return first;
            }
        }
    }
    return first;
}

} // namespace

TEST(SharedAudioBufferFrames, AReaderPushedLappedOrRewoundResumesOnAWholeFrameOfEveryFormat) {
    const uint32_t rates[] = {8000,  11025, 16000, 22050,  24000,  32000,  44100,
                              48000, 88200, 96000, 176400, 192000, 352800, 384000};
    enum class Overrun { PushedByTheWriter, FoundItselfLapped, RewoundToTheOldest };
    const Overrun ways[] = {Overrun::PushedByTheWriter, Overrun::FoundItselfLapped,
                            Overrun::RewoundToTheOldest};
    os::ManualClock clock(1'000 * kSecond);
    // The ring's 786432 bytes are a multiple of the frame size for every count here but 5 and 7
    // channels (20 and 28 bytes). In those two a frame can lie across the end of the ring, and the
    // oldest byte left needn't start a frame.
    for (uint32_t channels = 1; channels <= 8; ++channels) {
        for (const uint32_t rate : rates) {
            for (const Overrun way : ways) {
                SCOPED_TRACE(::testing::Message()
                             << channels << " ch at " << rate << " Hz, way " << static_cast<int>(way));
                PrivateRing ring;
                // Set before the first write: write() is given only bytes, so the channel count
                // that lets a push land on a whole frame has to be in the header by then.
                ring::SharedAudioBuffer::setFormat(ring.view(), rate, channels);
                const uint64_t frameBytes = channels * sizeof(float);
                auto reader = ring::ShmSlotRing::claim(ring.view(), clock);
                ASSERT_TRUE(reader);
                const int slot = reader->slot();

                // The reader takes a little, then stalls while the writer goes more than a ring
                // ahead in blocks of an odd size.
                uint64_t written = 0;
                const std::size_t block = 441;
                writeFrames(ring.view(), written, block, channels);
                written += block;
                EXPECT_EQ(readWholeFrames(*reader, channels, 100), 0u);
                const uint64_t ringFrames = ring::kRingDataSize / frameBytes;
                // For 5 channels the ring holds 39321 whole frames, so the loop runs until 41013
                // are written: 93 blocks, 820260 bytes.
                while (written < ringFrames + 3 * block) {
                    writeFrames(ring.view(), written, block, channels);
                    written += block;
                }
                if (way == Overrun::FoundItselfLapped) {
                    // A stale position from before the writer saw the slot: more than a ring behind.
                    ring.header().readPositions[slot] = 100 * frameBytes;
                } else if (way == Overrun::RewoundToTheOldest) {
                    // Pushed, reads on, then steps back as far as the ring allows.
                    readWholeFrames(*reader, channels, 10);
                    // The largest possible step, so the rewind has to be cut off at the oldest
                    // whole frame without the subtraction wrapping.
                    reader->rewind(std::numeric_limits<uint64_t>::max());
                }

                const uint64_t t = ring::SharedAudioBuffer::writePosition(ring.view());
                // Left out for the lapped reader: its position is still the stale one set above
                // and is corrected only by its next read.
                if (way != Overrun::FoundItselfLapped) {
                    const uint64_t r = ring::SharedAudioBuffer::readPosition(ring.view(), slot);
                    EXPECT_EQ(r % frameBytes, 0u) << "position " << r;
                    EXPECT_LE(t - r, ring::kRingDataSize);
                }
                // The oldest whole frame that survived, then the writer's frames in order.
                const uint64_t oldestFrame = (t - ring::kRingDataSize + frameBytes - 1) / frameBytes;
                EXPECT_EQ(readWholeFrames(*reader, channels, 1000), oldestFrame);
                EXPECT_EQ(ring::SharedAudioBuffer::readPosition(ring.view(), slot) % frameBytes, 0u);
                // The second read must follow on directly, which shows that the correction
                // happened once and wasn't repeated.
                EXPECT_EQ(readWholeFrames(*reader, channels, 500), oldestFrame + 1000);
                EXPECT_EQ(reader->skippedBytes() % frameBytes, 0);
            }
        }
    }
}

// ---- The write signal: a reader asleep on the ring is woken by a write or a reset, and only then ----

namespace {

struct WakeCase {
    const char* name;
    // What the "writer" does once the reader sleeps (nullptr: nothing).
    std::function<void(PrivateRing&)> act;
    // Where a wake is expected this is 60 s, longer than the 30 s the test waits, so a lost wake
    // can't pass as a slow one. The row without a signal has 200 ms, in which the test must see
    // the reader asleep and act; its sleep runs out, but the moved position sets the result apart
    // from a plain time-out.
    int64_t timeoutNs;
    ring::WriteWait expected;
};

void PrintTo(const WakeCase& c, std::ostream* os) {
    *os << c.name;
}

// Whether thread `tid` of this process sleeps in the kernel on a futex (its current system call),
// so a wake seen afterwards is the writer's, not the reader's look before it slept.
bool sleepsOnFutex(pid_t tid) {
    // On Linux this file starts with the number of the system call the thread is blocked in. For a
    // running thread it holds the word "running", so reading a number fails and the answer is
    // false.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (f >> number) && number == SYS_futex;
}

// Moves the write position the way a writer of an older build does: no signal.
void writeWithoutSignal(PrivateRing& ring, std::size_t n) {
    auto& h = ring.header();
    const uint64_t t = std::atomic_ref<uint64_t>(h.writePosition).load();
    // Load and store suffice in place of an atomic add because there is one writer. Neither
    // writeSignal nor sleepers is touched, so nothing wakes the reader; it can find the new
    // position only when its sleep ends.
    std::atomic_ref<uint64_t>(h.writePosition).store(t + n, std::memory_order_release);
}

class RingWriteSignal : public ::testing::TestWithParam<WakeCase> {};

} // namespace

TEST_P(RingWriteSignal, ASleepingReaderWakesForWhatTheWriterDoes) {
    PrivateRing ring;
    writePattern(ring, 3840);
    // The position the reader believes to be current. It sleeps only as long as the ring is still
    // there, so this has to be taken after the write above.
    const uint64_t at = ring::SharedAudioBuffer::writePosition(ring.view());
    const uint32_t signalBefore = ring::SharedAudioBuffer::writeSignal(ring.view());
    EXPECT_EQ(ring::SharedAudioBuffer::sleepers(ring.view()), 0u);

    const WakeCase& c = GetParam();
    std::atomic<pid_t> tid{0};
    // launch::async forces a real thread; a deferred call would not start until get(). The future
    // is declared after the ring, and its destructor waits for the thread, so even a failed ASSERT
    // below doesn't free the ring under the sleeper.
    auto waiter = std::async(std::launch::async, [&] {
        // The kernel's thread number, the one /proc lists; std::thread::id need not match it.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return ring::SharedAudioBuffer::waitForWrite(ring.view(), at, c.timeoutNs);
    });
    if (c.act) {
        // Acted on only once the reader sleeps in the kernel, so the wake is what ends its sleep.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the number to be published, for the futex sleep and for the sleeper count. The
        // count alone wouldn't show that the thread is already in the kernel. The 20 s limit keeps
        // a reader that never sleeps from hanging the test.
        while ((tid.load() == 0 || !sleepsOnFutex(tid.load()) ||
                ring::SharedAudioBuffer::sleepers(ring.view()) == 0) &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        // Asked again because the loop may also have ended at its time limit.
        ASSERT_EQ(ring::SharedAudioBuffer::sleepers(ring.view()), 1u);
        ASSERT_TRUE(sleepsOnFutex(tid.load()));
        c.act(ring);
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "never woken";
    EXPECT_EQ(waiter.get(), c.expected);
    EXPECT_EQ(ring::SharedAudioBuffer::sleepers(ring.view()), 0u)
        << "the reader no longer counts itself asleep";
    // A plain time-out must leave the signal as it was: sleeping and giving up is not a write.
    if (c.expected == ring::WriteWait::TimedOut) {
        EXPECT_EQ(ring::SharedAudioBuffer::writeSignal(ring.view()), signalBefore);
    }
}

// The reader's time-out is long in the rows a write ends: a test that passes by timing out fails.
const WakeCase kWakeCases[] = {
    {"AWriteWakesIt", [](PrivateRing& r) { writePattern(r, 3840); }, 60 * kSecond, ring::WriteWait::Woken},
    {"AResetWakesIt", [](PrivateRing& r) { ring::SharedAudioBuffer::resetPositions(r.view()); }, 60 * kSecond,
     ring::WriteWait::Woken},
    {"NothingWrittenLetsItSleepItsTimeOut", nullptr, 30'000'000, ring::WriteWait::TimedOut},
    {"AWriterThatDoesNotSignalIsTold", [](PrivateRing& r) { writeWithoutSignal(r, 3840); }, 200'000'000,
     ring::WriteWait::Unsignalled},
};

INSTANTIATE_TEST_SUITE_P(Ring, RingWriteSignal, ::testing::ValuesIn(kWakeCases),
                         [](const ::testing::TestParamInfo<WakeCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(RingWriteSignalBasics, AWriteAlreadyThereIsReadyAndEveryWriteMovesTheSignalWithoutSleepers) {
    PrivateRing ring;
    void* v = ring.view();
    // Returns at once despite the 60 s. The test is for a different position, not a larger one, so
    // a writer that went back to 0 counts as news too.
    EXPECT_EQ(ring::SharedAudioBuffer::waitForWrite(v, 1, 60 * kSecond),
              ring::WriteWait::Ready); // position 0 != 1
    const uint32_t before = ring::SharedAudioBuffer::writeSignal(v);
    writePattern(ring, 800);
    writePattern(ring, 800);
    // The signal moves even with nobody asleep. A futex wait sleeps only if the word still holds
    // the value the reader saw before, so a write just ahead of the sleep isn't missed.
    EXPECT_EQ(ring::SharedAudioBuffer::writeSignal(v), before + 2);
    ring::SharedAudioBuffer::resetPositions(v);
    EXPECT_EQ(ring::SharedAudioBuffer::writeSignal(v), before + 3);
    EXPECT_EQ(ring::SharedAudioBuffer::sleepers(v), 0u);
    // A failed write signals nothing.
    EXPECT_FALSE(ring::SharedAudioBuffer::write(v, nullptr, 0));
    EXPECT_EQ(ring::SharedAudioBuffer::writeSignal(v), before + 3);
}
