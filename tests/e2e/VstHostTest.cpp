// The built instrument bundle in kestrelux-host, a process of its own as a DAW would run it:
//  - live to track at every rate a host sets, integer or not, against a real daemon (simulated
//    engine, 440 Hz at half scale): the tone at its level and pitch each time;
//  - a data folder where another program left something hostile at the name of a file the
//    plug-in reads (a FIFO, a link to /dev/zero, a link loop, a 100 MB file, a folder, an unreadable
//    file): loading, rendering and unloading each end within 3 s, with memory no larger than
//    beside a clean folder;
//  - a `.kestrelux-tmp` link planted by another user in a shared recordings folder: the start-up
//    purge deletes nothing of the plug-in user's (two real user ids, through setpriv);
//  - the host's terminal: nothing of the plug-in's log there unless asked, and a warning that
//    repeats is written once to the plug-in's own log.
// As root, the hostile folder runs as a throwaway user id, so that "unreadable" is unreadable.

#include "tests/e2e/HostRun.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kxtest;

namespace {

constexpr unsigned kVictimUid = 61001;
constexpr unsigned kAttackerUid = 61002;
constexpr unsigned kHostileFolderUid = 61003;

std::string bundle() {
    return std::string(KX_VST3_DIR) + "/Kestrelux Capture.vst3";
}

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        const auto eq = s.find('=');
        if (eq != std::string::npos) {
            env[s.substr(0, eq)] = s.substr(eq + 1);
        }
    }
    return env;
}

// A user of its own for one kestrelux-host run: folders under a fresh tree, owned by `uid` when
// one is given (the tree's root is opened to others so that the user can reach its home).
struct HostUser {
    explicit HostUser(std::optional<unsigned> id = std::nullopt) : uid(id) {
        home = root / "home";
        std::filesystem::create_directories(dataDir());
        std::filesystem::create_directories(home / "rt");
        std::filesystem::permissions(home / "rt", std::filesystem::perms::owner_all);
        std::filesystem::permissions(
            root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                             std::filesystem::perms::others_exec);
    }
    std::filesystem::path dataDir() const { return home / "local" / "Kestrelux"; }
    // Hands the tree to the user; call before planting what the user itself may not remove.
    void own() {
        if (uid) {
            chownTree(home, *uid);
        }
    }
    RunResult host(double rate, double seconds, double warmup, std::map<std::string, std::string> extra = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        RunOptions o;
        o.env = userEnvironment(home);
        for (auto& [k, v] : extra) {
            o.env[k] = v;
        }
        o.uid = uid;
        o.limit = limit;
        o.scratch = root.path();
        o.dataLimitBytes = 2ull << 30;
        char r[32];
        std::snprintf(r, sizeof r, "%.3f", rate);
        return runProgram({binPath("kestrelux-host"), bundle(), "--out", (home / "out.wav").string(),
                           "--rate", r, "--seconds", std::to_string(seconds), "--warmup",
                           std::to_string(warmup)},
                          o);
    }

    TempDir root;
    std::filesystem::path home;
    std::optional<unsigned> uid;
};

std::optional<unsigned> throwawayUser(unsigned uid) {
    return ::geteuid() == 0 ? std::optional<unsigned>(uid) : std::nullopt;
}

