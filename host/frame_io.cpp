// Frame streams for scripts that draw video or many photos: raw pixels
// straight between a file descriptor and an image, copies between images of
// one size (a frame never passes through a Lua string), and photos decoded
// on a thread of their own while the previous one is drawn.
#include <omp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "common/image_object.h"
#include "common/lua_helpers.h"
#include "image_codec.h"

namespace kv::host {
namespace {

size_t ImageBytes(const ImageObject* image) {
  return size_t(image->block.width) * size_t(image->block.height) * 4;
}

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
  if (error != 0) {
    lua_pushnil(L);
    lua_pushstring(L, std::strerror(error));
    return 2;
  }
  if (!reading || done == total || done == 0) {
    lua_pushboolean(L, !reading || (done == total && total > 0));
    return 1;
  }
  lua_pushnil(L);
  lua_pushfstring(L, "cut short (%f of %f bytes)", double(done), double(total));
  return 2;
}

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

const char* const kTransferType = "kelvane_image.Transfer";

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
    t->worker = std::thread([t, fd] {
      t->error = Transfer(fd, t->image->block.data, t->total, t->reading, t->done);
    });
  } catch (...) {
    t->error = Transfer(fd, image->block.data, t->total, reading, t->done);
  }
  return 1;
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
  lua_pushnil(L);
  lua_pushstring(L, "out of memory");
  return 2;
}

// The PNG saver's bytes for `block`. The saver works on files, so the picture
// goes through a file in a folder of its own that only this user can enter,
// removed again before returning.
bool EncodeThroughFile(const PixelBlock& block, std::string& bytes, char* message) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                       "/kelvane-png-XXXXXX";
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
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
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

const luaL_Reg kTransferMethods[] = {{"wait", WaitTransfer}, {nullptr, nullptr}};
const luaL_Reg kPendingMethods[] = {{"get", PendingGet}, {nullptr, nullptr}};

const luaL_Reg kFrameMethods[] = {
    {"read_fd", ReadDescriptor},
    {"write_fd", WriteDescriptor},
    {"copy_from", CopyFrom},
    {"rgba_bytes", RgbaBytes},
    {"encode_png", EncodePng},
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
  lua_pushcfunction(L, StartRead);
  lua_setfield(L, -2, "start_read");
  lua_pushcfunction(L, StartWrite);
  lua_setfield(L, -2, "start_write");
  RegisterType(L, kTransferType, kTransferMethods, CollectTransfer);
  RegisterType(L, kPendingType, kPendingMethods, PendingCollect);
  luaL_getmetatable(L, kImageType);
  lua_getfield(L, -1, "__index");
  luaL_register(L, nullptr, kFrameMethods);
  lua_pop(L, 2);
}

}  // namespace kv::host
