/*
 * Records one take at a time from the shared audio ring into a WAV file, on a thread of its own.
 * The caller's side notes the ring position at the press, resets the flags and launches the
 * thread, which opens the ring, claims a reader slot, learns the capture rate, creates the file
 * and then reads in short passes. Stop and cancel talk to that thread through flags and one
 * condition variable, and both wait until it has ended. Frames go from ring to channel mapping,
 * then possibly into memory behind a placed silence, then through rate conversion to the writer.
 * Results and start failures reach the rest of the program through the shared state, followed by
 * an update request.
 */
#include "tray/recording/RecordingEngine.h"

#include "core/devices/SharedAudioSystem.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "core/ring/SharedMemory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <utility>

namespace kestrelux::tray {

namespace {

using Steady = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot stretch or cut a wait. The result
// is cut to whole milliseconds.
int64_t msSince(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// Nanoseconds on the same steady clock. The stop time and the times handed to the timeline come
// from here, so they can be compared; a stored stop time of 0 means that no stop was asked for.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// Reads the header word `reserved0` as a byte position in the ring. `drain` takes 0 as "none
// given" and any other value as the place to read up to. The load is atomic with acquire order
// because the word lies in memory shared with the writer.
uint64_t finalPosition(void* view) {
    return std::atomic_ref<uint64_t>(ring::SharedAudioBuffer::header(view)->reserved0)
        .load(std::memory_order_acquire);
}

// The pointer to member lets one function load whichever 32-bit header field is named, for example
// `sampleRate` or `channels`, with the ordering that shared memory needs.
uint32_t headerWord(void* view, uint32_t ring::SharedAudioBufferHeader::*field) {
    return std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(view)->*field)
        .load(std::memory_order_acquire);
}

// An error number of 0 means no system error was recorded; strerror would describe it as a
// success, which would mislead inside a failure message.
std::string systemMessage(int err) {
    return err == 0 ? std::string("unknown") : std::string(std::strerror(err));
}

devices::PlaybackScan defaultScan() {
    // One audio system per process, made on the first sampler thread (it may wait for a server)
    // and shared with the source picker through sharedAudioSystem().
    static const std::shared_ptr<audio::IAudioSystem> system = devices::sharedAudioSystem();
    // The static is set once, so a null system stays null for the life of the process and later
    // scans give an empty result at once.
    if (!system) {
        return {};
    }
    return devices::scanPlayback(*system);
}

} // namespace

// ---- Census sampler --------------------------------------------------------------------------------

PlaybackCensusSampler::PlaybackCensusSampler(std::function<devices::PlaybackScan()> scan)
    : scan_(std::move(scan)) {}

// A std::thread that is destroyed while still joinable terminates the process, so the sampler is
// ended here even when nobody called `stop`.
PlaybackCensusSampler::~PlaybackCensusSampler() {
    stop();
}

// Does nothing while a thread exists, since assigning over a joinable std::thread would terminate
// the process. Without a scan function there is nothing to sample, and a later `stop` simply
// returns the counts as they stand.
void PlaybackCensusSampler::start() {
    if (thread_.joinable() || !scan_) {
        return;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

// Ends the sampler and returns its counts. It waits for a scan in progress to return, so it can
// take as long as that scan does. A second call finds no thread to join and returns the same
// counts, which is what happens when the destructor follows an explicit stop.
CensusSummary PlaybackCensusSampler::stop() {
    {
        // The flag changes under the mutex the sampler waits with. Otherwise the change and the
        // notify could both fall between the sampler's test of the flag and its sleep, and the
        // wake would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// Sets a flag without waking the sampler, which looks at it at the top of its next round. One more
// scan may therefore still be counted if it was already under way.
void PlaybackCensusSampler::audioHeard() {
    heard_ = true;
}

// One round is a scan without the mutex, a merge of its result under the mutex, and a wait of up
// to a second on that same lock. Keeping the scan outside the lock means that a slow audio system
// does not hold up `stop` before it has even cleared the flag.
void PlaybackCensusSampler::run() {
    while (running_) {
        if (heard_) {
            // Nothing more to explain: sleep until the take ends.
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return !running_.load(); });
            break;
        }
        devices::PlaybackScan scan;
        try {
            scan = scan_();
        } catch (...) {
            // An exception that left the thread function would terminate the process. The failed
            // scan is replaced by an empty one and sampling goes on.
            scan = {};
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (scan.enumerated) {
            ++counts_.scans;
        }
        if (scan.audibleSessions > 0) {
            ++counts_.scansWithAudio;
        }
        // Keeps each label once, in the order first seen. That order matters later, because
        // `joinApps` names just the first four.
        for (const auto& label : scan.labels) {
            if (std::find(counts_.playingApps.begin(), counts_.playingApps.end(), label) ==
                counts_.playingApps.end()) {
                counts_.playingApps.push_back(label);
            }
        }
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !running_.load(); });
    }
}

// ---- Channels, take judgement and tags
// -----------------------------------------------------------------------

void mapRingChannels(const float* in, uint32_t frames, uint32_t ringChannels, float* out,
                     uint32_t takeChannels) {
    // A stereo frame of 0.5 and 0.1 becomes 0.3 in a mono take, and a mono sample is written to
    // both sides of a stereo take. With more than two ring channels, those after the second are
    // ignored. Any take count other than 1 writes two floats per frame, so `out` must have room
    // for that.
    for (uint32_t f = 0; f < frames; ++f) {
        const float* frame = in + std::size_t{f} * ringChannels;
        const float left = frame[0];
        const float right = ringChannels >= 2 ? frame[1] : frame[0];
        if (takeChannels == 1) {
            out[f] = ringChannels >= 2 ? (left + right) * 0.5f : left;
        } else {
            out[2 * f] = left;
            out[2 * f + 1] = right;
        }
    }
}

// Turns the peak into decibels: 1.0 gives 0 dB, 0.0005 gives about -66 dB, and 0, which has no
// logarithm, is set to -144 dB. A take is silent when it ran for at least `kSilentTakeMinSeconds`
// and peaked below -60 dB. A cancelled take is not called silent and gets no event.
TakeVerdict judgeTake(double seconds, float peak, uint64_t dataBytes, bool cancelled) {
    TakeVerdict v;
    v.peakDb = peak > 0.0f ? 20.0f * std::log10(peak) : -144.0f;
    v.silent = !cancelled && seconds >= kSilentTakeMinSeconds && v.peakDb < -60.0f;
    if (cancelled) {
        return v;
    }
    // The event depends on size as well as level. Above 102400 bytes, a take too short to be
    // called silent counts as a success from just above -100 dB, so a brief one at -80 dB does,
    // while a brief one of pure zeros is `ShortTakeNoAudio`. With fewer bytes, 3 seconds or more
    // gives `NoBytes`, and `silent` may be set beside it.
    if (dataBytes > 102400) {
        if (v.silent) {
            v.event = TakeEvent::SilentTake;
        } else if (v.peakDb > -100.0f) {
            v.event = TakeEvent::FirstSuccess;
        } else {
            v.event = TakeEvent::ShortTakeNoAudio;
        }
    } else if (seconds >= 3.0) {
        v.event = TakeEvent::NoBytes;
    }
    return v;
}

// Names at most four programs and marks that there were more: five labels a to e give "a,b,c,d,…".
// Four labels are listed without the mark.
std::string joinApps(const std::vector<std::string>& apps) {
    std::string out;
    for (std::size_t i = 0; i < apps.size() && i < 4; ++i) {
        if (i) {
            out += ',';
        }
        out += apps[i];
    }
    if (apps.size() >= 5) {
        out += ",\u2026";
    }
    return out;
}

// Sums up how much of the take had something playing: no scans gives "unknown", 0 of 10 with audio
// "none", 3 of 10 "partial" and 10 of 10 "throughout".
sentry::Tags censusTags(const CensusSummary& c) {
    std::string streams = c.scans == 0                 ? "unknown"
                          : c.scansWithAudio == 0      ? "none"
                          : c.scansWithAudio < c.scans ? "partial"
                                                       : "throughout";
    return {{"audio_streams", streams},
            {"playing_apps", c.playingApps.empty() ? std::string("unrecognised") : joinApps(c.playingApps)},
            {"excluded", "none"}};
}

// Counts without naming any program. A gain of 0 or less is muted, 0.5 is attenuated, and 1.0 or
// more is neither. When apps are not chosen individually the stored list is ignored and the three
// counts are 0.
sentry::Tags selectionTags(const identity::SourceSelection& s) {
    int apps = 0, muted = 0, attenuated = 0;
    if (s.chooseApps) {
        for (const auto& a : s.apps) {
            ++apps;
            if (a.gain <= 0.0f) {
                ++muted;
            } else if (a.gain < 1.0f) {
                ++attenuated;
            }
        }
    }
    return {{"mode", s.chooseApps ? "chosen" : "system"},
            {"apps", std::to_string(apps)},
            {"muted_apps", std::to_string(muted)},
            {"attenuated_apps", std::to_string(attenuated)}};
}

// ---- Engine -----------------------------------------------------------------------------------------

RecordingEngine::RecordingEngine(AppState& state, IAsyncUpdater& updater, RecordingEngineOptions options)
    : state_(state), updater_(updater), options_(std::move(options)) {
    // A caller can supply its own scan function; an empty one is replaced here, before any take
    // hands the options to its census sampler.
    if (!options_.scan) {
        options_.scan = defaultScan;
    }
}

// A running take is stopped the ordinary way first, so its file is completed. The exit flag and
// the join then cover a thread that is already past its recording phase or still setting up,
// because a joinable thread must not outlive this object.
RecordingEngine::~RecordingEngine() {
    if (recordingActive_) {
        stopRecording();
    }
    exitRequested_ = true;
    wake();
    joinThread();
}

bool RecordingEngine::threadRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !threadDone_;
}

// The test of the thread id keeps the engine thread from joining itself, which would fail with an
// exception. A thread already joined, or not yet started, is passed over.
void RecordingEngine::joinThread() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

void RecordingEngine::waitForThread() {
    joinThread();
}

bool RecordingEngine::startRecording(const std::filesystem::path& file, int32_t sampleRate, int32_t channels,
                                     int32_t bitDepth) {
    // The mark is consumed before any check, so a refused start uses it up and it cannot become
    // the starting point of a later take.
    const bool marked = std::exchange(pressMarked_, false);
    if (recordingActive_) {
        lastRefusal_ = Refusal::AlreadyRecording;
        return false;
    }
    if (sampleRate < kMinRate || sampleRate > kMaxRate) {
        SPDLOG_ERROR("RecordingEngine: refusing a take at {} Hz (8000 to 384000 Hz)", sampleRate);
        lastRefusal_ = Refusal::Rate;
        return false;
    }
    // `recordingActive_` is cleared before the file is completed and the thread ends, so being
    // inactive does not yet mean that the previous thread is gone. Starting now would share the
    // members it still uses, such as the output path.
    if (threadRunning()) {
        SPDLOG_WARN("RecordingEngine: the previous take is still ending; not starting a new one");
        lastRefusal_ = Refusal::PreviousTakeEnding;
        return false;
    }
    lastRefusal_ = Refusal::None;
    // The earlier thread has reported its end but is still joinable. It has to be joined before
    // `thread_` is assigned below, or the assignment would terminate the process.
    joinThread();
    outputFile_ = file;
    sampleRate_ = sampleRate;
    // A take is mono or stereo: 0 becomes 1 and 6 becomes 2. In the next line a depth other than
    // 16 or 24 becomes 32, so asking for 20 bits gives 32.
    channels_ = std::clamp(channels, 1, 2);
    bitDepth_ = (bitDepth == 16 || bitDepth == 24) ? bitDepth : 32;
    // Set before the thread exists, so that a stop or cancel straight after this call finds a take
    // to end. The flags of the previous take are cleared here too, since the new thread would
    // otherwise read them as its own.
    recordingActive_ = true;
    cancelRequested_ = false;
    stopRequested_ = false;
    exitRequested_ = false;
    drainTarget_ = 0;
    drainTargetKnown_ = false;
    stopAtNs_ = 0;
    // Where the ring stood at the press: the take begins there.
    pressPosition_ = marked ? markedPress_ : snapshotWritePosition();
    // A reply counted from here on belongs to this take, also one that arrives before the thread
    // gets to look.
    replyCountAtStart_ = state_.startReplyCount.load(std::memory_order_acquire);
    {
        // Must come before the launch: with the old `threadDone_` still true, `waitThreadEnd`
        // would return at once for a thread that has only begun. A leftover wake is dropped as
        // well.
        std::lock_guard<std::mutex> lock(mutex_);
        threadDone_ = false;
        woken_ = false;
    }
    SPDLOG_INFO("RecordingEngine: starting recording to {} (rate={} ch={} depth={})", file.string(),
                sampleRate, channels_, bitDepth_);
    sentry::addBreadcrumb("recording", "started: " + file.filename().string());
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "Recording Engin"); // the system keeps 15 characters
        // Nothing may escape the thread function, and the lines after the handlers have to run on
        // every path, because they release whoever waits for the thread to end.
        try {
            run();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("RecordingEngine: thread ended on exception: {}", e.what());
            sentry::captureException("RecordingError", e.what());
        } catch (...) {
            SPDLOG_ERROR("RecordingEngine: thread ended on unknown exception");
        }
        recordingActive_ = false;
        {
            // The last change the thread makes to the engine's state. Waiters test it under the
            // same mutex, so they cannot miss the notify that follows; the join after their wait
            // covers the few instructions left.
            std::lock_guard<std::mutex> lock(mutex_);
            threadDone_ = true;
        }
        cv_.notify_all();
    });
    return true;
}

