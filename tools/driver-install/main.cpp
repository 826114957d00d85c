// KestreluxDriverInstall: install, update or remove the Kestrelux Input virtual device.
//   KestreluxDriverInstall install <path/kestrelux.inf> [--force]
//   KestreluxDriverInstall remove
// Exit codes: 0 success (also nothing to do), 1 failure or bad command line, 2 installed and a
// restart is needed.

#include "tools/driver-install/DriverInstall.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    kestrelux::driverinstall::Console console(std::cout, std::cerr);
    return kestrelux::driverinstall::runDriverInstall(args, console);
}
