#include "base/cpu.h"

namespace kv {

namespace {
bool g_allowWide = true;
}

bool UseWideVectors() {
#if KV_X86 && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2");
    return g_allowWide && has;
#else
    return false;
#endif
}

void AllowWideVectors(bool allow) { g_allowWide = allow; }

}  // namespace kv
