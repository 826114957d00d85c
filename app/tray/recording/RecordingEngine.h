#pragma once
// The tray's recording engine: for one take, a thread ("Recording Engine") maps the plug-in ring
// through an opening of its own, claims a reader slot, finds the rate the daemon really captures at,
// reads the ring every 5 ms in whole frames of the ring's own channel count, maps them to the take's
// one or two channels, resamples to the take's rate and writes the WAV file. A stop drains what the
// daemon had written when it was asked; a cancel ends at once and deletes the file. After every take
// it measures the peak, judges whether the take was silent, publishes the result into AppState and
// sends usage events; a census sampler thread notes what the desktop played meanwhile, so that a
// silent take can be explained.
//
// startRecording, stopRecording and cancelRecording run on the message thread and talk to the
// engine's thread through atomics and its wake-up. Neither stop nor cancel ever abandons the thread
// (it may hold AppState's lock): after their time-outs they log and go on waiting. A new take is
// refused until the previous thread has ended. Callers must not hold AppState::lock while they stop
// or cancel: the engine's thread takes it every pass.
#include "app/tray/recording/MfResampler.h"
#include "app/tray/recording/WavWriter.h"
#include "app/tray/state/AppState.h"
#include "core/log/Sentry.h"
#include "platform/os/Env.h"
#include "platform/system/PlaybackCensus.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrelux::tray {

// What the census sampler saw during one take.
struct CensusSummary {
    int32_t scans = 0;
    int32_t scansWithAudio = 0;
    std::vector<std::string> playingApps;
};

// Runs a playback scan about once a second on its own thread while it runs.
class PlaybackCensusSampler {
public:
    explicit PlaybackCensusSampler(std::function<PlaybackScan()> scan);
    ~PlaybackCensusSampler();
    void start();
    // Stops the thread (ends its wait at once) and returns what it counted.
    CensusSummary stop();

private:
    void run();

    std::function<PlaybackScan()> scan_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    CensusSummary counts_;
    std::thread thread_;
};

// How a finished take is judged (step by step the same for every take).
enum class TakeEvent { None, SilentTake, FirstSuccess, ShortTakeNoAudio, NoBytes };
struct TakeVerdict {
    float peakDb = -144.0f;
    bool silent = false;
    TakeEvent event = TakeEvent::None;
};
TakeVerdict judgeTake(double seconds, float peak, uint64_t dataBytes, bool cancelled);

// Maps `frames` ring frames of `ringChannels` (1 to 32) to `takeChannels` (1 or 2): the first two
// channels, or their mean for mono; a mono ring is duplicated for stereo.
void mapRingChannels(const float* in, uint32_t frames, uint32_t ringChannels, float* out, uint32_t takeChannels);

// "a,b,c,d" or "a,b,c,d,…" for five or more.
std::string joinApps(const std::vector<std::string>& apps);
sentry::Tags censusTags(const CensusSummary& census);
sentry::Tags selectionTags(const SourceSelection& selection);

struct RecordingEngineOptions {
    // Where the runtime folder and the source-selection file are found.
    os::EnvLookup env = os::processEnv();
    // One playback census (default: scanPlayback on the process's audio system).
    std::function<PlaybackScan()> scan;
};

class RecordingEngine {
public:
    static constexpr int kOpenRetryMs = 1000;
    static constexpr int kReplyWaitMs = 500;
    static constexpr int kDrainTimeoutMs = 2000;
    static constexpr int kStopWaitMs = 5000;
    static constexpr int kCancelWaitMs = 3000;
    static constexpr uint32_t kChunkFrames = 4096;
    static constexpr int kMaxChunksPerPass = 64;

    RecordingEngine(AppState& state, IAsyncUpdater& updater, RecordingEngineOptions options = {});
    // Stops a running take as stopRecording does, then waits for the thread.
    ~RecordingEngine();
    RecordingEngine(const RecordingEngine&) = delete;
    RecordingEngine& operator=(const RecordingEngine&) = delete;

    enum class Refusal { None, AlreadyRecording, PreviousTakeEnding, Rate };
    static constexpr int32_t kMinRate = 8000;
    static constexpr int32_t kMaxRate = 384000;

    // False while a take runs, the previous take's thread has not ended, or the rate lies outside
    // kMinRate to kMaxRate (lastRefusal says which). Channels outside 1–2 are recorded as stereo
    // (or mono for less than 1); bit depths other than 16 and 24 as 32. A take that then cannot be
    // set up (no ring, no reader slot, no converter, no file) leaves takeStartFailed in AppState.
    bool startRecording(const std::filesystem::path& file, int32_t sampleRate, int32_t channels, int32_t bitDepth);
    Refusal lastRefusal() const { return lastRefusal_; }
    // Takes the ring's write position, asks the thread to read up to it and to finish the file, and
    // waits for it. Called before the daemon is asked to stop, the drain ends on the first pass.
    void stopRecording();
    void cancelRecording();

    bool isRecording() const { return recordingActive_.load(); }
    // The take's thread is still running (also after recordingActive cleared).
    bool threadRunning() const;
    // Tests: waits until the take's thread has ended.
    void waitForThread();

    int32_t silentTakeCount() const { return silentTakeCount_.load(); }
    int64_t lastSilentTakeTime() const { return lastSilentTakeTime_.load(); }

private:
    void run();
    void wake();
    // Waits up to `ms`; ended early by wake(). False when asked to exit.
    void waitMs(int ms);
    bool waitThreadEnd(int ms);
    void joinThread();
    // The ring's write position; nullopt when the ring cannot be opened.
    std::optional<uint64_t> snapshotWritePosition() const;
    // A take that could not start: the person is told why (AppState news).
    void reportStartFailure(const std::string& why);

    AppState& state_;
    IAsyncUpdater& updater_;
    RecordingEngineOptions options_;

    std::filesystem::path outputFile_;
    int32_t sampleRate_ = 48000;
    int32_t channels_ = 2;
    int32_t bitDepth_ = 32;
    int32_t replyCountAtStart_ = 0;
    Refusal lastRefusal_ = Refusal::None;

    std::atomic<bool> recordingActive_{false};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> exitRequested_{false};
    std::atomic<uint64_t> drainTarget_{0};
    std::atomic<bool> drainTargetKnown_{false};
    std::atomic<int32_t> silentTakeCount_{0};
    std::atomic<int64_t> lastSilentTakeTime_{0};

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool threadDone_ = true;
    std::thread thread_;
};

} // namespace kestrelux::tray
