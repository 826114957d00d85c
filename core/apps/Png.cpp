/*
 * Turns a pixel buffer into a complete PNG in memory. The size is checked first, then the rows are
 * joined with their filter bytes and compressed as one zlib stream, and the result is wrapped in
 * chunks behind the file signature. Both failure paths return before any output is built.
 */
#include "core/apps/Png.h"

#include <string_view>
#include <zlib.h>

namespace kestrelux::apps {

namespace {

// High byte first, as PNG requires: 258 becomes 0, 0, 1, 2.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void chunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    // The checksum starts at the type and leaves out the length, while the length counts only the
    // data: the empty IEND has length 0 and a checksum over four bytes.
    const size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = ::crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<uint32_t>(crc));
}

} // namespace

std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    constexpr uint32_t kMaxSide = 4096;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        rgba.size() != static_cast<size_t>(width) * height * 4) {
        return {};
    }
    // Each row: filter type 0 (none), then the pixels.
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> raw;
    // A 2 × 2 image has 8-byte rows, so its 16 bytes of pixels become 18.
    raw.reserve((rowBytes + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgba.begin() + static_cast<ptrdiff_t>(y * rowBytes),
                   rgba.begin() + static_cast<ptrdiff_t>((y + 1) * rowBytes));
    }
    // Goes in as the room available and comes back as the bytes written, to which the buffer is
    // then cut.
    uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (::compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()),
                    Z_BEST_COMPRESSION) != Z_OK) {
        return {};
    }
    packed.resize(packedSize);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, adaptive filters, no interlace
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

} // namespace kestrelux::apps
