/*
 * Collects event records from a folder, and answers two questions about the driver: whether its
 * host program runs, and whether a dump names it. File contents pass through readBounded, which
 * opens first and then checks the open descriptor, so the checks and the read concern the same
 * file. Events must be whole to count, while a dump may be cut at the limit.
 */
#include "base/os/EventLogSource.h"

#include "base/os/ProcessTable.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::os {

namespace {

// Reads at most `limit` bytes of a regular file opened without following a link; nullopt when it
// cannot be opened, is no regular file, or is larger than `limit` (when `wholeOnly`).
std::optional<std::string> readBounded(const std::filesystem::path& file, std::size_t limit, bool wholeOnly,
                                       int flags, int* openErrno) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the fstat below then
    // turns it away. Links are refused only when the caller passes O_NOFOLLOW in `flags`.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0) {
        if (openErrno) {
            *openErrno = errno;
        }
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (wholeOnly && static_cast<std::size_t>(st.st_size) > limit)) {
        ::close(fd);
        // Zero means the open worked but the file was refused afterwards, which scanDumpForText
        // reports as "empty" and not "denied".
        if (openErrno) {
            *openErrno = 0;
        }
        return std::nullopt;
    }
    std::string out;
    out.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size)));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // End of file before the expected size, or a read error: what has arrived so far is
            // kept and the string is trimmed to it.
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

} // namespace

EventLogSource::EventLogSource(const EnvLookup& env) {
    const auto value = env(kEventLogDirVariable);
    // An unset, empty or relative value falls back to the default folder. Whether the folder
    // exists shows only in readEvents.
    if (value && !value->empty() && std::filesystem::path(*value).is_absolute()) {
        folder_ = *value;
    } else {
        folder_ = kDefaultEventLogDir;
    }
}

std::optional<std::vector<std::string>> EventLogSource::readEvents(int* error) const {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder_, ec);
    if (ec) {
        if (error) {
            *error = ec.value();
        }
        return std::nullopt;
    }
    std::vector<std::filesystem::path> files;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const auto& path = it->path();
        if (path.extension() == ".xml") {
            files.push_back(path);
            if (files.size() >= kMaxEvents) {
                break;
            }
        }
    }
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::vector<std::string> events;
    for (const auto& file : files) {
        if (auto text = readBounded(file, kMaxEventBytes, true, O_NOFOLLOW, nullptr)) {
            events.push_back(std::move(*text));
        }
    }
    return events;
}

std::string driverServiceState(const std::filesystem::path& programFolder,
                               const std::filesystem::path& procRoot) {
    const auto program = programFolder / kDriverHostProgramName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) {
        return "absent";
    }
    // The folder may be reached through a link, so the process image is compared with both the
    // path as given and its resolved form.
    const auto canonical = std::filesystem::weakly_canonical(program, ec);
    for (const auto& process : listProcesses(procRoot)) {
        // The name is compared first, so the image path is looked up only for likely candidates;
        // the name alone would also match a copy in another folder.
        if (process.exeName != kDriverHostProgramName) {
            continue;
        }
        const std::string image = processImagePath(process.pid, procRoot);
        if (!image.empty() && (image == program.string() || image == canonical.string())) {
            return "running";
        }
    }
    return "stopped";
}

std::string scanDumpForText(const std::string& path, const std::string& needle) {
    if (path.empty()) {
        return "no_path";
    }
    int openErrno = 0;
    const auto bytes = readBounded(path, kDumpScanBytes, false, 0, &openErrno);
    if (!bytes) {
        if (openErrno == ENOENT || openErrno == ENOTDIR) {
            return "missing";
        }
        return openErrno == 0 ? "empty" : "denied";
    }
    if (bytes->empty()) {
        return "empty";
    }
    // The UTF-16LE form of an ASCII needle: "AB" becomes the bytes 41 00 42 00.
    std::string wide;
    for (const char c : needle) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    const std::string_view view(*bytes);
    if (view.find(needle) != std::string_view::npos || view.find(wide) != std::string_view::npos) {
        return "loaded_in_dump";
    }
    return "not_in_dump";
}

} // namespace kestrelux::os
