/*
 * Moves the tray's settings between the properties file, AppState and the shared source-selection
 * file. Loading checks the plain values, migrates old application keys, mirrors the shared file
 * and then settles the hotkey; saving goes the other way and merges the source choice instead of
 * overwriting it. The merge rests on sourceSelectionSeen, the baseline of what the tray and the
 * shared file last agreed on. Loading, saving and mirroring each take AppState's lock, and
 * mirroring does so inside loading, so that lock must be recursive.
 */
#include "tray/app/TraySettings.h"

#include "base/log/Log.h"
#include "core/identity/DataFolder.h"
#include "core/identity/SourceSelection.h"
#include "tray/core/TrayProcessHelpers.h"
#include "tray/ui/settings/SettingsSection.h"

#include <algorithm>
#include <functional>

namespace kestrelux::tray {

std::filesystem::path settingsFilePath(const os::EnvLookup& env) {
    return identity::configDirectory(env) / "Kestrelux.settings";
}

std::unique_ptr<SettingsFile> openSettingsFile(const std::filesystem::path& file) {
    return std::make_unique<SettingsFile>(file, 3000);
}

void mirrorSourceSelection(AppState& s, const identity::SourceSelection& sel) {
    std::lock_guard lock(s.lock);
    // A record that asks for chosen applications but lists none counts as system audio here.
    s.sourceChosenApps = sel.chooseApps && !sel.apps.empty();
    s.chosenApps = sel.apps;
    s.sourceInputOnly = sel.inputOnly;
    s.sourceInputMixed = sel.inputMix;
    s.inputDeviceId = sel.inputId;
    s.inputDeviceName = sel.inputName;
    s.sourceSelectionSeen = sel;
    // The baseline gets the corrected flag as well. With the file's raw value, the next save would
    // see a difference nobody made and write the applications back over another program's choice.
    s.sourceSelectionSeen.chooseApps = s.sourceChosenApps;
}

std::filesystem::path defaultRecordingFolder(const os::EnvLookup& env) {
    return userSpecialFolder("XDG_MUSIC_DIR", "Music", env) / "Kestrelux";
}

namespace {

std::string str(const juce::String& s) {
    return s.toStdString();
}

void migrateChosenApps(SettingsFile& file, const os::EnvLookup& env) {
    if (!file.containsKey("chosenApps") && !file.containsKey("sourceChosenApps"))
        return;
    identity::SourceSelection sel;
    sel.chooseApps = file.getBoolValue("sourceChosenApps", false);
    juce::StringArray lines;
    lines.addLines(file.getValue("chosenApps", {}));
    // Each line is an identity, a tab and a display name. A line without a tab, or with nothing
    // after it, uses the identity as its name; one without an identity is dropped.
    for (const auto& line : lines) {
        if (line.trim().isEmpty())
            continue;
        const auto identity = line.upToFirstOccurrenceOf("\t", false, false).trim();
        auto name =
            line.containsChar('\t') ? line.fromFirstOccurrenceOf("\t", false, false).trim() : juce::String();
        if (identity.isEmpty())
            continue;
        if (name.isEmpty())
            name = identity;
        sel.apps.push_back({str(identity), str(name), 1.0f});
    }
    if (!sel.save(env)) {
        // Keep the old keys: the choice would be lost otherwise. The next start tries again.
        SPDLOG_WARN("Source: could not migrate {} chosen app(s) to {}; keeping them in the settings",
                    sel.apps.size(), identity::sourceSelectionPath(env));
        return;
    }
    // Removing the keys is what makes this run once: while either is present, each start rebuilds
    // the selection from them and saves it over the shared file.
    file.removeValue("chosenApps");
    file.removeValue("sourceChosenApps");
    SPDLOG_INFO("Source: migrated {} chosen app(s) to the shared selection file", sel.apps.size());
}

} // namespace

void loadSettings(SettingsFile& file, AppState& s, const os::EnvLookup& env) {
    std::lock_guard lock(s.lock);
    // A number the file holds, or the default when it is absent or not one the tray offers.
    const auto number = [&](const char* key, int64_t fallback, const std::function<bool(int64_t)>& allowed) {
        // An absent key is normal on a first start, so it gives the default without a warning.
        if (!file.containsKey(key))
            return fallback;
        const auto text = file.getValue(key);
        // Read as 64 bits so the range test comes before the narrowing casts at the callers:
        // 4294967808 would shrink to a valid buffer size of 512, but is refused here. Text without
        // digits reads as 0, so bufferSize="abc" falls below the minimum and becomes 512 with a
        // warning.
        const int64_t v = text.trim().getLargeIntValue();
        if (allowed(v))
            return v;
        SPDLOG_WARN("Settings: {}=\"{}\" is not a value the settings offer; using {}", key,
                    text.substring(0, 40).toStdString(), fallback);
        return fallback;
    };
    s.latencyMode = file.getIntValue("latencyMode", 1); // carried, nothing reads it
    s.bufferSize = static_cast<int32_t>(
        number("bufferSize", 512, [](int64_t v) { return v >= kMinBufferFrames && v <= kMaxBufferFrames; }));
    s.feedbackProtection = file.getBoolValue("feedbackProtection", true);
    s.levelCompensation = file.getBoolValue("levelCompensation", false);
    s.fpDisableWarningSuppressed = file.getBoolValue("fpDisableWarningSuppressed", false);
    // The fallback 0 is the Auto setting, which resolveTakeFormat turns into a real rate when a
    // take starts.
    s.recordingSampleRate = static_cast<uint32_t>(number("recordingSampleRate", 0, [](int64_t v) {
        return std::find(SettingsSection::kRates.begin(), SettingsSection::kRates.end(), v) !=
               SettingsSection::kRates.end();
    }));
    s.recordingBitDepth = static_cast<int32_t>(
        number("recordingBitDepth", 32, [](int64_t v) { return v == 16 || v == 24 || v == 32; }));
    s.showOverlay = file.getBoolValue("showOverlay", false);
    s.recordingIndicatorStyle = static_cast<int32_t>(
        number("recordingIndicatorStyle", 0, [](int64_t v) { return v == 0 || v == 1; }));
    // The colour exceeds a signed 32-bit integer: 0xFFE0655C is stored as 4292896092. getIntValue
    // could not hold it, so it goes through the 64-bit reader too.
    s.recordingIndicatorColour =
        static_cast<uint32_t>(number("recordingIndicatorColour", 0xFFE0655C, [](int64_t v) {
            for (const auto& entry : SettingsSection::kPalette) {
                if (v == static_cast<int64_t>(entry.argb))
                    return true;
            }
            return false;
        }));
    s.daemonMode = str(file.getValue("daemonMode", kDaemonModeAlways));
    if (s.daemonMode != kDaemonModeAlways && s.daemonMode != kDaemonModeOnDemand) {
        SPDLOG_WARN("Settings: daemonMode=\"{}\" is not a value the settings offer; using {}",
                    s.daemonMode.substr(0, 40), kDaemonModeAlways);
        s.daemonMode = kDaemonModeAlways;
    }

    // Must come before the mirroring below, which reads the shared file this writes. In the other
    // order the migrated applications would not reach AppState in this run.
    migrateChosenApps(file, env);

    mirrorSourceSelection(s, identity::loadSourceSelection(env));

    // The folder chosen here is stored as a full path by the next save, so the default is worked
    // out only while the file has no folder.
    const auto folder = file.getValue("recordingFolder", {});
    s.recordingFolder =
        folder.isNotEmpty() ? std::filesystem::path(folder.toStdString()) : defaultRecordingFolder(env);

    // Three cases: a stored half of the chord gets both halves checked, a file with other settings
    // but no chord gets the default written into it, and an empty file just uses the default in
    // memory.
    uint32_t mods = kDefaultHotkeyModifiers;
    int32_t key = kDefaultHotkeyKey;
    if (file.containsKey("hotkeyModifiers") || file.containsKey("hotkeyKey")) {
        // Only Shift, Ctrl, Alt and Super, and never without Ctrl or Alt: a chord of a bare key (or
        // Shift and a key) would take that key away from every program on the desktop.
        mods = static_cast<uint32_t>(number("hotkeyModifiers", kDefaultHotkeyModifiers, [](int64_t v) {
            return v == 0 || ((v & ~int64_t{15}) == 0 && (v & (2 | 4)) != 0);
        }));
        key = static_cast<int32_t>(number("hotkeyKey", kDefaultHotkeyKey, [](int64_t v) {
            return v == 0 || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9');
        }));
    } else if (file.getAllProperties().size() > 0) {
        file.setValue("hotkeyModifiers", kDefaultHotkeyModifiers);
        file.setValue("hotkeyKey", kDefaultHotkeyKey);
        SPDLOG_INFO("GlobalHotkey: upgrade with no stored binding, pinned to the pre-1.3.0 chord so it does "
                    "not move");
    }
    // Zero for both means the person cleared the hotkey, and stays. A single zero is half a chord
    // and is completed: key 75 with modifiers 0 becomes 75 with 6.
    if (key != 0 && mods == 0)
        mods = kDefaultHotkeyModifiers;
    else if (key == 0 && mods != 0)
        key = kDefaultHotkeyKey;
    s.hotkeyModifiers = mods;
    s.hotkeyKey = key;
}

void saveSettings(SettingsFile& file, AppState& s, const os::EnvLookup& env) {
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

    // Only what the tray changed since it last saw the file goes in: a choice another program (a
    // plug-in, the test client) made meanwhile stays. The mode and the applications go together: a
    // chosen mode without applications reads back as the system mix, so the two only mean the
    // tray's choice as a pair.
    const identity::SourceSelection seen = s.sourceSelectionSeen;
    // Compared against the baseline, not the file: a difference here is the tray's own change,
    // while a difference between the baseline and the file is another program's.
    const bool appsChanged = s.sourceChosenApps != seen.chooseApps || s.chosenApps != seen.apps;
    const bool aloneChanged = s.sourceInputOnly != seen.inputOnly;
    const bool mixChanged = s.sourceInputMixed != seen.inputMix;
    const bool deviceChanged = s.inputDeviceId != seen.inputId || s.inputDeviceName != seen.inputName;
    identity::SourceSelection now;
    // The callback edits the record the update hands it, and `now` receives the outcome. If the
    // tray changed the input device while a plug-in changed the applications, only the device
    // fields are set here, and the plug-in's applications are taken into AppState below.
    const bool saved = identity::updateSourceSelection(
        env,
        [&](identity::SourceSelection& f) {
            if (appsChanged) {
                f.chooseApps = s.sourceChosenApps;
                f.apps = s.chosenApps;
            }
            if (aloneChanged)
                f.inputOnly = s.sourceInputOnly;
            if (mixChanged)
                f.inputMix = s.sourceInputMixed;
            if (deviceChanged) {
                f.inputId = s.inputDeviceId;
                f.inputName = s.inputDeviceName;
            }
        },
        &now);
    if (saved) {
        // What the tray did not change follows the file; what it changed stays as the tray has it.
        if (!appsChanged) {
            // The same reading as in mirrorSourceSelection: a mode without applications is system
            // audio.
            s.sourceChosenApps = now.chooseApps && !now.apps.empty();
            s.chosenApps = now.apps;
        }
        if (!aloneChanged)
            s.sourceInputOnly = now.inputOnly;
        if (!mixChanged)
            s.sourceInputMixed = now.inputMix;
        if (!deviceChanged) {
            s.inputDeviceId = now.inputId;
            s.inputDeviceName = now.inputName;
        }
        s.sourceSelectionSeen = now;
        // The baseline takes AppState's values, not the file's reading of them. Someone who picks
        // the application mode before any application has true here and an empty list; a baseline
        // of false would count as a new change on each later save and could overwrite another
        // program's choice.
        s.sourceSelectionSeen.chooseApps = s.sourceChosenApps;
        s.sourceSelectionSeen.apps = s.chosenApps;
        s.sourceSelectionSeen.inputOnly = s.sourceInputOnly;
        s.sourceSelectionSeen.inputMix = s.sourceInputMixed;
        s.sourceSelectionSeen.inputId = s.inputDeviceId;
        s.sourceSelectionSeen.inputName = s.inputDeviceName;
    } else {
        // The choice stays in AppState; the next save tries again.
        SPDLOG_WARN("Source: could not write the shared selection file at {}",
                    identity::sourceSelectionPath(env));
    }

    file.setValue("recordingIndicatorStyle", s.recordingIndicatorStyle);
    // Written through an unsigned 64-bit number so the colour appears as a positive decimal, the
    // form loadSettings compares with the palette.
    file.setValue("recordingIndicatorColour",
                  juce::String(static_cast<juce::uint64>(s.recordingIndicatorColour)));
    file.setValue("daemonMode", juce::String::fromUTF8(s.daemonMode.c_str()));
    file.setValue("hotkeyModifiers", static_cast<int>(s.hotkeyModifiers));
    file.setValue("hotkeyKey", s.hotkeyKey);
    // Comes last so that all the values set above go out in one write, without waiting for the
    // file's delayed save.
    file.saveIfNeeded();
}

} // namespace kestrelux::tray
