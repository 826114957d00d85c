/*
 * Keeps one process-wide pointer to the current System and sends the free kernel functions through
 * it to that object's pool and clock. Constructing a System makes it current and remembers the
 * former one, which its destructor puts back. Nested Systems must therefore be destroyed in
 * reverse order of creation.
 */
#include "platform/kernel/System.h"

#include "platform/kernel/PortClass.h"

#include <atomic>
#include <cstdlib>

namespace kestrelux::kernel {

namespace {
std::atomic<System*> g_current{nullptr};
} // namespace

System::System(const os::IClock& clock)
    : clock_(clock), pool_(faults_), portClass_(std::make_unique<PortClass>()) {
    previous_ = g_current.exchange(this);
}

System::~System() {
    // The devices go first and g_current changes last, so code that runs during removal still
    // finds this System and its pool through current().
    portClass_->removeAllDevices();
    portClass_.reset();
    g_current.store(previous_);
}

System& System::current() {
    System* s = g_current.load();
    if (!s) {
        std::abort();
    }
    return *s;
}

System* System::currentOrNull() {
    return g_current.load();
}

TimerEngine& System::timers() {
    TimerEngine* engine = timers_.load(std::memory_order_acquire);
    if (!engine) {
        std::abort();
    }
    return *engine;
}

void* ExAllocatePool2(uint64_t flags, std::size_t size, uint32_t tag) {
    const PoolType type = (flags & POOL_FLAG_PAGED) != 0 ? PoolType::PagedPool : PoolType::NonPagedPoolNx;
    return System::current().pool().allocate(type, size, tag);
}

void ExFreePoolWithTag(void* block, uint32_t) {
    System::current().pool().free(block);
}

void ExFreePool(void* block) {
    System::current().pool().free(block);
}

int64_t KeQueryInterruptTime() {
    return System::current().clock().now100ns();
}

int64_t KeQueryPerformanceCounter(int64_t* frequency) {
    if (frequency) {
        *frequency = 10'000'000;
    }
    return System::current().clock().now100ns();
}

} // namespace kestrelux::kernel
