// fuzz/fuzz_rgbe.cpp: the RGBE header and pixel reader on arbitrary bytes, as the loader calls it,
// then radiance look-ups on whatever image came out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hdr/hdr_image.h"
#include "hdr/rgbe.h"

namespace {

// Larger images are sound but would only measure the allocator.
const long long MAX_FUZZ_PIXELS = 1 << 20;

const double DIRECTIONS[][3] = {
    {0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1},
    {0.6, 0.8, 0}, {0.6, -0.8, 0}, {0, -0.6, 0.8}, {0.57735, 0.57735, -0.57735},
    {1e-300, 1, 0}, {-1e-300, -1, 1e-300},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    int width = 0;
    int height = 0;
    RgbeHeaderInfo info;
    if (ParseRgbeHeader(file, &width, &height, &info) == 0 &&
        static_cast<long long>(width) * height <= MAX_FUZZ_PIXELS) {
        float* pixels = static_cast<float*>(
            calloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, sizeof(float)));
        if (pixels && ReadRleRgbePixels(file, pixels, width, height) == 0) {
            HdrImage image{width, height, pixels};
            for (const double* d : DIRECTIONS) LookupRadiance(&image, d, 0.35f);
        }
        free(pixels);
    }
    fclose(file);
    return 0;
}
