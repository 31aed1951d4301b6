#include "image_codec.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane_host {
namespace {

// Files larger than this are refused rather than read: pictures of the sizes
// the drawing takes are far smaller, and it keeps a mistaken argument (a disk
// image, a video) from filling memory.
constexpr size_t kMaxFileBytes = size_t(1) << 31;

// Widest or tallest image accepted; PNG itself allows 2^31 - 1.
constexpr uint32_t kMaxSide = 1u << 24;

void SetMessage(char* message, const char* text) {
  std::snprintf(message, kMessageSize, "%s", text);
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
  size_t length = 0;
  err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &length);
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
  // numbers are the numbers the drawing sees. 16-bit samples keep their
  // high byte. Transparency chunks become alpha.
  err = spng_decode_image(ctx, pixels, length, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  // Reading on to the end marker catches a file cut short after its pixels.
  if (err == 0) err = spng_decode_chunks(ctx);
  if (err != 0) {
    SetPngMessage(message, err);
    std::free(pixels);
    spng_ctx_free(ctx);
    return false;
  }
  spng_ctx_free(ctx);
  SwapRedBlue(pixels, int64_t(ihdr.width) * ihdr.height);
  out.data = pixels;
  out.width = int32_t(ihdr.width);
  out.height = int32_t(ihdr.height);
  return true;
}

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
    std::free(pixels);
    tjDestroy(handle);
    return false;
  }
  tjDestroy(handle);
  out.data = pixels;
  out.width = width;
  out.height = height;
  return true;
}

// Everything up to the final slash, or "." when there is none.
void FolderOf(const char* path, char* folder, size_t capacity) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(folder, capacity, ".");
  } else if (slash == path) {
    std::snprintf(folder, capacity, "/");
  } else {
    std::snprintf(folder, capacity, "%.*s", int(slash - path), path);
  }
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
  SetMessage(message, "not a PNG or JPEG file");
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

bool SavePngFile(const char* path, const PixelBlock& image, char* message) {
  if (image.data == nullptr || image.width <= 0 || image.height <= 0) {
    SetMessage(message, "cannot save an image without pixels");
    return false;
  }
  const int64_t count = int64_t(image.width) * image.height;
  const size_t length = size_t(count) * 4;

  // The encoder takes RGBA; convert a copy so the caller's pixels stay as they are.
  uint8_t* rgba = static_cast<uint8_t*>(std::malloc(length));
  if (rgba == nullptr) {
    SetMessage(message, "out of memory");
    return false;
  }
  std::memcpy(rgba, image.data, length);
  SwapRedBlue(rgba, count);

  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) {
    std::free(rgba);
    SetMessage(message, "out of memory");
    return false;
  }
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr = {};
  ihdr.width = uint32_t(image.width);
  ihdr.height = uint32_t(image.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int err = spng_set_ihdr(ctx, &ihdr);
  if (err == 0) err = spng_encode_image(ctx, rgba, length, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::free(rgba);
  size_t png_size = 0;
  uint8_t* png = nullptr;
  if (err == 0) png = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &png_size, &err));
  spng_ctx_free(ctx);
  if (err != 0 || png == nullptr) {
    std::snprintf(message, kMessageSize, "cannot encode PNG: %s", spng_strerror(err));
    std::free(png);
    return false;
  }

  // Temporary file beside the target, so the rename stays on one file system.
  char folder[4096];
  FolderOf(path, folder, sizeof folder);
  char temporary[4200];
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  int n = std::snprintf(temporary, sizeof temporary, "%s/.%.200s.XXXXXX", folder, base);
  if (n < 0 || size_t(n) >= sizeof temporary) {
    std::free(png);
    SetMessage(message, "path too long");
    return false;
  }
  int fd = mkstemp(temporary);
  if (fd < 0) {
    int error = errno;
    std::free(png);
    SetMessage(message, std::strerror(error));
    return false;
  }
  // mkstemp creates the file readable by its owner only; give it the usual
  // permissions of a new file.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  bool ok = WriteAll(fd, png, png_size);
  int error = errno;
  std::free(png);
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temporary, path) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temporary);
    SetMessage(message, std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace kelvane_host
