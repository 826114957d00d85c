// The source picker and the "Source" row on a private X server: what they draw (screenshots in
// build/screenshots/, checked with pixel probes) and real clicks. The page runs on a private
// PulseAudio server with two players and a sine source.

#include "tests/support/JuceTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/ui/picker/model/StatusBlockWriter.h"
#include "ui/picker/InputHooks.h"
#include "ui/picker/PickerRows.h"
#include "ui/picker/SourcePickerView.h"
#include "ui/picker/SourceSection.h"
#include "ui/picker/model/InputStatus.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace kestrelux;

namespace {

constexpr uint32_t kCard = 0xff2a2a2a;
constexpr uint32_t kAccent = 0xff0a84ff;
constexpr uint32_t kGreen = 0xff32d74b;

class PickerScreenTest : public kxtest::ScreenTest<> {
protected:
    // The screen rectangle of a component.
    juce::Rectangle<int> onScreen(juce::Component& c) { return c.getScreenBounds(); }
    // Pumps until `component`'s area shows at least `n` pixels near `argb`.
    bool waitForColour(juce::Component& c, uint32_t argb, int n = 1, int tolerance = 8) {
        return loop->pumpUntil([&] {
            const auto img = grabOf(c);
            return img.countNear(0, 0, img.width(), img.height(), argb, tolerance) >= n;
        });
    }

    kxtest::IsolatedUser user;
};

bool playing(picker::SourcePickerView& view, const char* id) {
    auto* row = dynamic_cast<picker::SourcePickerView::Row*>(view.findRow(id));
    return row && row->playing;
}

} // namespace

TEST_F(PickerScreenTest, ThePageOnAPrivateAudioServerWithRealClicks) {
    kxtest::PulseServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.loadModule("module-sine-source", "source_name=kx_mic frequency=330"));
    const auto bin = user.root() / "bin";
    kxtest::ChildProcess alphaPlayer(kxtest::tonePlayerCopy(bin, "kx-player-alpha"), {"--sine", "440"});
    kxtest::ChildProcess betaPlayer(kxtest::tonePlayerCopy(bin, "kx-player-beta"), {"--sine", "660"});

    picker::SourcePickerView view;
    std::vector<std::string> reports;
    view.onChooseAppsToggled = [&](bool on) { reports.push_back(on ? "choose" : "all"); };
    view.onChosenAppsChanged = [&](std::vector<identity::ChosenApp> apps) {
        for (const auto& a : apps)
            reports.push_back("chosen:" + a.identity);
    };
    picker::attachWinInputs(view);
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, view, 40, 20, 560, 860));
    view.open(false, {}, true, "", true);

    // Both players appear under "Playing now"; the input strip shows the sine source.
    ASSERT_TRUE(
        loop->pumpUntil([&] { return playing(view, "kx-player-alpha") && playing(view, "kx-player-beta"); },
                        std::chrono::seconds(30)));
    ASSERT_TRUE(
        loop->pumpUntil([&] { return view.findRow("devicePicker") != nullptr; }, std::chrono::seconds(10)));
    ASSERT_NE(view.findRow("group:Playing now, all recorded"), nullptr);
    ASSERT_TRUE(waitForColour(view, kCard, 1000));
    loop->pumpFor(std::chrono::milliseconds(200));
    auto shot = display->grab();
    shot.savePng("source-picker-all-apps");
    // Probes: the cards, the input switch in accent (on) and the title's text on the dark view.
    const auto header = onScreen(*view.findRow("inputHeader"));
    EXPECT_GT(shot.countNear(header.getRight() - 52, header.getY(), 40, header.getHeight(), kAccent), 100);
    const auto viewArea = onScreen(view);
    EXPECT_GT(
        shot.countNear(viewArea.getX(), viewArea.getY(), viewArea.getWidth(), viewArea.getHeight(), kCard),
        20000);
    const auto alphaRow = onScreen(*view.findRow("kx-player-alpha"));
    // The name, dimmed to 55 % on a row that cannot be toggled (all applications are recorded).
    EXPECT_GT(
        shot.countNear(alphaRow.getX() + 40, alphaRow.getY(), 200, alphaRow.getHeight(), 0xff8a8a8c, 30), 10);

    // A real click on "Choose apps", then on an application row.
    auto* segmented = view.findRow("segmented");
    ASSERT_NE(segmented, nullptr);
    kxtest::clickComponent(*loop, *display, *segmented,
                           {segmented->getWidth() * 3 / 4, segmented->getHeight() / 2},
                           [&] { return view.isChooseAppsMode(); });
    ASSERT_TRUE(view.isChooseAppsMode());
    EXPECT_TRUE(reports.empty()); // nothing was remembered: the host hears of the first tick only
    ASSERT_TRUE(loop->pumpUntil([&] { return view.findRow("kx-player-beta") != nullptr; }));
    auto* beta = view.findRow("kx-player-beta");
    kxtest::clickComponent(*loop, *display, *beta, {60, beta->getHeight() / 2},
                           [&] { return reports.size() >= 2; });
    EXPECT_EQ(reports, (std::vector<std::string>{"choose", "chosen:kx-player-beta"}));
    ASSERT_TRUE(waitForColour(*view.findRow("kx-player-beta"), kAccent, 50));
    display->grab().savePng("source-picker-chosen");
    view.close();
}

