/*
 * Emulates kernel spin locks, events, timers, DPCs, work items and page buffers on top of futexes,
 * threads and the heap. The timer and work item calls forward to the current System's TimerEngine,
 * which keeps both in linked lists under one mutex and drops that mutex while it calls a routine.
 * Its fireDue runs the DPCs of expired timers and runWorkItems runs queued work. SteppedTimers
 * drives the two from a manual clock on the caller's thread, whereas RealTimers uses a timer
 * thread for DPCs and a worker thread for work items.
 */
#include "platform/kernel/Timing.h"

#include "base/os/Futex.h"
#include "base/os/TimerThread.h"
#include "platform/kernel/System.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrelux::kernel {

namespace {
// A number kept for each thread. Raising it masks nothing and does not prevent preemption; it
// records the level that KeGetCurrentIrql reports.
thread_local KIRQL t_irql = PASSIVE_LEVEL;

// The lock word: free, held, or held while a waiter sleeps (or is about to) until it is released.
constexpr uint32_t kLockFree = 0;
constexpr uint32_t kLockHeld = 1;
constexpr uint32_t kLockSleeper = 2;
// About a microsecond of spinning: a holder that runs releases within it.
constexpr int kSpinsBeforeSleep = 128;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool tryTake(KSPIN_LOCK* lock) {
    uint32_t expected = kLockFree;
    // The plain load comes first so that spinning on a held lock does not keep claiming its cache
    // line for writing. The weak exchange may fail even on a free lock, which is harmless because
    // spinAcquire tries again and then falls back to sleeping.
    return lock->word.load(std::memory_order_relaxed) == kLockFree &&
           lock->word.compare_exchange_weak(expected, kLockHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

// Spins briefly, then sleeps until the holder lets go. Unlike a kernel's, a holder here can be
// preempted inside its lock, and by the very thread that waits for it: a real-time waiter woken on
// the holder's CPU (a DPC sets the engine's event while it holds the notification lock) that spins
// or yields never lets a holder of lower priority run again, so the waiter burnt its whole CPU until
// the scheduler's real-time throttling or a migration let the holder finish.
void spinAcquire(KSPIN_LOCK* lock) {
    for (int spins = 0; spins < kSpinsBeforeSleep; ++spins) {
        if (tryTake(lock)) {
            return;
        }
        cpuRelax();
    }
    // The exchange takes the lock if it was free, but leaves it marked kLockSleeper rather than
    // kLockHeld. Other threads may still be asleep, and this waiter cannot tell, so its own
    // release has to wake them; the cost is at times a wake with nobody waiting. If the lock was
    // held, the mark makes the holder's release call the futex wake.
    while (lock->word.exchange(kLockSleeper, std::memory_order_acquire) != kLockFree) {
        // Sleeps only while the word still reads kLockSleeper, so a release between the exchange
        // and this call is not missed.
        os::futexWait(lock->word, kLockSleeper, -1);
    }
}

void spinRelease(KSPIN_LOCK* lock) {
    if (lock->word.exchange(kLockFree, std::memory_order_release) == kLockSleeper) {
        os::futexWakeAll(lock->word);
    }
}

constexpr uint32_t kMdlMagic = 0x4c444d4bu; // "KMDL"
constexpr uint32_t kWorkTag = poolTag("IoWi");
} // namespace

KIRQL KeGetCurrentIrql() {
    return t_irql;
}

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
    lock->word.store(0, std::memory_order_release);
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
    *oldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
    spinAcquire(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
    spinRelease(lock);
    t_irql = oldIrql;
}

// Leaves the IRQL as it is and saves nothing, so the caller must already be at DISPATCH_LEVEL, as
// a DPC routine is.
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    spinAcquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    spinRelease(lock);
}

// ---- Events
// ------------------------------------------------------------------------------------------------
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool signalled) {
    event->type = type;
    event->sets.store(0, std::memory_order_relaxed);
    event->state.store(signalled ? 1 : 0, std::memory_order_release);
}

int32_t KeSetEvent(KEVENT* event, int32_t, bool) {
    const uint32_t previous = event->state.exchange(1, std::memory_order_acq_rel);
    event->sets.fetch_add(1, std::memory_order_acq_rel);
    // Wakes every waiter, whatever the event type. On a synchronization event one of them wins the
    // exchange from 1 to 0 in KeWaitForSingleObject and the others go back to sleep.
    os::futexWakeAll(event->state);
    return static_cast<int32_t>(previous);
}

