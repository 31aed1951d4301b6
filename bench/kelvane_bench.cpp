// Throughput of every drawing stage, of the whole LineExt call through a real
// Lua state, and of a plain parallel copy that moves as many bytes as one call
// must stream (the memory floor; MemoryFloorFused for the fused call). Also the
// whole call on a row, a column, strips 7 and 31 pixels wide and a small
// square (LineExtShape), and the pages one call touches first (LineExtPages).
//
// All figures are wall-clock (UseRealTime): the work runs on OpenMP threads,
// so the calling thread's CPU time would mean nothing. Thread counts are set
// with omp_set_num_threads per benchmark; "threads:N" in a name is that count.
// Sizes are named by height: 1080 is 1920x1080, 2160 is 3840x2160.
//
//   kelvane_bench --benchmark_min_time=0.2 [--benchmark_filter=height:1080]
//
// On a busy machine add --benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true and read the _min rows.
// KELVANE_BENCH_THREADS=15,8,1 picks other thread counts (default: all and 1);
// KELVANE_BENCH_DUMP=dir writes the generated images and the last drawing of
// each whole-call benchmark there as PPM files.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "extend/extend.h"
#include "draw/derive.h"
#include "extract/extract.h"
#include "draw/draw.h"
#include "module/line_ext.h"
#include "finish/finish.h"
#include "module/records.h"

