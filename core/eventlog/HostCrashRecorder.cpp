/*
 * Turns the end of a program run into a pair of XML event records, by two routes. A run leaves a
 * marker file in beginRun and removes it in endRun; a marker whose process is gone makes a later
 * beginRun write the records for it. Once armFatalSignals has prepared the texts and opened the
 * folders, a fatal signal is recorded at once by the handler, which also removes the marker so
 * that the run is not reported twice. The prepared state is global, so one recorder per process
 * can be armed at a time.
 */
#include "core/eventlog/HostCrashRecorder.h"

#include "base/os/FatalSignals.h"
#include "base/os/Files.h"
#include "base/os/ProcessLiveness.h"
#include "base/os/ProcessTable.h"

#include <array>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelux::eventlog {

namespace {

constexpr std::string_view kMarkerSuffix = ".running";

// What the fatal-signal handler writes, prepared when the recorder is armed. The handler only adds
// the time, the signal and the status.
struct Prepared {
    // The leading dot and the .tmp ending keep unfinished files apart from the final .xml names.
    std::string bugcheckTmp, suspectTmp; // temporary names in the event folder
    std::string namePrefix;              // "<program>-"
    std::string bugcheckNameSuffix;      // "-<pid>-1001.xml"
    std::string suspectNameSuffix;       // "-<pid>-1019.xml"
    std::string bugcheckHead;            // up to the time
    std::string bugcheckMiddle;          // from the time to the status
    std::string bugcheckTail;            // after the signal's name
    std::string suspectHead;
    std::string suspectTail;
    std::string marker; // the run's marker in the state folder
};
// Global because a signal handler gets no context argument. It is written only while g_armed is
// false, since the handler reads it without a lock.
Prepared g_prepared;
std::atomic<bool> g_armed{false};
// Both folders stay open while armed, so the handler can work relative to their descriptors
// instead of building paths.
os::DirectoryHandle g_eventFolder;
os::DirectoryHandle g_stateFolder;

// Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text whole. The unsigned cast below
// matters for that: where char is signed, those bytes would be negative and turn into spaces.
std::string escapeXml(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control characters have no place in the record (XML 1.0 forbids most of them).
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

// Always gives eight digits, highest first, so 0x7e becomes "0x0000007e".
std::string hex8(uint32_t value) {
    static const char* kDigits = "0123456789abcdef";
    std::string out = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        out += kDigits[(value >> shift) & 0xF];
    }
    return out;
}

// The XML of an event around its time: the head ends where the time goes, the tail starts after it.
std::pair<std::string, std::string>
splitAtTime(const std::string& provider, int id,
            const std::vector<std::pair<std::string, std::string>>& data) {
    // The head stops inside the open quote of SystemTime and the tail begins by closing it, so the
    // time goes in without further markup.
    std::string head = "<Event><System><Provider Name=\"" + escapeXml(provider) + "\"/><EventID>" +
                       std::to_string(id) + "</EventID><TimeCreated SystemTime=\"";
    std::string tail = "\"/></System><EventData>";
    for (const auto& [name, value] : data) {
        tail += name.empty() ? std::string("<Data>") : "<Data Name=\"" + escapeXml(name) + "\">";
        tail += escapeXml(value) + "</Data>";
    }
    tail += "</EventData></Event>\n";
    return {head, tail};
}

std::vector<std::pair<std::string, std::string>> suspectData(const std::string& program) {
    return {{"SuspectedDriver", program}};
}

// Runs in signal context, possibly with the heap or a lock in a broken state. It therefore must
// not allocate, lock or log: it uses stack buffers, the prepared strings and helpers made for
// signal handlers.
void onFatalSignal(int signal) {
    if (!g_armed.load()) {
        return;
    }
    const Prepared& p = g_prepared;
    const int events = g_eventFolder.fd();
    const int64_t ms = os::wallClockMillisSignalSafe();
    char when[32];
    const std::size_t whenLen = formatSystemTime(when, sizeof(when), ms);
    char stamp[24];
    const std::size_t stampLen = os::formatDecimal(stamp, sizeof(stamp), ms);
    // Exactly ten characters with no terminator, which is why it is passed on below with its
    // length.
    char status[10] = {'0', 'x'};
    const uint32_t code = exceptionStatusOf(signal);
    for (int i = 0; i < 8; ++i) {
        // For SIGSEGV, 0xC0000005, the first pass shifts by 28 and gives 'c', the last shifts by 0
        // and gives '5'.
        status[2 + i] = "0123456789abcdef"[(code >> (28 - 4 * i)) & 0xF];
    }
    const std::string_view name = os::fatalSignalName(signal);

    // The file names: "<program>-<ms>-<pid>-<id>.xml".
    char suspectName[256];
    char bugcheckName[256];
    // The 256 here must match the size of both name buffers, and the count includes the
    // terminator. A name that does not fit skips its own record only; the other is still tried.
    auto compose = [&](char* out, const std::string& suffix) {
        const std::size_t need = p.namePrefix.size() + stampLen + suffix.size() + 1;
        if (need > 256) {
            return false;
        }
        std::size_t at = 0;
        for (const char c : p.namePrefix)
            out[at++] = c;
        for (std::size_t i = 0; i < stampLen; ++i)
            out[at++] = stamp[i];
        for (const char c : suffix)
            out[at++] = c;
        out[at] = '\0';
        return true;
    };
    if (compose(suspectName, p.suspectNameSuffix)) {
        const std::string_view parts[] = {p.suspectHead, {when, whenLen}, p.suspectTail};
        os::writeFileInFolderSignalSafe(events, p.suspectTmp.c_str(), suspectName, parts, 3);
    }
    if (compose(bugcheckName, p.bugcheckNameSuffix)) {
        // The last argument of the write call must equal the number of parts listed here.
        const std::string_view parts[] = {
            p.bugcheckHead, {when, whenLen}, p.bugcheckMiddle, {status, 10}, " ", name, p.bugcheckTail};
        os::writeFileInFolderSignalSafe(events, p.bugcheckTmp.c_str(), bugcheckName, parts, 7);
    }
    // Recorded: the next run must not take this one for a run that ended without a trace.
    ::unlinkat(g_stateFolder.fd(), p.marker.c_str(), 0);
}

} // namespace

