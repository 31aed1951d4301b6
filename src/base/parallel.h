// The one shape every parallel loop in Kelvane takes: OpenMP, static schedule.
// A build without OpenMP still compiles and runs the loops serially.
#pragma once

#if defined(_OPENMP)
#define KV_PARALLEL_FOR _Pragma("omp parallel for schedule(static)")
#else
#define KV_PARALLEL_FOR
#endif

// The same, with iterations dealt out one at a time in turn: for loops whose
// iterations differ in cost along the range (bands of chains of varying length).
#if defined(_OPENMP)
#define KV_PARALLEL_FOR_INTERLEAVED _Pragma("omp parallel for schedule(static, 1)")
#else
#define KV_PARALLEL_FOR_INTERLEAVED
#endif

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace kv {

// Threads a parallel loop will use: for sharing work out, never for results.
inline int MaxThreads() {
#if defined(_OPENMP)
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// Which thread of the team runs the calling iteration (0 without OpenMP): for
// choosing a thread's own work space, never for results.
inline int ThreadIndex() {
#if defined(_OPENMP)
    return omp_get_thread_num();
#else
    return 0;
#endif
}

}  // namespace kv
