#include "base/os/Launch.h"

#include "base/os/ProcessLaunch.h"

#include <cerrno>
#include <sys/wait.h>
#include <thread>

namespace kestrelux::os {

bool launchDetached(const std::filesystem::path& program, const std::vector<std::string>& args, int* error) {
    std::vector<std::string> argv;
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    LaunchOptions options;
    options.detached = true;
    options.nullStdio = true;
    const LaunchResult launched = launchProcess(argv, options);
    if (error != nullptr) {
        *error = launched.error;
    }
    if (!launched.ok()) {
        return false;
    }
    // Nobody here runs a reaper pass (the caller may be a plug-in in someone else's host): a
    // thread of its own collects the child when it ends.
    const int pid = launched.pid;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the child is collected when the caller ends.
    }
    return true;
}

} // namespace kestrelux::os
