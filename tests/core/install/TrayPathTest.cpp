// The tray's path as "TrayExe": recorded by the installed programs only while it is missing or names
// no program; and the real driver host doing so at its first start.

#include "core/install/TrayPath.h"

#include "base/os/Registry.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::install;
using namespace std::chrono_literals;

namespace {

// Looks the value up afresh on each call, which the last test needs: it polls this while a child
// process does the writing.
std::optional<std::string> trayExe() {
    return os::userRegistry().readString(kTrayExeKey, kTrayExeValue);
}

void makeProgram(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    kxtest::writeFile(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

} // namespace

TEST(TrayPathTest, RecordedOnlyWhenMissingOrGone) {
    enum class Before { Nothing, ExistingElsewhere, GoneElsewhere, NumberValue, Relative };
    const struct {
        const char* name;
        Before before;
        bool trayBeside;
        TrayPathResult result;
        bool besideAfter; // else: what was there stays
    } cases[] = {
        {"nothing recorded", Before::Nothing, true, TrayPathResult::Recorded, true},
        {"a tray elsewhere", Before::ExistingElsewhere, true, TrayPathResult::AlreadyRecorded, false},
        {"a tray that is gone", Before::GoneElsewhere, true, TrayPathResult::Recorded, true},
        {"a value of another type", Before::NumberValue, true, TrayPathResult::Recorded, true},
        {"a relative path", Before::Relative, true, TrayPathResult::Recorded, true},
        {"no tray beside", Before::Nothing, false, TrayPathResult::NoTrayBeside, false},
        {"a tray that is gone, none beside", Before::GoneElsewhere, false, TrayPathResult::NoTrayBeside,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new user for each row, so no recorded path carries over from the row before.
        kxtest::IsolatedUser user;
        const auto bin = user.root() / "usr" / "bin";
        const auto elsewhere = user.root() / "opt" / "Kestrelux";
        std::filesystem::create_directories(bin);
        if (c.trayBeside)
            makeProgram(bin / "Kestrelux");
        const auto registry = os::userRegistryPath();
        os::RegistryStore::update(registry, [&](os::RegistryStore& s) {
            // A neighbouring value, read again at the end to show that recording the tray leaves
            // other entries alone.
            s.setString("Software\\Kestrelux", "Other", "kept");
            switch (c.before) {
            case Before::Nothing:
                break;
            case Before::ExistingElsewhere:
                makeProgram(elsewhere);
                s.setString(kTrayExeKey, kTrayExeValue, elsewhere.string());
                break;
            case Before::GoneElsewhere:
                // The path is recorded but no program is made there, which is all that sets this
                // apart from the case above.
                s.setString(kTrayExeKey, kTrayExeValue, elsewhere.string());
                break;
            case Before::NumberValue:
                s.setU32(kTrayExeKey, kTrayExeValue, 7);
                break;
            case Before::Relative:
                // The program really exists in the working folder, so the value is replaced for
                // being relative and not for naming nothing.
                makeProgram(std::filesystem::current_path() / "Kestrelux-relative-test");
                s.setString(kTrayExeKey, kTrayExeValue, "Kestrelux-relative-test");
                break;
            }
            return true;
        });
        // Taken after the set-up, so the rows that expect no change compare with whatever was
        // there, be it nothing or a stale path. With no tray beside, even a dead path is left as
        // it is.
        const auto before = trayExe();
        EXPECT_EQ(recordTrayBesideIfMissing(bin), c.result);
        if (c.besideAfter) {
            EXPECT_EQ(trayExe(), (bin / "Kestrelux").string());
        } else {
            EXPECT_EQ(trayExe(), before);
        }
        EXPECT_EQ(os::userRegistry().readString("Software\\Kestrelux", "Other"), "kept");
        // This file lies in the working folder and not under the user's root, so it is removed by
        // hand. For the other rows it does not exist, and remove then just returns false.
        std::filesystem::remove(std::filesystem::current_path() / "Kestrelux-relative-test");
    }
}

TEST(TrayPathTest, TheTrayAlwaysRecordsItself) {
    kxtest::IsolatedUser user;
    const auto a = user.root() / "a" / "Kestrelux";
    const auto b = user.root() / "b" / "Kestrelux";
    makeProgram(a);
    makeProgram(b);
    ASSERT_TRUE(recordTrayProgram(a));
    EXPECT_EQ(trayExe(), a.string());
    ASSERT_TRUE(recordTrayProgram(b));
    EXPECT_EQ(trayExe(), b.string());
    // The tray in folder a sits beside, but b is recorded and exists, so it stays. Only
    // recordTrayProgram replaces a working path.
    EXPECT_EQ(recordTrayBesideIfMissing(a.parent_path()), TrayPathResult::AlreadyRecorded);
    EXPECT_EQ(trayExe(), b.string());
}

// A user who never opened the tray: the driver host (started at every login) records the tray beside
// it, so a plug-in's "Start Daemon" finds it.
TEST(TrayPathTest, InstalledProgramsRecordTheTrayAtFirstStart) {
    // The programs' folder joined as a path (g++ 12 at -O1 misreads the inlined string concatenation
    // of kxtest::binPath here as an overflow).
    const std::filesystem::path bin = KX_BIN_DIR;
    const std::string tray = (bin / "Kestrelux").string();
    for (const char* program : {"KestreluxDriver"}) {
        SCOPED_TRACE(program);
        kxtest::IsolatedUser user;
        const auto store = user.root() / "devices";
        std::filesystem::create_directories(store);
        ASSERT_FALSE(trayExe().has_value());
        kxtest::ChildProcess p((bin / program).string(), {},
                               {{"KESTRELUX_AUDIO", "sim"}, {"KESTRELUX_DEVSIM_ROOT", store.string()}});
        // Recording happens some time after the start, so the value is polled. It must be the full
        // path of the tray in the driver's own folder; 30 seconds is just the upper limit.
        EXPECT_TRUE(kxtest::waitFor([&] { return trayExe() == tray; }, 30s)) << trayExe().value_or("<none>");
        p.signal(SIGTERM);
        // Waits for the end before the isolated user goes out of scope, so the driver does not
        // outlive its folders. Any exit code will do; what counts is that it stops in time.
        EXPECT_TRUE(p.waitExit(20s).has_value());
    }
}
