// The tray icon without a screen: its glyphs, the blink, the panel's placement, the menu against
// fake application services, notices with their own actions, and the promotion state read from
// registry fixtures.

#include "tray/ui/TrayIcon.h"

#include "base/os/DesktopOpen.h"
#include "tests/support/JuceTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace kestrelux;
using tray::TrayIcon;

namespace {

// Compares channel by channel, alpha included, because the glyphs are translucent. With the
// default tolerance a channel of 249 still matches 255, and 248 does not.
bool near(juce::Colour c, juce::Colour e, int tol = 6) {
    return std::abs(c.getRed() - e.getRed()) <= tol && std::abs(c.getGreen() - e.getGreen()) <= tol &&
           std::abs(c.getBlue() - e.getBlue()) <= tol && std::abs(c.getAlpha() - e.getAlpha()) <= tol;
}

// Includes the alpha, so a failure message shows a wrong opacity as well as a wrong colour.
std::string describe(juce::Colour c) {
    return c.toDisplayString(true).toStdString();
}

// Plain fields stand in for the application's state. Tests set the flags before building a menu
// and read the counters after a menu result, without any real update check or exit.
class FakeServices final : public tray::TrayAppServices {
public:
    bool updateAvailable = false;
    juce::String updateVersion;
    bool overlay = false;
    bool canCheck = true;
    int checks = 0;
    int quits = 0;
    // Holds each requested value in order, so switching on and then off is told apart from two
    // identical requests.
    std::vector<bool> overlaySets;

    bool isUpdateAvailable() const override { return updateAvailable; }
    juce::String availableUpdateVersion() const override { return updateVersion; }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool isOverlayEnabled() const override { return overlay; }
    // Storing the value as well as recording it lets the next isOverlayEnabled() see the change,
    // which a second toggle depends on.
    void setOverlayEnabled(bool on) override {
        overlaySets.push_back(on);
        overlay = on;
    }
    void quit() override { ++quits; }
    juce::String version() const override { return "1.3.2"; }
};

// Keeps every notice; click(i) is the user clicking notice i.
class RecordingNotices final : public tray::TrayNotices {
public:
    struct Notice {
        juce::String title, text;
        Action action;
    };
    // Indexed in the order of the show() calls, so a test can click an older notice after newer
    // ones have arrived.
    std::vector<Notice> shown;
    void show(const juce::String& title, const juce::String& text, Action action) override {
        shown.push_back({title, text, std::move(action)});
    }
    // at() throws for an index that was never shown. An empty action is skipped, because calling
    // an empty std::function would throw too.
    void click(size_t i) {
        if (shown.at(i).action)
            shown.at(i).action();
    }
};

// The icons hold pointers to services and notices and a callback into opened. Tests keep their
// icons in locals, which are gone before these members are destroyed.
struct TrayIconFixture : ::testing::Test {
    kxtest::IsolatedUser user;
    kxtest::JuceMessageLoop loop;
    FakeServices services;
    RecordingNotices notices;
    std::vector<std::string> opened;

    // The default registry is empty, which means the dark theme and the promotion state "no_key".
    // Without services the icon gets a null pointer, the case of a program that isn't the tray
    // application.
    std::unique_ptr<TrayIcon> makeIcon(os::RegistryStore registry = {}, bool withServices = true) {
        TrayIcon::Options o;
        o.services = withServices ? &services : nullptr;
        o.notices = &notices;
        o.registry = std::move(registry);
        // Records the address and reports success, so no browser starts during the test.
        o.openExternal = [this](const std::string& uri) {
            opened.push_back(uri);
            return true;
        };
        o.dock = false;
        return std::make_unique<TrayIcon>(std::move(o));
    }
};

// Writes the value as text. ThemeIsLightOnlyForTheTextOne shows that a number in the same place is
// not accepted.
os::RegistryStore lightTheme(const std::string& value) {
    os::RegistryStore store;
    store.setString("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                    "SystemUsesLightTheme", value);
    return store;
}

struct MenuEntry {
    int id;
    std::string text;
    bool ticked;
};

// Flattens the menu in display order. Separators get the id -1, which keeps them visible in the
// comparison and apart from the real ids.
std::vector<MenuEntry> entries(const juce::PopupMenu& menu) {
    std::vector<MenuEntry> out;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
        const auto& item = it.getItem();
        if (item.isSeparator)
            out.push_back({-1, "---", false});
        else
            out.push_back({item.itemID, item.text.toStdString(), item.isTicked});
    }
    return out;
}

// Joins the entries into one string, so a single comparison covers ids, texts, ticks and order. A
// ticked item 6 becomes "6:Show Floating Recorder[x]|".
std::string render(const std::vector<MenuEntry>& items) {
    std::string s;
    for (const auto& e : items)
        s += std::to_string(e.id) + ":" + e.text + (e.ticked ? "[x]" : "") + "|";
    return s;
}

} // namespace

