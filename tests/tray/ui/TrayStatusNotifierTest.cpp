// The tray icon as a StatusNotifierItem: on a private session bus with a watcher and host of the
// test's own (as a desktop's panel runs them), on a private X server for the panel and the menu.
// The host reads the item (pictures, tooltip, status) and clicks it; the icon falls back to the X11
// system tray where no host shows items, and says so where there is no tray of either kind.

#include "base/os/systray/StatusNotifierItem.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/StatusNotifierHost.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/TrayIcon.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace std::chrono_literals;
using tray::TrayIcon;
using Host = kxtest::StatusNotifierHost;

namespace {

constexpr uint32_t kPanelColour = 0xff2e7d32;
constexpr uint32_t kMenuBackground = 0xff2a2a2a;

struct StandInPanel : juce::Component {
    StandInPanel() { setSize(300, 340); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(kPanelColour)); }
};

const Host::Pixmap* pixmapOfSize(const std::vector<Host::Pixmap>& pixmaps, int size) {
    const auto it = std::find_if(pixmaps.begin(), pixmaps.end(),
                                 [&](const Host::Pixmap& p) { return p.width == size && p.height == size; });
    return it == pixmaps.end() ? nullptr : &*it;
}

// The application's side of the menu: the overlay switch and quitting, as they were asked for.
struct MenuServices final : tray::TrayAppServices {
    bool isUpdateAvailable() const override { return false; }
    juce::String availableUpdateVersion() const override { return {}; }
    void checkForUpdates() override { ++checks; }
    bool isOverlayEnabled() const override { return overlay; }
    void setOverlayEnabled(bool on) override { overlay = on; }
    void quit() override { ++quits; }
    juce::String version() const override { return "1.3.2"; }
    bool overlay = false;
    int checks = 0;
    int quits = 0;
};

class TrayStatusNotifier : public kxtest::ScreenTest<> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        if (!kxtest::sessionBusAvailable())
            GTEST_SKIP() << "dbus-daemon missing";
        bus = std::make_unique<kxtest::SessionBus>();
        ASSERT_TRUE(bus->ready());
        look = std::make_unique<tray::KestreluxLookAndFeel>();
        juce::LookAndFeel::setDefaultLookAndFeel(look.get());
    }
    void TearDown() override {
        icon.reset();
        panel.reset();
        if (loop) {
            juce::PopupMenu::dismissAllActiveMenus();
            loop->pumpFor(50ms);
        }
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        look.reset();
        bus.reset();
        ScreenTest::TearDown();
    }

    void makeIcon(std::optional<std::string> busAddress = {}, tray::TrayAppServices* services = nullptr) {
        TrayIcon::Options o;
        o.services = services;
        o.registry = os::RegistryStore{};
        o.sessionBus = busAddress ? *busAddress : bus->address();
        icon = std::make_unique<TrayIcon>(std::move(o));
        panel = std::make_unique<StandInPanel>();
        icon->setPanel(panel.get());
        icon->onNoTrayHost = [this] { ++noHostReports; };
    }

    std::string itemName() const {
        return icon && icon->statusNotifierItem() ? icon->statusNotifierItem()->busName() : std::string();
    }

    // The host's calls are answered by this thread's message loop: it runs while they wait.
    template <class T>
    T await(std::future<T> f) {
        const bool done = loop->pumpUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, 30s);
        EXPECT_TRUE(done) << "the item did not answer";
        return done ? f.get() : T{};
    }

    // Reads the item until `good` holds of what was read (a blinking look shows its colour in every
    // other phase); the last read.
    Host::Item readUntil(const Host& host, const std::function<bool(const Host::Item&)>& good) {
        Host::Item item;
        const auto until = std::chrono::steady_clock::now() + 30s;
        do {
            item = await(host.read(itemName()));
        } while (item.answered && !good(item) && std::chrono::steady_clock::now() < until);
        return item;
    }

    bool signalSeenAfter(const Host& host, size_t from, const std::string& name) {
        return loop->pumpUntil([&] {
            const auto s = host.itemSignals();
            return std::find(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())), s.end(),
                             name) != s.end();
        });
    }

    std::unique_ptr<kxtest::SessionBus> bus;
    kxtest::IsolatedUser user;
    std::unique_ptr<tray::KestreluxLookAndFeel> look;
    std::unique_ptr<TrayIcon> icon;
    std::unique_ptr<StandInPanel> panel;
    int noHostReports = 0;
};

} // namespace

