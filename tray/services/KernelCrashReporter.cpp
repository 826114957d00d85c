/*
 * Finds kernel bug checks recorded since the last look and reports them to Sentry, each with the
 * evidence around it. A run reads the capture heartbeat, moves the seen marker on, parses and
 * sorts the events, then fills one BugcheckReport per crash from the closest helper records, the
 * dump and the driver service. Times are Windows file times, 100 ns steps since 1601, with 0 for
 * unknown. Missing evidence does not stop a report; its fields keep defaults such as "unknown". As
 * the marker moves first, a run that fails partway does not send the same dated crashes again next
 * time.
 */
#include "tray/services/KernelCrashReporter.h"

#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "base/os/EventLogSource.h"
#include "base/os/Files.h"
#include "core/eventlog/EventLogFolder.h"
#include "core/identity/DataFolder.h"
#include "tray/core/CaptureHeartbeat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <juce_core/juce_core.h>
#include <unistd.h>

namespace kestrelux {

namespace tray {

namespace {

// 86,400 seconds of 10,000,000 steps each.
constexpr uint64_t kOneDay = 864000000000ULL;
constexpr uint64_t kMatchWindow = 3000000000ULL; // 300 s
// 1 January 1970 as a file time: the 11,644,473,600 seconds since 1601, times 10,000,000.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;
constexpr int kMaxReports = 20;
constexpr int kHelperMax = 40;
constexpr const char* kDriverName = "KestreluxDriver";

// An id of -1 and a time of 0 mean the value was missing or unreadable. The record holds the texts
// under their names, dataTexts the same texts by position.
struct ParsedEvent {
    std::string provider;
    int id = -1;
    std::string systemTime;
    uint64_t time = 0;
    EventLogRecord record;
    std::vector<std::string> dataTexts; // in order
};

std::string trimmed(const juce::String& s) {
    return s.trim().toStdString();
}

uint64_t fileTimeFromCalendar(int year, int month, int day, int hour, int minute, int second, int millis) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC and carries overflow instead of failing, so 31 April becomes
    // 1 May.
    const time_t t = timegm(&tm);
    // A moment before 1601 would be negative as a file time and wrap around when cast. The Unix
    // epoch, t = 0, gives exactly kUnixEpochFileTime.
    if (t < -11644473600LL) {
        return 0;
    }
    return static_cast<uint64_t>(t + 11644473600LL) * kFileTimePerSecond +
           static_cast<uint64_t>(millis) * 10000ULL;
}

// Only text that is not XML or has no System element is rejected; any other missing part keeps its
// default, so an incomplete event can still be reported.
std::optional<ParsedEvent> parseEvent(const std::string& xml) {
    const auto root =
        juce::XmlDocument::parse(juce::String::fromUTF8(xml.data(), static_cast<int>(xml.size())));
    if (!root) {
        return std::nullopt;
    }
    const auto* system = root->getChildByName("System");
    if (!system) {
        return std::nullopt;
    }
    ParsedEvent e;
    if (const auto* provider = system->getChildByName("Provider")) {
        e.provider = provider->getStringAttribute("Name").toStdString();
    }
    if (const auto* id = system->getChildByName("EventID")) {
        const auto text = id->getAllSubText().trim();
        // getIntValue would read "41x" as 41 and empty text as 0, so anything but pure digits
        // becomes -1, which matches no id looked for here.
        e.id = text.containsOnly("0123456789") && text.isNotEmpty() ? text.getIntValue() : -1;
    }
    if (const auto* created = system->getChildByName("TimeCreated")) {
        e.systemTime = created->getStringAttribute("SystemTime").toStdString();
        e.time = parseSystemTime(e.systemTime);
    }
    e.record.time = e.time;
    if (const auto* data = root->getChildByName("EventData")) {
        int index = 0;
        for (const auto* child : data->getChildIterator()) {
            if (child->hasTagName("Data")) {
                const std::string text = trimmed(child->getAllSubText());
                // Data without a name is stored under its position, the first as "0";
                // readBlamedDriver relies on that. Named entries advance the position too.
                const std::string name = child->hasAttribute("Name")
                                             ? child->getStringAttribute("Name").toStdString()
                                             : std::to_string(index);
                e.record.data.emplace_back(name, text);
                e.dataTexts.push_back(text);
                ++index;
            } else if (child->hasTagName("Binary") && e.record.binary.empty()) {
                e.record.binary = trimmed(child->getAllSubText());
            }
        }
    }
    return e;
}

// Events of one provider and id, newest first, each with a time.
std::vector<ParsedEvent> select(const std::vector<ParsedEvent>& all, const std::string& provider, int id,
                                std::size_t max) {
    std::vector<ParsedEvent> out;
    for (const auto& e : all) {
        if (e.provider == provider && e.id == id) {
            out.push_back(e);
        }
    }
    // Events without a time sort to the end and are the first to go when the list is cut to max.
    // Equal times keep their order in the log.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
    if (out.size() > max) {
        out.resize(max);
    }
    return out;
}

// Finds the record nearest in time, before or after, at most 300 s away: with one 200 s earlier
// and one 250 s later, the earlier wins. On a tie the first in the list stays. The pointer leads
// into the list, which must outlive its use; null means no match or no time to compare.
const EventLogRecord* closest(const std::vector<ParsedEvent>& list, uint64_t time) {
    if (time == 0) {
        return nullptr;
    }
    const EventLogRecord* best = nullptr;
    uint64_t bestDistance = 0;
    for (const auto& e : list) {
        if (e.time == 0) {
            continue;
        }
        // The times are unsigned, so the smaller is taken from the larger; a plain difference
        // could wrap.
        const uint64_t d = e.time > time ? e.time - time : time - e.time;
        if (d <= kMatchWindow && (!best || d < bestDistance)) {
            best = &e.record;
            bestDistance = d;
        }
    }
    return best;
}

bool containsNoCase(const std::string& text, const std::string& needle) {
    return juce::String(text).containsIgnoreCase(juce::String(needle));
}

// Characters that are not hex digits are skipped, so the "x" of a prefix does no harm: "0xD1"
// reads 0, then 13, then 13 * 16 + 1 = 209. With more than eight digits the high ones fall off the
// 32-bit value.
uint32_t readHexSkipping(const std::string& text) {
    uint32_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit >= 0) {
            value = value * 16 + static_cast<uint32_t>(digit);
        }
    }
    return value;
}

