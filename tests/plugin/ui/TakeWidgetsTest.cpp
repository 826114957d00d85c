// The takes panel's widgets without a screen: the list's geometry and hit test, what its mouse
// handlers report, the inline rename, the chips that fit, and an external drag that cannot start.

#include "plugin/ui/TakeWidgets.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace juce {
// JUCE's one-message dispatch of the Linux run loop (as tests/support's message loop uses it).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

using namespace kestrelux;

namespace {

// Delivers what the text editor posted to itself (Return and Escape arrive as messages).
void pump() {
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue(true); ++i) {
    }
}

using Part = TakeListPart;

juce::MouseEvent mouseAt(juce::Component& c, juce::Point<int> at, juce::Point<int> down) {
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at.toFloat(), {}, 0.0f, 0.0f,
                            0.0f, 0.0f, 0.0f, &c, &c, juce::Time(), down.toFloat(), juce::Time(), 1,
                            at != down);
}

struct ListFixture {
    juce::ScopedJuceInitialiser_GUI juce;
    TakeList list;
    std::vector<std::string> calls;

    // `n` rows newest first (ids n-1 .. 0), the list 408 x 138 as the editor lays it out at 440 px.
    explicit ListFixture(int n) {
        std::vector<TakeRow> rows;
        for (int i = n - 1; i >= 0; --i)
            rows.push_back({i, "Take " + juce::String(i + 1), "0:05"});
        list.setBounds(0, 0, 408, 138);
        list.setRows(rows);
        list.onSelect = [this](int id) { calls.push_back("select " + std::to_string(id)); };
        list.onDrag = [this](int id) { calls.push_back("drag " + std::to_string(id)); };
        list.onListen = [this](int id) { calls.push_back("listen " + std::to_string(id)); };
        list.onDelete = [this](int id) { calls.push_back("delete " + std::to_string(id)); };
        list.onMenu = [this](int id, juce::Rectangle<int> b) {
            calls.push_back("menu " + std::to_string(id) + " " + b.toString().toStdString());
        };
        list.onRename = [this](int id, juce::String t) {
            calls.push_back("rename " + std::to_string(id) + " " + t.toStdString());
        };
    }
    void press(juce::Point<int> p) { list.mouseDown(mouseAt(list, p, p)); }
    void drag(juce::Point<int> from, juce::Point<int> to) { list.mouseDrag(mouseAt(list, to, from)); }
    void release(juce::Point<int> from, juce::Point<int> to) { list.mouseUp(mouseAt(list, to, from)); }
    void click(juce::Point<int> p) {
        press(p);
        release(p, p);
    }
    void wheel(float dy) {
        juce::MouseWheelDetails w{};
        w.deltaY = dy;
        list.mouseWheelMove(mouseAt(list, {100, 50}, {100, 50}), w);
    }
};

TEST(TakeListGeometry, RowsUseTheFullWidthUpToFourAndLeaveTheGutterAtFive) {
    struct Case {
        int count;
        juce::Rectangle<int> row, listen, name, duration, status, del, menu;
    };
    const Case cases[] = {
        {4,
         {1, 1, 406, 34},
         {7, 1, 28, 34},
         {41, 1, 154, 34},
         {203, 1, 40, 34},
         {243, 1, 92, 34},
         {345, 1, 28, 34},
         {373, 1, 28, 34}},
        {5,
         {1, 1, 394, 34},
         {7, 1, 28, 34},
         {41, 1, 142, 34},
         {191, 1, 40, 34},
         {231, 1, 92, 34},
         {333, 1, 28, 34},
         {361, 1, 28, 34}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const TakeRowLayout l = takelist::rowLayout(0, 0, c.count, 408);
        EXPECT_EQ(l.row, c.row);
        EXPECT_EQ(l.listen, c.listen);
        EXPECT_EQ(l.name, c.name);
        EXPECT_EQ(l.duration, c.duration);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.del, c.del);
        EXPECT_EQ(l.menu, c.menu);
        // Row 3 sits three rows lower; row 2 scrolled by one sits where row 1 was.
        EXPECT_EQ(takelist::rowLayout(3, 0, c.count, 408).row.getY(), 103);
        EXPECT_EQ(takelist::rowLayout(2, 1, c.count, 408).row.getY(), 35);
    }
    // A row too narrow for its slices keeps them inside it, never negative.
    const TakeRowLayout tiny = takelist::rowLayout(0, 0, 2, 60);
    EXPECT_EQ(tiny.listen.getWidth(), 28);
    EXPECT_GE(tiny.name.getWidth(), 0);
    EXPECT_LE(tiny.menu.getRight(), 59);

    EXPECT_TRUE(takelist::scrollTrack(4, 408, 138).isEmpty());
    EXPECT_TRUE(takelist::scrollThumb(4, 0, 408, 138).isEmpty());
    EXPECT_EQ(takelist::scrollTrack(5, 408, 138), juce::Rectangle<int>(396, 4, 8, 130));
    EXPECT_EQ(takelist::scrollThumb(5, 0, 408, 138), juce::Rectangle<int>(396, 4, 8, 104));
    EXPECT_EQ(takelist::scrollThumb(5, 1, 408, 138), juce::Rectangle<int>(396, 30, 8, 104));
    // Many rows: the thumb never gets shorter than 18 px.
    EXPECT_EQ(takelist::scrollThumb(100, 96, 408, 138), juce::Rectangle<int>(396, 116, 8, 18));
}

