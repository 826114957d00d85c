// The takes panel on a private X server: screenshots in build/screenshots/ checked with pixel probes
// (the waveform, the chips, the list with "Not used", the playhead moving under a preview, the
// scrollbar at five takes, the marks of takes cut short or recovered), a real press-drag-release through
// xdotool from the waveform out of the window and back onto it, and a process that showed both menus and then
// closed everything down exiting cleanly (run under AddressSanitizer in the sanitizer build).

#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"
#include "tests/support/JuceTestSupport.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

constexpr uint32_t kBackground = 0xff1e1e1e;
constexpr uint32_t kAccent = 0xff0a84ff;
constexpr uint32_t kSecondary = 0xff9a9a9e;
constexpr uint32_t kChipFill = 0xff2f3237;
constexpr uint32_t kThumb = 0xff6e6e73;

class TakesPanelScreenTest : public kxtest::ScreenTest<> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped())
            return;
        ProcessorServices services = defaultProcessorServices();
        services.makeSession = nullptr;
        plugin = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
        plugin->modeChoicePending.store(false);
        plugin->sessionState.captureMode.store(kRecordMode);
        plugin->setRateAndBufferSizeDetails(48000, 512);
        plugin->prepareToPlay(48000, 512); // previews play through the "host" below
    }
    void TearDown() override {
        stopHost();
        editor.reset();
        if (plugin)
            plugin->releaseResources();
        plugin.reset();
        ScreenTest::TearDown();
    }

    RecorderEngine& rec() { return *dynamic_cast<RecorderEngine*>(plugin->recorder()); }
    TakePlayer& player() { return *dynamic_cast<TakePlayer*>(plugin->player()); }

    // Records a take of `seconds` of a sine through the record button, a second at a time and each
    // second only once the writer has put most of it on disk.
    void recordTake(double seconds) {
        editor->toggleRecording();
        ASSERT_TRUE(rec().recording());
        const int64_t frames = static_cast<int64_t>(seconds * 48000);
        std::vector<float> left(480), right(480);
        const float* ptrs[] = {left.data(), right.data()};
        for (int64_t done = 0; done < frames; done += 480) {
            for (int i = 0; i < 480; ++i)
                left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] =
                    0.6f * static_cast<float>(std::sin(0.02 * static_cast<double>(done + i))) *
                    static_cast<float>(0.5 + 0.5 * std::sin(static_cast<double>(done + i) / 4000.0));
            rec().pushAudio(ptrs, 2, 480);
            if ((done + 480) % 48000 == 0) {
                const juce::File file = rec().currentTakeFile();
                const int64_t behind = (rec().framesWritten() - 48000) * 6;
                ASSERT_TRUE(
                    kxtest::waitFor([&] { return file.getSize() >= behind; }, std::chrono::seconds(30)));
            }
        }
        editor->toggleRecording();
        ASSERT_FALSE(rec().recording());
    }
    void openEditor() {
        editor = std::make_unique<PluginEditor>(*plugin);
        editor->setSize(440, editor->getHeight());
        ASSERT_TRUE(kxtest::showOnDesktop(*loop, *editor, 20, 20, 440, editor->getHeight()));
        loop->pumpFor(std::chrono::milliseconds(200));
    }
    kxtest::ScreenImage grab() {
        const auto r = editor->getScreenBounds();
        return display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
    }
    // A host calling the plug-in's output every 5 ms, so a preview plays and its position moves.
    void startHost() {
        hostRunning = true;
        host = std::thread([this] {
            juce::AudioBuffer<float> buffer(2, 240);
            while (hostRunning.load()) {
                buffer.clear();
                player().process(buffer);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stopHost() {
        hostRunning = false;
        if (host.joinable())
            host.join();
    }
    // The x of the white playhead line in the waveform (the column with most white pixels), or -1.
    int playheadX(const kxtest::ScreenImage& img) {
        const auto& w = editor->layout().waveform;
        int best = -1, bestCount = 0;
        for (int x = w.x + 10; x < w.x + w.w - 10; ++x) {
            const int n = img.countNear(x, w.y + 8, 1, w.h - 16, 0xffffffff, 40);
            if (n > bestCount) {
                best = x;
                bestCount = n;
            }
        }
        return bestCount >= (w.h - 16) / 2 ? best : -1;
    }

    kxtest::IsolatedUser user;
    std::unique_ptr<KestreluxCapturePlugin> plugin;
    std::unique_ptr<PluginEditor> editor;
    std::atomic<bool> hostRunning{false};
    std::thread host;
};

TEST_F(TakesPanelScreenTest, ThreeTakesOnePreviewingShowWaveformChipsListAndAMovingPlayhead) {
    openEditor();
    dynamic_cast<juce::ToggleButton*>(editor->child("showKeyToggle"))
        ->setToggleState(true, juce::dontSendNotification);
    for (int i = 0; i < 3; ++i)
        recordTake(4.0);
    // The analysis of a 4 s take shows nothing; give the previewed take a verdict to show.
    TakeAnalysisInfo info;
    info.analysed = info.tempoShown = info.keyShown = true;
    info.tempo = 120;
    info.keyName = "Am";
    info.relativeKeyName = "C";
    rec().takes[1].analysis = info;
    startHost();
    editor->togglePreview(1);
    ASSERT_TRUE(player().isPlaying());
    ASSERT_TRUE(loop->pumpUntil([&] {
        const auto img = grab();
        const auto& w = editor->layout().waveform;
        return img.countNear(w.x + 10, w.y + 8, w.w - 20, w.h - 16, kAccent, 30) > 500 && playheadX(img) >= 0;
    })) << "the waveform and its playhead";
    auto first = grab();
    first.savePng("takes-panel-three-takes-previewing");
    const int x1 = playheadX(first);
    loop->pumpFor(std::chrono::milliseconds(500));
    // A grab can land between two blits of one repaint; take the first whole frame.
    kxtest::ScreenImage second;
    ASSERT_TRUE(loop->pumpUntil([&] {
        second = grab();
        return playheadX(second) >= 0;
    }));
    second.savePng("takes-panel-three-takes-500ms-later");
    const int x2 = playheadX(second);
    EXPECT_GT(x2, x1) << "the playhead moves with the preview";

    const auto& w = editor->layout().waveform;
    EXPECT_GT(first.countNear(w.x + 10, w.y + 8, w.w - 20, w.h - 16, kAccent, 30), 500)
        << "the waveform in accent";
    EXPECT_GT(first.countNear(w.x + w.w - 60, w.y + 6, 50, 16, 0xff4caf50, 60), 5)
        << "\"drag\" at the top right";
    const auto chips = editor->child("takeInfoChips")->getBounds();
    EXPECT_EQ(editor->chips().title, "Take 2");
    EXPECT_GT(first.countNear(chips.getX(), chips.getY(), chips.getWidth(), chips.getHeight(), kChipFill, 4),
              600)
        << "the tempo and key chips";
    EXPECT_GT(first.countNear(chips.getX(), chips.getY(), 60, chips.getHeight(), 0xffe6e6e6, 40), 20)
        << "the title";
    const auto list = editor->child("takeList")->getBounds();
    ASSERT_EQ(list.getHeight(), 3 * 34 + 2);
    const auto status = editor->takes().rowLayout(0).status.translated(list.getX(), list.getY());
    EXPECT_GT(first.countNear(status.getX() + 13, status.getY(), status.getWidth() - 13, status.getHeight(),
                              kSecondary, 40),
              8)
        << "\"Not used\"";
    // The previewed row shows the accent stop square in its listen button.
    const auto listen = editor->takes().rowLayout(1).listen.translated(list.getX(), list.getY());
    EXPECT_GT(
        first.countNear(listen.getX(), listen.getY(), listen.getWidth(), listen.getHeight(), kAccent, 20),
        40);
    EXPECT_TRUE(first.countNear(list.getRight() - 12, list.getY(), 10, list.getHeight(), kThumb, 4) == 0)
        << "no scrollbar with three takes";
    stopHost();
    player().stop();

    // Five takes: the scrollbar.
    recordTake(1.0);
    recordTake(1.0);
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->takes().rows().size() == 5; }));
    loop->pumpFor(std::chrono::milliseconds(200));
    const auto five = grab();
    five.savePng("takes-panel-five-takes");
    const auto thumb =
        editor->takes().scrollThumbBounds().translated(list.getX(), editor->child("takeList")->getY());
    EXPECT_GT(five.countNear(thumb.getX(), thumb.getY(), thumb.getWidth(), thumb.getHeight(), kThumb, 4),
              thumb.getHeight() * 4);
    EXPECT_EQ(editor->sessionText(), "This session (5)");
}

