/*
 * Answers what the tray must know about its surroundings: which user it runs as, where recordings
 * go, whether a plug-in replacement is queued and what the command line asks for. Home, config and
 * registry paths are looked up through the EnvLookup handed in. userSpecialFolder is the shared
 * base: resolveRecordingFolder builds two candidates on it, parseRecordTestArgs its default file.
 * No state is kept between calls, yet resolveRecordingFolder creates folders on disk and
 * relaunchDeElevatedIfElevated can start a second process.
 */
#include "tray/core/TrayProcessHelpers.h"

#include "base/os/Registry.h"
#include "core/identity/DataFolder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <spdlog/spdlog.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kestrelux::tray {

namespace {
// Privilege levels as the log line reports them: root stands for a high level, a user for medium.
constexpr unsigned kHighLevel = 0x3000;
} // namespace

bool relaunchDeElevatedIfElevated(os::ProcessPrivileges& privileges, const os::EnvLookup& env,
                                  const std::filesystem::path& self) {
    if (!os::isElevated(privileges)) {
        return false;
    }
    const auto uid = os::elevatingUser(privileges, env);
    if (!uid) {
        SPDLOG_INFO("Elevated, but shell is not lower integrity (0x{:x} >= 0x{:x}); not de-elevating",
                    kHighLevel, kHighLevel);
        return false;
    }
    // Root is refused as a target too: a copy started with uid 0 would be just as elevated, so
    // quitting in its favour would gain nothing.
    const auto account = privileges.account(*uid);
    if (!account || account->uid == 0) {
        return false;
    }
    const auto launched = privileges.launchAs(*account, self, {});
    if (!launched.ok()) {
        SPDLOG_WARN("Tray is elevated but de-elevation relaunch failed (gle={}); continuing elevated",
                    launched.error);
        return false;
    }
    SPDLOG_WARN("Tray launched elevated — relaunched de-elevated, exiting elevated instance");
    return true;
}

std::filesystem::path userSpecialFolder(const std::string& xdgKey, const std::string& fallback,
                                        const os::EnvLookup& env) {
    const auto home = os::homeDirectory(env);
    std::filesystem::path configHome =
        os::absolutePathFromEnv(env, "XDG_CONFIG_HOME").value_or(home / ".config");
    std::ifstream in(configHome / "user-dirs.dirs");
    std::string line;
    // A missing file leaves the stream failed, so the loop is skipped and the fallback is used. A
    // line must start with the key and "=", which passes over commented lines. A value that is
    // neither under $HOME/ nor absolute is skipped and the search goes on.
    while (in && std::getline(in, line)) {
        if (line.rfind(xdgKey + "=", 0) != 0)
            continue;
        std::string value = line.substr(xdgKey.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // For XDG_MUSIC_DIR="$HOME/Musik" the quotes are gone by now, and substr(6) drops "$HOME/"
        // so that Musik is joined to the home folder.
        if (value.rfind("$HOME/", 0) == 0) {
            return home / value.substr(6);
        }
        if (!value.empty() && value.front() == '/') {
            return value;
        }
    }
    return home / fallback;
}

RecordingFolderChoice resolveRecordingFolder(const std::filesystem::path& configured,
                                             const os::EnvLookup& env) {
    RecordingFolderChoice choice;
    const std::pair<const char*, std::filesystem::path> candidates[] = {
        {"configured", configured},
        {"music", userSpecialFolder("XDG_MUSIC_DIR", "Music", env) / "Kestrelux"},
        {"documents", userSpecialFolder("XDG_DOCUMENTS_DIR", "Documents", env) / "Kestrelux"},
        {"appdata", identity::configDirectory(env) / "Recordings"},
    };
    // The first usable candidate ends the search. An unset configured folder is passed over
    // without being recorded as a failure.
    for (const auto& [kind, folder] : candidates) {
        if (folder.empty()) {
            continue;
        }
        // create_directories reports no error for a folder that already exists, so the directory
        // and access checks must follow it. Creating a file inside needs both write and search
        // permission.
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::string reason;
        if (ec) {
            reason = ec.message();
        } else if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
            reason = "folder is not writable";
        } else {
            choice.folder = folder;
            choice.kind = kind;
            return choice;
        }
        // Only the first failure is kept, and it stays in the result when a later candidate
        // succeeds, so the caller can tell which folder was passed over and why.
        if (choice.failedFolder.empty()) {
            choice.failedFolder = folder.string();
            choice.failureReason = reason;
        }
    }
    return choice;
}

