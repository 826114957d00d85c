// The words a person reads follow the platform: no window's source says "Explorer", "Windows",
// "this PC" or "registry" in a text it shows, except the one place that holds the platform's words
// (base/words), and those words read right for this desktop.

#include "base/words/Words.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Literal {
    int line = 0;
    std::string text;
    bool inLog = false; // an argument of a log line, a crash-report tag or a usage event: never shown
};

// The string literals of a C++ source, with comments skipped and raw strings read whole.
std::vector<Literal> literalsOf(const std::string& src) {
    static const std::vector<std::string> kNotShown = {"SPDLOG_", "captureFunnelEvent", "addBreadcrumb",
                                                       "setGlobalTag", "setTag"};
    std::vector<Literal> out;
    int line = 1;
    bool inLog = false;
    for (size_t i = 0; i < src.size(); ++i) {
        const char c = src[i];
        if (c == '\n')
            ++line;
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            while (i < src.size() && src[i] != '\n')
                ++i;
            ++line;
            continue;
        }
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            i += 2;
            while (i + 1 < src.size() && !(src[i] == '*' && src[i + 1] == '/'))
                line += src[i++] == '\n';
            ++i;
            continue;
        }
        if (c == '\'') {
            for (++i; i < src.size() && src[i] != '\''; ++i)
                if (src[i] == '\\')
                    ++i;
            continue;
        }
        if (c == ';')
            inLog = false;
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_'))
                ++j;
            const std::string word = src.substr(i, j - i);
            if (word == "R" && j < src.size() && src[j] == '"') { // R"delim( ... )delim"
                const size_t open = src.find('(', j);
                const std::string delim = ")" + src.substr(j + 1, open - j - 1) + "\"";
                const size_t close = src.find(delim, open);
                out.push_back({line, src.substr(open + 1, close - open - 1), inLog});
                line += static_cast<int>(std::count(src.begin() + static_cast<long>(i),
                                                    src.begin() + static_cast<long>(close), '\n'));
                i = close + delim.size() - 1;
                continue;
            }
            for (const auto& n : kNotShown)
                if (word.rfind(n, 0) == 0)
                    inLog = true;
            i = j - 1;
            continue;
        }
        if (c == '"') {
            std::string text;
            for (++i; i < src.size() && src[i] != '"'; ++i) {
                if (src[i] == '\\' && i + 1 < src.size()) {
                    text += src[i];
                    ++i;
                }
                text += src[i];
            }
            out.push_back({line, text, inLog});
        }
    }
    return out;
}

// A text a person may read: it has words (a blank between letters), and it is not a key or a path
// of the system (those carry backslashes).
bool readable(const std::string& text) {
    return text.find(' ') != std::string::npos && text.find("\\\\") == std::string::npos;
}

// The platform words this desktop must not show.
std::vector<std::string> foreignWords(const std::string& text) {
    std::vector<std::string> found;
    static const std::regex explorer("\\bExplorer\\b"), windows("\\bWindows\\b"),
        thisPc("\\bthis PC\\b", std::regex::icase), registry("registry", std::regex::icase);
    if (std::regex_search(text, explorer))
        found.push_back("Explorer");
    if (std::regex_search(text, windows))
        found.push_back("Windows");
    if (std::regex_search(text, thisPc))
        found.push_back("this PC");
    if (std::regex_search(text, registry))
        found.push_back("registry");
    return found;
}

