// Pictures turned upright by their EXIF or TIFF orientation.
#include <libexif/exif-data.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec_internal.h"

namespace kv::host::codec {
namespace {

// The EXIF block of a JPEG sits in its first segments; libexif walks them
// from the start, so it never needs more than this.
constexpr size_t kExifSearchBytes = size_t(1) << 24;

inline void MovePixel(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 4); }

inline void SwapPixels(uint8_t* a, uint8_t* b) {
    uint8_t t[4];
    std::memcpy(t, a, 4);
    std::memcpy(a, b, 4);
    std::memcpy(b, t, 4);
}

}  // namespace

// Turns stored pixels upright. `orientation` is the EXIF and TIFF value:
// where the stored first row and first column belong in the upright picture
// (1 top and left, 2 top and right, 3 bottom and right, 4 bottom and left,
// 5 left and top, 6 right and top, 7 right and bottom, 8 left and bottom).
// Only whole pixels move. On failure frees the block and leaves it empty.
bool Orient(PixelBlock& image, int orientation, char* message) {
    if (orientation < 2 || orientation > 8) return true;
    const int64_t w = image.width, h = image.height;
    uint8_t* p = image.data;
    if (orientation == 2) {
#pragma omp parallel for schedule(static)
        for (int64_t y = 0; y < h; ++y) {
            uint8_t* row = p + y * w * 4;
            for (int64_t x = 0; x < w / 2; ++x) SwapPixels(row + x * 4, row + (w - 1 - x) * 4);
        }
        return true;
    }
    if (orientation == 3) {
        const int64_t count = w * h;
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < count / 2; ++i) SwapPixels(p + i * 4, p + (count - 1 - i) * 4);
        return true;
    }
    if (orientation == 4) {
#pragma omp parallel for schedule(static)
        for (int64_t y = 0; y < h / 2; ++y) {
            uint8_t* top = p + y * w * 4;
            uint8_t* bottom = p + (h - 1 - y) * w * 4;
            for (int64_t x = 0; x < w; ++x) SwapPixels(top + x * 4, bottom + x * 4);
        }
        return true;
    }
    // The rest swap width and height: upright (x, y) comes from stored
    // column sx(y) and row sy(x).
    uint8_t* turned = static_cast<uint8_t*>(std::malloc(size_t(w * h) * 4));
    if (turned == nullptr) {
        std::free(image.data);
        image = PixelBlock();
        SetMessage(message, "out of memory");
        return false;
    }
    const bool column_from_end = orientation == 7 || orientation == 8;
    const bool row_from_end = orientation == 6 || orientation == 7;
    const int64_t out_w = h, out_h = w;
#pragma omp parallel for schedule(static)
    for (int64_t y = 0; y < out_h; ++y) {
        const int64_t sx = column_from_end ? w - 1 - y : y;
        uint8_t* out = turned + y * out_w * 4;
        for (int64_t x = 0; x < out_w; ++x) {
            const int64_t sy = row_from_end ? h - 1 - x : x;
            MovePixel(out + x * 4, p + (sy * w + sx) * 4);
        }
    }
    std::free(image.data);
    image.data = turned;
    image.width = int32_t(out_w);
    image.height = int32_t(out_h);
    return true;
}

// The Orientation entry of EXIF data, 1 (upright) when there is none or it
// cannot be read: a picture with damaged metadata still loads. `bytes` is a
// JPEG file, whose EXIF segment libexif finds itself, or EXIF data that
// starts with the "Exif\0\0" header.
int ExifOrientation(const uint8_t* bytes, size_t size) {
    ExifData* data = exif_data_new();
    if (data == nullptr) return 1;
    // Loading only; no entries added or corrected.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, bytes, unsigned(std::min(size, kExifSearchBytes)));
    int orientation = 1;
    ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data != nullptr &&
        entry->size >= 2) {
        orientation = exif_get_short(entry->data, exif_data_get_byte_order(data));
    }
    exif_data_unref(data);
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// EXIF data as PNG's eXIf chunk holds it, and usually WebP's EXIF chunk:
// the TIFF structure without the "Exif\0\0" header that libexif expects.
int BareExifOrientation(const uint8_t* bytes, size_t size) {
    static const uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size >= 6 && std::memcmp(bytes, kHeader, 6) == 0) return ExifOrientation(bytes, size);
    // libexif reads no more than one JPEG segment's worth.
    size = std::min(size, size_t(0xfff0));
    uint8_t* framed = static_cast<uint8_t*>(std::malloc(size + 6));
    if (framed == nullptr) return 1;
    std::memcpy(framed, kHeader, 6);
    if (size > 0) std::memcpy(framed + 6, bytes, size);
    int orientation = ExifOrientation(framed, size + 6);
    std::free(framed);
    return orientation;
}

}  // namespace kv::host::codec
