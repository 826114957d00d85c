#pragma once
// The kernel the driver runs on: one object that holds the interrupt clock, the tagged pool, the
// fault plan, the named sections and the port class with its Plug and Play state. Kernel-shaped code
// reaches it through free functions (ExAllocatePool2, KeQueryInterruptTime, PcAddAdapterDevice, ...),
// as a driver reaches its kernel; a test or a host makes one System and keeps it alive while driver
// code runs.

#include "base/os/Clock.h"
#include "platform/kernel/FaultPlan.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sections.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrelux::kernel {

class PortClass;
class TimerEngine;

class System {
public:
    // `clock` gives the interrupt time (a ManualClock in tests). The newest System is the current one.
    explicit System(const os::IClock& clock = os::SteadyClock::instance());
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // The current System; the process aborts when there is none (driver code run without a kernel).
    static System& current();
    static System* currentOrNull();

    const os::IClock& clock() const { return clock_; }
    Pool& pool() { return pool_; }
    FaultPlan& faults() { return faults_; }
    PortClass& portClass() { return *portClass_; }

    // Where named sections come from; none set means no section exists.
    void setSections(ISectionProvider* provider) { sections_ = provider; }
    ISectionProvider* sections() const { return sections_; }

    // The timer engine that runs timers, DPCs and work items (SteppedTimers in tests, RealTimers in
    // the host). Setting a timer without one aborts, as driver code run without a kernel does.
    void setTimers(TimerEngine* engine) { timers_.store(engine, std::memory_order_release); }
    TimerEngine& timers();
    // Page buffers (MDLs) alive now.
    int liveMdls() const { return liveMdls_.load(std::memory_order_acquire); }
    std::atomic<int>& mdlCounter() { return liveMdls_; }

private:
    const os::IClock& clock_;
    FaultPlan faults_;
    Pool pool_;
    std::unique_ptr<PortClass> portClass_;
    ISectionProvider* sections_ = nullptr;
    std::atomic<TimerEngine*> timers_{nullptr};
    std::atomic<int> liveMdls_{0};
    System* previous_ = nullptr;
};

// ---- Kernel services -----------------------------------------------------------------------------------
inline constexpr uint64_t POOL_FLAG_NON_PAGED = 0x40; // non-paged, non-executable
inline constexpr uint64_t POOL_FLAG_PAGED = 0x100;

// Zero-filled; null on failure.
void* ExAllocatePool2(uint64_t flags, std::size_t size, uint32_t tag);
void ExFreePoolWithTag(void* block, uint32_t tag);
void ExFreePool(void* block);

// Interrupt time: 100 ns units since an arbitrary origin, from the System's clock.
int64_t KeQueryInterruptTime();
// The performance counter (100 ns ticks here); `frequency` receives 10 000 000 when not null.
int64_t KeQueryPerformanceCounter(int64_t* frequency);

// Allocation for reference-counted driver objects: `new (POOL_FLAG_NON_PAGED, tag) T(...)` returns
// null (without constructing) when the pool refuses.
struct PoolAllocated {
    static void* operator new(std::size_t size, uint64_t flags, uint32_t tag) noexcept {
        return ExAllocatePool2(flags, size, tag);
    }
    static void operator delete(void* block, uint64_t, uint32_t) noexcept { ExFreePool(block); }
    static void operator delete(void* block) noexcept { ExFreePool(block); }
};

} // namespace kestrelux::kernel
