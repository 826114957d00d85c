// The running KestreluxDaemon against what a hostile local environment does while it serves: a
// standard error that nobody reads, and whatever may lie at the name of the source-selection file.

#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/identity/SourceSelection.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"
#include "tests/e2e/HostileDaemonSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

ipc::ClientHelloRequest hello(const std::string& host) {
    ipc::ClientHelloRequest h{};
    h.clientKind = 1; // a plug-in of another version: every new host is logged and broadcast
    h.major = 1;
    h.minor = 2;
    h.patch = 0;
    ipc::setFieldText(h.hostName, host);
    return h;
}

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

} // namespace

// The landed daemon froze after about 64 KiB of log with its standard error a pipe nobody read:
// Ping and the heartbeat stopped. Now it answers Ping all through a minute of busy logging.
TEST(HostileServe, AStandardErrorNobodyReadsNeverHoldsTheDaemonUp) {
    kxtest::IsolatedUser user;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    kxtest::DaemonLaunch launch;
    launch.stderrMode = kxtest::DaemonLaunch::Stderr::Pipe;
    launch.stderrPipe = fds[1];
    kxtest::DaemonRun daemon(launch);
    ::close(fds[1]); // the read end stays open and is never read
    const fs::path sock = identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName);
    ASSERT_TRUE(kxtest::waitFor([&] { return kxtest::pingDaemon(sock); }, std::chrono::seconds(20)));

    auto talker = os::MessageSocket::connect(sock);
    auto pinger = os::MessageSocket::connect(sock);
    ASSERT_TRUE(talker.valid() && pinger.valid());
    const auto start = Clock::now();
    long slowest = 0;
    int pings = 0;
    int hellos = 0;
    // The heartbeat goes on too: readers watch it to know the daemon lives.
    const identity::ObjectSecurity security;
    auto ring = ring::openSharedMemoryReader(security, identity::kPluginRingName);
    ASSERT_TRUE(ring.valid());
    const uint32_t beatsBefore = ring::SharedAudioBuffer::heartbeat(ring.data());
    while (msSince(start) < 60'000) {
        // A burst of log lines (each hello of a new host logs two), then a Ping; about 500 hellos a
        // second, a pipe's worth of log in the first second and far more than that in the minute.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 10; ++i, ++hellos) {
            const auto h = hello("host-" + std::to_string(hellos));
            ASSERT_TRUE(kxtest::request(talker, ipc::MessageType::ClientHello, &h, sizeof(h),
                                        std::chrono::seconds(10)))
                << "hello " << hellos << " went unanswered";
        }
        const auto sent = Clock::now();
        ASSERT_TRUE(kxtest::request(pinger, ipc::MessageType::Ping, nullptr, 0, std::chrono::seconds(10)))
            << "Ping " << pings << " went unanswered after " << hellos << " hellos";
        slowest = std::max(slowest, msSince(sent));
        ++pings;
    }
    RecordProperty("pings", pings);
    RecordProperty("hellos", hellos);
    RecordProperty("slowest_ping_ms", static_cast<int>(slowest));
    std::printf("%d pings, %d hellos in a minute; slowest Ping %ld ms\n", pings, hellos, slowest);
    EXPECT_GE(ring::SharedAudioBuffer::heartbeat(ring.data()) - beatsBefore, 50u) << "the heartbeat stopped";
    // Far more than a pipe's worth was logged, and the drops were said once in the log files.
    EXPECT_GT(hellos, 5000);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(std::chrono::seconds(20)), 0);
    const fs::path logs = user.dataDir() / "Logs";
    std::string log;
    for (const char* name : {"kestrelux-daemon.3.log", "kestrelux-daemon.2.log", "kestrelux-daemon.1.log",
                             "kestrelux-daemon.log"}) {
        log += kxtest::readFile(logs / name);
    }
    std::size_t told = 0;
    for (auto at = log.find("standard error is not being read"); at != std::string::npos;
         at = log.find("standard error is not being read", at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 1u) << "reported once";
    EXPECT_NE(log.find("could not be written to standard error"), std::string::npos)
        << "and counted at the end";
    ::close(fds[0]);
}

