#pragma once
// The tagged pool: every allocation of kernel-shaped code names a pool type and a four-letter tag,
// comes back zero-filled, and is counted per tag while it lives, so a test can prove that a
// component gave back everything it took. A failure armed in the fault plan (Call::PoolAllocate)
// makes an allocation return null, as an exhausted pool would.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace kestrelux::kernel {

enum class PoolType { NonPagedPoolNx, PagedPool };

// "Kxlt" -> the tag as it is stored (first letter in the lowest byte).
constexpr uint32_t poolTag(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

class FaultPlan;

class Pool {
public:
    explicit Pool(FaultPlan& faults) : faults_(faults) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Zero-filled, 16-byte aligned; null when the size is 0 or the allocation fails.
    void* allocate(PoolType type, std::size_t size, uint32_t tag);
    // Frees a block of this pool; null is ignored.
    void free(void* block);

    // Live allocations with `tag`, and of every tag.
    std::size_t live(uint32_t tag) const;
    std::size_t liveTotal() const;
    // Allocations ever made with `tag`.
    std::size_t made(uint32_t tag) const;
    PoolType typeOf(const void* block) const;

private:
    struct Header {
        uint32_t tag;
        uint32_t magic;
        PoolType type;
        std::size_t size;
    };
    FaultPlan& faults_;
    mutable std::mutex mutex_;
    std::map<uint32_t, std::size_t> live_;
    std::map<uint32_t, std::size_t> made_;
};

} // namespace kestrelux::kernel
