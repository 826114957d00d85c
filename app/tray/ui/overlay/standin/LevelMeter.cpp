/*
 * Shows the current audio peaks as one bar or two. While active, a timer copies the peaks from the
 * shared AppState into heldLeft and heldRight and asks for a repaint; paint reads only those held
 * values, so drawing never takes the state's lock.
 */
#include "app/tray/ui/overlay/standin/LevelMeter.h"

#include "app/tray/state/AppState.h"
#include "app/tray/ui/LevelScale.h"

#include <mutex>

namespace kestrelux::tray {

LevelMeter::LevelMeter(AppState& appState) : state(appState) {
    // Opaque means nothing is drawn behind this component, so paint has to fill its whole area
    // first.
    setOpaque(true);
    setInterceptsMouseClicks(false, false);
}

LevelMeter::~LevelMeter() { stopTimer(); }

void LevelMeter::setActive(bool on) {
    // Repeated calls with the same value leave the running timer and the held peaks alone.
    if (on == active) return;
    active = on;
    if (on) {
        startTimer(50);
    } else {
        stopTimer();
        // With the timer stopped nothing would let the bars fall, so they are emptied here and
        // drawn once more.
        heldLeft = heldRight = 0.0f;
        repaint();
    }
}

void LevelMeter::setSplitChannels(bool split) {
    if (split == splitChannels) return;
    splitChannels = split;
    repaint();
}

void LevelMeter::timerCallback() {
    float left = 0.0f, right = 0.0f;
    {
        // The lock covers just the two reads, so both peaks belong together and the writer is not
        // held up by the repaint.
        std::lock_guard<std::recursive_mutex> lock(state.lock);
        left = state.peakLeft;
        right = state.peakRight;
    }
    // A louder level is taken at once, a quieter one fades: from 1.0, silence takes 66 ticks,
    // about 3.3 seconds, to drop below 0.001 and snap to zero.
    for (auto [level, held] : {std::pair<float, float*>{left, &heldLeft}, {right, &heldRight}}) {
        *held = level > *held ? level : *held * 0.9f;
        if (*held < 0.001f) *held = 0.0f;
    }
    repaint();
}

void LevelMeter::drawBar(juce::Graphics& g, juce::Rectangle<float> bar, float level, float radius) {
    g.setColour(juce::Colour(0xff333333));
    g.fillRoundedRectangle(bar, radius);
    if (level <= 0.001f) return;
    const float fraction = levelToMeterFraction(juce::jmin(level, 1.0f));
    if (fraction <= 0.0f) return;
    // The gradient spans the full bar and not just the filled part, so a colour marks a fixed
    // level: the fill turns yellow at 60 percent of the width.
    juce::ColourGradient gradient(juce::Colour(0xff0a84ff), bar.getX(), 0.0f, juce::Colour(0xfff44336), bar.getRight(), 0.0f,
                                  false);
    gradient.addColour(0.6, juce::Colour(0xffffeb3b));
    g.setGradientFill(gradient);
    g.fillRoundedRectangle(bar.withWidth(fraction * bar.getWidth()), radius);
}

void LevelMeter::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(0xff1e1e1e));
    const auto area = getLocalBounds().toFloat();
    if (!splitChannels) {
        drawBar(g, area, juce::jmax(heldLeft, heldRight), 2.0f);
        return;
    }
    const float h = area.getHeight();
    const float each = (h - 2.0f) / 2.0f;
    // The split leaves 2 pixels between the bars: a height of 10 gives 4, 2 and 4.
    const float topH = juce::jmin(h, each);
    const float gap = juce::jmin(h - topH, 2.0f);
    const float bottomH = juce::jmin(h - topH - gap, each);
    const auto top = area.withHeight(topH);
    const auto bottom = area.withY(area.getY() + topH + gap).withHeight(juce::jmax(0.0f, bottomH));
    drawBar(g, top, heldLeft, juce::jmin(topH / 2.0f, 2.0f));
    drawBar(g, bottom, heldRight, juce::jmin(bottomH / 2.0f, 2.0f));
}

} // namespace kestrelux::tray