TEST(TakeListGeometry, PartAtFollowsTheHitOrder) {
    struct Case {
        int count, first;
        juce::Point<int> p;
        int row;
        Part part;
    };
    const Case cases[] = {
        {5, 0, {20, 18}, 0, Part::Listen},  {5, 0, {350, 18}, 0, Part::Delete},
        {5, 0, {370, 18}, 0, Part::Menu},   {5, 0, {100, 40}, 1, Part::Name},
        {5, 0, {220, 40}, 1, Part::Body},   {5, 0, {395, 50}, 1, Part::Body},
        {5, 0, {400, 50}, -1, Part::Thumb}, {5, 0, {400, 120}, -1, Part::Track},
        {5, 0, {406, 50}, -1, Part::Track}, {5, 1, {400, 20}, -1, Part::Track},
        {5, 1, {20, 18}, 1, Part::Listen},  {5, 0, {20, 137}, -1, Part::None},
        {5, 0, {20, 0}, -1, Part::None},    {4, 0, {400, 50}, 1, Part::Menu},
        {4, 0, {405, 50}, 1, Part::Body},   {2, 0, {100, 80}, -1, Part::None},
        {4, 0, {4, 18}, 0, Part::Body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.count << " rows from " << c.first << " at " << c.p.x << "," << c.p.y);
        const auto [row, part] = takelist::partAt(c.p, c.count, c.first, 408, 138);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(static_cast<int>(part), static_cast<int>(c.part));
    }
}

TEST(TakeListMouse, AFourPixelMoveDragsAndItsReleaseSelectsNothing) {
    ListFixture fx(3);
    // 3 px away: still a click.
    fx.press({100, 18});
    fx.drag({100, 18}, {103, 18});
    EXPECT_TRUE(fx.calls.empty());
    fx.release({100, 18}, {100, 18});
    EXPECT_EQ(fx.calls, std::vector<std::string>{"select 2"});
    fx.calls.clear();
    // 4 px: a drag, reported once, and the release selects nothing.
    fx.press({100, 18});
    fx.drag({100, 18}, {104, 18});
    fx.drag({100, 18}, {140, 60});
    fx.release({100, 18}, {100, 18});
    EXPECT_EQ(fx.calls, std::vector<std::string>{"drag 2"});
    fx.calls.clear();
    // A press on a button never drags.
    fx.press({20, 18});
    fx.drag({20, 18}, {60, 18});
    EXPECT_TRUE(fx.calls.empty());
}

TEST(TakeListMouse, AReleaseElsewhereDoesNothingAndEachButtonReportsItsRow) {
    ListFixture fx(3);
    fx.press({100, 18});
    fx.release({100, 18}, {100, 52}); // another row
    fx.press({100, 18});
    fx.release({100, 18}, {20, 18}); // the same row's listen button
    fx.press({20, 52});
    fx.release({20, 52}, {20, 18});
    EXPECT_TRUE(fx.calls.empty());

    fx.click({20, 52});
    fx.click({350, 86});
    fx.click({380, 18});
    fx.click({230, 52});
    const std::vector<std::string> expected = {"listen 1", "delete 0", "menu 2 373 1 28 34", "select 1"};
    EXPECT_EQ(fx.calls, expected);
}

