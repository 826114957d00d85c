// A plug-in instance in a process of its own that records a take from the daemon's capture and is
// then killed by the test (a host that crashes, or is killed, during a take):
//
//   kx-take-child REPORT-FILE
//
// Creates the instrument's processor as the plug-in's entry point does, prepares it at 48 kHz in
// record mode, waits for the capture ring, starts a take and writes the take's path into
// REPORT-FILE; then keeps recording until it is killed. Exit 1 when any step fails.

#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/takes/RecorderEngine.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <juce_events/juce_events.h>
#include <thread>

using namespace kestrelux::plugin;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kx-take-child REPORT-FILE\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<juce::AudioProcessor> processor(createCapturePlugin(CaptureVariant::Instrument));
    auto* plugin = dynamic_cast<KestreluxCapturePlugin*>(processor.get());
    if (plugin == nullptr) {
        return 1;
    }
    plugin->sessionState.captureMode.store(kRecordMode);
    plugin->setRateAndBufferSizeDetails(48000.0, 512);
    plugin->prepareToPlay(48000.0, 512);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (plugin->sessionState.ring.load() == nullptr) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "kx-take-child: no capture ring\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto* recorder = dynamic_cast<RecorderEngine*>(plugin->recorder());
    if (recorder == nullptr || !recorder->startRecording(48000.0, 2)) {
        std::fprintf(stderr, "kx-take-child: no take\n");
        return 1;
    }
    { std::ofstream(argv[1]) << recorder->currentTakeFile().getFullPathName() << "\n"; }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
