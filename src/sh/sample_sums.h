// sh/sample_sums.h: the inner loop of the transfer projections, for transfer.cpp and
// transfer_avx.cpp, which compile it for the base instruction set and for AVX. The loop is
// internal to each of them, so that each keeps its own instructions.
#pragma once
#include <cstddef>
#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace {

// The sample's contribution: cosine x basis value x (colour / pi), channel by channel.
inline __attribute__((always_inline)) void AddSampleLoop(double* __restrict r, double* __restrict g,
                                                          double* __restrict b, double k0, double k1,
                                                          double k2, double cosine,
                                                          const double* __restrict sh_values,
                                                          int coeff_count) {
    for (int i = 0; i < coeff_count; ++i) {
        const double weighted = cosine * sh_values[i];
        r[i] += weighted * k0;
        g[i] += weighted * k1;
        b[i] += weighted * k2;
    }
}

// AddSampleLoop for count samples one after another, sample j with cosines[j] and the basis
// values at sh_values[j]. Every coefficient is summed with the same operations in the same
// order; the sums of a block of coefficients stay in registers over all the samples, which is
// what makes this quicker than a call per sample. With AVX, eight coefficients at a time.
inline __attribute__((always_inline)) void AddSamplesLoop(
    double* __restrict r, double* __restrict g, double* __restrict b, double k0, double k1,
    double k2, const double* __restrict cosines, const double* const* __restrict sh_values,
    int count, int coeff_count) {
    int i = 0;
#if defined(__AVX__)
    const __m256d c0 = _mm256_set1_pd(k0), c1 = _mm256_set1_pd(k1), c2 = _mm256_set1_pd(k2);
    for (; i + 8 <= coeff_count; i += 8) {
        __m256d r0 = _mm256_loadu_pd(r + i), r1 = _mm256_loadu_pd(r + i + 4);
        __m256d g0 = _mm256_loadu_pd(g + i), g1 = _mm256_loadu_pd(g + i + 4);
        __m256d b0 = _mm256_loadu_pd(b + i), b1 = _mm256_loadu_pd(b + i + 4);
        for (int j = 0; j < count; ++j) {
            const __m256d cosine = _mm256_set1_pd(cosines[j]);
            const double* values = sh_values[j] + i;
            const __m256d w0 = _mm256_mul_pd(cosine, _mm256_loadu_pd(values));
            const __m256d w1 = _mm256_mul_pd(cosine, _mm256_loadu_pd(values + 4));
            r0 = _mm256_add_pd(r0, _mm256_mul_pd(w0, c0));
            r1 = _mm256_add_pd(r1, _mm256_mul_pd(w1, c0));
            g0 = _mm256_add_pd(g0, _mm256_mul_pd(w0, c1));
            g1 = _mm256_add_pd(g1, _mm256_mul_pd(w1, c1));
            b0 = _mm256_add_pd(b0, _mm256_mul_pd(w0, c2));
            b1 = _mm256_add_pd(b1, _mm256_mul_pd(w1, c2));
        }
        _mm256_storeu_pd(r + i, r0);
        _mm256_storeu_pd(r + i + 4, r1);
        _mm256_storeu_pd(g + i, g0);
        _mm256_storeu_pd(g + i + 4, g1);
        _mm256_storeu_pd(b + i, b0);
        _mm256_storeu_pd(b + i + 4, b1);
    }
    for (; i + 4 <= coeff_count; i += 4) {
        __m256d r0 = _mm256_loadu_pd(r + i), g0 = _mm256_loadu_pd(g + i),
                b0 = _mm256_loadu_pd(b + i);
        for (int j = 0; j < count; ++j) {
            const __m256d w0 =
                _mm256_mul_pd(_mm256_set1_pd(cosines[j]), _mm256_loadu_pd(sh_values[j] + i));
            r0 = _mm256_add_pd(r0, _mm256_mul_pd(w0, c0));
            g0 = _mm256_add_pd(g0, _mm256_mul_pd(w0, c1));
            b0 = _mm256_add_pd(b0, _mm256_mul_pd(w0, c2));
        }
        _mm256_storeu_pd(r + i, r0);
        _mm256_storeu_pd(g + i, g0);
        _mm256_storeu_pd(b + i, b0);
    }
#else
    // Four coefficients at a time, which the compiler keeps in registers.
    for (; i + 4 <= coeff_count; i += 4) {
        double rs[4], gs[4], bs[4];
        for (int q = 0; q < 4; ++q) {
            rs[q] = r[i + q];
            gs[q] = g[i + q];
            bs[q] = b[i + q];
        }
        for (int j = 0; j < count; ++j) {
            const double cosine = cosines[j];
            const double* values = sh_values[j] + i;
            for (int q = 0; q < 4; ++q) {
                const double weighted = cosine * values[q];
                rs[q] += weighted * k0;
                gs[q] += weighted * k1;
                bs[q] += weighted * k2;
            }
        }
        for (int q = 0; q < 4; ++q) {
            r[i + q] = rs[q];
            g[i + q] = gs[q];
            b[i + q] = bs[q];
        }
    }
#endif
    for (; i < coeff_count; ++i) {
        double rs = r[i], gs = g[i], bs = b[i];
        for (int j = 0; j < count; ++j) {
            const double weighted = cosines[j] * sh_values[j][i];
            rs += weighted * k0;
            gs += weighted * k1;
            bs += weighted * k2;
        }
        r[i] = rs;
        g[i] = gs;
        b[i] = bs;
    }
}

