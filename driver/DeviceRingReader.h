#pragma once
// The virtual input device's reader of the daemon's device ring.
//
// It finds the ring among the sections of this user's runtime folder ("com.kestrelux.mic", else the
// plug-in ring "com.kestrelux.audio"), accepts it only from this user or root, maps it and locks it
// resident, and reads 8-byte stereo float frames at 384 000 bytes per second in reader slot 0 (never
// claimed: the daemon keeps its bit set, so the writer pushes slot 0 forward instead of overrunning
// it). Each running stream is counted in the ring's header; the daemon captures for the device while
// that count is above zero.
//
// Reading starts once 40 ms are waiting (priming) and a drift controller keeps the least fill a read
// finds in each 500 ms window between 15 ms and 45 ms by skipping or repeating single frames, at most
// one per read and 240 per window. A fill more than 30 ms above the band for a whole window is cut to
// the high mark at once, and an estimate that calls for corrections while the window measured lies
// inside the band (it was seeded by a burst at the start, the writer stalled) is seeded again from the
// measurement instead of being walked back frame by frame.
//
// Below the priming, the cushion follows the writer (`RingCushion`): what a read leaves in the ring
// (its slack) is measured per window; only once 8 s of windows show a steady writer is the cushion
// lowered, to twice the deepest dip of a window below the others plus 3 ms (at least 10 ms of slack),
// and only by passing over silent frames, so nothing audible is ever dropped for it. A read that leaves less
// than 3 ms (a late block) widens the cushion by 5 ms at once, and the room is made up in silence, or a frame
// per read when the writer keeps coming late. Every underrun of a primed reader widens it by 5 ms as well (up
// to 30 ms more in all) for the rest of the run, and what piled up beyond the cushion during the gap is
// passed over when it plays again (the first start after RUN keeps everything). A writer whose
// heartbeat has not moved for 3 s is treated as gone: silence, nothing consumed.
//
// Paced reading (`waitForWrite`, `readAvailable`): where the daemon signals its writes, the host's
// engine thread sleeps on the ring and takes whatever was written as soon as it is written, with no
// priming and no cushion; the stream then follows its writer instead of a clock. A paced read leaves
// the reader unprimed, so the timer's path primes afresh should the stream go back to it.
//
// `read` runs on the stream's timer: no allocation, no lock, no wait, integers only, header words
// through std::atomic_ref. Everything else runs at passive level while the timer is stopped, except
// `retryOpen`, which may run beside `read`: it prepares the mapping completely before publishing it.

#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/Status.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrelux::driver {

using kernel::NTSTATUS;

class RingDriftController {
public:
    RingDriftController(uint32_t bytesPerSecond, uint32_t frameBytes);

    // Frames to skip (> 0), -1 to repeat one frame, or 0.
    int64_t update(uint64_t available, uint64_t length);
    // Forgets everything learnt (a new priming).
    void reset();
    // Raises the band and the cut limit by `bytes` (rounded down to whole frames).
    void setMargin(uint64_t bytes);
    // Whether the last non-zero answer of `update` was a hard-limit cut.
    bool lastWasCut() const { return lastWasCut_; }

    uint64_t frameBytes() const { return frame_; }
    uint64_t window() const { return window_; }
    uint64_t lowMark() const { return low_ + margin_; }
    uint64_t highMark() const { return high_ + margin_; }
    uint64_t hardLimit() const { return hard_ + margin_; }
    uint64_t margin() const { return margin_; }
    int64_t maxCorrections() const { return maxCorrections_; }
    int64_t pending() const { return pending_; }
    int64_t smoothedFill() const { return smoothed_; }
    // Times the estimate was seeded again from a window that disagreed with it.
    uint64_t reseeds() const { return reseeds_; }

private:
    uint64_t frame_;
    uint64_t window_;
    uint64_t low_;
    uint64_t high_;
    uint64_t hard_;
    int64_t maxCorrections_;
    uint64_t margin_ = 0;
    uint64_t reseeds_ = 0;

    uint64_t windowMinimum_ = UINT64_MAX;
    uint64_t consumed_ = 0;
    int64_t pending_ = 0;
    uint64_t interval_ = 0;
    uint64_t sinceLast_ = 0;
    int64_t smoothed_ = 0;
    bool smoothedValid_ = false;
    bool lastWasCut_ = false;
};

// The cushion a reader keeps beyond what its reads take, learnt from the writer. `observe` sees every
// read: the fill it found and what it takes. At the end of each 500 ms window the least slack (fill
// left after a read) joins a history of 16 windows; the goal for that slack is twice the deepest dip
// below the history's median plus 3 ms, at least 10 ms and at most the priming's own 30 ms, plus the
// margin. With a full history and the median above the goal, the difference may be passed over in
// silence (`toDrop`); below it, the difference is to be inserted (`toInsert`), in silence, or by
// repeating a frame per read while reads come late (`urgent`). Every change the reader makes to the
// fill is reported (`adjusted`), so the history stays in step with the cushion the writer sees.
class RingCushion {
public:
    static constexpr int kHistory = 16;

