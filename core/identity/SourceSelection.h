#pragma once
// The user's choice of what to capture, shared by every program through the text file
// `source-selection` in the per-user data folder:
//
//   line 1          "system", "chosen" or "input"
//   input line      TAB "input" TAB <device id> TAB <device name> [TAB "mix"] [TAB "offset=<ms>"]
//                   [TAB "aec"] [TAB "gain=<0..1>"]          (any later line that starts with a TAB)
//   app lines       <identity> TAB <name> [TAB <gain 0..1>]  (every other line)
//
// UTF-8, fields separated by one TAB, no quoting; the writer ends lines with CR LF, the reader takes
// CR LF or LF. The reader never fails: whatever is missing or bad reads as its default. The writer
// replaces the whole file in one step, so readers see the old or the new choice, never a mixture.
//
// Every program that writes the file (the plug-in's editor, the picker, the tray, the test client)
// writes under one lock, the file "source-selection.lock" beside it, and changes only what it
// changes: updateSourceSelection reads the file, applies the change and writes it back while holding
// the lock, so no writer puts back an older choice over another program's newer one.

#include "base/os/Env.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::identity {

inline constexpr const char* kSourceSelectionFileName = "source-selection";
// The largest file the reader takes; the writer's files are a few hundred bytes. Anything longer
// reads as the defaults.
inline constexpr std::size_t kSourceSelectionMaxBytes = 64 * 1024;

struct ChosenApp {
    std::string identity; // executable file name with extension, the key among running processes
    std::string name;     // display name; readers show the identity when it is empty
    float gain = 1.0f;    // 0 .. 1
    bool operator==(const ChosenApp&) const = default;
};

struct SourceSelection {
    bool chooseApps = false;     // the chosen applications rather than the system mix
    std::vector<ChosenApp> apps; // in file order
    bool inputOnly = false;      // the input device alone
    std::string inputId;         // empty: the default input
    std::string inputName;       // friendly name as last seen
    bool inputMix = false;       // mix the input into the system or chosen-applications capture
    float inputOffsetMs = 0.0f;  // the user's time offset of the input
    bool inputEchoCancel = false;
    float inputGain = 1.0f; // 0 .. 1

    bool operator==(const SourceSelection&) const = default;

    // Writes this record to the file of the data folder of `env` (creating the folder first), under
    // the writers' lock. True when the file now holds it; on failure the file keeps its previous
    // content. A writer that changes part of the choice uses updateSourceSelection instead.
    bool save(const os::EnvLookup& env = os::processEnv()) const;
    bool saveTo(const std::filesystem::path& file) const;

    // The file's text as `save` writes it. TAB, CR and LF inside the texts become spaces.
    std::string toText() const;
    // The record a file of this text reads as.
    static SourceSelection fromText(std::string_view text);
};

// The file of the data folder of `env`.
std::filesystem::path sourceSelectionFile(const os::EnvLookup& env = os::processEnv());
// Its full path as UTF-8, for log lines.
std::string sourceSelectionPath(const os::EnvLookup& env = os::processEnv());

// The writers' lock of `file`: "source-selection.lock" beside it.
std::filesystem::path sourceSelectionLockFile(const std::filesystem::path& file);
inline constexpr int kSourceSelectionLockWaitMs = 2000;

// Under the writers' lock: reads the file, applies `change` and writes the result when it differs
// (every field `change` leaves alone keeps what the file holds, whoever wrote it). `*result`, when
// given, receives the record the file holds afterwards. False (logged) when the lock could not be
// had within kSourceSelectionLockWaitMs or the write failed; the file is then unchanged.
bool updateSourceSelection(const os::EnvLookup& env, const std::function<void(SourceSelection&)>& change,
                           SourceSelection* result = nullptr);
bool updateSourceSelectionAt(const std::filesystem::path& file,
                             const std::function<void(SourceSelection&)>& change,
                             SourceSelection* result = nullptr);

// Reads the file; a missing or unreadable file gives the defaults. The read never waits and is
// bounded: a FIFO, a device, a folder, a link out of the data folder or a file above
// kSourceSelectionMaxBytes read as the defaults. Texts that are not valid UTF-8 have the bad bytes
// replaced by U+FFFD.
SourceSelection loadSourceSelection(const os::EnvLookup& env = os::processEnv());
SourceSelection loadSourceSelectionFrom(const std::filesystem::path& file);

} // namespace kestrelux::identity
