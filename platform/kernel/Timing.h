#pragma once
// The kernel's timing side: spin locks and the interrupt level, events, timers with their deferred
// procedure calls (DPCs), passive-level work items and buffers of whole pages described by an MDL.
//
// Timers live in a timer engine that the System owns. Two engines exist:
// - `SteppedTimers` (tests): nothing happens until the test calls `advanceTo`/`advanceBy`, which move
//   the System's ManualClock from one due timer to the next and run each DPC at its time, in order;
//   a DPC can be made late (`delayNext`) and every expiry jittered (`setJitter`). Work items run on
//   the stepping thread after the DPCs of each step.
// - `RealTimers` (the host): one real-time timer thread on a timerfd (CLOCK_MONOTONIC) runs every DPC;
//   one worker thread runs the work items.
// In both, DPCs run one at a time at DISPATCH_LEVEL, never under the engine's lock, so a DPC may set
// or cancel timers. Nothing on the DPC path allocates: timers, DPCs and work items are the caller's
// storage, linked into the engine's lists.

#include "base/os/Clock.h"
#include "platform/kernel/Interfaces.h"
#include "platform/kernel/Status.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrelux::os {
class ManualClock;
class TimerThread;
} // namespace kestrelux::os

namespace kestrelux::kernel {

// ---- Interrupt level and spin locks --------------------------------------------------------------------
using KIRQL = uint8_t;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

// The calling thread's level: DISPATCH_LEVEL inside a DPC or while it holds a spin lock.
KIRQL KeGetCurrentIrql();

struct KSPIN_LOCK {
    std::atomic<uint32_t> word{0};
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
// Raises to DISPATCH_LEVEL and takes the lock; the previous level goes to *oldIrql. A waiter spins
// about a microsecond, then sleeps until the holder releases the lock: in user space a holder can be
// preempted by its waiter, and a real-time waiter that kept spinning would never let it run again.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
// For code already at DISPATCH_LEVEL (a DPC).
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// ---- Events
// ------------------------------------------------------------------------------------------------
enum class EVENT_TYPE : uint32_t { NotificationEvent = 0, SynchronizationEvent = 1 };

// A notification event stays signalled until cleared; a synchronization event wakes one waiter and
// resets itself. Setting never allocates nor blocks (a DPC may set one).
struct KEVENT {
    std::atomic<uint32_t> state{0};
    std::atomic<uint64_t> sets{0}; // how often it was set, for tests and waiters
    EVENT_TYPE type = EVENT_TYPE::NotificationEvent;
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool signalled);
// Returns the previous state (0 or 1).
int32_t KeSetEvent(KEVENT* event, int32_t increment, bool wait);
void KeClearEvent(KEVENT* event);
int32_t KeReadStateEvent(const KEVENT* event);
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// Waits until the event is signalled or `timeout100ns` passes (< 0: forever). A synchronization
// event is reset by the wait it ends. Real time, whatever the System's clock.
NTSTATUS KeWaitForSingleObject(KEVENT* event, int64_t timeout100ns);

// ---- Timers and DPCs
// ---------------------------------------------------------------------------------------
struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* context, void* argument1, void* argument2);

struct KDPC {
    PKDEFERRED_ROUTINE routine = nullptr;
    void* context = nullptr;
};
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);

struct KTIMER {
    // Engine's bookkeeping; a timer in use must stay where it is.
    int64_t due = 0;    // nominal expiry, interrupt time
    int64_t fireAt = 0; // when it really fires (due plus injected delay and jitter)
    int64_t period = 0; // 100 ns; 0 for a one-shot timer
    KDPC* dpc = nullptr;
    bool inserted = false;
    KTIMER* next = nullptr;
};
void KeInitializeTimer(KTIMER* timer);
// `dueTime` < 0: relative (that many 100 ns from now); >= 0: absolute interrupt time. `periodMs` 0 for a
// one-shot timer. Returns whether the timer was already set (it is moved).
bool KeSetTimerEx(KTIMER* timer, int64_t dueTime, int32_t periodMs, KDPC* dpc);
bool KeSetTimer(KTIMER* timer, int64_t dueTime, KDPC* dpc);
// Returns whether the timer was set. A DPC already running is not waited for (KeFlushQueuedDpcs is).
bool KeCancelTimer(KTIMER* timer);
// Waits until no DPC runs any more (from inside a DPC: returns at once).
void KeFlushQueuedDpcs();

