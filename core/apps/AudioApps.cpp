/*
 * Builds the list of applications that can be picked as an audio source, and climbs from a process
 * through its parents to find the audio host around it. Both use names cleaned by cleanName, a
 * process table keyed by pid, and chainFrom. A listing passes through AppListBuilder in a fixed
 * order: windows make entries, audio streams mark them or add windowless ones, the desktop's names
 * and icons are laid over, then entries of one executable are merged and sorted. The stream step
 * finds entries by pid and the identity step by index, and merging ends both lookups, so it comes
 * after them. No listing state outlives a call.
 */
#include "core/apps/AudioApps.h"

#include "base/log/Log.h"
#include "base/os/Utf8.h"
#include "core/apps/AsciiCase.h"
#include "core/apps/DesktopSources.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace kestrelux::apps {

// Where one prefix starts another, as auval does auvaltool, both rows carry the same display name,
// so their order does not change a result. A new longer prefix with a different name has to stand
// before the shorter one. The array size is spelled out here and in the header: removing a row
// without lowering it would leave a null prefix, which matchKnownHost cannot compare.
const std::array<KnownHost, 43> KnownHosts = {{
    {"Logic Pro", "Logic Pro"},
    {"Logic", "Logic Pro"},
    {"GarageBand", "GarageBand"},
    {"MainStage", "MainStage"},
    {"Cubase", "Cubase"},
    {"Nuendo", "Nuendo"},
    {"Ableton Live", "Ableton Live"},
    {"Live", "Ableton Live"},
    {"Pro Tools", "Pro Tools"},
    {"Studio One", "Studio One"},
    {"Bitwig Studio", "Bitwig Studio"},
    {"Bitwig", "Bitwig Studio"},
    {"Reason", "Reason"},
    {"FL Studio", "FL Studio"},
    {"REAPER", "REAPER"},
    {"Reaper", "REAPER"},
    {"reaper", "REAPER"},
    {"Digital Performer", "Digital Performer"},
    {"Hindenburg Journalist Pro", "Hindenburg"},
    {"Hindenburg", "Hindenburg"},
    {"WaveLab", "WaveLab"},
    {"Wavelab", "WaveLab"},
    {"Sequoia", "Sequoia"},
    {"Samplitude", "Samplitude"},
    {"Mixcraft", "Mixcraft"},
    {"AUHostingServiceXPC", ""},
    {"AUHostingService", ""},
    {"auvaltool", ""},
    {"auval", ""},
    {"pluginval", ""},
    {"Cubase13", "Cubase"},
    {"Cubase14", "Cubase"},
    {"Cubase12", "Cubase"},
    {"Nuendo12", "Nuendo"},
    {"Nuendo13", "Nuendo"},
    {"ProTools", "Pro Tools"},
    {"Ableton", "Ableton Live"},
    {"FL64", "FL Studio"},
    {"FL", "FL Studio"},
    {"Reason13", "Reason"},
    {"Reason12", "Reason"},
    {"VstScanner", ""},
    {"VstPluginScanner", ""},
}};