namespace {

int g_allThreads = 1;  // the OpenMP default, read before any benchmark runs

// ---------------------------------------------------------------------------
// Drawing parameters shared by the stage benchmarks and the whole call: a
// blended drawing with screen merge and both curves on, all eight directions.

struct CallParams {
    int32_t lineLength = 20;
    int32_t levelHigh = 230;
    int32_t levelLow = 20;
    int32_t directionThreshold = 12;
    double strengthGamma = 120;
    int32_t lineCut = 30;
    bool solidColor = false;
    int32_t imageColorMix = 30;
    int32_t backgroundTransparency = 0;
    int32_t lineColor = 0x202020;
    int32_t backgroundColor = 0xF8F4EC;
    int32_t mergeMode = 1;
    double outputGamma = 120;
    uint32_t directionMask = 255;
};

kv::DrawingArgs ToDrawingArgs(const CallParams& p) {
    kv::DrawingArgs a;
    a.lineLength = p.lineLength;
    a.levelHigh = p.levelHigh;
    a.levelLow = p.levelLow;
    a.directionThreshold = p.directionThreshold;
    a.strengthGamma = p.strengthGamma;
    a.lineCut = p.lineCut;
    a.solidColor = p.solidColor ? 1 : 0;
    a.imageColorMix = p.imageColorMix;
    a.backgroundTransparency = p.backgroundTransparency;
    a.lineColor = p.lineColor;
    a.backgroundColor = p.backgroundColor;
    a.mergeMode = p.mergeMode;
    a.outputGamma = p.outputGamma;
    a.directionMask = p.directionMask;
    return a;
}

// ---------------------------------------------------------------------------
// A deterministic photo-like scene. Geometry is laid out in 1920x1080 units
// and scaled to the target size, so both sizes show the same picture; sensor
// noise is per native pixel.

struct Rng {
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Range(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
};

inline uint32_t Hash2(int64_t x, int64_t y, uint32_t seed) {
    uint64_t h = static_cast<uint64_t>(x) * 0x8DA6B343ull ^ static_cast<uint64_t>(y) * 0xD8163841ull ^
                 static_cast<uint64_t>(seed) * 0xCB1AB31Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

inline double Hash01(int64_t x, int64_t y, uint32_t seed) { return Hash2(x, y, seed) * (1.0 / 4294967296.0); }

// Smooth value noise in 0..1 with unit lattice spacing.
double ValueNoise(double x, double y, uint32_t seed) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
    double tx = x - fx, ty = y - fy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double a = Hash01(ix, iy, seed), b = Hash01(ix + 1, iy, seed);
    const double c = Hash01(ix, iy + 1, seed), d = Hash01(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

struct Shape {
    int kind;  // 0 rotated rectangle, 1 rotated ellipse, 2 polygon
    double cx, cy, a, b, c, s;
    int nv;
    double vx[7], vy[7];
    double r, g, bl;
    double shadeU, shadeV;
    int texture;  // 0 none, 1 stripes, 2 fine value noise
    double tf, tc, ts;
    double x0, y0, x1, y1;  // bounding box

    bool Inside(double x, double y, double* u, double* v) const {
        const double dx = x - cx, dy = y - cy;
        *u = dx * c + dy * s;
        *v = -dx * s + dy * c;
        if (kind == 0) return std::fabs(*u) <= a && std::fabs(*v) <= b;
        if (kind == 1) return (*u / a) * (*u / a) + (*v / b) * (*v / b) <= 1.0;
        bool in = false;  // even-odd rule
        for (int i = 0, j = nv - 1; i < nv; j = i++) {
            if ((vy[i] > y) != (vy[j] > y) && x < (vx[j] - vx[i]) * (y - vy[i]) / (vy[j] - vy[i]) + vx[i]) in = !in;
        }
        return in;
    }
};

struct Stroke {
    bool ring;
    double x0, y0, x1, y1;  // segment ends, or centre and (radius, unused) for a ring
    double halfWidth, darkness;
    double bx0, by0, bx1, by1;

    double Distance(double x, double y) const {
        if (ring) return std::fabs(std::hypot(x - x0, y - y0) - x1);
        const double ex = x1 - x0, ey = y1 - y0;
        double t = ((x - x0) * ex + (y - y0) * ey) / (ex * ex + ey * ey);
        t = std::min(1.0, std::max(0.0, t));
        return std::hypot(x - (x0 + t * ex), y - (y0 + t * ey));
    }
};

inline uint8_t ClampByte(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

void GenerateScene(std::vector<uint32_t>* out, int32_t width, int32_t height) {
    const double W = 1920, H = 1080;
    Rng rng{20240611};
    std::vector<Shape> shapes;
    const double kPi = 3.14159265358979323846;
    for (int i = 0; i < 90; ++i) {
        Shape sh{};
        sh.kind = static_cast<int>(rng.Next() % 3);
        sh.cx = rng.Range(-50, W + 50);
        sh.cy = rng.Range(-50, H + 50);
        const double size = rng.Range(25, 260) * (i < 12 ? 2.0 : 1.0);
        sh.a = size * rng.Range(0.4, 1.0);
        sh.b = size * rng.Range(0.15, 1.0);
        const double angle = rng.Range(0, kPi);
        sh.c = std::cos(angle);
        sh.s = std::sin(angle);
        double reach = std::hypot(sh.a, sh.b);
        if (sh.kind == 2) {
            sh.nv = 3 + static_cast<int>(rng.Next() % 5);
            std::vector<double> angles(sh.nv);
            for (double& t : angles) t = rng.Range(0, 2 * kPi);
            std::sort(angles.begin(), angles.end());
            reach = 0;
            for (int k = 0; k < sh.nv; ++k) {
                const double rad = size * rng.Range(0.5, 1.0);
                sh.vx[k] = sh.cx + rad * std::cos(angles[k]);
                sh.vy[k] = sh.cy + rad * std::sin(angles[k]);
                reach = std::max(reach, rad);
            }
        }
        sh.x0 = sh.cx - reach;
        sh.x1 = sh.cx + reach;
        sh.y0 = sh.cy - reach;
        sh.y1 = sh.cy + reach;
        sh.r = rng.Range(20, 240);
        sh.g = rng.Range(20, 240);
        sh.bl = rng.Range(20, 240);
        sh.shadeU = rng.Range(-0.25, 0.25);
        sh.shadeV = rng.Range(-0.25, 0.25);
        sh.texture = static_cast<int>(rng.Next() % 3);
        sh.tf = rng.Range(0.05, 0.6);
        const double ta = rng.Range(0, kPi);
        sh.tc = std::cos(ta);
        sh.ts = std::sin(ta);
        shapes.push_back(sh);
    }
    std::vector<Stroke> strokes;
    for (int i = 0; i < 190; ++i) {
        Stroke st{};
        st.ring = i % 8 == 7;
        st.x0 = rng.Range(0, W);
        st.y0 = rng.Range(0, H);
        double reach;
        if (st.ring) {
            st.x1 = rng.Range(15, 220);
            reach = st.x1;
            st.bx0 = st.x0 - reach;
            st.bx1 = st.x0 + reach;
            st.by0 = st.y0 - reach;
            st.by1 = st.y0 + reach;
        } else {
            const double len = rng.Range(40, 650), ang = rng.Range(0, 2 * kPi);
            st.x1 = st.x0 + len * std::cos(ang);
            st.y1 = st.y0 + len * std::sin(ang);
            st.bx0 = std::min(st.x0, st.x1);
            st.bx1 = std::max(st.x0, st.x1);
            st.by0 = std::min(st.y0, st.y1);
            st.by1 = std::max(st.y0, st.y1);
        }
        st.halfWidth = rng.Range(0.35, 1.6);
        st.darkness = rng.Range(0.45, 0.9);
        const double pad = st.halfWidth + 1.5;
        st.bx0 -= pad;
        st.bx1 += pad;
        st.by0 -= pad;
        st.by1 += pad;
        strokes.push_back(st);
    }

    out->assign(static_cast<size_t>(width) * height, 0);
    uint32_t* px = out->data();
    const double kx = W / width, ky = H / height;
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < height; ++y) {
        const double sy = (y + 0.5) * ky;
        std::vector<const Shape*> rowShapes;
        std::vector<const Stroke*> rowStrokes;
        for (const Shape& sh : shapes)
            if (sy >= sh.y0 && sy <= sh.y1) rowShapes.push_back(&sh);
        for (const Stroke& st : strokes)
            if (sy >= st.by0 && sy <= st.by1) rowStrokes.push_back(&st);
        for (int32_t x = 0; x < width; ++x) {
            const double sx = (x + 0.5) * kx;
            // Sky to ground gradient with slow colour drift.
            const double t = sy / H;
            const double drift =
                18 * std::sin(sx * 0.004 + sy * 0.003) + 30 * (ValueNoise(sx / 160, sy / 160, 1) - 0.5);
            double r = 110 + 90 * t + drift, g = 150 + 30 * t + 0.5 * drift, b = 225 - 120 * t - drift;
            for (const Shape* sh : rowShapes) {
                if (sx < sh->x0 || sx > sh->x1) continue;
                double u, v;
                if (!sh->Inside(sx, sy, &u, &v)) continue;
                double tex = sh->shadeU * u + sh->shadeV * v;
                if (sh->texture == 1) tex += 16 * std::sin((sx * sh->tc + sy * sh->ts) * sh->tf);
                if (sh->texture == 2) tex += 44 * (ValueNoise(sx * sh->tf, sy * sh->tf, 7) - 0.5);
                r = sh->r + tex;
                g = sh->g + tex;
                b = sh->bl + tex;
            }
            for (const Stroke* st : rowStrokes) {
                if (sx < st->bx0 || sx > st->bx1) continue;
                const double cover = std::min(1.0, std::max(0.0, st->halfWidth + 0.5 - st->Distance(sx, sy)));
                if (cover <= 0) continue;
                const double keep = 1 - cover * st->darkness;
                r = r * keep + 8 * (1 - keep);
                g = g * keep + 8 * (1 - keep);
                b = b * keep + 8 * (1 - keep);
            }
            // Sensor noise: a triangular distribution of about ±6 levels.
            const double noise = 6 * (Hash01(x, y, 3) + Hash01(x, y, 4) - 1);
            const uint32_t B = ClampByte(b + noise), G = ClampByte(g + noise * 0.8), R = ClampByte(r + noise * 1.1);
            px[static_cast<int64_t>(y) * width + x] = B | (G << 8) | (R << 16) | (255u << 24);
        }
    }
}

// The host's prefilter: a box blur of radius 2 on every byte, edges clamped.
void BoxBlur(const std::vector<uint32_t>& in, std::vector<uint32_t>* out, int32_t width, int32_t height) {
    const int r = 2, taps = 2 * r + 1;
    std::vector<uint32_t> rows(static_cast<size_t>(width) * height * 4);
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data() + static_cast<int64_t>(y) * width);
        uint32_t* dst = rows.data() + static_cast<int64_t>(y) * width * 4;
        for (int32_t x = 0; x < width; ++x) {
            for (int ch = 0; ch < 4; ++ch) {
                uint32_t sum = 0;
                for (int k = -r; k <= r; ++k) sum += src[4 * std::min(width - 1, std::max(0, x + k)) + ch];
                dst[4 * x + ch] = sum;
            }
        }
    }
    out->assign(in.size(), 0);
    uint8_t* o = reinterpret_cast<uint8_t*>(out->data());
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < height; ++y) {
        for (int64_t i = 0; i < static_cast<int64_t>(width) * 4; ++i) {
            uint32_t sum = 0;
            for (int k = -r; k <= r; ++k)
                sum += rows[static_cast<int64_t>(std::min(height - 1, std::max(0, y + k))) * width * 4 + i];
            o[static_cast<int64_t>(y) * width * 4 + i] = static_cast<uint8_t>((sum + taps * taps / 2) / (taps * taps));
        }
    }
}

// A map whose weights B + G + R cover 0..765: smooth bands and a vignette,
// with one fully transparent patch (weight 765).
void GenerateMap(std::vector<uint32_t>* out, int32_t width, int32_t height) {
    out->assign(static_cast<size_t>(width) * height, 0);
    uint32_t* px = out->data();
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double u = (x + 0.5) / width, v = (y + 0.5) / height;
            const double vignette = 1 - std::min(1.0, std::hypot(u - 0.5, v - 0.5) * 1.5);
            const double bands = 0.5 + 0.5 * std::sin(u * 23 + v * 7);
            const double level = 0.55 * vignette + 0.45 * bands + 0.6 * (ValueNoise(u * 9, v * 9, 11) - 0.5);
            const double w = std::min(765.0, std::max(0.0, level * 800 - 20));
            const uint32_t total = static_cast<uint32_t>(w);
            const uint32_t b = total / 3, g = (total + 1) / 3, r = total - b - g;
            const bool clear = u > 0.8 && u < 0.9 && v > 0.1 && v < 0.25;
            px[static_cast<int64_t>(y) * width + x] = b | (g << 8) | (r << 16) | (clear ? 0u : 255u << 24);
        }
    }
}

