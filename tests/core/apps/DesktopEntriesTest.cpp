// Applications as the desktop names them: desktop entries in XDG data folders and icons in icon
// themes, found for an executable or a window class, and the application list naming and drawing
// its rows with them before the window's or the process's own name.

#include "core/apps/DesktopEntries.h"

#include "tests/core/apps/FakeDesktop.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrelux;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "vlc-icon";
const std::string kSvg = "<svg xmlns='http://www.w3.org/2000/svg'/>";

struct DesktopFixture {
    kxtest::TempDir dir;
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path dataHome = home / ".local" / "share";
    std::filesystem::path system = dir.path() / "usr" / "share";

    DesktopFixture() {
        entry(system, "vlc.desktop",
              "[Desktop Entry]\nType=Application\nName=VLC media player\nName[de]=VLC\n"
              "Exec=/usr/bin/vlc --started-from-file %U\nIcon=vlc\n");
        entry(system, "org.mozilla.firefox.desktop",
              "[Desktop Entry]\nType=Application\nName=Firefox\nExec=env MOZ_X=1 "
              "/usr/lib/firefox-esr/firefox-esr %u\n"
              "Icon=firefox-esr\nStartupWMClass=Firefox-esr\n\n[Desktop Action new-window]\nName=New Window\n"
              "Exec=/usr/lib/firefox-esr/firefox-esr --new-window\n");
        entry(system, "org.gnome.Totem.desktop",
              "[Desktop Entry]\nType=Application\nName=Videos\nExec=totem %U\n"
              "Icon=/usr/share/totem/totem.svg\n");
        entry(system, "hidden.desktop",
              "[Desktop Entry]\nType=Application\nName=Hidden\nExec=pacat\nHidden=true\n");
        entry(system, "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\nURL=https://example.org\n");
        // The user's own entry of an id overrides the system's.
        entry(dataHome, "vlc.desktop",
              "[Desktop Entry]\nType=Application\nName=My VLC\nExec=vlc\nIcon=vlc\n");
        kxtest::writeFile(system / "icons" / "hicolor" / "48x48" / "apps" / "vlc.png", kPng);
        kxtest::writeFile(system / "icons" / "hicolor" / "scalable" / "apps" / "firefox-esr.svg", kSvg);
    }
    void entry(const std::filesystem::path& data, const std::string& name, const std::string& text) {
        kxtest::writeFile(data / "applications" / name, text);
    }
    apps::DesktopFolders folders() const {
        apps::DesktopFolders f;
        f.home = home;
        f.dataDirs = {dataHome, system};
        return f;
    }
};

TEST(DesktopEntries, EntriesParseAsTheDesktopReadsThem) {
    const auto e = apps::parseDesktopEntry(
        "# comment\n[Desktop Entry]\nType=Application\nName = Audacity \n"
        "Exec=\"/opt/my apps/audacity\" %F\nTryExec=/usr/bin/audacity\nIcon=audacity\n"
        "NoDisplay=true\n[Desktop Action x]\nName=Other\n",
        "audacity");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "Audacity");
    EXPECT_EQ(e->exec, "audacity");
    EXPECT_EQ(e->tryExec, "audacity");
    EXPECT_EQ(e->icon, "audacity");
    EXPECT_TRUE(e->noDisplay);
    for (const char* text :
         {"[Desktop Entry]\nType=Link\nName=x\n", "[Desktop Entry]\nType=Application\nExec=x\n",
          "[Desktop Entry]\nType=Application\nName=x\nHidden=true\n", "Name=x\nType=Application\n"})
        EXPECT_FALSE(apps::parseDesktopEntry(text, "x").has_value()) << text;
}

TEST(DesktopEntries, FoldersFollowTheEnvironment) {
    const auto f = apps::desktopFoldersFromEnv([](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME")
            return "/home/ann";
        if (name == "XDG_DATA_DIRS")
            return "/opt/share:relative:/usr/share";
        return std::nullopt;
    });
    EXPECT_EQ(f.dataDirs,
              (std::vector<std::filesystem::path>{"/home/ann/.local/share", "/opt/share", "/usr/share"}));
}