namespace {

// The length check comes first, so a name shorter than the prefix is refused before anything is
// compared.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// Matches on the stem, so "reaper.exe" and "REAPER" find the same row. The result points into the
// static table and stays valid; null means no row matched, while a row with an empty display name
// is still a match.
const KnownHost* matchKnownHost(std::string_view exeFileName) {
    const std::string stem = exeStem(exeFileName);
    for (const auto& row : KnownHosts) {
        if (startsWithIgnoringCase(stem, row.prefix)) {
            return &row;
        }
    }
    return nullptr;
}

// Programs that start other programs for the user (file managers, terminals, the Windows shell).
// A windowless process that plays audio is not attributed to them: it gets an entry of its own.
constexpr std::string_view kShellExecutables[] = {
    "explorer",    "nautilus",       "nemo",
    "caja",        "dolphin",        "thunar",
    "pcmanfm",     "pcmanfm-qt",     "gnome-terminal-server",
    "konsole",     "xfce4-terminal", "mate-terminal",
    "lxterminal",  "qterminal",      "xterm",
    "urxvt",       "kitty",          "alacritty",
    "tilix",       "terminator",     "foot",
    "wezterm-gui",
};

// Unlike the host table this compares the whole stem, so "footer" is not taken for "foot".
bool isShellExecutable(std::string_view exeFileName) {
    const std::string stem = exeStem(exeFileName);
    return std::any_of(std::begin(kShellExecutables), std::end(kShellExecutables),
                       [&](std::string_view s) { return equalsIgnoringCase(stem, s); });
}

// The frame that hosts packaged applications' windows on Windows.
bool isFrameHost(std::string_view exeFileName) {
    return equalsIgnoringCase(exeStem(exeFileName), "ApplicationFrameHost");
}

struct ProcessRecord {
    uint32_t parentPid = 0;
    std::string exeName; // cleaned
};
using ProcessMap = std::unordered_map<uint32_t, ProcessRecord>;

// Strict cleaning: a name that is not valid UTF-8 becomes empty instead of being patched. The name
// serves as an entry's key, and two different broken names patched with U+FFFD could become equal.
std::string cleanExeName(std::string_view raw) {
    return detail::cleanName(raw, kMaxNameBytes, true);
}

// Pid 0 is left out because the chain walk uses it to mean "no parent".
ProcessMap processSnapshot(IProcessSource& processes) {
    ProcessMap map;
    for (auto& p : processes.snapshot()) {
        if (p.pid != 0) {
            map.try_emplace(p.pid, ProcessRecord{p.parentPid, cleanExeName(p.exeName)}); // first record wins
        }
    }
    return map;
}

// Climbs from pid to its parents and remembers the position of the last known host met, which is
// the outermost one. For example, with 30 (helper) under 20 (reaper) under 10 (bash), the chain is
// 30, 20, 10, the host sits at index 1, and excludePids becomes 30, 20. A pid that a filled table
// does not hold gives three empty parts.
HostChain chainFrom(uint32_t pid, const ProcessMap& map) {
    HostChain out;
    if (pid == 0) {
        return out;
    }
    // Without a table no parent can be found, but the process itself can still be excluded or
    // matched to its entry.
    if (map.empty()) {
        out.chain = {pid};
        out.excludePids = {pid};
        return out;
    }
    std::optional<size_t> hostAt;
    uint32_t current = pid;
    // The length bound also ends the walk when parent ids form a loop, which can happen in a table
    // whose ids were reused while it was read.
    while (out.chain.size() < kMaxChainLength) {
        const auto it = map.find(current);
        if (it == map.end()) {
            break;
        }
        out.chain.push_back(current);
        if (const KnownHost* host = matchKnownHost(it->second.exeName)) {
            hostAt = out.chain.size() - 1; // an outer match replaces an inner one
            // Set even when the display name is empty, so an unnamed scanner outside a named host
            // clears the inner host's name and hostName keeps describing the process at hostAt.
            out.hostName = host->displayName;
        }
        const uint32_t parent = it->second.parentPid;
        if (parent == 0 || parent == current) {
            break;
        }
        current = parent;
    }
    if (hostAt) {
        // The +1 turns the host's index into an end position, so the host itself is included.
        out.excludePids.assign(out.chain.begin(), out.chain.begin() + static_cast<ptrdiff_t>(*hostAt) + 1);
    } else if (!out.chain.empty()) {
        out.excludePids = {out.chain.front()};
    }
    return out;
}

// Decodes one UTF-8 character at s[i]; returns its length, 0 when the bytes there are not a valid
// (shortest-form, non-surrogate) character.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    // The caller must pass i below s.size(). The first byte gives the length and the leading bits,
    // and each further byte adds six: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9. On a return of 0,
    // cp may hold a partial value and must not be used.
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min is the smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as an overlong form.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

std::string trimSpaces(std::string s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    s.erase(0, first);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

} // namespace

namespace detail {

// Works one character at a time and measures the output, not the input, because U+FFFD takes three
// bytes where the bad byte took one. With maxBytes 4, "abcé" stops at "abc", since the two bytes
// of é would make 5. Reading stops at the cut, so strict does not notice bad bytes beyond it.
std::string cleanName(std::string_view raw, size_t maxBytes, bool strict) {
    std::string out;
    out.reserve(std::min(raw.size(), maxBytes));
    for (size_t i = 0; i < raw.size();) {
        uint32_t cp = 0;
        size_t len = decodeUtf8(raw, i, cp);
        if (len == 0) {
            if (strict) {
                return {};
            }
            cp = 0xFFFD;
            // Moves on by a single byte, so a valid character right after the bad byte is still
            // decoded.
            len = 1;
        }
        // Covers the C0 and C1 control ranges, DEL, and the Unicode line and paragraph separators,
        // which some readers also treat as line ends.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
            cp = ' ';
        }
        std::string piece;
        os::appendUtf8(piece, cp);
        if (out.size() + piece.size() > maxBytes) {
            break;
        }
        out += piece;
        i += len;
    }
    // Trimming comes after the cut and the replacement, so spaces that either of them left at the
    // ends go as well.
    return trimSpaces(std::move(out));
}

} // namespace detail

std::string exeStem(std::string_view exeFileName) {
    if (exeFileName.size() >= 4 && equalsIgnoringCase(exeFileName.substr(exeFileName.size() - 4), ".exe")) {
        return std::string(exeFileName.substr(0, exeFileName.size() - 4));
    }
    return std::string(exeFileName);
}

