// Pictures read from files or strings, and photos decoded on a thread of
// their own while the previous one is drawn.
#include <cstdlib>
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
    bool ok = false;
    bool taken = false;
    std::string path;
    char message[kMessageSize] = {0};
};

void JoinPending(Pending* p) {
    if (p->worker.joinable()) p->worker.join();
}

}  // namespace

// image.load(path) -> image | nil, message
int Load(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    ImageObject* image = PushImage(L);
    char message[kMessageSize];
    if (!LoadImageFile(path, image->block, message)) {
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
    if (!DecodeImage(reinterpret_cast<const uint8_t*>(bytes), size, image->block, message)) {
        return PushPathFailure(L, name, message);
    }
    return 1;
}

// image.load_ahead(path) -> pending; pending:get() -> image | nil, message
// The file is decoded on a thread while the script goes on; get() waits for it.
int LoadAhead(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    Pending* p = PushNew<Pending>(L, kPendingType);
    p->path = path;
    try {
        p->worker = std::thread([p] { p->ok = LoadImageFile(p->path.c_str(), p->block, p->message); });
    } catch (...) {
        // No thread to be had: decode now instead.
        p->ok = LoadImageFile(p->path.c_str(), p->block, p->message);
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
