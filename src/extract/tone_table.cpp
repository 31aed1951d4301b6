#include <cmath>

#include "extract/extract.h"

namespace kv {

// On the calling thread: 1024 entries take about 20 µs there, while handing
// them to a team of sleeping threads costs more than that in wake-ups alone
// (over 100 µs on 15 threads under a passive wait policy), twice a call.
// Each entry depends on its index alone, so the bits are those of any split.
void BuildToneTable(int32_t* table, double e) {
    for (int i = 0; i < kToneEntries; ++i) {
        double x = i * (1.0 / 1024);  // exact: a power of two
        double v = std::pow(x, e) * kFullScaleD;
        // Negative or NaN exponents give values beyond the scale (or NaN):
        // hold them at "no line" instead of converting them.
        table[i] = v >= 0 && v <= kFullScaleD ? static_cast<int32_t>(v) : (v < 0 ? 0 : kFullScale);
    }
}

}  // namespace kv
