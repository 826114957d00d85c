/*
 * Holds the command-line help as one constant, which main.cpp prints both as the answer to a help
 * request and on standard error when the arguments do not parse.
 */
#pragma once
// What `kestrelux-capture --help` prints, and its first lines after a bad command line (the manual
// page is written from it).

namespace kestrelux::tools {

// The limits in this text are written out by hand and must be changed together with the code that
// enforces them: the 1 to 3600 seconds with kMaxRecordSeconds, the default of 5 with
// kDefaultReadSeconds and the number of process ids with ipc::kMaxIds. The text starts right
// behind the opening parenthesis, because a line break there would be printed as an empty first
// line. A closing parenthesis directly followed by a double quote would end the literal early.
inline constexpr const char* kCaptureUsage =
    R"(usage: kestrelux-capture --ping | --status | --input-status | --read-ring [SECONDS]
       kestrelux-capture --seconds N --out FILE.wav [--source system |
                         --source apps PID[:GAIN]... | --source input [DEVICE-ID] [--mix]]
       kestrelux-capture --help | --version

A test client of the Kestrelux daemon: it talks to the running daemon over its control socket and
reads the audio ring the daemon writes.

Options:
  --ping               check that the daemon answers
  --status             print the daemon's capture status
  --input-status       print what the daemon publishes about its input (microphone)
  --read-ring [SECS]   read the plug-in ring for SECS seconds (default 5) and report frames, rate,
                       channels and peak level
  --seconds N --out F  capture N seconds (1 to 3600) into the 32-bit float WAV file F
  --source system      the system mix (the default)
  --source apps PID[:GAIN]...
                       the applications whose process ids follow (at most 16), each at its GAIN
                       (0 to 1, default 1)
  --source input [DEVICE-ID]
                       the input device DEVICE-ID (default: the system's) alone
  --mix                with --source input: the input mixed into the system mix
  -h, --help           print this text and exit
  --version            print the version and exit

The source asked for is this run's own: it is recorded as asked whatever the plug-ins and the tray
have chosen, and their choice is left as it was. The input (or, for the other sources, leaving it
out) is set in the source-selection file for the run and put back when the run ends, also after an
error, SIGINT or SIGTERM.

Exit status: 0 when the take is whole (or the query answered), 1 when the daemon is not reachable,
refuses the capture (its reason is printed) or the take is short, 2 for a bad command line.
)";

} // namespace kestrelux::tools