    RingCushion(uint32_t bytesPerSecond, uint32_t frameBytes);

    // A new priming: the evidence starts again (the margin stays).
    void restart();
    void setMargin(uint64_t bytes) { margin_ = bytes; }
    // One read: returns true when it leaves less than the late mark (a block came late).
    bool observe(uint64_t available, uint64_t length);
    // The reader moved the fill by `bytes` (negative: frames passed over).
    void adjusted(int64_t bytes);

    uint64_t toDrop() const { return drop_; }
    uint64_t toInsert() const { return insert_; }
    bool urgent() const { return urgent_; }
    // The slack aimed at (bytes), the history's median, the least slack of the run (INT64_MAX before
    // the first read), and whether 16 windows have been seen since the last priming.
    int64_t goal() const { return goal_; }
    int64_t median() const { return median_; }
    int64_t leastSlack() const { return leastSlack_; }
    bool settled() const { return count_ >= kHistory; }
    uint64_t lateMark() const { return late_; }
    uint64_t window() const { return window_; }

private:
    void closeWindow();

    uint64_t frame_;
    uint64_t window_;
    uint64_t late_;
    int64_t floor_;
    int64_t ceiling_;
    int64_t headroom_;
    uint64_t margin_ = 0;

    int64_t history_[kHistory] = {};
    int count_ = 0;
    int next_ = 0;
    int64_t windowLeast_ = INT64_MAX;
    uint64_t consumed_ = 0;
    bool lateInWindow_ = false;
    bool lateInHistory_[kHistory] = {};

    int64_t goal_ = 0;
    int64_t median_ = 0;
    int64_t leastSlack_ = INT64_MAX;
    uint64_t drop_ = 0;
    uint64_t insert_ = 0;
    bool urgent_ = false;
};

inline constexpr const char* kDeviceRingSectionName = "com.kestrelux.mic";
inline constexpr const char* kPluginRingSectionName = "com.kestrelux.audio";

class DeviceRingReader {
public:
    explicit DeviceRingReader(uint32_t bytesPerSecond = 384000, uint32_t frameBytes = 8,
                              identity::OwnerTrust trust = identity::OwnerTrust::current());
    ~DeviceRingReader();
    DeviceRingReader(const DeviceRingReader&) = delete;
    DeviceRingReader& operator=(const DeviceRingReader&) = delete;

    // Maps the ring the first time (nothing when already mapped). A failure leaves it unmapped.
    NTSTATUS open();
    // Reads from the writer's current position, unprimed (opens first when unmapped).
    void resync();
    // The stream runs: count it in the header once (when mapped). `uncountStream` undoes it.
    void countStream();
    void uncountStream();
    // For a running stream that found no ring: open, resync and count. About once a second.
    void retryOpen();
    bool isWriterAlive();
    // Fills `length` bytes of `destination`: audio from the ring, zeros for the rest. Returns the
    // bytes taken from the ring.
    uint32_t read(void* destination, uint32_t length);
    // Uncounts, unlocks, unmaps and drops the section.
    void close();

    // ---- Paced reading (the engine's thread, passive level; never beside `read`) ----------------
    // Sleeps until the writer writes beyond this reader's position, at most `timeout100ns`.
    // `Failed` without a ring.
    ring::WriteWait waitForWrite(int64_t timeout100ns);
    // The ring's write signal (0 without a ring): a writer that signals moves it with every write.
    uint32_t writeSignal() const;
    // Copies at most `length` bytes (whole frames) of what waits in the ring and advances past them:
    // no priming, no cushion, nothing zero-filled. Returns the bytes copied (0: nothing waits, no
    // ring, or a writer gone for 3 s).
    uint32_t readAvailable(void* destination, uint32_t length);
    // The writer went quiet for longer than the stream waits: counted as an underrun once audio was
    // read since the start.
    void noteStall();
    // Where the writer stands now (0 without a ring).
    uint64_t writePosition() const;
    // Reads from `position` (a write position seen earlier) on instead of from where the writer
    // stands: what was written since is read next. Only while the ring still holds all of it (not
    // reset under us, at most half a ring behind); false, and nothing changed, otherwise.
    bool readFrom(uint64_t position);

    bool mapped() const { return view_.load(std::memory_order_acquire) != nullptr; }
    bool counted() const { return counted_; }
    bool primed() const { return primed_; }
    // What must wait before reading starts: the priming plus the cushion underruns added.
    uint64_t primeBytes() const { return primeBytes_ + margin_; }
    // True when the device ring was missing and the plug-in ring is read instead.
    bool onPluginRing() const { return pluginRing_; }
    // The status of the last failed open (STATUS_SUCCESS after a successful one).
    NTSTATUS lastOpenStatus() const { return lastOpenStatus_; }

