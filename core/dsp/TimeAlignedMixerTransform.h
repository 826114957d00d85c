#pragma once
// Mixes several time-stamped 32-bit float streams into one by their stamps rather than by arrival.
//
// Every input keeps a queue whose first frame has a known time. One mix cursor walks the shared time
// line; each mix step takes at most 10 ms from every input that is due at the cursor. Breaks in a
// non-master input are crossed with short fades. The master input defines the clock: small jitter in
// its stamps never re-stamps it, and the smoothed difference between where its time line expects a
// packet and the packet's stamp is published as the master offset, which the input branch's clock
// follower reads from another thread. A step of its stamps under 2 s (the server's first latency
// reports settling, or its graph catching up after late cycles or a hold-up, while its sound runs on:
// a capture fills what it loses with silence) re-stamps it neither: it keeps its time line and the
// offset takes the step at once, so that an input whose stamps stepped alike stays in place and
// neither breaks. A larger jump (its stream started over) re-stamps it by that jump alone.
//
// The master is held back for another input by no more than that input's wait: when the master's
// audio reaches the wait past the end of what a non-master input has delivered, the mix goes on
// without that input (its last 5 ms, held back for a fade, are faded out), the wait behind the
// master. The wait is the join margin and how late the input has lately come. The margin is 40 ms
// while someone hears the mix live, which keeps the system sound on time; for a capture that is only
// stored it is 200 ms (`setJoinMargin`), where a late input costs no more than a later write. How
// late the input has come is what the master's audio reached past the input's end when its packet
// arrived, the least of it over each quarter second of packets (up to 160 ms more; never learnt from
// a packet that came after the mix had gone on), taken up at once and shrinking back by 100 ms a
// second: an input that comes late steadily (one that follows a sink whose monitor renders in
// periods of its own) is waited for as long as it takes and mixed whole, rather than broken for a
// millisecond at every packet as the wait shrank past it, while a burst (a backlog handed over
// after a server held up) is not taken for lateness and does not hold the system sound back after. The
// master also waits up to 200 ms, or the margin when longer, for an input's first audio since start
// (a device that starts behind the master, such as an input that follows a sink whose monitor
// renders for a new stream only at its next period, hands over the take's first moments late), and
// then as long as that audio took, as above; when its first audio begins after the anchor and
// nothing was mixed yet, the mix begins there, with both (also when that audio came first and the
// master's first packet anchored the time line a little before it). An input whose first audio takes longer
// is let go and waits the margin from then on.
// A non-master input whose audio then comes in behind the cursor (a microphone with
// a large latency, or one that was late once) is not cut: it is placed just ahead of the cursor, and the
// distance it was moved is kept as its delay, so that its later packets run on in step behind their stamps
// instead of being cut again at every packet. One that had delivered and comes back no more than the
// margin behind (its deliveries ran a little later than the master waited) goes on at the cursor, its
// break no longer than what the mix had gone past, and its delay grows by as much. Further behind,
// the room it is given ahead of the cursor is the margin the first time and doubles each time it comes late
// again (up to 640 ms), so a source that delivers seconds at a time, or whose lateness grows while it starts,
// settles after a few tries. The delay grows up to 5 s; it shrinks only when the input's stamps later step
// ahead while its sound runs on (the stamps were late, not the sound: a source's latency reports settling
// after a stall), by as much as they stepped, before any of the step is bridged as a break. Without a master
// (or while the master itself is quiet) an input that stops delivering is waited for (250 ms, or 3 s before
// its first packet) and then mixed as silence, and an input behind the cursor is trimmed to it. The master
// itself, once it has delivered, is waited for up to 2 s: a capture keeps its time line with silence of its
// own when idle, so a pause means its thread was held up, and the audio it then brings must not be cut away.
//
// Pushes arrive from one thread per input; one mutex serialises them with start, stop and the
// setters. Mixing runs inside push on the pushing thread and the downstream push happens with the
// mutex held, so the reused output buffer is never refilled while a sink still reads it.

#include "base/os/Clock.h"
#include "core/dsp/MediaNode.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrelux::dsp {

