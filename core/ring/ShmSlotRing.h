#pragma once
// A reader's hold on one slot of a mapped ring: reads its audio, counts what it lost to overruns,
// keeps its lease fresh, and gives the slot back when it goes. The mapping itself belongs to the
// caller and must outlive this object.
//
// Calls on one object come from one thread at a time (the plug-in's audio callback, a recorder's
// thread); other readers and the writer run concurrently in any process.

#include "core/ring/SharedAudioBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrelux::ring {

class ShmSlotRing {
public:
    // Claims a slot of the ring in `view`; nullptr when every slot is taken by a live reader.
    static std::unique_ptr<ShmSlotRing> claim(void* view, const os::IClock& leaseClock = ringLeaseClock());

    // Takes over `slot`, already claimed in `view`; a slot outside 1 to 15 leaves the object empty.
    ShmSlotRing(void* view, int slot, const os::IClock& leaseClock = ringLeaseClock());
    ~ShmSlotRing();
    ShmSlotRing(const ShmSlotRing&) = delete;
    ShmSlotRing& operator=(const ShmSlotRing&) = delete;

    // The slot held, or -1 after release (or when constructed without one).
    int slot() const { return slot_.load(std::memory_order_acquire); }
    bool holdsSlot() const { return slot() >= kFirstReaderSlot; }

    // Unread bytes.
    uint64_t available() const;
    // Copies at most `length` unread bytes, zero-fills the rest of `destination`, stamps the lease
    // and counts skipped audio. Returns the bytes copied.
    std::size_t read(void* destination, std::size_t length);
    // Steps back by up to `bytes` (never before the oldest byte still in the ring).
    void rewind(uint64_t bytes);
    // Bytes lost between reads since the slot was claimed.
    int64_t skippedBytes() const { return gaps_.skippedBytes; }
    const GapTracker& gaps() const { return gaps_; }
    // Stamps the lease now (a reader that pauses its reads calls this at least every few seconds).
    void refreshLease();
    // The ring's format when it is one a reader can use.
    std::optional<RingFormat> format() const { return SharedAudioBuffer::format(view_); }
    // Gives the slot back; harmless when called twice.
    void release();

private:
    void* view_;
    const os::IClock& clock_;
    std::atomic<int> slot_;
    GapTracker gaps_;
    uint16_t lastStamp_ = 0;
};

} // namespace kestrelux::ring
