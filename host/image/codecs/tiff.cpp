// TIFF through libtiff, reading from memory and writing to the temporary
// file of ReplaceFile.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "image/codecs/codec_internal.h"

namespace kv::host::codec {
namespace {

// Largest single block libtiff may allocate, and the largest strip or tile
// read here: real pictures use far smaller ones, and a damaged header must
// not make the reader ask for gigabytes.
constexpr uint64_t kMaxTiffBlock = uint64_t(1) << 30;

// The first error libtiff reports on one file; warnings are dropped, so
// nothing reaches the terminal.
struct TiffReport {
    char text[kMessageSize] = "";
    bool set = false;
};

int TiffError(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    TiffReport* report = static_cast<TiffReport*>(user);
    if (report != nullptr && !report->set) {
        std::vsnprintf(report->text, sizeof report->text, format, arguments);
        KeepOneLine(report->text);
        report->set = true;
    }
    return 1;
}

int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Open options that send libtiff's messages to `report` and cap its
// allocations. Null when out of memory.
TIFFOpenOptions* NewTiffOptions(TiffReport& report) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxTiffBlock));
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, &report);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, nullptr);
    return options;
}

void SetTiffMessage(char* message, const char* what, const TiffReport& report) {
    if (report.set) {
        std::snprintf(message, kMessageSize, "%s: %s", what, report.text);
    } else {
        SetMessage(message, what);
    }
}

struct TiffMemory {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t position;
};

tmsize_t TiffMemoryRead(thandle_t handle, void* buffer, tmsize_t count) {
    TiffMemory* memory = static_cast<TiffMemory*>(handle);
    if (count <= 0 || memory->position >= memory->size) return 0;
    uint64_t n = std::min(uint64_t(count), memory->size - memory->position);
    std::memcpy(buffer, memory->bytes + memory->position, size_t(n));
    memory->position += n;
    return tmsize_t(n);
}

tmsize_t TiffMemoryWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t TiffMemorySeek(thandle_t handle, toff_t offset, int whence) {
    TiffMemory* memory = static_cast<TiffMemory*>(handle);
    int64_t base;
    if (whence == SEEK_SET) {
        base = 0;
    } else if (whence == SEEK_CUR) {
        base = int64_t(memory->position);
    } else if (whence == SEEK_END) {
        base = int64_t(memory->size);
    } else {
        return toff_t(-1);
    }
    // Offsets before the start come as negative numbers in the unsigned type.
    int64_t target;
    if (__builtin_add_overflow(base, int64_t(offset), &target) || target < 0) return toff_t(-1);
    memory->position = uint64_t(target);
    return toff_t(target);
}

int TiffMemoryClose(thandle_t) { return 0; }

toff_t TiffMemorySize(thandle_t handle) { return static_cast<TiffMemory*>(handle)->size; }

// libtiff reads a mapped file in place and never writes to it.
int TiffMemoryMap(thandle_t handle, void** base, toff_t* size) {
    TiffMemory* memory = static_cast<TiffMemory*>(handle);
    *base = const_cast<uint8_t*>(memory->bytes);
    *size = memory->size;
    return 1;
}

void TiffMemoryUnmap(thandle_t, void*, toff_t) {}

// How the samples of a grey or RGB picture with 8 or 16 bits per sample
// are laid out, for reading them without libtiff's RGBA conversion (which
// keeps only the high byte of 16-bit grey and multiplies colours by alpha).
struct TiffSamples {
    int colours;       // 1 grey, 3 red green blue
    bool alpha;        // the sample after the colours is alpha
    bool associated;   // colours are multiplied by alpha
    bool invert;       // grey 0 is white
    bool wide;         // 16 bits per sample
    bool contiguous;   // all samples of a pixel together, not one plane each
    uint32_t samples;  // samples per pixel
};

// Sample `s` of pixel (x, y) of a decoded strip, scanline or tile whose
// rows are `stride` pixels long. `planes` holds one block per sample when
// the picture stores a plane per sample.
inline uint32_t SampleAt(const TiffSamples& layout, uint8_t* const* planes, uint64_t stride, uint64_t x, uint64_t y,
                         int s) {
    uint64_t index = layout.contiguous ? (y * stride + x) * layout.samples + uint64_t(s) : y * stride + x;
    const uint8_t* block = planes[layout.contiguous ? 0 : s];
    if (!layout.wide) return block[index];
    uint16_t value;
    std::memcpy(&value, block + index * 2, 2);
    return value;
}

