// The kernel of the drawing with a map, tile by tile: included twice by
// mapped_extension.cpp, once for the baseline instruction set and once, in
// another namespace, for AVX2 (KV_TARGET says which). Integer arithmetic only,
// apart from what FinishRow does in its own file, so both give the same bits.

// Row y of direction plane d over the columns [x, x + count), 0 outside the image.
KV_TARGET void DirectionRow(const uint32_t* codes, int64_t width, int64_t height, uint32_t d, int64_t y, int64_t x,
                            int64_t count, uint32_t* out) {
    if (y < 0 || y >= height) {
        for (int64_t i = 0; i < count; ++i) out[i] = 0;
        return;
    }
    const int64_t a = std::clamp<int64_t>(-x, 0, count), b = std::clamp<int64_t>(width - x, a, count);
    const uint32_t* row = codes + y * width + x;
    for (int64_t i = 0; i < a; ++i) out[i] = 0;
    for (int64_t i = a; i < b; ++i) out[i] = DirectionValue(row[i], d);
    for (int64_t i = b; i < count; ++i) out[i] = 0;
}

// q[xx] = cell[xx] + prev[xx + back] where xx + back lies in [0, s), and
// cell[xx] alone elsewhere (and everywhere without a row to come from).
KV_TARGET inline void ChainRow(uint32_t* q, const uint32_t* cell, const uint32_t* prev, int64_t back, int64_t s) {
    if (prev == nullptr) {
        for (int64_t xx = 0; xx < s; ++xx) q[xx] = cell[xx];
        return;
    }
    const int64_t lo = std::clamp<int64_t>(-back, 0, s), hi = std::clamp<int64_t>(s - back, lo, s);
    for (int64_t xx = 0; xx < lo; ++xx) q[xx] = cell[xx];
    const uint32_t* from = prev + back;
    for (int64_t xx = lo; xx < hi; ++xx) q[xx] = cell[xx] + from[xx];
    for (int64_t xx = hi; xx < s; ++xx) q[xx] = cell[xx];
}

