/*
 * Draws and drives the take list, and below it the drag-out chip, the draggable wave area, the
 * tempo and key chips and the hand-over of a file to a system drag. The functions in takelist turn
 * sizes and a scroll position into rectangles, and painting, hit testing, tooltips and the rename
 * editor all use them, so a change of layout there reaches them together. The list remembers the
 * row and part pressed in mouseDown, lets mouseDrag and mouseUp act on it, and reports the take's
 * id through callbacks without changing its rows. New rows arrive through setRows, after which
 * applyRows brings scroll position, hover and rename back in line.
 */
#include "plugin/ui/TakeWidgets.h"

#include "base/words/Words.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kestrelux {

namespace {

const juce::Colour kListBackground{0xff242426};
const juce::Colour kAccent{0xff0a84ff};
const juce::Colour kListBorder{0xff3a3a3a};
const juce::Colour kSecondary{0xff9a9a9e};
const juce::Colour kKept{0xff4caf50};
const juce::Colour kButtonHover{0xff3a3a3e};
const juce::Colour kIdleIcon{0xffb4b4b8};
const juce::Colour kSeparator{0xff343437};
const juce::Colour kDeleteHot{0xffff7a70};
const juce::Colour kPrimary{0xffe0e0e0};
const juce::Colour kSelectedRow{0xff313134};
const juce::Colour kHoveredRow{0xff2b2b2e};
const juce::Colour kUnkeptRing{0xff8a8a8e};
const juce::Colour kTrack{0xff2e2e31};
const juce::Colour kThumb{0xff6e6e73};
const juce::Colour kThumbHot{0xffa3a3a8};
const juce::Colour kMark{0xffff9800};
constexpr float kMarkFontHeight = 11.5f;
// The name keeps at least this much room; below it the mark shrinks to a "!" badge.
constexpr int kNameRoomBesideMark = 64;

// The dragging hand goes with the two parts from which mouseDrag can start a drag, and the
// pointing hand with those that act as buttons. Thumb, track and empty space keep the normal
// cursor.
juce::MouseCursor cursorFor(TakeListPart part) {
    switch (part) {
    case TakeListPart::Body:
    case TakeListPart::Name:
        return juce::MouseCursor::DraggingHandCursor;
    case TakeListPart::Listen:
    case TakeListPart::Delete:
    case TakeListPart::Menu:
        return juce::MouseCursor::PointingHandCursor;
    default:
        return juce::MouseCursor::NormalCursor;
    }
}

// The square has a fixed size of 24 px, so it is narrower than the 28 px column that reacts to the
// mouse.
void hoverSquare(juce::Graphics& g, juce::Rectangle<int> button) {
    g.setColour(kButtonHover);
    g.fillRoundedRectangle(button.toFloat().withSizeKeepingCentre(24.0f, 24.0f), 5.0f);
}

} // namespace

// ---- Geometry ---------------------------------------------------------------------------------------

