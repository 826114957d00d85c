/*
 * Gives a test an audio server of its own, either PulseAudio run directly or a PipeWireSession,
 * and controls it through pactl. The constructor points the test's environment at a socket in a
 * temporary folder and starts the server with a null sink; both kinds listen at the same socket
 * path, so callers use them alike. Where PipeWire is asked for a sine source, a pipe source fed by
 * a thread of this process takes its place. stop() ends those threads first and then the server.
 */
#include "tests/support/PulseServer.h"

#include "tests/support/PipeWireSession.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern "C" char** environ;

namespace kxtest {

namespace {

std::vector<std::string> currentEnvironment(const std::map<std::string, std::string>& overrides) {
    // Reads environ at the moment of the call, so variables the test has set by then are passed on
    // too.
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) {
            continue;
        }
        out.push_back(entry);
    }
    for (const auto& [k, v] : overrides) {
        out.push_back(k + "=" + v);
    }
    return out;
}

// As the result points into `strings`, that vector must not change or go away before the spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
    // Only standard output is captured; standard error goes where the test's own goes. If the pipe
    // or the spawn fails, the result is returned as it was constructed.
    CommandResult result;
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
    // its standard output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    auto argv = pointers(argvStrings);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // Our own write end is closed straight after the spawn. While it stayed open, the read below
    // would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        // Worked out anew each round, so a command that keeps printing does not extend its time. A
        // rest below one millisecond counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            // A poll that timed out or was interrupted goes back to the deadline check, which
            // decides whether to kill.
            continue;
        }
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // Zero is the end of the output: no process holds the write end any more.
        if (n <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A command ended by a signal, our SIGKILL at the deadline included, gives -1.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Trimmed so that callers can compare a one-line answer directly, as loadSinkAsDefault() does
    // with the sink's name.
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == ' ')) {
        result.out.pop_back();
    }
    return result;
}

int playerUnderruns(const std::filesystem::path& file) {
    std::ifstream in(file);
    int n = 0;
    // A missing file, or one that does not start with a number, counts as 0.
    return (in >> n) ? n : 0;
}

std::string tonePlayerPath() {
#ifdef KX_TEST_TOOLS_DIR
    return std::string(KX_TEST_TOOLS_DIR) + "/kx-tone-player";
#else
    return "kx-tone-player";
#endif
}

std::string tonePlayerCopy(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    const auto target = dir / name;
    std::filesystem::copy_file(tonePlayerPath(), target, std::filesystem::copy_options::overwrite_existing);
    // Replaces the copied mode with 0700, so the copy can be run and later overwritten by its
    // owner.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target.string();
}