void KeClearEvent(KEVENT* event) {
    event->state.store(0, std::memory_order_release);
}

int32_t KeReadStateEvent(const KEVENT* event) {
    return static_cast<int32_t>(event->state.load(std::memory_order_acquire));
}

// A negative timeout waits forever; any other value is a relative time in 100 ns units, so 50
// means 5000 ns. The state is tested before the deadline, so a timeout of 0 polls: it succeeds on
// a signalled event and otherwise returns STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(KEVENT* event, int64_t timeout100ns) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout100ns < 0;
    const auto deadline = Clock::now() + std::chrono::nanoseconds(forever ? 0 : timeout100ns * 100);
    for (;;) {
        if (event->type == EVENT_TYPE::SynchronizationEvent) {
            uint32_t expected = 1;
            // Testing and resetting in one atomic step lets a single waiter consume each signal. A
            // notification event, tested below, stays set until KeClearEvent.
            if (event->state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
                return STATUS_SUCCESS;
            }
        } else if (event->state.load(std::memory_order_acquire) != 0) {
            return STATUS_SUCCESS;
        }
        int64_t left = -1;
        if (!forever) {
            left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return STATUS_TIMEOUT;
            }
        }
        // Returns at once if the state is no longer 0, so a set just after the test above is seen.
        // The loop tests again after each return and works out the time left from the fixed
        // deadline, so early wakes do not lengthen the wait.
        os::futexWait(event->state, 0, left);
    }
}

// ---- Timers and DPCs
// ---------------------------------------------------------------------------------------
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
    dpc->routine = routine;
    dpc->context = context;
}

void KeInitializeTimer(KTIMER* timer) {
    *timer = KTIMER{};
}

bool KeSetTimerEx(KTIMER* timer, int64_t dueTime, int32_t periodMs, KDPC* dpc) {
    // A negative due time is relative and a non-negative one is absolute: at interrupt time 5000,
    // a dueTime of -300 becomes 5300.
    const int64_t due = dueTime < 0 ? KeQueryInterruptTime() - dueTime : dueTime;
    // Milliseconds become 100 ns units, so 10 ms is 100,000. A period of zero or less makes a
    // one-shot timer.
    const int64_t period = periodMs > 0 ? static_cast<int64_t>(periodMs) * 10'000 : 0;
    return System::current().timers().set(timer, due, period, dpc);
}

bool KeSetTimer(KTIMER* timer, int64_t dueTime, KDPC* dpc) {
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

bool KeCancelTimer(KTIMER* timer) {
    return System::current().timers().cancel(timer);
}

void KeFlushQueuedDpcs() {
    System::current().timers().flush();
}

// ---- Work items
// ---------------------------------------------------------------------------------------------
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device) {
    void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(IO_WORKITEM), kWorkTag);
    if (!block) {
        return nullptr;
    }
    auto* item = new (block) IO_WORKITEM{};
    item->device = device;
    return item;
}

void IoFreeWorkItem(IO_WORKITEM* item) {
    if (!item) {
        return;
    }
    // Takes the item off the queue if it has not started, so its routine never runs for that
    // request, and waits for a run in progress. The engine then holds no pointer to the block when
    // it is freed.
    System::current().timers().waitIdle(item);
    // The item was built with placement new in a pool block, so it is destroyed by hand before the
    // block goes back to the pool.
    item->~IO_WORKITEM();
    ExFreePoolWithTag(item, kWorkTag);
}

void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, void* context) {
    if (!item || !routine) {
        return;
    }
    System::current().timers().queue(item, routine, context);
}

// ---- Pages
// --------------------------------------------------------------------------------------------------
struct MDL {
    uint32_t magic;
    // The size after rounding up to whole pages, not the size asked for.
    std::size_t bytes;
    void* pages;
    // Null until the pages are mapped, then equal to `pages`.
    void* mapped;
};

