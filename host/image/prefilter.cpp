#include "image/prefilter.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::host {
namespace {

// The largest radius the filters take; beyond it a blur of a real picture
// is flat anyway.
constexpr int kMaxRadius = 1000;

// Short windows (up to kMostDirectHalf pixels each side, the usual case) are
// done in one sweep per strip of rows, see Strips below. Longer ones slide
// along a line of positions (a row or a column) on many independent lanes at
// once, so that every inner loop runs over contiguous bytes and costs the
// same whatever the radius. Along the rows the lanes are the four channels
// of kGroupRows rows, copied side by side into a tile; along the columns
// they are a band of kBandLanes neighbouring bytes of each row, taken where
// they lie. The bytes that do not fill a band at the right form bands of one
// pixel.
constexpr int kGroupRows = 16;
constexpr int kGroupLanes = 4 * kGroupRows;
constexpr int kBandLanes = 128;
constexpr int kPixelLanes = 4;
constexpr size_t kLine = 64;
// Along the columns every position is on a page of its own, where the
// processor does not fetch ahead by itself: the loops ask for the position
// this far ahead.
constexpr int kAhead = 8;

size_t RoundUp(size_t size) { return (size + kLine - 1) / kLine * kLine; }

// Working memory for every thread of a parallel loop in one block, each
// thread's part on cache lines of its own.
class Scratch {
  public:
    ~Scratch() { std::free(block_); }
    bool Allocate(size_t perThread, char* message) {
        each_ = RoundUp(perThread);
        const size_t threads = size_t(omp_get_max_threads());
        block_ = static_cast<uint8_t*>(std::malloc(each_ * threads + kLine));
        if (block_ == nullptr) {
            std::snprintf(message, kMessageSize, "out of memory");
            return false;
        }
        return true;
    }
    uint8_t* Mine() const {
        const uintptr_t start = (reinterpret_cast<uintptr_t>(block_) + kLine - 1) / kLine * kLine;
        return reinterpret_cast<uint8_t*>(start) + each_ * size_t(omp_get_thread_num());
    }

