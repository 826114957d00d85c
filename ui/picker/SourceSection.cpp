/*
 * Draws one clickable row and keeps the state that decides what it says. setInput and
 * setUnresolvedApps store their part and go through update with the members already held; update
 * gathers them into a SourceSectionState, lets describeSourceSection choose text, colour, cursor
 * and tooltip, then lays out and repaints. A click leaves the row through onClick, unless the row
 * is locked.
 */
#include "ui/picker/SourceSection.h"

namespace kestrelux::picker {

SourceSection::SourceSection() {
    captionLabel.setText("Source", juce::dontSendNotification);
    captionLabel.setFont(juce::Font(14.5f, juce::Font::bold));
    captionLabel.setColour(juce::Label::textColourId, juce::Colour(0xffe0e0e0));
    // With clicks passed through, the mouse events over the text reach the row itself; otherwise
    // hover and mouseDown would stop working above the labels.
    captionLabel.setInterceptsMouseClicks(false, false);
    valueLabel.setFont(juce::Font(13.5f));
    valueLabel.setJustificationType(juce::Justification::centredRight);
    valueLabel.setColour(juce::Label::textColourId, juce::Colour(picker::kSectionGrey));
    valueLabel.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(captionLabel);
    addAndMakeVisible(valueLabel);
}

void SourceSection::update(bool chooseAppsFlag, bool lockedFlag,
                           const std::vector<identity::ChosenApp>& chosen) {
    chooseApps = chooseAppsFlag;
    locked = lockedFlag;
    // The setters pass the member itself here, so this may be a self-assignment, which leaves the
    // vector as it is.
    apps = chosen;
    picker::SourceSectionState state;
    state.chooseApps = chooseApps;
    state.locked = locked;
    state.apps = apps;
    state.inputUsed = inputUsed;
    state.inputName = inputName.toStdString();
    state.inputMixed = inputMixed;
    state.unresolvedApps = unresolvedApps;
    const auto look = picker::describeSourceSection(state);
    valueLabel.setText(juce::String::fromUTF8(look.text.c_str()), juce::dontSendNotification);
    valueLabel.setColour(juce::Label::textColourId, juce::Colour(look.colour));
    setMouseCursor(look.pointingHand ? juce::MouseCursor::PointingHandCursor
                                     : juce::MouseCursor::NormalCursor);
    setTooltip(juce::String::fromUTF8(look.tooltip.c_str()));
    ++updates_;
    resized();
    repaint();
}

void SourceSection::setInput(bool used, const juce::String& name, bool mixed) {
    if (used == inputUsed && name == inputName && mixed == inputMixed) {
        return;
    }
    inputUsed = used;
    inputName = name;
    inputMixed = mixed;
    update(chooseApps, locked, apps);
}

void SourceSection::setUnresolvedApps(const std::vector<std::string>& names) {
    if (names == unresolvedApps) {
        return;
    }
    unresolvedApps = names;
    update(chooseApps, locked, apps);
}

void SourceSection::setCompact(int flag) {
    if (flag == compact) {
        return;
    }
    // This lays out inside the present bounds; rowHeight now answers 26 or 32, but the component's
    // own height has to be set by its host.
    compact = flag;
    captionLabel.setFont(juce::Font(compact ? 12.0f : 14.5f, juce::Font::bold));
    valueLabel.setFont(juce::Font(compact ? 11.5f : 13.5f));
    resized();
    repaint();
}

void SourceSection::resized() {
    box = getLocalBounds();
    const int x = box.getX(), y = box.getY(), w = box.getWidth(), h = box.getHeight();
    // A 200 px row puts the caption at 12 to 68 and the value at 72 to 174, which keeps the last
    // 26 px for the chevron. The max calls stop negative widths in a very narrow row.
    captionLabel.setBounds(x + 12, y, std::min(56, std::max(0, w - 12)), h);
    valueLabel.setBounds(x + 72, y, std::max(0, w - 98), h);
}

void SourceSection::paint(juce::Graphics& g) {
    const auto b = box.toFloat();
    const bool active = hover && !locked;
    if (!compact) {
        g.setColour(juce::Colour(active ? 0xff343437 : 0xff2c2c2e));
        g.fillRoundedRectangle(b, 6.0f);
    } else if (active) {
        g.setColour(juce::Colour(0xff303033));
        g.fillRoundedRectangle(b, 6.0f);
    }
    // Locked is tested before hover because hover is still tracked while the row is locked.
    g.setColour(juce::Colour(locked ? 0xff3a3a3c : hover ? 0xff0a84ff : 0xff48484a));
    // Half a pixel inward, so that a 1 px outline lies within the bounds instead of being clipped.
    g.drawRoundedRectangle(b.reduced(0.5f), 6.0f, active ? 1.4f : 1.0f);
    if (!locked) {
        const float cx = b.getRight() - 12.0f, cy = b.getCentreY();
        juce::Path p;
        p.startNewSubPath(cx - 1.3f, cy - 3.6f);
        p.lineTo(cx + 1.3f, cy);
        p.lineTo(cx - 1.3f, cy + 3.6f);
        g.setColour(juce::Colour(0xff0a84ff).withAlpha(hover ? 1.0f : 0.85f));
        g.strokePath(p,
                     juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
}

void SourceSection::mouseEnter(const juce::MouseEvent&) {
    hover = true;
    repaint();
}

void SourceSection::mouseExit(const juce::MouseEvent&) {
    hover = false;
    repaint();
}

void SourceSection::mouseDown(const juce::MouseEvent&) {
    // Calling an empty std::function throws, so a host that sets no handler needs this test.
    if (!locked && onClick) {
        onClick();
    }
}

} // namespace kestrelux::picker
