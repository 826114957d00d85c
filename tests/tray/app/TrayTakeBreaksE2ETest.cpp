// A take outlives its capture's breaks, on the real tray program with the real daemon: a 12 s
// "--record-test" take of a counting player (every frame numbered, right the negative of left), on
// the simulated engine and on a private PulseAudio server, while the daemon is stopped for 5 s,
// killed and started again 2 s later, or the audio server is started again. Each take reaches its
// end with the missing stretch as silence of its length where it happened, the audio before and
// after it counts on frame by frame, and the end of the take says how much was missing and where
// (the log, the notice, the run's exit status).

#include "tests/tray/app/TrayProgramFixture.h"

#include <regex>
#include <thread>

using namespace kestrelux;
using namespace kxtest::trayprogram;
using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000.0;

// A take of the counting player read as runs that count up by exactly one, and the silence
// before each run.
struct Counts {
    struct Run {
        std::size_t from = 0, frames = 0;
        int64_t first = 0, last = 0;
    };
    std::vector<Run> runs;
    std::vector<std::size_t> silenceBefore; // one per run
    std::size_t trailingSilence = 0;
    std::string problem; // a frame that is neither silence nor a count (right not minus left)
};

Counts readCounts(const RawTake& t) {
    Counts c;
    std::size_t silent = 0;
    for (std::size_t i = 0; i < t.left.size(); ++i) {
        const int64_t l = t.left[i], r = t.right[i];
        if (l == 0 && r == 0) {
            ++silent;
            continue;
        }
        if (r != -l) {
            c.problem =
                "frame " + std::to_string(i) + ": left " + std::to_string(l) + ", right " + std::to_string(r);
            break;
        }
        if (silent == 0 && !c.runs.empty() && l == c.runs.back().last + 1) {
            c.runs.back().last = l;
            ++c.runs.back().frames;
            continue;
        }
        c.silenceBefore.push_back(silent);
        silent = 0;
        c.runs.push_back({i, 1, l, l});
    }
    c.trailingSilence = silent;
    return c;
}

std::string describe(const Counts& c) {
    std::string s;
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
        s += "[" + std::to_string(c.silenceBefore[k]) + " silent] " + std::to_string(c.runs[k].first) + ".." +
             std::to_string(c.runs[k].last) + " (" + std::to_string(c.runs[k].frames) + " frames) ";
    }
    return s + "[" + std::to_string(c.trailingSilence) + " silent at the end]";
}

enum class Fault { DaemonStopped, DaemonRestarted, ServerRestarted };

const char* faultName(Fault f) {
    switch (f) {
    case Fault::DaemonStopped:
        return "the daemon stopped for 5 s";
    case Fault::DaemonRestarted:
        return "the daemon killed and started again 2 s later";
    case Fault::ServerRestarted:
        return "the audio server started again";
    }
    return "";
}

