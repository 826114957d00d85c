#pragma once
// The floating recorder: a dark 360 × 48 pill that stays above other windows, with a record/stop
// button, a discard button while recording, a two-channel level bar, the held peak in dB (or
// "No signal") and a state text (the hotkey, "Ready", the elapsed time). It can be dragged anywhere
// and hidden with a small close button shown on hover. It records nothing: its buttons raise the
// callbacks its owner assigns, and the owner calls `refresh` with AppState after every change.

#include "base/os/Clock.h"
#include "tray/ui/ArmedAction.h"
#include "tray/ui/KestreluxLookAndFeel.h"
#include "tray/ui/overlay/OverlayLevelMeter.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

struct AppState;

class FloatingOverlay : public juce::Component, public juce::Timer {
public:
    static constexpr int kWidth = 360;
    static constexpr int kHeight = 48;
    static constexpr int kHoverPollMs = 100;

    // The small round × at the pill's top-right corner.
    class CloseXButton : public juce::Component, public juce::SettableTooltipClient {
    public:
        CloseXButton();
        std::function<void()> onClick;
        void paint(juce::Graphics& g) override;
        void mouseEnter(const juce::MouseEvent&) override { repaint(); }
        void mouseExit(const juce::MouseEvent&) override { repaint(); }
        void mouseDown(const juce::MouseEvent&) override;
    };

    // The tray's look with an 18-point button font; record, stop and discard are drawn as shapes.
    class IconButtonLookAndFeel : public KestreluxLookAndFeel {
    public:
        juce::Font getTextButtonFont(juce::TextButton&, int) override { return juce::Font(18.0f); }
        void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted,
                            bool down) override;
    };

    // `clock` times the level text's hold and fall (tests step it).
    explicit FloatingOverlay(AppState& state, const os::IClock& clock = os::SteadyClock::instance());
    ~FloatingOverlay() override;

    std::function<void()> onRecord;
    std::function<void()> onStop;
    std::function<void()> onDiscard;
    std::function<void()> onClose;

    // Shows the state; the caller holds AppState::lock.
    void refresh(const AppState& state);

    // The window flags of the overlay on the desktop: no title bar, no taskbar button, not a
    // temporary window (on X11 a temporary window bypasses the window manager, which then cannot
    // keep it above others).
    static int desktopStyleFlags();
    // Puts the overlay on the desktop as an always-on-top window with those flags.
    void addToDesktopOnTop();

    void timerCallback() override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void parentHierarchyChanged() override;
    void visibilityChanged() override;

    // For tests and the owner's checks.
    bool isHovered() const { return hovered; }
    juce::TextButton& getRecordButton() { return recordButton; }
    juce::TextButton& getDiscardButton() { return discardButton; }
    CloseXButton& getCloseButton() { return closeButton; }
    juce::Label& getStateLabel() { return stateLabel; }
    juce::Label& getLevelLabel() { return levelLabel; }
    LevelMeter& getMeter() { return meter; }
    float getHeldLevel() const { return heldLevel; }
    // How many refreshes found something changed (the others returned at once).
    int refreshesActedOn() const { return actedCount; }
    // One step of the level text, as each hover-poll tick takes it.
    void updateLevelText();

private:
    void checkDesktopState();
    void updateCloseButton();

    const os::IClock& clock;
    IconButtonLookAndFeel iconLook;
    CloseXButton closeButton;
    juce::TextButton recordButton;
    juce::TextButton discardButton;
    juce::Label stateLabel;
    juce::Label levelLabel;
    LevelMeter meter;
    ArmedAction discardStep{discardButton, juce::String::fromUTF8("\xe2\x9c\x95"), "Delete?",
                            "Discard recording (delete file, no undo)", [this] { resized(); }};

    bool hovered = false;
    float heldLevel = 0.0f;
    int64_t heldWaitMs = 0;
    int64_t previousTickMs = 0;
    int64_t lastTextMs = 0;
    bool timingStarted = false;
    bool textSet = false;

    // Snapshot of the last refresh.
    bool snapConnected = false;
    bool snapRecording = false;
    float snapPeakLeft = 0.0f;
    float snapPeakRight = 0.0f;
    double snapSeconds = 0.0;
    unsigned snapModifiers = 0;
    int snapKey = 0;
    // What the last refresh acted on.
    bool actedRecording = false;
    bool actedConnected = false;
    float actedPeakLeft = 0.0f;
    float actedPeakRight = 0.0f;
    int64_t actedWholeSeconds = -1;
    unsigned actedModifiers = 0;
    int actedKey = 0;
    bool refreshedOnce = false;
    int actedCount = 0;

    double silentSince = -1.0;
    juce::Point<int> dragOffset;
};

} // namespace kestrelux::tray
