/*
 * Builds the process's default spdlog logger from up to three outputs: standard error, a main log
 * file and a "-recent" companion. initLogging prepares the folder, opens both files through
 * handlers that check what they open, and passes the sinks to install, which sets pattern, level
 * and flushing. If the folder or a file fails, it installs the console sinks alone and returns
 * false. Findings made while the files open are kept in g_removed and logged once a logger exists.
 */
#include "base/log/Logging.h"

#include "base/log/RepeatCollapsingSink.h"
#include "base/os/Files.h"
#include "base/os/StandardStreams.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kestrelux::log {

// "host.log" becomes "host-recent.log". Only the last dot counts, so "a.b.log" becomes
// "a.b-recent.log".
std::string recentLogFileName(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos) {
        return fileName + "-recent";
    }
    return fileName.substr(0, dot) + "-recent" + fileName.substr(dot);
}

// With the process id in the name, processes running at the same time do not write to and rotate
// one another's file.
std::string pluginLogFileName(long processId) {
    return "kestrelux-plugin-" + std::to_string(processId) + ".log";
}

namespace {

// A plain count that orders no other data, so relaxed access is enough.
std::atomic<uint64_t> g_stderrDropped{0};

// Standard error that never holds the program up: a record that cannot be written at once (a pipe
// nobody reads) is dropped and counted. Colours the level as spdlog's console sink does, only on a
// terminal.
class StandardErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        // Formatting comes first because it is what fills in the message's colour range, which is
        // tested below.
        formatter_->format(msg, formatted);
        auto& out = os::StandardErrorWriter::instance();
        // The record is put together in one string and handed over in a single write, colour codes
        // included.
        std::string text;
        if (out.isTerminal() && msg.color_range_end > msg.color_range_start) {
            text.assign(formatted.data(), msg.color_range_start);
            text += colour(msg.level);
            text.append(formatted.data() + msg.color_range_start,
                        msg.color_range_end - msg.color_range_start);
            text += "\033[m";
            text.append(formatted.data() + msg.color_range_end, formatted.size() - msg.color_range_end);
        } else {
            text.assign(formatted.data(), formatted.size());
        }
        if (out.write(text.data(), text.size()) == os::StandardErrorWriter::Result::Dropped) {
            g_stderrDropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // This sink keeps nothing back between records, so there is nothing to flush.
    void flush_() override {}

private:
    static const char* colour(spdlog::level::level_enum level) {
        switch (level) {
        case spdlog::level::trace:
            return "\033[37m";
        case spdlog::level::debug:
            return "\033[36m";
        case spdlog::level::info:
            return "\033[32m";
        case spdlog::level::warn:
            return "\033[33m\033[1m";
        case spdlog::level::err:
            return "\033[31m\033[1m";
        case spdlog::level::critical:
            return "\033[1m\033[41m";
        default:
            // An empty string leaves the text plain; the reset code that follows it does no harm.
            return "";
        }
    }
};

// The log files are opened by name in the user's private Logs folder: whatever else has that name
// (a link planted while the folder was open to others) is removed first, and the file is the
// user's alone whatever the umask.
std::mutex g_removedMutex;
// Filled by the open handlers, which cannot log: at first no logger is installed yet, and during a
// rotation the sink's own lock is already held.
std::vector<std::string> g_removed; // what was cleared from the log files' names, said once installed

spdlog::file_event_handlers privateFileHandlers() {
    spdlog::file_event_handlers h;
    h.before_open = [](const spdlog::filename_t& name) {
        if (const std::string what = os::removeUnlessOwnRegularFile(name); !what.empty()) {
            std::lock_guard<std::mutex> lock(g_removedMutex);
            g_removed.push_back(what + " at " + name);
        }
    };
    // Checks the open file, not its name, so the answer is about the very file that will be
    // written. A throw while initLogging opens the files sends it to its console fallback.
    h.after_open = [](const spdlog::filename_t& name, std::FILE* f) {
        struct stat st {};
        if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            throw spdlog::spdlog_ex("log file " + name + " is not a regular file of this user");
        }
        ::fchmod(::fileno(f), 0600);
    };
    return h;
}