// Level and frequency of channel 0 from `from` seconds on: the level is the 99th percentile of the
// magnitude (a sine's is within 0.02 % of its peak), the frequency the rate over the median period
// between rising zero crossings. Both are what a wrong rate or gain moves, while a block the busy
// machine ran late (a few milliseconds of silence or a step) moves neither.
struct Tone {
    float peak = 0.0f;
    double hz = 0.0;
    double rate = 0.0;
};
std::optional<Tone> toneOf(const std::filesystem::path& file, double from) {
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> r(
        wav.createReaderFor(juce::File(juce::String(file.string())).createInputStream().release(), true));
    if (r == nullptr) {
        return std::nullopt;
    }
    const auto start = static_cast<int64_t>(from * r->sampleRate);
    const int n = static_cast<int>(r->lengthInSamples - start);
    if (n <= 0) {
        return std::nullopt;
    }
    juce::AudioBuffer<float> b(1, n);
    r->read(&b, 0, n, start, true, false);
    Tone t;
    t.rate = r->sampleRate;
    const float* d = b.getReadPointer(0);
    std::vector<float> magnitudes(d, d + n);
    for (float& m : magnitudes)
        m = std::fabs(m);
    const auto at99 = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() * 99 / 100);
    std::nth_element(magnitudes.begin(), at99, magnitudes.end());
    t.peak = *at99;
    double previous = -1;
    std::vector<double> periods;
    for (int i = 1; i < n; ++i) {
        if (d[i - 1] < 0.0f && d[i] >= 0.0f) {
            const double at = (i - 1) + d[i - 1] / (d[i - 1] - d[i]);
            if (previous >= 0)
                periods.push_back(at - previous);
            previous = at;
        }
    }
    if (!periods.empty()) {
        const auto mid = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
        std::nth_element(periods.begin(), mid, periods.end());
        t.hz = *mid > 0 ? r->sampleRate / *mid : 0.0;
    }
    return t;
}

} // namespace

// ---- Rates --------------------------------------------------------------------------------------

TEST(VstHost, LiveToTrackPlaysTheToneAtEveryRateAHostSets) {
    IsolatedUser user;
    writeFile(user.dataDir() / ".vst-capture-mode", "route");
    writeFile(user.dataDir() / ".vst-auto-output", "\n");
    ChildProcess daemon(binPath("KestreluxDaemon"), {}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(user.runtimeDir() / "com.kestrelux.ctl"); },
                        std::chrono::seconds(20)));
    TempDir scratch;
    for (double rate : {44100.0, 47952.048, 44144.1, 47999.5, 96000.0, 192000.0}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        RunOptions o;
        o.env = currentEnvironment();
        o.env["DISPLAY"] = kNoDisplay;
        o.scratch = scratch.path();
        char r[32];
        std::snprintf(r, sizeof r, "%.3f", rate);
        const auto out = scratch / "out.wav";
        const RunResult run = runProgram({binPath("kestrelux-host"), bundle(), "--out", out.string(),
                                          "--rate", r, "--seconds", "2", "--warmup", "2"},
                                         o);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const auto tone = toneOf(out, 1.0);
        ASSERT_TRUE(tone);
        EXPECT_NEAR(tone->rate, rate, 0.5);
        EXPECT_NEAR(tone->peak, 0.5f, 0.05f) << run.out;
        EXPECT_NEAR(tone->hz, 440.0, 3.0);
    }
    daemon.signal(SIGTERM);
    daemon.waitExit();
}

// ---- A hostile data folder ------------------------------------------------------------------------

