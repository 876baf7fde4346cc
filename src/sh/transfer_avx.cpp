// sh/transfer_avx.cpp: the transfer projections' sample loop compiled for AVX.
#include "sample_sums.h"

void AddSampleAvx(double* r, double* g, double* b, double k0, double k1, double k2,
                  double cosine, const double* sh_values, int coeff_count) {
    AddSampleLoop(r, g, b, k0, k1, k2, cosine, sh_values, coeff_count);
}