namespace takelist {

// Cuts the fixed columns from both ends and leaves the rest to the name. With a width of 400 and
// no scroll bar the row is 398 wide and the inner area runs from 7 to 393: listen takes 7 to 35,
// menu and delete take 337 to 393, status 235 to 327, duration 195 to 235, and the name gets 41 to
// 187. In a narrow list the cuts made last come up short first, so the name is the first to reach
// zero width.
TakeRowLayout rowLayout(int index, int firstVisible, int count, int width) {
    TakeRowLayout l;
    // The 2 is the border of one pixel on each side. The gutter is taken off just when the scroll
    // bar shows, so the row width depends on count as well as on width.
    const int w = std::max(width - 2 - (count > kVisibleRows ? kGutter : 0), 0);
    // The position counts from firstVisible, so a row scrolled off the top gets a negative y. The
    // index isn't checked here.
    l.row = {1, (index - firstVisible) * kRowHeight + 1, w, kRowHeight};
    juce::Rectangle<int> area(l.row.getX() + 6, l.row.getY(), std::max(w - 12, 0), kRowHeight);
    l.listen = area.removeFromLeft(28);
    area.removeFromLeft(6);
    l.menu = area.removeFromRight(28);
    l.del = area.removeFromRight(28);
    area.removeFromRight(10);
    l.status = area.removeFromRight(92);
    l.duration = area.removeFromRight(40);
    area.removeFromRight(8);
    l.name = area;
    return l;
}

juce::Rectangle<int> scrollTrack(int count, int width, int height) {
    if (count <= kVisibleRows)
        return {};
    return {width - 12, 4, 8, std::max(height - 8, 0)};
}

// The thumb's height is the visible share of the rows, at least 18 px, and its remaining travel is
// spread over the possible scroll positions. With a height of 108 the inner height is 100; if
// twice as many rows exist as fit, the thumb is 50 high, and at the last position its top is 4 +
// 50 = 54, which ends it at 104, 4 px above the bottom. The early return also keeps the division
// by count - kVisibleRows from being one by zero.
juce::Rectangle<int> scrollThumb(int count, int firstVisible, int width, int height) {
    if (count <= kVisibleRows)
        return {};
    const int inner = std::max(height - 8, 0);
    const int th = std::max(inner * kVisibleRows / count, 18);
    const int top = 4 + (inner - th) * firstVisible / (count - kVisibleRows);
    return {width - 12, top, 8, th};
}

// Answers with row -1 for everything outside a row. The scroll bar is tested first, and the whole
// 12 px strip at the right belongs to it from top to bottom, so a point there never reaches a row.
std::pair<int, TakeListPart> partAt(juce::Point<int> p, int count, int firstVisible, int width, int height) {
    if (count > kVisibleRows && p.x >= width - 12) {
        const auto thumb = scrollThumb(count, firstVisible, width, height);
        // The thumb is drawn 8 px wide but can be grabbed over 10 px, up to width - 2. The rest of
        // the strip counts as track.
        if (p.x < width - 2 && p.y >= thumb.getY() && p.y < thumb.getBottom())
            return {-1, TakeListPart::Thumb};
        return {-1, TakeListPart::Track};
    }
    // Integer division rounds toward zero, so without this check a point on the top border (y = 0)
    // would count as part of the first row.
    if (p.y >= 1) {
        const int row = firstVisible + (p.y - 1) / kRowHeight;
        // The first test covers the empty space under a short list, and the second the space under
        // the last visible row when more rows follow.
        if (row < count && row < firstVisible + kVisibleRows) {
            const TakeRowLayout l = rowLayout(row, firstVisible, count, width);
            if (l.listen.contains(p))
                return {row, TakeListPart::Listen};
            if (l.del.contains(p))
                return {row, TakeListPart::Delete};
            if (l.menu.contains(p))
                return {row, TakeListPart::Menu};
            if (l.name.contains(p))
                return {row, TakeListPart::Name};
            // Whatever no other column claims is body: the gaps, the duration and the status.
            // Dragging and selecting therefore work there too.
            return {row, TakeListPart::Body};
        }
    }
    return {-1, TakeListPart::None};
}

} // namespace takelist

// ---- TakeList -----------------------------------------------------------------------------------------

TakeList::TakeList() {
    renameEditor.setFont(juce::Font(13.5f));
    renameEditor.setIndents(6, 4);
    renameEditor.setInputRestrictions(80);
    renameEditor.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff1a1a1c));
    renameEditor.setColour(juce::TextEditor::textColourId, kPrimary);
    renameEditor.setColour(juce::TextEditor::outlineColourId, kAccent);
    renameEditor.setColour(juce::TextEditor::focusedOutlineColourId, kAccent);
    renameEditor.onReturnKey = [this] { commitRename(true); };
    // Return and loss of focus can both come from one rename, as hiding the editor may take its
    // focus. commitRename clears renamingId first, so the second call does nothing.
    renameEditor.onFocusLost = [this] { commitRename(true); };
    // cancelRename drops the id before it hides the editor, so a focus loss that follows has no
    // rename left to commit.
    renameEditor.onEscapeKey = [this] {
        cancelRename();
        repaint();
    };
    // Added without being made visible; beginRename shows it once it has been placed over a row.
    addChildComponent(renameEditor);
}

TakeList::~TakeList() {
    // No rename is reported while the list goes away.
    renameEditor.onFocusLost = nullptr;
    renameEditor.onReturnKey = nullptr;
}

TakeRowLayout TakeList::rowLayout(int index) const {
    return takelist::rowLayout(index, firstVisible, count(), getWidth());
}
// The mark sits at the right end of the name's rectangle, and an empty result means there is none.
// In a name area of 146 px, a mark text 60 px wide needs 72 and leaves 74, so it is shown in full;
// one 80 px wide needs 92 and would leave 54, so the width falls to 16. paint recognises the badge
// by that width.
juce::Rectangle<int> TakeList::markBounds(int index) const {
    if (index < 0 || index >= count() || rows_[static_cast<size_t>(index)].mark.isEmpty())
        return {};
    const juce::Rectangle<int> name = rowLayout(index).name;
    const int text =
        juce::Font(kMarkFontHeight, juce::Font::bold).getStringWidth(rows_[static_cast<size_t>(index)].mark);
    const int width = name.getWidth() - (text + 12) >= kNameRoomBesideMark ? text + 12 : 16;
    return name.withLeft(name.getRight() - width).withSizeKeepingCentre(width, 18);
}
std::pair<int, TakeListPart> TakeList::partAt(juce::Point<int> p) const {
    return takelist::partAt(p, count(), firstVisible, getWidth(), getHeight());
}
juce::Rectangle<int> TakeList::scrollTrackBounds() const {
    return takelist::scrollTrack(count(), getWidth(), getHeight());
}
juce::Rectangle<int> TakeList::scrollThumbBounds() const {
    return takelist::scrollThumb(count(), firstVisible, getWidth(), getHeight());
}

