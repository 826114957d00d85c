#pragma once
// One census of what the desktop is playing: over every active render endpoint, the active
// application sessions whose meter shows sound (a peak above 0.001), and the labels of the known
// players and hosts among them. The tray's own program and the daemon are never counted: their audio
// is the capture itself. The system-sounds session is never counted either.
//
// A process's name is the file name of its executable (/proc/<pid>/exe); it matches the table with or
// without ".exe", regardless of case, so native and Wine programs are both recognised.
#include "platform/audio/AudioSystem.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::devices {

struct PlaybackScan {
    bool enumerated = false;         // the render endpoints were enumerated to the end
    uint32_t audibleSessions = 0;    // sessions counted as audible
    std::vector<std::string> labels; // distinct labels of audible known players, in order of first sight
};

struct KnownPlayer {
    const char* executable;
    const char* label;
};
// The fixed table of known players and hosts.
const std::vector<KnownPlayer>& knownPlayers();

// The label of a known player's executable name ("" for an unknown one).
std::string playerLabel(std::string_view executableName);
// Whether the name is one of our own programs (the tray, the daemon).
bool isOwnProgram(std::string_view executableName);

// The executable's file name of a process; empty for pid 0 or a process that cannot be read.
std::string processExeName(uint32_t processId);

inline constexpr float kAudiblePeak = 0.001f;

// One census on `audio`. `exeName` names processes (default: processExeName). Never throws: every
// failing call only shrinks the result.
PlaybackScan scanPlayback(audio::IAudioSystem& audio,
                          const std::function<std::string(uint32_t)>& exeName = processExeName);

} // namespace kestrelux::devices
