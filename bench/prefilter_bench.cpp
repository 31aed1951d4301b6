// Time of the host's prefilter (host/image/prefilter.cpp): the blur and the
// maximum filter by radius, the tool's defaults together (maximum 1, then
// blur 4), and for comparison the direct convolutions they replaced, kept
// below as they were.
//
// Arguments are height (1080 is 1920x1080, 2160 is 3840x2160), radius, and
// for the defaults the thread count (0: all). Figures are wall-clock.
//
//   prefilter_bench --benchmark_min_time=0.2 [--benchmark_filter=/1080/]
//
// On a busy machine add --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true and read the medians.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "image/prefilter.h"

namespace previous {

using kv::host::kMessageSize;
using kv::host::PixelBlock;

// Weights are fixed point with 14 fraction bits, so 1.0 is 16384. The shifts in both blur passes
// are derived from this constant and have to change with it.
constexpr int kWeightBits = 14;
// Bounds the stack arrays for the weights. Both filters cut a larger radius down to this before
// using it.
constexpr int kMaxRadius = 1000;

inline int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

// Fills weights[0..radius] with one half of a symmetric Gaussian; callers index it by the distance
// from the centre. The radius must be from 1 to kMaxRadius: 0 would make sigma zero and the
// exponent 0/0.
void BuildKernel(int radius, int32_t* weights) {
    const double sigma = radius / 3.0;
    double raw[kMaxRadius + 1];
    double total = 0.0;
    for (int i = 0; i <= radius; ++i) {
        raw[i] = std::exp(-double(i) * double(i) / (2.0 * sigma * sigma));
        // Every weight but the centre is used on both sides, so it counts twice in the total.
        total += (i == 0 ? 1.0 : 2.0) * raw[i];
    }
    int32_t sides = 0;
    for (int i = 1; i <= radius; ++i) {
        weights[i] = int32_t(std::lround(raw[i] / total * double(1 << kWeightBits)));
        sides += 2 * weights[i];
    }
    // The centre takes whatever rounding left over, so the full kernel sums to exactly 16384 and a
    // flat area keeps its value. For radius 1 the side weight rounds to 178, and the centre
    // becomes 16384 - 356 = 16028.
    weights[0] = (1 << kWeightBits) - sides;
}

// Blurs in place with a horizontal pass into a temporary buffer and a vertical pass back, costing
// 2 * radius + 1 reads per value in each pass. An empty image or a radius of 0 or less succeeds
// without change. On failure the image is untouched and message holds the reason.
bool GaussianBlur(PixelBlock& image, int radius, char* message) {
    if (radius <= 0 || image.data == nullptr || image.width <= 0 || image.height <= 0) return true;
    if (radius > kMaxRadius) radius = kMaxRadius;
    const int width = image.width;
    const int height = image.height;
    const size_t rowValues = size_t(width) * 4;
    // The 16-bit values keep 8 fraction bits between the passes, so rounding to whole levels
    // happens only once, at the end.
    uint16_t* rows = static_cast<uint16_t*>(std::malloc(rowValues * size_t(height) * sizeof(uint16_t)));
    if (rows == nullptr) {
        std::snprintf(message, kMessageSize, "out of memory");
        return false;
    }
    int32_t weights[kMaxRadius + 1];
    BuildKernel(radius, weights);
    uint8_t* pixels = image.data;

#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        const uint8_t* source = pixels + rowValues * size_t(y);
        uint16_t* target = rows + rowValues * size_t(y);
        for (int x = 0; x < width; ++x) {
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int k = -radius; k <= radius; ++k) {
                // Positions outside the row repeat the edge pixel: at x = 0 with radius 2, k = -2,
                // -1 and 0 all read pixel 0.
                const uint8_t* p = source + 4 * size_t(Clamp(x + k, 0, width - 1));
                const uint32_t w = uint32_t(weights[k < 0 ? -k : k]);
                for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
            }
            for (int c = 0; c < 4; ++c) {
                // Drops 6 of the 14 fraction bits, adding half a step (32) first to round. A flat
                // 255 sums to 4177920 and is stored as 65280, which is 255 * 256.
                target[4 * size_t(x) + c] = uint16_t((sum[c] + (1u << (kWeightBits - 9))) >> (kWeightBits - 8));
            }
        }
    }

