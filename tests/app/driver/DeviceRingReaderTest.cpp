// The device-ring reader on a heap ring fed by the ring's own writer, with a stepped interrupt clock;
// and the section look-up against real files in a runtime folder.

#include "app/driver/DeviceRingReader.h"
#include "core/ring/SharedAudioBuffer.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;

namespace {

// Ring positions, marks and read sizes are in bytes, while Feeder and frameAt count frames. A
// frame is two 4-byte floats, so 3840 bytes are 480 frames, and 48 frames a millisecond times 8
// bytes give the 384 of kMs.
constexpr uint32_t kRead = 3840;     // one 10 ms tick of 8-byte frames at 48 kHz
constexpr uint32_t kFramesPerRead = kRead / 8;
constexpr uint64_t kMs = 384;         // bytes per millisecond

// Writes frames that carry their own number (left = n, right = -n) through the ring's writer.
class Feeder {
public:
    // Keeps only the pointer, so the ring must outlive the feeder.
    explicit Feeder(uint8_t* view) : view_(view) {}
    void frames(uint64_t count) {
        std::vector<float> samples;
        samples.reserve(count * 2);
        for (uint64_t i = 0; i < count; ++i) {
            // A float holds whole numbers exactly up to 16,777,216. The longest run here writes
            // about 7.2 million frames, so each frame's number survives the trip through the ring
            // and can be compared with ==.
            samples.push_back(static_cast<float>(next_));
            samples.push_back(-static_cast<float>(next_));
            ++next_;
        }
        // ASSERT needs a void function and leaves only this one: after a failed write the calling
        // test goes on, with next_ already advanced.
        ASSERT_TRUE(SharedAudioBuffer::write(view_, samples.data(), samples.size() * sizeof(float)));
    }
    // Writes 48 frames per millisecond whatever format the ring's header names, so frame numbers
    // stay easy to work out even in the 44.1 kHz case.
    void ms(uint64_t milliseconds) { frames(milliseconds * 48); }
    // The number the next frame will carry, which is also the total written so far. It never
    // restarts, not even when the ring's positions are reset.
    uint64_t next() const { return next_; }

private:
    uint8_t* view_;
    uint64_t next_ = 0;
};

// Reads the left sample only; the right one is not checked. The copy through memcpy avoids reading
// a float through a byte pointer. `frame` must be below buffer.size() / 8, as nothing checks it.
float frameAt(const std::vector<uint8_t>& buffer, std::size_t frame) {
    float v;
    std::memcpy(&v, buffer.data() + frame * 8, sizeof(v));
    return v;
}

// Proves silence only if the buffer held something else before, so the tests fill it with 0xEE
// first. Comparing bytes is stricter than comparing floats: -0.0f would not pass.
bool allZero(const std::vector<uint8_t>& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; });
}

// Gives each test a ring owned by the current user and a reader that has not been opened yet.
// Tests feed the ring, call run() as a starting stream would, then step time and reading together
// with tick(). The members' order matters: `sections` takes the fault plan of `system`, and the
// reader is destroyed before the provider whose view it may still hold.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        system.setSections(&sections);
        ring = sections.create(kDeviceRingSectionName, kRingSectionSize, OwnerTrust::current().user);
        // The header has to be valid before open(), which refuses a ring whose version does not
        // match.
        SharedAudioBuffer::initHeader(ring);
    }
    // What a stream's RUN does.
    void run() {
        // The status is dropped on purpose, since a stream may start with no ring there. resync()
        // makes a second attempt to open, and countStream() comes last so that there is a ring to
        // count on. With none, the wish to be counted is kept, and a later retryOpen() fulfils it.
        reader.open();
        reader.resync();
        reader.countStream();
    }
    // Time moves before the read, so the first read already happens 10 ms after run(). The result
    // is kRead when audio was delivered and 0 when the buffer was filled with silence.
    uint32_t tick() {
        clock.advanceMs(10);
        return reader.read(buffer.data(), kRead);
    }
    // Positions are byte totals, so W() - R() is what waits in the ring. The subtraction is
    // unsigned and only makes sense while the reader is not ahead of the writer.
    uint64_t R() const { return SharedAudioBuffer::readPosition(ring, 0); }
    uint64_t W() const { return SharedAudioBuffer::writePosition(ring); }

    os::ManualClock clock;
    System system{clock};
    HeapSectionProvider sections{system.faults()};
    uint8_t* ring = nullptr;
    DeviceRingReader reader;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kRead);
};

