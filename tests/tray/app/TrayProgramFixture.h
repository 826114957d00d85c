#pragma once
// The real tray program (build/bin/Kestrelux) driven from a test: an isolated user on a private X
// server, no session bus, the tray's log, its settings written before it starts, its takes, and a
// private PulseAudio server with a counting player and the real daemon for tests that look at what
// a take holds frame by frame. Whatever a test starts ends with it.

#include "base/os/RuntimeDir.h"
#include "core/identity/DataFolder.h"
#include "core/identity/NamedObjects.h"
#include "tests/support/GuiSupport.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tray/app/TraySettings.h"

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kxtest::trayprogram {

using namespace std::chrono_literals;

// A take as its bytes say: the header's fields, the file's size and the samples as integers (16 and
// 24 bit) or as the counting player's frame numbers (32-bit float).
struct RawTake {
    bool riff = false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, dataBytes = 0;
    uint64_t fileBytes = 0;
    std::vector<int64_t> left, right; // of the frames the header describes
};

inline RawTake readRawTake(const std::filesystem::path& file) {
    RawTake t;
    const std::string s = readFile(file);
    t.fileBytes = s.size();
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0 ||
        s.compare(36, 4, "data") != 0) {
        return t;
    }
    t.riff = true;
    auto u16 = [&](std::size_t o) { return static_cast<uint16_t>(uint8_t(s[o]) | uint8_t(s[o + 1]) << 8); };
    auto u32 = [&](std::size_t o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
    t.format = u16(20);
    t.channels = u16(22);
    t.rate = u32(24);
    t.bits = u16(34);
    t.dataBytes = u32(40);
    if (t.channels != 2 || (t.bits != 16 && t.bits != 24 && t.bits != 32))
        return t;
    const std::size_t bytes = t.bits / 8;
    const std::size_t end = 44 + std::min<uint64_t>(t.dataBytes, s.size() - 44) / (2 * bytes) * (2 * bytes);
    for (std::size_t at = 44; at < end; at += 2 * bytes) {
        for (int c = 0; c < 2; ++c) {
            const char* p = s.data() + at + c * bytes;
            int64_t v = 0;
            if (t.bits == 32) {
                float f = 0;
                std::memcpy(&f, p, 4);
                // The counting player's frame number n: (1 + n) / 2^24 (negated on the right).
                v = std::llround(static_cast<double>(f) * 16777216.0);
            } else if (t.bits == 24) {
                int32_t x = uint8_t(p[0]) | uint8_t(p[1]) << 8 | uint8_t(p[2]) << 16;
                if (x & 0x800000)
                    x -= 0x1000000;
                v = x;
            } else {
                v = static_cast<int16_t>(uint8_t(p[0]) | uint8_t(p[1]) << 8);
            }
            (c == 0 ? t.left : t.right).push_back(v);
        }
    }
    return t;
}

// What is wrong with a take of the counting player (empty when nothing): after the silence before
// the capture started, right is always minus left (never crossed), and left counts up frame by frame
// (32-bit: by exactly one; 16 and 24 bit, which hold the count divided down: by 0 or 1). `frames`
// receives the counted frames.
inline std::string counterProblem(const RawTake& t, std::size_t* frames = nullptr, int allowedGaps = 0) {
    std::size_t first = 0;
    while (first < t.left.size() && t.left[first] == 0 && t.right[first] == 0)
        ++first;
    if (frames)
        *frames = t.left.size() - first;
    if (first == t.left.size())
        return "no counted frame";
    const auto follows = [&](int64_t before, int64_t after) {
        const int64_t step = after - before;
        const bool wrapped =
            step < -(int64_t{1} << (t.bits == 16 ? 14 : 22)); // the player's count starts over
        return wrapped || (t.bits == 32 ? step == 1 : (step == 0 || step == 1));
    };
    int gaps = 0;
    for (std::size_t i = first; i < t.left.size(); ++i) {
        if (t.right[i] != -t.left[i]) {
            return "frame " + std::to_string(i) + ": left " + std::to_string(t.left[i]) + ", right " +
                   std::to_string(t.right[i]);
        }
        if (i == first || follows(t.left[i - 1], t.left[i]))
            continue;
        if (t.left[i] == 0) {
            // Silence, then a later number: the server ran out of the player's audio, played nothing
            // meanwhile and drops what the player wrote for the time gone, for every recorder alike.
            // Allowed as often as the player says it ran dry; a repeat or a step back never is.
            std::size_t j = i;
            while (j < t.left.size() && t.left[j] == 0 && t.right[j] == 0)
                ++j;
            const bool later =
                j == t.left.size() || t.left[j] > t.left[i - 1] || follows(t.left[i - 1], t.left[j]);
            if (later && ++gaps <= allowedGaps) {
                if (j == t.left.size())
                    break;
                if (t.right[j] != -t.left[j])
                    continue; // judged as the loop reaches it
                i = j;
                continue;
            }
        }
        return "frame " + std::to_string(i) + ": " + std::to_string(t.left[i - 1]) + " then " +
               std::to_string(t.left[i]) +
               (allowedGaps > 0 ? " (the player ran dry " + std::to_string(allowedGaps) + " time(s))" : "");
    }
    return {};
}

class TrayProgramTest : public kxtest::ScreenTest<> {
protected:
    TrayProgramTest() : ScreenTest(1280, 900, false) {}
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(home);
    }
    void TearDown() override {
        for (int pid : programsOf(user.runtimeDir()))
            ::kill(pid, SIGKILL);
        if (HasFailure()) {
            const auto text = trayLog();
            std::printf("--- tray log (%zu bytes) ---\n%s\n", text.size(),
                        text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
        }
    }

    std::string trayLog() const {
        return readFile(kestrelux::identity::logDirectory() / "kestrelux-tray.log");
    }
    int loggedCount(const std::string& text) const {
        const auto log = trayLog();
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++n;
        return n;
    }
    bool logged(const std::string& text) const { return loggedCount(text) > 0; }

    static std::filesystem::path daemonObject(const char* name) {
        return kestrelux::identity::namedObjectPath(
            kestrelux::os::runtimeDirectoryPath(kestrelux::os::processEnv()), name);
    }
    static bool daemonAnswers() {
        return std::filesystem::exists(daemonObject(kestrelux::identity::kDaemonQuitName)) &&
               std::filesystem::exists(daemonObject(kestrelux::identity::kControlSocketName));
    }

    std::unique_ptr<ChildProcess> tray(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env = {}) {
        return std::make_unique<ChildProcess>(binPath("Kestrelux"), args, env);
    }

    // The settings file as the tray will find it (the welcome window already answered).
    void writeSettings(std::vector<std::pair<const char*, juce::String>> values) {
        JuceMessageLoop loop;
        values.push_back({"audioPermissionGranted", "1"});
        auto f = kestrelux::tray::openSettingsFile(kestrelux::tray::settingsFilePath());
        for (const auto& [k, v] : values)
            f->setValue(k, v);
        ASSERT_TRUE(f->saveIfNeeded());
    }

    static std::vector<std::filesystem::path> takesIn(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            const auto n = e.path().filename().string();
            if (n.rfind("recording_", 0) == 0 && e.path().extension() == ".wav")
                found.push_back(e.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // A private PulseAudio server with the counting player, and the daemon capturing from it.
    void startCountingDaemon() {
        pulse = std::make_unique<PulseServer>();
        ASSERT_TRUE(pulse->ok()) << pulse->log();
        player = std::make_unique<ChildProcess>(
            tonePlayerPath(),
            std::vector<std::string>{"--counter", "--underruns", playerUnderrunFile().string()});
        ASSERT_TRUE(waitFor(
            [&] {
                return pulse->pactl({"list", "sink-inputs"}).out.find("application.process.id") !=
                       std::string::npos;
            },
            15s));
        daemon = std::make_unique<ChildProcess>(binPath("KestreluxDaemon"));
        ASSERT_TRUE(waitFor(daemonAnswers, 60s));
    }

    // How often the server ran out of the counting player's audio so far (a starved player on a
    // busy machine): the silence it left in a take is the server's, not a loss of ours.
    std::filesystem::path playerUnderrunFile() const { return user.root() / "player-underruns"; }
    int playerRanDry() const { return playerUnderruns(playerUnderrunFile()); }

    IsolatedUser user;
    std::filesystem::path home = user.root() / "home";
    ScopedEnv homeEnv{"HOME", home.string()};
    // No session bus: notices are dropped, nothing reaches the desktop of whoever runs the tests.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelux-test-bus"};
    TempDir out;
    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<ChildProcess> player;
    std::unique_ptr<ChildProcess> daemon;
};

} // namespace kxtest::trayprogram
