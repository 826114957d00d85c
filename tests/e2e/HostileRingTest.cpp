// The rings cut short while the real KestreluxDaemon and real readers in other processes use them:
// the plug-in's reader and the tray's level monitor (tests/e2e/RingReaderProbe.cpp), with and without
// a capture. Any process of the user can truncate a ring file at any moment; each row cuts one ring
// twenty times at random moments and checks after every cut that every process still runs and works
// (the daemon answers and keeps capturing, the reader keeps reading and hears audio again), then
// ends them all cleanly. Each row prints: how the programs ended, the time, the peak memory and what
// the daemon logged. Memory and processor time are bounded (prlimit).

#include "base/os/MessageSocket.h"
#include "core/identity/NamedObjects.h"
#include "core/ipc/Messages.h"
#include "core/ring/SharedAudioBuffer.h"
#include "tests/e2e/HostileDaemonSupport.h"
#include "tests/support/BoundedProcess.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace kestrelux;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The closing log check asks for at least one restoration rather than this many, so changing the
// number leaves that check valid.
constexpr int kRuns = 20;

enum class Reader { None, Plugin, Level };
// ToNothing also takes away the header page, AfterTheHeaderPage keeps the first 4096 bytes, and
// AgainAndAgain repeats the cut to zero for 250 ms, so a repair made in that time can be undone at
// once.
enum class Cut { ToNothing, AfterTheHeaderPage, AgainAndAgain };