// Converts `rows` x `columns` pixels of a decoded block into BGRA at `out`,
// whose rows are `out_stride` pixels long.
void ConvertTiffBlock(const TiffSamples& layout, uint8_t* const* planes, uint64_t stride, uint64_t rows,
                      uint64_t columns, uint8_t* out, uint64_t out_stride) {
    const uint32_t full = layout.wide ? 65535 : 255;
    for (uint64_t y = 0; y < rows; ++y) {
        uint8_t* target = out + y * out_stride * 4;
        for (uint64_t x = 0; x < columns; ++x) {
            uint32_t value[4];
            for (int s = 0; s < layout.colours; ++s) value[s] = SampleAt(layout, planes, stride, x, y, s);
            uint32_t alpha = layout.alpha ? SampleAt(layout, planes, stride, x, y, layout.colours) : full;
            if (layout.invert) value[0] = full - value[0];
            if (layout.associated) {
                for (int s = 0; s < layout.colours; ++s) value[s] = Unpremultiply(value[s], alpha, full);
            }
            if (layout.wide) {
                for (int s = 0; s < layout.colours; ++s) value[s] = To8Bits(value[s]);
                alpha = To8Bits(alpha);
            }
            if (layout.colours == 1) value[1] = value[2] = value[0];
            uint8_t* p = target + x * 4;
            p[0] = uint8_t(value[2]);
            p[1] = uint8_t(value[1]);
            p[2] = uint8_t(value[0]);
            p[3] = uint8_t(alpha);
        }
    }
}

// Reads the samples strip by strip, scanline by scanline or tile by tile.
bool ReadTiffSamples(TIFF* tif, const TiffSamples& layout, uint32_t width, uint32_t height, uint8_t* pixels,
                     TiffReport& report, char* message) {
    const uint64_t sample_bytes = layout.wide ? 2 : 1;
    const uint64_t block_samples = layout.contiguous ? layout.samples : 1;
    const int planes_used = layout.contiguous ? 1 : layout.colours + (layout.alpha ? 1 : 0);
    const bool tiled = TIFFIsTiled(tif) != 0;
    // Contiguous strips are read a scanline at a time, which libtiff can do
    // without holding a whole strip; planes and tiles come a block at a time.
    const bool scanlines = !tiled && layout.contiguous;
    uint64_t block_w = width, block_h = 1, block_size = 0;
    if (tiled) {
        uint32_t tile_w = 0, tile_h = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h) ||
            tile_w == 0 || tile_h == 0) {
            SetMessage(message, "corrupt TIFF: tiles without a size");
            return false;
        }
        block_w = tile_w;
        block_h = tile_h;
        block_size = TIFFTileSize64(tif);
    } else if (scanlines) {
        block_size = TIFFScanlineSize64(tif);
    } else {
        uint32_t rows_per_strip = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        block_h = std::min<uint64_t>(rows_per_strip == 0 ? height : rows_per_strip, height);
        block_size = TIFFStripSize64(tif);
    }
    // Tile sides come from the file: the product may not fit in 64 bits.
    uint64_t needed = 0;
    const bool overflow = __builtin_mul_overflow(block_w, block_h, &needed) ||
                          __builtin_mul_overflow(needed, block_samples * sample_bytes, &needed);
    if (overflow || needed > kMaxTiffBlock || block_size > kMaxTiffBlock / uint64_t(planes_used)) {
        SetMessage(message, "TIFF strips or tiles too large to read");
        return false;
    }
    if (block_size == 0 || block_size < needed) {
        SetTiffMessage(message, "corrupt TIFF: its strips or tiles do not fit its size", report);
        return false;
    }
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    bool ok = true;
    for (int p = 0; p < planes_used && ok; ++p) {
        planes[p] = static_cast<uint8_t*>(std::malloc(size_t(block_size)));
        ok = planes[p] != nullptr;
    }
    if (!ok) {
        for (uint8_t* plane : planes) std::free(plane);
        SetMessage(message, "out of memory");
        return false;
    }
    for (uint64_t y0 = 0; y0 < height && ok; y0 += block_h) {
        const uint64_t rows = std::min(block_h, height - y0);
        for (uint64_t x0 = 0; x0 < width && ok; x0 += block_w) {
            const uint64_t columns = std::min(block_w, width - x0);
            for (int p = 0; p < planes_used && ok; ++p) {
                if (tiled) {
                    ok = TIFFReadTile(tif, planes[p], uint32_t(x0), uint32_t(y0), 0, uint16_t(p)) >= 0;
                } else if (scanlines) {
                    ok = TIFFReadScanline(tif, planes[p], uint32_t(y0), 0) >= 0;
                } else {
                    const uint32_t strip = TIFFComputeStrip(tif, uint32_t(y0), uint16_t(p));
                    const tmsize_t got = TIFFReadEncodedStrip(tif, strip, planes[p], tmsize_t(block_size));
                    ok = got >= 0 && uint64_t(got) >= rows * width * sample_bytes;
                }
            }
            if (ok) {
                ConvertTiffBlock(layout, planes, block_w, rows, columns, pixels + (y0 * width + x0) * 4, width);
            }
        }
    }
    for (uint8_t* plane : planes) std::free(plane);
    if (!ok) SetTiffMessage(message, "corrupt or truncated TIFF", report);
    return ok;
}

