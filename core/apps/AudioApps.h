#pragma once
// The audio-application list and the host process chain.
//
// listAudioApps: every process with a normal top-level window plus every process playing audio now,
// one entry per executable, the playing ones first. An entry is named and drawn as the desktop
// knows the application (its desktop entry's name and icon), else by its window (class and icon),
// else by its audio stream or executable. The source picker scans it every 1.5 s (with
// icons); a plug-in's session resolves chosen applications to process ids with it (without icons).
//
// hostProcessChain: a process and its parents, and the outermost known audio host (DAW) among them,
// whose process tree a system-mix capture leaves out (feedback protection).
//
// Names of processes and windows are outside input: before they reach an entry they are checked as
// UTF-8, cut at a character boundary to kMaxNameBytes and cleaned of control characters (a TAB or
// line end would break the source-selection file and log lines).

#include "core/apps/AppSources.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::apps {

struct AudioApp {
    std::string identity;         // executable file name, UTF-8; the entry's key, compared byte for byte
    std::string name;             // display name
    uint32_t pid = 0;             // one process of this executable
    bool hasAudioSession = false; // it, or a process attributed to it, plays audio now
    std::vector<uint8_t> icon;    // PNG or SVG; empty when none was found or icons were not asked for
};

struct HostChain {
    std::vector<uint32_t> chain;       // the process and its parents, nearest first, at most 16
    std::vector<uint32_t> excludePids; // the chain up to and including the outermost known host;
                                       // the process alone when there is none
    std::string hostName;              // that host's display name; empty when none or unnamed
};

struct KnownHost {
    const char* prefix;
    const char* displayName; // empty: a plug-in scanner or validator (a host, but unnamed)
};
// Searched in order; the first row whose prefix starts the executable's stem (ignoring letter case)
// gives the display name.
extern const std::array<KnownHost, 43> KnownHosts;

inline constexpr size_t kMaxChainLength = 16;
// Bound of every name an entry or chain carries, in bytes.
inline constexpr size_t kMaxNameBytes = 519;

// The display name of the first KnownHosts row matching `exeFileName`; empty when none does.
std::string knownHostName(std::string_view exeFileName);
// The name without a final ".exe" in any letter case (only when it has at least 4 characters).
std::string exeStem(std::string_view exeFileName);
// The system's own tray, daemon and crash handler, with or without ".exe", ignoring case.
bool isOwnExecutable(std::string_view exeFileName);

// All three parts are empty for pid 0.
HostChain hostProcessChain(uint32_t pid, IProcessSource& processes);
// On the process table of this machine.
HostChain hostProcessChain(uint32_t pid);

// Never fails; an empty list when nothing could be enumerated.
std::vector<AudioApp> listAudioApps(bool withIcons, const AudioAppSources& sources);

namespace detail {
// `raw` as UTF-8 cut to at most `maxBytes` at a character boundary, with TAB, CR, LF and other
// control characters turned into spaces and surrounding spaces trimmed. Invalid UTF-8: with
// `strict` the result is empty, otherwise each bad byte becomes U+FFFD.
std::string cleanName(std::string_view raw, size_t maxBytes, bool strict);
} // namespace detail

} // namespace kestrelux::apps
