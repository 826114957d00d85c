/*
 * Paints the source picker's rows, headers and controls and turns mouse events on them into
 * callbacks. Each component paints from values it holds itself. App rows and the two slider rows
 * change their own value before reporting it; the other controls only report the click and leave
 * their shown state as it is. Slider painting and slider input use the same track and position
 * helpers, so the knob and the pointer agree. A drag is announced with true before its first value
 * and with false when the button is released.
 */
#include "ui/picker/PickerRows.h"

#include "base/words/Words.h"

#include <cmath>

namespace kestrelux::picker {

using namespace pickercolours;
using picker::appRowTrack;
using picker::sliderRowTrack;

namespace {

juce::Font plain(float h) {
    return juce::Font(h);
}
juce::Font bold(float h) {
    return juce::Font(h, juce::Font::bold);
}

// The mark spans 4.2 to 12.8 pixels from `left`, which suits both the 17 pixel box of an app row
// and the 18 pixel box of a check option. `centreY` is the middle of the box.
void drawCheckMark(juce::Graphics& g, float left, float centreY) {
    juce::Path p;
    p.startNewSubPath(left + 4.2f, centreY + 0.2f);
    p.lineTo(left + 7.0f, centreY + 3.2f);
    p.lineTo(left + 12.8f, centreY - 3.4f);
    g.setColour(juce::Colours::white);
    g.strokePath(p, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Track, value fill from the left up to `fillTo`, knob at `knobAt`, and the mark.
void drawSlider(juce::Graphics& g, float left, float width, float centreY, float fillFrom, float fillTo,
                float knobAt, bool held, float markAt) {
    const float top = centreY - 1.0f;
    g.setColour(juce::Colour(0xff3a3a3c));
    g.fillRoundedRectangle(left, top, width, 2.0f, 1.0f);
    // An empty range draws no fill. `OffsetRow` relies on this and passes 0 for both ends when the
    // offset is zero.
    if (fillTo > fillFrom) {
        g.setColour(accent.withAlpha(held ? 1.0f : 0.85f));
        g.fillRect(fillFrom, top, fillTo - fillFrom, 2.0f);
    }
    // The mark shows the neutral setting: full level on level sliders, zero on the timing slider.
    // It is drawn before the knob, so a knob resting there covers it.
    g.setColour(juce::Colours::white.withAlpha(0.18f));
    g.fillRect(markAt - 0.5f, centreY - 5.0f, 1.0f, 10.0f);
    g.setColour(primary);
    g.fillEllipse(knobAt - 7.0f, centreY - 7.0f, 14.0f, 14.0f);
    // The ring has a radius of 8.5 around a knob of radius 7, so it shows as a halo while the
    // slider is held.
    if (held) {
        g.setColour(accent.withAlpha(0.35f));
        g.drawEllipse(knobAt - 8.5f, centreY - 8.5f, 17.0f, 17.0f, 1.5f);
    }
}

void drawDeviceTexts(juce::Graphics& g, const picker::InputDevice& d, juce::Rectangle<float> column,
                     juce::Colour nameColour) {
    // The column is split one pixel below its middle. At a height of 44 the name gets the top 23
    // pixels, aligned to their bottom, and the detail starts at 23, so the two lines sit close
    // together without sharing space.
    const float h = column.getHeight();
    g.setColour(nameColour);
    g.setFont(plain(15.0f));
    g.drawText(u8(d.name), column.withHeight(h / 2.0f + 1.0f), juce::Justification::bottomLeft, true);
    // A device that `isCallQuality` picks out gets its detail line in amber.
    g.setColour(picker::isCallQuality(d) ? amber : secondary);
    g.setFont(plain(13.0f));
    g.drawText(u8(picker::deviceDetailText(d)), column.withTrimmedTop(h / 2.0f + 1.0f),
               juce::Justification::topLeft, true);
}

} // namespace

// ---- device glyph ----------------------------------------------------------------------------

void drawDeviceGlyph(juce::Graphics& g, juce::Rectangle<float> box, const picker::InputDevice& d,
                     juce::Colour colour) {
    // Only the centre of the box is used. The glyphs have fixed pixel sizes and do not scale with
    // it.
    const auto c = box.getCentre();
    const juce::PathStrokeType stroke(1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    g.setColour(colour);
    juce::Path p;
    const juce::String kind = u8(d.kind);
    // The order of these tests decides which glyph wins: a missing id comes before Bluetooth, and
    // Bluetooth before virtual or aggregate. A virtual Bluetooth device therefore gets the
    // headphones.
    if (d.id.empty()) {
        // JUCE measures arc angles clockwise from the top. Running from 0.5 to 2π - 0.3 leaves a
        // gap of 0.8 radians near the top, and the arrowhead sits on the arc's start.
        p.addCentredArc(c.x, c.y, 7.0f, 7.0f, 0.0f, 0.5f, juce::MathConstants<float>::twoPi - 0.3f, true);
        g.strokePath(p, stroke);
        const auto start = c.getPointOnCircumference(7.0f, 0.5f);
        juce::Path head;
        head.addTriangle(start.x - 3.0f, start.y - 2.5f, start.x + 2.5f, start.y - 2.5f, start.x,
                         start.y + 2.0f);
        g.fillPath(head);
    } else if (d.bluetooth) {
        // The upper half circle is the headband. Its ends lie 7 pixels left and right of the
        // centre, which are also the middles of the two ear pads.
        p.addCentredArc(c.x, c.y + 1.0f, 7.0f, 7.0f, 0.0f, -juce::MathConstants<float>::halfPi,
                        juce::MathConstants<float>::halfPi, true);
        g.strokePath(p, stroke);
        g.fillRoundedRectangle(c.x - 9.0f, c.y + 1.0f, 4.0f, 6.5f, 1.5f);
        g.fillRoundedRectangle(c.x + 5.0f, c.y + 1.0f, 4.0f, 6.5f, 1.5f);
    } else if (d.isVirtual || kind.contains("Aggregate")) {
        juce::Path r;
        r.addRoundedRectangle(c.x - 8.0f, c.y - 6.5f, 16.0f, 13.0f, 3.0f);
        const float dashes[] = {2.5f, 2.0f};
        // `createDashedStroke` writes the outlines of the dashes into `p`, so the result is filled
        // and not stroked again.
        juce::PathStrokeType(1.3f).createDashedStroke(p, r, dashes, 2);
        g.fillPath(p);
        juce::Path wave;
        wave.startNewSubPath(c.x - 4.5f, c.y);
        wave.quadraticTo(c.x - 2.25f, c.y - 3.0f, c.x, c.y);
        wave.quadraticTo(c.x + 2.25f, c.y + 3.0f, c.x + 4.5f, c.y);
        g.strokePath(wave,
                     juce::PathStrokeType(1.3f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    } else if (kind.contains("Built-in") || kind.contains("iPhone")) {
        g.fillRoundedRectangle(c.x - 3.5f, c.y - 9.0f, 7.0f, 11.0f, 3.5f);
        // The lower half circle holds the capsule. Its lowest point is at c.y - 2 + 6 = c.y + 4,
        // where the stem begins.
        p.addCentredArc(c.x, c.y - 2.0f, 6.0f, 6.0f, 0.0f, juce::MathConstants<float>::halfPi,
                        juce::MathConstants<float>::pi * 1.5f, true);
        p.startNewSubPath(c.x, c.y + 4.0f);
        p.lineTo(c.x, c.y + 7.5f);
        g.strokePath(p, stroke);
    } else {
        // Any kind not matched above gets this box with two circles.
        p.addRoundedRectangle(c.x - 9.0f, c.y - 5.5f, 18.0f, 11.0f, 2.5f);
        g.strokePath(p, stroke);
        g.drawEllipse(c.x - 6.0f, c.y - 2.5f, 5.0f, 5.0f, 1.3f);
        g.drawEllipse(c.x + 1.0f, c.y - 2.5f, 5.0f, 5.0f, 1.3f);
    }
}

// ---- Row -------------------------------------------------------------------------------------

SourcePickerView::Row::Row(const apps::AudioApp& app, bool isChecked, float lvl,
                           std::function<void(bool)> toggle, std::function<void(float)> levelChanged,
                           std::function<void(bool)> levelDrag, std::string reason)
    : appId(app.identity), name(app.name.empty() ? app.identity : app.name), onToggle(std::move(toggle)),
      onLevel(std::move(levelChanged)), onLevelDrag(std::move(levelDrag)),
      level(juce::jlimit(0.0f, 1.0f, std::isfinite(lvl) ? lvl : 1.0f)), checked(isChecked),
      playing(app.hasAudioSession), note(std::move(reason)) {
    // The bytes are tried as a bitmap first and as a drawable second. If both fail, or there are
    // no bytes, `icon` stays invalid; `paint` then leaves its place blank and the name still
    // starts at x = 40.
    if (!app.icon.empty()) {
        icon = juce::ImageFileFormat::loadFrom(app.icon.data(), app.icon.size());
        if (!icon.isValid()) {
            // A theme's scalable icon: drawn once at twice the row's icon size.
            if (auto drawable = juce::Drawable::createFromImageData(app.icon.data(), app.icon.size())) {
                icon = juce::Image(juce::Image::ARGB, 44, 44, true);
                juce::Graphics g(icon);
                drawable->drawWithin(g, juce::Rectangle<float>(0.0f, 0.0f, 44.0f, 44.0f),
                                     juce::RectanglePlacement::centred, 1.0f);
            }
        }
    }
    setComponentID(u8(appId));
    setMouseCursor(interactive() ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

// Painting and `mouseDown` both ask this, so a slider that is not drawn cannot be grabbed. Rows
// that are unchecked, locked or carry a note have none, and neither does a row whose track would
// be narrower than 74 pixels.
bool SourcePickerView::Row::hasSlider() const {
    return checked && !locked && note.empty() && appRowTrack(static_cast<float>(getWidth())).width >= 74.0f;
}

void SourcePickerView::Row::paint(juce::Graphics& g) {
    const auto b = getLocalBounds().toFloat();
    const float w = b.getWidth(), h = b.getHeight(), cy = h / 2.0f;
    const float right = w - 10.0f; // text edge at the right
    // The checked tint takes precedence over the hover tint, so a checked row looks the same under
    // the pointer.
    if (checked) {
        g.setColour(accent.withAlpha(0.14f));
        g.fillRoundedRectangle(b.reduced(2.0f, 1.0f), 7.0f);
    } else if (hovered) {
        g.setColour(juce::Colours::white.withAlpha(0.05f));
        g.fillRoundedRectangle(b.reduced(2.0f, 1.0f), 7.0f);
    }
    if (icon.isValid()) {
        g.drawImage(icon, juce::Rectangle<float>(10.0f, cy - 11.0f, 22.0f, 22.0f),
                    juce::RectanglePlacement::centred);
    }
    const bool act = interactive();
    const float checkLeft = right - 17.0f;
    // In a row 300 wide, `right` is 290 and the checkbox starts at 273, so text ends at 263, or at
    // 290 when the row is locked.
    const float textEdge = locked ? right : checkLeft - 10.0f; // a row without a checkbox gains its room
    const auto track = appRowTrack(w);
    const bool slider = hasSlider();
    const float dim = checked ? 1.0f : 0.55f;

    // Decides where the name must stop. The slider, the note and the playing mark are tried in
    // that order, and the first that applies sets the limit.
    float nameRight = textEdge;
    if (slider) {
        // The name keeps at least 104 pixels from its start at 40, even if the track begins
        // further left.
        nameRight = std::max(track.left - 10.0f, 40.0f + 104.0f);
    } else if (!note.empty()) {
        // The note takes its measured width plus 8 pixels, but at most 150; a longer one is
        // shortened with an ellipsis.
        const float noteW = std::min(plain(13.0f).getStringWidthFloat(u8(note)) + 8.0f, 150.0f);
        const float noteRight = act ? checkLeft - 10.0f : right;
        g.setColour(muted.withMultipliedAlpha(dim));
        g.setFont(plain(13.0f));
        g.drawText(u8(note), juce::Rectangle<float>(noteRight - noteW, 0.0f, noteW, h),
                   juce::Justification::centredRight, true);
        nameRight = noteRight - noteW;
    } else if (playing) {
        // The same 62 pixels are used below to place the dot and the word "playing".
        nameRight = textEdge - 62.0f;
    }
    g.setColour((checked ? primary : rowText).withMultipliedAlpha(dim));
    g.setFont(plain(15.0f));
    const juce::String shownName = u8(name);
    // The 24 pixel minimum keeps the width positive when little room is left.
    g.drawText(shownName, juce::Rectangle<float>(40.0f, 0.0f, std::max(24.0f, nameRight - 40.0f), h),
               juce::Justification::centredLeft, true);
    // The program behind a name the desktop gave it, after the name when there is room ("VLC media
    // player  vlc"), so two programs of one name can be told apart.
    const juce::String program = u8(appId);
    // A program that differs from the name only in case, such as "Firefox" and "firefox", is not
    // repeated.
    if (program.isNotEmpty() && !shownName.equalsIgnoreCase(program)) {
        const float after = 40.0f + plain(15.0f).getStringWidthFloat(shownName) + 8.0f;
        const float programW = plain(13.0f).getStringWidthFloat(program) + 2.0f;
        // The program is shown whole or not at all. With a name 120 wide, `after` is 168; a
        // program 30 wide needs 32 more, so `nameRight` must be at least 204.
        if (after + programW <= nameRight - 4.0f) {
            g.setColour(muted.withMultipliedAlpha(dim));
            g.setFont(plain(13.0f));
            g.drawText(program, juce::Rectangle<float>(after, 0.0f, programW, h),
                       juce::Justification::centredLeft, false);
        }
    }
    // Rows that cannot be used end here, without a slider, playing mark or checkbox.
    if (!act) {
        return;
    }
    if (slider) {
        // The level is stored as a gain and converted to a track position for drawing. The fill
        // ends at the knob, and the mark at the track's right end stands for full level.
        const float pos = picker::positionFromLevel(level);
        const float knob = track.left + pos * track.width;
        drawSlider(g, track.left, track.width, cy, track.left, knob, knob, draggingLevel,
                   track.left + track.width);
        const auto label = picker::levelLabel(level);
        if (!label.empty()) {
            g.setColour(rowText);
            g.setFont(plain(13.0f));
            g.drawText(u8(label), juce::Rectangle<float>(track.left + track.width + 6.0f, 0.0f, 58.0f, h),
                       juce::Justification::centredRight, false);
        }
    }
    if (note.empty() && playing) {
        const float dotX = textEdge - 62.0f;
        // The sine is mapped from -1..1 to 0..1 and then to 0.45..1, so the dot pulses without
        // vanishing. Painting only reads `pulsePhase`.
        const float alpha = (std::sin(pulsePhase) * 0.5f + 0.5f) * 0.55f + 0.45f;
        g.setColour(green.withAlpha(alpha));
        g.fillEllipse(dotX, cy - 3.0f, 6.0f, 6.0f);
        g.setColour(muted);
        g.setFont(plain(13.0f));
        g.drawText("playing", juce::Rectangle<float>(dotX + 11.0f, 0.0f, 52.0f, h),
                   juce::Justification::centredLeft, false);
    }
    if (!locked) {
        if (checked) {
            g.setColour(accent);
            g.fillRoundedRectangle(checkLeft, cy - 8.5f, 17.0f, 17.0f, 5.0f);
            drawCheckMark(g, checkLeft, cy);
        } else {
            // An empty box gets a lighter outline under the pointer to show that it can be ticked.
            g.setColour(juce::Colour(hovered ? 0xff6e6e73 : 0xff48484a));
            g.drawRoundedRectangle(checkLeft + 0.5f, cy - 8.0f, 16.0f, 16.0f, 5.0f, 1.4f);
        }
    }
}

// Shared by press and drag. With a track starting at 100 and 80 wide, x = 140 gives position 0.5.
// A drag may leave the track, so `levelFromPosition` can receive values below 0 or above 1. The
// new level is stored before the callback runs.
void SourcePickerView::Row::setLevelFromX(float x) {
    const auto track = appRowTrack(static_cast<float>(getWidth()));
    level = picker::levelFromPosition((x - track.left) / track.width);
    repaint();
    if (onLevel) {
        onLevel(level);
    }
}

void SourcePickerView::Row::mouseDown(const juce::MouseEvent& e) {
    const float x = e.position.x;
    if (hasSlider()) {
        const auto track = appRowTrack(static_cast<float>(getWidth()));
        // The 7 pixels on either side are the knob's radius, so a knob at the end of the track can
        // be grabbed by its outer half. The height of the press does not matter.
        if (x >= track.left - 7.0f && x <= track.left + track.width + 7.0f) {
            draggingLevel = true;
            if (onLevelDrag) {
                // The drag is announced before the first level is sent, so the listener knows that
                // the values which follow belong to a drag.
                onLevelDrag(true);
            }
            setLevelFromX(x);
            // Returning here keeps a press on the slider from also unticking the row.
            return;
        }
    }
    if (interactive()) {
        // The row flips its own state first and then passes the new state on, so `onToggle`
        // receives true when the row has just been ticked.
        checked = !checked;
        repaint();
        if (onToggle) {
            onToggle(checked);
        }
    }
}

void SourcePickerView::Row::mouseDrag(const juce::MouseEvent& e) {
    // Only a press that began on the slider moves the level; dragging from the name or the
    // checkbox does nothing.
    if (draggingLevel) {
        setLevelFromX(e.position.x);
    }
}

void SourcePickerView::Row::mouseUp(const juce::MouseEvent&) {
    if (draggingLevel) {
        // Cleared before the callback and the repaint, so the ring disappears and the row no
        // longer counts as being dragged.
        draggingLevel = false;
        repaint();
        if (onLevelDrag) {
            onLevelDrag(false);
        }
    }
}

void SourcePickerView::Row::mouseEnter(const juce::MouseEvent&) {
    // Rows that cannot be used show no hover, since a click on them has no effect.
    hovered = interactive();
    repaint();
}

void SourcePickerView::Row::mouseExit(const juce::MouseEvent&) {
    hovered = false;
    repaint();
}

// ---- FoldRow ---------------------------------------------------------------------------------

SourcePickerView::FoldRow::FoldRow(juce::String t, bool e, std::function<void()> click)
    : text(std::move(t)), expanded(e), onClick(std::move(click)) {
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SourcePickerView::FoldRow::paint(juce::Graphics& g) {
    if (hovered) {
        g.setColour(juce::Colours::white.withAlpha(0.05f));
        g.fillRoundedRectangle(getLocalBounds().toFloat().reduced(2.0f, 1.0f), 7.0f);
    }
    // The chevron's centre at 21 is the middle of an app row's icon (10 to 32), and the text
    // starts at 40 like the app names, so this row lines up with the rows around it.
    const float cx = 21.0f, cy = static_cast<float>(getHeight()) / 2.0f;
    juce::Path p;
    // The chevron points down when expanded and to the right when folded.
    if (expanded) {
        p.startNewSubPath(cx - 3.5f, cy - 1.5f);
        p.lineTo(cx, cy + 2.0f);
        p.lineTo(cx + 3.5f, cy - 1.5f);
    } else {
        p.startNewSubPath(cx - 1.5f, cy - 3.5f);
        p.lineTo(cx + 2.0f, cy);
        p.lineTo(cx - 1.5f, cy + 3.5f);
    }
    g.setColour(muted);
    g.strokePath(p, juce::PathStrokeType(1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setFont(plain(14.0f));
    g.drawText(text, getLocalBounds().withTrimmedLeft(40), juce::Justification::centredLeft, true);
}

void SourcePickerView::FoldRow::mouseDown(const juce::MouseEvent&) {
    // The row does not change `expanded` itself; the receiver of the click decides what happens.
    if (onClick) {
        onClick();
    }
}
void SourcePickerView::FoldRow::mouseEnter(const juce::MouseEvent&) {
    hovered = true;
    repaint();
}
void SourcePickerView::FoldRow::mouseExit(const juce::MouseEvent&) {
    hovered = false;
    repaint();
}

// ---- SummaryBar ------------------------------------------------------------------------------

void SourcePickerView::SummaryBar::paint(juce::Graphics& g) {
    const auto b = getLocalBounds().toFloat();
    g.setColour(juce::Colour(0xff141416));
    g.fillRoundedRectangle(b, 10.0f);
    g.setColour(juce::Colour(0xff3a3a3a));
    // Moving the outline in by half its width keeps the whole one-pixel line inside the bar.
    g.drawRoundedRectangle(b.reduced(0.5f), 10.0f, 1.0f);
    const auto inner = b.reduced(0.0f, 6.0f);
    // What will be recorded, not a recording running: the accent, not recording red.
    g.setColour(accent);
    g.fillEllipse(14.0f, inner.getCentreY() - 4.0f, 8.0f, 8.0f);
    // The text keeps 32 pixels on the left for the dot and 14 on the right, 46 together. The lower
    // limit of 0 prevents a negative size when the bar is very small.
    text.draw(g, juce::Rectangle<float>(32.0f, 6.0f, std::max(0.0f, b.getWidth() - 46.0f),
                                        std::max(0.0f, b.getHeight() - 12.0f)));
}

// ---- StripHeader -----------------------------------------------------------------------------

SourcePickerView::StripHeader::StripHeader(bool input, bool isOn, bool enabled, bool withSwitch,
                                           juce::String t, juce::String sub, std::function<void()> toggle)
    : isInput(input), on(isOn), switchEnabled(enabled), hasSwitch(withSwitch), title(std::move(t)),
      subtitle(std::move(sub)), onToggle(std::move(toggle)) {}

// Draws the tile with its glyph, then the two text lines, then the optional switch. The tile and
// the switch take their colours from `on`; a disabled switch is also faded, while the title and
// subtitle keep their colours.
void SourcePickerView::StripHeader::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const juce::Rectangle<float> tile(12.0f, h / 2.0f - 16.0f, 32.0f, 32.0f);
    g.setColour(on ? accent.withAlpha(0.18f) : juce::Colour(0xff48484a));
    g.fillRoundedRectangle(tile, 8.0f);
    const auto c = tile.getCentre();
    const juce::Colour glyph = on ? juce::Colour(0xff4da3ff) : secondary;
    const juce::PathStrokeType stroke(1.61f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    g.setColour(glyph);
    juce::Path p;
    if (isInput) {
        p.addRoundedRectangle(c.x - 3.5f, c.y - 8.0f, 7.0f, 11.0f, 3.5f);
        p.addCentredArc(c.x, c.y - 1.0f, 6.0f, 6.0f, 0.0f, juce::MathConstants<float>::halfPi,
                        juce::MathConstants<float>::pi * 1.5f, true);
        p.startNewSubPath(c.x, c.y + 5.0f);
        p.lineTo(c.x, c.y + 8.0f);
    } else {
        p.addRoundedRectangle(c.x - 8.0f, c.y - 3.5f, 5.0f, 7.0f, 1.0f);
        // The cone is left open on the side where it meets the body. The two arcs after it run
        // from 0.6 to π - 0.6, which is the right-hand side in JUCE's clockwise angles, so they
        // open away from the cone like sound waves.
        p.startNewSubPath(c.x - 3.0f, c.y - 3.5f);
        p.lineTo(c.x + 2.0f, c.y - 7.0f);
        p.lineTo(c.x + 2.0f, c.y + 7.0f);
        p.lineTo(c.x - 3.0f, c.y + 3.5f);
        p.addCentredArc(c.x + 3.0f, c.y, 4.0f, 4.0f, 0.0f, 0.6f, juce::MathConstants<float>::pi - 0.6f, true);
        p.addCentredArc(c.x + 3.0f, c.y, 7.5f, 7.5f, 0.0f, 0.6f, juce::MathConstants<float>::pi - 0.6f, true);
    }
    g.strokePath(p, stroke);
    const float textX = tile.getRight() + 12.0f;
    // The 52 pixels are the switch's width of 40 plus its right margin of 12. Without a switch the
    // text may run to the edge.
    const float textW = std::max(0.0f, w - textX - (hasSwitch ? 52.0f : 0.0f));
    g.setColour(primary);
    g.setFont(bold(16.0f));
    g.drawText(title, juce::Rectangle<float>(textX, 0.0f, textW, h / 2.0f + 2.0f),
               juce::Justification::bottomLeft, true);
    g.setColour(secondary);
    g.setFont(plain(14.0f));
    g.drawText(subtitle, juce::Rectangle<float>(textX, h / 2.0f + 4.0f, textW, h / 2.0f - 4.0f),
               juce::Justification::topLeft, true);
    if (hasSwitch) {
        const float factor = switchEnabled ? 1.0f : 0.4f;
        const juce::Rectangle<float> track(w - 12.0f - 40.0f, h / 2.0f - 11.0f, 40.0f, 22.0f);
        g.setColour((on ? accent : juce::Colour(0xff555555)).withMultipliedAlpha(factor));
        g.fillRoundedRectangle(track, 11.0f);
        // The knob is 18 wide in a track of 40. Starting at 2 or at 20 leaves a gap of 2 pixels at
        // the left or right end.
        const float knobX = track.getX() + (on ? 20.0f : 2.0f);
        // The shadow is the same circle one pixel lower, and must be drawn before the knob to stay
        // behind it.
        g.setColour(juce::Colours::black.withAlpha(0.3f * factor));
        g.fillEllipse(knobX, track.getY() + 3.0f, 18.0f, 18.0f);
        g.setColour(juce::Colours::white.withMultipliedAlpha(switchEnabled ? 1.0f : 0.5f));
        g.fillEllipse(knobX, track.getY() + 2.0f, 18.0f, 18.0f);
    }
}

void SourcePickerView::StripHeader::mouseDown(const juce::MouseEvent& e) {
    // The clickable area is everything right of x = 60, not just the switch. Presses on the glyph
    // tile are ignored, and so are all presses when the switch is absent or disabled.
    if (hasSwitch && switchEnabled && e.position.x > 60.0f && onToggle) {
        onToggle();
    }
}

// ---- Segmented -------------------------------------------------------------------------------

SourcePickerView::Segmented::Segmented(juce::StringArray opts, int sel, std::function<void(int)> change)
    : options(std::move(opts)), selected(sel), onChange(std::move(change)) {
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SourcePickerView::Segmented::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    g.setColour(juce::Colour(0xff1e1e1e));
    g.fillRoundedRectangle(juce::Rectangle<float>(12.0f, 0.0f, std::max(0.0f, w - 24.0f), h), 9.0f);
    // At least 1, so an empty option list does not divide by zero.
    const int n = std::max(1, options.size());
    // The frame is inset by 12 on each side and the segments by 3 more. A width of 330 with three
    // options gives (330 - 30) / 3 = 100, so the segments start at 15, 115 and 215.
    const float segW = std::max(w - 24.0f - 6.0f, 0.0f) / static_cast<float>(n);
    for (int i = 0; i < options.size(); ++i) {
        const juce::Rectangle<float> seg(15.0f + static_cast<float>(i) * segW, 3.0f, segW, h - 6.0f);
        if (i == selected) {
            g.setColour(juce::Colour(0xff4a4a4e));
            g.fillRoundedRectangle(seg, 7.0f);
        }
        g.setColour(i == selected ? primary : secondary);
        g.setFont(i == selected ? bold(14.0f) : plain(14.0f));
        g.drawText(options[i], seg, juce::Justification::centred, true);
    }
}

void SourcePickerView::Segmented::mouseDown(const juce::MouseEvent& e) {
    const int i = picker::segmentAt(e.position.x, static_cast<float>(getWidth()), options.size());
    // A negative index means that no segment was hit, and a click on the chosen segment is not
    // reported again. `selected` is not changed here, so the highlight stays where it was.
    if (i >= 0 && i != selected && onChange) {
        onChange(i);
    }
}

// ---- GroupHeader -----------------------------------------------------------------------------

SourcePickerView::GroupHeader::GroupHeader(juce::String t, int c, bool coll, bool exp,
                                           std::function<void()> click)
    : title(std::move(t)), count(c), collapsible(coll), expanded(exp), onClick(std::move(click)) {
    setMouseCursor(collapsible ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void SourcePickerView::GroupHeader::paint(juce::Graphics& g) {
    const float h = static_cast<float>(getHeight());
    juce::String text = title.toUpperCase();
    // A negative count means that no number is shown; zero is shown as 0.
    if (count >= 0) {
        text << "  " << count;
    }
    g.setColour(muted);
    const auto font = bold(12.5f);
    g.setFont(font);
    // A collapsible header starts its text at 32 to leave room for the chevron, which lies between
    // 16 and 24.
    float x = collapsible ? 32.0f : 16.0f;
    // Characters are drawn one at a time to space them 0.9 pixels further apart. The 20 pixel box
    // is only a drawing area; the step to the next character comes from the measured width.
    for (auto ch : text) {
        const juce::String one = juce::String::charToString(ch);
        g.drawText(one, juce::Rectangle<float>(x, 0.0f, 20.0f, h), juce::Justification::centredLeft, false);
        x += font.getStringWidthFloat(one) + 0.9f;
    }
    if (collapsible) {
        const float cy = h / 2.0f + 1.0f;
        juce::Path p;
        if (expanded) {
            p.startNewSubPath(16.0f, cy - 2.0f);
            p.lineTo(20.0f, cy + 2.0f);
            p.lineTo(24.0f, cy - 2.0f);
        } else {
            p.startNewSubPath(18.0f, cy - 4.0f);
            p.lineTo(22.0f, cy);
            p.lineTo(18.0f, cy + 4.0f);
        }
        g.strokePath(p,
                     juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
}

void SourcePickerView::GroupHeader::mouseDown(const juce::MouseEvent&) {
    // A header that cannot collapse ignores clicks even if a callback was given, in line with its
    // normal cursor.
    if (collapsible && onClick) {
        onClick();
    }
}

// ---- DevicePicker ----------------------------------------------------------------------------

SourcePickerView::DevicePicker::DevicePicker(const InputDevice* d, bool isOpen, bool isEnabled,
                                             std::function<void()> click)
    : hasDevice(d != nullptr), open(isOpen), enabled(isEnabled), onClick(std::move(click)) {
    // The device is copied, so the pointer needs to be valid only during construction. With
    // nullptr, `hasDevice` is false and painting stops before it uses `device`.
    if (d) {
        device = *d;
    }
    setMouseCursor(enabled ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    setAlpha(enabled ? 1.0f : 0.45f);
}

void SourcePickerView::DevicePicker::setLevel(float newLevel) {
    // Skips repaints for changes too small to see. The comparison is with the last stored level,
    // so slow drift still gets through: from 0.500, a level of 0.501 is dropped but 0.503 is
    // taken.
    if (std::fabs(newLevel - level) < 0.002f) {
        return;
    }
    level = newLevel;
    repaint();
}

void SourcePickerView::DevicePicker::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const juce::Rectangle<float> frame(12.0f, 0.0f, std::max(0.0f, w - 24.0f), h);
    g.setColour(juce::Colour(hovered ? 0xff222225 : 0xff1e1e1e));
    g.fillRoundedRectangle(frame, 9.0f);
    g.setColour(open ? accent.withAlpha(0.7f) : juce::Colour(0xff3a3a3a));
    g.drawRoundedRectangle(frame.reduced(0.5f), 9.0f, 1.0f);
    const float innerL = frame.getX() + 14.0f, innerR = frame.getRight() - 14.0f;
    const float chevX = innerR - 6.0f, cy = h / 2.0f;
    juce::Path chev;
    // The middle point lies below the ends when closed and above them when open, so the chevron
    // points down or up.
    chev.startNewSubPath(chevX - 5.0f, cy + (open ? 2.5f : -2.5f));
    chev.lineTo(chevX, cy + (open ? -2.5f : 2.5f));
    chev.lineTo(chevX + 5.0f, cy + (open ? 2.5f : -2.5f));
    g.setColour(secondary);
    g.strokePath(chev,
                 juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    // The frame and chevron are already drawn, so a picker without a device still looks like a
    // control that opens.
    if (!hasDevice) {
        g.setColour(muted);
        g.setFont(plain(15.0f));
        g.drawText("Choose a device", juce::Rectangle<float>(innerL, 0.0f, innerR - innerL, h),
                   juce::Justification::centredLeft, true);
        return;
    }
    drawDeviceGlyph(g, juce::Rectangle<float>(innerL, 0.0f, 22.0f, h), device, primary.withAlpha(0.9f));
    const float colL = innerL + 22.0f + 12.0f;
    // The text stops 24 pixels before the chevron. At a width of 400 the column starts at 60 and
    // the chevron at 363, which leaves 279 pixels for the text.
    const juce::Rectangle<float> column(colL, 0.0f, std::max(0.0f, chevX - 5.0f - 24.0f - colL), h);
    drawDeviceTexts(g, device, column, primary);
    // A negative level means that there is no meter to show; zero still draws the empty bar.
    if (level >= 0.0f) {
        const juce::Rectangle<float> bar(column.getX(), h - 8.0f - 3.0f, column.getWidth(), 3.0f);
        g.setColour(juce::Colours::white.withAlpha(0.08f));
        g.fillRoundedRectangle(bar, 1.5f);
        // Converts the level to decibels and shows -60 to 0 dB across the bar. A level of 0.1 is
        // -20 dB and fills (-20 + 60) / 60, about two thirds. Zero is set to -120 because its
        // logarithm is not finite; that gives a negative fraction and so no fill.
        const float db = level > 0.0f ? 20.0f * std::log10(level) : -120.0f;
        const float frac = (db + 60.0f) / 60.0f;
        if (frac > 0.0f) {
            // Amber starts above -1 dB, a level of about 0.89, as a sign that the input is close
            // to full scale.
            g.setColour(db > -1.0f ? amber : green);
            // The fraction is capped at 1 so that levels above full scale stay inside the bar. The
            // 3 pixel minimum keeps a faint signal visible with its rounded ends.
            g.fillRoundedRectangle(bar.withWidth(std::max(3.0f, std::min(1.0f, frac) * bar.getWidth())),
                                   1.5f);
        }
    }
}

void SourcePickerView::DevicePicker::mouseDown(const juce::MouseEvent&) {
    if (enabled && onClick) {
        onClick();
    }
}
void SourcePickerView::DevicePicker::mouseEnter(const juce::MouseEvent&) {
    // A disabled picker does not light up under the pointer, just as it ignores clicks.
    hovered = enabled;
    repaint();
}
void SourcePickerView::DevicePicker::mouseExit(const juce::MouseEvent&) {
    hovered = false;
    repaint();
}

// ---- DeviceRow -------------------------------------------------------------------------------

SourcePickerView::DeviceRow::DeviceRow(InputDevice d, bool sel, std::function<void()> click)
    : device(std::move(d)), selected(sel), onClick(std::move(click)) {
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SourcePickerView::DeviceRow::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const juce::Rectangle<float> area(12.0f, 1.0f, std::max(0.0f, w - 24.0f), std::max(0.0f, h - 2.0f));
    // One background serves both states, and selection wins over hover.
    if (selected || hovered) {
        g.setColour(selected ? accent.withAlpha(0.14f) : juce::Colours::white.withAlpha(0.05f));
        g.fillRoundedRectangle(area, 8.0f);
    }
    const float mx = area.getX() + 12.0f, cy = h / 2.0f;
    if (selected) {
        g.setColour(accent);
        g.fillEllipse(mx, cy - 9.0f, 18.0f, 18.0f);
        g.setColour(juce::Colours::white);
        // The dot is 6.5 wide, so starting at 9 - 3.25 puts it in the middle of the 18 pixel
        // circle.
        g.fillEllipse(mx + 9.0f - 3.25f, cy - 3.25f, 6.5f, 6.5f);
    } else {
        g.setColour(juce::Colour(0xff555555));
        // The inset of 0.75 is half the line width, which makes the outer size equal to the filled
        // circle of a selected row.
        g.drawEllipse(mx + 0.75f, cy - 8.25f, 16.5f, 16.5f, 1.5f);
    }
    // Marker, glyph and text follow from left to right: the marker starts at 24, the glyph at 24 +
    // 18 + 10 = 52 and the text at 52 + 22 + 10 = 84.
    const float glyphX = mx + 18.0f + 10.0f;
    drawDeviceGlyph(g, juce::Rectangle<float>(glyphX, 0.0f, 22.0f, h), device,
                    (selected ? primary : muted).withAlpha(0.9f));
    const float colL = glyphX + 22.0f + 10.0f;
    drawDeviceTexts(g, device,
                    juce::Rectangle<float>(colL, 0.0f, std::max(0.0f, area.getRight() - 12.0f - colL), h),
                    selected ? primary : rowText);
}

void SourcePickerView::DeviceRow::mouseDown(const juce::MouseEvent&) {
    // Reports a click on the selected row as well; `selected` itself is not touched here.
    if (onClick) {
        onClick();
    }
}
void SourcePickerView::DeviceRow::mouseEnter(const juce::MouseEvent&) {
    hovered = true;
    repaint();
}
void SourcePickerView::DeviceRow::mouseExit(const juce::MouseEvent&) {
    hovered = false;
    repaint();
}

// ---- CheckOption -----------------------------------------------------------------------------

SourcePickerView::CheckOption::CheckOption(juce::String t, juce::String hnt, bool c,
                                           std::function<void()> click)
    : title(std::move(t)), hint(std::move(hnt)), checked(c), onClick(std::move(click)) {
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SourcePickerView::CheckOption::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth());
    if (hovered) {
        g.setColour(juce::Colours::white.withAlpha(0.04f));
        g.fillRoundedRectangle(getLocalBounds().toFloat().expanded(4.0f, 0.0f), 8.0f);
    }
    if (checked) {
        g.setColour(accent);
        g.fillRoundedRectangle(14.0f, 9.0f, 18.0f, 18.0f, 5.0f);
        // The box runs from y = 9 to 27, so its middle is 18.
        drawCheckMark(g, 14.0f, 18.0f);
    } else {
        g.setColour(juce::Colour(hovered ? 0xff6e6e73 : 0xff5a5a5e));
        g.drawRoundedRectangle(14.5f, 9.5f, 17.0f, 17.0f, 5.0f, 1.5f);
    }
    g.setColour(primary);
    g.setFont(plain(15.0f));
    // The title takes y = 6 to 26 and the hint the 18 pixels below it. These positions are fixed
    // and do not follow the component's height.
    g.drawText(title, juce::Rectangle<float>(46.0f, 6.0f, std::max(0.0f, w - 46.0f), 20.0f),
               juce::Justification::centredLeft, true);
    g.setColour(secondary);
    g.setFont(plain(13.0f));
    g.drawText(hint, juce::Rectangle<float>(46.0f, 26.0f, std::max(0.0f, w - 46.0f), 18.0f),
               juce::Justification::centredLeft, true);
}

void SourcePickerView::CheckOption::mouseDown(const juce::MouseEvent&) {
    // The tick is not flipped here: `checked` keeps its value, and the receiver of the click has
    // to bring about the change.
    if (onClick) {
        onClick();
    }
}
void SourcePickerView::CheckOption::mouseEnter(const juce::MouseEvent&) {
    hovered = true;
    repaint();
}
void SourcePickerView::CheckOption::mouseExit(const juce::MouseEvent&) {
    hovered = false;
    repaint();
}

// ---- LevelRow, OffsetRow ---------------------------------------------------------------------

SourcePickerView::LevelRow::LevelRow(float l, std::function<void(float)> change,
                                     std::function<void(bool)> drag)
    : level(juce::jlimit(0.0f, 1.0f, std::isfinite(l) ? l : 1.0f)), onChange(std::move(change)),
      onDragState(std::move(drag)) {
    setComponentID("levelRow");
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SourcePickerView::LevelRow::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    g.setColour(primary);
    g.setFont(plain(15.0f));
    g.drawText("Level in the mix", juce::Rectangle<float>(14.0f, 0.0f, 140.0f, h),
               juce::Justification::centredLeft, true);
    const auto t = sliderRowTrack(w);
    const float pos = picker::positionFromLevel(level);
    float fill = pos * t.width;
    // A very low level still shows at least 2 pixels of fill, which tells it apart from silence.
    // On a track 150 wide, position 0.01 would give 1.5 and is raised to 2; the knob keeps its
    // exact place.
    if (level > 0.0f) {
        fill = std::max(fill, 2.0f);
    }
    drawSlider(g, t.left, t.width, h / 2.0f, t.left, t.left + fill, t.left + pos * t.width, dragging,
               t.left + t.width);
    g.setColour(rowText);
    g.setFont(plain(13.0f));
    g.drawText(juce::String::fromUTF8(picker::levelRowLabel(level).c_str()),
               juce::Rectangle<float>(t.left + t.width + 6.0f, 0.0f, 58.0f, h),
               juce::Justification::centredRight, false);
}

void SourcePickerView::LevelRow::setFromX(float x) {
    const auto t = sliderRowTrack(static_cast<float>(getWidth()));
    // The position is 0 at the track's left end and 1 at its right end. A press elsewhere in the
    // row, for instance on the label, gives a value outside that range.
    level = picker::levelFromPosition((x - t.left) / t.width);
    repaint();
    if (onChange) {
        onChange(level);
    }
}

void SourcePickerView::LevelRow::mouseDown(const juce::MouseEvent& e) {
    // There is no test for where the press lands: the whole row acts as the slider, and the level
    // jumps to the pointer at once.
    dragging = true;
    if (onDragState) {
        onDragState(true);
    }
    setFromX(e.position.x);
}
void SourcePickerView::LevelRow::mouseDrag(const juce::MouseEvent& e) {
    setFromX(e.position.x);
}
void SourcePickerView::LevelRow::mouseUp(const juce::MouseEvent&) {
    // The release sends no further level; the last one came from the press or the latest drag
    // step.
    dragging = false;
    repaint();
    if (onDragState) {
        onDragState(false);
    }
}
void SourcePickerView::LevelRow::mouseDoubleClick(const juce::MouseEvent&) {
    // A double-click returns to full level. JUCE calls this after the second release, so it
    // replaces the level set by the presses, and the change is reported after the drag has ended.
    level = 1.0f;
    repaint();
    if (onChange) {
        onChange(1.0f);
    }
}

SourcePickerView::OffsetRow::OffsetRow(float ms, std::function<void(float)> change,
                                       std::function<void(bool)> drag)
    : offsetMs(juce::jlimit(-100.0f, 100.0f, std::isfinite(ms) ? ms : 0.0f)), onChange(std::move(change)),
      onDragState(std::move(drag)) {
    setComponentID("offsetRow");
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SourcePickerView::OffsetRow::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    g.setColour(primary);
    g.setFont(plain(15.0f));
    g.drawText("Timing", juce::Rectangle<float>(14.0f, 0.0f, 140.0f, h), juce::Justification::centredLeft,
               true);
    const auto t = sliderRowTrack(w);
    const float centre = t.left + t.width / 2.0f;
    // Maps -100..100 ms onto the track: -100 is the left end, 0 the middle, and 50 gives (0.5 + 1)
    // / 2 = 0.75 of the width.
    const float knob = t.left + (offsetMs / 100.0f + 1.0f) / 2.0f * t.width;
    // The fill runs between the centre and the knob, in whichever direction the knob lies. At zero
    // both ends are passed as 0, which draws no fill.
    drawSlider(g, t.left, t.width, h / 2.0f, offsetMs != 0.0f ? std::min(centre, knob) : 0.0f,
               offsetMs != 0.0f ? std::max(centre, knob) : 0.0f, knob, dragging, centre);
    g.setColour(rowText);
    g.setFont(plain(13.0f));
    g.drawText(picker::offsetLabel(offsetMs),
               juce::Rectangle<float>(t.left + t.width + 10.0f, 0.0f, 58.0f, h),
               juce::Justification::centredRight, false);
}

void SourcePickerView::OffsetRow::setFromX(float x) {
    const auto t = sliderRowTrack(static_cast<float>(getWidth()));
    const float ms = picker::offsetFromPosition((x - t.left) / t.width);
    // A pointer move that gives the same offset again neither repaints nor calls back, so
    // listeners hear about real changes only.
    if (ms == offsetMs) {
        return;
    }
    offsetMs = ms;
    repaint();
    if (onChange) {
        onChange(ms);
    }
}

void SourcePickerView::OffsetRow::mouseDown(const juce::MouseEvent& e) {
    dragging = true;
    if (onDragState) {
        onDragState(true);
    }
    // Comes after the drag announcement, as in `LevelRow`, so the first offset already belongs to
    // the drag.
    setFromX(e.position.x);
}
void SourcePickerView::OffsetRow::mouseDrag(const juce::MouseEvent& e) {
    setFromX(e.position.x);
}
void SourcePickerView::OffsetRow::mouseUp(const juce::MouseEvent&) {
    dragging = false;
    repaint();
    if (onDragState) {
        onDragState(false);
    }
}
void SourcePickerView::OffsetRow::mouseDoubleClick(const juce::MouseEvent&) {
    // At zero there is nothing to reset, so no callback is made.
    if (offsetMs == 0.0f) {
        return;
    }
    offsetMs = 0.0f;
    repaint();
    if (onChange) {
        onChange(0.0f);
    }
}

// ---- PermissionCard, Page, Note --------------------------------------------------------------

SourcePickerView::PermissionCard::PermissionCard(bool b, juce::String s, std::function<void()> onButton)
    : blocked(b), subject(std::move(s)) {
    button.setButtonText(blocked ? "Open Settings" : "Allow access");
    // The same colour is set for the on and off states, so the button's fill does not depend on
    // its toggle state. It is grey when blocked and takes the accent when access can be requested.
    const juce::Colour colour = blocked ? juce::Colour(0xff48484a) : accent;
    button.setColour(juce::TextButton::buttonColourId, colour);
    button.setColour(juce::TextButton::buttonOnColourId, colour);
    button.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    button.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    button.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    button.onClick = std::move(onButton);
    addAndMakeVisible(button);
}

void SourcePickerView::PermissionCard::resized() {
    // `paint` repeats these widths to keep its text clear of the button, so both places must
    // change together.
    const int bw = blocked ? 124 : 116;
    // The button ends 36 pixels from the right edge: 12 for the card's margin and 24 inside the
    // card.
    button.setBounds(getWidth() - 12 - 24 - bw, getHeight() / 2 - 16, bw, 32);
}

void SourcePickerView::PermissionCard::paint(juce::Graphics& g) {
    const auto area = getLocalBounds().toFloat().reduced(12.0f, 0.0f);
    g.setColour(juce::Colour(blocked ? 0xff3a2a12 : 0xff1e1e1e));
    g.fillRoundedRectangle(area, 9.0f);
    if (blocked) {
        g.setColour(juce::Colour(0xff5c4419));
        g.drawRoundedRectangle(area.reduced(0.5f), 9.0f, 1.0f);
    }
    const juce::String text =
        "Microphone access is off for " + subject + ". " + words::microphoneAccessHint();
    g.setColour(blocked ? juce::Colour(0xffe6d2ae) : secondary);
    g.setFont(plain(14.0f));
    const int bw = blocked ? 124 : 116;
    // The text starts at 26 and stops 14 pixels before the button. A blocked card 500 wide leaves
    // 500 - 26 - 36 - 124 - 14 = 300 pixels. Up to three lines are used, and JUCE may squeeze the
    // text to make it fit.
    g.drawFittedText(text,
                     juce::Rectangle<int>(26, 10, std::max(0, getWidth() - 26 - 12 - 24 - bw - 14),
                                          std::max(0, getHeight() - 20)),
                     juce::Justification::centredLeft, 3);
}

void SourcePickerView::Page::paint(juce::Graphics& g) {
    g.setColour(juce::Colour(0xff2a2a2a));
    // JUCE paints a parent before its children, so the cards lie behind the components placed on
    // the page.
    for (const auto& c : cards) {
        g.fillRoundedRectangle(c.toFloat(), 12.0f);
    }
}

SourcePickerView::Note::Note(juce::String t, bool w) : text(std::move(t)), warning(w) {}

void SourcePickerView::Note::paint(juce::Graphics& g) {
    const auto area = getLocalBounds().reduced(12, 0);
    // A plain note is muted text without a background, at most two lines and centred vertically. A
    // warning gets a tinted box, up to four lines, and text aligned to the top.
    if (!warning) {
        g.setColour(muted);
        g.setFont(plain(14.0f));
        g.drawFittedText(text, area, juce::Justification::centredLeft, 2);
        return;
    }
    g.setColour(amber.withAlpha(0.12f));
    g.fillRoundedRectangle(area.toFloat(), 8.0f);
    g.setColour(amber);
    g.setFont(plain(14.0f));
    // The text starts at 24, which is the box's margin of 12 plus 12 of padding, and the same 24
    // is kept free on the right.
    g.drawFittedText(
        text, juce::Rectangle<int>(24, 10, std::max(0, getWidth() - 48), std::max(0, getHeight() - 18)),
        juce::Justification::topLeft, 4);
}

} // namespace kestrelux::picker
