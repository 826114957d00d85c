// The editor in each of its states at the narrowest, the default and the widest width, on a private
// X server: every state is a screenshot in build/screenshots/ ("editor-<state>-<width>.png") and
// its texts are probed where they land — no two texts overprint or touch, and none is cut (clipped
// or ellipsised) unless a tooltip shows it whole.

#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"
#include "plugin/takes/RecorderEngine.h"
#include "tests/support/JuceTestSupport.h"
#include "tests/support/TextProbe.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

// The background colour whose pixels tell that a state has been painted before its picture is
// taken.
constexpr uint32_t kBackground = 0xff1e1e1e;

// One row of the table. The name goes into the failure trace and the screenshot's file name, so it
// has to be unique and fit for a file name. "before" is called for each row and must be set, while
// "after" may be left empty.
struct EditorState {
    const char* name;
    // Sets up the processor before the editor opens.
    std::function<void(KestreluxCapturePlugin&)> before;
    // Acts on the open editor (takes, switches).
    std::function<void(KestreluxCapturePlugin&, PluginEditor&)> after;
};

// Stores by hand what a running session would report. Both rates are 48000, which matches the host
// rate set in the test, so these states show no conversion.
void connectedAndCapturing(KestreluxCapturePlugin& p) {
    auto& s = p.sessionState;
    s.connected.store(true);
    s.prepared.store(true);
    s.capturing.store(true);
    s.daemonRate.store(48000);
    s.rate.store(48000);
    s.channels.store(2);
}

// Records count takes of half a second each: 24000 frames in blocks of 480 at 48000 Hz. The editor
// must be open, because its own toggle starts and stops each take, while the samples go straight
// to the engine.
void recordTakes(KestreluxCapturePlugin& p, PluginEditor& e, int count) {
    auto& rec = *dynamic_cast<RecorderEngine*>(p.recorder());
    std::vector<float> left(480), right(480);
    const float* ptrs[] = {left.data(), right.data()};
    for (int t = 0; t < count; ++t) {
        e.toggleRecording();
        for (int64_t done = 0; done < 24000; done += 480) {
            for (int i = 0; i < 480; ++i)
                left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] =
                    0.5f * static_cast<float>(std::sin(0.03 * static_cast<double>(done + i)));
            rec.pushAudio(ptrs, 2, 480);
        }
        e.toggleRecording();
    }
}

// Built on the first call and shared by the three width runs. The rows hold functions and no
// processor or editor, so nothing carries over from one run to the next.
const std::vector<EditorState>& states() {
    static const std::vector<EditorState> all = {
        {"offline", [](KestreluxCapturePlugin& p) { p.sessionState.captureMode.store(kRecordMode); }, {}},
        {"offline-live-muted",
         [](KestreluxCapturePlugin& p) { p.sessionState.captureMode.store(kRouteMode); },
         {}},
        {"capturing",
         [](KestreluxCapturePlugin& p) {
             connectedAndCapturing(p);
             p.sessionState.captureMode.store(kRouteMode);
             p.sessionState.outputEnabled.store(true);
             // Two outside tools left out: the widest chip row there is.
             p.sessionState.excludedToolsMask.store(2 | 4);
             p.parameters.state.setProperty("advancedOpen", true, nullptr);
         },
         {}},
        {"record-with-takes",
         [](KestreluxCapturePlugin& p) {
             connectedAndCapturing(p);
             p.sessionState.captureMode.store(kRecordMode);
             p.parameters.state.setProperty("advancedOpen", true, nullptr);
         },
         [](KestreluxCapturePlugin& p, PluginEditor& e) {
             recordTakes(p, e, 3);
             // "Delete unused takes at close" on: its note under the list.
             auto* t = dynamic_cast<juce::ToggleButton*>(e.child("deleteUnusedToggle"));
             // The state is set silently and the handler is then called by hand, so it runs once
             // and finds the switch already on.
             t->setToggleState(true, juce::dontSendNotification);
             t->onClick();
         }},
        {"error",
         [](KestreluxCapturePlugin& p) {
             p.sessionState.captureMode.store(kRecordMode);
             p.sessionState.connected.store(true);
             p.sessionState.prepared.store(true);
             p.sessionState.daemonRate.store(48000);
             p.sessionState.lastError.store(2);
             // errorText is a string and not an atomic like the fields above, so it is written
             // under its lock. The guard holds until the lambda ends. The text is long on purpose,
             // so that it has to wrap at 380 px.
             std::lock_guard lock(p.sessionState.errorLock);
             p.sessionState.errorText = "The daemon could not open the output it captures: no sound server "
                                        "answered. Start PipeWire or "
                                        "PulseAudio, then choose the source again.";
         },
         {}},
        {"owner-notice",
         [](KestreluxCapturePlugin& p) {
             connectedAndCapturing(p);
             p.sessionState.ownedElsewhere.store(true);
             // The owner's name is a string too and has its own lock, separate from the one for
             // the error text.
             std::lock_guard lock(p.sessionState.ownerHostLock);
             p.sessionState.ownerHost = "Bitwig Studio (Untitled Project 3)";
         },
         {}},
        {"chooser", [](KestreluxCapturePlugin& p) { p.modeChoicePending.store(true); }, {}},
    };
    return all;
}

