// Interrupts and temporary files: a writer works under a temporary name in
// the output's folder, and an unfinished one is removed when the process
// exits and on a second SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "video/video.h"

namespace kv::host::video {

volatile sig_atomic_t g_interrupted = 0;

namespace {

// Temporary outputs not yet renamed into place; removed at exit and on a
// second interrupt. Fixed storage, so the signal handler touches no heap.
constexpr int kMaxPending = 16;
char g_pending[kMaxPending][4096];
volatile sig_atomic_t g_pending_used[kMaxPending];

void RemovePending() {
    for (int i = 0; i < kMaxPending; ++i) {
        if (g_pending_used[i]) {
            unlink(g_pending[i]);
            g_pending_used[i] = 0;
        }
    }
}

void OnSignal(int signal_number) {
    if (g_interrupted) {
        // A second interrupt: the script is not getting back to us; leave nothing.
        RemovePending();
        _exit(128 + signal_number);
    }
    g_interrupted = signal_number;
}

}  // namespace

void InstallHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::atexit(RemovePending);
}

int AddPending(const std::string& path) {
    if (path.size() >= sizeof g_pending[0]) return -1;
    for (int i = 0; i < kMaxPending; ++i) {
        if (!g_pending_used[i]) {
            std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
            g_pending_used[i] = 1;
            return i;
        }
    }
    return -1;
}

void DropPending(int slot) {
    if (slot >= 0) g_pending_used[slot] = 0;
}

// video.interrupted() -> signal number or false
int Interrupted(lua_State* L) {
    if (g_interrupted) {
        lua_pushinteger(L, g_interrupted);
    } else {
        lua_pushboolean(L, 0);
    }
    return 1;
}

}  // namespace kv::host::video
