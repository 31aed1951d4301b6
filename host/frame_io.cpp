// Frame streams for scripts that draw video: raw pixels straight between a
// file descriptor and an image, and copies between images of one size, so a
// frame never passes through a Lua string.
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

const luaL_Reg kFrameMethods[] = {
    {"read_fd", ReadDescriptor},
    {"write_fd", WriteDescriptor},
    {"copy_from", CopyFrom},
    {nullptr, nullptr},
};

}  // namespace

void RegisterFrameMethods(lua_State* L) {
  luaL_getmetatable(L, kImageType);
  lua_getfield(L, -1, "__index");
  luaL_register(L, nullptr, kFrameMethods);
  lua_pop(L, 2);
}

}  // namespace kelvane_host