class TrayTakeBreaks : public TrayProgramTest {
protected:
    // The simulated engine with its player counting, and the daemon on it.
    void startSimulatedDaemon() {
        daemon = std::make_unique<kxtest::ChildProcess>(kxtest::binPath("KestreluxDaemon"),
                                                        std::vector<std::string>{}, simEnv());
        ASSERT_TRUE(kxtest::waitFor(daemonAnswers, 60s));
    }
    std::map<std::string, std::string> simEnv() const {
        return simulated ? std::map<std::string, std::string>{{"KESTRELUX_AUDIO", "sim-counter"}}
                         : std::map<std::string, std::string>{};
    }
    std::unique_ptr<kxtest::ChildProcess> startDaemonAgain() {
        return std::make_unique<kxtest::ChildProcess>(kxtest::binPath("KestreluxDaemon"),
                                                      std::vector<std::string>{}, simEnv());
    }
    // Waits until the take's file holds `seconds` of audio.
    bool waitForTakeSeconds(const std::filesystem::path& folder, double seconds) {
        return kxtest::waitFor(
            [&] {
                const auto files = takesIn(folder);
                return files.size() == 1 &&
                       readRawTake(files[0]).dataBytes >= static_cast<uint32_t>(seconds * kRate * 8);
            },
            60s);
    }
    static void holdFor(std::chrono::milliseconds d) {
        // The fault lasts this long: the length is the row's, not a wait for something to happen.
        const auto until = std::chrono::steady_clock::now() + d;
        kxtest::waitFor([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
    }

    void applyFault(Fault f) {
        switch (f) {
        case Fault::DaemonStopped:
            daemon->signal(SIGSTOP);
            holdFor(5s);
            daemon->signal(SIGCONT);
            break;
        case Fault::DaemonRestarted:
            daemon->signal(SIGKILL);
            ASSERT_TRUE(daemon->waitExit(10s).has_value());
            holdFor(2s);
            daemon = startDaemonAgain();
            break;
        case Fault::ServerRestarted:
            player->signal(SIGKILL);
            player->waitExit(10s);
            pulse->stop();
            holdFor(2s);
            ASSERT_TRUE(pulse->start()) << pulse->log();
            player = std::make_unique<kxtest::ChildProcess>(
                kxtest::tonePlayerPath(),
                std::vector<std::string>{"--counter", "--underruns", playerUnderrunFile().string()});
            break;
        }
    }

    // One row: a 12 s take, the fault at its 4 s mark, and what the take and the tray say after.
    void takeThrough(Fault fault) {
        SCOPED_TRACE(std::string(faultName(fault)) + (simulated ? " (simulated engine)" : " (PulseAudio)"));
        const auto folder = out / "takes";
        const std::size_t logBefore = trayLog().size();
        const auto said = [&](const std::string& text) {
            return trayLog().find(text, logBefore) != std::string::npos;
        };
        auto t = tray({"--record-test=12," + (folder / "x.wav").string()}, simEnv());
        ASSERT_TRUE(waitForTakeSeconds(folder, 4.0)) << "the take never reached 4 s";
        applyFault(fault);
        if (HasFatalFailure())
            return;
        const auto code = t->waitExit(120s);
        ASSERT_TRUE(code.has_value()) << "the tray did not end its run";
        EXPECT_EQ(*code, 1) << "a take with a stretch missing is not a whole take";
        EXPECT_TRUE(said("--record-test: failed: the take is missing"));
        EXPECT_TRUE(said("Tray: the take has gaps: Kestrelux could not capture")) << "the person is told";
        EXPECT_FALSE(said("take complete, no audio skipped"));

        const auto files = takesIn(folder);
        ASSERT_EQ(files.size(), 1u);
        const auto take = readRawTake(files[0]);
        ASSERT_TRUE(take.riff);
        ASSERT_EQ(take.bits, 32);
        const Counts c = readCounts(take);
        SCOPED_TRACE(describe(c));
        ASSERT_EQ(c.problem, "");
        // The take went on to its end: the file's time is the take's (12 s from the press), with the
        // stretch the capture missed in it.
        const double seconds = static_cast<double>(take.left.size()) / kRate;
        EXPECT_GT(seconds, 11.4);
        EXPECT_LT(seconds, 12.8);
        ASSERT_GE(c.runs.size(), 2u) << "audio before and after the break";
        // Sample-exact on both sides of the break: every run counts on by exactly one (checked while
        // reading); the one before the break ends at the 4 s mark or later, one after it goes on to
        // the end of the take.
        EXPECT_GE(static_cast<double>(c.runs.front().from + c.runs.front().frames) / kRate, 3.9);
        EXPECT_GT(c.runs.back().frames, static_cast<std::size_t>(kRate)) << "the audio after the break";
        EXPECT_LT(static_cast<double>(c.trailingSilence) / kRate, 0.5);

        // The end of the take says how much is missing and where (the log, to a tenth of a ms).
        std::smatch m;
        const std::string log = trayLog().substr(logBefore);
        ASSERT_TRUE(std::regex_search(
            log, m, std::regex(R"(take is missing ([0-9.]+) ms of audio, silent in the file: ([^\n]*))")))
            << "no gap report";
        const double reportedMs = std::stod(m[1].str());
        const std::string where = m[2].str();
        EXPECT_NE(where.find(" at 0:0"), std::string::npos) << where;

        // The break's silence, between the runs.
        std::size_t interiorSilence = 0;
        for (std::size_t k = 1; k < c.runs.size(); ++k)
            interiorSilence += c.silenceBefore[k];
        if (fault != Fault::ServerRestarted) {
            // Only the tray writes silence here (the player never plays a zero): the file holds exactly
            // the silence the tray reported.
            EXPECT_NEAR(static_cast<double>(interiorSilence), reportedMs * kRate / 1000.0, 10.0);
        } else {
            EXPECT_GE(static_cast<double>(interiorSilence) + 10.0, reportedMs * kRate / 1000.0);
        }
        if (fault == Fault::DaemonStopped) {
            EXPECT_NEAR(reportedMs, 5000.0, 600.0);
        }
        // The player's count goes on with the clock (the same player, the same count): the audio after
        // each silence lies where the clock puts it, within 100 ms.
        const bool sameCount =
            fault == Fault::DaemonStopped || (fault == Fault::DaemonRestarted && !simulated);
        if (sameCount) {
            for (std::size_t k = 1; k < c.runs.size(); ++k) {
                const int64_t jump = c.runs[k].first - c.runs[k - 1].last - 1;
                SCOPED_TRACE(k);
                EXPECT_NEAR(static_cast<double>(jump), static_cast<double>(c.silenceBefore[k]), 0.1 * kRate);
            }
        }
    }

    bool simulated = false;
};

} // namespace

TEST_F(TrayTakeBreaks, OnTheSimulatedEngineATakeOutlivesTheDaemonStoppedOrStartedAgain) {
    simulated = true;
    for (const Fault f : {Fault::DaemonStopped, Fault::DaemonRestarted}) {
        startSimulatedDaemon();
        takeThrough(f);
        daemon->signal(SIGTERM);
        daemon->waitExit(30s);
        if (HasFatalFailure())
            return;
        std::filesystem::remove_all(out / "takes");
    }
}

TEST_F(TrayTakeBreaks, OnPulseAudioATakeOutlivesTheDaemonStoppedOrStartedAgainAndTheServerStartedAgain) {
    for (const Fault f : {Fault::DaemonStopped, Fault::DaemonRestarted, Fault::ServerRestarted}) {
        startCountingDaemon();
        takeThrough(f);
        daemon->signal(SIGTERM);
        daemon->waitExit(30s);
        if (HasFatalFailure())
            return;
        std::filesystem::remove_all(out / "takes");
        // Each row its own server (the last one's environment is undone before the next is made).
        player.reset();
        daemon.reset();
        pulse.reset();
    }
}
