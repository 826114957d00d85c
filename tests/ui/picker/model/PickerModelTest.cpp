// The picker's pure parts: slider scales, texts, the summary row's look, the live-input texts and
// the page plan.

#include "ui/picker/model/PickerModel.h"

#include "ui/picker/model/InputStatus.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::picker;

namespace {
// UTF-8 bytes of the true minus sign, U+2212, which the level labels use. The offset labels
// further down use the ASCII hyphen, so the two are not interchangeable in the expected texts.
const std::string kMinus = "\xe2\x88\x92";
// A middle dot with two spaces on each side, as it stands between the parts of a device's detail
// text. The " locked" suffix of the source section has one space on each side and is spelled out
// there.
const std::string kDot = "  \xc2\xb7  ";

identity::ChosenApp chosen(std::string id, std::string name = "", float gain = 1.0f) {
    return {std::move(id), std::move(name), gain};
}
// `playing` goes into hasAudioSession, the field that puts an application in a "Playing now"
// group. The icon keeps its default value.
apps::AudioApp app(std::string id, std::string name, uint32_t pid, bool playing) {
    apps::AudioApp a;
    a.identity = std::move(id);
    a.name = std::move(name);
    a.pid = pid;
    a.hasAudioSession = playing;
    return a;
}
// The three trailing flags are positional: system default, virtual, Bluetooth. A Bluetooth device
// therefore has to spell out the two before it.
picker::InputDevice device(std::string id, std::string name, std::string kind, double rate, int ch,
                           bool def = false, bool virt = false, bool bt = false) {
    return {std::move(id), std::move(name), std::move(kind), rate, ch, def, virt, bt};
}
} // namespace

