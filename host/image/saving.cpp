// Images written to files, in the format their name asks for, at once or
// on a thread of their own.
#include <cstring>
#include <string>
#include <thread>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image/codecs/codec.h"
#include "image/image_module.h"

namespace kv::host::image {
namespace {

// A whole number option from the table at `index`, or `fallback` when the
// field is nil; anything else is a script mistake.
int SaveOption(lua_State* L, int index, const char* name, lua_Integer low, lua_Integer high, int fallback) {
    lua_getfield(L, index, name);
    int value = fallback;
    if (!lua_isnil(L, -1)) {
        lua_Number number = lua_tonumber(L, -1);
        if (lua_type(L, -1) != LUA_TNUMBER || number != lua_Number(lua_Integer(number)) || lua_Integer(number) < low ||
            lua_Integer(number) > high) {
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
SaveOptions CheckSaveOptions(lua_State* L, int index) {
    SaveOptions options;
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

// A save on a thread of its own, so that a batch draws the next picture
// while this one is compressed. The image is busy (scripts cannot touch it)
// and kept alive by the save's environment until waited for.
struct Saving {
    std::thread worker;
    ImageObject* image = nullptr;
    std::string path;
    FileFormat format;
    SaveOptions options;
    bool ok = false, flattened = false, waited = false;
    char message[kMessageSize] = {0};
};

void RunSave(Saving* s) {
    s->ok = SaveImageFile(s->path.c_str(), s->format, s->image->block, s->options, s->flattened, s->message);
}

void FinishSaving(Saving* s) {
    if (s->worker.joinable()) s->worker.join();
    if (s->image) s->image->busy = false;
    s->image = nullptr;
}

}  // namespace

// img:save_png(path) -> true | nil, message
int SavePng(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    const char* path = luaL_checkstring(L, 2);
    InstallImageInterrupts();
    char message[kMessageSize];
    if (!SavePngFile(path, image->block, message)) {
        return PushPathFailure(L, path, message);
    }
    lua_pushboolean(L, 1);
    return 1;
}

// img:save(path [, options]) -> true, flattened | nil, message
// The format follows the extension of path: .png, .jpg/.jpeg, .webp,
// .tif/.tiff. options = { quality = 1..100, compression = 0..9,
// background = 0xRRGGBB }; flattened is true when the format has no alpha
// (JPEG) and transparent pixels were laid over the background.
int Save(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    const char* path = luaL_checkstring(L, 2);
    SaveOptions options = CheckSaveOptions(L, 3);
    InstallImageInterrupts();
    char message[kMessageSize];
    FileFormat format;
    bool flattened = false;
    if (!OutputFormatOf(path, format, message) ||
        !SaveImageFile(path, format, image->block, options, flattened, message)) {
        return PushPathFailure(L, path, message);
    }
    lua_pushboolean(L, 1);
    lua_pushboolean(L, flattened);
    return 2;
}

// image.start_save(img, path [, options]) -> saving | nil, message;
// saving:wait() -> what img:save would have returned.
int StartSave(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    const char* path = luaL_checkstring(L, 2);
    SaveOptions options = CheckSaveOptions(L, 3);
    char message[kMessageSize];
    FileFormat format;
    if (!OutputFormatOf(path, format, message)) return PushPathFailure(L, path, message);
    InstallImageInterrupts();
    Saving* s = PushHolding<Saving>(L, kSavingType, 1);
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
    FileFormat format;
    if (!OutputFormatOf(path, format, message)) return PushPathFailure(L, path, message);
    lua_pushstring(L, FormatName(format));
    return 1;
}

}  // namespace kv::host::image
