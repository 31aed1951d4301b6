// kelvane_image: image objects for Lua 5.1 scripts, standing in for the host
// application that hands the drawing module its pixel memory. Pixels are
// 32 bits, bytes blue, green, red, alpha, row-major without gaps.
//
//   local image = require "kelvane_image"
//   image.load(path)                 PNG, JPEG, WebP or TIFF file -> image,
//                                    turned upright by its EXIF orientation
//   image.decode(bytes [, name])     the same from data in a string -> image
//   image.new(w, h [, 0xAARRGGBB])   filled image
//   image.from_bytes(bytes, w, h)    image from raw BGRA bytes
//   img:width(), img:height(), img:size()
//   img:pointer()                    light userdata to the pixels, valid while
//                                    the image lives and is not freed
//   img:copy(), img:blur(radius), img:maximum(radius)   (filters in place)
//   img:save(path [, options])       PNG, JPEG, WebP or TIFF by the extension
//                                    -> true, flattened (see Save)
//   image.output_format(path)        "png", "jpeg", "webp", "tiff" or nil, message
//   img:save_png(path), img:bytes(), img:get(x, y), img:set(x, y, b, g, r, a)
//   img:free()                       releases the pixels at once
//   image.is_directory(path), image.exists(path), image.make_directory(path),
//   image.stderr_is_terminal()       small helpers for command-line tools
//
// Failures that a file or the machine can cause (missing, corrupt, too large,
// out of memory, cannot write) return nil and a message that names the file.
// Lua errors are kept for mistakes in the calling script, such as a string
// given for a radius or the use of a freed image.

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image_codec.h"
#include "image_filters.h"

namespace kv::host {
// Adds the frame stream methods (frame_io.cpp) to the image type, whose
// metatable must exist, and their functions to the module table on top.
void RegisterFrameMethods(lua_State* L);
}  // namespace kv::host

namespace {

using kv::host::CheckLiveImage;
using kv::host::ImageObject;
using kv::host::kImageType;
using kv::host::PushImage;

ImageObject* CheckImage(lua_State* L, int index) {
  return static_cast<ImageObject*>(luaL_checkudata(L, index, kImageType));
}


using kv::host::kMaxPixels;
using kv::host::kMessageSize;
using kv::host::PixelBlock;

using kv::host::PushFailure;
using kv::host::PushPathFailure;

int CheckRadius(lua_State* L, int index) {
  lua_Integer radius = luaL_checkinteger(L, index);
  luaL_argcheck(L, radius >= 0 && radius <= 1000, index, "radius must be 0 to 1000");
  return int(radius);
}

// Checks a size given by a script and returns false with a message when no
// image of that size can exist.
bool SizeAllowed(lua_Integer width, lua_Integer height, const char*& problem) {
  if (width < 0 || height < 0) {
    problem = "width and height must not be negative";
    return false;
  }
  if (width > 0x7fffffff || height > 0x7fffffff || (height > 0 && width > kMaxPixels / height)) {
    problem = "image too large";
    return false;
  }
  return true;
}

// malloc(0) may give null; every image owns a block, even an empty one.
uint8_t* AllocatePixels(int64_t count) {
  return static_cast<uint8_t*>(std::malloc(count > 0 ? size_t(count) * 4 : 1));
}

// image.load(path) -> image | nil, message
int Load(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  ImageObject* image = PushImage(L);
  char message[kMessageSize];
  if (!kv::host::LoadImageFile(path, image->block, message)) {
    return PushPathFailure(L, path, message);
  }
  return 1;
}

// image.decode(bytes [, name]) -> image | nil, message
int Decode(lua_State* L) {
  size_t size = 0;
  const char* bytes = luaL_checklstring(L, 1, &size);
  const char* name = luaL_optstring(L, 2, "image data");
  ImageObject* image = PushImage(L);
  char message[kMessageSize];
  if (!kv::host::DecodeImage(reinterpret_cast<const uint8_t*>(bytes), size, image->block,
                                 message)) {
    return PushPathFailure(L, name, message);
  }
  return 1;
}

// image.new(width, height [, argb]) -> image | nil, message
// Every pixel is set to argb, a 32-bit value 0xAARRGGBB (default 0).
int New(lua_State* L) {
  lua_Integer width = luaL_checkinteger(L, 1);
  lua_Integer height = luaL_checkinteger(L, 2);
  lua_Number fill = luaL_optnumber(L, 3, 0);
  const char* problem = nullptr;
  if (!SizeAllowed(width, height, problem)) return PushFailure(L, problem);
  uint32_t value = uint32_t(int64_t(fill));
  ImageObject* image = PushImage(L);
  const int64_t count = int64_t(width) * height;
  uint8_t* pixels = AllocatePixels(count);
  if (pixels == nullptr) return PushFailure(L, "out of memory");
  const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                            uint8_t(value >> 24)};
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < count; ++i) std::memcpy(pixels + 4 * i, bytes, 4);
  image->block.data = pixels;
  image->block.width = int32_t(width);
  image->block.height = int32_t(height);
  return 1;
}