// Writes a sine (amplitude 0.5, one channel, float) into a pipe source's FIFO, what PulseAudio's
// module-sine-source plays; the full pipe paces it to the rate the server reads at.
class PulseServer::SineWriter {
public:
    // A non-blocking open for writing fails while nobody has the FIFO open for reading, so the
    // server's pipe source must be loaded first; otherwise ok() is false.
    SineWriter(const std::filesystem::path& fifo, double frequency, uint32_t rate)
        : fd_(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0) {
            thread_ = std::thread([this, frequency, rate] { run(frequency, rate); });
        }
    }
    ~SineWriter() {
        // The thread looks at the flag at least every 50 ms while the pipe is full. The descriptor
        // is closed after the join, since the thread still uses it.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SineWriter(const SineWriter&) = delete;
    SineWriter& operator=(const SineWriter&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    void run(double frequency, uint32_t rate) {
        // PIPE_BUF bytes: a write to the pipe is whole or not at all.
        float block[1024];
        // Counts the frames written so far and keeps the phase running across blocks. At 440 Hz
        // and 44100 Hz a block of 1024 frames holds about 10.2 periods, so starting each block
        // from zero would click.
        uint64_t frame = 0;
        while (!stop_) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            if (p.revents & (POLLERR | POLLHUP)) {
                return; // the source is gone
            }
            for (size_t i = 0; i < std::size(block); ++i) {
                block[i] = static_cast<float>(
                    0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(frame + i) / rate));
            }
            const ssize_t n = ::write(fd_, block, sizeof block);
            // The count moves on only after a whole block. On EAGAIN or EINTR the next round
            // computes the same samples again, and none are skipped.
            if (n == static_cast<ssize_t>(sizeof block)) {
                frame += std::size(block);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

namespace {

// A module's arguments, split at the spaces outside quotes.
std::vector<std::string> moduleArguments(const std::string& args) {
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    for (const char c : args) {
        if (quote) {
            // Only the quote that opened a section closes it, and the quotes stay in the text.
            // Thus rate=48000 source_properties='device.description="My mic"' gives two arguments,
            // the second with its space and both kinds of quotes intact.
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ' ') {
            // Nothing is stored for a run of several spaces, so no argument is empty.
            if (!current.empty()) {
                out.push_back(current);
            }
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

} // namespace

PulseServer::PulseServer() : PulseServer(Options{}) {}

PulseServer::PulseServer(Options options) : options_(std::move(options)), kind_(testAudioServer()) {
    server_ = "unix:" + (dir_.path() / "pulse-native").string();
    // Without this, libpulse could start a server of its own when the private one does not answer.
    writeFile(dir_.path() / "client.conf", "autospawn = no\n");
    // Set before the start, because the programs spawned from here inherit the environment as it
    // is then.
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", server_));
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_COOKIE", (dir_.path() / "cookie").string()));
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").string()));
    if (kind_ == AudioServerKind::PipeWire) {
        pipewire_ = std::make_unique<PipeWireSession>(dir_.path());
        env_.push_back(std::make_unique<ScopedEnv>("PIPEWIRE_RUNTIME_DIR", dir_.path().string()));
        env_.push_back(std::make_unique<ScopedEnv>("PIPEWIRE_REMOTE", std::nullopt));
    }
    // A server that does not come up is recorded as a test failure together with its log, and the
    // constructor still returns.
    if (!start()) {
        ADD_FAILURE() << "the private " << audioServerName(kind_) << " server did not come up; its log:\n"
                      << log();
    }
}

PulseServer::~PulseServer() {
    stop();
}

int PulseServer::pid() const {
    return pipewire_ ? pipewire_->pulsePid() : pid_;
}

std::vector<int> PulseServer::serverPids() const {
    if (pipewire_) {
        return pipewire_->audioPids();
    }
    return pid_ > 0 ? std::vector<int>{pid_} : std::vector<int>{};
}

bool PulseServer::start() {
    return kind_ == AudioServerKind::PipeWire ? startPipeWire() : startPulseAudio();
}

bool PulseServer::startPipeWire() {
    // A running session already has its sink, so a second start() must not load another.
    if (pipewire_->running()) {
        return true;
    }
    if (!pipewire_->start()) {
        return false;
    }
    if (!loadSinkAsDefault()) {
        // Stops the whole session, so that a later start() begins anew instead of finding one
        // without its sink.
        stop();
        return false;
    }
    return true;
}

// The null sink, and the default as on PulseAudio, where it is the only one. WirePlumber picks the
// default by itself once it has seen the sink, and would move it to a sink loaded afterwards: once
// it has picked, the sink is made the user's choice, which it keeps.
bool PulseServer::loadSinkAsDefault() {
    // The single quotes make the property list one argument and the double quotes inside hold a
    // description with spaces together, as in sink_properties='device.description="Test
    // speakers"'.
    const std::string args = "sink_name=" + options_.sinkName + " rate=" + std::to_string(options_.rate) +
                             " channels=" + std::to_string(options_.channels) +
                             " format=" + options_.sinkFormat + " sink_properties='device.description=\"" +
                             options_.sinkDescription + "\"'";
    if (!loadModule("module-null-sink", args)) {
        return false;
    }
    // Each check runs pactl once. The names compare equal because runCommand() has cut the line
    // end.
    const auto isDefault = [&] { return pactl({"get-default-sink"}).out == options_.sinkName; };
    return waitFor(isDefault, std::chrono::milliseconds(20000)) &&
           pactl({"set-default-sink", options_.sinkName}).code == 0;
}

bool PulseServer::startPulseAudio() {
    if (pid_ > 0) {
        return true;
    }
    const auto& d = dir_.path();
    std::filesystem::create_directories(d / "runtime");
    std::filesystem::create_directories(d / "state");
    std::filesystem::create_directories(d / "config");
    const std::string sink =
        "module-null-sink sink_name=" + options_.sinkName + " rate=" + std::to_string(options_.rate) +
        " channels=" + std::to_string(options_.channels) + " format=" + options_.sinkFormat +
        " sink_properties='device.description=\"" + options_.sinkDescription + "\"'";
    const std::string native =
        "module-native-protocol-unix socket=" + (d / "pulse-native").string() + " auth-anonymous=1";
    const std::string cli = "module-cli-protocol-unix socket=" + (d / "cli").string();
    // The sink first: once the socket answers, the server is complete.
    std::vector<std::string> argvStrings{"pulseaudio",        "-n",
                                         "--daemonize=no",    "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--log-target=stderr",
                                         "--load=" + sink,    "--load=" + cli,
                                         "--load=" + native};
    auto envStrings = currentEnvironment({{"HOME", d.string()},
                                          {"XDG_RUNTIME_DIR", d.string()},
                                          {"XDG_CONFIG_HOME", (d / "config").string()},
                                          {"PULSE_RUNTIME_PATH", (d / "runtime").string()},
                                          {"PULSE_STATE_PATH", (d / "state").string()}});
    auto argv = pointers(argvStrings);
    auto envp = pointers(envStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they were added: descriptor 1 is opened on the log first, then
    // 2 becomes a copy of it, so both streams share one file position.
    posix_spawn_file_actions_addopen(&actions, 1, (d / "pulseaudio.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns the error number itself, hence strerror(rc). It is written to the
        // log file so that log() shows the reason even though no server ran.
        writeFile(d / "pulseaudio.log", std::string("cannot start pulseaudio: ") + std::strerror(rc) +
                                            " (is it installed? scripts/setup installs it)\n");
        return false;
    }
    pid_ = pid;
    const bool up = waitFor(
        [&] {
            int status = 0;
            // This call reaps the server if it has exited. Setting pid_ to -1 lets the check after
            // the wait tell an exit from a socket that answers, though both end the wait with
            // true.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true; // exited: give up
            }
            return kxtest::unixSocketAnswers(d / "pulse-native");
        },
        std::chrono::milliseconds(20000));
    if (!up || pid_ <= 0) {
        stop();
        return false;
    }
    // An answering socket shows that the protocol module is loaded, not that the sink is, so the
    // sink is looked up by name.
    if (pactl({"list", "short", "sinks"}).out.find(options_.sinkName) == std::string::npos) {
        stop(); // the null sink did not load
        return false;
    }
    return true;
}

void PulseServer::stop() {
    // The sine writers are joined while the server still has their FIFOs open, so none is left
    // writing to a pipe without a reader.
    sines_.clear();
    if (pipewire_) {
        pipewire_->stop();
        return;
    }
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    // The wait reaps the server when it succeeds, so the blocking waitpid is left for the SIGKILL
    // case.
    bool gone =
        waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::milliseconds(5000));
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    // Lets start() launch a new server, and keeps a later stop() from signalling a pid that may
    // belong to another process by then.
    pid_ = -1;
}

std::string PulseServer::log() const {
    return pipewire_ ? pipewire_->log() : readFile(dir_.path() / "pulseaudio.log");
}

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
    // Named explicitly, so the command reaches this server whatever PULSE_SERVER says at the time.
    std::vector<std::string> full{"--server=" + server_};
    full.insert(full.end(), args.begin(), args.end());
    return runCommand("pactl", full);
}

std::optional<uint32_t> PulseServer::loadModule(const std::string& name, const std::string& args) const {
    // loadSineSource() comes back here with module-pipe-source, which does not match this test, so
    // the two calls do not loop.
    if (pipewire_ && name == "module-sine-source") {
        return loadSineSource(args);
    }
    std::vector<std::string> a{"load-module", name};
    if (!args.empty()) {
        // Passed as one string and without a shell, so the quotes inside reach the server as
        // written.
        a.push_back(args);
    }
    const auto r = pactl(a);
    // On success pactl prints the new module's index, such as "23". No output, or text that is not
    // a number, counts as a failure.
    if (r.code != 0 || r.out.empty()) {
        return std::nullopt;
    }
    try {
        return static_cast<uint32_t>(std::stoul(r.out));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint32_t> PulseServer::loadSineSource(const std::string& args) const {
    // These values hold for arguments the caller leaves out. With "source_name=tone frequency=1000
    // source_properties=x" the name is tone, the frequency 1000 and the rate still 44100, while
    // source_properties=x is passed on to the pipe source.
    std::string name = "sine_input";
    std::string rate = "44100";
    double frequency = 440;
    std::string rest;
    for (const auto& arg : moduleArguments(args)) {
        const auto eq = arg.find('=');
        // Without an equals sign eq is npos, so the key is the whole argument, and the value is
        // empty.
        const std::string key = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (key == "source_name") {
            name = value;
        } else if (key == "rate") {
            rate = value;
        } else if (key == "frequency") {
            frequency = std::atof(value.c_str());
        } else {
            rest += " " + arg;
        }
    }
    const auto fifo = dir_.path() / (name + ".fifo");
    // A FIFO left from an earlier source of the same name is used again.
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    // Loaded before the writer is made, because the writer's open needs the server at the reading
    // end. Format and channel count match the single-channel floats that SineWriter writes.
    const auto index =
        loadModule("module-pipe-source", "source_name=" + name + " file=" + fifo.string() +
                                             " format=float32le rate=" + rate + " channels=1" + rest);
    if (!index) {
        return std::nullopt;
    }
    auto writer = std::make_unique<SineWriter>(fifo, frequency, static_cast<uint32_t>(std::stoul(rate)));
    if (!writer->ok()) {
        // Without a writer the source would stay silent, so it is taken out again and the caller
        // sees only the failure.
        unloadModule(*index);
        return std::nullopt;
    }
    // Kept under the module's index, by which unloadModule() finds the writer to end.
    sines_[*index] = std::move(writer);
    return index;
}

std::string PulseServer::cli(const std::string& command) const {
    // The command socket belongs to a PulseAudio module, so on PipeWire the reply is empty, as it
    // is when the connection fails.
    if (pipewire_) {
        return {};
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied; as the address was zeroed, the path stays
    // terminated.
    std::strncpy(addr.sun_path, (dir_.path() / "cli").c_str(), sizeof addr.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The end of our input ends the session once the command ran.
        const std::string line = command + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) &&
            ::shutdown(fd, SHUT_WR) == 0) {
            char buffer[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                // The limit is 5 s of silence, not 5 s in all. What arrived before it is still
                // returned.
                if (::poll(&p, 1, 5000) <= 0) {
                    break;
                }
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                reply.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply;
}

std::optional<int64_t> PulseServer::configuredSinkLatencyUs() const {
    const std::string out = pactl({"list", "sinks"}).out;
    // Takes the first match, so with several sinks it is the value of the first one listed that
    // has it.
    const auto at = out.find("configured ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // atoll stops at the first character that is not a digit: "configured 40000 usec" gives 40000.
    return std::atoll(out.c_str() + at + std::string("configured ").size());
}

bool PulseServer::unloadModule(uint32_t index) const {
    const bool done = pactl({"unload-module", std::to_string(index)}).code == 0;
    // Ends the writer's thread whatever pactl answered; for a module without a writer this does
    // nothing.
    sines_.erase(index);
    return done;
}

} // namespace kxtest
