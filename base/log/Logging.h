#pragma once
// Process-wide logging set-up: one default logger writing to standard error, to a size-rotating
// main file (5 MiB x 3 kept) and to a small "-recent" file (1 MiB x 1 kept) in the Logs folder.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrelux::log {

inline constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%s:%#] %v";
inline constexpr std::size_t kMainLogMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kMainLogKeptFiles = 3;
inline constexpr std::size_t kRecentLogMaxBytes = 1024 * 1024;
inline constexpr std::size_t kRecentLogKeptFiles = 1;

// "kestrelux-daemon.log" -> "kestrelux-daemon-recent.log"; only the last dot splits the name;
// a name without a dot gets "-recent" appended.
std::string recentLogFileName(const std::string& fileName);

// Per-program log file names.
inline constexpr const char* kDaemonLogFile = "kestrelux-daemon.log";
inline constexpr const char* kTrayLogFile = "kestrelux-tray.log";
std::string pluginLogFileName(long processId); // "kestrelux-plugin-<pid>.log"

struct LoggingOptions {
    // Records also go to standard error. A program that runs inside another one's process (the
    // plug-in in a DAW) leaves the host's terminal alone unless asked.
    bool standardError = true;
    // A warning that repeats word for word from the same place is written once, then counted, and
    // summed up in one line when it stops or changes (RepeatCollapsingSink).
    bool collapseRepeats = false;
};

// Installs the default logger (level info, flush on warning, periodic flush every 3 s).
// Standard error is written without ever waiting: records it cannot take at once are dropped there
// (they still reach the files) and counted. The Logs folder is made private (0700) and the files are
// the user's alone (0600), never written through a link found at their names.
// Never throws: when the folder or a file cannot be opened, the logger writes to standard error
// alone (to nothing without `standardError`) and says so once at warning level; the return value is
// then false.
bool initLogging(const std::filesystem::path& logFolder, const std::string& fileName,
                 const LoggingOptions& options = {});

// The plug-in's choice: standard error only when KESTRELUX_PLUGIN_STDERR is set to anything but
// "" or "0"; repeated warnings collapsed.
inline constexpr const char* kPluginStderrVariable = "KESTRELUX_PLUGIN_STDERR";
LoggingOptions pluginLoggingOptions(const char* stderrValue);

// Records that standard error could not take at once (nobody reads it), since the process started.
uint64_t standardErrorDroppedRecords();

// A standard-error-only default logger with the same pattern, for command-line tools and tests.
void initConsoleLogging();

} // namespace kestrelux::log
