// sh/glossy_avx.cpp: the glossy matrices' sample loop compiled for AVX.
#include "glossy_sums.h"

void AddOuterAvx(double* upper, const double* y, int coeff_count) {
    AddOuterLoop(upper, y, coeff_count);
}