TEST_F(ReaderTest, DriftSettingsFollowTheByteRate) {
    const auto& d = reader.drift();
    EXPECT_EQ(d.frameBytes(), 8u);
    // At 384 bytes per millisecond the window is 500 ms, or 50 reads; the low and high marks are
    // 15 and 45 ms, and the hard limit is 200 ms.
    EXPECT_EQ(d.window(), 192000u);
    EXPECT_EQ(d.lowMark(), 5760u);
    EXPECT_EQ(d.highMark(), 17280u);
    EXPECT_EQ(d.hardLimit(), 76800u);
    EXPECT_EQ(d.maxCorrections(), 240);
}

TEST_F(ReaderTest, ThirtyMillisecondsWaitingIsSilenceAndFortyPlays) {
    Feeder feed(ring);
    run();
    EXPECT_TRUE(reader.mapped());
    EXPECT_EQ(SharedAudioBuffer::streamCount(ring), 1u);
    feed.ms(30);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(tick(), 0u);
    EXPECT_TRUE(allZero(buffer));
    EXPECT_EQ(R(), 0u); // nothing consumed
    feed.ms(10);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(frameAt(buffer, 0), 0.0f);
    // Frame 0 is 0.0f and looks like silence, so only this last frame, number 479, proves that
    // audio was copied.
    EXPECT_EQ(frameAt(buffer, kFramesPerRead - 1), static_cast<float>(kFramesPerRead - 1));
    EXPECT_EQ(R(), kRead);
    EXPECT_EQ(W() - R(), 30 * kMs); // about 40 ms behind the writer, less this read
    reader.uncountStream();
    EXPECT_EQ(SharedAudioBuffer::streamCount(ring), 0u);
}

TEST_F(ReaderTest, AThreeHundredMillisecondFillIsCutToFortyFiveInOneWindow) {
    Feeder feed(ring);
    run();
    // Each pass below writes 10 ms and reads 10 ms, so every read up to the cut finds 310 ms, or
    // 119,040 bytes, waiting. That is above the 200 ms hard limit from the start, yet the cut
    // waits for the window to close.
    feed.ms(300);
    uint64_t expected = 0;
    uint64_t jumps = 0;
    for (int i = 0; i < 50; ++i) {
        feed.frames(kFramesPerRead);
        ASSERT_EQ(tick(), kRead);
        const auto first = static_cast<uint64_t>(frameAt(buffer, 0));
        if (first != expected) {
            ++jumps;
            EXPECT_EQ(i, 49) << "the cut comes when the window closes";
            // (115,200 + 3,840 - 17,280) / 8 = 12,720 frames, or 265 ms dropped at once. They are
            // dropped before the closing read copies anything, so the jump shows in that read's
            // first frame.
            EXPECT_EQ(first - expected, (300 * kMs + kRead - 17280) / 8);
        }
        // Counting on from what was really read keeps one cut from showing up as a jump in every
        // later read.
        expected = first + kFramesPerRead;
    }
    EXPECT_EQ(jumps, 1u);
    EXPECT_EQ(reader.cuts(), 1u);
    EXPECT_EQ(reader.skips(), 0u);
    // The last read left 17,280 - 3,840 = 13,440 bytes. One more tick's writing brings back the
    // level a read would find at its start.
    feed.frames(kFramesPerRead);
    EXPECT_EQ(W() - R(), 17280u); // 45 ms waiting at the next read
}

