/*
 * Paints the editor's controls: look-and-feel classes restyle stock JUCE buttons, menus and
 * tooltips, while the chooser, the notice and the custom buttons paint themselves. Extra content
 * for the restyled buttons, such as a second line or a hint, travels in the component's properties
 * and is read at paint time. The chooser and the notice also handle the mouse: moves update hover
 * fields and repaint, and a release calls a callback. Their click areas must agree with what is
 * painted; the chooser repeats its numbers in hitTest, and the notice stores rectangles while
 * painting. Fonts and stroke styles come from the small helpers at the top.
 */
#include "plugin/ui/EditorLooks.h"

#include <cmath>

namespace kestrelux {

namespace {
juce::Font plain(float h) {
    return juce::Font(h);
}
juce::Font bold(float h) {
    return juce::Font(h, juce::Font::bold);
}
// Rounded joints and ends keep the thin chevron, cross and arc lines from ending in hard corners.
const juce::PathStrokeType roundStroke(float w) {
    return juce::PathStrokeType(w, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
}
} // namespace

// ---- MenuLnf -----------------------------------------------------------------------------------

MenuLnf::MenuLnf() {
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xff2a2a2a));
    setColour(juce::PopupMenu::textColourId, juce::Colour(0xffe8e8e8));
    setColour(juce::PopupMenu::headerTextColourId, juce::Colour(0xff9a9a9a));
    setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(0xff3d7fd6));
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colour(0xffffffff));
}

juce::Font MenuLnf::getPopupMenuFont() {
    return plain(14.5f);
}

// ---- SegmentLnf --------------------------------------------------------------------------------

void SegmentLnf::drawButtonBackground(juce::Graphics& g, juce::Button& b, const juce::Colour&,
                                      bool highlighted, bool) {
    const auto r = b.getLocalBounds().toFloat().reduced(1.0f);
    // The selected look wins over the hover tint. A tab that is neither selected nor hovered
    // paints nothing, so whatever lies behind it shows through.
    if (b.getToggleState()) {
        g.setColour(juce::Colour(0xff333333));
        g.fillRoundedRectangle(r, 6.0f);
    } else if (highlighted) {
        g.setColour(juce::Colour(0x22ffffff));
        g.fillRoundedRectangle(r, 6.0f);
    }
}

// Draws one centred line when the "sub" property is empty, otherwise a title over a second line,
// with an optional icon on the left. Disabled outranks selected in every colour choice here.
void SegmentLnf::drawButtonText(juce::Graphics& g, juce::TextButton& b, bool, bool) {
    const bool on = b.getToggleState();
    const bool enabled = b.isEnabled();
    const juce::Colour text = !enabled ? juce::Colour(0xff4a4a4a)
                              : on     ? juce::Colour(0xffe0e0e0)
                                       : juce::Colour(0xff8a8a8a);
    const juce::String sub = b.getProperties()["sub"].toString();
    const float w = static_cast<float>(b.getWidth()), h = static_cast<float>(b.getHeight());
    if (sub.isEmpty()) {
        g.setColour(text);
        g.setFont(bold(13.5f));
        g.drawText(b.getButtonText(), b.getLocalBounds(), juce::Justification::centred, true);
        return;
    }
    // x is the running left edge. The margin is 14 px on both sides, which is where the 28 comes
    // from.
    float x = 14.0f;
    const float contentW = w - 28.0f;
    const juce::String icon = b.getProperties()["icon"].toString();
    // The icon takes 36 px; a narrow tab gives that room to its two lines instead of cutting them.
    const float needed =
        std::max(bold(14.5f).getStringWidthFloat(b.getButtonText()), plain(13.5f).getStringWidthFloat(sub)) *
        0.9f;
    // needed is already scaled by 0.9, the least horizontal squeeze the two drawFittedText calls
    // below allow. A 160 px tab has 132 px of content and 96 px beside an icon, so the icon stays
    // as long as the wider line measures at most about 106 px unsqueezed.
    if (icon.isNotEmpty() && needed <= contentW - 36.0f) {
        // The tab's own icon colour shows only while it is selected and enabled. It is read
        // through int64 because an opaque ARGB value is larger than a signed 32-bit integer can
        // hold.
        const juce::Colour ic = !enabled ? juce::Colour(0xff4a4a4a)
                                : on     ? juce::Colour(static_cast<juce::uint32>(
                                           static_cast<juce::int64>(b.getProperties()["iconColour"])))
                                         : juce::Colour(0xff6a6a6a);
        drawModeIcon(g, icon, juce::Rectangle<float>(x, h / 2.0f - 11.0f, 22.0f, 22.0f), ic, 1.7f);
        x += 22.0f + 14.0f;
    }
    // What remains up to the right margin: 132 px on a 160 px tab without the icon, and 96 px once
    // x has moved from 14 to 50.
    const float textW = std::max(0.0f, 14.0f + contentW - x);
    g.setColour(text);
    g.setFont(bold(14.5f));
    // The two lines meet around the middle: the title sits at the bottom of the upper half and the
    // second line at the top of the lower half, so the pair stays centred at any height.
    g.drawFittedText(b.getButtonText(),
                     juce::Rectangle<float>(x, 0.0f, textW, h / 2.0f - 1.0f).toNearestInt(),
                     juce::Justification::bottomLeft, 1, 0.9f);
    g.setColour(!enabled ? juce::Colour(0xff4a4a4a)
                : on     ? juce::Colour(0xff9a9a9e)
                         : juce::Colour(0xff6a6a6a));
    g.setFont(plain(13.5f));
    g.drawFittedText(sub, juce::Rectangle<float>(x, h / 2.0f + 2.0f, textW, h / 2.0f - 2.0f).toNearestInt(),
                     juce::Justification::topLeft, 1, 0.9f);
}