// Gives each Unix signal the Windows status code of the closest matching fault; signals without a
// case share the default.
uint32_t exceptionStatusOf(int signal) {
    switch (signal) {
    case SIGSEGV:
        return 0xC0000005; // access violation
    case SIGBUS:
        return 0xC0000006; // in-page error
    case SIGILL:
        return 0xC000001D; // illegal instruction
    case SIGFPE:
        return 0xC0000094; // integer division by zero
    case SIGABRT:
        return 0xC0000409; // fail-fast (abort)
    case SIGSYS:
        return 0xC000001C; // invalid system service
    case SIGTRAP:
        return 0x80000003; // breakpoint
    default:
        return 0xC0000001;
    }
}

// Writes exactly 24 characters and no terminator, such as "1970-01-01T00:00:00.000Z" for 0. A
// short buffer, a negative time or a year above 9999 gives 0 with nothing written. It uses integer
// arithmetic alone, so the signal handler can call it too.
std::size_t formatSystemTime(char* out, std::size_t capacity, int64_t unixMs) {
    if (capacity < 24 || unixMs < 0) {
        return 0;
    }
    const int64_t seconds = unixMs / 1000;
    const int millis = static_cast<int>(unixMs % 1000);
    int64_t days = seconds / 86400;
    const int64_t secondOfDay = seconds % 86400;
    // Civil date from the day count (proleptic Gregorian calendar).
    days += 719468;
    // The shift above makes days count from 1 March of year 0, which puts the leap day at the end
    // of a counted year. An era is 400 years, always 146097 days.
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // The divisions take out the leap days so that dividing by 365 lands on the right year. For 1
    // January 1970, dayOfEra is 135080 in era 4, which gives yearOfEra 369 and dayOfYear 306.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 306 gives mp 10, hence day 1 and month 1; January and
    // February belong to the next civil year, so 369 + 1600 + 1 is 1970.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year > 9999) {
        return 0;
    }
    // Fills the field from its last digit backwards, padding with zeros on the left.
    auto put = [&](std::size_t at, int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, year, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = 'T';
    put(11, secondOfDay / 3600, 2);
    out[13] = ':';
    put(14, (secondOfDay / 60) % 60, 2);
    out[16] = ':';
    put(17, secondOfDay % 60, 2);
    out[19] = '.';
    put(20, millis, 3);
    out[23] = 'Z';
    return 24;
}