    uint64_t skips() const { return skips_.load(std::memory_order_relaxed); }
    uint64_t repeats() const { return repeats_.load(std::memory_order_relaxed); }
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    uint64_t cuts() const { return cuts_.load(std::memory_order_relaxed); }
    // Reads that left less than the late mark; bytes of silence passed over and inserted to follow
    // the writer; the least slack a read left in this run (bytes; negative: an underrun's shortfall).
    uint64_t lateReads() const { return lateReads_.load(std::memory_order_relaxed); }
    uint64_t silenceDropped() const { return silenceDropped_.load(std::memory_order_relaxed); }
    uint64_t silenceInserted() const { return silenceInserted_.load(std::memory_order_relaxed); }
    int64_t leastSlack() const { return leastSlack_.load(std::memory_order_relaxed); }
    // The fill a read aims to leave behind now, and the median of the last windows' least (bytes).
    int64_t cushionGoal() const { return cushionGoal_.load(std::memory_order_relaxed); }
    int64_t cushionMedian() const { return cushionMedian_.load(std::memory_order_relaxed); }
    // Bytes read since RUN when the first underrun came (-1: none yet).
    int64_t firstUnderrunAt() const { return firstUnderrunAt_.load(std::memory_order_relaxed); }
    const RingDriftController& drift() const { return drift_; }
    const RingCushion& cushion() const { return cushion_; }

private:
    struct Mapping {
        std::unique_ptr<kernel::ISection> section;
        uint8_t* view = nullptr;
        bool pluginRing = false;
    };
    NTSTATUS find(Mapping& mapping);
    NTSTATUS openNamedSection(const char* name, Mapping& mapping);
    bool isTrustedSectionOwner(const kernel::ISection& section) const;
    NTSTATUS mapDeviceRingView(kernel::ISection& section, uint8_t** view);
    void attach(Mapping& mapping, bool resyncAndCount);
    void takeHeartbeatSnapshot(uint8_t* view);
    void moveReadToWrite(uint8_t* view);
    // The write and read positions a read starts from; false when nothing is to be read now: the
    // plug-in ring in a format not ours (passed over), or a ring reset under us (an underrun).
    bool positions(uint8_t* view, uint64_t* w, uint64_t* r);
    // One timer read: where it starts in the ring and what waits from there, and how it follows the
    // writer (the last frame read again next time, silence inserted before the audio).
    struct ReadPlan {
        uint64_t start = 0;
        uint64_t available = 0;
        bool repeat = false;
        uint32_t inserted = 0;
    };
    // The steps of `read`. What waits from the read position (at most the ring; false as
    // `positions`).
    bool waitingData(uint8_t* view, ReadPlan& plan);
    // Priming: false while less than the priming waits. Playing again after an underrun passes over
    // what piled up beyond it.
    bool prime(ReadPlan& plan);
    void measureSlack(uint64_t available, uint32_t length);
    // Drift control and the cushion: frames skipped or repeated, silence passed over or inserted.
    void followWriter(const uint8_t* data, uint32_t length, ReadPlan& plan);
    void skipFrames(uint64_t frames, ReadPlan& plan);
    void passOverSilence(const uint8_t* data, uint32_t length, ReadPlan& plan);
    void lengthenSilence(const uint8_t* data, uint32_t length, ReadPlan& plan);
    // Copies `n` bytes of the plan to `to` and moves the read position past them.
    void passOn(uint8_t* view, const ReadPlan& plan, uint8_t* to, uint32_t n);
    // Zeros for the `missing` bytes the ring did not have; the reader primes afresh, with more room.
    void underrun(uint8_t* to, uint32_t missing);
    void widen();
    void startRun();
    bool silentAt(const uint8_t* data, uint64_t position) const;
    uint64_t silentFrames(const uint8_t* data, uint64_t position, uint64_t most) const;

    const uint32_t bytesPerSecond_;
    const uint32_t frameBytes_;
    const uint64_t primeBytes_;
    const uint64_t marginStep_;
    const uint64_t maxMargin_;
    uint64_t margin_ = 0;
    const identity::OwnerTrust trust_;

    std::atomic<uint8_t*> view_{nullptr};
    std::unique_ptr<kernel::ISection> section_;
    bool pluginRing_ = false;
    std::atomic<bool> counted_{false};
    bool running_ = false;
    bool primed_ = false;
    bool played_ = false;     // audio was read since the last resync
    bool lastSilent_ = false; // the last frame passed on was silent
    NTSTATUS lastOpenStatus_ = kernel::STATUS_SUCCESS;
    RingDriftController drift_;
    RingCushion cushion_;
    uint32_t heartbeat_ = 0;
    int64_t heartbeatTime_ = 0;

    std::atomic<uint64_t> skips_{0};
    std::atomic<uint64_t> repeats_{0};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> cuts_{0};
    std::atomic<uint64_t> lateReads_{0};
    std::atomic<uint64_t> silenceDropped_{0};
    std::atomic<uint64_t> silenceInserted_{0};
    std::atomic<int64_t> leastSlack_{INT64_MAX};
    std::atomic<int64_t> cushionGoal_{0};
    std::atomic<int64_t> cushionMedian_{0};
    std::atomic<int64_t> firstUnderrunAt_{-1};
    int64_t readSinceRun_ = 0;
};

} // namespace kestrelux::driver
