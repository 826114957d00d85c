/*
 * Declares the JUCE components that draw a source picker and turn mouse input into calls to
 * functions supplied from outside. State is held in public fields, which the paint and mouse
 * handlers of a control share. These are plain members, so writing one from outside shows nothing
 * new until repaint() is called. The draggable controls pair a flag that lasts from press to
 * release with a function taking the drag state as a bool. As the classes are nested in
 * SourcePickerView, its header has to be included first.
 */
#pragma once
// The rows and controls of the source picker page. None of them refers back to the view: what they
// report goes through their function members, which the view sets.

#include "ui/picker/SourcePickerView.h"

namespace kestrelux::picker {

inline juce::String u8(const std::string& s) {
    // The explicit decoding matters because juce::String built from a plain char pointer expects
    // ASCII. The size counts bytes, not characters: "é" has size 2 and becomes one character.
    return juce::String::fromUTF8(s.c_str(), static_cast<int>(s.size()));
}

namespace pickercolours {
// Values are laid out as alpha, red, green, blue. For example, accent is 0xff0a84ff: alpha 255
// (opaque), red 10, green 132, blue 255.
inline const juce::Colour primary{0xfff2f2f7};
inline const juce::Colour secondary{0xffb9b9bf};
inline const juce::Colour muted{0xffa3a3a9};
inline const juce::Colour rowText{0xffdcdce1};
inline const juce::Colour accent{0xff0a84ff};
inline const juce::Colour amber{0xffe8a33d};
inline const juce::Colour green{0xff32d74b};
} // namespace pickercolours

void drawDeviceGlyph(juce::Graphics& g, juce::Rectangle<float> box, const picker::InputDevice& device,
                     juce::Colour colour);

class SourcePickerView::Row : public juce::Component {
public:
    Row(const apps::AudioApp& app, bool checked, float level, std::function<void(bool)> onToggle,
        std::function<void(float)> onLevel, std::function<void(bool)> onLevelDrag, std::string note);
    std::string appId;
    // Kept as UTF-8, like note, so it needs u8() before JUCE draws it.
    std::string name;
    std::function<void(bool)> onToggle;
    std::function<void(float)> onLevel;
    std::function<void(bool)> onLevelDrag;
    float level = 1.0f;
    bool draggingLevel = false;
    bool checked = false;
    bool hovered = false;
    juce::Image icon;
    bool playing = false;
    std::string note;
    float pulsePhase = 0.0f;
    // Overrides everything else in interactive(), even for a checked row. It has no constructor
    // argument of its own.
    bool locked = false;