TEST(DesktopEntries, AnExecutableOrWindowFindsItsNameAndIcon) {
    DesktopFixture fx;
    apps::DesktopEntryCatalog catalog(fx.folders());
    struct Case {
        const char* exe;
        const char* windowClass;
        const char* name; // empty: not known
        std::string icon;
    };
    const Case cases[] = {
        {"vlc", "", "My VLC", kPng},                     // Exec's program; the user's entry wins
        {"firefox-esr", "", "Firefox", kSvg},            // past env and its variables; a scalable icon
        {"firefox-bin", "Firefox-esr", "Firefox", kSvg}, // StartupWMClass
        {"totem", "", "Videos", ""},                     // an icon path that does not exist: none
        {"Totem", "", "Videos", ""},                     // the id's last part, any case
        {"pacat", "", "", ""},                           // only a hidden entry: not known
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        const apps::AppIdentity id = catalog.identify(c.exe, c.windowClass, true);
        EXPECT_EQ(id.name, c.name) << c.exe;
        EXPECT_EQ(std::string(id.icon.begin(), id.icon.end()), c.icon) << c.exe;
        EXPECT_TRUE(catalog.identify(c.exe, c.windowClass, false).icon.empty()) << "no icon unless asked";
    }
    // Names only walk theme folders by plain names.
    EXPECT_TRUE(catalog.iconBytes("../../../etc/passwd").empty());
    EXPECT_TRUE(catalog.iconBytes("/etc/passwd").empty()) << "an absolute path must name a picture";
}

TEST(DesktopEntries, RowsShowTheDesktopsNameAndIconBeforeTheProcesssName) {
    DesktopFixture fx;
    apps::DesktopEntryCatalog catalog(fx.folders());
    FakeDesktop d;
    d.process(10, 1, "vlc");
    d.window(10, "vlc");
    d.icons[10] = {1, 2, 3}; // the window's own icon
    d.process(20, 1, "pacat");
    d.playing(20, "pacat");
    d.process(30, 1, "firefox-esr");
    d.window(30, "Firefox-esr");
    d.playing(30);
    auto apps = listAudioApps(true, apps::AudioAppSources{&d, &d, &d, &d, &catalog});
    ASSERT_EQ(apps.size(), 3u);
    // Playing first, then by name.
    EXPECT_EQ(apps[0].name, "Firefox");
    EXPECT_EQ(apps[0].identity, "firefox-esr") << "the identity stays the program: choices are stored by it";
    EXPECT_EQ(std::string(apps[0].icon.begin(), apps[0].icon.end()), kSvg);
    EXPECT_EQ(apps[1].name, "pacat") << "unknown to the desktop: its stream's name";
    EXPECT_TRUE(apps[1].icon.empty());
    EXPECT_EQ(apps[2].name, "My VLC");
    EXPECT_EQ(std::string(apps[2].icon.begin(), apps[2].icon.end()), kPng)
        << "the theme's icon before the window's";

    // Without the desktop's catalog the rows keep their own names and window icons.
    apps = listAudioApps(true, apps::AudioAppSources{&d, &d, &d, &d, nullptr});
    EXPECT_EQ(apps[2].name, "vlc");
    EXPECT_EQ(apps[2].icon, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DesktopEntries, ANewEntryIsFoundWithoutARestart) {
    DesktopFixture fx;
    apps::DesktopEntryCatalog catalog(fx.folders());
    EXPECT_TRUE(catalog.identify("ardour8", "", false).name.empty());
    // Installed while the picker is open; the catalog looks again once its folder changed (it checks
    // at most every few seconds, so the test waits for the condition).
    fx.entry(fx.system, "ardour8.desktop",
             "[Desktop Entry]\nType=Application\nName=Ardour 8\nExec=ardour8\n");
    std::filesystem::last_write_time(fx.system / "applications",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
    EXPECT_TRUE(kxtest::waitFor([&] { return catalog.identify("ardour8", "", false).name == "Ardour 8"; },
                                std::chrono::seconds(15)));
}

} // namespace
