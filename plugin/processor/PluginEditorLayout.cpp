// The editor's geometry and drawing: resized places every child from the layout rules; paint draws
// the panels, status dots and chips, meters, the take's waveform, the cards and the rate lines.
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditorParts.h"
#include "plugin/takes/RecorderEngine.h"
#include "plugin/takes/TakePlayer.h"

#include <cmath>

namespace kestrelux::plugin {

using namespace editorparts;

// Gathers what the layout rules need into one LayoutInput, lets computeLayout turn it into named
// rectangles, then moves the children whose names are in the result. The paint methods read the
// same layout_, so drawing and children agree until the next call. It is needed for more than size
// changes: code that shows, hides or rewords a control has to come back here before the new
// geometry counts.
void PluginEditor::resized() {
    guarded("resized", [this] {
        viewport_.setBounds(getLocalBounds());
        // The picker covers the window, so the other children and layout_ keep their old geometry
        // meanwhile. setSourcePickerOpen calls resized again after closing, which brings both up
        // to date.
        if (pickerOpen) {
            sourcePicker.setBounds(getLocalBounds());
            return;
        }
        const juce::Font chipFont(13.5f);
        editor::LayoutInput in;
        in.width = getWidth();
        in.height = getHeight();
        in.mode = state_.captureMode.load();
        in.connected = connectedSeen;
        in.liveOutput = liveOutputSeen;
        in.toolsMask = state_.excludedToolsMask.load();
        in.outputOn = state_.outputEnabled.load();
        in.advanced = advancedOpen;
        in.otherOwner = state_.ownedElsewhere.load();
        in.updateVisible = updateNotice.isVisible();
        in.sourceVisible = sourceSection.isVisible();
        in.sourceRowHeight = sourceSection.rowHeight();
        in.errorVisible = errorLabel.isVisible();
        in.chooserShown = chooserShown;
        if (auto* r = recorder()) {
            // The index is checked at both ends: a negative one, or one past the list, counts as
            // no selected take.
            in.selectedTake = r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size());
        }
        in.listRows = static_cast<int>(takeList.rows().size());
        in.undoPending = undoDeadline != 0;
        in.listNote = listNoteLabel.getText().isNotEmpty();
        // The chips wrap against the longer of the status and its capturing form, so that starting
        // or stopping a take never moves the controls below the header (Stop stays where Record was).
        float statusWidth = statusLabel.getFont().getStringWidthFloat(statusLabel.getText());
        if (connectedSeen) {
            // Builds the status text of a running capture from the current rates, purely to
            // measure it. A channel count of 0 or 1 is measured as 2, so the reserved width starts
            // from a stereo text.
            editor::StatusInput capturing;
            capturing.capturing = capturing.connected = capturing.hostPrepared = true;
            capturing.daemonRate = state_.daemonRate.load();
            capturing.rate = state_.rate.load();
            capturing.channels = std::max(state_.channels.load(), 2u);
            statusWidth =
                std::max(statusWidth,
                         statusLabel.getFont().getStringWidthFloat(str(editor::statusView(capturing).text)));
        }
        in.statusTextWidth = juce::roundToInt(statusWidth);
        // Adding 0.5 before rounding pushes a fraction up: 41.2 becomes 41.7 and then 42, where
        // plain rounding would give 41 and could cut the last glyph. The font has to stay the size
        // that paint uses for the chips.
        in.chipTextWidth = [&](const std::string& s) {
            return juce::roundToInt(chipFont.getStringWidthFloat(str(s)) + 0.5f);
        };
        // Measured as the labels wrap (the card adds 4 px to the advice's height).
        in.adviceHeight = [&](int wrap) { return labelHeightFor(mutedAdviceLabel, wrap) - 4; };
        in.errorHeight = [&](int wrap) { return labelHeightFor(errorLabel, wrap, 6); };
        const std::string latency =
            editor::latencyText(processor_.getSampleRate(), processor_.getBlockSize());
        // Zero stands for no latency text; paint skips the line on the same empty test.
        in.latencyTextWidth =
            latency.empty() ? 0
                            : juce::roundToInt(juce::Font(13.5f).getStringWidthFloat(str(latency)) + 0.5f);
        in.supportTextWidth =
            juce::roundToInt(juce::Font(13.5f).getStringWidthFloat(supportLink.getButtonText()) + 0.5f);
        in.inputLinkTextWidth =
            juce::roundToInt(juce::Font(13.5f).getStringWidthFloat(inputDeviceLink.getButtonText()) + 0.5f);
        layout_ = editor::computeLayout(in);
        // Taller than the tallest window: the content scrolls, beside a thin scroll bar.
        if (editor::fittedHeight(layout_.contentHeight) < layout_.contentHeight + 10) {
            // The scroll bar takes its thickness off the width, and text wrapped at a narrower
            // width can become taller, so the whole layout is computed a second time instead of
            // being shifted.
            in.width = getWidth() - viewport_.getScrollBarThickness();
            layout_ = editor::computeLayout(in);
        }
        // The body is at least as tall as the window, so short content still has its background
        // painted to the bottom edge. With a content height of 500 in a window of 640, max(510,
        // 640) gives 640.
        body_.setBounds(0, 0, in.width, std::max(layout_.contentHeight + 10, getHeight()));
        for (auto& [name, c] : children_) {
            if (c == &sourcePicker)
                continue;
            // A child whose name the layout leaves out keeps its last bounds, so leaving a name
            // out does not hide the control; its visibility has to be set separately.
            auto it = layout_.bounds.find(name);
            if (it != layout_.bounds.end())
                c->setBounds(toJuce(it->second));
        }
        if (chooserShown)
            modeChooser.toFront(false);
    });
}

