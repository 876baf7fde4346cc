// fuzz/fuzz_texture.cpp: the decoding of texture images and the area means taken from them.
//
// The first byte picks the wrap modes, the next twelve a face's texture coordinates (six
// signed 16-bit numbers, in thousandths); the rest is an image file's bytes, as a scene's side
// file or embedded image would give them.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "scene/texture_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13) return 0;
    const TextureWrap wrap_u = static_cast<TextureWrap>((data[0] & 3) % 3);
    const TextureWrap wrap_v = static_cast<TextureWrap>(((data[0] >> 2) & 3) % 3);
    double uv[3][2];
    for (int i = 0; i < 6; ++i) {
        int16_t v;
        memcpy(&v, data + 1 + 2 * i, 2);
        uv[i / 2][i % 2] = v / 1000.0;
    }
    TextureImage image;
    std::string reason;
    // Larger images take the refusal from their header, as oversized ones do in the program,
    // and keep the runs quick.
    if (!DecodeTextureImage(data + 13, size - 13, &image, &reason, 1u << 18)) {
        Check(!reason.empty() && image.rgba.empty(), "a refused image without a reason");
        return 0;
    }
    Check(image.rgba.size() == 4 * static_cast<size_t>(image.width) * image.height,
          "decoded pixels that do not fill the image");
    TextureMeans means;
    if (!means.Build(image.rgba.data(), image.width, image.height)) return 0;
    for (int c = 0; c < 3; ++c) {
        double mean[3];
        means.CornerMean(uv, c, wrap_u, wrap_v, mean);
        for (double m : mean) {
            // A mean of values in 0 .. 1, up to the rounding of its sums.
            Check(std::isfinite(m) && m >= -1e-9 && m <= 1.0 + 1e-9, "a mean outside 0 .. 1");
        }
    }
    return 0;
}
