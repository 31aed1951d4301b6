#include "image_codec.h"

#include <libexif/exif-data.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::host {
namespace {

// Files larger than this are refused rather than read: pictures of the sizes
// the drawing takes are far smaller, and it keeps a mistaken argument (a disk
// image, a video) from filling memory.
constexpr size_t kMaxFileBytes = size_t(1) << 31;

// Widest or tallest image accepted; PNG itself allows 2^31 - 1.
constexpr uint32_t kMaxSide = 1u << 24;

// Largest single block libtiff may allocate, and the largest strip or tile
// read here: real pictures use far smaller ones, and a damaged header must
// not make the reader ask for gigabytes.
constexpr uint64_t kMaxTiffBlock = uint64_t(1) << 30;

// The EXIF block of a JPEG sits in its first segments; libexif walks them
// from the start, so it never needs more than this.
constexpr size_t kExifSearchBytes = size_t(1) << 24;

// Encoders' side limits.
constexpr int32_t kMaxJpegSide = 65500;
constexpr int32_t kMaxWebpSide = 16383;

void SetMessage(char* message, const char* text) {
  std::snprintf(message, kMessageSize, "%s", text);
}

// Library messages may hold line breaks; every message here is one line.
void KeepOneLine(char* message) {
  for (char* c = message; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r' || *c == '\t') *c = ' ';
  }
  size_t length = std::strlen(message);
  while (length > 0 && (message[length - 1] == ' ' || message[length - 1] == '.')) {
    message[--length] = '\0';
  }
}

// Reads the whole file into a malloc'd buffer. Works for pipes and other
// files whose size is not known in advance.
bool ReadWholeFile(const char* path, uint8_t*& bytes, size_t& size, char* message) {
  bytes = nullptr;
  size = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetMessage(message, std::strerror(errno));
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    SetMessage(message, std::strerror(errno));
    close(fd);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    SetMessage(message, "is a directory, not an image file");
    close(fd);
    return false;
  }
  size_t capacity = S_ISREG(info.st_mode) ? size_t(info.st_size) + 1 : size_t(1) << 16;
  if (capacity > kMaxFileBytes) {
    SetMessage(message, "file too large for an image");
    close(fd);
    return false;
  }
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  if (buffer == nullptr) {
    SetMessage(message, "out of memory");
    close(fd);
    return false;
  }
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (capacity >= kMaxFileBytes) {
        SetMessage(message, "file too large for an image");
        std::free(buffer);
        close(fd);
        return false;
      }
      size_t grown = capacity * 2;
      uint8_t* larger = static_cast<uint8_t*>(std::realloc(buffer, grown));
      if (larger == nullptr) {
        SetMessage(message, "out of memory");
        std::free(buffer);
        close(fd);
        return false;
      }
      buffer = larger;
      capacity = grown;
    }
    ssize_t got = read(fd, buffer + used, capacity - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetMessage(message, std::strerror(errno));
      std::free(buffer);
      close(fd);
      return false;
    }
    if (got == 0) break;
    used += size_t(got);
  }
  close(fd);
  bytes = buffer;
  size = used;
  return true;
}

bool CheckSize(uint32_t width, uint32_t height, char* message) {
  if (width == 0 || height == 0) {
    SetMessage(message, "image has no pixels");
    return false;
  }
  if (width > kMaxSide || height > kMaxSide ||
      int64_t(width) * int64_t(height) > kMaxPixels) {
    std::snprintf(message, kMessageSize, "image too large (%ux%u pixels)", width, height);
    return false;
  }
  return true;
}

// Swaps the red and blue bytes of every pixel: RGBA <-> BGRA.
void SwapRedBlue(uint8_t* pixels, int64_t count) {
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* p = pixels + 4 * i;
    uint8_t red = p[0];
    p[0] = p[2];
    p[2] = red;
  }
}

// The nearest 8-bit value, rather than the high byte: 0x12FF is 0x13.
inline uint8_t To8Bits(uint32_t value) { return uint8_t((value * 255 + 32767) / 65535); }

// Straight colour from a colour multiplied by alpha, both out of `full`.
inline uint32_t Unpremultiply(uint32_t colour, uint32_t alpha, uint32_t full) {
  if (alpha == 0) return 0;
  uint32_t value = uint32_t((uint64_t(colour) * full + alpha / 2) / alpha);
  return value > full ? full : value;
}

//--------------------------------------------------------------------------
// Orientation.

inline void MovePixel(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 4); }

