#pragma once
// Helpers shared by the test suites: an isolated per-test environment (runtime, data and config
// folders), a capture of log lines, and polling waits for tests that cross threads or processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace kxtest {

// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder below the system temp folder, removed (recursively) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points every per-user location of the product into one temporary tree:
// KESTRELUX_RUNTIME_DIR=<tmp>/rt, LOCALAPPDATA=<tmp>/local, XDG_CONFIG_HOME=<tmp>/config,
// XDG_DATA_HOME=<tmp>/data, and PULSE_SERVER at a socket that does not exist (no test reaches the
// user's audio server; kxtest::PulseServer points it at a private one). Child processes started by
// the test inherit it.
class IsolatedUser {
public:
    IsolatedUser();
    const TempDir& root() const { return root_; }
    std::filesystem::path runtimeDir() const { return root_ / "rt"; }
    std::filesystem::path localAppData() const { return root_ / "local"; }
    std::filesystem::path dataDir() const { return root_ / "local" / "Kestrelux"; }
    std::filesystem::path configHome() const { return root_ / "config"; }
    std::filesystem::path systemConfig() const { return root_ / "xdg"; } // $XDG_CONFIG_DIRS

private:
    TempDir root_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Collects every record written through the default logger while alive. Installs a default
// logger of its own when none exists, and restores the previous sinks on destruction.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Number of records whose text contains `needle`.
    int count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    // True when a record at exactly `level` contains `needle`.
    bool contains(spdlog::level::level_enum level, const std::string& needle) const;
    void clear();
    std::string dump() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::logger> previous_;
};

// A program started by a test (posix_spawn), inheriting the test's environment. Killed on destruction
// if still running.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
                 const std::map<std::string, std::string>& extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Waits for the exit; returns the exit code, 128+signal for a signal, nullopt on time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void signal(int sig);

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// The path of a built program: KX_BIN_DIR/<name> (KX_BIN_DIR is defined for every test target).
inline std::string binPath(const std::string& name) {
#ifdef KX_BIN_DIR
    return std::string(KX_BIN_DIR) + "/" + name;
#else
    return name;
#endif
}

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Whether a program listens on the stream socket at `path`: a connect succeeds. A server's socket file
// appears when it binds, a moment before it listens, so its existence alone says nothing.
bool unixSocketAnswers(const std::filesystem::path& path);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The live KestreluxDaemon processes started with KESTRELUX_RUNTIME_DIR=`runtimeDir` (a test's own).
std::vector<int> daemonsOf(const std::filesystem::path& runtimeDir);
// The same for the tray program and the daemon alike: also a daemon that a tray is still starting
// (until it runs the daemon's program, the new process has the tray's name).
std::vector<int> programsOf(const std::filesystem::path& runtimeDir);
void writeFile(const std::filesystem::path& path, const std::string& contents);

} // namespace kxtest
