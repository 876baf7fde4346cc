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
#endif