// Each of the five pictures: a bar in the primary colour, the backdrop in the secondary one, and the
// top-right corner (36, 8): the dot where there is one, else the backdrop.
TEST_F(TrayIconFixture, GlyphsOfTheFiveImages) {
    // The expected colours come from the icon's own constants where it has them, so a changed
    // constant doesn't break this test, while a glyph drawn in the wrong one does.
    const juce::Colour white(0xFFFFFFFF), dark(0xFF2B2B2B), red(TrayIcon::kDefaultIndicator),
        grey(TrayIcon::kGrey), green(0xFF4CAF50), amber(TrayIcon::kWarningDot);
    // One dark icon supplies the idle, recording and warning pictures. The light theme and the dot
    // style need icons of their own, because each changes how an icon's pictures are drawn.
    auto darkIcon = makeIcon();
    auto lightIcon = makeIcon(lightTheme("1"));
    auto dotIcon = makeIcon();
    // Style 1 keeps the recording glyph grey and puts the colour in the corner dot. The default
    // style colours the whole glyph and has no dot.
    dotIcon->setIndicator(1, green.getARGB());
    darkIcon->setSourceWarning(true);

    struct Case {
        const char* name;
        const juce::Image* image;
        juce::Colour bar, backdrop, corner;
    };
    // Where there is no dot, the corner repeats the backdrop's colour. The backdrop is the bar's
    // colour at 55% opacity, or at 65% in the full recording look.
    const Case cases[] = {
        {"idle dark", &darkIcon->idleImage(), white, white.withAlpha(0.55f), white.withAlpha(0.55f)},
        {"idle light", &lightIcon->idleImage(), dark, dark.withAlpha(0.55f), dark.withAlpha(0.55f)},
        {"recording full", &darkIcon->recordingImage(), red, red.withAlpha(0.65f), red.withAlpha(0.65f)},
        {"recording dot", &dotIcon->recordingImage(), grey, grey.withAlpha(0.55f), green},
        {"warning", &darkIcon->warningImage(), grey, grey.withAlpha(0.55f), amber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.image->isValid());
        EXPECT_EQ(c.image->getWidth(), 44);
        EXPECT_EQ(c.image->getHeight(), 44);
        // (22, 22) is the centre of the 44 × 44 picture and lies on the middle bar.
        EXPECT_TRUE(near(c.image->getPixelAt(22, 22), c.bar)) << describe(c.image->getPixelAt(22, 22));
        // (8, 22) is at the same height but left of the bars, so only the backdrop shows there.
        EXPECT_TRUE(near(c.image->getPixelAt(8, 22), c.backdrop)) << describe(c.image->getPixelAt(8, 22));
        EXPECT_TRUE(near(c.image->getPixelAt(36, 8), c.corner)) << describe(c.image->getPixelAt(36, 8));
        EXPECT_EQ(c.image->getPixelAt(0, 0).getAlpha(), 0) << "outside the backdrop stays clear";
    }
    // The bars lean right: the middle bar's top is further right than its bottom.
    const auto& idle = darkIcon->idleImage();
    // Same column, two heights: x = 24 is on the bar near its top at y = 13 and off it near its
    // bottom at y = 31. The wider tolerance of 40 allows for smoothed edges.
    EXPECT_TRUE(near(idle.getPixelAt(24, 13), white, 40)) << describe(idle.getPixelAt(24, 13));
    EXPECT_FALSE(near(idle.getPixelAt(24, 31), white, 40)) << describe(idle.getPixelAt(24, 31));
}

