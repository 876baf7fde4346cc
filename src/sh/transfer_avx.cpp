// sh/transfer_avx.cpp: the transfer projections' sample loop and the bounce's loop over a hit,
// compiled for AVX.
#include "sample_sums.h"

void AddSampleAvx(double* r, double* g, double* b, double k0, double k1, double k2,
                  double cosine, const double* sh_values, int coeff_count) {
    AddSampleLoop(r, g, b, k0, k1, k2, cosine, sh_values, coeff_count);
}

void AddSamplesAvx(double* r, double* g, double* b, double k0, double k1, double k2,
                   const double* cosines, const double* const* sh_values, int count,
                   int coeff_count) {
    AddSamplesLoop(r, g, b, k0, k1, k2, cosines, sh_values, count, coeff_count);
}

void AddBounceAvx(double* out, const double* a, const double* b, const double* c, double kr,
                  double kg, double kb, const double* w, size_t n) {
    AddBounceLoop(out, a, b, c, kr, kg, kb, w, n);
}
