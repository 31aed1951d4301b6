// Reading and writing image files as 32-bit BGRA pixel memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pixel_block.h"

namespace kv::host {

// What a decode may take, checked from the file's header before any pixel is
// decoded; 0 is no limit. max_memory is compared with EstimatedPeakBytes.
struct DecodeLimits {
    int64_t max_pixels = 0;
    uint64_t max_memory = 0;
};

// The estimated peak memory of decoding a picture of `width` x `height`
// pixels and drawing it:
//     file bytes + decode bytes + 48 x width x height
// where 48 bytes a pixel are the image itself (4), the drawing's reference
// copy of it (4) and its ten working blocks (10 x 4), and the decode bytes
// are what the format's decoder holds beside the image: a copy for turning
// a picture stored sideways (4 a pixel, counted for every picture, since the
// orientation may be known only after the pixels), plus, by format,
//     PNG   4 a pixel for 16-bit samples, two rows of 8 bytes a pixel, 64 KiB
//     JPEG  2 a pixel per colour component for a progressive or multi-scan
//           file (the coefficients), else 64 rows of them
//     WebP  4 a pixel for lossless or animated-format files (the decoder's
//           own ARGB copy), 1 for lossy (alpha plane)
//     TIFF  one strip or tile per plane, as the file declares them
//     GIF   one row and the colour tables
uint64_t EstimatedPeakBytes(uint32_t width, uint32_t height, uint64_t file_bytes, uint64_t decode_bytes);

// Decodes a PNG, JPEG, WebP, TIFF or GIF file, recognised by its signature,
// not its name. The pixels come out upright: an EXIF orientation (JPEG, PNG,
// WebP) or a TIFF Orientation tag is applied. 16-bit samples are rounded to
// 8 bits. CMYK and YCCK JPEGs are turned into RGB. A GIF is read as a still
// picture: one with more than one frame is refused. On success fills `out`
// and returns true; otherwise writes a message into `message` and leaves
// `out` empty. A picture over `limits` is refused from its header, before
// anything is decoded, with a message giving what it needs and what is
// allowed. Never throws.
bool LoadImageFile(const char* path, PixelBlock& out, char* message, const DecodeLimits& limits = DecodeLimits());

// Decodes image bytes held in memory, as LoadImageFile does.
bool DecodeImage(const uint8_t* bytes, size_t size, PixelBlock& out, char* message,
                 const DecodeLimits& limits = DecodeLimits());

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
