// Every installed program answers --help (its usage on standard output) and --version (one line)
// with exit 0, and starts nothing doing so: no process of its own is left behind, no file is
// written in the user's folders, and the display is never touched (the one set serves nothing, so
// a program that opened a window would fail). An unknown option keeps its error exit. The tray
// started without a display says so and exits 1, before it starts anything.

#include "base/os/ProgramOptions.h"

#include "core/ipc/Messages.h"
#include "tests/e2e/HostRun.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kxtest;
namespace fs = std::filesystem;

namespace {

struct Program {
    const char* name;
    // The exit of an unknown option; nullopt for the tray, whose command line may carry a link or a
    // desktop entry's arguments.
    std::optional<int> unknownOptionExit;
};

const Program kPrograms[] = {
    {"Kestrelux", std::nullopt},   {"KestreluxDaemon", 2},   {"KestreluxDriver", 2},
    {"KestreluxDriverInstall", 1}, {"kestrelux-capture", 2}, {"kestrelux-host", 2},
    {"kestrelux-registration", 2},
};

// One run in a user of its own: every per-user folder under `home`, the audio server and the
// display pointing nowhere, and a mark in the environment that every process it starts inherits.
class ProgramRun {
public:
    ProgramRun() {
        for (const char* keep : {"PATH", "LANG"}) {
            if (const char* v = std::getenv(keep)) {
                env_[keep] = v;
            }
        }
        const fs::path home = home_.path();
        env_["HOME"] = home.string();
        env_["KESTRELUX_RUNTIME_DIR"] = (home / "rt").string();
        env_["XDG_RUNTIME_DIR"] = (home / "rt").string();
        env_["XDG_CONFIG_HOME"] = (home / "config").string();
        env_["XDG_DATA_HOME"] = (home / "data").string();
        env_["XDG_STATE_HOME"] = (home / "state").string();
        env_["LOCALAPPDATA"] = (home / "local").string();
        env_["KESTRELUX_DEVSIM_ROOT"] = (home / "devices").string();
        env_["KESTRELUX_MACHINE_REGISTRY"] = (home / "registry").string();
        env_["PULSE_SERVER"] = "unix:" + (home / "no-pulse").string();
        env_["DISPLAY"] = kNoDisplay;
        env_["KX_PROGRAM_RUN_MARK"] = mark_;
    }
    ~ProgramRun() {
        for (int pid : marked()) {
            ::kill(pid, SIGKILL); // only processes that carry this run's mark: ours
        }
    }

    std::map<std::string, std::string>& env() { return env_; }

    RunResult run(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{binPath(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.env = env_;
        o.scratch = scratch_.path();
        o.limit = std::chrono::seconds(20);
        return runProgram(argv, o);
    }

    // The live processes that carry this run's mark.
    std::vector<int> marked() const {
        std::vector<int> pids;
        const std::string needle = "KX_PROGRAM_RUN_MARK=" + mark_;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string environ = readFile(entry.path() / "environ");
            for (std::size_t at = 0; at < environ.size();) {
                const std::size_t end = environ.find('\0', at);
                if (environ.compare(at, (end == std::string::npos ? environ.size() : end) - at, needle) ==
                    0) {
                    pids.push_back(std::stoi(name));
                    break;
                }
                if (end == std::string::npos) {
                    break;
                }
                at = end + 1;
            }
        }
        return pids;
    }

    // Every file and folder written under the user's home.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
            out.push_back(fs::relative(e.path(), home_.path()).string());
        }
        return out;
    }

private:
    TempDir home_;
    TempDir scratch_;
    std::string mark_ = std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    std::map<std::string, std::string> env_;
};

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace

TEST(ProgramOptions, EveryProgramAnswersHelpAndVersionAndStartsNothing) {
    EXPECT_EQ(std::string(kestrelux::os::projectVersion()), KX_PROJECT_VERSION);
    EXPECT_EQ(std::string(kestrelux::ipc::kVersionText), KX_PROJECT_VERSION)
        << "the version the daemon tells its clients is the one --version reports";
    std::printf("%-24s %-10s %-10s %-10s\n", "program", "--help", "--version", "unknown");
    for (const auto& p : kPrograms) {
        SCOPED_TRACE(p.name);
        ProgramRun run;
        const RunResult help = run.run(p.name, {"--help"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_EQ(firstLine(help.out).rfind(std::string("usage: ") + p.name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(run.run(p.name, {"-h"}).out, help.out);

        const RunResult version = run.run(p.name, {"--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out, std::string(p.name) + " " + KX_PROJECT_VERSION + "\n");
        EXPECT_EQ(version.err, "");

        EXPECT_EQ(run.marked(), std::vector<int>{}) << "a process was left running";
        EXPECT_EQ(run.written(), std::vector<std::string>{}) << "files were written";

        std::string unknown = "-";
        if (p.unknownOptionExit) {
            const RunResult bad = run.run(p.name, {"--no-such-option"});
            EXPECT_EQ(bad.exitCode, p.unknownOptionExit) << bad.out << bad.err;
            EXPECT_NE(bad.err, "") << "an unknown option is said on standard error";
            unknown = bad.exitCode ? "exit " + std::to_string(*bad.exitCode) : "killed";
        }
        auto shown = [](const RunResult& r) {
            return r.exitCode ? "exit " + std::to_string(*r.exitCode) : std::string("killed");
        };
        std::printf("%-24s %-10s %-10s %-10s\n", p.name, shown(help).c_str(), shown(version).c_str(),
                    unknown.c_str());
    }
}

TEST(ProgramOptions, TheTrayWithoutADisplaySaysSoAndStartsNothing) {
    struct Row {
        const char* what;
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        const char* said;
    };
    const Row rows[] = {
        {"no display at all", std::nullopt, std::nullopt, "no display"},
        {"a Wayland session without XWayland", std::nullopt, "wayland-0", "XWayland"},
        {"a display nobody serves", std::string(kNoDisplay), std::nullopt, "cannot open the display"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ProgramRun run;
        run.env().erase("DISPLAY");
        if (row.display) {
            run.env()["DISPLAY"] = *row.display;
        }
        if (row.wayland) {
            run.env()["WAYLAND_DISPLAY"] = *row.wayland;
        }
        const RunResult r = run.run("Kestrelux", {});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(run.marked(), std::vector<int>{}) << "no daemon, nothing left running";
        EXPECT_EQ(run.written(), std::vector<std::string>{}) << "nothing written";
    }
}