  private:
    uint8_t* block_ = nullptr;
    size_t each_ = 0;
};

// Copies rows firstRow .. firstRow + kGroupRows - 1 into the tile, pixel x of
// row k at lanes 4k .. 4k + 3 of position x. Rows past the image repeat the
// last one, so a short group still has defined lanes.
void GatherGroup(const uint8_t* pixels, int width, int height, int firstRow, uint8_t* __restrict tile) {
    const size_t rowBytes = size_t(width) * 4;
    const uint8_t* r[kGroupRows];
    for (int k = 0; k < kGroupRows; ++k) r[k] = pixels + rowBytes * size_t(std::min(firstRow + k, height - 1));
    for (size_t x = 0; x < size_t(width); ++x) {
        uint32_t v[kGroupRows];
        for (int k = 0; k < kGroupRows; ++k) std::memcpy(&v[k], r[k] + 4 * x, 4);
        std::memcpy(tile + x * kGroupLanes, v, sizeof v);
    }
}

// The tile back into its rows.
void ScatterGroup(const uint8_t* __restrict tile, int width, int height, int firstRow, uint8_t* pixels) {
    const size_t rowBytes = size_t(width) * 4;
    const int rows = std::min(kGroupRows, height - firstRow);
    uint8_t* r[kGroupRows];
    for (int k = 0; k < rows; ++k) r[k] = pixels + rowBytes * size_t(firstRow + k);
    if (rows == kGroupRows) {
        for (size_t x = 0; x < size_t(width); ++x) {
            uint32_t v[kGroupRows];
            std::memcpy(v, tile + x * kGroupLanes, sizeof v);
            for (int k = 0; k < kGroupRows; ++k) std::memcpy(r[k] + 4 * x, &v[k], 4);
        }
        return;
    }
    for (size_t x = 0; x < size_t(width); ++x)
        for (int k = 0; k < rows; ++k) std::memcpy(r[k] + 4 * x, tile + x * kGroupLanes + 4 * size_t(k), 4);
}

// ---------------------------------------------------------------- blur

// Rounded division (value * scale + d / 2) / d of window sums, done as a
// multiplication and a shift, exact for every numerator below 2^bits
// (Granlund and Montgomery: magic = ceil(2^(bits + l) / d) with 2^l >= d).
struct Divider {
    uint32_t scale;
    uint32_t half;
    uint32_t magic;
    int shift;
};

int BitsFor(uint64_t limit) {  // the least b with 2^b >= limit
    int bits = 0;
    while ((uint64_t(1) << bits) < limit) ++bits;
    return bits;
}

Divider MakeDivider(uint32_t divisor, uint32_t scale, uint64_t numeratorLimit) {
    Divider d;
    d.scale = scale;
    d.half = divisor / 2;
    d.shift = BitsFor(numeratorLimit) + BitsFor(divisor);
    d.magic = uint32_t(((uint64_t(1) << d.shift) + divisor - 1) / divisor);
    return d;
}

// The box passes of one direction add up exact window sums and divide once,
// by the product P of the three widths, while P <= 2^22 (radii up to 241), so
// that sums and division fit 32 bits; with P <= 128 (radii up to 7) they even
// fit 16 bits. Beyond that every pass divides, carrying 8.8 fixed point.
constexpr uint32_t kMostOneDivision = uint32_t(1) << 22;
constexpr uint32_t kMostNarrowSums = 128;

enum class Sums { kNarrow, kWide, kDividedEachPass };

struct BlurPlan {
    int half[3];
    Sums sums;
    Divider divider[3];
};

BlurPlan MakeBlurPlan(int radius) {
    BlurPlan plan;
    BlurHalfWidths(radius, plan.half);
    uint32_t width[3];
    for (int i = 0; i < 3; ++i) width[i] = uint32_t(2 * plan.half[i] + 1);
    const uint32_t product = width[0] * width[1] * width[2];
    if (product <= kMostOneDivision) {
        plan.sums = product <= kMostNarrowSums ? Sums::kNarrow : Sums::kWide;
        // Sums of bytes: below 256 times the product, half of it added; the
        // narrow sums divide with a 16-bit multiplier, so their numerators count
        // as 15-bit ones.
        const uint64_t limit = plan.sums == Sums::kNarrow ? uint64_t(1) << 15 : uint64_t(256) * product;
        plan.divider[2] = MakeDivider(product, 1, limit);
    } else {
        plan.sums = Sums::kDividedEachPass;
        // Sums of at most w values below 65536 each (a first pass's bytes times
        // 256 included), plus half the divisor.
        plan.divider[0] = MakeDivider(width[0], 256, uint64_t(65536) * width[0]);
        plan.divider[1] = MakeDivider(width[1], 1, uint64_t(65536) * width[1]);
        plan.divider[2] = MakeDivider(256 * width[2], 1, uint64_t(65536) * width[2]);
    }
    return plan;
}

// cur = prev + enter - leave, lane by lane: a window sum slid on by one.
template <int L, typename Sum, typename In>
[[gnu::always_inline]] inline void SlideLanes(Sum* __restrict cur, const Sum* prev, const In* enter, const In* leave) {
    for (int l = 0; l < L; ++l) cur[l] = Sum(prev[l] + enter[l] - leave[l]);
}

// The window sum at position 0 of a box of half-width r over the n values
// that at(q) points to, border repeated.
template <int L, typename Sum, typename In, typename At>
[[gnu::always_inline]] inline void StartLanes(Sum* __restrict sum, int r, int n, At at) {
    const In* first = at(0);
    for (int l = 0; l < L; ++l) sum[l] = Sum((r + 1) * first[l]);
    const int inside = std::min(r, n - 1);
    for (int q = 1; q <= inside; ++q) {
        const In* value = at(q);
        for (int l = 0; l < L; ++l) sum[l] = Sum(sum[l] + value[l]);
    }
    if (r > inside) {
        const In* last = at(n - 1);
        const int repeats = r - inside;
        for (int l = 0; l < L; ++l) sum[l] = Sum(sum[l] + repeats * last[l]);
    }
}

// The window sum at position p from the one at p - 1 (or afresh at 0).
template <int L, typename Sum, typename In, typename At>
[[gnu::always_inline]] inline void WindowSum(Sum* __restrict cur, const Sum* prev, int p, int r, int n, At at) {
    if (p == 0) {
        StartLanes<L, Sum, In>(cur, r, n, at);
    } else {
        SlideLanes<L>(cur, prev, at(std::min(p + r, n - 1)), at(std::max(p - r - 1, 0)));
    }
}

template <int L, typename Out>
[[gnu::always_inline]] inline void DivideLanes(const uint32_t* __restrict sum, const Divider& d, Out* __restrict out) {
    const uint32_t scale = d.scale, half = d.half, magic = d.magic;
    const int shift = d.shift;
    for (int l = 0; l < L; ++l) out[l] = Out((uint64_t(sum[l] * scale + half) * magic) >> shift);
}

// Narrow sums over a whole row: the high half of a 16-bit product, then the
// rest of the shift, a constant so that both stay 16-bit vector operations.
template <int kShift>
[[gnu::always_inline]] inline void DivideRow(const uint16_t* __restrict sum, uint16_t half, uint16_t magic,
                                             uint8_t* __restrict out, size_t lanes) {
    for (size_t i = 0; i < lanes; ++i) {
        const uint16_t high = uint16_t((uint32_t(uint16_t(sum[i] + half)) * magic) >> 16);
        out[i] = uint8_t(high >> kShift);
    }
}

[[gnu::always_inline]] inline void DivideRow(const uint16_t* __restrict sum, const Divider& d, uint8_t* __restrict out,
                                             size_t lanes) {
    const uint16_t half = uint16_t(d.half), magic = uint16_t(d.magic);
    // Narrow divisors are 3 to 128: shifts of 17 to 22.
    switch (d.shift - 16) {
        case 1:
            DivideRow<1>(sum, half, magic, out, lanes);
            break;
        case 2:
            DivideRow<2>(sum, half, magic, out, lanes);
            break;
        case 3:
            DivideRow<3>(sum, half, magic, out, lanes);
            break;
        case 4:
            DivideRow<4>(sum, half, magic, out, lanes);
            break;
        case 5:
            DivideRow<5>(sum, half, magic, out, lanes);
            break;
        default:
            DivideRow<6>(sum, half, magic, out, lanes);
            break;
    }
}

// Positions a ring keeps: the next pass's window and the one position that
// has just left it, or the whole line if that is shorter; a power of two.
int RingSize(int nextHalf, int n) {
    int size = 1;
    while (size < std::min(2 * nextHalf + 2, n)) size *= 2;
    return size;
}

// Working memory of BlurLine: two rings and, for each pass, the window sums
// at the last two positions.
size_t BlurLineBytes(int lanes, int n, const BlurPlan& plan) {
    const size_t lane = size_t(lanes) * sizeof(uint32_t);
    return RoundUp(size_t(RingSize(plan.half[1], n)) * lane) + RoundUp(size_t(RingSize(plan.half[2], n)) * lane) +
           3 * RoundUp(2 * lane);
}

// The three box passes along one line of n positions, in place: position p's
// L bytes are at line + p * stride. The passes run one behind the other, each
// as soon as its input window is complete, and the first two keep their
// outputs in rings just long enough for the next pass's window, so all stays
// in the nearest cache. Each pass's window sum comes from its previous one:
// with one division the rings hold the sums themselves; otherwise the sums
// of the last two positions are kept apart from the divided outputs. Writing
// pass three's output over the input is safe because the half-widths rise:
// the first pass's window has left a position before the third writes it.
template <int L, typename Sum, bool kDivideEachPass>
[[gnu::always_inline]] inline void BlurLine(uint8_t* line, size_t stride, int n, const BlurPlan& plan,
                                            uint8_t* memory) {
    const int r1 = plan.half[0], r2 = plan.half[1], r3 = plan.half[2];
    const int mask1 = RingSize(r2, n) - 1, mask2 = RingSize(r3, n) - 1;
    Sum* ring1 = reinterpret_cast<Sum*>(memory);
    memory += RoundUp(size_t(mask1 + 1) * L * sizeof(Sum));
    Sum* ring2 = reinterpret_cast<Sum*>(memory);
    memory += RoundUp(size_t(mask2 + 1) * L * sizeof(Sum));
    Sum* last[3];
    for (int k = 0; k < 3; ++k, memory += RoundUp(2 * L * sizeof(Sum))) last[k] = reinterpret_cast<Sum*>(memory);

    auto input = [&](int q) -> const uint8_t* { return line + size_t(q) * stride; };
    auto first = [&](int q) -> Sum* { return ring1 + size_t(q & mask1) * L; };
    auto second = [&](int q) -> Sum* { return ring2 + size_t(q & mask2) * L; };
    auto lastOf = [&](int k, int q) -> Sum* { return last[k] + size_t(q & 1) * L; };
    for (int t = 0; t < n + r2 + r3; ++t) {
        if (t < n) {
            __builtin_prefetch(input(std::min(t + r1 + kAhead, n - 1)));
            if constexpr (kDivideEachPass) {
                WindowSum<L, Sum, uint8_t>(lastOf(0, t), lastOf(0, t - 1), t, r1, n, input);
                DivideLanes<L>(lastOf(0, t), plan.divider[0], first(t));
            } else {
                WindowSum<L, Sum, uint8_t>(first(t), first(t - 1), t, r1, n, input);
            }
        }
        const int p2 = t - r2;
        if (p2 >= 0 && p2 < n) {
            if constexpr (kDivideEachPass) {
                WindowSum<L, Sum, Sum>(lastOf(1, p2), lastOf(1, p2 - 1), p2, r2, n, first);
                DivideLanes<L>(lastOf(1, p2), plan.divider[1], second(p2));
            } else {
                WindowSum<L, Sum, Sum>(second(p2), second(p2 - 1), p2, r2, n, first);
            }
        }
        const int p3 = p2 - r3;
        if (p3 >= 0 && p3 < n) {
            WindowSum<L, Sum, Sum>(lastOf(2, p3), lastOf(2, p3 - 1), p3, r3, n, second);
            DivideLanes<L>(lastOf(2, p3), plan.divider[2], line + size_t(p3) * stride);
        }
    }
}

template <int L>
[[gnu::always_inline]] inline void BlurLine(uint8_t* line, size_t stride, int n, const BlurPlan& plan, uint8_t* rings) {
    switch (plan.sums) {
        case Sums::kNarrow:
        case Sums::kWide:
            BlurLine<L, uint32_t, false>(line, stride, n, plan, rings);
            break;
        case Sums::kDividedEachPass:
            BlurLine<L, uint32_t, true>(line, stride, n, plan, rings);
            break;
    }
}

// ---------------------------------------------------------------- maximum

template <int L>
[[gnu::always_inline]] inline void MaxLanes(uint8_t* __restrict out, const uint8_t* a, const uint8_t* b) {
    for (int l = 0; l < L; ++l) out[l] = a[l] > b[l] ? a[l] : b[l];
}

// The maximum over the window of half-width r around every position of a line
// of n positions, border repeated, in place (van Herk / Gil-Werman): blocks of
// 2r + 1 positions, the first starting r before the line, hold running maxima
// from their end (kept in `suffix`) and from their start (written over the
// input); any window is then the union of the end of one block and the start
// of the next, two lookups whatever r is.
template <int L>
[[gnu::always_inline]] inline void MaxLine(uint8_t* line, size_t stride, int n, int r, uint8_t* suffix) {
    r = std::min(r, n - 1);  // a wider window takes in the whole line either way
    if (r <= 0) return;
    const int w = 2 * r + 1;
    auto at = [&](int q) { return line + size_t(q) * stride; };
    auto from = [&](int q) { return suffix + size_t(q) * L; };

    for (int end = n - 1; end >= 0;) {
        const int start = std::max((end + r) / w * w - r, 0);
        std::memcpy(from(end), at(end), L);
        for (int q = end - 1; q >= start; --q) {
            __builtin_prefetch(at(std::max(q - kAhead, 0)));
            MaxLanes<L>(from(q), from(q + 1), at(q));
        }
        end = start - 1;
    }

    // The running maximum from the block start goes over the input at q; the
    // window of position q - r is complete then, and its output goes over
    // position q - r, which no later step reads.
    int nextStart = w - r;
    for (int q = 0; q < n; ++q) {
        __builtin_prefetch(at(std::min(q + kAhead, n - 1)));
        if (q == nextStart) {
            nextStart += w;
        } else if (q > 0) {
            MaxLanes<L>(at(q), at(q - 1), at(q));
        }
        if (q >= r) MaxLanes<L>(at(q - r), from(std::max(q - 2 * r, 0)), at(q));
    }
    // Windows that reach past the end: beyond the last block's end there is only
    // the repeated last value, which the suffix maximum there already holds.
    alignas(64) uint8_t lastRunning[L];
    std::memcpy(lastRunning, at(n - 1), L);
    const int lastBlockEnd = (n - 1 + r) / w * w + r;
    for (int p = n - r; p < n; ++p) {
        const uint8_t* running = p + r <= lastBlockEnd ? lastRunning : from(n - 1);
        MaxLanes<L>(at(p), from(std::max(p - r, 0)), running);
    }
}

// ---------------------------------------------------------------- short windows along the rows

// Windows of up to kMostDirectHalf pixels each side are summed or maximised
// directly along a row where it lies: a few loads per output, no transposing
// into tiles, and no chain from one pixel to the next, which for such short
// windows costs less than sliding. Copies of the row carry that many pixels
// of repeated border at each end.
constexpr int kMostDirectHalf = 2;
constexpr int kMargin = 4 * kMostDirectHalf;

template <typename T>
[[gnu::always_inline]] inline void RepeatEnds(T* lanes, int width) {
    T* last = lanes + 4 * size_t(width - 1);
    for (int m = 1; m <= kMostDirectHalf; ++m)
        for (int c = 0; c < 4; ++c) {
            lanes[-4 * m + c] = lanes[c];
            last[4 * m + c] = last[c];
        }
}

template <int R, typename In>
[[gnu::always_inline]] inline void DirectSums(const In* in, uint16_t* __restrict out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t sum = in[i];
        for (int k = 1; k <= R; ++k) sum = uint16_t(sum + in[i - 4 * k] + in[i + 4 * k]);
        out[i] = sum;
    }
}

