/*
 * Opens one audio endpoint, runs a capture thread on it and passes its packets to a sink. config()
 * picks and initializes the stream, start() sets up the loop, the device monitor and the thread,
 * and stop() ends them in turn and delivers what is left. The owner's calls share their state
 * under mutex_, while the error callback has its own lock so that the capture and monitor threads
 * can report without waiting for the owner. A lost device or a failed loop ends up in that
 * callback, and rebuilding is left to the owner.
 */
#include "daemon/capture/CaptureAudioSourceBase.h"

#include "base/log/Log.h"
#include "core/dsp/Errors.h"

#include <cstring>
#include <system_error>

namespace kestrelux::daemon {

// The audio system is kept by reference and must outlive the source.
CaptureAudioSourceBase::CaptureAudioSourceBase(audio::IAudioSystem& audio,
                                               std::shared_ptr<dsp::IMediaSink> sink)
    : audio_(audio), sink_(std::move(sink)), picker_(audio) {}

// stop() takes mutex_ itself, and the mutex is not recursive, so it has to run before the lock
// below. The monitor was started on the stream's client and is dropped before it.
CaptureAudioSourceBase::~CaptureAudioSourceBase() {
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    monitor_.reset();
    device_ = {};
}

// reportError() takes only callbackMutex_. A capture thread that reports an error while stop()
// holds mutex_ and joins it can therefore still finish.
void CaptureAudioSourceBase::setErrorCallback(dsp::MediaErrorCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> callbackLock(callbackMutex_);
    errorCallback_ = std::move(callback);
}

void CaptureAudioSourceBase::setSink(std::shared_ptr<dsp::IMediaSink> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

// The value is kept for the next config() and also handed to a stream that is already open. An
// unchanged value does not reach the stream again.
void CaptureAudioSourceBase::setPacketPeriod(int64_t period) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (period == packetPeriod_) {
        return;
    }
    packetPeriod_ = period;
    if (device_.client) {
        device_.client->setPacketPeriod(period);
    }
}

// The latch gets its gap settings when start() prepares the loop, so a change made during a run
// reaches it at the next start().
void CaptureAudioSourceBase::setGapFilling(bool fillUnflaggedGaps, bool keepTimelineWhenIdle) {
    std::lock_guard<std::mutex> lock(mutex_);
    fillUnflaggedGaps_ = fillUnflaggedGaps;
    keepTimelineWhenIdle_ = keepTimelineWhenIdle;
}

std::string CaptureAudioSourceBase::activeDeviceId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_.id;
}

bool CaptureAudioSourceBase::trackingDefault() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trackingDefault_;
}

int64_t CaptureAudioSourceBase::devicePeriod() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devicePeriod_;
}

int64_t CaptureAudioSourceBase::streamLatency() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamLatency_;
}

