#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/parallel.h"
#include "extend/extend.h"
#include "finish/finish.h"

namespace kv {

// Without a map every pixel of a pass has the same radius, so each box sum
// slides: the window of a pixel is the window of the previous pixel on its
// line, plus the samples that enter at the far end, minus those that leave
// at the near end. The image is cut into bands of columns, one per thread,
// and each band is swept from the top row to the bottom, keeping for every
// direction the window sums of the rows its lines come from. A row's eight
// means are merged in direction order and finished at once, so neither the
// stroke plane nor the running sums are ever stored.
//
// Every sum is unsigned 32-bit and wraps, like a difference of running sums,
// so it does not matter in which order the samples were added.

namespace {

// One sample of a line, as the cells it is made of, relative to the pixel:
// a single cell (weight 1, or 2 for a whole-lane point of a slope), two cells
// one above the other (a half-lane point of directions 4 and 7: both rows
// must lie inside), or two side by side (directions 5 and 6: both columns
// must lie inside).
enum class Kind { kSingle, kRowPair, kColumnPair };

struct Sample {
    Kind kind;
    uint32_t weight;
    int64_t dx, dy;  // the cell, or the first cell of a pair
};

// Sample j of the line of direction d through a pixel (j = 0 is the pixel).
Sample SampleOf(int d, int64_t j) {
    const bool whole = j % 2 == 0;
    switch (d) {
        case 0: return {Kind::kSingle, 1, 0, j};
        case 1: return {Kind::kSingle, 1, j, 0};
        case 2: return {Kind::kSingle, 1, j, j};
        case 3: return {Kind::kSingle, 1, -j, j};
        case 4: return whole ? Sample{Kind::kSingle, 2, j, j / 2} : Sample{Kind::kRowPair, 1, j, (j - 1) / 2};
        case 7: return whole ? Sample{Kind::kSingle, 2, -j, j / 2} : Sample{Kind::kRowPair, 1, -j, (j - 1) / 2};
        case 5: return whole ? Sample{Kind::kSingle, 2, j / 2, j} : Sample{Kind::kColumnPair, 1, (j - 1) / 2, j};
        default:
            return whole ? Sample{Kind::kSingle, 2, -j / 2, j} : Sample{Kind::kColumnPair, 1, -(j - 1) / 2 - 1, j};
    }
}

struct Image {
    const uint32_t* codes;
    int64_t width, height;
    const uint32_t* Row(int64_t y) const { return codes + y * width; }
};

inline uint32_t Cell(uint32_t code, uint32_t d) { return (code >> 16) == d ? (code & 0xFFFFu) : 0u; }

// acc[i] += sign × sample for the pixels x0 + i, i in [ia, ib), of row y.
// Cells outside the image count 0; a pair counts only with both cells inside.
template <bool kAdd>
void AddSample(const Image& img, uint32_t d, const Sample& s, uint32_t* acc, int64_t x0, int64_t y,
               int64_t ia, int64_t ib) {
    const int64_t row = y + s.dy;
    if (row < 0 || row >= img.height) return;
    if (s.kind == Kind::kRowPair && row + 1 >= img.height) return;
    const int64_t lastColumn = s.kind == Kind::kColumnPair ? img.width - 2 : img.width - 1;
    // Pixels whose cell column x + dx lies in 0 .. lastColumn.
    const int64_t a = std::max(ia, -s.dx - x0), b = std::min(ib, lastColumn - s.dx - x0 + 1);
    if (a >= b) return;
    const uint32_t* c = img.Row(row) + x0 + s.dx;
    const uint32_t* c2 = s.kind == Kind::kRowPair ? c + img.width : c + 1;
    if (s.kind == Kind::kSingle) {
        if (s.weight == 2) {
            for (int64_t i = a; i < b; ++i) acc[i] = kAdd ? acc[i] + 2u * Cell(c[i], d) : acc[i] - 2u * Cell(c[i], d);
        } else {
            for (int64_t i = a; i < b; ++i) acc[i] = kAdd ? acc[i] + Cell(c[i], d) : acc[i] - Cell(c[i], d);
        }
    } else {
        for (int64_t i = a; i < b; ++i) {
            const uint32_t v = Cell(c[i], d) + Cell(c2[i], d);
            acc[i] = kAdd ? acc[i] + v : acc[i] - v;
        }
    }
}

// How far a line's samples can reach and still touch the image: no sample
// beyond this many steps lies inside, whatever the radius.
inline int64_t Reach(const Image& img) { return 2 * std::max(img.width, img.height) + 2; }

// The window of one pixel, walking its line: the whole-lane samples (every
// sample of a straight line) a cell step (ex, ey) apart, and for a slope the
// half-lane pairs between them. r is at most Reach, so nothing overflows.
uint32_t LineWindow(const Image& img, uint32_t d, int64_t r, int64_t x, int64_t y) {
    static const int64_t wholeStep[8][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
    const int64_t w = img.width, h = img.height;
    const bool straight = d < 4;
    const int64_t ex = wholeStep[d][0], ey = wholeStep[d][1];
    // Whole-lane samples j = 2m (straight lines: j = m).
    const int64_t mLo = straight ? -r : -(r / 2), mHi = straight ? r : r / 2;
    const uint32_t weight = straight ? 1u : 2u;
    uint32_t sum = 0;
    for (int64_t m = mLo; m <= mHi; ++m) {
        const int64_t cx = x + m * ex, cy = y + m * ey;
        if (cx >= 0 && cx < w && cy >= 0 && cy < h) sum += weight * Cell(img.codes[cy * w + cx], d);
    }
    if (straight) return sum;
    // Half-lane samples j = 2m + 1 in −r .. r: the pair's first cell and the
    // step to its second.
    const int64_t kLo = -((r + 1) / 2), kHi = (r - 1) / 2;
    int64_t bx, by, px, py;
    switch (d) {
        case 4: bx = 1, by = 0, px = 0, py = 1; break;
        case 7: bx = -1, by = 0, px = 0, py = 1; break;
        case 5: bx = 0, by = 1, px = 1, py = 0; break;
        default: bx = -1, by = 1, px = 1, py = 0; break;
    }
    for (int64_t m = kLo; m <= kHi; ++m) {
        if (2 * m + 1 > r || 2 * m + 1 < -r) continue;
        const int64_t cx = x + bx + m * ex, cy = y + by + m * ey;
        const int64_t qx = cx + px, qy = cy + py;
        if (cx >= 0 && cy >= 0 && cx < w && cy < h && qx < w && qy < h)
            sum += Cell(img.codes[cy * w + cx], d) + Cell(img.codes[qy * w + qx], d);
    }
    return sum;
}

// The whole window of pixels [ia, ib) of row y, sample by sample: a
// vectorised row at a time for a whole row, cell by cell down the line for a
// pixel or two at a band's edge.
void FreshWindow(const Image& img, uint32_t d, int64_t r, uint32_t* acc, int64_t x0, int64_t y, int64_t ia,
                 int64_t ib) {
    const int64_t reach = std::min(r, Reach(img));
    if (ib - ia > 2) {
        for (int64_t i = ia; i < ib; ++i) acc[i] = 0;
        for (int64_t j = -reach; j <= reach; ++j)
            AddSample<true>(img, d, SampleOf(static_cast<int>(d), j), acc, x0, y, ia, ib);
        return;
    }
    for (int64_t i = ia; i < ib; ++i) acc[i] = LineWindow(img, d, reach, x0 + i, y);
}

// The line of a pixel comes from the pixel `shift` columns back on the row
// `rowsBack` rows up (direction 1: the previous pixel of the same row).
struct LineStep {
    int64_t shift, rowsBack;
};

LineStep StepOf(int d) {
    static const LineStep steps[8] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
    return steps[d];
}

// Samples that enter and leave when a window moves one line step on: straight
// lines move by one sample, slopes by two.
void MovingSamples(int d, int64_t r, Sample enter[2], Sample leave[2], int* count) {
    if (d < 4) {
        *count = 1;
        enter[0] = SampleOf(d, r);
        leave[0] = SampleOf(d, -r - 1);
    } else {
        *count = 2;
        enter[0] = SampleOf(d, r - 1);
        enter[1] = SampleOf(d, r);
        leave[0] = SampleOf(d, -r - 2);
        leave[1] = SampleOf(d, -r - 1);
    }
}

// The window sums of one direction for one row of a band: from the windows of
// the row the lines come from where those lie in the band, afresh elsewhere.
// A sample laid over the pixels [ia, ib) of row y: its cells for pixel i at
// first[i] and second[i] (the same cell twice for a doubled sample), and the
// pixels [a, b) for which all its cells lie inside. A sample whose rows lie
// outside counts nothing anywhere and reads `none`, a row of codes of no line.
struct Placed {
    bool absent;
    const uint32_t* first;
    const uint32_t* second;
    int64_t a, b;
};

Placed Place(const Image& img, const Sample& s, const uint32_t* none, int64_t x0, int64_t y, int64_t ia,
             int64_t ib) {
    const int64_t row = y + s.dy;
    if (row < 0 || row >= img.height || (s.kind == Kind::kRowPair && row + 1 >= img.height))
        return Placed{true, none, none, ia, ib};
    const int64_t lastColumn = s.kind == Kind::kColumnPair ? img.width - 2 : img.width - 1;
    const int64_t a = std::max(ia, -s.dx - x0), b = std::min(ib, lastColumn - s.dx - x0 + 1);
    const uint32_t* c = img.Row(row) + x0 + s.dx;
    const uint32_t* c2 = s.kind == Kind::kSingle ? c : (s.kind == Kind::kRowPair ? c + img.width : c + 1);
    return Placed{false, c, c2, a, b};
}

void NextWindows(const Image& img, int d, int64_t r, const uint32_t* from, uint32_t* to, const uint32_t* none,
                 int64_t x0, int64_t n, int64_t y) {
    const LineStep step = StepOf(d);
    const uint32_t dd = static_cast<uint32_t>(d);
    Sample enter[2], leave[2];
    int count;
    MovingSamples(d, r, enter, leave, &count);
    if (d == 1) {
        // Along the row itself: the moves first, then one running sum.
        for (int64_t i = 1; i < n; ++i) to[i] = 0;
        AddSample<true>(img, 1, enter[0], to, x0, y, 1, n);
        AddSample<false>(img, 1, leave[0], to, x0, y, 1, n);
        FreshWindow(img, 1, r, to, x0, y, 0, 1);
        for (int64_t i = 1; i < n; ++i) to[i] += to[i - 1];
        return;
    }
    if (y < step.rowsBack || from == nullptr) {
        FreshWindow(img, dd, r, to, x0, y, 0, n);
        return;
    }
    // Pixels whose line comes from inside the band.
    const int64_t ia = std::max<int64_t>(0, step.shift), ib = std::min(n, n + step.shift);
    const uint32_t* back = from - step.shift;

    // In the middle of the image every sample of every such pixel lies
    // inside: one loop does the whole move there.
    Placed placed[4];
    for (int k = 0; k < count; ++k) {
        placed[2 * k] = Place(img, enter[k], none, x0, y, ia, ib);
        placed[2 * k + 1] = Place(img, leave[k], none, x0, y, ia, ib);
    }
    int64_t a = ia, b = ib;
    for (int k = 0; k < 2 * count; ++k) {
        if (placed[k].absent) continue;
        a = std::max(a, placed[k].a);
        b = std::min(b, placed[k].b);
    }
    if (a >= b) a = b = ia;
    if (count == 1) {
        const uint32_t *e = placed[0].first, *l = placed[1].first;
        for (int64_t i = a; i < b; ++i) to[i] = back[i] + Cell(e[i], dd) - Cell(l[i], dd);
    } else {
        const uint32_t *e1 = placed[0].first, *e2 = placed[0].second, *e3 = placed[2].first, *e4 = placed[2].second;
        const uint32_t *l1 = placed[1].first, *l2 = placed[1].second, *l3 = placed[3].first, *l4 = placed[3].second;
        for (int64_t i = a; i < b; ++i) {
            const uint32_t in = Cell(e1[i], dd) + Cell(e2[i], dd) + Cell(e3[i], dd) + Cell(e4[i], dd);
            const uint32_t out = Cell(l1[i], dd) + Cell(l2[i], dd) + Cell(l3[i], dd) + Cell(l4[i], dd);
            to[i] = back[i] + in - out;
        }
    }
    // Near the edges of the image, sample by sample.
    auto edge = [&](int64_t lo, int64_t hi) {
        if (lo >= hi) return;
        for (int64_t i = lo; i < hi; ++i) to[i] = back[i];
        for (int k = 0; k < count; ++k) {
            AddSample<true>(img, dd, enter[k], to, x0, y, lo, hi);
            AddSample<false>(img, dd, leave[k], to, x0, y, lo, hi);
        }
    };
    edge(ia, a);
    edge(b, ib);
    if (ia > 0) FreshWindow(img, dd, r, to, x0, y, 0, ia);
    if (ib < n) FreshWindow(img, dd, r, to, x0, y, ib, n);
}

// The one place where a slope's window ends half a lane beyond the last lane:
// with an odd radius that end counts the last lane's cell twice.
template <bool kAdd>
void AddFarEnd(const Image& img, int d, int64_t r, uint32_t* sums, int64_t x0, int64_t n, int64_t y) {
    if (r % 2 == 0 || r >= Reach(img)) return;
    const int64_t half = (r - 1) / 2, w = img.width, h = img.height;
    const uint32_t dd = static_cast<uint32_t>(d);
    if (d == 4 || d == 7) {
        if (y != h - 1 - half) return;
        const uint32_t* last = img.Row(h - 1);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t c = d == 4 ? x0 + i + r : x0 + i - r;
            if (c >= 0 && c < w) sums[i] = kAdd ? sums[i] + 2u * Cell(last[c], dd) : sums[i] - 2u * Cell(last[c], dd);
        }
    } else {
        if (y + r > h - 1) return;
        const int64_t x = d == 5 ? w - 1 - half : half;
        if (x < x0 || x >= x0 + n) return;
        const uint32_t v = 2u * Cell(img.Row(y + r)[d == 5 ? w - 1 : 0], dd);
        sums[x - x0] = kAdd ? sums[x - x0] + v : sums[x - x0] - v;
    }
}

// The means of one row, merged in direction order: one loop per direction
// over the row. SSE2 has no 32-bit multiply-high, so that part is written out
// by hand; the scalar loop is the definition and does the rest of the row.
template <bool kScreen>
inline uint32_t MergeOne(uint32_t old, uint32_t sum, const Divisor32& divisor, uint32_t halve) {
    const uint32_t mean = Divide32(sum >> halve, divisor);
    return kScreen ? 65280u - ((((65280u - old) >> 8) * (65280u - mean)) / 255u) : (old > mean ? old : mean);
}

#if defined(__SSE2__)
// High and low halves of the 32 × 32-bit products of four lanes.
inline __m128i MulHigh(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
}
inline __m128i MulLow(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
}
#endif

template <bool kScreen>
void MergeInto(uint32_t* stroke, const uint32_t* sums, const Divisor32& divisor, uint32_t halve, int64_t n) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i magic = _mm_set1_epi32(static_cast<int>(divisor.magic));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(divisor.shift));
    const __m128i keep = _mm_set1_epi32(static_cast<int>(divisor.keep));
    const __m128i halveBy = _mm_cvtsi32_si128(static_cast<int>(halve));
    const __m128i full = _mm_set1_epi32(65280);
    const __m128i by255 = _mm_set1_epi32(static_cast<int>(0x80808081u));  // x / 255 = mulhi(x, m) >> 7
    const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
    for (; i + 4 <= n; i += 4) {
        const __m128i num = _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)), halveBy);
        const __m128i t = MulHigh(num, magic);
        __m128i mean = _mm_srl_epi32(_mm_add_epi32(t, _mm_srli_epi32(_mm_sub_epi32(num, t), 1)), shift);
        mean = _mm_or_si128(_mm_andnot_si128(keep, mean), _mm_and_si128(num, keep));
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stroke + i));
        // Far from any line both are 0, and merging 0 into 0 leaves 0.
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(num, old), _mm_setzero_si128())) == 0xFFFF) continue;
        __m128i merged;
        if (kScreen) {
            const __m128i product = MulLow(_mm_srli_epi32(_mm_sub_epi32(full, old), 8), _mm_sub_epi32(full, mean));
            merged = _mm_sub_epi32(full, _mm_srli_epi32(MulHigh(product, by255), 7));
        } else {
            const __m128i oldWins = _mm_cmpgt_epi32(_mm_xor_si128(old, bias), _mm_xor_si128(mean, bias));
            merged = _mm_or_si128(_mm_and_si128(oldWins, old), _mm_andnot_si128(oldWins, mean));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(stroke + i), merged);
    }