// Writers a little off 48 kHz: the fill creeps out of the band and single frames are skipped (fast)
// or repeated (slow), never more than 240 per window, until the fill is back.
TEST_F(ReaderTest, AWriterOffRateGetsSingleFrameCorrectionsUntilBackInBand) {
    struct Row {
        const char* what;
        int64_t framesPerHour; // 48 000 Hz = 172 800 000
        int seconds;
        bool fast;
        bool clamped; // corrections on every read cannot keep up
    };
    // At 0.05 % the fill moves 24 frames a second. From about 41 ms the fast writer reaches the 45
    // ms mark after some 8 s, the slow one the 15 ms mark after some 52 s, hence the longer run.
    // Without repeats the slow writer would end 3,600 frames behind, more than the 1,968 or so
    // waiting at the start, and the ring would run dry. At 1 % the gain is 4.8 frames a read
    // against one skipped, so the fill passes 200 ms after about 20 s, within the 30 s run.
    const Row rows[] = {
        {"0.05 % fast", 172'886'400, 120, true, false},
        {"0.05 % slow", 172'713'600, 150, false, false},
        {"1 % fast", 174'528'000, 30, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row gets its own system, provider and reader, so counters and fill start from
        // zero. Only the clock is shared and runs on from row to row.
        System local(clock);
        HeapSectionProvider heap(local.faults());
        local.setSections(&heap);
        uint8_t* view = heap.create(kDeviceRingSectionName, kRingSectionSize, OwnerTrust::current().user);
        SharedAudioBuffer::initHeader(view);
        DeviceRingReader r;
        r.open();
        r.resync();
        r.countStream();
        Feeder feed(view);
        // 1,488 frames are 31 ms; the first tick adds about 480 more, which makes 41 ms and lets
        // the very first read play.
        feed.frames(1488); // with the first tick's writing, just over 40 ms wait at the first read
        uint64_t expected = 0;
        uint64_t singleSkips = 0, singleRepeats = 0, bigJumps = 0;
        uint64_t windowStart = 0;
        uint64_t worstWindow = 0;
        const int steps = row.seconds * 100;
        for (int step = 0; step < steps; ++step) {
            // Whole frames, the fraction carried on, at the writer's own rate.
            const auto due = static_cast<uint64_t>((step + 1) * row.framesPerHour / 360000);
            const uint64_t total = 1488 + due;
            if (total > feed.next()) {
                feed.frames(total - feed.next());
            }
            // Without a beat the reader would fall silent after 3 s and the ASSERT on the read
            // size would fail.
            if (step % 100 == 0) {
                SharedAudioBuffer::beatHeartbeat(view); // the daemon's main loop, once a second
            }
            clock.advanceMs(10);
            ASSERT_EQ(r.read(buffer.data(), kRead), kRead) << "step " << step;
            const auto first = static_cast<int64_t>(frameAt(buffer, 0));
            // Compares this buffer's first frame with the one due. If the last buffer ended on
            // 959, then 960 is due: 961 means one frame was skipped, 959 that one was repeated.
            // Anything below -1 ends in the ASSERT and fails.
            const int64_t delta = first - static_cast<int64_t>(expected);
            if (delta == 1) {
                ++singleSkips;
            } else if (delta == -1) {
                ++singleRepeats;
            } else if (delta > 1) {
                ++bigJumps; // a hard-limit cut
            } else {
                ASSERT_EQ(delta, 0) << "step " << step;
            }
            // Within one buffer the numbers must run without a gap, so a correction can only fall
            // between two reads.
            for (uint32_t f = 1; f < kFramesPerRead; ++f) {
                ASSERT_EQ(frameAt(buffer, f), static_cast<float>(first + f)) << "step " << step;
            }
            expected = static_cast<uint64_t>(first) + kFramesPerRead;
            // Every read so far returned kRead, so 50 steps are exactly 192,000 bytes and these
            // windows line up with the controller's own. `windowStart` holds the correction total
            // at that moment, not a position or a time.
            if ((step + 1) % 50 == 0) { // a window: 500 ms of reading
                const uint64_t done = r.skips() + r.repeats();
                worstWindow = std::max(worstWindow, done - windowStart);
                windowStart = done;
            }
        }
        EXPECT_EQ(r.underruns(), 0u);
        EXPECT_LE(worstWindow, 240u);
        EXPECT_EQ(singleSkips, r.skips());
        EXPECT_EQ(bigJumps, r.cuts());
        // The subtraction is unsigned: seeing more repeats than the reader counted would wrap to a
        // huge number and fail too.
        EXPECT_LE(r.repeats() - singleRepeats, 1u); // the last read's repeat shows in the next one
        // The fill as the controller sees it: what waits when a read begins.
        const int64_t fill = r.drift().smoothedFill();
        if (row.fast) {
            EXPECT_GT(r.skips(), 0u);
            EXPECT_EQ(r.repeats(), 0u);
            if (row.clamped) {
                // Far too fast: a correction on every read (50 reads of 10 ms in a window, below
                // the 240 allowed), and cuts once the fill passes 200 ms anyway.
                EXPECT_EQ(worstWindow, 50u);
                EXPECT_GT(r.cuts(), 0u);
            } else {
                EXPECT_EQ(r.cuts(), 0u);
                EXPECT_LE(fill, static_cast<int64_t>(48 * kMs)) << "back near the 45 ms mark";
            }
        } else {
            EXPECT_GT(r.repeats(), 0u);
            EXPECT_EQ(r.skips(), 0u);
            EXPECT_EQ(r.cuts(), 0u);
            EXPECT_GE(fill, static_cast<int64_t>(12 * kMs)) << "back near the 15 ms mark";
        }
    }
}

TEST_F(ReaderTest, AFrozenHeartbeatReadsFor2900MsAndIsSilentAt3000WithoutConsuming) {
    Feeder feed(ring);
    SharedAudioBuffer::beatHeartbeat(ring);
    run(); // the snapshot is taken here
    feed.ms(200);
    clock.advanceMs(2900);
    // Read directly instead of through tick(), because the clock has to stand at exactly 2,900 ms
    // after the snapshot, and then at 3,000.
    EXPECT_EQ(reader.read(buffer.data(), kRead), kRead);
    const uint64_t r = R();
    clock.advanceMs(100);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(reader.read(buffer.data(), kRead), 0u);
    EXPECT_TRUE(allZero(buffer));
    // Plenty of audio is still waiting, so the silence comes from the heartbeat alone, and the
    // audio is kept for when the beat returns.
    EXPECT_EQ(R(), r);
    // The heartbeat moves again: reading resumes by itself.
    SharedAudioBuffer::beatHeartbeat(ring);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(R(), r + kRead);
}

TEST_F(ReaderTest, AReadPositionAheadOfTheWriterIsPulledBackAndPlaysAgainAfterFortyMs) {
    Feeder feed(ring);
    run();
    feed.ms(100);
    ASSERT_EQ(tick(), kRead);
    // A reset raced the reader's exchange: its position is now beyond the writer's.
    std::atomic_ref<uint64_t>(SharedAudioBuffer::header(ring)->readPositions[0]).store(W() + 5000);
    EXPECT_EQ(tick(), 0u);
    // The position is set to the writer's and counted as an underrun. After that the reader waits
    // for a full 40 ms again, as at the start: 30 ms stay silent, 40 play.
    EXPECT_EQ(R(), W());
    EXPECT_EQ(reader.underruns(), 1u);
    feed.ms(30);
    EXPECT_EQ(tick(), 0u);
    feed.ms(10);
    EXPECT_EQ(tick(), kRead);

    // The daemon resets the ring's totals while the stream runs.
    SharedAudioBuffer::resetPositions(ring);
    EXPECT_EQ(tick(), 0u);
    feed.ms(39);
    EXPECT_EQ(tick(), 0u);
    feed.ms(1);
    EXPECT_EQ(tick(), kRead);
}

TEST_F(ReaderTest, RingsThatCannotBeUsedLeaveTheReaderUnmappedAndUncounted) {
    struct Row {
        const char* what;
        std::function<void(HeapSectionProvider&, FaultPlan&)> setup;
        NTSTATUS status;
    };
    const unsigned me = OwnerTrust::current().user;
    // Hides the fixture's `ring` on purpose. The version is stamped after initHeader() so that a
    // row can override it, and a section that is too short gets the version but no header set up.
    auto ring = [](HeapSectionProvider& heap, std::size_t size, unsigned owner, uint32_t version = kRingVersion) {
        uint8_t* view = heap.create(kDeviceRingSectionName, size, owner);
        if (size >= kRingSectionSize) SharedAudioBuffer::initHeader(view);
        std::memcpy(view, &version, sizeof(version));
    };
    const Row rows[] = {
        {"no ring", [](HeapSectionProvider&, FaultPlan&) {}, STATUS_OBJECT_NAME_NOT_FOUND},
        {"another user's", [&](HeapSectionProvider& h, FaultPlan&) { ring(h, kRingSectionSize, me + 4242); },
         STATUS_ACCESS_DENIED},
        {"short", [&](HeapSectionProvider& h, FaultPlan&) { ring(h, kRingSectionSize - 8, me); }, STATUS_INVALID_VIEW_SIZE},
        {"version 5", [&](HeapSectionProvider& h, FaultPlan&) { ring(h, kRingSectionSize, me, 5); },
         STATUS_REVISION_MISMATCH},
        {"pages cannot be locked",
         [&](HeapSectionProvider& h, FaultPlan& f) {
             ring(h, kRingSectionSize, me);
             f.fail(Call::SectionLock, STATUS_WORKING_SET_QUOTA, 1);
             f.fail(Call::SectionLock, STATUS_WORKING_SET_QUOTA, 1); // and the try at resync
         },
         STATUS_WORKING_SET_QUOTA},
        {"view cannot be mapped",
         [&](HeapSectionProvider& h, FaultPlan& f) {
             ring(h, kRingSectionSize, me);
             f.fail(Call::SectionMap, STATUS_INSUFFICIENT_RESOURCES, 1);
             f.fail(Call::SectionMap, STATUS_INSUFFICIENT_RESOURCES, 1); // and the try at resync
         },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The fixture's own provider still holds a good ring. Each row therefore needs its own
        // provider, or "no ring" would find that one.
        System local(clock);
        HeapSectionProvider heap(local.faults());
        local.setSections(&heap);
        row.setup(heap, local.faults());
        DeviceRingReader r;
        EXPECT_EQ(r.open(), row.status);
        r.resync();
        r.countStream();
        EXPECT_FALSE(r.mapped());
        EXPECT_FALSE(r.counted());
        // Whatever stage the opening failed at, the earlier ones must be undone: no view, lock or
        // section may remain after two failed attempts.
        EXPECT_EQ(heap.mappedViews(), 0);
        EXPECT_EQ(heap.lockedViews(), 0);
        EXPECT_EQ(heap.openSections(), 0);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        // A stream without a ring still gets a defined buffer: silence, and 0 as the result.
        EXPECT_EQ(r.read(buffer.data(), kRead), 0u);
        EXPECT_TRUE(allZero(buffer));
    }
}

TEST_F(ReaderTest, ThePluginRingStandsInOnlyWhileItCarries48kStereo) {
    // The device ring is preferred while it is usable, so it has to go first. R() and W() still
    // look at the removed ring, which is why this test reads positions through `plugin`.
    sections.remove(kDeviceRingSectionName);
    uint8_t* plugin = sections.create(kPluginRingSectionName, kRingSectionSize, OwnerTrust::current().user);
    SharedAudioBuffer::initHeader(plugin);
    SharedAudioBuffer::setFormat(plugin, 44100, 2);
    Feeder feed(plugin);
    run();
    // The wrong rate does not stop mapping or counting. The format is looked at on reading, so the
    // ring can become usable later without being opened again.
    ASSERT_TRUE(reader.mapped());
    EXPECT_TRUE(reader.onPluginRing());
    EXPECT_EQ(SharedAudioBuffer::streamCount(plugin), 1u);
    feed.ms(100);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(tick(), 0u);
    EXPECT_TRUE(allZero(buffer));
    // Unlike a frozen heartbeat, a wrong format consumes the audio: the position follows the
    // writer, so that old sound is not played once the format fits.
    EXPECT_EQ(SharedAudioBuffer::readPosition(plugin, 0), SharedAudioBuffer::writePosition(plugin));

    SharedAudioBuffer::setFormat(plugin, 48000, 2);
    feed.ms(40);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(frameAt(buffer, 0), static_cast<float>(100 * 48)); // the 44.1 kHz audio was passed over
    SharedAudioBuffer::setFormat(plugin, 48000, 1);
    // With the 30 ms left from the last read, 70 ms are waiting, so the silence is due to the
    // single channel and not to a low fill.
    feed.ms(40);
    EXPECT_EQ(tick(), 0u);
}

TEST_F(ReaderTest, AStreamStartedBeforeTheRingExistsIsCountedOnceItAppears) {
    sections.remove(kDeviceRingSectionName);
    run();
    EXPECT_FALSE(reader.mapped());
    EXPECT_FALSE(reader.counted());
    reader.retryOpen();
    EXPECT_FALSE(reader.mapped());

    uint8_t* view = sections.create(kDeviceRingSectionName, kRingSectionSize, OwnerTrust::current().user);
    SharedAudioBuffer::initHeader(view);
    Feeder feed(view);
    feed.ms(500); // audio from before the stream found the ring is not played
    reader.retryOpen();
    ASSERT_TRUE(reader.mapped());
    EXPECT_TRUE(reader.counted());
    EXPECT_EQ(SharedAudioBuffer::streamCount(view), 1u);
    // A late opening starts at the writer's position, so playback needs 40 ms of new audio and
    // begins with frame 24,000.
    EXPECT_EQ(SharedAudioBuffer::readPosition(view, 0), SharedAudioBuffer::writePosition(view));
    feed.ms(40);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(frameAt(buffer, 0), static_cast<float>(500 * 48));
    reader.retryOpen(); // mapped already: nothing changes
    EXPECT_EQ(SharedAudioBuffer::streamCount(view), 1u);

    // A stopped stream is not opened or counted by a retry.
    DeviceRingReader stopped;
    // This reader never went through run(), so no stream is waiting for a ring and the retry does
    // nothing, although a good ring exists.
    stopped.retryOpen();
    EXPECT_FALSE(stopped.mapped());

    // close() also takes the stream off the ring's count, so no separate uncountStream() is needed
    // before it.
    reader.close();
    EXPECT_EQ(SharedAudioBuffer::streamCount(view), 0u);
    EXPECT_EQ(sections.mappedViews(), 0);
    EXPECT_EQ(sections.lockedViews(), 0);
    EXPECT_EQ(sections.openSections(), 0);
}

TEST_F(ReaderTest, CountingFollowsTheStreamOncePerTransition) {
    run();
    // The reader remembers whether it is counted. A second countStream() must not add another
    // stream, and a second uncountStream() must not take the unsigned count below zero.
    reader.countStream();
    EXPECT_EQ(SharedAudioBuffer::streamCount(ring), 1u);
    reader.uncountStream();
    reader.uncountStream();
    EXPECT_EQ(SharedAudioBuffer::streamCount(ring), 0u);
    reader.countStream();
    EXPECT_EQ(SharedAudioBuffer::streamCount(ring), 1u);
    reader.close();
    EXPECT_EQ(SharedAudioBuffer::streamCount(ring), 0u);
    // With nothing mapped, a null buffer or a length of zero must return 0 without touching
    // memory.
    EXPECT_EQ(reader.read(nullptr, kRead), 0u);
    EXPECT_EQ(reader.read(buffer.data(), 0), 0u);
}

// ---- Real section files in a runtime folder ----------------------------------------------------------------

class RuntimeSectionsTest : public ::testing::Test {
protected:
    // No ring is created here; each test puts its own files into the folder before opening.
    void SetUp() override { system.setSections(&sections); }
    std::filesystem::path path(const char* name) const { return dir.path() / name; }
    // Bytes not covered by the header or version are zero. The version is written last so that it
    // overrides the one from initHeader(), and an existing file is replaced.
    void writeRing(const std::filesystem::path& p, std::size_t size, uint32_t version = kRingVersion) {
        std::vector<uint8_t> bytes(size);
        if (size >= kRingSectionSize) {
            SharedAudioBuffer::initHeader(bytes.data());
        }
        std::memcpy(bytes.data(), &version, sizeof(version));
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before a reader opens it.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Reads the file itself instead of a mapped view, which shows that the count reaches other
    // users of the file. A missing file leaves the header zeroed and gives 0, so callers check
    // first that the file exists.
    uint32_t countIn(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        uint8_t header[kRingHeaderSize] = {};
        in.read(reinterpret_cast<char*>(header), sizeof(header));
        return SharedAudioBuffer::streamCount(header);
    }

    os::ManualClock clock;
    System system{clock};
    kxtest::TempDir dir;
    // Takes the folder's path, so it must be declared after `dir`.
    RuntimeSectionProvider sections{dir.path()};
};

TEST_F(RuntimeSectionsTest, OnlyARegularFileOfThisUserWithTheRightSizeAndVersionIsMapped) {
    struct Row {
        const char* what;
        std::function<void()> setup;
        NTSTATUS status;
    };
    const auto mic = path(kDeviceRingSectionName);
    const auto elsewhere = dir.path() / "elsewhere";
    // Only root can give a file to another user. For anyone else that row remains a good ring of
    // their own and is expected to open.
    const bool root = ::geteuid() == 0;
    const Row rows[] = {
        {"missing", [] {}, STATUS_OBJECT_NAME_NOT_FOUND},
        {"a link to a good ring",
         [&] {
             writeRing(elsewhere, kRingSectionSize);
             std::filesystem::create_symlink(elsewhere, mic);
         },
         STATUS_OBJECT_TYPE_MISMATCH},
        {"a directory", [&] { std::filesystem::create_directory(mic); }, STATUS_OBJECT_TYPE_MISMATCH},
        {"a short file", [&] { writeRing(mic, kRingSectionSize - 1); }, STATUS_INVALID_VIEW_SIZE},
        {"version 5", [&] { writeRing(mic, kRingSectionSize, 5); }, STATUS_REVISION_MISMATCH},
        {"another user's",
         [&] {
             writeRing(mic, kRingSectionSize);
             if (root) {
                 EXPECT_EQ(::chown(mic.c_str(), 4242, 4242), 0);
             }
         },
         root ? STATUS_ACCESS_DENIED : STATUS_SUCCESS},
        {"a good ring", [&] { writeRing(mic, kRingSectionSize); }, STATUS_SUCCESS},
        {"a larger file", [&] { writeRing(mic, kRingSectionSize + 4096); }, STATUS_SUCCESS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // remove_all deletes a link and not its target, so the target needs a removal of its own.
        std::filesystem::remove_all(mic);
        std::filesystem::remove_all(elsewhere);
        row.setup();
        {
            // The inner scope destroys the reader without a close(), so the checks after it show
            // that the destructor uncounts, unlocks and unmaps.
            DeviceRingReader reader;
            EXPECT_EQ(reader.open(), row.status);
            reader.resync();
            reader.countStream();
            const bool ok = row.status == STATUS_SUCCESS;
            EXPECT_EQ(reader.mapped(), ok);
            EXPECT_EQ(reader.counted(), ok);
            EXPECT_EQ(sections.mappedViews(), ok ? 1 : 0);
            // is_regular_file follows links, so in the link row this reads the target's header and
            // expects it uncounted.
            if (std::filesystem::is_regular_file(mic)) {
                EXPECT_EQ(countIn(mic), ok ? 1u : 0u);
            }
            if (std::filesystem::exists(elsewhere)) {
                EXPECT_EQ(countIn(elsewhere), 0u);
            }
        }
        EXPECT_EQ(sections.mappedViews(), 0);
        EXPECT_EQ(sections.lockedViews(), 0);
        if (std::filesystem::is_regular_file(mic) && !std::filesystem::is_symlink(mic)) {
            EXPECT_EQ(countIn(mic), 0u);
        }
    }
}

TEST_F(RuntimeSectionsTest, WithTheDeviceRingNameTakenTheReaderFallsBackToThePluginRing) {
    // A directory under the device ring's name makes that opening fail by type instead of by
    // absence, and the fallback has to cover this as well.
    std::filesystem::create_directory(path(kDeviceRingSectionName));
    writeRing(path(kPluginRingSectionName), kRingSectionSize);
    DeviceRingReader reader;
    EXPECT_EQ(reader.open(), STATUS_SUCCESS);
    EXPECT_TRUE(reader.onPluginRing());
    reader.countStream();
    EXPECT_EQ(countIn(path(kPluginRingSectionName)), 1u);
    // Exactly one lock: the plugin ring's view is held and the failed device ring left nothing
    // behind.
    EXPECT_EQ(sections.lockedViews(), 1);
}

} // namespace