// The running sums of direction d over the buffer of one tile: Q[yy][xx] sums
// the samples of the line through buffer cell (xx, yy) from where the line
// enters the buffer up to that cell; for the slopes H = Q plus the half-lane
// sample one step on, the sum up to the point after the cell (a pair beyond
// the last lane counts that lane's cell twice, which only a window's far end
// ever reads). A window's sum is then one entry minus another.
KV_TARGET void TileSums(const uint32_t* codes, int64_t width, int64_t height, int d, const TileFrame& f, int64_t x0,
                        int64_t y0, uint32_t* Q, uint32_t* pRows) {
    const uint32_t dd = static_cast<uint32_t>(d);
    const int64_t s = f.stride, bx = x0 - f.left, by = y0 - f.top;
    uint32_t* H = Q + f.hOffset;
    // Rows of the plane with two cells to spare on either side: the pairs of
    // the buffer's edge cells read them. The fourth row holds each cell's
    // own samples: the cell, and for a slope the pair before it.
    const int64_t span = s + 4;
    uint32_t* rows[3] = {pRows, pRows + span, pRows + 2 * span};
    uint32_t* cell = pRows + 3 * span;
    // Columns whose pair of neighbouring columns lies inside the image (5
    // and 6), and whose own column does (for H).
    const int64_t c56 = d == 5 ? -1 : 0;
    const int64_t pa = std::clamp<int64_t>(-bx - c56, 0, s), pb = std::clamp<int64_t>(width - 1 - bx - c56, pa, s);
    const int64_t ia = std::clamp<int64_t>(-bx, 0, s), ib = std::clamp<int64_t>(width - bx, ia, s);
    DirectionRow(codes, width, height, dd, by - 1, bx - 2, span, rows[0]);
    DirectionRow(codes, width, height, dd, by, bx - 2, span, rows[1]);
    for (int64_t yy = 0; yy < f.rows; ++yy) {
        const int64_t y = by + yy;
        const uint32_t* up = rows[0] + 2;  // row y − 1, so that up[xx] is column bx + xx
        const uint32_t* at = rows[1] + 2;  // row y
        uint32_t* q = Q + yy * s;
        const uint32_t* q1 = yy >= 1 ? Q + (yy - 1) * s : nullptr;
        const uint32_t* q2 = yy >= 2 ? Q + (yy - 2) * s : nullptr;
        switch (d) {
            case 0:
                ChainRow(q, at, q1, 0, s);
                break;
            case 1: {
#if KV_WIDE
                RunningSums(q, at, s);
#else
                uint32_t run = 0;
                for (int64_t xx = 0; xx < s; ++xx) q[xx] = run += at[xx];
#endif
                break;
            }
            case 2:
                ChainRow(q, at, q1, -1, s);
                break;
            case 3:
                ChainRow(q, at, q1, 1, s);
                break;
            case 4:
            case 7: {
                // The pair before the cell: one column back (4) or on (7), rows y − 1 and y.
                const int64_t c = d == 4 ? -1 : 1;
                if (y >= 1 && y <= height - 1) {
                    for (int64_t xx = 0; xx < s; ++xx) cell[xx] = up[xx + c] + at[xx + c] + 2u * at[xx];
                } else {
                    for (int64_t xx = 0; xx < s; ++xx) cell[xx] = 2u * at[xx];
                }
                ChainRow(q, cell, q1, d == 4 ? -2 : 2, s);
                break;
            }
            default: {
                // Directions 5 and 6: the pair before the cell lies on row y − 1,
                // columns x − 1 and x (5) or x and x + 1 (6), both inside.
                for (int64_t xx = 0; xx < pa; ++xx) cell[xx] = 2u * at[xx];
                for (int64_t xx = pa; xx < pb; ++xx) cell[xx] = 2u * at[xx] + up[xx + c56] + up[xx + c56 + 1];
                for (int64_t xx = pb; xx < s; ++xx) cell[xx] = 2u * at[xx];
                ChainRow(q, cell, q2, d == 5 ? -1 : 1, s);
                break;
            }
        }
        if (d >= 4) {
            // H needs row y + 1 as well.
            DirectionRow(codes, width, height, dd, y + 1, bx - 2, span, rows[2]);
            const uint32_t* below = rows[2] + 2;
            uint32_t* h = H + yy * s;
            if (d == 4 || d == 7) {
                const int64_t c = d == 4 ? 1 : -1;
                if (y >= 0 && y <= height - 2) {
                    for (int64_t xx = 0; xx < s; ++xx) h[xx] = q[xx] + at[xx + c] + below[xx + c];
                } else if (y == height - 1) {
                    for (int64_t xx = 0; xx < s; ++xx) h[xx] = q[xx] + 2u * at[xx + c];
                } else {
                    for (int64_t xx = 0; xx < s; ++xx) h[xx] = q[xx];
                }
            } else {
                // Lower lane x and upper x + 1 (5), or lower x and upper x − 1
                // (6); the last lane's column has no upper lane and counts twice.
                const int64_t c = d == 5 ? 1 : -1;
                for (int64_t xx = 0; xx < ia; ++xx) h[xx] = q[xx];
                for (int64_t xx = ia; xx < ib; ++xx) h[xx] = q[xx] + below[xx] + below[xx + c];
                for (int64_t xx = ib; xx < s; ++xx) h[xx] = q[xx];
                const int64_t last = (d == 5 ? width - 1 : 0) - bx;
                if (last >= 0 && last < s) h[last] = q[last] + 2u * below[last];
            }
        }
        uint32_t* oldest = rows[0];
        rows[0] = rows[1];
        rows[1] = rows[2];
        rows[2] = oldest;
        if (d < 4) DirectionRow(codes, width, height, dd, y + 1, bx - 2, span, rows[1]);
    }
}