#endif
    for (; i < n; ++i) stroke[i] = MergeOne<kScreen>(stroke[i], sums[i], divisor, halve);
}

void MergeMeans(uint32_t* const rows[8][3], const int* enabled, int enabledCount, const Divisor32* divisor,
                int32_t mergeMode, uint32_t* stroke, int64_t n) {
    // Merging into 0 gives the mean itself under either rule.
    for (int64_t i = 0; i < n; ++i) stroke[i] = 0;
    for (int k = 0; k < enabledCount; ++k) {
        const int d = enabled[k];
        const uint32_t halve = d < 4 ? 0 : 1;  // slope sums are of doubled samples
        if (mergeMode == 1) {
            MergeInto<true>(stroke, rows[d][2], divisor[d], halve, n);
        } else {
            MergeInto<false>(stroke, rows[d][2], divisor[d], halve, n);
        }
    }
}

}  // namespace

int64_t SweepStateWords(int32_t width, int bands) {
    const int64_t widest = (width + bands - 1) / bands;
    return static_cast<int64_t>(bands) * kSweepRowsPerBand * widest;
}

int SweepBands(int32_t width, int threads) {
    constexpr int32_t kNarrowest = 64;  // narrower bands spend more on fresh windows than they share out
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, width / kNarrowest)));
}