// Each of these at the name of the source-selection file once hung StartCapture (a FIFO: for good),
// exhausted memory (a link to /dev/zero) or stalled the loop (a sparse 512 MiB file). StartCapture
// now answers at once with the file's values or the defaults.
TEST(HostileServe, StartCaptureAnswersAtOnceWhateverLiesAtTheSourceSelectionFile) {
    kxtest::IsolatedUser user;
    kxtest::DaemonLaunch launch;
    fs::create_directories(user.root() / "out");
    launch.stderrFile = user.root() / "out" / "stderr.txt";
    kxtest::DaemonRun daemon(launch);
    const fs::path sock = identity::namedObjectPath(user.runtimeDir(), identity::kControlSocketName);
    ASSERT_TRUE(kxtest::waitFor([&] { return kxtest::pingDaemon(sock); }, std::chrono::seconds(20)));
    const fs::path file = user.dataDir() / identity::kSourceSelectionFileName;
    const fs::path logFile = user.dataDir() / "Logs" / "kestrelux-daemon.log";
    fs::create_directories(user.dataDir());

    struct Case {
        const char* name;
        std::function<void()> plant;
        bool mixesInput; // the file's values ask for an input mixed in; otherwise the defaults apply
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, false},
        {"sparse 512 MiB file",
         [&] {
             kxtest::writeFile(file, "system\n\tinput\tmic\tMic\tmix\n");
             fs::resize_file(file, 512ull << 20);
         },
         false},
        {"directory", [&] { fs::create_directory(file); }, false},
        {"bad UTF-8",
         [&] { kxtest::writeFile(file, "system\r\n\tinput\tmic-\xff\xfe\tMic \xc0\xaf\tmix\r\n"); }, true},
        {"good file", [&] { kxtest::writeFile(file, "system\r\n\tinput\tmic-2\tMic\tmix\r\n"); }, true},
    };
    auto client = os::MessageSocket::connect(sock);
    ASSERT_TRUE(client.valid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(file, ec);
        c.plant();
        const auto mixLinesBefore = [&] {
            const std::string log = kxtest::readFile(logFile);
            std::size_t n = 0;
            for (auto at = log.find("StartCapture: mixing in the input"); at != std::string::npos;
                 at = log.find("StartCapture: mixing in the input", at + 1)) {
                ++n;
            }
            return n;
        };
        const std::size_t before = mixLinesBefore();
        ipc::StartCaptureRequest req{};
        req.sampleRate = 48000;
        req.channels = 2;
        req.bufferFrames = 480;
        const auto sent = Clock::now();
        const auto reply = kxtest::request(client, ipc::MessageType::StartCapture, &req, sizeof(req),
                                           std::chrono::seconds(5));
        const long ms = msSince(sent);
        ASSERT_TRUE(reply.has_value()) << "StartCapture went unanswered";
        std::printf("%-22s StartCapture answered in %ld ms\n", c.name, ms);
        RecordProperty(std::string("ms_") + c.name, static_cast<int>(ms));
        // A hang, an endless read or a ten-second stall all end far beyond this; the answer itself
        // takes a few milliseconds (printed above).
        EXPECT_LT(ms, 2000);
        const auto payload =
            ipc::readPayload<ipc::StartCaptureReplyPayload>(reply->payload, reply->payloadSize);
        if (c.mixesInput) {
            EXPECT_TRUE(kxtest::waitFor([&] { return mixLinesBefore() > before; }, std::chrono::seconds(10)))
                << "the file's input was not used";
        } else {
            EXPECT_EQ(payload.status, 0u) << ipc::fieldText(payload.message);
            EXPECT_EQ(mixLinesBefore(), before) << "the defaults mix no input in";
        }
        ASSERT_TRUE(
            kxtest::request(client, ipc::MessageType::StopCapture, nullptr, 0, std::chrono::seconds(5)));
        EXPECT_TRUE(kxtest::pingDaemon(sock));
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(std::chrono::seconds(20)), 0);
}