// ---------------------------------------------------------------------------
// Everything one size needs, built once with all threads: the images as the
// host would hand them, and real planes from running the earlier stages.

struct Scene {
    int32_t width = 0, height = 0;
    int64_t n = 0;
    std::vector<uint32_t> reference;    // the unprocessed picture
    std::vector<uint32_t> prefiltered;  // its box-blurred copy, handed to LineExt
    std::vector<uint32_t> mapPixels;
    std::vector<int32_t> mapWeights;
    std::vector<uint32_t> strength, scratch, stroke, merged, coverage, output;
    std::vector<uint32_t> directions[8];
    int32_t strengthTable[kv::kToneEntries];
    int32_t outputTable[kv::kToneEntries];
    kv::DrawingArgs args;
    kv::Derived derived;

    void Planes(uint32_t* out[8]) {
        for (int d = 0; d < 8; ++d) out[d] = directions[d].data();
    }
};

// For looking at the content (KELVANE_BENCH_DUMP=dir): colour bytes only.
void WritePpm(const std::string& path, const std::vector<uint32_t>& px, int32_t width, int32_t height) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t p = px[static_cast<size_t>(y) * width + x];
            row[3 * x] = static_cast<uint8_t>(p >> 16);
            row[3 * x + 1] = static_cast<uint8_t>(p >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(p);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
}

// The last drawing of a whole-call benchmark, to compare runs by hand.
void DumpDrawing(const char* what, const benchmark::State& state, const std::vector<uint32_t>& px, int32_t width,
                 int32_t height) {
    const char* dir = std::getenv("KELVANE_BENCH_DUMP");
    if (dir == nullptr) return;
    std::string path = std::string(dir) + "/" + what;
    for (int k = 0; k < 4; ++k) path += "_" + std::to_string(state.range(k));
    WritePpm(path + ".ppm", px, width, height);
}

int32_t WidthFor(int64_t height) { return height == 2160 ? 3840 : 1920; }

void RunExtensions(Scene& s, uint32_t* stroke, const int32_t* map) {
    const kv::Derived& d = s.derived;
    const int32_t w = s.width, h = s.height, merge = s.args.mergeMode;
    kv::ExtendVertical(s.directions[0].data(), s.scratch.data(), stroke, s.args.lineLength, w, h, map);
    kv::ExtendHorizontal(s.directions[1].data(), s.scratch.data(), stroke, s.args.lineLength, merge, w, h, map);
    kv::ExtendDiagonal(s.directions[2].data(), s.scratch.data(), stroke, d.diagonalRadius, merge, w, h, map);
    kv::ExtendAntiDiagonal(s.directions[3].data(), s.scratch.data(), stroke, d.diagonalRadius, merge, w, h, map);
    for (int dir = 4; dir < 8; ++dir)
        kv::ExtendSlope(s.directions[dir].data(), kv::SlopeOrientation(dir, w, h), d.slopeRadius, stroke,
                        s.scratch.data(), merge, map);
}

Scene& GetScene(int64_t height) {
    static std::map<int64_t, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& slot = scenes[height];
    if (slot) return *slot;
    const int previous = omp_get_max_threads();
    omp_set_num_threads(g_allThreads);

    slot.reset(new Scene);
    Scene& s = *slot;
    s.width = WidthFor(height);
    s.height = static_cast<int32_t>(height);
    s.n = static_cast<int64_t>(s.width) * s.height;
    const size_t n = static_cast<size_t>(s.n);
    GenerateScene(&s.reference, s.width, s.height);
    BoxBlur(s.reference, &s.prefiltered, s.width, s.height);
    GenerateMap(&s.mapPixels, s.width, s.height);
    s.mapWeights.assign(n, 0);
    kv::ComputeMapWeights(reinterpret_cast<const uint8_t*>(s.mapPixels.data()), s.mapWeights.data(), s.n);

    s.args = ToDrawingArgs(CallParams{});
    s.derived = kv::DeriveParameters(s.args);
    const kv::Derived& d = s.derived;
    kv::BuildToneTable(s.strengthTable, d.strengthExponent);
    kv::BuildToneTable(s.outputTable, d.finish.outputExponent);

    s.strength.assign(n, 0);
    s.scratch.assign(n, 0);
    s.stroke.assign(n, 0);
    s.output.assign(n, 0);
    for (auto& plane : s.directions) plane.assign(n, 0);
    kv::ComputeStrengthMap(s.strengthTable, s.strength.data(), d.cutValue, d.strengthExponent, s.width, s.height,
                           reinterpret_cast<const uint8_t*>(s.prefiltered.data()), s.reference.data());
    uint32_t* planes[8];
    s.Planes(planes);
    kv::ClassifyDirections(planes, s.strength.data(), s.args.directionMask, d.scoreThreshold, s.width, s.height);
    // The strength map's block is the scratch plane from here on in a real
    // call; the benchmarks keep a separate one so the strength map stays valid.
    RunExtensions(s, s.stroke.data(), nullptr);
    s.merged = s.stroke;  // strokes as the level mapping receives them
    s.coverage = s.merged;
    kv::MapLevels(d.finish.levelScale, s.outputTable, s.coverage.data(), d.finish.outputExponent, d.finish.levelBase,
                  s.width, s.height);

    // What the content gives the stages, so the figures can be judged.
    int64_t lines = 0, perDirection[8] = {};
    for (size_t i = 0; i < n; ++i) lines += s.strength[i] > 255;
    for (int dir = 0; dir < 8; ++dir)
        for (size_t i = 0; i < n; ++i) perDirection[dir] += s.directions[dir][i] != 0;
    std::fprintf(stderr, "scene %dx%d: %.1f%% pixels with strength > 255; classified per direction (%%):", s.width,
                 s.height, 100.0 * lines / s.n);
    for (int dir = 0; dir < 8; ++dir) std::fprintf(stderr, " %.2f", 100.0 * perDirection[dir] / s.n);
    int64_t weightSum = 0;
    int32_t weightMin = kv::kMaxMapWeight, weightMax = 0;
    for (int32_t w : s.mapWeights) {
        weightSum += w;
        weightMin = std::min(weightMin, w);
        weightMax = std::max(weightMax, w);
    }
    std::fprintf(stderr, "; map weights %d..%d, mean %.0f\n", weightMin, weightMax,
                 static_cast<double>(weightSum) / s.n);

    if (const char* dir = std::getenv("KELVANE_BENCH_DUMP")) {
        const std::string prefix = std::string(dir) + "/" + std::to_string(s.height);
        WritePpm(prefix + "_reference.ppm", s.reference, s.width, s.height);
        WritePpm(prefix + "_prefiltered.ppm", s.prefiltered, s.width, s.height);
        WritePpm(prefix + "_map.ppm", s.mapPixels, s.width, s.height);
        kv::CompositeBlended(d.finish.backgroundWeight, s.coverage.data(), d.finish.backgroundBlue,
                             d.finish.backgroundGreen, d.finish.backgroundRed, d.finish.lineBlue, d.finish.lineGreen,
                             d.finish.lineRed, d.finish.backgroundOpacity, d.finish.imageMix, s.width, s.height,
                             reinterpret_cast<uint8_t*>(s.output.data()), s.reference.data());
        WritePpm(prefix + "_drawing.ppm", s.output, s.width, s.height);
    }

    omp_set_num_threads(previous);
    return s;
}