template <typename In>
[[gnu::always_inline]] inline void DirectSums(int r, const In* in, uint16_t* __restrict out, size_t count) {
    switch (r) {
        case 0:
            DirectSums<0>(in, out, count);
            break;
        case 1:
            DirectSums<1>(in, out, count);
            break;
        default:
            DirectSums<2>(in, out, count);
            break;
    }
}

size_t DirectRowBytes(int width) { return 5 * RoundUp(size_t(width) * 4 + 2 * kMargin); }

// The three box passes along one row, for narrow sums (whose half-widths are
// at most 2): the row's bytes in, the filtered row's bytes out.
[[gnu::always_inline]] inline void BlurRow(const uint8_t* row, uint8_t* __restrict out, int width, const BlurPlan& plan,
                                           uint8_t* memory) {
    const size_t lanes = size_t(width) * 4;
    const size_t part = RoundUp(lanes + 2 * kMargin);
    uint8_t* copy = memory + kMargin;
    uint16_t* a = reinterpret_cast<uint16_t*>(memory + part) + kMargin;
    uint16_t* b = reinterpret_cast<uint16_t*>(memory + 3 * part) + kMargin;
    std::memcpy(copy, row, lanes);
    RepeatEnds(copy, width);
    DirectSums(plan.half[0], copy, a, lanes);
    RepeatEnds(a, width);
    DirectSums(plan.half[1], a, b, lanes);
    RepeatEnds(b, width);
    DirectSums(plan.half[2], b, a, lanes);
    DivideRow(a, plan.divider[2], out, lanes);
}

