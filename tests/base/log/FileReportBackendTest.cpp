// The crash-reporting library of this system: reports as JSON files in the database folder,
// and the fatal ends of a process (a fatal signal, terminate) in a child process.

#include "base/log/FileReportBackend.h"

#include "base/log/Sentry.h"
#include "base/os/FatalSignals.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

using namespace kestrelux;
using nlohmann::json;

namespace {

// Checks what the report library leaves on disk: ordinary captures are made in the test process,
// fatal ends in a child process that dies while the parent reads its JSON afterwards. The
// library's state belongs to the whole process, so it is reset before and after each test. In the
// death tests only the child calls init, and the folder is emptied before each case, so the single
// report found there must come from that child. The paths are built from the isolated user, which
// therefore has to be declared before them.
class FileReportBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's folders
        sentry::detail::resetForTesting();
    }
    void TearDown() override { sentry::detail::resetForTesting(); }

    // Null asks for event reports and a non-null prefix for session files, so that counting one
    // kind is not disturbed by the other.
    std::vector<std::filesystem::path> reports(const char* prefix = nullptr) const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // With the error code a missing folder gives an empty list instead of an exception, so a
        // child that wrote nothing shows up as a failed count.
        for (const auto& e : std::filesystem::directory_iterator(db, ec)) {
            const auto name = e.path().filename().string();
            if (e.path().extension() != ".json" || name[0] == '.') {
                continue;
            }
            const bool isSession = name.rfind("session-", 0) == 0;
            if ((prefix != nullptr) == isSession) {
                out.push_back(e.path());
            }
        }
        return out;
    }
    static json load(const std::filesystem::path& p) { return json::parse(kxtest::readFile(p)); }

    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    std::filesystem::path db = user.dataDir() / sentry::kDatabaseFolderName;
    std::filesystem::path logFile = user.dataDir() / "Logs" / "kestrelux-daemon.log";
};

TEST_F(FileReportBackendTest, EachReportIsAJsonFileWithEventScopeAndBreadcrumbs) {
    ASSERT_TRUE(sentry::init(db, "kestrelux@1.3.2", {logFile}));
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // The mask removes the file type bits. Only the owner may enter the folder, as reports carry
    // the user id and breadcrumbs.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    sentry::setComponentInfo("daemon", "1.3.2");
    // Quotes here and the control character in the breadcrumb must be escaped, or the file would
    // not parse as JSON.
    sentry::setUserId("user-\"1\"");
    sentry::beginSession();
    sentry::addBreadcrumb("ipc", "client \x01 connected");
    sentry::captureException("daemon::wWinMain", "bad \xC3 byte");

    const auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    const json r = load(files[0]);
    EXPECT_EQ(r["event_id"].get<std::string>() + ".json", files[0].filename().string());
    EXPECT_EQ(r["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["release"], "kestrelux@1.3.2");
    EXPECT_EQ(r["user"]["id"], "user-\"1\"");
    EXPECT_EQ(r["tags"]["component"], "daemon");
    EXPECT_EQ(r["tags"]["os.name"], "Linux");
    EXPECT_EQ(r["exception"]["values"][0]["type"], "daemon::wWinMain");
    // 0xC3 opens a two-byte UTF-8 sequence, but a space follows. The stray byte is replaced by
    // U+FFFD, whose bytes are EF BF BD, because JSON text has to be valid UTF-8.
    EXPECT_EQ(r["exception"]["values"][0]["value"], "bad \xEF\xBF\xBD byte");
    ASSERT_EQ(r["breadcrumbs"].size(), 1u);
    EXPECT_EQ(r["breadcrumbs"][0]["category"], "ipc");
    EXPECT_EQ(r["breadcrumbs"][0]["message"], "client \x01 connected");
    ASSERT_EQ(r["attachments"].size(), 1u);
    EXPECT_EQ(r["attachments"][0], logFile.string());

    sentry::endSession();
    const auto sessions = reports("session-");
    ASSERT_EQ(sessions.size(), 1u);
    const json s = load(sessions[0]);
    EXPECT_EQ(s["status"], "exited");
    // The one captured exception is counted in the session, which still ends as "exited" because
    // the process did not crash.
    EXPECT_EQ(s["errors"], 1);
    EXPECT_EQ(s["release"], "kestrelux@1.3.2");

    sentry::close();
    sentry::captureException("after", "close");
    // The one report is the earlier one; the capture after close added none.
    EXPECT_EQ(reports().size(), 1u) << "a closed library writes nothing";
}

TEST_F(FileReportBackendTest, InitFailsWhenTheDatabaseFolderIsUnusable) {
    kxtest::writeFile(db, "a file where the folder belongs");
    EXPECT_FALSE(sentry::init(db, "kestrelux@1.3.2", {}));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Sentry init failed with code 1"));
    EXPECT_EQ(sentry::initCount(), 0);
}

// For SIGSEGV this makes a real fault by writing through a null pointer; `volatile` keeps the
// compiler from dropping the write. Other signals are raised directly.
void crashWith(int signal) {
    if (signal == SIGSEGV) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    std::raise(signal);
}

TEST_F(FileReportBackendTest, AFatalSignalInAChildProcessLeavesAFatalReport) {
    const std::pair<int, const char*> cases[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGFPE, "SIGFPE"}, {SIGBUS, "SIGBUS"}};
    for (const auto& [signal, name] : cases) {
        std::filesystem::remove_all(db);
        // The parent never runs this block. KilledBySignal demands that the process really dies
        // from the signal, so a handler that wrote its report and then called exit would fail.
        EXPECT_EXIT(
            {
                sentry::init(db, "kestrelux@1.3.2", {logFile});
                sentry::setComponentInfo("daemon", "1.3.2");
                sentry::setUserId("user-7");
                crashWith(signal);
            },
            ::testing::KilledBySignal(signal), "");
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u) << name;
        const json r = load(files[0]);
        EXPECT_EQ(r["level"], "fatal");
        EXPECT_EQ(r["exception"]["values"][0]["type"], name);
        EXPECT_EQ(r["exception"]["values"][0]["value"],
                  "Fatal signal " + std::to_string(signal) + " (" + std::string(name) + ")");
        EXPECT_EQ(r["release"], "kestrelux@1.3.2");
        EXPECT_EQ(r["user"]["id"], "user-7");
        EXPECT_EQ(r["tags"]["component"], "daemon");
        EXPECT_EQ(r["attachments"][0], logFile.string());
        // A lower bound in Unix seconds: zero or a time counted from boot would not pass.
        EXPECT_GT(r["timestamp"].get<double>(), 1.6e9);
    }
}