// This feeds the driver_shaped field of the report and has no say in whether a crash is sent.
bool isDriverShaped(uint32_t code) {
    for (const uint32_t c : {0x9Fu, 0xC4u, 0xC5u, 0xCEu, 0xD1u, 0xD5u, 0x133u}) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

uint64_t nowFileTime() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fileTimeFromUnixNs(ns);
}

// The folder of the running executable, or an empty path when the link cannot be read.
std::filesystem::path programFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

} // namespace

// The first entry of that name wins. An entry that exists but is empty returns empty text, not
// nullopt, so a caller's value_or fallback does not apply to it.
std::optional<std::string> EventLogRecord::value(const std::string& name) const {
    for (const auto& [k, v] : data) {
        if (k == name) {
            return v;
        }
    }
    return std::nullopt;
}

uint64_t parseSystemTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char t = 0;
    int consumed = 0;
    // %n stores where the seconds end and is not counted among the seven conversions; the fraction
    // is read from that place. Second 60 is let through for leap seconds and carried into the next
    // minute. Text after the fraction, such as a "Z", is ignored and the time is taken as UTC.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &t, &h, &mi, &s, &consumed) !=
            7 ||
        t != 'T' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1601) {
        return 0;
    }
    const uint64_t whole = fileTimeFromCalendar(y, mo, d, h, mi, s, 0);
    // The fraction counts, to 100 ns: a record written in the same second as the previous look, but
    // after it, is newer than the seen marker, not older.
    uint64_t fraction = 0;
    if (whole != 0 && text.size() > static_cast<std::size_t>(consumed) &&
        text[static_cast<std::size_t>(consumed)] == '.') {
        // Each digit is worth a tenth of the one before: ".25" adds 2 * 1,000,000 + 5 * 100,000 =
        // 2,500,000 steps, a quarter second. After seven digits the scale is 1 and the loop ends,
        // so finer digits are dropped.
        uint64_t scale = kFileTimePerSecond;
        for (std::size_t i = static_cast<std::size_t>(consumed) + 1;
             i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && scale > 1; ++i) {
            scale /= 10;
            fraction += static_cast<uint64_t>(text[i] - '0') * scale;
        }
    }
    return whole + fraction;
}

