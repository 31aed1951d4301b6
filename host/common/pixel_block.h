// Pixel memory as the host modules pass it around: what the codecs decode
// into and encode from, what the filters work on and what an image object
// holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::host {

// Largest pixel count the host accepts: the byte count then fits the signed
// 32-bit sizes and strides of the image libraries, and stays within what the
// drawing module takes (up to 2^32 - 1 bytes).
constexpr int64_t kMaxPixels = 0x7fffffff / 4;

// Pixels in memory order blue, green, red, alpha, row-major, no row gaps.
// Alpha is straight (colours are not multiplied by it).
// The block comes from malloc; the owner frees it with free().
struct PixelBlock {
    uint8_t* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

// Size of an error message buffer; messages are one line, without the path.
constexpr size_t kMessageSize = 256;

}  // namespace kv::host
