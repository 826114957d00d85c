// A rebuild of the source picker's page with 40 applications and 8 inputs, measured against the
// view's 50 ms timer tick (the page is rebuilt from that tick when the live input's problem text or
// the device count changes, and from every changed application list): "tick_percent" is the share
// of one tick a rebuild takes. The plan alone (no components) is measured beside it.

#include "ui/picker/PickerRows.h"
#include "ui/picker/SourcePickerView.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace juce {
// One message of JUCE's Linux run loop (juce_events): the bench delivers the posted deletions of
// the discarded rows, which belong to a rebuild's cost.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

using namespace kestrelux;

namespace {
void deliverPosted() {
    while (juce::dispatchNextMessageOnSystemQueue(true)) {
    }
}
} // namespace

namespace {

std::vector<apps::AudioApp> apps(int n) {
    std::vector<apps::AudioApp> out;
    for (int i = 0; i < n; ++i) {
        apps::AudioApp a;
        a.identity = "app" + std::to_string(i) + ".exe";
        a.name = "Application " + std::to_string(i);
        a.pid = static_cast<uint32_t>(1000 + i);
        a.hasAudioSession = i % 3 == 0;
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<picker::InputDevice> inputs(int n) {
    std::vector<picker::InputDevice> out;
    for (int i = 0; i < n; ++i) {
        out.push_back({"dev" + std::to_string(i), "Input " + std::to_string(i), i % 2 ? "USB" : "Built-in",
                       48000.0, 2, i == 0, i == 7, i == 3});
    }
    return out;
}

constexpr double kTickSeconds = 0.050;

// Time per run as a percentage of one 50 ms tick.
benchmark::Counter tickFraction() {
    return benchmark::Counter(kTickSeconds / 100.0,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PageRebuild(benchmark::State& state) {
    juce::ScopedJuceInitialiser_GUI juce;
    picker::SourcePickerView view;
    view.setSize(560, 860);
    const auto devices = inputs(8);
    view.listInputs = [&] { return devices; };
    view.offsetsEnabled = true;
    view.setAppLister([](bool) { return std::vector<apps::AudioApp>{}; });
    view.setEnvironment([](const std::string&) { return std::optional<std::string>{}; });
    view.open(true, {{"app0.exe", "Application 0", 0.5f}, {"app4.exe", "", 1.0f}}, true, "dev1", true);
    view.close();
    view.applyAppList(apps(40));
    // Unfold "Other apps" and the device list, so that every application and input has its row.
    if (auto* other =
            dynamic_cast<picker::SourcePickerView::GroupHeader*>(view.findRow("group:Other apps"))) {
        other->onClick();
    }
    deliverPosted();
    if (auto* picker = dynamic_cast<picker::SourcePickerView::DevicePicker*>(view.findRow("devicePicker"))) {
        picker->onClick();
    }
    deliverPosted();
    for (auto _ : state) {
        view.rebuildRows();
        deliverPosted();
    }
    state.counters["rows"] = static_cast<double>(view.currentPlan().rows.size());
    state.counters["tick_percent"] = tickFraction();
}

void BM_PagePlanOnly(benchmark::State& state) {
    picker::PageState s;
    s.viewWidth = 560;
    s.rowWidth = 510;
    s.hasInputs = true;
    s.inputOn = true;
    s.chooseAppsMode = true;
    s.otherAppsExpanded = true;
    s.deviceListExpanded = true;
    s.virtualDevicesExpanded = true;
    s.offsetsEnabled = true;
    s.scannedApps = apps(40);
    s.inputDevices = inputs(8);
    s.inputId = "dev1";
    s.chosenApps = {{"app0.exe", "Application 0", 0.5f}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(picker::planPage(s));
    }
    state.counters["tick_percent"] = tickFraction();
}

} // namespace

BENCHMARK(BM_PageRebuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PagePlanOnly)->Unit(benchmark::kMicrosecond);