// Opens a short-lived mapping of its own, so the calling thread does not touch the one that
// belongs to the take. An empty result means there is no ring, which differs from a ring standing
// at position 0; `stopRecording` keeps that difference.
std::optional<uint64_t> RecordingEngine::snapshotWritePosition() const {
    identity::ObjectSecurity security(options_.env);
    os::MappedFile ring = ring::openSharedMemoryReader(security, identity::kPluginRingName);
    if (!ring.valid()) {
        return std::nullopt;
    }
    return ring::SharedAudioBuffer::writePosition(ring.data());
}

// The reason is stored under the state's lock before the update is requested, so whoever handles
// the update finds it. The lock is released first, so that handler is not made to wait for it.
void RecordingEngine::reportStartFailure(const std::string& why) {
    {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.takeStartFailed = true;
        state_.takeStartFailure = why;
    }
    sentry::captureFunnelEvent("funnel.capture.failed.start");
    updater_.triggerAsyncUpdate();
}

// `woken_` remembers the wake, so one that comes while the thread is busy is not lost: its next
// `waitMs` returns at once.
void RecordingEngine::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

// Sleeps for up to `ms`, less when a wake is pending, and uses that wake up. Once exit is
// requested it no longer sleeps at all, so a loop around it has to test `exitRequested_` itself or
// it would spin.
void RecordingEngine::waitMs(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_ || exitRequested_.load(); });
    woken_ = false;
}

// Returns false when the time runs out first. It shares the condition variable with `wake`, so the
// predicate is what keeps an ordinary wake from passing for the end of the thread.
bool RecordingEngine::waitThreadEnd(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return threadDone_; });
}

