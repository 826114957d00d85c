// The kernel layer's timing side: the stepped engine fires DPCs in order at their own times, with
// periods, cancels, delays and jitter; events and their waits; work items; page buffers; the real
// timer thread.

#include "platform/kernel/Timing.h"

#include "platform/kernel/System.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <time.h>
#include <vector>

using namespace kestrelux;
using namespace kestrelux::kernel;
using namespace std::chrono_literals;

namespace {

// One millisecond in the 100 ns units of the kernel calls: 10'000 * 100 ns.
constexpr int64_t kMs = 10'000;

// Neither vector is guarded by a lock. The tests read them after advanceBy has returned, when the
// stepped DPCs due in that span have run.
struct Recorder {
    std::vector<std::pair<int, int64_t>> fired; // (which, interrupt time)
    std::vector<KIRQL> levels;
};
// The context handed to KeInitializeDpc. The DPC keeps a bare pointer to it, so it has to outlive
// the timer's last expiry.
struct Tagged {
    Recorder* recorder;
    int which;
};

// Reads time and level inside the DPC, so the record holds what a driver's routine would see at
// its expiry and not the state after the advance.
void recordDpc(KDPC*, void* context, void*, void*) {
    auto* t = static_cast<Tagged*>(context);
    t->recorder->fired.emplace_back(t->which, KeQueryInterruptTime());
    t->recorder->levels.push_back(KeGetCurrentIrql());
}

// The clock is declared first because both the System and the timer engine are built on it. SetUp
// then installs the engine, without which the KeSetTimer calls in the tests would have no stepped
// engine to run on.
class SteppedTest : public ::testing::Test {
protected:
    void SetUp() override { system.setTimers(&timers); }
    os::ManualClock clock{0};
    System system{clock};
    SteppedTimers timers{clock};
    Recorder recorder;
};

TEST_F(SteppedTest, DueDpcsFireInOrderAtTheirTimes) {
    KTIMER a, b, c;
    KDPC da, db, dc;
    Tagged ta{&recorder, 1}, tb{&recorder, 2}, tc{&recorder, 3};
    KeInitializeTimer(&a);
    KeInitializeTimer(&b);
    KeInitializeTimer(&c);
    KeInitializeDpc(&da, recordDpc, &ta);
    KeInitializeDpc(&db, recordDpc, &tb);
    KeInitializeDpc(&dc, recordDpc, &tc);
    // A negative due time is relative to now and a positive one is absolute, both in 100 ns units,
    // whereas the period is in plain milliseconds. The return value tells whether the timer was
    // already set.
    EXPECT_FALSE(KeSetTimerEx(&a, -10 * kMs, 10, &da)); // periodic 10 ms
    EXPECT_FALSE(KeSetTimer(&b, 15 * kMs, &db));        // absolute, once
    EXPECT_FALSE(KeSetTimer(&c, -25 * kMs, &dc));
    // Setting a timer again replaces its due time instead of adding a second expiry, so nothing
    // fires at 25 ms and c appears once, at 35 ms.
    EXPECT_TRUE(KeSetTimer(&c, -35 * kMs, &dc)); // moved: it was set
    // One advance crosses six expiries. The clock has to stop at each of them, otherwise all the
    // DPCs would record 40 ms; the one due exactly at the end of the span still fires.
    timers.advanceBy(40 * kMs);
    const std::vector<std::pair<int, int64_t>> expected = {{1, 10 * kMs}, {2, 15 * kMs}, {1, 20 * kMs},
                                                           {1, 30 * kMs}, {3, 35 * kMs}, {1, 40 * kMs}};
    EXPECT_EQ(recorder.fired, expected);
    for (KIRQL level : recorder.levels)
        EXPECT_EQ(level, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(clock.now100ns(), 40 * kMs);

    // A periodic timer stays set between expiries, so the first cancel finds it and the second
    // does not.
    EXPECT_TRUE(KeCancelTimer(&a));
    EXPECT_FALSE(KeCancelTimer(&a));
    EXPECT_FALSE(KeCancelTimer(&b)); // a one-shot timer that fired is no longer set
    // Another 100 ms would hold ten periods of a, so an unchanged count shows that the cancel took
    // effect.
    timers.advanceBy(100 * kMs);
    EXPECT_EQ(recorder.fired.size(), expected.size());
    KeFlushQueuedDpcs(); // nothing runs: returns at once
}

TEST_F(SteppedTest, DelayedAndJitteredExpiriesKeepThePeriodsPhase) {
    KTIMER t;
    KDPC d;
    Tagged tag{&recorder, 1};
    KeInitializeTimer(&t);
    KeInitializeDpc(&d, recordDpc, &tag);
    KeSetTimerEx(&t, -10 * kMs, 10, &d);
    // The expiry due at 10 ms is held back by 25 ms and comes at 35. The nominal times 20 and 30
    // have passed by then and are dropped, not fired in a burst.
    timers.delayNext(25 * kMs);
    timers.advanceBy(50 * kMs);
    // 35 ms late, then the period goes on from its nominal times (40, 50), skipping those it missed.
    const std::vector<std::pair<int, int64_t>> expected = {{1, 35 * kMs}, {1, 40 * kMs}, {1, 50 * kMs}};
    EXPECT_EQ(recorder.fired, expected);

    recorder.fired.clear();
    int64_t next = 0;
    // The jitter cycles through 0, 1 and 2 ms. The advance from 50 to 90 ms covers four nominal
    // expiries, but the last may be pushed beyond the end, hence at least three.
    timers.setJitter([&] { return (next++ % 3) * kMs; });
    timers.advanceBy(40 * kMs);
    ASSERT_GE(recorder.fired.size(), 3u);
    for (std::size_t i = 1; i < recorder.fired.size(); ++i) {
        EXPECT_GT(recorder.fired[i].second, recorder.fired[i - 1].second);
        // The remainder by the period is the distance from the nominal time. If jitter built up
        // from one expiry to the next, 0 + 1 + 2 would already give 3 ms and break the bound.
        EXPECT_LE(recorder.fired[i].second % (10 * kMs), 2 * kMs);
    }
    // Timer and DPC are locals, while the engine belongs to the fixture and outlives them, so the
    // timer is taken out before they go.
    KeCancelTimer(&t);
}

// Keeps the timer next to its DPC, so that the routine can reach its own timer through the context
// pointer.
struct SelfCancel {
    KTIMER timer;
    KDPC dpc;
    int runs = 0;
};
void cancelFromDpc(KDPC*, void* context, void*, void*) {
    auto* s = static_cast<SelfCancel*>(context);
    if (++s->runs == 3) {
        KeCancelTimer(&s->timer);
        KeFlushQueuedDpcs(); // from inside a DPC: must not wait for itself
    }
}

TEST_F(SteppedTest, ADpcMayCancelItsOwnTimer) {
    SelfCancel s;
    KeInitializeTimer(&s.timer);
    KeInitializeDpc(&s.dpc, cancelFromDpc, &s);
    // First due after 1 ms and then every 1 ms, so 20 ms would give about twenty runs. Ending at 3
    // shows that a cancel from within the DPC also stops the re-arming of the expiry in progress.
    KeSetTimerEx(&s.timer, -kMs, 1, &s.dpc);
    timers.advanceBy(20 * kMs);
    EXPECT_EQ(s.runs, 3);
}

// The level starts at DISPATCH_LEVEL, so finding PASSIVE_LEVEL later proves that the routine ran
// and wrote it.
struct Work {
    std::atomic<int> runs{0};
    KIRQL level = DISPATCH_LEVEL;
};
void workRoutine(DEVICE_OBJECT*, void* context) {
    auto* w = static_cast<Work*>(context);
    // Stored before the counter goes up. A thread that sees runs at 1 through the atomic therefore
    // also sees the level, which the real-timer test relies on.
    w->level = KeGetCurrentIrql();
    w->runs.fetch_add(1);
}

TEST_F(SteppedTest, WorkItemsRunOnceAtPassiveLevel) {
    Work work;
    IO_WORKITEM* item = IoAllocateWorkItem(nullptr);
    ASSERT_NE(item, nullptr);
    // Queueing does not call the routine. The item waits for the next advance, and a second
    // request for an item still waiting is dropped, so the two calls give one run.
    IoQueueWorkItem(item, workRoutine, WORK_QUEUE_TYPE::DelayedWorkQueue, &work);
    IoQueueWorkItem(item, workRoutine, WORK_QUEUE_TYPE::DelayedWorkQueue, &work); // already queued
    EXPECT_EQ(work.runs.load(), 0);
    timers.advanceBy(kMs);
    EXPECT_EQ(work.runs.load(), 1);
    EXPECT_EQ(work.level, PASSIVE_LEVEL);
    // Freed while queued: it never runs.
    IoQueueWorkItem(item, workRoutine, WORK_QUEUE_TYPE::DelayedWorkQueue, &work);
    IoFreeWorkItem(item);
    timers.advanceBy(kMs);
    EXPECT_EQ(work.runs.load(), 1);
    // Work items are taken from the tagged pool, so freeing the item brings the total to 0. The
    // pool fault armed next makes the allocation return null for the same reason.
    EXPECT_EQ(system.pool().liveTotal(), 0u);

    system.faults().fail(Call::PoolAllocate, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);
}

TEST_F(SteppedTest, SpinLocksRaiseAndRestoreTheLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Starts at a value other than PASSIVE_LEVEL, so the next check can pass only if the acquire
    // stored the previous level.
    KIRQL old = 9;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Two threads counting under the lock lose nothing.
    int64_t counter = 0;
    // The counter is a plain integer, so the lock alone keeps increments from being lost: two
    // threads of 100'000 each must give exactly 200'000.
    auto body = [&] {
        for (int i = 0; i < 100'000; ++i) {
            KIRQL o;
            KeAcquireSpinLock(&lock, &o);
            ++counter;
            KeReleaseSpinLock(&lock, o);
        }
    };
    std::thread t1(body), t2(body);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 200'000);
}

// The CPU time the calling thread has used.
int64_t threadCpuNs() {
    // This clock stands still while the thread sleeps. That is what separates a waiter that sleeps
    // from one that spins, which wall time could not do.
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A real-time thread that waits for a spin lock held by a thread of lower priority on its own CPU
// sleeps until the holder lets go. Spinning (and yielding, which never lets a thread of lower
// priority run) kept the holder off the CPU, so the waiter burnt it whole until the kernel's
// real-time throttling let the holder on: 0.95 s of CPU for one wait. Where real-time priority is not
// granted the case cannot arise.
TEST(SpinLockTest, ARealTimeWaiterSleepsWhileAHolderOfLowerPriorityOnItsCpuFinishes) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
    int cpu = 0;
    // Takes the first CPU the process is allowed to use. CPU 0 may be outside that set, and
    // pinning to it would then fail.
    while (!CPU_ISSET(cpu, &before))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Holder and waiter have to share one CPU. With two, the holder would carry on beside a
    // spinning waiter and the starvation could not occur.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0); // the waiter below inherits it

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL held = 0;
    // Taken before the waiter thread starts, so the waiter is certain to find the lock held.
    KeAcquireSpinLock(&lock, &held);
    std::atomic<bool> realtime{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> refused{false};
    int64_t waitCpuNs = -1;
    std::thread waiter([&] {
        sched_param param{};
        param.sched_priority = 10;
        // SCHED_FIFO runs ahead of the normal policy of the test thread. If the system refuses it,
        // the flag ends the wait below early and the test is skipped.
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) != 0) {
            refused = true;
            return;
        }
        realtime = true;
        // The reading is taken before waiting is announced and before the acquire, so the whole
        // wait counts. The difference is stored before the release and read by the test thread
        // after join.
        const int64_t from = threadCpuNs();
        waiting = true;
        KIRQL old = 0;
        KeAcquireSpinLock(&lock, &old);
        waitCpuNs = threadCpuNs() - from;
        KeReleaseSpinLock(&lock, old);
    });
    // Runs only while the waiter lets it (it is on this CPU at a higher priority).
    const bool seen = kxtest::waitFor([&] { return waiting.load() || refused.load(); }, 30s);
    // Released whether or not the waiter was seen. Otherwise the waiter would stay blocked and
    // join would never return; the affinity too is put back before any ASSERT can leave the test.
    KeReleaseSpinLock(&lock, held);
    waiter.join();
    ::sched_setaffinity(0, sizeof(before), &before);
    ASSERT_TRUE(seen);
    if (!realtime.load()) {
        GTEST_SKIP() << "no real-time priority for the waiter here";
    }
    EXPECT_GE(waitCpuNs, 0);
    // The bound of 100 ms lies far below the 0.95 s a spinning waiter burns, and far above the
    // cost of going to sleep and waking once.
    EXPECT_LT(waitCpuNs, 100'000'000)
        << "the waiter spun " << waitCpuNs / 1'000'000 << " ms of CPU while the holder could not run";
}

TEST_F(SteppedTest, PageBuffersAndTheirFailures) {
    // A high address of -1 has all bits set, so it puts no upper bound on where the pages may lie.
    const PHYSICAL_ADDRESS zero{0}, high{-1};
    MDL* mdl = MmAllocatePagesForMdlEx(zero, high, zero, 5000, MEMORY_CACHING_TYPE::MmCached,
                                       MM_ALLOCATE_FULLY_REQUIRED);
    ASSERT_NE(mdl, nullptr);
    // 5000 bytes are rounded up to whole pages: two of 4096, so 8192.
    EXPECT_EQ(MmGetMdlByteCount(mdl), 8192u);
    EXPECT_EQ(system.liveMdls(), 1);
    auto* p = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(
        mdl, KPROCESSOR_MODE::KernelMode, MEMORY_CACHING_TYPE::MmCached, nullptr, false, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPageSize, 0u);
    // The OR is zero only when both bytes are: the first one and the last one of the rounded size,
    // beyond the 5000 bytes asked for.
    EXPECT_EQ(p[0] | p[8191], 0);
    MmUnmapLockedPages(p, mdl);
    MmFreePagesFromMdl(mdl);
    IoFreeMdl(mdl);
    EXPECT_EQ(system.liveMdls(), 0);

    // The fault is used up by one call: the allocation straight after it fails and the following
    // one succeeds, which supplies the descriptor for the mapping failure.
    system.faults().fail(Call::MdlAllocatePages, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MmAllocatePagesForMdlEx(zero, high, zero, 4096, MEMORY_CACHING_TYPE::MmCached, 0), nullptr);
    mdl = MmAllocatePagesForMdlEx(zero, high, zero, 4096, MEMORY_CACHING_TYPE::MmCached, 0);
    system.faults().fail(Call::MdlMapPages, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KPROCESSOR_MODE::KernelMode, MEMORY_CACHING_TYPE::MmCached,
                                           nullptr, false, 0),
              nullptr);
    IoFreeMdl(mdl);
    EXPECT_EQ(system.liveMdls(), 0);
    EXPECT_EQ(MmAllocatePagesForMdlEx(zero, high, zero, 0, MEMORY_CACHING_TYPE::MmCached, 0), nullptr);
}

