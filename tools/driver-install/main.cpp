// KestreluxDriverInstall: install, update or remove the Kestrelux Input virtual device.
//   KestreluxDriverInstall install <path/kestrelux.inf> [--force]
//   KestreluxDriverInstall remove
//   KestreluxDriverInstall --help | --version   (the usage text is tools/driver-install/Usage.h)
// Exit codes: 0 success (also nothing to do), 1 failure or bad command line, 2 installed and a
// restart is needed.

#include "base/os/ProgramOptions.h"
#include "tools/driver-install/DriverInstall.h"
#include "tools/driver-install/Usage.h"

#include <iostream>

int main(int argc, char** argv) {
    if (const auto code = kestrelux::os::answerHelpOrVersion(argc, argv, "KestreluxDriverInstall",
                                                             kestrelux::driverinstall::kUsage)) {
        return *code;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    kestrelux::driverinstall::Console console(std::cout, std::cerr);
    return kestrelux::driverinstall::runDriverInstall(args, console);
}