// Takes that are not whole carry an amber mark after their name ("Cut short", "Recovered") at every
// width, and the selected one says why under the record button.
TEST_F(TakesPanelScreenTest, CutShortAndRecoveredTakesAreMarkedInTheList) {
    constexpr uint32_t kMark = 0xffff9800;
    constexpr uint32_t kPrimary = 0xffe0e0e0;
    openEditor();
    for (int i = 0; i < 3; ++i)
        recordTake(1.0);
    // What the recorder sets for a take found after a crash and one a full disk ended.
    rec().takes[0].recovered = true;
    rec().takes[1].cutShortAtSeconds = rec().takes[1].lengthSeconds;
    editor->takes().onSelect(1);
    ASSERT_TRUE(loop->pumpUntil([&] {
        const auto& rows = editor->takes().rows();
        return rows.size() == 3 && rows[1].mark == "Cut short" && rows[2].mark == "Recovered";
    }));
    EXPECT_EQ(editor->recordStatusText(), "Take cut short at 0:01: writing to the disk failed");
    for (int width : {440, 380}) {
        SCOPED_TRACE(width);
        editor->setSize(width, editor->getHeight());
        loop->pumpFor(std::chrono::milliseconds(300));
        const auto img = grab();
        img.savePng("takes-panel-cut-short-and-recovered-" + std::to_string(width));
        const auto list = editor->child("takeList")->getBounds();
        const auto& takes = editor->takes();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(takes.rows()[static_cast<size_t>(i)].name);
            const auto name = takes.rowLayout(i).name;
            const auto mark = takes.markBounds(i);
            if (takes.rows()[static_cast<size_t>(i)].mark.isEmpty()) {
                EXPECT_TRUE(mark.isEmpty());
                EXPECT_EQ(img.countNear(list.getX() + name.getX(), list.getY() + name.getY(), name.getWidth(),
                                        name.getHeight(), kMark, 40),
                          0)
                    << "a whole take has no mark";
                continue;
            }
            ASSERT_FALSE(mark.isEmpty());
            EXPECT_TRUE(name.contains(mark)) << "inside the name's room, clear of the length and status";
            const auto m = mark.translated(list.getX(), list.getY());
            EXPECT_GT(img.countNear(m.getX(), m.getY(), m.getWidth(), m.getHeight(), kMark, 40), 40)
                << "amber";
            // The name still shows, left of the mark.
            EXPECT_GT(img.countNear(list.getX() + name.getX(), list.getY() + name.getY(),
                                    mark.getX() - name.getX(), name.getHeight(), kPrimary, 60),
                      10);
        }
    }
}

