/*
 * Gives tests a private environment, a view of the log and a handle on processes. Most helpers are
 * scope-bound: a constructor changes something shared, such as an environment variable, the
 * default logger or a running process, and the destructor puts it back or ends it. IsolatedUser
 * builds on TempDir and ScopedEnv, and a ChildProcess started afterwards inherits those variables,
 * which is how processesOf can later find a test's processes through /proc. Waiting is done by
 * polling with waitFor, including the wait for a child's exit. The environment and the default
 * logger belong to the whole process, so these objects should be nested, not interleaved.
 */
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <random>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kxtest {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer getenv returned. A variable that was unset leaves old_ empty, and the destructor
    // then unsets it again; one set to an empty string is restored as empty.
    if (const char* v = std::getenv(name_.c_str())) {
        old_ = v;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false for a folder that already exists, so only a newly made one is
    // accepted and no earlier folder can be taken over and later deleted. A clash or another
    // failure draws a new number, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("kxtest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("TempDir: could not create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// root_ is declared before env_, so on destruction the variables are restored first and the folder
// they pointed at is deleted afterwards. Keep that member order.
IsolatedUser::IsolatedUser() {
    for (const char* sub : {"rt", "local", "config", "data", "xdg"}) {
        std::filesystem::create_directories(root_ / sub);
    }
    std::filesystem::permissions(root_ / "rt", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    env_.push_back(std::make_unique<ScopedEnv>("KESTRELUX_RUNTIME_DIR", (root_ / "rt").string()));
    env_.push_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", (root_ / "local").string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root_ / "config").string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root_ / "data").string()));
    // The system's configuration folders (autostart entries a package installed) are the user's own.
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_DIRS", (root_ / "xdg").string()));
    // Only the path is set here; nothing creates the file or folder it names, just as the audio
    // server's socket below is never created.
    env_.push_back(std::make_unique<ScopedEnv>("KESTRELUX_MACHINE_REGISTRY",
                                               (root_ / "config" / "machine-registry").string()));
    // The user's own audio server stays out of reach: PulseAudio is the default engine.
    env_.push_back(
        std::make_unique<ScopedEnv>("PULSE_SERVER", "unix:" + (root_ / "no-audio-server").string()));
}

// base_sink holds mutex_ while it calls sink_it_, so lines() and clear() take the same mutex to be
// usable while other threads log. lines() returns a copy, which stays valid when more records
// arrive.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view into the logger's buffer and lasts only for this call, so the text
        // is copied.
        lines_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

// The new logger writes to the previous logger's sinks as well as to the capture, so normal output
// goes on. It also takes over the previous level: records below it are dropped before they reach
// the capture.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::default_logger();
    std::vector<spdlog::sink_ptr> sinks;
    if (previous_) {
        sinks = previous_->sinks();
    }
    sinks.push_back(sink_);
    logger_ = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    logger_->set_level(previous_ ? previous_->level() : spdlog::level::info);
    // A previous logger without sinks does not pass on its level: were it set to "off", the
    // capture would still record from info upwards.
    if (!previous_ || previous_->sinks().empty()) {
        logger_->set_level(spdlog::level::info);
    }
    spdlog::set_default_logger(logger_);
}

LogCapture::~LogCapture() {
    // Captures that overlap must end in the reverse order of their start, since each puts back the
    // logger it found.
    if (previous_) {
        spdlog::set_default_logger(previous_);
    }
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    return sink_->lines();
}

// Counts records, not occurrences: a record holding the needle twice adds one, and an empty needle
// matches every record.
int LogCapture::count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : sink_->lines()) {
        if (l.text.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& needle) const {
    for (const auto& l : sink_->lines()) {
        if (l.level == level && l.text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear() {
    sink_->clear();
}

std::string LogCapture::dump() const {
    std::ostringstream out;
    for (const auto& l : sink_->lines()) {
        out << spdlog::level::to_string_view(l.level).data() << ": " << l.text << "\n";
    }
    return out.str();
}

extern "C" char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extraEnv) {
    // argv holds raw pointers into argStore, so the strings must all be in place before the first
    // pointer is taken; a later insertion could move them. The program's path comes first, as
    // argv[0].
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Inherited entries that extraEnv also names are left out, so the child sees one value for
    // them. With A=1 inherited and {A: 2} given, "A=1" is skipped and "A=2" appended.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos && extraEnv.count(entry.substr(0, eq)))
            continue;
        envStore.push_back(entry);
    }
    for (const auto& [k, v] : extraEnv)
        envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path. It returns the error number
    // itself, zero meaning success.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("ChildProcess: cannot start " + program);
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    // A set status_ means the child has been reaped and its pid may belong to another process by
    // now, so no signal is sent. Otherwise the blocking waitpid after the kill makes sure no
    // zombie is left.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

bool ChildProcess::running() {
    if (status_)
        return false;
    // waitpid yields 0 while the child lives and its pid once, when it is reaped, so the result is
    // kept in status_ for later calls. Exit code 3 is stored as 3, a death by SIGKILL (9) as 128 +
    // 9 = 137.
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    // running() stores the exit status as a side effect of the polling. After a time-out status_
    // is still empty and the child keeps running.
    waitFor([&] { return !running(); }, timeout);
    return status_;
}

void ChildProcess::signal(int sig) {
    if (!status_)
        ::kill(pid_, sig);
}

// The predicate runs on the calling thread and its own duration is not cut short by the time-out.
// It is asked once more after the deadline, so a change during the last sleep counts and a zero
// time-out still checks once.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Streams to the end of the file without asking for its size, which matters for /proc files,
    // whose reported size is 0.
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

namespace {

// Live processes whose name is one of `names` and whose environment names `runtimeDir`.
std::vector<int> processesOf(const std::filesystem::path& runtimeDir,
                             std::initializer_list<const char*> names) {
    std::vector<int> pids;
    // The closing newline ends the match at the end of the value, so a folder /tmp/a does not
    // match a process that runs in /tmp/ab.
    const auto marker = "KESTRELUX_RUNTIME_DIR=" + runtimeDir.string() + "\n";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The kernel ends comm with a newline and keeps at most 15 characters of the name. A
        // longer name in `names` would never match; the daemon's has exactly 15.
        const auto comm = readFile(e.path() / "comm");
        if (std::none_of(names.begin(), names.end(),
                         [&](const char* n) { return comm == std::string(n) + "\n"; }))
            continue;
        // stat reads "pid (name) state ...", and the name may itself hold parentheses, so the last
        // ')' is sought and the state letter lies two characters after it. A zombie (Z) has ended
        // and does not count as live.
        const auto stat = readFile(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            continue;
        // Entries are separated by NUL, turned into newlines here to suit the marker. A process
        // that has gone or may not be inspected reads as empty and is passed over.
        auto environ = readFile(e.path() / "environ");
        std::replace(environ.begin(), environ.end(), '\0', '\n');
        if ((environ + "\n").find(marker) != std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

} // namespace

std::vector<int> daemonsOf(const std::filesystem::path& runtimeDir) {
    return processesOf(runtimeDir, {"KestreluxDaemon"});
}

std::vector<int> programsOf(const std::filesystem::path& runtimeDir) {
    return processesOf(runtimeDir, {"KestreluxDaemon", "Kestrelux"});
}

bool unixSocketAnswers(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A socket file left behind by a server that has ended refuses the connection, so it gives
    // false just as a missing file does.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace kxtest
