/*
 * Captures the audio of one process tree, or of everything outside it, and pushes it to a sink as
 * float frames. config() activates and initializes a stream, trying several sample rates; start()
 * prepares the capture loop and launches its thread; stop() joins that thread and then drains what
 * the stream still holds. The loop calls back into this object to convert frames, log timing
 * trouble and turn failed stream calls into exceptions. mutex_ guards the settings and the
 * lifecycle, but the capture thread reads the stream without it, so the stream has to stay in
 * place while the source runs.
 */
#include "daemon/capture/ProcessLoopbackSource.h"

#include "base/log/Log.h"
#include "base/os/Env.h"
#include "core/dsp/Errors.h"

#include <cstring>
#include <system_error>

namespace kestrelux::daemon {

namespace {
// Durations are in units of 100 nanoseconds, so 10,000 is one millisecond.
constexpr int64_t kBufferDuration = 10'000'000; // 1 s
constexpr int64_t kMaxGap = 10'000'000;         // 1 s, whatever keepTimelineWhenIdle says
} // namespace

ProcessLoopbackSource::ProcessLoopbackSource(audio::IAudioSystem& audio,
                                             std::shared_ptr<dsp::IMediaSink> sink)
    : audio_(audio), sink_(std::move(sink)) {}

ProcessLoopbackSource::~ProcessLoopbackSource() {
    // Has to come before the lock below: stop() takes the same non-recursive mutex and would
    // deadlock under it.
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.reset();
}

void ProcessLoopbackSource::setErrorCallback(dsp::MediaErrorCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    errorCallback_ = std::move(callback);
}

void ProcessLoopbackSource::setSink(std::shared_ptr<dsp::IMediaSink> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void ProcessLoopbackSource::setPacketPeriod(int64_t period) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (period == packetPeriod_) {
        return;
    }
    // Remembered even when no stream exists yet; config() applies it to the streams it opens
    // later.
    packetPeriod_ = period;
    if (stream_) {
        stream_->setPacketPeriod(period);
    }
}

void ProcessLoopbackSource::setGapFilling(bool fillUnflaggedGaps, bool keepTimelineWhenIdle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This flag reaches the loop through prepare() in start(), so changing it during a capture
    // takes effect at the next start.
    fillUnflaggedGaps_ = fillUnflaggedGaps;
    keepTimelineWhenIdle_ = keepTimelineWhenIdle;
}

uint32_t ProcessLoopbackSource::capturedRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturedRate_;
}

std::vector<uint32_t> ProcessLoopbackSource::candidateRates(uint32_t requestedRate, uint32_t mixRate) {
    // No rate appears twice. A request for 44100 with a 96000 mix gives 44100, 96000, 48000; 48000
    // with a 44100 mix gives 48000, 44100; 44100 with an unknown mix rate (0) gives 44100, 48000.
    std::vector<uint32_t> rates{requestedRate};
    if (mixRate != 0 && mixRate != requestedRate) {
        rates.push_back(mixRate);
    }
    if (requestedRate != kDefaultRate && mixRate != kDefaultRate) {
        rates.push_back(kDefaultRate);
    }
    return rates;
}

uint32_t ProcessLoopbackSource::defaultOutputMixRate() {
    const auto id = audio_.defaultEndpoint(audio::DataFlow::Render, audio::Role::Console);
    if (!id.ok()) {
        // 0 means unknown and candidateRates() leaves it out, so a failed query costs one
        // candidate rate and not the whole configuration.
        return 0;
    }
    const auto stream = audio_.openStream(id.value());
    if (!stream.ok()) {
        return 0;
    }
    const auto format = stream.value()->mixFormat();
    return format.ok() ? format.value().sampleRate : 0;
}

