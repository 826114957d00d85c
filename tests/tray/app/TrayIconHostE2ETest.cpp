// The tray program's icon on the desktops of today: on a private session bus with a watcher and host
// of the test's own it is a StatusNotifierItem the host reads and clicks (the panel and the menu come
// up on the private X server); with no tray of either kind the panel comes up at start beside a
// notice that says how to reach it, also where the notification server starts after the tray.
// Screenshots land in build/screenshots/.

#include "tests/support/StatusNotifierHost.h"
#include "tests/tray/app/TrayProgramFixture.h"

#include <algorithm>

using namespace kxtest;
using namespace kxtest::trayprogram;

namespace {

constexpr uint32_t kPanelBackground = 0xff1e1e1e;
constexpr uint32_t kMenuBackground = 0xff2a2a2a;
constexpr uint32_t kNoticeColour = 0xff7a3b9c;

class TrayIconHost : public TrayProgramTest {
protected:
    void SetUp() override {
        TrayProgramTest::SetUp();
        if (IsSkipped())
            return;
        if (!sessionBusAvailable())
            GTEST_SKIP() << "dbus-daemon missing";
        sessionBus = std::make_unique<SessionBus>();
        ASSERT_TRUE(sessionBus->ready());
        // A returning user: no welcome window.
        writeSettings({{"audioCapturePermissionOk", "1"}});
    }
    void TearDown() override {
        TrayProgramTest::TearDown();
        sessionBus.reset();
    }

    // Most of a strip along the panel's bottom at the screen's bottom-right corner (no window
    // manager: the work area is the screen) is the panel's background.
    bool panelShows() const {
        const auto img = display->grab(display->width() - 308, display->height() - 8 - 60, 300, 60);
        return img.countNear(0, 0, img.width(), img.height(), kPanelBackground, 4) > 300 * 60 / 2;
    }

    template <class T>
    static T get(std::future<T> f) {
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << "the tray did not answer";
        return f.wait_for(0s) == std::future_status::ready ? f.get() : T{};
    }

    void expectPanelBesideNotice(bool serverAfterTheTray);

    std::unique_ptr<SessionBus> sessionBus;
};

} // namespace

TEST_F(TrayIconHost, AStatusNotifierHostShowsTheIconAndItsClicksOpenThePanelAndTheMenu) {
    StatusNotifierHost host(true);
    ASSERT_TRUE(host.ready());
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(t->pid()) + "-";
    std::string item;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& i : host.items()) {
                if (i.rfind(name, 0) == 0)
                    item = i;
            }
            return !item.empty();
        },
        60s))
        << "registered: " << ::testing::PrintToString(host.items());
    ASSERT_TRUE(
        waitFor([&] { return logged("TrayIcon: shown by the desktop's StatusNotifierItem host"); }, 30s));

    const auto read = get(host.read(item));
    ASSERT_TRUE(read.answered) << read.error;
    EXPECT_EQ(read.id, "Kestrelux");
    EXPECT_EQ(read.toolTipTitle, "Kestrelux");
    const auto big = std::find_if(read.icon.begin(), read.icon.end(),
                                  [](const StatusNotifierHost::Pixmap& p) { return p.width == 44; });
    ASSERT_NE(big, read.icon.end());
    EXPECT_GT(countNear(*big, 0xffffffff), 20) << "the idle glyph's white bars";
    EXPECT_FALSE(panelShows()) << "a tray with an icon keeps its panel closed at start";
    EXPECT_FALSE(logged("the desktop shows no tray icons"));

    EXPECT_EQ(get(host.click(item, "Activate", 1200, 880)), "");
    ASSERT_TRUE(waitFor([&] { return panelShows(); }, 30s));
    display->grab().savePng("tray-program-sni-panel");

    EXPECT_EQ(get(host.click(item, "Activate", 1200, 880)), "");
    ASSERT_TRUE(waitFor([&] { return !panelShows(); }, 30s));

    EXPECT_EQ(get(host.click(item, "ContextMenu", 1200, 880)), "");
    ASSERT_TRUE(waitFor(
        [&] {
            const auto img = display->grab();
            return img.countNear(0, 0, img.width(), img.height(), kMenuBackground, 3) > 2000;
        },
        30s));
    display->grab().savePng("tray-program-sni-menu");

    t->signal(SIGTERM);
    EXPECT_TRUE(t->waitExit(20s).has_value());
}

// With no tray of either kind the panel comes up at the corner, and the notice saying how to reach
// it comes up at the top right (dunst's place): from a server already running, or from one the
// desktop starts after the tray (the notice waits for it).
void TrayIconHost::expectPanelBesideNotice(bool serverAfterTheTray) {
    if (!notificationDaemonAvailable())
        GTEST_SKIP() << "dunst missing";
    // On the bus and the screen; no StatusNotifierWatcher, no X11 system tray.
    std::unique_ptr<NotificationDaemon> notices;
    const auto startServer = [&] {
        notices = std::make_unique<NotificationDaemon>("#7a3b9c");
        ASSERT_TRUE(notices->started());
    };
    if (!serverAfterTheTray)
        ASSERT_NO_FATAL_FAILURE(startServer());
    auto t = tray({}, {{"KESTRELUX_AUDIO", "sim"}});
    ASSERT_TRUE(waitFor([&] { return logged("Tray: start-up complete"); }, 60s));
    ASSERT_TRUE(waitFor([&] { return panelShows(); }, 30s));
    if (serverAfterTheTray) {
        ASSERT_TRUE(waitFor([&] { return logged("no notification server yet"); }, 30s))
            << "the notice did not wait for a server";
        ASSERT_NO_FATAL_FAILURE(startServer());
    }

    ASSERT_TRUE(waitFor(
        [&] {
            const auto img = display->grab(display->width() - 310, 40, 300, 60);
            return img.countNear(0, 0, img.width(), img.height(), kNoticeColour, 6) > 300 * 60 / 2;
        },
        30s))
        << "no notice on screen; " << display->grab().savePng("tray-program-no-tray-host-failed").string();
    display->grab().savePng(serverAfterTheTray ? "tray-program-no-tray-host-late-notices"
                                               : "tray-program-no-tray-host");
    EXPECT_TRUE(logged("the desktop shows no tray icons"));
    EXPECT_TRUE(panelShows()) << "the panel stays open beside the notice";

    t->signal(SIGTERM);
    EXPECT_TRUE(t->waitExit(20s).has_value());
}

TEST_F(TrayIconHost, WithNoTrayOfEitherKindThePanelOpensBesideANotice) {
    expectPanelBesideNotice(false);
}

// A desktop whose notification server starts after the tray (both launched at login).
TEST_F(TrayIconHost, WithNoTrayOfEitherKindTheNoticeWaitsForALateNotificationServer) {
    expectPanelBesideNotice(true);
}
