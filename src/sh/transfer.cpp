// sh/transfer.cpp: per-vertex diffuse transfer, without and with self-shadowing, and the
// relighting product of a light vector with a transfer vector.
#include "raytrace/raytrace.h"
#include "sh/projection.h"

namespace {

const double FOUR_PI = 12.566370614359172;
const double INV_PI = 0.3183098861837907;
// Shadow rays look for any triangle in front of the vertex; the scene is far smaller than this.
const double SHADOW_RAY_LIMIT = 1e10;

// The sample's contribution: cosine x basis value x (colour / pi), channel by channel.
void AccumulateSample(ShRgb* out, const double k[3], double cosine, const double* sh_values,
                      int coeff_count) {
    for (int i = 0; i < coeff_count; ++i) {
        const double weighted = cosine * sh_values[i];
        out[i].r += weighted * k[0];
        out[i].g += weighted * k[1];
        out[i].b += weighted * k[2];
    }
}

// Every sample stands for one stratum of equal solid angle.
void ScaleByStratumArea(ShRgb* out, int sample_count, int coeff_count) {
    const double w = FOUR_PI / sample_count;
    for (int i = 0; i < coeff_count; ++i) {
        out[i].r *= w;
        out[i].g *= w;
        out[i].b *= w;
    }
}

double Cosine(const double normal[3], const double direction[3]) {
    return normal[0] * direction[0] + normal[1] * direction[1] + normal[2] * direction[2];
}

}  // namespace

void ProjectUnshadowedTransfer(const double* /*position*/, const double normal[3],
                               const double colour[3], const SphericalSample* samples, ShRgb* out,
                               int sample_count, int coeff_count) {
    const double k[3] = {colour[0] * INV_PI, colour[1] * INV_PI, colour[2] * INV_PI};
    for (int s = 0; s < sample_count; ++s) {
        const SphericalSample& sample = samples[s];
        const double cosine = Cosine(normal, sample.direction);
        if (cosine > 0.0) AccumulateSample(out, k, cosine, sample.sh_values, coeff_count);
    }
    ScaleByStratumArea(out, sample_count, coeff_count);
}

void ProjectShadowedTransfer(const double position[3], const double normal[3],
                             const double colour[3], const SphericalSample* samples, ShRgb* out,
                             int sample_count, int coeff_count) {
    const double k[3] = {colour[0] * INV_PI, colour[1] * INV_PI, colour[2] * INV_PI};
    for (int s = 0; s < sample_count; ++s) {
        const SphericalSample& sample = samples[s];
        const double cosine = Cosine(normal, sample.direction);
        // Below the tangent plane the sample counts for nothing, so no ray is needed.
        if (!(cosine > 0.0)) continue;
        // The ray leaves from the vertex itself: the triangles around it are never hit because
        // the triangle test ignores hits nearer than RAY_MIN_DISTANCE.
        Ray ray;
        for (int a = 0; a < 3; ++a) {
            ray.origin[a] = position[a];
            ray.dir[a] = sample.direction[a];
        }
        if (QueryRay(&ray, SHADOW_RAY_LIMIT, nullptr)) continue;
        AccumulateSample(out, k, cosine, sample.sh_values, coeff_count);
    }
    ScaleByStratumArea(out, sample_count, coeff_count);
}

ShRgb ShDot(const ShRgb* light, const ShRgb* transfer, int count, double scale) {
    ShRgb result = {0.0, 0.0, 0.0};
    for (int i = 0; i < count; ++i) {
        result.r += scale * light[i].r * transfer[i].r;
        result.g += scale * light[i].g * transfer[i].g;
        result.b += scale * light[i].b * transfer[i].b;
    }
    return result;
}
