// The kernel of the fused extraction: included twice by extract_lines.cpp,
// once for the baseline instruction set and once, in another namespace, for
// AVX2 (KV_TARGET says which). Integer arithmetic, and double divisions whose
// truncated quotients are exact, so both give the same bits.

#if KV_WIDE
// ToneLookup of eight values at a time: the index (v × 1023) / 65280 by the
// exact 32-bit division of Divide32, then one gather from the table.
KV_TARGET void ToneLookupRow(const int32_t* table, int32_t* o, int m) {
    static const Divisor32 byFull = MakeDivisor32(kFullScaleU);
    const __m256i magic = _mm256_set1_epi32(static_cast<int>(byFull.magic));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(byFull.shift));
    int k = 0;
    for (; k + 8 <= m; k += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + k));
        const __m256i index = DivideEight(_mm256_mullo_epi32(v, _mm256_set1_epi32(1023)), magic, shift);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), _mm256_i32gather_epi32(table, index, 4));
    }
    for (; k < m; ++k) o[k] = ToneLookup(table, static_cast<uint32_t>(o[k]));
}
#else
KV_TARGET void ToneLookupRow(const int32_t* table, int32_t* o, int m) {
    for (int k = 0; k < m; ++k) o[k] = ToneLookup(table, static_cast<uint32_t>(o[k]));
}
#endif

// PixelStrength of m pixels of one row. `strengthOf` (FillStrengthTable) holds
// the strength of each LuminanceRatio / 255 and of a transparent reference.
KV_TARGET void StrengthRun(int32_t* o, const uint8_t* given, const uint32_t* ref, int32_t cutLevel, bool curve,
                           const int32_t* table, const int32_t* strengthOf, int m) {
    int k = 0;
#if KV_WIDE
    // The index eight at a time, the strength one at a time: the table is
    // small enough to stay in the first-level cache, where eight loads cost
    // less than one gather.
    const __m256i cut = _mm256_set1_epi32(cutLevel);
    alignas(32) int32_t index[8];
    for (; k + 8 <= m; k += 8) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref + k));
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(given + 4 * k));
        _mm256_store_si256(reinterpret_cast<__m256i*>(index), StrengthIndexEight(r, g, cut));
        for (int j = 0; j < 8; ++j) o[k + j] = strengthOf[index[j]];
    }
#else
    (void)strengthOf;
#endif
    // PixelStrength in three loops, so that the first, the costly one, vectorises.
    for (int i = k; i < m; ++i) {
        uint32_t g;
        std::memcpy(&g, given + 4 * i, 4);  // the caller's memory need not be aligned
        o[i] = LuminanceRatio(ref[i], g, cutLevel);
    }
    if (curve) ToneLookupRow(table, o + k, m - k);
    for (int i = k; i < m; ++i) o[i] = (ref[i] >> 24) == 0 ? 0 : kFullScale - o[i];
}

// The strength of columns x0 − 2 .. x0 + n + 1 of row y, clamped to the image.
KV_TARGET void FillStrengthRow(int32_t* out, const uint8_t* pixels, const uint32_t* reference, int32_t cutLevel,
                               bool curve, const int32_t* table, const int32_t* strengthOf, int32_t width, int32_t y,
                               int32_t x0, int n) {
    const int64_t rowStart = static_cast<int64_t>(y) * width;
    const int32_t xa = std::max(x0 - 2, 0), xb = std::min(x0 + n + 2, width);
    int32_t* o = out + (xa - (x0 - 2));
    StrengthRun(o, pixels + 4 * (rowStart + xa), reference + rowStart + xa, cutLevel, curve, table, strengthOf,
                xb - xa);
    // Columns beyond the image repeat the border column.
    for (int32_t x = x0 - 2; x < xa; ++x) out[x - (x0 - 2)] = out[xa - (x0 - 2)];
    for (int32_t x = xb; x < x0 + n + 2; ++x) out[x - (x0 - 2)] = out[xb - 1 - (x0 - 2)];
}

// One tile: the columns x0 .. x0 + n − 1 of the rows y0 .. y1 − 1.
KV_TARGET void ExtractTile(uint32_t* codes, const int32_t* table, const int32_t* strengthOf, int32_t cutLevel,
                           bool curve, uint32_t directionMask, int32_t scoreThreshold, int32_t width, int32_t height,
                           const uint8_t* pixels, const uint32_t* reference, int32_t x0, int n, int32_t y0,
                           int32_t y1) {
    StrengthRows rows;
    for (int32_t& r : rows.row) r = -1;
    WindowChunk c;
    for (int32_t y = y0; y < y1; ++y) {
        for (int j = 0; j < 5; ++j) {
            const int32_t ry = std::min(std::max(y + j - 2, 0), height - 1);
            const int slot = ry % 5;
            if (rows.row[slot] != ry) {
                FillStrengthRow(rows.cells[slot], pixels, reference, cutLevel, curve, table, strengthOf, width, ry, x0,
                                n);
                rows.row[slot] = ry;
            }
            c.win[j] = rows.cells[slot];
        }
        SumColumns(c, n);
        ScoreChunk(c, directionMask, scoreThreshold, n);
        uint32_t* out = codes + static_cast<int64_t>(y) * width + x0;
        for (int k = 0; k < n; ++k) out[k] = LineCode(c.chosen[k], static_cast<uint32_t>(c.value[k]));
    }
}