template <int R>
[[gnu::always_inline]] inline void DirectMaxima(const uint8_t* in, uint8_t* __restrict out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t best = in[i];
        for (int k = 1; k <= R; ++k) {
            best = in[i - 4 * k] > best ? in[i - 4 * k] : best;
            best = in[i + 4 * k] > best ? in[i + 4 * k] : best;
        }
        out[i] = best;
    }
}

// The maximum along one row for half-widths 0 to 2: the row's bytes in, the
// filtered row's bytes out.
[[gnu::always_inline]] inline void MaxRow(const uint8_t* row, uint8_t* __restrict out, int width, int r,
                                          uint8_t* memory) {
    const size_t lanes = size_t(width) * 4;
    if (r == 0) {
        std::memcpy(out, row, lanes);
        return;
    }
    uint8_t* copy = memory + kMargin;
    std::memcpy(copy, row, lanes);
    RepeatEnds(copy, width);
    if (r == 1) {
        DirectMaxima<1>(copy, out, lanes);
    } else {
        DirectMaxima<2>(copy, out, lanes);
    }
}

// ---------------------------------------------------------------- strips

// With windows of at most kMostDirectHalf pixels each side, a filter runs in
// one sweep down a strip of rows per thread: every row of the strip is read
// once and filtered along itself into a ring of filtered rows, the passes
// down the columns slide over such rings, and only the finished rows go back
// to the image. A strip also reads `reach` rows beyond each of its ends,
// which the neighbouring strips overwrite; those are copied aside before any
// strip starts.
class Strips {
  public:
    ~Strips() { std::free(saved_); }

