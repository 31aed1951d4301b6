// What the format files of the codecs share: limits, one-line messages,
// pixel helpers, orientation, and reading or replacing whole files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec.h"

namespace kv::host::codec {

// Widest or tallest image accepted; PNG itself allows 2^31 - 1.
constexpr uint32_t kMaxSide = 1u << 24;

// One-line messages, size checks and the byte order (codec.cpp).
void SetMessage(char* message, const char* text);
void KeepOneLine(char* message);
bool CheckSize(uint32_t width, uint32_t height, char* message);
void SwapRedBlue(uint8_t* pixels, int64_t count);

// The nearest 8-bit value, rather than the high byte: 0x12FF is 0x13.
inline uint8_t To8Bits(uint32_t value) { return uint8_t((value * 255 + 32767) / 65535); }

// Straight colour from a colour multiplied by alpha, both out of `full`.
inline uint32_t Unpremultiply(uint32_t colour, uint32_t alpha, uint32_t full) {
    if (alpha == 0) return 0;
    uint32_t value = uint32_t((uint64_t(colour) * full + alpha / 2) / alpha);
    return value > full ? full : value;
}

// Orientation (orientation.cpp).
bool Orient(PixelBlock& image, int orientation, char* message);
int ExifOrientation(const uint8_t* bytes, size_t size);
int BareExifOrientation(const uint8_t* bytes, size_t size);

// Whole files (files.cpp).
bool ReadWholeFile(const char* path, uint8_t*& bytes, size_t& size, char* message);
bool FolderOf(const char* path, char* folder, size_t capacity);
bool ReplaceFileWith(const char* path, const uint8_t* bytes, size_t size, char* message);

// Creates a temporary file beside `path` (so the rename stays on one file
// system), lets `write` fill it through its descriptor and renames it to
// `path`. On any failure the temporary file is removed. `write(fd, message)`
// returns false with a message when it fails.
template <typename Write>
bool ReplaceFile(const char* path, Write&& write, char* message) {
    char folder[4096];
    char temporary[4200];
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    int n = -1;
    if (FolderOf(path, folder, sizeof folder)) {
        n = std::snprintf(temporary, sizeof temporary, "%s/.%.200s.XXXXXX", folder, base);
    }
    if (n < 0 || size_t(n) >= sizeof temporary) {
        SetMessage(message, "path too long");
        return false;
    }
    int fd = mkstemp(temporary);
    if (fd < 0) {
        SetMessage(message, std::strerror(errno));
        return false;
    }
    // mkstemp creates the file readable by its owner only; give it the usual
    // permissions of a new file.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);

    bool ok = write(fd, message);
    if (close(fd) != 0 && ok) {
        ok = false;
        SetMessage(message, std::strerror(errno));
    }
    if (ok && rename(temporary, path) != 0) {
        ok = false;
        SetMessage(message, std::strerror(errno));
    }
    if (!ok) unlink(temporary);
    return ok;
}

// Each format's decoder, given the whole file, and its writer.
bool DecodePng(const uint8_t* bytes, size_t size, PixelBlock& out, char* message);
bool DecodeJpeg(const uint8_t* bytes, size_t size, PixelBlock& out, char* message);
bool DecodeWebp(const uint8_t* bytes, size_t size, PixelBlock& out, char* message);
bool DecodeTiff(const uint8_t* bytes, size_t size, PixelBlock& out, char* message);
bool SavePng(const char* path, const PixelBlock& image, int level, char* message);
bool SaveJpeg(const char* path, const PixelBlock& image, const SaveOptions& options, bool& flattened, char* message);
bool SaveWebp(const char* path, const PixelBlock& image, const SaveOptions& options, char* message);
bool SaveTiff(const char* path, const PixelBlock& image, int level, char* message);

}  // namespace kv::host::codec