void TakeList::setRows(std::vector<TakeRow> rows) {
    rows_ = std::move(rows);
    applyRows();
}

// Runs after each change of rows, size or scroll position. The order matters: firstVisible has to
// be final before the rename editor is placed by it.
void TakeList::applyRows() {
    for (int i = 0; i < count(); ++i) {
        const TakeRow& r = rows_[static_cast<size_t>(i)];
        // Scrolls to the selected take just when the selection moved to another id. Without this
        // test, scrolling away from the selected row would jump back, since scrollTo comes through
        // here as well.
        if (r.selected && r.id != lastSelectedId) {
            lastSelectedId = r.id;
            // Scrolls no further than needed: a row above the view becomes the first visible one,
            // a row below it the last.
            if (i < firstVisible)
                firstVisible = i;
            else if (i >= firstVisible + takelist::kVisibleRows)
                firstVisible = i - (takelist::kVisibleRows - 1);
        }
    }
    // The list may have become shorter, which can leave firstVisible past its new limit.
    firstVisible = std::clamp(firstVisible, 0, takelist::maxFirst(count()));
    if (hoverRow >= count()) {
        hoverRow = -1;
        hoverPart = TakeListPart::None;
    }
    if (renamingId >= 0)
        placeRenameEditor();
    repaint();
}

// Looks the take up by id among the visible rows, because its index may have changed since the
// rename began. If the take is gone or scrolled out of view, the rename ends without a call to
// onRename and the typed text is dropped.
void TakeList::placeRenameEditor() {
    for (int i = firstVisible; i < std::min(count(), firstVisible + takelist::kVisibleRows); ++i) {
        if (rows_[static_cast<size_t>(i)].id != renamingId)
            continue;
        const auto n = rowLayout(i).name;
        renameEditor.setBounds(n.getX() - 2, n.getY() + 4, std::max(n.getWidth() + 4, 0),
                               std::max(n.getHeight() - 8, 0));
        return;
    }
    cancelRename();
}

// The id goes first: hiding the editor can trigger its focus-lost handler, which would otherwise
// report the abandoned text as a new name.
void TakeList::cancelRename() {
    renamingId = -1;
    renameEditor.setVisible(false);
    renameEditor.clear();
}

// Callers may pass a position beyond either end, as paging and the wheel do, because it is clamped
// here. An unchanged position causes no layout and no repaint.
void TakeList::scrollTo(int first) {
    const int f = std::clamp(first, 0, takelist::maxFirst(count()));
    if (f == firstVisible)
        return;
    firstVisible = f;
    applyRows();
}

// An id that isn't in the list is ignored.
void TakeList::beginRename(int id) {
    int index = -1;
    for (int i = 0; i < count(); ++i)
        if (rows_[static_cast<size_t>(i)].id == id)
            index = i;
    if (index < 0)
        return;
    // The row has to be in view before placeRenameEditor runs, as that cancels a rename whose row
    // isn't visible. Near the end of the list the row can't become the first visible one, so the
    // scroll limit applies instead.
    if (index < firstVisible || index >= firstVisible + takelist::kVisibleRows) {
        firstVisible = std::min(index, takelist::maxFirst(count()));
        applyRows();
    }
    renamingId = id;
    renameEditor.setText(rows_[static_cast<size_t>(index)].name, juce::dontSendNotification);
    placeRenameEditor();
    renameEditor.setVisible(true);
    // JUCE expects a component to be on screen when it asks for keyboard focus, so a hidden list
    // opens the editor without it.
    if (isShowing())
        renameEditor.grabKeyboardFocus();
    renameEditor.selectAll();
    repaint();
}

// Ends the rename and hands the text on as typed, even if it is empty or unchanged. rows_ isn't
// touched, so the row goes on showing its stored name until setRows brings another.
void TakeList::commitRename(bool apply) {
    if (renamingId < 0)
        return;
    const int id = renamingId;
    // Cleared before the editor is hidden and before the callback, so that a nested call returns
    // at the top and onRename runs once per rename.
    renamingId = -1;
    const juce::String text = renameEditor.getText();
    renameEditor.setVisible(false);
    if (apply && onRename)
        onRename(id, text);
    repaint();
}

// The name column changes with the width, so an open rename editor has to be placed again.
void TakeList::resized() {
    applyRows();
}

void TakeList::mouseMove(const juce::MouseEvent& e) {
    const auto [row, part] = partAt(e.getPosition());
    setMouseCursor(cursorFor(part));
    if (row != hoverRow || part != hoverPart) {
        hoverRow = row;
        hoverPart = part;
        repaint();
    }
}