// Recursion that never ends: the thread's stack runs out and the guard page faults.
[[gnu::noinline]] int deeper(volatile int* depth) {
    // Half a kilobyte for each call uses up the stack quickly, and `volatile` keeps the array in
    // the frame.
    volatile char frame[512];
    frame[0] = static_cast<char>(*depth);
    *depth = *depth + 1;
    if (*depth < 0)
        return 0; // never: the stack runs out first
    // The addition after the call keeps it from being a tail call, which could be turned into a
    // loop that never uses up the stack.
    return deeper(depth) + frame[0];
}

// A crash on a thread other than the one that set up crash reporting: an ordinary fault, and a stack
// overflow, which reaches the handler only on an alternate stack of the crashing thread's own.
TEST_F(FileReportBackendTest, AFatalSignalOnAnotherThreadLeavesAFatalReport) {
    struct Case {
        const char* what;
        bool overflow;
    };
    for (const auto& c :
         {Case{"fault on a worker thread", false}, Case{"stack overflow on a worker thread", true}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(db);
        EXPECT_EXIT(
            {
                sentry::init(db, "kestrelux@1.3.2", {logFile});
                std::thread worker([&] {
                    // An alternate signal stack belongs to one thread, so the worker has to set up
                    // its own before it faults. After an overflow the handler would have no room
                    // on the normal stack.
                    os::useAlternateSignalStackOnThisThread();
                    if (c.overflow) {
                        volatile int depth = 0;
                        deeper(&depth);
                    }
                    // Reached only in the ordinary fault case, since the recursion does not come
                    // back.
                    crashWith(SIGSEGV);
                });
                worker.join();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(load(files[0])["exception"]["values"][0]["type"], "SIGSEGV");
    }
}

TEST_F(FileReportBackendTest, TerminateReportsTheExceptionInFlightAsFatalAndAborts) {
    struct Case {
        bool standard;
        const char* type;
        const char* value;
    };
    // The first row's text comes from what(). The second throws an int, which has no message, so a
    // fixed sentence stands in.
    const Case cases[] = {
        {true, "std::terminate (std::exception)", "kaput"},
        {false, "std::terminate (non-std)", "non-standard exception escaped to terminate"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(db);
        // The throw has to cross a noexcept function: that calls std::terminate at once, before
        // anything further out can catch the exception. The handler then ends in abort, hence
        // SIGABRT.
        EXPECT_EXIT(
            {
                sentry::init(db, "kestrelux@1.3.2", {});
                sentry::installTerminateHandler();
                auto thrower = [](bool standard) {
                    if (standard) {
                        throw std::runtime_error("kaput");
                    }
                    throw 42;
                };
                auto guarded = [&]() noexcept { thrower(c.standard); };
                guarded();
            },
            ::testing::KilledBySignal(SIGABRT), "");
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u) << "one report, not a second one for the abort";
        const json r = load(files[0]);
        EXPECT_EQ(r["level"], "fatal");
        EXPECT_EQ(r["exception"]["values"][0]["type"], c.type);
        EXPECT_EQ(r["exception"]["values"][0]["value"], c.value);
    }
}

} // namespace