    bool Prepare(const PixelBlock& image, int reach, char* message) {
        pixels_ = image.data;
        height_ = image.height;
        rowBytes_ = size_t(image.width) * 4;
        reach_ = reach;
        count_ = std::max(1, std::min(omp_get_max_threads(), height_));
        if (count_ > 1 && reach_ > 0) {
            saved_ = static_cast<uint8_t*>(std::malloc(size_t(count_ - 1) * SavedBytes()));
            if (saved_ == nullptr) {
                std::snprintf(message, kMessageSize, "out of memory");
                return false;
            }
        }
        return true;
    }

    // The rows within reach of every boundary between two strips, as they are
    // before filtering.
    void Save() const {
        if (saved_ == nullptr) return;
#pragma omp parallel for schedule(static)
        for (int k = 1; k < count_; ++k) {
            const int boundary = Start(k);
            for (int q = std::max(boundary - reach_, 0); q < std::min(boundary + reach_, height_); ++q)
                std::memcpy(Saved(k, boundary, q), pixels_ + size_t(q) * rowBytes_, rowBytes_);
        }
    }

    int count() const { return count_; }
    int Start(int strip) const { return int(int64_t(height_) * strip / count_); }

    // Row q of the image before filtering, as strip `strip` reads it.
    const uint8_t* Row(int strip, int q) const {
        const int first = Start(strip), end = Start(strip + 1);
        if (q < first) return Saved(strip, first, q);
        if (q >= end) return Saved(strip + 1, end, q);
        return pixels_ + size_t(q) * rowBytes_;
    }

  private:
    size_t SavedBytes() const { return 2 * size_t(reach_) * rowBytes_; }
    uint8_t* Saved(int k, int boundary, int q) const {
        return saved_ + size_t(k - 1) * SavedBytes() + size_t(q - (boundary - reach_)) * rowBytes_;
    }

    uint8_t* pixels_ = nullptr;
    uint8_t* saved_ = nullptr;
    size_t rowBytes_ = 0;
    int height_ = 0, reach_ = 0, count_ = 1;
};

template <typename In>
[[gnu::always_inline]] inline void AddRow(uint16_t* __restrict sum, const In* row, size_t lanes) {
    for (size_t i = 0; i < lanes; ++i) sum[i] = uint16_t(sum[i] + row[i]);
}

template <typename In>
[[gnu::always_inline]] inline void SlideRow(uint16_t* __restrict cur, const uint16_t* prev, const In* enter,
                                            const In* leave, size_t lanes) {
    for (size_t i = 0; i < lanes; ++i) cur[i] = uint16_t(prev[i] + enter[i] - leave[i]);
}

