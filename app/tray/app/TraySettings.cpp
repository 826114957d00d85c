/*
 * Moves the tray's settings between a JUCE properties file and AppState, and keeps the source
 * choice in a separate selection file shared with other code. Loading fills AppState with defaults
 * for missing keys, moves old chosen-app keys into the selection file, then reads the choice back
 * from there. Saving writes the settings and merges the choice into what the selection file
 * already holds. Both directions hold AppState's lock throughout, file access included, so a
 * caller must not keep other threads waiting on that lock for long.
 */
#include "app/tray/app/TraySettings.h"

#include "app/tray/core/TrayProcessHelpers.h"
#include "core/identity/DataFolder.h"
#include "core/identity/SourceSelection.h"
#include "core/log/Log.h"

namespace kestrelux::tray {

std::filesystem::path settingsFilePath(const os::EnvLookup& env) { return configDirectory(env) / "Kestrelux.settings"; }

// The application name, folder and suffix only serve JUCE's own default path. openSettingsFile
// passes an explicit file, so they do not decide where the settings live.
juce::PropertiesFile::Options settingsOptions() {
    juce::PropertiesFile::Options o;
    o.applicationName = "Kestrelux";
    o.folderName = "Kestrelux";
    o.filenameSuffix = ".settings";
    o.osxLibrarySubFolder = "Application Support";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    // A changed value is written after 3 s at the latest without an explicit save, so the keys
    // loadSettings sets or removes reach the disk too.
    o.millisecondsBeforeSaving = 3000;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.processLock = nullptr;
    return o;
}

std::unique_ptr<juce::PropertiesFile> openSettingsFile(const std::filesystem::path& file) {
    // The path is given: JUCE's own Linux default would be ~/Kestrelux.
    return std::make_unique<juce::PropertiesFile>(juce::File(juce::String::fromUTF8(file.string().c_str())),
                                                  settingsOptions());
}

std::filesystem::path defaultRecordingFolder(const os::EnvLookup& env) {
    return userSpecialFolder("XDG_MUSIC_DIR", "Music", env) / "Kestrelux";
}

namespace {

std::string str(const juce::String& s) { return s.toStdString(); }

void migrateChosenApps(juce::PropertiesFile& file, const os::EnvLookup& env) {
    // Either key alone is enough to migrate. Once both are gone, later starts return here and
    // leave the selection file alone.
    if (!file.containsKey("chosenApps") && !file.containsKey("sourceChosenApps")) return;
    SourceSelection sel;
    sel.chooseApps = file.getBoolValue("sourceChosenApps", false);
    juce::StringArray lines;
    lines.addLines(file.getValue("chosenApps", {}));
    for (const auto& line : lines) {
        if (line.trim().isEmpty()) continue;
        // Each line is an identity, a tab and a name: "abc<tab>My App" gives "abc" and "My App". A
        // line "abc" without a tab uses "abc" for both, and a line that starts with a tab has no
        // identity and is dropped.
        const auto identity = line.upToFirstOccurrenceOf("\t", false, false).trim();
        auto name = line.containsChar('\t') ? line.fromFirstOccurrenceOf("\t", false, false).trim() : juce::String();
        if (identity.isEmpty()) continue;
        if (name.isEmpty()) name = identity;
        sel.apps.push_back({str(identity), str(name), 1.0f});
    }
    if (!sel.save(env)) {
        // Keep the old keys: the choice would be lost otherwise. The next start tries again.
        SPDLOG_WARN("Source: could not migrate {} chosen app(s) to {}; keeping them in the settings", sel.apps.size(),
                    sourceSelectionPath(env));
        return;
    }
    // Reached only after the selection file was written, so the choice exists in at least one
    // place at any moment.
    file.removeValue("chosenApps");
    file.removeValue("sourceChosenApps");
    SPDLOG_INFO("Source: migrated {} chosen app(s) to the shared selection file", sel.apps.size());
}

} // namespace

void loadSettings(juce::PropertiesFile& file, AppState& s, const os::EnvLookup& env) {
    std::lock_guard lock(s.lock);
    s.latencyMode = file.getIntValue("latencyMode", 1);
    s.bufferSize = file.getIntValue("bufferSize", 512);
    s.feedbackProtection = file.getBoolValue("feedbackProtection", true);
    s.levelCompensation = file.getBoolValue("levelCompensation", false);
    s.fpDisableWarningSuppressed = file.getBoolValue("fpDisableWarningSuppressed", false);
    s.recordingSampleRate = static_cast<uint32_t>(file.getIntValue("recordingSampleRate", 0));
    s.recordingBitDepth = file.getIntValue("recordingBitDepth", 32);
    s.showOverlay = file.getBoolValue("showOverlay", false);
    s.recordingIndicatorStyle = file.getIntValue("recordingIndicatorStyle", 0);
    // Kept as decimal text because the default, 4292896092 (0xffe0655c), is above the largest
    // signed 32-bit value, 2147483647. The mask keeps the low 32 bits of whatever was stored.
    s.recordingIndicatorColour =
        static_cast<uint32_t>(file.getValue("recordingIndicatorColour", "4292896092").getLargeIntValue() & 0xffffffffLL);
    s.daemonMode = str(file.getValue("daemonMode", kDaemonModeAlways));
    // An unknown mode, say from a file edited by hand, falls back to the default instead of
    // reaching AppState.
    if (s.daemonMode != kDaemonModeAlways && s.daemonMode != kDaemonModeOnDemand) s.daemonMode = kDaemonModeAlways;

    // Must come before loadSourceSelection, or a choice migrated on this start would not be seen
    // until the next one.
    migrateChosenApps(file, env);

    const auto sel = loadSourceSelection(env);
    // App mode with an empty list would leave nothing to capture, so it is loaded as off.
    s.sourceChosenApps = sel.chooseApps && !sel.apps.empty();
    s.chosenApps = sel.apps;
    s.sourceInputOnly = sel.inputOnly;
    s.sourceInputMixed = sel.inputMix;
    s.inputDeviceId = sel.inputId;
    s.inputDeviceName = sel.inputName;

    const auto folder = file.getValue("recordingFolder", {});
    s.recordingFolder = folder.isNotEmpty() ? std::filesystem::path(folder.toStdString()) : defaultRecordingFolder(env);

    uint32_t mods = kDefaultHotkeyModifiers;
    int32_t key = kDefaultHotkeyKey;
    if (file.containsKey("hotkeyModifiers") || file.containsKey("hotkeyKey")) {
        mods = static_cast<uint32_t>(file.getIntValue("hotkeyModifiers", kDefaultHotkeyModifiers));
        // A file that has settings but no hotkey gets the default chord written into it, so a
        // later change of the defaults would not move this user's keys. An empty file uses the
        // defaults without storing them.
        key = file.getIntValue("hotkeyKey", kDefaultHotkeyKey);
    } else if (file.getAllProperties().size() > 0) {
        file.setValue("hotkeyModifiers", kDefaultHotkeyModifiers);
        file.setValue("hotkeyKey", kDefaultHotkeyKey);
        SPDLOG_INFO("GlobalHotkey: upgrade with no stored binding, pinned to the pre-1.3.0 chord so it does not move");
    }
    // Completes half a binding: key 65 with modifiers 0 becomes 65 with 6, and modifiers 2 with
    // key 0 become 2 with 82. When both are 0 they stay 0.
    if (key != 0 && mods == 0) mods = kDefaultHotkeyModifiers;
    else if (key == 0 && mods != 0) key = kDefaultHotkeyKey;
    s.hotkeyModifiers = mods;
    s.hotkeyKey = key;
}

void saveSettings(juce::PropertiesFile& file, AppState& s, const os::EnvLookup& env) {
    std::lock_guard lock(s.lock);
    file.setValue("latencyMode", s.latencyMode);
    file.setValue("bufferSize", s.bufferSize);
    file.setValue("feedbackProtection", s.feedbackProtection);
    file.setValue("levelCompensation", s.levelCompensation);
    file.setValue("fpDisableWarningSuppressed", s.fpDisableWarningSuppressed);
    file.setValue("recordingSampleRate", static_cast<int>(s.recordingSampleRate));
    file.setValue("recordingBitDepth", s.recordingBitDepth);
    file.setValue("recordingFolder", juce::String::fromUTF8(s.recordingFolder.string().c_str()));
    file.setValue("showOverlay", s.showOverlay);

    // Loaded first and then changed, because the file also holds values AppState does not carry
    // here, such as the input gain, offset and echo switch the source picker stores. Saving a
    // fresh selection would reset them.
    auto sel = loadSourceSelection(env);
    sel.chooseApps = s.sourceChosenApps;
    sel.apps = s.chosenApps;
    sel.inputOnly = s.sourceInputOnly;
    sel.inputMix = s.sourceInputMixed;
    sel.inputId = s.inputDeviceId;
    sel.inputName = s.inputDeviceName;
    // A failure is only logged, and the remaining settings are still saved below.
    if (!sel.save(env)) SPDLOG_WARN("Source: could not write the shared selection file at {}", sourceSelectionPath(env));

    file.setValue("recordingIndicatorStyle", s.recordingIndicatorStyle);
    file.setValue("recordingIndicatorColour", juce::String(static_cast<juce::uint64>(s.recordingIndicatorColour)));
    file.setValue("daemonMode", juce::String::fromUTF8(s.daemonMode.c_str()));
    file.setValue("hotkeyModifiers", static_cast<int>(s.hotkeyModifiers));
    file.setValue("hotkeyKey", s.hotkeyKey);
    // Writes now instead of waiting for the 3 s timer.
    file.saveIfNeeded();
}

} // namespace kestrelux::tray
