#include "base/cpu.h"

namespace kv {

namespace {
bool g_allowWide = true;
}

bool UseWideVectors() {
#if KV_X86 && (defined(__GNUC__) || defined(__clang__))
    // The feature bits come from a constructor in libgcc, and a DLL's
    // constructors need not have run first: fill them here.
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return g_allowWide && has;
#else
    return false;
#endif
}

void AllowWideVectors(bool allow) { g_allowWide = allow; }

}  // namespace kv
