#pragma once
// The take preview: plays one take file, mixed into the plug-in's output inside the host's audio
// callback while the host runs it, and on the system's default output device (JUCE's device
// manager) when the host has not prepared the plug-in, renders nothing within 250 ms of the start,
// or stops calling while the preview plays. No device ends the preview cleanly (play returns false).
//
// Threads: play, stop and tick on the message thread; prepare on a host thread; process on the
// host's audio thread (no allocation, no lock: `mode` and `lastHostBlockTick` are atomics; process
// marks itself busy before it looks at the mode, and stop sets the mode to idle and then waits at
// most one host block for that mark to clear before it detaches anything); the "Kestrelux take
// preview" thread reads ahead from the file.
//
// Each preview gets a transport of its own, dropped at its end: JUCE's transport, asked to stop
// while nothing pulls from it, would wait a second for a callback that never comes.

#include "app/vst/processor/ProcessorSeams.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrelux::plugin {

inline constexpr uint32_t kHostStartTimeoutMs = 250;
// The host rendered blocks and then stopped calling for this long: the preview moves to the device.
inline constexpr uint32_t kHostSilentTimeoutMs = 500;
inline constexpr int kPreviewReadAhead = 32768;

class TakePlayer : public ITakePlayer, public juce::AudioFormatManager {
public:
    enum Mode : int { Idle = 0, Host = 1, Device = 2 };

    struct Environment {
        // Milliseconds of the system's millisecond counter; default JUCE's.
        std::function<uint32_t()> millisecondCounter;
        // Opens the output device; returns the device manager or an error text. Default: the
        // system's default output, 0 inputs and 2 outputs.
        std::function<std::unique_ptr<juce::AudioDeviceManager>(juce::String& error)> openDevice;
    };

    TakePlayer();
    explicit TakePlayer(Environment environment);
    ~TakePlayer() override;

    // Message thread.
    bool play(const juce::File& file);
    void stop();
    void tick();
    int mode() const { return mode_.load(); }
    juce::File currentFile() const {
        std::lock_guard lock(controlLock_);
        return currentFile_;
    }
    bool isPlaying() const { return mode_.load() != Idle; }
    // Seconds into the take, and its length (0 when idle).
    double positionSeconds() const;
    double lengthSeconds() const;

    // Host threads.
    void prepare(double sampleRate, int maxBlock) override;
    void process(juce::AudioBuffer<float>& buffer) override;

    static std::unique_ptr<juce::AudioDeviceManager> openDefaultDevice(juce::String& error);

private:
    void startOnDevice();
    // Leaves host playback: no host block renders the preview once this returns.
    void leaveHost();
    void render(juce::AudioBuffer<float>& buffer);
    uint32_t now() const { return env_.millisecondCounter(); }

    Environment env_;
    juce::TimeSliceThread thread_{"Kestrelux take preview"};
    // Held by play, stop, tick and prepare (the editor's thread and the host's prepare may meet);
    // never by process.
    mutable std::recursive_mutex controlLock_;
    std::unique_ptr<juce::AudioTransportSource> transport_;
    std::atomic<bool> inProcess_{false};
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource_;
    juce::File currentFile_;
    bool mono_ = false;
    std::atomic<int> mode_{Idle};
    std::atomic<uint32_t> lastHostBlockTick_{0};
    uint32_t playStartTick_ = 0;
    std::atomic<double> hostRate_{0.0};
    std::atomic<int> hostBlockSize_{0};
    juce::AudioBuffer<float> scratch_{2, 1};
    std::unique_ptr<juce::AudioDeviceManager> device_;
    juce::AudioSourcePlayer sourcePlayer_;
};

} // namespace kestrelux::plugin
