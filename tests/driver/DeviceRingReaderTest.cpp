// The device-ring reader on a heap ring fed by the ring's own writer, with a stepped interrupt clock;
// and the section look-up against real files in a runtime folder.

#include "driver/DeviceRingReader.h"

#include "core/ring/SharedAudioBuffer.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace kestrelux::driver;

namespace {

constexpr uint32_t kRead = 3840; // one 10 ms tick of 8-byte frames at 48 kHz
constexpr uint32_t kFramesPerRead = kRead / 8;
constexpr uint64_t kMs = 384; // bytes per millisecond

// Writes frames that carry their own number (left = n, right = -n) through the ring's writer.
class Feeder {
public:
    explicit Feeder(uint8_t* view) : view_(view) {}
    void frames(uint64_t count) {
        std::vector<float> samples;
        samples.reserve(count * 2);
        for (uint64_t i = 0; i < count; ++i) {
            samples.push_back(static_cast<float>(next_));
            samples.push_back(-static_cast<float>(next_));
            ++next_;
        }
        ASSERT_TRUE(ring::SharedAudioBuffer::write(view_, samples.data(), samples.size() * sizeof(float)));
    }
    void ms(uint64_t milliseconds) { frames(milliseconds * 48); }
    uint64_t next() const { return next_; }

private:
    uint8_t* view_;
    uint64_t next_ = 0;
};

float frameAt(const std::vector<uint8_t>& buffer, std::size_t frame) {
    float v;
    std::memcpy(&v, buffer.data() + frame * 8, sizeof(v));
    return v;
}

bool allZero(const std::vector<uint8_t>& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; });
}

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        system.setSections(&sections);
        ring = sections.create(kDeviceRingSectionName, ring::kRingSectionSize,
                               identity::OwnerTrust::current().user);
        ring::SharedAudioBuffer::initHeader(ring);
    }
    // What a stream's RUN does.
    void run() {
        reader.open();
        reader.resync();
        reader.countStream();
    }
    uint32_t tick() {
        clock.advanceMs(10);
        return reader.read(buffer.data(), kRead);
    }
    uint64_t R() const { return ring::SharedAudioBuffer::readPosition(ring, 0); }
    uint64_t W() const { return ring::SharedAudioBuffer::writePosition(ring); }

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
    EXPECT_EQ(d.window(), 192000u);
    EXPECT_EQ(d.lowMark(), 5760u);          // 15 ms
    EXPECT_EQ(d.highMark(), 17280u);        // 45 ms
    EXPECT_EQ(d.hardLimit(), 28800u);       // 75 ms: 30 ms above the band
    EXPECT_EQ(reader.primeBytes(), 15360u); // 40 ms
    EXPECT_EQ(d.maxCorrections(), 240);
    const auto& c = reader.cushion();
    EXPECT_EQ(c.window(), 192000u);
    EXPECT_EQ(c.lateMark(), 1152u); // 3 ms left after a read
    EXPECT_EQ(c.goal(), 11520);     // 30 ms: what the priming leaves after a 10 ms read
}

TEST_F(ReaderTest, ThirtyNineMillisecondsWaitingIsSilenceAndFortyPlays) {
    Feeder feed(ring);
    run();
    EXPECT_TRUE(reader.mapped());
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u);
    feed.ms(39);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(tick(), 0u);
    EXPECT_TRUE(allZero(buffer));
    EXPECT_EQ(R(), 0u); // nothing consumed
    feed.ms(1);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(frameAt(buffer, 0), 0.0f);
    EXPECT_EQ(frameAt(buffer, kFramesPerRead - 1), static_cast<float>(kFramesPerRead - 1));
    EXPECT_EQ(R(), kRead);
    EXPECT_EQ(W() - R(), 30 * kMs); // 40 ms behind the writer, less this read
    reader.uncountStream();
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 0u);
}