// Asks for an orderly end: the thread reads on to the noted position, then completes the file. If
// that exceeds `kStopWaitMs` it is told to leave its loop, and after a further second an error is
// logged. The final join has no limit, so on return the thread has ended.
void RecordingEngine::stopRecording() {
    if (!recordingActive_) {
        return;
    }
    // What the daemon has written so far belongs to the take: the position is taken before anything
    // asks the daemon to stop (its stop resets the ring).
    stopAtNs_ = nowNs();
    const auto target = snapshotWritePosition();
    // The target and whether it is known are stored separately because 0 is also a real position.
    // Both must be set before `stopRequested_`, since the thread goes into `drain` as soon as it
    // sees that flag.
    drainTarget_ = target.value_or(0);
    drainTargetKnown_ = target.has_value();
    stopRequested_ = true;
    wake();
    if (!waitThreadEnd(kStopWaitMs)) {
        SPDLOG_WARN(
            "RecordingEngine: drain did not complete in 5s — asking the thread to end and waiting for it");
        // Makes `runPasses` leave without finishing the drain. The file is still closed and
        // published, but `padToTheStop` adds no silence after a forced exit.
        exitRequested_ = true;
        wake();
        if (!waitThreadEnd(1000)) {
            SPDLOG_ERROR(
                "RecordingEngine: the engine thread has not ended after a further 1000 ms; still waiting");
        }
    }
    joinThread();
}

void RecordingEngine::cancelRecording() {
    if (!recordingActive_) {
        return;
    }
    SPDLOG_INFO("RecordingEngine: cancelling recording (will delete file)");
    sentry::addBreadcrumb("recording", "cancelled: " + outputFile_.filename().string());
    // Set before the flags that end the read loop. `run` reads it right after the loop, and if it
    // came later the take could be finished and published as a normal one.
    cancelRequested_ = true;
    recordingActive_ = false;
    exitRequested_ = true;
    wake();
    if (!waitThreadEnd(kCancelWaitMs)) {
        SPDLOG_ERROR(
            "RecordingEngine: the engine thread has not ended 3000 ms after the cancel; still waiting");
    }
    joinThread();
}

// ---- One take ---------------------------------------------------------------------------------------

// What the steps of one take share. Members are destroyed in the reverse of this order: the census
// sampler first, then the file, the rate converter, and last the ring with the security it was
// opened through.
struct RecordingEngine::Take {
    explicit Take(const RecordingEngineOptions& options) : security(options.env), census(options.scan) {}

    // Start of the thread's work. The wait for the ring and the drain time are measured from here,
    // whereas the take's reported duration starts later, at `takeStart`.
    const Steady::time_point runStart = Steady::now();
    identity::ObjectSecurity security;
    os::MappedFile ring;
    int openWaitMs = 0;
    int replyWaitMs = 0;
    void* view = nullptr;
    // -1 until a slot is claimed.
    std::atomic<int> slot{-1};
    bool fromPress = false;

    int32_t ringRate = 0;
    uint32_t ringChannels = 0;
    uint32_t takeChannels = 0;
    // Concerns the channel count alone; whether the rate is converted is told by
    // `resampler.isActive()`. It can change within a take when the ring's layout does.
    bool converting = false;
    MfResampler resampler;
    WavWriter writer;

    uint32_t ringFrameBytes = 0;
    std::vector<float> readBuf;
    std::vector<float> convertBuf;
    uint32_t outCapacity = 0;
    std::vector<float> outBuf;
    PlaybackCensusSampler census;
    Steady::time_point takeStart{};
    ring::GapTracker gaps;
    // The value of `gaps.skippedBytes` at the last warning, so that the next one waits for a
    // further step of loss.
    int64_t reportedSkipped = 0;
    // Lapped bytes already written as silence.
    int64_t skippedFilled = 0;
    // Capture frames in the file, silence included, and where they stand against the clock.
    int64_t fileFrames = 0;
    TakeTimeline timeline;
    std::vector<float> silenceBuf;
    // Placed silences, each with what followed it (in the take's channels at the ring's rate), kept
    // from the file while late audio may still take them back.
    struct HeldStretch {
        int64_t silence = 0;
        std::vector<float> audio;
    };
    std::vector<HeldStretch> held;
    bool rateChangeWarned = false;
    double bytesPerMs = 0.0;
    int64_t lagStep = 0;
    uint32_t bytesPerSample = 0;

    // Milliseconds since `runStart` at the first drain pass; -1 means that draining has not begun.
    int64_t drainStartMs = -1;
    bool updateAsked = false;
    bool censusQuiet = false;
    Steady::time_point lastUpdateAsk{};

    bool cancelled = false;
    // Why the file ends before the take did (empty when it is whole).
    std::string cutShort;
    CensusSummary summary;
    double seconds = 0.0;
    TakeVerdict verdict;

    void writeOut(const float* samples, uint32_t frames) {
        writer.writeFloat(samples, std::size_t{frames} * takeChannels);
    }

    // `frames` (at most kChunkFrames) ring frames from `ring`: mapped to the take's channels, then
    // held while a placed silence is, else converted to the take's rate and written.
    void writeFrames(const float* ring, uint32_t frames) {
        // Counted at the ring's rate and also for frames that are only held, so this count can run
        // ahead of what the writer has received. The timeline needs the position as it will be
        // once the held part is written.
        fileFrames += frames;
        const float* src = ring;
        if (converting) {
            mapRingChannels(ring, frames, ringChannels, convertBuf.data(), takeChannels);
            src = convertBuf.data();
        }
        if (!held.empty()) {
            // Appended after the channel mapping. The ring's layout may change while a stretch is
            // held, and by then these samples are already in the take's own layout.
            held.back().audio.insert(held.back().audio.end(), src, src + std::size_t{frames} * takeChannels);
            return;
        }
        encode(src, frames);
    }

    // A placed silence of `frames`: it and what follows wait in memory until released.
    void holdSilence(int64_t frames) {
        held.push_back({frames, {}});
        fileFrames += frames;
    }

    // The held silences are now `lengths` long (late audio took the rest back).
    void followHeld(const std::vector<int64_t>& lengths) {
        // Late audio shortens a silence and the file position moves back with it: a stretch held
        // at 4800 frames and now 4000 long takes 800 off `fileFrames`. The shorter of the two
        // lists sets the limit, so neither is read past its end.
        for (std::size_t k = 0; k < held.size() && k < lengths.size(); ++k) {
            fileFrames -= held[k].silence - lengths[k];
            held[k].silence = lengths[k];
        }
    }

    // The held silences, `lengths` long, and what followed each go to the file.
    void releaseHeld(const std::vector<int64_t>& lengths) {
        followHeld(lengths);
        // The list is taken out and emptied, so later frames go straight to the encoder again. The
        // explicit clear is needed because a moved-from vector is not guaranteed to be empty.
        auto stretches = std::move(held);
        held.clear();
        for (const auto& stretch : stretches) {
            // Silence comes before the audio that followed it, stretch by stretch, which keeps the
            // order in time. Both are cut into pieces of `kChunkFrames`, because the silence
            // buffer and the output buffer are sized for one chunk.
            for (int64_t left = stretch.silence; left > 0;) {
                const auto n = static_cast<uint32_t>(std::min<int64_t>(left, kChunkFrames));
                encode(silenceBuf.data(), n);
                left -= n;
            }
            // The lower limit of 1 guards the division while `takeChannels` still has its initial
            // 0.
            const std::size_t frames = stretch.audio.size() / std::max<uint32_t>(takeChannels, 1);
            for (std::size_t at = 0; at < frames;) {
                const auto n = static_cast<uint32_t>(std::min<std::size_t>(frames - at, kChunkFrames));
                encode(stretch.audio.data() + at * takeChannels, n);
                at += n;
            }
        }
    }

    // `frames` (at most kChunkFrames) in the take's channels, at the ring's rate: converted to the
    // take's rate and written.
    void encode(const float* src, uint32_t frames) {
        if (resampler.isActive()) {
            // Output that does not fit waits in the resampler for the next call.
            uint32_t got = resampler.process(src, frames, outBuf.data(), outCapacity);
            while (got > 0) {
                writeOut(outBuf.data(), got);
                if (resampler.pendingFrames() == 0) {
                    break;
                }
                // With no new input this call hands out only the converted frames that did not fit
                // before. The loop ends when none are pending or nothing was returned.
                got = resampler.process(nullptr, 0, outBuf.data(), outCapacity);
            }
        } else {
            writeOut(src, frames);
        }
    }