TEST(TakeListMouse, WheelTrackAndThumbScroll) {
    ListFixture fx(8);
    EXPECT_EQ(fx.list.firstVisibleRow(), 0);
    fx.wheel(-1.0f);
    EXPECT_EQ(fx.list.firstVisibleRow(), 1);
    fx.wheel(0.0f); // exactly 0 scrolls up
    EXPECT_EQ(fx.list.firstVisibleRow(), 0);
    fx.wheel(0.5f);
    EXPECT_EQ(fx.list.firstVisibleRow(), 0) << "never above the first row";

    // The track below the thumb jumps four rows, clamped to the last four; above it, four back.
    ASSERT_EQ(fx.list.scrollThumbBounds(), juce::Rectangle<int>(396, 4, 8, 65));
    fx.click({400, 100});
    EXPECT_EQ(fx.list.firstVisibleRow(), 4);
    for (int i = 0; i < 3; ++i)
        fx.wheel(-1.0f);
    EXPECT_EQ(fx.list.firstVisibleRow(), 4) << "never below count - 4";
    fx.click({400, 20});
    EXPECT_EQ(fx.list.firstVisibleRow(), 0);
    EXPECT_TRUE(fx.calls.empty());

    // The thumb dragged to the bottom shows the last four rows; dragged back to the top, the first.
    fx.press({400, 10});
    fx.drag({400, 10}, {400, 300});
    EXPECT_EQ(fx.list.firstVisibleRow(), 4);
    fx.drag({400, 10}, {400, 40});
    EXPECT_EQ(fx.list.firstVisibleRow(), 2) << "(40 - 6 - 4) * 4 / 65 rounds to 2";
    fx.drag({400, 10}, {400, -50});
    EXPECT_EQ(fx.list.firstVisibleRow(), 0);
    fx.release({400, 10}, {400, -50});
    EXPECT_TRUE(fx.calls.empty());

    // Four rows: no scrollbar, the wheel does nothing.
    ListFixture four(4);
    four.wheel(-1.0f);
    EXPECT_EQ(four.list.firstVisibleRow(), 0);
}

TEST(TakeListMouse, TheSelectedRowIsBroughtIntoViewOnlyWhenTheSelectionChanges) {
    ListFixture fx(8);
    auto rows = fx.list.rows();
    rows[6].selected = true; // id 1, below the first four
    fx.list.setRows(rows);
    EXPECT_EQ(fx.list.firstVisibleRow(), 3);
    fx.list.scrollTo(0);
    fx.list.setRows(rows); // same selection: the list stays where the user put it
    EXPECT_EQ(fx.list.firstVisibleRow(), 0);
    rows.pop_back();
    rows.pop_back();
    rows.pop_back();
    fx.list.scrollTo(4);
    fx.list.setRows(rows); // five rows left: clamped
    EXPECT_EQ(fx.list.firstVisibleRow(), 1);
}

TEST(TakeListRename, ScrolledAwayCancelsEscapeCancelsReturnCommits) {
    ListFixture fx(8);
    // Double click on a name opens the rename with the row's name selected.
    fx.list.mouseDoubleClick(mouseAt(fx.list, {100, 52}, {100, 52}));
    EXPECT_EQ(fx.list.renamingRowId(), 6);
    EXPECT_TRUE(fx.list.renameField().isVisible());
    EXPECT_EQ(fx.list.renameField().getText(), "Take 7");
    EXPECT_EQ(fx.list.renameField().getBounds(), juce::Rectangle<int>(39, 39, 146, 26));
    // Scrolling it out of view cancels without a callback.
    fx.list.scrollTo(4);
    EXPECT_EQ(fx.list.renamingRowId(), -1);
    EXPECT_FALSE(fx.list.renameField().isVisible());
    // Escape cancels.
    fx.list.beginRename(6); // scrolls it back into view
    EXPECT_EQ(fx.list.firstVisibleRow(), 1);
    fx.list.renameField().setText("Kick");
    fx.list.renameField().keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    pump();
    EXPECT_EQ(fx.list.renamingRowId(), -1);
    EXPECT_FALSE(fx.list.renameField().isVisible());
    // Return commits once.
    fx.list.beginRename(6);
    fx.list.renameField().setText("Kick");
    fx.list.renameField().keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    pump();
    fx.list.commitRename(true); // nothing open any more
    EXPECT_EQ(fx.calls, std::vector<std::string>{"rename 6 Kick"});
    // While a rename is open a press on a row does not start a drag.
    fx.list.beginRename(5);
    fx.press({100, 52});
    fx.drag({100, 52}, {100, 80});
    EXPECT_EQ(fx.calls.size(), 1u);
    // Unknown ids do nothing.
    fx.list.commitRename(false);
    fx.list.beginRename(42);
    EXPECT_EQ(fx.list.renamingRowId(), -1);
}

TEST(TakeListTooltip, FollowsTheHoveredPart) {
    ListFixture fx(3);
    auto rows = fx.list.rows();
    rows[0].draggedOut = true;
    rows[1].saved = true;
    rows[2].playing = true;
    fx.list.setRows(rows);
    const auto tipAt = [&](juce::Point<int> p) {
        fx.list.mouseMove(mouseAt(fx.list, p, p));
        return fx.list.getTooltip().toStdString();
    };
    EXPECT_EQ(tipAt({220, 18}), "Dragged out. Kept in the Recordings folder, never deleted for you.");
    EXPECT_EQ(tipAt({220, 52}), "Saved a copy. Kept in the Recordings folder, never deleted for you.");
    EXPECT_EQ(tipAt({220, 86}), "Drag into your DAW");
    EXPECT_EQ(tipAt({20, 86}), "Stop");
    EXPECT_EQ(tipAt({20, 52}), "Listen to this take");
    EXPECT_EQ(tipAt({100, 52}), "Drag into your DAW. Double-click to rename.");
    EXPECT_EQ(tipAt({350, 52}), "Delete this take");
    fx.list.mouseExit(mouseAt(fx.list, {0, 0}, {0, 0}));
    EXPECT_EQ(fx.list.getTooltip().toStdString(), "");
}

