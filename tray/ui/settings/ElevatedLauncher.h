#pragma once
// Runs a program with administrator rights: `pkexec` with the program and its arguments, started
// through the process launcher (a full argument list, never a shell). pkexec asks for the password
// itself and runs the program only once it was given; its exit code is then the program's. The
// launcher waits for pkexec on a thread of its own and says how the run ended, so a caller can tell
// a removal that really ran from a password prompt that was dismissed, and both from an elevation
// that could not even be asked for (no pkexec, no authentication agent).

#include "base/os/ProcessLaunch.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrelux::tray {

struct ElevatedOutcome {
    enum class Kind {
        Completed, // the program ran and ended with 0
        Declined,  // the password prompt was dismissed (126)
        Refused,   // no administrator's rights could be had: not authorised, or no authentication
                   // agent to ask for the password at all (pkexec's 127, within milliseconds then)
        Failed,    // the program ran and failed, or pkexec ended by a signal
    };
    Kind kind = Kind::Failed;
    int exitCode = -1; // pkexec's exit code; 128 + the signal when a signal ended it
};

class ElevatedLauncher {
public:
    using Finished = std::function<void(ElevatedOutcome)>;

    ElevatedLauncher() = default;
    // Stops waiting: a run still going on is left to end by itself (and is collected then); its
    // `finished` is not called.
    virtual ~ElevatedLauncher();
    ElevatedLauncher(const ElevatedLauncher&) = delete;
    ElevatedLauncher& operator=(const ElevatedLauncher&) = delete;

    enum class Start {
        Started,    // `finished` is called once, on the launcher's thread, when pkexec has ended
        NotStarted, // an empty program, or a run of this launcher still going on
        NoPkexec,   // pkexec could not be started (not installed, or its spawn failed)
    };
    // Starts pkexec with the program and its arguments.
    virtual Start start(const std::string& program, const std::vector<std::string>& arguments,
                        Finished finished);
    // Whether a run started here is still going on.
    bool running() const { return running_.load(); }

    // The argument list handed to the process launcher: "pkexec", the program, its arguments.
    static std::vector<std::string> commandLine(const std::string& program,
                                                const std::vector<std::string>& arguments);
    // How pkexec's end reads: 0 completed, 126 declined, 127 refused, anything else (a signal too)
    // failed.
    static ElevatedOutcome outcomeOf(const os::ExitStatus& status);

private:
    void stopWaiting();

    std::mutex mutex_;
    std::thread waiter_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
};

} // namespace kestrelux::tray
