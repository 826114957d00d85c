// The takes panel's actions on the real processor, recorder and preview player (no screen): takes
// recorded from a test signal into the isolated user's Recordings folder, deleted with undo on the
// editor's manual clock, renamed, saved, dragged out and previewed.
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

// A confirmation the editor asked for, kept here instead of being shown. A test answers it by
// calling done: 1 means yes, 0 means cancel.
struct Question {
    juce::String title, message, yes, no;
    std::function<void(int)> done;
};

// Stands in for the host and for the dialogs. Members are destroyed in reverse order, so the
// editor goes before the plug-in it refers to, and both go before the clock, JUCE and the isolated
// user. Keep that order when adding members.
struct TakesFixture {
    kxtest::IsolatedUser user;
    juce::ScopedJuceInitialiser_GUI juce;
    os::ManualClock clock;
    std::unique_ptr<KestreluxCapturePlugin> plugin;
    std::unique_ptr<PluginEditor> editor;
    std::vector<Question> questions;
    // The callbacks of the save choosers in the order they were opened, so index 3 is the fourth
    // one. A test picks a file by calling one, and passes an empty File to cancel.
    std::vector<std::function<void(juce::File)>> saveChoosers;
    std::vector<juce::File> revealed;
    std::vector<std::function<void(juce::File)>> folderChoosers;

    TakesFixture() { reopen(); }
    // A new instance and its editor (what the host does at the next start).
    void reopen() {
        // The editor holds a reference to the plug-in, so it has to go first. The recorded
        // questions, choosers and revealed files stay as they were across a reopen.
        editor.reset();
        plugin.reset();
        ProcessorServices s = defaultProcessorServices();
        s.makeSession = nullptr;
        plugin = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(s));
        // Set before open(), so the editor is built with the mode choice already settled and
        // record mode on.
        plugin->modeChoicePending.store(false);
        plugin->sessionState.captureMode.store(kRecordMode);
        // Sets the rate without preparing for playback; a test that previews a take calls
        // prepareToPlay itself. At 48000 Hz the default take of 24000 frames lasts half a second.
        plugin->setRateAndBufferSizeDetails(48000, 512);
        editor = open();
    }
    std::unique_ptr<PluginEditor> open() {
        PluginEditor::Options o;
        // The editor's time stands still until a test advances it, which is why the deadlines
        // below can be checked to the millisecond.
        o.clock = &clock;
        o.hostDescription = "REAPER";
        o.hostDescriptionSet = true;
        o.openLink = [](const std::string&) { return true; };
        // Returns at once without an answer. The editor has to carry on from done, which a test
        // may call much later, even after the editor is gone.
        o.confirm = [this](const juce::String& t, const juce::String& m, const juce::String& y,
                           const juce::String& n, std::function<void(int)> done) {
            questions.push_back({t, m, y, n, std::move(done)});
        };
        // The suggested file is ignored; what counts is the file the test hands to the stored
        // callback.
        o.chooseSaveTarget = [this](const juce::File&, std::function<void(juce::File)> done) {
            saveChoosers.push_back(std::move(done));
        };
        o.chooseFolder = [this](const juce::File&, std::function<void(juce::File)> done) {
            folderChoosers.push_back(std::move(done));
        };
        o.reveal = [this](const juce::File& f) {
            revealed.push_back(f);
            return true;
        };
        return std::make_unique<PluginEditor>(*plugin, o);
    }
    // The reference points into the current plug-in, so fetch it again after reopen() instead of
    // keeping it.
    RecorderEngine& rec() { return *dynamic_cast<RecorderEngine*>(plugin->recorder()); }
    TakePlayer& player() { return *dynamic_cast<TakePlayer*>(plugin->player()); }

    // Records one take of `frames` frames of a sine through the editor's record button.
    void recordTake(int64_t frames = 24000) {
        // The same button starts and stops, so the state is checked after both presses. A failed
        // ASSERT in here leaves just this helper, and the calling test goes on.
        editor->toggleRecording();
        ASSERT_TRUE(rec().recording());
        std::vector<float> left(480), right(480);
        // One pointer per channel, both channels carrying the same samples.
        const float* ptrs[] = {left.data(), right.data()};
        for (int64_t done = 0; done < frames; done += 480) {
            for (int i = 0; i < 480; ++i) {
                // The phase comes from done + i, not from i alone, so the sine runs on smoothly
                // from one block to the next.
                left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] =
                    0.5f * static_cast<float>(std::sin(0.03 * static_cast<double>(done + i)));
            }
            // The last block may be shorter: 1000 frames go in as 480, 480 and 40, while the
            // default 24000 make 50 whole blocks.
            rec().pushAudio(ptrs, 2, static_cast<int>(std::min<int64_t>(480, frames - done)));
        }
        editor->toggleRecording();
        ASSERT_FALSE(rec().recording());
    }
    // A take keeps its number, but its index shifts when an earlier take is deleted, so the tests
    // look takes up by number. The result is -1 for a take that is not in the recorder's list,
    // which includes one whose delete can still be undone.
    int indexOf(int number) {
        for (int i = 0; i < static_cast<int>(rec().takes.size()); ++i)
            if (rec().takes[static_cast<size_t>(i)].number == number)
                return i;
        return -1;
    }
    // The take must still be in the list, since an index of -1 would become a huge one here. Tests
    // that check a file after a delete therefore fetch it beforehand.
    juce::File fileOf(int number) { return rec().takes[static_cast<size_t>(indexOf(number))].file; }
    // The list's delete button for the take with that number.
    void pressDelete(int number) { editor->takes().onDelete(indexOf(number)); }
    // Advances by the given time, not to it, then runs one tick by hand. Calls add up: 3000 and
    // then 5000 end at 8000 ms. The editor acts on a passed deadline in the tick, so moving the
    // clock alone would not be enough.
    void tickAt(int64_t advanceMs) {
        clock.advanceMs(advanceMs);
        editor->tick();
    }
    // Rows run from the newest take to the oldest, the reverse of rec().takes. With takes 1 and 2,
    // row 0 is Take 2, which has index 1 in the recorder.
    std::vector<std::string> rowNames() {
        std::vector<std::string> out;
        for (const auto& r : editor->takes().rows())
            out.push_back(r.name.toStdString());
        return out;
    }
};

