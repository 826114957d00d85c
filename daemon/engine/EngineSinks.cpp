/*
 * Takes captured packets through their last steps towards the shared rings, changing the channel
 * layout where the next node needs another one. A push does its work on the caller's thread and
 * passes the result straight on. The two converting nodes build their output in member buffers
 * that only grow, so a node must not be entered by two threads at once. Inputs of the application
 * mixer replace the incoming stream id with their own and stop forwarding packets once their slot
 * has moved to another generation.
 */
#include "daemon/engine/EngineSinks.h"

#include "base/log/Log.h"
#include "core/dsp/SampleConversion.h"
#include "core/ring/SharedAudioBuffer.h"

#include <cstring>
#include <exception>

namespace kestrelux::daemon {

namespace detail {

void SharedMemorySink::push(uint32_t, const std::shared_ptr<dsp::MediaPacketSample>& packet) {
    if (!packet || !packet->data || packet->size == 0 || closed_.load(std::memory_order_acquire)) {
        return;
    }
    // A packet larger than the ring is dropped whole by the ring; it still counts as pushed.
    ring::SharedAudioBuffer::write(view_, packet->data, static_cast<std::size_t>(packet->size));
    // Relaxed order is enough because the count is a plain statistic: no reader uses it to decide
    // whether ring data is visible.
    bytes_.fetch_add(packet->size, std::memory_order_relaxed);
}

void RingTee::push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) {
    if (plugin_) {
        plugin_->push(streamIndex, packet);
    }
    // The count is the driver's, changed by atomic increments and decrements; a reader that
    // decremented past zero counts as none.
    if (device_ &&
        (!deviceRing_ || static_cast<int32_t>(ring::SharedAudioBuffer::streamCount(deviceRing_)) > 0)) {
        device_->push(streamIndex, packet);
    }
}

void ChannelExpandSink::push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) {
    if (!packet || !downstream_) {
        return;
    }
    // A stereo frame is two 32-bit floats, 8 bytes, and a partial frame at the end is cut off:
    // 3844 bytes give 480 frames. A packet without data gives 0 frames and is still passed on,
    // empty, with its timestamp.
    const std::size_t frames = packet->data ? static_cast<std::size_t>(packet->size / 8) : 0;
    if (stereo_.size() < frames * 2) {
        stereo_.resize(frames * 2);
    }
    if (expanded_.size() < frames * channels_) {
        expanded_.resize(frames * channels_);
    }
    if (frames > 0) {
        // The producer's bytes need no particular alignment: copy them out before mapping.
        std::memcpy(stereo_.data(), packet->data, frames * 8);
        dsp::mapStereoToChannels(stereo_.data(), expanded_.data(), frames, channels_);
    }
    // The length is worked out from the frames, since the buffer may still be larger from an
    // earlier packet: 480 frames on 6 channels are 480 * 6 * 4 = 11520 bytes.
    downstream_->push(streamIndex,
                      dsp::makePacket(packet->timestamp, reinterpret_cast<const uint8_t*>(expanded_.data()),
                                      static_cast<uint64_t>(frames) * channels_ * sizeof(float)));
}

void MixerInput::push(uint32_t, const std::shared_ptr<dsp::MediaPacketSample>& packet) {
    if (!mixer_) {
        return;
    }
    // The cell is shared with the slot and holds its current generation. An input built without a
    // cell skips this check.
    if (cell_ && cell_->load(std::memory_order_acquire) != generation_) {
        return; // this input belongs to an application the slot no longer captures
    }
    try {
        mixer_->push(streamId_, packet);
    } catch (const std::exception& e) {
        // exchange returns the old value, so only the first rejection is logged, while later
        // packets are still offered to the mixer.
        if (!rejectionReported_.exchange(true)) {
            SPDLOG_WARN("Mixer input {} (PID {}) rejected a packet: {}", streamId_, pid_, e.what());
        }
    } catch (...) {
        rejectionReported_.exchange(true);
    }
}

// The end mark is sent whatever the generation, under the same stream id as the packets.
// Exceptions stay inside, so a caller can close several inputs in a row.
void MixerInput::close() {
    if (!mixer_) {
        return;
    }
    try {
        mixer_->push(streamId_, dsp::makePacket(0, nullptr, 0));
    } catch (const std::exception&) {
        // The mixer has failed or finished already; its stop does the rest.
    }
}

} // namespace detail

InputChannelAdapter::InputChannelAdapter(std::shared_ptr<dsp::IMediaSink> downstream,
                                         const dsp::AudioDescription& input, int32_t streamIdOverride)
    : downstream_(std::move(downstream)), streamIdOverride_(streamIdOverride), channels_(input.channels),
      isFloat_(input.format == dsp::SampleFormat::Float && input.bitsPerSample == 32) {}

void InputChannelAdapter::push(uint32_t streamIndex, const std::shared_ptr<dsp::MediaPacketSample>& packet) {
    if (!packet || !downstream_) {
        return;
    }
    const uint32_t stream = streamIdOverride_ >= 0 ? static_cast<uint32_t>(streamIdOverride_) : streamIndex;
    // Zero channels must leave here because the frame count below divides by the channel count.
    // Packets without data also pass as they are, so an empty end mark reaches the next node.
    if (channels_ == 2 || channels_ == 0 || !isFloat_ || !packet->data) {
        downstream_->push(stream, packet);
        return;
    }
    // With 6 channels a frame is 24 bytes, so 4800 bytes give 200 frames; the 64-bit product
    // cannot wrap.
    const std::size_t frames = static_cast<std::size_t>(packet->size / (uint64_t{channels_} * 4));
    if (buffer_.size() < frames * 2) {
        buffer_.resize(frames * 2);
    }
    const uint8_t* in = packet->data;
    for (std::size_t f = 0; f < frames; ++f) {
        float l = 0.0f;
        float r = 0.0f;
        // memcpy reads the sample at any alignment. For frame 2 of 6 channels the left sample is
        // at byte 48 and the right one at byte 52.
        std::memcpy(&l, in + f * channels_ * 4, sizeof(float));
        if (channels_ == 1) {
            r = l;
        } else {
            std::memcpy(&r, in + f * channels_ * 4 + 4, sizeof(float));
        }
        buffer_[2 * f] = l;
        buffer_[2 * f + 1] = r;
    }
    downstream_->push(stream,
                      dsp::makePacket(packet->timestamp, reinterpret_cast<const uint8_t*>(buffer_.data()),
                                      static_cast<uint64_t>(frames) * 8));
}

// Downstream is told the format that push will hand over, not the one that arrives: float input at
// 48000 Hz is announced as 2 channels, 8 bytes a frame and 384000 bytes a second. Other formats
// are announced unchanged, as push does not convert them.
bool InputChannelAdapter::reconfigureInput(const dsp::MediaFormat& format) {
    const dsp::AudioDescription& d = format.description;
    isFloat_ = d.format == dsp::SampleFormat::Float && d.bitsPerSample == 32;
    channels_ = d.channels;
    dsp::MediaFormat out = format;
    if (isFloat_) {
        out.description.channels = 2;
        out.description.blockAlign = 8;
        out.description.bytesPerSecond = d.sampleRate * 8;
    }
    return downstream_ ? downstream_->reconfigureInput(out) : true;
}

} // namespace kestrelux::daemon
