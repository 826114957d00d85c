#pragma once
// A minimal PNG encoder for application icons: 8-bit RGBA, no interlacing, zlib-compressed rows.

#include <cstdint>
#include <vector>

namespace kestrelux::apps {

// `rgba` holds width × height straight-alpha pixels, rows top to bottom. Empty bytes when the size
// is 0, the buffer does not match it, or compression fails.
std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

} // namespace kestrelux::apps
