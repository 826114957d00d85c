// The plug-in editor on a private X server: screenshots in build/screenshots/ that a person can
// judge, checked with pixel probes — "Daemon offline" with its red dot, the muted route card, the
// owner notice and the first-run chooser at the narrowest and widest widths, why live output is
// silent, a failed "Start Daemon" — and the built .vst3 loaded through JUCE's VST3 hosting, showing
// its editor in a window.

#include "plugin/processor/CaptureIdentity.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"
#include "tests/support/JuceTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

constexpr uint32_t kBackground = 0xff1e1e1e;
constexpr uint32_t kRed = 0xffff7a70;
constexpr uint32_t kOrange = 0xffff9800;
constexpr uint32_t kBlue = 0xff0a84ff;

class EditorScreenTest : public kxtest::ScreenTest<> {
protected:
    std::unique_ptr<KestreluxCapturePlugin> makePlugin(bool choicePending) {
        // No session thread: the flags the test sets stay as set (nothing answers anyway).
        ProcessorServices services = defaultProcessorServices();
        services.makeSession = nullptr;
        auto p = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
        p->modeChoicePending.store(choicePending);
        return p;
    }
    // Shows the editor at width `w`, lets it tick and lay out, and grabs it.
    kxtest::ScreenImage show(PluginEditor& editor, int w, const std::string& shot) {
        editor.setSize(w, editor.getHeight());
        EXPECT_TRUE(kxtest::showOnDesktop(*loop, editor, 20, 20, w, editor.getHeight()));
        loop->pumpFor(std::chrono::milliseconds(300));
        loop->pumpUntil([&] {
            const auto img = display->grab(20, 20, editor.getWidth(), editor.getHeight());
            return img.countNear(0, 0, img.width(), img.height(), kBackground, 2) > 1000;
        });
        loop->pumpFor(std::chrono::milliseconds(150));
        auto img = display->grab(20, 20, editor.getWidth(), editor.getHeight());
        img.savePng(shot);
        return img;
    }

    kxtest::IsolatedUser user;
};

TEST_F(EditorScreenTest, DaemonOfflineMutedCardAndOwnerNoticeAtBothWidths) {
    for (int w : {380, 620}) {
        SCOPED_TRACE(w);
        auto plugin = makePlugin(false);
        plugin->sessionState.captureMode.store(kRouteMode);
        PluginEditor editor(*plugin);
        const auto img = show(editor, w, "plugin-editor-offline-muted-" + std::to_string(w));
        // The red dot left of "Daemon offline", the button to start it, the muted card's outline.
        ASSERT_EQ(editor.statusText(), "Daemon offline");
        const auto status = editor.child("statusLabel")->getBounds();
        EXPECT_GT(img.countNear(status.getX() - 17, status.getY(), 14, status.getHeight(), kRed, 40), 10);
        const auto& card = editor.layout().mutedCard;
        ASSERT_GT(card.h, 162);
        // The outline and the title in orange.
        EXPECT_GT(img.countNear(card.x, card.y, card.w, card.h, kOrange, 40), card.w);
        EXPECT_GT(img.countNear(card.x, card.y + card.h / 2, 3, card.h / 4, kOrange, 60), card.h / 8)
            << "left edge";
        const auto start = editor.child("startDaemonButton")->getBounds();
        ASSERT_TRUE(editor.child("startDaemonButton")->isShowing());
        EXPECT_GT(img.countNear(start.getX(), start.getY(), start.getWidth(), start.getHeight(), kBlue, 30),
                  1000);
        const auto send = editor.child("sendAudioButton")->getBounds();
        EXPECT_EQ(send.getWidth(), 240);
        EXPECT_GT(img.countNear(send.getX(), send.getY(), send.getWidth(), send.getHeight(), kBlue, 30),
                  2000);
        editor.removeFromDesktop();

        // Another instance owns the capture: only the notice and its controls.
        plugin->sessionState.ownedElsewhere.store(true);
        {
            std::lock_guard lock(plugin->sessionState.ownerHostLock);
            plugin->sessionState.ownerHost = "Ableton";
        }
        PluginEditor owner(*plugin);
        loop->pumpUntil([&] { return owner.child("useCaptureHereButton")->isVisible(); });
        const auto o = show(owner, w, "plugin-editor-owner-notice-" + std::to_string(w));
        EXPECT_FALSE(owner.child("sendAudioButton")->isVisible());
        const auto use = owner.child("useCaptureHereButton")->getBounds();
        EXPECT_GT(o.countNear(use.getX(), use.getY(), use.getWidth(), use.getHeight(), kBlue, 30), 2000);
        const auto note = owner.child("ownerNoticeLabel")->getBounds();
        EXPECT_GT(o.countNear(note.getX(), note.getY(), note.getWidth(), note.getHeight(), 0xffe0e0e0, 60),
                  50)
            << "the notice's text";
        owner.removeFromDesktop();
    }
}

