// Small helpers for command-line tools: files and folders, the terminal,
// the number of threads and a steady clock.
//
// What the tool needs to keep a person's files apart is loaded as
// require "kelvane_image.files" (Lua finds luaopen_kelvane_image_files in
// kelvane_image.so) and lands in the kelvane_image table:
//   image.file_id(path)       "device:inode" of the file a path leads to
//                             (symlinks followed), or nil when there is none
//   image.is_writable(path)   false for an existing file with no write bit, or
//                             one this user may not write; true otherwise
//   image.real_path(path)     the absolute path without symlinks, "." or
//                             "..", or nil, message
#include <limits.h>
#include <omp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/lua_helpers.h"
#include "image/image_module.h"

namespace kv::host::image {

// image.is_directory(path) -> boolean
int IsDirectory(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    struct stat info;
    lua_pushboolean(L, stat(path, &info) == 0 && S_ISDIR(info.st_mode));
    return 1;
}

// image.exists(path) -> boolean (any kind of file)
int Exists(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    struct stat info;
    lua_pushboolean(L, lstat(path, &info) == 0);
    return 1;
}

// image.make_directory(path) -> true | nil, message; an existing folder is fine.
int MakeDirectory(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    if (mkdir(path, 0777) != 0) {
        int error = errno;
        struct stat info;
        if (!(error == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode))) {
            return PushPathFailure(L, path, std::strerror(error));
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

// image.stderr_is_terminal() -> boolean, for progress lines
int StderrIsTerminal(lua_State* L) {
    lua_pushboolean(L, isatty(STDERR_FILENO));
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

namespace {

int FileId(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    struct stat info;
    if (stat(path, &info) != 0) {
        lua_pushnil(L);
        return 1;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%llu:%llu", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    lua_pushstring(L, text);
    return 1;
}

// Root may write any file, but a file whose owner took away every write bit
// is meant to stay as it is: the mode decides as well as access().
int IsWritable(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    struct stat info;
    if (stat(path, &info) != 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, (info.st_mode & 0222) != 0 && access(path, W_OK) == 0);
    return 1;
}

int RealPath(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        return PushPathFailure(L, path, std::strerror(errno));
    }
    lua_pushstring(L, resolved);
    std::free(resolved);
    return 1;
}

const luaL_Reg kFileFunctions[] = {
    {"file_id", FileId},
    {"is_writable", IsWritable},
    {"real_path", RealPath},
    {nullptr, nullptr},
};

}  // namespace
}  // namespace kv::host::image

extern "C" __attribute__((visibility("default"))) int luaopen_kelvane_image_files(lua_State* L) {
    luaL_register(L, "kelvane_image", kv::host::image::kFileFunctions);
    return 1;
}
