// Images made, looked at and changed by scripts: new and raw images, their
// size, pixels and copies, the filters, and freeing.
#include <cstdlib>
#include <cstring>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image/image_module.h"
#include "image/prefilter.h"

namespace kv::host::image {
namespace {

ImageObject* CheckImage(lua_State* L, int index) {
    return static_cast<ImageObject*>(luaL_checkudata(L, index, kImageType));
}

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
uint8_t* AllocatePixels(int64_t count) { return static_cast<uint8_t*>(std::malloc(count > 0 ? size_t(count) * 4 : 1)); }

size_t CheckPixelOffset(lua_State* L, ImageObject* image) {
    lua_Integer x = luaL_checkinteger(L, 2);
    lua_Integer y = luaL_checkinteger(L, 3);
    luaL_argcheck(L, x >= 0 && x < image->block.width, 2, "x outside the image");
    luaL_argcheck(L, y >= 0 && y < image->block.height, 3, "y outside the image");
    return (size_t(y) * size_t(image->block.width) + size_t(x)) * 4;
}

}  // namespace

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
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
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
        lua_pushfstring(L, "%d bytes given where a %dx%d image needs %d", int(size), int(width), int(height),
                        int(count * 4));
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

namespace {

// img:<filter>(radius) -> img | nil, message, the image filtered in place.
int FilterInPlace(lua_State* L, bool (*filter)(PixelBlock&, int, char*)) {
    ImageObject* image = CheckLiveImage(L, 1);
    int radius = CheckRadius(L, 2);
    char message[kMessageSize];
    if (!filter(image->block, radius, message)) return PushFailure(L, message);
    lua_settop(L, 1);
    return 1;
}

}  // namespace

// img:blur(radius) -> img | nil, message (in place)
int Blur(lua_State* L) { return FilterInPlace(L, GaussianBlur); }

// img:maximum(radius) -> img | nil, message (in place)
int Maximum(lua_State* L) { return FilterInPlace(L, MaximumFilter); }

// img:bytes() -> the pixels as a string of width * height * 4 bytes
int Bytes(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    const int64_t count = int64_t(image->block.width) * image->block.height;
    lua_pushlstring(L, reinterpret_cast<const char*>(image->block.data), size_t(count) * 4);
    return 1;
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

}  // namespace kv::host::image
