#pragma once
// Case-insensitive comparison of ASCII names (executable names, desktop-entry keys): other bytes,
// UTF-8 included, compare as they are.

#include <algorithm>
#include <string_view>

namespace kestrelux::apps {

inline char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

} // namespace kestrelux::apps
