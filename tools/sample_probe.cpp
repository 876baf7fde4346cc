// tools/sample_probe.cpp: pixels of the bundled demo light probe.
#include "sample_probe.h"

#include <algorithm>
#include <cmath>

namespace {

const double PI = 3.14159265358979323846;
const double DEGREE = PI / 180;

// Angular radius of the sun's disc and of its glow. The disc is larger than the real sun so
// that the demo's sample counts (a few thousand directions) always hit it.
const double SUN_RADIUS = 6 * DEGREE;
const double GLOW_RADIUS = 15 * DEGREE;
const float SUN_RADIANCE[3] = {360.0f, 340.0f, 300.0f};
const float GLOW_RADIANCE[3] = {8.0f, 7.0f, 5.4f};
const float ZENITH[3] = {0.30f, 0.48f, 0.85f};
const float HORIZON[3] = {0.85f, 0.90f, 0.95f};
const float GROUND_NEAR[3] = {0.55f, 0.47f, 0.39f};
const float GROUND_FAR[3] = {0.29f, 0.23f, 0.18f};

}  // namespace

// Written out rather than computed, so that the array is filled before any other file's
// static data reads it: (cos 35 cos 20, cos 35 sin 20, sin 35).
const double SAMPLE_SUN_DIRECTION[3] = {0.7697511313200572, 0.2801664995932355, 0.573576436351046};

bool SampleProbeDirection(int column, int row, int size, double direction[3]) {
    const double u = 2.0 * (column + 0.5) / size - 1.0;  // +x to the right
    const double v = 1.0 - 2.0 * (row + 0.5) / size;     // +z to the top
    const double r = std::sqrt(u * u + v * v);
    if (r > 1.0) return false;
    const double angle = r * PI;  // from +y
    const double side = r > 0.0 ? std::sin(angle) / r : 0.0;
    direction[0] = u * side;
    direction[1] = std::cos(angle);
    direction[2] = v * side;
    return true;
}

void SampleProbeRadiance(const double direction[3], float rgb[3]) {
    const double z = direction[2];
    if (z >= 0.0) {
        // Deep blue overhead, pale at the horizon.
        const double t = std::sqrt(z);
        for (int c = 0; c < 3; ++c) {
            rgb[c] = static_cast<float>(HORIZON[c] + (ZENITH[c] - HORIZON[c]) * t);
        }
        const double cosine = direction[0] * SAMPLE_SUN_DIRECTION[0] +
                              direction[1] * SAMPLE_SUN_DIRECTION[1] + z * SAMPLE_SUN_DIRECTION[2];
        const double away = std::acos(std::max(-1.0, std::min(1.0, cosine)));
        const double glow = std::exp(-0.5 * (away / GLOW_RADIUS) * (away / GLOW_RADIUS));
        for (int c = 0; c < 3; ++c) {
            rgb[c] += static_cast<float>(GLOW_RADIANCE[c] * glow);
            if (away < SUN_RADIUS) rgb[c] = SUN_RADIANCE[c];
        }
    } else {
        // Earth lit from above: brighter near the horizon, darker straight down.
        const double t = std::sqrt(-z);
        for (int c = 0; c < 3; ++c) {
            rgb[c] = static_cast<float>(GROUND_NEAR[c] + (GROUND_FAR[c] - GROUND_NEAR[c]) * t);
        }
    }
}

std::vector<float> BuildSampleProbe(int size) {
    std::vector<float> pixels(static_cast<size_t>(size) * size * 3, 0.0f);
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            double direction[3];
            if (!SampleProbeDirection(column, row, size, direction)) continue;
            SampleProbeRadiance(direction, &pixels[(static_cast<size_t>(row) * size + column) * 3]);
        }
    }
    return pixels;
}

void SampleLatlongDirection(int column, int row, int width, int height, double direction[3]) {
    const double azimuth = (2.0 * (column + 0.5) / width - 1.0) * PI;  // from +y toward +x
    const double polar = (row + 0.5) / height * PI;                    // from +z
    direction[0] = std::sin(polar) * std::sin(azimuth);
    direction[1] = std::sin(polar) * std::cos(azimuth);
    direction[2] = std::cos(polar);
}

std::vector<float> BuildSampleLatlongProbe(int width, int height) {
    std::vector<float> pixels(static_cast<size_t>(width) * height * 3, 0.0f);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            double direction[3];
            SampleLatlongDirection(column, row, width, height, direction);
            SampleProbeRadiance(direction,
                                &pixels[(static_cast<size_t>(row) * width + column) * 3]);
        }
    }
    return pixels;
}
