/*
 * Supplies the user-facing phrases whose wording depends on the platform. The preprocessor picks
 * one of two sets of the same functions, and the restart sentences at the end are shared, built
 * around whichever theComputer() was compiled in. The plain phrases are string literals, valid for
 * the whole run, and callers must not free them. A phrase added to one set needs a twin in the
 * other, or its callers fail to link there.
 */
#include "base/words/Words.h"

namespace kestrelux::words {

#if defined(_WIN32)

const char* showInFileManager() {
    return "Show in Explorer";
}
// Starts with its own preposition, so it has to follow a verb in the caller's sentence.
const char* dragTargets() {
    return "into your DAW or Explorer";
}
// Goes into the middle of the restart sentences, so it carries no punctuation: "Restart Windows to
// load it."
const char* theComputer() {
    return "Windows";
}
const char* nextRestart() {
    return "on next Windows restart";
}
// Same word as theComputer() here, but the two differ in the other set, so they cannot be merged.
const char* defaultDeviceOwner() {
    return "Windows";
}
const char* whatPlaysHere() {
    return "What plays on this PC";
}
const char* microphoneBlockedProblem() {
    return "Windows is blocking the microphone for desktop apps. Turn on access in Settings > Privacy & "
           "security > "
           "Microphone.";
}
const char* microphoneAccessHint() {
    return "Turn on \"Let desktop apps access your microphone\" in Settings, Privacy & security, Microphone.";
}
const char* trayIconFirstRunText() {
    return "Click this icon to start recording.\nTip: drag it onto your taskbar (out of the  ^  hidden-icons "
           "area) to "
           "keep it handy.";
}
const char* noTrayIconTitle() {
    return "No notification area icon";
}
const char* noTrayIconText() {
    return "This desktop shows no notification area icons, so Kestrelux has none. It keeps running: start "
           "Kestrelux from the Start menu to open its panel again.";
}
// Quotes a button's label and speaks of something highlighted below, so it has to change along
// with the panel that shows it.
const char* welcomeTrayText() {
    return "Look for the round Kestrelux icon in your taskbar tray, next to the arrow (highlighted below). "
           "Click it "
           "any time to open the control panel, then hit \"Record to File\" to capture system audio.";
}
const char* welcomeReadyText() {
    return "No setup needed - Kestrelux captures system audio directly via Windows' loopback API.";
}
const char* uninstallerNotFound() {
    // The three escaped bytes are an em dash in UTF-8, so the text must be displayed as UTF-8. A
    // hex escape swallows every hex digit that follows it, which the break between the literals
    // rules out.
    return "Could not find Kestrelux's uninstaller in the registry.\nIt may have been removed manually "
           "\xe2\x80\x94 "
           "please reinstall and try again.";
}
const char* uninstallCommandUnreadable() {
    return "Could not read uninstall command from registry.";
}

const std::vector<DawGuide>& dawGuides() {
    // Built on the first call and then shared, so the returned reference stays good for later
    // calls.
    static const std::vector<DawGuide> guides = {{"Cubase", "record-system-audio-in-cubase"},
                                                 {"Ableton Live", "record-system-audio-in-ableton-live"},
                                                 {"Reaper", "record-system-audio-in-reaper"},
                                                 {"Pro Tools", "record-system-audio-in-pro-tools"}};
    return guides;
}

#else

const char* showInFileManager() {
    return "Show in Files";
}
const char* dragTargets() {
    return "into your DAW or a folder";
}
// Lower case and with its article, because it follows "Restart" in the shared sentences.
const char* theComputer() {
    return "the computer";
}
const char* nextRestart() {
    return "the next time the computer restarts";
}
const char* defaultDeviceOwner() {
    return "the system";
}
const char* whatPlaysHere() {
    return "What plays on this computer";
}
const char* microphoneBlockedProblem() {
    return "Your desktop is blocking the microphone for apps. Turn on microphone access in its privacy "
           "settings.";
}
const char* microphoneAccessHint() {
    return "Turn on microphone access in your desktop's privacy settings.";
}
const char* trayIconFirstRunText() {
    return "Click this icon to start recording.\nIt stays in your panel's system tray while Kestrelux runs.";
}
const char* noTrayIconTitle() {
    return "No tray icon on this desktop";
}
const char* noTrayIconText() {
    return "This desktop shows no tray icons, so Kestrelux has none here. It keeps running: open Kestrelux "
           "from the applications menu to bring its panel back.";
}
const char* welcomeTrayText() {
    return "Look for the Kestrelux icon in your panel's system tray (highlighted below). Click it any time "
           "to open "
           "the control panel, then hit \"Record to File\" to capture system audio.";
}
const char* welcomeReadyText() {
    return "No setup needed - Kestrelux captures system audio directly from your sound server.";
}
const char* uninstallerNotFound() {
    return "Could not find Kestrelux's uninstaller on this computer.\nIt may have been removed manually "
           "\xe2\x80\x94 "
           "please reinstall and try again.";
}
const char* uninstallCommandUnreadable() {
    return "Could not read Kestrelux's uninstall command.";
}

const std::vector<DawGuide>& dawGuides() {
    // The second string cannot be derived from the first: "Bitwig Studio" goes with a key ending
    // in "bitwig". Both have to be written out for a new entry.
    static const std::vector<DawGuide> guides = {{"REAPER", "record-system-audio-in-reaper"},
                                                 {"Bitwig Studio", "record-system-audio-in-bitwig"},
                                                 {"Ardour", "record-system-audio-in-ardour"}};
    return guides;
}

#endif

std::string restartToLoadIt() {
    // The first piece is made a std::string because two C strings cannot be joined with +.
    return std::string("Restart ") + theComputer() + " to load it.";
}
std::string restartToFinishUpdate() {
    // Ends without a full stop, unlike the sentences before and after it.
    return std::string("Restart ") + theComputer() + " to finish the update";
}
std::string restartToLoadNewVersion() {
    return std::string("Restart ") + theComputer() + " to load the new version.";
}
std::string restartToLoadVersion(const std::string& version) {
    // The version is appended as given, again with no full stop: "1.2" ends the text in "to load
    // Kestrelux 1.2", and an empty one leaves a trailing space.
    return std::string("Restart ") + theComputer() + " to load Kestrelux " + version;
}

} // namespace kestrelux::words
