// The prefilter a host applies to a copy of the reference image before it
// asks for a drawing: the drawing's lines are where the reference is darker
// than this filtered copy.
#pragma once

#include "image_codec.h"

namespace kelvane_host {

// Gaussian blur whose kernel reaches `radius` pixels on each side (three
// standard deviations), applied to all four channels in place. Pixels beyond
// the border repeat the border. Integer arithmetic throughout, so the result
// does not depend on the number of threads. Radius 0 leaves the image as it
// is. Returns false (with a message) only when working memory is short.
bool GaussianBlur(PixelBlock& image, int radius, char* message);

// Per-channel maximum over the (2 * radius + 1) square around every pixel,
// in place, border repeated. Brightens the surroundings of dark detail, which
// makes the drawn lines bolder. Radius 0 leaves the image as it is.
bool MaximumFilter(PixelBlock& image, int radius, char* message);

}  // namespace kelvane_host
