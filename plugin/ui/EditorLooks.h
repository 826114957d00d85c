#pragma once
// The plug-in editor's dark look: look-and-feels for its menus, mode tabs, switches and tooltips,
// and its small self-drawn widgets (first-use mode chooser, notice banner, record button,
// disclosure button) with the status lamp and mode icons they draw.

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux {

class MenuLnf : public juce::LookAndFeel_V4 {
public:
    MenuLnf();
    juce::Font getPopupMenuFont() override;
};

// Mode tabs: the button's text, and its properties "sub" (second line), "icon" (drawModeIcon name)
// and "iconColour" (ARGB while on).
class SegmentLnf : public juce::LookAndFeel_V4 {
public:
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour&, bool highlighted,
                              bool down) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
};

class SwitchLnf : public juce::LookAndFeel_V4 {
public:
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
};

// A settings row: title (and the property "hint" as a second line) with the switch at the right.
class RowSwitchLnf : public juce::LookAndFeel_V4 {
public:
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
};

class TooltipLookAndFeel : public juce::LookAndFeel_V4 {
public:
    void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;
};

void drawStatusDot(juce::Graphics& g, juce::Point<float> centre, juce::Colour colour, bool lit);
void drawModeIcon(juce::Graphics& g, const juce::String& name, juce::Rectangle<float> box,
                  juce::Colour colour, float stroke);

class ModeChooser : public juce::Component {
public:
    std::function<void(int)> onChoose;
    std::function<void()> onGuide;
    juce::String dawName{"your DAW"};
    int preselected = 0;
    int hoveredCard = -1;

    // The card (0 record, 1 live), 2 for the guide link, -1 for nothing at a point.
    int hitTest(juce::Point<float> p) const;
    void paint(juce::Graphics&) override;
    void mouseMove(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
};

class PluginNotice : public juce::Component, public juce::TooltipClient {
public:
    std::function<void()> onAction;
    std::function<void()> onClose;
    juce::String message;
    juce::String actionLabel;
    juce::String tooltipWhenEnabled;
    juce::String tooltipWhenDisabled;
    bool closable = false;
    bool actionEnabled = true;
    bool actionHovered = false;
    bool closeHovered = false;
    juce::Rectangle<int> actionBounds;
    juce::Rectangle<int> closeBounds;
    // Where the message was last drawn.
    juce::Rectangle<int> messageBounds;

    void paint(juce::Graphics&) override;
    void mouseMove(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    juce::String getTooltip() override;
    // Lays out close box, button and message (paint does it too).
    void layoutParts();
};

class RecordButton : public juce::Button {
public:
    RecordButton() : juce::Button("Record") {}
    std::function<bool()> isRecording;
    std::function<bool()> hasTakes;
    juce::String label() const;
    void paintButton(juce::Graphics&, bool highlighted, bool down) override;
};

// A link whose text may take two lines: JUCE's link draws one and cuts the rest with an ellipsis.
class WrapLink : public juce::HyperlinkButton {
public:
    WrapLink();
    void setLinkFont(const juce::Font& f, juce::Justification j);
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

private:
    juce::Font font_{13.5f};
    juce::Justification justification_{juce::Justification::centred};
};

class DisclosureButton : public juce::Button {
public:
    explicit DisclosureButton(const juce::String& text) : juce::Button(text) {}
    bool expanded = false;
    void paintButton(juce::Graphics&, bool highlighted, bool down) override;
};

} // namespace kestrelux
