// Reading and writing image files as 32-bit BGRA pixel memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pixel_block.h"

namespace kv::host {

// Decodes a PNG, JPEG, WebP or TIFF file, recognised by its signature, not
// its name. The pixels come out upright: an EXIF orientation (JPEG, PNG,
// WebP) or a TIFF Orientation tag is applied. 16-bit samples are rounded to
// 8 bits. On success fills `out` and returns true; otherwise writes a message
// into `message` and leaves `out` empty. Never throws.
bool LoadImageFile(const char* path, PixelBlock& out, char* message);

// Decodes image bytes held in memory, as LoadImageFile does.
bool DecodeImage(const uint8_t* bytes, size_t size, PixelBlock& out, char* message);

enum class FileFormat { kPng, kJpeg, kWebp, kTiff };

// The format named by the extension of `path`, ignoring case: .png, .jpg,
// .jpeg, .webp, .tif, .tiff. Otherwise false and a message naming the
// extension and the supported ones.
bool OutputFormatOf(const char* path, FileFormat& format, char* message);

// "png", "jpeg", "webp" or "tiff".
const char* FormatName(FileFormat format);

struct SaveOptions {
    // 1 to 100 for JPEG and WebP; 0 is the default: JPEG 90, WebP lossless.
    int quality = 0;
    // 0 to 9 for PNG, TIFF and lossless WebP: higher is smaller and slower.
    int compression = 1;
    // 0xRRGGBB under the drawing where the format has no alpha (JPEG).
    uint32_t background = 0xFFFFFF;
};

// Writes `image` in `format`. The file appears under `path` only when it is
// complete: it is written under a temporary name in the same folder and then
// renamed; on any failure the temporary file is removed. `flattened` is set
// when some pixel was not opaque and the format dropped its alpha onto the
// background.
bool SaveImageFile(const char* path, FileFormat format, const PixelBlock& image, const SaveOptions& options,
                   bool& flattened, char* message);

// An 8-bit RGBA PNG with the default options, whatever the extension.
bool SavePngFile(const char* path, const PixelBlock& image, char* message);

}  // namespace kv::host