std::shared_ptr<audio::ICaptureStream> ProcessLoopbackSource::activateProcessLoopback() {
    audio::ProcessLoopbackParams params;
    params.targetProcessId = targetPid;
    params.mode = includeProcessTree ? audio::ProcessLoopbackMode::IncludeTargetProcessTree
                                     : audio::ProcessLoopbackMode::ExcludeTargetProcessTree;
    // Activation is asynchronous: this call hands back an operation, which is waited on for up to
    // five seconds before its result is read. config() holds mutex_ meanwhile, so other methods
    // that lock it wait too.
    const auto activation = audio_.activateProcessLoopback(params);
    if (!activation.ok()) {
        const uint32_t hr = audio::code(activation.error());
        throw dsp::DeviceError(dsp::formatHResult("ActivateAudioInterfaceAsync failed", hr), hr);
    }
    if (!activation.value()->wait(kActivationTimeoutMs)) {
        // A completion that still arrives is released by the layer and signals nothing.
        activation.value()->abandon();
        throw dsp::DeviceError("Process loopback activation timed out", 0);
    }
    auto result = activation.value()->result();
    if (result.ok() && result.value()) {
        return result.value();
    }
    // A successful completion without a stream is reported as NotSupported; otherwise the error of
    // the result itself is used.
    const uint32_t hr = audio::code(result.ok() ? audio::Errc::NotSupported : result.error());
    throw dsp::DeviceError(dsp::formatHResult("Process loopback activation failed", hr), hr);
}

dsp::AudioDescription ProcessLoopbackSource::config(const std::string& deviceId) {
    (void)deviceId;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
        // The capture thread reads the stream without the lock: never swap it under a running source.
        throw dsp::DeviceError("ProcessLoopbackSource::config() while running", 0);
    }
    // The resolved id is written back to the member, so later calls of config() target the same
    // process.
    if (targetPid == 0) {
        targetPid = os::currentProcessId();
    }
    SPDLOG_INFO("ProcessLoopbackSource: activating ({} target_pid={})",
                includeProcessTree ? "INCLUDE" : "EXCLUDE", targetPid);
    const uint32_t channels = requestedChannels == 0 ? kDefaultChannels : requestedChannels;
    const uint32_t rate = requestedSampleRate == 0 ? kDefaultRate : requestedSampleRate;
    // Checked before the old stream is released, so a refused channel count leaves an earlier
    // configuration usable.
    if (channels > kMaxChannels) {
        throw dsp::FormatError("ProcessLoopbackSource: " + std::to_string(channels) +
                               " channels requested (at most " + std::to_string(kMaxChannels) + ")");
    }
    // From here on a failure leaves the source without a stream, and start() throws until a later
    // config() succeeds.
    stream_.reset();
    uint32_t lastError = audio::code(audio::Errc::Failed);
    for (const uint32_t candidate : candidateRates(rate, defaultOutputMixRate())) {
        // A fresh stream is activated for each rate, so a refused initialization leaves nothing
        // behind for the next try. Only that refusal moves on to the next rate; an activation
        // error leaves the loop as an exception.
        auto stream = activateProcessLoopback();
        audio::StreamParams params;
        // Stereo is requested whatever channel count the owner wants; convert() maps it to
        // outputChannels_ later.
        params.format = audio::MixFormat::float32(candidate, 2);
        params.flags = audio::streamflag::Loopback | audio::streamflag::EventCallback;
        params.bufferDuration = kBufferDuration;
        if (packetPeriod_ > 0) {
            stream->setPacketPeriod(packetPeriod_);
        }
        if (const audio::Errc e = stream->initialize(params); e != audio::Errc::Ok) {
            lastError = audio::code(e);
            SPDLOG_WARN("ProcessLoopbackSource: Initialize at {}Hz/{}ch refused (hr=0x{:08x})", candidate, 2,
                        lastError);
            continue; // the refused client is released here
        }
        if (candidate != rate) {
            SPDLOG_WARN("ProcessLoopbackSource: {}Hz refused, capturing at {}Hz instead (the pipeline "
                        "resamples to {}Hz)",
                        rate, candidate, rate);
        }
        stream_ = std::move(stream);
        capturedRate_ = candidate;
        outputChannels_ = channels;
        if (channels == 2) {
            SPDLOG_INFO("ProcessLoopbackSource: configured ({}Hz/{}ch/{}bit float)", candidate, 2, 32);
        } else {
            SPDLOG_INFO(
                "ProcessLoopbackSource: configured ({}Hz/{}ch/{}bit float, captured in stereo and mapped{})",
                candidate, channels, 32, channels == 1 ? " as (L+R)/2" : ": L/R on 1-2, silence above");
        }
        // Describes what the sink will receive: the rate really captured, which may differ from
        // the requested one, and the channel count after mapping.
        return dsp::AudioDescription::float32(candidate, channels);
    }
    throw dsp::DeviceError(
        dsp::formatHResult("IAudioClient::Initialize (process loopback) failed", lastError), lastError);
}

