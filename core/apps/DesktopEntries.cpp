/*
 * Finds the desktop entry that belongs to a program and loads that entry's name and icon from the
 * desktop's data folders. identify is the way in for listings: find picks an entry by executable,
 * window class or id, and iconBytes then turns the entry's icon name into file contents. Both work
 * on a cache of parsed entries and loaded icons that refreshLocked renews when an applications
 * folder changes. The cache is guarded by mutex_, and the methods whose names end in Locked expect
 * the caller to hold it. Folder order is priority order throughout, with the user's data folder
 * ahead of the system's.
 */
#include "core/apps/DesktopEntries.h"

#include "core/apps/AsciiCase.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

namespace kestrelux::apps {

namespace {

// A file above its limit is skipped whole, not cut, since half an entry or image would be of no
// use.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;
constexpr std::uintmax_t kMaxIconBytes = 1024 * 1024;
// Shortest time between two looks at the folders; calls in between answer from the cache without
// touching the disk.
constexpr auto kRecheckEvery = std::chrono::seconds(5);

// Carriage return counts as blank, so files with CRLF line ends parse like others.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

std::string fileNameOf(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program an Exec= line runs: its first word (double quotes group), past "env" and its
// VAR=value words.
std::string execProgram(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    // any records that a word has begun, which an empty string cannot show: a pair of quotes with
    // nothing between them is still a word.
    bool quoted = false, any = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ' || c == '\t') {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
        // The program stands near the front, so a very long line need not be split to its end. The
        // word just stored has already reset any, so it is not added twice below.
        if (words.size() > 16)
            break;
    }
    if (any)
        words.push_back(word);
    size_t i = 0;
    // For example, env FOO=1 "/opt/My App/run" %U splits into four words; the first two are passed
    // over and the result is "run". Words that begin with a dash are skipped as well.
    if (i < words.size() && fileNameOf(words[i]) == "env") {
        ++i;
        while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].rfind('-', 0) == 0))
            ++i;
    }
    return i < words.size() ? fileNameOf(words[i]) : std::string();
}

// Returns the whole file or nothing. An empty file gives an empty string, which is not the same as
// nullopt.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::uintmax_t maxBytes) {
    std::error_code ec;
    // Checked before opening, because opening a pipe could block the caller.
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > maxBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives fewer bytes and is refused, so no padding
    // zeros reach the caller.
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        return std::nullopt;
    return text;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A theme icon name may not walk out of its folder.
bool isPlainIconName(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos && name != "." &&
           name != "..";
}

} // namespace

// Reads key=value lines and keeps an entry that is an application, has a name and is not marked
// Hidden. A repeated key takes its last value. Translated keys such as Name[de] do not equal
// "Name", so the untranslated name is the one used.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id) {
    DesktopEntry e;
    e.id = std::move(id);
    bool inMain = false, application = false, hidden = false;
    size_t pos = 0;
    // One past the end is the stop value, so a last line without a line break is still read, and
    // empty text makes one harmless round.
    while (pos <= text.size()) {
        const auto end = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        const std::string l = trim(line);
        if (l.empty() || l[0] == '#')
            continue;
        if (l[0] == '[') {
            // Later groups, such as those for desktop actions, have their own Name and Exec lines;
            // leaving the main group keeps them from overwriting the application's.
            inMain = l == "[Desktop Entry]";
            continue;
        }
        if (!inMain)
            continue;
        // Splits at the first equals sign, so an Exec value that contains more of them stays
        // whole.
        const auto eq = l.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(std::string_view(l).substr(0, eq));
        const std::string value = trim(std::string_view(l).substr(eq + 1));
        if (key == "Type")
            application = value == "Application";
        else if (key == "Name")
            e.name = value;
        else if (key == "Icon")
            e.icon = value;
        else if (key == "Exec")
            e.exec = execProgram(value);
        else if (key == "TryExec")
            e.tryExec = fileNameOf(value);
        else if (key == "StartupWMClass")
            e.wmClass = value;
        else if (key == "NoDisplay")
            e.noDisplay = value == "true";
        else if (key == "Hidden")
            hidden = value == "true";
    }
    if (!application || hidden || e.name.empty())
        return std::nullopt;
    return e;
}

