/*
 * Passes the audio callback's measure, read and rewind calls on to the shared ring, for one reader
 * slot of a mapped view. The three methods share one check, so a null view or a slot out of range
 * behaves as an empty ring.
 */
#include "plugin/live/LiveRing.h"

#include "core/ring/SharedAudioBuffer.h"

#include <cstring>

namespace kestrelux::live {

namespace {
bool usable(const void* view, uint32_t slot) {
    return view != nullptr && slot >= static_cast<uint32_t>(ring::kFirstReaderSlot) &&
           slot <= static_cast<uint32_t>(ring::kLastReaderSlot);
}
} // namespace

uint64_t ShmSlotRing::available() {
    return usable(view_, slot_) ? ring::SharedAudioBuffer::available(view_, static_cast<int>(slot_)) : 0;
}

std::size_t ShmSlotRing::read(void* destination, std::size_t bytes) {
    if (!usable(view_, slot_)) {
        // memset needs a valid pointer even for length 0, so a zero-byte read never reaches it.
        if (bytes > 0) {
            std::memset(destination, 0, bytes);
        }
        return 0;
    }
    // Stamping the lease is one clock read and, once a second, one store: fine on an audio thread.
    const os::IClock& clock = ring::ringLeaseClock();
    // Comparing stamps first keeps the store out of blocks where the stamp has not changed.
    if (ring::SharedAudioBuffer::leaseStampOf(view_, static_cast<int>(slot_)) !=
        ring::SharedAudioBuffer::leaseStamp(clock)) {
        ring::SharedAudioBuffer::refreshLease(view_, static_cast<int>(slot_), clock);
    }
    return ring::SharedAudioBuffer::readSlot(view_, static_cast<int>(slot_), destination, bytes);
}

void ShmSlotRing::rewind(uint64_t bytes) {
    if (bytes == 0 || !usable(view_, slot_)) {
        return;
    }
    ring::SharedAudioBuffer::rewind(view_, static_cast<int>(slot_), bytes);
}

} // namespace kestrelux::live
