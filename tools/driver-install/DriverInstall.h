#pragma once
// KestreluxDriverInstall: installs, updates and removes the root-enumerated device root\Kestrelux
// and binds the Kestrelux Input driver package to it. Plain functions over the setup calls of
// platform/devinst; the program keeps no state of its own.

#include "base/os/Env.h"
#include "platform/devinst/Setup.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::driverinstall {

constexpr std::string_view kHardwareId = "root\\Kestrelux";
constexpr std::string_view kPrefix = "[KestreluxDriverInstall] ";

// Buffer sizes the program reads into, in UTF-16 units or bytes as noted.
constexpr size_t kFullPathChars = 260;
constexpr size_t kVersionChars = 128;
constexpr size_t kClassNameChars = 32;
constexpr size_t kHardwareIdBytes = 1024;
constexpr size_t kVersionPropertyBytes = 256;

enum ExitCode : int { Success = 0, Failure = 1, RebootRequired = 2 };

struct DevnodeProbe {
    bool present = false;
    bool healthy = false;
    std::string installedVersion; // empty when unknown
};

// Where the lines go: status lines to `out`, failure lines and the usage text to `err`. All text is
// UTF-8; each line is flushed as it is written.
class Console {
public:
    Console(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    void status(std::string_view text);
    void failure(std::string_view text);
    // "<step> failed (error <code> / 0x<CODE>)".
    void stepFailed(std::string_view step, uint32_t code);
    void usage();

private:
    std::ostream& out_;
    std::ostream& err_;
};

// The first present device whose hardware-id list holds root\Kestrelux: present, healthy (started,
// no problem) and its driver version.
DevnodeProbe probeInstalledDevnode(const devinst::DevInstContext& ctx);

// Installs or updates the driver from `infPath`; returns the exit code.
int installDriver(const devinst::DevInstContext& ctx, Console& console, const std::string& infPath,
                  bool force);

// Removes every device (present or not) whose hardware-id list holds root\Kestrelux.
int removeDevnodes(const devinst::DevInstContext& ctx, Console& console);

// The whole program: `args` without the program name.
int runDriverInstall(const std::vector<std::string>& args, Console& console,
                     const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::driverinstall
