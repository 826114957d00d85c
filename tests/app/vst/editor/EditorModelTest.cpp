// The editor's rules without a screen: status words, rate and error lines, meters on a manual
// clock, latency, layout geometry, visibility, DAW names, picker answers and the update notice.
#include "app/vst/editor/EditorModel.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestrelux;
using namespace kestrelux::plugin::editor;

namespace {

// Checks the rules behind the plug-in editor as plain functions: an input struct goes in, and
// texts, colours, rectangles or visibility flags come out. Nothing is drawn; the meters take the
// time as an argument, and the layout gets its text sizes from numbers and callbacks that the
// tests supply, so results do not hang on fonts or timers. Most tests walk a table of cases, while
// the layout tests change one input step by step and compare the resulting rectangles with each
// other. Only the update notice and flag file tests touch the disk, each in its own temporary
// folder.
TEST(EditorStatus, WordsColoursAndLines) {
    struct Case {
        StatusInput in;
        const char* word;
        uint32_t dot;
        uint32_t text;
        const char* line;
    };
    // The initialisers are positional: four flags, the host's name, two rates and the channel
    // count. The second rate is shown when it is set (0 and 44100 give 44.1 kHz), otherwise the
    // first one. Zero rates and channels leave their part out. The last row has rates and channels
    // but shows neither, because the daemon is offline.
    const Case cases[] = {
        {{true, true, true, false, "REAPER", 48000, 48000, 2}, "Capturing", kDotGreen, 0xff9a9a9e,
         "Capturing \xc2\xb7 48 kHz \xc2\xb7 2 ch"},
        {{false, true, true, false, "REAPER", 0, 44100, 2}, "Connected", kDotGrey, 0xff9a9a9e,
         "Connected \xc2\xb7 44.1 kHz \xc2\xb7 2 ch"},
        // Connected, nothing captured yet: the daemon's rate is known, its channels are not.
        {{false, true, true, false, "REAPER", 48000, 0, 0}, "Connected", kDotGrey, 0xff9a9a9e,
         "Connected \xc2\xb7 48 kHz"},
        {{false, true, false, false, "REAPER", 0, 0, 0}, "Waiting for REAPER's audio", kDotGrey, 0xff9a9a9e,
         "Waiting for REAPER's audio \xc2\xb7 restart REAPER if this stays"},
        {{false, false, false, true, "your DAW", 0, 0, 0}, "Blocked by host", kDotRed, 0xffe0e0e0,
         "This host sandboxes plug-ins \xc2\xb7 use the Kestrelux app to record"},
        {{false, false, false, false, "your DAW", 48000, 48000, 2}, "Daemon offline", kDotRed, 0xffe0e0e0,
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

TEST(EditorStatus, RateLines) {
    struct Case {
        bool connected;
        uint32_t daemonRate, rate;
        double host;
        int mode;
        bool native;
        RateLine expect;
    };
    // The line follows the path from daemon rate to capture rate to host rate, and equal
    // neighbours merge: 48, 48, 44.1 prints two rates, while 44.1, 48, 96 prints three. The flag
    // in the result is true exactly where a conversion is named. Mode 1 adds "kept in sync" when
    // nothing is converted. Without a connection, or with a host rate of 0, the line is empty.
    const Case cases[] = {
        {true, 48000, 48000, 44100, 1, false, {"Sample rate: converting 48 \xe2\x86\x92 44.1 kHz", true}},
        {true, 48000, 48000, 48000, 1, false, {"Sample rate: 48 kHz, no conversion, kept in sync", false}},
        {true, 48000, 48000, 48000, 0, false, {"Sample rate: 48 kHz, no conversion", false}},
        // Native rate in record mode: takes are recorded at the capture rate.
        {true, 48000, 48000, 44100, 0, true, {"Sample rate: 48 kHz, no conversion", false}},
        {true, 48000, 48000, 44100, 1, true, {"Sample rate: converting 48 \xe2\x86\x92 44.1 kHz", true}},
        {true, 44100, 48000, 96000, 1, false,
         {"Sample rate: converting 44.1 \xe2\x86\x92 48 \xe2\x86\x92 96 kHz", true}},
        {false, 48000, 48000, 48000, 1, false, {}},
        {true, 48000, 48000, 0, 1, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rateLine(c.connected, c.daemonRate, c.rate, c.host, c.mode, c.native), c.expect) << c.expect.text;
}

TEST(EditorStatus, ErrorLine) {
    // For code 8 the message passed in wins; when it is empty, a fixed sentence takes its place.
    // Code 12 has no words of its own here and shows its number.
    EXPECT_EQ(errorLine(8, "Zoom can't be recorded", false, false, 1).text, "Zoom can't be recorded");
    EXPECT_EQ(errorLine(8, "", false, false, 1).text, "That capture source can't be recorded");
    EXPECT_EQ(errorLine(12, "", false, false, 1).text, "Error (code 12)");
    EXPECT_EQ(errorLine(1, "", false, false, 1).text, "Permission denied");
    // A real error stays visible while the picker is open, unlike the render note below, which
    // gives way to it.
    EXPECT_TRUE(errorLine(12, "", true, false, 0).visible);
    // Code 0 means there is no error, so what shows here is only the note about an offline render,
    // in its own grey.
    const ErrorLine render = errorLine(0, "", false, true, 1);
    EXPECT_TRUE(render.visible);
    EXPECT_EQ(render.colour, 0xff888888u);
    EXPECT_FALSE(errorLine(0, "", true, true, 1).visible) << "the render note hides behind the picker";
    EXPECT_FALSE(errorLine(0, "", false, true, 0).visible) << "record mode records offline renders";
    EXPECT_FALSE(errorLine(0, "", false, false, 1).visible);
}

TEST(EditorMeters, PeakHoldsThenFallsAndReadoutSteps) {
    MeterState m;
    int64_t now = 1'000'000;
    // A level of 0.5 is 20 * log10(0.5) = -6.02 dB, hence the text "-6.0 dB". The first step takes
    // the level at once, without a ramp.
    m.step({0.5f, 0.5f, 0.35f, 0.35f}, now);
    EXPECT_FLOAT_EQ(m.readout[0], 0.5f);
    EXPECT_EQ(readoutText(m.readout[0]), "-6.0 dB");
    // Silence: the held peak stays for 1000 ms, the bars fall by 0.93 per tick.
    float lastReadout = m.readout[0];
    int64_t lastReadoutChange = now;
    // `tick` starts at 1 because it serves as the exponent of the decay below. At 33 ms a tick the
    // loop runs 91 times and ends at 3003 ms, well past the hold time.
    for (int tick = 1; now < 1'000'000 + 3000; ++tick) {
        now += 33;
        m.step({0, 0, 0, 0}, now);
        // The fall is counted per call, not per elapsed millisecond: after 10 ticks the bar is at
        // 0.5 * 0.93^10, about 0.242. The tolerance covers the rounding that repeated
        // multiplication gathers compared with a single pow().
        EXPECT_NEAR(m.display[0], 0.5f * std::pow(0.93f, static_cast<float>(tick)), 1e-5f);
        // The last tick inside the hold time is the 30th, at 990 ms; the 31st, at 1023 ms, is not
        // checked for a held peak.
        if (now - 1'000'000 <= 1000) {
            EXPECT_FLOAT_EQ(m.held[0], 0.5f) << now;
        }
        if (m.readout[0] != lastReadout) {
            // With ticks of 33 ms, the sixth comes at 198 ms and is too early, so a change can
            // come at the seventh, at 231 ms, or later.
            EXPECT_GE(now - lastReadoutChange, 200) << "the readout changes at most every 200 ms";
            lastReadout = m.readout[0];
            lastReadoutChange = now;
        }
    }
    // By now the peak must have dropped by more than two steps of 0.93, that is below about 0.432.
    EXPECT_LT(m.held[0], 0.5f * 0.93f * 0.93f);
    EXPECT_LT(m.readout[0], 0.5f);
    m.reset();
    EXPECT_EQ(m.held[0], 0.0f);
}

TEST(EditorMeters, PositionsReadoutAndLatency) {
    // From -24 dB to 0 dB the scale is linear over the upper 70 percent: position = 0.3 + (dB +
    // 24) * 0.7 / 24. For -20 dB this gives 0.3 + 4 * 0.02917 = 0.4167. Values outside the scale
    // are clamped, so -70 gives 0 and +3 gives 1.
    EXPECT_FLOAT_EQ(meterPosition(-70), 0.0f);
    EXPECT_FLOAT_EQ(meterPosition(-24), 0.3f);
    EXPECT_NEAR(meterPosition(-20), 0.4167f, 1e-4);
    EXPECT_NEAR(meterPosition(-10), 0.7083f, 1e-4);
    EXPECT_NEAR(meterPosition(-5), 0.8542f, 1e-4);
    EXPECT_NEAR(meterPosition(-2), 0.9417f, 1e-4);
    EXPECT_FLOAT_EQ(meterPosition(3), 1.0f);
    // 0.0001 is -80 dB, and the readout shows that as silence instead of a number.
    EXPECT_EQ(readoutText(0.0001f), "-inf dB");
    EXPECT_EQ(readoutText(1.0f), "0.0 dB");
    // 512 / 48000 s is 10.67 ms, rounded to one decimal. A rate of 0 gives an empty text, so
    // nothing is divided by zero.
    EXPECT_EQ(latencyText(48000, 512), "Latency: ~10.7ms (512 frames @ 48000Hz)");
    EXPECT_EQ(latencyText(0, 512), "");
}

// Stands in for a font: 7 px for each byte, so that the tests can work out by hand which chips
// fit.
int chipWidth(const std::string& s) { return static_cast<int>(s.size()) * 7; }

// Fields not set here keep their defaults, which describe the live tab with its output off and no
// connection. The fixed advice height of 54 returns as `b` in the muted card test.
LayoutInput baseLayout(int w) {
    LayoutInput in;
    in.width = w;
    in.chipTextWidth = chipWidth;
    in.adviceHeight = [](int) { return 54; };
    return in;
}

TEST(EditorLayout, HeaderAcrossWidths) {
    for (int w : {380, 440, 620}) {
        const Layout l = computeLayout(baseLayout(w));
        EXPECT_EQ(l.at("versionLabel").w, 70) << w;
        // The status text gets what the version label leaves over: at 380 px that is 380 - 42 - 70
        // = 268, the value checked once more after the loop.
        EXPECT_EQ(l.at("statusLabel"), (Rect{28, 28, w - 42 - 70, 18})) << w;
        EXPECT_EQ(l.at("titleLabel").w, w - 98);
        EXPECT_EQ(l.tabPanel, (Rect{16, 62, w - 32, 52}));
        // The two tabs together must fill the panel's width less 6 px, for example 342 of 348 at a
        // width of 380. The test fixes their sum and leaves the split open.
        const int g = w - 38;
        EXPECT_EQ(l.at("recordTab").w + l.at("liveTab").w, g);
        EXPECT_EQ(l.at("supportLink").x, w - 232);
        EXPECT_EQ(l.contentHeight, l.latencyLineY + 28) << "the resize corner stays clear of the address";
    }
    EXPECT_EQ(computeLayout(baseLayout(380)).at("statusLabel").w, 268);
}

// What does not fit where the geometry puts it moves down or grows, and neighbours keep a gap.
TEST(EditorLayout, TextsThatDoNotFitTakeMoreRoom) {
    struct Case {
        const char* what;
        int width;
        int latency, support, inputLink, errorHeight;
        int supportRow;  // the support address's row below the rate line: 1 or 2
        int errorH;      // the error label's height
        int inputLinkH;  // the owner notice's link
    };
    // In the second row the latency line and the address need 250 + 134 = 384 px, more than the
    // whole 380, so the address drops to a second row; at 620 both fit side by side. The link's
    // 420 px also exceed 380, and its height grows from 20 to 38. Error heights of 34 and 56 are
    // taken as asked, while 200 is cut to 83.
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
        // The layout asks for the height at a given wrap width, which must be the window less 16
        // px on each side, or 348 at 380. A label measured at another width than it is drawn at
        // would get the wrong height.
        in.errorHeight = [&](int wrap) {
            EXPECT_EQ(wrap, c.width - 32) << c.what;
            return c.errorHeight;
        };
        Layout l = computeLayout(in);
        EXPECT_EQ(l.at("supportLink").y, l.rateLineY + 20 * c.supportRow) << c.what;
        EXPECT_EQ(l.contentHeight, l.at("supportLink").bottom() + 8) << c.what;
        EXPECT_EQ(l.at("errorLabel").h, c.errorH) << c.what;
        // The link's height is checked with the owner notice showing, so a second layout is
        // needed.
        in.otherOwner = true;
        l = computeLayout(in);
        EXPECT_EQ(l.at("inputDeviceLink").h, c.inputLinkH) << c.what;
    }
    // The folder's size never runs into its link.
    LayoutInput in = baseLayout(440);
    in.mode = 0;
    const Layout rec = computeLayout(in);
    // The size label ends exactly 8 px before the link, however wide the link is.
    EXPECT_EQ(rec.at("folderSizeLabel").x + rec.at("folderSizeLabel").w + 8, rec.at("folderMenuLink").x);
}

TEST(EditorLayout, ChipsForToolMasksWrapBelowTheStatus) {
    LayoutInput in = baseLayout(440);
    in.connected = true;
    in.liveOutput = true;
    // 6 is 2 + 4: two bits are set, and both tools share one chip, separated by a comma. The value
    // 64 used further down gives a generic wording.
    in.toolsMask = 6;
    in.statusTextWidth = 60;
    Layout l = computeLayout(in);
    ASSERT_EQ(l.chips.size(), 3u);
    EXPECT_EQ(l.chips[0].text, "Feedback safe");
    // Chips are placed from the right edge towards the status text, so the first one ends at 440 -
    // 14 = 426.
    EXPECT_EQ(l.chips[0].bounds.x + l.chips[0].bounds.w, 440 - 14);
    EXPECT_EQ(l.chips[1].text, "Live output");
    EXPECT_TRUE(l.chips[1].bright);
    EXPECT_EQ(l.chips[2].text, "Audio Hijack, Loopback excluded");
    // The third chip does not fit beside the status text: a second row 24 px lower.
    EXPECT_EQ(l.chips[2].bounds.y, 52);
    // The tab panel moves down with the chips: row top 52, chip height 20 and a gap of 8 put it at
    // 80 instead of 62.
    EXPECT_EQ(l.tabPanel.y, 52 + 20 + 8);

    in.toolsMask = 64;
    in.liveOutput = false;
    l = computeLayout(in);
    ASSERT_EQ(l.chips.size(), 2u);
    EXPECT_EQ(l.chips[1].text, "Rogue Amoeba tool excluded");
    // Now two texts of 91 and 182 px share the 338 px, so one row is enough and the chip stays
    // level with the status.
    EXPECT_EQ(l.chips[1].bounds.y, 28);
}

TEST(EditorLayout, MutedCardOutputRowAndRecordMode) {
    LayoutInput in = baseLayout(440);
    const Layout muted = computeLayout(in);
    const int b = 54;
    EXPECT_EQ(muted.mutedCard.h, b + 162);
    // The button is centred, 220 - 120 = 100, and starts 54 + 38 + 34 = 126 px below the top of
    // the card. A taller advice text would push it down by the same amount.
    EXPECT_EQ(muted.at("sendAudioButton"), (Rect{440 / 2 - 120, muted.mutedCard.y + b + 38 + 34, 240, 28}));
    in.outputOn = true;
    const Layout on = computeLayout(in);
    // With the output on, the card gives way to the output row. An empty rectangle is how the
    // layout says that an item is not there.
    EXPECT_TRUE(on.mutedCard.empty());
    EXPECT_EQ(on.at("muteButton").w, 100);
    EXPECT_EQ(on.at("outputLabel").w, 166);
    EXPECT_LT(on.contentHeight, muted.contentHeight);

    // The input still has the output switched on from the step before; record mode lays out its
    // own controls all the same.
    in.mode = 0;
    in.connected = true;
    const Layout rec = computeLayout(in);
    EXPECT_EQ(rec.at("recordButton"), (Rect{16, rec.at("recordButton").y, 132, 40}));
    EXPECT_EQ(rec.waveform.h, 108);
    EXPECT_EQ(rec.at("folderMenuLink").w, 150);
    EXPECT_GT(rec.at("folderMenuLink").y, rec.waveform.bottom());
    in.advanced = true;
    const Layout adv = computeLayout(in);
    // Six rows of 52 px and 4 px more make 316. Separators stand only between rows, so there are
    // five.
    EXPECT_EQ(adv.settingsCard.h, 6 * 52 + 4);
    EXPECT_EQ(adv.separators.size(), 5u);
}

TEST(EditorLayout, OwnerNoticeStartDaemonChooserAndHeightFit) {
    LayoutInput in = baseLayout(440);
    in.otherOwner = true;
    const Layout o = computeLayout(in);
    EXPECT_EQ(o.at("useCaptureHereButton").x, (440 - 180) / 2);
    EXPECT_TRUE(o.at("moreSettingsButton").empty());
    EXPECT_EQ(o.at("startDaemonButton").w, 160);
    in.connected = true;
    // The owner notice still applies here; the connection alone takes the start button away.
    EXPECT_TRUE(computeLayout(in).at("startDaemonButton").empty());
    in.chooserShown = true;
    const Layout c = computeLayout(in);
    // The chooser takes up all the room below the tab panel's top edge, so the content ends where
    // the chooser does.
    EXPECT_EQ(c.contentHeight, c.tabPanel.y + 424);
    EXPECT_EQ(c.at("modeChooser").h, 424);
    // Heights are held between 300 and 880, and within that range the window is a little taller
    // than its content: 458 gives 468.
    EXPECT_EQ(fittedHeight(100), 300);
    EXPECT_EQ(fittedHeight(2000), 880);
    EXPECT_EQ(fittedHeight(458), 468);
}

TEST(EditorVisibility, EveryChildOverTheStates) {
    // (mode, output, advanced, owner elsewhere, selected take) → the shown members.
    VisibilityInput routeMuted{1, false, false, false};
    auto v = visibility(routeMuted);
    for (const char* n : {"mutedTitleLabel", "mutedAdviceLabel", "showMeHowLink", "sendAudioButton",
                          "alwaysOutputToggle", "useRecordLink", "guideLink", "gainSlider", "gainLabel",
                          "moreSettingsButton"})
        EXPECT_TRUE(v[n]) << n;
    // Goes through the whole result, so a member that shows up unasked fails as well. The expected
    // names are searched as one string; this works as long as no hidden member's name is part of a
    // shown one's.
    for (const auto& [name, shown] : v) {
        const bool expected = std::string("mutedTitleLabel mutedAdviceLabel showMeHowLink sendAudioButton "
                                          "alwaysOutputToggle useRecordLink guideLink gainSlider gainLabel "
                                          "moreSettingsButton")
                                  .find(name) != std::string::npos;
        EXPECT_EQ(shown, expected) << name;
    }
    v = visibility({1, true, true, false});
    for (const char* n : {"outputLabel", "muteButton", "liveTipLabel", "startOutputOnToggle", "dcFilterToggle",
                          "monoToggle"})
        EXPECT_TRUE(v[n]) << n;
    // The button that switches the output on is pointless once it is on. The native rate toggle
    // stays away even with the advanced settings open, since it belongs to record mode.
    EXPECT_FALSE(v["sendAudioButton"]);
    EXPECT_FALSE(v["nativeRateToggle"]);
    v = visibility({0, false, false, false, true, true, false, true});
    for (const char* n : {"recordButton", "elapsedLabel", "recordStatusLabel", "waveDragArea", "takeInfoChips",
                          "folderMenuLink", "folderSizeLabel", "dragOutChip", "sessionLabel", "takeList",
                          "listNoteLabel"})
        EXPECT_TRUE(v[n]) << n;
    // In record mode the gain slider is part of the advanced settings: it is hidden here and
    // appears below, where the third flag is true.
    EXPECT_FALSE(v["gainSlider"]);
    EXPECT_FALSE(v["guideLink"]);
    v = visibility({0, false, true, false, false, false, true, true});
    EXPECT_TRUE(v["undoButton"]);
    EXPECT_FALSE(v["listNoteLabel"]) << "the undo row replaces the note";
    EXPECT_TRUE(v["nativeRateToggle"]);
    EXPECT_TRUE(v["gainSlider"]);
    // With each flag set and another owner active, the notice overrides everything: exactly its
    // three members may show.
    v = visibility({0, true, true, true, true, true, true, true});
    for (const auto& [name, shown] : v) {
        const bool owner = name == "ownerNoticeLabel" || name == "useCaptureHereButton" || name == "inputDeviceLink";
        EXPECT_EQ(shown, owner) << name;
    }
}

TEST(EditorGuidance, HostNamesSlugsAndAdvice) {
    struct Case {
        const char* host;
        const char* name;
        const char* slug;
    };
    // The known name is found anywhere in the host's string, so vendor prefixes and version
    // numbers do not matter. Name and guide are separate answers: a recognised host can have no
    // guide and so an empty slug, and two hosts can share one. Hosts that are not recognised, and
    // an empty string, become "your DAW".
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
    // An empty slug leads to the index of the guides, so hosts without a page of their own still
    // get a working link.
    EXPECT_EQ(guideUrlFor(""), "https://kestrelux.app/guides/");
    const RoutingAdvice ab = routingAdvice("Ableton Live 12", "", "x");
    EXPECT_EQ(ab.showMeHow, "Show me how");
    EXPECT_EQ(ab.liveSub, "Needs Ableton routing");
    // The host's name is the same for each edition; here the edition shows only in the path of the
    // executable, and that changes the advice.
    const RoutingAdvice el = routingAdvice("Steinberg Cubase 13", "/opt/Cubase Elements 13/cubase", "x");
    EXPECT_EQ(el.liveSub, "Not in Cubase Elements");
    EXPECT_NE(el.advice.find("use the Record tab"), std::string::npos);
    const RoutingAdvice none = routingAdvice("pluginval", "", "");
    EXPECT_EQ(none.mutedTitle, "\xe2\x9a\xa0 Nothing reaches your DAW track yet");
    EXPECT_EQ(none.showMeHow, "How to record this in your DAW \xe2\x86\x97");
}

TEST(EditorSourceChoice, AnswersEditTheSelection) {
    SourceSelection base;
    base.inputId = "mic";
    base.inputName = "Mic";
    struct Case {
        const char* what;
        SourceSelection before;
        std::function<void(SourceSelection&)> answer;
        bool inputOnly, inputMix;
        const char* id;
    };
    SourceSelection inputOnly = base;
    inputOnly.inputOnly = true;
    SourceSelection mixed = base;
    mixed.inputMix = true;
    // Two flags describe three states: both false is system audio alone, `inputMix` is both
    // together, `inputOnly` is the input alone. In no expected result are both set. Switching the
    // input off keeps its id, so the device is remembered. Switching system audio off with no
    // input in use is refused, since no source would remain.
    const Case cases[] = {
        {"input on in system mode mixes it", base, [](auto& s) { applySelectInput(s, true, "usb", "USB"); }, false,
         true, "usb"},
        {"input on while input-only stays alone", inputOnly,
         [](auto& s) { applySelectInput(s, true, "usb", "USB"); }, true, false, "usb"},
        {"input off keeps the device", mixed, [](auto& s) { applySelectInput(s, false, "", ""); }, false, false,
         "mic"},
        {"system off without input changes nothing", base, [](auto& s) { applySystemAudio(s, false); }, false, false,
         "mic"},
        {"system off with input mixed: input alone", mixed, [](auto& s) { applySystemAudio(s, false); }, true, false,
         "mic"},
        {"system on again mixes the input", inputOnly, [](auto& s) { applySystemAudio(s, true); }, false, true,
         "mic"},
    };
    for (const Case& c : cases) {
        // Works on a copy, so that each answer starts from the state its row describes.
        SourceSelection s = c.before;
        c.answer(s);
        EXPECT_EQ(s.inputOnly, c.inputOnly) << c.what;
        EXPECT_EQ(s.inputMix, c.inputMix) << c.what;
        EXPECT_EQ(s.inputId, c.id) << c.what;
    }
    SourceSelection apps = base;
    applyChosenApps(apps, true, {{"firefox", "Firefox"}});
    EXPECT_TRUE(apps.chooseApps);
    // Turning the mode off with an empty list also clears the stored apps.
    applyChosenApps(apps, false, {});
    EXPECT_FALSE(apps.chooseApps);
    EXPECT_TRUE(apps.apps.empty());
}

TEST(EditorUpdateNotice, OffersDismissalsRestartAndBadFiles) {
    kxtest::TempDir dir;
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the lambda returns. Each call replaces the earlier content.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return dir.path() / name;
    };
    // Reads both files afresh on each call, so the checks below see whatever was written last.
    auto offer = [&] {
        return offeredVersion(readFirstLine(dir.path() / "available-update"),
                              readFirstLine(dir.path() / "update-dismissed"));
    };
    EXPECT_EQ(offer(), "") << "no files";
    write("available-update", "1.4.0\r\n");
    write("update-dismissed", "1.4.0");
    // The offer ends in CR LF and the dismissal does not; they match only because line ends are
    // stripped before comparing.
    EXPECT_EQ(offer(), "");
    write("available-update", " 1.4.1\n");
    // The leading space is trimmed too. A dismissal covers one version only: 1.4.0 stays dismissed
    // while 1.4.1 is offered.
    EXPECT_EQ(offer(), "1.4.1");
    EXPECT_EQ(updateNotice("", "1.4.1"), (NoticeView{true, "Kestrelux 1.4.1 is available", "Update", true}));
    const std::string restart = restartNoticeText(1, {1, 4, 1});
    EXPECT_EQ(restart, "Kestrelux 1.4.1 is installed. Restart the computer to load it.");
    // A pending restart comes before an offer, even with a version passed in, and it has no
    // button.
    EXPECT_EQ(updateNotice(restart, "1.4.1"), (NoticeView{true, restart, "", false}));
    EXPECT_FALSE(updateNotice("", "").visible);
    // Oversized or odd text from the web is never shown.
    write("available-update", std::string(100000, '9'));
    // Reading stops at 256 bytes however long the file is, and what is left, a run of digits
    // without dots, is not taken as a version.
    EXPECT_LE(readFirstLine(dir.path() / "available-update").size(), 256u);
    EXPECT_EQ(offer(), "");
    write("available-update", "1.4.2\x1b[31m");
    // The text begins with a valid version, but it is refused as a whole instead of being cut down
    // to 1.4.2.
    EXPECT_EQ(offer(), "");
}

TEST(EditorFiles, FlagAndModeFilesNeverThrow) {
    kxtest::TempDir dir;
    const auto folder = dir.path() / "data";
    // The folder does not exist yet, so setting the flag has to create it first.
    EXPECT_TRUE(setFlagFile(folder, ".vst-show-key", true));
    EXPECT_TRUE(std::filesystem::exists(folder / ".vst-show-key"));
    EXPECT_TRUE(setFlagFile(folder, ".vst-show-key", false));
    EXPECT_FALSE(std::filesystem::exists(folder / ".vst-show-key"));
    EXPECT_TRUE(setFlagFile(folder, ".vst-show-key", false)) << "a missing file is no error";
    EXPECT_TRUE(writeTextFile(folder, ".vst-capture-mode", "route"));
    EXPECT_EQ(readFirstLine(folder / ".vst-capture-mode"), "route");
    // A folder that is a file: errors come back as false.
    std::ofstream(dir.path() / "blocked") << "x";
    // The parent is a regular file, so the flag file cannot be created; the caller gets false and
    // no exception.
    EXPECT_FALSE(setFlagFile(dir.path() / "blocked", ".vst-auto-output", true));
    // 65.4 s is one minute and five seconds; the seconds are padded to two digits.
    EXPECT_EQ(minutesSeconds(65.4), "1:05");
    EXPECT_EQ(minutesSeconds(0), "0:00");
}

} // namespace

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
    EXPECT_EQ(chips, empty.at("takeInfoChips"));
    EXPECT_EQ(one.waveform.y, chips.bottom() + 8);
    EXPECT_EQ(one.at("dragOutChip"), (Rect{16, one.waveform.bottom() + 9, 408, 32}));
    // The link ends at 334 + 90 = 424, the right margin. The session label to its left is 334 - 16
    // = 318 wide and meets it exactly.
    EXPECT_EQ(one.at("clearListLink"), (Rect{334, one.at("dragOutChip").bottom() + 12, 90, 20}));
    EXPECT_EQ(one.at("sessionLabel").w, 318);
    EXPECT_EQ(one.at("takeList"), (Rect{16, one.at("clearListLink").bottom() + 4, 408, 36}));
    EXPECT_EQ(one.at("folderMenuLink").y, one.at("takeList").bottom() + 8);

    in.listRows = 9;
    in.listNote = true;
    const Layout note = computeLayout(in);
    // Nine rows at the single-row height of 36 would need 324 px; the list stops growing at 138.
    EXPECT_EQ(note.at("takeList").h, 138);
    EXPECT_EQ(note.at("listNoteLabel"), (Rect{16, note.at("takeList").bottom() + 4, 408, 19}));
    // A pending delete shows its undo row in place of the note.
    in.undoPending = true;
    const Layout undo = computeLayout(in);
    EXPECT_TRUE(undo.at("listNoteLabel").empty());
    EXPECT_EQ(undo.at("undoButton"), (Rect{352, undo.at("takeList").bottom() + 6, 72, 26}));
    EXPECT_EQ(undo.at("deletedLabel"), (Rect{16, undo.at("takeList").bottom() + 6, 336, 26}));
    // The undo row takes 6 + 26 = 32 px below the list and the note 4 + 19 = 23, so the content
    // grows by 9.
    EXPECT_EQ(undo.contentHeight, note.contentHeight + 9);
}
