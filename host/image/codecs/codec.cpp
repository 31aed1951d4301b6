// The codecs' entry points: a picture's format from its first bytes, an
// output's from its extension, and the checks every save makes first.
#include "image/codecs/codec.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec_internal.h"

namespace kv::host {
namespace codec {

// Loading runs from LoadImageFile, which reads the file into memory, to DecodeImage, which picks
// one format's decoder by the leading bytes. CheckBudget is there for a decoder to call once it
// knows the picture's size, before it allocates pixels, as the GIF decoder does. Saving runs
// through SaveImageFile, which checks the image and options and then calls one format's writer.
// Failures come back as false with a line of text in the caller's buffer, which must hold
// kMessageSize bytes. Nothing is kept between calls; the only static data are constant tables.
void SetMessage(char* message, const char* text) { std::snprintf(message, kMessageSize, "%s", text); }

// Library messages may hold line breaks; every message here is one line.
void KeepOneLine(char* message) {
    for (char* c = message; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t') *c = ' ';
    }
    size_t length = std::strlen(message);
    // Runs after the replacement above, so a final line break is already a space: "bad data.\n"
    // ends as "bad data". The length test stops a message of nothing but dots and spaces from
    // being read before its start.
    while (length > 0 && (message[length - 1] == ' ' || message[length - 1] == '.')) {
        message[--length] = '\0';
    }
}

bool CheckSize(uint32_t width, uint32_t height, char* message) {
    if (width == 0 || height == 0) {
        SetMessage(message, "image has no pixels");
        return false;
    }
    // Widened before multiplying, since two sides of 2^24 give 2^48, which would wrap in 32 bits.
    // A picture can pass both side tests and still be refused for its product.
    if (width > kMaxSide || height > kMaxSide || int64_t(width) * int64_t(height) > kMaxPixels) {
        std::snprintf(message, kMessageSize, "image too large (%ux%u pixels)", width, height);
        return false;
    }
    return true;
}

namespace {

// Bytes in binary units with one decimal: "25.7 GiB".
void FormatBytes(uint64_t bytes, char* text, size_t capacity) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = double(bytes);
    int unit = 0;
    // Stops at the last unit, so the index stays inside the table. 1023 stays "1023 bytes", while
    // 1536 becomes "1.5 KiB".
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0) {
        std::snprintf(text, capacity, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, capacity, "%.1f %s", value, kUnits[unit]);
    }
}

}  // namespace

bool CheckBudget(uint32_t width, uint32_t height, uint64_t file_bytes, uint64_t decode_bytes,
                 const DecodeLimits& limits, char* message) {
    // Goes first so that the product below is of two bounded, nonzero sides and fits in 64 bits.
    if (!CheckSize(width, height, message)) return false;
    const int64_t pixels = int64_t(width) * int64_t(height);
    if (limits.max_pixels > 0 && pixels > limits.max_pixels) {
        std::snprintf(message, kMessageSize, "%ux%u is %lld pixels, more than the %lld allowed", width, height,
                      static_cast<long long>(pixels), static_cast<long long>(limits.max_pixels));
        return false;
    }
    // For a 4000x3000 GIF of 1,000,000 bytes: 576,000,000 for 48 a pixel, 1,000,000 for the file
    // and 48,069,536 of decode bytes make 625,069,536, shown as "596.1 MiB". A peak equal to the
    // limit passes.
    const uint64_t peak = EstimatedPeakBytes(width, height, file_bytes, decode_bytes);
    if (limits.max_memory > 0 && peak > limits.max_memory) {
        // Room enough for the largest value: a saturated peak prints as "16384.0 PiB".
        char needed[32], allowed[32];
        FormatBytes(peak, needed, sizeof needed);
        FormatBytes(limits.max_memory, allowed, sizeof allowed);
        std::snprintf(message, kMessageSize, "%ux%u pixels need about %s to decode and draw, more than the %s allowed",
                      width, height, needed, allowed);
        return false;
    }
    return true;
}

// Swaps the red and blue bytes of every pixel: RGBA <-> BGRA.
void SwapRedBlue(uint8_t* pixels, int64_t count) {
#pragma omp parallel for schedule(static)
    // `count` is in pixels, not bytes. Each iteration touches only its own four bytes, so the
    // threads need no locking, and a second call restores the first order.
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + 4 * i;
        uint8_t red = p[0];
        p[0] = p[2];
        p[2] = red;
    }
}

}  // namespace codec

using namespace codec;

uint64_t EstimatedPeakBytes(uint32_t width, uint32_t height, uint64_t file_bytes, uint64_t decode_bytes) {
    // At most 2^48 pixels times 48 and two sums of at most 2^63: no overflow
    // for any size a header can hold; saturate anyway.
    const uint64_t pixels = uint64_t(width) * height;
    uint64_t peak = 0;
    // The builtins return true on overflow and leave the wrapped result in `peak`, which could
    // look small enough to pass a limit; hence the fixed maximum instead.
    if (__builtin_mul_overflow(pixels, uint64_t(48), &peak) || __builtin_add_overflow(peak, file_bytes, &peak) ||
        __builtin_add_overflow(peak, decode_bytes, &peak)) {
        return UINT64_MAX;
    }
    return peak;
}

