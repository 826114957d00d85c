// A take's timeline against the clock, driven as the recording engine drives it: a capture hands
// over 40 ms packets (a little late, unevenly), a pass every 20 ms reads what came. Breaks of every
// kind (audio lost, audio only late, a capture that started over, one that never came back) must
// leave the file's frames where the clock says they belong, and be listed with their place and
// length.
#include "tray/recording/TakeTimeline.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <vector>

using namespace kestrelux::tray;

namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPacket = 1920; // 40 ms
constexpr int64_t frames(double seconds) {
    return static_cast<int64_t>(seconds * kRate);
}

// The capture and the take's reader, millisecond by millisecond. `index` is the capture's frame
// number (its clock); the file should hold frame `index` at position `index` minus the frames that
// came before the take's first audio.
struct Take {
    TakeTimeline timeline{static_cast<int32_t>(kRate)};
    int64_t file = 0;           // frames in the file, silence included
    int64_t ringed = 0;         // frames the ring holds in this capture
    int64_t consumed = 0;       // of them read into the file
    int64_t index = 0;          // capture frames produced so far (heard or not)
    int64_t lastFileIndex = -1; // the capture frame last put in the file
    int64_t lastFilePos = -1;   // and where it went
    int64_t heldSilence = 0;    // placed silence not in the file yet
    int64_t dropped = 0;        // read frames left out of the file (their silence was in it)

    // What differs per row: whether a packet due at `ms` reaches the ring (false: it is lost),
    // whether packets are held back (delivered later at once), and extra lateness.
    std::function<bool(int64_t ms)> lost = [](int64_t) { return false; };
    std::function<bool(int64_t ms)> held = [](int64_t) { return false; };
    std::function<int64_t(int64_t packet)> lateMs = [](int64_t) { return 3; };
    std::function<bool(int64_t ms)> startsOver = [](int64_t) { return false; };
    // Set: the held-back audio (and every packet behind it, the ring keeping their order) is
    // handed over only this many frames at `ms`, instead of all with the next packet not held.
    std::function<int64_t(int64_t ms)> handOver;
    int64_t heldFrames = 0;
    std::vector<std::pair<int64_t, int64_t>> due; // (arrival ms, frames)

    void runTo(int64_t endMs, int64_t fromMs = 0) {
        for (int64_t ms = fromMs; ms < endMs; ++ms) {
            if (startsOver(ms)) {
                ringed = consumed = 0;
                due.clear();
                timeline.ringStartedOver(ms * kMs);
            }
            if (ms % 40 == 0) {
                index += kPacket;
                const int64_t packet = ms / 40;
                if (lost(ms)) {
                    // gone for good
                } else if (handOver && (held(ms) || heldFrames > 0)) {
                    heldFrames += kPacket;
                } else if (held(ms)) {
                    heldFrames += kPacket;
                } else {
                    due.emplace_back(ms + lateMs(packet), kPacket + heldFrames);
                    heldFrames = 0;
                }
            }
            if (handOver && heldFrames > 0) {
                if (const int64_t n = std::min(heldFrames, handOver(ms)); n > 0) {
                    due.emplace_back(ms, n);
                    heldFrames -= n;
                }
            }
            for (auto it = due.begin(); it != due.end();) {
                if (it->first <= ms) {
                    ringed += it->second;
                    it = due.erase(it);
                } else {
                    ++it;
                }
            }
            if (ms % 20 == 10) {
                pass(ms, false);
            }
        }
    }
    // As the engine: a placed silence is held until released, late audio takes it back or is dropped.
    void pass(int64_t ms, bool ending) {
        const auto step = timeline.beforeRead(ms * kMs, file, ringed - consumed, ending);
        if (step.release) {
            const int64_t released = std::accumulate(step.released.begin(), step.released.end(), int64_t{0});
            EXPECT_LE(released, heldSilence);
            file -= heldSilence - released;
            heldSilence = 0;
        }
        file += step.silence;
        heldSilence += step.silence;
        if (step.read && ringed > consumed) {
            const int64_t arriving = ringed - consumed;
            const auto late = timeline.lateAudio(ms * kMs, file, arriving);
            EXPECT_LE(late.takeBack, heldSilence);
            heldSilence -= late.takeBack;
            file += arriving - late.takeBack - late.drop;
            dropped += late.drop;
            consumed = ringed;
            // The newest frame read is the capture's newest delivered one (lost frames never are).
            lastFileIndex = deliveredIndex();
            lastFilePos = file;
            timeline.noteFlowing(ms * kMs, file);
        }
    }
    // The stop at `ms`: the held silence goes to the file, then what never came is counted.
    int64_t end(int64_t ms) {
        const auto released = timeline.releaseHeld();
        file -= heldSilence - std::accumulate(released.begin(), released.end(), int64_t{0});
        heldSilence = 0;
        return timeline.missingAtEnd(ms * kMs, file);
    }
    // The capture frame number of the newest frame the ring got: the producer's count minus what
    // is still held back or in flight.
    int64_t deliveredIndex() const {
        int64_t inFlight = heldFrames;
        for (const auto& d : due)
            inFlight += d.second;
        return index - inFlight;
    }
};

} // namespace

