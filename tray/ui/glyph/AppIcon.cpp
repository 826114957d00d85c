#include "tray/ui/glyph/AppIcon.h"

#include "tray/ui/glyph/TrayGlyph.h"

namespace kestrelux::tray {

namespace {

// The size the window icon is drawn at: task bars scale it down, window switchers show it larger.
constexpr int kWindowIconSize = 64;

// Watches the windows it was given: a window's native peer is made when it goes on the desktop, so
// the icon is set then.
class IconGiver final : public juce::ComponentListener {
public:
    static IconGiver& instance() {
        static IconGiver giver;
        return giver;
    }
    void give(juce::Component& window) {
        if (auto* peer = window.getPeer())
            peer->setIcon(applicationIcon(kWindowIconSize)); // drawn anew: a few microseconds
    }
    void componentParentHierarchyChanged(juce::Component& window) override { give(window); }
    void componentBeingDeleted(juce::Component& window) override { window.removeComponentListener(this); }
};

} // namespace

juce::Image applicationIcon(int size) {
    juce::Image image(juce::Image::ARGB, size, size, true);
    renderTrayGlyph(image, juce::Colours::white, juce::Colour(0xff0a84ff));
    return image;
}

void carryApplicationIcon(juce::Component& window) {
    auto& giver = IconGiver::instance();
    window.removeComponentListener(&giver);
    window.addComponentListener(&giver);
    giver.give(window);
}

} // namespace kestrelux::tray
