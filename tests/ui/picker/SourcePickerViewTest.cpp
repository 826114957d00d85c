// The source picker view with a fake application lister and recording hooks: which host hooks it
// calls, in which order, for each user action; how scanned lists are applied; its layout widths.

#include "ui/picker/SourcePickerView.h"

#include "tests/support/JuceTestSupport.h"
#include "ui/picker/PickerRows.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace kestrelux;

namespace {

// Builds a lister entry from the fields these tests look at; the rest keep AudioApp's defaults.
// The playing flag becomes hasAudioSession, which decides between two entries with the same
// identity.
apps::AudioApp app(std::string id, std::string name, uint32_t pid, bool playing) {
    apps::AudioApp a;
    a.identity = std::move(id);
    a.name = std::move(name);
    a.pid = pid;
    a.hasAudioSession = playing;
    return a;
}

// Joins the identities in list order so that a hook's argument can be compared as one string: a
// then b gives "[a,b]", no apps gives "[]". Names and levels are left out, so a rename has to be
// checked separately.
std::string names(const std::vector<identity::ChosenApp>& apps) {
    std::string out = "[";
    for (size_t i = 0; i < apps.size(); ++i) {
        out += (i ? "," : "") + apps[i].identity;
    }
    return out + "]";
}

class PickerViewTest : public ::testing::Test {
public:
    kxtest::IsolatedUser user;
    kxtest::JuceMessageLoop loop;
    // Declared after the message loop, so the loop already exists when the view is constructed.
    std::unique_ptr<picker::SourcePickerView> view = std::make_unique<picker::SourcePickerView>();
    std::vector<std::string> hooks;
    std::vector<picker::SourcePickerView::InputDevice> devices{
        {"mic", "Desk Mic", "USB", 48000, 1, true, false, false},
        {"usb2", "Interface", "USB", 48000, 4, false, false, false},
    };
    std::vector<apps::AudioApp> listed{app("player", "Player", 10, true),
                                       app("browser", "Browser", 20, false)};
    // Guards listed once a scan runs: the lister copies it on the scan thread while a test may
    // change it on its own.
    std::mutex listMutex;

    // Runs before each test, and is also called by hand wherever a test replaces the view, because
    // a new view has no size, lister or hooks. Each hook appends one string to the shared vector,
    // which keeps the order across different hooks.
    void SetUp() override {
        view->setSize(600, 700);
        view->setAppLister([this](bool) {
            std::lock_guard lock(listMutex);
            return listed;
        });
        view->onChooseAppsToggled = [this](bool on) {
            hooks.push_back(std::string("toggled:") + (on ? "1" : "0"));
        };
        view->onChosenAppsChanged = [this](std::vector<identity::ChosenApp> apps) {
            hooks.push_back("chosen:" + names(apps));
        };
        view->onInputChanged = [this](bool on, std::string id, std::string name) {
            hooks.push_back(std::string("input:") + (on ? "1" : "0") + ":" + id + ":" + name);
        };
        view->onSystemAudioToggled = [this](bool on) {
            hooks.push_back(std::string("system:") + (on ? "1" : "0"));
        };
    }
    // Destroys the view before the members go. The lister uses listed and listMutex, which are
    // declared after the view and would otherwise be destroyed first, while a scan could still
    // need them. The pump then runs messages that are still queued.
    void TearDown() override {
        view.reset();
        loop.pump();
    }
    // Call before open, as the tests here do, so that the view finds the devices and the access
    // state when it opens.
    void withInputs() {
        view->listInputs = [this] { return devices; };
        view->inputAccess = [] { return 0; };
    }
    // Scanned lists reach the view through the message loop, so waiting has to pump it. The lister
    // must return at least one app, or this runs into the 30 second limit.
    void waitForApps() {
        ASSERT_TRUE(
            loop.pumpUntil([&] { return !view->currentScannedApps().empty(); }, std::chrono::seconds(30)));
    }
};

} // namespace

