/*
 * Gives JUCE's widgets a dark look on top of LookAndFeel_V4. The constructor sets default colours
 * that the drawing code looks up by id, while toggles are painted here straight from the class's
 * own constants. Alert windows are built by JUCE and given the application icon, then painted by
 * drawAlertBox, which takes its box and text colours from the window's ids and places a text
 * layout that was made beforehand.
 */
#include "tray/ui/KestreluxLookAndFeel.h"

#include "tray/ui/glyph/AppIcon.h"

namespace kestrelux::tray {

// The base class does all the building, and the window goes back to the caller just as JUCE's own
// would.
juce::AlertWindow*
KestreluxLookAndFeel::createAlertWindow(const juce::String& title, const juce::String& message,
                                        const juce::String& button1, const juce::String& button2,
                                        const juce::String& button3, juce::MessageBoxIconType iconType,
                                        int numButtons, juce::Component* associatedComponent) {
    auto* alert = juce::LookAndFeel_V4::createAlertWindow(title, message, button1, button2, button3, iconType,
                                                          numButtons, associatedComponent);
    if (alert != nullptr)
        carryApplicationIcon(*alert);
    return alert;
}

// Starting from the dark scheme keeps every id not set below, such as the alert window's, in dark
// colours as well.
KestreluxLookAndFeel::KestreluxLookAndFeel()
    : juce::LookAndFeel_V4(juce::LookAndFeel_V4::getDarkColourScheme()) {
    setColour(juce::ResizableWindow::backgroundColourId, juce::Colour(0xff1e1e1e));
    setColour(juce::Label::textColourId, juce::Colour(kText));
    setColour(juce::TextButton::buttonColourId, juce::Colour(0xff2a2a2a));
    setColour(juce::TextButton::textColourOffId, juce::Colour(kText));
    setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff2a2a2a));
    setColour(juce::ComboBox::textColourId, juce::Colour(kText));
    setColour(juce::ComboBox::outlineColourId, juce::Colour(0xff3a3a3a));
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xff2a2a2a));
    setColour(juce::PopupMenu::textColourId, juce::Colour(kText));
    setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(kAccent));
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
}

// A 40 by 22 switch, 4 px from the right edge and centred in height: a toggle of 200 by 30 gives x
// = 200 - 44 = 156 and y = 15 - 11 = 4.
juce::Rectangle<float> KestreluxLookAndFeel::trackBounds(juce::Rectangle<int> b) {
    return {static_cast<float>(b.getRight() - 44),
            static_cast<float>(b.getY()) + static_cast<float>(b.getHeight()) / 2.0f - 11.0f, 40.0f, 22.0f};
}

// The hover and pressed flags are ignored, so the switch looks the same in both; only the toggle
// state changes it.
void KestreluxLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool, bool) {
    const auto bounds = button.getLocalBounds();
    const auto track = trackBounds(bounds);
    const bool on = button.getToggleState();
    g.setColour(juce::Colour(on ? kAccent : kTrackOff));
    g.fillRoundedRectangle(track, 11.0f);

    // The 18 px knob keeps a 2 px margin at either end of the 40 px track: it covers 2 to 20 when
    // off and 20 to 38 when on.
    const float knobX = on ? track.getX() + 20.0f : track.getX() + 2.0f;
    g.setColour(juce::Colours::white);
    g.fillEllipse(knobX, track.getY() + 2.0f, 18.0f, 18.0f);

    // The label ends 4 px before the track, so a toggle 48 px wide or less has no room for it and
    // shows the switch alone.
    const int textRight = static_cast<int>(track.getX()) - 4;
    const auto textArea =
        juce::Rectangle<int>(bounds.getX(), bounds.getY(), textRight - bounds.getX(), bounds.getHeight());
    if (textArea.getWidth() > 0) {
        g.setColour(juce::Colour(kText));
        g.setFont(juce::Font(14.0f));
        g.drawText(button.getButtonText(), textArea, juce::Justification::centredLeft, true);
    }
}

void KestreluxLookAndFeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert,
                                        const juce::Rectangle<int>&, juce::TextLayout& textLayout) {
    constexpr float corner = 4.0f;
    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    // The stroke is centred on the window's edge, so only its inner pixel is visible; the clip and
    // fill below start one pixel in and leave it uncovered.
    g.drawRoundedRectangle(alert.getLocalBounds().toFloat(), corner, 2.0f);
    const auto bounds = alert.getLocalBounds().reduced(1);
    g.reduceClipRegion(bounds);
    g.setColour(alert.findColour(juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle(bounds.toFloat(), corner);

    // The text keeps JUCE's place (80 px in when there is an icon); the icon sits whole in that room.
    int iconSpace = 0;
    if (alert.getAlertType() != juce::MessageBoxIconType::NoIcon) {
        // 16 px of margin, 48 px of icon and 16 px more make up the 80 px given to iconSpace
        // below.
        const juce::Rectangle<float> r(16.0f, 26.0f, 48.0f, 48.0f);
        juce::Path icon;
        juce::Colour colour;
        char character = '!';
        if (alert.getAlertType() == juce::MessageBoxIconType::WarningIcon) {
            icon.addTriangle(r.getCentreX(), r.getY(), r.getRight(), r.getBottom(), r.getX(), r.getBottom());
            icon = icon.createPathWithRoundedCorners(4.0f);
            colour = juce::Colour(0xffe8a33d);
        } else {
            // Any type other than warning and info gets the question mark.
            character = alert.getAlertType() == juce::MessageBoxIconType::InfoIcon ? 'i' : '?';
            icon.addEllipse(r);
            colour = juce::Colour(0xff0a84ff);
        }
        juce::GlyphArrangement ga;
        // A triangle is narrow at the top, so its letter goes in the lower 70 %: 33.6 of 48 px,
        // which makes the font 23.5 px high. The circle uses its full height.
        const auto glyphArea = alert.getAlertType() == juce::MessageBoxIconType::WarningIcon
                                   ? r.withTrimmedTop(r.getHeight() * 0.3f)
                                   : r;
        ga.addFittedText({glyphArea.getHeight() * 0.7f, juce::Font::bold},
                         juce::String::charToString(static_cast<juce::juce_wchar>(character)),
                         glyphArea.getX(), glyphArea.getY(), glyphArea.getWidth(), glyphArea.getHeight(),
                         juce::Justification::centred, 1);
        juce::Path glyph;
        ga.createPath(glyph);
        icon.addPath(glyph);
        // With even-odd filling, the letter lying inside the shape becomes a hole that shows the
        // background.
        icon.setUsingNonZeroWinding(false);
        g.setColour(colour);
        g.fillPath(icon);
        iconSpace = 80;
    }
    g.setColour(alert.findColour(juce::AlertWindow::textColourId));
    // The bottom keeps the button row and 20 px more free of text.
    const juce::Rectangle<int> textBounds(bounds.getX() + iconSpace, 30, bounds.getWidth(),
                                          bounds.getHeight() - getAlertWindowButtonHeight() - 20);
    textLayout.draw(g, textBounds.toFloat());
}

} // namespace kestrelux::tray