TEST(TakesPanel, DeletingAThenBDeletesAAtOnceAndUndoBringsBBackSelectedAtItsPlace) {
    TakesFixture fx;
    for (int i = 0; i < 3; ++i)
        fx.recordTake();
    ASSERT_EQ(fx.rowNames(), (std::vector<std::string>{"Take 3", "Take 2", "Take 1"}));
    // Fetched now, because fileOf() cannot find a take once it has been deleted.
    const juce::File a = fx.fileOf(1), b = fx.fileOf(2);

    fx.pressDelete(1);
    EXPECT_TRUE(fx.questions.empty()) << "a take never dragged out is deleted without asking";
    EXPECT_TRUE(fx.editor->undoPending());
    EXPECT_EQ(fx.editor->deletedText(), "Take 1 deleted.");
    EXPECT_TRUE(fx.editor->child("undoButton")->isVisible());
    EXPECT_TRUE(a.existsAsFile()) << "kept until the undo time is over";
    fx.tickAt(3000);
    // At 3 s the first delete still has half of its 6 s left, so the file going away now is the
    // work of the second delete and not of the deadline.
    fx.pressDelete(2);
    EXPECT_FALSE(a.existsAsFile()) << "a second delete ends the first for good";
    EXPECT_TRUE(b.existsAsFile());
    EXPECT_EQ(fx.editor->deletedText(), "Take 2 deleted.");
    EXPECT_EQ(fx.rowNames(), (std::vector<std::string>{"Take 3"}));

    fx.tickAt(5000); // 5 s after B's delete: still undoable
    ASSERT_TRUE(fx.editor->undoPending());
    fx.editor->undoDelete();
    EXPECT_FALSE(fx.editor->undoPending());
    EXPECT_FALSE(fx.editor->child("undoButton")->isVisible());
    // The recorder's list went from 1, 2, 3 to 2, 3 and then to 3; the undo puts Take 2 back in
    // front of Take 3, at index 0. In the rows, newest first, that is row 1.
    ASSERT_EQ(fx.indexOf(2), 0) << "back where it was";
    EXPECT_EQ(fx.indexOf(1), -1);
    EXPECT_EQ(fx.rec().selectedIndex, 0);
    EXPECT_EQ(fx.rowNames(), (std::vector<std::string>{"Take 3", "Take 2"}));
    EXPECT_TRUE(fx.editor->takes().rows()[1].selected);
    EXPECT_TRUE(b.existsAsFile());
    // Nothing left to commit: later ticks delete nothing.
    fx.tickAt(10000);
    EXPECT_TRUE(b.existsAsFile());
}