TEST_F(PickerScreenTest, TheLiveInputDrawsItsMeterAndItsWarnings) {
    kxtest::StatusBlockWriter block(user.runtimeDir());
    const auto now = [] { return static_cast<uint64_t>(os::SteadyClock::instance().nowMs()); };
    block.write({.state = 1, .flags = 1, .timeMs = now(), .device = "Desk Mic"});
    block.setLevel(0.5f, now());

    picker::SourcePickerView view;
    view.listInputs = [] {
        return std::vector<picker::SourcePickerView::InputDevice>{
            {"mic", "Desk Mic", "USB", 48000, 1, true, false, false}};
    };
    view.inputLive = [] { return picker::describeInputLive(); };
    view.echoCancellationAvailable = [] { return picker::echoCancellationAvailable(); };
    view.setAppLister([](bool) { return std::vector<apps::AudioApp>{}; });
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, view, 40, 20, 560, 760));
    view.open(false, {}, true, "mic", true);
    ASSERT_NE(view.findRow("echoOption"), nullptr); // bit 0 of the block's flags

    // Level 0.5 is -6 dB: the bar under the device name fills 90 % in green.
    auto* picker = view.findRow("devicePicker");
    ASSERT_NE(picker, nullptr);
    const auto barProbe = [&] {
        block.setLevel(0.5f, now());
        const auto img = grabOf(*view.findRow("devicePicker"));
        return img.countNear(0, img.height() - 14, img.width(), 8, kGreen, 12);
    };
    ASSERT_TRUE(loop->pumpUntil([&] { return barProbe() > 300; }));
    display->grab().savePng("source-picker-meter");
    {
        picker = view.findRow("devicePicker"); // rows are made anew by every rebuild
        ASSERT_NE(picker, nullptr);
        const auto img = grabOf(*picker);
        const auto r = picker->getLocalBounds();
        // Green from the left of the text column; the last tenth stays the empty track.
        int firstGreen = -1, lastGreen = -1;
        for (int x = 0; x < img.width(); ++x) {
            if (img.countNear(x, r.getHeight() - 12, 1, 4, kGreen, 12) > 0) {
                lastGreen = x;
                if (firstGreen < 0)
                    firstGreen = x;
            }
        }
        ASSERT_GT(lastGreen, firstGreen);
        const float column = static_cast<float>(r.getWidth() - 24 - 14 - 22 - 12 - 14 - 6 - 5 - 24);
        EXPECT_NEAR(static_cast<float>(lastGreen - firstGreen + 1) / column, 0.9f, 0.05f);
    }

    // State 3: the privacy warning replaces the meter.
    block.write({.state = 3, .flags = 1, .timeMs = now()});
    ASSERT_TRUE(loop->pumpUntil([&] { return view.findRow("warning") != nullptr; }));
    auto* warning = view.findRow("warning");
    ASSERT_TRUE(waitForColour(*warning, 0xffe8a33d, 30, 30)); // amber text
    EXPECT_EQ(dynamic_cast<picker::SourcePickerView::Note*>(warning)->text,
              "Your desktop is blocking the microphone for apps. Turn on microphone access in its privacy "
              "settings.");
    // No meter while the input is not being recorded: neither the green level nor its empty track.
    auto* blockedPicker = dynamic_cast<picker::SourcePickerView::DevicePicker*>(view.findRow("devicePicker"));
    ASSERT_NE(blockedPicker, nullptr);
    EXPECT_LT(blockedPicker->level, 0.0f);
    const auto img = grabOf(*blockedPicker);
    EXPECT_EQ(img.countNear(0, 0, img.width(), img.height(), kGreen, 12), 0);
    display->grab().savePng("source-picker-blocked");
    view.close();
}