TEST_F(TrayStatusNotifier, AHostShowsTheItemAndItsClicksReachThePanelAndTheMenu) {
    Host host(true);
    ASSERT_TRUE(host.ready());
    makeIcon();

    // Registered with the watcher under its own name, and no X11 tray window beside it.
    ASSERT_TRUE(
        loop->pumpUntil([&] { return icon->transport() == TrayIcon::Transport::StatusNotifierItem; }));
    ASSERT_TRUE(loop->pumpUntil([&] {
        const auto items = host.items();
        return std::find(items.begin(), items.end(), itemName()) != items.end();
    })) << "items registered: "
        << ::testing::PrintToString(host.items());
    EXPECT_EQ(icon->trayWindow(), 0u);
    EXPECT_EQ(noHostReports, 0);

    // What the host reads: the application's name, the idle glyph's white bars in both sizes.
    const auto item = await(host.read(itemName()));
    ASSERT_TRUE(item.answered) << item.error;
    EXPECT_EQ(item.id, "Kestrelux");
    EXPECT_EQ(item.title, "Kestrelux");
    EXPECT_EQ(item.category, "ApplicationStatus");
    EXPECT_EQ(item.status, "Active");
    EXPECT_EQ(item.iconName, "") << "a themed icon name would hide the pictures";
    EXPECT_EQ(item.toolTipTitle, "Kestrelux");
    EXPECT_EQ(item.toolTipText, "Not recording");
    for (const int size : {22, 44}) {
        const auto* p = pixmapOfSize(item.icon, size);
        ASSERT_NE(p, nullptr) << size << " px picture missing";
        ASSERT_EQ(p->argb.size(), static_cast<size_t>(size * size));
        EXPECT_GT(kxtest::countNear(*p, 0xffffffff), size / 2) << "glyph missing at " << size << " px";
    }

    // Activate (the host's left click) opens the panel at the work area's corner, again closes it.
    const auto work = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    const int px = work.getRight() - 300 - 8, py = work.getBottom() - 340 - 8;
    EXPECT_EQ(await(host.click(itemName(), "Activate", 1200, 880)), "");
    ASSERT_TRUE(loop->pumpUntil([&] {
        return display->grab(px, py, 300, 340).countNear(0, 0, 300, 340, kPanelColour) == 300 * 340;
    })) << "panel expected at ("
        << px << ", " << py << ")";
    display->grab().savePng("tray-sni-panel");
    EXPECT_EQ(await(host.click(itemName(), "Activate", 1200, 880)), "");
    ASSERT_TRUE(loop->pumpUntil([&] { return !panel->isVisible(); }));

    // ContextMenu (the host's right click): the tray's own menu on screen where the host asked for
    // it (the pointer is elsewhere), no panel.
    display->moveMouse(100, 100);
    EXPECT_EQ(await(host.click(itemName(), "ContextMenu", 1000, 700)), "");
    ASSERT_TRUE(loop->pumpUntil([&] {
        const auto img = display->grab(800, 500, 400, 300);
        return img.countNear(0, 0, img.width(), img.height(), kMenuBackground, 3) > 2000;
    }));
    EXPECT_FALSE(display->grab(0, 0, 400, 300).anyNear(0, 0, 400, 300, kMenuBackground, 3))
        << "the menu came up at the pointer";
    display->grab().savePng("tray-sni-menu");
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(juce::PopupMenu::dismissAllActiveMenus());
}