// Every other kind of TIFF (palette, bilevel, YCbCr, CMYK and more) goes
// through libtiff's conversion to 8-bit RGBA.
bool ReadTiffThroughRgba(TIFF* tif, uint32_t width, uint32_t height, uint8_t* pixels, TiffReport& report,
                         char* message) {
    char problem[1024] = "";
    if (!TIFFRGBAImageOK(tif, problem)) {
        std::snprintf(message, kMessageSize, "unsupported TIFF: %s", problem);
        KeepOneLine(message);
        return false;
    }
    // libtiff would turn some orientations upright itself but not all; the
    // caller applies every one, so libtiff must deliver the stored order.
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // libtiff multiplies unassociated alpha into the colours. Declared as
    // associated, the samples pass through as they are, straight as the
    // pixels here are; truly associated alpha is undone below.
    bool associated = false;
    uint16_t extra_count = 0;
    const uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    if (extra_count >= 1 && extra_types != nullptr) {
        if (extra_types[0] == EXTRASAMPLE_ASSOCALPHA) {
            associated = true;
        } else if (extra_types[0] == EXTRASAMPLE_UNASSALPHA) {
            uint16_t* types = static_cast<uint16_t*>(std::malloc(size_t(extra_count) * 2));
            if (types == nullptr) {
                SetMessage(message, "out of memory");
                return false;
            }
            std::memcpy(types, extra_types, size_t(extra_count) * 2);
            types[0] = EXTRASAMPLE_ASSOCALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extra_count, types);
            std::free(types);
        }
    }
    TIFFRGBAImage image;
    if (!TIFFRGBAImageBegin(&image, tif, 1, problem)) {
        std::snprintf(message, kMessageSize, "unsupported TIFF: %s", problem);
        KeepOneLine(message);
        return false;
    }
    image.req_orientation = ORIENTATION_TOPLEFT;
    int ok = TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t*>(pixels), width, height);
    TIFFRGBAImageEnd(&image);
    if (!ok) {
        SetTiffMessage(message, "corrupt or truncated TIFF", report);
        return false;
    }
    const int64_t count = int64_t(width) * height;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + i * 4;
        uint32_t packed;
        std::memcpy(&packed, p, 4);
        uint32_t r = TIFFGetR(packed), g = TIFFGetG(packed), b = TIFFGetB(packed), a = TIFFGetA(packed);
        if (associated) {
            r = Unpremultiply(r, a, 255);
            g = Unpremultiply(g, a, 255);
            b = Unpremultiply(b, a, 255);
        }
        p[0] = uint8_t(b);
        p[1] = uint8_t(g);
        p[2] = uint8_t(r);
        p[3] = uint8_t(a);
    }
    return true;
}

// The most a compressed byte can become, for the compressions with a bound:
// none 1; PackBits 64 (2 bytes repeat one byte 128 times); Deflate 1032
// (zlib's own bound); LZW 4096 (a code of 9 bits or more gives at most 4096
// bytes). 0 for the rest, which have no such bound.
uint64_t MaxExpansion(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return 1;
        case COMPRESSION_PACKBITS:
            return 64;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return 1032;
        case COMPRESSION_LZW:
            return 4096;
        default:
            return 0;
    }
}

