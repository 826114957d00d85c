#pragma once
// The tray's recording engine: for one take, a thread ("Recording Engine") maps the plug-in ring
// through an opening of its own, claims a reader slot, finds the rate the daemon really captures at,
// reads the ring every 20 ms in whole frames of the ring's own channel count, maps them to the take's
// one or two channels, resamples to the take's rate and writes the WAV file. A stop drains what the
// daemon had written when it was asked; a cancel ends at once and deletes the file. After every take
// it measures the peak, judges whether the take was silent, publishes the result into AppState and
// sends usage events. A take outlives its capture's breaks (the daemon stopped or started again, the
// audio server gone and back, a ring started over): what did not come is silence of its length in
// the file (TakeTimeline), and the end of the take says how much and where; a census sampler thread notes
// what the desktop played meanwhile, so that a silent take can be explained.
//
// startRecording, stopRecording and cancelRecording run on the message thread and talk to the
// engine's thread through atomics and its wake-up. Neither stop nor cancel ever abandons the thread
// (it may hold AppState's lock): after their time-outs they log and go on waiting. A new take is
// refused until the previous thread has ended. Callers must not hold AppState::lock while they stop
// or cancel: the engine's thread takes it every pass.
#include "base/log/Sentry.h"
#include "base/os/Env.h"
#include "core/devices/PlaybackCensus.h"
#include "tray/recording/MfResampler.h"
#include "tray/recording/TakeTimeline.h"
#include "tray/recording/WavWriter.h"
#include "tray/state/AppState.h"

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

// Runs a playback scan about once a second on its own thread while it runs. The census only ever
// explains a take without sound: once the take has heard sound (audioHeard), it scans no more.
class PlaybackCensusSampler {
public:
    explicit PlaybackCensusSampler(std::function<devices::PlaybackScan()> scan);
    ~PlaybackCensusSampler();
    void start();
    // The take's peak reached the level a silent take never has: no scan is needed from here on.
    void audioHeard();
    // Stops the thread (ends its wait at once) and returns what it counted.
    CensusSummary stop();

private:
    void run();

    std::function<devices::PlaybackScan()> scan_;
    std::atomic<bool> running_{false};
    std::atomic<bool> heard_{false};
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
// A take this long or longer whose peak stays below -60 dBFS is silent.
inline constexpr double kSilentTakeMinSeconds = 3.0;
TakeVerdict judgeTake(double seconds, float peak, uint64_t dataBytes, bool cancelled);

// Maps `frames` ring frames of `ringChannels` (1 to 32) to `takeChannels` (1 or 2): the first two
// channels, or their mean for mono; a mono ring is duplicated for stereo.
void mapRingChannels(const float* in, uint32_t frames, uint32_t ringChannels, float* out,
                     uint32_t takeChannels);

// "a,b,c,d" or "a,b,c,d,…" for five or more.
std::string joinApps(const std::vector<std::string>& apps);
sentry::Tags censusTags(const CensusSummary& census);
sentry::Tags selectionTags(const identity::SourceSelection& selection);

struct RecordingEngineOptions {
    // Where the runtime folder and the source-selection file are found.
    os::EnvLookup env = os::processEnv();
    // One playback census (default: scanPlayback on the process's audio system).
    std::function<devices::PlaybackScan()> scan;
    // How long a take waits, beyond the StartCapture reply's own wait, for the ring to name the
    // capture's rate before it gives up with a notice.
    int rateWaitMs = 10000;
    // Whether the ring's writer is a live capture, which hands audio over as it is heard: a take then
    // keeps its file true to the clock (TakeTimeline). Tests whose writer writes when it likes turn
    // it off (laps still become silence).
    bool liveWriter = true;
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
    // The wait between passes of a take: two of the daemon's 10 ms blocks, so each pass finds audio
    // and the ring (about a second) never comes near to filling. A stop's drain looks every 5 ms.
    static constexpr int kPassWaitMs = 20;
    static constexpr int kDrainWaitMs = 5;
    // The take's time and size are published every pass; the application is asked to show them at
    // most this often (its size line changes about four times a second, its time once).
    static constexpr int kUpdateIntervalMs = 250;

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
    //
    // The take begins at the press: the ring's write position is read here, and when a capture was
    // already running (for a plug-in, say) the take starts at that position, with the audio the
    // ring already holds from the press on. Without a running capture it starts at the first frame
    // the daemon writes for it (AppState::recordingStarting until then).
    bool startRecording(const std::filesystem::path& file, int32_t sampleRate, int32_t channels,
                        int32_t bitDepth);
    // The press itself: the ring position the next take begins at, read now (the caller marks it
    // before anything else it does for the take). Without it startRecording reads it.
    void markPress() {
        markedPress_ = snapshotWritePosition();
        pressMarked_ = true;
    }
    // The ring holds another source than the take's (a new capture is being asked for): the take
    // begins with that capture's first frame, and reads nothing before its StartCapture reply.
    void markPressUnusable() {
        markedPress_.reset();
        pressMarked_ = true;
    }
    // How long the next take waits for the daemon's ring (default kOpenRetryMs): longer while the
    // daemon is still starting.
    void setStartWaitMs(int ms) { startWaitMs_ = ms; }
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
    // One take, on the engine's thread: set up, read pass by pass until stopped or cancelled, then
    // finish (or delete) the file and report the take.
    void run();