MDL* MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, std::size_t totalBytes,
                             MEMORY_CACHING_TYPE, uint32_t) {
    System& system = System::current();
    if (totalBytes == 0 || !NT_SUCCESS(system.faults().check(Call::MdlAllocatePages))) {
        return nullptr;
    }
    // Rounds up to whole pages, which aligned_alloc also needs, as its size should be a multiple
    // of the alignment. With 4096-byte pages, 5000 bytes become 8192.
    const std::size_t bytes = (totalBytes + kPageSize - 1) / kPageSize * kPageSize;
    void* pages = std::aligned_alloc(kPageSize, bytes);
    if (!pages) {
        return nullptr;
    }
    std::memset(pages, 0, bytes);
    auto* mdl = new (std::nothrow) MDL{kMdlMagic, bytes, pages, nullptr};
    if (!mdl) {
        std::free(pages);
        return nullptr;
    }
    system.mdlCounter().fetch_add(1, std::memory_order_acq_rel);
    return mdl;
}

void* MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, void*, bool, uint32_t) {
    if (!mdl || mdl->magic != kMdlMagic || !mdl->pages) {
        return nullptr;
    }
    if (!NT_SUCCESS(System::current().faults().check(Call::MdlMapPages))) {
        return nullptr;
    }
    // The pages are ordinary process memory already, so mapping only records their address; the
    // fault check above lets a test make this step fail.
    mdl->mapped = mdl->pages;
    return mdl->mapped;
}

void MmUnmapLockedPages(void* address, MDL* mdl) {
    if (mdl && mdl->magic == kMdlMagic && mdl->mapped == address) {
        mdl->mapped = nullptr;
    }
}

void MmFreePagesFromMdl(MDL* mdl) {
    if (mdl && mdl->magic == kMdlMagic && mdl->pages) {
        std::free(mdl->pages);
        // Clearing the pointer lets IoFreeMdl call this again without freeing the pages twice. The
        // MDL itself stays allocated and counted until IoFreeMdl.
        mdl->pages = nullptr;
    }
}

void IoFreeMdl(MDL* mdl) {
    if (!mdl || mdl->magic != kMdlMagic) {
        return;
    }
    MmFreePagesFromMdl(mdl);
    mdl->magic = 0;
    delete mdl;
    System::current().mdlCounter().fetch_sub(1, std::memory_order_acq_rel);
}

void* MmGetSystemAddressForMdlSafe(MDL* mdl, uint32_t) {
    return mdl && mdl->magic == kMdlMagic ? mdl->mapped : nullptr;
}

std::size_t MmGetMdlByteCount(const MDL* mdl) {
    return mdl && mdl->magic == kMdlMagic ? mdl->bytes : 0;
}

// ---- The engine -------------------------------------------------------------------------------------------
TimerEngine::~TimerEngine() = default;

int64_t TimerEngine::now() const {
    return KeQueryInterruptTime();
}

bool TimerEngine::onDpcThread() const {
    return dpcRunning_ && dpcThread_ == std::this_thread::get_id();
}

namespace {
void unlink(KTIMER*& head, KTIMER* timer) {
    // Walks the links rather than the nodes, so removing the head needs no special case. The
    // caller holds the engine's mutex.
    for (KTIMER** p = &head; *p; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            break;
        }
    }
    timer->next = nullptr;
    timer->inserted = false;
}
} // namespace

// Setting a timer that is already in the list replaces its due time, period and DPC, and returns
// true. `due` keeps the nominal time while `fireAt` is when it will really expire, which
// fireTimeFor may push later.
bool TimerEngine::set(KTIMER* timer, int64_t due, int64_t period, KDPC* dpc) {
    std::lock_guard lock(mutex_);
    const bool wasSet = timer->inserted;
    if (wasSet) {
        unlink(timers_, timer);
    }
    timer->due = due;
    timer->period = period;
    timer->dpc = dpc;
    timer->fireAt = fireTimeFor(due);
    timer->inserted = true;
    timer->next = timers_;
    timers_ = timer;
    rescheduleLocked();
    return wasSet;
}

// Returns false for a one-shot timer that has expired, since fireDue unlinks it before its DPC
// runs. Cancelling does not wait for a DPC already running; flush does that.
bool TimerEngine::cancel(KTIMER* timer) {
    std::lock_guard lock(mutex_);
    if (!timer->inserted) {
        return false;
    }
    unlink(timers_, timer);
    rescheduleLocked();
    return true;
}

void TimerEngine::flush() {
    std::unique_lock lock(mutex_);
    // A DPC that flushes would wait for itself to end, so on the DPC thread this returns at once.
    if (dpcRunning_ && dpcThread_ == std::this_thread::get_id()) {
        return;
    }
    idle_.wait(lock, [this] { return !dpcRunning_; });
}

