// hdr/latlong_map.cpp: direction to pixel for latitude-longitude light probes.
#include "hdr/latlong_map.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/math_constants.h"

namespace {

// floor(position) held to 0 .. size - 1; NaN goes to the first pixel.
int HeldIndex(double position, int size) {
    if (!(position >= 0.0)) return 0;
    if (position >= size) return size - 1;
    return static_cast<int>(position);
}

}  // namespace

void LatlongPixel(int width, int height, const double direction[3], int* column, int* row) {
    const double dx = direction[0];
    const double dy = direction[1];
    const double dz = std::min(1.0, std::max(-1.0, direction[2]));
    // Azimuth about +z measured from +y toward +x, so +y lands in the middle column.
    const double u = 0.5 + std::atan2(dx, dy) / (2.0 * PI);
    *column = HeldIndex(width * u, width);
    *row = HeldIndex(height * (std::acos(dz) / PI), height);
}

ShRgb LookupLatlongRadiance(const HdrImage* image, const double direction[3], float scale) {
    int column;
    int row;
    LatlongPixel(image->width, image->height, direction, &column, &row);
    const float* pixel = image->pixels + (static_cast<size_t>(row) * image->width + column) * 3;
    return ShRgb{scale * pixel[0], scale * pixel[1], scale * pixel[2]};
}
