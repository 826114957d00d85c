/*
 * Paints a glyph over a whole image, scaled from a layout 22 units wide, backdrop first.
 */
#include "tray/ui/glyph/TrayGlyph.h"

namespace kestrelux::tray {

void renderTrayGlyph(juce::Image& image, juce::Colour primary, juce::Colour secondary) {
    image.clear(image.getBounds());
    juce::Graphics g(image);
    const float w = static_cast<float>(image.getWidth());
    const float h = static_cast<float>(image.getHeight());
    const float u = w / 22.0f;

    g.setColour(secondary);
    g.fillRoundedRectangle(1.5f * u, 1.5f * u, w - 3.0f * u, h - 3.0f * u, 1.2f * u);

    g.setColour(primary);
    const float heights[3] = {6.0f * u, 11.0f * u, 8.5f * u};
    // The shear moves a point left by 0.18 of its y and the shift adds 0.18 * w / 2, so a square
    // image keeps its middle row in place: at 22 pixels, y = 11 gives -1.98 + 1.98.
    const auto lean = juce::AffineTransform::shear(-0.18f, 0.0f).translated(0.18f * w / 2.0f, 0.0f);
    for (int i = -1; i <= 1; ++i) {
        const float bh = heights[i + 1];
        juce::Path bar;
        bar.addRoundedRectangle(w / 2.0f + static_cast<float>(i) * 4.5f * u - 1.25f * u, h / 2.0f - bh / 2.0f,
                                2.5f * u, bh, 1.25f * u);
        bar.applyTransform(lean);
        g.fillPath(bar);
    }
}

} // namespace kestrelux::tray
