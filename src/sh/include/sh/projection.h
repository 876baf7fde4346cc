// sh/projection.h: SH projections of the light and of the per-vertex diffuse transfer, and the
// relighting product.
#pragma once
#include "common/sh_rgb.h"
#include "hdr/hdr_image.h"
#include "sh/samples.h"
#include "sh/vertex_rays.h"

// Accumulates into light, which must be zero on entry.
void ProjectLight(const HdrImage* image, const SphericalSample* samples, ShRgb* light,
                  int sample_count, int coeff_count, float scale);

// Both accumulate into out, which must be zero on entry. The normal is used as given.
void ProjectUnshadowedTransfer(const double position[3], const double normal[3],
                               const double colour[3], const SphericalSample* samples, ShRgb* out,
                               int sample_count, int coeff_count);
void ProjectShadowedTransfer(const double position[3], const double normal[3],
                             const double colour[3], const SphericalSample* samples, ShRgb* out,
                             int sample_count, int coeff_count);

// ProjectShadowedTransfer from a vertex's rays cast by VertexRays::Cast: the same sums, bit for
// bit, for the position and normal the rays were cast with. Accumulates into out, which must be
// zero on entry.
void SumShadowedTransfer(const VertexRays& rays, const double colour[3], ShRgb* out,
                         int coeff_count);

// ProjectShadowedTransfer with the rays already cast elsewhere: a sample above the tangent
// plane counts when open[s] is not 0. For comparing ray tracers on the same sums.
void ProjectOpenTransfer(const double normal[3], const double colour[3],
                         const SphericalSample* samples, const unsigned char* open, ShRgb* out,
                         int sample_count, int coeff_count);

// ProjectUnshadowedTransfer for count vertices (at most UNSHADOWED_BATCH) at once, with the
// same results: each sample is read once for all of them rather than once for each.
const int UNSHADOWED_BATCH = 8;
void ProjectUnshadowedTransfers(int count, const double* const normals[],
                                const double* const colours[], const SphericalSample* samples,
                                ShRgb* const outs[], int sample_count, int coeff_count);

// Per channel: the sum over i of scale * light[i] * transfer[i].
ShRgb ShDot(const ShRgb* light, const ShRgb* transfer, int count, double scale);