// ---- switches ----------------------------------------------------------------------------------

namespace {
// Shared by both switch styles. Hovering lightens the track only while the switch is off.
juce::Colour trackColour(bool on, bool highlighted) {
    return on ? juce::Colour(0xff2f80ed) : highlighted ? juce::Colour(0xff4a4a4a) : juce::Colour(0xff3a3a3a);
}
} // namespace

// Switch on the left, label on the right. The 16 px knob keeps 3 px from the track's edge, so its
// left side is at 3 when off and at 38 - 3 - 16 = 19 when on. The label starts at 48, 10 px after
// the track.
void SwitchLnf::drawToggleButton(juce::Graphics& g, juce::ToggleButton& b, bool highlighted, bool) {
    const float h = static_cast<float>(b.getHeight());
    const bool on = b.getToggleState();
    const juce::Rectangle<float> track(0.0f, h / 2.0f - 11.0f, 38.0f, 22.0f);
    g.setColour(trackColour(on, highlighted));
    g.fillRoundedRectangle(track, 11.0f);
    g.setColour(juce::Colours::white);
    g.fillEllipse(on ? track.getRight() - 3.0f - 16.0f : track.getX() + 3.0f, track.getY() + 3.0f, 16.0f,
                  16.0f);
    g.setColour(b.findColour(juce::ToggleButton::textColourId));
    g.setFont(plain(13.5f));
    g.drawText(b.getButtonText(),
               juce::Rectangle<float>(48.0f, 0.0f, std::max(0.0f, b.getWidth() - 48.0f), h),
               juce::Justification::centredLeft, true);
}

// The mirrored form for settings rows: text on the left, switch against the right edge, and an
// optional "hint" property under the title. In a 300 px row the track spans 266 to 300, and the
// text gets 254 px, which leaves a 12 px gap.
void RowSwitchLnf::drawToggleButton(juce::Graphics& g, juce::ToggleButton& b, bool highlighted, bool) {
    const float w = static_cast<float>(b.getWidth()), h = static_cast<float>(b.getHeight());
    const bool on = b.getToggleState();
    const juce::Rectangle<float> track(w - 34.0f, h / 2.0f - 10.0f, 34.0f, 20.0f);
    g.setColour(trackColour(on, highlighted));
    g.fillRoundedRectangle(track, 10.0f);
    g.setColour(juce::Colours::white);
    g.fillEllipse(on ? track.getRight() - 3.0f - 14.0f : track.getX() + 3.0f, track.getY() + 3.0f, 14.0f,
                  14.0f);
    const float textW = std::max(0.0f, w - 46.0f);
    const juce::String hint = b.getProperties()["hint"].toString();
    g.setColour(b.findColour(juce::ToggleButton::textColourId));
    g.setFont(plain(14.5f));
    if (hint.isEmpty()) {
        g.drawText(b.getButtonText(), juce::Rectangle<float>(0.0f, 0.0f, textW, h),
                   juce::Justification::centredLeft, true);
        return;
    }
    // A hint that does not fit on its line (squeezed at most to 0.88) takes two, the title moving up.
    const bool twoLines = plain(13.5f).getStringWidthFloat(hint) * 0.88f > textW;
    // In a 56 px row the title starts at 8 with a one-line hint from 29 to 47, or at 4 with a
    // two-line hint from 25 to 55. Two lines need a row of at least 54 px to stay inside it.
    g.drawText(b.getButtonText(),
               juce::Rectangle<float>(0.0f, h / 2.0f - (twoLines ? 24.0f : 20.0f), textW, 20.0f),
               juce::Justification::centredLeft, true);
    g.setColour(juce::Colour(0xffa3a3a8));
    g.setFont(plain(13.5f));
    if (twoLines)
        g.drawFittedText(hint, juce::Rectangle<float>(0.0f, h / 2.0f - 3.0f, textW, 30.0f).toNearestInt(),
                         juce::Justification::topLeft, 2, 0.95f);
    else
        g.drawFittedText(hint, juce::Rectangle<float>(0.0f, h / 2.0f + 1.0f, textW, 18.0f).toNearestInt(),
                         juce::Justification::centredLeft, 1, 0.88f);
}

