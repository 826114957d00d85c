// The kernel layer's own services: the tagged pool, the fault plan, the interrupt clock and the
// runtime-folder sections.

#include "platform/kernel/FaultPlan.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sections.h"
#include "platform/kernel/System.h"
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace kestrelux;
using namespace kestrelux::kernel;

namespace {

// The Ex calls take no System argument, yet their effects are read back through system.pool(),
// because constructing a System makes it the current one. A System must therefore exist before the
// first allocation. The two tags go to different pool types, so a mixed-up count or type shows on
// one side or the other.
TEST(KernelPool, AllocationsAreZeroFilledAlignedAndCountedPerTag) {
    os::ManualClock clock;
    System system(clock);
    const uint32_t a = poolTag("Kxlt"), b = poolTag("Test");
    auto* p = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, a));
    auto* q = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_PAGED, 7, b));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    // 100 and 7 bytes are not multiples of 16, so an allocator that packed requests by size would
    // not keep this alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(std::all_of(p, p + 100, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(system.pool().typeOf(p), PoolType::NonPagedPoolNx);
    EXPECT_EQ(system.pool().typeOf(q), PoolType::PagedPool);
    EXPECT_EQ(system.pool().live(a), 1u);
    EXPECT_EQ(system.pool().live(b), 1u);
    ExFreePoolWithTag(p, a);
    // live() falls with the free while made() stays at 1: the first counts what is outstanding,
    // the second what was ever handed out under the tag.
    EXPECT_EQ(system.pool().live(a), 0u);
    EXPECT_EQ(system.pool().made(a), 1u);
    ExFreePool(q);
    // Freeing null has to be accepted and must not disturb the total, which is checked right after
    // it.
    ExFreePool(nullptr);
    EXPECT_EQ(system.pool().liveTotal(), 0u);
    // A zero-byte request yields null, not a pointer to an empty block.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 0, a), nullptr);
}

TEST(KernelFaultPlan, FailsTheNthCallFromWhenItWasArmedAndOnlyOfItsTag) {
    os::ManualClock clock;
    System system(clock);
    const uint32_t a = poolTag("Kxlt"), b = poolTag("Test");
    // The 2 counts matching calls from this moment. The first allocation tagged a is match one and
    // succeeds, the one tagged b is not a match, the second tagged a is match two and fails, and
    // the third succeeds because the fault is used up.
    system.faults().fail(Call::PoolAllocate, STATUS_INSUFFICIENT_RESOURCES, 2, a);
    void* first = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, a);
    void* other = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, b); // another tag does not count
    void* second = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, a);
    void* third = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, a);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // pending() is 0 once the armed fault has fired. calls() has no tag filter and counts failed
    // calls too, hence 4.
    EXPECT_EQ(system.faults().pending(), 0);
    EXPECT_EQ(system.faults().calls(Call::PoolAllocate), 4);
    // second is left out because the fault made it null.
    for (void* p : {first, other, third})
        ExFreePool(p);

    // Without a count and a tag the very next PcNewPort call fails. Checking PcRegisterSubdevice
    // in between returns success and does not use the fault up.
    system.faults().fail(Call::PcNewPort, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(system.faults().check(Call::PcRegisterSubdevice), STATUS_SUCCESS);
    EXPECT_EQ(system.faults().check(Call::PcNewPort), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(system.faults().check(Call::PcNewPort), STATUS_SUCCESS);
}

TEST(KernelClock, InterruptTimeFollowsTheSystemClockIn100nsUnits) {
    // The clock starts at 5'000'000'000 ns, which is 50'000'000 units of 100 ns. Three
    // milliseconds add 30'000 units.
    os::ManualClock clock(5'000'000'000);
    System system(clock);
    EXPECT_EQ(KeQueryInterruptTime(), 50'000'000);
    clock.advanceMs(3);
    EXPECT_EQ(KeQueryInterruptTime(), 50'030'000);
    int64_t frequency = 0;
    // The performance counter reads the same value as the interrupt time, and the frequency of
    // 10'000'000 per second says the same thing: one tick is 100 ns.
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency), 50'030'000);
    EXPECT_EQ(frequency, 10'000'000);
    {
        // A nested System takes over as the current one, so the free function reads its clock at
        // 0. When the block ends its destructor must put the outer System back, which the last
        // check confirms.
        os::ManualClock other(0);
        System inner(other);
        EXPECT_EQ(KeQueryInterruptTime(), 0);
    }
    EXPECT_EQ(&System::current(), &system);
}

