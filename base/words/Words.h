#pragma once
// The words a person reads that name the platform the program runs on: its file manager, the
// computer and its restart, the desktop's sound and privacy settings, the tray, and the DAWs that
// run on it. Every window takes them from here and from nowhere else, so that the windows agree
// and another platform's build swaps them in one file (Words.cpp).

#include <string>
#include <vector>

namespace kestrelux::words {

// "Show in Files": the menu item and button that show a file or folder in the file manager.
const char* showInFileManager();
// Where a take can be dragged to besides the DAW: "into your DAW or a folder".
const char* dragTargets();
// The machine as a person names it in "Restart the computer": "the computer".
const char* theComputer();
// "Restart the computer to load it." after "Kestrelux 1.4.0 is installed. ".
std::string restartToLoadIt();
// Title of the prompt after an update: "Restart the computer to finish the update".
std::string restartToFinishUpdate();
// "Restart the computer to load the new version."
std::string restartToLoadNewVersion();
// "Restart the computer to load Kestrelux 1.4.0"
std::string restartToLoadVersion(const std::string& version);
// "the next time the computer restarts"
const char* nextRestart();
// The default input device follows "the system".
const char* defaultDeviceOwner();
// What the system-audio strip captures: "What plays on this computer".
const char* whatPlaysHere();
// The input is blocked by the desktop's microphone privacy switch.
const char* microphoneBlockedProblem();
// The permission card: "Microphone access is off for <subject>. <this>"
const char* microphoneAccessHint();
// The first-run notice of the tray icon (its text; the title stays the product's).
const char* trayIconFirstRunText();
// The notice where the desktop shows no tray icons at all: its title and its text (how to reach the
// program without one).
const char* noTrayIconTitle();
const char* noTrayIconText();
// The welcome window's first page: where the tray icon lives.
const char* welcomeTrayText();
// The welcome window's last page: how capture works here.
const char* welcomeReadyText();
// The uninstaller's errors when its command cannot be found or read.
const char* uninstallerNotFound();
const char* uninstallCommandUnreadable();

// A DAW with a recording guide on the product's site: its name on a button and the guide's slug.
struct DawGuide {
    const char* name;
    const char* slug;
};
// The DAWs that run here, most used first, whose guides the welcome window offers.
const std::vector<DawGuide>& dawGuides();

} // namespace kestrelux::words