TEST_F(EditorScreenTest, FirstRunChooserAtBothWidths) {
    for (int w : {380, 620}) {
        SCOPED_TRACE(w);
        auto plugin = makePlugin(true);
        PluginEditor editor(*plugin);
        ASSERT_TRUE(editor.isChooserShown());
        const auto img = show(editor, w, "plugin-editor-chooser-" + std::to_string(w));
        const auto chooser = editor.chooser().getBounds();
        EXPECT_EQ(chooser.getWidth(), w);
        EXPECT_GE(chooser.getHeight(), 424);
        // Its title in light text; the tabs' panel is covered.
        EXPECT_GT(img.countNear(16, chooser.getY(), w - 32, 28, 0xffe0e0e0, 60), 40);
        EXPECT_FALSE(editor.child("sendAudioButton")->isShowing() &&
                     editor.child("sendAudioButton")->getBounds().intersects(chooser))
            << "the chooser is in front";
        editor.removeFromDesktop();
    }
}

// Live to track, the host playing and not one block reaching the track: the line under the status
// says why, in grey.
TEST_F(EditorScreenTest, WhyLiveOutputIsSilentIsSaidInGrey) {
    auto plugin = makePlugin(false);
    auto& s = plugin->sessionState;
    s.captureMode.store(kRouteMode);
    s.connected.store(true);
    s.prepared.store(true);
    s.capturing.store(true);
    s.rate.store(48000);
    s.daemonRate.store(48000);
    s.channels.store(2);
    s.outputEnabled.store(true);
    s.silenceReason.store(static_cast<uint32_t>(SilenceReason::StaleHeartbeat));
    // The host calls the plug-in about every 10 ms.
    std::atomic<bool> hostPlays{true};
    std::thread host([&] {
        while (hostPlays.load()) {
            s.blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    PluginEditor editor(*plugin);
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, editor, 20, 20, 440, editor.getHeight()));
    ASSERT_TRUE(
        loop->pumpUntil([&] { return editor.errorLineText().isNotEmpty(); }, std::chrono::seconds(20)));
    loop->pumpFor(std::chrono::milliseconds(300));
    const auto img = display->grab(20, 20, editor.getWidth(), editor.getHeight());
    img.savePng("plugin-editor-live-silent-why");
    hostPlays = false;
    host.join();
    EXPECT_EQ(editor.errorLineText(),
              "Nothing reaches the track: the Kestrelux daemon stopped sending audio.");
    const auto line = editor.child("errorLabel")->getBounds();
    ASSERT_TRUE(editor.child("errorLabel")->isShowing());
    EXPECT_GT(img.countNear(line.getX(), line.getY(), line.getWidth(), line.getHeight(), 0xff888888, 40), 80)
        << "the words in grey";
    EXPECT_EQ(img.countNear(line.getX(), line.getY(), line.getWidth(), line.getHeight(), kRed, 30), 0)
        << "no error red";
    // The words stay inside the line's own room: nothing of them under the status or over the next row.
    const auto status = editor.child("statusLabel")->getBounds();
    EXPECT_FALSE(line.intersects(status));
    EXPECT_EQ(img.countNear(line.getX(), line.getBottom(), line.getWidth(), 4, 0xff888888, 20), 0);
    editor.removeFromDesktop();
}

namespace {

// A session that only remembers what it was asked; the test answers as the real one would.
class AskedSession final : public ISessionThread {
public:
    explicit AskedSession(std::atomic<int>& asked) : asked_(asked) {}
    void start() override {}
    void signalExit() override {}
    void wake() override {}
    bool waitForExit(int) override { return true; }
    void invalidateFeedbackChain() override {}
    void requestCapture(uint32_t, uint32_t, uint32_t) override {}
    void requestStop() override {}
    void requestDaemonStart() override { ++asked_; }
    void sourceChanged() override {}

private:
    std::atomic<int>& asked_;
};

} // namespace

// "Start Daemon" clicked through the X server: "Starting…" while the session tries, then, when
// nothing could be started, the button again and the reason in red.
TEST_F(EditorScreenTest, AFailedDaemonStartOffersTheButtonAgainAndSaysWhy) {
    std::atomic<int> asked{0};
    ProcessorServices services = defaultProcessorServices();
    services.makeSession = [&asked](CaptureSessionState&) -> std::unique_ptr<ISessionThread> {
        return std::make_unique<AskedSession>(asked);
    };
    auto plugin = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
    plugin->modeChoicePending.store(false);
    plugin->sessionState.captureMode.store(kRouteMode);
    auto& s = plugin->sessionState;
    PluginEditor editor(*plugin);
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, editor, 20, 20, 440, editor.getHeight()));
    auto* button = static_cast<juce::TextButton*>(editor.child("startDaemonButton"));
    ASSERT_TRUE(loop->pumpUntil([&] { return button->isShowing(); }));
    loop->pumpFor(std::chrono::milliseconds(200));
    const auto b = button->getBounds();
    kxtest::clickComponent(*loop, *display, *button, button->getLocalBounds().getCentre(),
                           [&] { return asked.load() == 1; });
    ASSERT_EQ(asked.load(), 1);
    loop->pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(button->getButtonText(), juce::String::fromUTF8("Starting\xe2\x80\xa6"));
    EXPECT_FALSE(button->isEnabled());
    const auto starting = display->grab(20, 20, editor.getWidth(), editor.getHeight());
    starting.savePng("plugin-editor-daemon-starting");
    const int blueStarting = starting.countNear(b.getX(), b.getY(), b.getWidth(), b.getHeight(), kBlue, 30);

    // The session's answer: nothing to start.
    {
        std::lock_guard lock(s.errorLock);
        s.errorText = "Kestrelux could not be started: its programs were not found beside the plug-in, in "
                      "/usr/local/bin or on the PATH. Start Kestrelux yourself, or reinstall it.";
    }
    s.lastError.store(101);
    s.daemonStartAnswers.fetch_add(1);
    ASSERT_TRUE(loop->pumpUntil([&] { return button->isEnabled() && editor.errorLineText().isNotEmpty(); },
                                std::chrono::seconds(10)));
    loop->pumpFor(std::chrono::milliseconds(300));
    const auto failed = display->grab(20, 20, editor.getWidth(), editor.getHeight());
    failed.savePng("plugin-editor-daemon-start-failed");
    EXPECT_EQ(button->getButtonText(), "Start Daemon");
    const auto bb = button->getBounds();
    const int blueAgain = failed.countNear(bb.getX(), bb.getY(), bb.getWidth(), bb.getHeight(), kBlue, 30);
    EXPECT_GT(blueAgain, 1000) << "offered again in blue";
    EXPECT_GT(blueAgain, blueStarting) << "brighter than while it was starting";
    const auto line = editor.child("errorLabel")->getBounds();
    ASSERT_TRUE(editor.child("errorLabel")->isShowing());
    EXPECT_GT(failed.countNear(line.getX(), line.getY(), line.getWidth(), line.getHeight(), kRed, 40), 150)
        << "the reason in red";
    EXPECT_FALSE(line.intersects(bb)) << "the reason and the button each in their own room";
    editor.removeFromDesktop();
}