// Sets the benchmark's thread count and warms the team up at that size.
void UseThreads(int64_t threads) {
    omp_set_num_threads(static_cast<int>(threads));
#pragma omp parallel
    { benchmark::DoNotOptimize(omp_get_thread_num()); }
}

void CountPixels(benchmark::State& state, int64_t pixels) {
    state.SetItemsProcessed(state.iterations() * pixels);
    state.counters["Mpx"] = static_cast<double>(pixels) / 1e6;
}

// ---------------------------------------------------------------------------
// Stage benchmarks. Arguments: height, threads[, map | curve]; ExtendSlope
// has the direction first.

void BM_BuildToneTable(benchmark::State& state) {
    UseThreads(state.range(0));
    int32_t table[kv::kToneEntries];
    const double e = kv::DeriveParameters(ToDrawingArgs(CallParams{})).strengthExponent;
    for (auto _ : state) {
        kv::BuildToneTable(table, e);
        benchmark::DoNotOptimize(table);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kv::kToneEntries);
}

void BM_ComputeStrengthMap(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    const kv::Derived& d = s.derived;
    const uint8_t* pixels = reinterpret_cast<const uint8_t*>(s.prefiltered.data());
    for (auto _ : state) {
        kv::ComputeStrengthMap(s.strengthTable, s.strength.data(), d.cutValue, d.strengthExponent, s.width, s.height,
                               pixels, s.reference.data());
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

void BM_ClassifyDirections(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    uint32_t* planes[8];
    s.Planes(planes);
    for (auto _ : state) {
        kv::ClassifyDirections(planes, s.strength.data(), 255u, s.derived.scoreThreshold, s.width, s.height);
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

// Each extension pass merges into the strokes of all eight passes, as the
// last passes of a real call do. Re-merging the same strokes leaves the cost
// unchanged, so the plane is not restored between iterations.
enum class Pass { kVertical, kHorizontal, kDiagonal, kAntiDiagonal };

template <Pass pass>
void BM_ExtendAxisOrDiagonal(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    const int32_t* map = state.range(2) ? s.mapWeights.data() : nullptr;
    const int32_t w = s.width, h = s.height, merge = s.args.mergeMode;
    const int32_t len = s.args.lineLength, diag = s.derived.diagonalRadius;
    std::vector<uint32_t> stroke = s.merged;
    for (auto _ : state) {
        switch (pass) {
            case Pass::kVertical:
                kv::ExtendVertical(s.directions[0].data(), s.scratch.data(), stroke.data(), len, w, h, map);
                break;
            case Pass::kHorizontal:
                kv::ExtendHorizontal(s.directions[1].data(), s.scratch.data(), stroke.data(), len, merge, w, h, map);
                break;
            case Pass::kDiagonal:
                kv::ExtendDiagonal(s.directions[2].data(), s.scratch.data(), stroke.data(), diag, merge, w, h, map);
                break;
            case Pass::kAntiDiagonal:
                kv::ExtendAntiDiagonal(s.directions[3].data(), s.scratch.data(), stroke.data(), diag, merge, w, h, map);
                break;
        }
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

void BM_ExtendSlope(benchmark::State& state) {
    const int dir = static_cast<int>(state.range(0));
    Scene& s = GetScene(state.range(1));
    UseThreads(state.range(2));
    const int32_t* map = state.range(3) ? s.mapWeights.data() : nullptr;
    const kv::Orientation o = kv::SlopeOrientation(dir, s.width, s.height);
    std::vector<uint32_t> stroke = s.merged;
    for (auto _ : state) {
        kv::ExtendSlope(s.directions[dir].data(), o, s.derived.slopeRadius, stroke.data(), s.scratch.data(),
                        s.args.mergeMode, map);
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

// MapLevels works in place, so the merged strokes are put back (untimed)
// before every run.
void BM_MapLevels(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    const bool curve = state.range(2) != 0;
    const double e = curve ? s.derived.finish.outputExponent : 1.0;
    std::vector<uint32_t> stroke(s.merged.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(stroke.data(), s.merged.data(), stroke.size() * sizeof(uint32_t));
        state.ResumeTiming();
        kv::MapLevels(s.derived.finish.levelScale, s.outputTable, stroke.data(), e, s.derived.finish.levelBase, s.width,
                      s.height);
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

void BM_CompositeSolid(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    uint8_t* out = reinterpret_cast<uint8_t*>(s.output.data());
    for (auto _ : state) {
        kv::CompositeSolid(s.coverage.data(), s.args.lineColor, s.width, s.height, out, s.reference.data());
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

void BM_CompositeBlended(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    const kv::Derived& d = s.derived;
    uint8_t* out = reinterpret_cast<uint8_t*>(s.output.data());
    for (auto _ : state) {
        kv::CompositeBlended(d.finish.backgroundWeight, s.coverage.data(), d.finish.backgroundBlue,
                             d.finish.backgroundGreen, d.finish.backgroundRed, d.finish.lineBlue, d.finish.lineGreen,
                             d.finish.lineRed, d.finish.backgroundOpacity, d.finish.imageMix, s.width, s.height, out,
                             s.reference.data());
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

// The fused finishing of the merged strokes into the pixels, as a drawing
// ends: the level band, the curve and the blend in one pass. Arguments:
// height, threads, and the background's transparency in percent (the
// scene's 0, or 30, whose blend of the empty pixels is 1 only up to rounding).
void BM_FinishDrawing(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    kv::FinishParams params = s.derived.finish;
    if (state.range(2) != 0) params.backgroundOpacity = 1 - static_cast<double>(state.range(2)) / 100;
    std::vector<int32_t> toneTable(kv::kToneEntries, 0);
    if (params.outputExponent != 1.0) kv::BuildToneTable(toneTable.data(), params.outputExponent);
    params.toneTable = toneTable.data();
    static kv::FinishTables tables;  // too large for the stack
    kv::PrepareFinish(&tables, params);
    uint8_t* out = reinterpret_cast<uint8_t*>(s.output.data());
    for (auto _ : state) {
        kv::FinishDrawing(tables, s.merged.data(), s.width, s.height, out, s.reference.data());
        benchmark::ClobberMemory();
    }
    CountPixels(state, s.n);
}

// ---------------------------------------------------------------------------
// Through Lua, as a script calls the module.

lua_State* Lua() {
    static lua_State* L = luaL_newstate();
    return L;
}

// Runs f with (pixels, width, height); the number of results it handed back.
int CallSetter(lua_State* L, lua_CFunction f, void* pixels, int32_t width, int32_t height) {
    lua_pushcfunction(L, f);
    lua_pushlightuserdata(L, pixels);
    lua_pushinteger(L, width);
    lua_pushinteger(L, height);
    lua_call(L, 3, LUA_MULTRET);
    const int results = lua_gettop(L);
    lua_settop(L, 0);
    return results;
}

int CallLineExt(lua_State* L, void* pixels, int32_t width, int32_t height, const CallParams& p) {
    lua_pushcfunction(L, kv::LineExt);
    lua_pushlightuserdata(L, pixels);
    lua_pushinteger(L, width);
    lua_pushinteger(L, height);
    lua_pushinteger(L, p.lineLength);
    lua_pushinteger(L, p.levelHigh);
    lua_pushinteger(L, p.levelLow);
    lua_pushinteger(L, p.directionThreshold);
    lua_pushnumber(L, p.strengthGamma);
    lua_pushinteger(L, p.lineCut);
    lua_pushboolean(L, p.solidColor);
    lua_pushinteger(L, p.imageColorMix);
    lua_pushinteger(L, p.backgroundTransparency);
    lua_pushinteger(L, p.lineColor);
    lua_pushinteger(L, p.backgroundColor);
    lua_pushinteger(L, p.mergeMode);
    lua_pushnumber(L, p.outputGamma);
    lua_pushnumber(L, p.directionMask);
    lua_call(L, 17, LUA_MULTRET);
    const int results = lua_gettop(L);
    lua_settop(L, 0);
    return results;
}

// Bytes one call must stream at the least, for a plane of P = width × height
// × 4 bytes: each of the 10 planes (strength map / scratch, stroke plane and
// eight direction planes) written once and read once, 2 × 10 × P; the given
// image and the stored reference read once, 2 × P; the image written once, P.
// In all 23 × P. The whole call and the floor report the same count, so their
// bytes/s compare as the inverse ratio of their times.
int64_t StreamedBytes(int64_t pixels) { return 23 * pixels * 4; }

// Empties both records and hands the freed heap back to the system. In a
// whole call the record's block is freed next to ten freed planes and goes
// back to the system with them, so the next SetPublicImage writes fresh pages;
// this makes the setters alone do the same.
void ReleaseToSystem() {
    kv::ReleaseAfterDrawing();
    malloc_trim(0);
}

// One setter alone, so it can be subtracted from the whole call. Each
// LineExt releases the records; here the release happens untimed.
void TimeSetter(benchmark::State& state, lua_CFunction setter, const char* name, std::vector<uint32_t>& pixels) {
    Scene& s = GetScene(state.range(0));
    UseThreads(state.range(1));
    lua_State* L = Lua();
    for (auto _ : state) {
        if (CallSetter(L, setter, pixels.data(), s.width, s.height) != 1) {
            state.SkipWithError((std::string(name) + " refused").c_str());
            break;
        }
        state.PauseTiming();
        ReleaseToSystem();
        state.ResumeTiming();
    }
    kv::ReleaseAfterDrawing();
    CountPixels(state, s.n);
}

void BM_SetPublicImage(benchmark::State& state) {
    TimeSetter(state, kv::SetPublicImage, "SetPublicImage", GetScene(state.range(0)).reference);
}

void BM_SetMapImage(benchmark::State& state) {
    TimeSetter(state, kv::SetMapImage, "SetMapImage", GetScene(state.range(0)).mapPixels);
}

// Whole calls, timed: SetPublicImage, SetMapImage when `map` is given, then
// LineExt on `pixels`, which are put back to `given` untimed before each.
void TimeDrawings(benchmark::State& state, lua_State* L, std::vector<uint32_t>& pixels,
                  const std::vector<uint32_t>& given, uint32_t* reference, uint32_t* map, int32_t width, int32_t height,
                  const CallParams& params) {
    const size_t bytes = pixels.size() * sizeof(uint32_t);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(pixels.data(), given.data(), bytes);
        state.ResumeTiming();
        int ok = CallSetter(L, kv::SetPublicImage, reference, width, height);
        if (map != nullptr) ok += CallSetter(L, kv::SetMapImage, map, width, height);
        ok += CallLineExt(L, pixels.data(), width, height, params);
        if (ok != (map != nullptr ? 3 : 2)) {
            state.SkipWithError("a call was refused");
            break;
        }
    }
    kv::ReleaseAfterDrawing();
}

// The whole drawing: SetPublicImage, SetMapImage when with map, then LineExt,
// all timed. Only restoring the prefiltered pixels (LineExt overwrites them)
// is untimed. Arguments: height, lineLength, threads, map.
void BM_LineExt(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    CallParams params;
    params.lineLength = static_cast<int32_t>(state.range(1));
    UseThreads(state.range(2));
    const bool withMap = state.range(3) != 0;
    std::vector<uint32_t> pixels(s.prefiltered.size());
    TimeDrawings(state, Lua(), pixels, s.prefiltered, s.reference.data(), withMap ? s.mapPixels.data() : nullptr,
                 s.width, s.height, params);
    DumpDrawing("lineext", state, pixels, s.width, s.height);
    state.SetBytesProcessed(state.iterations() * StreamedBytes(s.n));
    CountPixels(state, s.n);
}

// The same call in the solid mode (lineLength 20, no map), whose finishing
// takes every pixel through the level band and the curve. Arguments: height,
// threads.
void BM_LineExtSolid(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    CallParams params;
    params.solidColor = true;
    UseThreads(state.range(1));
    std::vector<uint32_t> pixels(s.prefiltered.size());
    TimeDrawings(state, Lua(), pixels, s.prefiltered, s.reference.data(), nullptr, s.width, s.height, params);
    state.SetBytesProcessed(state.iterations() * StreamedBytes(s.n));
    CountPixels(state, s.n);
}

// The drawing on planes obtained once and kept, through the driver's own
// DrawOnPlanes: the whole call minus the Lua layer, the stored-image copies and
// the obtaining, first touch and release of fresh planes. Same arguments as
// LineExt.
void BM_AllStages(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    CallParams params;
    params.lineLength = static_cast<int32_t>(state.range(1));
    UseThreads(state.range(2));
    const int32_t* map = state.range(3) ? s.mapWeights.data() : nullptr;
    const kv::DrawingArgs args = ToDrawingArgs(params);
    const kv::Derived d = kv::DeriveParameters(args);
    const size_t n = static_cast<size_t>(s.n);
    std::vector<uint32_t> pixels(n);
    std::vector<uint32_t> planeStore[kv::kPlanes];
    uint32_t* planes[kv::kPlanes];
    for (int k = 0; k < kv::kPlanes; ++k) {
        planeStore[k].assign(n, 0);
        planes[k] = planeStore[k].data();
    }
    uint8_t* px = reinterpret_cast<uint8_t*>(pixels.data());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(pixels.data(), s.prefiltered.data(), n * sizeof(uint32_t));
        state.ResumeTiming();
        kv::DrawOnPlanes(d, args, planes, px, s.width, s.height, s.reference.data(), map);
        benchmark::ClobberMemory();
    }
    DumpDrawing("allstages", state, pixels, s.width, s.height);
    state.SetBytesProcessed(state.iterations() * StreamedBytes(s.n));
    CountPixels(state, s.n);
}

// ---------------------------------------------------------------------------
// The memory floor: a plain parallel copy (static schedule) that reads and
// writes StreamedBytes in all, 11.5 × P each way.

void ParallelCopy(uint32_t* dst, const uint32_t* src, int64_t count) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
}

struct FloorBuffers {
    int64_t count = 0;  // 32-bit words each way
    uint32_t* src = nullptr;
    uint32_t* dst = nullptr;
};

FloorBuffers& GetFloorBuffers(int64_t height) {
    static std::map<int64_t, FloorBuffers> buffers;
    FloorBuffers& b = buffers[height];
    if (b.src != nullptr) return b;
    const int64_t n = static_cast<int64_t>(WidthFor(height)) * height;
    b.count = StreamedBytes(n) / 2 / 4;
    b.src = static_cast<uint32_t*>(std::malloc(b.count * 4));
    b.dst = static_cast<uint32_t*>(std::malloc(b.count * 4));
    if (b.src == nullptr || b.dst == nullptr) std::abort();
    // First touch with the same schedule as the copy.
    const int previous = omp_get_max_threads();
    omp_set_num_threads(g_allThreads);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < b.count; ++i) {
        b.src[i] = static_cast<uint32_t>(i);
        b.dst[i] = 0;
    }
    omp_set_num_threads(previous);
    return b;
}

void BM_MemoryFloor(benchmark::State& state) {
    const int64_t n = static_cast<int64_t>(WidthFor(state.range(0))) * state.range(0);
    FloorBuffers& b = GetFloorBuffers(state.range(0));
    UseThreads(state.range(1));
    for (auto _ : state) {
        ParallelCopy(b.dst, b.src, b.count);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * StreamedBytes(n));
    CountPixels(state, n);
}

// The same bytes, but with the destination in ten freshly allocated blocks of
// one plane each per run, as LineExt obtains its planes: the difference to the
// floor is the cost of fresh pages.
void BM_MemoryFloorFreshPlanes(benchmark::State& state) {
    const int64_t n = static_cast<int64_t>(WidthFor(state.range(0))) * state.range(0);
    FloorBuffers& b = GetFloorBuffers(state.range(0));
    UseThreads(state.range(1));
    for (auto _ : state) {
        uint32_t* blocks[10];
        for (uint32_t*& block : blocks) block = static_cast<uint32_t*>(std::malloc(n * 4));
        for (int k = 0; k < 10; ++k) ParallelCopy(blocks[k], b.src + k * n, n);
        ParallelCopy(b.dst, b.src + 10 * n, b.count - 10 * n);
        benchmark::ClobberMemory();
        for (uint32_t* block : blocks) std::free(block);
    }
    state.SetBytesProcessed(state.iterations() * StreamedBytes(n));
    CountPixels(state, n);
}

// The floor of the fused call: one plain loop (static schedule) that reads the
// reference and the given image, writes the drawing over the given image, as
// LineExt does, and reads the line codes once for each of the eight passes.
// Each pass reads a copy of its own, so that no read is served from the cache.
int64_t FusedBytes(int64_t pixels) { return (2 + 1 + 8) * pixels * 4; }

struct FusedFloorBuffers {
    int64_t n = 0;
    uint32_t* reference = nullptr;
    uint32_t* image = nullptr;
    uint32_t* codes[8] = {};
};

FusedFloorBuffers& GetFusedFloorBuffers(int64_t height) {
    static std::map<int64_t, FusedFloorBuffers> buffers;
    FusedFloorBuffers& b = buffers[height];
    if (b.image != nullptr) return b;
    b.n = static_cast<int64_t>(WidthFor(height)) * height;
    const size_t bytes = static_cast<size_t>(b.n) * 4;
    b.reference = static_cast<uint32_t*>(std::malloc(bytes));
    b.image = static_cast<uint32_t*>(std::malloc(bytes));
    if (b.reference == nullptr || b.image == nullptr) std::abort();
    for (uint32_t*& plane : b.codes) {
        plane = static_cast<uint32_t*>(std::malloc(bytes));
        if (plane == nullptr) std::abort();
    }
    // First touch with the same schedule as the loop.
    const int previous = omp_get_max_threads();
    omp_set_num_threads(g_allThreads);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < b.n; ++i) {
        b.reference[i] = static_cast<uint32_t>(i);
        b.image[i] = static_cast<uint32_t>(~i);
        for (int k = 0; k < 8; ++k) b.codes[k][i] = static_cast<uint32_t>(i >> k);
    }
    omp_set_num_threads(previous);
    return b;
}

void FusedStream(FusedFloorBuffers& b) {
    uint32_t* __restrict image = b.image;
    const uint32_t* __restrict reference = b.reference;
    const uint32_t* __restrict c0 = b.codes[0];
    const uint32_t* __restrict c1 = b.codes[1];
    const uint32_t* __restrict c2 = b.codes[2];
    const uint32_t* __restrict c3 = b.codes[3];
    const uint32_t* __restrict c4 = b.codes[4];
    const uint32_t* __restrict c5 = b.codes[5];
    const uint32_t* __restrict c6 = b.codes[6];
    const uint32_t* __restrict c7 = b.codes[7];
    const int64_t n = b.n;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t codes = (c0[i] | c1[i]) ^ (c2[i] | c3[i]) ^ (c4[i] | c5[i]) ^ (c6[i] | c7[i]);
        image[i] = (image[i] ^ reference[i]) + codes;
    }
}

void BM_FusedFloor(benchmark::State& state) {
    FusedFloorBuffers& b = GetFusedFloorBuffers(state.range(0));
    UseThreads(state.range(1));
    for (auto _ : state) {
        FusedStream(b);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * FusedBytes(b.n));
    CountPixels(state, b.n);
}

// ---------------------------------------------------------------------------
// The whole call on images of other shapes: one row, one column and a small
// square of about the same count. Arguments: width, height, threads.

// Dark dashed strokes, a few pixels wide, on a light ground with sensor
// noise: three families of parallel strokes laid out in pixels, so that a
// single row or column crosses strokes as often as a square does.
void GenerateStrokes(std::vector<uint32_t>* out, int32_t width, int32_t height) {
    struct Family {
        double angle, period, halfWidth, dash;
        uint32_t seed;
    };
    const Family families[] = {{0.31, 37, 0.9, 23, 21}, {1.23, 53, 1.4, 41, 22}, {2.42, 71, 0.6, 17, 23}};
    out->assign(static_cast<size_t>(width) * height, 0);
    uint32_t* px = out->data();
#pragma omp parallel for schedule(static)
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            double level = 215 + 20 * std::sin((x + 0.6 * y) * 0.002);
            for (const Family& f : families) {
                const double c = std::cos(f.angle), s = std::sin(f.angle);
                const double u = x * c + y * s, v = -x * s + y * c;
                const double k = std::floor(u / f.period + 0.5);
                if (Hash01(static_cast<int64_t>(k), static_cast<int64_t>(std::floor(v / f.dash)), f.seed) > 0.7)
                    continue;  // a gap between dashes
                const double cover = std::min(1.0, std::max(0.0, f.halfWidth + 0.5 - std::fabs(u - k * f.period)));
                level = level * (1 - 0.8 * cover) + 20 * 0.8 * cover;
            }
            const double noise = 6 * (Hash01(x, y, 3) + Hash01(x, y, 4) - 1);
            const uint32_t B = ClampByte(level + noise), G = ClampByte(level + 0.8 * noise),
                           R = ClampByte(level + 1.1 * noise);
            px[static_cast<int64_t>(y) * width + x] = B | (G << 8) | (R << 16) | (255u << 24);
        }
    }
}

struct ShapeImages {
    std::vector<uint32_t> reference, prefiltered;
};

ShapeImages& GetShapeImages(int32_t width, int32_t height) {
    static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<ShapeImages>> images;
    std::unique_ptr<ShapeImages>& slot = images[{width, height}];
    if (slot) return *slot;
    const int previous = omp_get_max_threads();
    omp_set_num_threads(g_allThreads);
    slot.reset(new ShapeImages);
    GenerateStrokes(&slot->reference, width, height);
    BoxBlur(slot->reference, &slot->prefiltered, width, height);
    omp_set_num_threads(previous);

    // How much line the content gives, to compare with the scenes.
    const kv::Derived d = kv::DeriveParameters(ToDrawingArgs(CallParams{}));
    int32_t table[kv::kToneEntries];
    kv::BuildToneTable(table, d.strengthExponent);
    const bool curve = d.strengthExponent != 1.0;
    int64_t lines = 0;
    for (size_t i = 0; i < slot->reference.size(); ++i)
        lines += kv::PixelStrength(slot->reference[i], slot->prefiltered[i], d.cutValue, curve, table) > 255;
    std::fprintf(stderr, "strokes %dx%d: %.1f%% pixels with strength > 255\n", width, height,
                 100.0 * lines / (static_cast<double>(width) * height));
    return *slot;
}

// SetPublicImage and LineExt timed, as in LineExt without a map; restoring the
// prefiltered pixels is untimed.
void BM_LineExtShape(benchmark::State& state) {
    const int32_t width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    ShapeImages& img = GetShapeImages(width, height);
    CallParams params;
    params.lineLength = 10;
    UseThreads(state.range(2));
    std::vector<uint32_t> pixels(img.prefiltered.size());
    TimeDrawings(state, Lua(), pixels, img.prefiltered, img.reference.data(), nullptr, width, height, params);
    const int64_t n = static_cast<int64_t>(width) * height;
    CountPixels(state, n);
    // In seconds, which the console shows with a prefix (e.g. "52.1ns").
    state.counters["time_per_px"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------
// The whole call (as LineExt, 1080p, lineLength 20, no map, all threads) while
// `busy` other processes each keep one core busy with a loop that never
// waits, as other programs on a loaded machine do. The processes are forked
// before timing starts and killed after it. The wait policy is the runtime's,
// so the same case is run once as it comes and once under
// OMP_WAIT_POLICY=passive. Arguments: busy, threads.

class BusyProcesses {
  public:
    explicit BusyProcesses(int64_t count) {
        for (int64_t k = 0; k < count; ++k) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
                volatile uint64_t spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    bool AllStarted(int64_t count) const { return static_cast<int64_t>(pids_.size()) == count; }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

  private:
    std::vector<pid_t> pids_;
};

void BM_LineExtUnderLoad(benchmark::State& state) {
    Scene& s = GetScene(1080);
    CallParams params;
    params.lineLength = 20;
    UseThreads(state.range(1));
    lua_State* L = Lua();
    std::vector<uint32_t> pixels(s.prefiltered.size());
    BusyProcesses busy(state.range(0));
    if (!busy.AllStarted(state.range(0))) {
        state.SkipWithError("could not start the busy processes");
        return;
    }
    TimeDrawings(state, L, pixels, s.prefiltered, s.reference.data(), nullptr, s.width, s.height, params);
    state.SetLabel(std::getenv("OMP_WAIT_POLICY") ? std::string("wait policy ") + std::getenv("OMP_WAIT_POLICY")
                                                  : std::string("default wait policy"));
    CountPixels(state, s.n);
}

// ---------------------------------------------------------------------------
// Pages one LineExt call touches first, beyond the caller's pixels and the two
// records: those are set and written just before, so they are resident, and
// the freed heap goes back to the system first, so every page of a plane the
// call writes is a fresh one. Counters, per call:
//   faults     the process's minor faults during the call alone.
//   planes     the growth of resident memory at its peak during the call
//              (VmHWM, reset through clear_refs, less VmRSS before), in planes
//              of width × height × 4 bytes: each page once, whatever its size
//              and however many threads touched it first. The kernel's RSS
//              counters are per CPU, so it may be off by a few MiB.
//   planes_4k  faults × 4 KiB in planes, with hugePages:0 only. An upper
//              bound: a page that several threads first touch at once faults
//              in each of them, and one read before it is written faults twice.
// hugePages:0 turns transparent huge pages off for the process around the
// measurement (PR_SET_THP_DISABLE), so every fault maps one 4 KiB page;
// hugePages:1 leaves them as the system has them, and as ObtainBlock asks for
// them, where one fault may map 2 MiB. Times are of LineExt alone on fresh
// pages. Arguments: height, lineLength, threads, map, hugePages.

int64_t MinorFaults() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);  // all threads of the process
    return usage.ru_minflt;
}

// A "Name:   123 kB" field of /proc/self/status in bytes, or -1.
int64_t StatusBytes(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    const size_t length = std::strlen(field);
    char line[256];
    int64_t bytes = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, length) == 0) bytes = std::atoll(line + length) * 1024;
    std::fclose(f);
    return bytes;
}

// Sets the peak resident set (VmHWM) to the current one.
bool ResetPeakResident() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

void BM_LineExtPages(benchmark::State& state) {
    Scene& s = GetScene(state.range(0));
    CallParams params;
    params.lineLength = static_cast<int32_t>(state.range(1));
    UseThreads(state.range(2));
    const bool withMap = state.range(3) != 0;
    const bool hugePages = state.range(4) != 0;
    const int wasDisabled = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    if (wasDisabled < 0 || prctl(PR_SET_THP_DISABLE, hugePages ? 0 : 1, 0, 0, 0) != 0) {
        state.SkipWithError("PR_SET_THP_DISABLE not available");
        return;
    }
    lua_State* L = Lua();
    std::vector<uint32_t> pixels(s.prefiltered.size());
    const size_t bytes = pixels.size() * sizeof(uint32_t);
    // One call first, so that what only a first call touches (thread stacks
    // growing, lazily made tables) is not counted as every call's.
    std::memcpy(pixels.data(), s.prefiltered.data(), bytes);
    CallSetter(L, kv::SetPublicImage, s.reference.data(), s.width, s.height);
    if (withMap) CallSetter(L, kv::SetMapImage, s.mapPixels.data(), s.width, s.height);
    CallLineExt(L, pixels.data(), s.width, s.height, params);
    int64_t faults = 0, grown = 0;
    bool peakKnown = true;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(pixels.data(), s.prefiltered.data(), bytes);
        int ok = CallSetter(L, kv::SetPublicImage, s.reference.data(), s.width, s.height);
        if (withMap) ok += CallSetter(L, kv::SetMapImage, s.mapPixels.data(), s.width, s.height);
        malloc_trim(0);
        peakKnown = ResetPeakResident() && peakKnown;
        const int64_t residentBefore = StatusBytes("VmRSS:");
        const int64_t faultsBefore = MinorFaults();
        state.ResumeTiming();
        ok += CallLineExt(L, pixels.data(), s.width, s.height, params);
        state.PauseTiming();
        faults += MinorFaults() - faultsBefore;
        const int64_t peak = StatusBytes("VmHWM:");
        peakKnown = peakKnown && residentBefore >= 0 && peak >= 0;
        grown += peak - residentBefore;
        state.ResumeTiming();
        if (ok != (withMap ? 3 : 2)) {
            state.SkipWithError("a call was refused");
            break;
        }
    }
    kv::ReleaseAfterDrawing();
    prctl(PR_SET_THP_DISABLE, wasDisabled, 0, 0, 0);
    const double calls = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    const double plane = s.n * 4.0;
    state.counters["faults"] = faults / calls;
    if (peakKnown) state.counters["planes"] = grown / calls / plane;
    if (!hugePages) state.counters["planes_4k"] = faults / calls * 4096.0 / plane;
    CountPixels(state, s.n);
}

// ---------------------------------------------------------------------------

const int64_t kHeights[] = {1080, 2160};

// All threads and one, or the counts in KELVANE_BENCH_THREADS ("15,8,1").
std::vector<int64_t> ThreadCounts() {
    std::vector<int64_t> counts;
    if (const char* list = std::getenv("KELVANE_BENCH_THREADS")) {
        for (const char* p = list; *p != '\0';) {
            char* end = nullptr;
            const long t = std::strtol(p, &end, 10);
            if (end == p) break;
            if (t > 0) counts.push_back(t);
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (counts.empty()) {
        counts.push_back(g_allThreads);
        if (g_allThreads != 1) counts.push_back(1);
    }
    return counts;
}

// With --benchmark_repetitions: on a shared machine the fastest repetition is
// the one least disturbed by other work, so report it beside the median.
double MinOf(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

benchmark::internal::Benchmark* Common(benchmark::internal::Benchmark* b) {
    return b->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", MinOf);
}

// Size-major, so that a size can be run alone (--benchmark_filter=height:1080)
// and the memory floor runs next to the whole calls it is compared with.
void RegisterAll() {
    const std::vector<int64_t> threads = ThreadCounts();

    auto* tone = Common(benchmark::RegisterBenchmark("BuildToneTable", BM_BuildToneTable))->ArgNames({"threads"});
    tone->Unit(benchmark::kMicrosecond);
    for (int64_t t : threads) tone->Args({t});

    for (int64_t h : kHeights) {
        auto perSize = [&](const char* name, void (*fn)(benchmark::State&)) {
            auto* b = Common(benchmark::RegisterBenchmark(name, fn))->ArgNames({"height", "threads"});
            for (int64_t t : threads) b->Args({h, t});
        };
        auto withFlag = [&](const char* name, void (*fn)(benchmark::State&), const char* flag) {
            auto* b = Common(benchmark::RegisterBenchmark(name, fn))->ArgNames({"height", "threads", flag});
            for (int64_t t : threads)
                for (int64_t f : {0, 1}) b->Args({h, t, f});
        };
        auto wholeCall = [&](const char* name, void (*fn)(benchmark::State&)) {
            auto* b =
                Common(benchmark::RegisterBenchmark(name, fn))->ArgNames({"height", "lineLength", "threads", "map"});
            for (int64_t len : {2, 20, 200})
                for (int64_t t : threads)
                    for (int64_t m : {0, 1}) b->Args({h, len, t, m});
        };

        perSize("ComputeStrengthMap", BM_ComputeStrengthMap);
        perSize("ClassifyDirections", BM_ClassifyDirections);
        withFlag("ExtendVertical", BM_ExtendAxisOrDiagonal<Pass::kVertical>, "map");
        withFlag("ExtendHorizontal", BM_ExtendAxisOrDiagonal<Pass::kHorizontal>, "map");
        withFlag("ExtendDiagonal", BM_ExtendAxisOrDiagonal<Pass::kDiagonal>, "map");
        withFlag("ExtendAntiDiagonal", BM_ExtendAxisOrDiagonal<Pass::kAntiDiagonal>, "map");
        {
            auto* b = Common(benchmark::RegisterBenchmark("ExtendSlope", BM_ExtendSlope))
                          ->ArgNames({"dir", "height", "threads", "map"});
            for (int64_t dir = 4; dir < 8; ++dir)
                for (int64_t t : threads)
                    for (int64_t m : {0, 1}) b->Args({dir, h, t, m});
        }
        withFlag("MapLevels", BM_MapLevels, "curve");
        perSize("CompositeSolid", BM_CompositeSolid);
        perSize("CompositeBlended", BM_CompositeBlended);
        {
            auto* b = Common(benchmark::RegisterBenchmark("FinishDrawing", BM_FinishDrawing))
                          ->ArgNames({"height", "threads", "transparency"});
            for (int64_t t : threads)
                for (int64_t clear : {0, 30}) b->Args({h, t, clear});
        }

        perSize("SetPublicImage", BM_SetPublicImage);
        perSize("SetMapImage", BM_SetMapImage);
        perSize("MemoryFloor", BM_MemoryFloor);
        perSize("MemoryFloorFused", BM_FusedFloor);
        wholeCall("LineExt", BM_LineExt);
        perSize("LineExtSolid", BM_LineExtSolid);
        wholeCall("AllStages", BM_AllStages);
        perSize("MemoryFloorFreshPlanes", BM_MemoryFloorFreshPlanes);
    }

    {
        auto* b = Common(benchmark::RegisterBenchmark("LineExtShape", BM_LineExtShape))
                      ->ArgNames({"width", "height", "threads"});
        b->Unit(benchmark::kMicrosecond);
        for (const std::pair<int64_t, int64_t>& size :
             {std::make_pair<int64_t, int64_t>(1, 100000), {100000, 1}, {316, 316}, {7, 14286}, {31, 3226}})
            for (int64_t t : threads) b->Args({size.first, size.second, t});
    }
    {
        auto* b = Common(benchmark::RegisterBenchmark("LineExtUnderLoad", BM_LineExtUnderLoad))
                      ->ArgNames({"busy", "threads"});
        for (int64_t busy : {int64_t{0}, int64_t{4}, static_cast<int64_t>(g_allThreads)}) b->Args({busy, g_allThreads});
        b->Args({0, 1});
    }
    {
        auto* b = Common(benchmark::RegisterBenchmark("LineExtPages", BM_LineExtPages))
                      ->ArgNames({"height", "lineLength", "threads", "map", "hugePages"});
        for (int64_t m : {0, 1})
            for (int64_t huge : {0, 1}) b->Args({1080, 20, g_allThreads, m, huge});
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_allThreads = omp_get_max_threads();
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
