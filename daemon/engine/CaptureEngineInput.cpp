/*
 * Records a microphone, either as the take itself or mixed into a take of other audio, and brings
 * it back after a device failure. In both modes the microphone writes into a channel adapter at
 * the head of a conversion chain, and that chain stays in place when the microphone is replaced.
 * The supervisor is given the latest error code, stops the failed microphone, and then retries
 * with growing delays until a new one is attached to the same adapter. The outage flag ties this
 * together: it keeps reopen attempts quiet and makes further codes be ignored. Gain, offset and
 * echo settings are stored first and passed on to a running mix if there is one.
 */
#include "base/log/Log.h"
#include "base/log/Sentry.h"
#include "base/os/ProcessLiveness.h"
#include "core/devices/DevicePicker.h"
#include "core/devices/InputDevices.h"
#include "core/dsp/Errors.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "daemon/capture/MicrophoneSourceWasapi.h"
#include "daemon/capture/ProcessLoopbackSource.h"
#include "daemon/capture/SystemAudioSource.h"
#include "daemon/engine/CaptureEngine.h"
#include "daemon/engine/CaptureEngineParts.h"
#include "daemon/engine/NoAudioSystem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrelux::daemon {

using namespace engine;

// ---- The input branch -----------------------------------------------------------------------

void CaptureEngine::publishInputStatus(ring::InputState state, std::string_view text) {
    inputState_ = state;
    // A fallback is reported only while recording and with a source held, so inputSource_ must be
    // set before Recording is published. The start methods and rebindInput keep that order.
    const bool fellBack =
        state == ring::InputState::Recording && inputSource_ && inputSource_->fellBackToDefault();
    statusBlock_->publish(state, inputDeviceName_, fellBack, text);
}

void CaptureEngine::onInputLevel(float peak) {
    statusBlock_->setLevel(peak);
}

void CaptureEngine::inputFunnelEvent(const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& tags) {
    // Joins the values, not the keys, so events with one name but different causes get different
    // discriminators: reason "denied" gives "denied|", and reason "other" with a code gives
    // "other|0x00000001|".
    std::string discriminator;
    for (const auto& [key, value] : tags) {
        discriminator += value + "|";
    }
    sentry::captureFunnelEventThrottled(name, tags, discriminator, kFunnelIntervalSeconds, clock_);
}

// Opens and configures a microphone but neither connects nor starts it; the caller sets the sink
// first and then starts it. Known failures are rethrown with a fixed text for the user. The start
// methods let these pass to their caller, while rebindInput catches them and waits for the next
// retry.
std::shared_ptr<MicrophoneSourceWasapi> CaptureEngine::openMic(const std::string& deviceId) {
    auto mic = std::make_shared<MicrophoneSourceWasapi>(audio_, nullptr);
    mic->setErrorCallback(storeInto(inputError_));
    // The callback holds a bare pointer to the engine, so the engine must outlive the last level
    // report.
    mic->levelCallback = [this](float peak) { onInputLevel(peak); };
    // A reopen during an outage is quiet: the outage already shows, and each retry would repeat it.
    const bool quiet = outage_;
    try {
        mic->config(deviceId.empty() ? std::string("default") : deviceId);
    } catch (const dsp::PermissionError&) {
        if (!quiet) {
            publishInputStatus(ring::InputState::AccessDenied, "");
            inputFunnelEvent("funnel.capture.input_failed", {{"reason", "denied"}});
        }
        throw dsp::PermissionError(kTextMicDenied);
    } catch (const dsp::NoValidDeviceError&) {
        if (!quiet) {
            publishInputStatus(ring::InputState::NoDevice, "");
            inputFunnelEvent("funnel.capture.input_failed", {{"reason", "no_device"}});
        }
        throw dsp::DeviceError(kTextNoMic, 0);
    } catch (const dsp::DeviceError& e) {
        if (e.code() == audio::code(audio::Errc::DeviceInUse)) {
            if (!quiet) {
                publishInputStatus(ring::InputState::InUse, "");
                inputFunnelEvent("funnel.capture.input_failed", {{"reason", "in_use"}});
            }
            throw dsp::DeviceError(kTextMicInUse, e.code());
        }
        if (!quiet) {
            publishInputStatus(ring::InputState::Error, e.what());
            // "0x", eight hex digits and the terminator take 11 bytes, so 16 are enough for a
            // 32-bit code.
            char hr[16];
            std::snprintf(hr, sizeof hr, "0x%08x", e.code());
            inputFunnelEvent("funnel.capture.input_failed", {{"reason", "other"}, {"hr", hr}});
        }
        // Rethrows the original error, so its own text and code reach the caller.
        throw;
    }
    return mic;
}

