// scripts/setup never replaces the machine's sound server: what it asks apt for, on a machine whose
// installed packages a fake dpkg-query reports and whose apt-get only writes down what it was asked.

#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace kxtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every package is installed except those in FAKE_MISSING.
constexpr const char* kFakeDpkgQuery = R"sh(#!/bin/sh
for last; do :; done
for p in $FAKE_MISSING; do [ "$p" = "$last" ] && exit 1; done
printf 'install ok installed'
)sh";

// Writes each call down; a simulated install plans what it was given, and removes FAKE_REMOVES.
constexpr const char* kFakeAptGet = R"sh(#!/bin/sh
echo "$*" >>"$FAKE_APT_LOG"
[ "$1" = install ] && [ "$2" = -s ] || exit 0
for p in $FAKE_REMOVES; do echo "Remv $p [1.0]"; done
shift 2
for a in "$@"; do
  if [ "${a#-}" = "$a" ]; then echo "Inst $a (1.0 Debian:12)"; fi
done
)sh";

constexpr const char* kFakeSudo = "#!/bin/sh\nexec \"$@\"\n";

const char* const kSoundServers = "pulseaudio pipewire pipewire-bin wireplumber libpipewire-0.3-modules "
                                  "libspa-0.2-modules pipewire-pulse pipewire-alsa";

struct SetupRun {
    int code = -1;
    std::string out;
    std::string installed; // the arguments of the real (not simulated) apt-get install
};

class SetupScript : public ::testing::Test {
protected:
    SetupScript() {
        const auto bin = dir_.path() / "bin";
        std::filesystem::create_directories(bin);
        for (const auto& [name, text] : {std::pair{"dpkg-query", kFakeDpkgQuery},
                                         std::pair{"apt-get", kFakeAptGet}, std::pair{"sudo", kFakeSudo}}) {
            writeFile(bin / name, text);
            std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
        }
        const char* path = std::getenv("PATH");
        env_.push_back(
            std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")));
        env_.push_back(std::make_unique<ScopedEnv>("FAKE_APT_LOG", (dir_.path() / "apt.log").string()));
    }

    SetupRun run(const std::string& missing, const std::string& removes = "") {
        ScopedEnv m("FAKE_MISSING", missing);
        ScopedEnv r("FAKE_REMOVES", removes);
        std::filesystem::remove(dir_.path() / "apt.log");
        // The script only forks a few dozen small programs; the long limit is for a machine far busier
        // than it has cores, where a hung script still ends the row.
        const auto result = runCommand("bash", {"-c", std::string(KX_SOURCE_DIR) + "/scripts/setup 2>&1"},
                                       std::chrono::minutes(2));
        SetupRun out{result.code, result.out, {}};
        std::istringstream calls(readFile(dir_.path() / "apt.log"));
        for (std::string line; std::getline(calls, line);) {
            if (line.rfind("install -y", 0) == 0) {
                out.installed = " " + line + " ";
            }
        }
        return out;
    }

private:
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SetupScript, AFreshMachineGetsWhatBothPrivateServersNeedButNeverPipeWiresTakeOver) {
    const auto r = run(kSoundServers);
    ASSERT_EQ(r.code, 0) << r.out;
    for (const char* p : {" pulseaudio ", " pipewire ", " pipewire-bin ", " wireplumber ",
                          " libpipewire-0.3-modules ", " libspa-0.2-modules "}) {
        EXPECT_THAT(r.installed, HasSubstr(p)) << r.out;
    }
    EXPECT_THAT(r.installed, Not(HasSubstr("pipewire-pulse")));
    EXPECT_THAT(r.installed, Not(HasSubstr("pipewire-alsa")));
}

// Machines that already run a sound server: it stays (pulseaudio never comes where PipeWire's
// PulseAudio server is installed), and what is missing of the PipeWire session comes.
TEST_F(SetupScript, KeepsTheMachinesSoundServer) {
    struct Row {
        const char* machine;
        std::string missing;
    };
    const Row rows[] = {
        {"PipeWire desktop with its PulseAudio server",
         "pulseaudio wireplumber libspa-0.2-modules pipewire-alsa"},
        {"PipeWire's PulseAudio server only", "pulseaudio pipewire wireplumber pipewire-alsa"},
        {"PulseAudio desktop",
         "pipewire pipewire-bin wireplumber libpipewire-0.3-modules pipewire-pulse pipewire-alsa"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.machine);
        const auto r = run(row.missing);
        ASSERT_EQ(r.code, 0) << r.out;
        ASSERT_FALSE(r.installed.empty()) << r.out;
        EXPECT_THAT(r.installed, Not(HasSubstr(" pulseaudio ")));
        EXPECT_THAT(r.installed, Not(HasSubstr("pipewire-pulse")));
        EXPECT_THAT(r.installed, HasSubstr(" wireplumber "));
    }
    EXPECT_THAT(run("pulseaudio").out, HasSubstr("pulseaudio is left out")); // pipewire-pulse installed
}

TEST_F(SetupScript, InstallsNothingWhenAptWouldRemoveAPackage) {
    const auto r = run(kSoundServers, "pipewire-pulse pipewire-alsa");
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("would remove pipewire-pulse pipewire-alsa"));
    EXPECT_EQ(r.installed, "");
}

TEST_F(SetupScript, SaysSoWhenEverythingIsThere) {
    const auto r = run("pipewire-pulse pipewire-alsa");
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("packages present"));
    EXPECT_EQ(r.installed, "");
}

} // namespace
} // namespace kxtest