// Draws one channel: letter, track, a translucent peak bar with the solid RMS bar over it, the
// scale's 0 and the number. peak and rms are linear amplitudes, not decibels. The 82 px taken off
// the width are 14 for the letter on the left and 68 on the right, where the readout starts 14 px
// after the bar and is 54 wide. At a meter width of 300 the bar is 218 wide and the readout ends
// exactly at the meter's right edge.
void PluginEditor::paintMeter(juce::Graphics& g, int y, const juce::String& label, float peak, float rms,
                              float readout, bool muted) {
    const auto& m = layout_.meter;
    const float barX = static_cast<float>(m.x + 14);
    const float barW = static_cast<float>(std::max(m.w - 82, 0));
    g.setFont(juce::Font(11.5f));
    g.setColour(kGrey);
    g.drawText(label, m.x, y - 3, 10, 12, juce::Justification::centredLeft);
    g.setColour(juce::Colour(0xff121212));
    g.fillRoundedRectangle(barX, static_cast<float>(y), barW, 6.0f, 3.0f);
    juce::ColourGradient grad;
    if (muted) {
        grad = juce::ColourGradient(juce::Colour(0xff6e6e6e), barX, 0, juce::Colour(0xff8a8a8a), barX + barW,
                                    0, false);
    } else {
        // The gradient spans the full bar and not the filled part, so a colour belongs to a fixed
        // level. A fill that ends at 0.4 of the bar stays green, because the colour starts to
        // change at 0.4167.
        grad = juce::ColourGradient(juce::Colour(0xff4caf50), barX, 0, juce::Colour(0xfff44336), barX + barW,
                                    0, false);
        grad.addColour(0.4167, juce::Colour(0xff4caf50));
        grad.addColour(0.7083, juce::Colour(0xffffeb3b));
        grad.addColour(0.8542, juce::Colour(0xffff9800));
        grad.addColour(0.9417, juce::Colour(0xfff44336));
    }
    float a = 0.0f;
    // 0.0001 is -80 dB; the test also keeps zero away from log10, which would give minus infinity.
    // A peak of 0.5 is about -6 dB, which meterPosition turns into a share of the bar. The fill is
    // at least 6 px wide, twice the corner radius, so a low level still has round ends. setOpacity
    // acts on the current fill and therefore follows setGradientFill.
    if (peak > 0.0001f) {
        a = editor::meterPosition(20.0f * std::log10(peak));
        if (a > 0) {
            g.setGradientFill(grad);
            g.setOpacity(0.42f);
            g.fillRoundedRectangle(barX, static_cast<float>(y), std::max(6.0f, barW * a), 6.0f, 3.0f);
        }
    }
    if (rms > 0.0001f) {
        const float r = editor::meterPosition(20.0f * std::log10(rms));
        // The solid bar is held to the peak's position, so it cannot stick out past the
        // translucent one: a peak at 0.5 and an RMS at 0.6 both end at 0.5. With the peak under
        // its threshold, a is still 0 and no RMS bar is drawn.
        if (std::min(a, r) > 0) {
            g.setGradientFill(grad);
            g.setOpacity(1.0f);
            g.fillRoundedRectangle(barX, static_cast<float>(y), std::max(6.0f, barW * std::min(a, r)), 6.0f,
                                   3.0f);
        }
    }
    g.setOpacity(1.0f);
    g.setColour(kGrey.withAlpha(0.7f));
    g.drawText("0", juce::roundToInt(barX + barW + 1), y - 3, 10, 12, juce::Justification::centred);
    g.setColour(readout > 0.0001f ? kText : kGrey);
    g.drawText(str(editor::readoutText(readout)), juce::roundToInt(barX + barW + 14), y - 4, 54, 14,
               juce::Justification::centredRight);
}

