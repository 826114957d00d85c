/*
 * Computes the names, texts, formats and positions the tray shows or writes from plain arguments,
 * so a result depends on those arguments and, for two functions, on what the file system holds.
 * The functions keep no state between calls. The file system queries take an error code instead of
 * throwing: a missing folder gives an unused name or a shorter list.
 */
#include "tray/app/TrayRules.h"

#include "base/words/Words.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace kestrelux::tray {

// With a four-digit year the text is 33 characters, so it fits the buffer together with its
// terminator. strftime leaves the buffer's contents undefined when the text does not fit, so a
// longer pattern needs this size checked again.
std::string takeFileName(const std::tm& local) {
    char text[64];
    std::strftime(text, sizeof text, "recording_%Y-%m-%d_%H-%M-%S.wav", &local);
    return text;
}

// The path is only picked, not reserved: nothing is created here. Until the caller creates the
// file, a second call within the same second returns the same path.
std::filesystem::path uniqueTakeFile(const std::filesystem::path& folder, const std::tm& local) {
    const auto name = takeFileName(local);
    auto file = folder / name;
    std::error_code ec;
    // A query that fails reads as "does not exist", so an unreadable folder ends the search with
    // this name instead of keeping the loop below running.
    if (!std::filesystem::exists(file, ec))
        return file;
    // Cuts the four characters of ".wav": "recording_..._10-20-30.wav" is followed by
    // "recording_..._10-20-30_2.wav", then "_3". The cut relies on takeFileName ending in exactly
    // that extension.
    const auto stem = name.substr(0, name.size() - 4);
    for (int n = 2;; ++n) {
        file = folder / (stem + "_" + std::to_string(n) + ".wav");
        if (!std::filesystem::exists(file, ec))
            return file;
    }
}

// Zero means "not known" for the three unsigned arguments. A setting of 0 with a capture of 44100
// Hz and 0 channels gives 44100, 2 channels and autoRate true; a setting of 96000 stays 96000
// whatever the daemon captures at.
TakeFormat resolveTakeFormat(uint32_t recordingSampleRate, uint32_t captureSampleRate,
                             uint32_t captureChannels, int32_t bitDepth) {
    TakeFormat f;
    if (recordingSampleRate != 0) {
        f.sampleRate = static_cast<int32_t>(recordingSampleRate);
    } else {
        f.autoRate = true;
        f.sampleRate = captureSampleRate != 0 ? static_cast<int32_t>(captureSampleRate) : 48000;
    }
    f.channels = captureChannels != 0 ? static_cast<int32_t>(captureChannels) : 2;
    f.bitDepth = bitDepth;
    return f;
}

// Three or more names are shortened to the first and a count: three names give "A and 2 other apps
// are not running". The verb follows the number of names, not the length of the list text.
std::string sourceUnavailableText(const std::vector<std::string>& names) {
    std::string list;
    if (names.size() == 1)
        list = names[0];
    else if (names.size() == 2)
        list = names[0] + " and " + names[1];
    else if (names.size() >= 3)
        list = names[0] + " and " + std::to_string(names.size() - 1) + " other apps";
    std::string text;
    // Tests the joined text, not the vector, so a single empty name also gets the general sentence
    // instead of one that starts with a blank.
    if (list.empty())
        text = "The apps you chose are not running, so Kestrelux Input is silent.";
    else if (names.size() == 1)
        text = list + " is not running, so Kestrelux Input is silent.";
    else
        text = list + " are not running, so Kestrelux Input is silent.";
    return text + " Open it, or switch the source to System audio.";
}

std::string shortenHome(const std::filesystem::path& path, const std::filesystem::path& home) {
    const auto p = path.string();
    auto h = home.string();
    // A home of "/home/user/" has to lose its slash, or the boundary test below would look one
    // character too far. A lone "/" is kept and excluded there.
    while (h.size() > 1 && h.back() == '/')
        h.pop_back();
    // The character after the prefix must be a slash or the end: with home "/home/user",
    // "/home/user/Music" becomes "~/Music" while "/home/user2/Music" stays whole. An empty or root
    // home is refused because it would match every absolute path.
    if (!h.empty() && h != "/" && p.compare(0, h.size(), h) == 0 &&
        (p.size() == h.size() || p[h.size()] == '/')) {
        return "~" + p.substr(h.size());
    }
    return p;
}

OverlayPlace placeOverlay(int x, int y, int width, int height, const std::vector<DisplayArea>& displays) {
    // One negative coordinate is enough to drop the stored position. With a work area of 1920 x
    // 1040 at (0, 0) and an overlay 300 wide, the result is (810, 960); the 80 pixels run from the
    // work area's bottom to the overlay's top edge.
    if (x < 0 || y < 0) {
        const DisplayArea* primary = nullptr;
        for (const auto& d : displays) {
            if (d.primary)
                primary = &d;
        }
        if (primary == nullptr && !displays.empty())
            primary = &displays.front();
        if (primary == nullptr)
            return {std::max(x, 0), std::max(y, 0)};
        return {primary->workX + (primary->workWidth - width) / 2, primary->workY + primary->workHeight - 80};
    }
    for (const auto& d : displays) {
        // The right and bottom edges are exclusive, so a point on the border of two adjoining
        // displays belongs to one of them.
        if (x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height) {
            // The minimum is taken before the maximum, so an overlay larger than the work area
            // ends at its left or top edge. With a work area from 0 to 1920 and a width of 300, x
            // = 1800 becomes 1620.
            const int cx = std::max(d.workX, std::min(x, d.workX + d.workWidth - width));
            const int cy = std::max(d.workY, std::min(y, d.workY + d.workHeight - height));
            return {cx, cy};
        }
    }
    return {x, y};
}

