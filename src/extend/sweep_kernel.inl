// The kernel of the sweep: included twice by sweep_extension.cpp, once for the
// baseline instruction set and once, in another namespace, for AVX2
// (KV_TARGET and KV_WIDE say which). Both give the same bits: integer
// arithmetic only, apart from what FinishRow does in its own file.

// Sample s laid over the pixels [ia, ib) of row y (see Placed).
KV_TARGET Placed Place(const Image& img, const Sample& s, const uint32_t* none, int64_t x0, int64_t y, int64_t ia,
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

// acc[i] += sign × sample for the pixels x0 + i, i in [ia, ib), of row y.
// Cells outside the image count 0; a pair counts only with both cells inside.
template <bool kAdd>
KV_TARGET void AddSample(const Image& img, uint32_t d, const Sample& s, uint32_t* acc, int64_t x0, int64_t y,
                         int64_t ia, int64_t ib) {
    const Placed p = Place(img, s, nullptr, x0, y, ia, ib);
    if (p.absent) return;
    const uint32_t *c = p.first, *c2 = p.second;
    if (s.kind == Kind::kSingle && s.weight == 1) {
        for (int64_t i = p.a; i < p.b; ++i)
            acc[i] = kAdd ? acc[i] + DirectionValue(c[i], d) : acc[i] - DirectionValue(c[i], d);
    } else {
        // A doubled cell is its own second cell.
        for (int64_t i = p.a; i < p.b; ++i) {
            const uint32_t v = DirectionValue(c[i], d) + DirectionValue(c2[i], d);
            acc[i] = kAdd ? acc[i] + v : acc[i] - v;
        }
    }
}

// The window of one pixel, walking its line: the whole-lane samples (every
// sample of a straight line) a cell step (ex, ey) apart, and for a slope the
// half-lane pairs between them. r is at most Reach, so nothing overflows.
KV_TARGET uint32_t LineWindow(const Image& img, uint32_t d, int64_t r, int64_t x, int64_t y) {
    static const int64_t wholeStep[8][2] = {{0, 1}, {1, 0}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}, {-1, 2}, {-2, 1}};
    const int64_t w = img.width, h = img.height;
    const bool straight = d < 4;
    const int64_t ex = wholeStep[d][0], ey = wholeStep[d][1];
    // Whole-lane samples j = 2m (straight lines: j = m), only those inside.
    int64_t mLo = straight ? -r : -(r / 2), mHi = straight ? r : r / 2;
    ClipSteps(x, ex, w, &mLo, &mHi);
    ClipSteps(y, ey, h, &mLo, &mHi);
    const uint32_t weight = straight ? 1u : 2u;
    uint32_t sum = 0;
    for (int64_t m = mLo; m <= mHi; ++m) sum += weight * DirectionValue(img.codes[(y + m * ey) * w + x + m * ex], d);
    if (straight) return sum;
    // Half-lane samples j = 2m + 1 in −r .. r: the pair's first cell (bx, by)
    // on from the pixel, and the step (px, py) to its second.
    int64_t kLo = -((r + 1) / 2), kHi = r >= 1 ? (r - 1) / 2 : -1;
    int64_t bx, by, px, py;
    switch (d) {
        case 4:
            bx = 1, by = 0, px = 0, py = 1;
            break;
        case 7:
            bx = -1, by = 0, px = 0, py = 1;
            break;
        case 5:
            bx = 0, by = 1, px = 1, py = 0;
            break;
        default:
            bx = -1, by = 1, px = 1, py = 0;
            break;
    }
    ClipSteps(x + bx, ex, w - px, &kLo, &kHi);
    ClipSteps(y + by, ey, h - py, &kLo, &kHi);
    for (int64_t m = kLo; m <= kHi; ++m) {
        const int64_t c = (y + by + m * ey) * w + x + bx + m * ex;
        sum += DirectionValue(img.codes[c], d) + DirectionValue(img.codes[c + py * w + px], d);
    }
    return sum;
}