// One row of the table. With Reader::None no probe process is started, and only the daemon is
// checked.
struct RingRow {
    const char* name;
    Reader reader;
    const char* ring; // the ring's name
    bool capture;
    Cut cut;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as
// the raw bytes of the struct.
void PrintTo(const RingRow& r, std::ostream* os) {
    *os << r.name;
}

// The device ring is cut only in rows without a probe; both kinds of reader are tried against the
// plug-in ring.
std::vector<RingRow> rows() {
    return {
        {"DaemonPluginRingCutIdle", Reader::None, identity::kPluginRingName, false, Cut::ToNothing},
        {"DaemonPluginRingCutCapturing", Reader::None, identity::kPluginRingName, true, Cut::ToNothing},
        {"DaemonPluginRingCutAfterHeaderCapturing", Reader::None, identity::kPluginRingName, true,
         Cut::AfterTheHeaderPage},
        {"DaemonDeviceRingCutIdle", Reader::None, identity::kDeviceRingName, false, Cut::ToNothing},
        {"DaemonDeviceRingCutCapturing", Reader::None, identity::kDeviceRingName, true, Cut::ToNothing},
        {"DaemonPluginRingCutAgainAndAgainCapturing", Reader::None, identity::kPluginRingName, true,
         Cut::AgainAndAgain},
        {"PluginReaderRingCutIdle", Reader::Plugin, identity::kPluginRingName, false, Cut::ToNothing},
        {"PluginReaderRingCutCapturing", Reader::Plugin, identity::kPluginRingName, true, Cut::ToNothing},
        {"PluginReaderRingCutAgainAndAgainCapturing", Reader::Plugin, identity::kPluginRingName, true,
         Cut::AgainAndAgain},
        {"LevelMonitorRingCutIdle", Reader::Level, identity::kPluginRingName, false, Cut::ToNothing},
        {"LevelMonitorRingCutCapturing", Reader::Level, identity::kPluginRingName, true, Cut::ToNothing},
    };
}

// The zero defaults double as a baseline: measured against them, a reader needs twenty passes in
// total.
struct ProbeStatus {
    uint64_t passes = 0;
    uint64_t bytes = 0;
    int peak = 0;
    bool attached = false;
};

// The probe's status file, read once.
std::optional<ProbeStatus> readStatus(const fs::path& file) {
    std::istringstream in(kxtest::readFile(file));
    std::string w1, w2, w3, w4;
    ProbeStatus s;
    int attached = 0;
    // The text is four pairs of a label and a number, and only the last label is compared. Text
    // that stops early, for example after the third pair, fails the extraction and gives nullopt,
    // which the polling callers take as "not yet".
    if (!(in >> w1 >> s.passes >> w2 >> s.bytes >> w3 >> s.peak >> w4 >> attached) || w4 != "attached") {
        return std::nullopt;
    }
    s.attached = attached == 1;
    return s;
}

int countLines(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one character after the last match, so overlapping matches would count
    // too.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class HostileRing : public ::testing::TestWithParam<RingRow> {};

} // namespace

TEST_P(HostileRing, TwentyCutsAtRandomMoments) {
    const RingRow& row = GetParam();
    // Declared before the processes, so it is destroyed after them.
    kxtest::IsolatedUser user;
    const fs::path out = user.root().path();
    const fs::path ring = user.runtimeDir() / row.ring;
    const fs::path socket = user.runtimeDir() / identity::kControlSocketName;
    const fs::path daemonLog = user.dataDir() / "Logs" / "kestrelux-daemon.log";

    kxtest::BoundedProcess daemon(kxtest::binPath("KestreluxDaemon"), {}, {{"KESTRELUX_AUDIO", "sim"}},
                                  out / "daemon.out");
    // An answered Ping is the start signal: the client, the probe and the cuts all come after it.
    ASSERT_TRUE(kxtest::waitFor([&] { return kxtest::pingDaemon(socket, 1s); }, 20s))
        << kxtest::readFile(daemonLog);

    // A client that keeps a capture of the system mix running for the whole row.
    std::optional<os::MessageSocket> client;
    auto capturing = [&] {
        // Each call opens its own connection, so the answer does not depend on the client that
        // started the capture. A failed connection, no reply within 3 s and a status other than 1
        // all count as not capturing.
        auto s = os::MessageSocket::connect(socket);
        if (!s.valid())
            return false;
        const auto reply = kxtest::request(s, ipc::MessageType::GetStatus, nullptr, 0, 3s);
        if (!reply)
            return false;
        const auto status = ipc::readPayload<ipc::StatusReply>(reply->payload, reply->payloadSize);
        return status.capturing == 1;
    };
    // In idle rows the optional stays empty, which is why the close at the end is guarded.
    if (row.capture) {
        client = os::MessageSocket::connect(socket);
        ASSERT_TRUE(client->valid());
        // Fields not set below are zero. 480 frames at 48000 a second make buffers of 10 ms.
        ipc::StartCaptureRequest req{};
        req.sampleRate = 48000;
        req.channels = 2;
        req.bufferFrames = 480;
        const auto reply = kxtest::request(*client, ipc::MessageType::StartCapture, &req, sizeof(req), 10s);
        ASSERT_TRUE(reply.has_value());
        const auto payload =
            ipc::readPayload<ipc::StartCaptureReplyPayload>(reply->payload, reply->payloadSize);
        ASSERT_EQ(payload.status, 0u) << ipc::fieldText(payload.message);
    }

    // Stays null when the row has no reader; the later reader steps test it first.
    std::unique_ptr<kxtest::BoundedProcess> probe;
    const fs::path status = user.root() / "probe-status";
    // Only the path is handed over here; the file is created after the last cut, to tell the probe
    // to end.
    const fs::path stop = user.root() / "probe-stop";
    if (row.reader != Reader::None) {
        probe = std::make_unique<kxtest::BoundedProcess>(
            KX_RING_READER_PROBE,
            std::vector<std::string>{row.reader == Reader::Plugin ? "plugin" : "level", status.string(),
                                     stop.string()},
            std::map<std::string, std::optional<std::string>>{}, out / "probe.out");
        // Without this wait the first cut could come before the reader has the ring open, and
        // would not test a reader in use.
        ASSERT_TRUE(kxtest::waitFor(
            [&] {
                const auto s = readStatus(status);
                return s && s->attached;
            },
            20s))
            << "the reader never attached";
    }
    // Audio reaches the reader (capture rows) before the first cut.
    auto hearsAudioAfter = [&](const ProbeStatus& before) {
        const auto s = readStatus(status);
        // Twenty more passes are needed, so a baseline of 100 is met at 120. This keeps a status
        // written just after the baseline from passing.
        if (!s || s->passes < before.passes + 20)
            return false;
        // The byte count must grow past the baseline, while the peak is only compared with zero,
        // so for the level monitor the pass count above is what shows that time has gone by.
        return row.reader == Reader::Plugin ? s->bytes > before.bytes : s->peak > 0;
    };
    if (probe && row.capture) {
        ASSERT_TRUE(kxtest::waitFor([&] { return hearsAudioAfter(ProbeStatus{}); }, 20s))
            << "no audio before the cuts";
    }

    // Seeding with the process id varies the delays between test processes; each delay is 0 to 249
    // ms.
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE("cut " + std::to_string(run));
        // A random moment: the daemon may be waiting for clients, writing, or checking the rings.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 250));
        const auto before = probe ? readStatus(status).value_or(ProbeStatus{}) : ProbeStatus{};
        // Truncating a file leaves existing mappings in place, but touching a page wholly beyond
        // the new end raises SIGBUS. A cut to 0 does this to the whole ring, header included; a
        // cut to 4096 spares the first page, so the header still reads well while the audio behind
        // it is gone.
        switch (row.cut) {
        case Cut::ToNothing:
            ::truncate(ring.c_str(), 0);
            break;
        case Cut::AfterTheHeaderPage:
            ::truncate(ring.c_str(), 4096);
            break;
        case Cut::AgainAndAgain: {
            const auto until = std::chrono::steady_clock::now() + 250ms;
            while (std::chrono::steady_clock::now() < until)
                ::truncate(ring.c_str(), 0);
            break;
        }
        }
        if (probe) {
            // The reader first: it goes on reading (its own accesses touch the cut pages too).
            EXPECT_TRUE(kxtest::waitFor(
                [&] {
                    const auto s = readStatus(status);
                    // A dead probe also ends the wait, so the assertion below reports how it ended
                    // without the full 10 s going by.
                    return (s && s->passes >= before.passes + 20) || !probe->running();
                },
                10s))
                << "the reader stopped reading";
            ASSERT_TRUE(probe->running()) << "the reader died: " << probe->wait(0ms).describe();
        }
        // Checked before the size and the Ping, so a crash is reported with its outcome and log
        // instead of as a timeout.
        ASSERT_TRUE(daemon.running()) << "the daemon died: " << daemon.wait(0ms).describe() << "\n"
                                      << kxtest::readFile(daemonLog);
        // The ring must be whole again before the next round, or that cut would fall on a file
        // already short. It must also stay at its path, since this form of file_size throws when
        // nothing is there.
        EXPECT_TRUE(kxtest::waitFor([&] { return fs::file_size(ring) == ring::kRingSectionSize; }, 10s))
            << "the ring keeps its short size";
        ASSERT_TRUE(kxtest::waitFor([&] { return kxtest::pingDaemon(socket, 1s); }, 10s))
            << "the daemon does not answer: " << (daemon.running() ? "running" : daemon.wait(0ms).describe());
        if (row.capture) {
            // Asked once, without waiting: by the time Ping is answered the capture must still be
            // running.
            EXPECT_TRUE(capturing()) << "the capture ended";
        }
        if (probe && row.capture) {
            EXPECT_TRUE(kxtest::waitFor([&] { return hearsAudioAfter(before); }, 10s))
                << "the reader hears nothing any more";
        }
    }