TEST(KernelEvents, SetClearWaitAndTimeout) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, EVENT_TYPE::NotificationEvent, false);
    // The notification event starts clear and the synchronization event starts set, so the first
    // wait on one times out and the first on the other succeeds at once.
    KeInitializeEvent(&synchronization, EVENT_TYPE::SynchronizationEvent, true);
    EXPECT_EQ(KeWaitForSingleObject(&notification, 10 * kMs), STATUS_TIMEOUT);
    // KeSetEvent returns the state before the call: 0 the first time, 1 when the event was already
    // set.
    EXPECT_EQ(KeSetEvent(&notification, 0, false), 0);
    EXPECT_EQ(KeSetEvent(&notification, 0, false), 1);
    EXPECT_EQ(KeWaitForSingleObject(&notification, 0), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notification), 1); // stays set
    KeClearEvent(&notification);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);

    EXPECT_EQ(KeWaitForSingleObject(&synchronization, 0), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0); // the wait reset it
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        KeSetEvent(&synchronization, 0, false);
    });
    // The event is clear and gets set about 20 ms later, so a timeout of -1 has to last until
    // then. Read as one 100 ns unit it would time out.
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, -1), STATUS_SUCCESS);
    setter.join();
    // sets counts calls of KeSetEvent, so the initial set state given at initialisation does not
    // appear in it.
    EXPECT_EQ(synchronization.sets.load(), 1u);
}

