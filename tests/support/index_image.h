// tests/support/index_image.h: a probe whose pixels name themselves.
#pragma once
#include <cstddef>
#include <vector>

#include "hdr/hdr_image.h"

// An image whose pixel at (column, row) holds (column, row, 1), so a lookup names its pixel.
struct IndexImage {
    IndexImage(int w, int h, int layout = PROBE_ANGULAR) : pixels(static_cast<size_t>(w) * h * 3) {
        for (int row = 0; row < h; ++row) {
            for (int column = 0; column < w; ++column) {
                float* p = &pixels[(static_cast<size_t>(row) * w + column) * 3];
                p[0] = static_cast<float>(column);
                p[1] = static_cast<float>(row);
                p[2] = 1.0f;
            }
        }
        image = HdrImage{w, h, pixels.data(), layout};
    }
    std::vector<float> pixels;
    HdrImage image;
};