std::vector<std::filesystem::path> logExportFiles(const std::filesystem::path& logsFolder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // A "-recent" log holds the last lines of its main log again: it goes in only when the main
    // log is missing. The driver host's log belongs with the daemon's.
    for (const char* component : {"tray", "daemon", "driver"}) {
        const auto main = logsFolder / ("kestrelux-" + std::string(component) + ".log");
        const auto recent = logsFolder / ("kestrelux-" + std::string(component) + "-recent.log");
        if (std::filesystem::is_regular_file(main, ec))
            files.push_back(main);
        else if (std::filesystem::is_regular_file(recent, ec))
            files.push_back(recent);
    }
    std::filesystem::path newest;
    std::filesystem::file_time_type newestTime{};
    for (std::filesystem::directory_iterator it(logsFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // 21 is the length of "kestrelux-plugin-" plus ".log", so the prefix and the extension
        // cannot overlap in a shorter name.
        if (name.rfind("kestrelux-plugin-", 0) != 0 || name.size() < 21 ||
            name.compare(name.size() - 4, 4, ".log") != 0 ||
            (name.size() >= 11 && name.compare(name.size() - 11, 11, "-recent.log") == 0)) {
            continue;
        }
        // A separate error code per entry: a file that vanishes during the walk is skipped,
        // whereas an error in ec would end the loop.
        std::error_code e2;
        if (!it->is_regular_file(e2))
            continue;
        const auto t = it->last_write_time(e2);
        if (e2)
            continue;
        if (newest.empty() || t > newestTime) {
            newest = it->path();
            newestTime = t;
        }
    }
    // Emptiness is judged after the newest was picked: an empty newest log is left out and no
    // older one takes its place.
    if (!newest.empty()) {
        std::error_code e3;
        const auto size = std::filesystem::file_size(newest, e3);
        if (!e3 && size > 0)
            files.push_back(newest);
    }
    return files;
}

// The name goes down to the minute, so two exports within one minute share it; the exporting code
// has to deal with an existing archive.
std::string logArchiveName(const std::tm& local) {
    char text[64];
    std::strftime(text, sizeof text, "Kestrelux-logs-%Y-%m-%d-%H%M.zip", &local);
    return text;
}

std::string onDemandDialogText() {
    return "In on-demand mode, the Kestrelux daemon runs only while Kestrelux is open.\n"
           "This changes how the three recording paths behave:\n"
           "\n"
           "  -  Saves background memory and CPU when Kestrelux is closed.\n"
           "  -  No update prompts during your other work - updates are checked only while Kestrelux is "
           "open.\n"
           "\n"
           "  !  Virtual device (\"Kestrelux Input\"): apps like Audacity, OBS, Zoom, or Discord will\n"
           "     record SILENCE with NO warning if Kestrelux isn't open at the time of recording.\n"
           "\n"
           "  !  VST3 plug-in in your DAW: meters will sit at -inf until you open Kestrelux. Failure is\n"
           "     visible, but you'll need to remember to start Kestrelux before hitting record in your DAW.\n"
           "\n"
           "  =  Tray recorder: unaffected - you're opening Kestrelux anyway to record this way.";
}

std::string restartPromptText(const std::string& version) {
    return std::string("Kestrelux ") +
           (version.empty() ? "has been updated" : "version " + version + " is installed") +
           ", but your DAW was open during the update so the new plugin file couldn't be replaced "
           "immediately.\n\n" +
           words::restartToLoadNewVersion();
}

std::string versionMismatchTitle(int major, int minor, int patch) {
    return words::restartToLoadVersion(std::to_string(major) + "." + std::to_string(minor) + "." +
                                       std::to_string(patch));
}

std::string versionMismatchText(const std::string& host, int major, int minor, int patch) {
    const auto version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    return "A new Kestrelux build (" + version + ") is installed, but " + (host.empty() ? "your DAW" : host) +
           " is still using the previous version of the plug-in.\n\nThe new plug-in file is queued for "
           "replacement " +
           words::nextRestart() + ". Save your work and restart when convenient to pick up the new version.";
}

namespace {
bool containsNoCase(const std::string& text, const std::string& needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        // tolower is undefined for negative values other than EOF, and a char above 127 can be
        // negative, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}
} // namespace

bool holdsKestreluxLink(const std::string& commandLine) {
    return containsNoCase(commandLine, "kestrelux://");
}
// Such a command line satisfies holdsKestreluxLink too, so a caller that tells the two apart has
// to ask this one first.
bool holdsUpdateLink(const std::string& commandLine) {
    return containsNoCase(commandLine, "kestrelux://update");
}

std::string keyText(int key) {
    // The range is checked before the cast, which would otherwise cut a large key code down to an
    // unrelated character.
    if (key >= 32 && key < 127)
        return std::string(1, static_cast<char>(key));
    return "?";
}

} // namespace kestrelux::tray
