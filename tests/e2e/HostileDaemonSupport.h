#pragma once
// Starting the real KestreluxDaemon the way a hostile or careless environment would: with chosen
// variables removed, standard error closed or a pipe nobody reads, another umask; and talking to it
// with plain frames.

#include "base/os/MessageSocket.h"
#include "core/ipc/Messages.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kxtest {

struct DaemonLaunch {
    // Variables to set (a value) or remove (nullopt) in the daemon's environment; the rest is the
    // test's own (its IsolatedUser). KESTRELUX_AUDIO=sim unless given.
    std::map<std::string, std::optional<std::string>> env;
    enum class Stderr { ToFile, Closed, Pipe } stderrMode = Stderr::ToFile;
    std::filesystem::path stderrFile; // ToFile
    int stderrPipe = -1;              // Pipe: the write end handed to the daemon
    std::optional<mode_t> umask;
};

class DaemonRun {
public:
    explicit DaemonRun(const DaemonLaunch& launch);
    ~DaemonRun(); // kills a daemon still running
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code; 128 + signal when a signal ended it; nullopt when it did not end in time.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void signal(int sig);

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// One request and its reply over `socket`; frames of other types (notices) that arrive meanwhile are
// skipped. nullopt when no reply came within `limit`.
std::optional<kestrelux::ipc::Message> request(kestrelux::os::MessageSocket& socket,
                                               kestrelux::ipc::MessageType type, const void* payload,
                                               std::size_t size,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));
// Connects and pings; true when the daemon answered within `limit`.
bool pingDaemon(const std::filesystem::path& socketPath,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace kxtest