TEST(TakeInfoChips, ANarrowRowDropsTheKeyBeforeTheTempo) {
    juce::ScopedJuceInitialiser_GUI juce;
    TakeInfoChips chips;
    plugin::TakeAnalysisInfo info;
    info.analysed = info.tempoShown = info.keyShown = true;
    info.tempo = 124;
    info.keyName = "Am";
    info.relativeKeyName = "C";
    chips.setInfo(info, true);
    ASSERT_EQ(chips.chips().size(), 2u);
    const float both = chips.chips()[0].width + 8 + chips.chips()[1].width;
    EXPECT_EQ(chips.fittingChips(both).size(), 2u);
    ASSERT_EQ(chips.fittingChips(both - 1).size(), 1u);
    EXPECT_EQ(chips.fittingChips(both - 1)[0].text, "124");
    EXPECT_EQ(chips.fittingChips(chips.chips()[0].width - 1).size(), 0u);
    EXPECT_TRUE(chips.getTooltip().contains("Tempo detected from this take."));
    EXPECT_TRUE(chips.getTooltip().contains("Am / C: the key"));
    // A title takes at most 60 % of the width; the chips start 12 px after it.
    chips.title = "A very long take name that would fill the whole row by itself";
    EXPECT_EQ(chips.fittingChips(200.0f).size(), 0u);
    // Key hidden by the setting; analysed without a clear key reads "Key unclear" when shown.
    chips.title = {};
    chips.setInfo(info, false);
    EXPECT_EQ(chips.chips().size(), 1u);
    info.keyShown = false;
    chips.setInfo(info, true);
    ASSERT_EQ(chips.chips().size(), 2u);
    EXPECT_EQ(chips.chips()[1].text, "Key unclear");
    EXPECT_TRUE(chips.chips()[1].muted);
    EXPECT_TRUE(chips.getTooltip().contains("No clear key in this take."));
}

TEST(DragFileOut, WithoutAContainerReturnsFalseAndNeverCallsOnDone) {
    juce::ScopedJuceInitialiser_GUI juce;
    kxtest::TempDir dir;
    const juce::File file(juce::String((dir.path() / "take.wav").string()));
    ASSERT_TRUE(file.replaceWithText("RIFF"));
    juce::Component source;
    int done = 0;
    EXPECT_FALSE(dragFileOut(source, file, [&](bool) { ++done; }));
    EXPECT_EQ(done, 0);
}

TEST(DragOutChip, ShortensItsTextWhenTheDetailLeavesNoRoom) {
    juce::ScopedJuceInitialiser_GUI juce;
    DragOutChip chip;
    chip.detailText = [] { return juce::String::fromUTF8("WAV \xc2\xb7 0:12"); };
    chip.setSize(408, 32);
    EXPECT_EQ(chip.middleText(), "into your DAW or a folder");
    chip.setSize(240, 32);
    EXPECT_EQ(chip.middleText(), "into your DAW");
    // Drag events reach the callback with the chip as the source.
    juce::Component* source = nullptr;
    chip.onDrag = [&](juce::Component& c) { source = &c; };
    chip.mouseDrag(mouseAt(chip, {20, 10}, {10, 10}));
    EXPECT_EQ(source, &chip);
}

TEST(WaveDragArea, DragsOnlyWhenATakeCanBeDraggedAndScrollsByTheWheel) {
    juce::ScopedJuceInitialiser_GUI juce;
    WaveDragArea area;
    area.setSize(408, 108);
    int drags = 0;
    bool can = false;
    float scrolled = 0;
    area.onDrag = [&](juce::Component&) { ++drags; };
    area.canDrag = [&] { return can; };
    area.onScroll = [&](float d) { scrolled = d; };
    area.mouseDrag(mouseAt(area, {20, 10}, {10, 10}));
    EXPECT_EQ(drags, 0);
    can = true;
    area.mouseDrag(mouseAt(area, {20, 10}, {10, 10}));
    EXPECT_EQ(drags, 1);
    juce::MouseWheelDetails w{};
    w.deltaY = 0.5f;
    area.mouseWheelMove(mouseAt(area, {20, 10}, {20, 10}), w);
    EXPECT_FLOAT_EQ(scrolled, 110.0f);
    w.deltaX = -0.25f;
    area.mouseWheelMove(mouseAt(area, {20, 10}, {20, 10}), w);
    EXPECT_FLOAT_EQ(scrolled, -55.0f);
}

} // namespace
