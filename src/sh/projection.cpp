// sh/projection.cpp: Monte Carlo projection of the environment light onto the SH basis.
#include "sh/projection.h"

#include "common/math_constants.h"

void ProjectLight(const HdrImage* image, const SphericalSample* samples, ShRgb* light,
                  int sample_count, int coeff_count, float scale) {
    // Every stratum has the same solid angle, so every sample has the same weight.
    const double weight = FOUR_PI / sample_count;
    for (int s = 0; s < sample_count; ++s) {
        const SphericalSample& sample = samples[s];
        const ShRgb radiance = LookupRadiance(image, sample.direction, scale);
        for (int i = 0; i < coeff_count; ++i) {
            light[i].r += radiance.r * sample.sh_values[i];
            light[i].g += radiance.g * sample.sh_values[i];
            light[i].b += radiance.b * sample.sh_values[i];
        }
    }
    for (int i = 0; i < coeff_count; ++i) {
        light[i].r *= weight;
        light[i].g *= weight;
        light[i].b *= weight;
    }
}