    // The seconds of audio the file holds at the take's rate.
    double fileSeconds(int32_t sampleRate) const {
        // At 48000 Hz, stereo and 24 bits a second takes 48000 x 2 x 3 = 288000 bytes, so 576000
        // bytes are 2.0 s. `prepareTake` must have set `bytesPerSample` first. Held audio is not
        // included, as it has not reached the writer.
        return static_cast<double>(writer.dataBytes) /
               (static_cast<double>(sampleRate) * takeChannels * bytesPerSample);
    }
};

void RecordingEngine::run() {
    Take take(options_);
    // When either of these fails no slot is held, so nothing has to be given back by hand; the
    // mapping goes with `take`. Failures in the next group of steps have to release the slot.
    if (!openRing(take) || !claimReaderSlot(take)) {
        recordingActive_ = false;
        return;
    }
    // Comes before the rate is learned, because a take that reaches back to the press reads its
    // rate from the running ring instead of waiting for a reply.
    startAtPress(take);
    if (!learnCaptureRate(take) || !mapChannelsToTake(take) || !makeResampler(take) || !openFile(take)) {
        releaseSlot(take);
        recordingActive_ = false;
        return;
    }
    prepareTake(take);
    // The take runs from here: only now does it count as started.
    sentry::captureFunnelEvent("funnel.capture.started");
    runPasses(take);

    // Read once and kept, so that the closing steps agree on whether the take was cancelled even
    // if a cancel arrives while they run.
    take.cancelled = cancelRequested_.load();
    // Held stretches have to be out of the way before padding: `writeFrames` would otherwise
    // append the padding to the held audio, and nothing later would write it. The resampler's tail
    // comes after both, in `finishFile`.
    releaseHeldSilence(take);
    padToTheStop(take);
    finishFile(take);
    noteWriteFailure(take);
    // Comes before publishing and the usage events because it also stops the census, whose summary
    // those events report.
    releaseRing(take);
    if (take.cancelled) {
        deleteCancelledFile();
    }
    publishTakeEnd(take);
    if (!take.cancelled) {
        sendUsageEvents(take);
    }
    updater_.triggerAsyncUpdate();
    recordingActive_ = false;
}

// Tries to open the ring every 10 ms until it appears, exit is requested or the wait is over. The
// tests follow the attempt, so the ring is tried at least once. An exit is logged but not reported
// as a failure to start.
bool RecordingEngine::openRing(Take& take) {
    take.openWaitMs = std::max(startWaitMs_, kOpenRetryMs);
    // A take waiting for a capture being built reads nothing before its reply (the daemon starts
    // the ring over, and this reader with it, before it replies).
    take.replyWaitMs = std::max(startWaitMs_, kReplyWaitMs);
    // A longer wait applies to one take; the next goes back to the default unless it is set again.
    startWaitMs_ = kOpenRetryMs;
    os::MappedFile::Error openErr;
    while (true) {
        // Cleared before each attempt, so the message below describes the last one and not an
        // earlier error.
        openErr = {};
        take.ring = ring::openSharedMemoryReader(take.security, identity::kPluginRingName, &openErr);
        if (take.ring.valid() || exitRequested_.load() || msSince(take.runStart) >= take.openWaitMs) {
            break;
        }
        waitMs(10);
    }
    if (!take.ring.valid()) {
        const int64_t elapsed = msSince(take.runStart);
        if (exitRequested_.load()) {
            SPDLOG_INFO("RecordingEngine: cancelled while waiting for shared memory ({} ms)", elapsed);
        } else {
            const std::string text =
                fmt::format("Failed to open shared memory for recording after {} ms (errno={} {}: {})",
                            elapsed, openErr.code, systemMessage(openErr.code), openErr.message);
            SPDLOG_ERROR("RecordingEngine: {}", text);
            sentry::captureException("RecordingError", text);
            // The wait is rounded up to whole seconds: 2500 ms gives (2500 + 999) / 1000 = 3.
            reportStartFailure(take.openWaitMs > kOpenRetryMs
                                   ? fmt::format("No audio came from the Kestrelux daemon within {} seconds.",
                                                 (take.openWaitMs + 999) / 1000)
                                   : std::string("No audio came from the Kestrelux daemon within a second."));
        }
        return false;
    }
    if (const int64_t elapsed = msSince(take.runStart); elapsed > 20) {
        SPDLOG_INFO("RecordingEngine: shared memory appeared after {} ms", elapsed);
    }
    take.view = take.ring.data();
    return true;
}

// A negative slot means that the pool of readers is full. From a success on, the slot must be
// released while the ring is still mapped, either by the failure path in `run` or by
// `releaseRing`.
bool RecordingEngine::claimReaderSlot(Take& take) {
    take.slot = ring::SharedAudioBuffer::claimConsumerSlot(take.view);
    if (take.slot < 0) {
        SPDLOG_ERROR("RecordingEngine: no free consumer slot (pool full)");
        sentry::captureException("RecordingError", "consumer slot pool full");
        reportStartFailure("Too many programs are reading Kestrelux's audio at once.");
        return false;
    }
    return true;
}

void RecordingEngine::releaseSlot(Take& take) {
    ring::SharedAudioBuffer::releaseConsumerSlot(take.view, take.slot);
}

// Moves the new reader back to where the ring stood at the press. With the press at 900000 and the
// slot claimed at 1000000 it goes back 100000 bytes, provided that lies within reach. A claim
// below the press means the ring has started over since, and a press of 0 means there was no ring
// or nothing in it; both leave the reader where it is.
void RecordingEngine::startAtPress(Take& take) {
    const uint64_t claimedAt = ring::SharedAudioBuffer::readPosition(take.view, take.slot);
    const uint64_t press = pressPosition_.value_or(0);
    // Two chunks' room so the writer cannot lap the reader before its first pass.
    const uint64_t reach = ring::kRingDataSize - std::size_t{2} * kChunkFrames * 8;
    if (press > 0 && claimedAt >= press && claimedAt - press <= reach) {
        ring::SharedAudioBuffer::rewind(take.view, take.slot, claimedAt - press);
        // The position is read back rather than assumed, so the take counts as starting at the
        // press only if the rewind really landed there.
        take.fromPress = ring::SharedAudioBuffer::readPosition(take.view, take.slot) == press;
    }
    if (take.fromPress) {
        SPDLOG_INFO("RecordingEngine: the take starts at the press ({} bytes of the running capture "
                    "already in the ring)",
                    claimedAt - press);
    } else {
        SPDLOG_INFO(
            "RecordingEngine: no capture held the press (ring at {} then, {} now); the take starts with "
            "the first frame the daemon writes for it",
            press, claimedAt);
    }
}

// Takes the rate from the first source that has it: the header of a capture already running at the
// press, then a start reply within `replyWaitMs`, then the slower wait in `waitForRingRate`. A
// reply that carries no positive rate also leads to that last wait.
bool RecordingEngine::learnCaptureRate(Take& take) {
    const int32_t countBefore = replyCountAtStart_;
    bool replied = false;
    // A capture that held the press runs already: its ring tells its rate.
    const uint32_t runningRate =
        take.fromPress ? headerWord(take.view, &ring::SharedAudioBufferHeader::sampleRate) : 0;
    if (runningRate != 0 && ring::SharedAudioBuffer::isKnownSampleRate(runningRate)) {
        replied = true;
        take.ringRate = static_cast<int32_t>(runningRate);
    }
    for (const auto waitStart = Steady::now();
         !replied && msSince(waitStart) < take.replyWaitMs && !exitRequested_.load();) {
        // The count is compared with the one noted at the press, so a reply left from an earlier
        // take is not used. The acquire load comes before the rate is read, so the two are seen in
        // that order.
        if (state_.startReplyCount.load(std::memory_order_acquire) != countBefore) {
            replied = true;
            take.ringRate = state_.startReplyRate.load(std::memory_order_acquire);
            break;
        }
        waitMs(5);
    }
    if (replied && take.ringRate > 0) {
        return true;
    }
    return waitForRingRate(take, countBefore);
}

