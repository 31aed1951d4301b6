// What the suites of the fused stages share: a fixed-seed generator, and the
// thread counts and vector forms every comparison is run under.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "base/cpu.h"

namespace runs {

// Small fixed-seed generator, so every run sees the same inputs.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
    uint32_t U32() { return static_cast<uint32_t>(Next()); }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    int32_t Between(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(Below(static_cast<uint32_t>(hi - lo + 1)));
    }
    template <typename T, size_t N>
    T Pick(const T (&values)[N]) {
        return values[Below(static_cast<uint32_t>(N))];
    }
};

inline std::string Hex(uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << std::setw(8) << std::setfill('0') << v;
    return os.str();
}

struct Config {
    int threads;
    bool wide;
};
inline constexpr Config kConfigs[] = {{1, true},  {2, true},  {3, true},  {8, true},
                                      {1, false}, {2, false}, {3, false}, {8, false}};

inline void Apply(const Config& c) {
    omp_set_num_threads(c.threads);
    kv::AllowWideVectors(c.wide);
}

inline std::string ConfigName(const Config& c) {
    std::ostringstream os;
    os << c.threads << " threads, " << (c.wide ? "wide" : "baseline") << " vectors";
    return os.str();
}

}  // namespace runs