// Reads the two 16-byte times at the start of the binary data, each laid out like Windows'
// SYSTEMTIME and written as 32 hex characters. Returns the later one that is plausible, or 0 when
// neither is.
uint64_t unexpectedShutdownTime(const std::string& binaryHex, uint64_t bugcheckTime) {
    auto byteAt = [&](std::size_t hexIndex) -> int {
        const std::string pair = binaryHex.substr(hexIndex, 2);
        if (pair.size() != 2 || !std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            return -1;
        }
        return static_cast<int>(std::stoul(pair, nullptr, 16));
    };
    uint64_t best = 0;
    for (const std::size_t start : {std::size_t{0}, std::size_t{32}}) {
        // This length test also keeps byteAt's substr within the text, which would throw for a
        // start past the end.
        if (binaryHex.size() < start + 32) {
            continue;
        }
        int field[8];
        bool ok = true;
        for (int i = 0; i < 8 && ok; ++i) {
            // Each field is two bytes, low byte first, so four hex characters: "E607" gives 0xE6
            // and 0x07, that is 0x07E6 = 2022.
            const int lo = byteAt(start + static_cast<std::size_t>(i) * 4);
            const int hi = byteAt(start + static_cast<std::size_t>(i) * 4 + 2);
            ok = lo >= 0 && hi >= 0;
            field[i] = lo | (hi << 8);
        }
        if (!ok) {
            continue;
        }
        // field[2] is the day of the week, which the date does not need.
        const int year = field[0], month = field[1], day = field[3], hour = field[4], minute = field[5],
                  second = field[6], millis = field[7];
        if (year < 2000 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
            minute >= 60 || second >= 60 || millis > 999) {
            continue;
        }
        const uint64_t time = fileTimeFromCalendar(year, month, day, hour, minute, second, millis);
        if (time == 0) {
            continue;
        }
        // The shutdown has to come before the bug check's record, by a day at most; a time outside
        // that belongs to another event. Without a bug check time there is nothing to compare, and
        // any plausible time is accepted.
        if (bugcheckTime == 0 || (time <= bugcheckTime && bugcheckTime - time <= kOneDay)) {
            best = std::max(best, time);
        }
    }
    return best;
}

// A code outside the table gives empty text, which leaves the name out of the headline and shows
// as "unknown" in the details.
std::string bugcheckName(uint32_t code) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {0x0A, "IRQL_NOT_LESS_OR_EQUAL"},
        {0x1E, "KMODE_EXCEPTION_NOT_HANDLED"},
        {0x3B, "SYSTEM_SERVICE_EXCEPTION"},
        {0x50, "PAGE_FAULT_IN_NONPAGED_AREA"},
        {0x7E, "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED"},
        {0x7F, "UNEXPECTED_KERNEL_MODE_TRAP"},
        {0x9F, "DRIVER_POWER_STATE_FAILURE"},
        {0xA0, "INTERNAL_POWER_ERROR"},
        {0xC2, "BAD_POOL_CALLER"},
        {0xC4, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
        {0xC5, "DRIVER_CORRUPTED_EXPOOL"},
        {0xCE, "DRIVER_UNLOADED_WITHOUT_CANCELLING_OPERATIONS"},
        {0xD1, "DRIVER_IRQL_NOT_LESS_OR_EQUAL"},
        {0xD5, "DRIVER_PAGE_FAULT_IN_FREED_SPECIAL_POOL"},
        {0xEF, "CRITICAL_PROCESS_DIED"},
        {0x101, "CLOCK_WATCHDOG_TIMEOUT"},
        {0x133, "DPC_WATCHDOG_VIOLATION"},
        {0x139, "KERNEL_SECURITY_CHECK_FAILURE"},
        {0x144, "BUGCODE_USB3_DRIVER"},
        {0x1CA, "SYNTHETIC_WATCHDOG_TIMEOUT"},
    };
    for (const auto& [c, name] : kNames) {
        if (c == code) {
            return name;
        }
    }
    return {};
}

