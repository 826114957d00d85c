#pragma once
// The takes panel's widgets: the session's take list (four visible rows, scrollbar, inline rename),
// the "Drag into your DAW" chip, the transparent drag area over the waveform, the take's title with
// its tempo and key chips, and the external drag of a take file (XDND on X11).
//
// The list's geometry is a set of plain functions of (count, first visible row, size), so painting,
// the mouse and the tests all use the same rectangles.

#include "plugin/analysis/TakeAnalyzer.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <utility>
#include <vector>

namespace kestrelux {

struct TakeRow {
    int id = 0;            // index of the take in the recorder's list
    juce::String name;     // its display name
    juce::String duration; // "m:ss"
    bool draggedOut = false;
    bool saved = false;
    bool selected = false;
    bool playing = false;
    // A short warning after the name ("Cut short", "Recovered"), in amber, and what its tooltip
    // says; empty for a whole take.
    juce::String mark;
    juce::String markTip;
    bool operator==(const TakeRow&) const = default;
};

enum class TakeListPart : int {
    None = 0,
    Body = 1,
    Name = 2,
    Listen = 3,
    Delete = 4,
    Menu = 5,
    Thumb = 6,
    Track = 7
};

struct TakeRowLayout {
    juce::Rectangle<int> row, listen, name, duration, status, del, menu;
};

namespace takelist {
inline constexpr int kRowHeight = 34;
inline constexpr int kVisibleRows = 4;
inline constexpr int kGutter = 12;

// The rectangles of row `index` for a list of `count` rows, `width` pixels wide, showing rows from
// `firstVisible` on.
TakeRowLayout rowLayout(int index, int firstVisible, int count, int width);
// The scrollbar's track and thumb (empty when count <= 4).
juce::Rectangle<int> scrollTrack(int count, int width, int height);
juce::Rectangle<int> scrollThumb(int count, int firstVisible, int width, int height);
// (row index or -1, part) under a point.
std::pair<int, TakeListPart> partAt(juce::Point<int> p, int count, int firstVisible, int width, int height);
// The highest first visible row.
inline int maxFirst(int count) {
    return std::max(count - kVisibleRows, 0);
}
} // namespace takelist

class TakeList : public juce::Component, public juce::TooltipClient {
public:
    TakeList();
    ~TakeList() override;

    std::function<void(int)> onSelect;
    std::function<void(int)> onDrag;
    std::function<void(int)> onListen;
    std::function<void(int)> onDelete;
    std::function<void(int, juce::Rectangle<int>)> onMenu;
    std::function<void(int, juce::String)> onRename;

    void setRows(std::vector<TakeRow> rows);
    const std::vector<TakeRow>& rows() const { return rows_; }
    void beginRename(int id);
    void scrollTo(int first);
    void commitRename(bool apply);

    TakeRowLayout rowLayout(int index) const;
    // Where row `index` draws its mark (at the right end of its name's room); empty without one.
    juce::Rectangle<int> markBounds(int index) const;
    std::pair<int, TakeListPart> partAt(juce::Point<int> p) const;
    juce::Rectangle<int> scrollTrackBounds() const;
    juce::Rectangle<int> scrollThumbBounds() const;

    int firstVisibleRow() const { return firstVisible; }
    int renamingRowId() const { return renamingId; }
    juce::TextEditor& renameField() { return renameEditor; }
    std::pair<int, TakeListPart> hovered() const { return {hoverRow, hoverPart}; }

    void paint(juce::Graphics&) override;
    void resized() override;
    void mouseMove(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    juce::String getTooltip() override;

private:
    void applyRows();
    void placeRenameEditor();
    void cancelRename();
    int count() const { return static_cast<int>(rows_.size()); }

    std::vector<TakeRow> rows_;
    int firstVisible = 0;
    int lastSelectedId = -1;
    int hoverRow = -1;
    TakeListPart hoverPart = TakeListPart::None;
    int pressedRow = -1;
    TakeListPart pressedPart = TakeListPart::None;
    bool dragStarted = false;
    int thumbGrabOffset = 0;
    juce::TextEditor renameEditor;
    int renamingId = -1;
};

class DragOutChip : public juce::Component {
public:
    std::function<void(juce::Component&)> onDrag;
    std::function<juce::String()> detailText;

    void paint(juce::Graphics&) override;
    void mouseEnter(const juce::MouseEvent&) override { repaint(); }
    void mouseExit(const juce::MouseEvent&) override { repaint(); }
    void mouseDrag(const juce::MouseEvent&) override;
    // The middle text as painted for the current width ("into your DAW or Explorer" or its short form).
    juce::String middleText() const;
};

class WaveDragArea : public juce::Component {
public:
    WaveDragArea() { setInterceptsMouseClicks(true, false); }
    std::function<void(juce::Component&)> onDrag;
    std::function<bool()> canDrag;
    std::function<void(float)> onScroll;

    void mouseMove(const juce::MouseEvent&) override { updateCursor(); }
    void mouseEnter(const juce::MouseEvent&) override { updateCursor(); }
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    void updateCursor();
};

class TakeInfoChips : public juce::Component, public juce::SettableTooltipClient {
public:
    bool analysed = false;
    bool tempoShown = false;
    int tempo = 0;
    int altTempo = 0;
    bool keyShown = false;
    juce::String keyName;
    juce::String relativeKeyName;
    double keyScore = 0.0;
    juce::String title;
    bool keyVisible = false;
    bool keyUnclear = false;
    int lastGeneration = -1;

    struct Chip {
        juce::String text, subText;
        bool muted = false;
        float textWidth = 0, subWidth = 0, width = 0;
    };

    void setInfo(const plugin::TakeAnalysisInfo& info, bool showKey);
    // The chips in order, and which of them fit into `width` after a title (as paint places them).
    std::vector<Chip> chips() const;
    std::vector<Chip> fittingChips(float width) const;
    void paint(juce::Graphics&) override;

private:
    float chipsStart(float width) const;
};

// Starts an external copy-drag of `file` from `source` (call it from a mouse-drag event). `onDone`
// (droppedOutside) runs once when the drag ends; droppedOutside is true when the source is gone or
// the pointer ended outside the source's window. False, without a drag and without ever calling
// `onDone`, when `source` has no DragAndDropContainer ancestor or the drag cannot start.
bool dragFileOut(juce::Component& source, const juce::File& file, std::function<void(bool)> onDone);

} // namespace kestrelux
