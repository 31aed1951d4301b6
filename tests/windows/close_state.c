/* Test-only host: runs a Lua script in a state of its own, closes the state
 * and goes on, as an application that opens and closes states does. Closing
 * the state frees the C modules the script loaded; Kelvane.dll must stay
 * loaded all the same (its OpenMP threads live on), and work again in the
 * next state.
 *   close_state.exe SCRIPT     exit status 0 when two rounds succeed */
#include <stdio.h>

#include <windows.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

static int run(const char* script) {
    lua_State* L = luaL_newstate();
    if (L == NULL) return 0;
    luaL_openlibs(L);
    int ok = luaL_dofile(L, script) == 0;
    if (!ok) fprintf(stderr, "%s\n", lua_tostring(L, -1));
    lua_close(L);
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: close_state SCRIPT\n");
        return 2;
    }
    for (int round = 1; round <= 2; ++round) {
        if (!run(argv[1])) return 1;
        if (GetModuleHandleW(L"Kelvane.dll") == NULL) {
            fprintf(stderr, "Kelvane.dll was unloaded when state %d closed\n", round);
            return 1;
        }
    }
    return 0;
}
