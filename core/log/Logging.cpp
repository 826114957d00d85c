/*
 * Builds the process's default spdlog logger from a standard error sink and, when the log folder
 * can be used, two rotating files that receive the same messages. Both init functions end in
 * install, which replaces the default logger, so the latest call decides where messages go.
 */
#include "core/log/Logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <vector>

namespace kestrelux {

// Inserts the suffix before the last dot: "a.b.log" becomes "a.b-recent.log", and a name without a
// dot gets it at the end.
std::string recentLogFileName(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos) {
        return fileName + "-recent";
    }
    return fileName.substr(0, dot) + "-recent" + fileName.substr(dot);
}

std::string pluginLogFileName(long processId) { return "kestrelux-plugin-" + std::to_string(processId) + ".log"; }

namespace {

void install(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    logger->set_pattern(kLogPattern);
    logger->set_level(spdlog::level::info);
    // Warnings and above reach the sinks at once; lesser messages may wait up to three seconds and
    // be lost in a crash.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(3));
}

} // namespace

bool initLogging(const std::filesystem::path& logFolder, const std::string& fileName) {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    std::string failure;
    try {
        std::filesystem::create_directories(logFolder);
        // The final false means an existing file is continued, not rotated, at start.
        auto main = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((logFolder / fileName).string(),
                                                                           kMainLogMaxBytes, kMainLogKeptFiles, false);
        auto recent = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (logFolder / recentLogFileName(fileName)).string(), kRecentLogMaxBytes, kRecentLogKeptFiles, false);
        install({console, main, recent});
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // Installed before the warning, so that the warning itself reaches the console.
    install({console});
    SPDLOG_WARN("Logging: cannot write log files in {} ({}); logging to standard error only", logFolder.string(),
                failure);
    return false;
}

void initConsoleLogging() {
    install({std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic)});
}

} // namespace kestrelux
