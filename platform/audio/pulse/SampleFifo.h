#pragma once
// A first-in first-out queue of interleaved float samples, counted in whole frames. Not thread-safe:
// each capture stream keeps its queues on the audio thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrelux::audio::pulse {

class SampleFifo {
public:
    explicit SampleFifo(uint32_t channels = 2) : channels_(channels == 0 ? 1 : channels) {}

    uint32_t channels() const { return channels_; }
    // Whole frames waiting.
    size_t frames() const { return (data_.size() - head_) / channels_; }
    bool empty() const { return frames() == 0; }

    void clear() {
        data_.clear();
        head_ = 0;
    }
    void push(const float* samples, size_t count) { data_.insert(data_.end(), samples, samples + count); }
    void pushSilence(size_t frames) { data_.resize(data_.size() + frames * channels_, 0.0f); }
    // Puts `frames` frames of silence before what is waiting.
    void padFront(size_t frames) {
        data_.insert(data_.begin() + static_cast<std::ptrdiff_t>(head_), frames * channels_, 0.0f);
    }

    // The frames waiting, oldest first (valid until the next change).
    const float* front() const { return data_.data() + head_; }

    // Removes up to `frames` frames from the front; returns how many it removed.
    size_t drop(size_t frames) {
        frames = std::min(frames, this->frames());
        head_ += frames * channels_;
        compact();
        return frames;
    }
    // Moves up to `frames` frames into `out`; returns how many.
    size_t pop(float* out, size_t frames) {
        frames = std::min(frames, this->frames());
        std::memcpy(out, data_.data() + head_, frames * channels_ * sizeof(float));
        return drop(frames);
    }
    // Adds up to `frames` frames, times `gain`, onto `out`, removing them; returns how many.
    size_t popAdding(float* out, size_t frames, float gain) {
        frames = std::min(frames, this->frames());
        const float* in = data_.data() + head_;
        const size_t n = frames * channels_;
        for (size_t i = 0; i < n; ++i) {
            out[i] += in[i] * gain;
        }
        return drop(frames);
    }

private:
    void compact() {
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
        } else if (head_ > 16384 && head_ * 2 > data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    uint32_t channels_;
    std::vector<float> data_;
    size_t head_ = 0;
};

} // namespace kestrelux::audio::pulse
