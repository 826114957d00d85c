#pragma once
// A take's timeline against the steady clock: the file holds one frame for each frame of time from
// the take's first audio on. A stretch the capture could not deliver (the daemon stopped or started
// again, the audio server gone and back, the reader lapped) is written as silence of its length at
// its place and listed, so what follows it plays at the time it was heard and the end of the take
// can say how much is missing and where.
//
// While audio flows the file trails the clock by the capture's latency plus up to a packet and a
// pass: the least such lag of the last few seconds is the flowing lag. When audio has not come for
// longer than any packet takes, or what came leaves the file further behind than packets ever do (a
// break), what comes is placed where the clock says it belongs: the silence before it is its lag
// beyond the flowing one. A break waits a moment for the audio to settle first, since a daemon that
// was only late hands over its backlog at once and then nothing is missing.
//
// A daemon that was only late may also hand its backlog over after silence was placed for it, and
// one catching up slowly can look like several breaks in a row: audio that leaves the file ahead of
// the clock (its lag below the one the silences were measured against) is what they stood for.
// Placed silences therefore wait in memory until kTakeBackNs passed since the last of them was
// placed (kLateNs at most), and late audio in that time takes them back, the newest first (what is
// taken back is no longer missing; a stall left under kLeastGapNs is no gap after all). Late audio
// after that, once kLeastGapNs or more ahead, is dropped as far as it overlaps the silence in the
// file, so the file never holds both and never runs longer than the clock by more than the packets'
// own unevenness.
//
// Frames are the capture's (the ring's rate), times steady-clock nanoseconds. One thread (the
// take's) uses it.

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace kestrelux::tray {

class TakeTimeline {
public:
    // No audio for this long is a break (the daemon hands a take's audio over every 40 ms)...
    static constexpr int64_t kBreakNs = 250'000'000;
    // ...and so is a file this much further behind the clock than while the audio flows.
    static constexpr int64_t kBehindNs = 150'000'000;
    // A break's audio settles this long before it is placed.
    static constexpr int64_t kSettleNs = 200'000'000;
    // A break of a capture that went on holds silence only from this length on; shorter lags are
    // the packets' own unevenness. A capture that started over always counts (its frames did end).
    static constexpr int64_t kLeastGapNs = 60'000'000;
    // How far back the flowing lag is looked for.
    static constexpr int64_t kFlowWindowNs = 4'000'000'000;
    // Placed silences wait in memory, where late audio can still take them back, until this long
    // after the last was placed...
    static constexpr int64_t kTakeBackNs = 2'000'000'000;
    // ...or the first this long ago; late audio is looked for this long after the last was placed.
    static constexpr int64_t kLateNs = 4'000'000'000;

    enum class Cause {
        Stalled,      // the capture delivered nothing for a while, then went on
        StartedOver,  // the capture's ring started over (a new capture, a daemon started again)
        Lapped,       // the reader fell a ring behind and lost the oldest audio
        NeverReturned // nothing came from the break to the end of the take
    };
    struct Gap {
        int64_t atFrame = 0; // where the silence begins in the file
        int64_t frames = 0;  // how long it is
        Cause cause = Cause::Stalled;
    };
    // What a pass does with the frames waiting in the ring.
    struct Step {
        bool read = true;     // read them now (false: wait for the break's audio to settle)
        int64_t silence = 0;  // frames of silence to place before them, held in memory until released
        bool release = false; // the held silences (and what followed them) go to the file now...
        std::vector<int64_t> released; // ...each this long (oldest first; late audio took the rest)
    };
    // What becomes of audio just read before it goes in the file.
    struct Late {
        int64_t takeBack = 0; // frames of held silence to take back, the newest silence first
        int64_t drop = 0;     // frames at the audio's start to drop (their silence is in the file)
    };

    // `followsClock` false: a writer that is no live capture (it writes when it likes), so only laps
    // are gaps.
    explicit TakeTimeline(int32_t rate = 48000, bool followsClock = true)
        : rate_(rate), followsClock_(followsClock) {}

    // A pass read audio: the file holds `fileFrames` and nothing of the capture waits unread.
    void noteFlowing(int64_t nowNs, int64_t fileFrames);
    // The ring started over under the reader: the frames not read from the old capture are gone.
    void ringStartedOver(int64_t nowNs);
    // Before a pass reads: `unread` frames wait; `placeNow` when a break's audio is to be placed at
    // once (the take is being stopped, or the backlog fills the ring). A returned silence is already listed
    // as a gap at `fileFrames` (after any take-back the step asks for); `fileFrames` counts held silence and
    // audio too.
    Step beforeRead(int64_t nowNs, int64_t fileFrames, int64_t unread, bool placeNow);
    // `arriving` frames were just read and the file holds `fileFrames`: the part of them placed
    // silences stood for. A gap shrinks by what is taken back, and goes when nothing of it is left.
    Late lateAudio(int64_t nowNs, int64_t fileFrames, int64_t arriving);
    // The held silences go to the file now (a take that ends): how long each is then, oldest first.
    std::vector<int64_t> releaseHeld();
    // The held silences' lengths now, oldest first.
    const std::vector<int64_t>& heldSilences() const { return heldFrames_; }
    // Silence written for frames the reader lost to a lap.
    void addLapped(int64_t atFrame, int64_t frames);
    // At the end (`nowNs` the stop, the held silence released): the silence the file needs for a
    // capture that has not come back.
    int64_t missingAtEnd(int64_t nowNs, int64_t fileFrames);

    bool flowing() const { return started_ && !broken_; }
    bool inBreak() const { return broken_; }
    const std::vector<Gap>& gaps() const { return gaps_; }
    int64_t missingFrames() const;
    int32_t rate() const { return rate_; }
    // "5.07 s at 0:04.02 (the capture started over), 0.04 s at 0:09.20 (...)"; without the causes
    // "5.07 s at 0:04.02, 0.04 s at 0:09.20".
    std::string describe(bool withCauses) const;
    static const char* causeText(Cause cause);

private:
    // The file's lag behind the clock now, with `unread` frames counted as in the file.
    int64_t lagNow(int64_t nowNs, int64_t fileFrames, int64_t unread) const;
    // The least lag of the flowing window.
    int64_t flowingLag() const { return window_.front().second; }
    int64_t frames(int64_t ns) const { return ns * rate_ / 1'000'000'000; }
    void endBreak();
    // Releases the held silences into `step`: the frames taken back from them.
    int64_t release(Step& step);
    // Places `frames` of silence at `atFrame` as a gap, held and open for late audio.
    void placeGap(int64_t nowNs, int64_t atFrame, int64_t frames);
    // Takes `frames` back from the held silence `heldIndex`; the gaps after it move up.
    void takeBack(std::size_t heldIndex, int64_t frames);
    int64_t heldTotal() const;

    int32_t rate_;
    bool followsClock_ = true;
    bool started_ = false;
    int64_t originNs_ = 0;
    int64_t lastFlowNs_ = 0;
    // (time, lag) of flowing passes, the lags rising from front to back (a sliding minimum).
    std::deque<std::pair<int64_t, int64_t>> window_;

    bool broken_ = false;
    Cause cause_ = Cause::Stalled;
    int64_t settleFromNs_ = -1; // when the break's audio first waited; -1: none yet
    int64_t bestMissing_ = 0;

    std::vector<Gap> gaps_;

    // Placed silences still in memory, oldest first: their gap (-1: taken back whole) and when each
    // was placed; their lengths now.
    struct Held {
        int index = -1;
        int64_t sinceNs = 0;
    };
    std::vector<Held> held_;
    std::vector<int64_t> heldFrames_;
    // Late audio is looked for from the last placed silence on (-1: none), against the flowing lag
    // the silences were measured against, for as many frames as they hold and it has not filled.
    int64_t lateFromNs_ = -1;
    int64_t lateLag_ = 0;
    int64_t lateLeft_ = 0;
};

} // namespace kestrelux::tray