// Empty for a matching scanner row too, so an empty result does not prove that the program is no
// host.
std::string knownHostName(std::string_view exeFileName) {
    const KnownHost* row = matchKnownHost(exeFileName);
    return row ? std::string(row->displayName) : std::string();
}

bool isOwnExecutable(std::string_view exeFileName) {
    const std::string stem = exeStem(exeFileName);
    return equalsIgnoringCase(stem, "Kestrelux") || equalsIgnoringCase(stem, "KestreluxDaemon") ||
           equalsIgnoringCase(stem, "crashpad_handler");
}

HostChain hostProcessChain(uint32_t pid, IProcessSource& processes) {
    if (pid == 0) {
        return {};
    }
    // The table is read once, so the whole chain comes from one snapshot.
    return chainFrom(pid, processSnapshot(processes));
}

HostChain hostProcessChain(uint32_t pid) {
    ProcessTableSource processes;
    return hostProcessChain(pid, processes);
}

namespace {

// The list as it is built: entries, and what later steps need to know about each.
struct AppListBuilder {
    // Held by reference: the sources must outlive the builder, which lives for one listing.
    const AudioAppSources& sources;
    bool withIcons;
    std::vector<AudioApp> entries;
    // Runs parallel to entries by index. addEntry is the place that grows both, and the two must
    // not be reordered separately.
    std::vector<std::string> windowClasses; // of each entry; empty for a windowless one
    std::map<uint32_t, size_t> entryOf;     // process id → the entry it made
    std::set<uint32_t> shells;              // shell processes that made an entry

    // Asks for the current name of one process. Empty covers a missing source, a process that is
    // gone and a name that is not valid UTF-8.
    std::string exeOf(uint32_t pid) const {
        return sources.processes ? cleanExeName(sources.processes->exeName(pid)) : std::string();
    }

    void addEntry(AudioApp app, std::string windowClass) {
        entryOf[app.pid] = entries.size();
        entries.push_back(std::move(app));
        windowClasses.push_back(std::move(windowClass));
    }

    // The process behind each normal top-level window, in window order, each once (a frame host's
    // window counts for its first other child process), with the window's cleaned class.
    void windowProcesses(const WindowList& list, std::vector<uint32_t>& pids,
                         std::map<uint32_t, std::string>& classOf) const {
        for (const auto& w : list.windows) {
            if (!w.visible || w.hasOwner || w.title.empty() || w.toolWindow || w.cloaked || w.pid == 0) {
                continue;
            }
            // Each pid is kept once, so the first qualifying window decides the class. A frame
            // host with no other child process is dropped, because its own name would say nothing
            // about the application shown in it.
            uint32_t pid = w.pid;
            if (isFrameHost(exeOf(pid))) {
                const auto child = std::find_if(w.childPids.begin(), w.childPids.end(),
                                                [&](uint32_t c) { return c != 0 && c != w.pid; });
                if (child == w.childPids.end()) {
                    continue;
                }
                pid = *child;
            }
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
                pids.push_back(pid);
                classOf[pid] = detail::cleanName(w.className, kMaxNameBytes, false);
            }
        }
    }

    // One entry per process with a normal top-level window.
    void addWindowEntries() {
        if (!sources.windows) {
            return;
        }
        WindowList list = sources.windows->topLevelWindows();
        // The windows gathered before the failure are still used; the error is logged and the
        // listing goes on.
        if (list.error != 0) {
            SPDLOG_WARN("AudioAppList: EnumWindows failed ({})", list.error);
        }
        std::vector<uint32_t> pids;
        std::map<uint32_t, std::string> classOf;
        windowProcesses(list, pids, classOf);
        for (uint32_t pid : pids) {
            const std::string file = exeOf(pid);
            if (file.empty() || isOwnExecutable(file)) {
                continue;
            }
            AudioApp app;
            app.identity = file;
            app.name = classOf[pid];
            if (app.name.empty()) {
                // A file called just ".exe" has an empty stem, so names under five characters are
                // kept whole to avoid a blank entry.
                app.name = file.size() >= 5 ? exeStem(file) : file;
            }
            app.pid = pid;
            if (isShellExecutable(file)) {
                shells.insert(pid);
            }
            addEntry(std::move(app), classOf[pid]);
        }
    }

    // Marks the entry of the process or of its nearest parent that has one (a shell only for the
    // process itself); false when none has.
    bool lightUpEntryOf(const HostChain& chain) {
        for (size_t i = 0; i < chain.chain.size(); ++i) {
            const uint32_t p = chain.chain[i];
            // Index 0 is the playing process itself, so a shell that plays sound marks its own
            // entry, while a player started from a terminal does not mark the terminal.
            if (i > 0 && shells.count(p)) {
                continue;
            }
            if (const auto it = entryOf.find(p); it != entryOf.end()) {
                entries[it->second].hasAudioSession = true;
                return true;
            }
        }
        return false;
    }