WrapLink::WrapLink() : juce::HyperlinkButton("", juce::URL()) {}

// The font and justification are kept here as well as handed to the base class, because
// paintButton draws the text itself. The false stops the base class from resizing the font to the
// component's height.
void WrapLink::setLinkFont(const juce::Font& f, juce::Justification j) {
    font_ = f;
    justification_ = j;
    setFont(f, false, j);
    repaint();
}

void WrapLink::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    juce::ignoreUnused(down);
    g.setColour(findColour(juce::HyperlinkButton::textColourId));
    g.setFont(highlighted ? font_.withStyle(juce::Font::underlined) : font_);
    // Wraps to two lines at most. The minimum scale of 1.0 means the text is never squeezed to
    // fit.
    g.drawFittedText(getButtonText(), getLocalBounds(), justification_, 2, 1.0f);
}

void TooltipLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height) {
    g.fillAll(findColour(juce::TooltipWindow::backgroundColourId));
    g.setColour(findColour(juce::TooltipWindow::outlineColourId));
    g.drawRect(0, 0, width, height, 1);
    g.setColour(findColour(juce::TooltipWindow::textColourId));
    g.setFont(plain(13.5f));
    // The text box keeps 6 px free at the sides and 4 px above and below. Both sizes stop at zero,
    // so a very small tooltip gives an empty box and not a negative one.
    g.drawFittedText(text, juce::Rectangle<int>(6, 4, std::max(0, width - 12), std::max(0, height - 8)),
                     juce::Justification::centredLeft, 10);
}

// ---- drawing helpers ---------------------------------------------------------------------------

void drawStatusDot(juce::Graphics& g, juce::Point<float> c, juce::Colour colour, bool lit) {
    // Painted from back to front: dark socket, faint rim, halo when lit, shaded body, highlight.
    // Reordering the calls would hide the smaller shapes under the larger ones.
    g.setColour(juce::Colour(0xff0c0c0c));
    g.fillEllipse(c.x - 4.75f, c.y - 4.75f, 9.5f, 9.5f);
    g.setColour(juce::Colours::white.withAlpha(0.06f));
    // Half a pixel lower than the socket, so the rim shows as a thin light edge along the bottom.
    g.drawEllipse(c.x - 4.75f, c.y - 4.25f, 9.5f, 9.5f, 0.6f);
    juce::Colour base = colour;
    juce::Colour light, dark;
    if (lit) {
        g.setColour(colour.withAlpha(0.14f));
        g.fillEllipse(c.x - 6.5f, c.y - 6.5f, 13.0f, 13.0f);
        light = base.brighter(0.45f);
        dark = base.darker(0.45f);
    } else {
        // An unlit dot ignores the caller's colour and is always grey.
        base = juce::Colour(0xff3a3a3c);
        light = base.brighter(0.15f);
        dark = base.darker(0.3f);
    }
    // A radial gradient whose light centre sits a little up and to the left, on the same side as
    // the highlight drawn last.
    g.setGradientFill(
        juce::ColourGradient(light, c.x - 0.8f, c.y - 1.0f, dark, c.x + 3.4f, c.y + 3.4f, true));
    g.fillEllipse(c.x - 3.4f, c.y - 3.4f, 6.8f, 6.8f);
    g.setColour(juce::Colours::white.withAlpha(lit ? 0.55f : 0.18f));
    g.fillEllipse(c.x - 2.0f - 0.85f, c.y - 2.3f - 0.65f, 1.7f, 1.3f);
}

