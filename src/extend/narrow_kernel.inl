// The kernel of the narrow drawing: included twice by narrow_extension.cpp,
// once for the baseline instruction set and once, in another namespace, for
// AVX2 (KV_TARGET says which). Integer arithmetic only, so both give the same
// bits.

// The means of `rows` consecutive pixels of one column of interior rows, from
// the cells of their window.
KV_TARGET void InteriorMeans(const uint32_t* codes, uint32_t direction, const int16_t* cells, int32_t count,
                             int64_t rows, uint32_t halve, Divisor32 divisor, uint32_t* means) {
    for (int64_t i = 0; i < rows; ++i) means[i] = 0;
    for (int32_t k = 0; k < count; ++k) {
        const uint32_t* cell = codes + cells[k];
        for (int64_t i = 0; i < rows; ++i) means[i] += DirectionValue(cell[i], direction);
    }
    for (int64_t i = 0; i < rows; ++i) means[i] = Divide32(means[i] >> halve, divisor);
}

// Rows y0 .. y1 − 1, drawn and finished; `sums` is the run's work space for
// the vertical column sums.
KV_TARGET void NarrowRun(const NarrowDrawing& n, int64_t y0, int64_t y1, uint32_t* sums) {
    const uint32_t* codes = n.codes;
    const uint32_t mask = n.mask;
    const int64_t width = n.width, height = n.height;
    const PassRadii* radii = n.radii;
    const int64_t longest = n.longest, reach = n.reach;
    const bool vertical = (mask & 1u) != 0, stencilled = n.stencilled;
    const int64_t verticalRadius = radii[0].radius[0];
    // Column sums from the top of the run's halo down to the bottom of it: a
    // window that starts at the halo's top row has nothing before it to take
    // away, so the halo reaches as far as the longest window and no further.
    const int64_t top = std::max<int64_t>(0, y0 - longest), bottom = std::min<int64_t>(height, y1 + longest);
    if (vertical) {
        const uint32_t* code = codes + top * width;
        const int64_t cells = (bottom - top) * width;
        for (int64_t q = 0; q < width; ++q) sums[q] = DirectionValue(code[q], 0);
        for (int64_t q = width; q < cells; ++q) sums[q] = sums[q - width] + DirectionValue(code[q], 0);
    }

    // The run's strokes a piece at a time, each piece finished at once.
    // Each direction's means go into a row of their own and are merged
    // afterwards, in loops whose pixels do not wait on one another.
    uint32_t stroke[kPiece], mean[kPiece];
    // Wider than one pixel, a column's pixels lie `width` apart: the interior
    // rows' codes are laid out column by column, so that the loops over a
    // column's pixels read runs of consecutive words.
    uint32_t down[kMostLaidDown];
    uint32_t columnMeans[kPiece];
    const int64_t pieceRows = n.pieceRows, pitch = n.pitch;
    for (int64_t ya = y0; ya < y1; ya += pieceRows) {
        const int64_t yb = std::min(y1, ya + pieceRows);
        const int64_t first = ya * width, count = (yb - ya) * width;
        bool laidDown = false;
        if (vertical) {
            // Rows whose windows lie inside the column sums and the image
            // take one radius and two whole rows of sums.
            int64_t ia = yb, ib = yb;
            if (n.mapWeights == nullptr) {
                ia = std::min(yb, std::max(ya, top + verticalRadius + 1));
                ib = std::max(ia, std::min(yb, height - verticalRadius));
            }
            auto means = [&](int64_t from, int64_t to) {
                for (int64_t y = from; y < to; ++y) {
                    for (int64_t x = 0; x < width; ++x) {
                        const int64_t p = y * width + x;
                        const int64_t r = RadiusAt(radii[0], p);
                        const int64_t hi = std::min<int64_t>(y + r, height - 1), lo = y - r - 1;
                        uint32_t sum = sums[(hi - top) * width + x];
                        if (lo >= top) sum -= sums[(lo - top) * width + x];
                        stroke[p - first] = Divide(sum, DivisorAt(radii[0], p));
                    }
                }
            };
            means(ya, ia);
            if (ib > ia) {
                const uint32_t* ends = sums + (ia - top + verticalRadius) * width;
                const uint32_t* befores = sums + (ia - top - verticalRadius - 1) * width;
                uint32_t* out = stroke + (ia - ya) * width;
                const Divisor32 dv = n.divisor[0];
                for (int64_t q = 0; q < (ib - ia) * width; ++q) out[q] = Divide32(ends[q] - befores[q], dv);
            }
            means(ib, yb);
        } else {
            std::fill(stroke, stroke + count, 0u);
        }
        for (uint32_t d = 1; d < 8; ++d) {
            if (!(mask & (1u << d))) continue;
            const PassRadii& pass = radii[kFamily[d]];
            // The slopes sum doubled samples.
            const uint32_t halve = d >= 4 ? 1 : 0;
            int64_t ia = yb, ib = yb;
            if (stencilled) {
                ia = std::min(yb, std::max(ya, reach));
                ib = std::max(ia, std::min(yb, height - reach));
            }
            auto means = [&](int64_t from, int64_t to) {
                for (int64_t y = from; y < to; ++y) {
                    for (int64_t x = 0; x < width; ++x) {
                        const int64_t p = y * width + x;
                        uint32_t sum = 0;
                        WindowCells(static_cast<int>(d), x, y, width, height, RadiusAt(pass, p),
                                    [&](int64_t at) { sum += DirectionValue(codes[p + at], d); });
                        mean[p - first] = Divide(sum >> halve, DivisorAt(pass, p));
                    }
                }
            };
            means(ya, ia);
            if (ib > ia) {
                const int64_t rows = ib - ia;
                if (width == 1) {
                    // One pixel across, the codes lie column by column already.
                    InteriorMeans(codes + ia, d, n.stencils.down[d][0], n.stencils.count[d][0], rows, halve,
                                  n.divisor[d], mean + (ia - ya));
                } else {
                    if (!laidDown) {
                        // Rows ia − reach .. ib + reach − 1, all inside the image.
                        const uint32_t* from = codes + (ia - reach) * width;
                        for (int64_t g = 0; g < rows + 2 * reach; ++g)
                            for (int64_t x = 0; x < width; ++x) down[x * pitch + g] = from[g * width + x];
                        laidDown = true;
                    }
                    for (int64_t x = 0; x < width; ++x) {
                        InteriorMeans(down + x * pitch + reach, d, n.stencils.down[d][x], n.stencils.count[d][x], rows,
                                      halve, n.divisor[d], columnMeans);
                        uint32_t* out = mean + (ia - ya) * width + x;
                        for (int64_t i = 0; i < rows; ++i) out[i * width] = columnMeans[i];
                    }
                }
            }
            means(ib, yb);
            if (n.mergeMode == 1) {
                for (int64_t i = 0; i < count; ++i) stroke[i] = MergeStroke(stroke[i], mean[i], 1);
            } else {
                for (int64_t i = 0; i < count; ++i) stroke[i] = std::max(stroke[i], mean[i]);
            }
        }
        FinishRow(*n.finish, stroke, count, n.pixels + 4 * first, n.reference + first);
    }
}