inline void SwapPixels(uint8_t* a, uint8_t* b) {
  uint8_t t[4];
  std::memcpy(t, a, 4);
  std::memcpy(a, b, 4);
  std::memcpy(b, t, 4);
}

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
  if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 &&
      entry->data != nullptr && entry->size >= 2) {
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

//--------------------------------------------------------------------------
// PNG.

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

bool DecodePng(const uint8_t* bytes, size_t size, PixelBlock& out, char* message) {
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
  if (!CheckSize(ihdr.width, ihdr.height, message)) {
    spng_ctx_free(ctx);
    return false;
  }
  // 16-bit samples are decoded whole and rounded below; libspng's 8-bit
  // output would keep only their high byte.
  const bool wide = ihdr.bit_depth == 16;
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

//--------------------------------------------------------------------------
// JPEG.

bool DecodeJpeg(const uint8_t* bytes, size_t size, PixelBlock& out, char* message) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) {
    SetMessage(message, "cannot start the JPEG decoder");
    return false;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, bytes, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0) {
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
  if (tjDecompress2(handle, bytes, static_cast<unsigned long>(size), pixels, width, 0, height,
                    TJPF_BGRA, TJFLAG_STOPONWARNING) != 0) {
    std::snprintf(message, kMessageSize, "corrupt, truncated or unsupported JPEG: %s",
                  tjGetErrorStr2(handle));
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

//--------------------------------------------------------------------------
// WebP.

void SetWebpMessage(char* message, VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      SetMessage(message, "out of memory");
      break;
    case VP8_STATUS_NOT_ENOUGH_DATA:
      SetMessage(message, "truncated WebP: the file ends early");
      break;
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      SetMessage(message, "unsupported WebP feature");
      break;
    default:
      SetMessage(message, "corrupt WebP: the decoder cannot read it");
      break;
  }
}

bool DecodeWebp(const uint8_t* bytes, size_t size, PixelBlock& out, char* message) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    SetMessage(message, "cannot start the WebP decoder");
    return false;
  }
  VP8StatusCode status = WebPGetFeatures(bytes, size, &config.input);
  if (status != VP8_STATUS_OK) {
    SetWebpMessage(message, status);
    return false;
  }
  if (config.input.has_animation) {
    SetMessage(message, "animated WebP: only still pictures are read");
    return false;
  }
  const int width = config.input.width, height = config.input.height;
  if (width <= 0 || height <= 0) {
    SetMessage(message, "image has no pixels");
    return false;
  }
  if (!CheckSize(uint32_t(width), uint32_t(height), message)) return false;
  const size_t length = size_t(width) * size_t(height) * 4;
  uint8_t* pixels = static_cast<uint8_t*>(std::malloc(length));
  if (pixels == nullptr) {
    SetMessage(message, "out of memory");
    return false;
  }
  // Straight (not premultiplied) alpha, decoded straight into the block.
  config.output.colorspace = MODE_BGRA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels;
  config.output.u.RGBA.stride = width * 4;
  config.output.u.RGBA.size = length;
  status = WebPDecode(bytes, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    std::free(pixels);
    SetWebpMessage(message, status);
    return false;
  }
  int orientation = 1;
  WebPData data = {bytes, size};
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux != nullptr) {
    WebPChunkIterator chunk;
    if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) &&
        WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      orientation = BareExifOrientation(chunk.chunk.bytes, chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
  }
  out.data = pixels;
  out.width = width;
  out.height = height;
  return Orient(out, orientation, message);
}

//--------------------------------------------------------------------------
// TIFF, through libtiff reading from memory.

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
inline uint32_t SampleAt(const TiffSamples& layout, uint8_t* const* planes, uint64_t stride,
                         uint64_t x, uint64_t y, int s) {
  uint64_t index = layout.contiguous ? (y * stride + x) * layout.samples + uint64_t(s) : y * stride + x;
  const uint8_t* block = planes[layout.contiguous ? 0 : s];
  if (!layout.wide) return block[index];
  uint16_t value;
  std::memcpy(&value, block + index * 2, 2);
  return value;
}

