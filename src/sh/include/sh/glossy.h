// sh/glossy.h: glossy transfer. A vertex's transfer matrix turns the distant light into the
// light that reaches the vertex past the scene's shadows; a Phong lobe around the mirror
// direction of the eye turns that into the highlight seen from the eye.
//
// A matrix is symmetric and is kept as its upper triangle, row by row (j >= i): element (i, j)
// at i * coeff_count - i * (i - 1) / 2 + (j - i).
#pragma once
#include <cstddef>

#include "common/sh_rgb.h"
#include "sh/samples.h"
#include "sh/vertex_rays.h"

// Doubles in the upper triangle of a coeff_count-square matrix.
inline size_t GlossyMatrixSize(int coeff_count) {
    const size_t n = static_cast<size_t>(coeff_count);
    return n * (n + 1) / 2;
}

// Accumulates into upper (GlossyMatrixSize values, zero on entry) the vertex's transfer
// matrix: (4 pi / sample_count) x the sum, over the open samples in sample order, of
// y_i(s) y_j(s).
void AddGlossyMatrix(const VertexRays& rays, double* upper, int coeff_count);

// The matrix of a vertex whose rays are cast here, one vertex at a time per thread.
void ProjectGlossyMatrix(const double position[3], const double normal[3],
                         const SphericalSample* samples, double* upper, int sample_count,
                         int coeff_count);

// T = M L, channel by channel: the light that reaches the vertex.
void TransferLight(const double* upper, const ShRgb* light, ShRgb* out, int coeff_count);

// The zonal coefficients g_0 .. g_{bands-1} of the normalised Phong lobe
// (e + 1) / (2 pi) cos^e theta on the hemisphere around its axis, in the program's own zonal
// basis, for any real exponent e >= 0, from their closed form.
void PhongLobeCoefficients(double exponent, int bands, double* g);

// Every basis value y_i at the unit direction d, i = l (l + 1) + m, the same functions as
// ShBasis at d's polar angle and azimuth.
void ShBasisAtDirection(const double d[3], int bands, double* out);

// What a glossy vertex needs besides the eye.
struct GlossyVertex {
    const double* position;
    const double* normal;    // as stored; need not be of unit length
    const double* specular;  // the specular colour k_s
    const double* lobe;      // PhongLobeCoefficients of its exponent, bands values
    const ShRgb* transfer;   // T, bands x bands coefficients
};

// The glossy colour seen from eye: k_s times the lobe convolved with T along the mirror
// direction of the eye about the normal; 0 when the eye is at the vertex, the normal is 0, or
// the eye lies on or below the tangent plane.
ShRgb GlossyColour(const GlossyVertex& vertex, const double eye[3], int bands);

// GlossyColour of vertices first .. end - 1, into out[first .. end - 1].
void GlossyColours(const GlossyVertex* vertices, size_t first, size_t end, const double eye[3],
                   int bands, ShRgb* out);

// The exponent a material gives the lobe: the value as held, within 0 .. 128.
inline double GlossyExponent(double exponent) {
    return exponent > 128.0 ? 128.0 : (exponent > 0.0 ? exponent : 0.0);
}