    // Audio sessions: light up the entry of the process or of the nearest parent that has one, else
    // add a windowless entry for the playing process.
    void attributeAudioSessions() {
        if (!sources.sessions) {
            return;
        }
        std::set<uint32_t> sessionPids;
        std::map<uint32_t, std::string> sessionName;
        for (const auto& s : sources.sessions->sessions()) {
            // The insert comes last in the test, so inactive and system-sound sessions do not
            // claim the pid. Of several active sessions of one process, the first gives the name.
            if (s.active && !s.isSystemSounds && s.pid != 0 && sessionPids.insert(s.pid).second) {
                sessionName[s.pid] = detail::cleanName(s.displayName, kMaxNameBytes, false);
            }
        }
        ProcessMap table;
        if (!sessionPids.empty() && sources.processes) {
            table = processSnapshot(*sources.processes);
        }
        // Pids are taken in ascending order, and an entry added here can be found by later ones:
        // if 200 and its child 210 both play, 200 gets an entry and 210 marks it.
        for (uint32_t pid : sessionPids) {
            const std::string file = exeOf(pid);
            if (!file.empty() && isOwnExecutable(file)) {
                continue;
            }
            const bool attributed = lightUpEntryOf(chainFrom(pid, table));
            // A process without a readable name can still mark a parent's entry, but it cannot
            // have its own, as its key would be empty.
            if (attributed || file.empty()) {
                continue;
            }
            AudioApp app;
            app.identity = file;
            app.name = sessionName[pid].empty() ? file : sessionName[pid];
            app.pid = pid;
            app.hasAudioSession = true;
            addEntry(std::move(app), std::string());
        }
    }

    // The desktop's own name and icon of an application come before its window's and its process's.
    void applyDesktopIdentities() {
        // Has to run before merging, while windowClasses[i] still belongs to entries[i].
        for (size_t i = 0; i < entries.size(); ++i) {
            auto& app = entries[i];
            AppIdentity known;
            if (sources.identities) {
                known = sources.identities->identify(app.identity, windowClasses[i], withIcons);
            }
            const std::string name = detail::cleanName(known.name, kMaxNameBytes, false);
            if (!name.empty()) {
                app.name = name;
            }
            if (withIcons) {
                app.icon = std::move(known.icon);
                // The per-process icon is a fallback, asked for when the desktop gave none.
                if (app.icon.empty() && sources.icons) {
                    app.icon = sources.icons->iconPng(app.pid);
                }
            }
        }
    }

    // One entry per executable: the first keeps its place; a playing process, else the lowest pid,
    // gives its id.
    void mergeSameExecutable() {
        if (entries.size() <= 1) {
            return;
        }
        std::vector<AudioApp> merged;
        for (auto& incoming : entries) {
            const auto kept = std::find_if(merged.begin(), merged.end(), [&](const AudioApp& a) {
                return a.identity == incoming.identity;
            });
            if (kept == merged.end()) {
                merged.push_back(std::move(incoming));
                continue;
            }
            // For example, a silent 300 followed by a silent 200 takes pid 200; a playing 400 then
            // takes over, and a later silent 100 does not replace it.
            const bool incomingWins =
                (incoming.hasAudioSession && !kept->hasAudioSession) ||
                (incoming.hasAudioSession == kept->hasAudioSession && incoming.pid < kept->pid);
            if (incomingWins) {
                kept->pid = incoming.pid;
            }
            kept->hasAudioSession = kept->hasAudioSession || incoming.hasAudioSession;
            if (kept->name.empty()) {
                kept->name = std::move(incoming.name);
            }
            if (kept->icon.empty()) {
                kept->icon = std::move(incoming.icon);
            }
        }
        entries = std::move(merged);
    }

    // The playing ones first, each part by name; equal ones keep their order.
    void sortPlayingFirst() {
        // Names compare by byte, so capitals come before small letters: "Zoom" sorts ahead of
        // "audacity".
        std::stable_sort(entries.begin(), entries.end(), [](const AudioApp& a, const AudioApp& b) {
            if (a.hasAudioSession != b.hasAudioSession) {
                return a.hasAudioSession;
            }
            return a.name < b.name;
        });
    }
};

} // namespace

std::vector<AudioApp> listAudioApps(bool withIcons, const AudioAppSources& sources) {
    AppListBuilder list{sources, withIcons, {}, {}, {}, {}};
    list.addWindowEntries();
    list.attributeAudioSessions();
    list.applyDesktopIdentities();
    list.mergeSameExecutable();
    list.sortPlayingFirst();
    // A member of a local object is not moved on return by itself, so the explicit move avoids
    // copying the names and icons.
    return std::move(list.entries);
}

} // namespace kestrelux::apps