// Refuses a file whose strips or tiles cannot hold the picture it declares,
// the shape of a decompression bomb: a small file that decodes to a huge
// picture by pointing many strips at the same bytes. The rule:
// - no two strips or tiles (of any plane) may share bytes: sorted by
//   offset, each must start at or after the end of the one before; empty
//   ones are left out;
// - where the compression bounds how much a byte can become (MaxExpansion),
//   their bytes together must be at least the decoded bytes over that bound.
// Pictures written by ordinary programs never share strip data.
bool CheckTiffData(TIFF* tif, uint32_t height, char* message) {
    const uint32_t count = TIFFNumberOfStrips(tif);
    if (count == 0) {
        SetMessage(message, "corrupt TIFF: no strips or tiles");
        return false;
    }
    struct Extent {
        uint64_t offset, bytes;
    };
    Extent* extents = static_cast<Extent*>(std::malloc(sizeof(Extent) * count));
    if (extents == nullptr) {
        SetMessage(message, "out of memory");
        return false;
    }
    uint32_t used = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        const uint64_t bytes = err == 0 ? TIFFGetStrileByteCountWithErr(tif, i, &err) : 0;
        if (err != 0) {
            std::free(extents);
            SetMessage(message, "corrupt TIFF: unreadable strip or tile offsets");
            return false;
        }
        if (bytes == 0) continue;
        extents[used++] = {offset, bytes};
        total = total + bytes < total ? UINT64_MAX : total + bytes;
    }
    std::sort(extents, extents + used, [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    bool shared = false;
    for (uint32_t i = 1; i < used && !shared; ++i) {
        const uint64_t end = extents[i - 1].offset + extents[i - 1].bytes;
        shared = end < extents[i - 1].offset || extents[i].offset < end;
    }
    std::free(extents);
    if (shared) {
        SetMessage(message, "TIFF refused: its strips or tiles share data, as decompression bombs do");
        return false;
    }
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t expansion = MaxExpansion(compression);
    if (expansion == 0) return true;
    // The decoded bytes: every row of every plane.
    const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const double decoded = double(TIFFScanlineSize64(tif)) * height * double(planes);
    if (double(total) * double(expansion) < decoded) {
        std::snprintf(message, kMessageSize,
                      "TIFF refused: %llu bytes of strips or tiles cannot hold the %.0f bytes it declares",
                      static_cast<unsigned long long>(total), decoded);
        return false;
    }
    return true;
}

// What libtiff and the readers below hold beside the picture: one strip or
// tile per plane, and the strips' offsets sorted by CheckTiffData.
uint64_t TiffDecodeBytes(TIFF* tif) {
    uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const uint64_t block =
        std::min<uint64_t>(TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif), kMaxTiffBlock);
    return block * planes + uint64_t(TIFFNumberOfStrips(tif)) * 16;
}

bool ReadTiff(TIFF* tif, TiffReport& report, PixelBlock& out, char* message, uint64_t file_bytes,
              const DecodeLimits& limits) {
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
        SetTiffMessage(message, "corrupt TIFF: no image size", report);
        return false;
    }
    if (!CheckSize(width, height, message)) return false;
    if (!CheckTiffData(tif, height, message)) return false;
    if (!CheckBudget(width, height, file_bytes, TurningBytes(width, height) + TiffDecodeBytes(tif), limits, message)) {
        return false;
    }
    uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, sample_format = SAMPLEFORMAT_UINT;
    uint16_t photometric = 0, orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    uint16_t extra_count = 0;
    const uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);

    TiffSamples layout = {};
    if (has_photometric && (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
        layout.colours = 1;
    } else if (has_photometric && photometric == PHOTOMETRIC_RGB) {
        layout.colours = 3;
    }
    const bool direct = layout.colours > 0 && samples >= layout.colours && (bits == 8 || bits == 16) &&
                        sample_format == SAMPLEFORMAT_UINT;
    if (direct) {
        // Any sample after the colours counts as alpha, straight unless the
        // file says it is associated.
        layout.alpha = samples > layout.colours;
        layout.associated =
            layout.alpha && extra_count >= 1 && extra_types != nullptr && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
        layout.invert = photometric == PHOTOMETRIC_MINISWHITE;
        layout.wide = bits == 16;
        layout.contiguous = planar != PLANARCONFIG_SEPARATE;
        layout.samples = samples;
    }

    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(size_t(width) * height * 4));
    if (pixels == nullptr) {
        SetMessage(message, "out of memory");
        return false;
    }
    bool ok = direct ? ReadTiffSamples(tif, layout, width, height, pixels, report, message)
                     : ReadTiffThroughRgba(tif, width, height, pixels, report, message);
    if (!ok) {
        std::free(pixels);
        return false;
    }
    out.data = pixels;
    out.width = int32_t(width);
    out.height = int32_t(height);
    return Orient(out, orientation, message);
}