int64_t TimerEngine::earliestLocked() const {
    // -1 stands for an empty list. The list is not sorted, so the whole of it is scanned.
    int64_t earliest = -1;
    for (KTIMER* t = timers_; t; t = t->next) {
        if (earliest < 0 || t->fireAt < earliest) {
            earliest = t->fireAt;
        }
    }
    return earliest;
}

int64_t TimerEngine::fireDue(int64_t at) {
    std::unique_lock lock(mutex_);
    for (;;) {
        KTIMER* due = nullptr;
        for (KTIMER* t = timers_; t; t = t->next) {
            // Picks the earliest expiry not later than `at`, so DPCs run in order of fireAt even
            // though the list is in order of insertion. On a tie the timer nearest the head, the
            // one inserted last, goes first.
            if (t->fireAt <= at && (!due || t->fireAt < due->fireAt)) {
                due = t;
            }
        }
        if (!due) {
            break;
        }
        unlink(timers_, due);
        if (due->period > 0) {
            // The period keeps its phase; periods missed while late are not fired again.
            due->due += due->period;
            // For example, with due 100, period 50 and `at` 230, the due time moves through 150
            // and 200 to 250, and one DPC runs for the three expiries.
            while (due->due <= at) {
                due->due += due->period;
            }
            due->fireAt = fireTimeFor(due->due);
            due->inserted = true;
            due->next = timers_;
            // A periodic timer is back in the list before its DPC runs, so the routine can cancel
            // it or set it anew.
            timers_ = due;
        }
        // Copied while the lock is held, because once it is dropped another thread may set the
        // timer with a different DPC.
        KDPC* dpc = due->dpc;
        dpcRunning_ = true;
        dpcThread_ = std::this_thread::get_id();
        // The routine runs unlocked so that it can set and cancel timers or queue work, all of
        // which take this mutex. The dpcRunning_ flag covers the gap for flush.
        lock.unlock();
        if (dpc && dpc->routine) {
            const KIRQL old = t_irql;
            t_irql = DISPATCH_LEVEL;
            dpc->routine(dpc, dpc->context, nullptr, nullptr);
            t_irql = old;
        }
        lock.lock();
        dpcRunning_ = false;
        dpcsRun_.fetch_add(1, std::memory_order_acq_rel);
        idle_.notify_all();
    }
    rescheduleLocked();
    return earliestLocked();
}

void TimerEngine::queue(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, void* context) {
    {
        std::lock_guard lock(mutex_);
        // An item still waiting is not queued twice: the second call is ignored and the first
        // routine and context stay in force.
        if (item->queued.load(std::memory_order_acquire)) {
            return;
        }
        item->routine = routine;
        item->context = context;
        item->queued.store(true, std::memory_order_release);
        item->next = nullptr;
        IO_WORKITEM** tail = &work_;
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = item;
    }
    workQueued();
}

void TimerEngine::runWorkItems() {
    std::unique_lock lock(mutex_);
    while (IO_WORKITEM* item = work_) {
        work_ = item->next;
        item->next = nullptr;
        // Cleared before the routine runs, so the routine may queue its own item again. That would
        // overwrite the item's routine and context, hence the copies taken below under the lock.
        item->queued.store(false, std::memory_order_release);
        // Lets waitIdle see that the item is in use although it has left the queue.
        runningItem_ = item;
        const PIO_WORKITEM_ROUTINE routine = item->routine;
        void* context = item->context;
        lock.unlock();
        routine(item->device, context);
        lock.lock();
        runningItem_ = nullptr;
        idle_.notify_all();
    }
}

void TimerEngine::waitIdle(IO_WORKITEM* item) {
    std::unique_lock lock(mutex_);
    if (item->queued.load(std::memory_order_acquire)) {
        for (IO_WORKITEM** p = &work_; *p; p = &(*p)->next) {
            if (*p == item) {
                *p = item->next;
                break;
            }
        }
        item->next = nullptr;
        item->queued.store(false, std::memory_order_release);
    }
    idle_.wait(lock, [&] { return runningItem_ != item; });
}

// ---- Stepped
// ------------------------------------------------------------------------------------------------
SteppedTimers::SteppedTimers(os::ManualClock& clock) : clock_(clock) {}