void PluginEditor::Body::paint(juce::Graphics& g) {
    // Exceptions thrown while drawing are swallowed by guarded inside paint, so the reset below is
    // still reached. A flag left set would make the window's own paint draw the content a second
    // time, unscrolled.
    editor_.paintingBody_ = true;
    editor_.paint(g);
    editor_.paintingBody_ = false;
}

void PluginEditor::paint(juce::Graphics& g) {
    guarded("paint", [&] {
        if (paintHook)
            paintHook();
        painted_ = true;
        g.fillAll(juce::Colour(0xff1e1e1e));
        // The content is drawn on the scrolled body (which calls this with the flag set), so it
        // scrolls with the children it belongs to.
        if (pickerOpen || !paintingBody_)
            return;
        // The body's width, which is smaller than the window's while the scroll bar shows, so the
        // text lines below do not run under the bar.
        const int W = body_.getWidth();
        if (!layout_.tabPanel.empty()) {
            const auto r = toJuce(layout_.tabPanel).toFloat();
            g.setColour(juce::Colour(0xff121212));
            g.fillRoundedRectangle(r, 8.0f);
            g.setColour(juce::Colour(0xff3a3a3a));
            g.drawRoundedRectangle(r, 8.0f, 1.0f);
        }
        if (statusLabel.isVisible()) {
            const auto b = statusLabel.getBounds();
            // The dot's centre lies 10.5 px left of where the text starts, the label's border
            // included. The chips below keep the same distance: text at 14, dot at 3.5.
            drawStatusDot(g,
                          {static_cast<float>(b.getX() + statusLabel.getBorderSize().getLeft()) - 10.5f,
                           static_cast<float>(b.getCentreY())},
                          juce::Colour(statusDot_), statusDot_ != editor::kDotGrey);
        }
        if (outputLabel.isVisible()) {
            const auto b = outputLabel.getBounds();
            drawStatusDot(g, {static_cast<float>(b.getX()) - 10.5f, static_cast<float>(b.getCentreY())},
                          juce::Colour(0xff4caf50), true);
        }
        g.setFont(juce::Font(13.5f));
        for (const auto& chip : layout_.chips) {
            const auto& b = chip.bounds;
            drawStatusDot(g, {b.x + 3.5f, b.y + b.h / 2.0f}, juce::Colour(chip.colour),
                          chip.colour != editor::kDotGrey);
            g.setColour(juce::Colour(chip.bright ? 0xffe0e0e0 : 0xff9a9a9e));
            g.drawText(str(chip.text), b.x + 14, b.y, b.w - 14, b.h, juce::Justification::centredLeft, false);
        }
        const bool routeMuted = state_.captureMode.load() == kRouteMode && !state_.outputEnabled.load();
        const auto& m = layout_.meter;
        if (!m.empty()) {
            // display holds the peaks at 0 and 1 and the RMS values at 2 and 3, left before right.
            // In route mode with the output off the bars turn grey but still move with the level.
            paintMeter(g, m.y + 5, "L", meters_.display[0], meters_.display[2], meters_.readout[0],
                       routeMuted);
            paintMeter(g, m.y + 20, "R", meters_.display[1], meters_.display[3], meters_.readout[1],
                       routeMuted);
        }
        if (!layout_.tickRow.empty()) {
            // The bar's start and width repeat the sums in paintMeter; change both together, or
            // the ticks no longer mark the levels drawn above them. The null text gives -2 a mark
            // without a number, and the 0 comes from paintMeter.
            const float barX = static_cast<float>(m.x + 14);
            const float barW = static_cast<float>(std::max(m.w - 82, 0));
            g.setFont(juce::Font(11.5f));
            const std::pair<float, const char*> ticks[] = {
                {-40.f, "-40"}, {-20.f, "-20"}, {-10.f, "-10"}, {-5.f, "-5"}, {-2.f, nullptr}};
            for (const auto& [db, text] : ticks) {
                const int x = juce::roundToInt(barX + barW * editor::meterPosition(db));
                g.setColour(kGrey.withAlpha(0.4f));
                g.fillRect(x, layout_.tickRow.y, 1, 3);
                if (text != nullptr) {
                    g.setColour(kGrey.withAlpha(0.75f));
                    g.drawText(text, x - 16, layout_.tickRow.y + 3, 32, 12, juce::Justification::centred);
                }
            }
        }
        if (state_.captureMode.load() == kRecordMode && !layout_.waveform.empty()) {
            paintWaveform(g);
        } else if (!state_.outputEnabled.load() && layout_.mutedCard.h > 0) {
            const auto r = toJuce(layout_.mutedCard).toFloat();
            g.setColour(juce::Colour(0xff2a2a2a));
            g.fillRoundedRectangle(r, 6.0f);
            g.setColour(juce::Colour(0xffff9800));
            g.drawRoundedRectangle(r, 6.0f, 1.5f);
        }
        if (moreSettingsButton.isVisible() && advancedOpen && !layout_.settingsCard.empty()) {
            // withTop raises the top edge by 1 px and leaves the bottom in place. The four flags
            // keep the top corners square and round the bottom two.
            const auto r = toJuce(layout_.settingsCard).toFloat().withTop(layout_.settingsCard.y - 1.0f);
            juce::Path p;
            p.addRoundedRectangle(r.getX(), r.getY(), r.getWidth(), r.getHeight(), 6.0f, 6.0f, false, false,
                                  true, true);
            g.setColour(juce::Colour(0xff19191a));
            g.fillPath(p);
            g.setColour(juce::Colour(0xff48484a));
            g.strokePath(p, juce::PathStrokeType(1.0f));
            g.setColour(juce::Colour(0xff2c2c2e));
            for (const auto& s : layout_.separators)
                g.fillRect(toJuce(s));
        }
        g.setFont(juce::Font(13.5f));
        const std::string latency =
            editor::latencyText(processor_.getSampleRate(), processor_.getBlockSize());
        if (!latency.empty()) {
            g.setColour(kGrey);
            g.drawText(str(latency), 16, layout_.latencyLineY, W - 32, 20, juce::Justification::centredLeft);
        }
        if (!rateLine_.text.empty()) {
            int x = 16;
            // While converting, a dot takes the left margin and the text moves from 16 to 28. The
            // width W - x - 16 keeps the right margin at 16 either way: at W = 400 it is 356 with
            // the dot and 368 without.
            if (rateLine_.converting) {
                drawStatusDot(g, {19.5f, layout_.rateLineY + 10.0f}, juce::Colour(0xffff9800), true);
                x = 28;
                g.setColour(kText);
            } else {
                g.setColour(kGrey);
            }
            g.drawText(str(rateLine_.text), x, layout_.rateLineY, W - x - 16, 20,
                       juce::Justification::centredLeft);
        }
    });
}

