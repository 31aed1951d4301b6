// PNG through libspng.
#include <spng.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec_internal.h"

namespace kv::host::codec {
namespace {

void SetPngMessage(char* message, int err) {
    if (err == SPNG_IO_EOF || err == SPNG_EOF) {
        SetMessage(message, "truncated PNG: the file ends early");
    } else if (err == SPNG_EMEM) {
        SetMessage(message, "out of memory");
    } else if (err == SPNG_EUSER_WIDTH || err == SPNG_EUSER_HEIGHT || err == SPNG_ECHUNK_LIMITS) {
        std::snprintf(message, kMessageSize, "PNG too large: %s", spng_strerror(err));
    } else {
        std::snprintf(message, kMessageSize, "corrupt PNG: %s", spng_strerror(err));
    }
}

// The filter choice at each compression level. At 0 nothing is compressed,
// so filtering would only cost time. Above, one cheap filter, Sub, on every
// row: measured on 3840x2160 drawings (docs/formats.md), it costs a plain
// pencil drawing a tenth in size and shrinks one tinted with the photograph
// by a third, while trying all five filters per row took 2 to 4 times as
// long for a few percent at best.
int PngFilterChoice(int level) { return level == 0 ? SPNG_DISABLE_FILTERING : SPNG_FILTER_CHOICE_SUB; }

bool EncodePng(const PixelBlock& image, int level, uint8_t*& png, size_t& png_size, char* message) {
    png = nullptr;
    png_size = 0;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    if (ctx == nullptr) {
        SetMessage(message, "out of memory");
        return false;
    }
    const size_t row_bytes = size_t(image.width) * 4;
    uint8_t* row = static_cast<uint8_t*>(std::malloc(row_bytes));
    if (row == nullptr) {
        spng_ctx_free(ctx);
        SetMessage(message, "out of memory");
        return false;
    }
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, PngFilterChoice(level));
    // libspng picks zlib's "filtered" strategy for filtered rows; the default
    // one made plain drawings about 14% smaller from level 4 on, at the same
    // speed.
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, Z_DEFAULT_STRATEGY);
    spng_ihdr ihdr = {};
    ihdr.width = uint32_t(image.width);
    ihdr.height = uint32_t(image.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    int err = spng_set_ihdr(ctx, &ihdr);
    // Row by row, each turned from BGRA into RGBA on its own: no copy of
    // the whole picture.
    if (err == 0)
        err = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    for (int32_t y = 0; err == 0 && y < image.height; ++y) {
        const uint8_t* source = image.data + size_t(y) * row_bytes;
        for (size_t x = 0; x < row_bytes; x += 4) {
            row[x] = source[x + 2];
            row[x + 1] = source[x + 1];
            row[x + 2] = source[x];
            row[x + 3] = source[x + 3];
        }
        err = spng_encode_row(ctx, row, row_bytes);
    }
    std::free(row);
    if (err == SPNG_EOI) err = 0;
    if (err == 0) png = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &png_size, &err));
    spng_ctx_free(ctx);
    if (err != 0 || png == nullptr) {
        std::snprintf(message, kMessageSize, "cannot encode PNG: %s", spng_strerror(err));
        std::free(png);
        png = nullptr;
        return false;
    }
    return true;
}

}  // namespace

bool DecodePng(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits) {
    spng_ctx* ctx = spng_ctx_new(0);
    if (ctx == nullptr) {
        SetMessage(message, "out of memory");
        return false;
    }
    // A damaged critical chunk is an error; a damaged text or metadata chunk is
    // dropped, since it cannot change the pixels.
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_image_limits(ctx, kMaxSide, kMaxSide);
    spng_set_chunk_limits(ctx, size_t(64) << 20, size_t(64) << 20);
    int err = spng_set_png_buffer(ctx, bytes, size);
    spng_ihdr ihdr;
    if (err == 0) err = spng_get_ihdr(ctx, &ihdr);
    if (err != 0) {
        SetPngMessage(message, err);
        spng_ctx_free(ctx);
        return false;
    }
    // 16-bit samples are decoded whole and rounded below; libspng's 8-bit
    // output would keep only their high byte.
    const bool wide = ihdr.bit_depth == 16;
    // Only the header has been read: the limits hold before any inflating.
    const uint64_t decode_bytes = TurningBytes(ihdr.width, ihdr.height) +
                                  (wide ? uint64_t(ihdr.width) * ihdr.height * 4 : 0) + uint64_t(ihdr.width) * 16 +
                                  (uint64_t(64) << 10);
    if (!CheckBudget(ihdr.width, ihdr.height, size, decode_bytes, limits, message)) {
        spng_ctx_free(ctx);
        return false;
    }
    const int format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    size_t length = 0;
    err = spng_decoded_image_size(ctx, format, &length);
    if (err != 0) {
        SetPngMessage(message, err);
        spng_ctx_free(ctx);
        return false;
    }
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(length));
    if (pixels == nullptr) {
        SetMessage(message, "out of memory");
        spng_ctx_free(ctx);
        return false;
    }
    // Sample values are taken as stored: no gamma conversion, so a file's
    // numbers are the numbers the drawing sees. Transparency chunks become alpha.
    err = spng_decode_image(ctx, pixels, length, format, SPNG_DECODE_TRNS);
    // Reading on to the end marker catches a file cut short after its pixels,
    // and finds an eXIf chunk placed after them.
    if (err == 0) err = spng_decode_chunks(ctx);
    if (err != 0) {
        SetPngMessage(message, err);
        std::free(pixels);
        spng_ctx_free(ctx);
        return false;
    }
    int orientation = 1;
    spng_exif exif;
    if (spng_get_exif(ctx, &exif) == 0 && exif.data != nullptr) {
        orientation = BareExifOrientation(reinterpret_cast<const uint8_t*>(exif.data), exif.length);
    }
    spng_ctx_free(ctx);
    const int64_t count = int64_t(ihdr.width) * ihdr.height;
    if (wide) {
        // In place and in order: each 8-bit sample lands at or before the
        // 16-bit sample it comes from. libspng writes 16-bit samples in the
        // machine's byte order.
        for (int64_t i = 0; i < count * 4; ++i) {
            uint16_t value;
            std::memcpy(&value, pixels + 2 * i, 2);
            pixels[i] = To8Bits(value);
        }
        uint8_t* smaller = static_cast<uint8_t*>(std::realloc(pixels, size_t(count) * 4));
        if (smaller != nullptr) pixels = smaller;
    }
    SwapRedBlue(pixels, count);
    out.data = pixels;
    out.width = int32_t(ihdr.width);
    out.height = int32_t(ihdr.height);
    return Orient(out, orientation, message);
}

bool SavePng(const char* path, const PixelBlock& image, int level, char* message) {
    uint8_t* png = nullptr;
    size_t png_size = 0;
    if (!EncodePng(image, level, png, png_size, message)) return false;
    bool ok = ReplaceFileWith(path, png, png_size, message);
    std::free(png);
    return ok;
}

}  // namespace kv::host::codec
