/*
 * Runs the programs of an audio session as child processes in one folder and takes them down
 * again. start() launches them in a fixed order through startProcess(), which forks, sends the
 * output to a log file and waits for the program's socket where it has one. Forked children are
 * recorded in processes_, which stop() walks backwards, so a start that fails halfway is undone by
 * the same code as an ordinary stop.
 */
#include "tests/support/PipeWireSession.h"

#include "tests/support/TestSupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char** environ;

namespace kxtest {

namespace {

constexpr auto kComeUpTimeout = std::chrono::milliseconds(20000);

// The session's configuration, carried in tests/support/pipewire.
std::filesystem::path configDir() {
    return KX_TEST_PIPEWIRE_CONFIG_DIR;
}

// The environment with `overrides` set and the variables that point a client at some other session
// left out.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    static const char* const kForeign[] = {"PIPEWIRE_REMOTE", "PIPEWIRE_CONFIG_DIR",
                                           "PULSE_SERVER",    "PULSE_CLIENTCONFIG",
                                           "PULSE_COOKIE",    "WIREPLUMBER_DATA_DIR"};
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // An overridden name is left out here and added once below; were both entries kept, a
        // lookup could find the inherited one first.
        bool skip = overrides.count(name) > 0;
        for (const char* foreign : kForeign) {
            skip = skip || name == foreign;
        }
        if (!skip) {
            out.push_back(entry);
        }
    }
    for (const auto& [k, v] : overrides) {
        out.push_back(k + "=" + v);
    }
    return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged until exec has used them.
std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

bool childExited(int pid) {
    int status = 0;
    // Success also reaps the child, so it is reported once: a later call for the same pid gets an
    // error from waitpid and returns false.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

PipeWireSession::PipeWireSession(std::filesystem::path dir) : dir_(std::move(dir)) {}

PipeWireSession::~PipeWireSession() {
    stop();
}

std::map<std::string, std::string> PipeWireSession::environment() const {
    return {{"HOME", dir_.string()},
            {"XDG_RUNTIME_DIR", dir_.string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"PIPEWIRE_RUNTIME_DIR", dir_.string()},
            {"PULSE_RUNTIME_PATH", dir_.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()}};
}

bool PipeWireSession::start() {
    if (running()) {
        return true;
    }
    for (const char* sub : {"config", "state", "data"}) {
        std::filesystem::create_directories(dir_ / sub);
    }
    // The chain stops at the first program that fails, and stop() then ends those already started.
    if (startBus() && startDaemon() && startSessionManager() && startPulseServer()) {
        return true;
    }
    stop();
    return false;
}

bool PipeWireSession::startBus() {
    // With --nofork the bus stays in the process we forked, so the recorded pid is the one to
    // signal.
    return startProcess("dbus-daemon",
                        {"dbus-daemon", "--config-file=" + (configDir() / "dbus-session.conf").string(),
                         "--address=unix:path=" + (dir_ / "bus").string(), "--nofork", "--nopidfile"},
                        {}, "bus");
}

bool PipeWireSession::startDaemon() {
    return startProcess("pipewire", {"pipewire", "-c", (configDir() / "pipewire.conf").string()}, {},
                        "pipewire-0");
}

bool PipeWireSession::startSessionManager() {
    // WirePlumber has no socket: it is ready once it has made the null sink the default, which
    // PulseServer waits for.
    return startProcess("wireplumber", {"wireplumber"},
                        {{"WIREPLUMBER_CONFIG_DIR", (configDir() / "wireplumber").string()}}, "");
}

bool PipeWireSession::startPulseServer() {
    // The program is `pipewire` with another configuration; "pipewire-pulse" only names the log
    // file and the entry pulsePid() looks for.
    return startProcess("pipewire-pulse", {"pipewire", "-c", (configDir() / "pipewire-pulse.conf").string()},
                        {}, "pulse-native");
}

bool PipeWireSession::startProcess(const std::string& name, const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& extraEnv,
                                   const std::string& socket) {
    auto overrides = environment();
    // insert() keeps keys that are already there, so extraEnv can add variables but not replace
    // the session's own.
    overrides.insert(extraEnv.begin(), extraEnv.end());
    // All strings and pointer arrays are built before the fork. Another thread may hold the heap
    // lock at that moment, and an allocation in the child could then hang.
    auto envStrings = environmentWith(overrides);
    auto argvStrings = argv;
    auto envp = nullTerminated(envStrings);
    auto args = nullTerminated(argvStrings);
    const std::string logPath = (dir_ / (name + ".log")).string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec. A test killed at its timeout takes the session
        // down with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid shows this and the child quits.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) {
            ::_exit(127);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // Recorded before the wait, so that stop() also ends a program that runs but never answers.
    processes_.push_back({name, pid});
    if (socket.empty()) {
        return true;
    }
    const auto path = dir_ / socket;
    bool gone = false;
    const bool up = waitFor(
        [&] {
            gone = childExited(pid);
            // An exit ends the wait as well, so a program that dies at once does not use up the 20
            // s. `gone` then tells this from a socket that answers.
            return gone || unixSocketAnswers(path);
        },
        kComeUpTimeout);
    if (gone) {
        // stop() skips entries without a positive pid. The kernel may give a reaped number to
        // another process, which must not get our signal.
        processes_.back().pid = -1; // reaped
    }
    return up && !gone;
}

void PipeWireSession::stop() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        if (it->pid <= 0) {
            continue;
        }
        ::kill(it->pid, SIGTERM);
        const int pid = it->pid;
        // childExited() reaps the child when it succeeds, so the blocking waitpid is needed only
        // after SIGKILL.
        if (!waitFor([&] { return childExited(pid); }, std::chrono::milliseconds(5000))) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    processes_.clear();
}

int PipeWireSession::pulsePid() const {
    for (const auto& p : processes_) {
        if (p.name == "pipewire-pulse") {
            // This is also -1 when the process was reaped during its start.
            return p.pid;
        }
    }
    return -1;
}

std::vector<int> PipeWireSession::audioPids() const {
    std::vector<int> out;
    for (const auto& p : processes_) {
        if (p.name != "dbus-daemon" && p.pid > 0) {
            out.push_back(p.pid);
        }
    }
    return out;
}

std::string PipeWireSession::log() const {
    std::string out;
    for (const char* name : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"}) {
        out += std::string("--- ") + name + ":\n" + readFile(dir_ / (std::string(name) + ".log"));
    }
    return out;
}

} // namespace kxtest
