#include "platform/daemon/CaptureEngine.h"

namespace kestrelux {

uint32_t defaultOutputSampleRate() {
    // Without an audio system there is no output device to ask.
    return 0;
}

} // namespace kestrelux
