/*
 * Converts text between UTF-8 and UTF-16, and packs it into or reads it out of little-endian byte
 * buffers. utf8ToUtf16 and utf16Length share one strict decoder, but the first fails on malformed
 * input while the second counts past it. The buffer readers first turn bytes into code units, then
 * look for terminators, then convert each piece to UTF-8. No state is kept between calls. The case
 * helpers work byte by byte and touch only ASCII letters.
 */
#include "platform/devinst/Text.h"

#include "base/os/Utf8.h"

namespace kestrelux::devinst {

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or nullopt.
std::optional<char32_t> decodeUtf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    // This must come before the loop below, which reads s[i + k] unchecked. The sum cannot wrap,
    // since `len` is at most 4.
    if (i + len > s.size()) {
        return std::nullopt;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` is the smallest code point that needs this length, so overlong forms fail here: C0 80
    // decodes to 0, below 0x80. ED A0 80 decodes to 0xD800 and fails as a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    // `i` moves only on success. On failure it still points at the first byte, and utf16Length
    // relies on that to step over one byte itself.
    i += len;
    return cp;
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto cp = decodeUtf8(text, i);
        if (!cp) {
            return std::nullopt;
        }
        // Code points above the 16-bit range become a surrogate pair. For U+1F600, v is 0xF600:
        // the upper ten bits give 0xD83D and the lower ten 0xDE00.
        if (*cp >= 0x10000) {
            const char32_t v = *cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(*cp);
        }
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The bounds test comes first, so a high surrogate in last place is rejected without
            // reading past the view.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            // The reverse of the split in utf8ToUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The extra ++i below skips the low half, which would otherwise be
            // rejected as unpaired.
            const char32_t cp =
                0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            os::appendUtf8(out, cp);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            os::appendUtf8(out, u);
        }
    }
    return out;
}

size_t utf16Length(std::string_view text) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto cp = decodeUtf8(text, i);
        // Stepping one byte guarantees progress and lets decoding resume at the next valid
        // sequence. The cut-short pair E2 82 therefore counts as two units.
        if (!cp) {
            ++i;
            ++units;
        } else {
            units += *cp >= 0x10000 ? 2 : 1;
        }
    }
    return units;
}

std::vector<uint8_t> utf16leBytes(std::u16string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    for (char16_t u : text) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::u16string utf16FromBytes(std::span<const uint8_t> bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return out;
}

std::vector<uint8_t> multiStringBytes(const std::vector<std::string>& strings) {
    std::u16string all;
    for (const auto& s : strings) {
        // A string that is not valid UTF-8 is left out together with its terminator, so no empty
        // entry appears in its place. {"A", "BC"} gives 3 characters + 2 terminators + 1 = 6
        // units, 12 bytes; an empty list gives just the 2-byte end mark.
        if (auto wide = utf8ToUtf16(s)) {
            all += *wide;
            all += u'\0';
        }
    }
    all += u'\0';
    return utf16leBytes(all);
}

std::vector<std::string> parseMultiString(std::span<const uint8_t> bytes) {
    const std::u16string units = utf16FromBytes(bytes);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < units.size()) {
        size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos) {
            end = units.size();
        }
        // For the units A 0 B C 0 0, `start` goes 0, 2, 5; at 5 the terminator is found at once
        // and the scan stops. Whatever follows in the buffer is ignored.
        if (end == start) {
            break; // the list's terminator
        }
        if (auto s = utf16ToUtf8(std::u16string_view(units).substr(start, end - start))) {
            out.push_back(std::move(*s));
        }
        start = end + 1;
    }
    return out;
}

std::optional<std::string> wideTextFromBytes(std::span<const uint8_t> bytes) {
    const std::u16string units = utf16FromBytes(bytes);
    const size_t end = units.find(u'\0');
    return utf16ToUtf8(
        std::u16string_view(units).substr(0, end == std::u16string::npos ? units.size() : end));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Lowering ASCII letters never changes the byte count, so different sizes can never match. It
    // also keeps b[i] in range below.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

} // namespace kestrelux::devinst
