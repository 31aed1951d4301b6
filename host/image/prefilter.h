// The prefilter a host applies to a copy of the reference image before it
// asks for a drawing: the drawing's lines are where the reference is darker
// than this filtered copy.
#pragma once

#include "common/pixel_block.h"

namespace kv::host {

// Blur reaching at most `radius` pixels on each side, applied to all four
// channels in place: along the rows and then along the columns, three box
// filters each, whose half-widths (BlurHalfWidths) differ by at most 1 and
// sum to radius - 1 (to 1 for radius 1): of all such sets of boxes within the
// radius, the one whose combined variance is closest to that of a Gaussian
// with a standard deviation of radius / 3. Every box repeats
// the border of its own input, and each direction turns bytes into bytes.
// With w1, w2, w3 the box widths (2 * half-width + 1) and P their product:
//   P <= 2^22 (radius up to 241): exact window sums S of the three passes one
//     after another, then one rounding, v = (S + P / 2) / P;
//   otherwise each pass rounds, with S its window sum:
//     v = (256 * S + w1 / 2) / w1, then (S + w2 / 2) / w2,
//     then (S + 128 * w3) / (256 * w3).
// All in integers, so the result does not depend on the number of threads
// and a flat image stays exactly flat. Radius 0 leaves the image as it is;
// radii above 1000 act as 1000. Returns false (with a message) only when
// working memory is short.
bool GaussianBlur(PixelBlock& image, int radius, char* message);

// The three box half-widths of GaussianBlur for `radius` (clamped to 0 to
// 1000), smallest first; all zero for radius 0.
void BlurHalfWidths(int radius, int halfWidths[3]);

// Per-channel maximum over the (2 * radius + 1) square around every pixel,
// in place, border repeated. Brightens the surroundings of dark detail, which
// makes the drawn lines bolder. Radius 0 leaves the image as it is; radii
// above 1000 act as 1000. Returns false (with a message) only when working
// memory is short.
bool MaximumFilter(PixelBlock& image, int radius, char* message);

// Allows or forbids the AVX2 forms of the filters' loops (allowed at start;
// they run only where the processor has AVX2), so that tests can compare
// them with the baseline forms. Not for use while a filter runs.
void AllowWideFilterVectors(bool allow);

}  // namespace kv::host
