// The editor's rules without a screen: status words, rate and error lines, meters on a manual
// clock, latency, layout geometry, visibility, DAW names, picker answers and the update notice.
#include "plugin/editor/EditorModel.h"

#include "tests/plugin/editor/FifoWatch.h"
#include "tests/plugin/editor/PlantedFiles.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::plugin::editor;

namespace {

// The rows pin the order in which conditions win. A capture rate of 0 falls back to the daemon's
// rate, and unknown channels are left out: 48000, 0, 0 reads "Connected" and "48 kHz" with no
// channel count. Offline shows no rate even when all three numbers are known.
TEST(EditorStatus, WordsColoursAndLines) {
    struct Case {
        // Filled by position in the rows below, so a change to the order of StatusInput's members
        // changes what each row means.
        StatusInput in;
        const char* word;
        uint32_t dot;
        uint32_t text;
        const char* line;
    };
    // The escapes are the UTF-8 bytes of the middle dot. A hex escape takes in each hex digit that
    // follows it, so the space after \xb7 is needed: a digit right behind it would become part of
    // the escape.
    const Case cases[] = {
        {{true, true, true, false, "REAPER", 48000, 48000, 2},
         "Capturing",
         kDotGreen,
         0xff9a9a9e,
         "Capturing \xc2\xb7 48 kHz \xc2\xb7 2 ch"},
        {{false, true, true, false, "REAPER", 0, 44100, 2},
         "Connected",
         kDotGrey,
         0xff9a9a9e,
         "Connected \xc2\xb7 44.1 kHz \xc2\xb7 2 ch"},
        // Connected, nothing captured yet: the daemon's rate is known, its channels are not.
        {{false, true, true, false, "REAPER", 48000, 0, 0},
         "Connected",
         kDotGrey,
         0xff9a9a9e,
         "Connected \xc2\xb7 48 kHz"},
        {{false, true, false, false, "REAPER", 0, 0, 0},
         "Waiting for REAPER's audio",
         kDotGrey,
         0xff9a9a9e,
         "Waiting for REAPER's audio \xc2\xb7 restart REAPER if this stays"},
        {{false, false, false, true, "your DAW", 0, 0, 0},
         "Blocked by host",
         kDotRed,
         0xffe0e0e0,
         "This host sandboxes plug-ins \xc2\xb7 use the Kestrelux app to record"},
        {{false, false, false, false, "your DAW", 48000, 48000, 2},
         "Daemon offline",
         kDotRed,
         0xffe0e0e0,
         "Daemon offline"},
    };
    for (const Case& c : cases) {
        const StatusView v = statusView(c.in);
        EXPECT_EQ(v.word, c.word);
        EXPECT_EQ(v.dotColour, c.dot) << c.word;
        EXPECT_EQ(v.textColour, c.text) << c.word;
        EXPECT_EQ(v.text, c.line);
    }
}

// The line lists the rates the audio passes through and drops a step that changes nothing. Daemon
// 44100, capture 48000 and host 96000 name all three; 48000, 48000 and 44100 name two. The flag
// beside the text is true in the rows that convert.
TEST(EditorStatus, RateLines) {
    struct Case {
        bool connected;
        uint32_t daemonRate, rate;
        double host;
        // 1 is live mode and 0 is record mode. At equal rates live mode adds "kept in sync". The
        // native rate removes the conversion in record mode and changes nothing in live mode.
        int mode;
        bool native;
        RateLine expect;
    };
    // The last two rows expect an empty line: one is disconnected, the other has a host rate of 0,
    // so there is nothing to compare.
    const Case cases[] = {
        {true, 48000, 48000, 44100, 1, false, {"Sample rate: converting 48 \xe2\x86\x92 44.1 kHz", true}},
        {true, 48000, 48000, 48000, 1, false, {"Sample rate: 48 kHz, no conversion, kept in sync", false}},
        {true, 48000, 48000, 48000, 0, false, {"Sample rate: 48 kHz, no conversion", false}},
        // Native rate in record mode: takes are recorded at the capture rate.
        {true, 48000, 48000, 44100, 0, true, {"Sample rate: 48 kHz, no conversion", false}},
        {true, 48000, 48000, 44100, 1, true, {"Sample rate: converting 48 \xe2\x86\x92 44.1 kHz", true}},
        {true,
         44100,
         48000,
         96000,
         1,
         false,
         {"Sample rate: converting 44.1 \xe2\x86\x92 48 \xe2\x86\x92 96 kHz", true}},
        {false, 48000, 48000, 48000, 1, false, {}},
        {true, 48000, 48000, 0, 1, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rateLine(c.connected, c.daemonRate, c.rate, c.host, c.mode, c.native), c.expect)
            << c.expect.text;
}

// The arguments are the code, its text, whether the picker is open, whether the host renders
// offline, the mode and, if given, why live output is silent. A supplied text wins over the
// built-in wording for the code, and a code without wording is shown as its number.
TEST(EditorStatus, ErrorLine) {
    EXPECT_EQ(errorLine(8, "Zoom can't be recorded", false, false, 1).text, "Zoom can't be recorded");
    EXPECT_EQ(errorLine(8, "", false, false, 1).text, "That capture source can't be recorded");
    EXPECT_EQ(errorLine(12, "", false, false, 1).text, "Error (code 12)");
    EXPECT_EQ(errorLine(1, "", false, false, 1).text, "Permission denied");
    // A real error stays visible with the picker open and in record mode, unlike the two grey
    // notes checked below.
    EXPECT_TRUE(errorLine(12, "", true, false, 0).visible);
    // Code 0 means no error, which leaves room for the offline-render note. It is grey, as it
    // describes a state and not a failure.
    const ErrorLine render = errorLine(0, "", false, true, 1);
    EXPECT_TRUE(render.visible);
    EXPECT_EQ(render.colour, 0xff888888u);
    EXPECT_FALSE(errorLine(0, "", true, true, 1).visible) << "the render note hides behind the picker";
    EXPECT_FALSE(errorLine(0, "", false, true, 0).visible) << "record mode records offline renders";
    EXPECT_FALSE(errorLine(0, "", false, false, 1).visible);

    // Why live output is silent: in grey, in live mode only, behind the picker, an error and the
    // offline-render line.
    const ErrorLine silent = errorLine(0, "", false, false, 1, "the Kestrelux daemon stopped sending audio");
    EXPECT_TRUE(silent.visible);
    EXPECT_EQ(silent.colour, 0xff888888u);
    EXPECT_EQ(silent.text, "Nothing reaches the track: the Kestrelux daemon stopped sending audio.");
    EXPECT_FALSE(errorLine(0, "", false, false, 0, "waiting for captured audio").visible) << "record mode";
    EXPECT_FALSE(errorLine(0, "", true, false, 1, "waiting for captured audio").visible)
        << "the picker is open";
    // With both an error and a silence reason present, the colour shows which one won: the error's
    // red, not the grey.
    EXPECT_EQ(errorLine(8, "", false, false, 1, "waiting for captured audio").colour, 0xffff7a70u)
        << "errors first";
    // rfind with position 0 tests for a prefix, as it can match nowhere but at the start. The
    // render note wins over the silence reason.
    EXPECT_EQ(errorLine(0, "", false, true, 1, "waiting for captured audio").text.rfind("Not capturing", 0),
              0u);
}

// "Start Daemon" waits for its request's answer, and only for it.
TEST(EditorStatus, StartDaemonLeavesStartingWhenItsRequestIsAnswered) {
    // Each row holds the error standing at the click and what a later step sees. The count of
    // answers is 4 at the click, so answersAfter 5 means that a new answer came and 4 means that
    // none did.
    const struct {
        const char* what;
        uint32_t errorAtClick;
        bool connected;
        uint32_t answersAfter, errorAfter;
        // The expected return of the deciding step: true when the waiting ends there.
        bool ends;
    } rows[] = {
        {"no answer yet", 0, false, 4, 0, false},
        {"the daemon is up", 0, true, 4, 0, true},
        {"answered: nothing could be started (101)", 0, false, 5, 101, true},
        {"answered again after an earlier 101", 101, false, 5, 101, true},
        {"the earlier 101 still stands, no answer", 101, false, 4, 101, false},
        {"another error appeared", 0, false, 4, 7, true},
        {"answered without an error (the wait ended)", 0, false, 5, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DaemonStartWatch w;
        EXPECT_FALSE(w.step(false, 4, row.errorAtClick)) << "nothing asked";
        // The watch keeps the answer count and the error of this moment as its baseline. Without
        // them an old 101 would look like the reply to the new request.
        w.clicked(4, row.errorAtClick);
        EXPECT_FALSE(w.step(false, 4, row.errorAtClick));
        EXPECT_TRUE(w.starting());
        // With 101 standing at the click, a count going from 4 to 5 ends the wait though the error
        // is the same, while 101 with the count still at 4 does not. An error that changes from 0
        // to 7 ends it without a new answer.
        EXPECT_EQ(w.step(row.connected, row.answersAfter, row.errorAfter), row.ends);
        EXPECT_EQ(w.starting(), !row.ends);
        if (row.ends) {
            // The end is reported once. Repeating the same input returns false, so a caller acting
            // on true does not act twice.
            EXPECT_FALSE(w.step(row.connected, row.answersAfter, row.errorAfter)) << "once";
        }
    }
}

// Silent means: the host runs the plug-in (blocks counted within the last second) and not one of them
// reached the track for a second. The session thread sets the counters back to 0 now and then.
TEST(EditorStatus, LiveOutputIsSilentWhenBlocksComeButNoneIsDeliveredForASecond) {
    // The clock and both counters are plain variables passed to step(), so the timing is exact and
    // the test does not sleep.
    SilenceWatch w;
    int64_t now = 5'000;
    uint32_t blocks = 0, delivered = 0;
    // Runs `ms` of 33 ms ticks; `play`: a block a tick, `deliver`: each one reaches the track.
    // Returns whether any tick said silent, and what the last one said.
    auto run = [&](int64_t ms, bool play, bool deliver) {
        // "any" catches a state that flickers on in the middle of a run, which the last tick alone
        // would miss.
        bool any = false, last = false;
        for (int64_t t = 0; t < ms; t += 33) {
            now += 33;
            if (play)
                ++blocks;
            if (play && deliver)
                ++delivered;
            last = w.step(blocks, delivered, now);
            any = any || last;
        }
        return std::make_pair(any, last);
    };
    EXPECT_FALSE(w.step(blocks, delivered, now)) << "nothing seen yet";
    EXPECT_EQ(run(900, true, false), std::make_pair(false, false)) << "less than a second";
    EXPECT_EQ(run(200, true, false).second, true) << "a second without a delivered block";
    // A single delivered block clears the silence on the same tick, with no second of waiting.
    EXPECT_EQ(run(33, true, true), std::make_pair(false, false)) << "one block reached the track";
    EXPECT_EQ(run(3000, true, true), std::make_pair(false, false));
    EXPECT_EQ(run(3000, false, false), std::make_pair(false, false)) << "the host stopped: nothing to say";
    // The session sets the counters back while the host plays and nothing is delivered.
    run(500, true, false);
    // The count drops from 143 to 0 in the middle of a stretch: 16 ticks or 528 ms came before it
    // and 22 ticks or 726 ms follow. The drop must not pass for a host that has stopped, so the
    // silence is still reported at the end.
    blocks = 0;
    EXPECT_EQ(run(700, true, false).second, true) << "blocks counted again after the reset";
    // The delivered count falls from 92 to 0. Treating each change as a delivery would end the
    // silence here, though no block reached the track.
    delivered = 0;
    EXPECT_TRUE(w.step(++blocks, delivered, now += 33)) << "a delivered count set back is no delivery";
    // Delivered blocks counted again after a reset end it.
    blocks = 1;
    // From 0 to 1 is a real rise, even though the number is far below the 92 counted before the
    // reset.
    delivered = 1;
    EXPECT_FALSE(w.step(blocks, delivered, now += 33));
}

// Three values follow the same input at their own pace: the bar falls on each tick, the held peak
// waits a second first, and the readout changes in steps. The time is passed in, so 33 ms ticks
// stand for the editor's timer.
TEST(EditorMeters, PeakHoldsThenFallsAndReadoutSteps) {
    MeterState m;
    int64_t now = 1'000'000;
    m.step({0.5f, 0.5f, 0.35f, 0.35f}, now);
    EXPECT_FLOAT_EQ(m.readout[0], 0.5f);
    // 20 · log10(0.5) is about -6.02, shown with one decimal.
    EXPECT_EQ(readoutText(m.readout[0]), "-6.0 dB");
    // Silence: the held peak stays for 1000 ms, the bars fall by 0.93 per tick.
    float lastReadout = m.readout[0];
    // Counts from the first reading, so the first change of the readout has to keep the interval
    // as well.
    int64_t lastReadoutChange = now;
    for (int tick = 1; now < 1'000'000 + 3000; ++tick) {
        now += 33;
        m.step({0, 0, 0, 0}, now);
        // The fall is a factor per tick and not per millisecond. After 10 ticks the bar stands at
        // 0.5 · 0.93^10, about 0.242. The tolerance covers the rounding of repeated multiplication
        // against one power.
        EXPECT_NEAR(m.display[0], 0.5f * std::pow(0.93f, static_cast<float>(tick)), 1e-5f);
        // Tick 30, at 990 ms, is the last one inside the hold. Later ticks are left to the check
        // after the loop.
        if (now - 1'000'000 <= 1000) {
            EXPECT_FLOAT_EQ(m.held[0], 0.5f) << now;
        }
        if (m.readout[0] != lastReadout) {
            // At 33 ms a tick the shortest gap that meets this is 7 ticks, or 231 ms.
            EXPECT_GE(now - lastReadoutChange, 200) << "the readout changes at most every 200 ms";
            lastReadout = m.readout[0];
            lastReadoutChange = now;
        }
    }
    // 0.5 · 0.93 · 0.93 is about 0.432, so once the hold is over the peak must have fallen further
    // than two ticks would take it.
    EXPECT_LT(m.held[0], 0.5f * 0.93f * 0.93f);
    EXPECT_LT(m.readout[0], 0.5f);
    m.reset();
    EXPECT_EQ(m.held[0], 0.0f);
}

// The scale has a bend at -24 dB, which sits at 0.3. From there to 0 dB it is straight, 0.7 / 24
// or about 0.0292 per dB, so -10 dB gives 0.3 + 14 · 0.0292 = 0.7083. Values outside the scale
// stay at its ends.
TEST(EditorMeters, PositionsReadoutAndLatency) {
    EXPECT_FLOAT_EQ(meterPosition(-70), 0.0f);
    EXPECT_FLOAT_EQ(meterPosition(-24), 0.3f);
    EXPECT_NEAR(meterPosition(-20), 0.4167f, 1e-4);
    EXPECT_NEAR(meterPosition(-10), 0.7083f, 1e-4);
    EXPECT_NEAR(meterPosition(-5), 0.8542f, 1e-4);
    EXPECT_NEAR(meterPosition(-2), 0.9417f, 1e-4);
    EXPECT_FLOAT_EQ(meterPosition(3), 1.0f);
    // 0.0001 is -80 dB, which the readout already shows as silence.
    EXPECT_EQ(readoutText(0.0001f), "-inf dB");
    EXPECT_EQ(readoutText(1.0f), "0.0 dB");
    // 512 / 48000 s is 10.67 ms, rounded to one decimal. A rate of 0 gives an empty text, since
    // there is nothing to divide by.
    EXPECT_EQ(latencyText(48000, 512), "Latency: ~10.7ms (512 frames @ 48000Hz)");
    EXPECT_EQ(latencyText(0, 512), "");
}

// Stands in for a font, so the geometry does not depend on the fonts installed: 7 px a character,
// which makes "Live output" 77 px wide.
int chipWidth(const std::string& s) {
    return static_cast<int>(s.size()) * 7;
}

// The common start of the layout tests: live mode, disconnected, output off. Tests change members
// of the returned copy and lay it out again, so what they set carries over to their later calls.
LayoutInput baseLayout(int w) {
    LayoutInput in;
    in.width = w;
    in.chipTextWidth = chipWidth;
    // A fixed height for the wrapped advice text, whatever the width. The muted card's test relies
    // on this 54.
    in.adviceHeight = [](int) { return 54; };
    return in;
}

TEST(EditorLayout, HeaderAcrossWidths) {
    for (int w : {380, 440, 620}) {
        const Layout l = computeLayout(baseLayout(w));
        EXPECT_EQ(l.at("versionLabel").w, 70) << w;
        EXPECT_EQ(l.at("statusLabel"), (Rect{28, 28, w - 42 - 70, 18})) << w;
        EXPECT_EQ(l.at("titleLabel").w, w - 98);
        EXPECT_EQ(l.tabPanel, (Rect{16, 62, w - 32, 52}));
        // The two tabs share what the panel leaves them, 6 px less than its width of w - 32. Their
        // sum is checked, so an odd width may be split unevenly.
        const int g = w - 38;
        EXPECT_EQ(l.at("recordTab").w + l.at("liveTab").w, g);
        EXPECT_EQ(l.at("supportLink").x, w - 232);
        EXPECT_EQ(l.contentHeight, l.latencyLineY + 28) << "the resize corner stays clear of the address";
    }
    EXPECT_EQ(computeLayout(baseLayout(380)).at("statusLabel").w, 268);
}

// What does not fit where the geometry puts it moves down or grows, and neighbours keep a gap.
TEST(EditorLayout, TextsThatDoNotFitTakeMoreRoom) {
    // The text sizes a row feeds in, followed by where the layout should put or how it should size
    // the labels concerned.
    struct Case {
        const char* what;
        int width;
        int latency, support, inputLink, errorHeight;
        int supportRow; // the support address's row below the rate line: 1 or 2
        int errorH;     // the error label's height
        int inputLinkH; // the owner notice's link
    };
    // At 380 px a latency line of 250 and an address of 134 already need 384, so the address moves
    // to the second row. At 620 both fit on one. The input link needs two lines for 420 px of text
    // at 380, and one for 300.
    const Case cases[] = {
        {"all fit on their lines", 620, 250, 134, 420, 34, 1, 34, 20},
        {"address beside a long latency line", 380, 250, 134, 420, 34, 2, 34, 38},
        {"no latency line", 380, 0, 134, 300, 34, 1, 34, 20},
        {"a four-line error", 380, 0, 134, 300, 56, 1, 56, 20},
        {"an error longer than six lines", 380, 0, 134, 300, 200, 1, 83, 20},
    };
    for (const Case& c : cases) {
        LayoutInput in = baseLayout(c.width);
        in.latencyTextWidth = c.latency;
        in.supportTextWidth = c.support;
        in.inputLinkTextWidth = c.inputLink;
        in.errorVisible = true;
        // The layout asks for the error's height at the width it will really wrap to, and the
        // check inside pins that width: 348 px at 380. The answer of 200 in the last row comes
        // back as 83, so the label's height is capped.
        in.errorHeight = [&](int wrap) {
            EXPECT_EQ(wrap, c.width - 32) << c.what;
            return c.errorHeight;
        };
        Layout l = computeLayout(in);
        // A row is 20 px, so the address sits 20 or 40 px below the rate line.
        EXPECT_EQ(l.at("supportLink").y, l.rateLineY + 20 * c.supportRow) << c.what;
        // The content ends 8 px under the address on either row. An address that moves down makes
        // the editor taller and is not cut off.
        EXPECT_EQ(l.contentHeight, l.at("supportLink").bottom() + 8) << c.what;
        EXPECT_EQ(l.at("errorLabel").h, c.errorH) << c.what;
        // The owner notice is laid out in a second pass, because it takes the place of the normal
        // panel in which the first pass placed the error.
        in.otherOwner = true;
        l = computeLayout(in);
        EXPECT_EQ(l.at("inputDeviceLink").h, c.inputLinkH) << c.what;
    }
    // The folder's size never runs into its link.
    LayoutInput in = baseLayout(440);
    in.mode = 0;
    const Layout rec = computeLayout(in);
    // The size label ends 8 px before the link starts, which ties its width to the link's
    // position.
    EXPECT_EQ(rec.at("folderSizeLabel").x + rec.at("folderSizeLabel").w + 8, rec.at("folderMenuLink").x);
}

// Chips are laid from the right edge towards the status text, and one that would run into that
// text starts a row below.
TEST(EditorLayout, ChipsForToolMasksWrapBelowTheStatus) {
    LayoutInput in = baseLayout(440);
    in.connected = true;
    in.liveOutput = true;
    in.toolsMask = 6;
    // The status text ends at 28 + 60 = 88. The three chip texts measure 91 + 77 + 217 = 385 px
    // before padding, so even without gaps they would reach 473, past the right limit of 426.
    in.statusTextWidth = 60;
    Layout l = computeLayout(in);
    ASSERT_EQ(l.chips.size(), 3u);
    EXPECT_EQ(l.chips[0].text, "Feedback safe");
    EXPECT_EQ(l.chips[0].bounds.x + l.chips[0].bounds.w, 440 - 14);
    EXPECT_EQ(l.chips[1].text, "Live output");
    EXPECT_TRUE(l.chips[1].bright);
    EXPECT_EQ(l.chips[2].text, "Audio Hijack, Loopback excluded");
    // The third chip does not fit beside the status text: a second row 24 px lower.
    EXPECT_EQ(l.chips[2].bounds.y, 52);
    // The second row pushes the tabs down: it starts at 52, is 20 high and leaves a gap of 8, so
    // they begin at 80 and not at 62.
    EXPECT_EQ(l.tabPanel.y, 52 + 20 + 8);

    // Two chips of 91 and 182 px of text have room beside the status again, so both stay on the
    // first row.
    in.toolsMask = 64;
    in.liveOutput = false;
    l = computeLayout(in);
    ASSERT_EQ(l.chips.size(), 2u);
    EXPECT_EQ(l.chips[1].text, "Rogue Amoeba tool excluded");
    EXPECT_EQ(l.chips[1].bounds.y, 28);
}

TEST(EditorLayout, MutedCardOutputRowAndRecordMode) {
    LayoutInput in = baseLayout(440);
    const Layout muted = computeLayout(in);
    // The height that baseLayout() gives the advice text. The card grows with it: 54 + 162 = 216.
    const int b = 54;
    EXPECT_EQ(muted.mutedCard.h, b + 162);
    EXPECT_EQ(muted.at("sendAudioButton"), (Rect{440 / 2 - 120, muted.mutedCard.y + b + 38 + 34, 240, 28}));
    // Sending audio removes the whole muted card, and the content gets shorter for it. An empty
    // rectangle is how the layout says that something is not there.
    in.outputOn = true;
    const Layout on = computeLayout(in);
    EXPECT_TRUE(on.mutedCard.empty());
    EXPECT_EQ(on.at("muteButton").w, 100);
    EXPECT_EQ(on.at("outputLabel").w, 166);
    EXPECT_LT(on.contentHeight, muted.contentHeight);

    // The output flag from above stays on. It has no place in record mode, where the record panel
    // is laid out from its own values.
    in.mode = 0;
    in.connected = true;
    const Layout rec = computeLayout(in);
    EXPECT_EQ(rec.at("recordButton"), (Rect{16, rec.at("recordButton").y, 132, 40}));
    EXPECT_EQ(rec.waveform.h, 108);
    EXPECT_EQ(rec.at("folderMenuLink").w, 150);
    EXPECT_GT(rec.at("folderMenuLink").y, rec.waveform.bottom());
    in.advanced = true;
    const Layout adv = computeLayout(in);
    // Six rows of 52 px and 4 px more make 316. A separator stands between two rows, which gives
    // five.
    EXPECT_EQ(adv.settingsCard.h, 6 * 52 + 4);
    EXPECT_EQ(adv.separators.size(), 5u);
}

// The same input gathers flags from step to step, so the last layouts also show which one wins
// when several apply.
TEST(EditorLayout, OwnerNoticeStartDaemonChooserAndHeightFit) {
    LayoutInput in = baseLayout(440);
    in.otherOwner = true;
    const Layout o = computeLayout(in);
    EXPECT_EQ(o.at("useCaptureHereButton").x, (440 - 180) / 2);
    // While another instance owns the capture there are no settings to unfold here, so the button
    // gets no room.
    EXPECT_TRUE(o.at("moreSettingsButton").empty());
    EXPECT_EQ(o.at("startDaemonButton").w, 160);
    in.connected = true;
    // Starting the daemon makes sense while it is away, so connecting removes the button even
    // under the owner notice.
    EXPECT_TRUE(computeLayout(in).at("startDaemonButton").empty());
    // The owner notice is still set here, and the chooser wins: its 424 px from the tabs' top are
    // the whole content.
    in.chooserShown = true;
    const Layout c = computeLayout(in);
    EXPECT_EQ(c.contentHeight, c.tabPanel.y + 424);
    EXPECT_EQ(c.at("modeChooser").h, 424);
    // The window's height is held between 300 and 880. In between it is a little taller than the
    // content: 458 gives 468.
    EXPECT_EQ(fittedHeight(100), 300);
    EXPECT_EQ(fittedHeight(2000), 880);
    EXPECT_EQ(fittedHeight(458), 468);
}

// Each state is checked for what it has to show, and the first and the last are also checked the
// other way round, so a child that turns up where it does not belong fails too.
TEST(EditorVisibility, EveryChildOverTheStates) {
    // (mode, output, advanced, owner elsewhere, selected take) → the shown members.
    VisibilityInput routeMuted{1, false, false, false};
    auto v = visibility(routeMuted);
    for (const char* n :
         {"mutedTitleLabel", "mutedAdviceLabel", "showMeHowLink", "sendAudioButton", "alwaysOutputToggle",
          "useRecordLink", "guideLink", "gainSlider", "gainLabel", "moreSettingsButton"})
        EXPECT_TRUE(v[n]) << n;
    for (const auto& [name, shown] : v) {
        // Looks the name up in the expected ones joined by spaces. A child newly shown in this
        // state must be added here as well as to the loop above.
        const bool expected = std::string("mutedTitleLabel mutedAdviceLabel showMeHowLink sendAudioButton "
                                          "alwaysOutputToggle useRecordLink guideLink gainSlider gainLabel "
                                          "moreSettingsButton")
                                  .find(name) != std::string::npos;
        EXPECT_EQ(shown, expected) << name;
    }
    // With output on, the controls of the muted card give way to the output row, and the advanced
    // flag adds the live switches. The native rate belongs to record mode and stays hidden.
    v = visibility({1, true, true, false});
    for (const char* n :
         {"outputLabel", "muteButton", "liveTipLabel", "startOutputOnToggle", "dcFilterToggle", "monoToggle"})
        EXPECT_TRUE(v[n]) << n;
    EXPECT_FALSE(v["sendAudioButton"]);
    EXPECT_FALSE(v["nativeRateToggle"]);
    // Record mode with a selected take and a note, and no delete pending. The gain control is
    // hidden while the settings are folded.
    v = visibility({0, false, false, false, true, true, false, true});
    for (const char* n :
         {"recordButton", "elapsedLabel", "recordStatusLabel", "waveDragArea", "takeInfoChips",
          "folderMenuLink", "folderSizeLabel", "dragOutChip", "sessionLabel", "takeList", "listNoteLabel"})
        EXPECT_TRUE(v[n]) << n;
    EXPECT_FALSE(v["gainSlider"]);
    EXPECT_FALSE(v["guideLink"]);
    // Now a delete is pending while the note is still wanted, and the two share one place. The
    // open settings also bring the gain control into record mode.
    v = visibility({0, false, true, false, false, false, true, true});
    EXPECT_TRUE(v["undoButton"]);
    EXPECT_FALSE(v["listNoteLabel"]) << "the undo row replaces the note";
    EXPECT_TRUE(v["nativeRateToggle"]);
    EXPECT_TRUE(v["gainSlider"]);
    // Each flag is on, yet the ownership notice leaves just its own three children. Ownership
    // therefore has to be decided ahead of the mode and the settings.
    v = visibility({0, true, true, true, true, true, true, true});
    for (const auto& [name, shown] : v) {
        const bool owner =
            name == "ownerNoticeLabel" || name == "useCaptureHereButton" || name == "inputDeviceLink";
        EXPECT_EQ(shown, owner) << name;
    }
}

// Names are found inside the host's own description, with maker and version around them. A host
// can be recognised and still have no guide, and two hosts can share one. A tool that merely loads
// plug-ins is treated like an unknown host.
TEST(EditorGuidance, HostNamesSlugsAndAdvice) {
    struct Case {
        const char* host;
        const char* name;
        const char* slug;
    };
    const Case cases[] = {
        {"Ableton Live 12", "Ableton", "record-system-audio-in-ableton-live"},
        {"Steinberg Cubase 13", "Cubase", "record-system-audio-in-cubase"},
        {"Nuendo", "Nuendo", "record-system-audio-in-cubase"},
        {"pluginval", "your DAW", ""},
        {"Avid Pro Tools", "Pro Tools", "record-system-audio-in-pro-tools"},
        {"Tracktion Waveform", "Waveform", ""},
        {"REAPER", "REAPER", "record-system-audio-in-reaper"},
        {"", "your DAW", ""},
        {"Some Unknown Host", "your DAW", ""},
        {"Bitwig Studio", "Bitwig", "record-system-audio-in-bitwig"},
        // A DAW of this desktop is recognised and has its guide.
        {"Ardour 8.4", "Ardour", "record-system-audio-in-ardour"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dawDisplayName(c.host), c.name) << c.host;
        EXPECT_EQ(guideSlugForDaw(c.host), c.slug) << c.host;
    }
    // An empty slug leads to the list of guides, so a host without its own page still gets a
    // working link.
    EXPECT_EQ(guideUrlFor(""), "https://kestrelux.app/guides/");
    const RoutingAdvice ab = routingAdvice("Ableton Live 12", "", "x");
    EXPECT_EQ(ab.showMeHow, "Show me how");
    EXPECT_EQ(ab.liveSub, "Needs Ableton routing");
    // The host description names no edition. The path of its program does, and it turns the advice
    // from routing towards the Record tab.
    const RoutingAdvice el = routingAdvice("Steinberg Cubase 13", "/opt/Cubase Elements 13/cubase", "x");
    EXPECT_EQ(el.liveSub, "Not in Cubase Elements");
    EXPECT_NE(el.advice.find("use the Record tab"), std::string::npos);
    // With an unknown host the texts fall back to "your DAW" and the link names the guide. The
    // escapes are the UTF-8 bytes of a warning sign and of an arrow.
    const RoutingAdvice none = routingAdvice("pluginval", "", "");
    EXPECT_EQ(none.mutedTitle, "\xe2\x9a\xa0 Nothing reaches your DAW track yet");
    EXPECT_EQ(none.showMeHow, "How to record this in your DAW \xe2\x86\x97");
}

// The picker's answers change a selection in place. Input alone and input mixed in are separate
// flags, and no row ends with both set. The chosen device outlives being switched off, so turning
// it on again finds it.
TEST(EditorSourceChoice, AnswersEditTheSelection) {
    // A device is stored but neither flag is set: system audio alone, with the input remembered.
    identity::SourceSelection base;
    base.inputId = "mic";
    base.inputName = "Mic";
    struct Case {
        const char* what;
        identity::SourceSelection before;
        std::function<void(identity::SourceSelection&)> answer;
        bool inputOnly, inputMix;
        const char* id;
    };
    // Two more starting points made from the base: the input on its own, and the input mixed into
    // system audio.
    identity::SourceSelection inputOnly = base;
    inputOnly.inputOnly = true;
    identity::SourceSelection mixed = base;
    mixed.inputMix = true;
    // The rows follow one rule: something is still captured after each answer. Turning system
    // audio off with no input on would leave nothing, so it is ignored; with the input mixed in,
    // the input remains alone.
    const Case cases[] = {
        {"input on in system mode mixes it", base, [](auto& s) { applySelectInput(s, true, "usb", "USB"); },
         false, true, "usb"},
        {"input on while input-only stays alone", inputOnly,
         [](auto& s) { applySelectInput(s, true, "usb", "USB"); }, true, false, "usb"},
        {"input off keeps the device", mixed, [](auto& s) { applySelectInput(s, false, "", ""); }, false,
         false, "mic"},
        {"system off without input changes nothing", base, [](auto& s) { applySystemAudio(s, false); }, false,
         false, "mic"},
        {"system off with input mixed: input alone", mixed, [](auto& s) { applySystemAudio(s, false); }, true,
         false, "mic"},
        {"system on again mixes the input", inputOnly, [](auto& s) { applySystemAudio(s, true); }, false,
         true, "mic"},
    };
    for (const Case& c : cases) {
        // A copy, so that each row starts from the state it names.
        identity::SourceSelection s = c.before;
        c.answer(s);
        EXPECT_EQ(s.inputOnly, c.inputOnly) << c.what;
        EXPECT_EQ(s.inputMix, c.inputMix) << c.what;
        EXPECT_EQ(s.inputId, c.id) << c.what;
    }
    identity::SourceSelection apps = base;
    applyChosenApps(apps, true, {{"firefox", "Firefox"}});
    EXPECT_TRUE(apps.chooseApps);
    // Going back to all apps also empties the list, so an old choice does not return unseen later.
    applyChosenApps(apps, false, {});
    EXPECT_FALSE(apps.chooseApps);
    EXPECT_TRUE(apps.apps.empty());
}

TEST(EditorUpdateNotice, OffersDismissalsRestartAndBadFiles) {
    kxtest::TempDir dir;
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the next read. Binary mode keeps the \r\n as written.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return dir.path() / name;
    };
    // Reads both files again on each call, so each check below sees what was written last.
    auto offer = [&] {
        return offeredVersion(readFirstLine(dir.path() / "available-update"),
                              readFirstLine(dir.path() / "update-dismissed"));
    };
    EXPECT_EQ(offer(), "") << "no files";
    // The line ending is stripped before comparing. Otherwise "1.4.0\r" would differ from the
    // dismissed "1.4.0" and the notice would come back.
    write("available-update", "1.4.0\r\n");
    write("update-dismissed", "1.4.0");
    EXPECT_EQ(offer(), "");
    // The dismissal holds for 1.4.0 and not for later versions. The leading space is stripped too.
    write("available-update", " 1.4.1\n");
    EXPECT_EQ(offer(), "1.4.1");
    EXPECT_EQ(updateNotice("", "1.4.1"), (NoticeView{true, "Kestrelux 1.4.1 is available", "Update", true}));
    const std::string restart = restartNoticeText(1, {1, 4, 1});
    EXPECT_EQ(restart, "Kestrelux 1.4.1 is installed. Restart the computer to load it.");
    // A pending restart wins over an available update and carries no button, as there is nothing
    // to fetch.
    EXPECT_EQ(updateNotice(restart, "1.4.1"), (NoticeView{true, restart, "", false}));
    EXPECT_FALSE(updateNotice("", "").visible);
    // Oversized or odd text from the web is never shown.
    write("available-update", std::string(100000, '9'));
    EXPECT_LE(readFirstLine(dir.path() / "available-update").size(), 256u);
    EXPECT_EQ(offer(), "");
    // An escape character starts a terminal colour code here. The text is refused whole and not
    // cut down to the part that looks like a version.
    write("available-update", "1.4.2\x1b[31m");
    EXPECT_EQ(offer(), "");
}

// The first argument is the second at which writing stopped, and a negative value means that it
// did not. Zero is therefore a real cut. The text drops the fraction: 72.4 s reads 1:12.
TEST(EditorTakes, TakesThatAreNotWholeAreMarkedAndSayWhy) {
    const TakeMark whole = takeMark(-1.0, false);
    EXPECT_EQ(whole.mark, "");
    EXPECT_EQ(whole.tip, "");
    EXPECT_EQ(whole.status, "");
    const TakeMark cut = takeMark(72.4, false);
    EXPECT_EQ(cut.mark, "Cut short");
    EXPECT_EQ(cut.status, "Take cut short at 1:12: writing to the disk failed");
    EXPECT_NE(cut.tip.find("Cut short at 1:12"), std::string::npos) << cut.tip;
    EXPECT_EQ(takeMark(0.0, false).mark, "Cut short") << "nothing written at all is cut short at 0:00";
    // Not cut, but left over from a recording that the DAW did not finish. The tip and the status
    // say so in their own words.
    const TakeMark recovered = takeMark(-1.0, true);
    EXPECT_EQ(recovered.mark, "Recovered");
    EXPECT_NE(recovered.tip.find("the DAW ended while this take was recording"), std::string::npos);
    EXPECT_EQ(recovered.status.rfind("Recovered after the DAW ended during this take", 0), 0u);
}

TEST(EditorFiles, FlagAndModeFilesNeverThrow) {
    kxtest::TempDir dir;
    const auto folder = dir.path() / "data";
    // The folder does not exist yet and is created along with the file, so the first setting on a
    // fresh system is stored.
    EXPECT_TRUE(setFlagFile(folder, ".vst-show-key", true));
    EXPECT_TRUE(std::filesystem::exists(folder / ".vst-show-key"));
    EXPECT_TRUE(setFlagFile(folder, ".vst-show-key", false));
    EXPECT_FALSE(std::filesystem::exists(folder / ".vst-show-key"));
    EXPECT_TRUE(setFlagFile(folder, ".vst-show-key", false)) << "a missing file is no error";
    EXPECT_TRUE(writeTextFile(folder, ".vst-capture-mode", "route"));
    EXPECT_EQ(readFirstLine(folder / ".vst-capture-mode"), "route");
    // A folder that is a file: errors come back as false.
    std::ofstream(dir.path() / "blocked") << "x";
    // The folder's name belongs to a regular file, so nothing can be created below it. The result
    // says so, and no exception reaches the editor.
    EXPECT_FALSE(setFlagFile(dir.path() / "blocked", ".vst-auto-output", true));
    EXPECT_EQ(minutesSeconds(65.4), "1:05");
    EXPECT_EQ(minutesSeconds(0), "0:00");
}

// Another program (or a mistake) may leave anything at the name of a file the editor reads or
// writes. Reading never waits and takes only a small regular file; writing replaces whatever stands
// there in one step, so the value is stored, except over a folder that holds something.
TEST(EditorFiles, WhatStandsAtAFilesNameNeverHoldsTheEditorUp) {
    for (const auto& row : kxtest::kPlantedRows) {
        SCOPED_TRACE(row.what);
        kxtest::TempDir dir;
        const auto folder = dir.path();
        for (const std::string name : {"available-update", ".vst-capture-mode", ".vst-show-key"}) {
            SCOPED_TRACE(name);
            // The same obstacle stands at three names, one for each way of using them below: an
            // update file that is read with a reason, a mode file read without one, and a flag
            // file.
            kxtest::plant(folder / name, row.kind, "1.4.0\n");
        }
        // Starts once the FIFOs are in place and before the first read. The steps name the stage
        // at which a call was held up.
        kxtest::FifoWatch watch(folder);
        watch.step("read");
        std::string why;
        EXPECT_EQ(readFirstLine(folder / "available-update", 256, &why), "");
        // The caller gets an empty line and, if it asked, a reason naming the file, which sets a
        // refused file apart from an empty one.
        EXPECT_NE(why.find("available-update"), std::string::npos) << "says what was refused: " << why;
        EXPECT_EQ(readFirstLine(folder / ".vst-capture-mode"), "");
        watch.step("write");
        // A folder with something in it is the one kind that cannot be replaced. The writes then
        // report false, and reading still gives nothing.
        const bool stored = row.kind != kxtest::Planted::Folder;
        EXPECT_EQ(writeTextFile(folder, "available-update", "1.4.1"), stored);
        EXPECT_EQ(writeTextFile(folder, ".vst-capture-mode", "route"), stored);
        EXPECT_EQ(setFlagFile(folder, ".vst-show-key", true), stored);
        watch.step("read back");
        EXPECT_EQ(readFirstLine(folder / "available-update"), stored ? "1.4.1" : "");
        EXPECT_EQ(readFirstLine(folder / ".vst-capture-mode"), stored ? "route" : "");
        if (stored) {
            for (const char* name : {"available-update", ".vst-capture-mode", ".vst-show-key"})
                EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / name)))
                    << name << ": replaced in one step, not written through";
        }
        EXPECT_EQ(watch.heldUp(), std::vector<std::string>{}) << "held up on a FIFO";
    }
    // A link to a file of the same folder is the file itself.
    kxtest::TempDir dir;
    kxtest::writeFile(dir.path() / "real", "1.5.0\n");
    // The target is relative and so is resolved from the link's own folder. The size and type that
    // count are those of the file it leads to.
    std::filesystem::create_symlink("real", dir.path() / "available-update");
    // Starts out filled, so the check below shows that a successful read clears it and does not
    // merely leave it alone.
    std::string why = "?";
    EXPECT_EQ(readFirstLine(dir.path() / "available-update", 256, &why), "1.5.0");
    EXPECT_EQ(why, "");
    EXPECT_EQ(readFirstLine(dir.path() / "update-dismissed", 256, &why), "");
    EXPECT_EQ(why, "") << "nothing there is nothing to say";
}

} // namespace

