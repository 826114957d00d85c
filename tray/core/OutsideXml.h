#pragma once
// XML that comes from outside the program (the update feed from a server, the settings file a user
// or another program may have changed) is looked at before any XML parser sees it: a document type
// or any other declaration (the road to entities that expand without bound or name other files),
// elements nested deeper than a small limit (the parser recurses once per level) and a text above a
// size limit are refused. A plain scan, bounded by the text's length, that parses nothing itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrelux::tray {

struct OutsideXmlLimits {
    std::size_t maxBytes = 1024 * 1024;
    int maxDepth = 32;
};

// Why `text` must not be parsed; empty when it may.
std::string screenOutsideXml(std::string_view text, const OutsideXmlLimits& limits = {});

} // namespace kestrelux::tray