void TakeList::mouseExit(const juce::MouseEvent&) {
    hoverRow = -1;
    hoverPart = TakeListPart::None;
    repaint();
}

// Nothing is reported on the press itself, except that a press on the track scrolls at once. The
// row and part stored here decide what the later drag and release may do.
void TakeList::mouseDown(const juce::MouseEvent& e) {
    const auto [row, part] = partAt(e.getPosition());
    pressedRow = row;
    pressedPart = part;
    dragStarted = false;
    const auto thumb = scrollThumbBounds();
    if (part == TakeListPart::Thumb) {
        // Where in the thumb it was grabbed; mouseDrag subtracts it so that the thumb doesn't jump
        // to the pointer.
        thumbGrabOffset = e.y - thumb.getY();
    } else if (part == TakeListPart::Track) {
        // Moves one full view toward the pointer.
        scrollTo(e.y < thumb.getY() ? firstVisible - takelist::kVisibleRows
                                    : firstVisible + takelist::kVisibleRows);
    }
}

void TakeList::mouseDrag(const juce::MouseEvent& e) {
    if (pressedPart == TakeListPart::Thumb) {
        const int th = scrollThumbBounds().getHeight();
        // Reverses the sum in scrollThumb. With a height of 108 and a thumb of 50 the span is 50;
        // a pointer at y = 39 that grabbed the thumb 10 px down gives 39 - 10 - 4 = 25, half of
        // the span and so half of the highest scroll position. The minimum of 1 prevents a
        // division by zero when the thumb has no travel.
        const double span = std::max(getHeight() - 8 - th, 1);
        scrollTo(juce::roundToInt((e.y - thumbGrabOffset - 4) * takelist::maxFirst(count()) / span));
        return;
    }
    // One press starts at most one drag. The row is checked against count again because the rows
    // may have been replaced since the press.
    if (dragStarted || pressedRow < 0 || pressedRow >= count())
        return;
    if (pressedPart != TakeListPart::Body && pressedPart != TakeListPart::Name)
        return;
    // Movement under 4 px still counts as a click, so a slightly unsteady hand selects the take
    // instead of dragging it. No drag starts while a name is being edited.
    if (e.getDistanceFromDragStart() < 4 || renamingId >= 0)
        return;
    // Set before the call, so that mouse events arriving while onDrag runs can't report a second
    // drag. mouseUp reads it too, and then doesn't treat the release as a click.
    dragStarted = true;
    if (onDrag)
        onDrag(rows_[static_cast<size_t>(pressedRow)].id);
}

// Acts on the release, and just when it falls on the same part of the same row as the press, so
// sliding off a button cancels it. The press is copied and cleared first, which leaves no stale
// press behind on any of the early returns.
void TakeList::mouseUp(const juce::MouseEvent& e) {
    const int row = pressedRow;
    const TakeListPart part = pressedPart;
    pressedRow = -1;
    pressedPart = TakeListPart::None;
    repaint();
    if (dragStarted || row < 0 || row >= count())
        return;
    const auto [upRow, upPart] = partAt(e.getPosition());
    if (upRow != row || upPart != part)
        return;
    // Copied before any callback runs, because a callback may call setRows and replace the rows.
    const int id = rows_[static_cast<size_t>(row)].id;
    switch (part) {
    case TakeListPart::Body:
    case TakeListPart::Name:
        if (onSelect)
            onSelect(id);
        break;
    case TakeListPart::Listen:
        if (onListen)
            onListen(id);
        break;
    case TakeListPart::Delete:
        if (onDelete)
            onDelete(id);
        break;
    case TakeListPart::Menu:
        // The button's rectangle, in the list's own coordinates, goes along so that a menu can be
        // placed next to it.
        if (onMenu)
            onMenu(id, rowLayout(row).menu);
        break;
    default:
        break;
    }
}

void TakeList::mouseDoubleClick(const juce::MouseEvent& e) {
    const auto [row, part] = partAt(e.getPosition());
    // partAt returns a row below count or -1, so the index needs no further check.
    if (row >= 0 && part == TakeListPart::Name)
        beginRename(rows_[static_cast<size_t>(row)].id);
}

// Moves by one row per event, however large the wheel's delta is. When all rows fit, the event
// ends here and isn't passed to the parent.
void TakeList::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel) {
    if (count() <= takelist::kVisibleRows)
        return;
    scrollTo(wheel.deltaY < 0 ? firstVisible + 1 : firstVisible - 1);
}