namespace {

// Reads the last-seen marker (a day back when there is none) and moves it on to `now` before any
// event is looked at.
uint64_t advanceBugcheckSeenMarker(const os::EnvLookup& env, uint64_t now) {
    const auto folder = identity::configDirectory(env);
    const auto marker = folder / kBugcheckSeenFileName;
    // The test keeps the unsigned subtraction from wrapping when the clock gives less than a day.
    uint64_t lastSeen = now >= kOneDay ? now - kOneDay : 0;
    std::error_code ec;
    if (std::filesystem::exists(marker, ec)) {
        const auto text = os::readSmallFile(marker, 64, folder);
        const juce::String trimmedText = juce::String(text.value_or("")).trim();
        // A marker that exists but does not hold a plain number counts as 0, so every dated bug
        // check is new again; kMaxReports then limits how many are sent.
        lastSeen = trimmedText.containsOnly("0123456789") && trimmedText.isNotEmpty()
                       ? static_cast<uint64_t>(trimmedText.getLargeIntValue())
                       : 0;
    }
    os::makePrivateFolder(folder);
    os::writeFileAtomically(marker, std::to_string(now));
    return lastSeen;
}

// The parsed events of the event log; nullopt (logged) when it cannot be read.
std::optional<std::vector<ParsedEvent>> readParsedEvents(const os::EnvLookup& env) {
    int queryError = 0;
    auto texts = os::EventLogSource(eventlog::eventLogDirectory(env)).readEvents(&queryError);
    if (!texts && queryError == ENOENT) {
        // No record was ever written (the folder comes with the first one): nothing to report.
        texts.emplace();
    }
    if (!texts) {
        SPDLOG_INFO("KernelCrashReporter: EvtQuery failed (gle={})", queryError);
        return std::nullopt;
    }
    std::vector<ParsedEvent> all;
    for (const auto& text : *texts) {
        // A record that cannot be parsed is left out without giving up the others.
        if (auto e = parseEvent(text)) {
            all.push_back(std::move(*e));
        }
    }
    return all;
}

// The bug checks, newest first, and the helper events matched to each of them.
struct CrashEvents {
    std::vector<ParsedEvent> bugchecks;
    std::vector<ParsedEvent> reports1019;
    std::vector<ParsedEvent> power41;
    std::vector<ParsedEvent> shutdown6008;
};

CrashEvents sortCrashEvents(const std::vector<ParsedEvent>& all) {
    CrashEvents events;
    const std::string wer = "Microsoft-Windows-WER-SystemErrorReporting";
    // Bug checks keep events without a readable time (they are reported; the stop rule needs one).
    for (const auto& e : all) {
        if (e.provider == wer && e.id == 1001) {
            events.bugchecks.push_back(e);
        }
    }
    std::stable_sort(events.bugchecks.begin(), events.bugchecks.end(),
                     [](const auto& a, const auto& b) { return a.time > b.time; });
    events.reports1019 = select(all, wer, 1019, kHelperMax);
    events.power41 = select(all, "Microsoft-Windows-Kernel-Power", 41, kHelperMax);
    events.shutdown6008 = select(all, "EventLog", 6008, kHelperMax);
    return events;
}

// What one bug check's report says, gathered step by step.
struct BugcheckReport {
    std::string bugcheckText;
    std::string dumpPath;
    std::string codeText;
    uint32_t code = 0;
    std::string name;
    std::string dumpScan;
    std::string service;
    std::string blamed;
    bool osBlames = false;
    // For power, "absent" means no record 41 near the crash, "mismatched" one with another stop
    // code and "matched" one with the same code. The other three are filled in only for a match.
    std::string power = "absent", sleep = "unknown", standby = "unknown", whea = "unknown";
    uint64_t crashTime = 0;
    bool crashFrom6008 = false;
    std::string rebootDelay = "unknown";
    std::string proximity = "unknown", secsSince = "unknown";
};

// The stop code, its name, the dump and what the dump and the driver service say.
void readBugcheckCode(const ParsedEvent& e, const std::string& trayFolder, BugcheckReport& r) {
    // The first data text is taken as the bug check line, a code followed by its parameters. If
    // the event has no data it stays empty and the code becomes 0.
    r.bugcheckText = e.dataTexts.empty() ? std::string() : e.dataTexts.front();
    for (const auto& t : e.dataTexts) {
        if (containsNoCase(t, ".dmp")) {
            r.dumpPath = t;
            break;
        }
    }
    // Keeps what stands before the first space: "0x000000d1 (0x1, 0x2)" gives "0x000000d1", code
    // 0xD1 and the name DRIVER_IRQL_NOT_LESS_OR_EQUAL.
    r.codeText = trimmed(juce::String(r.bugcheckText).upToFirstOccurrenceOf(" ", false, false));
    if (!juce::String(r.codeText).startsWith("0x")) {
        r.codeText = r.bugcheckText;
    }
    r.code = readHexSkipping(r.codeText);
    r.name = bugcheckName(r.code);
    r.dumpScan = os::scanDumpForText(r.dumpPath, kDriverName);
    r.service = os::driverServiceState(trayFolder);
}

// The driver Windows' error report names.
void readBlamedDriver(const EventLogRecord* m1019, BugcheckReport& r) {
    if (m1019) {
        // Prefers the named entry and otherwise takes the first unnamed one. With neither, blamed
        // stays empty and is reported as "not_attributed".
        r.blamed = m1019->value("SuspectedDriver").value_or(m1019->value("0").value_or(""));
    }
    r.osBlames = containsNoCase(r.blamed, kDriverName);
}

// The Kernel-Power 41 record of the same stop code, if any.
void readPowerEvidence(const EventLogRecord* m41, BugcheckReport& r) {
    if (m41) {
        const juce::String bc(m41->value("BugcheckCode").value_or(""));
        // The record holds the code in decimal, so "159" matches 0x9F. Requiring digits keeps
        // empty or other text from being read as 0 and matching a code of 0.
        if (bc.trim().containsOnly("0123456789") && bc.trim().isNotEmpty() &&
            static_cast<uint64_t>(bc.trim().getLargeIntValue()) == r.code) {
            r.power = "matched";
            r.sleep = m41->value("SleepInProgress").value_or("unknown");
            r.standby = m41->value("ConnectedStandbyInProgress").value_or("unknown");
            r.whea = m41->value("WHEABootErrorCount").value_or("unknown");
        } else {
            r.power = "mismatched";
        }
    }
}

// The crash's own time from the unexpected-shutdown record (else the report's), and the reboot delay.
void readCrashTime(const ParsedEvent& e, const EventLogRecord* m6008, BugcheckReport& r) {
    // The bug check's record carries the time it was logged, which can be well after the crash. It
    // serves as the crash time only until a plausible shutdown time replaces it.
    r.crashTime = e.time;
    if (m6008) {
        if (const uint64_t t = unexpectedShutdownTime(m6008->binary, e.time); t != 0) {
            r.crashTime = t;
            r.crashFrom6008 = true;
            // With equal times the delay stays "unknown". A shutdown 90 s before the record
            // differs by 900,000,000 steps and gives "90".
            if (t < e.time) {
                r.rebootDelay = std::to_string((e.time - t) / kFileTimePerSecond);
            }
        }
    }
}

// How close the last capture heartbeat came to the crash.
void readCaptureProximity(uint64_t heartbeat, BugcheckReport& r) {
    // Needs crashTime, so it runs after readCrashTime. Without a heartbeat or a crash time both
    // fields stay "unknown".
    if (heartbeat != 0 && r.crashTime != 0) {
        if (heartbeat < r.crashTime) {
            const uint64_t gap = r.crashTime - heartbeat;
            r.secsSince = std::to_string(gap / kFileTimePerSecond);
            // The limits are 61 s and 3601 s: a gap of 40 s is "during", 90 s is "recent" and two
            // hours is "idle".
            r.proximity = gap < 610000000ULL ? "during" : gap < 36010000000ULL ? "recent" : "idle";
        } else {
            // A heartbeat at or after the crash time would make the unsigned gap wrap, so it is
            // treated as no gap at all.
            r.proximity = "during";
            r.secsSince = "0";
        }
    }
}

// Sends the report as an exception with a breadcrumb, and logs it.
void sendBugcheckReport(const ParsedEvent& e, const BugcheckReport& r) {
    // A scan that gave no clear answer stays "unknown" instead of turning into a "no".
    const std::string implicated = r.dumpScan == "loaded_in_dump" ? "yes"
                                   : r.dumpScan == "not_in_dump"  ? "no"
                                                                  : "unknown";
    std::string headline = "KernelBugCheck " + r.codeText;
    if (!r.name.empty()) {
        headline += " " + r.name;
    }
    // Blame from Windows' own report outranks the driver merely being present in the dump, so the
    // headline carries one tag at most.
    if (r.osBlames) {
        headline += " [Windows blames KestreluxDriver]";
    } else if (r.dumpScan == "loaded_in_dump") {
        headline += " [KestreluxDriver loaded]";
    }

    std::string crashWhen = "unknown";
    // Filled only from a shutdown record, as the record's own time is already sent as "when". The
    // comparison keeps the subtraction from wrapping, and dividing by 10,000 turns 100 ns steps
    // into milliseconds.
    if (r.crashFrom6008 && r.crashTime > kUnixEpochFileTime) {
        const auto ms = static_cast<juce::int64>((r.crashTime - kUnixEpochFileTime) / 10000ULL);
        crashWhen = juce::Time(ms).toISO8601(false).toStdString();
    }

    const std::string details = "bugcheck=" + r.bugcheckText + " kestrelux_driver_implicated=" + implicated +
                                " dump_scan=" + r.dumpScan + " driver_svc=" + r.service +
                                " os_blamed_driver=" + (r.blamed.empty() ? "not_attributed" : r.blamed) +
                                " bugcheck_name=" + (r.name.empty() ? "unknown" : r.name) +
                                " driver_shaped=" + (isDriverShaped(r.code) ? "yes" : "no") +
                                " capture_near_crash=" + r.proximity + " secs_since_capture=" + r.secsSince +
                                " sleep_in_progress=" + r.sleep + " connected_standby=" + r.standby +
                                " whea_errors=" + r.whea + " power41=" + r.power + " dump=" + r.dumpPath +
                                " when=" + e.systemTime + " crash_when=" + crashWhen +
                                " reboot_delay_secs=" + r.rebootDelay + " app_version=1.3.2";

    // Sentry attaches breadcrumbs to events captured after them, so this has to come before the
    // exception.
    sentry::addBreadcrumb("kernel-bugcheck", details);
    sentry::captureException(headline, details);
    SPDLOG_WARN("KernelCrashReporter: reported {} (implicated={} dump_scan={} driver_svc={} os_blamed={})",
                r.codeText, implicated, r.dumpScan, r.service, r.blamed);
}

void reportBugcheck(const ParsedEvent& e, const CrashEvents& events, uint64_t heartbeat,
                    const std::string& trayFolder) {
    // The order matters: the stop code must be known before the power record is compared with it,
    // and the crash time before the heartbeat is measured against it.
    BugcheckReport r;
    readBugcheckCode(e, trayFolder, r);
    readBlamedDriver(closest(events.reports1019, e.time), r);
    readPowerEvidence(closest(events.power41, e.time), r);
    readCrashTime(e, closest(events.shutdown6008, e.time), r);
    readCaptureProximity(heartbeat, r);
    sendBugcheckReport(e, r);
}

} // namespace