namespace {

enum class Hostile { Fifo, LinkToDevZero, LinkLoop, HugeFile, Folder, Unreadable };
struct HostileRow {
    const char* what;
    Hostile kind;
};
const HostileRow kRows[] = {
    {"FIFO", Hostile::Fifo},
    {"link to /dev/zero", Hostile::LinkToDevZero},
    {"symbolic link loop", Hostile::LinkLoop},
    {"100 MB file", Hostile::HugeFile},
    {"folder", Hostile::Folder},
    {"unreadable file", Hostile::Unreadable},
};

void plant(const std::filesystem::path& at, Hostile kind) {
    std::filesystem::create_directories(at.parent_path());
    std::error_code ec;
    std::filesystem::remove_all(at, ec);
    switch (kind) {
    case Hostile::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    case Hostile::LinkToDevZero:
        std::filesystem::create_symlink("/dev/zero", at);
        break;
    case Hostile::LinkLoop:
        std::filesystem::create_symlink(at.filename(), at);
        break;
    case Hostile::HugeFile:
        writeFile(at, "route");
        std::filesystem::resize_file(at, 100u << 20);
        break;
    case Hostile::Folder:
        std::filesystem::create_directory(at);
        writeFile(at / "keep", "x");
        break;
    case Hostile::Unreadable:
        writeFile(at, "route");
        std::filesystem::permissions(at, std::filesystem::perms::none);
        break;
    }
}

// Every row at `relative` (a name in the data folder): load, render and unload each within 3 s
// more than beside a clean folder, and no more memory than beside a clean folder (64 MiB of slack).
// A busy machine slows both alike, but not always at the same moment: a row that seems slow is
// judged again against a clean run made right after it.
void hostileTable(const std::string& relative) {
    const auto uid = throwawayUser(kHostileFolderUid);
    auto prepare = [&](HostUser& u) {
        if (relative != ".vst-capture-mode") {
            writeFile(u.dataDir() / ".vst-capture-mode", "route");
        }
        if (relative != ".vst-auto-output") {
            writeFile(u.dataDir() / ".vst-auto-output", "\n");
        }
    };
    const auto cleanRun = [&]() -> std::optional<HostTimings> {
        HostUser clean(uid);
        prepare(clean);
        clean.own();
        const RunResult run = clean.host(48000.0, 0.5, 0.0);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        const auto t = hostTimings(run.out);
        EXPECT_TRUE(t) << run.out;
        return t;
    };
    const auto first = cleanRun();
    ASSERT_TRUE(first.has_value());
    const long baseline = first->maxRssKiB;
    const auto withinCleanTimes = [](const HostTimings& t, const HostTimings& clean) {
        return t.load < clean.load + 3.0 && t.render < clean.render + 3.0 && t.unload < clean.unload + 3.0;
    };
    for (const HostileRow& row : kRows) {
        SCOPED_TRACE(testing::Message() << relative << " as a " << row.what);
        HostUser u(uid);
        prepare(u);
        u.own();
        plant(u.dataDir() / relative, row.kind);
        u.own();
        const RunResult run = u.host(48000.0, 0.5, 0.0, {}, std::chrono::seconds(20));
        if (!run.exitCode.has_value()) {
            ADD_FAILURE() << "killed after " << run.seconds << " s: it hung\n" << run.out << run.err;
            continue;
        }
        EXPECT_EQ(*run.exitCode, 0) << run.out << run.err;
        const auto t = hostTimings(run.out);
        if (!t) {
            ADD_FAILURE() << "no timings\n" << run.out << run.err;
            continue;
        }
        HostTimings cleanTimes = *first;
        if (!withinCleanTimes(*t, cleanTimes)) {
            const auto again = cleanRun();
            ASSERT_TRUE(again.has_value());
            cleanTimes = *again;
        }
        EXPECT_LT(t->load, cleanTimes.load + 3.0) << "clean folder: " << cleanTimes.load << " s";
        EXPECT_LT(t->render, cleanTimes.render + 3.0) << "clean folder: " << cleanTimes.render << " s";
        EXPECT_LT(t->unload, cleanTimes.unload + 3.0) << "clean folder: " << cleanTimes.unload << " s";
        EXPECT_LT(t->maxRssKiB, baseline + 64 * 1024) << "baseline " << baseline << " KiB";
    }
}

} // namespace

TEST(VstHostHostileFolder, CaptureModeFile) {
    hostileTable(".vst-capture-mode");
}
TEST(VstHostHostileFolder, AutoOutputFlag) {
    hostileTable(".vst-auto-output");
}
TEST(VstHostHostileFolder, RecordingsFolderSetting) {
    hostileTable(".vst-recordings-dir");
}
TEST(VstHostHostileFolder, CaptureLease) {
    hostileTable(".vst-capture-lease");
}
TEST(VstHostHostileFolder, CaptureLeaseLock) {
    hostileTable(".vst-capture-lease.lock");
}
TEST(VstHostHostileFolder, SourceSelection) {
    hostileTable("source-selection");
}
TEST(VstHostHostileFolder, AnonymousId) {
    hostileTable("anonymous_user_id.txt");
}
TEST(VstHostHostileFolder, UsageEventSpool) {
    hostileTable("funnel-plugin.ndjson");
}
TEST(VstHostHostileFolder, RecordingsFolder) {
    hostileTable("Recordings");
}
TEST(VstHostHostileFolder, TakesBeingWritten) {
    hostileTable("Recordings/.kestrelux-tmp");
}
TEST(VstHostHostileFolder, CrashReportFolder) {
    hostileTable("Sentry");
}
TEST(VstHostHostileFolder, LogFolder) {
    hostileTable("Logs");
}

