// sh/samples.cpp: stratified jittered samples over the sphere and the 15-bit generator that
// jitters them.
#include "sh/samples.h"

#include <cmath>

#include "common/math_constants.h"
#include "sh/sh_basis.h"

namespace {

// The generator's largest value is 32767, so dividing by it (not by 32768) lets a jitter reach
// the far edge of its stratum.
const double INV_RANDOM_MAX = 1.0 / 32767.0;

// A process-wide state, as the classic C library generator has: the same sequence every run.
unsigned int random_state = 1;

}  // namespace

void ResetRandom() { random_state = 1; }

int NextRandom() {
    random_state = random_state * 214013u + 2531011u;
    return static_cast<int>((random_state >> 16) & 32767u);
}

void GenerateSphericalSamples(SphericalSample* samples, int n, int bands) {
    const double inv = 1.0 / n;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            SphericalSample& sample = samples[a * n + b];
            const double xi1 = NextRandom() * INV_RANDOM_MAX;
            // Uniform in 1 - cos(theta) over the stratum, so every cell has the same area.
            const double x = (a + xi1) * inv;
            const double theta = 2.0 * std::acos(std::sqrt(1.0 - x));
            const double xi2 = NextRandom() * INV_RANDOM_MAX;
            const double phi = (b + xi2) * inv * TWO_PI;
            sample.theta = theta;
            sample.phi = phi;
            sample.radius = 1.0;
            sample.direction[0] = std::sin(theta) * std::cos(phi);
            sample.direction[1] = std::sin(theta) * std::sin(phi);
            sample.direction[2] = std::cos(theta);
            for (int l = 0; l < bands; ++l) {
                for (int m = -l; m <= l; ++m) {
                    sample.sh_values[l * (l + 1) + m] = ShBasis(l, m, theta, phi);
                }
            }
        }
    }
}