// The value has to be exactly the text "1". "0", "1 " with a trailing space, a missing value and
// the number 1 all count as dark.
TEST_F(TrayIconFixture, ThemeIsLightOnlyForTheTextOne) {
    EXPECT_TRUE(makeIcon(lightTheme("1"))->lightTheme());
    EXPECT_FALSE(makeIcon(lightTheme("0"))->lightTheme());
    EXPECT_FALSE(makeIcon(lightTheme("1 "))->lightTheme());
    EXPECT_FALSE(makeIcon()->lightTheme());
    os::RegistryStore dword;
    dword.setU32("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", "SystemUsesLightTheme",
                 1);
    EXPECT_FALSE(makeIcon(dword)->lightTheme());
}

// The blink, step by step: the warning shows only in the off phase; an indicator change while
// recording shows at once.
TEST_F(TrayIconFixture, BlinkPhases) {
    using L = TrayIcon::Look;
    auto icon = makeIcon();
    EXPECT_EQ(icon->shownLook(), L::Idle);

    icon->setRecording(true);
    EXPECT_EQ(icon->shownLook(), L::Recording);
    // The icon is in the on phase here, so setting the warning changes nothing visible until the
    // next tick.
    icon->setSourceWarning(true);
    EXPECT_EQ(icon->shownLook(), L::Recording) << "the warning waits for the off phase";

    struct Step {
        L expected;
    };
    // Direct calls stand in for timer ticks, which keeps the test free of real time. The first
    // tick enters the off phase, so the sequence starts with the warning and ends back in the on
    // phase.
    for (L expected : {L::Warning, L::Recording, L::Warning, L::Recording}) {
        icon->timerCallback();
        EXPECT_EQ(icon->shownLook(), expected);
    }
    // Cleared during the on phase. The next off phase then falls back to the idle picture.
    icon->setSourceWarning(false);
    icon->timerCallback();
    EXPECT_EQ(icon->shownLook(), L::Idle);
    icon->timerCallback();
    EXPECT_EQ(icon->shownLook(), L::Recording);

    const juce::Colour green(0xFF4CAF50);
    // Style 1 arrives in the on phase: the look stays Recording, but its picture is redrawn
    // without waiting for a tick.
    icon->setIndicator(1, green.getARGB());
    EXPECT_EQ(icon->shownLook(), L::Recording);
    EXPECT_TRUE(near(icon->recordingImage().getPixelAt(36, 8), green)) << "the visible image is the new one";
    EXPECT_TRUE(near(icon->recordingImage().getPixelAt(22, 22), juce::Colour(TrayIcon::kGrey)));
    // Back to style 0, where the colour moves from the dot to the bar, so the centre turns from
    // grey to green.
    icon->setIndicator(0, 0xFF4CAF50);
    EXPECT_TRUE(near(icon->recordingImage().getPixelAt(22, 22), green));

    icon->setRecording(false);
    EXPECT_EQ(icon->shownLook(), L::Idle);
    // With no recording there is no phase to wait for, and the warning shows at once.
    icon->setSourceWarning(true);
    EXPECT_EQ(icon->shownLook(), L::Warning);
    // Starting and stopping a recording must not lose the warning, which was set before it.
    icon->setRecording(true);
    icon->setRecording(false);
    EXPECT_EQ(icon->shownLook(), L::Warning);
}