// Relies on the row and part that mouseMove stored last; the count check covers rows removed since
// then.
juce::String TakeList::getTooltip() {
    if (hoverRow < 0 || hoverRow >= count())
        return {};
    const TakeRow& r = rows_[static_cast<size_t>(hoverRow)];
    switch (hoverPart) {
    case TakeListPart::Name:
        // The mark lies inside the name's rectangle and isn't a part of its own, so it is tested
        // here. Without a mark the rectangle is empty and contains no point.
        if (markBounds(hoverRow).contains(getMouseXYRelative()))
            return r.markTip;
        return "Drag into your DAW. Double-click to rename.";
    case TakeListPart::Listen:
        return r.playing ? "Stop" : "Listen to this take";
    case TakeListPart::Delete:
        return "Delete this take";
    case TakeListPart::Menu:
        // The escaped bytes are an ellipsis in UTF-8, which juce::String has to be told, as its
        // plain constructor expects ASCII.
        return juce::String::fromUTF8("Rename, Save as\xe2\x80\xa6, Show in folder");
    case TakeListPart::Body:
        if (r.draggedOut)
            return "Dragged out. Kept in the Recordings folder, never deleted for you.";
        if (r.saved)
            return "Saved a copy. Kept in the Recordings folder, never deleted for you.";
        return "Drag into your DAW";
    default:
        return {};
    }
}

void TakeList::paint(juce::Graphics& g) {
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(kListBackground);
    g.fillRoundedRectangle(bounds, 8.0f);
    {
        // The row backgrounds are square, so they are clipped to the rounded inside of the list.
        // The saved state ends with this block, which lets the border and the scroll bar draw
        // unclipped.
        juce::Graphics::ScopedSaveState save(g);
        juce::Path clip;
        clip.addRoundedRectangle(bounds.reduced(1.0f), 7.0f);
        g.reduceClipRegion(clip);
        const int last = std::min(count(), firstVisible + takelist::kVisibleRows);
        for (int i = firstVisible; i < last; ++i) {
            const TakeRow& r = rows_[static_cast<size_t>(i)];
            const TakeRowLayout l = rowLayout(i);
            const bool hoverThis = i == hoverRow;
            // Selection wins over hover, so the selected row looks the same under the pointer.
            if (r.selected) {
                g.setColour(kSelectedRow);
                g.fillRect(l.row);
            } else if (hoverThis) {
                g.setColour(kHoveredRow);
                g.fillRect(l.row);
            }
            if (i > firstVisible) {
                g.setColour(kSeparator);
                g.fillRect(l.row.getX() + 8, l.row.getY(), std::max(l.row.getWidth() - 16, 0), 1);
            }
            // Listen.
            const bool listenHot = hoverThis && hoverPart == TakeListPart::Listen;
            if (listenHot)
                hoverSquare(g, l.listen);
            const auto lc = l.listen.toFloat().getCentre();
            if (r.playing) {
                g.setColour(kAccent);
                g.fillRoundedRectangle(juce::Rectangle<float>(9.0f, 9.0f).withCentre(lc), 1.5f);
            } else {
                juce::Path tri;
                tri.addTriangle(lc.x - 3.5f, lc.y - 5.5f, lc.x - 3.5f, lc.y + 5.5f, lc.x + 5.5f, lc.y);
                g.setColour(listenHot ? kPrimary : kIdleIcon);
                g.fillPath(tri);
            }
            // Name, and the mark of a take that was cut short or recovered at the right of its room.
            const juce::Rectangle<int> mark = markBounds(i);
            // During a rename the editor lies over this area, so neither the name nor the mark is
            // drawn for that row.
            if (r.id != renamingId) {
                g.setColour(kPrimary);
                g.setFont(juce::Font(13.5f, r.selected ? juce::Font::bold : juce::Font::plain));
                // The name stops 6 px before the mark. A long name is first squeezed to 90 percent
                // of its width and then cut with an ellipsis.
                const auto room = mark.isEmpty() ? l.name : l.name.withRight(mark.getX() - 6);
                g.drawFittedText(r.name, room, juce::Justification::centredLeft, 1, 0.9f);
            }
            if (!mark.isEmpty() && r.id != renamingId) {
                const auto m = mark.toFloat();
                g.setColour(kMark.withAlpha(0.16f));
                g.fillRoundedRectangle(m, m.getHeight() / 2);
                g.setColour(kMark);
                g.drawRoundedRectangle(m.reduced(0.5f), m.getHeight() / 2, 1.0f);
                g.setFont(juce::Font(kMarkFontHeight, juce::Font::bold));
                // Any width above 16 means that markBounds found room for the full text; 16 itself
                // is the badge.
                g.drawText(mark.getWidth() > 16 ? r.mark : juce::String("!"), mark,
                           juce::Justification::centred, false);
            }
            // Duration.
            g.setColour(kSecondary);
            g.setFont(juce::Font(13.5f));
            g.drawText(r.duration, l.duration, juce::Justification::centredLeft, false);
            // Status.
            const bool kept = r.draggedOut || r.saved;
            const juce::Point<float> dot(static_cast<float>(l.status.getX()) + 4.0f,
                                         l.status.toFloat().getCentreY());
            if (kept) {
                g.setColour(kKept);
                g.fillEllipse(juce::Rectangle<float>(7.0f, 7.0f).withCentre(dot));
            } else {
                g.setColour(kUnkeptRing);
                // The stroke is centred on the outline, so 5.8 + 1.2 gives an outer size of 7, the
                // same as the filled dot.
                g.drawEllipse(juce::Rectangle<float>(5.8f, 5.8f).withCentre(dot), 1.2f);
            }
            g.setColour(kept ? kPrimary : kSecondary);
            // A take that was both dragged out and saved shows as dragged out, the same order as
            // in getTooltip.
            g.drawText(r.draggedOut ? "Dragged out" : (r.saved ? "Saved" : "Not used"),
                       l.status.withTrimmedLeft(std::min(13, l.status.getWidth())),
                       juce::Justification::centredLeft, true);
            // Separator before the buttons.
            g.setColour(kSeparator);
            // Stands in the middle of the 10 px gap that rowLayout leaves between status and
            // delete.
            g.fillRect(l.del.getX() - 5, l.row.getY() + 9, 1, 16);
            // Delete.
            const bool delHot = hoverThis && hoverPart == TakeListPart::Delete;
            if (delHot)
                hoverSquare(g, l.del);
            {
                const auto c = l.del.toFloat().getCentre();
                g.setColour(delHot ? kDeleteHot : kIdleIcon);
                g.fillRoundedRectangle(c.x - 5.5f, c.y - 5.0f, 11.0f, 1.6f, 0.8f);
                g.fillRoundedRectangle(c.x - 2.0f, c.y - 6.6f, 4.0f, 1.6f, 0.8f);
                juce::Path body;
                body.startNewSubPath(c.x - 4.2f, c.y - 2.8f);
                body.lineTo(c.x - 3.2f, c.y + 5.5f);
                body.lineTo(c.x + 3.2f, c.y + 5.5f);
                body.lineTo(c.x + 4.2f, c.y - 2.8f);
                g.strokePath(body, juce::PathStrokeType(1.4f));
            }
            // Menu.
            const bool menuHot = hoverThis && hoverPart == TakeListPart::Menu;
            if (menuHot)
                hoverSquare(g, l.menu);
            {
                const auto c = l.menu.toFloat().getCentre();
                g.setColour(menuHot ? kPrimary : kIdleIcon);
                for (int d = -1; d <= 1; ++d)
                    g.fillEllipse(juce::Rectangle<float>(3.2f, 3.2f).withCentre({c.x + 5.0f * d, c.y}));
            }
        }
    }
    g.setColour(kListBorder);
    g.drawRoundedRectangle(bounds.reduced(0.5f), 8.0f, 1.0f);
    if (count() > takelist::kVisibleRows) {
        g.setColour(kTrack);
        g.fillRoundedRectangle(scrollTrackBounds().toFloat(), 4.0f);
        // The pressed part counts as well, so the thumb stays bright when a drag carries the
        // pointer off it.
        const bool hot = hoverPart == TakeListPart::Thumb || pressedPart == TakeListPart::Thumb;
        g.setColour(hot ? kThumbHot : kThumb);
        g.fillRoundedRectangle(scrollThumbBounds().toFloat(), 4.0f);
    }
}