// Where the two entries of a window of radius r lie, relative to the pixel's
// own entry: sum = buffer[end] − buffer[before].
KV_TARGET inline void WindowEntries(const TileFrame& f, bool slope, int64_t r, int64_t* end, int64_t* before) {
    if (!slope) {
        *end = r * f.step;
        *before = -(r + 1) * f.step;
    } else if (r % 2 == 0) {
        *end = (r / 2) * f.step;
        *before = f.hOffset - (r / 2 + 1) * f.step;
    } else {
        *end = f.hOffset + ((r - 1) / 2) * f.step;
        *before = -((r - 1) / 2 + 1) * f.step;
    }
}

// The means of direction d for the pixels [0, n) of one tile row, merged into
// `stroke`: `weight` holds their map weights, `Q` the tile's sums, `origin`
// the entry of the row's first pixel. This scalar form is the definition;
// the AVX2 form below does groups of eight and leaves the rest to it.
// kFirst: the first direction, merged into 0, which gives the mean itself
// under either rule (no mean exceeds kFullScale, see lanes.h).
template <bool kScreen, bool kFirst>
KV_TARGET void MergeMeansPlain(const uint32_t* Q, int64_t origin, const TileFrame& f, bool slope, const int32_t* radius,
                               const Divisor32* narrow, int64_t reach, const int32_t* weight, int64_t from, int64_t n,
                               uint32_t* stroke) {
    const uint32_t halve = slope ? 1u : 0u;
    for (int64_t i = from; i < n; ++i) {
        int64_t end, before;
        WindowEntries(f, slope, std::min<int64_t>(radius[weight[i]], reach), &end, &before);
        const uint32_t* at = Q + origin + i;
        const uint32_t sum = (at[end] - at[before]) >> halve;
        stroke[i] = MergeStroke(kFirst ? 0 : stroke[i], Divide32(sum, narrow[weight[i]]), kScreen ? 1 : 0);
    }
}

#if KV_WIDE
// The means of the groups of eight from pixel i on whose weights all lie
// within first .. last, a run of weights of one radius: the entries at `end`
// and `before` from each pixel's own and one divisor for all (kOne: a divisor
// of 1, the sums themselves). Returns where the run of such groups ends.
template <bool kScreen, bool kFirst, bool kOne>
KV_TARGET inline int64_t MergeOneRadius(const uint32_t* at, int64_t end, int64_t before, __m128i halve,
                                        const Divisor32& dv, const uint32_t* spans, int32_t first, int32_t last,
                                        int64_t i, int64_t n, uint32_t* stroke) {
    const __m256i magic = _mm256_set1_epi32(static_cast<int>(dv.magic));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(dv.shift));
    do {
        const __m256i num =
            _mm256_srl_epi32(_mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + end)),
                                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + before))),
                             halve);
        MergeMeanEight<kScreen, kFirst, kOne>(num, magic, shift, stroke + i);
        i += 8;
        if (i + 8 > n) break;
        const uint32_t span = spans[i / 8];
        if (static_cast<int32_t>(span & 0xFFFFu) < first || static_cast<int32_t>(span >> 16) > last) break;
    } while (true);
    return i;
}

// The means of eight sums (a slope's halved first) with a divisor per lane,
// merged into the eight strokes at `stroke`.
template <bool kScreen, bool kFirst>
KV_TARGET inline void MergeEight(__m256i sum, __m128i halve, __m256i magic, __m256i shift, __m256i keep,
                                 uint32_t* stroke) {
    const __m256i num = _mm256_srl_epi32(sum, halve);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(num, magic), 32);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(num, 32), _mm256_srli_epi64(magic, 32));
    const __m256i t = _mm256_blend_epi32(even, odd, 0xAA);
    const __m256i mean = _mm256_srlv_epi32(_mm256_add_epi32(t, _mm256_srli_epi32(_mm256_sub_epi32(num, t), 1)), shift);
    StoreMergedEight<kScreen, kFirst>(_mm256_blendv_epi8(mean, num, keep), stroke);
}