std::string eventXml(const std::string& provider, int id, int64_t unixMs,
                     const std::vector<std::pair<std::string, std::string>>& data) {
    char when[32];
    const std::size_t n = formatSystemTime(when, sizeof(when), unixMs);
    const auto [head, tail] = splitAtTime(provider, id, data);
    // If the time could not be formatted, n is 0 and the SystemTime attribute is empty.
    return head + std::string(when, n) + tail;
}

HostCrashRecorder::HostCrashRecorder(Options options) : options_(std::move(options)) {
    // A pid of 0 in the options stands for the calling process.
    if (options_.pid == 0) {
        options_.pid = os::currentProcessId();
    }
}

HostCrashRecorder::~HostCrashRecorder() {
    // Only the handlers are taken down here. The marker stays, so a recorder destroyed without
    // endRun counts as an unclean end at a later beginRun.
    if (armed_) {
        g_armed.store(false);
        os::removeFatalSignalHandlers();
    }
}

// beginRun parses this form back, so both must change together: program "host" with pid 42 gives
// "host-42.running".
std::filesystem::path HostCrashRecorder::markerFile() const {
    return options_.stateFolder /
           (options_.program + "-" + std::to_string(options_.pid) + std::string(kMarkerSuffix));
}

// The file names follow the same pattern as the handler's. namePid is the pid of the run being
// reported, not of this process. The second record is tried even when the first fails, but only
// both together count as success.
bool HostCrashRecorder::writeRecords(int64_t unixMs, const std::string& bugcheckText, uint32_t namePid) {
    if (!os::makePrivateFolder(options_.eventFolder)) {
        return false;
    }
    const std::string base =
        options_.program + "-" + std::to_string(unixMs) + "-" + std::to_string(namePid) + "-";
    const bool suspect = os::writeFileAtomically(
        options_.eventFolder / (base + std::to_string(kSuspectEventId) + ".xml"),
        eventXml(kBugcheckProvider, kSuspectEventId, unixMs, suspectData(options_.program)));
    const bool bugcheck = os::writeFileAtomically(
        options_.eventFolder / (base + std::to_string(kBugcheckEventId) + ".xml"),
        eventXml(kBugcheckProvider, kBugcheckEventId, unixMs, {{"", bugcheckText}, {"", ""}}));
    return suspect && bugcheck;
}

// Reports earlier runs that left a marker, then leaves one for this run. Markers are collected
// before any is handled, so removing files does not disturb the directory walk. A missing state
// folder just ends the walk at once. The result holds the pids whose two records were both
// written.
std::vector<uint32_t> HostCrashRecorder::beginRun(int64_t nowMs) {
    std::vector<uint32_t> recorded;
    const std::string prefix = options_.program + "-";
    std::error_code ec;
    std::vector<std::pair<uint32_t, std::filesystem::path>> markers;
    for (std::filesystem::directory_iterator it(options_.stateFolder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name must be longer than prefix and suffix together, which also keeps the length
        // computed for substr from wrapping below zero.
        if (name.size() <= prefix.size() + kMarkerSuffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - kMarkerSuffix.size(), kMarkerSuffix.size(), kMarkerSuffix) != 0) {
            continue;
        }
        const std::string digits =
            name.substr(prefix.size(), name.size() - prefix.size() - kMarkerSuffix.size());
        // Ten digits are enough for any 32-bit pid and keep std::stoull from throwing. 9999999999
        // gets past this test and is dropped by the range check below.
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const uint64_t pid = std::stoull(digits);
        if (pid == 0 || pid > UINT32_MAX) {
            continue;
        }
        markers.emplace_back(static_cast<uint32_t>(pid), it->path());
    }
    for (const auto& [pid, file] : markers) {
        // A leftover marker under this process's own pid gets no record; the new marker written at
        // the end takes its place.
        if (pid == options_.pid) {
            continue;
        }
        // A run that still goes on (another session of this user) is no ended run.
        if (os::processLiveness(pid, options_.procRoot) != os::ProcessLiveness::NotRunning &&
            std::filesystem::path(os::processImagePath(pid, options_.procRoot)).filename() ==
                options_.program) {
            // Both tests are needed: after a pid has been reused by another program, the process
            // is alive but the old run is over.
            continue;
        }
        // The marker is written once when a run begins, so its modification time serves as the
        // start time. If lstat fails, the text simply leaves the start out.
        struct stat st {};
        std::string started;
        if (::lstat(file.c_str(), &st) == 0) {
            char when[32];
            const std::size_t n =
                formatSystemTime(when, sizeof(when), static_cast<int64_t>(st.st_mtime) * 1000);
            started = ", started " + std::string(when, n);
        }
        const std::string text = hex8(kUncleanEndBugcheck) + " (" + options_.program + " pid " +
                                 std::to_string(pid) + started + ", ended without a clean stop)";
        // The moment the run ended is unknown, so the records carry the current time. Several
        // ended runs share it, and the pid keeps their file names apart.
        if (writeRecords(nowMs, text, pid)) {
            recorded.push_back(pid);
        }
        std::filesystem::remove(file, ec);
    }
    if (os::makePrivateFolder(options_.stateFolder)) {
        char when[32];
        const std::size_t n = formatSystemTime(when, sizeof(when), nowMs);
        os::writeFileAtomically(markerFile(), options_.program + " pid " + std::to_string(options_.pid) +
                                                  " running since " + std::string(when, n) + "\n");
    }
    return recorded;
}

