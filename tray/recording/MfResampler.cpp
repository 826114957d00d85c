/*
 * Converts interleaved float audio from one sample rate to another, or copies it through when the
 * rates are equal. init must come first and clears all earlier state. Converted samples gather in
 * pending_, from which take hands out as many frames as the caller has room for; the rest waits
 * for the next process or flush.
 */
#include "tray/recording/MfResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <spdlog/spdlog.h>

namespace kestrelux::tray {

bool MfResampler::init(int32_t inputRate, int32_t outputRate, int32_t channels) {
    converter_.reset();
    pending_.clear();
    pendingStart_ = 0;
    flushed_ = false;
    inputRate_ = inputRate;
    outputRate_ = outputRate;
    channels_ = channels > 0 ? static_cast<uint32_t>(channels) : 0;
    if (inputRate <= 0 || outputRate <= 0 || channels <= 0) {
        return false;
    }
    // Equal rates leave converter_ null, which process takes as the sign to copy and flush as
    // nothing to drain.
    if (inputRate == outputRate) {
        return true;
    }
    try {
        converter_ = dsp::makeRateConverter(static_cast<uint32_t>(inputRate),
                                            static_cast<uint32_t>(outputRate), channels_);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("MfResampler: {}", e.what());
        converter_.reset();
        return false;
    }
    return converter_ != nullptr;
}

uint32_t MfResampler::outputCapacity(uint32_t inputFrames) const {
    if (inputRate_ == outputRate_ || inputRate_ == 0) {
        return inputFrames;
    }
    // Worked out in double, since the product can exceed 32 bits. 441 frames from 44100 to 48000
    // give 480, plus 16 spare. Frames still pending from earlier calls are not counted.
    return static_cast<uint32_t>(
               std::ceil(static_cast<double>(outputRate_) * inputFrames / static_cast<double>(inputRate_))) +
           16;
}

uint32_t MfResampler::take(float* output, uint32_t capacity) {
    const std::size_t frames = std::min<std::size_t>(pendingFrames(), capacity);
    if (frames > 0) {
        std::memcpy(output, pending_.data() + pendingStart_, frames * channels_ * sizeof(float));
        // pendingStart_ counts samples, not frames. Moving it avoids shifting the buffer on each
        // call; the space is reclaimed once all is taken or before new samples are appended.
        pendingStart_ += frames * channels_;
    }
    if (pendingStart_ == pending_.size()) {
        pending_.clear();
        pendingStart_ = 0;
    }
    return static_cast<uint32_t>(frames);
}

uint32_t MfResampler::process(const float* input, uint32_t inputFrames, float* output,
                              uint32_t outputCapacityFrames) {
    if (channels_ == 0) {
        return 0;
    }
    if (!converter_) {
        // Nothing is held back on this path, so output needs room for all inputFrames.
        const uint32_t n = std::min(inputFrames, outputCapacityFrames);
        std::memcpy(output, input, std::size_t{n} * channels_ * sizeof(float));
        return n;
    }
    if (inputFrames > 0) {
        if (pendingStart_ > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
            pendingStart_ = 0;
        }
        try {
            converter_->process(input, inputFrames, pending_);
        } catch (const std::exception& e) {
            SPDLOG_ERROR("MfResampler: conversion failed: {}", e.what());
        }
    }
    return take(output, outputCapacityFrames);
}

uint32_t MfResampler::flush(float* output, uint32_t outputCapacityFrames) {
    if (!converter_) {
        return 0;
    }
    // The converter is drained once, and later calls only hand out what remains. With 700 frames
    // pending and room for 512, successive calls return 512, 188 and 0.
    if (!flushed_) {
        flushed_ = true;
        if (pendingStart_ > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
            pendingStart_ = 0;
        }
        try {
            converter_->drain(pending_);
        } catch (const std::exception& e) {
            SPDLOG_ERROR("MfResampler: draining failed: {}", e.what());
        }
    }
    return take(output, outputCapacityFrames);
}

} // namespace kestrelux::tray
