#pragma once
// Small text helpers shared by crash reports and usage events: JSON string escaping that always
// yields valid JSON, UTC time stamps with milliseconds, and the wall clock in milliseconds.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelux::log {

// Escapes `text` for use inside a JSON string (without the surrounding quotes). Quotation mark,
// backslash and the control characters are escaped; well-formed UTF-8 sequences of 2 to 4 bytes
// are copied; every other byte of 0x80 or above (broken or cut-short sequences, overlong forms,
// surrogates, code points past U+10FFFF) becomes U+FFFD, so the result is valid UTF-8 and valid
// JSON whatever the input bytes.
std::string jsonEscape(std::string_view text);

// "1970-01-01T00:00:01.234Z" for 1234 ms since 1970-01-01 UTC.
std::string formatIsoTimestamp(int64_t millisSinceEpoch);

// The system time in milliseconds since 1970-01-01 UTC.
int64_t nowMillis();

} // namespace kestrelux::log
