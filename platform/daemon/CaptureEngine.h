#pragma once
// The capture engine: turns capture requests into a running pipeline that ends in the shared rings,
// shares it among its consumers and supervises it. All of its operations run on the daemon's main
// thread.

#include "platform/daemon/ClientHandle.h"

#include <cstdint>
#include <string>

namespace kestrelux {

class CaptureEngine {
public:
    // What GetStatus reports of the engine.
    struct Status {
        bool running = false;
        uint32_t capturedRate = 0;     // rate captured from the source while running
        uint32_t lastOutputRate = 0;   // output rate of the current or last capture
        uint32_t outputChannels = 0;   // output channel count of the current or last capture
        uint64_t pluginRingBytes = 0;  // bytes the plug-in ring's sink wrote in the current capture
        std::string lastMessage;       // last refusal, failure or daemon-ended capture text
        uint32_t excludedPidCount = 0; // process ids the system-mix capture leaves out
        std::string excludedHostName;  // host whose processes it leaves out
    };

    CaptureEngine() = default;
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    bool isRunning() const { return status_.running; }
    Status status() const { return status_; }

private:
    Status status_;
};

// The default output device's current mix rate, 0 when it cannot be read.
uint32_t defaultOutputSampleRate();

} // namespace kestrelux
