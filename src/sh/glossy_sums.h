// sh/glossy_sums.h: the inner loop of the glossy matrices, for glossy.cpp and glossy_avx.cpp,
// which compile it for the base instruction set and for AVX. Internal to each of them, so that
// each keeps its own instructions.
#pragma once

namespace {

// One sample's y_i y_j added to every element of the upper triangle, row by row.
inline __attribute__((always_inline)) void AddOuterLoop(double* __restrict upper,
                                                        const double* __restrict y,
                                                        int coeff_count) {
    for (int i = 0; i < coeff_count; ++i) {
        const double yi = y[i];
        double* __restrict row = upper - i;  // row[j] is element (i, j), j >= i
        for (int j = i; j < coeff_count; ++j) row[j] += yi * y[j];
        upper += coeff_count - i;
    }
}

}  // namespace

#if defined(VELUCAST_AVX_GLOSSY)
// The loop with AVX, four elements per instruction instead of two and the same operations on
// each. Only where the processor has AVX.
void AddOuterAvx(double* upper, const double* y, int coeff_count);
#endif
