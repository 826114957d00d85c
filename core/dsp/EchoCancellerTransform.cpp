/*
 * Cuts microphone and speaker audio into engine-sized blocks, each side through its own pending
 * buffer, and sends the microphone on with the engine's output in place of its input. Speaker
 * packets enter through Reference::push, which hands them to analyzeReference before forwarding
 * them; microphone packets enter through push. Whatever does not fill a block waits for the next
 * packet, so output packets need not match input packets in size or stamp. The two paths share the
 * engine, the format and the enabled flag, and neither mutex is taken while the other is held.
 */
#include "core/dsp/EchoCancellerTransform.h"

#include "base/log/Log.h"
#include "core/dsp/TimeBase.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrelux::dsp {

namespace {

// Reads frames * channels floats from the packet, so the caller must have derived `frames` from
// the packet's size. The bytes are copied because they are borrowed only for the duration of the
// push.
void appendFrames(std::vector<float>& to, const MediaPacketSample& packet, uint64_t frames,
                  uint32_t channels) {
    const size_t old = to.size();
    to.resize(old + static_cast<size_t>(frames) * channels);
    std::memcpy(to.data() + old, packet.data, static_cast<size_t>(frames) * channels * sizeof(float));
}

// The packet only points into `samples`, so the vector must stay alive and unchanged until the
// push that carries it returns.
MediaPacketPtr floatPacket(int64_t stamp, const std::vector<float>& samples) {
    return makePacket(stamp, reinterpret_cast<const uint8_t*>(samples.data()),
                      samples.size() * sizeof(float));
}

} // namespace

// ---- Reference ----

EchoCancellerTransform::Reference::Reference(const std::shared_ptr<EchoCancellerTransform>& owner,
                                             std::shared_ptr<IMediaSink> sink)
    : owner_(owner), sink_(std::move(sink)) {}

void EchoCancellerTransform::Reference::push(uint32_t streamIndex,
                                             const std::shared_ptr<MediaPacketSample>& packet) {
    if (packet) {
        // The locked pointer keeps the canceller alive for the whole analysis, even if its last
        // other owner lets go meanwhile.
        if (const auto owner = owner_.lock()) {
            owner->analyzeReference(*packet);
        }
    }
    // Forwarding does not depend on the analysis: a null packet or a vanished canceller still
    // leaves the downstream call in place.
    if (sink_) {
        sink_->push(streamIndex, packet);
    }
}

bool EchoCancellerTransform::Reference::reconfigureInput(const MediaFormat& format) {
    return sink_ ? sink_->reconfigureInput(format) : false;
}

// ---- construction and control ----

EchoCancellerTransform::EchoCancellerTransform(std::shared_ptr<IMediaSink> sink,
                                               const AudioDescription& format)
    : EchoCancellerTransform(std::move(sink), format, makeWebRtcEchoEngine) {}

EchoCancellerTransform::EchoCancellerTransform(std::shared_ptr<IMediaSink> sink,
                                               const AudioDescription& format,
                                               const EchoEngineFactory& factory)
    : sink_(std::move(sink)), format_(format) {
    // The block align test rules out padded frames, since the code below steps through samples as
    // tightly packed 32-bit floats; stereo must therefore have 8 bytes per frame.
    const bool runnable = format.format == SampleFormat::Float && format.sampleRate >= 8000 &&
                          format.channels >= 1 && format.blockAlign == 4 * format.channels;
    if (!runnable) {
        SPDLOG_WARN("EchoCanceller: {}Hz {}ch is not a float format it can run on; passing the mic through",
                    format.sampleRate, format.channels);
        return;
    }
    engine_ = factory ? factory(format.sampleRate, format.channels) : nullptr;
    // A frame size of 0 would make blockSamples 0 and both push paths divide by it, so such an
    // engine counts as none.
    if (!engine_ || engine_->frameSize() == 0) {
        engine_.reset();
        SPDLOG_WARN("EchoCanceller: the canceller could not be set up for {}Hz {}ch; passing the mic through",
                    format.sampleRate, format.channels);
        return;
    }
    frameSize_ = engine_->frameSize();
    nearIn_.assign(frameSize_, 0.0f);
    nearOut_.assign(frameSize_, 0.0f);
}

