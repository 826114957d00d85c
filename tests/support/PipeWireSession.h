#pragma once
// A private PipeWire session in a folder of its own, as a desktop runs it: a D-Bus session bus, the
// PipeWire daemon, WirePlumber and PipeWire's PulseAudio server, each started with the
// configuration in tests/support/pipewire and stopped by its pid. The folder is the session's
// XDG_RUNTIME_DIR, HOME and state folder: "pipewire-0" is its PipeWire socket, "pulse-native" its
// PulseAudio socket, "<program>.log" what each process printed. No sound card is opened.
// Used by PulseServer from one test thread.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kxtest {

class PipeWireSession {
public:
    explicit PipeWireSession(std::filesystem::path dir);
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // Starts every process in turn, each once the one before it answers; false (everything
    // started stopped again) when one does not come up.
    bool start();
    // Stops the processes in the reverse order (SIGTERM, then SIGKILL after 5 s).
    void stop();
    bool running() const { return !processes_.empty(); }
    // The process serving the PulseAudio protocol; -1 when stopped.
    int pulsePid() const;
    // The PipeWire daemon, WirePlumber and the PulseAudio server.
    std::vector<int> audioPids() const;
    // What the session's processes printed, one section each.
    std::string log() const;
    // The environment a program of the session is started with (the user's own session bus,
    // runtime folder and configuration replaced by the session's).
    std::map<std::string, std::string> environment() const;

private:
    struct Process {
        std::string name;
        int pid = -1;
    };
    bool startProcess(const std::string& name, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& extraEnv, const std::string& socket);
    bool startBus();
    bool startDaemon();
    bool startSessionManager();
    bool startPulseServer();

    std::filesystem::path dir_;
    std::vector<Process> processes_; // in the order they were started
};

} // namespace kxtest
