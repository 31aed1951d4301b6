// Pictures read from files or strings, and photos decoded on a thread of
// their own while the previous one is drawn.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image/codecs/codec.h"
#include "image/image_module.h"

namespace kv::host::image {
namespace {

// A photo being decoded on its own thread. The thread owns `block` and
// `message` until it is joined.
struct Pending {
    std::thread worker;
    PixelBlock block;
    DecodeLimits limits;
    bool ok = false;
    bool taken = false;
    std::string path;
    char message[kMessageSize] = {0};
};

void JoinPending(Pending* p) {
    if (p->worker.joinable()) p->worker.join();
}

// One limit of the table at `index`: nil or absent is no limit; otherwise a
// number of at least 1.
double LimitField(lua_State* L, int index, const char* name) {
    lua_getfield(L, index, name);
    double value = 0;
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TNUMBER || !(lua_tonumber(L, -1) >= 1)) {
            lua_pushfstring(L, "%s must be a number of at least 1", name);
            luaL_argerror(L, index, lua_tostring(L, -1));
        }
        value = lua_tonumber(L, -1);
    }
    lua_pop(L, 1);
    return value;
}

// The limits table { max_pixels = n, max_memory = bytes } at `index`, or
// none. Other keys are left for other readers of the same table.
DecodeLimits CheckLimits(lua_State* L, int index) {
    DecodeLimits limits;
    if (lua_isnoneornil(L, index)) return limits;
    luaL_checktype(L, index, LUA_TTABLE);
    const double pixels = LimitField(L, index, "max_pixels");
    const double memory = LimitField(L, index, "max_memory");
    // Beyond these no picture could pass anyway: they mean no limit.
    limits.max_pixels = pixels >= 9.0e18 ? 0 : int64_t(pixels);
    limits.max_memory = memory >= 1.8e19 ? 0 : uint64_t(memory);
    return limits;
}

}  // namespace

// image.available_memory() -> bytes | nil: MemAvailable of /proc/meminfo,
// what the kernel reckons can be had without swapping.
int AvailableMemory(lua_State* L) {
    FILE* info = std::fopen("/proc/meminfo", "re");
    if (info == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info) != nullptr) {
        found = std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &kib) == 1;
    }
    std::fclose(info);
    if (found) {
        lua_pushnumber(L, lua_Number(kib) * 1024);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

// image.load(path [, limits]) -> image | nil, message
int Load(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const DecodeLimits limits = CheckLimits(L, 2);
    ImageObject* image = PushImage(L);
    char message[kMessageSize];
    if (!LoadImageFile(path, image->block, message, limits)) {
        return PushPathFailure(L, path, message);
    }
    return 1;
}

// image.decode(bytes [, name [, limits]]) -> image | nil, message
int Decode(lua_State* L) {
    size_t size = 0;
    const char* bytes = luaL_checklstring(L, 1, &size);
    const char* name = luaL_optstring(L, 2, "image data");
    const DecodeLimits limits = CheckLimits(L, 3);
    ImageObject* image = PushImage(L);
    char message[kMessageSize];
    if (!DecodeImage(reinterpret_cast<const uint8_t*>(bytes), size, image->block, message, limits)) {
        return PushPathFailure(L, name, message);
    }
    return 1;
}

// image.load_ahead(path [, limits]) -> pending; pending:get() -> image | nil, message
// The file is decoded on a thread while the script goes on; get() waits for it.
int LoadAhead(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const DecodeLimits limits = CheckLimits(L, 2);
    Pending* p = PushNew<Pending>(L, kPendingType);
    p->path = path;
    p->limits = limits;
    try {
        p->worker = std::thread([p] { p->ok = LoadImageFile(p->path.c_str(), p->block, p->message, p->limits); });
    } catch (...) {
        // No thread to be had: decode now instead.
        p->ok = LoadImageFile(p->path.c_str(), p->block, p->message, p->limits);
    }
    return 1;
}

int PendingGet(lua_State* L) {
    Pending* p = static_cast<Pending*>(luaL_checkudata(L, 1, kPendingType));
    luaL_argcheck(L, !p->taken, 1, "the picture was taken already");
    JoinPending(p);
    if (!p->ok) {
        p->taken = true;
        return PushPathFailure(L, p->path.c_str(), p->message);
    }
    ImageObject* image = PushImage(L);
    image->block = p->block;
    p->block = PixelBlock();
    p->taken = true;
    return 1;
}

int PendingCollect(lua_State* L) {
    Pending* p = static_cast<Pending*>(luaL_checkudata(L, 1, kPendingType));
    JoinPending(p);
    std::free(p->block.data);
    p->~Pending();
    return 0;
}

}  // namespace kv::host::image