// The whole window of pixels [ia, ib) of row y, sample by sample: a
// vectorised row at a time for a whole row, cell by cell down the line for a
// pixel or two at a band's edge.
KV_TARGET void FreshWindow(const Image& img, uint32_t d, int64_t r, uint32_t* acc, int64_t x0, int64_t y, int64_t ia,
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

// Near the edges of the image, sample by sample.
KV_TARGET void MoveNearEdges(const Image& img, uint32_t dd, const Sample* enter, const Sample* leave, int count,
                             const uint32_t* back, uint32_t* to, int64_t x0, int64_t y, int64_t lo, int64_t hi) {
    if (lo >= hi) return;
    for (int64_t i = lo; i < hi; ++i) to[i] = back[i];
    for (int k = 0; k < count; ++k) {
        AddSample<true>(img, dd, enter[k], to, x0, y, lo, hi);
        AddSample<false>(img, dd, leave[k], to, x0, y, lo, hi);
    }
}

// to[i] += to[i − 1] along the row: each window is the one before it plus
// its moves. Wrapping sums, so the order of the additions does not matter.
KV_TARGET void RunningSum(uint32_t* to, int64_t n) {
#if KV_WIDE
    RunningSums(to, to, n);
#else
    for (int64_t i = 1; i < n; ++i) to[i] += to[i - 1];
#endif
}

KV_TARGET void NextWindows(const Image& img, int d, int64_t r, const Moves& moves, const uint32_t* from, uint32_t* to,
                           const uint32_t* none, int64_t x0, int64_t n, int64_t y) {
    const LineStep step = StepOf(d);
    const uint32_t dd = static_cast<uint32_t>(d);
    const Sample* enter = moves.enter;
    const Sample* leave = moves.leave;
    const int count = moves.count;
    if (d == 1) {
        // Along the row itself: the moves first, then one running sum.
        for (int64_t i = 1; i < n; ++i) to[i] = 0;
        AddSample<true>(img, 1, enter[0], to, x0, y, 1, n);
        AddSample<false>(img, 1, leave[0], to, x0, y, 1, n);
        FreshWindow(img, 1, r, to, x0, y, 0, 1);
        RunningSum(to, n);
        return;
    }
    if (from == nullptr) {
        FreshWindow(img, dd, r, to, x0, y, 0, n);
        return;
    }
    // Pixels whose line comes from inside the band: a band narrower than the
    // step has none.
    const int64_t ia = std::min(n, std::max<int64_t>(0, step.shift));
    const int64_t ib = std::max(ia, std::min(n, n + step.shift));
    const uint32_t* back = from - step.shift;
    if (ia >= ib) {
        FreshWindow(img, dd, r, to, x0, y, 0, n);
        return;
    }

    // In the middle of the image every sample of every such pixel lies
    // inside: one loop does the whole move there.
    Placed placed[4];
    placed[0] = placed[1] = placed[2] = placed[3] = Placed{true, none, none, ia, ib};  // straight lines use two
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
        for (int64_t i = a; i < b; ++i) to[i] = back[i] + DirectionValue(e[i], dd) - DirectionValue(l[i], dd);
    } else {
        // A slope's two samples at either end (j and j + 1): one of them a
        // whole-lane cell counted twice (both its cells the same, as are an
        // absent sample's), read once and doubled, the other a pair.
        const int ew = placed[0].first == placed[0].second ? 0 : 2, lw = placed[1].first == placed[1].second ? 1 : 3;
        const uint32_t *e = placed[ew].first, *e1 = placed[2 - ew].first, *e2 = placed[2 - ew].second;
        const uint32_t *l = placed[lw].first, *l1 = placed[4 - lw].first, *l2 = placed[4 - lw].second;
        for (int64_t i = a; i < b; ++i) {
            const uint32_t in = 2u * DirectionValue(e[i], dd) + DirectionValue(e1[i], dd) + DirectionValue(e2[i], dd);
            const uint32_t out = 2u * DirectionValue(l[i], dd) + DirectionValue(l1[i], dd) + DirectionValue(l2[i], dd);
            to[i] = back[i] + in - out;
        }
    }
    MoveNearEdges(img, dd, enter, leave, count, back, to, x0, y, ia, a);
    MoveNearEdges(img, dd, enter, leave, count, back, to, x0, y, b, ib);
    if (ia > 0) FreshWindow(img, dd, r, to, x0, y, 0, ia);
    if (ib < n) FreshWindow(img, dd, r, to, x0, y, ib, n);
}

