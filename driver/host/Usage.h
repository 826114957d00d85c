/*
 * Holds the help text as one constant, which main.cpp hands to the command-line check before it
 * sets up signals, logging or the store.
 */
#pragma once
// What `KestreluxDriver --help` prints (the manual page is written from it).

namespace kestrelux::driver {

// A raw string, printed as laid out here: indentation and line breaks reach the terminal. The text
// starts right after the opening parenthesis to avoid a blank first line. Quotes need no escaping,
// but a closing parenthesis directly followed by a quote would end the string.
inline constexpr const char* kUsage =
    R"(usage: KestreluxDriver [--help | --version]

The host of the "Kestrelux Input" virtual input device, one per user. It reads the device store
and publishes "Kestrelux Input" on the audio server, so that any program can record what the
Kestrelux daemon captures. It starts at login and takes no other arguments. It ends on SIGTERM,
SIGINT or SIGHUP, removing its device; it exits 1 when another host runs for the user, the runtime
folder cannot be used, or KESTRELUX_DEVSIM_ROOT is set but cannot be used.

Options:
  -h, --help     print this text and exit
  --version      print the version and exit

Environment:
  KESTRELUX_DEVSIM_ROOT    the device store folder; default /var/lib/kestrelux/devices
  KESTRELUX_AUDIO=sim      publish on simulated sources nobody records from (a smoke test)
  KESTRELUX_DRIVER_TIMER=1 keep every stream on the timer
  KESTRELUX_VIRTUAL_INPUT  "native": a PipeWire source node of its own; "pipe": the PulseAudio
                           server's pipe source; unset: native where the server is PipeWire's and
                           PipeWire answers, else pipe
)";

} // namespace kestrelux::driver