TEST(TakesPanel, TheUndoDeadlineOnTheEditorsClockCommits) {
    TakesFixture fx;
    fx.recordTake();
    fx.recordTake();
    const juce::File a = fx.fileOf(1);
    fx.pressDelete(1);
    // One millisecond short of the 6000 ms limit. The tick after it lands exactly on the limit and
    // must already commit.
    fx.tickAt(5999);
    EXPECT_TRUE(fx.editor->undoPending());
    EXPECT_TRUE(a.existsAsFile());
    fx.tickAt(1);
    EXPECT_FALSE(fx.editor->undoPending());
    EXPECT_FALSE(a.existsAsFile());
    EXPECT_FALSE(fx.editor->child("undoButton")->isVisible());
    // The recorder's own record of the delete has to be cleared too, not just the editor's undo
    // button.
    EXPECT_FALSE(fx.rec().pendingDelete.has_value());

    // A clock far past 32 bits of milliseconds still commits (the deadline does not wrap to "none").
    fx.clock.setNs(int64_t{5'000'000'000} * 1'000'000); // 5e9 ms
    // The clock was moved before this delete, so the deadline itself is worked out from the large
    // time: 5,000,006,000 ms, above the 4,294,967,296 that 32 bits can count.
    const juce::File b = fx.fileOf(2);
    fx.pressDelete(2);
    fx.tickAt(6000);
    EXPECT_FALSE(fx.editor->undoPending());
    EXPECT_FALSE(b.existsAsFile());
}

TEST(TakesPanel, ClearListAndClosingTheEditorCommitAPendingDelete) {
    TakesFixture fx;
    fx.recordTake();
    fx.recordTake();
    fx.recordTake();
    const juce::File a = fx.fileOf(1), b = fx.fileOf(2);
    fx.pressDelete(1);
    // Clearing empties the rows but keeps the takes and their files. The delete still waiting for
    // its undo is the exception: it is carried out on the spot.
    fx.editor->clearList();
    EXPECT_FALSE(a.existsAsFile());
    EXPECT_FALSE(fx.editor->undoPending());
    EXPECT_TRUE(fx.editor->takes().rows().empty());
    EXPECT_FALSE(fx.editor->child("takeList")->isVisible());
    EXPECT_EQ(fx.rec().takes.size(), 2u) << "hidden, not deleted";
    EXPECT_TRUE(b.existsAsFile());

    // deleteTake() goes by take number, where the list's onDelete goes by index. It reaches Take 2
    // although the cleared list has no row for it.
    fx.editor->deleteTake(2);
    ASSERT_TRUE(fx.editor->undoPending());
    fx.editor.reset();
    EXPECT_FALSE(b.existsAsFile()) << "closing the editor commits";
}

TEST(TakesPanel, ADraggedOutTakeAsksFirstAndCancelKeepsIt) {
    TakesFixture fx;
    fx.recordTake();
    fx.recordTake();
    // The first argument is the take's number. Take 1 is the older of the two, so its mark shows
    // up in row 1.
    fx.editor->dragTakeOutFinished(1, /*droppedOutside*/ true);
    EXPECT_TRUE(fx.rec().takes[static_cast<size_t>(fx.indexOf(1))].draggedOut);
    EXPECT_TRUE(fx.editor->takes().rows()[1].draggedOut);
    fx.editor->dragTakeOutFinished(2, /*droppedOutside*/ false);
    EXPECT_FALSE(fx.rec().takes[static_cast<size_t>(fx.indexOf(2))].draggedOut)
        << "a drop inside marks nothing";

    fx.pressDelete(1);
    ASSERT_EQ(fx.questions.size(), 1u);
    EXPECT_EQ(fx.questions[0].title, "Delete Take 1?");
    EXPECT_TRUE(fx.questions[0].message.startsWith("You dragged this take out."));
    EXPECT_EQ(fx.questions[0].yes, "Delete");
    EXPECT_EQ(fx.questions[0].no, "Cancel");
    // Cancelling leaves the take in place and starts no undo time.
    fx.questions[0].done(0);
    EXPECT_EQ(fx.indexOf(1), 0);
    EXPECT_FALSE(fx.editor->undoPending());

    fx.pressDelete(1);
    ASSERT_EQ(fx.questions.size(), 2u);
    // Saying yes starts the same undoable delete as for other takes; the question does not replace
    // the undo.
    fx.questions[1].done(1);
    EXPECT_EQ(fx.indexOf(1), -1);
    EXPECT_TRUE(fx.editor->undoPending());

    // An answer that arrives after the editor closed does nothing.
    fx.editor->undoDelete();
    fx.pressDelete(1);
    ASSERT_EQ(fx.questions.size(), 3u);
    // The undo brought Take 1 back still marked as dragged out, so the third press asked again.
    // The editor closes with that question open, and the late yes must not reach the recorder.
    fx.editor.reset();
    fx.questions[2].done(1);
    EXPECT_EQ(fx.indexOf(1), 0);
}

TEST(TakesPanel, RenamingADraggedOutTakeKeepsItsFileAndShowsTheNoteForSixSeconds) {
    TakesFixture fx;
    fx.recordTake();
    fx.recordTake();
    // Not dragged out: the file follows the name.
    fx.editor->renameTake(fx.indexOf(2), "  Bass line  ");
    // The blanks around the typed name are trimmed before it becomes the file name.
    EXPECT_EQ(fx.fileOf(2).getFileName(), "Bass line.wav");
    EXPECT_TRUE(fx.fileOf(2).existsAsFile());
    EXPECT_EQ(fx.rowNames()[0], "Bass line");
    EXPECT_EQ(fx.editor->listNoteText(), "");

    // From here on a project in the DAW may refer to this file by its path, so a rename may change
    // the list but not the file.
    fx.editor->dragTakeOutFinished(1, true);
    const juce::File before = fx.fileOf(1);
    fx.editor->renameTake(fx.indexOf(1), "Kick");
    EXPECT_EQ(fx.fileOf(1), before);
    EXPECT_TRUE(before.existsAsFile());
    EXPECT_EQ(fx.rowNames()[1], "Kick");
    EXPECT_EQ(fx.editor->listNoteText(), "Renamed in the list. The file keeps its name, your DAW uses it.");
    fx.tickAt(1); // the tick lays the note out
    EXPECT_TRUE(fx.editor->child("listNoteLabel")->isVisible());
    // 1 + 5998 ms makes 5999, the last moment the note is still up; the next millisecond reaches
    // 6000 and takes it down.
    fx.tickAt(5998);
    EXPECT_EQ(fx.editor->listNoteText(), "Renamed in the list. The file keeps its name, your DAW uses it.");
    fx.tickAt(1);
    EXPECT_EQ(fx.editor->listNoteText(), "");
    EXPECT_FALSE(fx.editor->child("listNoteLabel")->isVisible());

    // Blanks give the default name back.
    fx.editor->renameTake(fx.indexOf(1), "   ");
    // The default name is made from the take's number. Going back to it shows no note, even though
    // this take was dragged out.
    EXPECT_EQ(fx.rowNames()[1], "Take 1");
    EXPECT_EQ(fx.editor->listNoteText(), "");
}

TEST(TakesPanel, TheUnusedTakesNoteCountsHiddenTakesToo) {
    TakesFixture fx;
    // Set without a notification, so no click handler runs. The new state takes effect when the
    // list is next refreshed, here by the recording that follows.
    auto* toggle = dynamic_cast<juce::ToggleButton*>(fx.editor->child("deleteUnusedToggle"));
    toggle->setToggleState(true, juce::dontSendNotification);
    fx.recordTake();
    EXPECT_EQ(fx.editor->listNoteText(), "1 unused take is deleted when the DAW closes.");
    fx.recordTake();
    EXPECT_EQ(fx.editor->listNoteText(), "2 unused takes are deleted when the DAW closes.");
    // The two hidden takes are still unused and still on disk, so the note has to go on counting
    // them although no row is left.
    fx.editor->clearList();
    fx.editor->refreshTakeList();
    EXPECT_EQ(fx.editor->listNoteText(), "2 unused takes are deleted when the DAW closes.");
    fx.recordTake();
    // Three takes now exist, and dragging the third out makes it a used one, so the count stays at
    // 2.
    fx.editor->dragTakeOutFinished(3, true);
    EXPECT_EQ(fx.editor->listNoteText(), "2 unused takes are deleted when the DAW closes.");
    toggle->setToggleState(false, juce::dontSendNotification);
    // Needed because the toggle was switched without a notification; the refresh reads the new
    // state and drops the note.
    fx.editor->refreshTakeList();
    EXPECT_EQ(fx.editor->listNoteText(), "");
}

TEST(TakesPanel, SaveAsKeepsTheTargetWholeWhenTheCopyFailsAndNeverTouchesTheTakeItself) {
    TakesFixture fx;
    fx.recordTake();
    fx.recordTake();
    kxtest::TempDir out;
    const juce::File target(juce::String((out.path() / "mine.wav").string()));
    ASSERT_TRUE(target.replaceWithText("the user's own file"));

    // Cancelled: the take is marked saved all the same.
    fx.editor->saveTakeAs(fx.indexOf(1));
    ASSERT_EQ(fx.saveChoosers.size(), 1u);
    // The mark is set when the chooser opens, before there is an answer, so cancelling does not
    // take it back.
    EXPECT_TRUE(fx.rec().takes[static_cast<size_t>(fx.indexOf(1))].saved);
    EXPECT_TRUE(fx.editor->takes().rows()[1].saved);
    fx.saveChoosers[0](juce::File());

    // The take file itself: nothing changes.
    const juce::File take = fx.fileOf(1);
    juce::MemoryBlock original;
    ASSERT_TRUE(take.loadFileAsData(original));
    fx.editor->saveTakeAs(fx.indexOf(1));
    // Choosing the take's own file as the target must not replace or empty it. Its bytes are
    // compared, and the folder must still hold just the two takes, with no temporary copy left
    // over.
    fx.saveChoosers[1](take);
    juce::MemoryBlock after;
    ASSERT_TRUE(take.loadFileAsData(after));
    EXPECT_EQ(after, original);
    EXPECT_EQ(take.getParentDirectory().getNumberOfChildFiles(juce::File::findFiles), 2);

    // The copy fails (the take went away while the chooser was open): the existing file is whole.
    fx.editor->saveTakeAs(fx.indexOf(2));
    // Deleted after the chooser opened, so the editor finds out that the source is gone when it
    // starts to copy. The target must not have been touched by then.
    ASSERT_TRUE(fx.fileOf(2).deleteFile());
    fx.saveChoosers[2](target);
    EXPECT_EQ(target.loadFileAsString(), "the user's own file");
    EXPECT_EQ(target.getParentDirectory().getNumberOfChildFiles(juce::File::findFiles), 1)
        << "no copy left beside it";

    // A good copy replaces it, leaving nothing beside it.
    fx.editor->saveTakeAs(fx.indexOf(1));
    fx.saveChoosers[3](target);
    juce::MemoryBlock copied;
    ASSERT_TRUE(target.loadFileAsData(copied));
    // Compared with the bytes read before the first save, which shows that the copy is complete
    // and that the earlier attempts left the take unchanged.
    EXPECT_EQ(copied, original);
    EXPECT_EQ(target.getParentDirectory().getNumberOfChildFiles(juce::File::findFiles, "*"), 1);
    // A take whose file is gone opens no chooser.
    fx.editor->saveTakeAs(fx.indexOf(2));
    // Still the four choosers from before: the missing file is noticed before a fifth would open.
    EXPECT_EQ(fx.saveChoosers.size(), 4u);
}

TEST(TakesPanel, ListenWhileRecordingOnlyStopsAPreview) {
    TakesFixture fx;
    fx.plugin->prepareToPlay(48000, 512); // previews play through the host
    fx.recordTake();
    fx.recordTake();
    fx.editor->togglePreview(fx.indexOf(1));
    EXPECT_TRUE(fx.player().isPlaying());
    EXPECT_EQ(fx.player().currentFile(), fx.fileOf(1));
    EXPECT_EQ(fx.rec().selectedIndex, fx.indexOf(1)) << "listening selects the take";
    EXPECT_TRUE(fx.editor->takes().rows()[1].playing);
    // A second press on the take that is playing stops it instead of starting it again.
    fx.editor->togglePreview(fx.indexOf(1));
    EXPECT_FALSE(fx.player().isPlaying());

    fx.editor->toggleRecording();
    ASSERT_TRUE(fx.rec().recording());
    // Remembered because a refused preview must not move the selection either, although listening
    // normally selects the take.
    const int selected = fx.rec().selectedIndex;
    fx.editor->togglePreview(fx.indexOf(2));
    EXPECT_FALSE(fx.player().isPlaying()) << "nothing starts while recording";
    EXPECT_EQ(fx.rec().selectedIndex, selected);
    // Started on the player directly, since the editor will not start a preview during a
    // recording. That leaves a running preview for the next press to stop.
    ASSERT_TRUE(fx.player().play(fx.fileOf(2)));
    fx.editor->togglePreview(fx.indexOf(2));
    EXPECT_FALSE(fx.player().isPlaying()) << "a running preview is stopped";
    // During a recording the chips name the take being recorded, not the one whose button was
    // pressed.
    EXPECT_EQ(fx.editor->chips().title, "Take 3");
    fx.editor->toggleRecording();
    fx.plugin->releaseResources();
}

TEST(TakesPanel, TheTakeMenuFindsItsTakeAgainByNumber) {
    TakesFixture fx;
    fx.recordTake();
    fx.recordTake();
    // The arguments are the take's number and the chosen item: 2 reveals the file, 4 starts a
    // rename, 3 deletes, and 0 means the menu was dismissed.
    fx.editor->takeMenuChosen(2, 2);
    ASSERT_EQ(fx.revealed.size(), 1u);
    EXPECT_EQ(fx.revealed[0], fx.fileOf(2));
    fx.editor->takeMenuChosen(2, 4);
    // The id of a row is the take's index in the recorder, not its position on screen: Take 2 is
    // in row 0 but has id 1.
    EXPECT_EQ(fx.editor->takes().renamingRowId(), fx.indexOf(2));
    fx.editor->takes().commitRename(false);
    // The take went away while the menu was open: nothing happens.
    fx.editor->deleteTake(2);
    // Only Take 1 is left, so number 2 matches nothing. An index remembered from before the menu
    // opened could point at another take or past the end.
    fx.editor->takeMenuChosen(2, 3);
    fx.editor->takeMenuChosen(2, 1);
    EXPECT_TRUE(fx.saveChoosers.empty());
    EXPECT_EQ(fx.rec().takes.size(), 1u);
    fx.editor->takeMenuChosen(1, 0); // dismissed
    EXPECT_EQ(fx.rec().takes.size(), 1u);
    fx.editor->takeMenuChosen(1, 3);
    // The take leaves the recorder's list as soon as it is deleted, while the undo time is still
    // running.
    EXPECT_TRUE(fx.rec().takes.empty());
}

TEST(TakesPanel, TheListHeaderPanelLayoutAndTheTicksRefresh) {
    TakesFixture fx;
    EXPECT_FALSE(fx.editor->child("takeList")->isVisible());
    EXPECT_FALSE(fx.editor->child("dragOutChip")->isVisible());
    for (int i = 0; i < 4; ++i)
        fx.recordTake();
    EXPECT_EQ(fx.editor->sessionText(), "This session");
    // Four rows of 34 pixels and 2 more make 138. A fifth take leaves the height alone and brings
    // the scrollbar and the count in the header instead.
    EXPECT_EQ(fx.editor->child("takeList")->getHeight(), 138);
    EXPECT_TRUE(fx.editor->child("dragOutChip")->isVisible());
    EXPECT_EQ(fx.editor->chips().title, "Take 4");
    fx.recordTake();
    EXPECT_EQ(fx.editor->sessionText(), "This session (5)");
    EXPECT_EQ(fx.editor->child("takeList")->getHeight(), 138);
    EXPECT_FALSE(fx.editor->takes().scrollThumbBounds().isEmpty());
    // A selection made elsewhere reaches the list on the next tick.
    fx.rec().selectTake(0);
    fx.tickAt(33);
    EXPECT_TRUE(fx.editor->takes().rows().back().selected);
    // Take 1 is the oldest and so the last of five rows, row 4. With four rows in view, the list
    // has to start at row 1 to show it.
    EXPECT_EQ(fx.editor->takes().firstVisibleRow(), 1);
    EXPECT_EQ(fx.editor->chips().title, "Take 1");
    // The drag chip's detail is the selected take's length.
    EXPECT_EQ(fx.editor->dragChip().detailText(), juce::String::fromUTF8("WAV \xc2\xb7 0:00"));
}

TEST(TakesPanel, TheFolderMenuShowsChangesAndResetsTheRecordingsFolder) {
    TakesFixture fx;
    const juce::File standard = fx.rec().defaultRecordingsFolder();
    ASSERT_EQ(fx.rec().recordingsFolder(), standard);
    // Item 1 reveals the folder, 2 opens a chooser and 3 goes back to the standard folder. The
    // second argument is the folder the menu was opened for.
    fx.editor->folderMenuChosen(1, standard);
    ASSERT_EQ(fx.revealed.size(), 1u);
    EXPECT_EQ(fx.revealed[0], standard);

    kxtest::TempDir dir;
    // This folder does not exist yet; picking it has to create it before takes can go there.
    const juce::File chosen(juce::String((dir.path() / "My takes").string()));
    fx.editor->folderMenuChosen(2, standard);
    ASSERT_EQ(fx.folderChoosers.size(), 1u);
    fx.folderChoosers[0](chosen);
    EXPECT_TRUE(chosen.isDirectory()) << "created";
    EXPECT_EQ(fx.rec().recordingsFolder(), chosen);
    fx.recordTake();
    EXPECT_EQ(fx.fileOf(1).getParentDirectory(), chosen);

    // A folder that cannot be made (its parent is a file) is ignored; so is a cancelled chooser.
    const juce::File blocker(juce::String((dir.path() / "file").string()));
    // A plain file cannot have a folder inside it, so creating "sub" fails whatever rights the
    // test runs with.
    ASSERT_TRUE(blocker.replaceWithText("x"));
    fx.editor->folderMenuChosen(2, chosen);
    fx.folderChoosers[1](blocker.getChildFile("sub"));
    EXPECT_EQ(fx.rec().recordingsFolder(), chosen);
    fx.editor->folderMenuChosen(2, chosen);
    fx.folderChoosers[2](juce::File());
    EXPECT_EQ(fx.rec().recordingsFolder(), chosen);

    fx.editor->folderMenuChosen(3, chosen);
    EXPECT_EQ(fx.rec().recordingsFolder(), standard);
    // A chooser answering after the editor closed changes nothing.
    fx.editor->folderMenuChosen(2, standard);
    fx.editor.reset();
    // The plug-in and its recorder outlive the editor, so the folder can still be checked after
    // the late answer.
    fx.folderChoosers[3](chosen);
    EXPECT_EQ(fx.rec().recordingsFolder(), standard);
}

TEST(TakesPanel, TheWheelScrollsTheWaveformWindowExceptWhileRecording) {
    TakesFixture fx;
    fx.recordTake();
    const int w = fx.editor->layout().waveform.w;
    ASSERT_EQ(w, fx.editor->getWidth() - 32);
    // The view shows 10 s across the waveform less 10 pixels at either side. An editor 440 wide
    // has a waveform of 408 and 388 pixels for the 10 s, which is 38.8 pixels a second.
    const double pxPerSecond = (w - 20) / 10.0;
    fx.editor->scrollWaveform(static_cast<float>(-2 * pxPerSecond)); // the wheel away from the user: later
    EXPECT_NEAR(fx.editor->waveformViewStart(), 2.0, 1e-4);
    // The same scroll, this time through the callback of the waveform area. A positive distance
    // goes back in time: 2 s less 1 s leaves the view at 1 s.
    fx.editor->waveArea().onScroll(static_cast<float>(pxPerSecond));
    EXPECT_NEAR(fx.editor->waveformViewStart(), 1.0, 1e-4);
    // Selecting another take starts its window at 0; recording ignores the wheel.
    fx.recordTake();
    fx.editor->takes().onSelect(fx.indexOf(1));
    EXPECT_EQ(fx.editor->waveformViewStart(), 0.0);
    fx.editor->toggleRecording();
    fx.editor->scrollWaveform(-100.0f);
    EXPECT_EQ(fx.editor->waveformViewStart(), 0.0);
    fx.editor->toggleRecording();
}

// A take a host that died during it left behind comes back at the next start marked "Recovered",
// and says why; a whole take has no mark.
TEST(TakesPanel, ATakeRecoveredAtTheNextStartIsMarkedAndSaysWhy) {
    TakesFixture fx;
    fx.recordTake();
    ASSERT_EQ(fx.editor->takes().rows().size(), 1u);
    EXPECT_EQ(fx.editor->takes().rows()[0].mark, "");
    EXPECT_TRUE(fx.editor->takes().markBounds(0).isEmpty());
    // Another instance's take as its host left it when it was killed: audio, and a header that still
    // says there is none.
    const juce::File temp = fx.rec().recordingsFolder().getChildFile(kTempFolderName);
    ASSERT_TRUE(temp.createDirectory());
    const juce::File left = temp.getChildFile("take-20260101-000000.wav");
    {
        // The block ends the writer's life, which finishes the header and closes the file before
        // the layout is read.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(left.createOutputStream().release(), 48000, 2, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        juce::AudioBuffer<float> b(2, 96000);
        for (int i = 0; i < 96000; ++i)
            b.setSample(0, i, 0.25f * static_cast<float>(std::sin(0.03 * i)));
        b.copyFrom(1, 0, b, 0, 0, 96000);
        writer->writeFromAudioSampleBuffer(b, 0, 96000);
    }
    const auto layout = readWavLayout(left);
    ASSERT_TRUE(layout);
    {
        std::unique_ptr<juce::FileOutputStream> out(left.createOutputStream());
        // In a WAV file the four bytes before the samples hold the size of the data. Writing 0
        // there in place leaves the audio untouched: 96000 frames of 6 bytes, 2 s at 48000 Hz.
        out->setPosition(layout->dataOffset - 4);
        out->writeInt(0);
    }

    // The take recorded above belonged to the old instance and is not listed by the new one. The
    // recovered take is therefore the single row and gets number 1.
    fx.reopen();
    fx.tickAt(33);
    ASSERT_EQ(fx.editor->takes().rows().size(), 1u);
    const TakeRow& row = fx.editor->takes().rows()[0];
    EXPECT_EQ(row.name, "Take 1");
    EXPECT_EQ(row.duration, "0:02");
    EXPECT_EQ(row.mark, "Recovered");
    EXPECT_TRUE(row.markTip.contains("the DAW ended while this take was recording")) << row.markTip;
    EXPECT_FALSE(fx.editor->takes().markBounds(0).isEmpty());
    fx.editor->takes().onSelect(0);
    fx.tickAt(33);
    EXPECT_TRUE(fx.editor->recordStatusText().startsWith("Recovered after the DAW ended during this take"))
        << fx.editor->recordStatusText();
}

// The disk fills up during a take: while it still records the status line says writing failed; the
// take that ends there is marked "Cut short" and, selected, says where.
TEST(TakesPanel, ATakeTheDiskCutShortIsMarkedAndSaysWhere) {
    kxtest::TempDir dir; // the mount comes before any thread of the process
    kxtest::TmpfsMount mount(dir / "disk", 1 << 20);
    if (!mount.available())
        GTEST_SKIP() << mount.whyNot();
    TakesFixture fx;
    // Written before the first recording, so both takes go to the 1 MiB disk.
    kxtest::writeFile(fx.user.dataDir() / kRecordingsDirFile, (dir / "disk").string());
    fx.recordTake(4800); // a whole take first
    // Room for about half a second of the next one.
    const auto space = std::filesystem::space(dir / "disk");
    // Fills the disk except for 144000 bytes. At 6 bytes a frame (two channels of 24 bits) that is
    // room for 24000 frames, or half a second.
    kxtest::writeFile(dir / "disk" / "filler",
                      std::string(static_cast<size_t>(space.available) - 48000 * 3, 'f'));
    fx.editor->toggleRecording();
    ASSERT_TRUE(fx.rec().recording());
    std::vector<float> left(480), right(480);
    const float* ptrs[] = {left.data(), right.data()};
    // Offers up to 3 s of audio, six times what fits, and stops as soon as the recorder reports
    // the failure.
    for (int64_t done = 0; done < 48000 * 3 && !fx.rec().writeFailed(); done += 480) {
        for (int i = 0; i < 480; ++i)
            left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] =
                0.5f * static_cast<float>(std::sin(0.03 * static_cast<double>(done + i)));
        fx.rec().pushAudio(ptrs, 2, 480);
        if ((done / 480) % 10 == 9) {
            // As a capture arriving in real time: each 100 ms once the writer has taken the last.
            const juce::File file = fx.rec().currentTakeFile();
            // The file may lag by one step of 4800 frames: with 9600 frames counted, 28800 bytes
            // must be there. The wait also ends on a write failure, since a full disk would keep
            // the file from ever reaching that size.
            const int64_t due = (fx.rec().framesWritten() - 4800) * 6;
            ASSERT_TRUE(kxtest::waitFor([&] { return fx.rec().writeFailed() || file.getSize() >= due; },
                                        std::chrono::seconds(30)));
        }
    }
    // The loop can run out of audio before the writer has reported the failure, so wait for it
    // before looking at the status line.
    ASSERT_TRUE(kxtest::waitFor([&] { return fx.rec().writeFailed(); }, std::chrono::seconds(30)));
    fx.tickAt(33);
    EXPECT_EQ(fx.editor->recordStatusText(), juce::String::fromUTF8(editor::kWriteFailedStatus));
    fx.editor->toggleRecording(); // (a running host's message loop ends it by itself)
    ASSERT_FALSE(fx.rec().recording());
    fx.tickAt(33);

    ASSERT_EQ(fx.editor->takes().rows().size(), 2u);
    const TakeListEntry& cut = fx.rec().takes.back();
    // A cut take carries the second at which it was cut, 0 or later; the rows and the status line
    // take their text from this value.
    ASSERT_GE(cut.cutShortAtSeconds, 0.0);
    const TakeRow& row = fx.editor->takes().rows()[0];
    EXPECT_EQ(row.name, "Take 2");
    EXPECT_EQ(row.mark, "Cut short");
    // Worked out from the recorder's value instead of written down, because the exact point
    // depends on how much the disk took.
    const std::string at = editor::minutesSeconds(cut.cutShortAtSeconds);
    EXPECT_TRUE(row.markTip.startsWith(juce::String("Cut short at " + at))) << row.markTip;
    EXPECT_EQ(fx.editor->takes().rows()[1].mark, "") << "the whole take";
    EXPECT_TRUE(row.selected) << "the take that just ended";
    EXPECT_EQ(fx.editor->recordStatusText().toStdString(),
              "Take cut short at " + at + ": writing to the disk failed");
}

} // namespace
