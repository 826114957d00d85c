#pragma once
// Text helpers of the device-installation layer. The layer's properties and INF fields keep the
// shape the setup calls give them: wide (UTF-16LE) byte buffers with terminators and sizes counted
// in 16-bit units. Everything above the layer works in UTF-8.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelux::devinst {

// UTF-8 to UTF-16 code units; nullopt for malformed UTF-8 (overlong forms, surrogates, bytes that
// cannot start or continue a sequence, a sequence cut short).
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

// UTF-16 code units to UTF-8; nullopt for an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);

// The UTF-16 length of `text` in code units. A byte that is not part of valid UTF-8 counts as one
// unit, so any byte string (a Linux path) has a length.
size_t utf16Length(std::string_view text);

// Little-endian bytes of a string of code units, and back (an odd last byte is dropped).
std::vector<uint8_t> utf16leBytes(std::u16string_view text);
std::u16string utf16FromBytes(std::span<const uint8_t> bytes);

// A multi-string as stored in a hardware-id property: every string followed by its terminator, then
// the terminator of the list: (characters + entries + 1) * 2 bytes.
std::vector<uint8_t> multiStringBytes(const std::vector<std::string>& strings);

// The strings of a multi-string buffer. The scan never leaves `bytes`: a list whose terminators are
// missing ends at the end of the buffer, and its last string is taken as it stands. Strings that are
// not valid UTF-16 are skipped.
std::vector<std::string> parseMultiString(std::span<const uint8_t> bytes);

// A wide text read from a buffer: the units up to the first terminator or the end of `bytes`,
// whichever comes first; nullopt when they are not valid UTF-16.
std::optional<std::string> wideTextFromBytes(std::span<const uint8_t> bytes);

// ASCII letter case ignored, as device ids, INF names and versions compare.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

} // namespace kestrelux::devinst
