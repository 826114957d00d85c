#pragma once
// What `KestreluxDriverInstall --help` prints (the manual page is written from it). A bad command
// line gets the helper's short usage on standard error instead (Console::usage).

namespace kestrelux::driverinstall {

inline constexpr const char* kUsage =
    R"(usage: KestreluxDriverInstall install PATH/kestrelux.inf [--force]
       KestreluxDriverInstall remove
       KestreluxDriverInstall --help | --version

Installs, updates or removes the "Kestrelux Input" virtual input device in the machine's device
store, which the per-user KestreluxDriver hosts read. Changing the store needs root.

Commands:
  install PATH/kestrelux.inf [--force]
                 create the device and install its driver from the INF, or update the device
                 in place; with the same version already running there is nothing to do,
                 unless --force is given
  remove         remove the device

Options:
  -h, --help     print this text and exit
  --version      print the version and exit

Commands and --force are accepted in any letter case.

Environment:
  KESTRELUX_DEVSIM_ROOT    the device store folder; default /var/lib/kestrelux/devices

Exit status: 0 on success (also when there is nothing to do), 1 on a failure or a bad command
line, 2 when the device is installed and a restart is needed.
)";

} // namespace kestrelux::driverinstall