dsp::AudioDescription CaptureAudioSourceBase::config(const std::string& deviceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
        // The capture thread reads the stream without the lock: never swap it under a running source.
        throw dsp::DeviceError("CaptureAudioSource: config() while running", 0);
    }
    logAvailableDevices();
    // The old stream is let go before a new one is chosen. If anything below throws, device_ stays
    // empty and start() refuses to run instead of reusing the former endpoint.
    device_ = {};
    timestampShift_ = 0;

    devices::AudioDeviceClient picked;
    if (!deviceId.empty() && deviceId != "default") {
        picked = pickDeviceById(deviceId);
        if (!picked.empty()) {
            SPDLOG_INFO("Picked device by id: {}", deviceId);
            trackingDefault_ = false;
        } else {
            SPDLOG_WARN("Failed to pick device by id: {}", deviceId);
        }
    }
    // Also reached when a requested id could not be opened: the source then records the default
    // endpoint and trackingDefault_ becomes true, although the caller named a device.
    if (picked.empty()) {
        picked = pickDefaultDevice();
        if (!picked.empty()) {
            SPDLOG_INFO("Picked default device.");
            trackingDefault_ = true;
        } else {
            SPDLOG_WARN("Failed to pick default device.");
        }
    }
    if (picked.empty()) {
        SPDLOG_INFO("Attempting fallback device.");
        // Last resort: the family's by-id hook is asked with an empty id. Its result counts as
        // following the default, since no particular device was asked for.
        picked = pickDeviceById("");
        if (picked.empty()) {
            SPDLOG_ERROR("Failed to pick any device.");
            throw dsp::NoValidDeviceError();
        }
        SPDLOG_INFO("Picked fallback device.");
        trackingDefault_ = true;
    }
    SPDLOG_INFO("Active audio device: {} (tracking_default: {})", picked.id,
                trackingDefault_ ? "true" : "false");

    const devices::MixFormatReading mix = devices::readMixFormat(*picked.client);
    audio::StreamParams params;
    params.format = mix.format;
    params.flags = extraStreamFlags() | audio::streamflag::EventCallback | audio::streamflag::AutoConvertPcm |
                   audio::streamflag::SrcDefaultQuality;
    params.bufferDuration = isLoopback() ? kBufferDuration : kInputBufferDuration;
    // An earlier setPacketPeriod() reached only the stream open at that time, so the new client is
    // given the stored period here.
    if (packetPeriod_ > 0) {
        picked.client->setPacketPeriod(packetPeriod_);
    }
    const audio::Errc initialized = picked.client->initialize(params);
    // Tested ahead of the general check, which would turn a refusal into an ordinary device error.
    if (initialized == audio::Errc::AccessDenied) {
        SPDLOG_ERROR("AudioClient initialization failed with E_ACCESSDENIED.");
        if (isLoopback()) {
            throw dsp::NoValidDeviceError();
        }
        throw dsp::PermissionError();
    }
    dsp::checkHResult(audio::code(initialized), "AudioClient::Initialize");

    const auto period = picked.client->devicePeriod();
    // Period and latency are informative, so a failed query falls back to a fixed value and does
    // not fail config().
    if (period.ok()) {
        devicePeriod_ = period.value();
    } else {
        devicePeriod_ = kDefaultDevicePeriod;
        SPDLOG_WARN("Failed to get device period, using default: {}", devicePeriod_);
    }
    const auto latency = picked.client->streamLatency();
    if (latency.ok()) {
        streamLatency_ = latency.value();
    } else {
        streamLatency_ = 0;
        SPDLOG_WARN("Failed to get stream latency, using default: 0");
    }
    if (const auto engine = picked.client->enginePeriod(); engine.ok()) {
        const audio::EnginePeriod& p = engine.value();
        SPDLOG_INFO("IAudioClient3 engine period: default={}, min={} frames", p.defaultFrames,
                    p.minimumFrames);
        // Both values are checked because either can be 0, and the rate is a divisor. For example,
        // 480 frames at 48000 Hz are logged as 10.00 ms.
        if (p.currentFrames != 0 && mix.format.sampleRate != 0) {
            SPDLOG_INFO("Current engine period: {} frames ({:.2f} ms)", p.currentFrames,
                        p.currentFrames * 1000.0 / mix.format.sampleRate);
        }
    }
    if (isLoopback()) {
        // How far loopback stamps lag what is heard is the backend's to say, so that a backend whose
        // stamps already include the output latency does not get it added a second time.
        const auto shift = picked.client->loopbackTimestampShift();
        // The shift is in 100 ns units, 10,000 to the millisecond: 250,000 is logged as 25.0 ms.
        // On failure the 0 set at the top of config() stands.
        if (shift.ok()) {
            timestampShift_ = shift.value();
            SPDLOG_INFO("Loopback timestamps move by {:.1f} ms (reported by the audio backend)",
                        static_cast<double>(timestampShift_) / 10'000.0);
        } else {
            SPDLOG_WARN("Failed to get the loopback timestamp shift, using 0: 0x{:08x}",
                        audio::code(shift.error()));
        }
    }
    // Format and stream are stored together once nothing more can fail, because start() computes
    // the frame size from mixFormat_ for whatever device_ holds.
    mixFormat_ = mix.format;
    device_ = std::move(picked);
    return mix.description;
}

