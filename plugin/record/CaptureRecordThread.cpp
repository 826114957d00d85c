/*
 * Runs a loop of short passes that move audio from the shared ring to the meters and, during a
 * take, on to the recorder. Each pass marks its use of the ring view, refreshes leases, reads up
 * to 1024 frames from the slot of the current mode, splits them into at most two channels and then
 * measures them. The loop goes on at once after a full read and otherwise sleeps on a condition
 * variable, which stop() signals. The buffers, resamplers and `haveMeterSlot_` have no lock, as
 * one thread at a time may run passes.
 */
#include "plugin/record/CaptureRecordThread.h"

#include "base/log/Log.h"
#include "core/ring/SharedAudioBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>

namespace kestrelux::plugin {

namespace {
constexpr int kRecordMode = 0;
constexpr int kRouteMode = 1;
} // namespace

CaptureRecordThread::CaptureRecordThread(CaptureSessionState& state, RecorderInput& recorder,
                                         const std::atomic<float>* gain, const std::atomic<float>* mono)
    : state_(state), recorder_(recorder), gain_(gain), mono_(mono) {
    for (auto& ch : input_) {
        ch.resize(kMaxFrames);
    }
    for (auto& ch : output_) {
        // Enough for any conversion that does not raise the rate: at most 1024 frames plus the 2
        // spare ones that pass() adds to its capacity. Raising the rate makes pass() grow the
        // buffer.
        ch.resize(kMaxFrames + 2);
    }
    for (auto& r : resamplers_) {
        r.init(kMaxFrames);
    }
}

CaptureRecordThread::~CaptureRecordThread() {
    if (!stop() && thread_.joinable()) {
        thread_.join(); // the owner gave up waiting; whoever frees this object waits for it
    }
}

// These are plain pointers that the thread reads without a lock, so set them before start().
void CaptureRecordThread::setParameterValues(const std::atomic<float>* gain, const std::atomic<float>* mono) {
    gain_ = gain;
    mono_ = mono;
}

void CaptureRecordThread::start() {
    // Also true after a stop() that timed out: the old thread is still attached, and no second one
    // may share its buffers.
    if (thread_.joinable()) {
        return;
    }
    exit_.store(false);
    {
        std::lock_guard lock(lock_);
        finished_ = false;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "capture-record"); // the system keeps 15 characters
        try {
            run();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("CaptureRecordThread: exiting on exception: {}", e.what());
        } catch (...) {
            SPDLOG_ERROR("CaptureRecordThread: exiting on unknown exception");
        }
        // Set last, after run() has returned or thrown, so that an exception also ends the wait in
        // stop().
        std::lock_guard lock(lock_);
        finished_ = true;
        cv_.notify_all();
    });
}

bool CaptureRecordThread::stop(int timeoutMs) {
    if (!thread_.joinable()) {
        return true;
    }
    {
        std::unique_lock lock(lock_);
        // Set under the lock so that waitMs() cannot miss the wake-up between testing `exit_` and
        // going to sleep.
        exit_.store(true);
        cv_.notify_all();
        // A pass is short (at most 1024 frames and one push); the thread ends within milliseconds.
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return finished_; })) {
            return false;
        }
    }
    // `finished_` is set just before the thread function returns, so this join is brief.
    thread_.join();
    return true;
}

bool CaptureRecordThread::waitMs(int ms) {
    std::unique_lock lock(lock_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return exit_.load(); });
}

void CaptureRecordThread::run() {
    while (!exit_.load()) {
        const int n = pass();
        // A full read suggests that more is waiting, so the next pass follows without a sleep.
        if (n >= kMaxFrames) {
            continue;
        }
        waitMs(n < 0 ? kIdleWaitMs : kActiveWaitMs);
    }
    // The mark keeps the view mapped while the slot is given back. With no view there is nothing
    // to release it in, and only the flag is cleared.
    CaptureSessionState::RingUse use(state_, RingReader::Record);
    if (use.view() != nullptr) {
        releaseMeterSlot(use.view());
    }
    haveMeterSlot_ = false;
}

void CaptureRecordThread::releaseMeterSlot(void* view) {
    if (haveMeterSlot_ || state_.meterSlot.load() >= 0) {
        ring::SharedAudioBuffer::releaseConsumerSlot(view, state_.meterSlot);
    }
    haveMeterSlot_ = false;
}