bool isVst3PendingReplacement(const os::EnvLookup& env) {
    static constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    static constexpr const char* kValue = "PendingFileRenameOperations";
    const auto file = os::machineRegistryPath(env);
    std::error_code ec;
    // Only a definite "not there" ends here. When exists itself fails, ec is set and the check
    // goes on to the open below, where an unreadable file answers true.
    if (!std::filesystem::exists(file, ec) && !ec) {
        return false; // no machine values at all: nothing is queued
    }
    if (!std::ifstream(file).is_open()) {
        return true;
    }
    const auto store = os::RegistryStore::load(file);
    const auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    const os::RegistryValue* found = nullptr;
    // There is no break on a match: with several matching values the last one decides.
    for (const auto& v : store.values()) {
        if (lower(v.key) == lower(kKey) && lower(v.name) == lower(kValue)) {
            found = &v;
        }
    }
    if (!found) {
        return false;
    }
    if (found->type != os::RegistryType::String) {
        return true;
    }
    return lower(found->text).find("kestrelux capture.vst3") != std::string::npos;
}

namespace {

// The command line split into arguments the way the program got them: white space separates
// arguments, double quotes group (JUCE quotes an argument that holds a blank) and are dropped; a
// quote left open runs to the end of the line.
std::vector<std::string> commandLineArguments(const std::string& line) {
    std::vector<std::string> out;
    std::string current;
    // Tracked apart from current, so that a pair of quotes with nothing inside still yields an
    // empty argument. Quotes may also open in mid-argument: a "b c"d gives a and b cd.
    bool inArgument = false;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (inArgument)
                out.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        out.push_back(current);
    return out;
}

} // namespace

bool parseRecordTestArgs(const std::string& commandLine, int32_t& seconds, std::filesystem::path& file,
                         const os::EnvLookup& env) {
    static constexpr std::string_view kOption = "--record-test";
    std::optional<std::string> argument;
    for (const auto& arg : commandLineArguments(commandLine)) {
        const auto at = arg.find(kOption);
        if (at != std::string::npos) {
            argument = arg.substr(at + kOption.size());
            break;
        }
    }
    if (!argument) {
        return false;
    }
    seconds = 3;
    file = userSpecialFolder("XDG_DOCUMENTS_DIR", "Documents", env) / "kx-record-test.wav";

    // The whole argument after "=": "SECONDS" or "SECONDS,PATH", the path to its end (blanks and
    // commas included).
    std::string value = *argument;
    // A bare option keeps both defaults. With "=" but no number, as in "--record-test=", the text
    // reads as 0 and the clamp below makes it 1 second, not 3.
    if (value.empty() || value.front() != '=') {
        return true;
    }
    value.erase(0, 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    const auto last = value.find_last_not_of(" \t");
    value = last == std::string::npos ? std::string() : value.substr(0, last + 1);

    const auto comma = value.find(',');
    const std::string secondsText = value.substr(0, comma);
    // Read as an integer the way atoi does: leading blanks, a sign, digits; anything else is 0.
    long long n = 0;
    {
        size_t i = secondsText.find_first_not_of(" \t");
        if (i != std::string::npos) {
            bool negative = false;
            if (secondsText[i] == '+' || secondsText[i] == '-')
                negative = secondsText[i++] == '-';
            while (i < secondsText.size() && std::isdigit(static_cast<unsigned char>(secondsText[i]))) {
                // The cap of 2^40 is applied at each digit, so n * 10 cannot overflow however long
                // the number is. After the clamp 90000 ends as 86400, and both -5 and abc end as
                // 1.
                n = std::min<long long>(n * 10 + (secondsText[i++] - '0'), 1LL << 40);
            }
            if (negative)
                n = -n;
        }
    }
    // × 1000 must stay far inside 32 bits: the test run is bounded to a day.
    seconds = static_cast<int32_t>(std::clamp<long long>(n, 1, kMaxRecordTestSeconds));

    if (comma != std::string::npos) {
        std::string path = value.substr(comma + 1);
        // One pair of single quotes around the path is dropped; a path that is then empty leaves
        // the default file in place.
        if (path.size() >= 2 && path.front() == '\'' && path.back() == '\'') {
            path = path.substr(1, path.size() - 2);
        }
        if (!path.empty()) {
            file = path;
        }
    }
    return true;
}

std::filesystem::path logsDirectory(const os::EnvLookup& env) {
    return identity::logDirectory(env);
}

} // namespace kestrelux::tray