// Audio that flows, evenly or not, is never a break.
TEST(TakeTimeline, AFlowingCaptureHasNoGapsEvenWhenItsPacketsComeUnevenly) {
    for (const int64_t jitter : {0, 30, 90}) {
        SCOPED_TRACE(jitter);
        Take r;
        r.lateMs = [jitter](int64_t packet) { return 3 + (packet * 7919) % (jitter + 1); };
        r.runTo(20000);
        EXPECT_TRUE(r.timeline.gaps().empty()) << r.timeline.describe(true);
        EXPECT_EQ(r.end(20000), 0);
        EXPECT_FALSE(r.timeline.inBreak());
    }
}

// Each break: where its silence goes, how long it is, why, and whether what follows lies where the
// clock says (the capture frame read last sits at its own number in the file, give or take a packet).
TEST(TakeTimeline, BreaksBecomeSilenceOfTheirLengthAtTheirPlace) {
    struct Row {
        const char* what;
        std::function<void(Take&)> setup;
        int gaps;         // how many are listed
        double atSeconds; // where the first begins in the file
        double seconds;   // how long it is
        TakeTimeline::Cause cause;
    };
    const auto during = [](int64_t from, int64_t to) {
        return [=](int64_t ms) { return ms >= from && ms < to; };
    };
    const Row rows[] = {
        {"5 s lost at 4 s (the daemon stopped, its capture gone)",
         [&](Take& r) { r.lost = during(4000, 9000); }, 1, 4.0, 5.0, TakeTimeline::Cause::Stalled},
        {"400 ms late, then handed over at once (nothing lost)",
         [&](Take& r) { r.held = during(4000, 4400); }, 0, 0, 0, TakeTimeline::Cause::Stalled},
        {"2 s late, then handed over at once (nothing lost)", [&](Take& r) { r.held = during(3000, 5000); },
         0, 0, 0, TakeTimeline::Cause::Stalled},
        {"the capture started over at 3 s and its first packet came 0.5 s later",
         [&](Take& r) {
             r.startsOver = [](int64_t ms) { return ms == 3000; };
             r.lost = during(3000, 3500);
         },
         1, 3.0, 0.5, TakeTimeline::Cause::StartedOver},
        {"a daemon started again: 2 s without a capture, then a new one",
         [&](Take& r) {
             r.lost = during(4000, 6000);
             r.startsOver = [](int64_t ms) { return ms == 6000; };
         },
         1, 4.0, 2.0, TakeTimeline::Cause::StartedOver},
        {"a ring cut short at 5 s: only the unread packets are gone",
         [&](Take& r) { r.startsOver = [](int64_t ms) { return ms == 5001; }; }, 1, 5.0, 0.04,
         TakeTimeline::Cause::StartedOver},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Take r;
        row.setup(r);
        r.runTo(12000);
        ASSERT_EQ(static_cast<int>(r.timeline.gaps().size()), row.gaps) << r.timeline.describe(true);
        // What was read last lies where the clock puts it: file position minus capture frame number is
        // the same offset as before any break (the first packet's), within a packet.
        const int64_t offset = r.lastFilePos - r.lastFileIndex;
        EXPECT_NEAR(static_cast<double>(offset), 0.0, kPacket + 10) << r.timeline.describe(true);
        EXPECT_EQ(r.end(12000), 0);
        if (row.gaps == 0)
            continue;
        const auto& g = r.timeline.gaps().front();
        EXPECT_EQ(g.cause, row.cause);
        EXPECT_NEAR(static_cast<double>(g.atFrame), static_cast<double>(frames(row.atSeconds)), 2 * kPacket);
        EXPECT_NEAR(static_cast<double>(g.frames), static_cast<double>(frames(row.seconds)), kPacket);
        EXPECT_EQ(r.timeline.missingFrames(), g.frames);
    }
}

