// A driver host that dies is what a machine crash caused by the driver is elsewhere: the real
// KestreluxDriver (on the simulated audio engine) killed by SIGSEGV, SIGABRT and SIGKILL, and
// stopped cleanly, each followed by the host's next start (as at the next login) and two tray starts
// (the kernel-crash reporter, which a tray runs once at start). Every end without a clean stop is
// reported once, at the first tray start after it; a clean stop, a restart or a second tray start
// reports nothing.

#include "base/log/RecordingBackend.h"
#include "base/log/Sentry.h"
#include "core/eventlog/EventLogFolder.h"
#include "tests/support/TestSupport.h"
#include "tray/services/KernelCrashReporter.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace kestrelux;
using namespace std::chrono_literals;

namespace {

// Whether `pid` catches `signal` (its handler is installed): SigCgt of /proc/<pid>/status.
bool catches(int pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1u;
        }
    }
    return false;
}

class DriverCrashEvents : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(store);
        sentry::detail::resetForTesting();
        sentry::setBackend(fake);
    }
    void TearDown() override {
        sentry::detail::resetForTesting();
        if (HasFailure()) {
            std::printf("--- driver log ---\n%s\n",
                        kxtest::readFile(user.dataDir() / "Logs" / "kestrelux-driver.log").c_str());
        }
    }

    // A host as the login starts it, once its crash handler is armed.
    std::unique_ptr<kxtest::ChildProcess> startHost() {
        auto host = std::make_unique<kxtest::ChildProcess>(kxtest::binPath("KestreluxDriver"));
        const auto marker = user.dataDir() / ("KestreluxDriver-" + std::to_string(host->pid()) + ".running");
        EXPECT_TRUE(kxtest::waitFor(
            [&] { return catches(host->pid(), SIGSEGV) && std::filesystem::exists(marker); }, 30s))
            << "the host never armed its crash records";
        return host;
    }

    // One tray start: the reporter's run. The headlines and details lines it sent.
    std::vector<std::pair<std::string, std::string>> trayStart() {
        const std::size_t before = fake->state().events.size();
        tray::KernelCrashReporterOptions options;
        options.programFolder = std::filesystem::path(kxtest::binPath("KestreluxDriver")).parent_path();
        tray::reportKernelCrashes(options);
        std::vector<std::pair<std::string, std::string>> sent;
        const auto st = fake->state();
        for (std::size_t i = before; i < st.events.size(); ++i) {
            sent.emplace_back(st.events[i].event.exceptions.at(0).type,
                              st.events[i].event.exceptions.at(0).value);
        }
        return sent;
    }

    kxtest::IsolatedUser user;
    std::filesystem::path store = user.root() / "devices";
    kxtest::ScopedEnv devsim{"KESTRELUX_DEVSIM_ROOT", store.string()};
    kxtest::ScopedEnv audio{"KESTRELUX_AUDIO", "sim"};
    std::shared_ptr<sentry::RecordingBackend> fake = std::make_shared<sentry::RecordingBackend>();
};

} // namespace

TEST_F(DriverCrashEvents, EveryEndWithoutACleanStopIsReportedOnceAtTheNextTrayStart) {
    const struct {
        const char* name;
        int signal;
        const char* headline; // empty: nothing reported
        const char* bugcheck; // the details line's first field, with "{pid}" for the ended host
    } ends[] = {
        {"SIGSEGV", SIGSEGV,
         "KernelBugCheck 0x0000007e SYSTEM_THREAD_EXCEPTION_NOT_HANDLED [Windows blames KestreluxDriver]",
         "bugcheck=0x0000007e (0xc0000005 SIGSEGV in KestreluxDriver, pid {pid}) "},
        {"SIGKILL", SIGKILL,
         "KernelBugCheck 0x000000ef CRITICAL_PROCESS_DIED [Windows blames KestreluxDriver]",
         "bugcheck=0x000000ef (KestreluxDriver pid {pid}, started "},
        {"clean stop", SIGTERM, "", ""},
        {"SIGABRT", SIGABRT,
         "KernelBugCheck 0x0000007e SYSTEM_THREAD_EXCEPTION_NOT_HANDLED [Windows blames KestreluxDriver]",
         "bugcheck=0x0000007e (0xc0000409 SIGABRT in KestreluxDriver, pid {pid}) "},
    };
    // Whatever happened before the first host is already looked at.
    EXPECT_TRUE(trayStart().empty());
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        auto host = startHost();
        const int pid = host->pid();
        host->signal(end.signal);
        const auto code = host->waitExit(20s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, end.signal == SIGTERM ? 0 : 128 + end.signal);
        // The next login's host (it finds what the last one left) runs on and stops cleanly.
        auto next = startHost();
        next->signal(SIGTERM);
        ASSERT_EQ(next->waitExit(20s), 0);

        const auto sent = trayStart();
        if (*end.headline == '\0') {
            EXPECT_TRUE(sent.empty()) << sent.front().first;
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].first, end.headline);
            std::string bugcheck = end.bugcheck;
            bugcheck.replace(bugcheck.find("{pid}"), 5, std::to_string(pid));
            EXPECT_EQ(sent[0].second.rfind(bugcheck, 0), 0u) << sent[0].second;
            EXPECT_NE(sent[0].second.find(" os_blamed_driver=KestreluxDriver "), std::string::npos)
                << sent[0].second;
        }
        EXPECT_TRUE(trayStart().empty()) << "a second tray start reports nothing";
    }
    EXPECT_TRUE(std::filesystem::is_directory(eventlog::eventLogDirectory()));
}
