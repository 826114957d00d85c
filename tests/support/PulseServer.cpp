#include "tests/support/PulseServer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern "C" char** environ;

namespace kxtest {

namespace {

std::vector<std::string> currentEnvironment(const std::map<std::string, std::string>& overrides) {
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
    CommandResult result;
    int pipeFds[2];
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
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == ' ')) {
        result.out.pop_back();
    }
    return result;
}

int playerUnderruns(const std::filesystem::path& file) {
    std::ifstream in(file);
    int n = 0;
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
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target.string();
}

PulseServer::PulseServer() : PulseServer(Options{}) {}

PulseServer::PulseServer(Options options) : options_(std::move(options)) {
    server_ = "unix:" + (dir_.path() / "pulse-native").string();
    writeFile(dir_.path() / "client.conf", "autospawn = no\n");
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", server_));
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_COOKIE", (dir_.path() / "cookie").string()));
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").string()));
    if (!start()) {
        ADD_FAILURE() << "the private PulseAudio server did not come up; its log:\n" << log();
    }
}

PulseServer::~PulseServer() {
    stop();
}

bool PulseServer::start() {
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
    posix_spawn_file_actions_addopen(&actions, 1, (d / "pulseaudio.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        writeFile(d / "pulseaudio.log", std::string("cannot start pulseaudio: ") + std::strerror(rc) +
                                            " (is it installed? scripts/setup installs it)\n");
        return false;
    }
    pid_ = pid;
    const bool up = waitFor(
        [&] {
            int status = 0;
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
    if (pactl({"list", "short", "sinks"}).out.find(options_.sinkName) == std::string::npos) {
        stop(); // the null sink did not load
        return false;
    }
    return true;
}

void PulseServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone =
        waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::milliseconds(5000));
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::string PulseServer::log() const {
    return readFile(dir_.path() / "pulseaudio.log");
}

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"--server=" + server_};
    full.insert(full.end(), args.begin(), args.end());
    return runCommand("pactl", full);
}

std::optional<uint32_t> PulseServer::loadModule(const std::string& name, const std::string& args) const {
    std::vector<std::string> a{"load-module", name};
    if (!args.empty()) {
        a.push_back(args);
    }
    const auto r = pactl(a);
    if (r.code != 0 || r.out.empty()) {
        return std::nullopt;
    }
    try {
        return static_cast<uint32_t>(std::stoul(r.out));
    } catch (...) {
        return std::nullopt;
    }
}

std::string PulseServer::cli(const std::string& command) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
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
    const auto at = out.find("configured ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::atoll(out.c_str() + at + std::string("configured ").size());
}

bool PulseServer::unloadModule(uint32_t index) const {
    return pactl({"unload-module", std::to_string(index)}).code == 0;
}

} // namespace kxtest
