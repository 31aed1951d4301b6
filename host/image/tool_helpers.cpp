// Small helpers for command-line tools: files and folders, the terminal,
// the number of threads and a steady clock.
#include <omp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace kv::host::image
