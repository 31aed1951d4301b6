#include "image_filters.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane_host {
namespace {

// Kernel weights are fixed point with this many fractional bits; they add up
// to exactly 1 << kWeightBits.
constexpr int kWeightBits = 14;

// The largest radius the filters take; beyond it a blur of a real picture
// is flat anyway and the kernel table stays small.
constexpr int kMaxRadius = 1000;

inline int Clamp(int value, int low, int high) {
  return value < low ? low : (value > high ? high : value);
}

// Half a symmetric Gaussian kernel: weights[0] is the centre.
void BuildKernel(int radius, int32_t* weights) {
  const double sigma = radius / 3.0;
  double raw[kMaxRadius + 1];
  double total = 0.0;
  for (int i = 0; i <= radius; ++i) {
    raw[i] = std::exp(-double(i) * double(i) / (2.0 * sigma * sigma));
    total += (i == 0 ? 1.0 : 2.0) * raw[i];
  }
  int32_t sides = 0;
  for (int i = 1; i <= radius; ++i) {
    weights[i] = int32_t(std::lround(raw[i] / total * double(1 << kWeightBits)));
    sides += 2 * weights[i];
  }
  // The centre takes up the rounding so the weights sum exactly to one.
  weights[0] = (1 << kWeightBits) - sides;
}

}  // namespace

bool GaussianBlur(PixelBlock& image, int radius, char* message) {
  if (radius <= 0 || image.data == nullptr || image.width <= 0 || image.height <= 0) return true;
  if (radius > kMaxRadius) radius = kMaxRadius;
  const int width = image.width;
  const int height = image.height;
  const size_t rowValues = size_t(width) * 4;
  // The horizontal pass keeps 8 more bits than a pixel so the vertical pass
  // rounds only once.
  uint16_t* rows = static_cast<uint16_t*>(std::malloc(rowValues * size_t(height) * sizeof(uint16_t)));
  if (rows == nullptr) {
    std::snprintf(message, kMessageSize, "out of memory");
    return false;
  }
  int32_t weights[kMaxRadius + 1];
  BuildKernel(radius, weights);
  uint8_t* pixels = image.data;

#pragma omp parallel for schedule(static)
  for (int y = 0; y < height; ++y) {
    const uint8_t* source = pixels + rowValues * size_t(y);
    uint16_t* target = rows + rowValues * size_t(y);
    for (int x = 0; x < width; ++x) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int k = -radius; k <= radius; ++k) {
        const uint8_t* p = source + 4 * size_t(Clamp(x + k, 0, width - 1));
        const uint32_t w = uint32_t(weights[k < 0 ? -k : k]);
        for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
      }
      for (int c = 0; c < 4; ++c) {
        target[4 * size_t(x) + c] = uint16_t((sum[c] + (1u << (kWeightBits - 9))) >> (kWeightBits - 8));
      }
    }
  }

#pragma omp parallel for schedule(static)
  for (int y = 0; y < height; ++y) {
    uint8_t* target = pixels + rowValues * size_t(y);
    for (size_t i = 0; i < rowValues; ++i) {
      uint32_t sum = 0;
      for (int k = -radius; k <= radius; ++k) {
        const uint16_t* row = rows + rowValues * size_t(Clamp(y + k, 0, height - 1));
        sum += uint32_t(weights[k < 0 ? -k : k]) * row[i];
      }
      target[i] = uint8_t((sum + (1u << (kWeightBits + 7))) >> (kWeightBits + 8));
    }
  }
  std::free(rows);
  return true;
}

bool MaximumFilter(PixelBlock& image, int radius, char* message) {
  if (radius <= 0 || image.data == nullptr || image.width <= 0 || image.height <= 0) return true;
  if (radius > kMaxRadius) radius = kMaxRadius;
  const int width = image.width;
  const int height = image.height;
  const size_t rowValues = size_t(width) * 4;
  uint8_t* rows = static_cast<uint8_t*>(std::malloc(rowValues * size_t(height)));
  if (rows == nullptr) {
    std::snprintf(message, kMessageSize, "out of memory");
    return false;
  }
  uint8_t* pixels = image.data;

#pragma omp parallel for schedule(static)
  for (int y = 0; y < height; ++y) {
    const uint8_t* source = pixels + rowValues * size_t(y);
    uint8_t* target = rows + rowValues * size_t(y);
    for (int x = 0; x < width; ++x) {
      const int first = Clamp(x - radius, 0, width - 1);
      const int last = Clamp(x + radius, 0, width - 1);
      uint8_t best[4] = {0, 0, 0, 0};
      for (int k = first; k <= last; ++k) {
        const uint8_t* p = source + 4 * size_t(k);
        for (int c = 0; c < 4; ++c) best[c] = p[c] > best[c] ? p[c] : best[c];
      }
      std::memcpy(target + 4 * size_t(x), best, 4);
    }
  }

#pragma omp parallel for schedule(static)
  for (int y = 0; y < height; ++y) {
    uint8_t* target = pixels + rowValues * size_t(y);
    const int first = Clamp(y - radius, 0, height - 1);
    const int last = Clamp(y + radius, 0, height - 1);
    std::memcpy(target, rows + rowValues * size_t(first), rowValues);
    for (int k = first + 1; k <= last; ++k) {
      const uint8_t* row = rows + rowValues * size_t(k);
      for (size_t i = 0; i < rowValues; ++i) target[i] = row[i] > target[i] ? row[i] : target[i];
    }
  }
  std::free(rows);
  return true;
}

}  // namespace kelvane_host
