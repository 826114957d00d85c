#pragma once
// The tray application's rules that need no window and no thread: take names and formats, the
// texts of its notices and dialogs, where the overlay goes, what a log export collects. The
// application calls these; the tests check them as tables.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrelux::tray {

inline constexpr const char* kTrayVersion = "1.3.2";
inline constexpr const char* kTrayComponent = "tray-app";
inline constexpr const char* kTelemetryPlatform = "linux";

// "recording_YYYY-MM-DD_hh-mm-ss.wav" for a start at `local`.
std::string takeFileName(const std::tm& local);
// The take's file in `folder`: takeFileName, or, when a file of that name exists already (a take
// started in the same second), the same name with "_2", "_3", ... before ".wav".
std::filesystem::path uniqueTakeFile(const std::filesystem::path& folder, const std::tm& local);

struct TakeFormat {
    int32_t sampleRate = 48000;
    int32_t channels = 2;
    int32_t bitDepth = 32;
    bool autoRate = false; // the rate came from Auto
};
// The take's rate (the setting; Auto: the daemon's rate, else 48000), channels (the daemon's, else
// 2) and bit depth.
TakeFormat resolveTakeFormat(uint32_t recordingSampleRate, uint32_t captureSampleRate,
                             uint32_t captureChannels, int32_t bitDepth);

// The balloon text when the chosen applications are not running ("X is not running, ..."), with
// the closing advice.
std::string sourceUnavailableText(const std::vector<std::string>& names);
inline constexpr const char* kSourceUnavailableTitle = "Nothing to capture yet";

// `path` with the home folder replaced by "~".
std::string shortenHome(const std::filesystem::path& path, const std::filesystem::path& home);

struct DisplayArea {
    int x = 0, y = 0, width = 0, height = 0; // the whole display
    int workX = 0, workY = 0, workWidth = 0, workHeight = 0;
    bool primary = false;
};
struct OverlayPlace {
    int x = 0;
    int y = 0;
};
// Where the overlay of `width` x `height` goes for the stored position (x, y): a negative value
// centres it on the primary display's work area 80 pixels above its bottom; a position on a
// display is clamped into that display's work area; one off every display stays as it is.
OverlayPlace placeOverlay(int x, int y, int width, int height, const std::vector<DisplayArea>& displays);

// The files a log export puts in the archive, in order: the tray's, the daemon's and the driver
// host's logs (each one's "-recent" log only when the main log is missing: it repeats its end), then
// the newest "kestrelux-plugin-*.log" (not a "-recent" one) when it is not empty.
std::vector<std::filesystem::path> logExportFiles(const std::filesystem::path& logsFolder);
// "Kestrelux-logs-YYYY-MM-DD-hhmm.zip"
std::string logArchiveName(const std::tm& local);

// The on-demand confirmation's text, lines joined by line feeds.
std::string onDemandDialogText();
// The restart prompt's text for an installed version (empty: not known).
std::string restartPromptText(const std::string& version);
std::string versionMismatchTitle(int major, int minor, int patch);
std::string versionMismatchText(const std::string& host, int major, int minor, int patch);

// Whether `commandLine` holds a "kestrelux://" link, letter case ignored.
bool holdsKestreluxLink(const std::string& commandLine);
bool holdsUpdateLink(const std::string& commandLine);

// The key as a one-character text for log lines ('?' outside printable ASCII).
std::string keyText(int key);

} // namespace kestrelux::tray