DesktopFolders
desktopFoldersFromEnv(const std::function<std::optional<std::string>(const std::string&)>& env) {
    // A variable that is set but empty counts as unset, and relative paths are ignored, so a
    // result does not depend on the working directory. A relative XDG_DATA_HOME therefore falls
    // back to .local/share under HOME.
    DesktopFolders f;
    const auto get = [&](const char* name) -> std::optional<std::string> {
        auto v = env ? env(name) : std::nullopt;
        if (v && v->empty())
            return std::nullopt;
        return v;
    };
    if (auto home = get("HOME"); home && home->front() == '/')
        f.home = *home;
    if (auto dataHome = get("XDG_DATA_HOME"); dataHome && dataHome->front() == '/')
        f.dataDirs.emplace_back(*dataHome);
    else if (!f.home.empty())
        f.dataDirs.push_back(f.home / ".local" / "share");
    const std::string dirs = get("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
    size_t pos = 0;
    while (pos <= dirs.size()) {
        const auto colon = dirs.find(':', pos);
        const std::string d = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (!d.empty() && d.front() == '/')
            f.dataDirs.emplace_back(d);
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    return f;
}

DesktopEntryCatalog::DesktopEntryCatalog(DesktopFolders folders) : folders_(std::move(folders)) {}

DesktopEntryCatalog& DesktopEntryCatalog::shared() {
    // Built on the first call, and C++ makes that safe when several threads arrive together. The
    // environment is read at that moment, so later changes to it have no effect.
    static DesktopEntryCatalog catalog(
        desktopFoldersFromEnv([](const std::string& name) -> std::optional<std::string> {
            const char* v = std::getenv(name.c_str());
            return v ? std::optional<std::string>(v) : std::nullopt;
        }));
    return catalog;
}

// Expects mutex_ to be held. There are two gates: the time since the last look, then the write
// times of the applications folders. Passing both drops the parsed entries and the icons and reads
// the folders again, so pointers into entries_ do not survive this call.
void DesktopEntryCatalog::refreshLocked() {
    const auto now = std::chrono::steady_clock::now();
    if (loaded_ && now - checkedAt_ < kRecheckEvery)
        return;
    checkedAt_ = now;
    std::map<std::filesystem::path, std::filesystem::file_time_type> stamps;
    for (const auto& dir : folders_.dataDirs) {
        std::error_code ec;
        const auto apps = dir / "applications";
        const auto t = std::filesystem::last_write_time(apps, ec);
        // A folder that is missing gets no stamp, so its later appearance makes the maps differ
        // and triggers a reload.
        if (!ec)
            stamps[apps] = t;
    }
    // Without loaded_, a first run with no folders would find two empty maps equal and never count
    // as loaded.
    if (loaded_ && stamps == stamps_)
        return;
    stamps_ = std::move(stamps);
    loaded_ = true;
    entries_.clear();
    icons_.clear();
    // The first folder that has an entry of an id wins (XDG_DATA_HOME overrides the system's).
    std::set<std::string> seen;
    for (const auto& dir : folders_.dataDirs) {
        const auto apps = dir / "applications";
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (std::filesystem::recursive_directory_iterator it(apps, ec), end; !ec && it != end;
             it.increment(ec)) {
            // Depth 0 is the applications folder itself, so files up to three sub-folders down are
            // found and deeper ones are not.
            if (it.depth() > 2)
                it.disable_recursion_pending();
            const auto& p = it->path();
            if (p.extension() == ".desktop")
                files.push_back(p);
            if (files.size() > 5000)
                break;
        }
        // Directory order is unspecified; sorting makes the entry that find meets first the same
        // on each load.
        std::sort(files.begin(), files.end());
        for (const auto& p : files) {
            // Desktop-file ids of sub-folders join the folders with '-'.
            std::string id = std::filesystem::relative(p, apps, ec).string();
            if (ec)
                continue;
            // Removes ".desktop", which is 8 characters and is present because the extension was
            // tested above: kde/foo.desktop becomes kde/foo and then kde-foo.
            id = id.substr(0, id.size() - 8);
            std::replace(id.begin(), id.end(), '/', '-');
            // The id is claimed before the file is read, so a user's entry marked Hidden also
            // suppresses the system's entry of the same id.
            if (!seen.insert(id).second)
                continue;
            const auto text = readSmallFile(p, kMaxEntryBytes);
            if (!text)
                continue;
            if (auto e = parseDesktopEntry(*text, id))
                entries_.push_back(std::move(*e));
        }
    }
}

// Tries three rounds, from the surest sign to the weakest: the program in Exec or TryExec, the
// declared window class, then the id. A later round runs when the earlier ones found nothing, so
// even a NoDisplay match on the program beats a shown match on the id.
std::optional<DesktopEntry> DesktopEntryCatalog::find(std::string_view exeName,
                                                      std::string_view windowClass) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (exeName.empty() && windowClass.empty())
        return std::nullopt;
    // Shown entries first: a hidden helper entry of the same program names it less well.
    auto pick = [&](auto&& matches) -> const DesktopEntry* {
        const DesktopEntry* hiddenMatch = nullptr;
        for (const auto& e : entries_) {
            if (!matches(e))
                continue;
            if (!e.noDisplay)
                return &e;
            if (hiddenMatch == nullptr)
                hiddenMatch = &e;
        }
        return hiddenMatch;
    };
    const std::string exe(exeName);
    const DesktopEntry* found = nullptr;
    // An entry without an Exec line has an empty exec, which an empty name would match.
    if (!exe.empty())
        found = pick(
            [&](const DesktopEntry& e) { return e.exec == exe || (!e.tryExec.empty() && e.tryExec == exe); });
    if (found == nullptr && !windowClass.empty())
        found = pick([&](const DesktopEntry& e) {
            return !e.wmClass.empty() && equalsIgnoringCase(e.wmClass, windowClass);
        });
    if (found == nullptr) {
        found = pick([&](const DesktopEntry& e) {
            // For the id org.example.Player the last part is "Player", so a program called
            // "player" matches.
            const auto dot = e.id.find_last_of('.');
            const std::string last = dot == std::string::npos ? e.id : e.id.substr(dot + 1);
            for (std::string_view n : {exeName, windowClass})
                if (!n.empty() && (equalsIgnoringCase(e.id, n) || equalsIgnoringCase(last, n)))
                    return true;
            return false;
        });
    }
    if (found == nullptr)
        return std::nullopt;
    // Returns a copy, because the entry may be cleared by a refresh as soon as the lock is
    // released.
    return *found;
}

std::vector<uint8_t> DesktopEntryCatalog::iconBytes(const std::string& icon) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (const auto it = icons_.find(icon); it != icons_.end())
        return it->second;
    auto bytes = lookUpIconLocked(icon);
    // An empty result is stored too, so a missing icon does not cause a new search through the
    // theme folders on each listing.
    icons_[icon] = bytes;
    return bytes;
}