TEST_F(ReaderTest, AThreeHundredMillisecondFillIsCutToFortyFiveInOneWindow) {
    Feeder feed(ring);
    run();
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
            EXPECT_EQ(first - expected, (300 * kMs + kRead - 17280) / 8);
        }
        expected = first + kFramesPerRead;
    }
    EXPECT_EQ(jumps, 1u);
    EXPECT_EQ(reader.cuts(), 1u);
    EXPECT_EQ(reader.skips(), 0u);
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
    const Row rows[] = {
        {"0.05 % fast", 172'886'400, 120, true, false},
        {"0.05 % slow", 172'713'600, 150, false, false},
        {"1 % fast", 174'528'000, 30, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        System local(clock);
        HeapSectionProvider heap(local.faults());
        local.setSections(&heap);
        uint8_t* view =
            heap.create(kDeviceRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
        ring::SharedAudioBuffer::initHeader(view);
        DeviceRingReader r;
        r.open();
        r.resync();
        r.countStream();
        Feeder feed(view);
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
            if (step % 100 == 0) {
                ring::SharedAudioBuffer::beatHeartbeat(view); // the daemon's main loop, once a second
            }
            clock.advanceMs(10);
            ASSERT_EQ(r.read(buffer.data(), kRead), kRead) << "step " << step;
            const auto first = static_cast<int64_t>(frameAt(buffer, 0));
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
            for (uint32_t f = 1; f < kFramesPerRead; ++f) {
                ASSERT_EQ(frameAt(buffer, f), static_cast<float>(first + f)) << "step " << step;
            }
            expected = static_cast<uint64_t>(first) + kFramesPerRead;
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

// A fill far above the band that the controller meets at the start (the capture began with a burst)
// or that a stalled writer leaves behind: within a second of the disturbance the reader is back in
// the band, and from then on it corrects at most a frame in every five reads (what a writer 0.04 %
// off its rate needs). An estimate walked back an eighth per window kept skipping a frame on every
// read for seconds ("reader skips 358") from a fill that was long fine.
TEST_F(ReaderTest, ARunawayFillIsSettledWithinASecond) {
    struct Row {
        const char* what;
        uint64_t burstMs;   // waiting beyond the priming when reading starts
        int stallFrom;      // the writer stops at this step (10 ms each) ...
        int stallSteps;     // ... for this many steps; 0: no stall
        uint64_t underruns; // a stall longer than the cushion is a real gap
    };
    const Row rows[] = {
        {"a 150 ms burst at the start, then a steady writer", 150, 0, 0, 0},
        {"150 ms for a window, then the writer stalls 120 ms", 150, 50, 12, 1},
        {"70 ms for a window, then the writer stalls 30 ms", 30, 50, 3, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        System local(clock);
        HeapSectionProvider heap(local.faults());
        local.setSections(&heap);
        uint8_t* view =
            heap.create(kDeviceRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
        ring::SharedAudioBuffer::initHeader(view);
        DeviceRingReader r;
        r.open();
        r.resync();
        r.countStream();
        Feeder feed(view);
        feed.ms(30 + row.burstMs); // with the first step's 10 ms: 40 ms plus the burst
        const int settled = row.stallFrom + row.stallSteps + 100; // a second after the disturbance
        uint64_t atSettled = 0;
        uint64_t worstWindow = 0, windowStart = 0;
        uint64_t highestFill = 0;
        for (int step = 0; step < 600; ++step) {
            const bool stalled = step >= row.stallFrom && step < row.stallFrom + row.stallSteps;
            if (!stalled) {
                feed.ms(10);
            }
            if (step % 100 == 0) {
                ring::SharedAudioBuffer::beatHeartbeat(view);
            }
            const uint64_t waiting =
                ring::SharedAudioBuffer::writePosition(view) - ring::SharedAudioBuffer::readPosition(view, 0);
            clock.advanceMs(10);
            r.read(buffer.data(), kRead);
            const uint64_t corrections = r.skips() + r.repeats() + r.cuts();
            if (step == settled) {
                atSettled = windowStart = corrections;
            } else if (step > settled) {
                highestFill = std::max(highestFill, waiting);
                if ((step - settled) % 50 == 0) {
                    worstWindow = std::max(worstWindow, corrections - windowStart);
                    windowStart = corrections;
                }
            }
        }
        EXPECT_LE(worstWindow, 10u) << "corrections per 500 ms a second after the disturbance; skips "
                                    << r.skips() << ", repeats " << r.repeats() << ", cuts " << r.cuts()
                                    << " (" << r.skips() + r.repeats() + r.cuts() - atSettled << " after it)";
        EXPECT_LE(highestFill, r.drift().highMark() + 2 * kMs)
            << "what a read found, a second after the disturbance";
        EXPECT_LE(r.underruns(), row.underruns);
    }
}

// A writer whose sound is known frame by frame: sound frames carry their number plus one, silent
// frames are 0. Played through a reader, every sound frame must come out once and in order, however
// the cushion moves.
class SoundWriter {
public:
    SoundWriter(uint8_t* view, std::function<bool(uint64_t)> sound) : view_(view), sound_(std::move(sound)) {}
    void ms(uint64_t milliseconds) {
        if (milliseconds == 0)
            return;
        std::vector<float> samples;
        for (uint64_t i = 0; i < milliseconds * 48; ++i, ++next_) {
            const float v = sound_(next_) ? static_cast<float>(next_ + 1) : 0.0f;
            samples.push_back(v);
            samples.push_back(-v);
            if (v != 0.0f)
                written_.push_back(v);
        }
        ASSERT_TRUE(ring::SharedAudioBuffer::write(view_, samples.data(), samples.size() * sizeof(float)));
    }
    const std::vector<float>& soundWritten() const { return written_; }

private:
    uint8_t* view_;
    std::function<bool(uint64_t)> sound_;
    uint64_t next_ = 0;
    std::vector<float> written_;
};

bool clicks(uint64_t frame) {
    return frame % 12000 < 480;
} // 10 ms of sound every 250 ms
bool tone(uint64_t) {
    return true;
}

// Runs a reader on a private ring for `steps` reads of 10 ms; `blockMs(step)` is what the writer
// delivers before that read. Returns the slack each read left (what waited, less the read).
struct Played {
    std::vector<int64_t> slack;
    std::vector<float> sound; // the non-zero frames passed on, in order
    uint64_t skips = 0, repeats = 0, underruns = 0, late = 0, dropped = 0, inserted = 0;
    uint64_t soundRepeats = 0; // repeats of a sound frame (a repeated silent frame does not show)
    int64_t goal = 0;
};
Played play(os::ManualClock& clock, bool (*sound)(uint64_t), int steps,
            const std::function<uint64_t(int)>& blockMs) {
    System local(clock);
    HeapSectionProvider heap(local.faults());
    local.setSections(&heap);
    uint8_t* view =
        heap.create(kDeviceRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
    ring::SharedAudioBuffer::initHeader(view);
    DeviceRingReader r;
    r.open();
    r.resync();
    r.countStream();
    SoundWriter writer(view, sound);
    writer.ms(30); // with the first block: the 40 ms priming
    Played out;
    std::vector<uint8_t> buffer(kRead);
    for (int step = 0; step < steps; ++step) {
        writer.ms(blockMs(step));
        if (step % 100 == 0)
            ring::SharedAudioBuffer::beatHeartbeat(view);
        const uint64_t waiting =
            ring::SharedAudioBuffer::writePosition(view) - ring::SharedAudioBuffer::readPosition(view, 0);
        clock.advanceMs(10);
        r.read(buffer.data(), kRead);
        out.slack.push_back(static_cast<int64_t>(waiting) - kRead);
        for (uint32_t f = 0; f < kFramesPerRead; ++f) {
            const float v = frameAt(buffer, f);
            if (v != 0.0f)
                out.sound.push_back(v);
        }
    }
    out.skips = r.skips();
    out.repeats = r.repeats();
    out.underruns = r.underruns();
    out.late = r.lateReads();
    out.dropped = r.silenceDropped();
    out.inserted = r.silenceInserted();
    out.goal = r.cushionGoal();
    // Every sound frame passed on once, in order (what was written, up to what is still waiting),
    // but for the single frames the reader says it repeated.
    std::vector<float> once;
    uint64_t twice = 0;
    for (float v : out.sound) {
        if (!once.empty() && once.back() == v) {
            ++twice;
        } else {
            once.push_back(v);
        }
    }
    const auto& written = writer.soundWritten();
    EXPECT_LE(twice, out.repeats);
    out.soundRepeats = twice;
    EXPECT_LE(once.size(), written.size());
    EXPECT_TRUE(std::equal(once.begin(), once.end(), written.begin())) << "sound frames lost or out of order";
    return out;
}

int64_t leastOf(const std::vector<int64_t>& slack, std::size_t from) {
    return *std::min_element(slack.begin() + static_cast<std::ptrdiff_t>(from), slack.end());
}

// The cushion comes down below the priming only on evidence: 8 s of windows from a writer, and then
// to twice the deepest dip of its least fill plus 3 ms (at least 10 ms left after a read), only by
// passing over silence. A continuous sound keeps the priming's cushion: nothing is dropped from it.
TEST_F(ReaderTest, TheCushionComesDownOnlyInSilenceAndOnlyAsFarAsTheWriterAllows) {
    struct Row {
        const char* what;
        bool (*sound)(uint64_t);
        std::function<uint64_t(int)> blockMs;
        int64_t leastEarlyMs; // least slack in the first 8 s
        int64_t leastAfterMs; // least slack over the last 10 s (the goal less the dips)
    };
    const Row rows[] = {
        {"clicks, a block every 10 ms", clicks, [](int) { return 10; }, 30, 10},
        {"clicks, a block every 20 ms", clicks, [](int s) { return s % 2 == 0 ? 20 : 0; }, 30, 10},
        // The goal: 6 ms twice, and 3 ms; the late blocks dip 6 ms below it.
        {"clicks, a block 6 ms late every 2 s", clicks,
         [](int s) { return s % 200 == 100   ? 4
                            : s % 200 == 101 ? 16
                                             : 10; }, 24, 9},
        {"a tone, a block every 10 ms", tone, [](int) { return 10; }, 30, 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Played p = play(clock, row.sound, 3000, row.blockMs);
        // Nothing moves in the first 8 s.
        EXPECT_EQ(*std::min_element(p.slack.begin(), p.slack.begin() + 790), row.leastEarlyMs * int64_t{kMs});
        const int64_t least = leastOf(p.slack, 2000);
        EXPECT_GE(least, (row.leastAfterMs - 1) * int64_t{kMs});
        EXPECT_LE(least, (row.leastAfterMs + 1) * int64_t{kMs});
        EXPECT_EQ(p.skips, 0u);
        EXPECT_EQ(p.repeats, 0u);
        EXPECT_EQ(p.underruns, 0u);
        EXPECT_EQ(p.late, 0u);
        EXPECT_EQ(p.inserted, 0u);
        if (row.sound == tone) {
            EXPECT_EQ(p.dropped, 0u);
        }
    }
}

// A block later than the cushion allowed for: the cushion widens at once, and the room is made up in
// silence (with clicks) or a frame per read (a tone); the same lateness then leaves room to spare.
TEST_F(ReaderTest, ALateBlockWidensTheCushionAtOnce) {
    struct Row {
        const char* what;
        bool (*sound)(uint64_t);
        int lateFrom;    // the step where the first late block falls (the second is 3 s later)
        uint64_t lateMs; // how late each is
    };
    const Row rows[] = {
        {"clicks, cushion down at 10 ms, then blocks 8 ms late", clicks, 2000, 8},
        {"a tone at the priming's 30 ms, then blocks 28 ms late", tone, 1000, 28},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const int second = row.lateFrom + 300;
        // At each, the writer holds back what is due for reads until it is lateMs behind, then
        // delivers it all with the next block: the read before that finds lateMs less.
        const auto lag = [&](int s) -> uint64_t {
            const int reads = static_cast<int>((row.lateMs + 9) / 10);
            for (int at : {row.lateFrom, second}) {
                if (s >= at && s < at + reads)
                    return std::min<uint64_t>(row.lateMs, 10 * static_cast<uint64_t>(s - at + 1));
            }
            return 0;
        };
        const Played p =
            play(clock, row.sound, 3000, [&](int s) { return 10 - lag(s) + (s > 0 ? lag(s - 1) : 0); });
        EXPECT_EQ(p.underruns, 0u);
        EXPECT_EQ(p.late, 1u) << "the second block finds the room the first one made";
        EXPECT_GE(leastOf(p.slack, second), 3 * int64_t{kMs});
        if (row.sound == tone) {
            EXPECT_EQ(p.inserted, 0u);
            EXPECT_GT(p.repeats, 0u); // single frames: the order check above would catch more
            EXPECT_EQ(p.dropped, 0u);
        } else {
            EXPECT_GT(p.inserted, 0u);
            EXPECT_EQ(p.soundRepeats, 0u); // the room is made in silence
        }
        EXPECT_EQ(p.skips, 0u);
    }
}

TEST_F(ReaderTest, AFrozenHeartbeatReadsFor2900MsAndIsSilentAt3000WithoutConsuming) {
    Feeder feed(ring);
    ring::SharedAudioBuffer::beatHeartbeat(ring);
    run(); // the snapshot is taken here
    feed.ms(200);
    clock.advanceMs(2900);
    EXPECT_EQ(reader.read(buffer.data(), kRead), kRead);
    const uint64_t r = R();
    clock.advanceMs(100);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(reader.read(buffer.data(), kRead), 0u);
    EXPECT_TRUE(allZero(buffer));
    EXPECT_EQ(R(), r);
    // The heartbeat moves again: reading resumes by itself.
    ring::SharedAudioBuffer::beatHeartbeat(ring);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(R(), r + kRead);
}

TEST_F(ReaderTest, AReadPositionAheadOfTheWriterIsPulledBackAndPlaysAgainAfterFortyMs) {
    Feeder feed(ring);
    run();
    feed.ms(100);
    ASSERT_EQ(tick(), kRead);
    // A reset raced the reader's exchange: its position is now beyond the writer's.
    std::atomic_ref<uint64_t>(ring::SharedAudioBuffer::header(ring)->readPositions[0]).store(W() + 5000);
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(R(), W());
    EXPECT_EQ(reader.underruns(), 1u);
    feed.ms(30);
    EXPECT_EQ(tick(), 0u);
    feed.ms(10);
    EXPECT_EQ(tick(), kRead);

    // The daemon resets the ring's totals while the stream runs: to the reader, a writer that had
    // nothing for a read, so it waits 5 ms longer from now on.
    ring::SharedAudioBuffer::resetPositions(ring);
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(reader.drift().margin(), 5 * kMs);
    feed.ms(44);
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
    const unsigned me = identity::OwnerTrust::current().user;
    auto ring = [](HeapSectionProvider& heap, std::size_t size, unsigned owner,
                   uint32_t version = ring::kRingVersion) {
        uint8_t* view = heap.create(kDeviceRingSectionName, size, owner);
        if (size >= ring::kRingSectionSize)
            ring::SharedAudioBuffer::initHeader(view);
        std::memcpy(view, &version, sizeof(version));
    };
    const Row rows[] = {
        {"no ring", [](HeapSectionProvider&, FaultPlan&) {}, STATUS_OBJECT_NAME_NOT_FOUND},
        {"another user's",
         [&](HeapSectionProvider& h, FaultPlan&) { ring(h, ring::kRingSectionSize, me + 4242); },
         STATUS_ACCESS_DENIED},
        {"short", [&](HeapSectionProvider& h, FaultPlan&) { ring(h, ring::kRingSectionSize - 8, me); },
         STATUS_INVALID_VIEW_SIZE},
        {"version 5", [&](HeapSectionProvider& h, FaultPlan&) { ring(h, ring::kRingSectionSize, me, 5); },
         STATUS_REVISION_MISMATCH},
        {"pages cannot be locked",
         [&](HeapSectionProvider& h, FaultPlan& f) {
             ring(h, ring::kRingSectionSize, me);
             f.fail(Call::SectionLock, STATUS_WORKING_SET_QUOTA, 1);
             f.fail(Call::SectionLock, STATUS_WORKING_SET_QUOTA, 1); // and the try at resync
         },
         STATUS_WORKING_SET_QUOTA},
        {"view cannot be mapped",
         [&](HeapSectionProvider& h, FaultPlan& f) {
             ring(h, ring::kRingSectionSize, me);
             f.fail(Call::SectionMap, STATUS_INSUFFICIENT_RESOURCES, 1);
             f.fail(Call::SectionMap, STATUS_INSUFFICIENT_RESOURCES, 1); // and the try at resync
         },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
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
        EXPECT_EQ(heap.mappedViews(), 0);
        EXPECT_EQ(heap.lockedViews(), 0);
        EXPECT_EQ(heap.openSections(), 0);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        EXPECT_EQ(r.read(buffer.data(), kRead), 0u);
        EXPECT_TRUE(allZero(buffer));
    }
}

TEST_F(ReaderTest, ThePluginRingStandsInOnlyWhileItCarries48kStereo) {
    sections.remove(kDeviceRingSectionName);
    uint8_t* plugin =
        sections.create(kPluginRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
    ring::SharedAudioBuffer::initHeader(plugin);
    ring::SharedAudioBuffer::setFormat(plugin, 44100, 2);
    Feeder feed(plugin);
    run();
    ASSERT_TRUE(reader.mapped());
    EXPECT_TRUE(reader.onPluginRing());
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(plugin), 1u);
    feed.ms(100);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(tick(), 0u);
    EXPECT_TRUE(allZero(buffer));
    EXPECT_EQ(ring::SharedAudioBuffer::readPosition(plugin, 0),
              ring::SharedAudioBuffer::writePosition(plugin));

    ring::SharedAudioBuffer::setFormat(plugin, 48000, 2);
    feed.ms(40);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(frameAt(buffer, 0), static_cast<float>(100 * 48)); // the 44.1 kHz audio was passed over
    ring::SharedAudioBuffer::setFormat(plugin, 48000, 1);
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

    uint8_t* view =
        sections.create(kDeviceRingSectionName, ring::kRingSectionSize, identity::OwnerTrust::current().user);
    ring::SharedAudioBuffer::initHeader(view);
    Feeder feed(view);
    feed.ms(500); // audio from before the stream found the ring is not played
    reader.retryOpen();
    ASSERT_TRUE(reader.mapped());
    EXPECT_TRUE(reader.counted());
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(view), 1u);
    EXPECT_EQ(ring::SharedAudioBuffer::readPosition(view, 0), ring::SharedAudioBuffer::writePosition(view));
    feed.ms(40);
    EXPECT_EQ(tick(), kRead);
    EXPECT_EQ(frameAt(buffer, 0), static_cast<float>(500 * 48));
    reader.retryOpen(); // mapped already: nothing changes
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(view), 1u);

    // A stopped stream is not opened or counted by a retry.
    DeviceRingReader stopped;
    stopped.retryOpen();
    EXPECT_FALSE(stopped.mapped());

    reader.close();
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(view), 0u);
    EXPECT_EQ(sections.mappedViews(), 0);
    EXPECT_EQ(sections.lockedViews(), 0);
    EXPECT_EQ(sections.openSections(), 0);
}

TEST_F(ReaderTest, CountingFollowsTheStreamOncePerTransition) {
    run();
    reader.countStream();
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u);
    reader.uncountStream();
    reader.uncountStream();
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 0u);
    reader.countStream();
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 1u);
    reader.close();
    EXPECT_EQ(ring::SharedAudioBuffer::streamCount(ring), 0u);
    EXPECT_EQ(reader.read(nullptr, kRead), 0u);
    EXPECT_EQ(reader.read(buffer.data(), 0), 0u);
}

// ---- Real section files in a runtime folder
// ----------------------------------------------------------------

class RuntimeSectionsTest : public ::testing::Test {
protected:
    void SetUp() override { system.setSections(&sections); }
    std::filesystem::path path(const char* name) const { return dir.path() / name; }
    void writeRing(const std::filesystem::path& p, std::size_t size, uint32_t version = ring::kRingVersion) {
        std::vector<uint8_t> bytes(size);
        if (size >= ring::kRingSectionSize) {
            ring::SharedAudioBuffer::initHeader(bytes.data());
        }
        std::memcpy(bytes.data(), &version, sizeof(version));
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    uint32_t countIn(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        uint8_t header[ring::kRingHeaderSize] = {};
        in.read(reinterpret_cast<char*>(header), sizeof(header));
        return ring::SharedAudioBuffer::streamCount(header);
    }

    os::ManualClock clock;
    System system{clock};
    kxtest::TempDir dir;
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
    const bool root = ::geteuid() == 0;
    const Row rows[] = {
        {"missing", [] {}, STATUS_OBJECT_NAME_NOT_FOUND},
        {"a link to a good ring",
         [&] {
             writeRing(elsewhere, ring::kRingSectionSize);
             std::filesystem::create_symlink(elsewhere, mic);
         },
         STATUS_OBJECT_TYPE_MISMATCH},
        {"a directory", [&] { std::filesystem::create_directory(mic); }, STATUS_OBJECT_TYPE_MISMATCH},
        {"a short file", [&] { writeRing(mic, ring::kRingSectionSize - 1); }, STATUS_INVALID_VIEW_SIZE},
        {"version 5", [&] { writeRing(mic, ring::kRingSectionSize, 5); }, STATUS_REVISION_MISMATCH},
        {"another user's",
         [&] {
             writeRing(mic, ring::kRingSectionSize);
             if (root) {
                 EXPECT_EQ(::chown(mic.c_str(), 4242, 4242), 0);
             }
         },
         root ? STATUS_ACCESS_DENIED : STATUS_SUCCESS},
        {"a good ring", [&] { writeRing(mic, ring::kRingSectionSize); }, STATUS_SUCCESS},
        {"a larger file", [&] { writeRing(mic, ring::kRingSectionSize + 4096); }, STATUS_SUCCESS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(mic);
        std::filesystem::remove_all(elsewhere);
        row.setup();
        {
            DeviceRingReader reader;
            EXPECT_EQ(reader.open(), row.status);
            reader.resync();
            reader.countStream();
            const bool ok = row.status == STATUS_SUCCESS;
            EXPECT_EQ(reader.mapped(), ok);
            EXPECT_EQ(reader.counted(), ok);
            EXPECT_EQ(sections.mappedViews(), ok ? 1 : 0);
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
    std::filesystem::create_directory(path(kDeviceRingSectionName));
    writeRing(path(kPluginRingSectionName), ring::kRingSectionSize);
    DeviceRingReader reader;
    EXPECT_EQ(reader.open(), STATUS_SUCCESS);
    EXPECT_TRUE(reader.onPluginRing());
    reader.countStream();
    EXPECT_EQ(countIn(path(kPluginRingSectionName)), 1u);
    EXPECT_EQ(sections.lockedViews(), 1);
}

} // namespace