// The one place where a slope's window ends half a lane beyond the last lane:
// with an odd radius that end counts the last lane's cell twice.
template <bool kAdd>
KV_TARGET void AddFarEnd(const Image& img, int d, int64_t r, uint32_t* sums, int64_t x0, int64_t n, int64_t y) {
    if (r % 2 == 0 || r >= Reach(img)) return;
    const int64_t half = (r - 1) / 2, w = img.width, h = img.height;
    const uint32_t dd = static_cast<uint32_t>(d);
    if (d == 4 || d == 7) {
        if (y != h - 1 - half) return;
        const uint32_t* last = img.Row(h - 1);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t c = d == 4 ? x0 + i + r : x0 + i - r;
            if (c >= 0 && c < w)
                sums[i] =
                    kAdd ? sums[i] + 2u * DirectionValue(last[c], dd) : sums[i] - 2u * DirectionValue(last[c], dd);
        }
    } else {
        if (y + r > h - 1) return;
        const int64_t x = d == 5 ? w - 1 - half : half;
        if (x < x0 || x >= x0 + n) return;
        const uint32_t v = 2u * DirectionValue(img.Row(y + r)[d == 5 ? w - 1 : 0], dd);
        sums[x - x0] = kAdd ? sums[x - x0] + v : sums[x - x0] - v;
    }
}

// The means of one row, merged in direction order: one loop per direction
// over the row. SSE2 has no 32-bit multiply-high, so that part is written out
// by hand; the scalar loop is the definition and does the rest of the row.
// No mean exceeds kFullScale (see lanes.h), so the screen divides by
// 255 with shifts alone, and the first direction, merged into 0, gives its
// mean itself under either rule (kFirst). Every group is merged, even far
// from any line where both are 0: a test for it costs more in mispredicted
// branches than the merge.
template <bool kScreen>
KV_TARGET inline uint32_t MergeOne(uint32_t old, uint32_t sum, const Divisor32& divisor, uint32_t halve) {
    return MergeStroke(old, Divide32(sum >> halve, divisor), kScreen ? 1 : 0);
}

#if KV_WIDE
// Eight lanes at a time.
template <bool kScreen, bool kFirst, bool kOne>
KV_TARGET void MergeInto(uint32_t* stroke, const uint32_t* sums, const Divisor32& divisor, uint32_t halve, int64_t n) {
    int64_t i = 0;
    const __m256i magic = _mm256_set1_epi32(static_cast<int>(divisor.magic));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(divisor.shift));
    const __m128i halveBy = _mm_cvtsi32_si128(static_cast<int>(halve));
    for (; i + 8 <= n; i += 8) {
        const __m256i num = _mm256_srl_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i)), halveBy);
        MergeMeanEight<kScreen, kFirst, kOne>(num, magic, shift, stroke + i);
    }
    for (; i < n; ++i) stroke[i] = MergeOne<kScreen>(kFirst ? 0 : stroke[i], sums[i], divisor, halve);
}
#else
#if defined(__SSE2__)
// High and low halves of the 32 × 32-bit products of four lanes.
KV_TARGET inline __m128i MulHigh(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
}
KV_TARGET inline __m128i MulLow(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
}
#endif

template <bool kScreen, bool kFirst, bool kOne>
KV_TARGET void MergeInto(uint32_t* stroke, const uint32_t* sums, const Divisor32& divisor, uint32_t halve, int64_t n) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i magic = _mm_set1_epi32(static_cast<int>(divisor.magic));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(divisor.shift));
    const __m128i halveBy = _mm_cvtsi32_si128(static_cast<int>(halve));
    const __m128i full = _mm_set1_epi32(kFullScale);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
    for (; i + 4 <= n; i += 4) {
        const __m128i num = _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)), halveBy);
        __m128i mean = num;
        if (!kOne) {
            const __m128i t = MulHigh(num, magic);
            mean = _mm_srl_epi32(_mm_add_epi32(t, _mm_srli_epi32(_mm_sub_epi32(num, t), 1)), shift);
        }
        __m128i merged = mean;
        if (!kFirst && kScreen) {
            const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stroke + i));
            const __m128i product = MulLow(_mm_srli_epi32(_mm_sub_epi32(full, old), 8), _mm_sub_epi32(full, mean));
            const __m128i u = _mm_add_epi32(product, one);  // DivideSmallBy255
            const __m128i quotient =
                _mm_srli_epi32(_mm_add_epi32(u, _mm_srli_epi32(_mm_add_epi32(u, _mm_srli_epi32(product, 8)), 8)), 8);
            merged = _mm_sub_epi32(full, quotient);
        } else if (!kFirst) {
            const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stroke + i));
            const __m128i oldWins = _mm_cmpgt_epi32(_mm_xor_si128(old, bias), _mm_xor_si128(mean, bias));
            merged = _mm_or_si128(_mm_and_si128(oldWins, old), _mm_andnot_si128(oldWins, mean));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(stroke + i), merged);
    }
