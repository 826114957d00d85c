/*
 * Turns arbitrary bytes into text that fits inside a JSON string, and times into UTC stamps.
 * jsonEscape makes one pass over the input and decides at each position whether to escape, copy or
 * replace, while the other two functions deal with milliseconds since 1970. No state is shared, so
 * calls from several threads do not affect one another.
 */
#include "base/log/JsonText.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kestrelux::log {

std::string jsonEscape(std::string_view text) {
    std::string out;
    // The extra 8 bytes leave room for a few escapes before the string has to grow.
    out.reserve(text.size() + 8);
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and would
        // pass the test for control characters below.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            ++i;
            continue;
        case '\\':
            out += "\\\\";
            ++i;
            continue;
        case '\b':
            out += "\\b";
            ++i;
            continue;
        case '\f':
            out += "\\f";
            ++i;
            continue;
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        default:
            break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed sequence is copied; anything else (a stray continuation byte, a lead byte
        // whose sequence is cut short or broken, an overlong form, a surrogate, a code point past
        // U+10FFFF) becomes U+FFFD, one byte at a time, so the result is always valid UTF-8.
        std::size_t continuation = 0;
        // Limits for the second byte alone; later bytes may take the full range from 0x80 to 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            continuation = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            continuation = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = c == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            continuation = 3;
            low = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
            high = c == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
        }
        // continuation stays 0 for a byte that cannot start a sequence. The bound keeps the reads
        // below inside the text: E2 82 at the very end needs a third byte, fails here, and yields
        // two replacement characters.
        bool whole = continuation > 0 && i + continuation < n;
        if (whole) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            whole = second >= low && second <= high;
            for (std::size_t k = 2; whole && k <= continuation; ++k) {
                whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            }
        }
        if (whole) {
            out.append(text.substr(i, continuation + 1));
            i += continuation + 1;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves one byte only, so a valid character right after a broken lead byte is still
            // found.
            ++i;
        }
    }
    return out;
}

std::string formatIsoTimestamp(int64_t millisSinceEpoch) {
    const int64_t seconds = millisSinceEpoch / 1000;
    const int millis = static_cast<int>(millisSinceEpoch % 1000);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fills the caller's tm, so threads share no buffer. A year it cannot represent gives
    // an empty string.
    if (!::gmtime_r(&t, &tm)) {
        return {};
    }
    char buf[64];
    // tm counts years from 1900 and months from 0. 86400000 ms is 86400 s, with tm_year 70 and
    // tm_mon 0, and prints 1970-01-02T00:00:00.000Z.
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

// This is the wall clock: if the system time is set, the difference between two readings changes
// with it.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace kestrelux::log
