#pragma once
// The escaping of one field of a tab-separated text line, shared by the files written a line per
// record (the registry stand-in, the device store): a backslash, tab, carriage return or line feed
// in a value becomes a two-character escape, so a field never splits its line or its record.

#include <optional>
#include <string>
#include <string_view>

namespace kestrelux::os {

// "\\" for a backslash, "\t", "\r" and "\n" for the three separators; every other byte as it is.
std::string escapeField(std::string_view s);

// The value escapeField wrote; nothing for an unknown escape or a lone backslash at the end (a field
// someone else wrote, or a damaged file).
std::optional<std::string> unescapeField(std::string_view s);

} // namespace kestrelux::os
