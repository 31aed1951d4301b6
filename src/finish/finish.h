// Finishing: the level band and output curve, and compositing the drawing
// into the caller's pixels (which may be unaligned).
#pragma once

#include <cstdint>

#include "finish/pixel_rules.h"

namespace kv {

// Stretches levelBase .. levelBase + 1 / levelScale onto 0..65280, clamps, and
// reads the result through the tone table unless outputExponent is exactly 1.
void MapLevels(double levelScale, const int32_t* toneTable, uint32_t* strokePlane, double outputExponent,
               int32_t levelBase, int32_t width, int32_t height);

// Lines of one colour: alpha from coverage × reference alpha, the whole
// lineColor OR-ed in.
void CompositeSolid(const uint32_t* strokePlane, int32_t lineColor, int32_t width, int32_t height, uint8_t* pixels,
                    const uint32_t* reference);

// Lines over a background mixed from a colour and the reference image.
void CompositeBlended(double backgroundWeight, const uint32_t* strokePlane, int32_t backgroundBlue,
                      int32_t backgroundGreen, int32_t backgroundRed, int32_t lineBlue, int32_t lineGreen,
                      int32_t lineRed, double backgroundOpacity, double imageMix, int32_t width, int32_t height,
                      uint8_t* pixels, const uint32_t* reference);

// Everything finishing needs besides the planes: the level band and curve and
// the compositing mode with its colours.
struct FinishParams {
    double levelScale;
    const int32_t* toneTable;
    double outputExponent;
    int32_t levelBase;
    bool solid;
    int32_t lineColor;  // solid mode: all 32 bits
    double backgroundWeight;
    int32_t backgroundBlue, backgroundGreen, backgroundRed;
    int32_t lineBlue, lineGreen, lineRed;
    double backgroundOpacity;
    double imageMix;
};

// What finishing works out once per drawing: the tables of the blended mode and
// the finished pixel of a stroke value of 0, which depends on the reference pixel
// alone (one table per byte of it), since most pixels of a drawing have no line.
struct FinishTables {
    FinishParams params;
    bool curve;
    double base;
    uint32_t emptyCoverage;  // coverage of a stroke value of 0
    // Level-band values (before the curve) whose coverage is the empty one,
    // emptyLow .. emptyHigh: those that read the run of the curve's entries
    // around the entry a stroke of 0 reads. A row can then be sorted without
    // looking each value up; values of the empty coverage elsewhere in the
    // table are blended, which gives the same pixels.
    uint32_t emptyLow, emptyHigh;
    // The stroke values whose level-band value lies within emptyLow ..
    // emptyHigh: 0 .. emptyStrokeLast (the level band is monotonic in the
    // stroke value, and a stroke of 0 lies within).
    uint32_t emptyStrokeLast;
    uint32_t emptyField[4][256];   // blended mode: each byte's field of such a pixel
    uint32_t emptyRedOpaque[256];  // the red byte's field with the alpha field of an opaque pixel
    // Where each channel of such a pixel is, over all 256 bytes, two steps of
    // (x × mul + add) >> 24 (see FitFloorAffine; the second may be the
    // identity), less one where the byte's bit in emptyBits is set, a vector
    // form works out eight such pixels in a few operations. emptyCorrected:
    // some bit is set.
    bool emptyByArithmetic, emptyCorrected;
    uint32_t emptyMul[2][4], emptyAdd[2][4];  // [step][byte: blue, green, red, alpha]
    uint32_t emptyBits[4][8];                 // [byte][bit v of 256]
    BlendTables blend;
};

// Finds mul ≤ 2^24 and add with f[v] ≤ ((v × mul + add) >> 24) ≤ f[v] + slack
// for every v in 0..n − 1 (n at most 256, every f[v] at most 255), the sum
// never beyond 32 bits, and checks them at every v; false where no such pair
// exists. A slack of 0 asks for f itself.
bool FitFloorAffine(const uint32_t* f, int n, uint32_t slack, uint32_t* mul, uint32_t* add);

void PrepareFinish(FinishTables* tables, const FinishParams& params);

// Finishes `count` pixels from their merged stroke values.
void FinishRow(const FinishTables& tables, const uint32_t* stroke, int64_t count, uint8_t* pixels,
               const uint32_t* reference);

// MapLevels and the compositing of one mode in a single pass: the merged
// strokes are read once and the pixels written once; the plane is not rewritten.
void FinishDrawing(const FinishTables& tables, const uint32_t* strokePlane, int32_t width, int32_t height,
                   uint8_t* pixels, const uint32_t* reference);

}  // namespace kv
