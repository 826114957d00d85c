#pragma once
// The tray's settings file (JUCE's XML properties, "Kestrelux.settings" in the config folder) and
// its mirror in AppState: loading with the two migrations of older files, and saving, which also
// writes the source choice into the shared source-selection file.

#include "base/os/Env.h"
#include "tray/app/SettingsFile.h"
#include "tray/state/AppState.h"

#include <filesystem>
#include <memory>

namespace kestrelux::tray {

inline constexpr int kDefaultHotkeyModifiers = 6; // Ctrl+Alt
inline constexpr int kDefaultHotkeyKey = 82;      // R

// configDirectory()/Kestrelux.settings
std::filesystem::path settingsFilePath(const os::EnvLookup& env = os::processEnv());
// The settings file, read (a damaged one kept aside) with a delayed save of 3000 ms.
std::unique_ptr<SettingsFile> openSettingsFile(const std::filesystem::path& file);

// Fills AppState from the file (under its lock). Every number is held against what the settings
// window offers (rate, bit depth, indicator style and colour, the hotkey's Ctrl or Alt and key, the
// daemon mode, a sane buffer size): a value outside falls back to its default with one warning.
// Old chosen-application keys move into the shared source-selection file; they are removed only
// once that file was written, so a failed write keeps them for the next start.
void loadSettings(SettingsFile& file, AppState& state, const os::EnvLookup& env = os::processEnv());
// Writes AppState's settings and saves the file now; into the shared source-selection file only the
// parts of the source choice the tray changed since it last read the file, under the writers' lock,
// after which AppState mirrors the file (another program's newer choice included). Message thread.
void saveSettings(SettingsFile& file, AppState& state, const os::EnvLookup& env = os::processEnv());

// The buffer sizes a StartCapture may ask for.
inline constexpr int kMinBufferFrames = 16;
inline constexpr int kMaxBufferFrames = 16384;

// Copies the shared file's record into AppState's mirror of it (and its baseline). Under s.lock.
void mirrorSourceSelection(AppState& s, const identity::SourceSelection& selection);

// Music/Kestrelux, where recordings go when no folder is set.
std::filesystem::path defaultRecordingFolder(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::tray