TEST(KernelSections, NamesCannotLeaveTheRuntimeFolderAndOddFilesAreRefused) {
    kxtest::TempDir dir;
    // The runtime folder is a subfolder of the temporary one, so that a real file can sit just
    // outside it. With that file present, a refusal of "../outside" cannot be put down to a
    // missing file.
    std::filesystem::create_directory(dir / "rt");
    { std::ofstream(dir / "outside", std::ios::binary) << std::string(4096, 'x'); }
    // Nothing ever opens the writing end. A plain blocking open for reading would wait for a
    // writer and hang the test here.
    ASSERT_EQ(::mkfifo((dir / "rt" / "fifo").c_str(), 0600), 0);
    RuntimeSectionProvider provider(dir / "rt");
    std::unique_ptr<ISection> section;
    // The names cover a climb out of the folder, an absolute path, the two dot entries, the empty
    // name and a nested path. They share one status, so a caller cannot tell a forbidden name from
    // an absent one.
    for (const char* name : {"../outside", "/etc/passwd", "..", ".", "", "sub/x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(provider.openSection(name, section), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(section, nullptr);
    }
    EXPECT_EQ(provider.openSection(nullptr, section), STATUS_OBJECT_NAME_NOT_FOUND);
    // A FIFO under the name neither blocks the opener nor passes for a section.
    EXPECT_EQ(provider.openSection("fifo", section), STATUS_OBJECT_TYPE_MISMATCH);

    { std::ofstream(dir / "rt" / "small", std::ios::binary) << std::string(4096, 'y'); }
    ASSERT_EQ(provider.openSection("small", section), STATUS_SUCCESS);
    EXPECT_EQ(section->size(), 4096u);
    void* view = nullptr;
    std::size_t mapped = 0;
    // Asking for 8192 bytes of a 4096-byte section fails and leaves view null, but mapped still
    // receives the section's real size, so the caller can see how far off it was.
    EXPECT_EQ(provider.mapView(*section, 8192, &view, &mapped), STATUS_INVALID_VIEW_SIZE);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(mapped, 4096u);
    ASSERT_EQ(provider.mapView(*section, 4096, &view, &mapped), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<char*>(view)[4095], 'y');
    // The calls nest: map, lock, unlock, unmap. Both counters must be back at 0 afterwards, so
    // neither step leaves a view on the books.
    EXPECT_EQ(provider.lockView(*section, view, mapped), STATUS_SUCCESS);
    provider.unlockView(*section, view, mapped);
    provider.unmapView(*section, view, mapped);
    EXPECT_EQ(provider.mappedViews(), 0);
    EXPECT_EQ(provider.lockedViews(), 0);
}

// Lowers the process's own lock limit to provoke the refusal, so limit and capabilities have to be
// restored on each way out, including a failed ASSERT and the skip, which return early.
TEST(KernelSections, AViewTheLockLimitRefusesIsLoggedAndKept) {
    kxtest::TempDir dir;
    { std::ofstream(dir / "ring", std::ios::binary) << std::string(8192, 'z'); }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &old), 0);
    // Just the soft limit drops to 0. The hard limit stays as it was, because an unprivileged
    // process may raise its soft limit again up to the hard one.
    rlimit none{0, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &none), 0);
    struct Restore {
        rlimit value;
        ~Restore() { ::setrlimit(RLIMIT_MEMLOCK, &value); }
    } restore{old};
    // Root locks past any limit with CAP_IPC_LOCK: take it out of the effective set meanwhile.
    __user_cap_header_struct capHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface splits the sets over two 32-bit words, so the kernel
    // reads and writes two elements. CAP_IPC_LOCK lies in the first.
    __user_cap_data_struct caps[2]{};
    const bool haveCaps = ::syscall(SYS_capget, &capHeader, caps) == 0;
    // Declared after restore, so it is destroyed first: the capabilities return before the limit
    // does. It keeps copies of the header and both words as they were before the lowering.
    struct RestoreCaps {
        bool active;
        __user_cap_header_struct header;
        __user_cap_data_struct data[2];
        ~RestoreCaps() {
            if (active)
                ::syscall(SYS_capset, &header, data);
        }
    } restoreCaps{haveCaps, capHeader, {caps[0], caps[1]}};
    if (haveCaps && (caps[0].effective & (1u << CAP_IPC_LOCK)) != 0) {
        __user_cap_data_struct lowered[2] = {caps[0], caps[1]};
        // The bit leaves the effective set but stays in the permitted one, which is what allows
        // the later capset to raise it again.
        lowered[0].effective &= ~(1u << CAP_IPC_LOCK);
        ::syscall(SYS_capset, &capHeader, lowered);
    }

    RuntimeSectionProvider provider(dir.path());
    std::unique_ptr<ISection> section;
    ASSERT_EQ(provider.openSection("ring", section), STATUS_SUCCESS);
    void* view = nullptr;
    std::size_t mapped = 0;
    ASSERT_EQ(provider.mapView(*section, 8192, &view, &mapped), STATUS_SUCCESS);
    // Capturing starts before the lock attempt, since that is the call expected to log the
    // warning.
    kxtest::LogCapture log;
    EXPECT_EQ(provider.lockView(*section, view, mapped), STATUS_SUCCESS);
    // A count of 1 means the lock went through in spite of the limit, so there is no refusal to
    // test. The view is released first because GTEST_SKIP returns from the test.
    if (provider.lockedViews() == 1) {
        provider.unlockView(*section, view, mapped);
        provider.unmapView(*section, view, mapped);
        GTEST_SKIP() << "this process may lock memory beyond its limit";
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "could not be locked")) << log.dump();
    EXPECT_EQ(static_cast<char*>(view)[8191], 'z'); // the view stays usable
    // Unlocking a view whose lock was refused must be accepted, so callers can run the same
    // teardown either way.
    provider.unlockView(*section, view, mapped);
    provider.unmapView(*section, view, mapped);
    EXPECT_EQ(provider.mappedViews(), 0);
}

} // namespace
