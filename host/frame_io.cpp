// Frame streams for scripts that draw video or many photos: raw pixels
// straight between a file descriptor and an image, copies between images of
// one size (a frame never passes through a Lua string), and photos decoded
// on a thread of their own while the previous one is drawn.
#include <omp.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "image_object.h"

namespace kelvane_host {
namespace {

size_t ImageBytes(const ImageObject* image) {
  return size_t(image->block.width) * size_t(image->block.height) * 4;
}

int CheckDescriptor(lua_State* L, int index) {
  const lua_Integer fd = luaL_checkinteger(L, index);
  luaL_argcheck(L, fd >= 0 && fd <= 0x7fffffff, index, "not a file descriptor");
  return int(fd);
}

// img:read_fd(fd) -> true | false at the end of the stream | nil, message
// Fills the whole image; a stream that ends inside a frame is an error that
// says how much of the frame came.
int ReadDescriptor(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  const int fd = CheckDescriptor(L, 2);
  const size_t wanted = ImageBytes(image);
  size_t got = 0;
  while (got < wanted) {
    const ssize_t n = read(fd, image->block.data + got, wanted - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lua_pushnil(L);
      lua_pushstring(L, std::strerror(errno));
      return 2;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  if (got == wanted || got == 0) {
    lua_pushboolean(L, got == wanted && wanted > 0);
    return 1;
  }
  lua_pushnil(L);
  lua_pushfstring(L, "cut short (%f of %f bytes)", double(got), double(wanted));
  return 2;
}

// img:write_fd(fd) -> true | nil, message
int WriteDescriptor(lua_State* L) {
  ImageObject* image = CheckLiveImage(L, 1);
  const int fd = CheckDescriptor(L, 2);
  const size_t total = ImageBytes(image);
  size_t done = 0;
  while (done < total) {
    const ssize_t n = write(fd, image->block.data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lua_pushnil(L);
      lua_pushstring(L, std::strerror(errno));
      return 2;
    }
    done += size_t(n);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// img:copy_from(other): the other image's pixels into this one, same size.
int CopyFrom(lua_State* L) {
  ImageObject* target = CheckLiveImage(L, 1);
  ImageObject* source = CheckLiveImage(L, 2);
  luaL_argcheck(L,
                source->block.width == target->block.width &&
                    source->block.height == target->block.height,
                2, "images differ in size");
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

// image.threads([count]) -> the number of threads parallel work uses now,
// after setting it to `count` when given. The drawing module shares the
// process's OpenMP runtime, so this sets its threads too; a script that runs
// other heavy threads beside the drawing (video encoding) leaves cores free
// with it, since a parallel loop waits for its slowest thread.
int Threads(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) {
    const lua_Integer count = luaL_checkinteger(L, 1);
    luaL_argcheck(L, count >= 1 && count <= 4096, 1, "thread count must be 1 to 4096");
    omp_set_num_threads(int(count));
  }
  lua_pushinteger(L, omp_get_max_threads());
  return 1;
}

// image.clock() -> seconds on a steady clock, for frame rates and timings
int Clock(lua_State* L) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  lua_pushnumber(L, double(now.tv_sec) + double(now.tv_nsec) * 1e-9);
  return 1;
}

const char* const kPendingType = "kelvane_image.Pending";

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

// image.load_ahead(path) -> pending; pending:get() -> image | nil, message
// The file is decoded on a thread while the script goes on; get() waits for it.
int LoadAhead(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  Pending* p = static_cast<Pending*>(lua_newuserdata(L, sizeof(Pending)));
  new (p) Pending();
  luaL_getmetatable(L, kPendingType);
  lua_setmetatable(L, -2);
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
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %s", p->path.c_str(), p->message);
    return 2;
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

const luaL_Reg kFrameMethods[] = {
    {"read_fd", ReadDescriptor},
    {"write_fd", WriteDescriptor},
    {"copy_from", CopyFrom},
    {nullptr, nullptr},
};

}  // namespace

void RegisterFrameMethods(lua_State* L) {
  lua_pushcfunction(L, Clock);
  lua_setfield(L, -2, "clock");
  lua_pushcfunction(L, Threads);
  lua_setfield(L, -2, "threads");
  lua_pushcfunction(L, LoadAhead);
  lua_setfield(L, -2, "load_ahead");
  luaL_newmetatable(L, kPendingType);
  lua_newtable(L);
  lua_pushcfunction(L, PendingGet);
  lua_setfield(L, -2, "get");
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, PendingCollect);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  luaL_getmetatable(L, kImageType);
  lua_getfield(L, -1, "__index");
  luaL_register(L, nullptr, kFrameMethods);
  lua_pop(L, 2);
}

}  // namespace kelvane_host