// Eight pixels at a time. Eight neighbours mostly share one radius (maps
// change slowly), and so do the groups that follow them: a run of groups of
// one radius goes without looking anything up again. A group over two radii
// reads two runs of eight entries, those of its lightest weight's radius and
// of its heaviest's, and each lane takes those of its own, without a branch
// that depends on which it is; over more, one pair of runs per radius, and
// over many, each lane's entries and divisor on its own. Every group is
// merged, even where both are 0: a test for it costs more in mispredicted
// branches than the merge. `ends` and `befores` hold the entries of each
// weight of the tile.
template <bool kScreen, bool kFirst>
KV_TARGET void MergeRowMeans(const uint32_t* Q, int64_t origin, const TileFrame& f, bool slope, const int32_t* radius,
                             const int32_t* firstOfRadius, const int32_t* lastOfRadius, const Divisor32* narrow,
                             const int64_t* ends, const int64_t* befores, int64_t reach, const int32_t* weight,
                             const uint32_t* spans, int64_t n, uint32_t* stroke) {
    const __m128i halve = _mm_cvtsi32_si128(slope ? 1 : 0);
    const __m256i three = _mm256_set1_epi32(3);
    const int* fields = reinterpret_cast<const int*>(narrow);  // magic, shift, keep of each weight
    constexpr int kMostRuns = 5;
    static_assert(sizeof(Divisor32) == 12, "three 32-bit fields");
    const uint32_t* at = Q + origin;
    int64_t i = 0;
    while (i + 8 <= n) {
        // The lightest and the heaviest weight of the eight, worked out once
        // per tile row by WeightSpans.
        const uint32_t span = spans[i / 8];
        const int32_t lightest = static_cast<int32_t>(span & 0xFFFFu), heaviest = static_cast<int32_t>(span >> 16);
        const int32_t lightLast = lastOfRadius[lightest];
        if (lightLast >= heaviest) {
            // One radius for all eight, as for most groups, and mostly for
            // the groups that follow.
            const Divisor32& dv = narrow[lightest];
            const int32_t first = firstOfRadius[lightest];
            const int64_t end = ends[lightest], before = befores[lightest];
            i = dv.keep != 0 ? MergeOneRadius<kScreen, kFirst, true>(at, end, before, halve, dv, spans, first,
                                                                     lightLast, i, n, stroke)
                             : MergeOneRadius<kScreen, kFirst, false>(at, end, before, halve, dv, spans, first,
                                                                      lightLast, i, n, stroke);
            continue;
        }
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + i));
        if (firstOfRadius[heaviest] == lightLast + 1) {
            // Two runs: lanes beyond the lightest weight's take the heaviest's.
            const __m256i heavy = _mm256_cmpgt_epi32(w, _mm256_set1_epi32(lightLast));
            const __m256i light =
                _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + ends[lightest])),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + befores[lightest])));
            const __m256i other =
                _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + ends[heaviest])),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + befores[heaviest])));
            const Divisor32 &dl = narrow[lightest], &dh = narrow[heaviest];
            const __m256i magic = _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<int>(dl.magic)),
                                                     _mm256_set1_epi32(static_cast<int>(dh.magic)), heavy);
            const __m256i shift = _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<int>(dl.shift)),
                                                     _mm256_set1_epi32(static_cast<int>(dh.shift)), heavy);
            const __m256i keep = _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<int>(dl.keep)),
                                                    _mm256_set1_epi32(static_cast<int>(dh.keep)), heavy);
            MergeEight<kScreen, kFirst>(_mm256_blendv_epi8(light, other, heavy), halve, magic, shift, keep, stroke + i);
            i += 8;
            continue;
        }
        // Runs of weights of one radius from the lightest on: each run's
        // windows are two runs of eight entries, and each lane takes those of
        // the run its weight lies in. Groups over more runs than that pays
        // for go lane by lane.
        int32_t start = lightest;
        __m256i sum = _mm256_setzero_si256(), magic = sum, shift = sum, keep = sum;
        int runs = 0;
        for (;;) {
            const __m256i run =
                _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + ends[start])),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + befores[start])));
            const Divisor32& dv = narrow[start];
            // Lanes at least as heavy as the run's first weight; heavier runs follow and take theirs.
            const __m256i in = _mm256_cmpgt_epi32(w, _mm256_set1_epi32(start - 1));
            sum = _mm256_blendv_epi8(sum, run, in);
            magic = _mm256_blendv_epi8(magic, _mm256_set1_epi32(static_cast<int>(dv.magic)), in);
            shift = _mm256_blendv_epi8(shift, _mm256_set1_epi32(static_cast<int>(dv.shift)), in);
            keep = _mm256_blendv_epi8(keep, _mm256_set1_epi32(static_cast<int>(dv.keep)), in);
            const int32_t last = lastOfRadius[start];
            if (last >= heaviest || ++runs == kMostRuns) break;
            start = last + 1;
        }
        if (runs == kMostRuns) {
            alignas(32) uint32_t lanes[8];
            for (int j = 0; j < 8; ++j) lanes[j] = at[i + j + ends[weight[i + j]]] - at[i + j + befores[weight[i + j]]];
            sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
            const __m256i k = _mm256_mullo_epi32(w, three);
            magic = _mm256_i32gather_epi32(fields, k, 4);
            shift = _mm256_i32gather_epi32(fields + 1, k, 4);
            keep = _mm256_i32gather_epi32(fields + 2, k, 4);
        }
        MergeEight<kScreen, kFirst>(sum, halve, magic, shift, keep, stroke + i);
        i += 8;
    }
    MergeMeansPlain<kScreen, kFirst>(Q, origin, f, slope, radius, narrow, reach, weight, i, n, stroke);
}
#else
template <bool kScreen, bool kFirst>
KV_TARGET void MergeRowMeans(const uint32_t* Q, int64_t origin, const TileFrame& f, bool slope, const int32_t* radius,
                             const int32_t* firstOfRadius, const int32_t* lastOfRadius, const Divisor32* narrow,
                             const int64_t* ends, const int64_t* befores, int64_t reach, const int32_t* weight,
                             const uint32_t* spans, int64_t n, uint32_t* stroke) {
    (void)firstOfRadius;
    (void)lastOfRadius;
    (void)ends;
    (void)befores;
    (void)spans;
    MergeMeansPlain<kScreen, kFirst>(Q, origin, f, slope, radius, narrow, reach, weight, 0, n, stroke);
}
#endif