bool RecordingEngine::waitForRingRate(Take& take, int32_t replyCountBefore) {
    // No answer in time (or a refusal): the ring's header says the rate once the capture has
    // started. The take's own rate is never assumed: a take read at a rate the daemon does not
    // capture at would be stored at the wrong pitch. The reader slot keeps the ring's frames
    // meanwhile, so the wait loses nothing.
    take.ringRate = 0;
    // Looks at the header first, and then at a reply that came after all. A negative rate in the
    // reply is turned into 0, which the loop below treats as not known yet.
    const auto known = [&]() -> int32_t {
        const uint32_t headerRate = headerWord(take.view, &ring::SharedAudioBufferHeader::sampleRate);
        if (headerRate != 0 && ring::SharedAudioBuffer::isKnownSampleRate(headerRate)) {
            return static_cast<int32_t>(headerRate);
        }
        if (state_.startReplyCount.load(std::memory_order_acquire) != replyCountBefore) {
            return std::max(state_.startReplyRate.load(std::memory_order_acquire), 0);
        }
        return 0;
    };
    const int rateWaitMs = std::max(options_.rateWaitMs, 0);
    for (const auto waitStart = Steady::now(); !exitRequested_.load();) {
        // The rate is looked up before the time is tested, so it is tried once even with a wait of
        // 0.
        if ((take.ringRate = known()) > 0 || msSince(waitStart) >= rateWaitMs) {
            break;
        }
        waitMs(10);
    }
    if (take.ringRate <= 0) {
        if (exitRequested_.load()) {
            SPDLOG_INFO("RecordingEngine: cancelled while waiting for the capture's rate");
        } else {
            SPDLOG_ERROR("RecordingEngine: the daemon named no capture rate within {} ms; not recording",
                         kReplyWaitMs + rateWaitMs);
            sentry::captureException("RecordingError", "no capture rate from the daemon");
            reportStartFailure("The Kestrelux daemon did not say at which rate it captures, so nothing was "
                               "recorded. Please try again.");
        }
        return false;
    }
    SPDLOG_INFO("RecordingEngine: no StartCapture ack within {} ms — falling back to the ring's rate ({} Hz)",
                kReplyWaitMs, take.ringRate);
    return true;
}

// Fixes how many channels are read per ring frame and whether they need mapping. A header that
// still says 0 is taken to match the take, and `followRingChannels` corrects that once the header
// names a count. More than `kMaxRingChannels` is refused, since the silence buffer is sized for
// that limit.
bool RecordingEngine::mapChannelsToTake(Take& take) {
    take.ringChannels = headerWord(take.view, &ring::SharedAudioBufferHeader::channels);
    if (take.ringChannels == 0) {
        take.ringChannels = static_cast<uint32_t>(channels_);
    }
    if (take.ringChannels > ring::kMaxRingChannels) {
        SPDLOG_ERROR("RecordingEngine: the ring reports {} channels; not recording", take.ringChannels);
        sentry::captureException("RecordingError",
                                 fmt::format("ring reports {} channels", take.ringChannels));
        reportStartFailure(
            fmt::format("The capture has {} channels, which cannot be recorded.", take.ringChannels));
        return false;
    }
    take.takeChannels = static_cast<uint32_t>(channels_);
    take.converting = take.ringChannels != take.takeChannels;
    if (take.converting) {
        SPDLOG_INFO("RecordingEngine: shm is {} ch but recording {} ch — converting", take.ringChannels,
                    take.takeChannels);
    }
    return true;
}

// With equal rates the resampler is left uninitialised and so inactive, and `encode` then writes
// the frames straight through.
bool RecordingEngine::makeResampler(Take& take) {
    if (take.ringRate != sampleRate_) {
        if (!take.resampler.init(take.ringRate, sampleRate_, channels_)) {
            SPDLOG_ERROR("RecordingEngine: failed to init resampler ({}→{})", take.ringRate, sampleRate_);
            reportStartFailure(
                fmt::format("The capture's {} Hz cannot be converted to {} Hz.", take.ringRate, sampleRate_));
            return false;
        }
        SPDLOG_INFO("RecordingEngine: resampling {}→{} Hz", take.ringRate, sampleRate_);
    }
    return true;
}

// The last step that can refuse a take, so a failure in the earlier ones leaves no file behind.
// Where no system error was recorded, the user is shown the writer's own reason.
bool RecordingEngine::openFile(Take& take) {
    WavWriter& writer = take.writer;
    if (!writer.open(outputFile_, sampleRate_, channels_, bitDepth_)) {
        const std::string sysMsg = systemMessage(writer.openErrno);
        const std::string detail = fmt::format(
            "errno={} ({}), reason={}, parentExists={}, parentWritable={}", writer.openErrno, sysMsg,
            writer.openError, writer.parentExists ? "yes" : "no", writer.parentWritable ? "yes" : "no");
        SPDLOG_ERROR("RecordingEngine: failed to open WAV file: {} ({})", outputFile_.string(), detail);
        sentry::captureException("RecordingError: WAV open failed (" + sysMsg + ")",
                                 detail + " path=" + outputFile_.string());
        reportStartFailure(fmt::format("Kestrelux cannot create {}: {}.", outputFile_.string(),
                                       writer.openErrno != 0 ? sysMsg : writer.openError));
        return false;
    }
    return true;
}

// Sizes the buffers and sets the starting marks, now that rate and channels are known. The output
// buffer holds what one chunk can become: going from 44100 to 48000 Hz, 441 frames would need 480
// + 16 = 496.
void RecordingEngine::prepareTake(Take& take) {
    take.ringFrameBytes = take.ringChannels * 4;
    take.readBuf.resize(std::size_t{kChunkFrames} * take.ringChannels);
    take.convertBuf.resize(std::size_t{kChunkFrames} * take.takeChannels);
    take.outCapacity = take.resampler.isActive() ? take.resampler.outputCapacity(kChunkFrames) : kChunkFrames;
    take.outBuf.resize(std::size_t{take.outCapacity} * take.takeChannels);
    take.census.start();
    take.takeStart = Steady::now();
    // Set after a possible rewind to the press, so the first pass compares with the place where
    // the take really begins and does not mistake the rewind for a restart of the ring.
    take.gaps.lastEnd = static_cast<int64_t>(ring::SharedAudioBuffer::readPosition(take.view, take.slot));
    take.reportedSkipped = 0;
    take.bytesPerMs = static_cast<double>(take.ringFrameBytes) * take.ringRate / 1000.0;
    take.lagStep = static_cast<int64_t>(take.bytesPerMs * 100.0);
    take.bytesPerSample = bitDepth_ == 32 ? 4 : bitDepth_ == 24 ? 3 : 2;
    take.timeline = TakeTimeline(take.ringRate, options_.liveWriter);
    // Used both as ring frames and as frames in the take's layout, and the ring's channel count
    // may grow within the take, so it is sized for the larger of the two limits.
    take.silenceBuf.assign(std::size_t{kChunkFrames} * std::max(ring::kMaxRingChannels, take.takeChannels),
                           0.0f);
}

