// Shared mappings whose file someone cuts short while they are mapped: every access past the new end
// used to end the process with SIGBUS. Each case runs in a child process, so a fault that is not
// repaired shows as exit 128 + SIGBUS instead of taking the test program down.

#include "base/os/MappingGuard.h"

#include "base/os/FatalSignals.h"
#include "base/os/MappedFile.h"
#include "base/os/SectionFile.h"
#include "tests/base/os/InChild.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrelux::os;
namespace fs = std::filesystem;
using kxtest::inChild;

namespace {

constexpr std::size_t kSize = 0xC0100; // a ring's size: not a whole number of pages

off_t sizeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

volatile uint8_t& byteAt(void* base, std::size_t offset) {
    return static_cast<volatile uint8_t*>(base)[offset];
}

// Exit codes of the children: 0 is what each case expects; anything else names the first check that
// failed (10 + its number).
struct Case {
    const char* name;
    std::function<int(const fs::path& dir)> body;
};

std::vector<Case> cases() {
    return {
        {"ReadWriteMappingCutToNothingGetsItsSizeBackAndZeros",
         [](const fs::path& dir) {
             auto m = MappedFile::open(dir / "ring", kSize, MappedFile::Mode::CreateOrOpen);
             if (!m.valid())
                 return 10;
             std::memset(m.data(), 0x5a, m.size());
             if (::truncate((dir / "ring").c_str(), 0) != 0)
                 return 11;
             if (byteAt(m.data(), kSize - 1) != 0)
                 return 12; // the cut bytes come back as zeros
             byteAt(m.data(), 0) = 7;
             if (sizeOf(dir / "ring") != static_cast<off_t>(kSize))
                 return 13;
             if (m.detached() || mappingFaultsRepaired() != 1 || mappingDetachments() != 0)
                 return 14;
             // Shared still: another opening of the file sees the write.
             auto other = MappedFile::open(dir / "ring", kSize, MappedFile::Mode::OpenExisting);
             if (!other.valid() || byteAt(other.data(), 0) != 7)
                 return 15;
             return 0;
         }},
        {"CutInsideAPageKeepsTheBytesBeforeTheCut",
         [](const fs::path& dir) {
             auto m = MappedFile::open(dir / "ring", kSize, MappedFile::Mode::CreateOrOpen);
             if (!m.valid())
                 return 10;
             std::memset(m.data(), 0x5a, m.size());
             if (::truncate((dir / "ring").c_str(), 100) != 0)
                 return 11;
             if (byteAt(m.data(), 99) != 0x5a || byteAt(m.data(), 100) != 0)
                 return 12;
             if (byteAt(m.data(), 300000) != 0)
                 return 13; // a later page: a fault, repaired
             return mappingFaultsRepaired() == 1 ? 0 : 14;
         }},
        {"ReadOnlyMappingIsDetachedAndMapsTheFileAgainOnceItIsWhole",
         [](const fs::path& dir) {
             auto writer = MappedFile::open(dir / "ring", kSize, MappedFile::Mode::CreateOrOpen);
             auto reader = MappedFile::open(dir / "ring", kSize, MappedFile::Mode::OpenExisting,
                                            MappedFile::Access::ReadOnly);
             if (!writer.valid() || !reader.valid())
                 return 10;
             writer.close(); // only the read-only mapping is left to fault
             if (::truncate((dir / "ring").c_str(), 0) != 0)
                 return 11;
             if (byteAt(reader.data(), 5000) != 0)
                 return 12;
             if (!reader.detached() || mappingDetachments() != 1)
                 return 13;
             if (sizeOf(dir / "ring") != 0)
                 return 14; // a reader cannot mend a file it may not write
             if (reattachMapping(reader.data()) == 0)
                 return 15; // still short
             if (::truncate((dir / "ring").c_str(), kSize) != 0)
                 return 16;
             if (reattachMapping(reader.data()) != 0 || reader.detached())
                 return 17;
             const int fd = ::open((dir / "ring").c_str(), O_WRONLY);
             if (fd < 0 || ::pwrite(fd, "x", 1, 5000) != 1)
                 return 18;
             ::close(fd);
             return byteAt(reader.data(), 5000) == 'x' ? 0 : 19; // shared again
         }},
        {"AFileCutBeforeEveryAccessIsMendedEveryTimeAndStaysShared",
         [](const fs::path& dir) {
             constexpr std::size_t kSmall = 64 * 1024;
             auto m = MappedFile::open(dir / "ring", kSmall, MappedFile::Mode::CreateOrOpen);
             if (!m.valid())
                 return 10;
             constexpr int kCuts = 300;
             for (int i = 0; i < kCuts; ++i) {
                 ::truncate((dir / "ring").c_str(), 0);
                 byteAt(m.data(), 8192) = static_cast<uint8_t>(i);
             }
             if (m.detached() || m.repairs() != kCuts)
                 return 11;
             byteAt(m.data(), 1) = 4;
             auto other = MappedFile::open(dir / "ring", kSmall, MappedFile::Mode::OpenExisting);
             return other.valid() && byteAt(other.data(), 1) == 4 ? 0 : 12;
         }},
        {"SectionViewsAreGuardedToo",
         [](const fs::path& dir) {
             { auto m = MappedFile::open(dir / "section", kSize, MappedFile::Mode::CreateOrOpen); }
             int error = 0;
             auto section = SectionFile::open(dir / "section", &error);
             void* view = section.map(kSize, &error);
             if (!view)
                 return 10;
             SectionFile::lock(view, kSize); // locked pages go just the same when the file is cut
             if (::truncate((dir / "section").c_str(), 0) != 0)
                 return 11;
             byteAt(view, kSize - 1) = 9;
             if (sizeOf(dir / "section") != static_cast<off_t>(kSize))
                 return 12;
             SectionFile::unmap(view, kSize);
             return 0;
         }},
        {"AForgottenMappingIsNoLongerMended",
         [](const fs::path& dir) {
             auto m = MappedFile::open(dir / "ring", kSize, MappedFile::Mode::CreateOrOpen);
             void* base = m.data();
             unguardMapping(base);
             ::truncate((dir / "ring").c_str(), 0);
             return byteAt(base, 10); // SIGBUS: nobody guards it
         }},
    };
}

class MappingGuardCases : public ::testing::TestWithParam<Case> {};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

TEST_P(MappingGuardCases, Run) {
    const Case& c = GetParam();
    kxtest::TempDir tmp;
    const int code = inChild([&] { return c.body(tmp.path()); });
    if (std::string(c.name) == "AForgottenMappingIsNoLongerMended") {
        EXPECT_EQ(code, 128 + SIGBUS);
    } else {
        EXPECT_EQ(code, 0) << "exit " << code << (code == 128 + SIGBUS ? " (SIGBUS)" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MappingGuardCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A full filesystem cannot take the pages back: the mapping goes on with private zero pages, and
// shares the file again once there is room (its owner asks, as the daemon does on its next pass).
TEST(MappingGuard, AFullFilesystemDetachesInsteadOfFaultingAndRestoreSizeSharesItAgain) {
    kxtest::TempDir tmp;
    kxtest::TmpfsMount small(tmp / "rt", 2 * kSize);
    if (!small.available())
        GTEST_SKIP() << small.whyNot();
    const int code = inChild([&] {
        const fs::path ring = tmp / "rt" / "ring";
        auto m = MappedFile::open(ring, kSize, MappedFile::Mode::CreateOrOpen);
        if (!m.valid())
            return 10;
        if (::truncate(ring.c_str(), 0) != 0)
            return 11;
        // Someone else takes the space meanwhile.
        auto filler =
            MappedFile::open(tmp / "rt" / "filler", 2 * kSize - 8192, MappedFile::Mode::CreateOrOpen);
        if (!filler.valid())
            return 12;
        byteAt(m.data(), kSize - 1) = 1;
        if (!m.detached())
            return 13;
        if (m.restoreSize() != ENOSPC || !m.detached())
            return 14; // still no room
        filler.close();
        ::unlink((tmp / "rt" / "filler").c_str());
        if (m.restoreSize() != 0 || m.detached())
            return 15;
        byteAt(m.data(), 5) = 6;
        auto other = MappedFile::open(ring, kSize, MappedFile::Mode::OpenExisting);
        return other.valid() && byteAt(other.data(), 5) == 6 ? 0 : 16;
    });
    EXPECT_EQ(code, 0);
}

// The crash reporter's handler and the guard, installed in either order: a fault in a guarded mapping
// is mended and no crash is reported; any other SIGBUS still reaches the reporter and ends the
// process with SIGBUS.
namespace {
std::atomic<int> g_reported{0};
void countReport(int) {
    g_reported.fetch_add(1);
}
} // namespace

TEST(MappingGuard, TheCrashReporterSeesOnlyRealCrashes) {
    for (const bool reporterFirst : {true, false}) {
        SCOPED_TRACE(reporterFirst ? "reporter installed first" : "guard installed first");
        kxtest::TempDir tmp;
        const int mended = inChild([&] {
            if (reporterFirst)
                installFatalSignalHandlers(countReport);
            auto m = MappedFile::open(tmp / "ring", kSize, MappedFile::Mode::CreateOrOpen);
            if (!reporterFirst)
                installFatalSignalHandlers(countReport);
            ::truncate((tmp / "ring").c_str(), 0);
            byteAt(m.data(), 20000) = 1;
            return g_reported.load() == 0 ? 0 : 10;
        });
        EXPECT_EQ(mended, 0);
        const int crashed = inChild([&] {
            if (reporterFirst)
                installFatalSignalHandlers(countReport);
            auto m = MappedFile::open(tmp / "ring2", kSize, MappedFile::Mode::CreateOrOpen);
            if (!reporterFirst)
                installFatalSignalHandlers(countReport);
            // An unguarded mapping of the same kind of file: a real fault.
            const int fd = ::open((tmp / "ring2").c_str(), O_RDWR);
            void* raw = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::truncate((tmp / "ring2").c_str(), 0);
            byteAt(raw, 20000) = 1;
            return 20;
        });
        EXPECT_EQ(crashed, 128 + SIGBUS);
        const int sent = inChild([&] {
            auto m = MappedFile::open(tmp / "ring3", kSize, MappedFile::Mode::CreateOrOpen);
            ::raise(SIGBUS); // sent, not a fault: never "mended"
            return 30;
        });
        EXPECT_EQ(sent, 128 + SIGBUS);
    }
}
