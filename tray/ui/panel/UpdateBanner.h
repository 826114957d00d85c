#pragma once
// The panel's "Update available" strip with its "Install" pill; a click released on it asks for
// the update.

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrelux::tray {

class UpdateBanner : public juce::Component, public juce::TooltipClient {
public:
    static constexpr int kHeight = 40;
    static constexpr juce::uint32 kAccent = 0xff0a84ff;

    std::function<void()> onInstall;
    juce::String version;

    UpdateBanner();

    // Where the pill and the title go in the current bounds.
    juce::Rectangle<int> pillArea() const;
    juce::Rectangle<int> titleArea() const;
    juce::String titleText() const;
    bool isHovered() const { return hovered; }

    // The whole title: a long version is cut with an ellipsis before the pill.
    juce::String getTooltip() override { return titleText(); }

    void paint(juce::Graphics& g) override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent& event) override;

private:
    bool hovered = false;
};

} // namespace kestrelux::tray
