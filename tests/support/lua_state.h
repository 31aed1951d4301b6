// A real Lua 5.1 state with the module loaded through `require`, for tests
// that drive the three functions the way a script does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
int luaopen_Kelvane(lua_State* L);
}

namespace kvtest {

class LuaState {
  public:
    // With `preload`, `require "Kelvane"` runs the entry point linked into the
    // test; without it the state is bare and a test sets package.cpath itself.
    explicit LuaState(bool preload = true) : L(luaL_newstate()) {
        luaL_openlibs(L);
        if (preload) {
            lua_getglobal(L, "package");
            lua_getfield(L, -1, "preload");
            lua_pushcfunction(L, luaopen_Kelvane);
            lua_setfield(L, -2, "Kelvane");
            lua_settop(L, 0);
            Run("K = require 'Kelvane'");
        }
    }
    ~LuaState() {
        if (L != nullptr) lua_close(L);
    }
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    void Close() {
        lua_close(L);
        L = nullptr;
    }

    // Runs a chunk and leaves what it returned on the stack. Returns how many
    // values that is, or -1 (with the message in `error`) when it raised.
    int Run(const std::string& chunk) {
        lua_settop(L, 0);
        error.clear();
        if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
            lua_settop(L, 0);
            return -1;
        }
        return lua_gettop(L);
    }

    // Number of results of a call written as a Lua expression, e.g.
    // "K.SetPublicImage(img, 2, 2)".
    int Results(const std::string& call) { return Run("return " + call); }

    void SetLight(const char* name, void* p) {
        lua_pushlightuserdata(L, p);
        lua_setglobal(L, name);
    }

    // A full userdata of `bytes` bytes, zeroed, kept alive as a global.
    uint8_t* NewFull(const char* name, size_t bytes) {
        void* p = lua_newuserdata(L, bytes);
        std::memset(p, 0, bytes);
        lua_setglobal(L, name);
        return static_cast<uint8_t*>(p);
    }

    lua_State* L;
    std::string error;
};

// The arguments of a LineExt call after its first three, as Lua source, with
// the defaults below; `overrides` replaces arguments by their position
// (4 to 17).
struct DrawArgs {
    std::string args[18] = {
        "",           "", "", "",
        "3",           // 4 lineLength
        "255",         // 5 levelHigh
        "0",           // 6 levelLow
        "0",           // 7 directionThreshold
        "100",         // 8 strengthGamma
        "0",           // 9 lineCut
        "true",        // 10 solidColor
        "0",           // 11 imageColorMix
        "0",           // 12 backgroundTransparency
        "0x00ABCDEF",  // 13 lineColor
        "0x123456",    // 14 backgroundColor
        "1",           // 15 mergeMode
        "100",         // 16 outputGamma
        "255",         // 17 directionMask
    };

    DrawArgs& Set(int position, const std::string& value) {
        args[position] = value;
        return *this;
    }

    std::string Call(const std::string& pixels, const std::string& width, const std::string& height) const {
        std::string s = "K.LineExt(" + pixels + ", " + width + ", " + height;
        for (int i = 4; i <= 17; ++i) s += ", " + args[i];
        return s + ")";
    }
    std::string Call(const std::string& pixels, int width, int height) const {
        return Call(pixels, std::to_string(width), std::to_string(height));
    }
};

// With the default arguments, a drawing whose image equals the reference has
// no line anywhere, so the solid mode writes the line colour, all 32 bits of
// it, to every pixel whose reference alpha is not 0.
constexpr uint32_t kDefaultLineColor = 0x00ABCDEF;

// An image with short vertical and horizontal strokes on white, and a given
// image of plain white: a fixture on which the line length, the direction
// mask and the map all change the drawing.
inline std::vector<uint32_t> StrokeReference(int width, int height) {
    std::vector<uint32_t> px(static_cast<size_t>(width) * height, 0xFFFFFFFFu);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool vertical = x % 8 == 3 && (y / 6) % 2 == 0;
            bool horizontal = y % 8 == 5 && (x / 6) % 2 == 1;
            if (vertical || horizontal) px[static_cast<size_t>(y) * width + x] = 0xFF000000u;
        }
    }
    return px;
}

// A map that keeps the full radius on the right half and none on the left.
inline std::vector<uint32_t> HalfBlackMap(int width, int height) {
    std::vector<uint32_t> px(static_cast<size_t>(width) * height, 0xFFFFFFFFu);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x) px[static_cast<size_t>(y) * width + x] = 0xFF000000u;
    return px;
}

}  // namespace kvtest
