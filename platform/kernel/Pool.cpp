/*
 * Puts a header in front of each block, so freeing needs only the pointer: the tag for the counts
 * and the marker for the check are read back from just before it. One mutex guards the two count
 * maps; the memory work itself is done outside it.
 */
#include "platform/kernel/Pool.h"

#include "platform/kernel/FaultPlan.h"

#include <cstdlib>
#include <cstring>

namespace kestrelux::kernel {

namespace {
constexpr uint32_t kMagic = 0x4C4F4F50;  // "POOL"
constexpr std::size_t kHeaderSpace = 32; // keeps the block 16-byte aligned
} // namespace

Pool::~Pool() = default;

void* Pool::allocate(PoolType type, std::size_t size, uint32_t tag) {
    if (size == 0 || faults_.check(Call::PoolAllocate, tag) != STATUS_SUCCESS) {
        return nullptr;
    }
    static_assert(sizeof(Header) <= kHeaderSpace);
    // aligned_alloc wants a size that is a multiple of the alignment: for 20 bytes, 32 + 20 = 52
    // is rounded up to 64.
    void* raw = std::aligned_alloc(16, (kHeaderSpace + size + 15) / 16 * 16);
    if (!raw) {
        return nullptr;
    }
    std::memset(raw, 0, kHeaderSpace + size);
    auto* header = static_cast<Header*>(raw);
    header->tag = tag;
    header->magic = kMagic;
    header->type = type;
    header->size = size;
    {
        std::lock_guard lock(mutex_);
        ++live_[tag];
        // Not lowered by free, unlike live_, so it still shows an allocation whose block is gone.
        ++made_[tag];
    }
    return static_cast<uint8_t*>(raw) + kHeaderSpace;
}

void Pool::free(void* block) {
    if (!block) {
        return;
    }
    auto* raw = static_cast<uint8_t*>(block) - kHeaderSpace;
    auto* header = reinterpret_cast<Header*>(raw);
    if (header->magic != kMagic) {
        std::abort(); // a block that never came from this pool: the kernel would bug-check here
    }
    {
        std::lock_guard lock(mutex_);
        --live_[header->tag];
    }
    header->magic = 0;
    std::free(raw);
}

std::size_t Pool::live(uint32_t tag) const {
    std::lock_guard lock(mutex_);
    auto it = live_.find(tag);
    return it == live_.end() ? 0 : it->second;
}

std::size_t Pool::liveTotal() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [tag, count] : live_) {
        total += count;
    }
    return total;
}

std::size_t Pool::made(uint32_t tag) const {
    std::lock_guard lock(mutex_);
    auto it = made_.find(tag);
    return it == made_.end() ? 0 : it->second;
}

PoolType Pool::typeOf(const void* block) const {
    // The block must be non-null and live, as the header is read directly from in front of it.
    return reinterpret_cast<const Header*>(static_cast<const uint8_t*>(block) - kHeaderSpace)->type;
}

} // namespace kestrelux::kernel