// The peak and RMS of each channel of one pass: peak L, peak R, RMS L, RMS R.
std::array<float, 4> CaptureRecordThread::levelsOf(int n, int channels) const {
    // Needs n > 0, which pass() ensures. Samples 0.6 and -0.8 give a peak of 0.8 and an RMS of
    // sqrt(1.0 / 2), about 0.707. With one channel the right-hand values stay 0.
    std::array<float, 4> levels{};
    for (int k = 0; k < channels; ++k) {
        float peak = 0.0f;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const float v = input_[k][i];
            peak = std::max(peak, std::abs(v));
            sum += static_cast<double>(v) * v;
        }
        levels[k] = peak;
        levels[2 + k] = static_cast<float>(std::sqrt(sum / n));
    }
    return levels;
}

int CaptureRecordThread::pass() {
    // Held until the pass returns. withdrawRing() waits for it on the session thread, so nothing
    // in a pass may block for long.
    CaptureSessionState::RingUse use(state_, RingReader::Record);
    void* view = use.view();
    const int mode = state_.captureMode.load();

    if (view != nullptr) {
        // Done before the ownership test, so that the reader slot's lease stays fresh in an
        // instance that is not the owner.
        const int reader = state_.readerSlot.load();
        const int meter = state_.meterSlot.load();
        if (reader >= ring::kFirstReaderSlot && reader <= ring::kLastReaderSlot) {
            ring::SharedAudioBuffer::refreshLease(view, reader);
        }
        if (meter >= ring::kFirstReaderSlot && meter <= ring::kLastReaderSlot) {
            ring::SharedAudioBuffer::refreshLease(view, meter);
        }
    }

    if (!state_.owner.load() || view == nullptr) {
        state_.zeroMeters();
        if (mode == kRecordMode) {
            state_.audioFlowing.store(false);
        }
        if (view != nullptr) {
            releaseMeterSlot(view);
        }
        haveMeterSlot_ = false;
        return -1;
    }

    const auto* h = ring::SharedAudioBuffer::header(view);
    // The header lies in shared memory, so each field is loaded once and the pass works on that
    // copy.
    const uint32_t ringRate = std::atomic_ref<const uint32_t>(h->sampleRate).load();
    uint32_t c = std::atomic_ref<const uint32_t>(h->channels).load();
    if (c == 0) {
        c = 2;
    }
    if (c > ring::kMaxRingChannels) {
        // A header no reader can use: nothing to read in this pass.
        return 0;
    }
    const std::size_t needed = static_cast<std::size_t>(c) * kMaxFrames;
    // Grows only, when the ring has more channels than before; later passes reuse the memory.
    if (interleaved_.size() < needed) {
        interleaved_.resize(needed);
    }
    const std::size_t bytes = needed * sizeof(float);

    std::size_t got = 0;
    if (mode != kRecordMode) {
        if (haveMeterSlot_ && state_.meterSlot.load() < 0) {
            // The session thread gave the slot back with its view.
            haveMeterSlot_ = false;
        }
        if (!haveMeterSlot_) {
            // A failed claim leaves nothing to read; the next pass tries again.
            const int slot = ring::SharedAudioBuffer::claimConsumerSlot(view);
            if (slot >= 0) {
                state_.meterSlot.store(slot);
                haveMeterSlot_ = true;
            }
        }
        const int slot = state_.meterSlot.load();
        if (haveMeterSlot_ && slot >= 0 && slot < ring::kRingSlotCount) {
            got = ring::SharedAudioBuffer::readSlot(view, slot, interleaved_.data(), bytes);
        }
    } else {
        if (haveMeterSlot_) {
            releaseMeterSlot(view);
        }
        // Keeps the audio callback off the same slot during a mode switch. The slot is loaded
        // again under the lock because it may have changed since the lease refresh.
        std::lock_guard lock(state_.readerLock);
        const int slot = state_.readerSlot.load();
        if (slot >= 0 && slot < ring::kRingSlotCount) {
            got = ring::SharedAudioBuffer::readSlot(view, slot, interleaved_.data(), bytes);
        }
    }
    // Bytes to whole frames: 8192 bytes of stereo floats are 8192 / (4 * 2) = 1024 frames.
    const int n = static_cast<int>(got / (4 * c));

    if (n == 0) {
        if (mode == kRecordMode) {
            // An empty read does not end the flow while a take is running; without a take it does.
            state_.audioFlowing.store(recorder_.recording());
        }
        return 0;
    }

    const int channels = deinterleave(interleaved_.data(), n, static_cast<int>(c));
    // Measured after gain and mono, so the meters show what a take would receive.
    state_.raiseMeters(levelsOf(n, channels));

    if (mode == kRecordMode) {
        const bool recording = recorder_.recording();
        if (!recording) {
            wasRecording_ = false;
            state_.audioFlowing.store(false);
        } else {
            const auto takeRate = static_cast<uint32_t>(std::lround(recorder_.takeSampleRate()));
            // A rate of 0 is unknown, and the audio is then pushed as it was read.
            const bool convert = ringRate != 0 && takeRate != 0 && ringRate != takeRate;
            const bool bridged = recorder_.bridgePendingGap();
            // A new take, a bridged gap or a changed rate breaks the continuity of the input, so
            // the filters must not carry over old samples. Otherwise their state runs on from pass
            // to pass.
            if (!wasRecording_ || bridged || ringRate != lastRingRate_ || takeRate != lastTakeRate_) {
                for (auto& r : resamplers_) {
                    r.setRates(ringRate, takeRate);
                    r.reset();
                    r.setPosition(r.halfLength());
                }
                lastRingRate_ = ringRate;
                lastTakeRate_ = takeRate;
            }
            std::array<const float*, 2> ptrs{};
            if (convert) {
                const double step = static_cast<double>(ringRate) / takeRate;
                // From 44100 to 48000 the step is 0.91875, so 1024 frames need floor(1114.6) + 2 =
                // 1116 places, more than the 1026 set aside at construction.
                const int capacity = static_cast<int>(std::floor(n / step)) + 2;
                int produced = 0;
                for (int k = 0; k < channels; ++k) {
                    if (static_cast<int>(output_[k].size()) < capacity) {
                        output_[k].resize(capacity);
                    }
                    produced =
                        resamplers_[k].processAll(step, input_[k].data(), n, output_[k].data(), capacity);
                    ptrs[k] = output_[k].data();
                }
                if (produced > 0) {
                    recorder_.pushAudio(ptrs.data(), channels, produced);
                }
            } else {
                for (int k = 0; k < channels; ++k) {
                    ptrs[k] = input_[k].data();
                }
                recorder_.pushAudio(ptrs.data(), channels, n);
            }
            wasRecording_ = true;
            state_.audioFlowing.store(true);
        }
    }
    return n;
}