    // A note blocks a row only while it is unchecked, so a source already chosen can still be
    // switched off. With a note, checked gives true and unchecked gives false; once locked is set,
    // both give false.
    bool interactive() const { return !locked && (note.empty() || checked); }
    bool hasSlider() const;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;

private:
    // JUCE keeps sending drags to the component that was pressed, even when the pointer leaves it.
    // On a row 200 wide, x can therefore arrive as -15 or 230.
    void setLevelFromX(float x);
};

class SourcePickerView::FoldRow : public juce::Component {
public:
    FoldRow(juce::String text, bool expanded, std::function<void()> onClick);
    juce::String text;
    bool expanded = false;
    bool hovered = false;
    std::function<void()> onClick;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
};

class SourcePickerView::SummaryBar : public juce::Component {
public:
    juce::AttributedString text;
    void paint(juce::Graphics& g) override;
};

class SourcePickerView::StripHeader : public juce::Component {
public:
    StripHeader(bool isInput, bool on, bool switchEnabled, bool hasSwitch, juce::String title,
                juce::String subtitle, std::function<void()> onToggle);
    // These four have no default values, so the constructor must set each of them. Separate flags
    // tell a header without a switch from one whose switch is disabled.
    bool isInput, on, switchEnabled, hasSwitch;
    juce::String title, subtitle;
    std::function<void()> onToggle;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
};

class SourcePickerView::Segmented : public juce::Component {
public:
    Segmented(juce::StringArray options, int selected, std::function<void(int)> onChange);
    juce::StringArray options;
    // Zero-based index into options. StringArray returns an empty string for an index out of
    // range, so a bad value shows up as missing text, not a crash.
    int selected = 0;
    std::function<void(int)> onChange;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
};

class SourcePickerView::GroupHeader : public juce::Component {
public:
    GroupHeader(juce::String title, int count, bool collapsible, bool expanded,
                std::function<void()> onClick);
    juce::String title;
    // No real count is negative, so -1 stays distinct from the 0 of an empty group.
    int count = -1;
    bool collapsible = false, expanded = true;
    std::function<void()> onClick;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
};

class SourcePickerView::DevicePicker : public juce::Component {
public:
    // The device may be null, which hasDevice records. Only an InputDevice value is stored, never
    // the pointer, so the caller's object need not outlive this control.
    DevicePicker(const InputDevice* device, bool open, bool enabled, std::function<void()> onClick);
    bool hasDevice = false;
    InputDevice device;
    bool open = false, enabled = true, hovered = false;
    // Starts below zero, which keeps "no reading yet" apart from a reading of 0.
    float level = -1.0f;
    std::function<void()> onClick;
    void setLevel(float newLevel);
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
};

class SourcePickerView::DeviceRow : public juce::Component {
public:
    DeviceRow(InputDevice device, bool selected, std::function<void()> onClick);
    // Held by value, so the row stays valid if the list it came from is rebuilt.
    InputDevice device;
    bool selected = false, hovered = false;
    std::function<void()> onClick;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
};

class SourcePickerView::CheckOption : public juce::Component {
public:
    CheckOption(juce::String title, juce::String hint, bool checked, std::function<void()> onClick);
    juce::String title, hint;
    bool checked = false, hovered = false;
    // Carries no new state, unlike the bool passed to Row::onToggle, so the receiver has to work
    // out the next value itself.
    std::function<void()> onClick;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
};

class SourcePickerView::LevelRow : public juce::Component {
public:
    LevelRow(float level, std::function<void(float)> onChange, std::function<void(bool)> onDragState);
    float level = 1.0f;
    bool dragging = false;
    std::function<void(float)> onChange;
    std::function<void(bool)> onDragState;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    // JUCE calls this after the second mouseUp, so both presses have been handled by then and a
    // value set here is the last of the gesture.
    void mouseDoubleClick(const juce::MouseEvent& e) override;

private:
    void setFromX(float x);
};

class SourcePickerView::OffsetRow : public juce::Component {
public:
    OffsetRow(float offsetMs, std::function<void(float)> onChange, std::function<void(bool)> onDragState);
    float offsetMs = 0.0f;
    bool dragging = false;
    std::function<void(float)> onChange;
    std::function<void(bool)> onDragState;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;

private:
    void setFromX(float x);
};

class SourcePickerView::PermissionCard : public juce::Component {
public:
    // onButton has no field of its own here; button is the member that can hold it after
    // construction.
    PermissionCard(bool blocked, juce::String subject, std::function<void()> onButton);
    bool blocked = false;
    juce::String subject;
    juce::TextButton button;
    void paint(juce::Graphics& g) override;
    void resized() override;
};

class SourcePickerView::Page : public juce::Component {
public:
    // JUCE paints a component before its children, so whatever paint draws from these lies beneath
    // them. The rectangles do not follow the children and must be refreshed when the layout
    // changes.
    std::vector<juce::Rectangle<int>> cards;
    void paint(juce::Graphics& g) override;
};

class SourcePickerView::Note : public juce::Component {
public:
    Note(juce::String text, bool warning);
    juce::String text;
    bool warning = false;
    void paint(juce::Graphics& g) override;
};

} // namespace kestrelux::picker