// ---- Work items (passive level) ---------------------------------------------------------------------------
struct IO_WORKITEM;
using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT* deviceObject, void* context);
struct IO_WORKITEM {
    DEVICE_OBJECT* device = nullptr;
    PIO_WORKITEM_ROUTINE routine = nullptr;
    void* context = nullptr;
    std::atomic<bool> queued{false};
    IO_WORKITEM* next = nullptr;
};
enum class WORK_QUEUE_TYPE : uint32_t { DelayedWorkQueue = 1 };
// From the pool (tag "IoWi"); null when it refuses.
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device);
// Waits until the item is not queued nor running, then frees it.
void IoFreeWorkItem(IO_WORKITEM* item);
// Queues the item once: queuing an item already queued does nothing. Safe at DISPATCH_LEVEL.
void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE type, void* context);

// ---- Pages ------------------------------------------------------------------------------------------------
inline constexpr uint32_t kPageSize = 4096;
struct PHYSICAL_ADDRESS {
    int64_t QuadPart;
};
enum class MM_PAGE_PRIORITY : uint32_t {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
};
inline constexpr uint32_t MM_ALLOCATE_FULLY_REQUIRED = 0x4;
inline constexpr uint32_t MdlMappingNoExecute = 0x40000000;
enum class KPROCESSOR_MODE : uint8_t { KernelMode = 0, UserMode = 1 };

// Whole zero-filled pages for `totalBytes` (rounded up to pages); null on failure (Call::MdlAllocatePages).
MDL* MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS low, PHYSICAL_ADDRESS high, PHYSICAL_ADDRESS skip,
                             std::size_t totalBytes, MEMORY_CACHING_TYPE cacheType, uint32_t flags);
// The pages' system-space address; null on failure (Call::MdlMapPages).
void* MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cacheType,
                                   void* requestedAddress, bool bugCheckOnFailure, uint32_t priority);
void MmUnmapLockedPages(void* address, MDL* mdl);
void MmFreePagesFromMdl(MDL* mdl);
void IoFreeMdl(MDL* mdl);
std::size_t MmGetMdlByteCount(const MDL* mdl);
// The system-space address of a mapped MDL (null when it is not mapped): how the audio engine reaches
// a stream's cyclic buffer.
void* MmGetSystemAddressForMdlSafe(MDL* mdl, uint32_t priority);

// ---- Timer engines ----------------------------------------------------------------------------------------
class TimerEngine {
public:
    virtual ~TimerEngine();

    bool set(KTIMER* timer, int64_t due, int64_t period, KDPC* dpc);
    bool cancel(KTIMER* timer);
    void flush();
    void queue(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, void* context);
    // Waits until `item` is neither queued nor running.
    void waitIdle(IO_WORKITEM* item);

    // DPCs that ran, and whether one runs now.
    uint64_t dpcsRun() const { return dpcsRun_.load(std::memory_order_acquire); }

protected:
    // Fires every timer whose time has come at `now` (interrupt time); returns the next fire time or -1.
    int64_t fireDue(int64_t now);
    // Runs the queued work items on the calling thread.
    void runWorkItems();
    // The earliest fire time, -1 when no timer is set. With mutex_ held.
    int64_t earliestLocked() const;
    // Called with mutex_ held whenever the earliest fire time may have changed.
    virtual void rescheduleLocked() {}
    virtual void workQueued() {}
    // The fire time of a timer due at `due`.
    virtual int64_t fireTimeFor(int64_t due) { return due; }
    virtual int64_t now() const;
    bool onDpcThread() const;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    KTIMER* timers_ = nullptr;
    bool dpcRunning_ = false;
    std::thread::id dpcThread_{};
    IO_WORKITEM* work_ = nullptr; // first in, first out
    IO_WORKITEM* runningItem_ = nullptr;
    std::atomic<uint64_t> dpcsRun_{0};
};

class SteppedTimers final : public TimerEngine {
public:
    explicit SteppedTimers(os::ManualClock& clock);

    // Moves the clock to `interruptTime` (100 ns), firing every DPC due by then at its own time.
    void advanceTo(int64_t interruptTime);
    void advanceBy(int64_t delta100ns);
    // The next DPC to fire runs `delay100ns` late (its period continues from its nominal time).
    void delayNext(int64_t delay100ns);
    // Every expiry gets `jitter()` (100 ns, >= 0) added; empty for none. Called on the stepping thread.
    void setJitter(std::function<int64_t()> jitter);
    // Runs queued work items now.
    void runWork() { runWorkItems(); }

private:
    int64_t fireTimeFor(int64_t due) override;
    int64_t now() const override;

    os::ManualClock& clock_;
    int64_t delayNext_ = 0;
    std::function<int64_t()> jitter_;
};

class RealTimers final : public TimerEngine {
public:
    // DPCs on a timer thread at SCHED_FIFO `priority` when allowed (0: normal scheduling).
    explicit RealTimers(int priority = 0);
    ~RealTimers() override;
    bool realtime() const;

private:
    void rescheduleLocked() override;
    void workQueued() override;
    void workLoop();

    std::unique_ptr<os::TimerThread> thread_;
    std::condition_variable workCv_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace kestrelux::kernel