void reportKernelCrashes(const KernelCrashReporterOptions& options) {
    // The heartbeat is read and the seen marker moved on before anything is looked at.
    const int64_t heartbeatSigned = readCaptureHeartbeat(options.env);
    // Zero or less means no heartbeat. Casting a negative value would give a huge time that looks
    // later than any crash and reads as "during".
    const uint64_t heartbeat = heartbeatSigned > 0 ? static_cast<uint64_t>(heartbeatSigned) : 0;
    const uint64_t now = options.nowFileTime.value_or(nowFileTime());
    const uint64_t lastSeen = advanceBugcheckSeenMarker(options.env, now);

    const auto all = readParsedEvents(options.env);
    if (!all) {
        return;
    }
    const CrashEvents events = sortCrashEvents(*all);
    const std::string trayFolder = options.programFolder.value_or(programFolder()).string();

    int reported = 0;
    for (const auto& e : events.bugchecks) {
        // The newest crashes are sent first. Those beyond the limit are not made up for next time,
        // because the marker has already moved past them.
        if (reported >= kMaxReports) {
            break;
        }
        // The list runs from newest to oldest, so the first event already seen ends the search.
        // Events without a time sort last and are reached only when every dated one is new.
        if (e.time != 0 && e.time <= lastSeen) {
            break;
        }
        reportBugcheck(e, events, heartbeat, trayFolder);
        ++reported;
    }
    if (reported == 0) {
        SPDLOG_INFO("KernelCrashReporter: no new bugchecks since last run");
    }
}

} // namespace tray

void reportKernelCrashesToSentry() {
    // Nothing thrown while reporting reaches the caller; it is logged instead. The empty options
    // mean the real clock and the running program's folder.
    try {
        tray::reportKernelCrashes({});
    } catch (const std::exception& e) {
        SPDLOG_ERROR("KernelCrashReporter: exception: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("KernelCrashReporter: unknown exception");
    }
}

} // namespace kestrelux