class TimeAlignedMixerTransform : public IMediaSink {
public:
    static constexpr int64_t kSilentAfterMs = 250;          // an input that has delivered before
    static constexpr int64_t kNeverDeliveredAfterMs = 3000; // one that has not (also bounds the anchor wait)
    static constexpr int64_t kMasterSilentAfterMs = 2000;   // the master, once it has delivered
    static constexpr int64_t kMasterJitter = 200'000;       // 20 ms: larger master deviations are steps...
    static constexpr int64_t kMasterHeldStep = 20'000'000;  // ...held under 2 s, re-stamping it beyond
    static constexpr int64_t kBreakThreshold = 10'000;      // 1 ms: smaller breaks are not faded across
    static constexpr int64_t kLongBreak = 10'000'000;       // 1 s: longer gaps re-stamp the input
    static constexpr int64_t kJoinMargin = 400'000; // 40 ms: how far the master waits for another input
    static constexpr int64_t kStoredJoinMargin = 2'000'000;  // 200 ms: ...when the mix is only stored
    static constexpr int64_t kFirstJoinWait = 2'000'000;     // 200 ms: ...and for its first audio since start
    static constexpr int64_t kMaxJoinLateness = 1'600'000;   // 160 ms: most lateness the wait takes up
    static constexpr int64_t kJoinWaitShrinkPerSecond = 100; // ms by which the longer wait shrinks a second
    static constexpr int64_t kLatenessWindowMs = 250;     // the packets whose least lateness an input keeps
    static constexpr int64_t kMaxInputDelay = 50'000'000; // 5 s: most a late input is delayed by
    static constexpr int64_t kMaxRoom = 6'400'000;        // 640 ms: most room a late input gets ahead

    // Declares one input per distinct id. A format that is not interleaved 32-bit float is logged and
    // leaves a mixer that never mixes. `clock` is the steady clock used for the silence timeouts; it
    // must outlive the mixer.
    TimeAlignedMixerTransform(std::shared_ptr<IMediaSink> sink, const std::vector<int32_t>& streamIds,
                              const AudioDescription& format,
                              const os::IClock& clock = os::SteadyClock::instance());
    ~TimeAlignedMixerTransform() override;

    void start() override;
    void stop() override;
    void setErrorCallback(MediaErrorCallback callback) override;
    void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) override;

    // -1: no master; the first packet of any input anchors the time line.
    void setMasterStream(int32_t id);
    // How far the master waits for another input beyond the lateness that input has shown (100 ns,
    // at least 1 ms): kJoinMargin (the default) while the mix is heard live, kStoredJoinMargin while it
    // is only stored. Applies from the next mix step.
    void setJoinMargin(int64_t margin);
    int64_t joinMargin() const;
    // Length of the fades across breaks of non-master inputs; 0 turns fades off.
    void setFadeFrames(uint32_t frames);
    // Target gain of a declared input, clamped to 0..4. Before the time line is anchored it applies at
    // once; afterwards it ramps across the next mixed chunk. Unknown ids are ignored.
    void setGain(int32_t id, float gain);

    // The smoothed master offset (100 ns). Lock-free; safe from any thread.
    int64_t masterOffset() const { return masterOffset_.load(std::memory_order_relaxed); }
    // The largest lag corrected by alignment over all inputs since start (100 ns; 0 when none).
    double largestCorrection() const;
    // Ids of the inputs mixed as silence at any time since start, in id order.
    std::vector<int32_t> inputsMarkedSilent() const;
    // How far behind its own stamps a late input is mixed (100 ns; 0 for the master, an unknown id,
    // or an input that was never late since start).
    int64_t inputDelay(int32_t id) const;

    // The tolerance of the time line: about one frame, never below 10 us (100 ns units).
    int64_t tolerance() const { return tolerance_; }

