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

int64_t msSince(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

uint64_t finalPosition(void* view) {
    return std::atomic_ref<uint64_t>(SharedAudioBuffer::header(view)->reserved0)
        .load(std::memory_order_acquire);
}

uint32_t headerWord(void* view, uint32_t SharedAudioBufferHeader::*field) {
    return std::atomic_ref<uint32_t>(SharedAudioBuffer::header(view)->*field).load(std::memory_order_acquire);
}

std::string systemMessage(int err) {
    return err == 0 ? std::string("unknown") : std::string(std::strerror(err));
}

PlaybackScan defaultScan() {
    // One audio system per process, made on the first sampler thread (it may wait for a server)
    // and shared with the source picker through sharedAudioSystem().
    static const std::shared_ptr<audio::IAudioSystem> system = sharedAudioSystem();
    if (!system) {
        return {};
    }
    return scanPlayback(*system);
}

} // namespace

// ---- Census sampler --------------------------------------------------------------------------------

PlaybackCensusSampler::PlaybackCensusSampler(std::function<PlaybackScan()> scan) : scan_(std::move(scan)) {}

PlaybackCensusSampler::~PlaybackCensusSampler() {
    stop();
}

void PlaybackCensusSampler::start() {
    if (thread_.joinable() || !scan_) {
        return;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

CensusSummary PlaybackCensusSampler::stop() {
    {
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

void PlaybackCensusSampler::audioHeard() {
    heard_ = true;
}

void PlaybackCensusSampler::run() {
    while (running_) {
        if (heard_) {
            // Nothing more to explain: sleep until the take ends.
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return !running_.load(); });
            break;
        }
        PlaybackScan scan;
        try {
            scan = scan_();
        } catch (...) {
            scan = {};
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (scan.enumerated) {
            ++counts_.scans;
        }
        if (scan.audibleSessions > 0) {
            ++counts_.scansWithAudio;
        }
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

TakeVerdict judgeTake(double seconds, float peak, uint64_t dataBytes, bool cancelled) {
    TakeVerdict v;
    v.peakDb = peak > 0.0f ? 20.0f * std::log10(peak) : -144.0f;
    v.silent = !cancelled && seconds >= kSilentTakeMinSeconds && v.peakDb < -60.0f;
    if (cancelled) {
        return v;
    }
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

sentry::Tags censusTags(const CensusSummary& c) {
    std::string streams = c.scans == 0                 ? "unknown"
                          : c.scansWithAudio == 0      ? "none"
                          : c.scansWithAudio < c.scans ? "partial"
                                                       : "throughout";
    return {{"audio_streams", streams},
            {"playing_apps", c.playingApps.empty() ? std::string("unrecognised") : joinApps(c.playingApps)},
            {"excluded", "none"}};
}

sentry::Tags selectionTags(const SourceSelection& s) {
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
    if (!options_.scan) {
        options_.scan = defaultScan;
    }
}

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
    if (threadRunning()) {
        SPDLOG_WARN("RecordingEngine: the previous take is still ending; not starting a new one");
        lastRefusal_ = Refusal::PreviousTakeEnding;
        return false;
    }
    lastRefusal_ = Refusal::None;
    joinThread();
    outputFile_ = file;
    sampleRate_ = sampleRate;
    channels_ = std::clamp(channels, 1, 2);
    bitDepth_ = (bitDepth == 16 || bitDepth == 24) ? bitDepth : 32;
    recordingActive_ = true;
    cancelRequested_ = false;
    stopRequested_ = false;
    exitRequested_ = false;
    drainTarget_ = 0;
    drainTargetKnown_ = false;
    // Where the ring stood at the press: the take begins there.
    pressPosition_ = marked ? markedPress_ : snapshotWritePosition();
    // A reply counted from here on belongs to this take, also one that arrives before the thread
    // gets to look.
    replyCountAtStart_ = state_.startReplyCount.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadDone_ = false;
        woken_ = false;
    }
    SPDLOG_INFO("RecordingEngine: starting recording to {} (rate={} ch={} depth={})", file.string(),
                sampleRate, channels_, bitDepth_);
    sentry::addBreadcrumb("recording", "started: " + file.filename().string());
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "Recording Engin"); // the system keeps 15 characters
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
            std::lock_guard<std::mutex> lock(mutex_);
            threadDone_ = true;
        }
        cv_.notify_all();
    });
    return true;
}

