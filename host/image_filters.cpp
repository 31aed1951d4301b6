#include "image_filters.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane_host {
namespace {

// The largest radius the filters take; beyond it a blur of a real picture
// is flat anyway.
constexpr int kMaxRadius = 1000;

// Both filters run along a line of positions (a row or a column) on many
// independent lanes at once, so that every inner loop runs over contiguous
// bytes. Along the rows the lanes are the four channels of kGroupRows rows,
// copied side by side into a tile; along the columns they are a band of
// kBandLanes neighbouring bytes of each row, taken where they lie. The bytes
// that do not fill a band at the right form bands of one pixel.
constexpr int kGroupRows = 8;
constexpr int kGroupLanes = 4 * kGroupRows;
constexpr int kBandLanes = 64;
constexpr int kPixelLanes = 4;
constexpr size_t kLine = 64;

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
void GatherGroup(const uint8_t* pixels, int width, int height, int firstRow, uint8_t* tile) {
  const size_t rowBytes = size_t(width) * 4;
  const uint8_t* rows[kGroupRows];
  for (int k = 0; k < kGroupRows; ++k) rows[k] = pixels + rowBytes * size_t(std::min(firstRow + k, height - 1));
  for (int x = 0; x < width; ++x) {
    uint8_t* position = tile + size_t(x) * kGroupLanes;
    for (int k = 0; k < kGroupRows; ++k) std::memcpy(position + 4 * k, rows[k] + 4 * size_t(x), 4);
  }
}

void ScatterGroup(const uint8_t* tile, int width, int height, int firstRow, uint8_t* pixels) {
  const size_t rowBytes = size_t(width) * 4;
  const int rows = std::min(kGroupRows, height - firstRow);
  uint8_t* targets[kGroupRows];
  for (int k = 0; k < rows; ++k) targets[k] = pixels + rowBytes * size_t(firstRow + k);
  for (int x = 0; x < width; ++x) {
    const uint8_t* position = tile + size_t(x) * kGroupLanes;
    for (int k = 0; k < rows; ++k) std::memcpy(targets[k] + 4 * size_t(x), position + 4 * k, 4);
  }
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
[[gnu::always_inline]] inline void SlideLanes(Sum* __restrict cur, const Sum* prev, const In* enter,
                                              const In* leave) {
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
[[gnu::always_inline]] inline void DivideLanes(const uint32_t* __restrict sum, const Divider& d,
                                               Out* __restrict out) {
  const uint32_t scale = d.scale, half = d.half, magic = d.magic;
  const int shift = d.shift;
  for (int l = 0; l < L; ++l) out[l] = Out((uint64_t(sum[l] * scale + half) * magic) >> shift);
}

// Narrow sums: the high half of a 16-bit product, then the rest of the shift.
template <int L>
[[gnu::always_inline]] inline void DivideLanes(const uint16_t* __restrict sum, const Divider& d,
                                               uint8_t* __restrict out) {
  const uint16_t half = uint16_t(d.half), magic = uint16_t(d.magic);
  const int shift = d.shift - 16;
  for (int l = 0; l < L; ++l) {
    const uint16_t high = uint16_t((uint32_t(uint16_t(sum[l] + half)) * magic) >> 16);
    out[l] = uint8_t(high >> shift);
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
[[gnu::always_inline]] inline void BlurLine(uint8_t* line, size_t stride, int n, const BlurPlan& plan,
                                            uint8_t* rings) {
  switch (plan.sums) {
    case Sums::kNarrow: BlurLine<L, uint16_t, false>(line, stride, n, plan, rings); break;
    case Sums::kWide: BlurLine<L, uint32_t, false>(line, stride, n, plan, rings); break;
    case Sums::kDividedEachPass: BlurLine<L, uint32_t, true>(line, stride, n, plan, rings); break;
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
    for (int q = end - 1; q >= start; --q) MaxLanes<L>(from(q), from(q + 1), at(q));
    end = start - 1;
  }

  // The running maximum from the block start goes over the input at q; the
  // window of position q - r is complete then, and its output goes over
  // position q - r, which no later step reads.
  int nextStart = w - r;
  for (int q = 0; q < n; ++q) {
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

// ---------------------------------------------------------------- forms

// Every line function in a baseline form (SSE2 on x86-64) and, on processors
// that have it, an AVX2 form chosen at run time; both give the same bytes.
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

using BlurForm = void (*)(uint8_t*, size_t, int, const BlurPlan&, uint8_t*);
using MaxForm = void (*)(uint8_t*, size_t, int, int, uint8_t*);

template <int L>
void BlurBaseline(uint8_t* line, size_t stride, int n, const BlurPlan& plan, uint8_t* rings) {
  BlurLine<L>(line, stride, n, plan, rings);
}
template <int L>
void MaxBaseline(uint8_t* line, size_t stride, int n, int r, uint8_t* suffix) {
  MaxLine<L>(line, stride, n, r, suffix);
}

#if KELVANE_WIDE_FORMS
template <int L>
[[gnu::target("avx2")]] void BlurWide(uint8_t* line, size_t stride, int n, const BlurPlan& plan, uint8_t* rings) {
  BlurLine<L>(line, stride, n, plan, rings);
}
template <int L>
[[gnu::target("avx2")]] void MaxWide(uint8_t* line, size_t stride, int n, int r, uint8_t* suffix) {
  MaxLine<L>(line, stride, n, r, suffix);
}
#endif

template <int L>
BlurForm BlurFormFor() {
#if KELVANE_WIDE_FORMS
  if (UseWide()) return BlurWide<L>;
#endif
  return BlurBaseline<L>;
}
template <int L>
MaxForm MaxFormFor() {
#if KELVANE_WIDE_FORMS
  if (UseWide()) return MaxWide<L>;
#endif
  return MaxBaseline<L>;
}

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
  Scratch scratch;
  if (!scratch.Allocate(std::max(tileBytes + BlurLineBytes(kGroupLanes, width, plan),
                                 BlurLineBytes(kBandLanes, height, plan)),
                        message)) {
    return false;
  }
  uint8_t* pixels = image.data;
  const BlurForm rowForm = BlurFormFor<kGroupLanes>();
  const BlurForm bandForm = BlurFormFor<kBandLanes>();
  const BlurForm pixelForm = BlurFormFor<kPixelLanes>();

  const int groups = (height + kGroupRows - 1) / kGroupRows;
#pragma omp parallel for schedule(static)
  for (int g = 0; g < groups; ++g) {
    uint8_t* tile = scratch.Mine();
    GatherGroup(pixels, width, height, g * kGroupRows, tile);
    rowForm(tile, kGroupLanes, width, plan, tile + tileBytes);
    ScatterGroup(tile, width, height, g * kGroupRows, pixels);
  }

  const int wideBands = int(rowBytes / kBandLanes);
  const int bands = wideBands + int(rowBytes % kBandLanes) / kPixelLanes;
#pragma omp parallel for schedule(static)
  for (int b = 0; b < bands; ++b) {
    uint8_t* rings = scratch.Mine();
    if (b < wideBands) {
      bandForm(pixels + size_t(b) * kBandLanes, rowBytes, height, plan, rings);
    } else {
      uint8_t* band = pixels + size_t(wideBands) * kBandLanes + size_t(b - wideBands) * kPixelLanes;
      pixelForm(band, rowBytes, height, plan, rings);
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
  Scratch scratch;
  if (!scratch.Allocate(std::max(2 * tileBytes, size_t(height) * kBandLanes), message)) return false;
  uint8_t* pixels = image.data;
  const MaxForm rowForm = MaxFormFor<kGroupLanes>();
  const MaxForm bandForm = MaxFormFor<kBandLanes>();
  const MaxForm pixelForm = MaxFormFor<kPixelLanes>();

  if (width > 1) {
    const int groups = (height + kGroupRows - 1) / kGroupRows;
#pragma omp parallel for schedule(static)
    for (int g = 0; g < groups; ++g) {
      uint8_t* tile = scratch.Mine();
      GatherGroup(pixels, width, height, g * kGroupRows, tile);
      rowForm(tile, kGroupLanes, width, radius, tile + tileBytes);
      ScatterGroup(tile, width, height, g * kGroupRows, pixels);
    }
  }

  if (height > 1) {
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

}  // namespace kelvane_host