private:
    // Interleaved float frames with a movable head, so dropping from the front costs nothing.
    class FrameQueue {
    public:
        void setFloatsPerFrame(uint32_t n) { floatsPerFrame_ = n; }
        uint64_t frames() const { return floatsPerFrame_ == 0 ? 0 : (buf_.size() - head_) / floatsPerFrame_; }
        bool empty() const { return buf_.size() == head_; }
        float* data() { return buf_.data() + head_; }
        const float* data() const { return buf_.data() + head_; }
        void append(const uint8_t* bytes, uint64_t frames); // bytes need no float alignment
        void appendSilence(uint64_t frames);
        void dropFront(uint64_t frames);
        void clear();

    private:
        void compact();
        uint32_t floatsPerFrame_ = 0;
        std::vector<float> buf_;
        size_t head_ = 0;
    };

    struct Input {
        FrameQueue queue;
        int64_t time = 0; // time of the queue's first frame (100 ns)
        int64_t timeRem = 0;
        bool hasTimeBase = false;
        bool delivered = false;
        bool warnedNotDraining = false;
        bool warnedPartialFrames = false;
        int64_t lastPacketMs = 0;
        bool silent = false; // quiet past its timeout (logged once)
        bool wasSilent = false;
        bool absent = false;            // the mix went on without it: its tail was faded out
        bool placed = false;            // its audio has met the anchored time line since start
        int64_t delay = 0;              // added to its stamps (100 ns): how late it was at most
        int64_t room = kJoinMargin;     // how far ahead of the cursor it is placed when it comes late
        int64_t joinWait = kJoinMargin; // how far the master waits for it (how late it came, and the
                                        // margin), shrinking back to the margin from...
        int64_t joinWaitSetMs = 0;      // ...this time on
        int64_t joinWaitLogged = 0;     // the longest wait said in the log since start
        int64_t lateSinceMs = -1;       // when the packets now weighed for its lateness began (-1: none)
        int64_t leastLate = 0;          // the least any of them came after the master (100 ns)
        float targetGain = 1.0f;
        float currentGain = 1.0f;
        double largestLag = 0.0;
        uint32_t fadeInRemaining = 0;
        bool fadePending = true;
        bool dueThisStep = false;
    };

    bool fadesApply(int32_t id) const { return id != masterId_ && fadeFrames_ >= 1; }
    // Whether a late input is delayed rather than trimmed, and the master waits for it only within
    // the join margin: any input but the master, when there is one.
    bool joinsBehindMaster(int32_t id) const;
    void advance(int64_t& time, int64_t& rem, uint64_t frames) const;
    // Anchors the time line at `ts`, the first packet of input `id`: what others queued before it is
    // cut, and where another the master waits for begins a little after it, the mix begins there.
    void anchorLocked(int32_t id, int64_t ts);
    // A master packet against the end of its queue: jitter is learnt into the offset (from packets
    // that start an empty queue), a step under 2 s is taken into it at once, anything else
    // re-stamps the master once its queue is empty.
    void followMasterStampLocked(int32_t id, Input& in, int64_t ts);
    // Where the input's queued audio ends on the time line.
    int64_t queuedEnd(const Input& in) const;
    int64_t framesSpan(uint64_t frames) const;
    uint64_t framesIn(int64_t span) const;
    void fadeOutQueue(Input& in);
    void applyFadeIn(Input& in, float* frames, uint64_t count);
    // `mayDelay` false: audio queued before the time line was anchored is trimmed to the anchor.
    void alignToCursorLocked(int32_t id, Input& in, bool mayDelay = true);
    // The first audio since start of an input the master waited for: it waits as long from now on.
    void noteFirstJoinLocked(int32_t id, Input& in);
    // A packet of an input the master waits for, which belongs at `at` on the time line, arrived:
    // how far the master's audio reached past it is weighed into the input's wait.
    void noteLatenessLocked(int32_t id, Input& in, int64_t at);
    // Raises the input's wait to what a lateness of `late` asks for, when that is more than it
    // waits now; whether it rose.
    bool raiseJoinWait(Input& in, int64_t late, int64_t nowMs);
    // Before anything was mixed: the mix begins at `time`, where input `id`'s first audio does; what
    // the others hold before it is dropped.
    void beginMixAt(int32_t id, int64_t time);
    // How far the master waits for the input now (100 ns).
    int64_t currentJoinWait(const Input& in, int64_t nowMs) const;
    void letGo(int32_t id, Input& in);
    // Frames of the master's audio queued ahead of the cursor; nullopt when there is no master with
    // a time base or it is being mixed as silence.
    std::optional<uint64_t> masterLeadLocked() const;
    void drainLocked();

    std::shared_ptr<IMediaSink> sink_;
    AudioDescription format_;
    std::map<int32_t, Input> inputs_;
    std::vector<float> accumulator_; // also the output buffer: pushed with the mutex held
    int64_t cursor_ = 0;
    int64_t cursorRem_ = 0;
    int64_t tolerance_ = 100;
    int32_t masterId_ = -1;
    uint32_t fadeFrames_ = 0;
    int64_t joinMargin_ = kJoinMargin;
    std::atomic<int64_t> masterOffset_{0};
    bool anchored_ = false;
    bool haveFirstPacket_ = false;
    bool mixedAny_ = false; // something was mixed since start
    int64_t firstPacketMs_ = 0;
    mutable std::mutex mutex_;
    MediaErrorCallback errorCallback_;
    bool running_ = false;
    bool usable_ = false;
    uint32_t floatsPerFrame_ = 0;
    const os::IClock& clock_;
};

// A reference clock for the clock follower that reads the mixer's master offset. It holds the mixer
// only weakly: once the mixer is gone it returns 0, so the follower may outlive it safely.
std::function<int64_t()> masterOffsetClock(const std::shared_ptr<TimeAlignedMixerTransform>& mixer);

} // namespace kestrelux::dsp