void CaptureAudioSourceBase::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
        return;
    }
    if (device_.empty()) {
        throw dsp::DeviceError("CaptureAudioSource: start() without config()", 0);
    }
    // Set before the monitor and the thread exist: the loop would leave at once if it found the
    // flag false, and onDeviceChange() would drop an early notification.
    running_ = true;
    // Bytes per frame over all channels: 32 bits and 2 channels give 32 / 8 * 2 = 8. The loop gets
    // it as both captured and output size because convert() keeps the layout.
    const uint32_t frameBytes = mixFormat_.bitsPerSample / 8 * mixFormat_.channels;
    // A stream that flags every loss has no unflagged holes: its unflagged stamp steps are timing.
    loop_.prepare(mixFormat_.sampleRate, frameBytes, frameBytes,
                  fillUnflaggedGaps_ && !device_.client->flagsEveryLoss(),
                  keepTimelineWhenIdle_ ? kMaxGapKeepingTimeline : kMaxGap);
    // Cleared before the monitor starts, otherwise a report from the previous run would suppress
    // the first one of this run.
    deviceChangeReported_ = false;

    dsp::checkHResult(audio::code(device_.client->start()), "AudioClient::Start");
    monitor_ = std::make_shared<devices::DeviceMonitor>(audio_);
    monitor_->start(device_.client, device_.id, trackingDefault_, isLoopback(), [this] { onDeviceChange(); });

    device_.client->beginReading();
    try {
        thread_ = std::thread([this] { captureThread(); });
    } catch (const std::system_error& e) {
        // The loop's run() normally calls endReading(). Without a thread it never runs, so the
        // beginReading() above is balanced here.
        device_.client->endReading();
        throw dsp::DeviceError(
            std::string("CaptureAudioSource: could not start the capture thread: ") + e.what(), 0);
    }
}

// Order matters: clear the flag, stop the monitor, wake and join the thread, stop the stream, then
// drain it. mutex_ is held throughout, so the owner's other calls wait until the stop is complete.
void CaptureAudioSourceBase::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
        return;
    }
    running_ = false;
    try {
        if (monitor_) {
            monitor_->stop();
        }
        if (device_.client) {
            // Without the wake-up the thread could sleep through its whole wait, up to 5 s when
            // packets are drained on the audio system's thread, and the join would take as long.
            device_.client->wake();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("CaptureAudioSource: stopping the capture thread failed: {}", e.what());
    }
    if (!device_.client) {
        return;
    }
    if (const audio::Errc e = device_.client->stop(); e != audio::Errc::Ok) {
        SPDLOG_WARN("AudioClient::Stop (drain-phase) returned 0x{:08x}", audio::code(e));
    }
    // Deliver what the stream still holds.
    try {
        // The joined thread's run() has already removed its arrival handler, so this is the only
        // drain and needs no lock of the loop.
        loop_.drain(*device_.client, sink_.get(), audio_.clock());
    } catch (const dsp::DeviceError& e) {
        SPDLOG_WARN("Drain-on-stop hresult 0x{:08x} — proceeding", e.code());
    } catch (const std::exception& e) {
        SPDLOG_WARN("Drain-on-stop exception: {}", e.what());
    } catch (...) {
        SPDLOG_WARN("Drain-on-stop unknown exception");
    }
    // A failed second stop is recorded like any failed call, but the stop completes: the owner's
    // stop sequence must always run to its end.
    if (const audio::Errc e = device_.client->stop(); e != audio::Errc::Ok) {
        SPDLOG_ERROR("HRESULT error 0x{:08x}: {}", audio::code(e), "AudioClient::Stop");
    }
}