// The order within a pass matters. The slot is secured first, the channel layout is settled before
// byte counts are divided into frames, and a restart of the ring is noted before the timeline
// decides about missing audio. When that decision is not to read, the frames stay in the ring for
// a later pass. After a stop request, `drain` decides whether another pass is needed.
void RecordingEngine::runPasses(Take& take) {
    while (!exitRequested_.load() && recordingActive_) {
        ring::SharedAudioBuffer::refreshLease(take.view, take.slot);
        keepSlotClaimed(take);
        followRingChannels(take);
        noteRingStartedOver(take);
        if (placeAfterBreak(take)) {
            readRing(take);
        }
        take.writer.flushIfDue();
        noteSoundHeard(take);
        warnIfBehind(take);
        publishProgress(take);
        askForUpdate(take);
        if (!stopRequested_) {
            waitMs(kPassWaitMs);
            continue;
        }
        if (drain(take) == Drain::Complete) {
            break;
        }
    }
}

void RecordingEngine::followRingChannels(Take& take) {
    // A capture rebuilt for another channel count (the daemon resets the ring first): read its
    // frames in their new layout. A new rate is not followed within a take.
    const uint32_t now = headerWord(take.view, &ring::SharedAudioBufferHeader::channels);
    if (now == 0 || now > ring::kMaxRingChannels || now == take.ringChannels) {
        return;
    }
    SPDLOG_INFO("RecordingEngine: the ring changed from {} to {} ch — reading its frames as such",
                take.ringChannels, now);
    take.ringChannels = now;
    // What depends on the ring's layout is worked out again here, including the read buffer, which
    // must hold a full chunk of the wider frames. The convert and output buffers use the take's
    // channels and stay as they are.
    take.ringFrameBytes = take.ringChannels * 4;
    take.converting = take.ringChannels != take.takeChannels;
    take.readBuf.assign(std::size_t{kChunkFrames} * take.ringChannels, 0.0f);
    take.bytesPerMs = static_cast<double>(take.ringFrameBytes) * take.ringRate / 1000.0;
    take.lagStep = static_cast<int64_t>(take.bytesPerMs * 100.0);
}

// Reads chunk by chunk until the ring gives less than was asked, which means it is empty for now,
// or until `kMaxChunksPerPass` is reached, so that a large backlog cannot keep the pass from its
// other work.
void RecordingEngine::readRing(Take& take) {
    bool read = false;
    TakeTimeline::Late late;
    for (int chunk = 0; chunk < kMaxChunksPerPass; ++chunk) {
        const std::size_t asked = std::size_t{kChunkFrames} * take.ringFrameBytes;
        const int64_t endBefore = take.gaps.lastEnd;
        const std::size_t got =
            ring::SharedAudioBuffer::readSlot(take.view, take.slot, take.readBuf.data(), asked, &take.gaps);
        // Works out where the data just read began. If the previous read ended at 10000 and this
        // one brought 4096 bytes ending at 6000, it began at 1904, before the old end, which can
        // only follow a restart.
        if (got > 0 && endBefore >= 0 && take.gaps.lastEnd - static_cast<int64_t>(got) < endBefore) {
            // The writer started over between the pass's look and this read.
            SPDLOG_WARN(
                "RecordingEngine: the capture started over under the take at {:.2f} s of the file; the "
                "take goes on",
                static_cast<double>(take.fileFrames) / take.ringRate);
            take.timeline.ringStartedOver(nowNs());
        }
        // `skippedBytes` is a running total, so the part already filled is subtracted. Only whole
        // frames are booked: 20 lapped bytes at 8 bytes a frame give 2 frames, and the other 4
        // bytes stay for the next round.
        if (const int64_t lapped = take.gaps.skippedBytes - take.skippedFilled; lapped > 0) {
            // What the writer overwrote before it was read: silence of its length in its place.
            const int64_t frames = lapped / take.ringFrameBytes;
            take.skippedFilled += frames * take.ringFrameBytes;
            // Told before the silence is written, because writing it moves `fileFrames` past the
            // place where the gap begins. The silence in turn goes in ahead of the chunk just
            // read, which came after the lost part.
            take.timeline.addLapped(take.fileFrames, frames);
            writeSilence(take, frames);
        }
        if (const auto frames = static_cast<uint32_t>(got / take.ringFrameBytes); frames > 0) {
            writeArrived(take, frames, late);
            read = true;
        }
        if (got < asked) {
            break;
        }
    }
    // Less than 10 ms is the packets' own unevenness, not worth a line.
    if (late.takeBack + late.drop >= take.ringRate / 100) {
        SPDLOG_INFO("RecordingEngine: audio a placed silence stood for came after all: {:.3f} s of the "
                    "silence taken back, {:.3f} s of the audio dropped (its silence was in the file)",
                    static_cast<double>(late.takeBack) / take.ringRate,
                    static_cast<double>(late.drop) / take.ringRate);
    }
    if (read) {
        take.timeline.noteFlowing(nowNs(), take.fileFrames);
        warnIfRateChanged(take);
    }
}

// Lets the timeline decide how much of a chunk stands for time already covered by silence. Held
// silence is shortened first; the part to drop is cut from the front of the chunk. With 480 frames
// and a drop of 100, the last 380 are written, and with a drop of 480 none are.
void RecordingEngine::writeArrived(Take& take, uint32_t frames, TakeTimeline::Late& lateSoFar) {
    const auto late = take.timeline.lateAudio(nowNs(), take.fileFrames, frames);
    take.followHeld(take.timeline.heldSilences());
    lateSoFar.takeBack += late.takeBack;
    lateSoFar.drop += late.drop;
    const auto dropped = static_cast<uint32_t>(late.drop);
    if (dropped < frames) {
        take.writeFrames(take.readBuf.data() + std::size_t{dropped} * take.ringChannels, frames - dropped);
    }
}

// Sets this reader's bit in the header again if it has gone, for example after the header was
// reset. Slots outside the reader range are left alone, which also keeps the shift below within
// the word. The atomic or changes just this one bit, so other readers' claims are kept.
void RecordingEngine::keepSlotClaimed(Take& take) {
    const int slot = take.slot;
    if (slot < ring::kFirstReaderSlot || slot > ring::kLastReaderSlot) {
        return;
    }
    auto mask = std::atomic_ref<uint32_t>(ring::SharedAudioBuffer::header(take.view)->slotMask);
    if ((mask.load(std::memory_order_acquire) & (1u << slot)) == 0) {
        mask.fetch_or(1u << slot, std::memory_order_acq_rel);
        SPDLOG_WARN("RecordingEngine: the ring's header no longer held reader slot {}; claimed it again",
                    slot);
    }
}

// A read position below the end of the last read shows that the ring began again from the start. A
// negative `lastEnd` gives nothing to compare with.
void RecordingEngine::noteRingStartedOver(Take& take) {
    const auto at = static_cast<int64_t>(ring::SharedAudioBuffer::readPosition(take.view, take.slot));
    if (take.gaps.lastEnd < 0 || at >= take.gaps.lastEnd) {
        return;
    }
    SPDLOG_WARN("RecordingEngine: the capture started over under the take (the ring went back from {} to {} "
                "bytes) at {:.2f} s of the file; the take goes on",
                take.gaps.lastEnd, at, static_cast<double>(take.fileFrames) / take.ringRate);
    // Moving the mark back keeps the next read from reporting the same restart a second time.
    take.gaps.lastEnd = at;
    take.timeline.ringStartedOver(nowNs());
}