class EditorLayoutScreenTest : public kxtest::ScreenTest<::testing::TestWithParam<int>> {
protected:
    kxtest::IsolatedUser user;
};

TEST_P(EditorLayoutScreenTest, EveryStateReadsWithoutOverlapsOrCutTexts) {
    const int w = GetParam();
    for (const auto& st : states()) {
        SCOPED_TRACE(st.name);
        ProcessorServices services = defaultProcessorServices();
        services.makeSession = nullptr; // the flags set here stay as set
        auto plugin = std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
        // This comes before st.before(), because the "chooser" row sets the flag again. In the
        // other states the chooser would hide what is to be checked.
        plugin->modeChoicePending.store(false);
        plugin->setRateAndBufferSizeDetails(48000, 512); // the latency line shows
        st.before(*plugin);
        // A fixed host name keeps the texts, and so their widths, the same whatever program runs
        // the test.
        PluginEditor::Options o;
        o.hostDescription = "Bitwig Studio";
        o.hostDescriptionSet = true;
        auto editor = std::make_unique<PluginEditor>(*plugin, o);
        editor->setSize(w, editor->getHeight());
        ASSERT_TRUE(kxtest::showOnDesktop(*loop, *editor, 20, 20, w, editor->getHeight()));
        // Calling an empty std::function throws, hence the check. It runs after the editor is
        // shown, since recording and the switches work on the open window.
        if (st.after)
            st.after(*plugin, *editor);
        // Let the tick run (status, folder size, notes) and the window settle at its height.
        loop->pumpFor(std::chrono::milliseconds(400));
        // Waits for the requested width as well as for paint, because a picture taken during a
        // resize would be measured against the wrong layout.
        ASSERT_TRUE(loop->pumpUntil([&] {
            const auto r = editor->getScreenBounds();
            const auto img = display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight());
            return editor->getWidth() == w &&
                   img.countNear(0, 0, img.width(), img.height(), kBackground, 2) > 1000;
        }));
        // The first painted frame may come before the last layout change, so the window gets a
        // little longer to settle before it is grabbed.
        loop->pumpFor(std::chrono::milliseconds(150));
        const auto r = editor->getScreenBounds();
        // Saved before the texts are checked, so a failing state leaves its picture too, for
        // example "editor-capturing-380".
        display->grab(r.getX(), r.getY(), r.getWidth(), r.getHeight())
            .savePng(std::string("editor-") + st.name + "-" + std::to_string(w));
        const auto problems = kxtest::textProblems(*editor);
        // ADD_FAILURE does not end the test, so one run reports each problem of each state and not
        // just the first.
        for (const auto& p : problems)
            ADD_FAILURE() << w << " " << st.name << ": " << p;
        // An editor that drew no text would have no text problems either. Asking for more than
        // five texts keeps the check above from passing on an empty window.
        EXPECT_GT(kxtest::probeTexts(*editor).size(), 5u) << "the probe sees the editor's texts";
        // The window is taken off the desktop, then the editor goes, then the processor it refers
        // to, so the next state starts on a clear screen.
        editor->removeFromDesktop();
        editor.reset();
        plugin.reset();
    }
}

// Three widths with seven states each give 21 screenshots. The "W" suffix makes names such as
// W380, as test names may hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Widths, EditorLayoutScreenTest, ::testing::Values(380, 440, 620),
                         [](const auto& param) { return "W" + std::to_string(param.param); });

} // namespace
