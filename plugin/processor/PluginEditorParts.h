#pragma once
// What the editor's source files share: colours, text and rectangle conversions, and the guard
// around the entry points the window system calls. Included only by PluginEditor*.cpp.

#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "plugin/processor/PluginEditor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace kestrelux::plugin::editorparts {

inline const juce::Colour kText{0xffe0e0e0};
inline const juce::Colour kGrey{0xff888888};
inline const juce::Colour kBlue{0xff0a84ff};

inline juce::String str(const std::string& s) {
    return juce::String::fromUTF8(s.c_str());
}

inline juce::Rectangle<int> toJuce(const editor::Rect& r) {
    return {r.x, r.y, std::max(r.w, 0), std::max(r.h, 0)};
}

// The lines a label's fitted text takes at `width` without cutting anything (JUCE's own wrapping, as
// the label draws it); more than `maxLines` when it does not fit in that many.
inline int fittedLines(const juce::String& text, const juce::Font& font, int width, int maxLines = 8) {
    const juce::String want = text.removeCharacters(" \t\r\n");
    for (int n = 1; n <= maxLines; ++n) {
        juce::GlyphArrangement ga;
        ga.addFittedText(font, text, 0.0f, 0.0f, static_cast<float>(std::max(width, 1)),
                         static_cast<float>(n) * font.getHeight(), juce::Justification::topLeft, n, 1.0f);
        juce::String got;
        for (int i = 0; i < ga.getNumGlyphs(); ++i)
            if (!ga.getGlyph(i).isWhitespace())
                got += juce::String::charToString(ga.getGlyph(i).getCharacter());
        if (got == want)
            return n;
    }
    return maxLines + 1;
}

// The height of a label (1 px border above and below) that shows its text whole at `width`.
inline int labelHeightFor(const juce::Label& label, int width, int maxLines = 8) {
    const juce::Font font = label.getFont();
    return static_cast<int>(
               std::ceil(fittedLines(label.getText(), font, width, maxLines) * font.getHeight())) +
           2;
}

// Flag files of the data folder behind two of the record switches.
inline constexpr const char* kRecordingsTransientFile = ".vst-recordings-transient";
inline constexpr const char* kNativeRateFile = ".vst-native-rate";

// How the editor styles its labels, links, switches and blue buttons.
inline void styleLabel(juce::Label& l, float size, juce::Colour colour, bool bold = false,
                       juce::Justification just = juce::Justification::centredLeft) {
    l.setFont(juce::Font(size, bold ? juce::Font::bold : juce::Font::plain));
    l.setColour(juce::Label::textColourId, colour);
    l.setJustificationType(just);
    l.setBorderSize(juce::BorderSize<int>(1, 0, 1, 0));
}

inline void styleLink(juce::HyperlinkButton& b, const juce::String& text, float size, juce::Colour colour,
                      juce::Justification just) {
    b.setButtonText(text);
    b.setFont(juce::Font(size), false, just);
    b.setColour(juce::HyperlinkButton::textColourId, colour);
}

inline void styleToggle(juce::ToggleButton& t, const juce::String& hint, const juce::String& tip,
                        juce::LookAndFeel* lnf) {
    if (hint.isNotEmpty())
        t.getProperties().set("hint", hint);
    t.setTooltip(tip);
    t.setColour(juce::ToggleButton::textColourId, kText);
    if (lnf != nullptr)
        t.setLookAndFeel(lnf);
}

inline void styleBlueButton(juce::TextButton& b) {
    b.setColour(juce::TextButton::buttonColourId, kBlue);
    b.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
}

} // namespace kestrelux::plugin::editorparts

namespace kestrelux::plugin {

template <typename F>
void PluginEditor::guarded(const char* entry, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        SPDLOG_WARN("PluginEditor::{}: C++ exception swallowed: {}", entry, e.what());
        sentry::captureFunnelEvent(std::string("plugin.editor.exception.cpp.") + entry);
    } catch (...) {
        SPDLOG_WARN("PluginEditor::{}: unknown (likely NSException) swallowed", entry);
        sentry::captureFunnelEvent(std::string("plugin.editor.exception.other.") + entry);
    }
}

} // namespace kestrelux::plugin
