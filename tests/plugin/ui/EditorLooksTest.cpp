// The plug-in editor's look-and-feels and small widgets as they appear on a screen (snapshots in
// build/screenshots/, checked with pixel probes), and what their clicks report.

#include "plugin/ui/EditorLooks.h"

#include "tests/support/JuceTestSupport.h"

#include <gtest/gtest.h>

using namespace kestrelux;

namespace {

constexpr uint32_t kAccent = 0xff0a84ff;
constexpr uint32_t kRed = 0xfff44336;

// The tests drive real windows: a component is shown, the message loop is pumped until its pixels
// or a callback prove that the event arrived, and only then are the values checked. Painting
// happens in that loop, so a probe made straight after a change would still see the old picture.
class EditorLooksTest : public kxtest::ScreenTest<> {
protected:
    // Takes one grab and counts matches over the component's whole area. Anti-aliasing blurs edges
    // and text, so callers compare with a lower or upper bound, and widen the tolerance for small
    // round shapes.
    int count(juce::Component& c, uint32_t argb, int tolerance = 8) {
        const auto img = grabOf(c);
        return img.countNear(0, 0, img.width(), img.height(), argb, tolerance);
    }
    // Grabs afresh on each poll, so it sees paints that happen while it waits. Use it first after
    // showing a component; `count` alone samples once and doesn't wait.
    bool waitFor(juce::Component& c, uint32_t argb, int n, int tolerance = 8) {
        return loop->pumpUntil([&] { return count(c, argb, tolerance) >= n; });
    }
    kxtest::IsolatedUser user;
};

// A canvas for drawing functions that aren't components. `draw` runs at each paint, so whatever it
// captures by reference has to outlive the board.
struct Board : juce::Component {
    std::function<void(juce::Graphics&)> draw;
    void paint(juce::Graphics& g) override {
        g.fillAll(juce::Colour(0xff1e1e1e));
        if (draw)
            draw(g);
    }
};

} // namespace

TEST_F(EditorLooksTest, ModeChooserCardsAndLink) {
    ModeChooser chooser;
    chooser.dawName = "Reaper";
    // Cards are numbered from 0 at the top, so 1 is the lower one, which the click at y = 300
    // reports.
    chooser.preselected = 1;
    std::vector<int> chosen;
    int guides = 0;
    chooser.onChoose = [&](int m) { chosen.push_back(m); };
    chooser.onGuide = [&] { ++guides; };
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, chooser, 20, 20, 440, 430));
    ASSERT_TRUE(waitFor(chooser, 0xff16263a, 20000)); // the preselected (live) card
    EXPECT_GT(count(chooser, 0xff262626), 20000);     // the other card
    display->grab(20, 20, 440, 430).savePng("vst-mode-chooser");
    kxtest::clickComponent(*loop, *display, chooser, {200, 100}, [&] { return chosen.size() == 1; });
    // No condition to wait for, since nothing should happen. A stray report would lengthen
    // `chosen`, which is compared whole below.
    kxtest::clickComponent(*loop, *display, chooser, {200, 216}); // between the cards: nothing
    kxtest::clickComponent(*loop, *display, chooser, {200, 300}, [&] { return chosen.size() == 2; });
    kxtest::clickComponent(*loop, *display, chooser, {60, 400}, [&] { return guides == 1; });
    EXPECT_EQ(chosen, (std::vector<int>{0, 1}));
    EXPECT_EQ(guides, 1);
    // This one-argument overload returns the card's index or -1, unlike JUCE's `hitTest(int,
    // int)`, which answers yes or no. In the 440 px width, x = 424 lies 16 px from the right,
    // mirroring the x = 16 that still hits on the left.
    EXPECT_EQ(chooser.hitTest({16.0f, 62.0f}), 0);
    EXPECT_EQ(chooser.hitTest({424.0f, 100.0f}), -1); // right edge excluded
    EXPECT_EQ(chooser.hitTest({100.0f, 371.0f}), 1);
    EXPECT_EQ(chooser.hitTest({100.0f, 212.0f}), -1);
}

