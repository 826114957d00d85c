/*
 * Records several chosen applications as one stream: a loopback source per process feeds its own
 * input of a shared mixer, and the mixer writes to the sink, through a resampler if the captured
 * format differs from the session's. The start builds this chain from the sink backwards, then
 * fills one slot per application and notes the take's rate, channels and format. The relaunch
 * search walks those slots, and where a process has ended and a live one with the same identity
 * turns up, a new source takes over the slot. That takeover must keep the slot, the engine's
 * source list, the PID list and the gains in step.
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

namespace {
constexpr int64_t kAppLateAudioNs = 2'500'000'000; // 2.5 s: beyond the 2 s a source may wait for it
} // namespace

// ---- Chosen applications --------------------------------------------------------------------

dsp::AudioDescription CaptureEngine::startMixedAppSources(const std::vector<uint32_t>& pids, uint32_t rate,
                                                          uint32_t channels,
                                                          const dsp::AudioDescription& session,
                                                          const std::shared_ptr<dsp::IMediaSink>& sink,
                                                          const std::vector<float>& gains) {
    // One source per application, each opened before anything starts.
    std::vector<std::shared_ptr<ProcessLoopbackSource>> sources;
    // Built in step with sources, because the mixer matches gains to inputs by position. With
    // three PIDs and gains of {0.5}, the result is {0.5, 1.0, 1.0}.
    std::vector<float> sourceGains;
    dsp::AudioDescription captured;
    // pids must hold at least one entry: the first one sets the reference format here and becomes
    // mainSource_ further down.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        auto source = std::make_shared<ProcessLoopbackSource>(audio_, nullptr);
        source->includeProcessTree = true;
        source->targetPid = pids[i];
        source->requestedSampleRate = rate;
        source->requestedChannels = channels;
        setSourceErrorCallback(*source);
        if (mixingBuild_) {
            source->setGapFilling(true, true);
        }
        const dsp::AudioDescription format = source->config("default");
        // The mixer is built with a single input format, so the first application's format is the
        // rule for the rest. If one delivers 48000 Hz and the next 44100 Hz, the call throws while
        // the sources are still held only by the local list.
        if (i == 0) {
            captured = format;
        } else if (!sameStreamFormat(format, captured)) {
            SPDLOG_ERROR("{} (PID {} delivers {}Hz/{}ch, PID {} {}Hz/{}ch)", kTextMixedFormats, pids[0],
                         captured.sampleRate, captured.channels, pids[i], format.sampleRate, format.channels);
            throw dsp::KestreluxError(kTextMixedFormats);
        }
        SPDLOG_INFO("ChosenApps: client {} of {} ready for PID {}", i + 1, pids.size(), pids[i]);
        sources.push_back(std::move(source));
        sourceGains.push_back(i < gains.size() ? gains[i] : 1.0f);
    }

    // One resampler behind the mixer when the applications deliver another format.
    std::shared_ptr<dsp::IMediaSink> mixSink = sink;
    // Cleared before the test, so a value from an earlier take does not survive when this one
    // needs no conversion.
    resamplerInUse_ = false;
    if (!sameStreamFormat(captured, session)) {
        SPDLOG_INFO("Resampling (mixed): {}Hz/{}ch → {}Hz/{}ch", captured.sampleRate, captured.channels,
                    session.sampleRate, session.channels);
        // Configured and started before the mixer that will write into it exists, so the receiving
        // end is ready first.
        resampler_ = std::make_shared<dsp::ResamplerTransform>(sink);
        resampler_->config(dsp::MediaFormat{dsp::kMediaKindPcm, captured},
                           dsp::MediaFormat{dsp::kMediaKindPcm, session});
        resampler_->reanchorOnDrift.store(mixingBuild_);
        resampler_->start();
        mixSink = resampler_;
        resamplerInUse_ = true;
    }

    // The application mixer.
    std::vector<uint32_t> ids(sources.size());
    // Ids run from 0 to n-1 in source order. The same number is the input's index, the slot's
    // mixerIndex and the position in sourceGains, so these must not be reordered separately.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = static_cast<uint32_t>(i);
    }
    appMixer_ = std::make_shared<dsp::AudioMixerTransform>(mixSink, ids, captured, sourceGains);
    // An application's audio may come up to 2 s late in one burst (a server that hands a stream's
    // own audio over late holds the source back that long): it is waited for, not mixed as silence.
    appMixer_->setIdleAfter(kAppLateAudioNs);
    setSourceErrorCallback(*appMixer_);
    appMixer_->start();

    // 4 and 5. The slots, each with its way into the mixer.
    slots_.clear();
    // Kept for reattachChosenSlot, which requests the same rate and channels again and refuses a
    // source whose format differs from takeCaptured_.
    takeRate_ = rate;
    takeChannels_ = channels;
    takeCaptured_ = captured;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The cell is shared by the slot and its mixer input. Both start at generation 0, so this
        // first input is the current one at once; a relaunch moves the cell to 1.
        auto cell = std::make_shared<std::atomic<uint64_t>>(0);
        auto input =
            std::make_shared<detail::MixerInput>(appMixer_, static_cast<uint32_t>(i), pids[i], cell, 0);
        mixerInputs_.push_back(input);
        sources[i]->setSink(input);
        ChosenSlot slot;
        slot.identity = exeIdentityOfPid(pids[i], snapshot_);
        slot.pid = pids[i];
        slot.mixerIndex = static_cast<int32_t>(i);
        slot.source = sources[i];
        slot.mixerInput = input;
        slot.generationCell = cell;
        if (slot.identity.empty()) {
            SPDLOG_WARN(
                "ChosenApps: PID {} has no readable exe name; if it is closed and reopened it cannot be "
                "picked up again",
                pids[i]);
        }
        slots_.push_back(std::move(slot));
    }

    // 7 before 6: the engine holds every source before the first starts, so a failed start stops them all.
    mainSource_ = sources.front();
    for (std::size_t i = 1; i < sources.size(); ++i) {
        extraSources_.push_back(sources[i]);
    }
    for (auto& source : sources) {
        source->start();
    }
    SPDLOG_INFO("ChosenApps: mixing {} app(s) at {}Hz/{}ch", sources.size(), captured.sampleRate,
                captured.channels);
    // This is the format the applications deliver, before any resampling to the session format.
    return captured;
}

// Swaps the source of a closed application for one on newPid. Failures to open, match or start are
// logged or returned as false instead of thrown, and slot.pid and slot.source are then still the
// old ones, so relaunchSearch can try again at a later check.
bool CaptureEngine::reattachChosenSlot(ChosenSlot& slot, uint32_t newPid) {
    auto source = std::make_shared<ProcessLoopbackSource>(audio_, nullptr);
    source->includeProcessTree = true;
    source->targetPid = newPid;
    source->requestedSampleRate = takeRate_;
    source->requestedChannels = takeChannels_;
    setSourceErrorCallback(*source);
    if (mixInput_) {
        source->setGapFilling(true, true);
    }
    dsp::AudioDescription format;
    try {
        format = source->config("default");
    } catch (const std::exception& e) {
        SPDLOG_WARN("ChosenApps: could not open the relaunched '{}' (PID {}): {}",
                    ipc::printable(slot.identity), newPid, e.what());
        return false;
    }
    if (!sameStreamFormat(format, takeCaptured_)) {
        SPDLOG_WARN(
            "ChosenApps: the relaunched '{}' (PID {}) opened at {}Hz/{}ch but the take is {}Hz/{}ch - not "
            "re-attaching",
            ipc::printable(slot.identity), newPid, format.sampleRate, format.channels,
            takeCaptured_.sampleRate, takeCaptured_.channels);
        return false;
    }
    // Held separately because slot.source is overwritten below, while the old pointer is still
    // needed to find the entry in the engine's source list.
    const std::shared_ptr<dsp::ICaptureSource> old = slot.source;
    try {
        // A negative index marks a slot that feeds sourceNode_ directly. No generation separates
        // the two sources there, so the old one is stopped before the new one starts, the reverse
        // of the mixer branch.
        if (slot.mixerIndex < 0) {
            if (!sourceNode_) {
                return false;
            }
            source->setSink(sourceNode_);
            if (old) {
                old->stop();
            }
            source->start();
        } else {
            if (!appMixer_ || !slot.generationCell) {
                return false;
            }
            // The new input is let through only once the cell holds its generation; the old source
            // stops only after that, so the stream is never fed by both.
            const uint64_t generation = slot.generation + 1;
            auto input = std::make_shared<detail::MixerInput>(
                appMixer_, static_cast<uint32_t>(slot.mixerIndex), newPid, slot.generationCell, generation);
            source->setSink(input);
            source->start();
            // Going from generation 0, the new input carries 1 and this store of 1 makes it
            // current. If start() throws, the cell is still 0 and the old input stays the valid
            // one.
            slot.generationCell->store(generation, std::memory_order_release);
            if (old) {
                old->stop();
            }
            mixerInputs_.push_back(input);
            slot.mixerInput = input;
            slot.generation = generation;
        }
    } catch (const std::exception& e) {
        SPDLOG_WARN("ChosenApps: could not start the relaunched '{}' (PID {}): {}",
                    ipc::printable(slot.identity), newPid, e.what());
        return false;
    }
    // The engine's source list holds the running source, so a stop stops it.
    if (mainSource_ == old) {
        mainSource_ = source;
    } else {
        // std::replace takes the old and new value as one type, hence the explicit conversion to
        // the base pointer.
        std::replace(extraSources_.begin(), extraSources_.end(), old,
                     std::shared_ptr<dsp::ICaptureSource>(source));
    }
    // Saved before slot.pid changes, since the PID list, the exited set and the gains are all
    // still keyed by it.
    const uint32_t oldPid = slot.pid;
    slot.source = source;
    slot.pid = newPid;
    const auto at = std::find(chosenPids_.begin(), chosenPids_.end(), oldPid);
    if (at != chosenPids_.end()) {
        *at = newPid;
    }
    exitedPids_.erase(oldPid);
    // The gain follows the application: 0.5 stored under PID 400 becomes 0.5 under PID 812. The
    // old key goes, because the system can give a PID to another program later.
    if (const auto g = gains_.find(oldPid); g != gains_.end()) {
        const float gain = g->second;
        gains_.erase(g);
        gains_[newPid] = gain;
    }
    SPDLOG_INFO("ChosenApps: '{}' was reopened - re-attached at PID {} on input {}",
                ipc::printable(slot.identity), newPid, slot.mixerIndex);
    return true;
}

// Must be called repeatedly, as it does one pass without waiting. Re-attaching changes a slot in
// place and never resizes slots_, so the references in the loop stay valid.
void CaptureEngine::relaunchSearch() {
    if (slots_.empty()) {
        return;
    }
    const int64_t now = clock_.nowMs();
    auto currentPids = [this] {
        std::vector<uint32_t> ids;
        for (const auto& s : slots_) {
            ids.push_back(s.pid);
        }
        return ids;
    };
    std::vector<uint32_t> current = currentPids();
    for (auto& slot : slots_) {
        // Only a definite NotRunning counts as closed; any other state leaves the slot alone. A
        // slot without an identity has nothing to search by.
        if (processState_(slot.pid) != ProcessState::NotRunning || slot.identity.empty() ||
            now < slot.nextCheckMs) {
            continue;
        }
        // Set before the search, so a failed lookup or a failed re-attach also waits the full
        // interval before the next attempt.
        slot.nextCheckMs = now + kRelaunchCheckMs;
        const uint32_t found = findLivePidForIdentity(slot.identity, current, snapshot_, processState_);
        // Zero means no process was found. After a successful swap the PID list is rebuilt, so the
        // search for the next slot is given the new PID and not the closed one.
        if (found != 0 && found != slot.pid && reattachChosenSlot(slot, found)) {
            current = currentPids();
        }
    }
}

} // namespace kestrelux::daemon