// ---- DragOutChip ------------------------------------------------------------------------------------

juce::String DragOutChip::middleText() const {
    // Uses the long wording when it fits between the "Drag" label and the detail text, otherwise
    // the short one. With a width of 322 the inside is 300; 60 for the label and 40 + 12 for a
    // detail text 40 px wide leave 188. The 22 and the 60 match the insets in paint and have to
    // change with them.
    const juce::Font font(13.5f);
    const juce::String detail = detailText ? detailText() : juce::String();
    const float inner = static_cast<float>(std::max(getWidth() - 22, 0));
    const float detailRoom = detail.isEmpty() ? 0.0f : font.getStringWidthFloat(detail) + 12.0f;
    const float room = inner - 60.0f - detailRoom;
    const juce::String longForm = words::dragTargets();
    return font.getStringWidthFloat(longForm) > room ? juce::String("into your DAW") : longForm;
}

void DragOutChip::paint(juce::Graphics& g) {
    const auto b = getLocalBounds().toFloat();
    g.setColour(juce::Colour(isMouseOver(true) ? 0x2a0a84ffu : 0x1a0a84ffu));
    g.fillRoundedRectangle(b, 8.0f);
    juce::Path outline;
    outline.addRoundedRectangle(b.reduced(0.75f), 8.0f);
    juce::Path dashed;
    const float dashes[] = {4.0f, 3.0f};
    // The dashes, 4 px on and 3 px off, come out as closed outlines, which is why the result is
    // filled and not stroked.
    juce::PathStrokeType(1.0f).createDashedStroke(dashed, outline, dashes, 2);
    g.setColour(kAccent);
    g.fillPath(dashed);

    const auto inner = getLocalBounds().reduced(11, 0);
    g.setFont(juce::Font(13.5f));
    g.setColour(kAccent);
    g.drawText(juce::String::fromUTF8("\xe2\xa0\xbf  Drag"), inner.withWidth(std::min(60, inner.getWidth())),
               juce::Justification::centredLeft, true);
    g.setColour(kPrimary);
    g.drawText(middleText(), inner.withTrimmedLeft(std::min(60, inner.getWidth())),
               juce::Justification::centredLeft, true);
    if (detailText) {
        const juce::String detail = detailText();
        if (detail.isNotEmpty()) {
            g.setColour(kSecondary);
            g.drawText(detail, inner, juce::Justification::centredRight, false);
        }
    }
}

