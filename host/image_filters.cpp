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

// Rounded division of a window sum: (sum * scale + d / 2) / d, done as a
// multiplication and a shift, which is exact for every numerator below
// 2^bits (Granlund and Montgomery: magic = ceil(2^(bits + l) / d) with
// 2^l >= d). Numerators stay below 65536 * w: sums of at most w values below
// 65536, the bytes of a first pass times 256 included.
struct Divider {
  uint32_t scale;
  uint32_t half;
  uint32_t magic;
  int shift;
};

Divider MakeDivider(uint32_t width, uint32_t scale, uint32_t extra) {
  const uint32_t divisor = width * extra;
  int widthBits = 0;
  while ((uint32_t(1) << widthBits) < width) ++widthBits;
  int divisorBits = 0;
  while ((uint32_t(1) << divisorBits) < divisor) ++divisorBits;
  Divider d;
  d.scale = scale;
  d.half = divisor / 2;
  d.shift = 16 + widthBits + divisorBits;
  d.magic = uint32_t(((uint64_t(1) << d.shift) + divisor - 1) / divisor);
  return d;
}

struct BlurPlan {
  int half[3];
  Divider divider[3];
};

BlurPlan MakeBlurPlan(int radius) {
  BlurPlan plan;
  BlurHalfWidths(radius, plan.half);
  uint32_t width[3];
  for (int i = 0; i < 3; ++i) width[i] = uint32_t(2 * plan.half[i] + 1);
  // Bytes in, 8.8 fixed point between the passes, bytes out.
  plan.divider[0] = MakeDivider(width[0], 256, 1);
  plan.divider[1] = MakeDivider(width[1], 1, 1);
  plan.divider[2] = MakeDivider(width[2], 1, 256);
  return plan;
}

template <int L, typename In>
inline void AddLanes(uint32_t* __restrict sum, const In* __restrict enter, const In* __restrict leave) {
  for (int l = 0; l < L; ++l) sum[l] += uint32_t(enter[l]) - uint32_t(leave[l]);
}

template <int L, typename Out>
inline void DivideLanes(const uint32_t* __restrict sum, const Divider& d, Out* __restrict out) {
  const uint32_t scale = d.scale, half = d.half, magic = d.magic;
  const int shift = d.shift;
  for (int l = 0; l < L; ++l) out[l] = Out((uint64_t(sum[l] * scale + half) * magic) >> shift);
}

// The window sum at position p of a box of half-width r over the n values
// that at(q) points to, border repeated: worked out in full at 0, slid on by
// one position otherwise.
template <int L, typename In, typename At>
inline void SlideSum(uint32_t* sum, int p, int r, int n, At at) {
  if (p > 0) {
    AddLanes<L>(sum, at(std::min(p + r, n - 1)), at(std::max(p - r - 1, 0)));
    return;
  }
  const In* first = at(0);
  for (int l = 0; l < L; ++l) sum[l] = uint32_t(r + 1) * first[l];
  const int inside = std::min(r, n - 1);
  for (int q = 1; q <= inside; ++q) {
    const In* value = at(q);
    for (int l = 0; l < L; ++l) sum[l] += value[l];
  }
  if (r > inside) {
    const In* last = at(n - 1);
    const uint32_t repeats = uint32_t(r - inside);
    for (int l = 0; l < L; ++l) sum[l] += repeats * last[l];
  }
}

// The three box passes along one line of n positions, in place: position p's
// L bytes are at line + p * stride. The passes run one behind the other, each
// as soon as its input window is complete; the first two keep their outputs in
// rings just long enough for the next pass's window. Writing pass three's
// output over the input is safe because the half-widths rise: the first
// pass's window has left a position before the third pass writes it.
template <int L>
void BlurLine(uint8_t* line, size_t stride, int n, const BlurPlan& plan, uint16_t* ring1, uint16_t* ring2) {
  const int r1 = plan.half[0], r2 = plan.half[1], r3 = plan.half[2];
  const int size1 = std::min(2 * r2 + 2, n);
  const int size2 = std::min(2 * r3 + 2, n);
  auto input = [&](int q) -> const uint8_t* { return line + size_t(q) * stride; };
  auto first = [&](int q) -> const uint16_t* { return ring1 + size_t(q % size1) * L; };
  auto second = [&](int q) -> const uint16_t* { return ring2 + size_t(q % size2) * L; };
  alignas(64) uint32_t sum1[L] = {}, sum2[L] = {}, sum3[L] = {};
  for (int t = 0; t < n + r2 + r3; ++t) {
    if (t < n) {
      SlideSum<L, uint8_t>(sum1, t, r1, n, input);
      DivideLanes<L>(sum1, plan.divider[0], ring1 + size_t(t % size1) * L);
    }
    const int p2 = t - r2;
    if (p2 >= 0 && p2 < n) {
      SlideSum<L, uint16_t>(sum2, p2, r2, n, first);
      DivideLanes<L>(sum2, plan.divider[1], ring2 + size_t(p2 % size2) * L);
    }
    const int p3 = p2 - r3;
    if (p3 >= 0 && p3 < n) {
      SlideSum<L, uint16_t>(sum3, p3, r3, n, second);
      DivideLanes<L>(sum3, plan.divider[2], line + size_t(p3) * stride);
    }
  }
}

