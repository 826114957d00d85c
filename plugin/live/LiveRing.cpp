#include "plugin/live/LiveRing.h"

#include "core/ring/SharedAudioBuffer.h"

#include <cstring>

namespace kestrelux::live {

namespace {
bool usable(const void* view, uint32_t slot) {
    return view != nullptr && slot >= static_cast<uint32_t>(kFirstReaderSlot) &&
           slot <= static_cast<uint32_t>(kLastReaderSlot);
}
} // namespace

uint64_t ShmSlotRing::available() {
    return usable(view_, slot_) ? SharedAudioBuffer::available(view_, static_cast<int>(slot_)) : 0;
}

std::size_t ShmSlotRing::read(void* destination, std::size_t bytes) {
    if (!usable(view_, slot_)) {
        if (bytes > 0) {
            std::memset(destination, 0, bytes);
        }
        return 0;
    }
    // Stamping the lease is one clock read and, once a second, one store: fine on an audio thread.
    const os::IClock& clock = ringLeaseClock();
    if (SharedAudioBuffer::leaseStampOf(view_, static_cast<int>(slot_)) !=
        SharedAudioBuffer::leaseStamp(clock)) {
        SharedAudioBuffer::refreshLease(view_, static_cast<int>(slot_), clock);
    }
    return SharedAudioBuffer::readSlot(view_, static_cast<int>(slot_), destination, bytes);
}

void ShmSlotRing::rewind(uint64_t bytes) {
    if (bytes == 0 || !usable(view_, slot_)) {
        return;
    }
    SharedAudioBuffer::rewind(view_, static_cast<int>(slot_), bytes);
}

} // namespace kestrelux::live