void DragOutChip::mouseDrag(const juce::MouseEvent&) {
    // Runs for every drag event, without the list's 4 px threshold or its flag for one drag per
    // press, so one gesture can call onDrag many times.
    if (onDrag)
        onDrag(*this);
}

// ---- WaveDragArea -------------------------------------------------------------------------------------

void WaveDragArea::updateCursor() {
    // The cursor keeps the answer canDrag gives now; a later change shows after the next call.
    const bool can = canDrag && canDrag();
    setMouseCursor(can ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor);
}

void WaveDragArea::mouseDrag(const juce::MouseEvent&) {
    // A canDrag that isn't set permits the drag; one that returns false blocks it.
    if (onDrag && (!canDrag || canDrag()))
        onDrag(*this);
}

void WaveDragArea::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel) {
    // Sideways movement takes precedence, and the vertical wheel stands in when there is none. A
    // delta of 0.1 becomes 22.
    if (onScroll)
        onScroll((wheel.deltaX != 0.0f ? wheel.deltaX : wheel.deltaY) * 220.0f);
}

// ---- TakeInfoChips ------------------------------------------------------------------------------------

void TakeInfoChips::setInfo(const plugin::TakeAnalysisInfo& info, bool showKey) {
    // Copies the analysis and settles which key chip appears. keyVisible and keyUnclear are never
    // both true, and both are false while the key is switched off. A take that hasn't been
    // analysed isn't called unclear.
    analysed = info.analysed;
    tempoShown = info.tempoShown;
    tempo = info.tempo;
    altTempo = info.altTempo;
    keyShown = info.keyShown;
    keyName = juce::String::fromUTF8(info.keyName.c_str());
    relativeKeyName = juce::String::fromUTF8(info.relativeKeyName.c_str());
    keyScore = info.keyScore;
    keyVisible = showKey && info.keyShown;
    keyUnclear = showKey && info.analysed && !info.keyShown;
    juce::StringArray tip;
    if (tempoShown)
        tip.add("Tempo detected from this take.");
    if (keyVisible)
        tip.add(keyName + " / " + relativeKeyName +
                ": the key or its relative major/minor, which use the same notes.");
    else if (keyUnclear)
        tip.add("No clear key in this take. Drums, effects, speech or a key change can hide it.");
    // With nothing to explain the text is empty, and JUCE then shows no tooltip.
    setTooltip(tip.joinIntoString("\n"));
    repaint();
}

std::vector<TakeInfoChips::Chip> TakeInfoChips::chips() const {
    const juce::Font bold(14.5f, juce::Font::bold), sub(11.5f, juce::Font::bold), muted(13.5f);
    std::vector<Chip> out;
    auto add = [&](juce::String text, juce::String subText, bool isMuted) {
        Chip c;
        c.text = std::move(text);
        c.subText = std::move(subText);
        c.muted = isMuted;
        c.textWidth = (isMuted ? muted : bold).getStringWidthFloat(c.text);
        c.subWidth = c.subText.isEmpty() ? 0.0f : sub.getStringWidthFloat(c.subText);
        // Both ends get 10 px, and a second text adds its own width plus 5. A text of 30 with a
        // second one of 25 makes 10 + 30 + 30 + 10 = 80; the text alone makes 50. paint places the
        // second text at 14 + textWidth by the same sum.
        c.width = 10.0f + c.textWidth + (c.subText.isEmpty() ? 0.0f : c.subWidth + 1.0f + 4.0f) + 10.0f;
        out.push_back(std::move(c));
    };
    if (tempoShown)
        add(juce::String(tempo), "BPM", false);
    if (keyVisible)
        add(keyName, "/ " + relativeKeyName, false);
    else if (keyUnclear)
        add("Key unclear", {}, true);
    return out;
}

