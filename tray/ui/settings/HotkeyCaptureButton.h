#pragma once
// The button on the settings' "System" page that records a new global hotkey: a click makes it
// listen, the next letter or digit held with Ctrl or Alt becomes the chord, Escape cancels, Backspace
// or Delete clears the hotkey. Keys that cannot be a hotkey are refused with a short message on the
// button itself, and it keeps listening. The button only reports; its owner registers the chord.
//
// On X11 the key code of Shift with a digit is the shifted character ('!' for Shift+1), so such a
// chord is refused as "Letters and numbers only".

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

class HotkeyCaptureButton : public juce::TextButton {
public:
    static constexpr int kRejectionMs = 1200;
    static constexpr juce::uint32 kButtonColour = 0xff2a2a2a;
    static constexpr juce::uint32 kTextColour = 0xffe0e0e0;
    static constexpr juce::uint32 kListeningOutline = 0xff0a84ff;

    // Runs `call` once after `ms` on the message thread. The default is a JUCE timer; tests step it.
    using Scheduler = std::function<void(int ms, std::function<void()> call)>;

    HotkeyCaptureButton();

    // A new chord, or (0, 0) when the user cleared the hotkey.
    std::function<void(unsigned modifiers, int key)> onChordChosen;
    // Listening started (true) or ended (false).
    std::function<void(bool)> onListeningChanged;

    // The stored chord; shown at once while idle, when listening ends otherwise.
    void setChord(unsigned modifiers, int key);
    bool isListening() const { return listening; }
    unsigned chordModifiers() const { return modifiers; }
    int chordKey() const { return key; }

    bool keyPressed(const juce::KeyPress& press) override;
    void focusLost(FocusChangeType cause) override;
    void showRejection(const juce::String& text);
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    void setSchedulerForTesting(Scheduler s) { scheduler = std::move(s); }

    static juce::String promptText();
    static juce::String noneText();

protected:
    void clicked() override;

private:
    juce::String idleText() const;
    void startListening();
    void stopListening();

    bool listening = false;
    unsigned modifiers = 0;
    int key = 0;
    Scheduler scheduler;
};

} // namespace kestrelux::tray
