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

#include "common/file_modes.h"
#include "common/interrupts.h"
#include "image/codecs/codec.h"

namespace kv::host::codec {

// Widest or tallest image accepted; PNG itself allows 2^31 - 1.
constexpr uint32_t kMaxSide = 1u << 24;

// One-line messages, size checks and the byte order (codec.cpp).
void SetMessage(char* message, const char* text);
void KeepOneLine(char* message);
bool CheckSize(uint32_t width, uint32_t height, char* message);
// CheckSize, then the limits: false with a message when the picture has more
// pixels than allowed or its EstimatedPeakBytes exceed the memory allowed.
bool CheckBudget(uint32_t width, uint32_t height, uint64_t file_bytes, uint64_t decode_bytes,
                 const DecodeLimits& limits, char* message);
// The decode bytes every format shares: the copy for turning a picture.
inline uint64_t TurningBytes(uint32_t width, uint32_t height) { return uint64_t(width) * height * 4; }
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
    // Listed at once, so that a signal or the exit removes it; a signal that
    // came just before the listing is seen right after it.
    const int slot = AddPendingFile(temporary);
    bool ok = true;
    if (slot < 0) {
        ok = false;
        SetMessage(message, "too many files being written at once");
    } else if (InterruptNumber() != 0) {
        ok = false;
        SetMessage(message, "interrupted");
    }
    // mkstemp creates the file readable by its owner only. The mode is set
    // on the descriptor, never through the process's mask, which other
    // threads share: an existing output's bits, or those of a new file.
    if (ok && fchmod(fd, OutputMode(path)) != 0) {
        ok = false;
        SetMessage(message, std::strerror(errno));
    }
    if (ok) ok = write(fd, message);
    if (close(fd) != 0 && ok) {
        ok = false;
        SetMessage(message, std::strerror(errno));
    }
    if (ok && InterruptNumber() != 0) {
        ok = false;
        SetMessage(message, "interrupted");
    }
    if (ok && rename(temporary, path) != 0) {
        ok = false;
        SetMessage(message, std::strerror(errno));
    }
    if (!ok) unlink(temporary);
    DropPendingFile(slot);
    return ok;
}

// Each format's decoder, given the whole file and the limits, and its writer.
bool DecodePng(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits);
bool DecodeJpeg(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits);
bool DecodeWebp(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits);
bool DecodeTiff(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits);
bool DecodeGif(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits);
bool SavePng(const char* path, const PixelBlock& image, int level, char* message);
bool SaveJpeg(const char* path, const PixelBlock& image, const SaveOptions& options, bool& flattened, char* message);
bool SaveWebp(const char* path, const PixelBlock& image, const SaveOptions& options, char* message);
bool SaveTiff(const char* path, const PixelBlock& image, int level, char* message);

}  // namespace kv::host::codec
