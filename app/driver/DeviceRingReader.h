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
// Reading starts once 16 ms are waiting (priming: the middle of the band) and a drift controller keeps the fill a read finds
// between 12 ms and 20 ms (a 10 ms read and a little room for the writer's jitter) by skipping or
// repeating single frames, at most one per read and 240 per 500 ms window. A fill more than 30 ms
// above the band for a whole window is cut to the high mark at once, and an estimate that no longer
// matches what a window measured (a burst at the start, a writer that stalled) is seeded again from
// the measurement instead of being walked back frame by frame. Every underrun of a primed reader
// widens the cushion by 5 ms (up to 30 ms more) for the rest of the run: a writer that delivers in
// larger blocks gets the room it needs, and what piled up beyond the cushion during the gap is passed
// over when it plays again (the first start after RUN keeps everything). A writer whose heartbeat has not moved for 3 s is treated as
// gone: silence, nothing consumed.
//
// `read` runs on the stream's timer: no allocation, no lock, no wait, integers only, header words
// through std::atomic_ref. Everything else runs at passive level while the timer is stopped, except
// `retryOpen`, which may run beside `read`: it prepares the mapping completely before publishing it.

#include "core/identity/ObjectSecurity.h"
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

inline constexpr const char* kDeviceRingSectionName = "com.kestrelux.mic";
inline constexpr const char* kPluginRingSectionName = "com.kestrelux.audio";

class DeviceRingReader {
public:
    explicit DeviceRingReader(uint32_t bytesPerSecond = 384000, uint32_t frameBytes = 8,
                              OwnerTrust trust = OwnerTrust::current());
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
    const RingDriftController& drift() const { return drift_; }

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

    const uint32_t bytesPerSecond_;
    const uint32_t frameBytes_;
    const uint64_t primeBytes_;
    const uint64_t marginStep_;
    const uint64_t maxMargin_;
    uint64_t margin_ = 0;
    const OwnerTrust trust_;

    std::atomic<uint8_t*> view_{nullptr};
    std::unique_ptr<kernel::ISection> section_;
    bool pluginRing_ = false;
    std::atomic<bool> counted_{false};
    bool running_ = false;
    bool primed_ = false;
    bool played_ = false; // audio was read since the last resync
    NTSTATUS lastOpenStatus_ = kernel::STATUS_SUCCESS;
    RingDriftController drift_;
    uint32_t heartbeat_ = 0;
    int64_t heartbeatTime_ = 0;

    std::atomic<uint64_t> skips_{0};
    std::atomic<uint64_t> repeats_{0};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> cuts_{0};
};

} // namespace kestrelux::driver