    std::string readerOutcome;
    if (probe) {
        kxtest::writeFile(stop, "");
        const auto o = probe->wait(20s);
        EXPECT_EQ(o.describe(), "exit 0");
        // Read after the probe has ended, so these are its final counters.
        const auto s = readStatus(status).value_or(ProbeStatus{});
        kxtest::printRow(row.reader == Reader::Plugin ? "plug-in reader" : "level monitor", row.name,
                         o.describe(), o.seconds, o.peakKiB,
                         "read " + std::to_string(s.passes) + " passes, " + std::to_string(s.bytes) +
                             " bytes, last peak " + std::to_string(s.peak) + "/1000");
    }
    if (client)
        client->close();
    // Taken while the daemon still runs; the row prints the larger of this and the peak reported
    // at exit.
    const long daemonPeak = daemon.peakKiBNow();
    daemon.signal(SIGTERM);
    const auto o = daemon.wait(20s);
    EXPECT_EQ(o.describe(), "exit 0");
    const std::string log = kxtest::readFile(daemonLog);
    const int restored = countLines(log, "was truncated; restored its size and header");
    EXPECT_GE(restored, 1) << log;
    // A cut has to be handled without a single error line, even when it is repeated.
    EXPECT_EQ(countLines(log, "[error]"), 0) << log;
    kxtest::printRow("daemon", row.name, o.describe(), o.seconds, std::max(o.peakKiB, daemonPeak),
                     std::to_string(restored) + "x \"was truncated; restored its size and header\"");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRing, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<RingRow>& p) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique, so new rows have to keep to that.
                             return std::string(p.param.name);
                         });