void drawModeIcon(juce::Graphics& g, const juce::String& name, juce::Rectangle<float> box,
                  juce::Colour colour, float stroke) {
    const auto c = box.getCentre();
    const float s = std::min(box.getWidth(), box.getHeight());
    g.setColour(colour);
    // "record" gives a ring around a dot; any other name falls through to the dot with waves on
    // both sides. Sizes are fractions of the box's shorter side: in a 22 px box the ring is 20.24
    // px wide, or 21.94 px with a 1.7 px stroke.
    if (name == "record") {
        const float ring = 0.92f * s, dot = 0.46f * s;
        g.drawEllipse(c.x - ring / 2.0f, c.y - ring / 2.0f, ring, ring, stroke);
        g.fillEllipse(c.x - dot / 2.0f, c.y - dot / 2.0f, dot, dot);
        return;
    }
    const float dot = 0.22f * s;
    g.fillEllipse(c.x - dot / 2.0f, c.y - dot / 2.0f, dot, dot);
    const float deg = juce::MathConstants<float>::pi / 180.0f;
    juce::Path p;
    for (float r : {0.3f * s, 0.48f * s}) {
        // JUCE measures arc angles clockwise from twelve o'clock, so 45 to 135 degrees is the
        // right side and 225 to 315 the left. The final true starts a new sub-path; without it a
        // line would join the arcs.
        p.addCentredArc(c.x, c.y, r, r, 0.0f, 45.0f * deg, 135.0f * deg, true);
        p.addCentredArc(c.x, c.y, r, r, 0.0f, 225.0f * deg, 315.0f * deg, true);
    }
    g.strokePath(p, roundStroke(stroke));
}

// ---- ModeChooser -------------------------------------------------------------------------------

int ModeChooser::hitTest(juce::Point<float> p) const {
    // Returns 0 or 1 for the two cards, 2 for the guide link and -1 for anything else. The numbers
    // repeat the layout in paint: cards at 62 and 222, each 150 px high, and the link at 390, 24
    // px high, all with 16 px side margins. Move one and the other must follow.
    const float w = static_cast<float>(getWidth());
    if (p.x < 16.0f || p.x >= w - 16.0f) {
        return -1;
    }
    if (p.y >= 62.0f && p.y < 212.0f) {
        return 0;
    }
    // Each range leaves out its lower edge, so y = 212 already belongs to the gap between the
    // cards and a click there does nothing.
    if (p.y >= 222.0f && p.y < 372.0f) {
        return 1;
    }
    if (p.y >= 390.0f && p.y < 414.0f) {
        return 2;
    }
    return -1;
}

