// Reading and writing image files as 32-bit BGRA pixel memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane_host {

// Largest pixel count accepted anywhere: the drawing module sizes its blocks
// as height * width * 4 in signed 32-bit arithmetic.
constexpr int64_t kMaxPixels = 0x7fffffff / 4;

// Pixels in memory order blue, green, red, alpha, row-major, no row gaps.
// The block comes from malloc; the owner frees it with free().
struct PixelBlock {
  uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};

// Size of an error message buffer; messages are one line, without the path.
constexpr size_t kMessageSize = 256;

// Decodes a PNG or JPEG file (recognised by its signature, not its name).
// On success fills `out` and returns true; otherwise writes a message into
// `message` and leaves `out` empty. Never throws.
bool LoadImageFile(const char* path, PixelBlock& out, char* message);

// Decodes PNG or JPEG bytes held in memory, as LoadImageFile does.
bool DecodeImage(const uint8_t* bytes, size_t size, PixelBlock& out, char* message);

// Writes an 8-bit RGBA PNG. The file appears under `path` only when it is
// complete: it is written under a temporary name in the same folder and then
// renamed; on any failure the temporary file is removed.
bool SavePngFile(const char* path, const PixelBlock& image, char* message);

}  // namespace kelvane_host
