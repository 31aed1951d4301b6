// Signals that end a run (SIGINT, SIGTERM, SIGHUP), and the unfinished
// temporary files to remove when one comes. Each host module is a shared
// object of its own with its own copy of this state; their handlers
// cooperate by chaining:
//
// - a module installs its handler once, keeping the action it replaces;
// - its handler removes its own unfinished files, records the signal, and
//   then calls the handler it replaced when that is another host module's
//   (recognised by the exported name kelvane_host_interrupt, through
//   dladdr), so every module loaded cleans up whichever was installed last;
// - the last of the chain, the module that installed first, ends the process
//   on a second signal with 128 + its number: the script is not getting back
//   to us. A handler of anything else (such as the interpreter's own for
//   SIGINT) is replaced, not called.
//
// The first signal only removes files and is recorded: the script asks for
// it (image.interrupted(), video.interrupted()) and ends itself. SIGXFSZ is
// ignored, so that a write over the file size limit fails with EFBIG and its
// file is removed like any failed write, instead of the process dying with
// it on disk.
//
// Each module defines its handler with KV_HOST_INTERRUPT_HANDLER in one of
// its files. The handler touches no heap and takes no lock: fixed slots of
// paths, claimed with atomics.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kv::host {

using InterruptHandler = void (*)(int, siginfo_t*, void*);

// The name under which every host module exports its handler.
inline constexpr const char* kInterruptHandlerName = "kelvane_host_interrupt";

inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr int kInterruptSignalCount = 3;

// Files being written under a temporary name, at most this many at once.
inline constexpr int kMaxPendingFiles = 256;
inline constexpr size_t kMaxPendingPath = 4096;

struct InterruptState {
    // A slot is free (0), being filled (1), listed (2), being removed by the
    // handler (3) or removed (4), until its writer drops it.
    std::atomic<int> slot[kMaxPendingFiles];
    char path[kMaxPendingFiles][kMaxPendingPath];
    volatile sig_atomic_t number;  // the first signal received, 0 until one comes
    volatile sig_atomic_t count;
    std::atomic<bool> installed;
    struct sigaction previous[kInterruptSignalCount];
    bool chained[kInterruptSignalCount];
};

// Zero-initialised before any code runs; one per module.
inline InterruptState g_interrupts;

// Removes every listed file; safe in a signal handler and at exit.
inline void RemovePendingFiles() {
    for (int i = 0; i < kMaxPendingFiles; ++i) {
        int listed = 2;
        if (g_interrupts.slot[i].compare_exchange_strong(listed, 3)) {
            unlink(g_interrupts.path[i]);
            g_interrupts.slot[i].store(4);
        }
    }
}

// Lists `path` for removal: a slot, or -1 when the path is too long or every
// slot is taken.
inline int AddPendingFile(const char* path) {
    const size_t length = std::strlen(path);
    if (length >= kMaxPendingPath) return -1;
    for (int i = 0; i < kMaxPendingFiles; ++i) {
        int free_slot = 0;
        if (g_interrupts.slot[i].compare_exchange_strong(free_slot, 1)) {
            std::memcpy(g_interrupts.path[i], path, length + 1);
            g_interrupts.slot[i].store(2);
            return i;
        }
    }
    return -1;
}

// Takes a slot off the list once its file was renamed or removed. A handler
// removing it on another thread is waited for, so the slot's path is never
// rewritten under it.
inline void DropPendingFile(int slot) {
    if (slot < 0) return;
    for (;;) {
        int state = g_interrupts.slot[slot].load();
        if (state == 3) continue;
        if (g_interrupts.slot[slot].compare_exchange_weak(state, 0)) return;
    }
}

// The number of the first SIGINT, SIGTERM or SIGHUP received, 0 until then.
inline int InterruptNumber() { return g_interrupts.number; }

// The body of every module's handler.
inline void OnInterrupt(int number, siginfo_t* info, void* context) {
    RemovePendingFiles();
    if (g_interrupts.number == 0) g_interrupts.number = number;
    g_interrupts.count = g_interrupts.count + 1;
    for (int s = 0; s < kInterruptSignalCount; ++s) {
        if (kInterruptSignals[s] != number) continue;
        if (g_interrupts.chained[s]) {
            g_interrupts.previous[s].sa_sigaction(number, info, context);
            return;
        }
    }
    if (g_interrupts.count >= 2) _exit(128 + number);
}

// True when `action` runs another host module's handler.
inline bool IsHostHandler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) == 0 || action.sa_sigaction == nullptr) return false;
    void* address = reinterpret_cast<void*>(action.sa_sigaction);
    Dl_info info;
    return dladdr(address, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == address &&
           std::strcmp(info.dli_sname, kInterruptHandlerName) == 0;
}

// Installs `handler` (the module's KV_HOST_INTERRUPT_HANDLER) for the three
// signals, ignores SIGXFSZ, and removes unfinished files at exit. Once per
// module; later calls do nothing.
inline void InstallInterruptHandlers(InterruptHandler handler) {
    if (g_interrupts.installed.exchange(true)) return;
    for (int s = 0; s < kInterruptSignalCount; ++s) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        for (int other : kInterruptSignals) sigaddset(&action.sa_mask, other);
        struct sigaction old;
        std::memset(&old, 0, sizeof old);
        sigaction(kInterruptSignals[s], nullptr, &old);
        g_interrupts.previous[s] = old;
        g_interrupts.chained[s] = IsHostHandler(old) && old.sa_sigaction != handler;
        sigaction(kInterruptSignals[s], &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
    std::atexit(RemovePendingFiles);
}

}  // namespace kv::host

// Defines the module's handler: hidden, so that installing it takes this
// module's own address, and exported under kInterruptHandlerName, so that
// the next module recognises it. `extra` runs first, given the signal number.
#define KV_HOST_INTERRUPT_HANDLER(extra)                                                                           \
    extern "C" __attribute__((visibility("hidden"))) void kelvane_host_interrupt_here(int number, siginfo_t* info, \
                                                                                      void* context) {             \
        extra(number);                                                                                             \
        kv::host::OnInterrupt(number, info, context);                                                              \
    }                                                                                                              \
    extern "C" __attribute__((visibility("default"), alias("kelvane_host_interrupt_here"))) void                   \
    kelvane_host_interrupt(int, siginfo_t*, void*)