// A box pass down the columns at row p, over the n rows that at(q) points
// to, border repeated: from the window sum at p - 1, or afresh at the first
// row the strip needs.
template <typename At>
[[gnu::always_inline]] inline void ColumnSum(uint16_t* cur, const uint16_t* prev, int p, int first, int r, int n,
                                             size_t lanes, At at) {
    if (p > first) {
        SlideRow(cur, prev, at(std::min(p + r, n - 1)), at(std::max(p - r - 1, 0)), lanes);
        return;
    }
    std::memset(cur, 0, lanes * sizeof(uint16_t));
    for (int q = p - r; q <= p + r; ++q) AddRow(cur, at(std::min(std::max(q, 0), n - 1)), lanes);
}

// Rows of a ring: enough for a window of `window` rows and the one that has
// just left it, or all n rows if that is fewer; a power of two.
int RingRows(int window, int n) {
    int size = 1;
    while (size < std::min(window + 1, n)) size *= 2;
    return size;
}

size_t BlurStripBytes(int width, int height, const BlurPlan& plan) {
    const size_t row = RoundUp(size_t(width) * 4);
    return DirectRowBytes(width) + size_t(RingRows(2 * plan.half[0] + 1, height)) * row +
           (size_t(RingRows(2 * plan.half[1] + 1, height)) + size_t(RingRows(2 * plan.half[2] + 1, height)) + 2) * 2 *
               row;
}

// The blur of one strip, for narrow sums: the rows filtered along themselves
// go into the first ring, each pass down the columns into the next, the
// third pass's sums are divided into the image.
[[gnu::always_inline]] inline void BlurStrip(uint8_t* pixels, int width, int height, const Strips& strips, int strip,
                                             const BlurPlan& plan, uint8_t* memory) {
    const size_t lanes = size_t(width) * 4, row = RoundUp(lanes);
    const int r1 = plan.half[0], r2 = plan.half[1], r3 = plan.half[2];
    const int maskH = RingRows(2 * r1 + 1, height) - 1;
    const int mask1 = RingRows(2 * r2 + 1, height) - 1;
    const int mask2 = RingRows(2 * r3 + 1, height) - 1;
    uint8_t* work = memory;
    uint8_t* ringH = work + DirectRowBytes(width);
    uint16_t* ring1 = reinterpret_cast<uint16_t*>(ringH + size_t(maskH + 1) * row);
    uint16_t* ring2 = ring1 + size_t(mask1 + 1) * row;
    uint16_t* ring3 = ring2 + size_t(mask2 + 1) * row;
    auto filtered = [&](int q) -> uint8_t* { return ringH + size_t(q & maskH) * row; };
    auto first = [&](int q) -> uint16_t* { return ring1 + size_t(q & mask1) * row; };
    auto second = [&](int q) -> uint16_t* { return ring2 + size_t(q & mask2) * row; };
    auto third = [&](int q) -> uint16_t* { return ring3 + size_t(q & 1) * row; };

    const int y0 = strips.Start(strip), y1 = strips.Start(strip + 1);
    const int start1 = std::max(y0 - r3 - r2, 0), start2 = std::max(y0 - r3, 0);
    int nextH = std::max(start1 - r1, 0), next1 = start1, next2 = start2;
    for (int p = y0; p < y1; ++p) {
        for (; next2 <= std::min(p + r3, height - 1); ++next2) {
            for (; next1 <= std::min(next2 + r2, height - 1); ++next1) {
                for (; nextH <= std::min(next1 + r1, height - 1); ++nextH)
                    BlurRow(strips.Row(strip, nextH), filtered(nextH), width, plan, work);
                ColumnSum(first(next1), first(next1 - 1), next1, start1, r1, height, lanes, filtered);
            }
            ColumnSum(second(next2), second(next2 - 1), next2, start2, r2, height, lanes, first);
        }
        ColumnSum(third(p), third(p - 1), p, y0, r3, height, lanes, second);
        DivideRow(third(p), plan.divider[2], pixels + size_t(p) * lanes, lanes);
    }
}

size_t MaxStripBytes(int width, int height, int r) {
    return DirectRowBytes(width) + size_t(RingRows(2 * r + 1, height)) * RoundUp(size_t(width) * 4);
}