// Follows the panel from no take to a pending delete. Most positions are given from the bottom of
// the part above, so a failure points at the step that moved.
TEST(EditorLayout, RecordModeTakesPanelStacksChipsWaveformChipListAndUndoRow) {
    LayoutInput in;
    in.width = 440;
    in.mode = 0;
    in.connected = true;
    const Layout empty = computeLayout(in);
    // The chips' row is there before the first take, so that starting it moves nothing.
    EXPECT_EQ(empty.at("takeInfoChips"), (Rect{18, empty.at("recordButton").y - 4 + 48 + 8, 404, 26}));
    EXPECT_EQ(empty.waveform.y, empty.at("takeInfoChips").bottom() + 8);
    EXPECT_TRUE(empty.at("takeList").empty());

    in.selectedTake = true;
    in.listRows = 1;
    const Layout one = computeLayout(in);
    const Rect chips = one.at("takeInfoChips");
    // The same rectangle as without a take, so neither the chips nor the waveform below them jump
    // when a take arrives.
    EXPECT_EQ(chips, empty.at("takeInfoChips"));
    EXPECT_EQ(one.waveform.y, chips.bottom() + 8);
    EXPECT_EQ(one.at("dragOutChip"), (Rect{16, one.waveform.bottom() + 9, 408, 32}));
    // 334 + 90 = 424, which is 16 px from the right edge. The session label fills the row from 16
    // up to this link, hence 318.
    EXPECT_EQ(one.at("clearListLink"), (Rect{334, one.at("dragOutChip").bottom() + 12, 90, 20}));
    EXPECT_EQ(one.at("sessionLabel").w, 318);
    // One row makes the list 36 px high.
    EXPECT_EQ(one.at("takeList"), (Rect{16, one.at("clearListLink").bottom() + 4, 408, 36}));
    EXPECT_EQ(one.at("folderMenuLink").y, one.at("takeList").bottom() + 8);

    in.listRows = 9;
    in.listNote = true;
    const Layout note = computeLayout(in);
    // Nine rows get 138 px, far less than nine times the height of one, so the list stops growing
    // and the parts below it stay within reach.
    EXPECT_EQ(note.at("takeList").h, 138);
    EXPECT_EQ(note.at("listNoteLabel"), (Rect{16, note.at("takeList").bottom() + 4, 408, 19}));
    // A pending delete shows its undo row in place of the note.
    in.undoPending = true;
    const Layout undo = computeLayout(in);
    EXPECT_TRUE(undo.at("listNoteLabel").empty());
    // Label and button share the row without a gap: the label runs from 16 to 352 and the button
    // from 352 to 424.
    EXPECT_EQ(undo.at("undoButton"), (Rect{352, undo.at("takeList").bottom() + 6, 72, 26}));
    EXPECT_EQ(undo.at("deletedLabel"), (Rect{16, undo.at("takeList").bottom() + 6, 336, 26}));
    // The undo row takes 6 + 26 = 32 px under the list where the note took 4 + 19 = 23, so the
    // content grows by 9.
    EXPECT_EQ(undo.contentHeight, note.contentHeight + 9);
}