// One hit's share of a bounce: out[j] += k x (w0 a[j] + w1 b[j] + w2 c[j]) over the 3 n doubles
// of a vector (its coefficients' channels side by side), k being kr, kg or kb by channel. Each
// double is summed on its own with the same operations in the same order; with AVX, four
// coefficients (twelve doubles, the channels' factors repeating) at a time.
inline __attribute__((always_inline)) void AddBounceLoop(
    double* __restrict out, const double* __restrict a, const double* __restrict b,
    const double* __restrict c, double kr, double kg, double kb, const double* w, size_t n) {
    const double w0 = w[0], w1 = w[1], w2 = w[2];
    const size_t total = 3 * n;
    size_t j = 0;
#if defined(__AVX__)
    const __m256d k4[3] = {_mm256_setr_pd(kr, kg, kb, kr), _mm256_setr_pd(kg, kb, kr, kg),
                           _mm256_setr_pd(kb, kr, kg, kb)};
    const __m256d v0 = _mm256_set1_pd(w0), v1 = _mm256_set1_pd(w1), v2 = _mm256_set1_pd(w2);
    for (; j + 12 <= total; j += 12) {
        for (size_t q = 0; q < 3; ++q) {
            const size_t at = j + 4 * q;
            const __m256d sum =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(v0, _mm256_loadu_pd(a + at)),
                                            _mm256_mul_pd(v1, _mm256_loadu_pd(b + at))),
                              _mm256_mul_pd(v2, _mm256_loadu_pd(c + at)));
            _mm256_storeu_pd(out + at,
                             _mm256_add_pd(_mm256_loadu_pd(out + at), _mm256_mul_pd(k4[q], sum)));
        }
    }
#endif
    const double k[3] = {kr, kg, kb};
    for (; j < total; ++j) out[j] += k[j % 3] * (w0 * a[j] + w1 * b[j] + w2 * c[j]);
}

}  // namespace

#if defined(VELUCAST_AVX_SUMS)
void AddBounceAvx(double* out, const double* a, const double* b, const double* c, double kr,
                  double kg, double kb, const double* w, size_t n);
// The loop with AVX, four coefficients per instruction instead of two and the same operations
// on each. Only where the processor has AVX.
void AddSampleAvx(double* r, double* g, double* b, double k0, double k1, double k2,
                  double cosine, const double* sh_values, int coeff_count);
void AddSamplesAvx(double* r, double* g, double* b, double k0, double k1, double k2,
                   const double* cosines, const double* const* sh_values, int count,
                   int coeff_count);
#endif