void ModeChooser::paint(juce::Graphics& g) {
    const float w = static_cast<float>(getWidth());
    g.fillAll(juce::Colour(0xff1e1e1e));
    g.setColour(juce::Colour(0xffe0e0e0));
    g.setFont(bold(16.5f));
    g.drawFittedText("How do you want to bring audio into " + dawName + "?",
                     juce::Rectangle<int>(16, 0, std::max(0, getWidth() - 32), 28),
                     juce::Justification::centredLeft, 1, 0.8f);
    g.setColour(juce::Colour(0xff9a9a9a));
    g.setFont(plain(14.5f));
    g.drawText("You can switch any time with the tabs at the top.",
               juce::Rectangle<float>(16.0f, 28.0f, w - 32.0f, 20.0f), juce::Justification::centredLeft,
               true);
    // The card index is the same number that hitTest returns and onChoose receives. The
    // preselected card differs in fill and border, and hovering brightens whichever fill the card
    // has.
    for (int card = 0; card < 2; ++card) {
        const juce::Rectangle<float> r(16.0f, card == 0 ? 62.0f : 222.0f, std::max(0.0f, w - 32.0f), 150.0f);
        juce::Colour fill(card == preselected ? 0xff16263a : 0xff262626);
        if (hoveredCard == card) {
            fill = fill.brighter(0.08f);
        }
        g.setColour(fill);
        g.fillRoundedRectangle(r, 9.0f);
        g.setColour(juce::Colour(card == preselected ? 0xff0a84ff : 0xff3a3a3a));
        g.drawRoundedRectangle(r.reduced(0.5f), 9.0f, 1.2f);
        g.setColour(juce::Colour(0xff444444));
        g.drawEllipse(r.getX() + 14.0f, r.getY() + 16.0f, 36.0f, 36.0f, 1.2f);
        drawModeIcon(g, card == 0 ? "record" : "live",
                     juce::Rectangle<float>(r.getX() + 23.0f, r.getY() + 25.0f, 18.0f, 18.0f),
                     juce::Colour(card == 0 ? 0xffe0655c : 0xff0a84ff), 1.6f);
        const float tx = r.getX() + 64.0f, tw = std::max(0.0f, r.getWidth() - 78.0f);
        g.setColour(juce::Colours::white);
        g.setFont(bold(16.5f));
        g.drawText(card == 0 ? "Record a clip" : "Stream live to track",
                   juce::Rectangle<float>(tx, r.getY() + 12.0f, tw, 24.0f), juce::Justification::centredLeft,
                   true);
        g.setColour(juce::Colour(0xffc8c8c8));
        g.setFont(plain(14.5f));
        const juce::String desc =
            card == 0 ? juce::String("Record what's playing right here, then drag the finished clip onto any "
                                     "track. Good for samples, voice notes and calls.")
                      : "Everything you chose streams live to your track. Record it with " + dawName +
                            "'s own Record button, in time with your session.";
        // The description ends 102 px below the card's top. The pill follows after 4 px and ends
        // at 130, inside the card's 150.
        const juce::Rectangle<float> descBox(tx, r.getY() + 36.0f, tw, 66.0f);
        g.drawFittedText(desc, descBox.toNearestInt(), juce::Justification::topLeft, 3, 0.9f);
        const juce::String pill = card == 0 ? "No setup in " + dawName : "One-time routing in " + dawName;
        // The pill is as wide as its text plus 9 px at each end, so it grows with the host's name.
        const float pw = bold(13.5f).getStringWidthFloat(pill) + 18.0f;
        const juce::Rectangle<float> pr(tx, descBox.getBottom() + 4.0f, pw, 24.0f);
        g.setColour(juce::Colours::white.withAlpha(0.07f));
        g.fillRoundedRectangle(pr, 12.0f);
        g.setColour(juce::Colour(0xffc8c8c8));
        g.setFont(bold(13.5f));
        g.drawText(pill, pr, juce::Justification::centred, false);
    }
    g.setColour(juce::Colour(0xff0a84ff));
    g.setFont(plain(14.5f));
    // A host we do not recognise has no guide of its own: the link goes to all of them.
    const juce::String guide = dawName.isEmpty() || dawName == "your DAW"
                                   ? juce::String("our recording guides")
                                   : "the " + dawName + " guide";
    // The arrow goes through fromUTF8 because a juce::String made from a plain char literal
    // expects ASCII.
    g.drawText("Not sure? See both in " + guide + juce::String::fromUTF8(" \xe2\x86\x97"),
               juce::Rectangle<float>(16.0f, 390.0f, std::max(0.0f, w - 32.0f), 24.0f),
               juce::Justification::centredLeft, true);
}

