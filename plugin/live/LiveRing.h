#pragma once
// A live audio ring as the plug-in's audio callback reads it: measure, read, give back.
//
// ShmSlotRing is that view over one reader slot of a mapped plug-in ring. It owns nothing: the slot
// is claimed and released by the session thread, the mapping belongs to whoever mapped it. It is
// built on the stack for every block.

#include <cstddef>
#include <cstdint>

namespace kestrelux {

class ILiveRing {
public:
    virtual ~ILiveRing() = default;
    // Bytes that can be read now.
    virtual uint64_t available() = 0;
    // Copies up to `bytes` of the oldest unread bytes into `destination`, zero-fills the rest, and
    // returns the bytes copied.
    virtual std::size_t read(void* destination, std::size_t bytes) = 0;
    // Gives back up to `bytes`, so that the next read returns them again.
    virtual void rewind(uint64_t bytes) = 0;
};

} // namespace kestrelux

namespace kestrelux::live {

class ShmSlotRing final : public ILiveRing {
public:
    // `view` is the mapped ring (its header first); `slot` the reader slot (above 15: reads nothing).
    ShmSlotRing(void* view, uint32_t slot) : view_(view), slot_(slot) {}

    uint64_t available() override;
    // The ring's read rule for this slot; a read also keeps the slot's lease fresh.
    std::size_t read(void* destination, std::size_t bytes) override;
    // Never further back than the oldest byte still in the ring (nor before position 0).
    void rewind(uint64_t bytes) override;

private:
    void* view_;
    uint32_t slot_;
};

} // namespace kestrelux::live
