/*
 * Builds a pkexec command line and starts it as a detached process, reporting only whether the
 * launch worked and not how the program ended.
 */
#include "app/tray/ui/settings/ElevatedLauncher.h"

#include "platform/os/ProcessLaunch.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace kestrelux::tray {

std::vector<std::string> ElevatedLauncher::commandLine(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
    // For program "tool" and argument "-y" the list is "pkexec", "tool", "-y".
    std::vector<std::string> argv{"pkexec", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool ElevatedLauncher::start(const std::string& program, const std::vector<std::string>& arguments) {
    // Without this test pkexec itself would start with an empty program name and count as a
    // success.
    if (program.empty()) {
        return false;
    }
    os::LaunchOptions options;
    options.detached = true;
    const auto result = os::launchProcess(commandLine(program, arguments), options);
    if (!result.ok()) {
        SPDLOG_WARN("Uninstall: could not start pkexec: {}", std::strerror(result.error));
        return false;
    }
    // Whatever pkexec answers, it is collected when it ends (the tray may be gone by then).
    os::reapLater(result.pid);
    return true;
}

} // namespace kestrelux::tray
