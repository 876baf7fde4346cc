// sh/sh_basis.h: the real spherical-harmonic basis y(l, m).
#pragma once

// Associated Legendre polynomial P(l, m) at x, 0 <= m <= l, -1 <= x <= 1.
double LegendreP(double x, int l, int m);
// Normalisation K(l, m), 0 <= m <= l.
double ShNormalisation(int l, int m);
// y(l, m) at polar angle theta (from +z) and azimuth phi (about +z from +x), -l <= m <= l.
double ShBasis(int l, int m, double theta, double phi);