namespace {

bool EqualIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        // Folds ASCII letters only, so the result doesn't depend on the process's locale.
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    // The loop ends with the shorter string, so this is true only if both ended together: "tif"
    // against "tiff" compares the terminator with 'f' and fails.
    return *a == *b;
}

}  // namespace

bool DecodeImage(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits) {
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Emptied before any test, so that every early return leaves no stale picture in `out`.
    out = PixelBlock();
    if (size == 0) {
        SetMessage(message, "empty file, not an image");
        return false;
    }
    // In each of these tests the size is compared first, which keeps short input from being read
    // past its end.
    if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) {
        return DecodePng(bytes, size, out, message, limits);
    }
    if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
        return DecodeJpeg(bytes, size, out, message, limits);
    }
    // Bytes 4 to 7 hold the RIFF chunk's length, which varies from file to file and so is skipped.
    if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0) {
        return DecodeWebp(bytes, size, out, message, limits);
    }
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if (size >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
                      (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43)))) {
        return DecodeTiff(bytes, size, out, message, limits);
    }
    if (size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
        return DecodeGif(bytes, size, out, message, limits);
    }
    SetMessage(message, "not a PNG, JPEG, WebP, TIFF or GIF file");
    return false;
}

bool LoadImageFile(const char* path, PixelBlock& out, char* message, const DecodeLimits& limits) {
    out = PixelBlock();
    // A file that alone is over the memory allowed is not even read.
    struct stat info;
    // A failed stat or a pipe falls through: ReadWholeFile then reports the error or reads the
    // stream, whose size isn't known beforehand.
    if (limits.max_memory > 0 && stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
        uint64_t(info.st_size) > limits.max_memory) {
        std::snprintf(message, kMessageSize, "the file alone is %llu bytes, more than the %llu allowed",
                      static_cast<unsigned long long>(info.st_size),
                      static_cast<unsigned long long>(limits.max_memory));
        return false;
    }
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (!ReadWholeFile(path, bytes, size, message)) return false;
    bool ok = DecodeImage(bytes, size, out, message, limits);
    // The buffer belongs to this function and goes whether or not decoding worked, so `out` must
    // never point into it. When ReadWholeFile fails it has already freed its own.
    std::free(bytes);
    return ok;
}

bool OutputFormatOf(const char* path, FileFormat& format, char* message) {
    static const struct {
        const char* extension;
        FileFormat format;
    } kExtensions[] = {
        {"png", FileFormat::kPng},   {"jpg", FileFormat::kJpeg}, {"jpeg", FileFormat::kJpeg},
        {"webp", FileFormat::kWebp}, {"tif", FileFormat::kTiff}, {"tiff", FileFormat::kTiff},
    };
    // The dot is looked for only after the last slash, so "out.d/picture" has no extension, while
    // "a.b.PNG" gives PNG.
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = std::strrchr(base, '.');
    if (dot != nullptr) {
        for (const auto& entry : kExtensions) {
            if (EqualIgnoringCase(dot + 1, entry.extension)) {
                format = entry.format;
                return true;
            }
        }
        std::snprintf(message, kMessageSize,
                      "unknown output extension '%.40s': use .png, .jpg, .jpeg, .webp, .tif or .tiff", dot);
    } else {
        SetMessage(message, "no extension to choose the output format: use .png, .jpg, .jpeg, .webp, .tif or .tiff");
    }
    // The quoted extension comes from the path and may itself contain line breaks. `format` is
    // left as it was on failure.
    KeepOneLine(message);
    return false;
}

const char* FormatName(FileFormat format) {
    switch (format) {
        case FileFormat::kPng:
            return "png";
        case FileFormat::kJpeg:
            return "jpeg";
        case FileFormat::kWebp:
            return "webp";
        case FileFormat::kTiff:
            return "tiff";
    }
    // Reached only by a value outside the enumerators, which SaveImageFile refuses.
    return "png";
}

bool SaveImageFile(const char* path, FileFormat format, const PixelBlock& image, const SaveOptions& options,
                   bool& flattened, char* message) {
    // Only the JPEG writer is handed this flag, so for the other formats it stays false.
    flattened = false;
    if (image.data == nullptr || image.width <= 0 || image.height <= 0) {
        SetMessage(message, "cannot save an image without pixels");
        return false;
    }
    // 0 passes because it asks for the format's default.
    if (options.quality < 0 || options.quality > 100) {
        SetMessage(message, "quality must be 1 to 100");
        return false;
    }
    if (options.compression < 0 || options.compression > 9) {
        SetMessage(message, "compression must be 0 to 9");
        return false;
    }
    // The checks above come before any writer runs, so a refused call leaves an existing file at
    // `path` untouched.
    switch (format) {
        case FileFormat::kPng:
            return SavePng(path, image, options.compression, message);
        case FileFormat::kJpeg:
            return SaveJpeg(path, image, options, flattened, message);
        case FileFormat::kWebp:
            return SaveWebp(path, image, options, message);
        case FileFormat::kTiff:
            return SaveTiff(path, image, options.compression, message);
    }
    SetMessage(message, "unknown output format");
    return false;
}

bool SavePngFile(const char* path, const PixelBlock& image, char* message) {
    // Needed only to fill the parameter; the PNG writer never receives it.
    bool flattened = false;
    return SaveImageFile(path, FileFormat::kPng, image, SaveOptions(), flattened, message);
}

}  // namespace kv::host
