/*
 * Follows two peaks with an instant rise and a gradual fall and paints them as coloured bars. The
 * timer is started only while the meter is active and showing: setActive and the screen watch both
 * go through updateTicking. Each tick on the screen asks for levels, copies the peaks under the
 * state's lock and repaints if a held value moved.
 */
#include "tray/ui/panel/LevelMeter.h"

#include "tray/ui/LevelScale.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kestrelux::tray {

LevelMeter::LevelMeter(AppState& s) : state(s) {
    setOpaque(true);
    // Clicks pass through to the component behind, so the meter does not block dragging the
    // overlay.
    setInterceptsMouseClicks(false, false);
}

LevelMeter::~LevelMeter() {
    stopTimer();
}

void LevelMeter::setActive(bool on) {
    if (on) {
        active = true;
        updateTicking();
        return;
    }
    if (!active)
        return;
    active = false;
    stopTimer();
    // The timer that would let these fall is stopped, so they are emptied here.
    heldLeft = 0.0f;
    heldRight = 0.0f;
    repaint();
}

void LevelMeter::setSplitChannels(bool split) {
    if (split == splitChannels)
        return;
    splitChannels = split;
    repaint();
}

// Once silence sets in, 0.5 goes to 0.45, then 0.405; the cut at 0.001 ends a fall that would
// otherwise go on and on, so step can stop repainting.
float LevelMeter::follow(float held, float level) {
    float next = level > held ? level : held * 0.9f;
    if (!(next >= 0.001f))
        next = 0.0f; // NaN too
    return next;
}

void LevelMeter::updateTicking() {
    if (active && isShowing()) {
        if (!isTimerRunning())
            startTimer(kTickMs);
    } else if (isTimerRunning()) {
        stopTimer();
    }
}

void LevelMeter::timerCallback() {
    // Off the screen (its window closed or hidden): nothing more until the watch sees it back.
    if (!isShowing()) {
        stopTimer();
        return;
    }
    state.wantLevels(); // the level monitor reads the ring while a meter shows
    step();
}

void LevelMeter::step() {
    float left = 0.0f;
    float right = 0.0f;
    {
        std::lock_guard<std::recursive_mutex> guard(state.lock);
        left = state.peakLeft;
        right = state.peakRight;
    }
    const float nextLeft = follow(heldLeft, left);
    const float nextRight = follow(heldRight, right);
    if (nextLeft == heldLeft && nextRight == heldRight)
        return; // empty bars stay as drawn
    heldLeft = nextLeft;
    heldRight = nextRight;
    repaint();
}

LevelMeter::Bars LevelMeter::splitBars(juce::Rectangle<float> area) {
    const float h = area.getHeight();
    // 12 pixels give two bars of 5 with a gap of 2; 13 give the same, with the odd pixel left
    // below. Under 4 pixels both bars are empty.
    const float each = std::max(0.0f, std::floor((h - 2.0f) / 2.0f));
    Bars bars;
    float remaining = h;
    const float topHeight = std::min(h, each);
    bars.top = {area.getX(), area.getY(), area.getWidth(), topHeight};
    remaining -= topHeight;
    const float gap = std::min(remaining, 2.0f);
    remaining -= gap;
    bars.bottom = {area.getX(), area.getY() + topHeight + gap, area.getWidth(), std::min(remaining, each)};
    return bars;
}

void LevelMeter::drawBar(juce::Graphics& g, juce::Rectangle<float> bar, float level, float corner) {
    g.setColour(juce::Colour(kTrack));
    g.fillRoundedRectangle(bar, corner);
    if (!(level > 0.001f))
        return;
    const float fraction = levelToMeterFraction(level);
    if (fraction <= 0.0f)
        return;
    // The gradient spans the whole track, not the filled part, so a given level keeps its colour:
    // yellow sits at 60% of the width however far the bar reaches.
    juce::ColourGradient gradient(juce::Colour(kLow), bar.getX(), 0.0f, juce::Colour(kHigh), bar.getRight(),
                                  0.0f, false);
    gradient.addColour(0.6, juce::Colour(kMid));
    g.setGradientFill(gradient);
    g.fillRoundedRectangle(bar.withWidth(fraction * bar.getWidth()), corner);
}

void LevelMeter::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(kBackground));
    const auto area = getLocalBounds().toFloat();
    if (!splitChannels) {
        drawBar(g, area, std::min(std::max(heldLeft, heldRight), 1.0f), 2.0f);
        return;
    }
    const auto bars = splitBars(area);
    drawBar(g, bars.top, std::min(heldLeft, 1.0f), std::min(bars.top.getHeight() / 2.0f, 2.0f));
    drawBar(g, bars.bottom, std::min(heldRight, 1.0f), std::min(bars.bottom.getHeight() / 2.0f, 2.0f));
}

} // namespace kestrelux::tray