bool RecordingEngine::placeAfterBreak(Take& take) {
    // The state before the call is kept, because the messages below depend on what `beforeRead`
    // changed: a break that began, a gap that was recorded, or a break that ended with nothing
    // missing.
    const bool wasBroken = take.timeline.inBreak();
    const std::size_t gapsBefore = take.timeline.gaps().size();
    const auto unread =
        static_cast<int64_t>(ring::SharedAudioBuffer::available(take.view, take.slot) / take.ringFrameBytes);
    // A backlog filling half the ring is placed at once: settling longer could let the writer lap it.
    const auto ringFrames = static_cast<int64_t>(ring::kRingDataSize / take.ringFrameBytes);
    // After a stop there may be no later pass in which to settle the matter, so the missing
    // stretch is placed now.
    const bool placeNow = stopRequested_.load() || unread > ringFrames / 2;
    const auto step = take.timeline.beforeRead(nowNs(), take.fileFrames, unread, placeNow);
    // Earlier stretches go to the file before a new silence is held further down. The position for
    // the messages is taken in between, so it is where the new silence begins.
    if (step.release) {
        take.releaseHeld(step.released);
    }
    const double fileSeconds = static_cast<double>(take.fileFrames) / take.ringRate;
    if (!wasBroken && take.timeline.inBreak()) {
        SPDLOG_WARN(
            "RecordingEngine: no audio has come for {} ms at {:.2f} s of the file; the take goes on and "
            "waits for it",
            TakeTimeline::kBreakNs / 1'000'000, fileSeconds);
    }
    if (take.timeline.gaps().size() > gapsBefore) {
        const auto& gap = take.timeline.gaps().back();
        SPDLOG_WARN("RecordingEngine: the audio is back; {:.3f} s did not come ({}), silence in its place at "
                    "{:.2f} s of the file",
                    static_cast<double>(gap.frames) / take.ringRate, TakeTimeline::causeText(gap.cause),
                    fileSeconds);
    } else if (wasBroken && !take.timeline.inBreak()) {
        SPDLOG_INFO("RecordingEngine: the audio is back with nothing missing");
    }
    if (step.silence > 0) {
        take.holdSilence(step.silence);
    }
    return step.read;
}

// Goes through `writeFrames`, so this silence is counted, held behind a pending stretch or
// converted just as captured audio is.
void RecordingEngine::writeSilence(Take& take, int64_t frames) {
    while (frames > 0) {
        const auto n = static_cast<uint32_t>(std::min<int64_t>(frames, kChunkFrames));
        take.writeFrames(take.silenceBuf.data(), n);
        frames -= n;
    }
}

void RecordingEngine::warnIfRateChanged(Take& take) {
    const uint32_t rate = headerWord(take.view, &ring::SharedAudioBufferHeader::sampleRate);
    if (take.rateChangeWarned || rate == 0 || rate == static_cast<uint32_t>(take.ringRate)) {
        return;
    }
    take.rateChangeWarned = true;
    SPDLOG_WARN("RecordingEngine: the capture came back at {} Hz; the take goes on reading it at {} Hz", rate,
                take.ringRate);
}

void RecordingEngine::noteSoundHeard(Take& take) {
    // Asks the final verdict's own rule with the shortest length that can be silent, which leaves
    // the peak to decide. The census thus goes quiet at the same -60 dB limit the finished take is
    // judged by.
    if (!take.censusQuiet && !judgeTake(kSilentTakeMinSeconds, take.writer.peak, 0, false).silent) {
        // Sound was heard: the take cannot be silent, and the census has nothing to explain.
        take.census.audioHeard();
        take.censusQuiet = true;
    }
}

void RecordingEngine::warnIfBehind(Take& take) {
    // Warns once per 100 ms of further loss instead of on every pass. A step of 0 would make the
    // comparison true each time, so it turns the warning off.
    if (take.gaps.skippedBytes >= take.reportedSkipped + take.lagStep && take.lagStep > 0) {
        SPDLOG_WARN("RecordingEngine: fell behind the ring, {:.1f} ms of audio skipped so far",
                    static_cast<double>(take.gaps.skippedBytes) / take.bytesPerMs);
        take.reportedSkipped = take.gaps.skippedBytes;
    }
}

// The figures come from what the writer has received, so the shown time stands still while audio
// is held behind a placed silence and then jumps when it is released.
void RecordingEngine::publishProgress(Take& take) {
    std::lock_guard<std::recursive_mutex> lock(state_.lock);
    state_.recording = true;
    // What the file holds (the take may begin before its thread ran, or after the press).
    state_.recordingStarting = take.writer.dataBytes == 0;
    state_.recordingSeconds = take.fileSeconds(sampleRate_);
    state_.recordingBytes = uint64_t{take.writer.dataBytes} + 44;
}

// The first pass asks at once, so the start shows without delay; after that, requests are at least
// `kUpdateIntervalMs` apart.
void RecordingEngine::askForUpdate(Take& take) {
    if (!take.updateAsked ||
        Steady::now() - take.lastUpdateAsk >= std::chrono::milliseconds(kUpdateIntervalMs)) {
        take.updateAsked = true;
        take.lastUpdateAsk = Steady::now();
        updater_.triggerAsyncUpdate();
    }
}

// Decides after each pass whether the take has read all that belongs to it. A final position in
// the ring's header takes precedence over the one noted at the stop: with a header value of 5000
// and a noted 4000, reading goes on to 5000. With neither known, the timeout ends the take. While
// pending it waits briefly and lets the loop make another pass.
RecordingEngine::Drain RecordingEngine::drain(Take& take) {
    // The clock for the timeout starts at the first drain pass and not at the start of the take.
    if (take.drainStartMs < 0) {
        take.drainStartMs = msSince(take.runStart);
    }
    const uint64_t readPos = ring::SharedAudioBuffer::readPosition(take.view, take.slot);
    const uint64_t finalPos = finalPosition(take.view);
    const uint64_t localPos = drainTarget_.load();
    const char* via = nullptr;
    if (finalPos != 0) {
        if (readPos >= finalPos) {
            via = "daemon";
        }
    } else if (drainTargetKnown_.load()) {
        if (readPos >= localPos) {
            via = "local";
        } else if (ring::SharedAudioBuffer::writePosition(take.view) < localPos) {
            // The writer started over (its capture ended): what was not read is gone, and
            // nothing more of this capture will come.
            via = "reset";
        }
    }
    const int64_t drainElapsed = msSince(take.runStart) - take.drainStartMs;
    if (!via) {
        if (drainElapsed <= kDrainTimeoutMs) {
            waitMs(kDrainWaitMs);
            return Drain::Pending;
        }
        SPDLOG_WARN(
            "RecordingEngine: drain safety timeout after {} ms (readPos={}, finalPos={}, localPos={}) — "
            "closing anyway",
            drainElapsed, readPos, finalPos, localPos);
        via = "timeout";
    }
    SPDLOG_INFO("RecordingEngine: drain complete via {} (readPos={}, finalPos={}, localPos={}, elapsed={}ms)",
                via, readPos, finalPos, localPos, drainElapsed);
    recordingActive_ = false;
    return Drain::Complete;
}

// The timeline gives the final lengths. A cancelled take skips the writing, as its file is about
// to be deleted.
void RecordingEngine::releaseHeldSilence(Take& take) {
    const auto lengths = take.timeline.releaseHeld();
    if (!take.cancelled) {
        take.releaseHeld(lengths);
    }
}

// Fills the time between the last audio and the stop, so the file lasts until the stop. It does
// nothing after a cancel, after a forced exit, or when the loop ended without a stop time.
void RecordingEngine::padToTheStop(Take& take) {
    const int64_t stopAt = stopAtNs_.load();
    if (take.cancelled || exitRequested_.load() || stopAt == 0) {
        return;
    }
    if (const int64_t missing = take.timeline.missingAtEnd(stopAt, take.fileFrames); missing > 0) {
        SPDLOG_WARN(
            "RecordingEngine: no audio came from {:.2f} s of the file to the stop; {:.3f} s of silence "
            "end the take",
            static_cast<double>(take.fileFrames) / take.ringRate,
            static_cast<double>(missing) / take.ringRate);
        writeSilence(take, missing);
    }
}

