// sh/glossy.cpp: the glossy transfer matrices, the Phong lobe's zonal coefficients and the
// glossy colour seen from an eye.
#include "sh/glossy.h"

#include <cmath>
#include <vector>

#include "common/math_constants.h"
#include "glossy_sums.h"
#include "sh/sh_basis.h"

namespace {

typedef void (*AddOuterRoutine)(double*, const double*, int);
typedef void (*AddOuter4Routine)(double*, const double*, const double*, const double*,
                                 const double*, int);

void AddOuterBase(double* upper, const double* y, int coeff_count) {
    AddOuterLoop(upper, y, coeff_count);
}

void AddOuter4Base(double* upper, const double* a, const double* b, const double* c,
                   const double* d, int coeff_count) {
    AddOuter4Loop(upper, a, b, c, d, coeff_count);
}

struct OuterRoutines {
    AddOuterRoutine one = AddOuterBase;
    AddOuter4Routine four = AddOuter4Base;
};

OuterRoutines ChooseAddOuter() {
    OuterRoutines chosen;
#if defined(VELUCAST_AVX_GLOSSY)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) {
        chosen.one = AddOuterAvx;
        chosen.four = AddOuter4Avx;
    }
#endif
    return chosen;
}

const OuterRoutines& AddOuter() {
    static const OuterRoutines chosen = ChooseAddOuter();
    return chosen;
}

thread_local VertexRays glossy_rays;

// The bands up to which ShBasisAtDirection runs its own recursion; beyond, the factorials of
// the normalisation leave the range where it agrees with ShBasis, which then takes over.
const int FAST_BASIS_BANDS = 20;

// K(l, m), and sqrt(2) K(l, m) for m > 0, for the fast basis: index l (l + 1) + m, m >= 0.
const std::vector<double>& BasisFactors() {
    static const std::vector<double> factors = [] {
        std::vector<double> k(FAST_BASIS_BANDS * FAST_BASIS_BANDS, 0.0);
        for (int l = 0; l < FAST_BASIS_BANDS; ++l) {
            for (int m = 0; m <= l; ++m) {
                k[l * (l + 1) + m] = (m == 0 ? 1.0 : std::sqrt(2.0)) * ShNormalisation(l, m);
            }
        }
        return k;
    }();
    return factors;
}

}  // namespace

void AddGlossyMatrix(const VertexRays& rays, double* upper, int coeff_count) {
    // The open samples four at a time, each element of the triangle read and written once per
    // four; the sums are those of one sample after another.
    const OuterRoutines& add = AddOuter();
    const double* pending[4];
    int waiting = 0;
    rays.ForEachOpen([&](const SphericalSample& sample, double) {
        pending[waiting++] = sample.sh_values;
        if (waiting < 4) return;
        add.four(upper, pending[0], pending[1], pending[2], pending[3], coeff_count);
        waiting = 0;
    });
    for (int k = 0; k < waiting; ++k) add.one(upper, pending[k], coeff_count);
    const double w = FOUR_PI / rays.sample_count();
    const size_t size = GlossyMatrixSize(coeff_count);
    for (size_t k = 0; k < size; ++k) upper[k] *= w;
}

void ProjectGlossyMatrix(const double position[3], const double normal[3],
                         const SphericalSample* samples, double* upper, int sample_count,
                         int coeff_count) {
    VertexRays& rays = glossy_rays;
    rays.Cast(position, normal, samples, sample_count);
    AddGlossyMatrix(rays, upper, coeff_count);
}

void TransferLight(const double* upper, const ShRgb* light, ShRgb* out, int coeff_count) {
    for (int i = 0; i < coeff_count; ++i) out[i] = ShRgb{0.0, 0.0, 0.0};
    // Element (i, j) of the triangle stands for (j, i) as well.
    for (int i = 0; i < coeff_count; ++i) {
        const double diagonal = upper[0];
        out[i].r += diagonal * light[i].r;
        out[i].g += diagonal * light[i].g;
        out[i].b += diagonal * light[i].b;
        for (int j = i + 1; j < coeff_count; ++j) {
            const double m = upper[j - i];
            out[i].r += m * light[j].r;
            out[i].g += m * light[j].g;
            out[i].b += m * light[j].b;
            out[j].r += m * light[i].r;
            out[j].g += m * light[i].g;
            out[j].b += m * light[i].b;
        }
        upper += coeff_count - i;
    }
}