// Notes what a later reopen depends on: the format to compare with, and whether to ask for the
// default device or the chosen one. rebindInput leaves inputFollowsDefault_ as set here, so the
// choice made at the start holds through later outages.
void CaptureEngine::recordInputSource(const std::shared_ptr<MicrophoneSourceWasapi>& mic) {
    inputSource_ = mic;
    inputFormat_ = mic->captureFormat();
    inputFollowsDefault_ = mic->trackingDefault();
    inputDeviceName_ = mic->deviceName();
    outage_ = false;
}

// Leaves inputAdapter_ and everything behind it alone, which is what lets rebindInput connect
// another microphone to the running chain.
void CaptureEngine::stopInputSource() {
    if (inputSource_) {
        inputSource_->stop();
        inputSource_.reset();
    }
}

// Builds microphone, inputAdapter_, resampler_, sink, starting from the sink so that each stage
// has its receiver when it is created. The returned format is the microphone's own, not the
// adapted or the session format.
dsp::AudioDescription CaptureEngine::startInputSource(const std::string& deviceId,
                                                      const dsp::AudioDescription& session,
                                                      const std::shared_ptr<dsp::IMediaSink>& sink) {
    auto mic = openMic(deviceId);
    const dsp::AudioDescription input = mic->captureFormat();
    const dsp::AudioDescription converted = adaptedInputFormat(input);

    resampler_ = std::make_shared<dsp::ResamplerTransform>(sink);
    resampler_->config(dsp::MediaFormat{dsp::kMediaKindPcm, converted},
                       dsp::MediaFormat{dsp::kMediaKindPcm, session});
    resampler_->start();
    inputAdapter_ = std::make_shared<InputChannelAdapter>(resampler_, input, -1);
    mic->setSink(inputAdapter_);
    // The resampler is in the chain either way; this only tells whether it changes the format. An
    // adapted 44100 Hz input in a 48000 Hz session gives true, equal formats give false.
    resamplerInUse_ = !sameStreamFormat(converted, session);

    // Cleared before the start, so a code left by an earlier source is not taken for a failure of
    // this one. Clearing it after the start could wipe out a real error.
    inputError_->store(0);
    recordInputSource(mic); // held before it starts, so a failed start is stopped with the rest
    mic->start();
    publishInputStatus(ring::InputState::Recording, "");
    inputFunnelEvent("funnel.capture.input_started", {{"mode", "input"},
                                                      {"kind", mic->deviceKind()},
                                                      {"rate", std::to_string(input.sampleRate)},
                                                      {"follows_default", inputFollowsDefault_ ? "1" : "0"},
                                                      {"fell_back", mic->fellBackToDefault() ? "1" : "0"}});
    SPDLOG_INFO("Input: recording {} ({}Hz/{}ch -> {}Hz/{}ch){}{}", inputDeviceName_, input.sampleRate,
                input.channels, session.sampleRate, session.channels,
                inputFollowsDefault_ ? ", following the default input" : "",
                mic->fellBackToDefault() ? " - the chosen input is not available, using the default" : "");
    return input;
}