// Shows the newest ten seconds while recording, or up to ten seconds of the selected take from
// waveViewStart, with a playhead during its preview. Painting also writes waveViewStart: it
// follows the playhead and is brought back into range here, which scrollWaveform relies on.
void PluginEditor::paintWaveform(juce::Graphics& g) {
    auto* r = recorder();
    const bool recording = r != nullptr && r->recording();
    const bool selected =
        r != nullptr && r->selectedIndex >= 0 && r->selectedIndex < static_cast<int>(r->takes.size());
    const auto card = toJuce(layout_.waveform).toFloat();
    g.setColour(juce::Colour(0xff121212));
    g.fillRoundedRectangle(card, 8.0f);
    g.setColour(!selected || recording ? juce::Colour(0xff3a3a3a) : juce::Colour(0xff4caf50).withAlpha(0.6f));
    g.drawRoundedRectangle(card, 8.0f, 1.0f);
    const auto inner = toJuce(layout_.waveform).reduced(10, 8);
    juce::Graphics::ScopedSaveState save(g);
    g.reduceClipRegion(inner);
    const double L = r != nullptr ? r->thumbnail().getTotalLength() : 0.0;
    // A negative d means no playhead. It is set just when the player is on the selected take's own
    // file, so a preview of another take draws no line over this waveform.
    double d = -1.0;
    if (!recording && selected) {
        if (auto* p = player(); p != nullptr && p->isPlaying() &&
                                p->currentFile() == r->takes[static_cast<size_t>(r->selectedIndex)].file) {
            d = p->positionSeconds();
            // The view turns like a page once the playhead passes nine of the ten visible seconds.
            // From a start of 0, a position of 9.2 moves the start to 8.2, which leaves the
            // playhead one second from the left edge. A jump back before the view is handled the
            // same way.
            if (L > 10.0 && (d < waveViewStart || d > waveViewStart + 9.0))
                waveViewStart = d - 1.0;
        }
    }
    if ((recording || selected) && L > 0.0) {
        double s = 0.0, e = L;
        if (recording) {
            s = std::max(L - 10.0, 0.0);
        } else if (L > 10.0) {
            // For a 25 second take the start can be at most 15, so scrolling beyond either end
            // stops at the edge. A recording of that length shows 15 to 25 without touching
            // waveViewStart.
            waveViewStart = std::clamp(waveViewStart, 0.0, L - 10.0);
            s = waveViewStart;
            e = s + 10.0;
        }
        g.setColour(kBlue);
        r->thumbnail().drawChannels(g, inner, s, recording ? L : e, 1.0f);
        if (d >= 0.0) {
            // The playhead's place is its share of the visible span: second 1 of a 4 second take
            // and second 17.5 of a view from 15 to 25 both land a quarter of the way across. The
            // floor of 0.001 keeps a tiny length from blowing up the division.
            const double sv = L <= 10.0 ? 0.0 : s;
            const float x = static_cast<float>(inner.getX() + (d - sv) / std::max(std::min(L, 10.0), 0.001) *
                                                                  inner.getWidth());
            g.setColour(juce::Colours::white);
            g.fillRect(x - 0.75f, static_cast<float>(inner.getY()), 1.5f,
                       static_cast<float>(inner.getHeight()));
        }
        if (selected && !recording) {
            const auto text = inner.reduced(2, 1);
            g.setColour(juce::Colour(0xff4caf50));
            g.setFont(juce::Font(11.5f, juce::Font::bold));
            g.drawText(juce::String::fromUTF8("\xe2\xa0\xbf drag"), text, juce::Justification::topRight,
                       false);
            if (L > 10.0) {
                g.setColour(kGrey);
                g.setFont(juce::Font(11.5f));
                g.drawText(juce::String::fromUTF8("scroll \xe2\x86\x94"), text,
                           juce::Justification::bottomRight, false);
            }
        }
    } else if (recording) {
        // A recording whose thumbnail has no length yet gets a flat line, so the card does not
        // look empty.
        g.setColour(kBlue.withAlpha(0.5f));
        g.fillRect(inner.getX(), inner.getCentreY() - 1, inner.getWidth(), 2);
    } else if (!selected) {
        g.setColour(juce::Colour(0xffb0b0b0));
        g.setFont(juce::Font(14.5f));
        g.drawFittedText("1.  Choose what to record under Source\n2.  Press the record button, and again to "
                         "stop\n3.  Drag the clip from here onto any track",
                         inner.reduced(18, 8), juce::Justification::centredLeft, 3, 0.85f);
    }
}

} // namespace kestrelux::plugin