void ExtendAndFinish(const uint32_t* codes, uint32_t mask, int32_t lineLength, int32_t diagonalRadius,
                     int32_t slopeRadius, int32_t mergeMode, int32_t width, int32_t height, int bands,
                     const FinishRule& finish, uint8_t* pixels, const uint32_t* reference, uint32_t* state) {
    if (width < 1 || height < 1) return;
    const Image img{codes, width, height};
    const int64_t widest = (width + bands - 1) / bands;
    int64_t radius[8];
    Divisor32 divisor[8];
    for (int d = 0; d < 8; ++d) {
        const int32_t r = ClampRadius(d < 2 ? lineLength : (d < 4 ? diagonalRadius : slopeRadius));
        radius[d] = r;
        divisor[d] = MakeDivisor32(2u * static_cast<uint32_t>(r) + 1u);
    }

    int enabled[8], enabledCount = 0;
    for (int d = 0; d < 8; ++d) {
        if (mask & (1u << d)) enabled[enabledCount++] = d;
    }

    KV_PARALLEL_FOR
    for (int band = 0; band < bands; ++band) {
        const int64_t x0 = band * widest, n = std::min<int64_t>(widest, width - x0);
        if (n <= 0) continue;
        // Three rows of window sums per direction (the rows y − 2, y − 1 and
        // y), then the merged strokes of the row.
        uint32_t* area = state + static_cast<int64_t>(band) * kSweepRowsPerBand * widest;
        uint32_t* rows[8][3];
        for (int d = 0; d < 8; ++d)
            for (int k = 0; k < 3; ++k) rows[d][k] = area + (3 * d + k) * widest;
        uint32_t* stroke = area + 24 * widest;
        uint32_t* none = area + 25 * widest;
        for (int64_t i = 0; i < n; ++i) none[i] = kNoLineCode;

        for (int64_t y = 0; y < height; ++y) {
            for (int d = 0; d < 8; ++d) {
                if (!(mask & (1u << d))) continue;
                const uint32_t* from = StepOf(d).rowsBack == 2 ? rows[d][0] : rows[d][1];
                NextWindows(img, d, radius[d], y == 0 ? nullptr : from, rows[d][2], none, x0, n, y);
            }
            for (int d = 4; d < 8; ++d) {
                if (mask & (1u << d)) AddFarEnd<true>(img, d, radius[d], rows[d][2], x0, n, y);
            }
            MergeMeans(rows, enabled, enabledCount, divisor, mergeMode, stroke, n);
            const int64_t p = y * width + x0;
            FinishRow(finish, stroke, n, pixels + 4 * p, reference + p);
            // The far-end cell was for this row's means only: the next row's
            // windows slide on from the plain sums.
            for (int d = 4; d < 8; ++d) {
                if (mask & (1u << d)) AddFarEnd<false>(img, d, radius[d], rows[d][2], x0, n, y);
            }
            for (int d = 0; d < 8; ++d) {
                uint32_t* oldest = rows[d][0];
                rows[d][0] = rows[d][1];
                rows[d][1] = rows[d][2];
                rows[d][2] = oldest;
            }
        }
    }
}

}  // namespace kv