int CaptureRecordThread::deinterleave(const float* frames, int n, int c) {
    const int channels = std::min(c, 2);
    // `input_` holds kMaxFrames per channel; frames beyond that are dropped.
    n = std::min(n, kMaxFrames);
    for (int k = 0; k < channels; ++k) {
        float* dst = input_[k].data();
        for (int i = 0; i < n; ++i) {
            dst[i] = frames[static_cast<std::size_t>(i) * c + k];
        }
    }
    const float db = gain_ != nullptr ? gain_->load(std::memory_order_relaxed) : 0.0f;
    if (db != 0.0f) {
        // -6 dB gives 10^-0.3, about 0.501; at -100 dB and below the factor is exactly 0.
        const float g = db > -100.0f ? std::pow(10.0f, db * 0.05f) : 0.0f;
        for (int k = 0; k < channels; ++k) {
            for (int i = 0; i < n; ++i) {
                input_[k][i] *= g;
            }
        }
    }
    const float mono = mono_ != nullptr ? mono_->load(std::memory_order_relaxed) : 0.0f;
    // The mean, not the sum, so two full-scale channels cannot exceed full scale: 0.8 and 0.2 both
    // become 0.5.
    if (c >= 2 && mono >= 0.5f) {
        for (int i = 0; i < n; ++i) {
            const float m = 0.5f * (input_[0][i] + input_[1][i]);
            input_[0][i] = m;
            input_[1][i] = m;
        }
    }
    inputChannels_ = channels;
    return channels;
}

} // namespace kestrelux::plugin