TEST_F(EditorLooksTest, NoticeButtonsCloseBoxAndTooltips) {
    PluginNotice notice;
    notice.message = "Another instance is capturing in Bitwig";
    notice.actionLabel = "Use capture here";
    notice.closable = true;
    notice.tooltipWhenEnabled = "Take over";
    notice.tooltipWhenDisabled = "Not now";
    int actions = 0, closes = 0;
    notice.onAction = [&] { ++actions; };
    notice.onClose = [&] { ++closes; };
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, notice, 20, 20, 480, 34));
    ASSERT_TRUE(waitFor(notice, kAccent, 300)); // the action button
    display->grab(20, 20, 480, 34).savePng("vst-notice");
    // In a 480 x 34 notice the 22 px box is centred vertically, (34 - 22) / 2 = 6, and ends at 452
    // + 22 = 474, 6 px from the right edge. The action button ends 4 px before it, at 448.
    EXPECT_EQ(notice.closeBounds, juce::Rectangle<int>(452, 6, 22, 22));
    EXPECT_EQ(notice.actionBounds.getRight(), 448);
    EXPECT_EQ(notice.messageBounds.getRight(), notice.actionBounds.getX() - 10);
    kxtest::clickComponent(*loop, *display, notice, notice.closeBounds.getCentre(),
                           [&] { return closes == 1; });
    // The close click must not reach the action as well.
    EXPECT_EQ(actions, 0);
    kxtest::clickComponent(*loop, *display, notice, notice.actionBounds.getCentre(),
                           [&] { return actions == 1; });
    EXPECT_EQ(notice.getTooltip(), "Take over");

    // Disabled: the button is dimmed, a click does nothing and the other tooltip shows.
    notice.actionEnabled = false;
    notice.repaint();
    // Looks only inside the button, so accent pixels elsewhere in the notice can't count, and with
    // a tolerance of 4 so that the dimmed shade isn't taken for the full one.
    const auto buttonAccent = [&] {
        const auto img = grabOf(notice);
        const auto b = notice.actionBounds;
        return img.countNear(b.getX(), b.getY(), b.getWidth(), b.getHeight(), kAccent, 4);
    };
    ASSERT_TRUE(loop->pumpUntil([&] { return buttonAccent() == 0; }));
    // Sent only once the dimmed button is on screen. `actions` keeps the 1 from the earlier click.
    kxtest::clickComponent(*loop, *display, notice, notice.actionBounds.getCentre());
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(notice.getTooltip(), "Not now");
    display->grab(20, 20, 480, 34).savePng("vst-notice-disabled");

    // Without a button or close box the message reaches 6 px before the right edge.
    notice.actionLabel = {};
    notice.closable = false;
    // The notice keeps its size here, so no resize lays it out again; the call recomputes the
    // bounds from the new label and `closable`. The message then ends at 480 - 6 = 474.
    notice.layoutParts();
    EXPECT_EQ(notice.messageBounds.getRight(), 474);
    EXPECT_TRUE(notice.actionBounds.isEmpty());
}

