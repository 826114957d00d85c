// kx-welcome-art <folder>: draws the welcome window's pictures as PNG files into <folder>:
//   welcome_tray.png  304 × 384  a desktop panel's system tray with the Kestrelux glyph in it, the
//                                glyph's centre at (60, 364)
//   welcome_daw.png   901 × 505  a DAW with the capture plug-in on a track
// kx-welcome-art --icons <folder> <size>...: the application icon (tray/ui/glyph/AppIcon.h) as
// kestrelux-<size>.png for each size.

#include "tray/ui/glyph/AppIcon.h"
#include "tray/ui/glyph/TrayGlyph.h"

#include <cmath>
#include <cstdio>
#include <juce_graphics/juce_graphics.h>

namespace {

using kestrelux::tray::renderTrayGlyph;

juce::Image glyph(int size, juce::Colour colour) {
    juce::Image image(juce::Image::ARGB, size, size, true);
    renderTrayGlyph(image, colour, colour.withAlpha(0.55f));
    return image;
}

// A small stand-in for another program's tray icon.
void otherIcon(juce::Graphics& g, float x, float y, juce::Colour c) {
    g.setColour(c);
    g.fillRoundedRectangle(x, y, 20.0f, 20.0f, 4.0f);
    g.setColour(juce::Colours::white.withAlpha(0.8f));
    g.fillEllipse(x + 6.0f, y + 6.0f, 8.0f, 8.0f);
}

juce::Image trayPicture() {
    juce::Image image(juce::Image::ARGB, 304, 384, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colour(0xff1a1a2e));

    // A window on the desktop above the panel.
    const juce::Rectangle<float> window(40.0f, 150.0f, 224.0f, 150.0f);
    g.setColour(juce::Colour(0xff2b2b3a));
    g.fillRoundedRectangle(window, 8.0f);
    g.setColour(juce::Colour(0xff44445a));
    g.drawRoundedRectangle(window, 8.0f, 1.0f);
    g.setColour(juce::Colour(0xff3a3a50));
    g.fillRoundedRectangle(window.getX(), window.getY(), window.getWidth(), 24.0f, 8.0f);

    // The desktop's panel along the bottom with its system tray: our glyph first, two more icons,
    // the clock at the right end. A Linux tray shows its icons in the panel; there is no overflow
    // area to open.
    g.setColour(juce::Colour(0xff202028));
    g.fillRect(0.0f, 340.0f, 304.0f, 44.0f);
    g.setColour(juce::Colour(0xff34344a));
    g.fillRect(0.0f, 340.0f, 304.0f, 1.0f);

    // Our glyph, centred on (60, 364), and two more tray icons to its right.
    g.drawImageAt(glyph(24, juce::Colours::white), 48, 352);
    otherIcon(g, 82.0f, 354.0f, juce::Colour(0xff3a8fd8));
    otherIcon(g, 112.0f, 354.0f, juce::Colour(0xff5aa0a0));

    // The clock.
    g.setColour(juce::Colour(0xff8888aa));
    g.fillRoundedRectangle(236.0f, 356.0f, 48.0f, 6.0f, 3.0f);
    g.fillRoundedRectangle(244.0f, 366.0f, 32.0f, 5.0f, 2.5f);
    return image;
}

void waveform(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour, float seed) {
    juce::Path p;
    const float mid = area.getCentreY();
    p.startNewSubPath(area.getX(), mid);
    for (float x = 0.0f; x <= area.getWidth(); x += 2.0f) {
        const float env = 0.5f + 0.5f * std::sin(x * 0.013f + seed);
        const float v = std::sin(x * 0.31f + seed * 3.0f) * std::sin(x * 0.047f + seed) * env;
        p.lineTo(area.getX() + x, mid + v * area.getHeight() * 0.42f);
    }
    g.setColour(colour);
    g.strokePath(p, juce::PathStrokeType(1.4f));
}

juce::Image dawPicture() {
    juce::Image image(juce::Image::ARGB, 901, 505, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colour(0xff16161f));

    // Transport bar.
    g.setColour(juce::Colour(0xff24243a));
    g.fillRect(0, 0, 901, 44);
    const juce::Colour transport[] = {juce::Colour(0xffaaaacc), juce::Colour(0xff4caf50),
                                      juce::Colour(0xfff44336)};
    for (int i = 0; i < 3; ++i) {
        g.setColour(transport[i]);
        g.fillEllipse(22.0f + static_cast<float>(i) * 30.0f, 12.0f, 20.0f, 20.0f);
    }
    g.setColour(juce::Colour(0xff0a84ff));
    g.fillRoundedRectangle(380.0f, 12.0f, 140.0f, 20.0f, 4.0f);

    // Tracks: header on the left, clips on the timeline.
    const juce::Colour trackColours[] = {juce::Colour(0xff0a84ff), juce::Colour(0xff9c6ade),
                                         juce::Colour(0xff4caf50), juce::Colour(0xfff0a030)};
    for (int t = 0; t < 4; ++t) {
        const float y = 56.0f + static_cast<float>(t) * 70.0f;
        g.setColour(juce::Colour(0xff22223a));
        g.fillRect(0.0f, y, 180.0f, 64.0f);
        g.setColour(trackColours[t]);
        g.fillRect(0.0f, y, 6.0f, 64.0f);
        g.setColour(juce::Colour(0xff5a5a7a));
        g.fillRoundedRectangle(18.0f, y + 14.0f, 110.0f, 8.0f, 4.0f);
        g.fillRoundedRectangle(18.0f, y + 40.0f, 70.0f, 6.0f, 3.0f);
        g.setColour(juce::Colour(0xff1c1c2c));
        g.fillRect(184.0f, y, 717.0f, 64.0f);
        const float start = 200.0f + static_cast<float>((t * 97) % 160);
        const float length = 320.0f + static_cast<float>((t * 53) % 200);
        const juce::Rectangle<float> clip(start, y + 4.0f, std::min(length, 890.0f - start), 56.0f);
        g.setColour(trackColours[t].withAlpha(0.28f));
        g.fillRoundedRectangle(clip, 4.0f);
        waveform(g, clip.reduced(4.0f, 6.0f), trackColours[t].brighter(0.3f), static_cast<float>(t) * 1.7f);
    }

    // The capture plug-in's window over the timeline.
    const juce::Rectangle<float> plugin(470.0f, 250.0f, 380.0f, 220.0f);
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.fillRoundedRectangle(plugin.translated(6.0f, 8.0f), 10.0f);
    g.setColour(juce::Colour(0xff1e1e1e));
    g.fillRoundedRectangle(plugin, 10.0f);
    g.setColour(juce::Colour(0xff3a3a3a));
    g.drawRoundedRectangle(plugin, 10.0f, 1.5f);
    g.setColour(juce::Colour(0xff2a2a2a));
    g.fillRoundedRectangle(plugin.getX(), plugin.getY(), plugin.getWidth(), 36.0f, 10.0f);
    g.drawImageAt(glyph(22, juce::Colours::white), static_cast<int>(plugin.getX()) + 12,
                  static_cast<int>(plugin.getY()) + 7);
    g.setColour(juce::Colour(0xffe0e0e0));
    g.fillRoundedRectangle(plugin.getX() + 44.0f, plugin.getY() + 14.0f, 130.0f, 8.0f, 4.0f);
    // Two level meters and the source row.
    for (int i = 0; i < 2; ++i) {
        const float y = plugin.getY() + 60.0f + static_cast<float>(i) * 22.0f;
        g.setColour(juce::Colour(0xff2a2a2a));
        g.fillRoundedRectangle(plugin.getX() + 20.0f, y, 340.0f, 12.0f, 6.0f);
        g.setColour(juce::Colour(0xff32d74b));
        g.fillRoundedRectangle(plugin.getX() + 20.0f, y, 220.0f - static_cast<float>(i) * 30.0f, 12.0f, 6.0f);
    }
    g.setColour(juce::Colour(0xff2a2a2a));
    g.fillRoundedRectangle(plugin.getX() + 20.0f, plugin.getY() + 118.0f, 340.0f, 40.0f, 8.0f);
    g.setColour(juce::Colour(0xff0a84ff));
    g.fillEllipse(plugin.getX() + 32.0f, plugin.getY() + 130.0f, 16.0f, 16.0f);
    g.setColour(juce::Colour(0xff888888));
    g.fillRoundedRectangle(plugin.getX() + 60.0f, plugin.getY() + 134.0f, 150.0f, 8.0f, 4.0f);
    g.setColour(juce::Colour(0xfff44336));
    g.fillRoundedRectangle(plugin.getX() + 20.0f, plugin.getY() + 172.0f, 100.0f, 30.0f, 6.0f);

    // The playhead.
    g.setColour(juce::Colours::white.withAlpha(0.7f));
    g.fillRect(400.0f, 48.0f, 2.0f, 290.0f);
    return image;
}

bool writePng(const juce::Image& image, const juce::File& file) {
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk())
        return false;
    juce::PNGImageFormat png;
    return png.writeImageToStream(image, out);
}

} // namespace

// --icons <folder> <size>...: the application icon as kestrelux-<size>.png for each size.
int writeIcons(int argc, char** argv) {
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]));
    folder.createDirectory();
    for (int i = 3; i < argc; ++i) {
        const int size = juce::String(argv[i]).getIntValue();
        if (size < 8 || size > 1024 ||
            !writePng(kestrelux::tray::applicationIcon(size),
                      folder.getChildFile("kestrelux-" + juce::String(size) + ".png"))) {
            std::fprintf(stderr, "kx-welcome-art: could not write the %s pixel icon into %s\n", argv[i],
                         folder.getFullPathName().toRawUTF8());
            return 1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && juce::String(argv[1]) == "--icons") {
        return writeIcons(argc, argv);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx-welcome-art <folder>\n");
        return 2;
    }
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    folder.createDirectory();
    if (!writePng(trayPicture(), folder.getChildFile("welcome_tray.png")) ||
        !writePng(dawPicture(), folder.getChildFile("welcome_daw.png"))) {
        std::fprintf(stderr, "kx-welcome-art: could not write into %s\n",
                     folder.getFullPathName().toRawUTF8());
        return 1;
    }
    return 0;
}