#endif
    for (; i < n; ++i) stroke[i] = MergeOne<kScreen>(kFirst ? 0 : stroke[i], sums[i], divisor, halve);
}
#endif  // KV_WIDE

template <bool kScreen>
KV_TARGET void MergeDirection(uint32_t* stroke, const uint32_t* sums, const Divisor32& divisor, uint32_t halve,
                              bool first, int64_t n) {
    // A divisor of 1 (radius 0) leaves each sum as it is (kOne).
    const bool one = divisor.keep != 0;
    if (first) {
        one ? MergeInto<kScreen, true, true>(stroke, sums, divisor, halve, n)
            : MergeInto<kScreen, true, false>(stroke, sums, divisor, halve, n);
    } else {
        one ? MergeInto<kScreen, false, true>(stroke, sums, divisor, halve, n)
            : MergeInto<kScreen, false, false>(stroke, sums, divisor, halve, n);
    }
}

KV_TARGET void MergeMeans(uint32_t* const rows[8][3], const int* enabled, int enabledCount, const Divisor32* divisor,
                          int32_t mergeMode, uint32_t* stroke, int64_t n) {
    if (enabledCount == 0)
        for (int64_t i = 0; i < n; ++i) stroke[i] = 0;
    for (int k = 0; k < enabledCount; ++k) {
        const int d = enabled[k];
        const uint32_t halve = d < 4 ? 0 : 1;  // slope sums are of doubled samples
        if (mergeMode == 1) {
            MergeDirection<true>(stroke, rows[d][2], divisor[d], halve, k == 0, n);
        } else {
            MergeDirection<false>(stroke, rows[d][2], divisor[d], halve, k == 0, n);
        }
    }
}

// One tile, the columns x0 .. x0 + n − 1 of the rows y0 .. y1 − 1, swept
// from its top row down.
KV_TARGET void SweepTile(const Image& img, uint32_t mask, const int64_t radius[8], const Divisor32 divisor[8],
                         const int* enabled, int enabledCount, int32_t mergeMode, const FinishTables& finish,
                         uint8_t* pixels, const uint32_t* reference, uint32_t* rows[8][3], uint32_t* stroke,
                         uint32_t* none, int64_t x0, int64_t n, int64_t y0, int64_t y1) {
    // rows[d]: the window sums of the rows y − 2, y − 1 and y; a tile too
    // short to slide from a row above has the same row in several places.
    for (int64_t i = 0; i < n; ++i) none[i] = kNoLineCode;

    Moves moves[8];
    for (int k = 0; k < enabledCount; ++k) {
        Moves& m = moves[enabled[k]];
        MovingSamples(enabled[k], radius[enabled[k]], m.enter, m.leave, &m.count);
    }

    for (int64_t y = y0; y < y1; ++y) {
        for (int k = 0; k < enabledCount; ++k) {
            const int d = enabled[k];
            const LineStep step = StepOf(d);
            // The first rows of a tile have no rows above them to slide from.
            const uint32_t* from = y - y0 < step.rowsBack ? nullptr : (step.rowsBack == 2 ? rows[d][0] : rows[d][1]);
            NextWindows(img, d, radius[d], moves[d], from, rows[d][2], none, x0, n, y);
        }
        for (int d = 4; d < 8; ++d) {
            if (mask & (1u << d)) AddFarEnd<true>(img, d, radius[d], rows[d][2], x0, n, y);
        }
        MergeMeans(rows, enabled, enabledCount, divisor, mergeMode, stroke, n);
        const int64_t p = y * img.width + x0;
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
