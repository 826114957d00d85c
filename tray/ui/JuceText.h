#pragma once
// Our strings are UTF-8; JUCE's String is told so.

#include <juce_core/juce_core.h>
#include <string>

namespace kestrelux::tray {

inline juce::String fromUtf8(const std::string& s) {
    return juce::String::fromUTF8(s.c_str());
}

} // namespace kestrelux::tray
