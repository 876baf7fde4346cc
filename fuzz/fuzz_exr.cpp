// fuzz/fuzz_exr.cpp: the OpenEXR probe reader on arbitrary bytes, read from memory as the loader
// reads a file, then radiance look-ups in both layouts on whatever image came out.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hdr/exr_reader.h"
#include "hdr/hdr_image.h"

namespace {

// Larger images are sound but would only measure the allocator and the library's tables.
const long long MAX_FUZZ_PIXELS = 1 << 12;

const double DIRECTIONS[][3] = {
    {0, 1, 0},  {0, -1, 0},    {1, 0, 0},      {-1, 0, 0},     {0, 0, 1},
    {0, 0, -1}, {0.6, 0.8, 0}, {0.6, -0.8, 0}, {0, -0.6, 0.8}, {0.57735, 0.57735, -0.57735},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExrSource* source = nullptr;
    int width = 0;
    int height = 0;
    std::string reason;
    if (OpenExrBuffer(data, size, MAX_FUZZ_PIXELS, &source, &width, &height, &reason) != 0)
        return 0;
    float* pixels = static_cast<float*>(
        calloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, sizeof(float)));
    int invalid = 0;
    if (pixels && ReadExrPixels(source, pixels, &invalid, &reason) == 0) {
        for (int layout : {PROBE_ANGULAR, PROBE_LATLONG}) {
            const HdrImage image{width, height, pixels, layout};
            for (const double* d : DIRECTIONS) LookupRadiance(&image, d, 0.35f);
        }
    }
    free(pixels);
    CloseExr(source);
    return 0;
}
