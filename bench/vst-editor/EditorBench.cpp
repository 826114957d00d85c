// One full paint of the plug-in editor at 440 × 468, measured against its 33 ms status tick (the
// tick repaints the whole window every time): "tick_percent" is the share of one tick a paint
// takes. The state is the busiest the window draws here: capturing with both meters moving, three
// chips, the rate and latency lines. The tick's own work is measured beside it.

#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

constexpr double kTickSeconds = 0.033;

benchmark::Counter tickFraction() {
    return benchmark::Counter(kTickSeconds / 100.0,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A data folder of the bench's own, so the processor's mode file lands nowhere real.
struct PrivateFolders {
    PrivateFolders() {
        char pattern[] = "/tmp/kx-editor-bench-XXXXXX";
        root = mkdtemp(pattern);
        setenv("LOCALAPPDATA", root.c_str(), 1);
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        setenv("KESTRELUX_RUNTIME_DIR", root.c_str(), 1);
    }
    ~PrivateFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

struct Busy {
    PrivateFolders folders;
    juce::ScopedJuceInitialiser_GUI juce;
    os::ManualClock clock;
    KestreluxCapturePlugin plugin{CaptureVariant::Effect, ProcessorServices{}};
    std::unique_ptr<PluginEditor> editor;

    Busy() {
        plugin.modeChoicePending.store(false);
        plugin.setRateAndBufferSizeDetails(44100, 512);
        auto& s = plugin.sessionState;
        s.captureMode.store(kRouteMode);
        s.outputEnabled.store(true);
        s.connected.store(true);
        s.prepared.store(true);
        s.capturing.store(true);
        s.rate.store(48000);
        s.daemonRate.store(48000);
        s.channels.store(2);
        s.excludedToolsMask.store(6);
        PluginEditor::Options o;
        o.clock = &clock;
        o.hostDescription = "REAPER";
        o.hostDescriptionSet = true;
        editor = std::make_unique<PluginEditor>(plugin, o);
        editor->setSize(440, 468);
    }
    void moveMeters(int i) {
        const float v = 0.3f + 0.2f * static_cast<float>(i % 7) / 7.0f;
        for (int m = 0; m < 4; ++m)
            plugin.sessionState.meters[static_cast<size_t>(m)].store(v * (m < 2 ? 1.0f : 0.7f));
        clock.advanceMs(33);
    }
};

void BM_EditorPaint(benchmark::State& state) {
    Busy busy;
    for (int i = 0; i < 20; ++i) {
        busy.moveMeters(i);
        busy.editor->tick();
    }
    juce::Image image(juce::Image::ARGB, 440, 468, true);
    for (auto _ : state) {
        juce::Graphics g(image);
        busy.editor->paint(g);
    }
    state.counters["tick_percent"] = tickFraction();
}

void BM_EditorTick(benchmark::State& state) {
    Busy busy;
    int i = 0;
    for (auto _ : state) {
        busy.moveMeters(i++);
        busy.editor->tick();
    }
    state.counters["tick_percent"] = tickFraction();
}

} // namespace

BENCHMARK(BM_EditorPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditorTick)->Unit(benchmark::kMicrosecond);