TEST(TrayPanelPlacement, CornerOfTheWorkArea) {
    using R = juce::Rectangle<int>;
    struct Case {
        const char* name;
        // Empty when no display is found. The position then comes from the mouse point alone.
        std::optional<R> area;
        juce::Point<int> mouse;
        int h;
        juce::Point<int> expected;
    };
    // The panel's right and bottom edges stay 8 pixels inside the work area. For 1280 × 860 at the
    // origin that is 1280 - 300 - 8 = 972 and 860 - 340 - 8 = 512. The panel taller than its area
    // would get 40 + 300 - 340 - 8 = -8 and is held at the area's top, 40. With no display it is
    // centred on the mouse, 500 - 150 = 350, and sits 4 pixels above it, 600 - 340 - 4 = 256.
    const Case cases[] = {
        {"taskbar at the bottom", R(0, 0, 1280, 860), {1200, 880}, 340, {972, 512}},
        {"taskbar at the top", R(0, 40, 1280, 860), {1200, 20}, 340, {972, 552}},
        {"taskbar on the left", R(60, 0, 1220, 900), {30, 800}, 340, {972, 552}},
        {"taskbar on the right", R(0, 0, 1220, 900), {1250, 800}, 340, {912, 552}},
        {"second display", R(1280, 0, 1024, 768), {1300, 10}, 340, {1996, 420}},
        {"panel taller than the work area", R(0, 40, 1280, 300), {1200, 20}, 340, {972, 40}},
        {"no display", std::nullopt, {500, 600}, 340, {350, 256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tray::placePanelForClick(c.area, c.mouse, 300, c.h), c.expected);
        // With a work area the mouse position has no effect, so both functions must agree.
        if (c.area) {
            EXPECT_EQ(tray::placePanelAtCorner(*c.area, 300, c.h), c.expected);
        }
    }
    // A work area narrower than the panel: its left edge.
    EXPECT_EQ(tray::placePanelForClick(R(100, 0, 200, 900), {150, 10}, 300, 340), juce::Point<int>(100, 552));
    // 100 + 200 - 300 - 8 = -8 lies left of the area, so x is held at 100. The height fits, and y
    // follows the usual rule: 900 - 340 - 8 = 552.
    EXPECT_EQ(tray::placePanelAtCorner(R(100, 0, 200, 900), 300, 340), juce::Point<int>(100, 552));
}

TEST_F(TrayIconFixture, MenuItems) {
    struct Case {
        const char* name;
        bool withServices, update, overlay;
        const char* version;
        const char* expected;
        // Defaults to true, so only the row without a release key has to name it.
        bool canCheck = true;
    };
    // Each row fixes the whole menu. The "no update" row still has a version, 9.9, which must not
    // bring up the install item. The row without services sets the update and overlay flags, and
    // neither item appears because the icon can't reach them. Its version after the "v" is empty
    // for the same reason.
    const Case cases[] = {
        {"update with version", true, true, false, "1.4.0",
         "5:Install Update (v1.4.0)...|-1:---|6:Show Floating Recorder|-1:---|1:About Kestrelux v1.3.2|"
         "3:Check for Updates...|-1:---|2:Quit Kestrelux|"},
        {"update without version", true, true, true, "",
         "5:Install Update...|-1:---|6:Show Floating Recorder[x]|-1:---|1:About Kestrelux v1.3.2|"
         "3:Check for Updates...|-1:---|2:Quit Kestrelux|"},
        {"no update", true, false, false, "9.9",
         "6:Show Floating Recorder|-1:---|1:About Kestrelux v1.3.2|3:Check for Updates...|-1:---|2:Quit "
         "Kestrelux|"},
        {"not the tray application", false, true, true, "1.4.0",
         "1:About Kestrelux v|3:Check for Updates...|-1:---|2:Quit Kestrelux|"},
        // A build without a release key can verify no update: it offers no check.
        {"no release key", true, false, false, "",
         "6:Show Floating Recorder|-1:---|1:About Kestrelux v1.3.2|-1:---|2:Quit Kestrelux|", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by all rows, so every field is set again, otherwise a value from the
        // previous row would leak in.
        services.updateAvailable = c.update;
        services.overlay = c.overlay;
        services.updateVersion = c.version;
        services.canCheck = c.canCheck;
        auto icon = makeIcon({}, c.withServices);
        const auto items = entries(icon->buildMenu());
        EXPECT_EQ(render(items), c.expected);
        for (juce::PopupMenu::MenuItemIterator it(icon->buildMenu()); it.next();)
            EXPECT_TRUE(it.getItem().isEnabled);
    }
}

TEST_F(TrayIconFixture, MenuResultsReachTheApplication) {
    auto icon = makeIcon();
    // The check and install ids both end in checkForUpdates(), which is why two results give two
    // checks.
    icon->handleMenuResult(TrayIcon::CheckUpdates);
    icon->handleMenuResult(TrayIcon::InstallUpdate);
    EXPECT_EQ(services.checks, 2);
    // The item toggles: each result asks for the opposite of the current state. The fake starts
    // off, so the two calls ask for true and then false.
    icon->handleMenuResult(TrayIcon::FloatingRecorder);
    icon->handleMenuResult(TrayIcon::FloatingRecorder);
    EXPECT_EQ(services.overlaySets, (std::vector<bool>{true, false}));
    // JUCE reports 0 for a menu dismissed without a choice, and 4 is an id the menu doesn't use.
    // Both must leave the application alone.
    icon->handleMenuResult(0);
    icon->handleMenuResult(4);
    EXPECT_EQ(services.checks, 2);
    icon->handleMenuResult(TrayIcon::Quit);
    EXPECT_EQ(services.quits, 1);

    // "Visit Website" (result 1) opens the product site; "OK" (0) nothing.
    icon->handleAboutResult(0);
    EXPECT_TRUE(opened.empty());
    icon->handleAboutResult(1);
    ASSERT_EQ(opened.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
    // The address must also pass the check in DesktopOpen.h, which the fake opener above doesn't
    // apply.
    EXPECT_TRUE(os::isOpenableUri(opened[0]));

    // Without the application's services the update and overlay ids do nothing.
    auto bare = makeIcon({}, false);
    bare->handleMenuResult(TrayIcon::CheckUpdates);
    bare->handleMenuResult(TrayIcon::InstallUpdate);
    bare->handleMenuResult(TrayIcon::FloatingRecorder);
    // Unchanged from the first icon's calls: both icons belong to the same fixture, so a stray
    // call from the second would show up here.
    EXPECT_EQ(services.checks, 2);
    EXPECT_EQ(services.overlaySets.size(), 2u);
}

// An update notice and then a plain one: a click on each runs only that notice's own action.
TEST_F(TrayIconFixture, EachNoticeRunsOnlyItsOwnAction) {
    auto icon = makeIcon();
    int installs = 0;
    icon->showNotice("Update available", "Kestrelux 1.4.0 is ready.", [&] { ++installs; });
    icon->showNotice("Nothing to capture yet", "Play some audio.");
    // The callout goes through the same notice service and becomes notice 2. It has no action
    // either.
    icon->showFirstRunCallout();
    ASSERT_EQ(notices.shown.size(), 3u);
    // The plain notices are clicked first, while the update's action is still unused. If the icon
    // kept one shared action, these clicks would run it and installs would no longer be 0.
    notices.click(1);
    notices.click(2);
    EXPECT_EQ(installs, 0) << "a notice without an action must not run an earlier notice's";
    notices.click(0);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(notices.shown[2].title, "Kestrelux is running here");
    EXPECT_EQ(
        notices.shown[2].text,
        "Click this icon to start recording.\nIt stays in your panel's system tray while Kestrelux runs.");
}

TEST_F(TrayIconFixture, WithoutNoticeServiceNoticesAreDropped) {
    // Built by hand because makeIcon() always supplies a notice service.
    TrayIcon::Options o;
    o.dock = false;
    o.registry = os::RegistryStore{};
    TrayIcon icon(std::move(o));
    // Created before the call so that it catches the warning. The log line is the only trace a
    // dropped notice leaves.
    kxtest::LogCapture log;
    icon.showNotice("Title", "Text", [] { FAIL() << "never shown, never clicked"; });
    EXPECT_TRUE(log.contains("no notice service"));
}

// The promotion state from notification settings in the user registry.
TEST(TrayIconPromotion, StateFromRegistryFixtures) {
    // The path that counts as the running program in all rows. It is passed to the function, so
    // the result doesn't depend on where the test runs.
    const std::string own = "/opt/Kestrelux/Kestrelux";
    const std::string key = "Control Panel\\NotifyIconSettings";
    using Setup = std::function<void(os::RegistryStore&)>;
    // Maps one folder id to "/opt", so the id followed by "/Kestrelux/Kestrelux" becomes the
    // program's own path. Other ids are unknown and give no folder.
    const tray::KnownFolderLookup programFiles = [](const std::string& guid) -> std::optional<std::string> {
        if (guid == "{6D809377-6AF0-444B-8957-A3773F02200E}")
            return std::string("/opt");
        return std::nullopt;
    };
    struct Case {
        const char* name;
        Setup setup;
        bool withLookup;
        const char* expected;
    };
    // The answers differ by how far the search gets. "no_key" means the settings key is absent,
    // "unknown" that no entry matches the program, and "no_value" that the entry matches but has
    // no usable IsPromoted. Only a number there decides between "promoted" and "hidden".
    const Case cases[] = {
        {"no key", [](os::RegistryStore&) {}, false, "no_key"},
        {"other programs only",
         [&](os::RegistryStore& s) {
             s.setString(key + "\\1", "ExecutablePath", "/usr/bin/other");
             s.setU32(key + "\\1", "IsPromoted", 1);
         },
         false, "unknown"},
        {"promoted",
         [&](os::RegistryStore& s) {
             // The first entry belongs to another program and has the opposite value, so reading
             // the wrong entry would give "hidden".
             s.setString(key + "\\1", "ExecutablePath", "/usr/bin/other");
             s.setU32(key + "\\1", "IsPromoted", 0);
             // The letter case differs from the program's path on purpose: the comparison ignores
             // it.
             s.setString(key + "\\2", "ExecutablePath", "/OPT/kestrelux/KESTRELUX");
             s.setU32(key + "\\2", "IsPromoted", 1);
         },
         false, "promoted"},
        {"hidden",
         [&](os::RegistryStore& s) {
             s.setString(key + "\\7", "ExecutablePath", own);
             s.setU32(key + "\\7", "IsPromoted", 0);
         },
         false, "hidden"},
        {"no value", [&](os::RegistryStore& s) { s.setString(key + "\\7", "ExecutablePath", own); }, false,
         "no_value"},
        {"value of another type",
         [&](os::RegistryStore& s) {
             s.setString(key + "\\7", "ExecutablePath", own);
             // The text "1" doesn't count as the number 1, so the state is the same as with no
             // value at all.
             s.setString(key + "\\7", "IsPromoted", "1");
         },
         false, "no_value"},
        {"path not text",
         [&](os::RegistryStore& s) {
             // A path that isn't text can't match, so the valid IsPromoted beside it is never
             // used.
             s.setU32(key + "\\7", "ExecutablePath", 5);
             s.setU32(key + "\\7", "IsPromoted", 1);
         },
         false, "unknown"},
        {"path too long",
         [&](os::RegistryStore& s) {
             // The entry begins with the right path, but the 2000 added characters make it too
             // long and it is passed over.
             s.setString(key + "\\7", "ExecutablePath", own + std::string(2000, '/'));
             s.setU32(key + "\\7", "IsPromoted", 1);
         },
         false, "unknown"},
        {"known folder found",
         [&](os::RegistryStore& s) {
             s.setString(key + "\\7", "ExecutablePath",
                         "{6D809377-6AF0-444B-8957-A3773F02200E}/Kestrelux/Kestrelux");
             s.setU32(key + "\\7", "IsPromoted", 1);
         },
         true, "promoted"},
        {"known folder not found here",
         [&](os::RegistryStore& s) {
             // The same entry as in the row above, but without a lookup the folder id can't be
             // resolved, so the path matches nothing.
             s.setString(key + "\\7", "ExecutablePath",
                         "{6D809377-6AF0-444B-8957-A3773F02200E}/Kestrelux/Kestrelux");
             s.setU32(key + "\\7", "IsPromoted", 1);
         },
         false, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os::RegistryStore store;
        c.setup(store);
        // An empty lookup is a valid argument and means that no folder can be resolved.
        EXPECT_EQ(
            tray::iconPromotionState(store, own, c.withLookup ? programFiles : tray::KnownFolderLookup{}),
            c.expected);
    }
}

TEST_F(TrayIconFixture, ConstructionReportsTheRunningProgramsState) {
    // The icon looks for the program it runs in, which here is the test binary, so the fixture has
    // to name that file. The link is resolved because the entry needs the real path.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    os::RegistryStore store;
    store.setString("Control Panel\\NotifyIconSettings\\3", "ExecutablePath", self);
    store.setU32("Control Panel\\NotifyIconSettings\\3", "IsPromoted", 0);
    // The state is logged while the icon is constructed, so the capture has to exist before
    // makeIcon().
    kxtest::LogCapture log;
    EXPECT_EQ(makeIcon(store)->promotionState(), "hidden");
    EXPECT_TRUE(log.contains("TrayIcon: notification-area promotion state = hidden"));
    EXPECT_EQ(makeIcon()->promotionState(), "no_key");
}