TEST_F(TakesPanelScreenTest, ARealDragFromTheWaveformOutOfTheWindowMarksTheTakeOnce) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer build also checks undefined behaviour, and JUCE's X11 drag decodes its built-in
    // drag cursor with its GIF loader, which indexes an array at -2 (juce_GIFLoader.cpp:327).
    GTEST_SKIP() << "JUCE's drag cursor trips UBSan in JUCE itself";
#endif
    openEditor();
    recordTake(2.0);
    recordTake(2.0);
    loop->pumpFor(std::chrono::milliseconds(200));
    const auto w = editor->layout().waveform;
    const auto start = editor->localPointToGlobal(juce::Point<int>(w.x + w.w / 2, w.y + w.h / 2));

    // A drop back onto the plug-in's window marks nothing.
    const auto inside = editor->localPointToGlobal(juce::Point<int>(60, 60));
    display->moveMouse(start.x, start.y);
    loop->pumpFor(std::chrono::milliseconds(50));
    display->pressMouse();
    loop->pumpFor(std::chrono::milliseconds(50));
    display->moveMouse(start.x + 12, start.y + 4);
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->dragInProgress(); }, std::chrono::seconds(20)));
    display->moveMouse(inside.x, inside.y);
    loop->pumpFor(std::chrono::milliseconds(100));
    display->releaseMouse();
    ASSERT_TRUE(loop->pumpUntil([&] { return !editor->dragInProgress(); }, std::chrono::seconds(20)));
    loop->pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(editor->dragsFinished(), 1);
    EXPECT_FALSE(rec().takes[1].draggedOut);

    // Out of the window: once, and the selected take is marked dragged out.
    display->moveMouse(start.x, start.y);
    loop->pumpFor(std::chrono::milliseconds(50));
    display->pressMouse();
    loop->pumpFor(std::chrono::milliseconds(50));
    display->moveMouse(start.x + 12, start.y + 4);
    ASSERT_TRUE(loop->pumpUntil([&] { return editor->dragInProgress(); }, std::chrono::seconds(20)));
    display->moveMouse(start.x + 40, start.y + 20);
    display->moveMouse(900, 700);
    loop->pumpFor(std::chrono::milliseconds(100));
    display->releaseMouse();
    ASSERT_TRUE(loop->pumpUntil([&] { return !editor->dragInProgress(); }, std::chrono::seconds(20)));
    loop->pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(editor->dragsFinished(), 2);
    EXPECT_TRUE(rec().takes[1].draggedOut);
    EXPECT_FALSE(rec().takes[0].draggedOut);
    EXPECT_TRUE(editor->takes().rows()[0].draggedOut);
    grab().savePng("takes-panel-after-drag-out");
}

