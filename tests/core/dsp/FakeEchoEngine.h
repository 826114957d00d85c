#pragma once
// A stand-in for the echo-cancellation engine: counts the blocks it sees, halves the microphone and
// fails on the near-end blocks it is told to. Safe to call from the far and near threads at once.

#include "core/dsp/EchoEngine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace kxtest {

struct FakeEchoState {
    std::atomic<int> farBlocks{0};
    std::atomic<int> nearBlocks{0};
    std::atomic<int> created{0};
    std::atomic<uint32_t> rate{0};
    std::atomic<uint32_t> channels{0};
    std::atomic<bool> failFar{false};
    std::mutex mutex;
    std::set<int> failNear; // indices of near-end blocks that fail
};

class FakeEchoEngine : public kestrelux::dsp::IEchoEngine {
public:
    FakeEchoEngine(std::shared_ptr<FakeEchoState> state, uint32_t rate)
        : state_(std::move(state)), rate_(rate) {}
    uint32_t frameSize() const override { return rate_ / 100; }
    int analyzeFarEnd(const float*) override {
        state_->farBlocks.fetch_add(1);
        return state_->failFar ? -11 : 0;
    }
    int processNearEnd(const float* in, float* out) override {
        const int index = state_->nearBlocks.fetch_add(1);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->failNear.count(index) != 0) {
                out[0] = 12345.0f; // garbage that must not reach the output
                return -8;
            }
        }
        for (uint32_t i = 0; i < frameSize(); ++i) {
            out[i] = in[i] * 0.5f;
        }
        return 0;
    }

private:
    std::shared_ptr<FakeEchoState> state_;
    uint32_t rate_;
};

inline kestrelux::dsp::EchoEngineFactory fakeEchoFactory(const std::shared_ptr<FakeEchoState>& state) {
    return [state](uint32_t rate, uint32_t channels) -> std::unique_ptr<kestrelux::dsp::IEchoEngine> {
        state->created.fetch_add(1);
        state->rate = rate;
        state->channels = channels;
        return std::make_unique<FakeEchoEngine>(state, rate);
    };
}

} // namespace kxtest