// Each case opens a fresh view, performs one action and compares the whole hook vector, so an
// extra, missing or reordered call fails as well.
TEST_F(PickerViewTest, HookOrderForEachAction) {
    struct Case {
        const char* name;
        std::function<void(PickerViewTest&)> setup; // opens the view
        std::function<void(picker::SourcePickerView&)> act;
        std::vector<std::string> expected;
    };
    const apps::AudioApp player = app("player", "Player", 10, true);
    const Case cases[] = {
        {"first tick after Choose apps with nothing remembered",
         [](PickerViewTest& t) { t.view->open(true, {}, false, "", true); },
         [&](picker::SourcePickerView& v) {
             v.chooseSegment(1); // nothing to restore: the host hears nothing yet
             v.setAppChosen(player, true);
         },
         {"toggled:1", "chosen:[player]"}},
        {"last untick",
         [](PickerViewTest& t) {
             t.view->open(true, {{"player", "Player", 1.0f}}, false, "", true);
         },
         [&](picker::SourcePickerView& v) { v.setAppChosen(player, false); },
         {"toggled:0", "chosen:[]"}},
        {"Choose apps restores the remembered list",
         [](PickerViewTest& t) {
             t.view->open(false, {{"a", "A", 1.0f}, {"b", "B", 0.5f}}, false, "", true);
         },
         [](picker::SourcePickerView& v) { v.chooseSegment(1); },
         {"toggled:1", "chosen:[a,b]"}},
        {"All apps",
         [](PickerViewTest& t) {
             t.view->open(true, {{"a", "A", 1.0f}}, false, "", true);
         },
         [](picker::SourcePickerView& v) { v.chooseSegment(0); },
         {"toggled:0"}},
        {"input off while system audio is off",
         [](PickerViewTest& t) {
             t.withInputs();
             t.view->open(false, {}, true, "mic", false);
         },
         [](picker::SourcePickerView& v) { v.setInputOn(false); },
         {"input:0:mic:", "system:1"}},
        {"system audio off refused while the input is off",
         [](PickerViewTest& t) {
             t.withInputs();
             t.view->open(false, {}, false, "", true);
         },
         [](picker::SourcePickerView& v) { v.setSystemOn(false); },
         {}},
        {"system audio off with the input on",
         [](PickerViewTest& t) {
             t.withInputs();
             t.view->open(false, {}, true, "mic", true);
         },
         [](picker::SourcePickerView& v) { v.setSystemOn(false); },
         {"system:0"}},
        {"the current device chosen again",
         [](PickerViewTest& t) {
             t.withInputs();
             t.view->open(false, {}, true, "mic", true);
         },
         [&](picker::SourcePickerView& v) {
             // Same id as the device in use, so there is no change to report.
             v.selectInputDevice({"mic", "Desk Mic", "USB", 48000, 1, true, false, false});
         },
         {}},
        {"another device",
         [](PickerViewTest& t) {
             t.withInputs();
             t.view->open(false, {}, true, "mic", true);
         },
         [&](picker::SourcePickerView& v) {
             v.selectInputDevice({"usb2", "Interface", "USB", 48000, 4, false, false, false});
         },
         {"input:1:usb2:Interface"}},
        {"input on after a reopen that follows the default",
         [](PickerViewTest& t) {
             t.withInputs();
             identity::SourceSelection stored; // the input was chosen as "System default", then switched off
             stored.inputName = "System default";
             // Must be saved before open: open is given no device name, so the name in the
             // expected report can only come from this stored selection.
             ASSERT_TRUE(stored.save());
             t.view->open(false, {}, false, "", true);
         },
         [](picker::SourcePickerView& v) { v.setInputOn(true); },
         {"input:1::System default"}},
        {"input on with a stored device",
         [](PickerViewTest& t) {
             t.withInputs();
             t.view->open(false, {}, false, "usb2", true);
         },
         [](picker::SourcePickerView& v) { v.setInputOn(true); },
         {"input:1:usb2:Interface"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view = std::make_unique<picker::SourcePickerView>();
        // With no apps listed, a background scan finds nothing to rename, so it adds no chosen
        // report to those of the action.
        listed = {};
        SetUp();
        c.setup(*this);
        // Drops whatever opening the view reported, leaving only the calls the action makes.
        hooks.clear();
        c.act(*view);
        EXPECT_EQ(hooks, c.expected);
        view->close();
    }
}

TEST_F(PickerViewTest, ScannedListsMergeDuplicatesAndRenameChosenApps) {
    // The silent player entry comes first, so a merge that simply kept the first duplicate would
    // fail the playing check below.
    listed = {app("player", "Player", 10, false), app("player", "Player", 11, true),
              app("chat", "Chat v2", 30, false)};
    view->open(true, {{"chat", "Chat", 1.0f}, {"gone", "", 1.0f}}, false, "", true);
    waitForApps();
    // The renamed chosen application is reported with its current name.
    ASSERT_FALSE(hooks.empty());
    // The app missing from the scan stays chosen. This string holds identities only, so the new
    // name is checked on the next line.
    EXPECT_EQ(hooks.back(), "chosen:[chat,gone]");
    EXPECT_EQ(view->currentChosenApps()[0].name, "Chat v2");

    auto* row = dynamic_cast<picker::SourcePickerView::Row*>(view->findRow("player"));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->playing); // the playing process won
    // Counts the children directly, because findRow returns a single row even if a duplicate were
    // present.
    int playerRows = 0;
    for (auto* child : view->pageComponent().getChildren()) {
        playerRows += child->getComponentID() == "player" ? 1 : 0;
    }
    EXPECT_EQ(playerRows, 1);
    auto* gone = dynamic_cast<picker::SourcePickerView::Row*>(view->findRow("gone"));
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->checked);
    // Stored without a name and absent from the scan, so the row falls back to the identity.
    EXPECT_EQ(gone->name, "gone");
}

