// sh/sample_sums.h: the inner loop of the transfer projections, for transfer.cpp and
// transfer_avx.cpp, which compile it for the base instruction set and for AVX. The loop is
// internal to each of them, so that each keeps its own instructions.
#pragma once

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

}  // namespace

#if defined(VELUCAST_AVX_SUMS)
// The loop with AVX, four coefficients per instruction instead of two and the same operations
// on each. Only where the processor has AVX.
void AddSampleAvx(double* r, double* g, double* b, double k0, double k1, double k2,
                  double cosine, const double* sh_values, int coeff_count);
#endif
