// The image object that kelvane_image hands to Lua scripts, shared by the
// parts of the module that read or fill its pixels.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "image_codec.h"

namespace kelvane_host {

extern const char* const kImageType;

// The userdata holds only the block's address; the pixels live in malloc'd
// memory so the pointer handed to scripts never moves and a failed request is
// an ordinary nil, message result rather than a Lua memory error.
struct ImageObject {
  PixelBlock block;
  bool freed;
};

// The image at `index`; a freed image, or anything else, is a script mistake.
ImageObject* CheckLiveImage(lua_State* L, int index);

// Pushes an empty image object; its block is filled in afterwards, so a Lua
// memory error here cannot leak pixels.
ImageObject* PushImage(lua_State* L);

// Adds the video functions to the module table on top of the stack.
void RegisterVideo(lua_State* L);

}  // namespace kelvane_host