// Writes the TIFF into the open temporary file `fd`.
bool WriteTiff(int fd, const PixelBlock& image, int level, char* message) {
    // libtiff closes the descriptor it is given; the caller closes its own.
    int own = dup(fd);
    if (own < 0) {
        SetMessage(message, std::strerror(errno));
        return false;
    }
    TiffReport report;
    TIFFOpenOptions* options = NewTiffOptions(report);
    if (options == nullptr) {
        close(own);
        SetMessage(message, "out of memory");
        return false;
    }
    TIFF* tif = TIFFFdOpenExt(own, "TIFF file", "w", options);
    TIFFOpenOptionsFree(options);
    if (tif == nullptr) {
        close(own);
        SetTiffMessage(message, "cannot write TIFF", report);
        return false;
    }
    const uint32_t width = uint32_t(image.width), height = uint32_t(image.height);
    const size_t row_bytes = size_t(width) * 4;
    // Strips of about a megabyte: deflate works well on them, and readers
    // need not hold the whole picture at once.
    const uint32_t rows_per_strip =
        uint32_t(std::max<size_t>(1, std::min<size_t>(height, (size_t(1) << 20) / row_bytes)));
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              // The pixels' alpha is straight: unassociated.
              TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (ok && level > 0) {
        // Horizontal differencing turns a drawing's flat runs into zeros.
        ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
             TIFFSetField(tif, TIFFTAG_ZIPQUALITY, level) && TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    } else if (ok) {
        ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    }
    uint8_t* strip = ok ? static_cast<uint8_t*>(std::malloc(row_bytes * rows_per_strip)) : nullptr;
    const bool no_memory = ok && strip == nullptr;
    if (no_memory) ok = false;
    // A failed write leaves errno from the system call, such as a full disk;
    // libtiff's own report is the fallback.
    errno = 0;
    for (uint32_t y0 = 0, index = 0; ok && y0 < height; y0 += rows_per_strip, ++index) {
        const uint32_t rows = std::min(rows_per_strip, height - y0);
        const size_t bytes = row_bytes * rows;
        std::memcpy(strip, image.data + size_t(y0) * row_bytes, bytes);
        SwapRedBlue(strip, int64_t(bytes / 4));
        ok = TIFFWriteEncodedStrip(tif, index, strip, tmsize_t(bytes)) >= 0;
    }
    std::free(strip);
    // Flushing writes the directory; a full disk shows here at the latest.
    if (ok) ok = TIFFFlush(tif) != 0;
    const int error = errno;
    TIFFClose(tif);
    if (no_memory) {
        SetMessage(message, "out of memory");
    } else if (!ok && error != 0) {
        SetMessage(message, std::strerror(error));
    } else if (!ok) {
        SetTiffMessage(message, "cannot write TIFF", report);
    }
    return ok;
}

}  // namespace

bool DecodeTiff(const uint8_t* bytes, size_t size, PixelBlock& out, char* message, const DecodeLimits& limits) {
    TiffReport report;
    TIFFOpenOptions* options = NewTiffOptions(report);
    if (options == nullptr) {
        SetMessage(message, "out of memory");
        return false;
    }
    TiffMemory memory = {bytes, size, 0};
    TIFF* tif = TIFFClientOpenExt("TIFF data", "r", &memory, TiffMemoryRead, TiffMemoryWrite, TiffMemorySeek,
                                  TiffMemoryClose, TiffMemorySize, TiffMemoryMap, TiffMemoryUnmap, options);
    TIFFOpenOptionsFree(options);
    if (tif == nullptr) {
        SetTiffMessage(message, "corrupt TIFF", report);
        return false;
    }
    bool ok = ReadTiff(tif, report, out, message, size, limits);
    TIFFClose(tif);
    return ok;
}

bool SaveTiff(const char* path, const PixelBlock& image, int level, char* message) {
    return ReplaceFile(
        path, [&](int fd, char* problem) { return WriteTiff(fd, image, level, problem); }, message);
}

}  // namespace kv::host::codec