// Does all the work that is unsuitable for a signal handler ahead of time. Returns false if a
// folder cannot be opened or the handlers cannot be installed.
bool HostCrashRecorder::armFatalSignals() {
    // The state folder is only opened here, not created, so beginRun has to come first when it
    // does not exist yet.
    if (!os::makePrivateFolder(options_.eventFolder) || !g_eventFolder.open(options_.eventFolder) ||
        !g_stateFolder.open(options_.stateFolder)) {
        return false;
    }
    // Switched off before the shared texts are replaced, in case a handler from an earlier arming
    // is still installed.
    g_armed.store(false);
    Prepared p;
    const std::string pid = std::to_string(options_.pid);
    p.bugcheckTmp = "." + options_.program + "-" + pid + "-" + std::to_string(kBugcheckEventId) + ".tmp";
    p.suspectTmp = "." + options_.program + "-" + pid + "-" + std::to_string(kSuspectEventId) + ".tmp";
    p.namePrefix = options_.program + "-";
    p.bugcheckNameSuffix = "-" + pid + "-" + std::to_string(kBugcheckEventId) + ".xml";
    p.suspectNameSuffix = "-" + pid + "-" + std::to_string(kSuspectEventId) + ".xml";
    // The bug check text is "0x0000007e (<status> <signal> in <program>, pid <pid>)"; the handler
    // puts the status and the signal's name between the middle and the tail.
    const std::string marker = "@SIGNAL@";
    // The XML is built around a placeholder and then cut there. The placeholder has no characters
    // that escapeXml changes, so the search finds it intact.
    auto [head, tail] = splitAtTime(kBugcheckProvider, kBugcheckEventId, {{"", marker}, {"", ""}});
    const auto cut = tail.find(marker);
    p.bugcheckHead = head;
    p.bugcheckMiddle = tail.substr(0, cut) + hex8(kFatalSignalBugcheck) + " (";
    // These pieces bypass splitAtTime's escaping, so the program name has to be escaped here.
    p.bugcheckTail =
        " in " + escapeXml(options_.program) + ", pid " + pid + ")" + tail.substr(cut + marker.size());
    std::tie(p.suspectHead, p.suspectTail) =
        splitAtTime(kBugcheckProvider, kSuspectEventId, suspectData(options_.program));
    p.marker = markerFile().filename().string();
    // The texts must be complete before g_armed turns true, and the handlers go in last, so a
    // signal never meets half-filled strings.
    g_prepared = std::move(p);
    g_armed.store(true);
    armed_ = os::installFatalSignalHandlers(&onFatalSignal);
    if (!armed_) {
        g_armed.store(false);
    }
    return armed_;
}

// Marks a clean stop. Disarming comes before the marker goes, and the marker is removed even if
// the recorder was never armed. The error code overload keeps a missing marker from throwing.
void HostCrashRecorder::endRun() {
    if (armed_) {
        g_armed.store(false);
        os::removeFatalSignalHandlers();
        armed_ = false;
    }
    std::error_code ec;
    std::filesystem::remove(markerFile(), ec);
}

} // namespace kestrelux::eventlog
