// Interrupts and temporary files: a writer works under a temporary name in
// the output's folder, and an unfinished one is removed on SIGINT, SIGTERM
// or SIGHUP and when the process exits. The handlers, and how they cooperate
// with the image module's, are those of common/interrupts.h; SIGXFSZ is
// ignored, so that a write over the size limit fails and is cleaned up.
#include <signal.h>

#include <string>

#include "common/file_modes.h"
#include "common/interrupts.h"
#include "video/video.h"

namespace kv::host::video {

volatile sig_atomic_t g_interrupted = 0;

namespace {

// The writers poll g_interrupted; it carries the first signal's number.
void NoteInterrupt(int number) {
    if (g_interrupted == 0) g_interrupted = number;
}

}  // namespace
}  // namespace kv::host::video

KV_HOST_INTERRUPT_HANDLER(kv::host::video::NoteInterrupt);

namespace kv::host::video {

void InstallHandlers() {
    CreationMask();
    InstallInterruptHandlers(kelvane_host_interrupt_here);
}

int AddPending(const std::string& path) { return AddPendingFile(path.c_str()); }

void DropPending(int slot) { DropPendingFile(slot); }

// video.interrupted() -> signal number or false. A script that asks is one
// that will end itself on a signal, so asking installs the handlers.
int Interrupted(lua_State* L) {
    InstallHandlers();
    if (g_interrupted) {
        lua_pushinteger(L, g_interrupted);
    } else {
        lua_pushboolean(L, 0);
    }
    return 1;
}

}  // namespace kv::host::video