#if KV_WIDE
// The lightest weight of each whole group of eight of a row in the low 16
// bits, the heaviest in the high ones: what every direction's means read.
KV_TARGET void WeightSpans(const int32_t* weight, int64_t n, uint32_t* spans) {
    for (int64_t i = 0; i + 8 <= n; i += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + i));
        __m256i lo = _mm256_min_epi32(w, _mm256_permute2x128_si256(w, w, 1));
        __m256i hi = _mm256_max_epi32(w, _mm256_permute2x128_si256(w, w, 1));
        lo = _mm256_min_epi32(lo, _mm256_shuffle_epi32(lo, 0x4E));
        hi = _mm256_max_epi32(hi, _mm256_shuffle_epi32(hi, 0x4E));
        lo = _mm256_min_epi32(lo, _mm256_shuffle_epi32(lo, 0xB1));
        hi = _mm256_max_epi32(hi, _mm256_shuffle_epi32(hi, 0xB1));
        spans[i / 8] =
            static_cast<uint32_t>(_mm256_cvtsi256_si32(lo)) | (static_cast<uint32_t>(_mm256_cvtsi256_si32(hi)) << 16);
    }
}
#endif

// One tile, the columns x0 .. x0 + n − 1 of the rows y0 .. y1 − 1: each
// enabled direction's sums over the tile and its halo, its means merged into
// the tile's strokes in direction order, then the tile's rows finished. The
// halo is only as wide as the longest window of the tile's own weights: maps
// change slowly, and most tiles lie where they are lighter than the heaviest
// weight of the image. The work space is sized for the buffers of the
// image's heaviest weight; `tileColumns` × `tileRows` is the layout's tile.
KV_TARGET void MappedTile(const uint32_t* codes, uint32_t mask, int32_t mergeMode, int64_t width, int64_t height,
                          const int32_t* mapWeights, const MappedTables& tables, const TileTables& shared,
                          const int64_t reach[8], const FinishTables& finish, uint8_t* pixels,
                          const uint32_t* reference, uint32_t* space, int64_t bufferWords, int64_t groupsOffset,
                          int64_t tileColumns, int64_t tileRows, int64_t x0, int64_t n, int64_t y0, int64_t y1) {
    uint32_t* Q = space;
    uint32_t* stroke = space + bufferWords;
    uint32_t* pRows = stroke + tileColumns * (y1 - y0);
    uint32_t* spans = space + groupsOffset;
    const int64_t spansPerRow = (tileColumns + 7) / 8;
#if KV_WIDE
    for (int64_t y = y0; y < y1; ++y) WeightSpans(mapWeights + y * width + x0, n, spans + (y - y0) * spansPerRow);
#endif
    int32_t lightest = kMaxMapWeight, heaviest = 0;
    for (int64_t y = y0; y < y1; ++y) {
        const int32_t* weight = mapWeights + y * width + x0;
        for (int64_t i = 0; i < n; ++i) {
            lightest = std::min(lightest, weight[i]);
            heaviest = std::max(heaviest, weight[i]);
        }
    }
    // Each of the tile's weights' entries, relative to the pixel's own, for
    // the direction at hand (the vector means read them).
    int64_t ends[kMaxMapWeight + 1], befores[kMaxMapWeight + 1];
    // The first direction takes its means as they are (kFirst); without
    // one the strokes stay 0.
    if ((mask & 255u) == 0)
        for (int64_t i = 0; i < n * (y1 - y0); ++i) stroke[i] = 0;
    bool first = true;
    for (int d = 0; d < 8; ++d) {
        if (!(mask & (1u << d))) continue;
        const TileFrame f =
            FrameOf(d, std::min<int64_t>(shared.longestUpTo[kFamily[d]][heaviest], reach[d]), tileColumns, tileRows);
        TileSums(codes, width, height, d, f, x0, y0, Q, pRows);
        const PassRadii& radii = RadiiOf(tables, d);
#if KV_WIDE
        for (int32_t k = lightest; k <= heaviest; ++k)
            WindowEntries(f, d >= 4, std::min<int64_t>(radii.radius[k], reach[d]), ends + k, befores + k);
#endif
        for (int64_t y = y0; y < y1; ++y) {
            const int64_t origin = (y - y0 + f.top) * f.stride + f.left;
            const int32_t* weight = mapWeights + y * width + x0;
            uint32_t* row = stroke + (y - y0) * n;
            const uint32_t* rowSpans = spans + (y - y0) * spansPerRow;
            const int32_t* firstOf = shared.firstOfRadius[kFamily[d]];
            const int32_t* lastOf = shared.lastOfRadius[kFamily[d]];
            const Divisor32* narrow = shared.narrow[kFamily[d]];
            if (mergeMode == 1 && first) {
                MergeRowMeans<true, true>(Q, origin, f, d >= 4, radii.radius, firstOf, lastOf, narrow, ends, befores,
                                          reach[d], weight, rowSpans, n, row);
            } else if (mergeMode == 1) {
                MergeRowMeans<true, false>(Q, origin, f, d >= 4, radii.radius, firstOf, lastOf, narrow, ends, befores,
                                           reach[d], weight, rowSpans, n, row);
            } else if (first) {
                MergeRowMeans<false, true>(Q, origin, f, d >= 4, radii.radius, firstOf, lastOf, narrow, ends, befores,
                                           reach[d], weight, rowSpans, n, row);
            } else {
                MergeRowMeans<false, false>(Q, origin, f, d >= 4, radii.radius, firstOf, lastOf, narrow, ends, befores,
                                            reach[d], weight, rowSpans, n, row);
            }
        }
        first = false;
    }
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t p = y * width + x0;
        FinishRow(finish, stroke + (y - y0) * n, n, pixels + 4 * p, reference + p);
    }
}
