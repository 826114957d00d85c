// The application's update side over the real updater with a feed served on this machine: the
// balloon once per version, put off while a take runs, the daemon captures or the panel is open;
// its own click and the update link open the framework's check.

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tray/app/TrayHarness.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace kestrelux::tray;
using kxtest::tray::TrayHarness;

namespace {

// The headline goes unescaped into a CDATA block, so its entities and tags reach the reader of the
// feed as HTML text. The version lands inside a quoted attribute and must hold no quotes or
// markup.
std::string feed(const std::string& version, const std::string& headline) {
    return "<?xml version=\"1.0\"?><rss "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><item><title>Kestrelux</title><description><![CDATA[<p><strong>" +
           headline +
           "</strong></p>]]></description><enclosure url=\"https://example.invalid/k.deb\" "
           "sparkle:version=\"" +
           version + "\"/></item></channel></rss>";
}

// Only the call that opens the check has an effect. The callbacks are dropped, so this class never
// reports an update, and the availability that start() waits for has to come from elsewhere.
class CountingFramework final : public UpdateFramework {
public:
    explicit CountingFramework(std::atomic<int>& checks) : checks_(checks) {}
    void setAppcastUrl(const std::string&) override {}
    bool setEdDsaPublicKey(const std::string&) override { return true; }
    void setAppDetails(const std::string&, const std::string&, const std::string&) override {}
    void setErrorCallback(Callback) override {}
    void setDidFindUpdateCallback(Callback) override {}
    void setDidNotFindUpdateCallback(Callback) override {}
    void setUpdateCancelledCallback(Callback) override {}
    void setAutomaticCheckForUpdates(bool) override {}
    void init() override {}
    void checkUpdateWithUi() override { ++checks_; }
    void cleanup() override {}

private:
    std::atomic<int>& checks_;
};

class TrayAppUpdates : public ::testing::Test {
protected:
    // The feed and the updater factory are set before the harness starts. A failed ASSERT here
    // ends only this helper; the test body carries on.
    void start(const std::string& version, const std::string& headline) {
        server = std::make_unique<kxtest::LoopbackServer>();
        server->set("/appcast-windows.xml", 200, feed(version, headline));
        // The factory captures the fixture and can run more than once: each call builds a new
        // framework, but all of them count into the same checks.
        harness.environment().updater = [this] {
            SparkleUpdater::Config c;
            c.feedUrl = server->url("/appcast-windows.xml");
            c.publicKey = "unused";
            c.framework = std::make_unique<CountingFramework>(checks);
            c.dataFolder = user.dataDir();
            // The config owns the framework through a unique_ptr, so it can only be moved.
            return std::make_unique<SparkleUpdater>(std::move(c));
        };
        harness.start();
        ASSERT_TRUE(harness.pumpUntil([&] { return harness.app().isUpdateAvailable(); }));
    }

    // Declared first, so it is built before the harness and destroyed after it.
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    TrayHarness harness;
    std::unique_ptr<kxtest::LoopbackServer> server;
    std::atomic<int> checks{0};
};

} // namespace

TEST_F(TrayAppUpdates, BalloonOncePerVersionAtASafeMoment) {
    start("1.4.0", "Faster &amp; <em>quieter</em> capture");
    auto& app = harness.app();
    EXPECT_EQ(app.availableUpdateVersion(), "1.4.0");
    harness.loop().pump();
    EXPECT_TRUE(harness.notices.shown.empty()) << "no balloon before the first update of the run";

    struct Row {
        const char* what;
        bool recording;
        int captureState;
        bool panelVisible;
    };
    // Each row turns on one condition alone, so a balloon that slips through names the guard that
    // failed.
    for (const auto& r : {Row{"a take runs", true, 0, false}, Row{"the daemon captures", false, 1, false},
                          Row{"the panel is open", false, 0, true}}) {
        {
            // The inner block drops the lock before the app is called, so code there that takes it
            // does not wait on the test.
            std::lock_guard lock(app.appState().lock);
            app.appState().recording = r.recording;
            app.appState().captureState = r.captureState;
        }
        app.popupPanel()->setVisible(r.panelVisible);
        app.handleAsyncUpdate();
        app.updateNotices().maybeShowUpdateNotice();
        EXPECT_TRUE(harness.notices.shown.empty()) << r.what;
        // Panel visibility needs no reset here, because each row sets it.
        std::lock_guard lock(app.appState().lock);
        app.appState().recording = false;
        app.appState().captureState = 0;
    }
    // The last row left the panel open.
    app.popupPanel()->setVisible(false);
    // The next update after the busy spell shows it, once.
    app.handleAsyncUpdate();
    ASSERT_EQ(harness.notices.shown.size(), 1u);
    EXPECT_EQ(harness.notices.shown[0].title, "Kestrelux 1.4.0 is ready");
    // The feed's "&amp;" is decoded to "&" and the em tags are dropped before the sentence about
    // installing is added.
    EXPECT_EQ(harness.notices.shown[0].text, "Faster & quieter capture. Click to install.");
    app.handleAsyncUpdate();
    app.updateNotices().maybeShowUpdateNotice();
    EXPECT_EQ(harness.notices.shown.size(), 1u);
    EXPECT_EQ(app.settingsFile()->getValue("updateNoticeShownFor"), "1.4.0");
    // Its click opens the framework's check, as the update link does.
    harness.notices.shown[0].action();
    EXPECT_EQ(checks.load(), 1);
    // The upper-case link still counts and the unknown one does not: 1 + 1 + 0 = 2.
    app.updateNotices().handleLink("kestrelux://UPDATE");
    app.updateNotices().handleLink("kestrelux://something-else");
    EXPECT_EQ(checks.load(), 2);
    harness.stop();

    // A version already told about is never shown again, also after a restart.
    TrayHarness again;
    // The copied factory still points at this fixture, so the second app reads the same server and
    // data folder.
    again.environment().updater = harness.environment().updater;
    again.start();
    // Without this wait the empty list below could just mean that the feed had not been read yet.
    ASSERT_TRUE(again.pumpUntil([&] { return again.app().isUpdateAvailable(); }));
    again.app().handleAsyncUpdate();
    again.app().updateNotices().maybeShowUpdateNotice();
    EXPECT_TRUE(again.notices.shown.empty());
}