#pragma omp parallel for schedule(static)
    // Starts only after the loop above has finished on all threads, because each output row reads
    // buffer rows that other threads may have written. From here pixels is only written, so the
    // rows are independent.
    for (int y = 0; y < height; ++y) {
        uint8_t* target = pixels + rowValues * size_t(y);
        for (size_t i = 0; i < rowValues; ++i) {
            uint32_t sum = 0;
            for (int k = -radius; k <= radius; ++k) {
                const uint16_t* row = rows + rowValues * size_t(Clamp(y + k, 0, height - 1));
                sum += uint32_t(weights[k < 0 ? -k : k]) * row[i];
            }
            // Removes the 14 weight bits and the 8 kept by the first pass, again rounding by half.
            // A stored 65280 comes back as 255.
            target[i] = uint8_t((sum + (1u << (kWeightBits + 7))) >> (kWeightBits + 8));
        }
    }
    std::free(rows);
    return true;
}

// Replaces each channel by its maximum over a square of side 2 * radius + 1, in place. The maximum
// over a square equals the maximum of its row maxima, so two one-dimensional passes are enough.
// Empty input and failure are handled as in GaussianBlur.
bool MaximumFilter(PixelBlock& image, int radius, char* message) {
    if (radius <= 0 || image.data == nullptr || image.width <= 0 || image.height <= 0) return true;
    if (radius > kMaxRadius) radius = kMaxRadius;
    const int width = image.width;
    const int height = image.height;
    const size_t rowValues = size_t(width) * 4;
    uint8_t* rows = static_cast<uint8_t*>(std::malloc(rowValues * size_t(height)));
    if (rows == nullptr) {
        std::snprintf(message, kMessageSize, "out of memory");
        return false;
    }
    uint8_t* pixels = image.data;

#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        const uint8_t* source = pixels + rowValues * size_t(y);
        uint8_t* target = rows + rowValues * size_t(y);
        for (int x = 0; x < width; ++x) {
            // The window is cut at the border instead of repeating the edge pixel; a repeated
            // value could not change a maximum.
            const int first = Clamp(x - radius, 0, width - 1);
            const int last = Clamp(x + radius, 0, width - 1);
            uint8_t best[4] = {0, 0, 0, 0};
            for (int k = first; k <= last; ++k) {
                const uint8_t* p = source + 4 * size_t(k);
                for (int c = 0; c < 4; ++c) best[c] = p[c] > best[c] ? p[c] : best[c];
            }
            std::memcpy(target + 4 * size_t(x), best, 4);
        }
    }

#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        uint8_t* target = pixels + rowValues * size_t(y);
        const int first = Clamp(y - radius, 0, height - 1);
        const int last = Clamp(y + radius, 0, height - 1);
        // The first row of the window seeds the result, so the old contents of target never take
        // part and the loop can begin at first + 1.
        std::memcpy(target, rows + rowValues * size_t(first), rowValues);
        for (int k = first + 1; k <= last; ++k) {
            const uint8_t* row = rows + rowValues * size_t(k);
            for (size_t i = 0; i < rowValues; ++i) target[i] = row[i] > target[i] ? row[i] : target[i];
        }
    }
    std::free(rows);
    return true;
}

}  // namespace previous

