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

// Four samples' products added in turn, each element read and written once for all four: the
// same additions in the same order as four calls of AddOuterLoop.
inline __attribute__((always_inline)) void AddOuter4Loop(
    double* __restrict upper, const double* __restrict a, const double* __restrict b,
    const double* __restrict c, const double* __restrict d, int coeff_count) {
    for (int i = 0; i < coeff_count; ++i) {
        const double ai = a[i], bi = b[i], ci = c[i], di = d[i];
        double* __restrict row = upper - i;
        for (int j = i; j < coeff_count; ++j) {
            double sum = row[j];
            sum += ai * a[j];
            sum += bi * b[j];
            sum += ci * c[j];
            sum += di * d[j];
            row[j] = sum;
        }
        upper += coeff_count - i;
    }
}

}  // namespace

#if defined(VELUCAST_AVX_GLOSSY)
// The loops with AVX, four elements per instruction instead of two and the same operations on
// each. Only where the processor has AVX.
void AddOuterAvx(double* upper, const double* y, int coeff_count);
void AddOuter4Avx(double* upper, const double* a, const double* b, const double* c, const double* d,
                  int coeff_count);
#endif