// image.from_bytes(bytes, width, height) -> image | nil, message
// bytes holds width * height pixels, 4 bytes each, blue green red alpha.
int FromBytes(lua_State* L) {
  size_t size = 0;
  const char* bytes = luaL_checklstring(L, 1, &size);
  lua_Integer width = luaL_checkinteger(L, 2);
  lua_Integer height = luaL_checkinteger(L, 3);
  const char* problem = nullptr;
  if (!SizeAllowed(width, height, problem)) return PushFailure(L, problem);
  const int64_t count = int64_t(width) * height;
  if (size != size_t(count) * 4) {
    lua_pushnil(L);
    lua_pushfstring(L, "%d bytes given where a %dx%d image needs %d", int(size), int(width),
                    int(height), int(count * 4));
    return 2;
  }
  ImageObject* image = PushImage(L);
  uint8_t* pixels = AllocatePixels(count);
  if (pixels == nullptr) return PushFailure(L, "out of memory");
  std::memcpy(pixels, bytes, size);
  image->block.data = pixels;
  image->block.width = int32_t(width);
  image->block.height = int32_t(height);
  return 1;
}

int Width(lua_State* L) {
  lua_pushinteger(L, CheckImage(L, 1)->block.width);
  return 1;
}

int Height(lua_State* L) {
  lua_pushinteger(L, CheckImage(L, 1)->block.height);
  return 1;
}

int Size(lua_State* L) {
  ImageObject* image = CheckImage(L, 1);
  lua_pushinteger(L, image->block.width);
  lua_pushinteger(L, image->block.height);
  return 2;
}

// img:pointer() -> light userdata to the pixels, valid while the image lives
// and has not been freed.
int Pointer(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  lua_pushlightuserdata(L, image->block.data);
  return 1;
}

// img:copy() -> independent image | nil, message
int Copy(lua_State* L) {
  ImageObject* source = CheckLiveImage(L, 1);
  ImageObject* image = PushImage(L);
  const int64_t count = int64_t(source->block.width) * source->block.height;
  uint8_t* pixels = AllocatePixels(count);
  if (pixels == nullptr) return PushFailure(L, "out of memory");
  if (count > 0) std::memcpy(pixels, source->block.data, size_t(count) * 4);
  image->block.data = pixels;
  image->block.width = source->block.width;
  image->block.height = source->block.height;
  return 1;
}

// img:blur(radius) -> img | nil, message (in place)
int Blur(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  int radius = CheckRadius(L, 2);
  char message[kMessageSize];
  if (!kv::host::GaussianBlur(image->block, radius, message)) return PushFailure(L, message);
  lua_settop(L, 1);
  return 1;
}

// img:maximum(radius) -> img | nil, message (in place)
int Maximum(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  int radius = CheckRadius(L, 2);
  char message[kMessageSize];
  if (!kv::host::MaximumFilter(image->block, radius, message)) return PushFailure(L, message);
  lua_settop(L, 1);
  return 1;
}