// Each look reaches the host: a new picture (NewIcon) in the look's colour, the tooltip, and the
// status (NeedsAttention while the chosen applications are not running).
TEST_F(TrayStatusNotifier, TheLooksReachTheHost) {
    Host host(true);
    ASSERT_TRUE(host.ready());
    makeIcon();
    ASSERT_TRUE(
        loop->pumpUntil([&] { return icon->transport() == TrayIcon::Transport::StatusNotifierItem; }));

    struct Row {
        const char* name;
        bool recording, warning;
        uint32_t colour; // a colour only this look's picture holds
        const char* status;
        const char* signal; // what tells the host
        const char* toolTip;
    };
    const Row rows[] = {
        {"recording", true, false, TrayIcon::kDefaultIndicator, "Active", "NewIcon", "Recording"},
        {"warning", false, true, TrayIcon::kWarningDot, "NeedsAttention", "NewStatus:NeedsAttention",
         "Nothing to capture: the chosen apps are not running"},
        {"idle again", false, false, 0xffffffff, "Active", "NewStatus:Active", "Not recording"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = host.itemSignals().size();
        icon->setRecording(row.recording);
        icon->setSourceWarning(row.warning);
        EXPECT_TRUE(signalSeenAfter(host, before, row.signal));
        EXPECT_TRUE(signalSeenAfter(host, before, "NewIcon"));
        auto lookShows = [&](const Host::Item& item) {
            for (const auto* pictures : {&item.icon, &item.attentionIcon}) {
                const auto* p = pixmapOfSize(*pictures, 44);
                if (p == nullptr || kxtest::countNear(*p, row.colour) <= 20)
                    return false;
            }
            return true;
        };
        const auto item = readUntil(host, lookShows);
        ASSERT_TRUE(item.answered) << item.error;
        EXPECT_TRUE(lookShows(item)) << "the look's colour is not in the pictures";
        EXPECT_EQ(item.status, row.status);
        EXPECT_EQ(item.toolTipText, row.toolTip);
        if (!row.recording) {
            const auto* p = pixmapOfSize(item.icon, 44);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(kxtest::countNear(*p, TrayIcon::kDefaultIndicator), 0) << "the recording colour stayed";
        }
    }
}

// No host shows items and no X11 system tray runs: the icon says so once. A watcher with a host
// that comes later takes the item, whether the watcher was there before (and only its host came)
// or came with it.
TEST_F(TrayStatusNotifier, NoTrayOfEitherKindIsReportedOnceAndALaterHostTakesTheItem) {
    for (const bool watcherFirst : {false, true}) {
        SCOPED_TRACE(watcherFirst ? "a watcher without a host" : "no watcher");
        noHostReports = 0;
        auto host = watcherFirst ? std::make_unique<Host>(false) : nullptr;
        if (host) {
            ASSERT_TRUE(host->ready());
        }
        makeIcon();
        ASSERT_TRUE(loop->pumpUntil([&] { return noHostReports == 1; }));
        EXPECT_EQ(icon->transport(), TrayIcon::Transport::NoTray);
        EXPECT_FALSE(icon->docked());

        if (host)
            host->setHostRegistered(true);
        else
            host = std::make_unique<Host>(true);
        ASSERT_TRUE(host->ready());
        ASSERT_TRUE(
            loop->pumpUntil([&] { return icon->transport() == TrayIcon::Transport::StatusNotifierItem; }));
        EXPECT_EQ(icon->trayWindow(), 0u) << "the X11 window stays beside the item";
        const auto items = host->items();
        EXPECT_NE(std::find(items.begin(), items.end(), itemName()), items.end());
        loop->pumpFor(100ms);
        EXPECT_EQ(noHostReports, 1);
        icon.reset();
    }
}

TEST_F(TrayStatusNotifier, WithoutASessionBusNoTrayIsReportedOnce) {
    makeIcon("");
    EXPECT_EQ(icon->statusNotifierItem(), nullptr);
    ASSERT_TRUE(loop->pumpUntil([&] { return noHostReports == 1; }));
    EXPECT_EQ(icon->transport(), TrayIcon::Transport::NoTray);
    loop->pumpFor(100ms);
    EXPECT_EQ(noHostReports, 1);
}

// Where a watcher runs without a host, the X11 system tray takes the icon (and only it); a host
// that registers later takes it over, and the X11 window goes.
TEST_F(TrayStatusNotifier, WithoutAHostTheSystemTrayTakesTheIconUntilAHostComes) {
    if (!kxtest::trayHostAvailable())
        GTEST_SKIP() << "icewm missing";
    kxtest::TrayHostDesktop desktop(*display);
    ASSERT_TRUE(desktop.ready()) << "icewm's tray never came up";
    Host host(false);
    ASSERT_TRUE(host.ready());
    makeIcon();
    ASSERT_TRUE(loop->pumpUntil([&] { return icon->docked(); }));
    EXPECT_EQ(icon->transport(), TrayIcon::Transport::XEmbed);
    display->grab().savePng("tray-sni-fallback-docked");

    host.setHostRegistered(true);
    ASSERT_TRUE(
        loop->pumpUntil([&] { return icon->transport() == TrayIcon::Transport::StatusNotifierItem; }));
    EXPECT_EQ(icon->trayWindow(), 0u);
    EXPECT_FALSE(icon->docked());
    loop->pumpFor(100ms);
    EXPECT_EQ(noHostReports, 0);
}

// A host that shows the item's own menu (com.canonical.dbusmenu) shows the tray's menu, and a choice
// there acts as it does in the tray's menu; a menu that changed since the host last read it is read
// again when it opens.
TEST_F(TrayStatusNotifier, TheHostShowsTheTraysMenuAndItsChoicesAct) {
    Host host(true);
    ASSERT_TRUE(host.ready());
    MenuServices services;
    makeIcon({}, &services);
    ASSERT_TRUE(
        loop->pumpUntil([&] { return icon->transport() == TrayIcon::Transport::StatusNotifierItem; }));
    const auto item = await(host.read(itemName()));
    ASSERT_TRUE(item.answered) << item.error;
    ASSERT_EQ(item.menuPath, "/MenuBar");

    auto labels = [](const Host::Menu& menu) {
        std::vector<std::string> out;
        for (const auto& e : menu.entries)
            out.push_back(e.type == "separator" ? "-" : e.label);
        return out;
    };
    auto entry = [](const Host::Menu& menu, const std::string& label) {
        const auto it = std::find_if(menu.entries.begin(), menu.entries.end(),
                                     [&](const Host::MenuEntry& e) { return e.label == label; });
        return it == menu.entries.end() ? Host::MenuEntry{} : *it;
    };
    auto menu = await(host.readMenu(itemName(), item.menuPath));
    ASSERT_TRUE(menu.answered) << menu.error;
    EXPECT_TRUE(menu.aboutToShowAnswered);
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Show Floating Recorder", "-", "About Kestrelux v1.3.2",
                                                      "Check for Updates...", "-", "Quit Kestrelux"}));
    EXPECT_EQ(entry(menu, "Show Floating Recorder").toggleState, 0);

    // Chosen in the host's menu: the floating recorder comes on, and the tick shows next time.
    EXPECT_EQ(
        await(host.chooseMenuEntry(itemName(), item.menuPath, entry(menu, "Show Floating Recorder").id)), "");
    ASSERT_TRUE(loop->pumpUntil([&] { return services.overlay; }));
    menu = await(host.readMenu(itemName(), item.menuPath));
    EXPECT_EQ(entry(menu, "Show Floating Recorder").toggleState, 1);

    // A separator is no choice; "Check for Updates..." and "Quit Kestrelux" are.
    EXPECT_EQ(await(host.chooseMenuEntry(itemName(), item.menuPath, menu.entries[1].id)), "");
    EXPECT_EQ(await(host.chooseMenuEntry(itemName(), item.menuPath, entry(menu, "Check for Updates...").id)),
              "");
    EXPECT_EQ(await(host.chooseMenuEntry(itemName(), item.menuPath, entry(menu, "Quit Kestrelux").id)), "");
    ASSERT_TRUE(loop->pumpUntil([&] { return services.quits == 1; }));
    EXPECT_EQ(services.checks, 1);
    EXPECT_TRUE(services.overlay);
}

// The session bus ends under a shown item (a crashed bus, the session's end): the icon leaves it for
// the X11 system tray (here there is none: said once), and goes on without a bus.
TEST_F(TrayStatusNotifier, ABusThatEndsLeavesTheIconToTheSystemTray) {
    {
        Host host(true);
        ASSERT_TRUE(host.ready());
        makeIcon();
        ASSERT_TRUE(
            loop->pumpUntil([&] { return icon->transport() == TrayIcon::Transport::StatusNotifierItem; }));
    }
    bus.reset();
    ASSERT_TRUE(loop->pumpUntil([&] { return icon->statusNotifierItem() == nullptr; }));
    EXPECT_EQ(icon->transport(), TrayIcon::Transport::NoTray);
    ASSERT_TRUE(loop->pumpUntil([&] { return noHostReports == 1; }));
    // Still working: the looks change without a bus to tell.
    icon->setRecording(true);
    EXPECT_EQ(icon->shownLook(), TrayIcon::Look::Recording);
    icon->setRecording(false);
    loop->pumpFor(100ms);
    EXPECT_EQ(noHostReports, 1);
}