// Run in a child process by the test below: shows both menus, closes the editor and shuts JUCE down.
TEST(TakesPanelExit, DISABLED_ShowBothMenusThenCloseEverything) {
    ProcessorServices services = defaultProcessorServices();
    services.makeSession = nullptr;
    {
        kxtest::JuceMessageLoop loop;
        auto plugin = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
        plugin->modeChoicePending.store(false);
        plugin->sessionState.captureMode.store(kRecordMode);
        plugin->setRateAndBufferSizeDetails(48000, 512);
        auto editor = std::make_unique<PluginEditor>(*plugin);
        ASSERT_TRUE(kxtest::showOnDesktop(loop, *editor, 20, 20, 440, editor->getHeight()));
        // JUCE dismisses a popup menu at once while no window of the process has the keyboard focus
        // (on a busy machine the new window may not have it yet).
        ASSERT_TRUE(loop.pumpUntil([&] {
            editor->toFront(true);
            return editor->getPeer() != nullptr && editor->getPeer()->isFocused();
        }));
        auto* r = dynamic_cast<RecorderEngine*>(plugin->recorder());
        editor->toggleRecording();
        std::vector<float> zeros(4800, 0.1f);
        const float* ptrs[] = {zeros.data(), zeros.data()};
        r->pushAudio(ptrs, 2, 4800);
        // The take's thread writes what was pushed; a stop before it wrote anything leaves no take.
        const juce::File file = r->currentTakeFile();
        ASSERT_TRUE(kxtest::waitFor([&] { return file.getSize() >= 4800 * 6; }, std::chrono::seconds(30)));
        editor->toggleRecording();
        ASSERT_TRUE(
            loop.pumpUntil([&] { return !editor->takes().rows().empty(); }, std::chrono::seconds(30)));
        editor->showTakeMenu(0, editor->takes().rowLayout(0).menu);
        ASSERT_TRUE(loop.pumpUntil(
            [] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }));
        juce::PopupMenu::dismissAllActiveMenus();
        loop.pumpUntil(
            [] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; });
        editor->showRecordingsFolderMenu();
        ASSERT_TRUE(loop.pumpUntil(
            [] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }));
        loop.pumpFor(std::chrono::milliseconds(100));
        ASSERT_TRUE(editor->hasMenuLooks());
        // The host closes the window with the folder menu still open, then unloads the plug-in.
        editor.reset();
        loop.pumpFor(std::chrono::milliseconds(100));
        plugin.reset();
    }
    std::ofstream(std::getenv("KX_EXIT_MARK")) << "closed";
}

TEST(TakesPanelExit, AProcessThatShowedBothMenusExitsCleanly) {
    if (!kxtest::guiToolsAvailable())
        GTEST_SKIP() << "Xvfb or xdotool missing (scripts/setup installs them)";
    kxtest::IsolatedUser user;
    kxtest::XvfbDisplay display;
    kxtest::TempDir dir;
    const auto mark = dir.path() / "mark";
    const auto log = dir.path() / "child.log";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = "KX_EXIT_MARK='" + mark.string() + "' '" + self +
                            "' --gtest_also_run_disabled_tests"
                            " --gtest_filter=TakesPanelExit.DISABLED_ShowBothMenusThenCloseEverything > '" +
                            log.string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string output = kxtest::readFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_TRUE(std::filesystem::exists(mark)) << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("JUCE Assertion"), std::string::npos) << output;
}

} // namespace