TEST_F(PickerScreenTest, SourceRowStates) {
    struct Holder : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff1e1e1e)); }
    } holder;
    picker::SourceSection normal, amber, locked, compact, mixed;
    normal.update(true, false, {{"a.exe", "Alpha", 1.0f}, {"b.exe", "Beta", 1.0f}});
    amber.update(true, false, {{"a.exe", "Alpha", 1.0f}});
    amber.setUnresolvedApps({"Alpha", "Beta"});
    locked.update(false, true, {});
    compact.setCompact(1);
    compact.update(false, false, {});
    mixed.setInput(true, "", true);
    mixed.update(false, false, {});
    int clicks = 0;
    normal.onClick = [&] { ++clicks; };
    locked.onClick = [&] { ++clicks; };
    int y = 10;
    for (auto* s : {&normal, &amber, &locked, &compact, &mixed}) {
        holder.addAndMakeVisible(*s);
        s->setBounds(10, y, 380, s->rowHeight());
        y += s->rowHeight() + 10;
    }
    EXPECT_EQ(normal.rowHeight(), 32);
    EXPECT_EQ(compact.rowHeight(), 26);
    EXPECT_EQ(amber.value().getText(), "2 chosen apps aren't running");
    EXPECT_EQ(mixed.value().getText(), "All apps + Default input");
    ASSERT_TRUE(kxtest::showOnDesktop(*loop, holder, 60, 60, 400, y));
    ASSERT_TRUE(waitForColour(normal, 0xff2c2c2e, 2000));
    display->grab(60, 60, 400, y).savePng("source-row-states");

    const auto probe = [&](juce::Component& c, uint32_t colour, int tolerance = 8) {
        const auto img = grabOf(c);
        return img.countNear(0, 0, img.width(), img.height(), colour, tolerance);
    };
    EXPECT_GT(probe(amber, 0xffd9a441, 40), 20);  // amber text
    EXPECT_GT(probe(normal, kAccent, 60), 3);     // chevron
    EXPECT_EQ(probe(locked, kAccent, 60), 0);     // no chevron while locked
    EXPECT_GT(probe(locked, 0xff3a3a3c, 4), 50);  // locked outline
    EXPECT_LT(probe(compact, 0xff2c2c2e, 2), 50); // the compact row has no fill
    EXPECT_GT(probe(compact, 0xff1e1e1e, 2), 5000);

    // Hover: a real pointer over the normal row turns its outline blue and its fill lighter.
    const auto r = onScreen(normal);
    display->moveMouse(r.getCentreX(), r.getCentreY());
    ASSERT_TRUE(loop->pumpUntil([&] { return normal.isHovered() && probe(normal, 0xff343437, 2) > 2000; }));
    display->grab(60, 60, 400, y).savePng("source-row-hover");
    kxtest::clickComponent(*loop, *display, normal, {200, 16}, [&] { return clicks == 1; });
    EXPECT_EQ(clicks, 1);
    kxtest::clickComponent(*loop, *display, locked, {200, 16});
    EXPECT_EQ(clicks, 1); // a locked row does not open the picker
}