TEST_F(EditorLooksTest, RecordButtonDisclosureSwitchesTabsLampsAndTooltips) {
    struct Panel : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff1e1e1e)); }
    } panel;
    bool recording = false, takes = false;
    RecordButton record;
    // The button asks these callbacks for its state, so flipping a local changes `label()` at
    // once, while the pixels follow only after a repaint.
    record.isRecording = [&] { return recording; };
    record.hasTakes = [&] { return takes; };
    DisclosureButton moreOpen("More settings"), moreClosed("More settings");
    moreOpen.expanded = true;
    // The looks are declared before the buttons and so destroyed after them, even when a failed
    // ASSERT leaves the test before the looks are detached at its end.
    SwitchLnf switchLnf;
    RowSwitchLnf rowLnf;
    SegmentLnf segmentLnf;
    juce::ToggleButton on("Mono"), off("DC filter"), row("Native rate");
    on.setToggleState(true, juce::dontSendNotification);
    on.setLookAndFeel(&switchLnf);
    off.setLookAndFeel(&switchLnf);
    row.setLookAndFeel(&rowLnf);
    row.getProperties().set("hint", "Record takes at the capture rate");
    row.setToggleState(true, juce::dontSendNotification);
    juce::TextButton tabOn("Record"), tabOff("Live");
    tabOn.setLookAndFeel(&segmentLnf);
    tabOff.setLookAndFeel(&segmentLnf);
    tabOn.setToggleState(true, juce::dontSendNotification);
    tabOn.getProperties().set("sub", "Clips to drag");
    tabOn.getProperties().set("icon", "record");
    // `juce::var` has no unsigned constructor and 0xffe0655c doesn't fit a signed 32-bit int, so
    // the colour is widened to keep its value.
    tabOn.getProperties().set("iconColour", static_cast<juce::int64>(0xffe0655c));
    Board lamps;
    lamps.draw = [](juce::Graphics& g) {
        drawStatusDot(g, {20.0f, 20.0f}, juce::Colour(0xff32d74b), true);
        drawStatusDot(g, {50.0f, 20.0f}, juce::Colour(0xff32d74b), false);
        drawModeIcon(g, "record", {80.0f, 9.0f, 22.0f, 22.0f}, juce::Colour(0xffe0655c), 1.7f);
        drawModeIcon(g, "live", {120.0f, 9.0f, 22.0f, 22.0f}, juce::Colour(kAccent), 1.7f);
    };
    TooltipLookAndFeel tipLnf;
    Board tip;
    // Calls the look's drawing method directly, so no tooltip window or hovering is needed. The
    // outline is given the accent colour, which is what the count on `tip` looks for.
    tip.draw = [&](juce::Graphics& g) {
        tipLnf.setColour(juce::TooltipWindow::backgroundColourId, juce::Colour(0xff2a2a2a));
        tipLnf.setColour(juce::TooltipWindow::outlineColourId, juce::Colour(0xff0a84ff));
        tipLnf.setColour(juce::TooltipWindow::textColourId, juce::Colour(0xffe0e0e0));
        tipLnf.drawTooltip(g, "Choose what Kestrelux captures", 260, 28);
    };
    int y = 10;
    // Stacks the widgets with 10 px gaps: the first sits at y = 10 and is 36 high, so the second
    // starts at 56. After the last one `y` is 474, bottom margin included, and serves as the
    // panel's height; place them all before showing it.
    const auto place = [&](juce::Component& c, int w, int h) {
        panel.addAndMakeVisible(c);
        c.setBounds(10, y, w, h);
        y += h + 10;
    };
    place(record, 160, 36);
    place(moreClosed, 300, 36);
    place(moreOpen, 300, 36);
    place(on, 200, 28);
    place(off, 200, 28);
    place(row, 300, 44);
    place(tabOn, 220, 52);
    place(tabOff, 220, 36);
    place(lamps, 160, 40);
    place(tip, 260, 28);
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, panel, 20, 20, 340, y));
    ASSERT_TRUE(waitFor(on, 0xff2f80ed, 200));
    display->grab(20, 20, 340, y).savePng("vst-widgets");

    EXPECT_GT(count(on, 0xff2f80ed), 200);  // the switch's track while on
    EXPECT_GT(count(off, 0xff3a3a3a), 200); // ... and off
    EXPECT_GT(count(row, 0xff2f80ed), 150); // the settings-row switch
    EXPECT_GT(count(tabOn, 0xff333333), 3000);
    EXPECT_LT(count(tabOff, 0xff333333), 50);
    EXPECT_GT(count(tip, kAccent), 200); // the tooltip's outline
    // The dot is only a few pixels wide and mostly blended edge, hence the wide tolerance and the
    // low bound.
    EXPECT_GT(count(lamps, 0xff32d74b, 60), 5);
    // The record button: a red dot and grey outline before recording, "Record" then "New take".
    EXPECT_EQ(record.label(), "Record");
    takes = true;
    EXPECT_EQ(record.label(), "New take");
    record.repaint();
    // Only the text changes here, with no colour to poll for, so the loop runs for a fixed time.
    loop->pumpFor(std::chrono::milliseconds(100));
    display->grab(20, 20, 340, 60).savePng("vst-record-new-take");
    // The idle dot's red is the baseline: the recording check wants over 100 pixels more, which
    // the dot alone wouldn't give.
    const int redIdle = count(record, kRed, 10);
    EXPECT_GT(redIdle, 20);
    recording = true;
    // `takes` is still true, so this also shows that recording wins over "New take".
    EXPECT_EQ(record.label(), "Stop");
    record.repaint();
    // Recording: the outline turns red too.
    ASSERT_TRUE(loop->pumpUntil([&] { return count(record, kRed, 10) > redIdle + 100; }));
    display->grab(20, 20, 340, y).savePng("vst-widgets-recording");
    // The open disclosure button keeps its bottom corners square: its lower-left pixel is filled.
    const auto openImg = grabOf(moreOpen), closedImg = grabOf(moreClosed);
    EXPECT_TRUE(kxtest::colourNear(openImg.pixel(1, openImg.height() - 2), 0xff2c2c2e, 30));
    // The panel's 0x1e1e1e and the fill's 0x2c2c2e differ by 14 to 16 per channel, so a tolerance
    // of 6 keeps them apart.
    EXPECT_FALSE(kxtest::colourNear(closedImg.pixel(1, closedImg.height() - 2), 0xff2c2c2e, 6));
    for (auto* b : {&on, &off, &row})
        b->setLookAndFeel(nullptr);
    tabOn.setLookAndFeel(nullptr);
    tabOff.setLookAndFeel(nullptr);
}

