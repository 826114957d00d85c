#pragma once
// The capture plug-in's audio processor, one source for both variants (effect and instrument).
//
// Record mode (captureMode 0): the audio callback only mixes the take preview into the buffer.
// Route mode (1, "Live to track"): the audio callback reads the newest captured audio from the
// plug-in ring through the instance's reader slot, follows the daemon's clock while converting to
// the host's rate, optionally sums to mono and removes DC, applies the gain and hands it on.
//
// When it has nothing to deliver, the effect leaves the host's input in the buffer and the
// instrument outputs silence. The audio callback never allocates, locks (it only tries
// readerLock), logs or waits; it counts why it delivered nothing, and the session thread logs each
// change of that reason once.
//
// A facility that cannot be built (logging, crash reporting, the take recorder, the preview, the
// record or session thread) leaves a working instance without it, never a failed construction.
// The session and record threads are given 2000 ms to end; one that does not is left to finish on
// its own, holding shares of the state (and recorder) it uses, never a pointer into this object.

#include "plugin/live/ClockFollowingReader.h"
#include "plugin/processor/CaptureIdentity.h"
#include "plugin/processor/ProcessorSeams.h"
#include "plugin/session/CaptureSessionState.h"
#include "plugin/session/DcBlocker.h"

#include <atomic>
#include <juce_audio_processors/juce_audio_processors.h>
#include <memory>
#include <mutex>

namespace kestrelux::plugin {

inline constexpr const char* kAutoOutputFile = ".vst-auto-output";
inline constexpr const char* kCaptureModeFile = ".vst-capture-mode";
inline constexpr int32_t kRecordMode = 0;
inline constexpr int32_t kRouteMode = 1;
inline constexpr uint32_t kStaleHeartbeatMs = 3000;

// The host's rate as one integer, the same for building the resampling filters at prepare and for
// every block (truncated, as the rate is reported to the daemon).
inline uint32_t hostRateOf(double sampleRate) {
    return sampleRate > 0.0 && sampleRate < 4.0e9 ? static_cast<uint32_t>(sampleRate) : 0u;
}

class KestreluxCapturePlugin : public juce::AudioProcessor,
                               private juce::AudioProcessorValueTreeState::Listener,
                               private juce::Timer {
public:
    explicit KestreluxCapturePlugin(CaptureVariant variant, ProcessorServices services = {});
    ~KestreluxCapturePlugin() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // The session thread: created on first need, stopped by releaseResources and destruction.
    void ensureIpcThread();
    void stopIpcThread();
    bool hasIpcThread();
    // For the editor: reach the session thread safely; nothing happens without one (the first
    // starts one, as "Start Daemon" does).
    void requestDaemonStart();
    void notifySourceChanged();

    CaptureVariant variant() const { return variant_; }
    const CaptureIdentity& identity() const { return captureIdentity(variant_); }

    // Processors of this host process prepared for real-time playback and not yet released.
    static std::atomic<int32_t> activeInstances;

    // ---- Members the editor and the session pieces reach directly -------------------------------
    std::atomic<bool> modeChoicePending{false};
    juce::AudioProcessorValueTreeState parameters;

private:
    // Shared with the session and record threads, so that one that outlives this object (it did not
    // end within 2000 ms) still works on live memory.
    std::shared_ptr<CaptureSessionState> sharedState_;

public:
    CaptureSessionState& sessionState;
    IRecorderEngine* recorder() const { return recorder_.get(); }
    ITakePlayer* player() const { return player_.get(); }
    const live::ClockFollowingReader& liveReader() const { return liveReader_; }

    // The delay the live path adds, in host frames, as the audio callback last measured it (the
    // cushion the clock-following reader holds plus its filter's delay; 0 in record mode).
    int measuredLatency() const { return measuredLatency_.load(std::memory_order_relaxed); }
    // Reports the measured latency to the host (setLatencySamples) when it differs from the
    // reported one by more than 2 ms, so that a DAW aligns what it records from the track. Called
    // on the message thread, twice a second while a message loop runs, and by prepareToPlay.
    void publishLatency();

private:
    static BusesProperties busesFor(CaptureVariant v);
    void setUpReporting();
    void setUpFacilities();
    void readFlagFiles();
    void stopRecordThread();
    void parameterChanged(const juce::String& parameterID, float newValue) override;
    void earlyExit(juce::AudioBuffer<float>& buffer, bool zeroMeters);
    void silent(juce::AudioBuffer<float>& buffer, SilenceReason reason, bool zeroMeters = true);
    void deliverRoute(juce::AudioBuffer<float>& buffer);
    void timerCallback() override { publishLatency(); }

    const CaptureVariant variant_;
    ProcessorServices services_;
    bool crashReportingGuard_ = false;
    std::mutex ipcLock_;
    std::unique_ptr<ISessionThread> ipcThread_;
    std::shared_ptr<IRecorderEngine> recorder_;
    std::unique_ptr<ITakePlayer> player_;
    std::unique_ptr<ICaptureRecordThread> recordThread_;
    std::atomic<float>* gainValue_ = nullptr;
    std::atomic<float>* monoValue_ = nullptr;
    std::atomic<float>* dcFilterValue_ = nullptr;
    live::ClockFollowingReader liveReader_;
    DcBlocker dcBlocker_;
    std::atomic<uint32_t> hostRate_{0}; // hostRateOf() of the last prepare
    uint32_t lastHeartbeat_ = 0;
    uint32_t lastHeartbeatChangeMs_ = 0;
    bool heartbeatSeen_ = false;
    int64_t successSamples_ = 0;
    bool countedActive_ = false;
    std::atomic<int> measuredLatency_{0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(KestreluxCapturePlugin)
};

// The factory of both plug-in entry points. Never returns null: when even an instance without its
// facilities cannot be made, a silent stand-in is returned (JUCE's wrappers use the result as is).
juce::AudioProcessor* createCapturePlugin(CaptureVariant variant);
juce::AudioProcessor* createCapturePlugin(CaptureVariant variant, ProcessorServices services);

} // namespace kestrelux::plugin