void install(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    logger->set_pattern(kLogPattern);
    logger->set_level(spdlog::level::info);
    // Warnings and worse reach the file at once; lesser records wait for the periodic flush, at
    // most about three seconds.
    logger->flush_on(spdlog::level::warn);
    // A file that cannot be written (a full disk) is reported on standard error, never waiting there.
    logger->set_error_handler([](const std::string& what) {
        // One counter for the whole process, kept across repeated installs: the first three errors
        // are printed and later ones are silent.
        static std::atomic<int> told{0};
        if (told.fetch_add(1, std::memory_order_relaxed) < 3) {
            const std::string line = "[*** LOG ERROR ***] " + what + "\n";
            os::StandardErrorWriter::instance().write(line.data(), line.size());
        }
    });
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(3));
}

} // namespace

uint64_t standardErrorDroppedRecords() {
    return g_stderrDropped.load(std::memory_order_relaxed);
}

// Null, an empty value and "0" turn standard error off; any other text, even "false", turns it on.
// The null test has to come first, since the next one reads the character.
LoggingOptions pluginLoggingOptions(const char* stderrValue) {
    LoggingOptions options;
    options.standardError =
        stderrValue != nullptr && *stderrValue != '\0' && std::string_view(stderrValue) != "0";
    options.collapseRepeats = true;
    return options;
}

bool initLogging(const std::filesystem::path& logFolder, const std::string& fileName,
                 const LoggingOptions& options) {
    std::vector<spdlog::sink_ptr> console;
    if (options.standardError) {
        console.push_back(std::make_shared<StandardErrorSink>());
    }
    // One wrapper goes around the whole set, so all outputs see the same collapsed stream.
    auto withRepeats = [&](std::vector<spdlog::sink_ptr> sinks) {
        if (!options.collapseRepeats) {
            return sinks;
        }
        return std::vector<spdlog::sink_ptr>{std::make_shared<RepeatCollapsingSink>(std::move(sinks))};
    };
    std::string failure;
    try {
        std::string why;
        if (!os::makePrivateFolder(logFolder, &why)) {
            throw std::runtime_error(why);
        }
        // The false argument means an existing file is continued at start instead of being
        // rotated. Both files receive every record and differ in their size and count limits.
        auto main = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (logFolder / fileName).string(), kMainLogMaxBytes, kMainLogKeptFiles, false,
            privateFileHandlers());
        auto recent = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (logFolder / recentLogFileName(fileName)).string(), kRecentLogMaxBytes, kRecentLogKeptFiles,
            false, privateFileHandlers());
        // A copy, because console is still needed intact for the fallback if something later in
        // this block throws.
        std::vector<spdlog::sink_ptr> sinks = console;
        sinks.push_back(main);
        sinks.push_back(recent);
        install(withRepeats(std::move(sinks)));
        std::vector<std::string> removed;
        {
            std::lock_guard<std::mutex> lock(g_removedMutex);
            // The list is taken out under the lock and logged after its release: a warning could
            // rotate a file, whose open handler takes the same mutex.
            removed.swap(g_removed);
        }
        for (const auto& r : removed) {
            SPDLOG_WARN("Logging: removed {} (the log is never written through it)", r);
        }
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // Reached only after a failure. Files opened before it are already closed, as their sinks went
    // away when the block was left.
    install(withRepeats(console));
    SPDLOG_WARN("Logging: cannot write log files in {} ({}); logging to standard error only",
                logFolder.string(), failure);
    return false;
}

// For use without log files: records go to standard error one by one, with no collapsing of
// repeats.
void initConsoleLogging() {
    install({std::make_shared<StandardErrorSink>()});
}

} // namespace kestrelux::log
