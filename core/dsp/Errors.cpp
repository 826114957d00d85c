/*
 * Turns failed checks into an error log record followed by a DeviceError, and formats error codes
 * for messages.
 */
#include "core/dsp/Errors.h"

#include "base/log/Log.h"

#include <cstdio>

namespace kestrelux::dsp {

void checkHResult(uint32_t code, std::string_view what) {
    if (code == 0) {
        return;
    }
    // Logged before the throw, so the failure is on record even if a caller swallows the
    // exception.
    spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, "kestrelux::checkHResult"},
                                      spdlog::level::err, "HRESULT error 0x{:08x}: {}", code, what);
    throw DeviceError(std::string(what), code);
}

void checkCondition(bool condition, std::string_view what) {
    if (condition) {
        return;
    }
    spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, "kestrelux::checkCondition"},
                                      spdlog::level::err, "{}", what);
    throw DeviceError(std::string(what), 0);
}

std::string formatHResult(std::string_view text, uint32_t code) {
    char buffer[256];
    // The precision argument bounds the read, as a string_view need not end in a null. Text that
    // is too long pushes the code suffix out of the buffer first.
    std::snprintf(buffer, sizeof buffer, "%.*s (hr=0x%08x)", static_cast<int>(text.size()), text.data(),
                  static_cast<unsigned>(code));
    return buffer;
}

} // namespace kestrelux::dsp