    // What the steps of one take share (RecordingEngine.cpp).
    struct Take;
    enum class Drain { Pending, Complete };

    // Setting up. A step that returns false has told the person why (except when the take was ended
    // meanwhile); the take then ends without a file.
    // Maps the plug-in ring through an opening of our own, waiting for it as long as the start allows.
    bool openRing(Take& take);
    bool claimReaderSlot(Take& take);
    void releaseSlot(Take& take);
    // The take begins at the press. A capture that already ran then has the press in the ring: the
    // reader goes back to it. The ring starts over (at 0) when a capture starts, so a position at or
    // below the press means no capture ran at the press (or it started over since): the take then
    // begins with the first frame written for it.
    void startAtPress(Take& take);
    // The rate the daemon captures at: the running capture's, or the StartCapture reply's.
    bool learnCaptureRate(Take& take);
    // Waits up to rateWaitMs for the ring's header (or a late reply) to name the capture's rate.
    bool waitForRingRate(Take& take, int32_t replyCountBefore);
    // The ring's channels: read in its own frame stride, mapped to the take's.
    bool mapChannelsToTake(Take& take);
    bool makeResampler(Take& take);
    bool openFile(Take& take);
    // Buffers, the census sampler and the take's bookkeeping.
    void prepareTake(Take& take);

    // Reading: a pass every kPassWaitMs until the stop's drain completes or the take is ended.
    void runPasses(Take& take);
    // The ring's header lost this reader's bit (a ring cut short and given back its size): claimed again.
    void keepSlotClaimed(Take& take);
    // The writer started over under the take (a new capture, a daemon started again): the reader's
    // position went back with it, and the timeline is told.
    void noteRingStartedOver(Take& take);
    // A break in the capture: its audio waits to settle, then goes in after the silence it missed
    // (held in memory while late audio may still take it back). False while the pass is to read
    // nothing.
    bool placeAfterBreak(Take& take);
    // `frames` capture frames of silence into the file.
    void writeSilence(Take& take, int64_t frames);
    // `frames` just read into readBuf go in the file, less what a placed silence already stood for
    // (added to `lateSoFar`).
    void writeArrived(Take& take, uint32_t frames, TakeTimeline::Late& lateSoFar);
    // Silences still held when the take ends go to the file (less what late audio took back).
    void releaseHeldSilence(Take& take);
    // The capture came back at another rate than the take reads at: said once.
    void warnIfRateChanged(Take& take);
    // A capture rebuilt for another channel count: its frames are read in their new layout.
    void followRingChannels(Take& take);
    // Up to kMaxChunksPerPass chunks of what the ring holds, into the file.
    void readRing(Take& take);
    void noteSoundHeard(Take& take);
    void warnIfBehind(Take& take);
    // The take's time and size into AppState.
    void publishProgress(Take& take);
    // Asks the application to show them, at most every kUpdateIntervalMs.
    void askForUpdate(Take& take);
    // After a stop: Complete once the reader has reached where the take ends (or gave up waiting).
    Drain drain(Take& take);

    // Ending.
    // A capture that had not come back by the stop: the file goes on in silence to the stop.
    void padToTheStop(Take& take);
    // The resampler's tail, then the file closed.
    void finishFile(Take& take);
    // A disk that refused the take: logged, and the cut-short notice for the person.
    void noteWriteFailure(Take& take);
    // The reader slot and the ring given back, the census sampler stopped.
    void releaseRing(Take& take);
    // A cancelled take leaves no file.
    void deleteCancelledFile();
    // What the person is told of the stretches the capture could not deliver; empty when none.
    std::string gapSentence(const Take& take) const;
    // The take judged, and the result published into AppState.
    void publishTakeEnd(Take& take);
    void sendUsageEvents(const Take& take);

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
    int startWaitMs_ = kOpenRetryMs;
    // The ring's write position at the press (nullopt: no ring then).
    std::optional<uint64_t> pressPosition_;
    std::optional<uint64_t> markedPress_;
    bool pressMarked_ = false;
    Refusal lastRefusal_ = Refusal::None;

    std::atomic<bool> recordingActive_{false};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> exitRequested_{false};
    std::atomic<uint64_t> drainTarget_{0};
    std::atomic<bool> drainTargetKnown_{false};
    std::atomic<int64_t> stopAtNs_{0}; // steady clock at the stop (0: none)
    std::atomic<int32_t> silentTakeCount_{0};
    std::atomic<int64_t> lastSilentTakeTime_{0};

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool threadDone_ = true;
    std::thread thread_;
};

} // namespace kestrelux::tray