// Remembers the id of the thread that constructs it, so it has to be created on the test thread.
// onOtherThread starts true and one run on that thread is enough to clear it for good.
struct Counting {
    std::atomic<int> runs{0};
    std::atomic<bool> onOtherThread{true};
    std::thread::id test = std::this_thread::get_id();
};
void countDpc(KDPC*, void* context, void*, void*) {
    auto* c = static_cast<Counting*>(context);
    if (std::this_thread::get_id() == c->test)
        c->onOtherThread = false;
    c->runs.fetch_add(1);
}

TEST(RealTimers, PeriodicDpcsRunOnTheTimerThreadUntilCancelled) {
    System system;
    RealTimers timers;
    system.setTimers(&timers);
    Counting counting;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, countDpc, &counting);
    KeSetTimerEx(&timer, -5 * kMs, 5, &dpc);
    EXPECT_TRUE(kxtest::waitFor([&] { return counting.runs.load() >= 10; }, 20s));
    // True because a periodic timer is still set after ten runs.
    EXPECT_TRUE(KeCancelTimer(&timer));
    // The cancel stops new expiries, but one may be running on the timer thread. The flush waits
    // for it, so the count read next is final; 30 ms would otherwise bring about six more runs.
    KeFlushQueuedDpcs();
    const int after = counting.runs.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(counting.runs.load(), after);
    EXPECT_TRUE(counting.onOtherThread.load());

    Work work;
    IO_WORKITEM* item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, workRoutine, WORK_QUEUE_TYPE::DelayedWorkQueue, &work);
    // Waits for the run before freeing the item, since an item freed while queued never runs.
    EXPECT_TRUE(kxtest::waitFor([&] { return work.runs.load() == 1; }, 20s));
    IoFreeWorkItem(item);
    EXPECT_EQ(work.level, PASSIVE_LEVEL);
}

} // namespace