// A tile of an image narrower than kNarrowWidth, all of its columns. Row by
// row, the loops above would run a few pixels each, so their fixed cost would
// outweigh the work: here the strength of every row the tile reads is worked
// out in one run over memory, the rows are laid side by side with their two
// clamped columns either side, and the windows are scored along that run, as
// many rows at once as fit a chunk. The positions that fall on padding columns
// are scored too and thrown away.
KV_TARGET void ExtractNarrowTile(uint32_t* codes, const int32_t* table, const int32_t* strengthOf, int32_t cutLevel,
                                 bool curve, uint32_t directionMask, int32_t scoreThreshold, int32_t width,
                                 int32_t height, const uint8_t* pixels, const uint32_t* reference, int32_t y0,
                                 int32_t y1) {
    constexpr int kGridRows = kBandRows + 4;
    const int32_t pitch = width + 4;
    const int32_t lo = std::max(y0 - 2, 0), hi = std::min(y1 + 1, height - 1);
    const int m = (hi - lo + 1) * width;
    const int64_t from = static_cast<int64_t>(lo) * width;
    uint32_t given[kGridRows * kNarrowWidth];
    int32_t strength[kGridRows * kNarrowWidth];
    std::memcpy(given, pixels + 4 * from, 4 * static_cast<size_t>(m));  // need not be aligned
    const uint32_t* ref = reference + from;
    StrengthRun(strength, reinterpret_cast<const uint8_t*>(given), ref, cutLevel, curve, table, strengthOf, m);

    // Grid row g holds image row y0 − 2 + g (clamped); the few entries after
    // the last row are read only by padding positions.
    int32_t grid[kGridRows * (kNarrowWidth + 4) + 8];
    const int gridRows = (y1 - y0) + 4;
    for (int k = 0; k < 8; ++k) grid[gridRows * pitch + k] = 0;
    for (int g = 0; g < gridRows; ++g) {
        const int32_t ry = std::min(std::max(y0 - 2 + g, 0), height - 1);
        const int32_t* row = strength + (ry - lo) * width;
        int32_t* out = grid + g * pitch;
        out[0] = out[1] = row[0];
        for (int32_t x = 0; x < width; ++x) out[2 + x] = row[x];
        out[width + 2] = out[width + 3] = row[width - 1];
    }

    WindowChunk c;
    const int32_t perRun = kChunk / pitch;
    for (int32_t t0 = 0; t0 < y1 - y0; t0 += perRun) {
        const int32_t rows = std::min(perRun, y1 - y0 - t0);
        for (int j = 0; j < 5; ++j) c.win[j] = grid + (t0 + j) * pitch;
        const int n = rows * pitch;
        SumColumns(c, n);
        ScoreChunk(c, directionMask, scoreThreshold, n);
        for (int32_t t = 0; t < rows; ++t) {
            uint32_t* out = codes + static_cast<int64_t>(y0 + t0 + t) * width;
            for (int32_t x = 0; x < width; ++x)
                out[x] = LineCode(c.chosen[t * pitch + x], static_cast<uint32_t>(c.value[t * pitch + x]));
        }
    }
}

// A tile of an image narrower than kColumnsWidth: up to kChunk rows, column
// by column. Laid side by side, rows of one to a few pixels would be mostly
// padding; each column of the tile is instead one run down the rows, and the
// windows are scored along it with its clamped neighbour columns.
KV_TARGET void ExtractColumnsTile(uint32_t* codes, const int32_t* table, const int32_t* strengthOf, int32_t cutLevel,
                                  bool curve, uint32_t directionMask, int32_t scoreThreshold, int32_t width,
                                  int32_t height, const uint8_t* pixels, const uint32_t* reference, int32_t y0,
                                  int32_t y1) {
    const int32_t lo = std::max(y0 - 2, 0), hi = std::min(y1 + 1, height - 1);
    const int m = (hi - lo + 1) * width;
    const int64_t from = static_cast<int64_t>(lo) * width;
    uint32_t given[(kChunk + 4) * kColumnsWidth];
    int32_t strength[(kChunk + 4) * kColumnsWidth];
    std::memcpy(given, pixels + 4 * from, 4 * static_cast<size_t>(m));  // need not be aligned
    const uint32_t* ref = reference + from;
    StrengthRun(strength, reinterpret_cast<const uint8_t*>(given), ref, cutLevel, curve, table, strengthOf, m);

    // Column x of the tile, rows y0 − 2 .. y1 + 1 (clamped).
    const int n = y1 - y0;
    int32_t columns[kColumnsWidth][kChunk + 4];
    for (int32_t x = 0; x < width; ++x) {
        for (int g = 0; g < n + 4; ++g) {
            const int32_t ry = std::min(std::max(y0 - 2 + g, 0), height - 1);
            columns[x][g] = strength[(ry - lo) * width + x];
        }
    }
    ColumnChunk c;
    for (int32_t x = 0; x < width; ++x) {
        for (int i = 0; i < 5; ++i) c.win[i] = columns[std::min(std::max(x + i - 2, 0), width - 1)];
        ScoreColumnChunk(c, directionMask, scoreThreshold, n);
        uint32_t* out = codes + static_cast<int64_t>(y0) * width + x;
        for (int k = 0; k < n; ++k) out[k * width] = LineCode(c.chosen[k], static_cast<uint32_t>(c.value[k]));
    }
}
