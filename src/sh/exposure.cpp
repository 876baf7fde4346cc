// sh/exposure.cpp: the HDR scale at which the brighter part of the lit scene reaches 1.0.
#include "sh/exposure.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "sh/projection.h"

double RelitLuminance(const ShRgb& colour) {
    return 0.2126 * colour.r + 0.7152 * colour.g + 0.0722 * colour.b;
}

double ExposureScale(const ShRgb* light, const std::vector<const ShRgb*>& transfers,
                     int coeff_count) {
    std::vector<double> lit;
    lit.reserve(transfers.size());
    for (const ShRgb* transfer : transfers) {
        const double y = RelitLuminance(ShDot(light, transfer, coeff_count, 1.0));
        // Unlit vertices (in full shadow, facing away, or used by no face) say nothing about
        // how bright the scene looks; neither does a value that is not a number.
        if (y > 0.0 && std::isfinite(y)) lit.push_back(y);
    }
    if (lit.empty()) return 0.0;
    // Nearest rank: the smallest value at or above 95 percent of the values.
    const size_t rank = (95 * lit.size() + 99) / 100;
    const size_t index = rank - 1;
    std::nth_element(lit.begin(), lit.begin() + static_cast<std::ptrdiff_t>(index), lit.end());
    return 1.0 / lit[index];
}