// img:save_png(path) -> true | nil, message
int SavePng(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  const char* path = luaL_checkstring(L, 2);
  char message[kMessageSize];
  if (!kv::host::SavePngFile(path, image->block, message)) {
    return PushPathFailure(L, path, message);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// A whole number option from the table at `index`, or `fallback` when the
// field is nil; anything else is a script mistake.
int SaveOption(lua_State* L, int index, const char* name, lua_Integer low, lua_Integer high, int fallback) {
  lua_getfield(L, index, name);
  int value = fallback;
  if (!lua_isnil(L, -1)) {
    lua_Number number = lua_tonumber(L, -1);
    if (lua_type(L, -1) != LUA_TNUMBER || number != lua_Number(lua_Integer(number)) ||
        lua_Integer(number) < low || lua_Integer(number) > high) {
      lua_pushfstring(L, "%s must be a whole number %d to %d", name, int(low), int(high));
      luaL_argerror(L, index, lua_tostring(L, -1));
    }
    value = int(number);
  }
  lua_pop(L, 1);
  return value;
}

// The options table of img:save: quality, compression, background. An
// unknown key is a mistake too, so that a misspelt option is not ignored.
kv::host::SaveOptions CheckSaveOptions(lua_State* L, int index) {
  kv::host::SaveOptions options;
  if (lua_isnoneornil(L, index)) return options;
  luaL_checktype(L, index, LUA_TTABLE);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    lua_pop(L, 1);
    const char* key = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    if (key == nullptr || (std::strcmp(key, "quality") != 0 && std::strcmp(key, "compression") != 0 &&
                           std::strcmp(key, "background") != 0)) {
      lua_pushfstring(L, "unknown save option '%s' (quality, compression, background)",
                      key ? key : luaL_typename(L, -1));
      luaL_argerror(L, index, lua_tostring(L, -1));
    }
  }
  options.quality = SaveOption(L, index, "quality", 1, 100, 0);
  options.compression = SaveOption(L, index, "compression", 0, 9, options.compression);
  options.background = uint32_t(SaveOption(L, index, "background", 0, 0xFFFFFF, int(options.background)));
  return options;
}

// img:save(path [, options]) -> true, flattened | nil, message
// The format follows the extension of path: .png, .jpg/.jpeg, .webp,
// .tif/.tiff. options = { quality = 1..100, compression = 0..9,
// background = 0xRRGGBB }; flattened is true when the format has no alpha
// (JPEG) and transparent pixels were laid over the background.
int Save(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  const char* path = luaL_checkstring(L, 2);
  kv::host::SaveOptions options = CheckSaveOptions(L, 3);
  char message[kMessageSize];
  kv::host::FileFormat format;
  bool flattened = false;
  if (!kv::host::OutputFormatOf(path, format, message) ||
      !kv::host::SaveImageFile(path, format, image->block, options, flattened, message)) {
    return PushPathFailure(L, path, message);
  }
  lua_pushboolean(L, 1);
  lua_pushboolean(L, flattened);
  return 2;
}

// A save on a thread of its own, so that a batch draws the next picture
// while this one is compressed. The image is busy (scripts cannot touch it)
// and kept alive by the save's environment until waited for.
const char* const kSavingType = "kelvane_image.Saving";

struct Saving {
  std::thread worker;
  ImageObject* image = nullptr;
  std::string path;
  kv::host::FileFormat format;
  kv::host::SaveOptions options;
  bool ok = false, flattened = false, waited = false;
  char message[kMessageSize] = {0};
};

void RunSave(Saving* s) {
  s->ok = kv::host::SaveImageFile(s->path.c_str(), s->format, s->image->block, s->options,
                                      s->flattened, s->message);
}

void FinishSaving(Saving* s) {
  if (s->worker.joinable()) s->worker.join();
  if (s->image) s->image->busy = false;
  s->image = nullptr;
}

// image.start_save(img, path [, options]) -> saving | nil, message;
// saving:wait() -> what img:save would have returned.
int StartSave(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  const char* path = luaL_checkstring(L, 2);
  kv::host::SaveOptions options = CheckSaveOptions(L, 3);
  char message[kMessageSize];
  kv::host::FileFormat format;
  if (!kv::host::OutputFormatOf(path, format, message)) return PushPathFailure(L, path, message);
  Saving* s = kv::host::PushHolding<Saving>(L, kSavingType, 1);
  s->image = image;
  s->path = path;
  s->format = format;
  s->options = options;
  image->busy = true;
  try {
    s->worker = std::thread(RunSave, s);
  } catch (...) {
    RunSave(s);  // no thread to be had: save now
  }
  return 1;
}

int WaitSaving(lua_State* L) {
  Saving* s = static_cast<Saving*>(luaL_checkudata(L, 1, kSavingType));
  luaL_argcheck(L, !s->waited, 1, "this save was waited for already");
  FinishSaving(s);
  s->waited = true;
  if (!s->ok) return PushPathFailure(L, s->path.c_str(), s->message);
  lua_pushboolean(L, 1);
  lua_pushboolean(L, s->flattened);
  return 2;
}

int CollectSaving(lua_State* L) {
  Saving* s = static_cast<Saving*>(luaL_checkudata(L, 1, kSavingType));
  FinishSaving(s);
  s->~Saving();
  return 0;
}

// image.output_format(path) -> "png" | "jpeg" | "webp" | "tiff" | nil, message
int OutputFormat(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  char message[kMessageSize];
  kv::host::FileFormat format;
  if (!kv::host::OutputFormatOf(path, format, message)) return PushPathFailure(L, path, message);
  lua_pushstring(L, kv::host::FormatName(format));
  return 1;
}

// img:bytes() -> the pixels as a string of width * height * 4 bytes
int Bytes(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  const int64_t count = int64_t(image->block.width) * image->block.height;
  lua_pushlstring(L, reinterpret_cast<const char*>(image->block.data), size_t(count) * 4);
  return 1;
}

size_t CheckPixelOffset(lua_State* L, ImageObject* image) {
  lua_Integer x = luaL_checkinteger(L, 2);
  lua_Integer y = luaL_checkinteger(L, 3);
  luaL_argcheck(L, x >= 0 && x < image->block.width, 2, "x outside the image");
  luaL_argcheck(L, y >= 0 && y < image->block.height, 3, "y outside the image");
  return (size_t(y) * size_t(image->block.width) + size_t(x)) * 4;
}

// img:get(x, y) -> blue, green, red, alpha (x, y from 0, row 0 first in memory)
int Get(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  const uint8_t* p = image->block.data + CheckPixelOffset(L, image);
  for (int c = 0; c < 4; ++c) lua_pushinteger(L, p[c]);
  return 4;
}

// img:set(x, y, blue, green, red, alpha)
int Set(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  size_t offset = CheckPixelOffset(L, image);
  uint8_t values[4];
  for (int c = 0; c < 4; ++c) {
    lua_Integer v = luaL_checkinteger(L, 4 + c);
    luaL_argcheck(L, v >= 0 && v <= 255, 4 + c, "byte value must be 0 to 255");
    values[c] = uint8_t(v);
  }
  std::memcpy(image->block.data + offset, values, 4);
  return 0;
}

// img:free(): releases the pixels now rather than at garbage collection.
// Lua does not see the size of pixel blocks, so a loop over many frames
// should free each one when done.
int Free(lua_State* L) {
  ImageObject* image = CheckImage(L, 1);
  if (image->busy) luaL_argerror(L, 1, "image is being read or written; wait for it first");
  std::free(image->block.data);
  image->block = PixelBlock();
  image->freed = true;
  return 0;
}

int Collect(lua_State* L) {
  ImageObject* image = CheckImage(L, 1);
  // Only when a state closes with a transfer still running: its thread may
  // still use the pixels, so they are left to the end of the process.
  if (image->busy) return 0;
  std::free(image->block.data);
  image->block = PixelBlock();
  return 0;
}

int ToString(lua_State* L) {
  ImageObject* image = CheckImage(L, 1);
  if (image->freed) {
    lua_pushstring(L, "image (freed)");
  } else {
    lua_pushfstring(L, "image %dx%d", int(image->block.width), int(image->block.height));
  }
  return 1;
}

// image.is_directory(path) -> boolean
int IsDirectory(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  struct stat info;
  lua_pushboolean(L, stat(path, &info) == 0 && S_ISDIR(info.st_mode));
  return 1;
}

// image.exists(path) -> boolean (any kind of file)
int Exists(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  struct stat info;
  lua_pushboolean(L, lstat(path, &info) == 0);
  return 1;
}

// image.make_directory(path) -> true | nil, message; an existing folder is fine.
int MakeDirectory(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  if (mkdir(path, 0777) != 0) {
    int error = errno;
    struct stat info;
    if (!(error == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode))) {
      return PushPathFailure(L, path, std::strerror(error));
    }
  }
  lua_pushboolean(L, 1);
  return 1;
}

