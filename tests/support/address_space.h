// The address space a process holds, for tests of blocks that must be given back.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace kvtest {

// Bytes of address space the process holds now; -1 when it cannot be read.
inline long long AddressSpace() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long long pages = -1;
    if (std::fscanf(f, "%lld", &pages) != 1) pages = -1;
    std::fclose(f);
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

}  // namespace kvtest