// Every text-showing source of the windows: the plug-in's editor, the source picker, the tray's
// windows, dialogs, notices and their rules, and the feedback bubbles.
std::vector<fs::path> uiSources(const fs::path& root) {
    std::vector<fs::path> files;
    auto add = [&](const fs::path& dir, bool recursive, const std::string& prefix = "") {
        std::error_code ec;
        auto consider = [&](const fs::directory_entry& e) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                return;
            if (!prefix.empty() && e.path().filename().string().rfind(prefix, 0) != 0)
                return;
            files.push_back(e.path());
        };
        if (recursive)
            for (const auto& e : fs::recursive_directory_iterator(root / dir, ec))
                consider(e);
        else
            for (const auto& e : fs::directory_iterator(root / dir, ec))
                consider(e);
    };
    add("plugin/editor", true);
    add("plugin/ui", true);
    add("plugin/processor", false, "PluginEditor");
    add("ui/picker", true);
    add("ui/feedback", true);
    add("tray/ui", true);
    add("tray/app", true);
    // The services' user-facing texts (the update offering, the log export); the kernel-crash
    // reporter's texts go to crash reporting only and name the Windows event log's own providers.
    add("tray/services", true);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const fs::path& p) {
                                   return p.filename().string().rfind("KernelCrashReporter", 0) == 0;
                               }),
                files.end());
    std::sort(files.begin(), files.end());
    return files;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PlatformWords, TheScannerFindsForeignWordsInShownTextsOnly) {
    const std::string src = R"cpp(
        // "Show in Explorer" in a comment is no text anyone sees
        menu.addItem(2, "Show in Explorer");
        SPDLOG_INFO("Welcome: user clicked (Windows - nothing to grant)", x);
        const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
        label.setText("What plays on this pc", juce::dontSendNotification);
        auto s = R"(Could not find the uninstaller in the Registry.)";
        /* "Restart Windows to load it." */
        return 'x';
    )cpp";
    std::vector<std::string> hits;
    for (const auto& l : literalsOf(src)) {
        if (l.inLog || !readable(l.text))
            continue;
        for (const auto& w : foreignWords(l.text))
            hits.push_back(std::to_string(l.line) + ":" + w);
    }
    EXPECT_EQ(hits, (std::vector<std::string>{"3:Explorer", "6:this PC", "7:registry"}));
}

TEST(PlatformWords, NoWindowShowsForeignPlatformWordsOutsideTheWordsPlace) {
    const fs::path root = KX_SOURCE_DIR;
    const auto files = uiSources(root);
    ASSERT_GT(files.size(), 30u) << "the window sources are where they were";
    std::vector<std::string> hits;
    for (const auto& file : files) {
        for (const auto& l : literalsOf(readAll(file))) {
            if (l.inLog || !readable(l.text))
                continue;
            for (const auto& w : foreignWords(l.text))
                hits.push_back(fs::relative(file, root).string() + ":" + std::to_string(l.line) + " \"" + w +
                               "\" in \"" + l.text + "\"");
        }
    }
    for (const auto& h : hits)
        ADD_FAILURE() << h;
}

TEST(PlatformWords, ThisDesktopsWordsNameItsOwnThings) {
    const std::vector<std::string> shown = {kestrelux::words::showInFileManager(),
                                            kestrelux::words::dragTargets(),
                                            kestrelux::words::restartToLoadIt(),
                                            kestrelux::words::restartToFinishUpdate(),
                                            kestrelux::words::restartToLoadNewVersion(),
                                            kestrelux::words::restartToLoadVersion("1.4.0"),
                                            kestrelux::words::nextRestart(),
                                            kestrelux::words::defaultDeviceOwner(),
                                            kestrelux::words::whatPlaysHere(),
                                            kestrelux::words::microphoneBlockedProblem(),
                                            kestrelux::words::microphoneAccessHint(),
                                            kestrelux::words::trayIconFirstRunText(),
                                            kestrelux::words::welcomeTrayText(),
                                            kestrelux::words::welcomeReadyText(),
                                            kestrelux::words::uninstallerNotFound(),
                                            kestrelux::words::uninstallCommandUnreadable()};
    for (const auto& text : shown) {
        EXPECT_TRUE(foreignWords(text).empty()) << text;
        // Linux trays have no overflow arrow or hidden-icons area, and the glyph is no circle.
        EXPECT_EQ(text.find("taskbar"), std::string::npos) << text;
        EXPECT_EQ(text.find("arrow"), std::string::npos) << text;
        EXPECT_EQ(text.find("round"), std::string::npos) << text;
    }
    EXPECT_EQ(std::string(kestrelux::words::showInFileManager()), "Show in Files");
    EXPECT_EQ(kestrelux::words::restartToLoadVersion("1.4.0"),
              "Restart the computer to load Kestrelux 1.4.0");
    // The welcome window's guides are for DAWs that run here.
    std::vector<std::string> guides;
    for (const auto& g : kestrelux::words::dawGuides())
        guides.push_back(g.name);
    EXPECT_EQ(guides, (std::vector<std::string>{"REAPER", "Bitwig Studio", "Ardour"}));
}

} // namespace
