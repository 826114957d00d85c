/*
 * Holds the daemon's command-line help as one compile-time string, so the text for --help sits in
 * a single place and needs no formatting at run time.
 */
#pragma once
// What `KestreluxDaemon --help` prints (the manual page is written from it).

namespace kestrelux::daemon {

// The raw literal is printed as written: each line break and leading space inside it reaches the
// terminal, so the columns are aligned by hand. Being inline, the constant can be included by
// several source files without a duplicate definition.
inline constexpr const char* kUsage =
    R"(usage: KestreluxDaemon [--help | --version]

The per-user capture daemon of Kestrelux. It captures desktop audio (the system mix, chosen
applications or an input device, an input optionally mixed in) into shared-memory rings that the
Kestrelux plug-in, the tray and the "Kestrelux Input" device read, and answers their requests on a
control socket in its runtime folder. The tray and the plug-in start it when they need it; it runs
once per user and takes no other arguments. It ends on SIGTERM, SIGINT or SIGHUP.

Options:
  -h, --help     print this text and exit
  --version      print the version and exit

Environment:
  KESTRELUX_AUDIO=sim      capture from the simulated audio engine instead of PulseAudio
  KESTRELUX_RUNTIME_DIR    the runtime folder (socket, rings, locks); default
                           $XDG_RUNTIME_DIR/kestrelux

Files:
  ~/.local/share/Kestrelux/source-selection   the user's choice of source, shared with the plug-in
                                              and the tray
)";

} // namespace kestrelux::daemon
