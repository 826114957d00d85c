/*
 * Ties one claimed reader slot to an object's lifetime, with the ring work itself done by
 * SharedAudioBuffer. Claiming yields an object or nullptr, reads refresh the lease on their way,
 * and destruction releases the slot.
 */
#include "core/ring/ShmSlotRing.h"

namespace kestrelux::ring {

std::unique_ptr<ShmSlotRing> ShmSlotRing::claim(void* view, const os::IClock& leaseClock) {
    if (view == nullptr) {
        return nullptr;
    }
    const int slot = SharedAudioBuffer::claimConsumerSlot(view, leaseClock);
    // A result below the first reader slot means that no claim was made, so there is nothing to
    // give back.
    if (slot < kFirstReaderSlot) {
        return nullptr;
    }
    return std::make_unique<ShmSlotRing>(view, slot, leaseClock);
}

ShmSlotRing::ShmSlotRing(void* view, int slot, const os::IClock& leaseClock)
    : view_(view), clock_(leaseClock),
      slot_(view != nullptr && slot >= kFirstReaderSlot && slot <= kLastReaderSlot ? slot : -1) {}

ShmSlotRing::~ShmSlotRing() {
    release();
}

uint64_t ShmSlotRing::available() const {
    return SharedAudioBuffer::available(view_, slot());
}

// The slot is loaded once for the copy, and gaps_ is handed along so that losses add up across
// reads.
std::size_t ShmSlotRing::read(void* destination, std::size_t length) {
    const int s = slot();
    refreshLease();
    return SharedAudioBuffer::readSlot(view_, s, destination, length, &gaps_);
}

void ShmSlotRing::rewind(uint64_t bytes) {
    SharedAudioBuffer::rewind(view_, slot(), bytes);
}

void ShmSlotRing::refreshLease() {
    const int s = slot();
    if (s < kFirstReaderSlot) {
        return;
    }
    // One store per second is enough; reads come far more often.
    const uint16_t now = SharedAudioBuffer::leaseStamp(clock_);
    if (now != lastStamp_) {
        lastStamp_ = now;
        SharedAudioBuffer::refreshLease(view_, s, clock_);
    }
}

// The destructor also comes through here, so a slot released by hand meets this call a second
// time.
void ShmSlotRing::release() {
    SharedAudioBuffer::releaseConsumerSlot(view_, slot_);
}

} // namespace kestrelux::ring