// The maximum of one strip, for half-widths up to 2.
[[gnu::always_inline]] inline void MaxStrip(uint8_t* pixels, int width, int height, const Strips& strips, int strip,
                                            int r, uint8_t* memory) {
    const size_t lanes = size_t(width) * 4, row = RoundUp(lanes);
    const int mask = RingRows(2 * r + 1, height) - 1;
    const int rowRadius = std::min(r, width - 1);
    uint8_t* work = memory;
    uint8_t* ring = work + DirectRowBytes(width);
    auto filtered = [&](int q) -> const uint8_t* {
        return ring + size_t(std::min(std::max(q, 0), height - 1) & mask) * row;
    };
    const int y0 = strips.Start(strip), y1 = strips.Start(strip + 1);
    int next = std::max(y0 - r, 0);
    for (int p = y0; p < y1; ++p) {
        for (; next <= std::min(p + r, height - 1); ++next)
            MaxRow(strips.Row(strip, next), ring + size_t(next & mask) * row, width, rowRadius, work);
        uint8_t* out = pixels + size_t(p) * lanes;
        const uint8_t *above = filtered(p - 1), *at = filtered(p), *below = filtered(p + 1);
        for (size_t i = 0; i < lanes; ++i) {
            const uint8_t m = above[i] > at[i] ? above[i] : at[i];
            out[i] = m > below[i] ? m : below[i];
        }
        if (r == 2) {
            const uint8_t *top = filtered(p - 2), *bottom = filtered(p + 2);
            for (size_t i = 0; i < lanes; ++i) {
                const uint8_t m = top[i] > bottom[i] ? top[i] : bottom[i];
                out[i] = m > out[i] ? m : out[i];
            }
        }
    }
}

// ---------------------------------------------------------------- forms

// Every line and row function in a baseline form (SSE2 on x86-64) and, on
// processors that have it, an AVX2 form chosen at run time; both give the
// same bytes.
#if defined(__x86_64__) || defined(__i386__)
#define KELVANE_WIDE_FORMS 1
#else
#define KELVANE_WIDE_FORMS 0
#endif

bool g_allowWide = true;

bool UseWide() {
#if KELVANE_WIDE_FORMS
    static const bool has = __builtin_cpu_supports("avx2");
    return g_allowWide && has;
#else
    return false;
#endif
}

