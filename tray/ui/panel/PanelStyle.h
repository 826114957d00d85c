#pragma once
// The panel's shared look: its palette and how its labels are set up. Internal to the panel's
// sources.

#include <juce_gui_basics/juce_gui_basics.h>
#include <string>

namespace kestrelux::tray::panelstyle {

inline constexpr juce::uint32 kPrimary = 0xffe0e0e0;
inline constexpr juce::uint32 kSecondary = 0xff888888;
inline constexpr juce::uint32 kAccent = 0xff0a84ff;
inline constexpr juce::uint32 kRed = 0xfff44336;
inline constexpr juce::uint32 kOrange = 0xffff9800;

inline void style(juce::Label& label, float size, juce::uint32 colour, juce::Justification justification,
                  int styleFlags = juce::Font::plain) {
    label.setFont(juce::Font(size, styleFlags));
    label.setColour(juce::Label::textColourId, juce::Colour(colour));
    label.setJustificationType(justification);
    // Texts line up on the panel's margins, as the switches' and buttons' do: no inner border on
    // the side a label is aligned to (JUCE's default of 5 px put them out of line).
    const auto b = label.getBorderSize();
    label.setBorderSize(juce::BorderSize<int>(
        b.getTop(), justification.testFlags(juce::Justification::left) ? 0 : b.getLeft(), b.getBottom(),
        justification.testFlags(juce::Justification::right) ? 0 : b.getRight()));
}

inline juce::String utf8(const std::string& text) {
    return juce::String::fromUTF8(text.c_str(), static_cast<int>(text.size()));
}

} // namespace kestrelux::tray::panelstyle
