#pragma once
// Where a window's texts land: the window is painted as it would be on screen, through a graphics
// context that also records every glyph with its box, its clip and the component that drew it.
// From that, the texts as runs (glyphs on one baseline, close together) and the faults a person
// sees: two texts that overprint or touch, and texts that are cut (a glyph outside what its
// component may paint, or an ellipsis that JUCE put in because the text did not fit).

#include <juce_gui_basics/juce_gui_basics.h>
#include <string>
#include <vector>

namespace kxtest {

struct TextRun {
    juce::Component* owner = nullptr; // the component whose paint drew it
    std::string ownerName;            // its component ID, else its name, else its type
    std::string text;                 // the glyphs as characters ('?' for glyphs not mapped back)
    juce::Rectangle<float> box;       // ink bounds in the window's coordinates
    bool clipped = false;             // part of a glyph lies outside the clip it was drawn in
    bool ellipsis = false;            // ends in JUCE's "..." although the owner's own text does not
};

struct TextProbeOptions {
    // Least horizontal distance between texts of different components on the same line.
    float minGap = 3.0f;
    // A cut text is allowed when its owner's tooltip holds the owner's whole text.
    bool allowCutWithTooltip = true;
};

// Paints `window` (and its children) once and returns every text run it drew.
std::vector<TextRun> probeTexts(juce::Component& window);

// Overlaps and cuts, one line each ("overlap: 'a' (x) and 'b' (y)", "cut: 'a' (x)"); empty when none.
std::vector<std::string> textProblems(juce::Component& window, const TextProbeOptions& options = {});

// The runs whose text contains `needle`.
std::vector<TextRun> runsContaining(const std::vector<TextRun>& runs, const std::string& needle);

} // namespace kxtest
