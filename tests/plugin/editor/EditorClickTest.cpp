// Switches and first-run behaviour clicked on a private X server with real mouse clicks: "Delete
// unused takes at close" shows its note at once, "Show the key" shows the current take's key at
// once, and the mode chooser greets the first instance a user opens even after a host constructed
// (scanned) another one on a fresh data folder.

#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"
#include "plugin/takes/RecorderEngine.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/TextProbe.h"

#include <cmath>
#include <gtest/gtest.h>
#include <iostream>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

// Opaque ARGB dark grey of the editor's background. show() counts pixels within 2 of it as the
// sign that the window has really been painted.
constexpr uint32_t kBackground = 0xff1e1e1e;

class EditorClickTest : public kxtest::ScreenTest<> {
protected:
    // The editor holds a reference to the plugin, so it goes first. Both go before the base class
    // tears down, since the window lives on the display and message loop that the fixture gets
    // from there.
    void TearDown() override {
        editor.reset();
        plugin.reset();
        ScreenTest::TearDown();
    }

    std::unique_ptr<KestreluxCapturePlugin> makePlugin() {
        ProcessorServices services = defaultProcessorServices();
        // With no session behind the processor, what the tests store in sessionState stays as set.
        services.makeSession = nullptr;
        return std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
    }
    // Call this before show(), which dereferences plugin. Clearing modeChoicePending keeps the
    // chooser from covering the panel, and advancedOpen is set before the editor is built so that
    // it opens with the settings unfolded.
    void recordMode() {
        plugin = makePlugin();
        plugin->modeChoicePending.store(false);
        plugin->sessionState.captureMode.store(kRecordMode);
        plugin->setRateAndBufferSizeDetails(48000, 512);
        plugin->parameters.state.setProperty("advancedOpen", true, nullptr);
    }
    void show() {
        editor = std::make_unique<PluginEditor>(*plugin);
        // ASSERT_* returns from the function it stands in and so needs a void one, which is why
        // show() and click() return nothing.
        ASSERT_TRUE(kxtest::showOnDesktop(*loop, *editor, 20, 20, 440, editor->getHeight()));
        // Being on the desktop does not mean being drawn. Clicks and text probes start after a
        // grab of the window's own area shows more than 1000 background pixels.
        ASSERT_TRUE(loop->pumpUntil([&] {
            const auto r = editor->getScreenBounds();
            const auto img = display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
            return img.countNear(0, 0, img.width(), img.height(), kBackground, 2) > 1000;
        }));
    }
    RecorderEngine& rec() { return *dynamic_cast<RecorderEngine*>(plugin->recorder()); }
    // Toggles recording on, feeds the engine directly as a host's audio callback would, and
    // toggles it off again. The 24000 frames go in as 50 blocks of 480, half a second at the 48000
    // Hz set in recordMode().
    void recordTake() {
        editor->toggleRecording();
        std::vector<float> left(480), right(480);
        const float* ptrs[] = {left.data(), right.data()};
        for (int64_t done = 0; done < 24000; done += 480) {
            // The sine's phase runs on done + i, so it continues smoothly from block to block.
            // Both channels get the same samples, peaking at 0.5, so the take is not silent.
            for (int i = 0; i < 480; ++i)
                left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] =
                    0.5f * static_cast<float>(std::sin(0.03 * static_cast<double>(done + i)));
            rec().pushAudio(ptrs, 2, 480);
        }
        editor->toggleRecording();
    }
    // A real click in the middle of a child, scrolled into view first (the content may scroll).
    void click(const std::string& child) {
        juce::Component* c = editor->child(child);
        ASSERT_NE(c, nullptr) << child;
        auto& vp = editor->viewport();
        // Puts the child's centre at half the viewport's height, but not above the top of the
        // content. With a viewport 500 high, a centre at 700 scrolls to 450, while a centre at 100
        // would give -150 and stays at 0.
        vp.setViewPosition(0, std::max(0, c->getBounds().getCentreY() - vp.getHeight() / 2));
        // Lets the scroll take effect before the pointer is aimed, since the click goes to a place
        // on the screen.
        loop->pumpFor(std::chrono::milliseconds(100));
        kxtest::clickComponent(*loop, *display, *c, c->getLocalBounds().getCentre());
    }
    // Matches a part of a drawn text, so "BPM" finds a chip that also holds the number. On a miss
    // it prints what was drawn. That output also appears in passing runs, where a test expects the
    // text to be absent.
    bool showsText(const std::string& text) {
        const auto runs = kxtest::probeTexts(*editor);
        if (!kxtest::runsContaining(runs, text).empty())
            return true;
        std::string all;
        for (const auto& r : runs)
            all += "[" + r.text + "] ";
        std::cerr << "not shown: " << text << " among " << all << "\n";
        return false;
    }

    // Declared ahead of plugin and editor so that it is constructed first and destroyed last. The
    // processors made in the tests then read and write this user's data folder.
    kxtest::IsolatedUser user;
    std::unique_ptr<KestreluxCapturePlugin> plugin;
    std::unique_ptr<PluginEditor> editor;
};

