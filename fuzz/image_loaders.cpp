// Fuzz target: the host layer's PNG, JPEG, WebP, TIFF and GIF decoders, EXIF
// and TIFF orientation included, on arbitrary bytes, without limits and
// again under a tight memory limit. Every input must either decode to a sane
// image or be refused with a one-line message; a sanitizer report or an
// inconsistent result is a crash. Under the limit, a decoded image must be
// one whose estimated peak fits it: the check from the header has to hold
// for what the decoder then delivers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codec.h"

namespace {

// Small enough that the corpus's larger pictures meet it.
constexpr uint64_t kTightMemory = uint64_t(8) << 20;

void CheckOne(const uint8_t* data, size_t size, const kv::host::DecodeLimits& limits) {
    kv::host::PixelBlock image;
    char message[kv::host::kMessageSize];
    message[0] = '\0';
    if (kv::host::DecodeImage(data, size, image, message, limits)) {
        if (image.data == nullptr || image.width <= 0 || image.height <= 0 ||
            static_cast<int64_t>(image.width) * image.height > kv::host::kMaxPixels) {
            std::fprintf(stderr, "decoded an impossible image %dx%d\n", image.width, image.height);
            std::abort();
        }
        if (limits.max_memory > 0 &&
            kv::host::EstimatedPeakBytes(uint32_t(image.width), uint32_t(image.height), size, 0) > limits.max_memory) {
            std::fprintf(stderr, "decoded %dx%d past a limit of %llu bytes\n", image.width, image.height,
                         static_cast<unsigned long long>(limits.max_memory));
            std::abort();
        }
        // Touch the first and the last pixel: the block must cover them all.
        volatile uint8_t first = image.data[0];
        volatile uint8_t last = image.data[static_cast<size_t>(image.width) * image.height * 4 - 1];
        (void)first;
        (void)last;
        std::free(image.data);
    } else if (image.data != nullptr || message[0] == '\0' || std::memchr(message, '\0', sizeof message) == nullptr ||
               std::strchr(message, '\n') != nullptr) {
        std::fprintf(stderr, "refusal without a one-line message, or with a block left over\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckOne(data, size, kv::host::DecodeLimits());
    kv::host::DecodeLimits tight;
    tight.max_memory = kTightMemory;
    CheckOne(data, size, tight);
    return 0;
}
