// The host's prefilter (host/image/prefilter.cpp) against direct models: the
// maximum over the clamped square, and the blur as its box passes one after
// another, each window summed afresh with the same rounding. The fast forms
// must give the same bytes at every thread count, with and without the AVX2
// loops.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "image/prefilter.h"

namespace {

using kv::host::PixelBlock;

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;
    uint8_t& at(int x, int y, int c) { return bytes[(size_t(y) * width + x) * 4 + c]; }
    uint8_t at(int x, int y, int c) const { return bytes[(size_t(y) * width + x) * 4 + c]; }
};

Image RandomImage(int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    // Half the seeds draw sparse bright dots on black, so that windows see
    // long runs of equal values as well as noise.
    std::uniform_int_distribution<int> byte(0, 255), dot(0, 15);
    for (uint8_t& v : image.bytes) v = uint8_t(seed % 2 == 0 || dot(random) == 0 ? byte(random) : 0);
    return image;
}

int Clamp(int v, int low, int high) { return std::min(std::max(v, low), high); }

Image DirectMaximum(const Image& in, int radius) {
    Image out = in;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < 4; ++c) {
                uint8_t best = 0;
                for (int v = std::max(y - radius, 0); v <= std::min(y + radius, in.height - 1); ++v)
                    for (int u = std::max(x - radius, 0); u <= std::min(x + radius, in.width - 1); ++u)
                        best = std::max(best, in.at(u, v, c));
                out.at(x, y, c) = best;
            }
    return out;
}

// One box pass over a line, border repeated: (scale * sum + divisor / 2) / divisor.
std::vector<uint32_t> BoxPass(const std::vector<uint32_t>& line, int half, uint32_t scale, uint32_t divisor) {
    const int n = int(line.size());
    std::vector<uint32_t> out(line.size());
    for (int p = 0; p < n; ++p) {
        uint64_t sum = 0;
        for (int k = -half; k <= half; ++k) sum += line[size_t(Clamp(p + k, 0, n - 1))];
        out[size_t(p)] = uint32_t((scale * sum + divisor / 2) / divisor);
    }
    return out;
}

// Exact sums and one division by the product of the widths while that
// product is at most 2^22; otherwise a division after every pass, with 8.8
// fixed point in between.
std::vector<uint32_t> ThreeBoxes(std::vector<uint32_t> line, const int half[3]) {
    const uint32_t w[3] = {uint32_t(2 * half[0] + 1), uint32_t(2 * half[1] + 1), uint32_t(2 * half[2] + 1)};
    const uint32_t product = w[0] * w[1] * w[2];
    if (product <= (uint32_t(1) << 22)) {
        for (int i = 0; i < 3; ++i) line = BoxPass(line, half[i], 1, 1);
        for (uint32_t& v : line) v = (v + product / 2) / product;
        return line;
    }
    line = BoxPass(line, half[0], 256, w[0]);
    line = BoxPass(line, half[1], 1, w[1]);
    return BoxPass(line, half[2], 1, 256 * w[2]);
}

Image IteratedBoxes(const Image& in, int radius) {
    int half[3];
    kv::host::BlurHalfWidths(radius, half);
    Image out = in;
    for (int c = 0; c < 4; ++c) {
        for (int y = 0; y < in.height; ++y) {
            std::vector<uint32_t> line(size_t(in.width));
            for (int x = 0; x < in.width; ++x) line[size_t(x)] = out.at(x, y, c);
            line = ThreeBoxes(line, half);
            for (int x = 0; x < in.width; ++x) out.at(x, y, c) = uint8_t(line[size_t(x)]);
        }
        for (int x = 0; x < in.width; ++x) {
            std::vector<uint32_t> line(size_t(in.height));
            for (int y = 0; y < in.height; ++y) line[size_t(y)] = out.at(x, y, c);
            line = ThreeBoxes(line, half);
            for (int y = 0; y < in.height; ++y) out.at(x, y, c) = uint8_t(line[size_t(y)]);
        }
    }
    return out;
}

using Filter = bool (*)(PixelBlock&, int, char*);

Image Filtered(Filter filter, const Image& in, int radius, int threads) {
    Image out = in;
    PixelBlock block;
    block.data = out.bytes.data();
    block.width = out.width;
    block.height = out.height;
    char message[kv::host::kMessageSize] = "";
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    EXPECT_TRUE(filter(block, radius, message)) << message;
    omp_set_num_threads(saved);
    return out;
}

// Where two images first differ, for the failure message.
std::string FirstDifference(const Image& got, const Image& want) {
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            for (int c = 0; c < 4; ++c)
                if (got.at(x, y, c) != want.at(x, y, c))
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) +
                           ": " + std::to_string(got.at(x, y, c)) + " instead of " + std::to_string(want.at(x, y, c));
    return "none";
}