// The title may take up to 60 percent of the width, followed by a gap of 12. In 300 px, a title
// 250 px wide is held to 180 and the chips start at 192. paint works out the title's width in the
// same way, so the two must stay alike.
float TakeInfoChips::chipsStart(float width) const {
    if (title.isEmpty())
        return 0.0f;
    const float tw =
        std::min(juce::Font(14.5f, juce::Font::bold).getStringWidthFloat(title) + 2.0f, 0.6f * width);
    return tw + 12.0f;
}

std::vector<TakeInfoChips::Chip> TakeInfoChips::fittingChips(float width) const {
    std::vector<Chip> out;
    float x = chipsStart(width);
    for (Chip& c : chips()) {
        // Stops at the first chip that doesn't fit, so a later, narrower one never takes its
        // place. In 300 px without a title, chips of 80 and 215 put the second at 88 to 303,
        // beyond 300.5, and the first alone is kept. The half pixel allows for rounding in the
        // measured text.
        if (x + c.width > width + 0.5f)
            break;
        x += c.width + 8.0f;
        out.push_back(std::move(c));
    }
    return out;
}

void TakeInfoChips::paint(juce::Graphics& g) {
    const float W = static_cast<float>(getWidth());
    const float top = (static_cast<float>(getHeight()) - 24.0f) / 2.0f;
    const juce::Font bold(14.5f, juce::Font::bold), sub(11.5f, juce::Font::bold), muted(13.5f);
    if (title.isNotEmpty()) {
        const float tw = std::min(bold.getStringWidthFloat(title) + 2.0f, 0.6f * W);
        g.setFont(bold);
        g.setColour(juce::Colour(0xffe6e6e6));
        g.drawFittedText(title, juce::Rectangle<float>(0.0f, top, tw, 24.0f).toNearestInt(),
                         juce::Justification::centredLeft, 1, 0.85f);
    }
    float x = chipsStart(W);
    // The position advances by the same width plus 8 as in fittingChips; a different step here
    // would let the last chip run over the edge.
    for (const Chip& c : fittingChips(W)) {
        const juce::Rectangle<float> r(x, top, c.width, 24.0f);
        if (c.muted) {
            g.setColour(juce::Colour(0xff34373c));
            g.drawRoundedRectangle(r.reduced(0.5f), 6.0f, 1.0f);
            g.setColour(juce::Colour(0xff8b8f96));
            g.setFont(muted);
        } else {
            g.setColour(juce::Colour(0xff2f3237));
            g.fillRoundedRectangle(r, 6.0f);
            g.setColour(juce::Colour(0xffe6e6e6));
            g.setFont(bold);
        }
        g.drawText(c.text, r.withTrimmedLeft(10.0f), juce::Justification::centredLeft, false);
        if (c.subText.isNotEmpty()) {
            g.setColour(juce::Colour(0xff8b8f96));
            g.setFont(sub);
            g.drawText(c.subText, r.withTrimmedLeft(14.0f + c.textWidth).translated(0.0f, 1.5f),
                       juce::Justification::centredLeft, false);
        }
        x += c.width + 8.0f;
    }
}

// ---- External drag ------------------------------------------------------------------------------------

bool dragFileOut(juce::Component& source, const juce::File& file, std::function<void(bool)> onDone) {
    // Without a drag container above the source the result is false and onDone is never called.
    auto* container = juce::DragAndDropContainer::findParentDragContainerFor(&source);
    if (container == nullptr)
        return false;
    // The source may be deleted while the drag is under way, so the completion checks this pointer
    // before it uses the component.
    juce::Component::SafePointer<juce::Component> weak(&source);
    // JUCE may report the end of a drag more than once (a reset after the release); the caller hears it once.
    auto done = std::make_shared<bool>(false);
    // The flag is held by a shared pointer because a std::function may be copied, and the copies
    // have to agree on whether the end was already reported.
    auto completion = [weak, done, onDone = std::move(onDone)] {
        if (*done)
            return;
        *done = true;
        // Stays true when the source no longer exists. Otherwise the pointer's position at the end
        // of the drag decides, compared with the source's top-level window; whether the target
        // accepted the file isn't known here.
        bool outside = true;
        if (auto* s = weak.getComponent()) {
            const auto* top = s->getTopLevelComponent();
            outside = !top->getScreenBounds().contains(juce::Desktop::getMousePosition());
        }
        if (onDone)
            onDone(outside);
    };
    // The false means that the target may copy the file but not move it, so the take stays where
    // it is. The call's own result tells the caller whether the drag started.
    return juce::DragAndDropContainer::performExternalDragDropOfFiles({file.getFullPathName()}, false,
                                                                      &source, std::move(completion));
}

} // namespace kestrelux