// Converts `rows` x `columns` pixels of a decoded block into BGRA at `out`,
// whose rows are `out_stride` pixels long.
void ConvertTiffBlock(const TiffSamples& layout, uint8_t* const* planes, uint64_t stride,
                      uint64_t rows, uint64_t columns, uint8_t* out, uint64_t out_stride) {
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
bool ReadTiffSamples(TIFF* tif, const TiffSamples& layout, uint32_t width, uint32_t height,
                     uint8_t* pixels, TiffReport& report, char* message) {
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
bool ReadTiffThroughRgba(TIFF* tif, uint32_t width, uint32_t height, uint8_t* pixels,
                         TiffReport& report, char* message) {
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

bool ReadTiff(TIFF* tif, TiffReport& report, PixelBlock& out, char* message) {
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    SetTiffMessage(message, "corrupt TIFF: no image size", report);
    return false;
  }
  if (!CheckSize(width, height, message)) return false;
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
    layout.associated = layout.alpha && extra_count >= 1 && extra_types != nullptr &&
                        extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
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

bool DecodeTiff(const uint8_t* bytes, size_t size, PixelBlock& out, char* message) {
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
  bool ok = ReadTiff(tif, report, out, message);
  TIFFClose(tif);
  return ok;
}

//--------------------------------------------------------------------------
// Writing.

// Everything up to the final slash, or "." when there is none; false when
// it does not fit.
bool FolderOf(const char* path, char* folder, size_t capacity) {
  const char* slash = std::strrchr(path, '/');
  int n;
  if (slash == nullptr) {
    n = std::snprintf(folder, capacity, ".");
  } else if (slash == path) {
    n = std::snprintf(folder, capacity, "/");
  } else {
    n = std::snprintf(folder, capacity, "%.*s", int(slash - path), path);
  }
  return n >= 0 && size_t(n) < capacity;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= size_t(written);
  }
  return true;
}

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

bool ReplaceFileWith(const char* path, const uint8_t* bytes, size_t size, char* message) {
  return ReplaceFile(
      path,
      [&](int fd, char* problem) {
        if (WriteAll(fd, bytes, size)) return true;
        SetMessage(problem, std::strerror(errno));
        return false;
      },
      message);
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
  if (err == 0) err = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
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

bool SavePng(const char* path, const PixelBlock& image, int level, char* message) {
  uint8_t* png = nullptr;
  size_t png_size = 0;
  if (!EncodePng(image, level, png, png_size, message)) return false;
  bool ok = ReplaceFileWith(path, png, png_size, message);
  std::free(png);
  return ok;
}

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

bool SaveJpeg(const char* path, const PixelBlock& image, const SaveOptions& options, bool& flattened,
              char* message) {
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

const char* WebpEncodeProblem(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "cannot encode WebP: bad picture size";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "cannot encode WebP: the file would be too large";
    default:
      return "cannot encode WebP";
  }
}

bool SaveWebp(const char* path, const PixelBlock& image, const SaveOptions& options, char* message) {
  if (image.width > kMaxWebpSide || image.height > kMaxWebpSide) {
    std::snprintf(message, kMessageSize, "WebP holds at most %d pixels a side", int(kMaxWebpSide));
    return false;
  }
  WebPConfig config;
  bool ready;
  if (options.quality > 0) {
    ready = WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, float(options.quality)) != 0;
  } else {
    // Lossless, and exact: libwebp would otherwise change the colour under
    // fully transparent pixels, which a drawing in solid mode keeps.
    ready = WebPConfigInit(&config) && WebPConfigLosslessPreset(&config, options.compression);
    config.exact = 1;
  }
  config.thread_level = 1;
  if (!ready || !WebPValidateConfig(&config)) {
    SetMessage(message, "cannot set up the WebP encoder");
    return false;
  }
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) {
    SetMessage(message, "cannot set up the WebP encoder");
    return false;
  }
  picture.use_argb = config.lossless;
  picture.width = image.width;
  picture.height = image.height;
  if (!WebPPictureImportBGRA(&picture, image.data, image.width * 4)) {
    WebPPictureFree(&picture);
    SetMessage(message, "out of memory");
    return false;
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool ok = WebPEncode(&config, &picture) != 0;
  if (!ok) SetMessage(message, WebpEncodeProblem(picture.error_code));
  WebPPictureFree(&picture);
  if (ok) ok = ReplaceFileWith(path, writer.mem, writer.size, message);
  WebPMemoryWriterClear(&writer);
  return ok;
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
  const uint32_t rows_per_strip = uint32_t(std::max<size_t>(1, std::min<size_t>(height, (size_t(1) << 20) / row_bytes)));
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

bool SaveTiff(const char* path, const PixelBlock& image, int level, char* message) {
  return ReplaceFile(path, [&](int fd, char* problem) { return WriteTiff(fd, image, level, problem); }, message);
}

bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

bool DecodeImage(const uint8_t* bytes, size_t size, PixelBlock& out, char* message) {
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out = PixelBlock();
  if (size == 0) {
    SetMessage(message, "empty file, not an image");
    return false;
  }
  if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) {
    return DecodePng(bytes, size, out, message);
  }
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return DecodeJpeg(bytes, size, out, message);
  }
  if (size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0) {
    return DecodeWebp(bytes, size, out, message);
  }
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  if (size >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
                    (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43)))) {
    return DecodeTiff(bytes, size, out, message);
  }
  SetMessage(message, "not a PNG, JPEG, WebP or TIFF file");
  return false;
}

bool LoadImageFile(const char* path, PixelBlock& out, char* message) {
  out = PixelBlock();
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!ReadWholeFile(path, bytes, size, message)) return false;
  bool ok = DecodeImage(bytes, size, out, message);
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
  return "png";
}

bool SaveImageFile(const char* path, FileFormat format, const PixelBlock& image, const SaveOptions& options,
                   bool& flattened, char* message) {
  flattened = false;
  if (image.data == nullptr || image.width <= 0 || image.height <= 0) {
    SetMessage(message, "cannot save an image without pixels");
    return false;
  }
  if (options.quality < 0 || options.quality > 100) {
    SetMessage(message, "quality must be 1 to 100");
    return false;
  }
  if (options.compression < 0 || options.compression > 9) {
    SetMessage(message, "compression must be 0 to 9");
    return false;
  }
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
  bool flattened = false;
  return SaveImageFile(path, FileFormat::kPng, image, SaveOptions(), flattened, message);
}

}  // namespace kv::host