struct Shape {
    int width, height;
    std::vector<int> radii;
};

// Lines of one pixel, sizes that fill neither a group of rows nor a band of
// columns, and images a few hundred pixels across; radii from none to far
// beyond the image.
const std::vector<Shape> kShapes = {
    {1, 1, {0, 1, 2, 1000}},        {1, 29, {1, 2, 3, 7, 40}},
    {29, 1, {1, 2, 3, 7, 40, 600}}, {5, 3, {1, 2, 3, 7, 40}},
    {17, 11, {1, 2, 3, 4, 7, 40}},  {37, 23, {0, 1, 2, 3, 5, 7, 16, 100}},
    {301, 19, {1, 2, 3, 4, 7, 32}}, {13, 257, {1, 2, 3, 7, 32, 241, 242}},
};
const int kThreadCounts[] = {1, 2, 3, 8};

void CompareWithModel(Filter filter, Image (*model)(const Image&, int)) {
    uint32_t seed = 1;
    for (const Shape& shape : kShapes)
        for (int radius : shape.radii)
            for (int repeat = 0; repeat < 2; ++repeat, ++seed) {
                const Image in = RandomImage(shape.width, shape.height, seed);
                const Image want = model(in, radius);
                for (bool wide : {false, true})
                    for (int threads : kThreadCounts) {
                        kv::host::AllowWideFilterVectors(wide);
                        const Image got = Filtered(filter, in, radius, threads);
                        kv::host::AllowWideFilterVectors(true);
                        ASSERT_TRUE(got.bytes == want.bytes)
                            << shape.width << "x" << shape.height << " radius " << radius << ", " << threads
                            << " threads, " << (wide ? "AVX2" : "baseline") << " loops, seed " << seed
                            << ": first difference at " << FirstDifference(got, want);
                    }
            }
}

TEST(Filters, MaximumIsTheDirectMaximumOverTheSquare) { CompareWithModel(kv::host::MaximumFilter, DirectMaximum); }

TEST(Filters, BlurIsThreeBoxPassesEachWay) { CompareWithModel(kv::host::GaussianBlur, IteratedBoxes); }

TEST(Filters, FlatImagesStayFlat) {
    for (Filter filter : {Filter(kv::host::GaussianBlur), Filter(kv::host::MaximumFilter)})
        for (uint32_t colour : {0x00000000u, 0xFFFFFFFFu, 0x80C86432u})
            for (int radius : {1, 2, 4, 33, 1000}) {
                Image flat{70, 45, {}};
                for (int i = 0; i < flat.width * flat.height; ++i)
                    for (int c = 0; c < 4; ++c) flat.bytes.push_back(uint8_t(colour >> (8 * c)));
                const Image got = Filtered(filter, flat, radius, 3);
                EXPECT_TRUE(got.bytes == flat.bytes) << "colour " << std::hex << colour << std::dec << " radius "
                                                     << radius << ": " << FirstDifference(got, flat);
            }
}

// The boxes rise, stay within the radius, and their variance is the nearest
// to (radius / 3)^2 that three near-equal boxes within the radius can have.
TEST(Filters, BoxesApproximateTheGaussian) {
    auto variance9 = [](const int h[3]) {  // nine times the variance of the three boxes
        return 3 * (h[0] * (h[0] + 1) + h[1] * (h[1] + 1) + h[2] * (h[2] + 1));
    };
    int half[3];
    kv::host::BlurHalfWidths(0, half);
    EXPECT_EQ(half[0] + half[1] + half[2], 0);
    for (int radius = 1; radius <= 1000; ++radius) {
        kv::host::BlurHalfWidths(radius, half);
        ASSERT_TRUE(half[0] <= half[1] && half[1] <= half[2] && half[2] - half[0] <= 1) << "radius " << radius;
        const int reach = half[0] + half[1] + half[2];
        ASSERT_TRUE(reach >= 1 && reach <= radius) << "radius " << radius;
        const int error = std::abs(variance9(half) - radius * radius);
        for (int other = 1; other <= radius; ++other) {
            const int h[3] = {other / 3, (other + 1) / 3, (other + 2) / 3};
            ASSERT_LE(error, std::abs(variance9(h) - radius * radius))
                << "radius " << radius << ": boxes reaching " << other << " come closer than " << reach;
        }
    }
    int capped[3];
    kv::host::BlurHalfWidths(5000, capped);
    kv::host::BlurHalfWidths(1000, half);
    EXPECT_TRUE(std::equal(half, half + 3, capped));
}

}  // namespace