// A late daemon that hands its backlog over only after the silence for it was placed: the take
// never holds both the silence and the audio it stood for. Held silence is taken back (and is no
// longer missing); silence already in the file stays and the overlapping audio is dropped. Either
// way what is read last lies where the clock puts it, and what is listed is what the file lacks.
TEST(TakeTimeline, AudioThatComesAfterItsSilenceNeverLengthensTheTake) {
    struct Row {
        const char* what;
        std::function<void(Take&)> setup;
        int gaps;              // listed at the end
        double missingSeconds; // their total
        double atSeconds;      // where the first begins in the file
        double droppedSeconds; // audio left out because its silence was in the file
    };
    const auto during = [](int64_t from, int64_t to) {
        return [=](int64_t ms) { return ms >= from && ms < to; };
    };
    // The held-back audio comes as one packet at `first`, the rest at `rest`.
    const auto inTwo = [](int64_t first, int64_t rest) {
        return [=](int64_t ms) -> int64_t {
            return ms == first ? kPacket : ms == rest ? std::numeric_limits<int64_t>::max() : 0;
        };
    };
    const Row rows[] = {
        {"a 0.65 s stall whose backlog is all back within the settle",
         [&](Take& r) {
             r.held = during(4000, 4650);
             r.handOver = inTwo(4650, 4750);
         },
         0, 0, 0, 0},
        {"a 0.65 s stall whose backlog comes 0.4 s after its first packet, past the settle",
         [&](Take& r) {
             r.held = during(4000, 4650);
             r.handOver = inTwo(4650, 5050);
         },
         0, 0, 0, 0},
        {"the backlog comes 0.8 s later, after a pause past the silence placed (still held)",
         [&](Take& r) {
             r.held = during(4000, 4650);
             r.handOver = inTwo(4650, 5450);
         },
         0, 0, 0, 0},
        {"the backlog comes 2.9 s later, its silence in the file by then",
         [&](Take& r) {
             r.held = during(4000, 4650);
             r.handOver = inTwo(4650, 7550);
         },
         1, 0.65, 4.0, 0.65},
        {"0.3 s lost, then 0.35 s held back and handed over past the settle",
         [&](Take& r) {
             r.lost = during(4000, 4300);
             r.held = during(4300, 4650);
             r.handOver = inTwo(4650, 5050);
         },
         1, 0.3, 4.0, 0},
        {"40 ms lost, the rest of a 0.65 s stall late: what is left is too short to be a gap",
         [&](Take& r) {
             r.lost = during(4000, 4040);
             r.held = during(4040, 4650);
             r.handOver = inTwo(4650, 5050);
         },
         0, 0, 0, 0},
        {"a 2 s loss, and 1.4 s after it the packets come 20 ms sooner than before",
         [&](Take& r) {
             r.lost = during(4000, 6000);
             r.lateMs = [](int64_t packet) -> int64_t { return packet >= 185 ? 3 : 12; };
         },
         1, 2.0, 4.0, 0},
        {"a late capture catching up a packet at a time (a break each), then the rest at once",
         [&](Take& r) {
             r.held = during(4000, 4650);
             r.handOver = [](int64_t ms) -> int64_t {
                 if (ms == 4650 || ms == 5150 || ms == 5650)
                     return kPacket;
                 return ms == 5900 ? std::numeric_limits<int64_t>::max() : 0;
             };
         },
         0, 0, 0, 0},
        {"two late stalls and then a real loss",
         [&](Take& r) {
             r.held = [](int64_t ms) { return (ms >= 3000 && ms < 3650) || (ms >= 8000 && ms < 8700); };
             r.handOver = [](int64_t ms) -> int64_t {
                 if (ms == 3650 || ms == 8700)
                     return kPacket;
                 return ms == 4000 || ms == 9100 ? std::numeric_limits<int64_t>::max() : 0;
             };
             r.lost = during(12000, 12500);
         },
         1, 0.5, 12.0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Take r;
        row.setup(r);
        r.runTo(15000);
        EXPECT_EQ(r.end(15000), 0);
        EXPECT_EQ(static_cast<int>(r.timeline.gaps().size()), row.gaps) << r.timeline.describe(true);
        // No stretch twice: the newest frame read sits at its own capture number in the file.
        EXPECT_NEAR(static_cast<double>(r.lastFilePos - r.lastFileIndex), 0.0, kPacket + 10)
            << r.timeline.describe(true);
        EXPECT_NEAR(static_cast<double>(r.timeline.missingFrames()),
                    static_cast<double>(frames(row.missingSeconds)), kPacket)
            << r.timeline.describe(true);
        if (row.droppedSeconds == 0) {
            EXPECT_EQ(r.dropped, 0) << "nothing that came is left out";
        } else {
            EXPECT_NEAR(static_cast<double>(r.dropped), static_cast<double>(frames(row.droppedSeconds)),
                        kPacket);
        }
        EXPECT_EQ(r.heldSilence, 0);
        if (row.gaps > 0 && !r.timeline.gaps().empty()) {
            EXPECT_NEAR(static_cast<double>(r.timeline.gaps().front().atFrame),
                        static_cast<double>(frames(row.atSeconds)), 2 * kPacket);
        }
    }
}

// A capture that never comes back: the stretch from the break to the stop is missing; a stop in a
// break whose audio is still settling places it at once.
TEST(TakeTimeline, TheEndOfATakeCountsWhatNeverCameAndPlacesWhatIsSettling) {
    {
        Take r;
        r.lost = [](int64_t ms) { return ms >= 6000; };
        r.runTo(10000);
        EXPECT_TRUE(r.timeline.inBreak());
        const int64_t missing = r.end(10000);
        EXPECT_NEAR(static_cast<double>(missing), static_cast<double>(frames(4.0)), kPacket);
        ASSERT_EQ(r.timeline.gaps().size(), 1u);
        EXPECT_EQ(r.timeline.gaps()[0].cause, TakeTimeline::Cause::NeverReturned);
        EXPECT_NEAR(static_cast<double>(r.timeline.gaps()[0].atFrame), static_cast<double>(frames(6.0)),
                    kPacket);
    }
    {
        Take r;
        r.lost = [](int64_t ms) { return ms >= 3000 && ms < 5000; };
        r.runTo(5050); // the audio is back and settling
        EXPECT_TRUE(r.timeline.inBreak());
        r.pass(5050, true);
        EXPECT_FALSE(r.timeline.inBreak());
        ASSERT_EQ(r.timeline.gaps().size(), 1u);
        EXPECT_NEAR(static_cast<double>(r.timeline.gaps()[0].frames), static_cast<double>(frames(2.0)),
                    kPacket);
    }
}

// Before the take's first audio there is no clock to fall behind: a late first packet or the
// take's own capture starting over is no gap.
TEST(TakeTimeline, NothingIsMissingBeforeTheFirstAudio) {
    Take r;
    r.lost = [](int64_t ms) { return ms < 3000; };
    r.startsOver = [](int64_t ms) { return ms == 1000; };
    r.runTo(6000);
    EXPECT_TRUE(r.timeline.gaps().empty()) << r.timeline.describe(true);
}

TEST(TakeTimeline, DescribesEachGapWithItsLengthPlaceAndCause) {
    Take r;
    r.lost = [](int64_t ms) { return (ms >= 4000 && ms < 9000) || (ms >= 70000 && ms < 70200); };
    r.runTo(75000);
    ASSERT_EQ(r.timeline.gaps().size(), 2u);
    const std::string text = r.timeline.describe(true);
    EXPECT_NE(text.find(" at 0:0"), std::string::npos) << text;
    EXPECT_NE(text.find("(the capture stalled)"), std::string::npos) << text;
    EXPECT_NE(text.find(" at 1:"), std::string::npos) << "minutes and seconds: " << text;
    EXPECT_EQ(r.timeline.describe(false).find('('), std::string::npos) << r.timeline.describe(false);
}