void RecordingEngine::finishFile(Take& take) {
    // The resampler's tail belongs to the take.
    if (!take.cancelled && take.resampler.isActive()) {
        // Repeated until it returns 0, since the tail may be longer than the buffer. It has to
        // come before the close, after which nothing more can be added.
        while (const uint32_t got = take.resampler.flush(take.outBuf.data(), take.outCapacity)) {
            take.writeOut(take.outBuf.data(), got);
        }
    }
    take.writer.close();
    if (!take.timeline.gaps().empty()) {
        SPDLOG_WARN("RecordingEngine: take is missing {:.1f} ms of audio, silent in the file: {}",
                    1000.0 * static_cast<double>(take.timeline.missingFrames()) / take.ringRate,
                    take.timeline.describe(true));
    } else {
        SPDLOG_INFO("RecordingEngine: take complete, no audio skipped ({} Hz, {} ch in the ring)",
                    take.ringRate, take.ringChannels);
    }
}

// Tells apart a file that ends early from one where writes failed for a while but the data got
// there in the end. Only the first fills `take.cutShort`, the text that `publishTakeEnd` shows as
// the take's problem.
void RecordingEngine::noteWriteFailure(Take& take) {
    const WavWriter& writer = take.writer;
    if (writer.cutShort && !take.cancelled) {
        take.cutShort = fmt::format("The disk refused the recording ({}); {} keeps the first {:.1f} s.",
                                    writer.writeError.empty() ? "write failed" : writer.writeError,
                                    outputFile_.filename().string(), take.fileSeconds(sampleRate_));
        const std::string text = fmt::format("wrote {} bytes before failing ({}), path={}", writer.dataBytes,
                                             writer.writeError, outputFile_.string());
        SPDLOG_ERROR("RecordingEngine: the take was not written completely; {}", text);
        sentry::captureException("RecordingWriteFailed", text);
    } else if (writer.writeFailed && !take.cancelled) {
        SPDLOG_WARN(
            "RecordingEngine: the disk refused writes during the take ({}), then took everything; the take "
            "is whole",
            writer.writeError);
    }
}

// The slot is released first because its bookkeeping lies inside the mapping that is closed next.
// Stopping the census may wait for a scan in progress, and by then the slot is no longer occupied.
void RecordingEngine::releaseRing(Take& take) {
    releaseSlot(take);
    take.ring.close();
    take.summary = take.census.stop();
}

void RecordingEngine::deleteCancelledFile() {
    // The error code versions of the calls do not throw, so a failed delete is logged and the
    // take's end is still published.
    std::error_code ec;
    if (std::filesystem::exists(outputFile_, ec) && !std::filesystem::remove(outputFile_, ec)) {
        SPDLOG_WARN("RecordingEngine: failed to delete cancelled WAV at {}", outputFile_.string());
    }
}

// Empty when nothing is missing, and the caller uses that to decide whether there is anything to
// tell. Less than 0.05 s would be printed as "0.0 s", so it is called "a moment" instead.
std::string RecordingEngine::gapSentence(const Take& take) const {
    if (take.timeline.gaps().empty()) {
        return {};
    }
    const double missing = static_cast<double>(take.timeline.missingFrames()) / take.ringRate;
    return fmt::format("Kestrelux could not capture {} of this recording ({}). The recording went on; {} "
                       "silent in {}.",
                       missing < 0.05 ? std::string("a moment") : fmt::format("{:.1f} s", missing),
                       take.timeline.describe(false),
                       take.timeline.gaps().size() == 1 ? "that stretch is" : "those stretches are",
                       outputFile_.filename().string());
}

void RecordingEngine::publishTakeEnd(Take& take) {
    // Time on the clock since the passes began, which need not equal the length of the file: a
    // take that reaches back to the press holds audio from before this start.
    take.seconds = static_cast<double>(msSince(take.takeStart)) / 1000.0;
    take.verdict = judgeTake(take.seconds, take.writer.peak, take.writer.dataBytes, take.cancelled);
    {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.recording = false;
        state_.recordingStarting = false;
        state_.recordingSeconds = 0;
        state_.recordingBytes = 0;
        state_.lastTakeSilent = take.verdict.silent;
        state_.lastTakePeakDb = take.verdict.peakDb;
        // A cancelled take leaves the last file, its problem text and its gaps as the previous
        // take set them. The silent flag and the peak above are replaced either way.
        if (!take.cancelled) {
            state_.lastTakeFile = outputFile_;
            state_.lastTakeCutShort = !take.cutShort.empty();
            state_.lastTakeProblem = take.cutShort;
            state_.takeCutShortPending = !take.cutShort.empty();
            state_.lastTakeMissingSeconds =
                static_cast<double>(take.timeline.missingFrames()) / std::max(take.ringRate, 1);
            state_.lastTakeGaps = gapSentence(take);
            state_.takeGapsPending = !state_.lastTakeGaps.empty();
        }
    }
    SPDLOG_INFO("RecordingEngine: {}, duration={:.1f}s audio={:.3f}s size={} bytes",
                take.cancelled ? "cancelled" : "stopped", take.seconds, take.fileSeconds(sampleRate_),
                uint64_t{take.writer.dataBytes} + 44);
    sentry::addBreadcrumb("recording", take.cancelled ? "cancelled" : "stopped");
}

// Sends at most one event for the verdict's kind, and a further one if the take was silent. The
// source selection is loaded here, so the tags describe it as it is at the end of the take.
void RecordingEngine::sendUsageEvents(const Take& take) {
    const auto join = [](sentry::Tags a, const sentry::Tags& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const TakeVerdict& verdict = take.verdict;
    const CensusSummary& summary = take.summary;
    const double seconds = take.seconds;
    const sentry::Tags census = censusTags(summary);
    const sentry::Tags selection = selectionTags(identity::loadSourceSelection(options_.env));
    // Rounded to whole decibels, so -63.6 is sent as "-64".
    const std::string peakDb = std::to_string(static_cast<int>(std::lround(verdict.peakDb)));
    switch (verdict.event) {
    case TakeEvent::SilentTake:
        silentTakeCount_ += 1;
        lastSilentTakeTime_ = static_cast<int64_t>(std::time(nullptr));
        sentry::captureFunnelEventWithAttachments(
            "funnel.capture.silent_take",
            join(join({{"peak_db", peakDb}, {"secs", std::to_string(static_cast<int64_t>(seconds))}}, census),
                 selection));
        break;
    case TakeEvent::FirstSuccess:
        // A success ends the run of silent takes, so the counter holds those since the last
        // success.
        silentTakeCount_ = 0;
        sentry::captureFunnelEvent("funnel.capture.first_success");
        break;
    case TakeEvent::ShortTakeNoAudio:
        sentry::captureFunnelEvent(
            "funnel.capture.recorded_silent",
            join(join({{"reason", "short_take_no_audio"}, {"secs", fmt::format("{:.1f}", seconds)}}, census),
                 selection));
        break;
    case TakeEvent::NoBytes:
        sentry::captureFunnelEvent("funnel.capture.recorded_silent",
                                   join(join({{"reason", "no_bytes"}}, census), selection));
        break;
    case TakeEvent::None:
        break;
    }
    // Tested apart from the switch because `silent` does not depend on the amount of data. A
    // silent take above 102400 bytes therefore sends both `silent_take` and `recorded_silent`, and
    // a smaller one sends `recorded_silent` with the reason for its silence even if `NoBytes` was
    // sent too.
    if (verdict.silent) {
        SPDLOG_WARN(
            "RecordingEngine: take is silent (peak {:.1f} dBFS over {:.1f}s) — capture ran but no audio "
            "flowed. Playback census: {}/{} scans had non-excluded audio, apps=[{}], excluded=[{}]",
            verdict.peakDb, seconds, summary.scansWithAudio, summary.scans,
            summary.playingApps.empty() ? std::string("unrecognised") : joinApps(summary.playingApps),
            "none");
        sentry::captureFunnelEvent(
            "funnel.capture.recorded_silent",
            join(join({{"reason", "digital_silence"}, {"peak_db", peakDb}}, selection), census));
    } else {
        SPDLOG_INFO("RecordingEngine: peak {:.1f} dBFS", verdict.peakDb);
    }
}

} // namespace kestrelux::tray
