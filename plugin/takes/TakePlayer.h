#pragma once
// The take preview: plays one take file, mixed into the plug-in's output inside the host's audio
// callback while the host runs it, and on the system's default output device (JUCE's device
// manager) when the host has not prepared the plug-in, renders nothing within 250 ms of the start,
// or stops calling while the preview plays. No device ends the preview cleanly (play returns false).
//
// The audio side takes no lock and never waits for the disk: the "Kestrelux take preview" thread
// reads the file, converts it to the rate of whoever plays it (the host's or the device's) and
// fills a single-reader single-writer FIFO of 32768 frames; the host's audio callback (or the
// device's) only takes frames out of it. Position and state are atomics the editor reads.
//
// Threads: play, stop and tick on the message thread; prepare on a host thread; process on the
// host's audio thread (`mode` and `lastHostBlockTick` are atomics; process marks itself busy
// before it looks at the mode, and stop sets the mode to idle and then waits at most one host block
// for that mark to clear before it detaches anything); the preview thread fills the FIFO under a
// lock that only it and the message thread take.

#include "plugin/live/SincResampler.h"
#include "plugin/processor/ProcessorSeams.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>
#include <mutex>
#include <vector>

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
    // Seconds into the take, and its length (0 when idle); atomics, safe from any thread.
    double positionSeconds() const;
    double lengthSeconds() const { return lengthSeconds_.load(); }
    // Frames the preview thread has converted and the audio side has not taken yet.
    int bufferedFrames() const { return fifo_.getNumReady(); }

    // Host threads.
    void prepare(double sampleRate, int maxBlock) override;
    void process(juce::AudioBuffer<float>& buffer) override;

    static std::unique_ptr<juce::AudioDeviceManager> openDefaultDevice(juce::String& error);

private:
    class Feed;
    class DeviceOutput;

    void startOnDevice();
    // Leaves host playback: no host block renders the preview once this returns.
    void leaveHost();
    // Restarts the feed at `fromSeconds` for a player at `rate` (nobody pulls meanwhile).
    void retarget(double rate, double fromSeconds);
    // Fills the FIFO as far as it has room (preview thread); returns the wait before the next call.
    int fill();
    // Adds up to `frames` frames of the preview to `out` (audio threads): no lock, no wait.
    void pull(float* const* out, int channels, int frames);
    uint32_t now() const { return env_.millisecondCounter(); }
    // Where the preview is in the take, also while it is between players.
    double playedSeconds() const;

    Environment env_;
    juce::TimeSliceThread thread_{"Kestrelux take preview"};
    std::unique_ptr<Feed> feed_;
    std::unique_ptr<DeviceOutput> deviceOutput_;
    // Held by play, stop, tick and prepare (the editor's thread and the host's prepare may meet);
    // never by process.
    mutable std::recursive_mutex controlLock_;
    juce::File currentFile_;
    std::atomic<bool> inProcess_{false};
    std::atomic<int> mode_{Idle};
    std::atomic<uint32_t> lastHostBlockTick_{0};
    uint32_t playStartTick_ = 0;
    std::atomic<double> hostRate_{0.0};
    std::atomic<int> hostBlockSize_{0};
    std::unique_ptr<juce::AudioDeviceManager> device_;

    // The FIFO between the preview thread (writer) and the audio side (reader).
    juce::AbstractFifo fifo_{kPreviewReadAhead};
    juce::AudioBuffer<float> fifoBuffer_{2, kPreviewReadAhead};
    std::atomic<int64_t> consumed_{0};      // frames taken out since the last retarget
    std::atomic<double> outputRate_{0.0};   // the rate of the frames in the FIFO
    std::atomic<double> startSeconds_{0.0}; // where in the take the current run began
    std::atomic<double> lengthSeconds_{0.0};
    std::atomic<bool> exhausted_{false}; // the whole take (and the filter's tail) is in the FIFO

    // The preview thread's side, under feedLock_ (the message thread takes it to change the take).
    std::mutex feedLock_;
    std::unique_ptr<juce::AudioFormatReader> reader_;
    int fileChannels_ = 0;
    int64_t readPosition_ = 0; // frames of the file read so far
    double step_ = 1.0;        // file frames per output frame
    bool convert_ = false;
    int tailLeft_ = 0; // zero frames still to push through the filter after the end of the file
    std::array<live::SincResampler, 2> resamplers_;
    juce::AudioBuffer<float> fileBlock_;
    std::array<std::vector<float>, 2> converted_;
};

} // namespace kestrelux::plugin