void ProcessLoopbackSource::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
        return;
    }
    if (!stream_) {
        throw dsp::DeviceError("ProcessLoopbackSource::start() without config()", 0);
    }
    // Started before running_ is set, so a failure here leaves the source stopped and start() can
    // be tried again.
    if (const audio::Errc e = stream_->start(); e != audio::Errc::Ok) {
        const uint32_t hr = audio::code(e);
        throw dsp::DeviceError(dsp::formatHResult("AudioClient::Start failed", hr), hr);
    }
    // Set before the thread exists, because the loop receives this flag as its signal to keep
    // running.
    running_ = true;
    // A stream that flags every loss has no unflagged holes: its unflagged stamp steps are timing.
    loop_.prepare(capturedRate_, kCapturedBytesPerFrame, outputChannels_ * 4,
                  fillUnflaggedGaps_ && !stream_->flagsEveryLoss(), kMaxGap);
    anomalies_ = 0;
    stream_->beginReading();
    try {
        thread_ = std::thread([this] { captureThread(); });
    } catch (const std::system_error& e) {
        // Undoes the steps above, so a failed thread launch leaves the source stopped with its
        // stream still configured.
        stream_->endReading();
        running_ = false;
        stream_->stop();
        throw dsp::DeviceError(
            std::string("ProcessLoopbackSource: could not start the capture thread: ") + e.what(), 0);
    }
    SPDLOG_INFO("ProcessLoopbackSource: started");
}

void ProcessLoopbackSource::stop() {
    std::thread thread;
    {
        // The lock covers only this block. A capture thread that ends on an error takes mutex_ to
        // copy the callback, so joining it under the lock could deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return;
        }
        // Cleared before the wake-up: a loop woken first could still see true and go back to
        // waiting.
        running_ = false;
        thread = std::move(thread_);
        if (stream_) {
            stream_->wake();
        }
    }
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_) {
        // The thread is gone by now, so nothing else uses loop_. The stream is stopped before
        // draining, so the remaining packets are read without new ones arriving.
        if (const audio::Errc e = stream_->stop(); e != audio::Errc::Ok) {
            SPDLOG_WARN("ProcessLoopbackSource: AudioClient::Stop (drain) 0x{:08x}", audio::code(e));
        }
        // Failures while draining are logged and not passed on, because stop() also runs in the
        // destructor, where an escaping exception would end the process.
        try {
            loop_.drain(*stream_, sink_.get(), audio_.clock());
        } catch (const dsp::DeviceError& e) {
            SPDLOG_WARN("ProcessLoopbackSource: drain hresult 0x{:08x} — proceeding", e.code());
        } catch (const std::exception& e) {
            SPDLOG_WARN("ProcessLoopbackSource: drain exception: {}", e.what());
        } catch (...) {
            SPDLOG_WARN("ProcessLoopbackSource: drain unknown exception");
        }
    }
    SPDLOG_INFO("ProcessLoopbackSource: stopped");
}