// Catches everything, since an exception leaving a thread function ends the process. A normal
// return means stop() cleared running_, and nothing is reported.
void CaptureAudioSourceBase::captureThread() {
    // This thread shares the downstream locks (the input mixer, the echo canceller) with the
    // real-time capture of the system sound: at normal priority a busy machine preempts it while it
    // holds one of them, and the real-time thread waits behind it (tens of milliseconds measured
    // with a microphone mixed in). It runs in the same class as the other capture threads; a
    // refusal leaves it at normal priority.
    const auto priority = raiseCaptureThreadPriority(audio_, "CaptureAudioSource");
    try {
        loop_.run(*device_.client, sink_.get(), audio_.clock(), running_, keepTimelineWhenIdle_);
        return;
    } catch (const dsp::DeviceError& e) {
        // A device error with code 0 carries no result code. It falls through to the end and is
        // reported as CaptureException, like other exceptions.
        if (e.code() != 0) {
            SPDLOG_ERROR("HRESULT exception in captureLoop: 0x{:08x}", e.code());
            reportError(dsp::MediaFilterError::CaptureHResult);
            return;
        }
        SPDLOG_ERROR("Exception in captureLoop: {}", e.what());
    } catch (const std::exception& e) {
        SPDLOG_ERROR("Exception in captureLoop: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("Unknown exception in captureLoop.");
    }
    reportError(dsp::MediaFilterError::CaptureException);
}

// The callback is copied under its lock and called outside it, so it can be replaced meanwhile. It
// runs on the capture or a notification thread and must not call methods that take mutex_: stop()
// may hold that while it waits for this very thread.
void CaptureAudioSourceBase::reportError(dsp::MediaFilterError code) {
    dsp::MediaErrorCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = errorCallback_;
    }
    if (!callback) {
        return;
    }
    try {
        callback(this, code);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("CaptureAudioSource: the error callback threw: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("CaptureAudioSource: the error callback threw");
    }
}

void CaptureAudioSourceBase::onDeviceChange() {
    // exchange() lets one of several simultaneous notifications through: the first reads false and
    // reports, later ones read true and return. Testing running_ first keeps a late notification
    // from setting the flag on a stopped source.
    if (!running_.load() || deviceChangeReported_.exchange(true)) {
        return;
    }
    SPDLOG_INFO("Capture device changed or went away; asking the owner to rebuild.");
    reportError(dsp::MediaFilterError::DeviceChanged);
}

void CaptureAudioSourceBase::convert(const uint8_t* in, uint8_t* out, uint32_t frames) {
    // The cast widens the product to size_t before it can overflow 32 bits. 480 frames of 32-bit
    // stereo copy 480 * 4 * 2 = 3840 bytes.
    std::memcpy(out, in, static_cast<size_t>(frames) * (mixFormat_.bitsPerSample / 8) * mixFormat_.channels);
}

void CaptureAudioSourceBase::onAnomaly(const dsp::LatchResult& result, int64_t raw, int64_t now) {
    // start() does not reset the count, so a device with steadily bad stamps cannot flood the log
    // by being restarted.
    if (anomalies_ >= kMaxLoggedAnomalies) {
        return;
    }
    ++anomalies_;
    SPDLOG_ERROR("WASAPI PTS not used: reason={} raw={} now={} -> {} (sessionEvent={}/{})", result.reason,
                 raw, now, result.timestamp, anomalies_, kMaxLoggedAnomalies);
}

// Only logs; the loop pushes the silence right after this call. At 48000 Hz a gap of 480 frames is
// shown as 10.0 ms.
void CaptureAudioSourceBase::onHole(const dsp::LatchResult& result, bool discontinuity) {
    SPDLOG_WARN("Capture gap of {:.1f} ms{} - inserting {} silence frames",
                static_cast<double>(result.gapFrames) * 1000.0 / mixFormat_.sampleRate,
                discontinuity ? "" : " (unflagged)", result.gapFrames);
}

// Turns a failed stream call into an exception that names the call, which ends the drain. With or
// without a sink the error is the same, so sinkAttached is ignored.
void CaptureAudioSourceBase::fail(CaptureStep step, audio::Errc error, bool sinkAttached) {
    (void)sinkAttached;
    const char* what = step == CaptureStep::NextPacketSize ? "GetNextPacketSize"
                       : step == CaptureStep::GetBuffer    ? "GetBuffer"
                                                           : "ReleaseBuffer";
    dsp::checkHResult(audio::code(error), what);
    throw dsp::DeviceError(what, audio::code(error)); // not reached: a failure code always throws above
}

} // namespace kestrelux::daemon
