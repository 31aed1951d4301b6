// JPEG through libjpeg-turbo's TurboJPEG interface.
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec_internal.h"

namespace kv::host::codec {
namespace {

// The encoder's side limit.
constexpr int32_t kMaxJpegSide = 65500;

// True when some pixel is not fully opaque.
bool HasTransparency(const PixelBlock& image) {
    const int64_t count = int64_t(image.width) * image.height;
    bool found = false;
#pragma omp parallel for schedule(static) reduction(|| : found)
    for (int64_t i = 0; i < count; ++i) {
        if (image.data[i * 4 + 3] != 255) found = true;
    }
    return found;
}

// What the markers before the first scan say, for the memory estimate and
// for reading CMYK.
struct JpegLayout {
    bool progressive = false;
    bool multiscan = false;  // the first scan leaves components for later ones
    int components = 3;
    bool adobe = false;  // an Adobe APP14 segment: CMYK stored inverted
};

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Walks the segments up to the first scan. A stream it cannot follow leaves
// the defaults; TurboJPEG then judges the stream itself.
JpegLayout ScanJpegMarkers(const uint8_t* bytes, size_t size) {
    JpegLayout layout;
    size_t at = 2;
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF) break;
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9) break;
        const size_t length = Be16(bytes + at + 2);
        if (length < 2 || at + 2 + length > size) break;
        const uint8_t* data = bytes + at + 4;
        const size_t data_size = length - 2;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && data_size >= 6) {
            layout.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            layout.components = data[5];
        } else if (marker == 0xEE && data_size >= 12 && std::memcmp(data, "Adobe", 5) == 0) {
            layout.adobe = true;
        } else if (marker == 0xDA) {
            if (data_size >= 1) layout.multiscan = data[0] < layout.components;
            break;
        }
        at += 2 + length;
    }
    return layout;
}

// Ink amounts to red, green and blue in place: CMYK to BGRA. Without a
// colour profile, as ImageMagick converts, rounded to nearest:
//     R = (255 - C) x (255 - K) / 255
//     G = (255 - M) x (255 - K) / 255
//     B = (255 - Y) x (255 - K) / 255
// An inverted (Adobe) file stores 255 - ink: there R = C' x K' / 255 and so
// on, where C' and K' are the stored values.
void CmykToBgra(uint8_t* pixels, int64_t count, bool inverted) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + i * 4;
        uint32_t c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        p[0] = uint8_t((y * k + 127) / 255);
        p[1] = uint8_t((m * k + 127) / 255);
        p[2] = uint8_t((c * k + 127) / 255);
        p[3] = 255;
    }
}

}  // namespace

bool DecodeJpeg(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) {
        SetMessage(message, "cannot start the JPEG decoder");
        return false;
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, bytes, static_cast<unsigned long>(size), &width, &height, &subsampling,
                            &colorspace) != 0) {
        std::snprintf(message, kMessageSize, "corrupt JPEG: %s", tjGetErrorStr2(handle));
        KeepOneLine(message);
        tjDestroy(handle);
        return false;
    }
    // A stream of tables alone passes the header check with no size.
    if (width <= 0 || height <= 0) {
        SetMessage(message, "corrupt JPEG: no image frame in the file");
        tjDestroy(handle);
        return false;
    }
    const JpegLayout layout = ScanJpegMarkers(bytes, size);
    // Progressive and multi-scan files keep every coefficient, 2 bytes each,
    // until the last scan; others a few rows of blocks.
    const uint64_t components = uint64_t(layout.components > 0 ? layout.components : 4);
    const uint64_t coefficients = layout.progressive || layout.multiscan
                                      ? uint64_t(width) * uint64_t(height) * components * 2
                                      : uint64_t(width) * 64 * components * 2;
    if (!CheckBudget(uint32_t(width), uint32_t(height), size,
                     TurningBytes(uint32_t(width), uint32_t(height)) + coefficients, limits, message)) {
        tjDestroy(handle);
        return false;
    }
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    size_t length = size_t(width) * size_t(height) * 4;
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(length));
    if (pixels == nullptr) {
        SetMessage(message, "out of memory");
        tjDestroy(handle);
        return false;
    }
    // Stopping on warnings turns a truncated or damaged stream into an error
    // instead of a picture padded with grey. The alpha byte comes out as 255.
    // CMYK and YCCK come out as CMYK (TurboJPEG turns YCCK into CMYK) and
    // are made RGB here.
    if (tjDecompress2(handle, bytes, static_cast<unsigned long>(size), pixels, width, 0, height,
                      cmyk ? TJPF_CMYK : TJPF_BGRA, TJFLAG_STOPONWARNING) != 0) {
        std::snprintf(message, kMessageSize, "corrupt, truncated or unsupported JPEG: %s", tjGetErrorStr2(handle));
        KeepOneLine(message);
        std::free(pixels);
        tjDestroy(handle);
        return false;
    }
    tjDestroy(handle);
    if (cmyk) CmykToBgra(pixels, int64_t(width) * height, layout.adobe);
    out.data = pixels;
    out.width = width;
    out.height = height;
    return Orient(out, ExifOrientation(bytes, size), message);
}

bool SaveJpeg(const char* path, const PixelBlock& image, const SaveOptions& options, bool& flattened, char* message) {
    if (image.width > kMaxJpegSide || image.height > kMaxJpegSide) {
        std::snprintf(message, kMessageSize, "JPEG holds at most %d pixels a side", int(kMaxJpegSide));
        return false;
    }
    const int64_t count = int64_t(image.width) * image.height;
    const uint8_t* source = image.data;
    uint8_t* flat = nullptr;
    flattened = HasTransparency(image);
    if (flattened) {
        // Straight alpha over the opaque background, rounded to nearest.
        flat = static_cast<uint8_t*>(std::malloc(size_t(count) * 4));
        if (flat == nullptr) {
            SetMessage(message, "out of memory");
            return false;
        }
        const uint32_t background[3] = {options.background & 0xFF, (options.background >> 8) & 0xFF,
                                        (options.background >> 16) & 0xFF};
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < count; ++i) {
            const uint8_t* p = image.data + i * 4;
            uint8_t* q = flat + i * 4;
            const uint32_t a = p[3];
            for (int c = 0; c < 3; ++c) q[c] = uint8_t((p[c] * a + background[c] * (255 - a) + 127) / 255);
            q[3] = 255;
        }
        source = flat;
    }
    const int quality = options.quality > 0 ? options.quality : 90;
    // Full colour resolution at high quality, where thin coloured lines would
    // visibly bleed at half; the usual 4:2:0 below.
    const int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) {
        std::free(flat);
        SetMessage(message, "cannot start the JPEG encoder");
        return false;
    }
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    int err = tjCompress2(handle, source, image.width, 0, image.height, TJPF_BGRX, &jpeg, &jpeg_size, subsampling,
                          quality, 0);
    std::free(flat);
    if (err != 0) {
        std::snprintf(message, kMessageSize, "cannot encode JPEG: %s", tjGetErrorStr2(handle));
        KeepOneLine(message);
        tjFree(jpeg);
        tjDestroy(handle);
        return false;
    }
    tjDestroy(handle);
    bool ok = ReplaceFileWith(path, jpeg, jpeg_size, message);
    tjFree(jpeg);
    return ok;
}

}  // namespace kv::host::codec