int64_t SteppedTimers::now() const {
    return clock_.now100ns();
}

int64_t SteppedTimers::fireTimeFor(int64_t due) {
    // A delay stored by delayNext is used up by one timer, while jitter applies to every call.
    // Negative jitter counts as 0, so a timer can fire late but not early. The jitter function is
    // called with the engine's lock held.
    int64_t at = due + delayNext_;
    delayNext_ = 0;
    if (jitter_) {
        const int64_t j = jitter_();
        at += j > 0 ? j : 0;
    }
    return at;
}

void SteppedTimers::delayNext(int64_t delay100ns) {
    std::lock_guard lock(mutex_);
    // The timer that fires next carries the delay: move it now.
    KTIMER* first = nullptr;
    for (KTIMER* t = timers_; t; t = t->next) {
        if (!first || t->fireAt < first->fireAt) {
            first = t;
        }
    }
    if (first) {
        first->fireAt += delay100ns;
    } else {
        // With no timer set, the delay is kept for the next one to be set, and repeated calls add
        // up.
        delayNext_ += delay100ns;
    }
}

void SteppedTimers::setJitter(std::function<int64_t()> jitter) {
    std::lock_guard lock(mutex_);
    jitter_ = std::move(jitter);
}

// Moves the clock from expiry to expiry instead of jumping, so each DPC sees its own time. From 0
// to 300 with timers at 100 and 250, the clock stops at 100, 250 and then 300. The earliest expiry
// is read again on each pass because DPCs and work items may set timers.
void SteppedTimers::advanceTo(int64_t interruptTime) {
    for (;;) {
        int64_t next;
        {
            std::lock_guard lock(mutex_);
            next = earliestLocked();
        }
        if (next < 0 || next > interruptTime) {
            break;
        }
        // A timer set with a time already past fires at the present time; the clock is not turned
        // back.
        if (next > clock_.now100ns()) {
            clock_.setNs(next * 100);
        }
        fireDue(clock_.now100ns());
        runWorkItems();
    }
    if (interruptTime > clock_.now100ns()) {
        clock_.setNs(interruptTime * 100);
    }
    // Runs work queued outside a DPC too, even when no timer was due.
    runWorkItems();
}

void SteppedTimers::advanceBy(int64_t delta100ns) {
    advanceTo(clock_.now100ns() + delta100ns);
}

// ---- Real
// ------------------------------------------------------------------------------------------------------
RealTimers::RealTimers(int priority) {
    worker_ = std::thread([this] { workLoop(); });
    thread_ = std::make_unique<os::TimerThread>(
        [this](int64_t nowNs) {
            fireDue(nowNs / 100);
            return int64_t{-1}; // fireDue armed the next expiry under the engine's lock
        },
        priority);
    // With thread_ in place, this passes it the earliest expiry, or -1 if no timer is set.
    std::lock_guard lock(mutex_);
    rescheduleLocked();
}

RealTimers::~RealTimers() {
    std::unique_ptr<os::TimerThread> thread;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock so that rescheduleLocked finds null from here on and leaves the
        // ending thread alone. The join happens after the lock is dropped, because a DPC in
        // progress needs the lock to finish.
        thread = std::move(thread_);
    }
    thread.reset(); // joined: no DPC runs after this
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep. The worker ends after the timer thread, since DPCs may queue work until
        // then.
        stopping_ = true;
    }
    workCv_.notify_all();
    worker_.join();
}

bool RealTimers::realtime() const {
    return thread_ && thread_->realtime();
}

void RealTimers::rescheduleLocked() {
    if (!thread_) {
        return; // still constructing: nothing set yet
    }
    const int64_t earliest = earliestLocked();
    // The engine counts in 100 ns units and the thread in nanoseconds, so an expiry of 250 is
    // armed as 25,000.
    thread_->arm(earliest < 0 ? -1 : earliest * 100);
}

void RealTimers::workQueued() {
    workCv_.notify_one();
}

void RealTimers::workLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workCv_.wait(lock, [this] { return stopping_ || work_ != nullptr; });
        // Tested before any work is taken, so items still queued when the worker sees the flag are
        // not run.
        if (stopping_) {
            return;
        }
        // runWorkItems takes the mutex itself, so it is released around the call.
        lock.unlock();
        runWorkItems();
        lock.lock();
    }
}

} // namespace kestrelux::kernel
