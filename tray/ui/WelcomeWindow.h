#pragma once
// The first-run window "Welcome to Kestrelux": three pages (where the tray icon lives, the plug-in
// in a DAW with links to the guides, a closing page). The window stores nothing; its owner reacts
// to onFinished (the user went through it or skipped it) and onClosed (the window was closed,
// always after onFinished when both are raised), and deletes it.

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <string>

namespace kestrelux::tray {

class WelcomeWindow : public juce::DocumentWindow {
public:
    class Content : public juce::Component, public juce::Timer {
    public:
        static constexpr int kWidth = 520;
        static constexpr int kHeight = 580;
        // The ring around the highlight pulses this many times when the first page shows (two
        // seconds each), then rests at its strongest: a window left open costs nothing.
        static constexpr int kPulseCycles = 3;
        static constexpr float kRestingPhase = 0.5f;

        explicit Content(WelcomeWindow& owner);
        ~Content() override;

        int page() const { return page_; }
        void showPage(int page);
        float pulsePhase() const { return pulsePhase_; }
        void setPulsePhase(float phase) {
            pulsePhase_ = phase;
            repaint();
        }

        juce::TextButton& nextButton() { return next_; }
        juce::TextButton& backButton() { return back_; }
        juce::TextButton& skipButton() { return skip_; }
        // One button per DAW guide of this platform (base/words), in its order.
        int guideCount() const { return guides_.size(); }
        juce::TextButton& guideButton(int row) { return *guides_[row]; }
        juce::TextButton& moreGuidesButton() { return moreGuides_; }
        const juce::Image& trayPicture() const { return trayPicture_; }
        const juce::Image& dawPicture() const { return dawPicture_; }

        // The tray picture's place on page 0, and the highlight's centre in it.
        juce::Rectangle<float> trayPictureBounds() const;
        juce::Point<float> highlightCentre() const;
        // What the pulsing ring around the highlight covers (all a pulse step repaints).
        juce::Rectangle<int> pulseBounds() const;
        float pictureScale() const;

        void paint(juce::Graphics& g) override;
        void resized() override;
        void timerCallback() override;

    private:
        juce::Rectangle<float> pictureArea() const;
        void finish();

        WelcomeWindow& owner_;
        int page_ = 0;
        juce::TextButton next_, back_, skip_;
        juce::Image trayPicture_, dawPicture_;
        juce::OwnedArray<juce::TextButton> guides_;
        juce::TextButton moreGuides_;
        float pulsePhase_ = 0.0f;
        int pulseStepsLeft_ = 0;
    };

    // Opens `uri` in the browser; os::openExternal unless replaced (tests).
    static std::function<bool(const std::string&)>& opener();

    WelcomeWindow();
    ~WelcomeWindow() override;

    void closeButtonPressed() override;
    Content& content();

    std::function<void()> onFinished;
    std::function<void()> onClosed;
};

} // namespace kestrelux::tray
