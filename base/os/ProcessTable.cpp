/*
 * Reads process entries from a tree laid out like /proc, whose root the caller can choose.
 * listProcesses() walks the numeric folder names and calls readProcess() for each; that takes the
 * pid and parent from stat, the name from the exe link and, for a Wine loader, from cmdline. An
 * entry counts only if its pid is not 0, and readProcess() sets the pid only after both ids have
 * been parsed. Nothing is cached, so one list mixes slightly different moments.
 */
#include "base/os/ProcessTable.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace kestrelux::os {

namespace {

// Reads at most `limit` bytes of a (pseudo) file.
std::string readBounded(const std::filesystem::path& file, size_t limit) {
    std::string out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return out;
    }
    // File sizes in /proc do not tell the length of the content, so the file is read until its end
    // or the limit. A file that cannot be opened gives the same empty string as an empty one, and
    // a read error keeps what came before it.
    out.resize(limit);
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::optional<uint32_t> parsePid(std::string_view s) {
    // 4294967295, the largest uint32_t, has 10 digits. 4294967296 has 10 too and is refused by
    // from_chars as out of range.
    if (s.empty() || s.size() > 10) {
        return std::nullopt;
    }
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::string afterLast(std::string_view s, std::string_view separators) {
    const size_t cut = s.find_last_of(separators);
    return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

bool endsWithExe(std::string_view s) {
    if (s.size() < 4) {
        return false;
    }
    std::string_view tail = s.substr(s.size() - 4);
    // Setting bit 0x20 turns an ASCII capital into its small letter, so .EXE and .Exe match as
    // well.
    return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e';
}

bool isWineLoader(std::string_view name) {
    return name == "wine-preloader" || name == "wine64-preloader" || name == "wine" || name == "wine64";
}

std::string linkTarget(const std::filesystem::path& link) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink cuts a long target without an error, so a completely filled buffer is taken as
    // truncated and dropped.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
        return {};
    }
    std::string target(buffer, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
        target.resize(target.size() - kDeleted.size());
    }
    return target;
}

} // namespace

std::string processImagePath(uint32_t pid, const std::filesystem::path& procRoot) {
    if (pid == 0) {
        return {};
    }
    return linkTarget(procRoot / std::to_string(pid) / "exe");
}

ProcessEntry readProcess(uint32_t pid, const std::filesystem::path& procRoot) {
    ProcessEntry e;
    if (pid == 0) {
        return e;
    }
    const auto dir = procRoot / std::to_string(pid);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so parse after the
    // last closing parenthesis.
    const std::string stat = readBounded(dir / "stat", 4096);
    // With "42 (a) b) S 7 ..." the first '(' and the last ')' enclose the name "a) b".
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return e;
    }
    // Stops one short of '(' to leave out the space: in "42 (sh)" open is 3 and the pid text is
    // "42".
    const auto statPid = parsePid(std::string_view(stat).substr(0, open > 0 ? open - 1 : 0));
    if (!statPid || *statPid != pid) {
        return e;
    }
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // " S ppid"
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') {
        return e;
    }
    // Drops " S ", leaving "7 ..." with the parent pid up to the next space.
    rest.remove_prefix(3);
    const auto ppid = parsePid(rest.substr(0, rest.find(' ')));
    if (!ppid) {
        return e;
    }
    e.pid = pid;
    e.parentPid = *ppid;

    const std::string image = linkTarget(dir / "exe");
    // The exe link may be unreadable, as for another user's process. The name in stat then serves,
    // though the kernel cuts a program's name there to 15 bytes.
    e.exeName = image.empty() ? std::string(stat, open + 1, close - open - 1) : afterLast(image, "/");
    if (isWineLoader(e.exeName)) {
        // A Windows program under Wine: its own name is the first argument (a Windows path).
        const std::string cmdline = readBounded(dir / "cmdline", 4096);
        // Arguments in cmdline are separated by NUL bytes, so c_str() ends the view after the
        // first one. C:\Apps\Tool.exe gives Tool.exe; a first argument without .exe leaves the
        // loader's name in place.
        const std::string first = afterLast(std::string_view(cmdline.c_str()), "\\/");
        if (endsWithExe(first)) {
            e.exeName = first;
        }
    }
    return e;
}

std::vector<ProcessEntry> listProcesses(const std::filesystem::path& procRoot) {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) {
        return out;
    }
    while (const dirent* d = ::readdir(dir)) {
        // Names such as "self" or "meminfo" are not numbers and drop out here.
        const auto pid = parsePid(d->d_name);
        if (!pid || *pid == 0) {
            continue;
        }
        ProcessEntry e = readProcess(*pid, procRoot);
        // The process may have ended since readdir named it; its entry then comes back with pid 0.
        if (e.pid != 0) {
            out.push_back(std::move(e));
        }
    }
    ::closedir(dir);
    return out;
}

} // namespace kestrelux::os