TEST_F(PickerViewTest, AListDifferingOnlyInProcessIdsChangesNothing) {
    view->open(false, {}, false, "", true);
    // The first list has to arrive before the counts are taken, or its own rebuild would look like
    // a change.
    waitForApps();
    const int rebuilds = view->rebuildCount();
    const size_t calls = hooks.size();
    {
        std::lock_guard lock(listMutex);
        listed[0].pid = 99;
        listed[1].pid = 98;
    }
    // Two more scans go by (1.5 s apart); neither reaches the view.
    loop.pumpFor(std::chrono::milliseconds(3300));
    EXPECT_EQ(view->rebuildCount(), rebuilds);
    EXPECT_EQ(hooks.size(), calls);
    // The view still holds process id 10 although the lister now returns 99, which shows that the
    // newer list was not applied.
    EXPECT_EQ(view->currentScannedApps()[0].pid, 10u);
}

TEST_F(PickerViewTest, DestroyedWhileTheListerBlocks) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    view->setAppLister([&](bool) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::vector<apps::AudioApp>{app("late", "Late", 1, true)};
    });
    view->open(false, {}, false, "", true);
    {
        // Waits until the scan thread is inside the lister, so that the destruction below meets a
        // call in progress.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // Taken now because the view pointer can't be used once reset begins. The scan object outlives
    // the polling, since its destruction waits for the lister that the releaser thread frees.
    const picker::AppScanThread* scan = &view->appScan();
    // Needs its own thread, as reset blocks this one. The lister is released after a stop request
    // is seen, or after 20 seconds so that a failure doesn't hang the test.
    std::thread releaser([&] {
        kxtest::waitFor([&] { return scan->stopRequested(); }, std::chrono::seconds(20));
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    });
    view.reset(); // waits for the scan thread, which never hands its list on
    releaser.join();
    loop.pumpFor(std::chrono::milliseconds(50)); // posted rebuilds and row deletions find no view
}

TEST_F(PickerViewTest, WidthsBelowAndFrom520) {
    withInputs();
    view->inputAccess = [] { return 2; };
    // One width on each side of the limit: 519 expects heights 60, 46 and 92, while 520 expects
    // 42, 32 and 72.
    for (int width : {519, 520}) {
        SCOPED_TRACE(width);
        view->setSize(width, 700);
        view->open(false, {}, false, "", true);
        const bool narrow = width < 520;
        EXPECT_EQ(view->findChildWithID("summary")->getHeight(), narrow ? 60 : 42);
        ASSERT_NE(view->findRow("note"), nullptr);
        EXPECT_EQ(view->findRow("note")->getHeight(), narrow ? 46 : 32);
        ASSERT_NE(view->findRow("permissionCard"), nullptr);
        EXPECT_EQ(view->findRow("permissionCard")->getHeight(), narrow ? 92 : 72);
        view->close();
    }
}