// ---- Two users --------------------------------------------------------------------------------------

// The plug-in's user records into a shared folder (mode 1777); another user plants `.kestrelux-tmp`
// and `tmp` there as links into a folder of the plug-in's user holding old takes. Loading the
// plug-in (its start-up purge) deletes none of them.
TEST(VstHost, ALinkPlantedByAnotherUserDeletesNothingOfThePluginsUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as two users needs root (setpriv to throwaway user ids)";
    }
    HostUser victim(kVictimUid);
    const auto shared = victim.root / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const auto takes = victim.home / "Victim Takes";
    std::filesystem::create_directories(takes);
    std::vector<std::filesystem::path> kept;
    for (const char* name :
         {"take-20200101-000000.wav", "take-20200101-000001.wav", "take-20200101-000001.wav.asd"}) {
        kept.push_back(takes / name);
        writeFile(kept.back(), "the user's take");
        const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}}; // 2020-01-01
        ASSERT_EQ(::utimensat(AT_FDCWD, kept.back().c_str(), old, 0), 0);
    }
    writeFile(victim.dataDir() / ".vst-recordings-dir", shared.string());
    writeFile(victim.dataDir() / ".vst-capture-mode", "record");
    victim.own();

    RunOptions attacker;
    attacker.uid = kAttackerUid;
    attacker.env = {{"PATH", "/usr/bin:/bin"}};
    attacker.scratch = victim.root.path();
    for (const char* name : {".kestrelux-tmp", "tmp"}) {
        const RunResult ln =
            runProgram({"/bin/ln", "-s", takes.string(), (shared / name).string()}, attacker);
        ASSERT_EQ(ln.exitCode, 0) << ln.err;
        struct stat st {};
        ASSERT_EQ(::lstat((shared / name).c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, kAttackerUid);
    }

    const RunResult run = victim.host(48000.0, 0.3, 0.0);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const auto& file : kept) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
}

// ---- The host's terminal ------------------------------------------------------------------------

// With no daemon, a few seconds of live to track: the host's standard error holds none of the
// plug-in's records (they are in its own log), and the connection warning that comes every pass is
// written there once. KESTRELUX_PLUGIN_STDERR=1 brings the records back to standard error.
TEST(VstHost, ThePluginLeavesTheHostsTerminalAloneAndWritesARepeatedWarningOnce) {
    const std::regex record(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)");
    {
        HostUser u;
        writeFile(u.dataDir() / ".vst-capture-mode", "route");
        const RunResult run = u.host(48000.0, 4.0, 0.0);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_FALSE(std::regex_search(run.err, record)) << run.err;
        std::string log;
        for (const auto& e : std::filesystem::directory_iterator(u.dataDir() / "Logs")) {
            const std::string name = e.path().filename().string();
            if (name.rfind("kestrelux-plugin-", 0) == 0 && name.find("-recent") == std::string::npos) {
                log = readFile(e.path());
            }
        }
        ASSERT_FALSE(log.empty());
        std::size_t warnings = 0;
        for (auto at = log.find("[warning] [NamedPipeClient.cpp"); at != std::string::npos;
             at = log.find("[warning] [NamedPipeClient.cpp", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, 1u) << log;
    }
    {
        HostUser u;
        writeFile(u.dataDir() / ".vst-capture-mode", "route");
        const RunResult run = u.host(48000.0, 0.5, 0.0, {{"KESTRELUX_PLUGIN_STDERR", "1"}});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(std::regex_search(run.err, record)) << run.err;
    }
}