std::optional<uint64_t> RecordingEngine::snapshotWritePosition() const {
    ObjectSecurity security(options_.env);
    os::MappedFile ring = openSharedMemoryReader(security, kPluginRingName);
    if (!ring.valid()) {
        return std::nullopt;
    }
    return SharedAudioBuffer::writePosition(ring.data());
}

void RecordingEngine::reportStartFailure(const std::string& why) {
    {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.takeStartFailed = true;
        state_.takeStartFailure = why;
    }
    sentry::captureFunnelEvent("funnel.capture.failed.start");
    updater_.triggerAsyncUpdate();
}

void RecordingEngine::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void RecordingEngine::waitMs(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_ || exitRequested_.load(); });
    woken_ = false;
}

bool RecordingEngine::waitThreadEnd(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return threadDone_; });
}

void RecordingEngine::stopRecording() {
    if (!recordingActive_) {
        return;
    }
    // What the daemon has written so far belongs to the take: the position is taken before anything
    // asks the daemon to stop (its stop resets the ring).
    const auto target = snapshotWritePosition();
    drainTarget_ = target.value_or(0);
    drainTargetKnown_ = target.has_value();
    stopRequested_ = true;
    wake();
    if (!waitThreadEnd(kStopWaitMs)) {
        SPDLOG_WARN(
            "RecordingEngine: drain did not complete in 5s — asking the thread to end and waiting for it");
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

void RecordingEngine::run() {
    const auto runStart = Steady::now();
    const auto shouldExit = [this] { return exitRequested_.load(); };

    // 1. The ring, through an opening of our own.
    ObjectSecurity security(options_.env);
    os::MappedFile ring;
    os::MappedFile::Error openErr;
    const int openWaitMs = std::max(startWaitMs_, kOpenRetryMs);
    // A take waiting for a capture being built reads nothing before its reply (the daemon starts
    // the ring over, and this reader with it, before it replies).
    const int replyWaitMs = std::max(startWaitMs_, kReplyWaitMs);
    startWaitMs_ = kOpenRetryMs;
    while (true) {
        openErr = {};
        ring = openSharedMemoryReader(security, kPluginRingName, &openErr);
        if (ring.valid() || shouldExit() || msSince(runStart) >= openWaitMs) {
            break;
        }
        waitMs(10);
    }
    if (!ring.valid()) {
        const int64_t elapsed = msSince(runStart);
        if (shouldExit()) {
            SPDLOG_INFO("RecordingEngine: cancelled while waiting for shared memory ({} ms)", elapsed);
        } else {
            const std::string text =
                fmt::format("Failed to open shared memory for recording after {} ms (errno={} {}: {})",
                            elapsed, openErr.code, systemMessage(openErr.code), openErr.message);
            SPDLOG_ERROR("RecordingEngine: {}", text);
            sentry::captureException("RecordingError", text);
            reportStartFailure(openWaitMs > kOpenRetryMs
                                   ? fmt::format("No audio came from the Kestrelux daemon within {} seconds.",
                                                 (openWaitMs + 999) / 1000)
                                   : std::string("No audio came from the Kestrelux daemon within a second."));
        }
        recordingActive_ = false;
        return;
    }
    if (const int64_t elapsed = msSince(runStart); elapsed > 20) {
        SPDLOG_INFO("RecordingEngine: shared memory appeared after {} ms", elapsed);
    }
    void* view = ring.data();

    // 2. A reader slot of our own.
    std::atomic<int> slot{SharedAudioBuffer::claimConsumerSlot(view)};
    if (slot < 0) {
        SPDLOG_ERROR("RecordingEngine: no free consumer slot (pool full)");
        sentry::captureException("RecordingError", "consumer slot pool full");
        reportStartFailure("Too many programs are reading Kestrelux's audio at once.");
        recordingActive_ = false;
        return;
    }
    const auto releaseSlot = [&] { SharedAudioBuffer::releaseConsumerSlot(view, slot); };

    // 2a. The take begins at the press. A capture that already ran then has the press in the ring:
    // the reader goes back to it. The ring starts over (at 0) when a capture starts, so a position
    // at or below the press means no capture ran at the press (or it started over since): the take
    // then begins with the first frame written for it.
    bool fromPress = false;
    {
        const uint64_t claimedAt = SharedAudioBuffer::readPosition(view, slot);
        const uint64_t press = pressPosition_.value_or(0);
        // Two chunks' room so the writer cannot lap the reader before its first pass.
        const uint64_t reach = kRingDataSize - std::size_t{2} * kChunkFrames * 8;
        if (press > 0 && claimedAt >= press && claimedAt - press <= reach) {
            SharedAudioBuffer::rewind(view, slot, claimedAt - press);
            fromPress = SharedAudioBuffer::readPosition(view, slot) == press;
        }
        if (fromPress) {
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

    // 3. The rate the daemon captures at.
    const int32_t countBefore = replyCountAtStart_;
    int32_t ringRate = 0;
    bool replied = false;
    // A capture that held the press runs already: its ring tells its rate.
    const uint32_t runningRate = fromPress ? headerWord(view, &SharedAudioBufferHeader::sampleRate) : 0;
    if (runningRate != 0 && SharedAudioBuffer::isKnownSampleRate(runningRate)) {
        replied = true;
        ringRate = static_cast<int32_t>(runningRate);
    }
    for (const auto waitStart = Steady::now();
         !replied && msSince(waitStart) < replyWaitMs && !shouldExit();) {
        if (state_.startReplyCount.load(std::memory_order_acquire) != countBefore) {
            replied = true;
            ringRate = state_.startReplyRate.load(std::memory_order_acquire);
            break;
        }
        waitMs(5);
    }
    if (!replied || ringRate <= 0) {
        // No answer in time (or a refusal): the ring's header says the rate once the capture has
        // started. The take's own rate is never assumed: a take read at a rate the daemon does not
        // capture at would be stored at the wrong pitch. The reader slot keeps the ring's frames
        // meanwhile, so the wait loses nothing.
        ringRate = 0;
        const auto known = [&]() -> int32_t {
            const uint32_t headerRate = headerWord(view, &SharedAudioBufferHeader::sampleRate);
            if (headerRate != 0 && SharedAudioBuffer::isKnownSampleRate(headerRate)) {
                return static_cast<int32_t>(headerRate);
            }
            if (state_.startReplyCount.load(std::memory_order_acquire) != countBefore) {
                return std::max(state_.startReplyRate.load(std::memory_order_acquire), 0);
            }
            return 0;
        };
        const int rateWaitMs = std::max(options_.rateWaitMs, 0);
        for (const auto waitStart = Steady::now(); !shouldExit();) {
            if ((ringRate = known()) > 0 || msSince(waitStart) >= rateWaitMs) {
                break;
            }
            waitMs(10);
        }
        if (ringRate <= 0) {
            if (shouldExit()) {
                SPDLOG_INFO("RecordingEngine: cancelled while waiting for the capture's rate");
            } else {
                SPDLOG_ERROR("RecordingEngine: the daemon named no capture rate within {} ms; not recording",
                             kReplyWaitMs + rateWaitMs);
                sentry::captureException("RecordingError", "no capture rate from the daemon");
                reportStartFailure(
                    "The Kestrelux daemon did not say at which rate it captures, so nothing was "
                    "recorded. Please try again.");
            }
            releaseSlot();
            recordingActive_ = false;
            return;
        }
        SPDLOG_INFO(
            "RecordingEngine: no StartCapture ack within {} ms — falling back to the ring's rate ({} Hz)",
            kReplyWaitMs, ringRate);
    }

    // 4. The ring's channels: read in its own frame stride, mapped to the take's.
    uint32_t ringChannels = headerWord(view, &SharedAudioBufferHeader::channels);
    if (ringChannels == 0) {
        ringChannels = static_cast<uint32_t>(channels_);
    }
    if (ringChannels > kMaxRingChannels) {
        SPDLOG_ERROR("RecordingEngine: the ring reports {} channels; not recording", ringChannels);
        sentry::captureException("RecordingError", fmt::format("ring reports {} channels", ringChannels));
        reportStartFailure(
            fmt::format("The capture has {} channels, which cannot be recorded.", ringChannels));
        releaseSlot();
        recordingActive_ = false;
        return;
    }
    const auto takeChannels = static_cast<uint32_t>(channels_);
    bool converting = ringChannels != takeChannels;
    if (converting) {
        SPDLOG_INFO("RecordingEngine: shm is {} ch but recording {} ch — converting", ringChannels,
                    takeChannels);
    }

    // 5. Resampler.
    MfResampler resampler;
    if (ringRate != sampleRate_) {
        if (!resampler.init(ringRate, sampleRate_, channels_)) {
            SPDLOG_ERROR("RecordingEngine: failed to init resampler ({}→{})", ringRate, sampleRate_);
            reportStartFailure(
                fmt::format("The capture's {} Hz cannot be converted to {} Hz.", ringRate, sampleRate_));
            releaseSlot();
            recordingActive_ = false;
            return;
        }
        SPDLOG_INFO("RecordingEngine: resampling {}→{} Hz", ringRate, sampleRate_);
    }

    // 6. The file.
    WavWriter writer;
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
        releaseSlot();
        recordingActive_ = false;
        return;
    }

    // 7. Buffers, census, bookkeeping.
    uint32_t ringFrameBytes = ringChannels * 4;
    std::vector<float> readBuf(std::size_t{kChunkFrames} * ringChannels);
    std::vector<float> convertBuf(std::size_t{kChunkFrames} * takeChannels);
    const uint32_t outCapacity = resampler.isActive() ? resampler.outputCapacity(kChunkFrames) : kChunkFrames;
    std::vector<float> outBuf(std::size_t{outCapacity} * takeChannels);
    PlaybackCensusSampler census(options_.scan);
    census.start();
    const auto takeStart = Steady::now();
    GapTracker gaps;
    gaps.lastEnd = static_cast<int64_t>(SharedAudioBuffer::readPosition(view, slot));
    int64_t reportedSkipped = 0;
    double bytesPerMs = static_cast<double>(ringFrameBytes) * ringRate / 1000.0;
    auto lagStep = static_cast<int64_t>(bytesPerMs * 100.0);

    const auto writeOut = [&](const float* samples, uint32_t frames) {
        writer.writeFloat(samples, std::size_t{frames} * takeChannels);
    };
    const auto writeChunk = [&](uint32_t frames) {
        const float* src = readBuf.data();
        if (converting) {
            mapRingChannels(readBuf.data(), frames, ringChannels, convertBuf.data(), takeChannels);
            src = convertBuf.data();
        }
        if (resampler.isActive()) {
            // Output that does not fit waits in the resampler for the next call.
            uint32_t got = resampler.process(src, frames, outBuf.data(), outCapacity);
            while (got > 0) {
                writeOut(outBuf.data(), got);
                if (resampler.pendingFrames() == 0) {
                    break;
                }
                got = resampler.process(nullptr, 0, outBuf.data(), outCapacity);
            }
        } else {
            writeOut(src, frames);
        }
    };

    const uint32_t bytesPerSample = bitDepth_ == 32 ? 4 : bitDepth_ == 24 ? 3 : 2;
    const auto fileSeconds = [&] {
        return static_cast<double>(writer.dataBytes) /
               (static_cast<double>(sampleRate_) * takeChannels * bytesPerSample);
    };

    // The take runs from here: only now does it count as started.
    sentry::captureFunnelEvent("funnel.capture.started");

    // 8. Pass loop.
    int64_t drainStartMs = -1;
    bool updateAsked = false;
    bool censusQuiet = false;
    Steady::time_point lastUpdateAsk{};
    while (!shouldExit() && recordingActive_) {
        SharedAudioBuffer::refreshLease(view, slot);
        // A capture rebuilt for another channel count (the daemon resets the ring first): read its
        // frames in their new layout. A new rate is not followed within a take.
        if (const uint32_t now = headerWord(view, &SharedAudioBufferHeader::channels);
            now != 0 && now <= kMaxRingChannels && now != ringChannels) {
            SPDLOG_INFO("RecordingEngine: the ring changed from {} to {} ch — reading its frames as such",
                        ringChannels, now);
            ringChannels = now;
            ringFrameBytes = ringChannels * 4;
            converting = ringChannels != takeChannels;
            readBuf.assign(std::size_t{kChunkFrames} * ringChannels, 0.0f);
            bytesPerMs = static_cast<double>(ringFrameBytes) * ringRate / 1000.0;
            lagStep = static_cast<int64_t>(bytesPerMs * 100.0);
        }
        for (int chunk = 0; chunk < kMaxChunksPerPass; ++chunk) {
            const std::size_t asked = std::size_t{kChunkFrames} * ringFrameBytes;
            const std::size_t got = SharedAudioBuffer::readSlot(view, slot, readBuf.data(), asked, &gaps);
            const auto frames = static_cast<uint32_t>(got / ringFrameBytes);
            if (frames > 0) {
                writeChunk(frames);
            }
            if (got < asked) {
                break;
            }
        }
        writer.flushIfDue();
        if (!censusQuiet && !judgeTake(kSilentTakeMinSeconds, writer.peak, 0, false).silent) {
            // Sound was heard: the take cannot be silent, and the census has nothing to explain.
            census.audioHeard();
            censusQuiet = true;
        }
        if (gaps.skippedBytes >= reportedSkipped + lagStep && lagStep > 0) {
            SPDLOG_WARN("RecordingEngine: fell behind the ring, {:.1f} ms of audio skipped so far",
                        static_cast<double>(gaps.skippedBytes) / bytesPerMs);
            reportedSkipped = gaps.skippedBytes;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(state_.lock);
            state_.recording = true;
            // What the file holds (the take may begin before its thread ran, or after the press).
            state_.recordingStarting = writer.dataBytes == 0;
            state_.recordingSeconds = fileSeconds();
            state_.recordingBytes = uint64_t{writer.dataBytes} + 44;
        }
        if (!updateAsked || Steady::now() - lastUpdateAsk >= std::chrono::milliseconds(kUpdateIntervalMs)) {
            updateAsked = true;
            lastUpdateAsk = Steady::now();
            updater_.triggerAsyncUpdate();
        }
        if (!stopRequested_) {
            waitMs(kPassWaitMs);
            continue;
        }
        if (drainStartMs < 0) {
            drainStartMs = msSince(runStart);
        }
        const uint64_t readPos = SharedAudioBuffer::readPosition(view, slot);
        const uint64_t finalPos = finalPosition(view);
        const uint64_t localPos = drainTarget_.load();
        const char* via = nullptr;
        if (finalPos != 0) {
            if (readPos >= finalPos) {
                via = "daemon";
            }
        } else if (drainTargetKnown_.load()) {
            if (readPos >= localPos) {
                via = "local";
            } else if (SharedAudioBuffer::writePosition(view) < localPos) {
                // The writer started over (its capture ended): what was not read is gone, and
                // nothing more of this capture will come.
                via = "reset";
            }
        }
        const int64_t drainElapsed = msSince(runStart) - drainStartMs;
        if (!via) {
            if (drainElapsed <= kDrainTimeoutMs) {
                waitMs(kDrainWaitMs);
                continue;
            }
            SPDLOG_WARN(
                "RecordingEngine: drain safety timeout after {} ms (readPos={}, finalPos={}, localPos={}) — "
                "closing anyway",
                drainElapsed, readPos, finalPos, localPos);
            via = "timeout";
        }
        SPDLOG_INFO(
            "RecordingEngine: drain complete via {} (readPos={}, finalPos={}, localPos={}, elapsed={}ms)",
            via, readPos, finalPos, localPos, drainElapsed);
        recordingActive_ = false;
        break;
    }
    const bool cancelled = cancelRequested_.load();

    // The resampler's tail belongs to the take.
    if (!cancelled && resampler.isActive()) {
        while (const uint32_t got = resampler.flush(outBuf.data(), outCapacity)) {
            writeOut(outBuf.data(), got);
        }
    }

    // 9.–12.
    writer.close();
    if (gaps.skippedBytes != 0) {
        SPDLOG_WARN("RecordingEngine: take is missing {:.1f} ms of audio (reader fell a ring behind)",
                    static_cast<double>(gaps.skippedBytes) / bytesPerMs);
    } else {
        SPDLOG_INFO("RecordingEngine: take complete, no audio skipped ({} Hz, {} ch in the ring)", ringRate,
                    ringChannels);
    }
    std::string cutShort;
    if (writer.cutShort && !cancelled) {
        const double kept =
            static_cast<double>(writer.dataBytes) / (static_cast<double>(sampleRate_) * takeChannels *
                                                     (bitDepth_ == 32   ? 4
                                                      : bitDepth_ == 24 ? 3
                                                                        : 2));
        cutShort = fmt::format("The disk refused the recording ({}); {} keeps the first {:.1f} s.",
                               writer.writeError.empty() ? "write failed" : writer.writeError,
                               outputFile_.filename().string(), kept);
        const std::string text = fmt::format("wrote {} bytes before failing ({}), path={}", writer.dataBytes,
                                             writer.writeError, outputFile_.string());
        SPDLOG_ERROR("RecordingEngine: the take was not written completely; {}", text);
        sentry::captureException("RecordingWriteFailed", text);
    } else if (writer.writeFailed && !cancelled) {
        SPDLOG_WARN(
            "RecordingEngine: the disk refused writes during the take ({}), then took everything; the take "
            "is whole",
            writer.writeError);
    }
    releaseSlot();
    ring.close();
    const CensusSummary summary = census.stop();

    // 13. A cancelled take leaves no file.
    if (cancelled) {
        std::error_code ec;
        if (std::filesystem::exists(outputFile_, ec) && !std::filesystem::remove(outputFile_, ec)) {
            SPDLOG_WARN("RecordingEngine: failed to delete cancelled WAV at {}", outputFile_.string());
        }
    }

    // 14.–16.
    const double seconds = static_cast<double>(msSince(takeStart)) / 1000.0;
    const TakeVerdict verdict = judgeTake(seconds, writer.peak, writer.dataBytes, cancelled);
    {
        std::lock_guard<std::recursive_mutex> lock(state_.lock);
        state_.recording = false;
        state_.recordingStarting = false;
        state_.recordingSeconds = 0;
        state_.recordingBytes = 0;
        state_.lastTakeSilent = verdict.silent;
        state_.lastTakePeakDb = verdict.peakDb;
        if (!cancelled) {
            state_.lastTakeFile = outputFile_;
            state_.lastTakeCutShort = !cutShort.empty();
            state_.lastTakeProblem = cutShort;
            state_.takeCutShortPending = !cutShort.empty();
        }
    }
    SPDLOG_INFO("RecordingEngine: {}, duration={:.1f}s audio={:.3f}s size={} bytes",
                cancelled ? "cancelled" : "stopped", seconds, fileSeconds(), uint64_t{writer.dataBytes} + 44);
    sentry::addBreadcrumb("recording", cancelled ? "cancelled" : "stopped");

    // 17.–18. Usage events.
    if (!cancelled) {
        const auto join = [](sentry::Tags a, const sentry::Tags& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const sentry::Tags census_ = censusTags(summary);
        const sentry::Tags selection = selectionTags(loadSourceSelection(options_.env));
        const std::string peakDb = std::to_string(static_cast<int>(std::lround(verdict.peakDb)));
        switch (verdict.event) {
        case TakeEvent::SilentTake:
            silentTakeCount_ += 1;
            lastSilentTakeTime_ = static_cast<int64_t>(std::time(nullptr));
            sentry::captureFunnelEventWithAttachments(
                "funnel.capture.silent_take",
                join(join({{"peak_db", peakDb}, {"secs", std::to_string(static_cast<int64_t>(seconds))}},
                          census_),
                     selection));
            break;
        case TakeEvent::FirstSuccess:
            silentTakeCount_ = 0;
            sentry::captureFunnelEvent("funnel.capture.first_success");
            break;
        case TakeEvent::ShortTakeNoAudio:
            sentry::captureFunnelEvent(
                "funnel.capture.recorded_silent",
                join(join({{"reason", "short_take_no_audio"}, {"secs", fmt::format("{:.1f}", seconds)}},
                          census_),
                     selection));
            break;
        case TakeEvent::NoBytes:
            sentry::captureFunnelEvent("funnel.capture.recorded_silent",
                                       join(join({{"reason", "no_bytes"}}, census_), selection));
            break;
        case TakeEvent::None:
            break;
        }
        if (verdict.silent) {
            SPDLOG_WARN(
                "RecordingEngine: take is silent (peak {:.1f} dBFS over {:.1f}s) — capture ran but no audio "
                "flowed. Playback census: {}/{} scans had non-excluded audio, apps=[{}], excluded=[{}]",
                verdict.peakDb, seconds, summary.scansWithAudio, summary.scans,
                summary.playingApps.empty() ? std::string("unrecognised") : joinApps(summary.playingApps),
                "none");
            sentry::captureFunnelEvent(
                "funnel.capture.recorded_silent",
                join(join({{"reason", "digital_silence"}, {"peak_db", peakDb}}, selection), census_));
        } else {
            SPDLOG_INFO("RecordingEngine: peak {:.1f} dBFS", verdict.peakDb);
        }
    }

    // 19.
    updater_.triggerAsyncUpdate();
    recordingActive_ = false;
}

} // namespace kestrelux::tray