TEST_F(EditorLooksTest, PopupMenusInTheMenuLook) {
    MenuLnf lnf;
    EXPECT_EQ(lnf.getPopupMenuFont().getHeight(), 14.5f);
    struct Anchor : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff1e1e1e)); }
    } anchor;
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, anchor, 20, 20, 200, 30));
    juce::PopupMenu menu;
    menu.setLookAndFeel(&lnf);
    menu.addSectionHeader("Take 3");
    menu.addItem(1, "Rename");
    menu.addItem(2, "Show in folder");
    menu.addSeparator();
    menu.addItem(3, "Delete");
    // -1 means that the callback hasn't run; JUCE reports 0 for a menu dismissed without a choice.
    int chosen = -1;
    // A JUCE menu stays open only while its program is in the foreground, and with no window manager
    // the X focus follows the pointer: put the pointer on the anchor and wait for the focus.
    display->moveMouse(120, 35);
    anchor.toFront(true);
    ASSERT_TRUE(loop->pumpUntil([] { return juce::Process::isForegroundProcess(); }));
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&anchor),
                       [&](int result) { chosen = result; });
    // The menu's window shows below the anchor in the menu colours.
    const auto menuArea = [&] { return display->grab(20, 50, 260, 160); };
    const bool shown = loop->pumpUntil([&] {
        const auto img = menuArea();
        return img.countNear(0, 0, img.width(), img.height(), 0xff2a2a2a) > 3000;
    });
    // The picture is saved before the ASSERT, which would leave the test without it.
    if (!shown) {
        display->grab(0, 0, 320, 240).savePng("vst-menu-missing");
    }
    ASSERT_TRUE(shown);
    // Header text in 0xff9a9a9a, items in 0xffe8e8e8 (anti-aliased, so near).
    {
        const auto img = menuArea();
        EXPECT_GT(img.countNear(0, 0, img.width(), img.height(), 0xffe8e8e8, 40), 30);
        EXPECT_GT(img.countNear(0, 0, img.width(), img.height(), 0xff9a9a9a, 30), 10);
    }
    // The pointer stays off the items, so no highlight is painted; these colours are read from the
    // look instead.
    EXPECT_EQ(lnf.findColour(juce::PopupMenu::highlightedBackgroundColourId), juce::Colour(0xff3d7fd6));
    EXPECT_EQ(lnf.findColour(juce::PopupMenu::highlightedTextColourId), juce::Colour(0xffffffff));
    display->grab(0, 0, 320, 240).savePng("vst-menu");
    juce::PopupMenu::dismissAllActiveMenus();
    // The dismissal is reported through the message loop, and the callback writes to a local by
    // reference, so it has to run before the test returns.
    loop->pumpUntil([&] { return chosen != -1; });
    menu.setLookAndFeel(nullptr);
}
