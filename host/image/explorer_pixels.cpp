// Pixels for the explorer page: RGBA bytes for a canvas, PNG bytes for a
// download, each handed to the script as a string.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image/codecs/codec.h"
#include "image/image_module.h"

namespace kv::host::image {
namespace {

// Pushes a copy of `size` bytes as a Lua string, or returns false when Lua
// has no memory for it: a Lua memory error would jump past the caller's
// cleanup, so the copy is made under a protected call.
struct StringCopy {
    const char* data;
    size_t size;
};
const char* const kCopySlot = "kelvane_image.string_copy";

int CopyIntoRegistry(lua_State* L) {
    const StringCopy* copy = static_cast<const StringCopy*>(lua_touserdata(L, 1));
    lua_pushlstring(L, copy->data, copy->size);
    lua_setfield(L, LUA_REGISTRYINDEX, kCopySlot);
    return 0;
}

bool PushCopy(lua_State* L, const char* data, size_t size) {
    StringCopy copy{data, size};
    if (lua_cpcall(L, CopyIntoRegistry, &copy) != 0) {
        lua_pop(L, 1);
        return false;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, kCopySlot);
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kCopySlot);
    return true;
}

// The PNG saver's bytes for `block`. The saver works on files, so the picture
// goes through a file in a folder of its own that only this user can enter,
// removed again before returning.
bool EncodeThroughFile(const PixelBlock& block, std::string& bytes, char* message) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kelvane-png-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        std::snprintf(message, kMessageSize, "cannot make a temporary folder: %s", std::strerror(errno));
        return false;
    }
    const std::string path = folder + "/picture.png";
    bool ok = SavePngFile(path.c_str(), block, message);
    if (ok) {
        FILE* file = std::fopen(path.c_str(), "rb");
        ok = file != nullptr;
        if (ok) {
            char chunk[1 << 16];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, n);
            ok = !std::ferror(file);
            std::fclose(file);
        }
        if (!ok) std::snprintf(message, kMessageSize, "cannot read the PNG back: %s", std::strerror(errno));
    }
    std::remove(path.c_str());
    rmdir(folder.c_str());
    return ok;
}

}  // namespace

// img:rgba_bytes() -> string of width * height * 4 bytes in the order red,
// green, blue, alpha (what a browser's ImageData takes) | nil, message
int RgbaBytes(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    const size_t total = ImageBytes(image);
    uint8_t* rgba = static_cast<uint8_t*>(std::malloc(total > 0 ? total : 1));
    bool ok = rgba != nullptr;
    if (ok) {
        const uint8_t* bgra = image->block.data;
        const long pixels = long(total / 4);
#pragma omp parallel for schedule(static)
        for (long i = 0; i < pixels; ++i) {
            const size_t at = size_t(i) * 4;
            rgba[at] = bgra[at + 2];
            rgba[at + 1] = bgra[at + 1];
            rgba[at + 2] = bgra[at];
            rgba[at + 3] = bgra[at + 3];
        }
        ok = PushCopy(L, reinterpret_cast<const char*>(rgba), total);
    }
    std::free(rgba);
    if (ok) return 1;
    return PushFailure(L, "out of memory");
}

// img:encode_png() -> string of PNG bytes, as img:save_png writes them | nil, message
int EncodePng(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    char message[kMessageSize] = {0};
    bool ok = false;
    {
        std::string bytes;
        try {
            ok = EncodeThroughFile(image->block, bytes, message);
        } catch (const std::bad_alloc&) {
            std::snprintf(message, kMessageSize, "out of memory");
        }
        if (ok && !PushCopy(L, bytes.data(), bytes.size())) {
            ok = false;
            std::snprintf(message, kMessageSize, "out of memory");
        }
    }
    if (ok) return 1;
    return PushFailure(L, message);
}

}  // namespace kv::host::image