void ProcessLoopbackSource::captureThread() {
    // Raised for the audio it carries; a refusal leaves it at normal priority.
    const auto priority = raiseCaptureThreadPriority(audio_, "ProcessLoopbackSource");
    try {
        // A normal return is the ordinary end after stop(). Exceptions, including those thrown by
        // fail(), must be caught here, since one that leaves a thread function terminates the
        // process.
        loop_.run(*stream_, sink_.get(), audio_.clock(), running_, keepTimelineWhenIdle_);
        return;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("ProcessLoopbackSource captureLoop exception: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("ProcessLoopbackSource captureLoop unknown exception");
    }
    // The loop ended on an error: tell the owner, which stops the source from its own thread.
    dsp::MediaErrorCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and called outside it, so the callback may use methods that lock.
        // running_ stays true after such an error until the owner calls stop().
        callback = errorCallback_;
    }
    if (callback) {
        try {
            callback(this, dsp::MediaFilterError::CaptureException);
        } catch (...) {
            SPDLOG_ERROR("ProcessLoopbackSource: the error callback threw");
        }
    }
}

void ProcessLoopbackSource::convert(const uint8_t* in, uint8_t* out, uint32_t frames) {
    // Reads two floats per frame and writes outputChannels_ floats, so six channels turn 8 input
    // bytes into 24 output bytes.
    dsp::mapStereoToChannels(reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out), frames,
                             outputChannels_);
}

void ProcessLoopbackSource::onAnomaly(const dsp::LatchResult& result, int64_t raw, int64_t now) {
    (void)now;
    // Limits the log to 20 entries per run; start() resets the count.
    if (anomalies_ < kMaxLoggedAnomalies) {
        ++anomalies_;
        SPDLOG_ERROR("ProcessLoopbackSource: PTS not used: reason={} raw={} -> {}", result.reason, raw,
                     result.timestamp);
    }
}

void ProcessLoopbackSource::onHole(const dsp::LatchResult& result, bool discontinuity) {
    // Converts frames to milliseconds: 480 missing frames at 48000 Hz are 10.0 ms.
    SPDLOG_WARN("ProcessLoopbackSource: {:.1f} ms hole{} - inserting silence",
                static_cast<double>(result.gapFrames) * 1000.0 / capturedRate_,
                discontinuity ? "" : " (unflagged)");
}

void ProcessLoopbackSource::fail(CaptureStep step, audio::Errc error, bool sinkAttached) {
    const uint32_t hr = audio::code(error);
    // The exception ends up in captureThread() when the loop was running, or in stop() when it was
    // draining. sinkAttached changes the log text alone.
    switch (step) {
    case CaptureStep::NextPacketSize:
        SPDLOG_ERROR("GetNextPacketSize failed: 0x{:08x}", hr);
        throw dsp::DeviceError(dsp::formatHResult("IAudioCaptureClient::GetNextPacketSize failed", hr), hr);
    case CaptureStep::GetBuffer:
        SPDLOG_ERROR("GetBuffer failed: 0x{:08x}", hr);
        throw dsp::DeviceError(dsp::formatHResult("IAudioCaptureClient::GetBuffer failed", hr), hr);
    case CaptureStep::ReleaseBuffer:
        if (sinkAttached) {
            SPDLOG_ERROR("ReleaseBuffer failed: 0x{:08x}", hr);
        } else {
            SPDLOG_ERROR("ReleaseBuffer (no-sink) failed: 0x{:08x}", hr);
        }
        throw dsp::DeviceError(dsp::formatHResult("IAudioCaptureClient::ReleaseBuffer failed", hr), hr);
    }
    // Reached for a step outside the cases above; the function is declared noreturn, so it must
    // not fall off its end.
    throw dsp::DeviceError(dsp::formatHResult("IAudioCaptureClient call failed", hr), hr);
}

} // namespace kestrelux::daemon
