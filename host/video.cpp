// Video files for Lua scripts, through FFmpeg's libraries.
#include "image_object.h"

namespace kelvane_host {

void RegisterVideo(lua_State*) {}

}  // namespace kelvane_host
