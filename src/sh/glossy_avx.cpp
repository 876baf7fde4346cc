// sh/glossy_avx.cpp: the glossy matrices' sample loop compiled for AVX.
#include "glossy_sums.h"

void AddOuterAvx(double* upper, const double* y, int coeff_count) {
    AddOuterLoop(upper, y, coeff_count);
}

void AddOuter4Avx(double* upper, const double* a, const double* b, const double* c, const double* d,
                  int coeff_count) {
    AddOuter4Loop(upper, a, b, c, d, coeff_count);
}