TEST_F(PickerViewTest, OpenReadsTheStoredInputSettingsAndTheLiveProblem) {
    identity::SourceSelection stored;
    stored.inputMix = true;
    stored.inputId = "mic";
    stored.inputGain = 0.5f;
    stored.inputOffsetMs = 250.0f; // clamped to the slider's range
    stored.inputEchoCancel = true;
    ASSERT_TRUE(stored.save());
    withInputs();
    view->offsetsEnabled = true;
    view->echoCancellationAvailable = [] { return true; };
    view->inputLive = [] {
        return picker::SourcePickerView::InputLive{
            false, 0.0f, "No input could be opened. Plug in a microphone, or choose another input."};
    };
    // Starts at a value that isn't unity, so the last check passes only if the hook was called.
    float gain = -1.0f;
    view->setInputGain = [&](float g) { gain = g; };
    view->open(false, {}, true, "mic", true);
    auto* level = dynamic_cast<picker::SourcePickerView::LevelRow*>(view->findRow("levelRow"));
    ASSERT_NE(level, nullptr);
    EXPECT_FLOAT_EQ(level->level, 0.5f);
    auto* offset = dynamic_cast<picker::SourcePickerView::OffsetRow*>(view->findRow("offsetRow"));
    ASSERT_NE(offset, nullptr);
    // The stored 250 ms comes out as 100, the upper end of the range.
    EXPECT_FLOAT_EQ(offset->offsetMs, 100.0f);
    auto* echo = dynamic_cast<picker::SourcePickerView::CheckOption*>(view->findRow("echoOption"));
    ASSERT_NE(echo, nullptr);
    EXPECT_TRUE(echo->checked);
    EXPECT_NE(view->findRow("warning"), nullptr);
    EXPECT_EQ(view->summaryPlainText(), "Recording all apps and Desk Mic, mixed into one track");
    // A double click on the level row restores unity and reports it.
    level->mouseDoubleClick(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f,
                                             0.0f, 0.0f, 0.0f, 0.0f, level, level, juce::Time(), {},
                                             juce::Time(), 2, false));
    EXPECT_FLOAT_EQ(gain, 1.0f);
}

#include "ui/picker/SourceSection.h"

// Compares updateCount around each setter: repeating a value must not add to it, a real change
// adds exactly one.
TEST(SourceSectionRow, UnchangedInputOrLateAppsDoNotRelayout) {
    kxtest::IsolatedUser user;
    kxtest::JuceMessageLoop loop;
    picker::SourceSection row;
    row.update(true, false, {{"a.exe", "Alpha", 1.0f}});
    const int updates = row.updateCount();
    row.setInput(false, {}, false);
    row.setUnresolvedApps({});
    EXPECT_EQ(row.updateCount(), updates);
    row.setInput(true, "USB Mic", false);
    EXPECT_EQ(row.updateCount(), updates + 1);
    EXPECT_EQ(row.value().getText(), "USB Mic");
    row.setInput(true, "USB Mic", false);
    row.setUnresolvedApps({"Alpha"});
    row.setUnresolvedApps({"Alpha"});
    // Two real changes since the baseline, the microphone and the first unresolved list; both
    // repeats added nothing.
    EXPECT_EQ(row.updateCount(), updates + 2);
    EXPECT_EQ(row.value().getText(), "Alpha isn't running");
    EXPECT_EQ(row.rowHeight(), 32);
    row.setCompact(1);
    EXPECT_EQ(row.rowHeight(), 26);
    // A click opens the picker unless the row is locked.
    int clicks = 0;
    row.onClick = [&] { ++clicks; };
    row.setBounds(0, 0, 300, 32);
    // Sends a left-over-free synthetic press at (10, 10), inside the bounds set above.
    const auto press = [&] {
        row.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {10.0f, 10.0f}, {},
                                       0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &row, &row, juce::Time(), {10.0f, 10.0f},
                                       juce::Time(), 1, false));
    };
    press();
    // The second argument locks the row, so the next press leaves the count at 1.
    row.update(true, true, {{"a.exe", "Alpha", 1.0f}});
    press();
    EXPECT_EQ(clicks, 1);
}