// Defines Name<Baseline> and, where there is AVX2, Name<Wide> around the
// inline function Body, and Name(), which picks one of them.
#if KELVANE_WIDE_FORMS
#define KELVANE_FORMS(Name, Body, Params, Args)                   \
    void Name##Baseline Params { Body Args; }                     \
    [[gnu::target("avx2")]] void Name##Wide Params { Body Args; } \
    auto Name() { return UseWide() ? Name##Wide : Name##Baseline; }
#else
#define KELVANE_FORMS(Name, Body, Params, Args) \
    void Name##Baseline Params { Body Args; }   \
    auto Name() { return Name##Baseline; }
#endif

KELVANE_FORMS(BlurTileForm, BlurLine<kGroupLanes>,
              (uint8_t * line, size_t stride, int n, const BlurPlan& plan, uint8_t* memory),
              (line, stride, n, plan, memory))
KELVANE_FORMS(BlurBandForm, BlurLine<kBandLanes>,
              (uint8_t * line, size_t stride, int n, const BlurPlan& plan, uint8_t* memory),
              (line, stride, n, plan, memory))
KELVANE_FORMS(BlurPixelForm, BlurLine<kPixelLanes>,
              (uint8_t * line, size_t stride, int n, const BlurPlan& plan, uint8_t* memory),
              (line, stride, n, plan, memory))
KELVANE_FORMS(BlurStripForm, BlurStrip,
              (uint8_t * pixels, int width, int height, const Strips& strips, int strip, const BlurPlan& plan,
               uint8_t* memory),
              (pixels, width, height, strips, strip, plan, memory))
KELVANE_FORMS(MaxTileForm, MaxLine<kGroupLanes>, (uint8_t * line, size_t stride, int n, int r, uint8_t* suffix),
              (line, stride, n, r, suffix))
KELVANE_FORMS(MaxBandForm, MaxLine<kBandLanes>, (uint8_t * line, size_t stride, int n, int r, uint8_t* suffix),
              (line, stride, n, r, suffix))
KELVANE_FORMS(MaxPixelForm, MaxLine<kPixelLanes>, (uint8_t * line, size_t stride, int n, int r, uint8_t* suffix),
              (line, stride, n, r, suffix))
KELVANE_FORMS(MaxStripForm, MaxStrip,
              (uint8_t * pixels, int width, int height, const Strips& strips, int strip, int r, uint8_t* memory),
              (pixels, width, height, strips, strip, r, memory))

}  // namespace

void AllowWideFilterVectors(bool allow) { g_allowWide = allow; }

void BlurHalfWidths(int radius, int halfWidths[3]) {
    radius = std::min(std::max(radius, 0), kMaxRadius);
    // Three near-equal boxes whose half-widths add up to radius - 1 have the
    // variance nearest to (radius / 3)^2 among all such sets of boxes that stay
    // within the radius; a lone box of 3 stands in for radius 1.
    const int total = radius == 0 ? 0 : std::max(radius - 1, 1);
    const int third = total / 3, rest = total % 3;
    halfWidths[0] = third;
    halfWidths[1] = third + (rest >= 2 ? 1 : 0);
    halfWidths[2] = third + (rest >= 1 ? 1 : 0);
}

bool GaussianBlur(PixelBlock& image, int radius, char* message) {
    if (radius <= 0 || image.data == nullptr || image.width <= 0 || image.height <= 0) return true;
    const int width = image.width;
    const int height = image.height;
    const size_t rowBytes = size_t(width) * 4;
    const BlurPlan plan = MakeBlurPlan(radius);
    const size_t tileBytes = RoundUp(size_t(width) * kGroupLanes);
    uint8_t* pixels = image.data;
    Scratch scratch;

    if (plan.sums == Sums::kNarrow) {
        Strips strips;
        if (!strips.Prepare(image, plan.half[0] + plan.half[1] + plan.half[2], message) ||
            !scratch.Allocate(BlurStripBytes(width, height, plan), message)) {
            return false;
        }
        strips.Save();
        const auto stripForm = BlurStripForm();
#pragma omp parallel for schedule(static)
        for (int s = 0; s < strips.count(); ++s) stripForm(pixels, width, height, strips, s, plan, scratch.Mine());
        return true;
    }

    if (!scratch.Allocate(
            std::max(tileBytes + BlurLineBytes(kGroupLanes, width, plan), BlurLineBytes(kBandLanes, height, plan)),
            message)) {
        return false;
    }
    const auto tileForm = BlurTileForm();
    const int groups = (height + kGroupRows - 1) / kGroupRows;
#pragma omp parallel for schedule(static)
    for (int g = 0; g < groups; ++g) {
        uint8_t* tile = scratch.Mine();
        GatherGroup(pixels, width, height, g * kGroupRows, tile);
        tileForm(tile, kGroupLanes, width, plan, tile + tileBytes);
        ScatterGroup(tile, width, height, g * kGroupRows, pixels);
    }

    const auto bandForm = BlurBandForm();
    const auto pixelForm = BlurPixelForm();
    const int wideBands = int(rowBytes / kBandLanes);
    const int bands = wideBands + int(rowBytes % kBandLanes) / kPixelLanes;
#pragma omp parallel for schedule(static)
    for (int b = 0; b < bands; ++b) {
        uint8_t* memory = scratch.Mine();
        if (b < wideBands) {
            bandForm(pixels + size_t(b) * kBandLanes, rowBytes, height, plan, memory);
        } else {
            uint8_t* band = pixels + size_t(wideBands) * kBandLanes + size_t(b - wideBands) * kPixelLanes;
            pixelForm(band, rowBytes, height, plan, memory);
        }
    }
    return true;
}

bool MaximumFilter(PixelBlock& image, int radius, char* message) {
    if (radius <= 0 || image.data == nullptr || image.width <= 0 || image.height <= 0) return true;
    if (radius > kMaxRadius) radius = kMaxRadius;
    const int width = image.width;
    const int height = image.height;
    const size_t rowBytes = size_t(width) * 4;
    const size_t tileBytes = RoundUp(size_t(width) * kGroupLanes);
    uint8_t* pixels = image.data;
    Scratch scratch;

    if (radius <= kMostDirectHalf) {
        Strips strips;
        if (!strips.Prepare(image, radius, message) || !scratch.Allocate(MaxStripBytes(width, height, radius), message))
            return false;
        strips.Save();
        const auto stripForm = MaxStripForm();
#pragma omp parallel for schedule(static)
        for (int s = 0; s < strips.count(); ++s) stripForm(pixels, width, height, strips, s, radius, scratch.Mine());
        return true;
    }

    if (!scratch.Allocate(std::max(2 * tileBytes, size_t(height) * kBandLanes), message)) return false;
    if (width > 1) {
        const auto tileForm = MaxTileForm();
        const int groups = (height + kGroupRows - 1) / kGroupRows;
#pragma omp parallel for schedule(static)
        for (int g = 0; g < groups; ++g) {
            uint8_t* tile = scratch.Mine();
            GatherGroup(pixels, width, height, g * kGroupRows, tile);
            tileForm(tile, kGroupLanes, width, radius, tile + tileBytes);
            ScatterGroup(tile, width, height, g * kGroupRows, pixels);
        }
    }

    if (height > 1) {
        const auto bandForm = MaxBandForm();
        const auto pixelForm = MaxPixelForm();
        const int wideBands = int(rowBytes / kBandLanes);
        const int bands = wideBands + int(rowBytes % kBandLanes) / kPixelLanes;
#pragma omp parallel for schedule(static)
        for (int b = 0; b < bands; ++b) {
            uint8_t* suffix = scratch.Mine();
            if (b < wideBands) {
                bandForm(pixels + size_t(b) * kBandLanes, rowBytes, height, radius, suffix);
            } else {
                uint8_t* band = pixels + size_t(wideBands) * kBandLanes + size_t(b - wideBands) * kPixelLanes;
                pixelForm(band, rowBytes, height, radius, suffix);
            }
        }
    }
    return true;
}

}  // namespace kv::host
