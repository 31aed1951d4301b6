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

}  // namespace

bool DecodeJpeg(const uint8_t* bytes, size_t size, PixelBlock& out, char* message) {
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
    if (!CheckSize(uint32_t(width), uint32_t(height), message)) {
        tjDestroy(handle);
        return false;
    }
    size_t length = size_t(width) * size_t(height) * 4;
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(length));
    if (pixels == nullptr) {
        SetMessage(message, "out of memory");
        tjDestroy(handle);
        return false;
    }
    // Stopping on warnings turns a truncated or damaged stream into an error
    // instead of a picture padded with grey. The alpha byte comes out as 255.
    if (tjDecompress2(handle, bytes, static_cast<unsigned long>(size), pixels, width, 0, height, TJPF_BGRA,
                      TJFLAG_STOPONWARNING) != 0) {
        std::snprintf(message, kMessageSize, "corrupt, truncated or unsupported JPEG: %s", tjGetErrorStr2(handle));
        KeepOneLine(message);
        std::free(pixels);
        tjDestroy(handle);
        return false;
    }
    tjDestroy(handle);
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