// The slider is linear in decibels over a 60 dB span: position p gives the gain 10^(3(p - 1)),
// except that the far left is exact silence. Positions outside 0 to 1 are clamped before the
// conversion.
TEST(PickerLevels, PositionsLabelsAndOffsets) {
    EXPECT_EQ(levelFromPosition(0.0f), 0.0f); // silence at the far left, not -60 dB
    EXPECT_EQ(levelFromPosition(-0.5f), 0.0f);
    EXPECT_FLOAT_EQ(levelFromPosition(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(levelFromPosition(2.0f), 1.0f);
    EXPECT_NEAR(levelFromPosition(0.5f), std::pow(10.0f, -1.5f), 1e-6); // -30 dB
    EXPECT_EQ(positionFromLevel(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(positionFromLevel(1.0f), 1.0f);
    // The round trip passes through a gain of about 0.0079 (-42 dB), so both directions must use
    // the same span.
    EXPECT_NEAR(positionFromLevel(levelFromPosition(0.3f)), 0.3f, 1e-5);
    // 1e-9 is -180 dB, far below the scale's -60 dB floor, and must stop at 0 instead of giving a
    // negative position.
    EXPECT_EQ(positionFromLevel(1e-9f), 0.0f);

    struct Case {
        float gain;
        // `app` is what levelLabel returns and `row` what levelRowLabel returns. They differ at
        // full level, where the first is empty and the second still says "0.0 dB".
        std::string app, row;
    };
    // 0.9996 is about -0.003 dB: it rounds to zero and must then read like full level, with no
    // minus sign before the zero. Silence has no finite decibel value and gets the infinity sign.
    // 0.5 is -6.02 dB, shown with one decimal.
    const Case cases[] = {
        {1.0f, "", "0.0 dB"},
        {0.9996f, "", "0.0 dB"},
        {0.0f, kMinus + "\xe2\x88\x9e dB", kMinus + "\xe2\x88\x9e dB"},
        {0.5f, kMinus + "6.0 dB", kMinus + "6.0 dB"},
        {0.1f, kMinus + "20.0 dB", kMinus + "20.0 dB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levelLabel(c.gain), c.app) << c.gain;
        EXPECT_EQ(levelRowLabel(c.gain), c.row) << c.gain;
    }

    struct Offset {
        float ms;
        std::string label;
    };
    // The number is cut toward zero, not rounded, while the sign comes from the uncut value: 12.9
    // gives "+12 ms" and -0.4 gives "-0 ms". Exactly zero has no sign.
    const Offset labels[] = {{0.0f, "0 ms"},   {0.4f, "+0 ms"},  {12.9f, "+12 ms"},
                             {-7.0f, "-7 ms"}, {-0.4f, "-0 ms"}, {100.0f, "+100 ms"}};
    for (const auto& o : labels) {
        EXPECT_EQ(offsetLabel(o.ms), o.label) << o.ms;
    }
    struct Pos {
        float p;
        float ms;
    };
    // The scale is (p - 0.5) * 200 ms, clamped to 100 ms either way, with a small dead zone that
    // snaps to zero around the centre. 0.505 would be 1 ms and snaps to 0; 0.51 is 2 ms and stays.
    // The comparison below is exact, so 2 ms must come out without a floating-point remainder.
    const Pos positions[] = {{0.5f, 0.0f},   {0.505f, 0.0f},   {0.495f, 0.0f}, {0.51f, 2.0f}, {0.0f, -100.0f},
                             {1.0f, 100.0f}, {-3.0f, -100.0f}, {7.0f, 100.0f}, {0.75f, 50.0f}};
    for (const auto& p : positions) {
        EXPECT_EQ(offsetFromPosition(p.p), p.ms) << p.p;
    }
}

TEST(PickerDevices, DetailTexts) {
    struct Case {
        picker::InputDevice d;
        std::string text;
        bool callQuality;
    };
    // Each part of the text drops out together with its separator when there is nothing to say: an
    // empty kind, or a rate of 0. The channel count appears for the 4-channel device but not for
    // one or two channels. Call quality needs a known low rate on a Bluetooth device, so 16 kHz
    // counts, while 48 kHz and the unknown rate 0 do not.
    const Case cases[] = {
        {device("a", "Headset", "Bluetooth", 16000, 1, false, false, true),
         "Bluetooth" + kDot + "call quality (16 kHz)", true},
        {device("b", "Headset", "Bluetooth", 48000, 2, false, false, true), "Bluetooth" + kDot + "48 kHz",
         false},
        {device("c", "Mic", "Built-in", 44100, 2), "Built-in" + kDot + "44.1 kHz", false},
        {device("d", "Interface", "USB", 48000, 4), "USB" + kDot + "4 inputs" + kDot + "48 kHz", false},
        {device("e", "Odd", "", 22050, 1), "22.05 kHz", false},
        {device("f", "Unknown", "Virtual", 0, 0), "Virtual", false},
        {device("g", "Zero", "Bluetooth", 0, 1, false, false, true), "Bluetooth", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deviceDetailText(c.d), c.text) << c.d.id;
        EXPECT_EQ(isCallQuality(c.d), c.callQuality) << c.d.id;
    }
}

// The control has a 12 px inset on both sides, and the segments share what is left: the index is
// (x - 12) * count / (width - 24), rounded down. At a width of 200 each of two segments is 88 px
// wide, so the border between them lies at x = 100 and belongs to the right one.
TEST(PickerSegments, PressesMapToSegmentsAndNarrowControlsSelectNothing) {
    EXPECT_EQ(segmentAt(12.0f, 200.0f, 2), 0);
    EXPECT_EQ(segmentAt(99.0f, 200.0f, 2), 0);
    EXPECT_EQ(segmentAt(100.0f, 200.0f, 2), 1);
    EXPECT_EQ(segmentAt(187.9f, 200.0f, 2), 1);
    EXPECT_EQ(segmentAt(5.0f, 200.0f, 2), -1); // outside the inset area
    EXPECT_EQ(segmentAt(195.0f, 200.0f, 2), -1);
    // 24 px or less: no segment has any width (the division by zero of a naive formula).
    EXPECT_EQ(segmentAt(12.0f, 24.0f, 2), -1);
    // A width below the two insets makes the usable width negative, -4 here, which must be refused
    // just like zero.
    EXPECT_EQ(segmentAt(10.0f, 20.0f, 2), -1);
    // One usable pixel is still divided: each segment is 0.5 px wide, so 12.2 falls in the first
    // and 12.6 in the second.
    EXPECT_EQ(segmentAt(12.2f, 25.0f, 2), 0);
    EXPECT_EQ(segmentAt(12.6f, 25.0f, 2), 1);
    // With no segments there is nothing to hit, even at a position well inside the control.
    EXPECT_EQ(segmentAt(50.0f, 200.0f, 0), -1);
}

TEST(PickerTexts, ChosenAppSummaries) {
    EXPECT_EQ(summaryOfChosenApps({}), "Choose apps");
    EXPECT_EQ(summaryOfChosenApps({chosen("a.exe", "Alpha")}), "Alpha");
    // An application stored without a name is shown by its identity, so the text never has an
    // empty entry.
    EXPECT_EQ(summaryOfChosenApps({chosen("a.exe", "Alpha"), chosen("b.exe")}), "Alpha, b.exe");
    EXPECT_EQ(summaryOfChosenApps({chosen("a", "A"), chosen("b", "B"), chosen("c", "C"), chosen("d", "D")}),
              "A and 3 more");
    // Equal names are not merged, because the identities differ and both applications are chosen.
    EXPECT_EQ(summaryOfChosenApps({chosen("a", "Same"), chosen("b", "Same")}), "Same, Same");
}

// Checks the look as a whole for each combination of mode, input, lock and late applications,
// including which state wins when several hold at once.
TEST(PickerTexts, SourceSectionStates) {
    const std::string late = "Started after the capture began, so it is not being recorded yet. It joins "
                             "automatically when you stop live "
                             "output or the current take.";
    struct Case {
        const char* name;
        SourceSectionState state;
        SourceSectionLook look;
    };
    // Without choose mode the base text is "All apps", and unresolved applications have no effect.
    // In choose mode an input used without mixing stands alone, and an input without a name reads
    // "Default input". The lock wins over the amber warning for the text and colour, but the
    // explanation of a late application still replaces "Locked while recording". One late
    // application is named; two are counted. The last value is false in the two locked rows.
    const Case cases[] = {
        {"all apps", {}, {"All apps", kSectionText, "Choose what Kestrelux captures", true}},
        {"choose mode, nothing chosen",
         {.chooseApps = true},
         {"Choose apps", kSectionGrey, "Choose what Kestrelux captures", true}},
        {"input alone",
         {.chooseApps = true, .inputUsed = true, .inputName = "USB Mic"},
         {"USB Mic", kSectionText, "Choose what Kestrelux captures", true}},
        {"mixed default input",
         {.inputUsed = true, .inputMixed = true},
         {"All apps + Default input", kSectionText, "Choose what Kestrelux captures", true}},
        {"two chosen",
         {.chooseApps = true, .apps = {chosen("a", "A"), chosen("b", "B")}},
         {"A, B", kSectionText, "Choose what Kestrelux captures", true}},
        {"locked",
         {.locked = true},
         {"All apps \xc2\xb7 locked", kSectionGrey, "Locked while recording", false}},
        {"locked with a late app",
         {.chooseApps = true, .locked = true, .apps = {chosen("a", "A")}, .unresolvedApps = {"A"}},
         {"A \xc2\xb7 locked", kSectionGrey, late, false}},
        {"one late app",
         {.chooseApps = true, .apps = {chosen("a", "A")}, .unresolvedApps = {"A"}},
         {"A isn't running", kSectionAmber, late, true}},
        {"two late apps",
         {.chooseApps = true, .apps = {chosen("a", "A"), chosen("b", "B")}, .unresolvedApps = {"A", "B"}},
         {"2 chosen apps aren't running", kSectionAmber, late, true}},
        {"late apps without choose mode",
         {.unresolvedApps = {"A"}},
         {"All apps", kSectionText, "Choose what Kestrelux captures", true}},
    };
    for (const auto& c : cases) {
        // The case name is streamed because several rows share most of their values, and the look
        // alone would not tell which one failed.
        EXPECT_EQ(describeSourceSection(c.state), c.look) << c.name;
    }
}

// Covers the numeric states 0 to 6 and two values beyond them, 7 and 9, which must fall back to
// the general "could not be opened" text.
TEST(PickerTexts, LiveInputForEveryState) {
    struct Case {
        uint32_t state;
        bool fellBack;
        std::string device, detail;
        uint64_t ageMs;
        InputLive live;
    };
    // A level comes through in state 1 alone, also when another device stands in for the chosen
    // one. State 2 stays silent until the status is 1500 ms old, so a short interruption shows no
    // message: 1499 gives an empty text and 1500 the reconnecting one. In the fallback text a
    // device without a name becomes "another microphone". Where the general failure text is used,
    // a detail is appended after a colon.
    const Case cases[] = {
        {0, false, "", "", 0, {false, 0.0f, ""}},
        {1, false, "Mic", "", 0, {true, 0.5f, ""}},
        {1,
         true,
         "",
         "",
         0,
         {true, 0.5f, "The input you chose is not connected, so another microphone is recording instead."}},
        {1,
         true,
         "USB Mic",
         "",
         0,
         {true, 0.5f, "The input you chose is not connected, so USB Mic is recording instead."}},
        {2, false, "", "", 1499, {false, 0.0f, ""}},
        {2, false, "", "", 1500, {false, 0.0f, "The input stopped. Reconnecting to it..."}},
        {3,
         false,
         "",
         "",
         0,
         {false, 0.0f,
          "Your desktop is blocking the microphone for apps. Turn on microphone access in its privacy "
          "settings."}},
        {4,
         false,
         "",
         "",
         0,
         {false, 0.0f,
          "Another app is using this input in exclusive mode, so it cannot be recorded. Close that app, or "
          "turn off exclusive mode for it in Sound settings."}},
        {5,
         false,
         "",
         "",
         0,
         {false, 0.0f, "No input could be opened. Plug in a microphone, or choose another input."}},
        {6, false, "", "", 0, {false, 0.0f, "The input could not be opened."}},
        {6, false, "", "busy", 0, {false, 0.0f, "The input could not be opened: busy"}},
        {7, false, "", "", 0, {false, 0.0f, "The input could not be opened."}},
        {9, false, "", "odd", 0, {false, 0.0f, "The input could not be opened: odd"}},
    };
    for (const auto& c : cases) {
        picker::InputStatus s;
        s.valid = true;
        s.state = c.state;
        s.fellBack = c.fellBack;
        s.deviceName = c.device;
        s.detail = c.detail;
        s.ageMs = c.ageMs;
        // Set for each state, so the rows that expect 0.0 prove that the level is suppressed and
        // not merely absent.
        s.level = 0.5f;
        EXPECT_EQ(picker::describeInputLive(s), c.live) << "state " << c.state;
    }
    // `valid` is left at its default here. State 3 would give the privacy message, so an empty
    // result shows that validity is checked before the state.
    picker::InputStatus invalid;
    invalid.state = 3;
    EXPECT_EQ(picker::describeInputLive(invalid), InputLive{});
}

// ---- page plan ------------------------------------------------------------------------------------

namespace {
// Flattens a plan into one short string per row, so a test can compare order and content in one
// step. What a row's fields mean depends on its kind: `index` points into plan.apps or
// plan.devices, and flagA marks a chosen application (+), a warning note or the selected device
// (*).
std::vector<std::string> describe(const PagePlan& plan) {
    std::vector<std::string> out;
    for (const auto& r : plan.rows) {
        switch (r.kind) {
        case RowKind::StripHeader:
            out.push_back("header:" + r.title);
            break;
        case RowKind::Segmented:
            // For this row `count` carries the selected segment: 0 in all-apps mode, 1 in choose
            // mode.
            out.push_back("segmented:" + std::to_string(r.count));
            break;
        case RowKind::GroupHeader:
            // A negative count means the group shows no number, so 0 would still be printed.
            out.push_back("group:" + r.title + (r.count >= 0 ? ":" + std::to_string(r.count) : ""));
            break;
        case RowKind::AppRow:
            out.push_back("app:" + plan.apps[static_cast<size_t>(r.index)].identity + (r.flagA ? "+" : ""));
            break;
        case RowKind::Note:
            out.push_back((r.flagA ? "warning:" : "note:") + r.title);
            break;
        case RowKind::PermissionCard:
            out.push_back("permission");
            break;
        case RowKind::DevicePicker:
            // hasDevice has to be tested before `index` is used: a picker whose stored device is
            // gone has no entry to point at.
            out.push_back("picker:" +
                          (r.hasDevice ? plan.devices[static_cast<size_t>(r.index)].name : std::string("-")));
            break;
        case RowKind::DeviceRow:
            out.push_back("device:" + plan.devices[static_cast<size_t>(r.index)].name + (r.flagA ? "*" : ""));
            break;
        case RowKind::LevelRow:
            out.push_back("level");
            break;
        case RowKind::OffsetRow:
            out.push_back("offset");
            break;
        case RowKind::CheckOption:
            out.push_back("option");
            break;
        }
    }
    return out;
}
// Returns the first row of that kind, or null when the plan has none. The pointer goes into
// plan.rows, so it must be looked up again after the plan is assigned anew.
const RowPlan* findKind(const PagePlan& plan, RowKind kind) {
    for (const auto& r : plan.rows) {
        if (r.kind == kind)
            return &r;
    }
    return nullptr;
}
} // namespace

TEST(PickerPlan, ChooseModeGroupsMergeDuplicatesAndShowChosenIdleApps) {
    PageState s;
    s.viewWidth = 600;
    s.rowWidth = 560;
    s.chooseAppsMode = true;
    // The second entry has no name and does not occur in the scan below, so the planner must make
    // up a row for it.
    s.chosenApps = {chosen("player", "Player"), chosen("gone.exe", "")};
    s.scannedApps = {app("player", "Player", 10, false), app("browser", "Browser", 20, false),
                     app("player", "Player", 11, true), app("editor", "Editor", 30, false)};
    auto plan = planPage(s);
    // "Other apps" is folded: its header counts browser and editor, but neither has a row. The
    // idle "player" process adds no second row under "Chosen, not playing".
    EXPECT_EQ(describe(plan), (std::vector<std::string>{
                                  "header:System audio", "segmented:1", "group:Playing now", "app:player+",
                                  "group:Chosen, not playing", "app:gone.exe+", "group:Other apps:2"}));
    // The playing process of the twice-running application wins; the placeholder shows the identity.
    EXPECT_EQ(plan.apps[0].pid, 11u);
    EXPECT_EQ(plan.apps[1].name, "gone.exe");

    s.otherAppsExpanded = true;
    plan = planPage(s);
    EXPECT_EQ(describe(plan).back(), "app:editor");

    // Nothing playing and nothing chosen: "Other apps" cannot fold and is always open.
    s.chosenApps.clear();
    // Folded by request, so the open group below comes from the rule and not from this setting.
    s.otherAppsExpanded = false;
    s.scannedApps = {app("browser", "Browser", 20, false)};
    plan = planPage(s);
    const auto* group = findKind(plan, RowKind::GroupHeader);
    ASSERT_NE(group, nullptr);
    // flagA tells whether the group can fold, flagB whether it is open.
    EXPECT_FALSE(group->flagA);
    EXPECT_TRUE(group->flagB);
    EXPECT_EQ(describe(plan).back(), "app:browser");

    s.scannedApps.clear();
    EXPECT_EQ(describe(planPage(s)).back(), "note:Looking for apps...");
}

TEST(PickerPlan, AllAppsModeNamesTheHostExclusion) {
    PageState s;
    s.viewWidth = 600;
    s.rowWidth = 560;
    s.scannedApps = {app("daw", "DAW", 42, true), app("player", "Player", 7, true),
                     app("idle", "Idle", 8, false)};
    auto plan = planPage(s);
    // The idle application has no row in this mode, although it was scanned. The host is still an
    // ordinary row, as no process is excluded yet.
    EXPECT_EQ(describe(plan),
              (std::vector<std::string>{
                  "header:System audio", "segmented:0", "group:Playing now, all recorded", "app:daw",
                  "app:player", "note:Apps that start later are recorded too. Kestrelux itself never is."}));
    EXPECT_TRUE(plan.rows[3].flagB); // locked
    // 42 is the process id of "daw", whose row is number 3 after the header, the segments and the
    // group title. Excluding it must also take "all recorded" out of that title, since this is no
    // longer true.
    s.excludedPids = {42};
    s.excludedReason = "can't record your host";
    plan = planPage(s);
    EXPECT_EQ(describe(plan)[2], "group:Playing now");
    EXPECT_EQ(plan.rows[3].note, "can't record your host");
    EXPECT_EQ(describe(plan).back(),
              "note:Apps that start later are recorded too. Kestrelux and your host never are.");
}

TEST(PickerPlan, NarrowAndWideHeights) {
    PageState s;
    s.hasInputs = true;
    s.accessState = 2;
    s.excludedPids = {1};
    // The two widths lie on either side of the narrow layout's limit: 519 is narrow, 520 is not.
    // The shorter heights belong to the wide layout, where texts need fewer lines.
    for (int width : {519, 520}) {
        s.viewWidth = width;
        s.rowWidth = width - 50;
        const auto plan = planPage(s);
        const bool narrow = width == 519;
        EXPECT_EQ(findKind(plan, RowKind::Note)->height, narrow ? 46 : 32) << width;
        EXPECT_EQ(findKind(plan, RowKind::PermissionCard)->height, narrow ? 92 : 72) << width;
        EXPECT_TRUE(findKind(plan, RowKind::PermissionCard)->flagA);
    }
    // These heights fit 40 for the first line and 20 for each further one: 80 is three lines and
    // an empty text still takes one. With the minimum of 30 characters per line, 31 characters
    // need a second line, hence 60.
    EXPECT_EQ(problemNoteHeight(std::string(100, 'x'), 400), 80);
    EXPECT_EQ(problemNoteHeight("", 400), 40);
    EXPECT_EQ(problemNoteHeight(std::string(31, 'x'), 100), 60); // C is at least 30
}

TEST(PickerPlan, InputStripWithDevicesDefaultAndVirtualDevices) {
    PageState s;
    s.viewWidth = 600;
    s.rowWidth = 560;
    s.hasInputs = true;
    s.inputOn = true;
    s.inputFollowsDefault = true;
    s.deviceListExpanded = true;
    s.offsetsEnabled = true;
    s.echoAvailable = true;
    s.inputProblem = "The input stopped. Reconnecting to it...";
    s.inputDevices = {device("mic", "Desk Mic", "USB", 48000, 1, true),
                      device("bt", "Headset", "Bluetooth", 16000, 1, false, false, true),
                      device("loop", "Loopback", "Virtual", 48000, 2, false, true)};
    auto plan = planPage(s);
    const auto rows = describe(plan);
    // The first three rows belong to the system audio strip, which has no applications to list
    // here.
    const std::vector<std::string> inputPart(rows.begin() + 3, rows.end());
    // "System default" is an entry of its own ahead of the real devices, and it carries the
    // selection mark even though Desk Mic is the device in use. The virtual device stays folded
    // behind its group header, which counts it.
    EXPECT_EQ(inputPart,
              (std::vector<std::string>{"header:Input", "picker:System default", "device:System default*",
                                        "device:Desk Mic", "device:Headset", "group:Virtual devices:1",
                                        "warning:The input stopped. Reconnecting to it...", "level", "offset",
                                        "option"}));
    EXPECT_EQ(plan.devices[0].kind, "Now Desk Mic, follows the system");
    EXPECT_EQ(plan.cards.size(), 2u);

    // The Bluetooth headset chosen by id: its row is selected and the call-quality warning shows.
    s.inputFollowsDefault = false;
    s.inputId = "bt";
    s.inputProblem.clear();
    // With system audio off its strip shrinks to the header, which moves the input header to row 1
    // and the picker to row 2. The fixed indexes below depend on this.
    s.systemOn = false;
    plan = planPage(s);
    const auto rows2 = describe(plan);
    EXPECT_EQ(rows2[0], "header:System audio");
    EXPECT_EQ(rows2[1], "header:Input");
    EXPECT_EQ(rows2[2], "picker:Headset");
    EXPECT_NE(std::find(rows2.begin(), rows2.end(), "device:Headset*"), rows2.end());
    // rfind with position 0 can match at the very start alone, so this is a prefix test. The
    // problem text was cleared above, which leaves the call-quality warning as the first note.
    EXPECT_EQ(findKind(plan, RowKind::Note)->title.rfind("While its mic records", 0), 0u);
    EXPECT_EQ(findKind(plan, RowKind::LevelRow), nullptr); // no level without system audio to mix into

    // A stored id that is no longer present: the picker has no device.
    s.inputId = "unplugged";
    EXPECT_EQ(describe(planPage(s))[2], "picker:-");

    // No devices: the note, and the switch is disabled while the input is off.
    s.inputOn = false;
    s.inputDevices.clear();
    plan = planPage(s);
    EXPECT_EQ(describe(plan).back(),
              "note:No inputs found. Plug in a microphone or an audio interface and it appears here.");
    // Row 1 is still the input header, because system audio is still off.
    EXPECT_FALSE(plan.rows[1].flagB);
}

TEST(PickerLists, EqualityIgnoresPidsAndIconsAndMergeKeepsOrder) {
    auto a = std::vector<apps::AudioApp>{app("x", "X", 1, true), app("y", "Y", 2, false)};
    auto b = a;
    b[0].pid = 99;
    b[1].icon = {1, 2, 3};
    EXPECT_TRUE(sameAppList(a, b));
    // The changed pid and icon are still in place, so the session flag alone must make the lists
    // differ.
    b[1].hasAudioSession = true;
    EXPECT_FALSE(sameAppList(a, b));
    b = a;
    b[0].name = "X2";
    EXPECT_FALSE(sameAppList(a, b));
    b = a;
    b.pop_back();
    EXPECT_FALSE(sameAppList(a, b));

    // "x" occurs three times: idle, playing, playing. Pid 3 takes over the idle entry's place, and
    // pid 4 must not replace it in turn, since a playing process is already there.
    const auto merged = mergeDuplicateApps(
        {app("x", "X", 1, false), app("y", "Y", 2, false), app("x", "X", 3, true), app("x", "X", 4, true)});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].pid, 3u); // the first playing one replaces the idle one, in its place
    EXPECT_EQ(merged[1].identity, "y");
}

// An application row keeps 144 px free on the left and 163 px (10 + 153) on the right. The track
// gets the rest, at most 178 px, and disappears below 74 px: 560 leaves 253 and is capped, while
// 300 leaves less than nothing.
TEST(PickerSliders, TrackGeometry) {
    EXPECT_EQ(appRowTrack(300.0f).width, 0.0f); // too narrow: no slider on the row
    const auto wide = appRowTrack(560.0f);
    EXPECT_FLOAT_EQ(wide.left + wide.width, 560.0f - 163.0f);
    EXPECT_FLOAT_EQ(wide.width, 178.0f);
    // Exactly the narrowest row that still has a slider, 381 px.
    const auto edge = appRowTrack(10.0f + 153.0f + 144.0f + 74.0f);
    EXPECT_FLOAT_EQ(edge.width, 74.0f);
    // A slider row differs from an application row here: at 200 px it keeps the minimum track of
    // 74 px and does not drop it.
    EXPECT_FLOAT_EQ(sliderRowTrack(200.0f).width, 74.0f);
    EXPECT_FLOAT_EQ(sliderRowTrack(1000.0f).width, 178.0f);
}
