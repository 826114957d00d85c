#pragma once
// The rule the folders are laid out by: a folder includes only folders before it, and a program never
// includes another. The order is the table below: base (the operating system's objects, logging, the
// platform's words), platform (the stand-ins for the system's services), core (the rules two or more
// programs share), ui (views the plug-in and the tray share), then one folder per program, then the
// tools and the benchmarks. Within base, platform, core and ui a room may include the rooms listed
// before it in its layer; within a program its folders include each other freely.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kxtest::layout {

// A room is a top folder and, for the layered folders, its first sub-folder ("core/ring").
struct Room {
    std::string name; // "core/ring", "daemon", "tools/capture"
    int layer = 0;    // 0 base, 1 platform, 2 core, 3 ui, 4 programs, 5 tools, 6 bench
    int order = 0;    // position within an ordered layer
    bool ordered = false;
};

// The layered folders' rooms, each in the order its layer allows (a room includes the ones before it).
inline const std::vector<std::pair<std::string, std::vector<std::string>>>& layeredRooms() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> kRooms = {
        {"base", {"os", "log", "words"}},
        {"platform", {"audio", "kernel", "devinst"}},
        {"core", {"identity", "ipc", "ring", "telemetry", "apps", "dsp", "devices", "eventlog", "install"}},
        {"ui", {"feedback", "picker"}},
    };
    return kRooms;
}

inline const std::vector<std::string>& programs() {
    static const std::vector<std::string> kPrograms = {"daemon", "plugin", "tray", "driver"};
    return kPrograms;
}

// The room of a path relative to the repository root ("core/ring/Ring.h"), or nothing when the path
// is not product code.
inline std::optional<Room> roomOf(const std::string& path) {
    const auto slash = path.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::string top = path.substr(0, slash);
    const auto next = path.find('/', slash + 1);
    const std::string sub = next == std::string::npos ? "" : path.substr(slash + 1, next - slash - 1);
    const auto& layered = layeredRooms();
    for (size_t layer = 0; layer < layered.size(); ++layer) {
        if (layered[layer].first != top)
            continue;
        const auto& rooms = layered[layer].second;
        const auto it = std::find(rooms.begin(), rooms.end(), sub);
        if (it == rooms.end())
            return Room{top + "/" + sub, static_cast<int>(layer), -1, true};
        return Room{top + "/" + sub, static_cast<int>(layer), static_cast<int>(it - rooms.begin()), true};
    }
    const auto& progs = programs();
    if (std::find(progs.begin(), progs.end(), top) != progs.end())
        return Room{top, 4, 0, false};
    if (top == "tools")
        return Room{top + "/" + sub, 5, 0, false};
    if (top == "bench")
        return Room{top, 6, 0, false};
    return std::nullopt;
}

struct Violation {
    std::string file; // relative to the root
    int line = 0;
    std::string included;
    std::string why;
};

// Why `from` may not include `to`, or "" when it may.
inline std::string whyNot(const Room& from, const Room& to) {
    if (to.ordered && to.order < 0)
        return "includes a folder the layout does not know (" + to.name + ")";
    if (from.name == to.name)
        return "";
    if (to.layer > from.layer) {
        if (to.layer == 4 && from.layer == 4)
            return "reaches into another program (" + to.name + ")";
        return "reaches up into " + to.name;
    }
    if (to.layer == from.layer) {
        if (from.layer == 4)
            return "reaches into another program (" + to.name + ")";
        if (from.layer == 5)
            return "reaches into another tool (" + to.name + ")";
        if (to.order > from.order)
            return "reaches up into " + to.name + ", which comes after " + from.name;
    }
    return "";
}

// The quoted includes of one source whose path names a product folder.
inline std::vector<std::pair<int, std::string>> quotedIncludes(const std::filesystem::path& file) {
    std::vector<std::pair<int, std::string>> out;
    std::ifstream in(file);
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        size_t i = text.find_first_not_of(" \t");
        if (i == std::string::npos || text[i] != '#')
            continue;
        i = text.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || text.compare(i, 7, "include") != 0)
            continue;
        const auto open = text.find('"', i + 7);
        if (open == std::string::npos)
            continue;
        const auto close = text.find('"', open + 1);
        if (close == std::string::npos)
            continue;
        out.emplace_back(line, text.substr(open + 1, close - open - 1));
    }
    return out;
}

// Every violation of the rule in the product's sources below `root`.
inline std::vector<Violation> scan(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<Violation> out;
    std::vector<std::string> tops;
    for (const auto& [top, rooms] : layeredRooms())
        tops.push_back(top);
    for (const auto& p : programs())
        tops.push_back(p);
    tops.push_back("tools");
    tops.push_back("bench");
    for (const auto& top : tops) {
        std::error_code ec;
        if (!fs::is_directory(root / top, ec))
            continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(root / top, ec)) {
            const auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".c"))
                files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            const std::string rel = fs::relative(f, root).generic_string();
            const auto from = roomOf(rel);
            if (!from)
                continue;
            for (const auto& [line, inc] : quotedIncludes(f)) {
                const auto to = roomOf(inc);
                // A name relative to the including file's folder (a generated header, a sibling).
                if (!to)
                    continue;
                const auto why = whyNot(*from, *to);
                if (!why.empty())
                    out.push_back({rel, line, inc, why});
            }
        }
    }
    return out;
}

inline std::string describe(const Violation& v) {
    return v.file + ":" + std::to_string(v.line) + ": #include \"" + v.included + "\" " + v.why;
}

} // namespace kxtest::layout
