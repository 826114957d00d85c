#pragma once
// The tray's settings file (JUCE's XML properties, "Kestrelux.settings" in the config folder) and
// its mirror in AppState: loading with the two migrations of older files, and saving, which also
// writes the source choice into the shared source-selection file.

#include "app/tray/state/AppState.h"
#include "platform/os/Env.h"

#include <juce_data_structures/juce_data_structures.h>

#include <filesystem>
#include <memory>

namespace kestrelux::tray {

inline constexpr int kDefaultHotkeyModifiers = 6; // Ctrl+Alt
inline constexpr int kDefaultHotkeyKey = 82;      // R

// configDirectory()/Kestrelux.settings
std::filesystem::path settingsFilePath(const os::EnvLookup& env = os::processEnv());
juce::PropertiesFile::Options settingsOptions();
std::unique_ptr<juce::PropertiesFile> openSettingsFile(const std::filesystem::path& file);

// Fills AppState from the file (under its lock). Old chosen-application keys move into the shared
// source-selection file; they are removed only once that file was written, so a failed write
// keeps them for the next start.
void loadSettings(juce::PropertiesFile& file, AppState& state, const os::EnvLookup& env = os::processEnv());
// Writes AppState's settings and the source choice; saves the file now. Message thread.
void saveSettings(juce::PropertiesFile& file, AppState& state, const os::EnvLookup& env = os::processEnv());

// Music/Kestrelux, where recordings go when no folder is set.
std::filesystem::path defaultRecordingFolder(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::tray
