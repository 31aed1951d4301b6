// The image object that kelvane_image hands to Lua scripts, shared by the
// modules that read or fill its pixels (kelvane_video works on the same
// objects, found through the same metatable).
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "common/lua_helpers.h"
#include "common/pixel_block.h"

namespace kv::host {

inline constexpr const char* kImageType = "kelvane_image.Image";

// The userdata holds only the block's address; the pixels live in malloc'd
// memory so the pointer handed to scripts never moves and a failed request is
// an ordinary nil, message result rather than a Lua memory error.
struct ImageObject {
    PixelBlock block;
    bool freed;
    bool busy;  // a thread reads or writes its pixels (image.start_read, start_write)
};

// The image at `index`; a freed image, or anything else, is a script mistake.
inline ImageObject* CheckLiveImage(lua_State* L, int index) {
    ImageObject* image = static_cast<ImageObject*>(luaL_checkudata(L, index, kImageType));
    if (image->freed) luaL_argerror(L, index, "image was freed");
    if (image->busy) luaL_argerror(L, index, "image is being read or written; wait for it first");
    return image;
}

// Pushes an empty image object; its block is filled in afterwards, so a Lua
// memory error here cannot leak pixels.
inline ImageObject* PushImage(lua_State* L) {
    ImageObject* image = PushNew<ImageObject>(L, kImageType);
    image->block = PixelBlock();
    image->freed = false;
    image->busy = false;
    return image;
}

// Pushes a new `T` as userdata of type `name` that keeps the image at
// `image_index` alive (in its environment) for as long as it lives: work on a
// thread may use the image's pixels until it is waited for.
template <typename T>
T* PushHolding(lua_State* L, const char* name, int image_index) {
    T* holder = PushNew<T>(L, name);
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, image_index);
    lua_rawseti(L, -2, 1);
    lua_setfenv(L, -2);
    return holder;
}

}  // namespace kv::host