size_t BlurRingBytes(int lanes, int n, const BlurPlan& plan) {
  const size_t size1 = size_t(std::min(2 * plan.half[1] + 2, n));
  const size_t size2 = size_t(std::min(2 * plan.half[2] + 2, n));
  return RoundUp(size1 * size_t(lanes) * 2) + RoundUp(size2 * size_t(lanes) * 2);
}

// ---------------------------------------------------------------- maximum

template <int L>
inline void MaxLanes(uint8_t* __restrict out, const uint8_t* a, const uint8_t* b) {
  for (int l = 0; l < L; ++l) out[l] = a[l] > b[l] ? a[l] : b[l];
}

// The maximum over the window of half-width r around every position of a line
// of n positions, border repeated, in place (van Herk / Gil-Werman): blocks of
// 2r + 1 positions, the first starting r before the line, hold running maxima
// from their end (kept in `suffix`) and from their start (written over the
// input); any window is then the union of the end of one block and the start
// of the next, two lookups whatever r is.
template <int L>
void MaxLine(uint8_t* line, size_t stride, int n, int r, uint8_t* suffix) {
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

}  // namespace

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
  if (!scratch.Allocate(std::max(tileBytes + BlurRingBytes(kGroupLanes, width, plan),
                                 BlurRingBytes(kBandLanes, height, plan)),
                        message)) {
    return false;
  }
  uint8_t* pixels = image.data;

  const int groups = (height + kGroupRows - 1) / kGroupRows;
#pragma omp parallel for schedule(static)
  for (int g = 0; g < groups; ++g) {
    uint8_t* tile = scratch.Mine();
    uint16_t* ring1 = reinterpret_cast<uint16_t*>(tile + tileBytes);
    const size_t size1 = size_t(std::min(2 * plan.half[1] + 2, width));
    uint16_t* ring2 = reinterpret_cast<uint16_t*>(tile + tileBytes + RoundUp(size1 * kGroupLanes * 2));
    GatherGroup(pixels, width, height, g * kGroupRows, tile);
    BlurLine<kGroupLanes>(tile, kGroupLanes, width, plan, ring1, ring2);
    ScatterGroup(tile, width, height, g * kGroupRows, pixels);
  }

  const int wideBands = int(rowBytes / kBandLanes);
  const int bands = wideBands + int(rowBytes % kBandLanes) / kPixelLanes;
#pragma omp parallel for schedule(static)
  for (int b = 0; b < bands; ++b) {
    uint8_t* mine = scratch.Mine();
    uint16_t* ring1 = reinterpret_cast<uint16_t*>(mine);
    if (b < wideBands) {
      const size_t size1 = size_t(std::min(2 * plan.half[1] + 2, height));
      uint16_t* ring2 = reinterpret_cast<uint16_t*>(mine + RoundUp(size1 * kBandLanes * 2));
      BlurLine<kBandLanes>(pixels + size_t(b) * kBandLanes, rowBytes, height, plan, ring1, ring2);
    } else {
      const size_t size1 = size_t(std::min(2 * plan.half[1] + 2, height));
      uint16_t* ring2 = reinterpret_cast<uint16_t*>(mine + RoundUp(size1 * kPixelLanes * 2));
      uint8_t* band = pixels + size_t(wideBands) * kBandLanes + size_t(b - wideBands) * kPixelLanes;
      BlurLine<kPixelLanes>(band, rowBytes, height, plan, ring1, ring2);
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

  if (width > 1) {
    const int groups = (height + kGroupRows - 1) / kGroupRows;
#pragma omp parallel for schedule(static)
    for (int g = 0; g < groups; ++g) {
      uint8_t* tile = scratch.Mine();
      GatherGroup(pixels, width, height, g * kGroupRows, tile);
      MaxLine<kGroupLanes>(tile, kGroupLanes, width, radius, tile + tileBytes);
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
        MaxLine<kBandLanes>(pixels + size_t(b) * kBandLanes, rowBytes, height, radius, suffix);
      } else {
        uint8_t* band = pixels + size_t(wideBands) * kBandLanes + size_t(b - wideBands) * kPixelLanes;
        MaxLine<kPixelLanes>(band, rowBytes, height, radius, suffix);
      }
    }
  }
  return true;
}

}  // namespace kelvane_host
