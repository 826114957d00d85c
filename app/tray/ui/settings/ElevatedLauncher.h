#pragma once
// Starts a program with administrator rights: `pkexec` with the program and its arguments, started
// through the process launcher (a full argument list, never a shell). pkexec asks for the password
// itself; the start counts as done once pkexec runs. A missing pkexec or a failed spawn is a failed
// start.

#include <string>
#include <vector>

namespace kestrelux::tray {

class ElevatedLauncher {
public:
    virtual ~ElevatedLauncher() = default;
    // False when nothing could be started (an empty program, no pkexec, a failed spawn).
    virtual bool start(const std::string& program, const std::vector<std::string>& arguments);

    // The argument list handed to the process launcher: "pkexec", the program, its arguments.
    static std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& arguments);
};

} // namespace kestrelux::tray