TEST_F(EditorClickTest, DeleteUnusedShowsItsNoteAtOnce) {
    recordMode();
    show();
    recordTake();
    recordTake();
    // Gives the editor time to run its own updates, so the missing note below is a settled state
    // and not a panel that has yet to refresh.
    loop->pumpFor(std::chrono::milliseconds(200));
    ASSERT_FALSE(showsText("deleted when the DAW closes")) << "off: no note";
    click("deleteUnusedToggle");
    ASSERT_TRUE(
        loop->pumpUntil([&] { return editor->listNoteText().isNotEmpty(); }, std::chrono::seconds(5)));
    // The 2 comes from the two recordTake() calls above, as neither take has been used.
    EXPECT_EQ(editor->listNoteText(), "2 unused takes are deleted when the DAW closes.");
    EXPECT_TRUE(editor->child("listNoteLabel")->isShowing());
    // The switch has two effects: a flag file in the data folder, and the flag in the engine that
    // is already running.
    EXPECT_TRUE(std::filesystem::exists(user.dataDir() / ".vst-recordings-transient"));
    EXPECT_TRUE(rec().deleteUnusedOnExit.load());
    const auto r = editor->getScreenBounds();
    display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight()).savePng("editor-click-delete-unused-note");
    // Off again: the note goes with it.
    click("deleteUnusedToggle");
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->listNoteText().isEmpty(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(editor->child("listNoteLabel")->isVisible());
}

TEST_F(EditorClickTest, ShowTheKeyShowsTheCurrentTakesKeyAtOnce) {
    recordMode();
    show();
    recordTake();
    TakeAnalysisInfo info;
    // The analysis is written straight into the take, so the test does not wait for or depend on a
    // real key detection. selectTake() then makes it the current take, and refreshRecordPanel()
    // brings the panel up to date with it.
    info.analysed = info.tempoShown = info.keyShown = true;
    info.tempo = 120;
    info.keyName = "Am";
    info.relativeKeyName = "C";
    rec().takes[0].analysis = info;
    rec().selectTake(0);
    editor->refreshRecordPanel();
    loop->pumpFor(std::chrono::milliseconds(200));
    ASSERT_FALSE(editor->chips().keyVisible) << "the switch starts off";
    // The tempo chip proves that the chips are drawn, so the missing "Am" below means a hidden key
    // and not an empty row.
    ASSERT_TRUE(showsText("BPM")) << "the tempo chip";
    ASSERT_FALSE(showsText("Am")) << "no key while the switch is off";
    click("showKeyToggle");
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->chips().keyVisible; }, std::chrono::seconds(5)));
    auto& vp = editor->viewport();
    // click() scrolled down to the switch. Going back to the top brings the chips into view for
    // the probe and the screenshot.
    vp.setViewPosition(0, 0);
    loop->pumpFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(showsText("Am")) << "the key chip is drawn";
    EXPECT_TRUE(std::filesystem::exists(user.dataDir() / ".vst-show-key"));
    const auto r = editor->getScreenBounds();
    display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight()).savePng("editor-click-show-the-key");
    click("showKeyToggle");
    ASSERT_TRUE(loop->pumpUntil([&] { return !editor->chips().keyVisible; }, std::chrono::seconds(5)));
}

TEST_F(EditorClickTest, TheChooserGreetsTheFirstOpenedInstanceAfterAScan) {
    const auto modeFile = user.dataDir() / ".vst-capture-mode";
    ASSERT_FALSE(std::filesystem::exists(modeFile)) << "a fresh data folder";
    // The host scans the plug-in: an instance constructed and destroyed, never opened.
    makePlugin().reset();
    EXPECT_FALSE(std::filesystem::exists(modeFile)) << "a scan answers no question";

    // The instance the user inserts asks, on screen.
    plugin = makePlugin();
    // Had the scanned instance left a mode file behind, this one would start without asking.
    ASSERT_TRUE(plugin->modeChoicePending.load());
    show();
    ASSERT_TRUE(editor->isChooserShown());
    ASSERT_TRUE(editor->chooser().isShowing());
    const auto r = editor->getScreenBounds();
    display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight()).savePng("editor-click-chooser-first-open");
    // Its card "Stream live to track" (the second one) answers it.
    auto& chooser = editor->chooser();
    // The point is in the chooser's own coordinates: half its width, and 222 + 75 = 297 px down.
    // It has to follow if the cards are moved or resized.
    kxtest::clickComponent(*loop, *display, chooser, {chooser.getWidth() / 2, 222 + 75},
                           [&] { return !editor->isChooserShown(); });
    ASSERT_FALSE(editor->isChooserShown());
    EXPECT_EQ(plugin->sessionState.captureMode.load(), kRouteMode);
    EXPECT_EQ(kxtest::readFile(modeFile), "route");
    EXPECT_FALSE(plugin->modeChoicePending.load());
    editor.reset();
    // The next instance starts in the chosen mode and does not ask.
    auto next = makePlugin();
    EXPECT_FALSE(next->modeChoicePending.load());
    EXPECT_EQ(next->sessionState.captureMode.load(), kRouteMode);
}

TEST_F(EditorClickTest, AnOpenedEditorRemembersTheModeForLaterInstancesEvenUnanswered) {
    const auto modeFile = user.dataDir() / ".vst-capture-mode";
    plugin = makePlugin();
    ASSERT_TRUE(plugin->modeChoicePending.load());
    show();
    ASSERT_TRUE(loop->pumpUntil([&] { return std::filesystem::exists(modeFile); }, std::chrono::seconds(5)))
        << "written once the editor is on screen";
    // Showing the editor stores the default mode although nobody has answered. Constructing an
    // instance does not, as the scan test checks.
    EXPECT_EQ(kxtest::readFile(modeFile), "record");
    EXPECT_TRUE(plugin->modeChoicePending.load()) << "this instance still asks until answered";
    EXPECT_FALSE(makePlugin()->modeChoicePending.load()) << "instances made later do not ask";
}

} // namespace