void EchoCancellerTransform::setEnabled(bool enabled) {
    if (enabled && !engine_) {
        SPDLOG_WARN("EchoCanceller: asked to turn on, but this build has no canceller");
        return;
    }
    // exchange returns the previous value, so only a call that really changes the state logs it.
    if (enabled_.exchange(enabled) != enabled) {
        SPDLOG_INFO("EchoCanceller: {}", enabled ? "on" : "off");
    }
}

void EchoCancellerTransform::start() {
    {
        std::lock_guard lock(micMutex_);
        micPending_.clear();
        micStart_ = 0;
    }
    // The microphone lock has already been released by its inner scope, so the two locks are never
    // nested and cannot deadlock against the push threads.
    std::lock_guard lock(refMutex_);
    refPending_.clear();
}

bool EchoCancellerTransform::reconfigureInput(const MediaFormat& format) {
    {
        std::lock_guard lock(micMutex_);
        micPending_.clear();
        micStart_ = 0;
    }
    return sink_ ? sink_->reconfigureInput(format) : false;
}

// ---- far end ----

void EchoCancellerTransform::analyzeReference(const MediaPacketSample& packet) {
    if (!engine_ || packet.size == 0) {
        return;
    }
    std::lock_guard lock(refMutex_);
    // Checked under the lock so that leftovers from before a switch-off are discarded and do not
    // get joined to newer speaker audio once cancellation is on again.
    if (!enabled_.load()) {
        refPending_.clear();
        return;
    }
    const uint32_t channels = format_.channels;
    appendFrames(refPending_, packet, packet.size / format_.blockAlign, channels);
    const size_t blockSamples = static_cast<size_t>(frameSize_) * channels;
    // For example, with 480-frame stereo blocks a block is 960 samples; 2048 pending samples give
    // 2 blocks, and 128 samples stay for the next packet.
    const size_t blocks = refPending_.size() / blockSamples;
    for (size_t b = 0; b < blocks; ++b) {
        const int rc = engine_->analyzeFarEnd(refPending_.data() + b * blockSamples);
        if (rc != 0) {
            // Only the first failure of a run is logged; the counter goes back to 0 at the next
            // accepted block, which also reports how many were refused.
            if (farFailures_++ == 0) {
                SPDLOG_WARN("EchoCanceller: the canceller refused a speaker block (error {})", rc);
            }
        } else if (farFailures_ > 0) {
            SPDLOG_INFO("EchoCanceller: the canceller takes speaker blocks again after {} failed",
                        farFailures_);
            farFailures_ = 0;
        }
    }
    refPending_.erase(refPending_.begin(),
                      refPending_.begin() + static_cast<std::ptrdiff_t>(blocks * blockSamples));
}

// ---- near end ----

void EchoCancellerTransform::giveBack(std::mutex& mutex, std::vector<float>& slot,
                                      std::vector<float>& buffer) {
    std::lock_guard lock(mutex);
    // Keeps whichever allocation is larger, so repeated pushes settle on one buffer and stop
    // allocating. The smaller one is freed with the caller's local vector.
    if (buffer.capacity() > slot.capacity()) {
        slot.swap(buffer);
    }
}

void EchoCancellerTransform::pushOut(uint32_t streamIndex, int64_t stamp, std::vector<float>& samples) {
    if (sink_ && !samples.empty()) {
        sink_->push(streamIndex, floatPacket(stamp, samples));
    }
}

