// Frame streams for scripts that draw video or many photos: raw pixels
// straight between a file descriptor and an image, at once or on a thread of
// their own, and copies between images of one size (a frame never passes
// through a Lua string).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image/image_module.h"

namespace kv::host::image {
namespace {

int CheckDescriptor(lua_State* L, int index) {
    const lua_Integer fd = luaL_checkinteger(L, index);
    luaL_argcheck(L, fd >= 0 && fd <= 0x7fffffff, index, "not a file descriptor");
    return int(fd);
}

// Moves a whole image through a descriptor. `done` is how many bytes moved;
// the result is 0, or the errno of a failed read or write.
int Transfer(int fd, uint8_t* data, size_t total, bool reading, size_t& done) {
    done = 0;
    while (done < total) {
        const ssize_t n = reading ? read(fd, data + done, total - done) : write(fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;  // the end of the stream (reads only)
        done += size_t(n);
    }
    return 0;
}

// Results as a script sees them: a read gives true, false at the end of the
// stream, or nil and a message (a stream that ends inside a frame says how
// much of the frame came); a write gives true or nil and a message.
int PushTransfer(lua_State* L, bool reading, int error, size_t done, size_t total) {
    if (error != 0) return PushFailure(L, std::strerror(error));
    if (!reading || done == total || done == 0) {
        lua_pushboolean(L, !reading || (done == total && total > 0));
        return 1;
    }
    lua_pushnil(L);
    lua_pushfstring(L, "cut short (%f of %f bytes)", double(done), double(total));
    return 2;
}

// A read or write of one image on a thread of its own, so a stream of frames
// moves while the previous frame is drawn. The image is marked busy (scripts
// cannot touch it) and kept alive by the transfer's environment until waited for.
struct PendingTransfer {
    std::thread worker;
    ImageObject* image = nullptr;
    bool reading = false;
    bool waited = false;
    int error = 0;
    size_t done = 0;
    size_t total = 0;
};

void FinishTransfer(PendingTransfer* t) {
    if (t->worker.joinable()) t->worker.join();
    if (t->image) t->image->busy = false;
    t->image = nullptr;
}

// image.start_read(img, fd) / image.start_write(img, fd) -> transfer;
// transfer:wait() -> what img:read_fd / img:write_fd would have returned.
int StartTransfer(lua_State* L, bool reading) {
    ImageObject* image = CheckLiveImage(L, 1);
    const int fd = CheckDescriptor(L, 2);
    PendingTransfer* t = PushHolding<PendingTransfer>(L, kTransferType, 1);
    t->image = image;
    t->reading = reading;
    t->total = ImageBytes(image);
    image->busy = true;
    try {
        t->worker =
            std::thread([t, fd] { t->error = Transfer(fd, t->image->block.data, t->total, t->reading, t->done); });
    } catch (...) {
        t->error = Transfer(fd, image->block.data, t->total, reading, t->done);
    }
    return 1;
}

}  // namespace

// img:read_fd(fd) -> true | false at the end of the stream | nil, message
int ReadDescriptor(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    const int fd = CheckDescriptor(L, 2);
    size_t done = 0;
    const int error = Transfer(fd, image->block.data, ImageBytes(image), true, done);
    return PushTransfer(L, true, error, done, ImageBytes(image));
}

// img:write_fd(fd) -> true | nil, message
int WriteDescriptor(lua_State* L) {
    ImageObject* image = CheckLiveImage(L, 1);
    const int fd = CheckDescriptor(L, 2);
    size_t done = 0;
    const int error = Transfer(fd, image->block.data, ImageBytes(image), false, done);
    return PushTransfer(L, false, error, done, ImageBytes(image));
}

int StartRead(lua_State* L) { return StartTransfer(L, true); }
int StartWrite(lua_State* L) { return StartTransfer(L, false); }

int WaitTransfer(lua_State* L) {
    PendingTransfer* t = static_cast<PendingTransfer*>(luaL_checkudata(L, 1, kTransferType));
    luaL_argcheck(L, !t->waited, 1, "this transfer was waited for already");
    FinishTransfer(t);
    t->waited = true;
    return PushTransfer(L, t->reading, t->error, t->done, t->total);
}

int CollectTransfer(lua_State* L) {
    PendingTransfer* t = static_cast<PendingTransfer*>(luaL_checkudata(L, 1, kTransferType));
    FinishTransfer(t);
    t->~PendingTransfer();
    return 0;
}

// img:copy_from(other): the other image's pixels into this one, same size.
int CopyFrom(lua_State* L) {
    ImageObject* target = CheckLiveImage(L, 1);
    ImageObject* source = CheckLiveImage(L, 2);
    luaL_argcheck(L, source->block.width == target->block.width && source->block.height == target->block.height, 2,
                  "images differ in size");
    const size_t total = ImageBytes(source);
    constexpr size_t kSlice = size_t(1) << 16;
    const long slices = long((total + kSlice - 1) / kSlice);
    uint8_t* to = target->block.data;
    const uint8_t* from = source->block.data;
    if (to != from) {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < slices; ++i) {
            const size_t begin = size_t(i) * kSlice;
            const size_t size = total - begin < kSlice ? total - begin : kSlice;
            std::memcpy(to + begin, from + begin, size);
        }
    }
    lua_settop(L, 1);
    return 1;
}

}  // namespace kv::host::image