TEST_F(EditorScreenTest, TheBuiltVst3ShowsItsEditorThroughJuceHosting) {
    juce::VST3PluginFormat format;
    const juce::File bundle =
        juce::File(KX_VST3_DIR).getChildFile(juce::String(kEffectIdentity.pluginName) + ".vst3");
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    ASSERT_EQ(found.size(), 1) << bundle.getFullPathName();
    juce::String error;
    auto instance = format.createInstanceFromDescription(*found[0], 48000, 512, error);
    ASSERT_NE(instance, nullptr) << error;
    ASSERT_TRUE(instance->hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    ASSERT_GE(editor->getWidth(), 380);
    juce::DocumentWindow window("Kestrelux Capture FX", juce::Colours::black, 0, true);
    window.setUsingNativeTitleBar(false);
    window.setTitleBarHeight(0);
    window.setContentNonOwned(editor.get(), true);
    window.setTopLeftPosition(40, 40);
    window.setVisible(true);
    ASSERT_TRUE(loop->pumpUntil(
        [&] {
            const auto r = editor->getScreenBounds();
            const auto img = display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
            return window.isShowing() &&
                   img.countNear(0, 0, img.width(), img.height(), kBackground, 2) > 20000;
        },
        std::chrono::seconds(20)));
    loop->pumpFor(std::chrono::milliseconds(300));
    const auto r = editor->getScreenBounds();
    auto img = display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
    img.savePng("plugin-editor-vst3-hosted");
    // The header's title in light text on the editor's background.
    EXPECT_GT(img.countNear(0, 0, img.width(), 60, 0xffe0e0e0, 60), 30) << "the header's title";
    window.clearContentComponent();
    editor.reset();
    instance.reset();
}

} // namespace