// image.stderr_is_terminal() -> boolean, for progress lines
int StderrIsTerminal(lua_State* L) {
  lua_pushboolean(L, isatty(STDERR_FILENO));
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"load", Load},
    {"decode", Decode},
    {"new", New},
    {"from_bytes", FromBytes},
    {"is_directory", IsDirectory},
    {"exists", Exists},
    {"make_directory", MakeDirectory},
    {"stderr_is_terminal", StderrIsTerminal},
    {"output_format", OutputFormat},
    {nullptr, nullptr},
};

const luaL_Reg kSavingMethods[] = {{"wait", WaitSaving}, {nullptr, nullptr}};

const luaL_Reg kMethods[] = {
    {"width", Width},     {"height", Height},   {"size", Size},         {"pointer", Pointer},
    {"copy", Copy},       {"blur", Blur},       {"maximum", Maximum},   {"save_png", SavePng},
    {"bytes", Bytes},     {"get", Get},         {"set", Set},           {"free", Free},
    {"save", Save},
    {nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_kelvane_image(lua_State* L) {
  kv::host::RegisterType(L, kImageType, kMethods, Collect, ToString);
  luaL_register(L, "kelvane_image", kFunctions);
  lua_pushcfunction(L, StartSave);
  lua_setfield(L, -2, "start_save");
  kv::host::RegisterType(L, kSavingType, kSavingMethods, CollectSaving);
  kv::host::RegisterFrameMethods(L);
  return 1;
}