void PhongLobeCoefficients(double exponent, int bands, double* g) {
    // g_l = 2 pi K_l (e + 1) / (2 pi) x I_l, with I_l the integral of t^e P_l(t) over 0 .. 1:
    // I_0 = 1 / (e + 1), I_1 = 1 / (e + 2), and I_l = (e - l + 2) / (e + l + 1) I_{l-2}, which
    // follows from I_l's closed form through Gamma functions,
    //   sqrt(pi) 2^(-e-1) Gamma(e + 1) / (Gamma(1 + (e - l) / 2) Gamma((e + l + 3) / 2)).
    const double e = exponent;
    double even = 1.0 / (e + 1.0);
    double odd = 1.0 / (e + 2.0);
    for (int l = 0; l < bands; ++l) {
        double& integral = l % 2 == 0 ? even : odd;
        if (l >= 2) integral *= (e - l + 2.0) / (e + l + 1.0);
        g[l] = (e + 1.0) * ShNormalisation(l, 0) * integral;
    }
}

void ShBasisAtDirection(const double d[3], int bands, double* out) {
    if (bands > FAST_BASIS_BANDS) {
        const double z = d[2] > 1.0 ? 1.0 : (d[2] < -1.0 ? -1.0 : d[2]);
        const double theta = std::acos(z);
        const double phi = std::atan2(d[1], d[0]);
        for (int l = 0; l < bands; ++l) {
            for (int m = -l; m <= l; ++m) out[l * (l + 1) + m] = ShBasis(l, m, theta, phi);
        }
        return;
    }
    // With s = sin(theta): P(l, m)(z) = s^m Q(l, m)(z), and s^m cos(m phi), s^m sin(m phi) are
    // the real and imaginary parts of (x + i y)^m, so no angle is ever formed.
    const std::vector<double>& k = BasisFactors();
    const double x = d[0];
    const double y = d[1];
    const double z = d[2];
    double c = 1.0;    // Re (x + i y)^m
    double s = 0.0;    // Im (x + i y)^m
    double qmm = 1.0;  // Q(m, m) = (-1)^m (2m - 1)!!
    for (int m = 0; m < bands; ++m) {
        double lower = qmm;
        double current = z * (2 * m + 1) * qmm;
        for (int l = m; l < bands; ++l) {
            double q;
            if (l == m) {
                q = qmm;
            } else if (l == m + 1) {
                q = current;
            } else {
                q = (z * (2 * l - 1) * current - (l + m - 1) * lower) / (l - m);
                lower = current;
                current = q;
            }
            const double kq = k[l * (l + 1) + m] * q;
            if (m == 0) {
                out[l * (l + 1)] = kq;
            } else {
                out[l * (l + 1) + m] = kq * c;
                out[l * (l + 1) - m] = kq * s;
            }
        }
        const double next_c = c * x - s * y;
        s = c * y + s * x;
        c = next_c;
        qmm *= -(2.0 * m + 1.0);
    }
}

ShRgb GlossyColour(const GlossyVertex& v, const double eye[3], int bands) {
    const ShRgb none = {0.0, 0.0, 0.0};
    double e[3] = {eye[0] - v.position[0], eye[1] - v.position[1], eye[2] - v.position[2]};
    const double distance = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    const double length = std::sqrt(v.normal[0] * v.normal[0] + v.normal[1] * v.normal[1] +
                                    v.normal[2] * v.normal[2]);
    if (!(distance > 0.0) || !(length > 0.0)) return none;
    double n[3];
    for (int a = 0; a < 3; ++a) {
        e[a] /= distance;
        n[a] = v.normal[a] / length;
    }
    const double facing = n[0] * e[0] + n[1] * e[1] + n[2] * e[2];
    if (!(facing > 0.0)) return none;
    const double r[3] = {2.0 * facing * n[0] - e[0], 2.0 * facing * n[1] - e[1],
                         2.0 * facing * n[2] - e[2]};
    double basis_local[FAST_BASIS_BANDS * FAST_BASIS_BANDS];
    std::vector<double> basis_large;
    double* basis = basis_local;
    if (bands > FAST_BASIS_BANDS) {
        basis_large.resize(static_cast<size_t>(bands) * bands);
        basis = basis_large.data();
    }
    ShBasisAtDirection(r, bands, basis);
    ShRgb g = none;
    for (int l = 0; l < bands; ++l) {
        ShRgb band = none;
        for (int i = l * l; i < (l + 1) * (l + 1); ++i) {
            band.r += v.transfer[i].r * basis[i];
            band.g += v.transfer[i].g * basis[i];
            band.b += v.transfer[i].b * basis[i];
        }
        const double w = std::sqrt(FOUR_PI / (2 * l + 1)) * v.lobe[l];
        g.r += w * band.r;
        g.g += w * band.g;
        g.b += w * band.b;
    }
    return ShRgb{v.specular[0] * g.r, v.specular[1] * g.g, v.specular[2] * g.b};
}

void GlossyColours(const GlossyVertex* vertices, size_t first, size_t end, const double eye[3],
                   int bands, ShRgb* out) {
    for (size_t v = first; v < end; ++v) out[v] = GlossyColour(vertices[v], eye, bands);
}
