/*
 * Holds the command-line help of the host tool as two constants: main() hands the long text to
 * answerHelpOrVersion, and usage() prints the short one to standard error after the reason.
 */
#pragma once
// What `kestrelux-host --help` prints, and its last line after a bad command line (the manual page
// is written from it).

namespace kestrelux::tools {

// The two literals join into one line, so the space after "[--rate HZ]" keeps it apart from
// "[--block".
inline constexpr const char* kHostSynopsis = "usage: kestrelux-host BUNDLE.vst3 --out FILE.wav [--rate HZ] "
                                             "[--block FRAMES] [--seconds S] [--warmup S]\n";

// The ranges and defaults are typed by hand: the limits come from parse() and the defaults from
// Options in main.cpp, so a change there must be repeated here.
inline constexpr const char* kHostUsage =
    R"(usage: kestrelux-host BUNDLE.vst3 --out FILE.wav [--rate HZ] [--block FRAMES] [--seconds S] [--warmup S]
       kestrelux-host --help | --version

Loads one VST3 plug-in bundle as a DAW does, prepares it at a given rate and block size, and renders
its output in real time into a 32-bit float WAV file: a check that the Kestrelux plug-ins load and
play without a DAW. An effect gets silence at its input.

Options:
  --out FILE.wav   the file to write
  --rate HZ        the sample rate, 8000 to 384000 (default 44100)
  --block FRAMES   the block size, 16 to 8192 (default 512)
  --seconds S      how long to render, 0.01 to 3600 (default 3)
  --warmup S       render and drop this long first, 0 to 60 (default 1)
  -h, --help       print this text and exit
  --version        print the version and exit

It prints the plug-in's name, the rate, the frames written and the peak, then how long loading,
rendering and unloading took and the most memory it held. Exit status: 0 on success, 1 on a
failure, 2 for a bad command line.
)";

} // namespace kestrelux::tools
