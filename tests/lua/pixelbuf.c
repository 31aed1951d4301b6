/* Test-only Lua module: pixel memory for scripts, as a host would hand it out.
 *   buf = pixelbuf.new(n)          full userdata of n 32-bit pixels, zeroed
 *   pixelbuf.ptr(buf [, offset])   light userdata at byte offset (default 0)
 *   pixelbuf.get(buf, i)           pixel i as a number 0..2^32-1
 *   pixelbuf.set(buf, i, v)        store pixel i
 *   pixelbuf.fill(buf, v)          store v in every pixel
 *   pixelbuf.size(buf)             block size in bytes
 *   pixelbuf.copy(dst, src)        store src's pixels in dst (as many as both hold)
 *   pixelbuf.hash(buf)             FNV-1a of every byte, a number 0..2^32-1
 */
#include <stdint.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>

static uint8_t* check(lua_State* L, size_t* bytes) {
    uint8_t* p = (uint8_t*)luaL_checkudata(L, 1, "pixelbuf");
    *bytes = lua_objlen(L, 1);
    return p;
}

static int buf_new(lua_State* L) {
    lua_Number n = luaL_checknumber(L, 1);
    size_t bytes = (size_t)n * 4u;
    void* p = lua_newuserdata(L, bytes);
    memset(p, 0, bytes);
    luaL_getmetatable(L, "pixelbuf");
    lua_setmetatable(L, -2);
    return 1;
}

static int buf_ptr(lua_State* L) {
    size_t bytes;
    uint8_t* p = check(L, &bytes);
    size_t offset = (size_t)luaL_optnumber(L, 2, 0);
    luaL_argcheck(L, offset <= bytes, 2, "offset beyond block");
    lua_pushlightuserdata(L, p + offset);
    return 1;
}

static size_t index_of(lua_State* L, size_t bytes) {
    lua_Number i = luaL_checknumber(L, 2);
    luaL_argcheck(L, i >= 0 && (size_t)i * 4u + 4u <= bytes, 2, "pixel index out of range");
    return (size_t)i * 4u;
}

static int buf_get(lua_State* L) {
    size_t bytes;
    uint8_t* p = check(L, &bytes);
    uint32_t v;
    memcpy(&v, p + index_of(L, bytes), 4);
    lua_pushnumber(L, (lua_Number)v);
    return 1;
}

static int buf_set(lua_State* L) {
    size_t bytes;
    uint8_t* p = check(L, &bytes);
    size_t at = index_of(L, bytes);
    uint32_t v = (uint32_t)(int64_t)luaL_checknumber(L, 3);
    memcpy(p + at, &v, 4);
    return 0;
}

static int buf_fill(lua_State* L) {
    size_t bytes;
    uint8_t* p = check(L, &bytes);
    uint32_t v = (uint32_t)(int64_t)luaL_checknumber(L, 2);
    for (size_t i = 0; i + 4 <= bytes; i += 4) memcpy(p + i, &v, 4);
    return 0;
}

static int buf_size(lua_State* L) {
    size_t bytes;
    check(L, &bytes);
    lua_pushnumber(L, (lua_Number)bytes);
    return 1;
}

static int buf_copy(lua_State* L) {
    size_t to_bytes, from_bytes;
    uint8_t* to = check(L, &to_bytes);
    const uint8_t* from = (const uint8_t*)luaL_checkudata(L, 2, "pixelbuf");
    from_bytes = lua_objlen(L, 2);
    memcpy(to, from, to_bytes < from_bytes ? to_bytes : from_bytes);
    return 0;
}

static int buf_hash(lua_State* L) {
    size_t bytes;
    const uint8_t* p = check(L, &bytes);
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 16777619u;
    lua_pushnumber(L, (lua_Number)h);
    return 1;
}

static const luaL_Reg functions[] = {
    {"new", buf_new},   {"ptr", buf_ptr},   {"get", buf_get},   {"set", buf_set}, {"fill", buf_fill},
    {"size", buf_size}, {"copy", buf_copy}, {"hash", buf_hash}, {NULL, NULL},
};

int luaopen_pixelbuf(lua_State* L) {
    luaL_newmetatable(L, "pixelbuf");
    lua_pop(L, 1);
    luaL_register(L, "pixelbuf", functions);
    return 1;
}
