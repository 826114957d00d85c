#pragma once
// The peak of what one process plays on a sink: one peak-detecting monitor stream (50 readings a
// second, each the peak of its 20 ms) per application stream (sink input) of the process on that
// sink; the meter reads the largest latest value. A process that plays nothing there reads 0.
#include "platform/audio/AudioSystem.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct pa_stream;

namespace kestrelux::audio::pulse::detail {

class Core;

class SessionMeter final : public IPeakMeter {
public:
    // Takes the core's lock itself.
    static Result<std::shared_ptr<IPeakMeter>> open(std::shared_ptr<Core> core,
                                                    const std::string& sinkEndpointId, uint32_t processId);
    ~SessionMeter() override;
    // The largest latest reading; waits up to 200 ms for every tap's first reading.
    Result<float> peak() override;

private:
    struct Tap {
        SessionMeter* owner = nullptr;
        pa_stream* stream = nullptr;
        std::atomic<float> peak{0.0f};
        std::atomic<bool> seen{false};
        std::atomic<bool> failed{false};
    };
    explicit SessionMeter(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    static void stateCb(pa_stream* s, void* userdata);
    static void readCb(pa_stream* s, size_t bytes, void* userdata);

    std::shared_ptr<Core> core_;
    std::vector<std::unique_ptr<Tap>> taps_;
};

} // namespace kestrelux::audio::pulse::detail
