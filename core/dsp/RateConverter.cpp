#include "core/dsp/RateConverter.h"

#include "base/log/Log.h"
#include "core/dsp/Errors.h"

#include <algorithm>
#include <cmath>
#include <soxr.h>
#include <string>

namespace kestrelux::dsp {

namespace {

// Logs a failed engine call at error level and throws DeviceError naming the call.
[[noreturn]] void engineFailed(const char* step, soxr_error_t error) {
    SPDLOG_ERROR("RateConverter: {} failed: {}", step, error ? error : "unknown error");
    throw DeviceError(std::string(step) + " failed: " + (error ? error : "unknown error"));
}

class PassThroughConverter final : public IRateConverter {
public:
    PassThroughConverter(uint32_t rate, uint32_t channels) : IRateConverter(rate, rate, channels) {}

    void process(const float* in, size_t frames, std::vector<float>& out) override {
        out.insert(out.end(), in, in + frames * channels());
    }
    void drain(std::vector<float>&) override {}
    void clear() override {}
    double heldFrames() const override { return 0.0; }
};

class SoxrConverter final : public IRateConverter {
public:
    SoxrConverter(uint32_t inRate, uint32_t outRate, uint32_t channels)
        : IRateConverter(inRate, outRate, channels) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // Small transform blocks: the default ones hold up to two 10 ms packets and then release
        // them in one burst; these keep the output steady at the same quality.
        runtime.log2_min_dft_size = 8;
        runtime.log2_large_dft_size = 8;
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime);
        if (soxr_ == nullptr || error != nullptr) {
            if (soxr_ != nullptr) {
                soxr_delete(soxr_);
                soxr_ = nullptr;
            }
            engineFailed("soxr_create", error);
        }
    }

    ~SoxrConverter() override { soxr_delete(soxr_); }

    void process(const float* in, size_t frames, std::vector<float>& out) override {
        size_t consumed = 0;
        while (consumed < frames) {
            const size_t remaining = frames - consumed;
            size_t done = 0;
            const size_t produced = run(in + consumed * channels(), remaining, &done, out);
            consumed += done;
            if (done == 0 && produced == 0) {
                // Should not happen with room for the output; never loop on it.
                engineFailed("soxr_process", "no progress");
            }
        }
    }

    void drain(std::vector<float>& out) override {
        // A null input ends the stream; the engine then releases what it holds, possibly over
        // several calls.
        for (int guard = 0; guard < 1024; ++guard) {
            if (run(nullptr, 0, nullptr, out) == 0) {
                break;
            }
        }
        clear();
    }

    void clear() override {
        if (soxr_error_t error = soxr_clear(soxr_)) {
            engineFailed("soxr_clear", error);
        }
    }

    double heldFrames() const override { return soxr_delay(soxr_); }

private:
    // One engine call with room for everything `frames` can produce plus what is held; appends the
    // produced frames to `out` and returns their count.
    size_t run(const float* in, size_t frames, size_t* consumed, std::vector<float>& out) {
        const double ratio = static_cast<double>(outputRate()) / inputRate();
        const size_t room = static_cast<size_t>(std::ceil(frames * ratio + soxr_delay(soxr_))) + 64;
        const size_t before = out.size();
        out.resize(before + room * channels());
        size_t produced = 0;
        soxr_error_t error = soxr_process(soxr_, in, frames, consumed, out.data() + before, room, &produced);
        out.resize(before + produced * channels());
        if (error != nullptr) {
            engineFailed("soxr_process", error);
        }
        return produced;
    }

    soxr_t soxr_ = nullptr;
};

} // namespace

std::unique_ptr<IRateConverter> makeRateConverter(uint32_t inRate, uint32_t outRate, uint32_t channels) {
    if (inRate == outRate) {
        return std::make_unique<PassThroughConverter>(inRate, channels);
    }
    return std::make_unique<SoxrConverter>(inRate, outRate, channels);
}

} // namespace kestrelux::dsp