void EchoCancellerTransform::push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) {
    if (!packet || packet->size == 0) {
        return;
    }
    if (!engine_ || !enabled_.load()) {
        // Pass-through; audio still pending from while cancellation was on goes out first.
        std::vector<float> flush;
        int64_t flushStamp = 0;
        {
            std::lock_guard lock(micMutex_);
            if (!micPending_.empty()) {
                // Takes the whole remainder in one step, so it is sent exactly once and the lock
                // need not be held during the downstream push.
                flush.swap(micPending_);
                flushStamp = micStart_;
                micStart_ = 0;
            }
        }
        pushOut(streamIndex, flushStamp, flush);
        if (sink_) {
            sink_->push(streamIndex, packet);
        }
        return;
    }

    const uint32_t channels = format_.channels;
    const auto frames = wholeFrames(*packet, format_.blockAlign);
    std::vector<float> out;
    int64_t stamp = 0;
    {
        std::lock_guard lock(micMutex_);
        if (!frames) {
            SPDLOG_WARN("EchoCanceller: dropping a microphone packet of {} bytes, not whole frames",
                        packet->size);
            return;
        }
        const double rate = format_.sampleRate;
        if (!micPending_.empty()) {
            const auto pendingFrames = static_cast<double>(micPending_.size() / channels);
            // The time at which the next packet should begin. At 48 kHz, 240 pending frames last
            // 50,000 units, so with micStart_ at 1,000,000 the end is 1,050,000; a packet stamped
            // 1,260,000 is 210,000 away and drops the remainder, while one at 1,250,000 is still
            // joined.
            const int64_t end = micStart_ + std::llround(pendingFrames * k100nsPerSecond / rate);
            if (std::llabs(packet->timestamp - end) > kMaxMicBreak) {
                micPending_.clear();
                micStart_ = 0;
            }
        }
        // A packet's stamp is adopted only when nothing is pending. Otherwise the time keeps
        // counting from the older audio, and small jitter in the stamps does not reach the output.
        if (micPending_.empty()) {
            micStart_ = packet->timestamp;
        }
        appendFrames(micPending_, *packet, *frames, channels);

        const size_t blockSamples = static_cast<size_t>(frameSize_) * channels;
        const size_t blocks = micPending_.size() / blockSamples;
        if (blocks == 0) {
            return;
        }
        // Takes over the spare's allocation and leaves micSpare_ empty, so a concurrent push gets
        // a buffer of its own instead of overwriting this one while it is being sent.
        out.swap(micSpare_);
        out.resize(blocks * blockSamples);
        for (size_t b = 0; b < blocks; ++b) {
            const float* in = micPending_.data() + b * blockSamples;
            float* dst = out.data() + b * blockSamples;
            // Only the first channel is fed to the engine; the other channels are not mixed in.
            for (uint32_t i = 0; i < frameSize_; ++i) {
                nearIn_[i] = in[static_cast<size_t>(i) * channels];
            }
            const int rc = engine_->processNearEnd(nearIn_.data(), nearOut_.data());
            if (rc != 0) {
                // The block passes through as it came.
                if (nearFailures_++ == 0) {
                    SPDLOG_WARN(
                        "EchoCanceller: the canceller failed on a microphone block (error {}); passing "
                        "the mic through until it recovers",
                        rc);
                }
                // Copied from the input because nearOut_ is unspecified after an error. All
                // original channels survive here, unlike in a processed block.
                std::memcpy(dst, in, blockSamples * sizeof(float));
                continue;
            }
            if (nearFailures_ > 0) {
                SPDLOG_INFO("EchoCanceller: the canceller works again after {} failed blocks", nearFailures_);
                nearFailures_ = 0;
            }
            for (uint32_t i = 0; i < frameSize_; ++i) {
                for (uint32_t c = 0; c < channels; ++c) {
                    dst[static_cast<size_t>(i) * channels + c] = nearOut_[i];
                }
            }
        }
        // `out` holds exactly as many samples as were consumed, failed blocks included, so its
        // size is also the amount to remove.
        micPending_.erase(micPending_.begin(), micPending_.begin() + static_cast<std::ptrdiff_t>(out.size()));
        // Taken before micStart_ advances, because it must name the first frame of `out`. Three
        // 480-frame blocks at 48 kHz then move micStart_ on by 300,000 units, to the first frame
        // still pending.
        stamp = micStart_;
        micStart_ += std::llround(static_cast<double>(blocks * frameSize_) * k100nsPerSecond / rate);
        if (micPending_.empty()) {
            micStart_ = 0;
        }
    }
    pushOut(streamIndex, stamp, out);
    // Must follow pushOut: the packet sent there points into `out`, and once the buffer is back in
    // the slot another push may take it.
    giveBack(micMutex_, micSpare_, out);
}

} // namespace kestrelux::dsp