// Expects mutex_ to be held. An absolute path is loaded directly if it names a PNG or SVG. A plain
// name is searched in this order: PNG in the themes, PNG in pixmaps, SVG from the themes, SVG in
// pixmaps.
std::vector<uint8_t> DesktopEntryCatalog::lookUpIconLocked(const std::string& icon) {
    auto load = [](const std::filesystem::path& p) -> std::vector<uint8_t> {
        const auto text = readSmallFile(p, kMaxIconBytes);
        if (!text)
            return {};
        return std::vector<uint8_t>(text->begin(), text->end());
    };
    if (!icon.empty() && icon.front() == '/') {
        if (endsWith(icon, ".png") || endsWith(icon, ".svg"))
            return load(icon);
        return {};
    }
    if (!isPlainIconName(icon))
        return {};
    std::vector<std::filesystem::path> bases;
    if (!folders_.home.empty())
        bases.push_back(folders_.home / ".icons");
    for (const auto& d : folders_.dataDirs)
        bases.push_back(d / "icons");
    // hicolor is every theme's fallback and where applications install their icons; other themes
    // follow in name order.
    std::vector<std::string> themes = {"hicolor"};
    std::set<std::string> seenThemes = {"hicolor"};
    for (const auto& b : bases) {
        std::error_code ec;
        std::vector<std::string> found;
        for (std::filesystem::directory_iterator it(b, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            // A theme found under several bases is listed once; the search below looks for each
            // theme in all bases anyway. Plain files listed here drop out at the directory test.
            if (seenThemes.insert(name).second)
                found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        themes.insert(themes.end(), found.begin(), found.end());
    }
    static constexpr std::array<const char*, 8> kSizes = {"48x48", "64x64",   "32x32", "128x128",
                                                          "96x96", "256x256", "24x24", "22x22"};
    std::filesystem::path svg;
    // Theme comes before base and base before size, so a 22x22 icon in hicolor is taken ahead of a
    // 48x48 one in another theme. Sizes are tried in the order of kSizes, not by number.
    for (const auto& theme : themes) {
        for (const auto& b : bases) {
            const auto root = b / theme;
            std::error_code ec;
            if (!std::filesystem::is_directory(root, ec))
                continue;
            for (const char* size : kSizes) {
                // Both theme layouts: <size>/apps/<name> and apps/<size>/<name>.
                for (const auto& p :
                     {root / size / "apps" / (icon + ".png"), root / "apps" / size / (icon + ".png")})
                    if (auto bytes = load(p); !bytes.empty())
                        return bytes;
            }
            // Just the path of the first SVG is remembered, and the search goes on, since a PNG in
            // a later theme is still preferred.
            if (svg.empty()) {
                for (const auto& s : {root / "scalable" / "apps" / (icon + ".svg"),
                                      root / "apps" / "scalable" / (icon + ".svg")}) {
                    if (std::filesystem::is_regular_file(s, ec)) {
                        svg = s;
                        break;
                    }
                }
            }
        }
    }
    for (const auto& d : folders_.dataDirs)
        if (auto bytes = load(d / "pixmaps" / (icon + ".png")); !bytes.empty())
            return bytes;
    if (!svg.empty())
        return load(svg);
    for (const auto& d : folders_.dataDirs)
        if (auto bytes = load(d / "pixmaps" / (icon + ".svg")); !bytes.empty())
            return bytes;
    return {};
}

AppIdentity DesktopEntryCatalog::identify(std::string_view exeName, std::string_view windowClass,
                                          bool withIcon) {
    // Takes no lock here, as find and iconBytes each lock for themselves. An unknown program gives
    // an empty name and icon, which leaves the caller's own name in place.
    AppIdentity id;
    const auto entry = find(exeName, windowClass);
    if (!entry)
        return id;
    id.name = entry->name;
    if (withIcon && !entry->icon.empty())
        id.icon = iconBytes(entry->icon);
    return id;
}

} // namespace kestrelux::apps
