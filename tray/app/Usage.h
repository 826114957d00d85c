/*
 * Holds the help text as one constant, which main() hands to the option parser before it looks for
 * a display, so the help prints without a desktop session too.
 */
#pragma once
// What `Kestrelux --help` prints (the manual page is written from it).

namespace kestrelux::tray {

// A raw string: line breaks and leading spaces print exactly as typed, so the columns are aligned
// by hand, and a closing parenthesis followed by a double quote would end the text early.
inline constexpr const char* kUsage =
    R"(usage: Kestrelux [--help | --version | --record-test[=SECONDS[,FOLDER/NAME.wav]] | kestrelux://LINK]

The Kestrelux tray program: an icon in the desktop's system tray with a panel to record what the
computer plays (the system mix, chosen applications, a microphone mixed in) into WAV takes. It
starts and supervises the per-user capture daemon. One instance runs per desktop session; starting
it again shows the running one's panel. It needs a graphical desktop session (an X11 display, or
XWayland under Wayland): without one it says so and exits 1, starting nothing.

Options:
  -h, --help     print this text and exit
  --version      print the version and exit
  --record-test[=SECONDS[,FOLDER/NAME.wav]]
                 record one take of SECONDS (default 3) as recording_<time>.wav in FOLDER
                 (default ~/Documents), then quit; exit status 1 when no whole take was
                 written
  kestrelux://LINK
                 hand a Kestrelux link (an update's) to the tray

Files:
  ~/.config/Kestrelux/                       the tray's settings
  ~/.local/share/Kestrelux/source-selection  the source choice, shared with the plug-in
)";

} // namespace kestrelux::tray
