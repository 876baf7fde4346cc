// tests/support/printed_light.h: a probe's light vector computed in the test's own process as a
// run computes it, and the lines in which a verbose run prints it.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "hdr/hdr_image.h"
#include "sh/projection.h"
#include "support/sample_set.h"

// The image's light through n x n samples of bands bands, drawn as a run draws them.
inline std::vector<ShRgb> ProjectedLight(const HdrImage& image, int n, int bands, float scale) {
    const SampleSet set(n, bands);
    std::vector<ShRgb> light(static_cast<size_t>(set.coeff_count), ShRgb{0, 0, 0});
    ProjectLight(&image, set.samples.data(), light.data(), set.count(), set.coeff_count, scale);
    return light;
}

// " SH Coefficient #j: r - g - b", one line per coefficient, as -v prints the light.
inline std::string CoefficientLines(const std::vector<ShRgb>& light) {
    std::string lines;
    for (size_t j = 0; j < light.size(); ++j) {
        char line[200];
        snprintf(line, sizeof line, " SH Coefficient #%d: %lf - %lf - %lf\n", static_cast<int>(j),
                 light[j].r, light[j].g, light[j].b);
        lines += line;
    }
    return lines;
}
