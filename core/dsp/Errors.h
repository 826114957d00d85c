#pragma once
// The exception family of the capture pipeline and its two check helpers.
//
// Where the pipeline was designed around HRESULTs, it carries our audio layer's 32-bit error codes
// (`audio::Errc`, platform/audio/AudioTypes.h): 0 means success, anything else a failure. The log
// texts keep their wording ("HRESULT error 0x{:08x}: {}"), so a log reads the same whichever code
// it shows.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrelux::dsp {

// Base of all pipeline errors; the capture engine tells the kinds apart when it reports a failure.
class KestreluxError : public std::runtime_error {
public:
    explicit KestreluxError(const std::string& message) : std::runtime_error(message) {}
};

// A failed device or audio-layer call. `code` is the layer's error code, 0 when there is none.
class DeviceError : public KestreluxError {
public:
    explicit DeviceError(const std::string& message, uint32_t code = 0)
        : KestreluxError(message), code_(code) {}
    uint32_t code() const noexcept { return code_; }

private:
    uint32_t code_;
};

// Capture refused because access to the device was denied.
class PermissionError : public KestreluxError {
public:
    PermissionError() : KestreluxError("Audio capture permission denied") {}
    explicit PermissionError(const std::string& message) : KestreluxError(message) {}
};

// No endpoint could be opened.
class NoValidDeviceError : public DeviceError {
public:
    NoValidDeviceError() : DeviceError("No valid devices found", 0) {}
};

// Unsupported format.
class FormatError : public KestreluxError {
public:
    explicit FormatError(const std::string& message) : KestreluxError(message) {}
};

// When `code` is a failure (non-zero): logs "HRESULT error 0x{:08x}: {}" at error level and throws
// DeviceError(what, code). The record carries this helper's own source location.
void checkHResult(uint32_t code, std::string_view what);

// When `condition` is false: logs `what` at error level and throws DeviceError(what, 0).
void checkCondition(bool condition, std::string_view what);

// "<text> (hr=0x%08x)", cut to 255 characters; the message of every DeviceError that carries a code
// in the process-loopback source.
std::string formatHResult(std::string_view text, uint32_t code);

} // namespace kestrelux::dsp
