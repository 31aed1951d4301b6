// The drawing parameters of one LineExt call and the values derived from them.
#pragma once

#include <cstdint>

#include "finish/finish.h"

namespace kv {

// The fourteen drawing parameters, as the calling rules read them.
struct DrawingArgs {
    int32_t lineLength;
    int32_t levelHigh;
    int32_t levelLow;
    int32_t directionThreshold;
    double strengthGamma;
    int32_t lineCut;
    int solidColor;
    double imageColorMix;           // a whole number
    double backgroundTransparency;  // a whole number
    int32_t lineColor;
    int32_t backgroundColor;
    int32_t mergeMode;
    double outputGamma;
    uint32_t directionMask;
};

// What the stages take, worked out once per drawing. The finishing settings
// are held as finishing takes them; their tone table is left null, for the
// driver to point at the output curve when there is one.
struct Derived {
    double strengthExponent;
    int32_t cutValue;
    int32_t scoreThreshold;
    int32_t diagonalRadius;
    int32_t slopeRadius;
    FinishParams finish;
};

// Pure: every derived value from the arguments alone (level ends swapped first
// when they are the wrong way round). Products that leave 32 bits wrap.
Derived DeriveParameters(const DrawingArgs& args);

}  // namespace kv