// Builds microphone, inputAdapter_, inputToFloat_ for integer input only, follower_,
// inputResampler_, echo_, again from the far end. The follower runs at the microphone's rate, and
// the change to the session format comes after it.
void CaptureEngine::startMixedInputBranch(const std::string& deviceId, const dsp::AudioDescription& session) {
    auto mic = openMic(deviceId);
    const dsp::AudioDescription input = mic->captureFormat();
    dsp::AudioDescription converted = adaptedInputFormat(input);

    // The clock follower works on 32-bit float only: an integer microphone is made float first.
    const dsp::AudioDescription adapted = converted;
    const bool integerInput = !isFloat32(converted);
    if (integerInput) {
        // Keeps the input's sample rate and asks for two float channels. The format before this
        // change stays in adapted, because inputToFloat_ needs both ends of the conversion.
        converted = dsp::AudioDescription::float32(input.sampleRate, 2);
    }
    inputResampler_ = std::make_shared<dsp::ResamplerTransform>(echo_);
    inputResampler_->config(dsp::MediaFormat{dsp::kMediaKindPcm, converted},
                            dsp::MediaFormat{dsp::kMediaKindPcm, session});
    inputResampler_->reanchorOnDrift.store(true);
    inputResampler_->start();

    follower_ = std::make_shared<dsp::ClockFollowerTransform>(inputResampler_, converted);
    follower_->setClock(masterOffsetClock(alignedMixer_));
    if (inputOffsetMs_ != 0) {
        // One millisecond is 10,000 units of 100 ns, so 12.5 ms becomes 125000. setInputOffsetMs
        // uses the same conversion and must stay in line with this one.
        follower_->setOffset(std::llround(inputOffsetMs_ * 10'000.0));
        SPDLOG_INFO("Input: moved {:+.1f} ms by the user's setting", inputOffsetMs_);
    }
    follower_->start();
    std::shared_ptr<dsp::IMediaSink> adapterSink = follower_;
    if (integerInput) {
        inputToFloat_ = std::make_shared<dsp::ResamplerTransform>(follower_);
        inputToFloat_->config(dsp::MediaFormat{dsp::kMediaKindPcm, adapted},
                              dsp::MediaFormat{dsp::kMediaKindPcm, converted});
        inputToFloat_->start();
        adapterSink = inputToFloat_;
    }
    inputAdapter_ = std::make_shared<InputChannelAdapter>(adapterSink, input, 1);
    mic->setSink(inputAdapter_);

    inputError_->store(0);
    // Held before the start, as in startInputSource, so a microphone that fails to start can still
    // be stopped through inputSource_.
    recordInputSource(mic);
    mic->start();
    publishInputStatus(ring::InputState::Recording, "");
    inputFunnelEvent("funnel.capture.input_started", {{"mode", "mix"},
                                                      {"kind", mic->deviceKind()},
                                                      {"rate", std::to_string(input.sampleRate)},
                                                      {"follows_default", inputFollowsDefault_ ? "1" : "0"},
                                                      {"fell_back", mic->fellBackToDefault() ? "1" : "0"},
                                                      {"aec", echoCancellation_ ? "on" : "off"},
                                                      {"offset", inputOffsetMs_ != 0 ? "1" : "0"}});
    SPDLOG_INFO("Input: mixing {} ({}Hz/{}ch) into the take{}{}; level {:.1f} dB, echo cancellation {}",
                inputDeviceName_, input.sampleRate, input.channels,
                inputFollowsDefault_ ? ", following the default input" : "",
                mic->fellBackToDefault() ? " - the chosen input is not available, using the default" : "",
                gainDb(inputGain_), echoCancellation_ ? "on" : "off");
}

// Makes one attempt to replace a lost microphone and returns true only once the new one runs. Any
// false means that superviseInput schedules another try. Clearing outage_ is left to
// superviseInput.
bool CaptureEngine::rebindInput() {
    // An empty id asks for the default device. A chosen device must first appear in the device
    // list, because opening it while it is away may yield the default device instead.
    const std::string id = inputFollowsDefault_ ? std::string() : inputDeviceId_;
    if (!id.empty()) {
        const auto devices = devices::listInputDevices(audio_, false);
        if (std::none_of(devices.begin(), devices.end(),
                         [&](const devices::InputDeviceEntry& d) { return d.id == id; })) {
            return false;
        }
    }
    std::shared_ptr<MicrophoneSourceWasapi> mic;
    try {
        mic = openMic(id);
    } catch (const std::exception& e) {
        SPDLOG_INFO("Input: not available yet ({})", e.what());
        return false;
    }
    if (!id.empty() && mic->fellBackToDefault()) {
        return false; // the chosen device is not back yet
    }
    if (!inputAdapter_) {
        return false;
    }
    const dsp::AudioDescription format = mic->captureFormat();
    // A device can return with another format, say 44100 Hz after 48000 Hz. Only the adapter's
    // input side is changed for that; the stages behind it keep the formats they were configured
    // with.
    if (!sameStreamFormat(format, inputFormat_)) {
        if (!inputAdapter_->reconfigureInput(dsp::MediaFormat{dsp::kMediaKindPcm, format})) {
            SPDLOG_WARN("Input: cannot convert {}Hz/{}ch from {} for this take", format.sampleRate,
                        format.channels, mic->deviceName());
            return false;
        }
        // Updated as soon as the adapter has changed, even though the start below may still fail,
        // so the next retry compares with what the adapter really expects.
        inputFormat_ = format;
    }
    mic->setSink(inputAdapter_);
    inputError_->store(0);
    try {
        mic->start();
    } catch (const std::exception& e) {
        SPDLOG_INFO("Input: not available yet ({})", e.what());
        return false;
    }
    // Set only after a successful start, so a failed attempt leaves no source held. It must come
    // before the publish, which reads the fallback state from it.
    inputSource_ = mic;
    inputDeviceName_ = mic->deviceName();
    publishInputStatus(ring::InputState::Recording, "");
    return true;
}

// Does one step per call and never waits, so it must be called regularly for retries to happen. An
// inputError of 0 means no failure. A notice is returned only when this call has ended the take.
std::optional<EngineNotice> CaptureEngine::superviseInput(uint32_t inputError) {
    const int64_t now = clock_.nowMs();
    // The test fault switch.
    if (testFaultMs_ > 0 && !outage_) {
        // Zero means not armed yet, so the first call only sets the time: with a 5000 ms interval
        // at time 1000, the first fault comes at the first call from 6000 on.
        if (nextTestFaultMs_ == 0) {
            nextTestFaultMs_ = now + testFaultMs_;
        } else if (now >= nextTestFaultMs_) {
            nextTestFaultMs_ = now + testFaultMs_;
            inputError = kTestFaultCode;
            SPDLOG_WARN("Input: TEST fault injected (KESTRELUX_TEST_INPUT_FAULT_MS)");
        }
    }
    // An outage begins; a code that arrives during one is ignored.
    if (inputError != 0 && !outage_) {
        SPDLOG_WARN("Input: the microphone reported {} - reopening it", inputError);
        stopInputSource();
        outage_ = true;
        inputState_ = ring::InputState::Reconnecting;
        statusBlock_->publish(ring::InputState::Reconnecting, inputDeviceName_, false, "");
        outageStartMs_ = now;
        // Each outage starts again from the shortest delay, whatever the previous one had grown
        // to.
        retryDelayMs_ = kFirstRetryMs;
        nextRetryMs_ = now + retryDelayMs_;
        return std::nullopt;
    }
    // Retries.
    if (!outage_ || now < nextRetryMs_) {
        return std::nullopt;
    }
    if (rebindInput()) {
        const int64_t away = now - outageStartMs_;
        SPDLOG_INFO("Input: recording from {} again after {} ms", inputDeviceName_, away);
        // A limit belongs to the longer bucket: 999 ms is "<1s", 1000 ms is "1-5s" and exactly
        // 30000 ms is ">30s".
        const std::string bucket = away < 1000    ? "<1s"
                                   : away < 5000  ? "1-5s"
                                   : away < 30000 ? "5-30s"
                                                  : ">30s";
        inputFunnelEvent("funnel.capture.input_reconnected",
                         {{"mode", inputMode_ ? "input" : "mix"}, {"outage", bucket}});
        outage_ = false;
        return std::nullopt;
    }
    // Only a take made of the microphone alone is given up; in a mix the retries go on. The limit
    // is tested after a failed retry, so the stop can come later than the limit by up to one retry
    // delay.
    if (inputMode_ && now - outageStartMs_ >= kInputOnlyGiveUpMs) {
        SPDLOG_WARN("Input: no microphone for {} ms - stopping the take", now - outageStartMs_);
        inputFunnelEvent("funnel.capture.input_lost", {{"mode", "input"}});
        lastError_ = kTextMicLost;
        doStop();
        // Set after doStop, so NoDevice is the last input status this call leaves behind.
        inputState_ = ring::InputState::NoDevice;
        statusBlock_->publish(ring::InputState::NoDevice, "", false, "");
        return EngineNotice{ipc::kNotificationDaemonEndedCapture, kTextMicLost};
    }
    // The delay doubles up to kMaxRetryMs. It counts from the time read at the top of the call, so
    // time spent in the failed reopen is part of the wait.
    retryDelayMs_ = std::min(2 * retryDelayMs_, kMaxRetryMs);
    nextRetryMs_ = now + retryDelayMs_;
    return std::nullopt;
}

// ---- Live input settings --------------------------------------------------------------------

bool CaptureEngine::setInputGain(float gain) {
    // Stored even without a running mix, because the value is kept for later. The return value
    // tells whether a running mixer took it; the microphone is input 1 there.
    inputGain_ = gain;
    if (alignedMixer_) {
        alignedMixer_->setGain(1, gain);
        return true;
    }
    return false;
}

// Returns true only if a running follower took the new offset. The float widens to double exactly,
// so sending the same value twice compares equal and does nothing the second time.
bool CaptureEngine::setInputOffsetMs(float offsetMs) {
    if (static_cast<double>(offsetMs) == inputOffsetMs_) {
        return false;
    }
    inputOffsetMs_ = offsetMs;
    if (follower_) {
        follower_->setOffset(std::llround(inputOffsetMs_ * 10'000.0));
        return true;
    }
    return false;
}

// False covers two cases: the setting was already so, or it was stored with no canceller running.
// A caller cannot tell them apart from the result.
bool CaptureEngine::setEchoCancellation(bool enabled) {
    if (enabled == echoCancellation_) {
        return false;
    }
    echoCancellation_ = enabled;
    // Applied only where a running mix has a canceller to switch; otherwise kept for the next one.
    if (echo_) {
        echo_->setEnabled(enabled);
        return true;
    }
    return false;
}

} // namespace kestrelux::daemon