void ModeChooser::mouseMove(const juce::MouseEvent& e) {
    const int hit = hitTest(e.position);
    setMouseCursor(hit >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    // The link gets the hand cursor but has no hover look, so it counts as no card here.
    // Repainting only on a change avoids redrawing the whole chooser with every pixel the mouse
    // moves.
    const int card = hit == 0 || hit == 1 ? hit : -1;
    if (card != hoveredCard) {
        hoveredCard = card;
        repaint();
    }
}

void ModeChooser::mouseExit(const juce::MouseEvent&) {
    if (hoveredCard != -1) {
        hoveredCard = -1;
        repaint();
    }
}

void ModeChooser::mouseUp(const juce::MouseEvent& e) {
    // The place of release decides, not the place of the press: pressing on one card and letting
    // go on the other chooses the second. A callback that is not set is skipped.
    const int hit = hitTest(e.position);
    if ((hit == 0 || hit == 1) && onChoose) {
        onChoose(hit);
    } else if (hit == 2 && onGuide) {
        onGuide();
    }
}

// ---- PluginNotice ------------------------------------------------------------------------------

void PluginNotice::layoutParts() {
    // Hands out the width from the right: close button, then action button, then the message with
    // what is left. At 400 px with a close button and a 60 px label, close takes 372 to 394, the
    // action 284 to 368 and the message 28 to 274.
    const int w = getWidth(), h = getHeight();
    int right = w - 6;
    // Cleared first, since an empty rectangle contains no point: a button that is no longer shown
    // cannot be hovered or clicked.
    closeBounds = {};
    actionBounds = {};
    if (closable) {
        closeBounds = juce::Rectangle<int>(w - 28, 6, 22, 22);
        right = closeBounds.getX() - 4;
    }
    if (actionLabel.isNotEmpty()) {
        // Rounded up so the label keeps its full width, plus 12 px of padding at each end.
        const int bw = static_cast<int>(std::ceil(bold(13.5f).getStringWidthFloat(actionLabel))) + 24;
        actionBounds = juce::Rectangle<int>(right - bw, 6, bw, 22);
        right = actionBounds.getX() - 10;
    }
    messageBounds = juce::Rectangle<int>(28, 0, std::max(0, right - 28), h);
}

void PluginNotice::paint(juce::Graphics& g) {
    // Must run before anything is drawn. The mouse handlers use these same rectangles, so they
    // follow a new label or size only after the next paint.
    layoutParts();
    const auto b = getLocalBounds().toFloat();
    g.setColour(juce::Colour(0xff2c2c2e));
    g.fillRoundedRectangle(b, 6.0f);
    g.setColour(juce::Colour(0xff0a84ff).withAlpha(0.85f));
    g.drawRoundedRectangle(b.reduced(0.6f), 6.0f, 1.2f);
    // The dot is blue when the notice offers an action and grey when it only informs. It spans 12
    // to 19 px, ahead of the message at 28.
    g.setColour(juce::Colour(actionLabel.isNotEmpty() ? 0xff0a84ff : 0xff888888));
    g.fillEllipse(12.0f, b.getCentreY() - 3.5f, 7.0f, 7.0f);
    if (!closeBounds.isEmpty()) {
        const auto cb = closeBounds.toFloat();
        if (closeHovered) {
            g.setColour(juce::Colours::white.withAlpha(0.08f));
            g.fillRoundedRectangle(cb, 5.0f);
        }
        const auto c = cb.getCentre();
        const float d = 7.5f / 2.0f / std::sqrt(2.0f); // each diagonal is 7.5 px long
        juce::Path x;
        x.startNewSubPath(c.x - d, c.y - d);
        x.lineTo(c.x + d, c.y + d);
        x.startNewSubPath(c.x + d, c.y - d);
        x.lineTo(c.x - d, c.y + d);
        g.setColour(juce::Colour(closeHovered ? 0xffe0e0e0 : 0xff888888));
        g.strokePath(x, roundStroke(1.5f));
    }
    if (!actionBounds.isEmpty()) {
        juce::Colour fill(0xff0a84ff);
        if (!actionEnabled) {
            fill = fill.withAlpha(0.35f);
        } else if (actionHovered) {
            fill = fill.brighter(0.12f);
        }
        g.setColour(fill);
        g.fillRoundedRectangle(actionBounds.toFloat(), 5.0f);
        g.setColour(juce::Colours::white.withAlpha(actionEnabled ? 1.0f : 0.55f));
        g.setFont(bold(13.5f));
        g.drawText(actionLabel, actionBounds, juce::Justification::centred, false);
    }
    g.setColour(juce::Colour(0xffe0e0e0));
    g.setFont(plain(14.5f));
    g.drawFittedText(message, messageBounds, juce::Justification::centredLeft, 1, 0.85f);
}

void PluginNotice::mouseMove(const juce::MouseEvent& e) {
    const auto p = e.getPosition();
    // A disabled action gets neither the hand cursor nor the hover look, in keeping with mouseUp,
    // which ignores clicks on it. The close button works regardless of actionEnabled.
    const bool a = actionEnabled && actionBounds.contains(p);
    const bool c = closeBounds.contains(p);
    setMouseCursor(a || c ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    if (a != actionHovered || c != closeHovered) {
        actionHovered = a;
        closeHovered = c;
        repaint();
    }
}

void PluginNotice::mouseExit(const juce::MouseEvent&) {
    actionHovered = closeHovered = false;
    repaint();
}

void PluginNotice::mouseUp(const juce::MouseEvent& e) {
    const auto p = e.getPosition();
    if (closeBounds.contains(p) && onClose) {
        onClose();
    } else if (actionBounds.contains(p) && actionEnabled && onAction) {
        onAction();
    }
}

// One tooltip serves the whole notice, not just its button, and the text changes with
// actionEnabled.
juce::String PluginNotice::getTooltip() {
    return actionEnabled ? tooltipWhenEnabled : tooltipWhenDisabled;
}

// ---- RecordButton, DisclosureButton ------------------------------------------------------------

juce::String RecordButton::label() const {
    // Recording outranks existing takes, so the label is "Stop" whether or not there are any. A
    // callback that is not set counts as false, which leaves "Record". The label is worked out at
    // each paint, so a change of state shows only after a repaint.
    if (isRecording && isRecording()) {
        return "Stop";
    }
    return hasTakes && hasTakes() ? "New take" : "Record";
}

void RecordButton::paintButton(juce::Graphics& g, bool highlighted, bool down) {
    const auto b = getLocalBounds().toFloat().reduced(1.0f);
    const float h = static_cast<float>(getHeight());
    const bool recording = isRecording && isRecording();
    g.setColour(juce::Colour(down ? 0xff333336 : highlighted ? 0xff2f2f32 : 0xff2a2a2a));
    g.fillRoundedRectangle(b, b.getHeight() / 2.0f);
    g.setColour(juce::Colour(recording ? 0xfff44336 : highlighted ? 0xff5a5a5a : 0xff3a3a3a));
    // The outline is 1.5 px wide and inset by half of that, so its outer edge meets the fill's
    // edge. Its radius is half of the inset height, which keeps the ends fully round.
    g.drawRoundedRectangle(b.reduced(0.75f), (b.getHeight() - 1.5f) / 2.0f, 1.5f);
    // Centres the icon in a square as wide as the button is high: 0.29 + 0.42 + 0.29 = 1. At a
    // height of 40 it runs from 11.6 to 28.4, and the label starts at 40.
    const juce::Rectangle<float> icon(0.29f * h, 0.29f * h, 0.42f * h, 0.42f * h);
    g.setColour(juce::Colour(0xfff44336));
    if (recording) {
        g.fillRoundedRectangle(icon.reduced(1.5f), 2.0f);
    } else {
        g.fillEllipse(icon);
    }
    g.setColour(juce::Colour(0xffe8e8e8));
    g.setFont(bold(14.5f));
    g.drawText(label(), juce::Rectangle<float>(h, 0.0f, std::max(0.0f, getWidth() - h - 0.3f * h), h),
               juce::Justification::centredLeft, true);
}

void DisclosureButton::paintButton(juce::Graphics& g, bool highlighted, bool) {
    const auto b = getLocalBounds().toFloat();
    juce::Path shape;
    // The last two flags round the bottom corners, and only while collapsed. Expanded, the bottom
    // edge is square so it can sit flush with content below it.
    shape.addRoundedRectangle(b.getX(), b.getY(), b.getWidth(), b.getHeight(), 6.0f, 6.0f, true, true,
                              !expanded, !expanded);
    g.setColour(juce::Colour(highlighted ? 0xff343437 : 0xff2c2c2e));
    g.fillPath(shape);
    g.setColour(juce::Colour(0xff48484a));
    g.strokePath(shape, juce::PathStrokeType(1.0f));
    g.setColour(juce::Colour(0xffe0e0e0));
    g.setFont(bold(14.5f));
    g.drawText(getButtonText(), b.withTrimmedLeft(12.0f), juce::Justification::centredLeft, true);
    juce::Path chev;
    // Drawn around the origin pointing right, then turned, then moved into place. The rotation has
    // to come first: after the move it would swing the chevron around the component's corner. A
    // quarter turn is clockwise on screen, so expanded points down.
    chev.startNewSubPath(-1.3f, -3.6f);
    chev.lineTo(1.3f, 0.0f);
    chev.lineTo(-1.3f, 3.6f);
    chev.applyTransform(juce::AffineTransform::rotation(expanded ? juce::MathConstants<float>::halfPi : 0.0f)
                            .translated(b.getRight() - 14.0f, b.getCentreY()));
    g.setColour(juce::Colour(highlighted ? 0xffc8c8c8 : 0xff8a8a8e));
    g.strokePath(chev, roundStroke(1.6f));
}

} // namespace kestrelux