namespace {

using kv::host::PixelBlock;
using Filter = bool (*)(PixelBlock&, int, char*);

// Kept because omp_set_num_threads also changes what omp_get_max_threads returns later.
int g_allThreads = 1;  // the OpenMP default, read before any benchmark runs

// A noisy picture of the given height at 16:9. The filters' cost does not
// depend on the pixels; noise just keeps the image from going flat.
struct Picture {
    // bytes is sized from width, so width must stay declared before it. Height 1080 gives 1920.
    explicit Picture(int height) : width(height * 16 / 9), bytes(size_t(width) * size_t(height) * 4) {
        block.width = width;
        block.height = height;
        std::mt19937 random(7);
        for (uint8_t& b : bytes) b = uint8_t(random());
        // block only points into bytes, so it is valid no longer than this Picture, and a copy
        // would still point at the original's pixels.
        block.data = bytes.data();
    }
    int width;
    std::vector<uint8_t> bytes;
    PixelBlock block;
};

void Apply(benchmark::State& state, Filter filter, PixelBlock& block, int radius) {
    char message[kv::host::kMessageSize];
    if (!filter(block, radius, message)) state.SkipWithError(message);
}

// The setting outlives a benchmark, so each run sets it again; otherwise a single-threaded case
// would slow the ones after it.
void SetThreads(int threads) { omp_set_num_threads(threads > 0 ? threads : g_allThreads); }

void RunFilter(benchmark::State& state, Filter filter) {
    Picture picture(int(state.range(0)));
    const int radius = int(state.range(1));
    SetThreads(0);
    for (auto _ : state) {
        // The filter works in place, so each iteration takes the previous one's output. The
        // picture is built before the loop and is not timed.
        Apply(state, filter, picture.block, radius);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.bytes.size()));
}

void BM_Blur(benchmark::State& state) { RunFilter(state, kv::host::GaussianBlur); }
void BM_PreviousBlur(benchmark::State& state) { RunFilter(state, previous::GaussianBlur); }
void BM_Maximum(benchmark::State& state) { RunFilter(state, kv::host::MaximumFilter); }
void BM_PreviousMaximum(benchmark::State& state) { RunFilter(state, previous::MaximumFilter); }

// The tool's defaults: maximum 1, then blur 4.
void RunDefaults(benchmark::State& state, Filter maximum, Filter blur) {
    Picture picture(int(state.range(0)));
    SetThreads(int(state.range(1)));
    for (auto _ : state) {
        Apply(state, maximum, picture.block, 1);
        Apply(state, blur, picture.block, 4);
        benchmark::ClobberMemory();
    }
    // The picture is counted once per iteration although two filters pass over it, so the rate is
    // that of the pair.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.bytes.size()));
}

void BM_Defaults(benchmark::State& state) { RunDefaults(state, kv::host::MaximumFilter, kv::host::GaussianBlur); }
void BM_PreviousDefaults(benchmark::State& state) {
    RunDefaults(state, previous::MaximumFilter, previous::GaussianBlur);
}

// The order of the arguments must match range(0) and range(1) in RunFilter.
void BlurRadii(benchmark::internal::Benchmark* b) {
    for (int height : {1080, 2160})
        for (int radius : {1, 2, 4, 8, 32}) b->Args({height, radius});
}
void MaximumRadii(benchmark::internal::Benchmark* b) {
    for (int height : {1080, 2160})
        for (int radius : {1, 2, 8, 32}) b->Args({height, radius});
}
// Here the second argument is a thread count, which RunDefaults hands to SetThreads; 0 selects
// all.
void DefaultsArgs(benchmark::internal::Benchmark* b) {
    for (int height : {1080, 2160})
        for (int threads : {0, 1}) b->Args({height, threads});
}

// The work is spread over OpenMP threads, so the calling thread's CPU time would miss most of it;
// real time covers the whole call.
BENCHMARK(BM_Blur)->Apply(BlurRadii)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviousBlur)->Apply(BlurRadii)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Maximum)->Apply(MaximumRadii)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviousMaximum)->Apply(MaximumRadii)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Defaults)->Apply(DefaultsArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviousDefaults)->Apply(DefaultsArgs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any benchmark calls SetThreads, or a reduced count could be stored as the
    // default.
    g_allThreads = omp_get_max_threads();
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so anything left is a mistyped option and ends
    // the program before a run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
