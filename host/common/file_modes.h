// The permission bits of the files the host modules write. A new file gets
// what open() would have given it, 0666 without the process's creation mask;
// a file that replaces an existing one keeps that file's bits, so a private
// or read-only output stays so.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace kv::host {

// The creation mask as the kernel reports it, which reads it without
// changing it. Where /proc does not say, umask() is the only way to learn it,
// and it changes the mask for a moment for every thread: so this runs once,
// when a module is loaded (CreationMask below), before it starts any.
inline mode_t ReadCreationMask() {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::strncmp(line, "Umask:", 6) == 0 && std::sscanf(line + 6, "%o", &value) == 1;
        }
        std::fclose(status);
        if (found) return mode_t(value & 0777);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The mask read on the first call; every module calls this when it is
// loaded. Nothing here ever changes the process's mask afterwards.
inline mode_t CreationMask() {
    static const mode_t mask = ReadCreationMask();
    return mask;
}

// The mode to give a temporary file that will be renamed to `path`.
inline mode_t OutputMode(const char* path) {
    struct stat existing;
    if (stat(path, &existing) == 0 && S_ISREG(existing.st_mode)) return existing.st_mode & 0777;
    return 0666 & ~CreationMask();
}

}  // namespace kv::host
