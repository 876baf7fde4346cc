// sh/sh_basis.cpp: the real spherical-harmonic basis y(l, m).
//
// Every value for up to 7 bands is computed with exactly the operations of the textbook
// recursion with integer factorials, so results are bit-identical to that form. Two things are
// done differently so that larger band counts work:
// - factorials and double factorials are formed in double precision; they are exact integers
//   (and so equal to the 32-bit integer form) while that form does not overflow, and stay
//   correct to rounding far beyond it;
// - the Legendre recursion runs bottom-up instead of re-evaluating both lower orders at every
//   level, which gives the same value for the same operations at linear instead of Fibonacci
//   cost.
// Near the end of the range of doubles (170! is the largest finite factorial) the direct form
// overflows, so from l + |m| > 160 on ShNormalisation forms the factorial ratio factor by factor
// and ShBasis switches to the normalised recursion, which keeps K(l, m) x P(l, m) in range for
// any band.
#include "sh/sh_basis.h"

#include <cmath>

#include "common/math_constants.h"

namespace {

const double SQRT_TWO = 1.4142135623730951;

// The largest l + |m| for the direct form: (2l + 1) x (l - m)! and (l + m)! x 4pi stay far from
// overflow.
const int MAX_DIRECT_ARGUMENT = 160;

double Factorial(int n) {
    double result = 1.0;
    for (int k = 2; k <= n; ++k) result *= static_cast<double>(k);
    return result;
}

// 1 x 3 x 5 x ... x (2m - 1); 1 for m = 0 and m = 1.
double OddDoubleFactorial(int m) {
    double result = 1.0;
    for (int k = 3; k <= 2 * m - 1; k += 2) result *= static_cast<double>(k);
    return result;
}

// K(l, m) x P(l, m, x) by the recursion of the orthonormal Legendre functions, whose terms stay
// in range for every band; used where the factorials of the direct form overflow.
double NormalisedLegendre(int l, int m, double x) {
    // Seed: K(m, m) x P(m, m) = (-1)^m sqrt((2m + 1) / 4pi x prod (2k - 1) / 2k) (1 - x^2)^(m/2).
    const double sine = std::sqrt(1.0 - x * x);
    double seed = std::sqrt(1.0 / FOUR_PI);
    for (int k = 1; k <= m; ++k) {
        seed *= -sine * std::sqrt(static_cast<double>(2 * k + 1) / static_cast<double>(2 * k));
    }
    if (l == m) return seed;
    double lower = seed;
    double current = x * std::sqrt(static_cast<double>(2 * m + 3)) * seed;
    for (int n = m + 2; n <= l; ++n) {
        const double nn = static_cast<double>(n);
        const double mm = static_cast<double>(m);
        const double a = std::sqrt((4.0 * nn * nn - 1.0) / (nn * nn - mm * mm));
        const double b = std::sqrt(((nn - 1.0) * (nn - 1.0) - mm * mm) /
                                   (4.0 * (nn - 1.0) * (nn - 1.0) - 1.0));
        const double next = a * (x * current - b * lower);
        lower = current;
        current = next;
    }
    return current;
}

}  // namespace

double LegendreP(double x, int l, int m) {
    // P(m, m) = (-1)^m (2m - 1)!! (1 - x^2)^(m/2).
    const double pmm = std::pow(-1.0, m) * OddDoubleFactorial(m) * std::pow(std::sqrt(1.0 - x * x), m);
    if (l == m) return pmm;
    // P(m + 1, m) = x (2m + 1) P(m, m).
    const double pm1m = x * static_cast<double>(2 * m + 1) * pmm;
    if (l == m + 1) return pm1m;
    // P(n, m) = (x (2n - 1) P(n - 1, m) - (n + m - 1) P(n - 2, m)) / (n - m), upward from n = m + 2.
    double lower = pmm;
    double current = pm1m;
    for (int n = m + 2; n <= l; ++n) {
        const double next = (x * static_cast<double>(2 * n - 1) * current -
                             static_cast<double>(n + m - 1) * lower) /
                            static_cast<double>(n - m);
        lower = current;
        current = next;
    }
    return current;
}

double ShNormalisation(int l, int m) {
    if (l + m > MAX_DIRECT_ARGUMENT) {
        // sqrt((2l + 1) / 4pi) / sqrt((l - m + 1) x ... x (l + m)), each factor on its own so
        // that nothing overflows.
        double k = std::sqrt(static_cast<double>(2 * l + 1) / FOUR_PI);
        for (int n = l - m + 1; n <= l + m; ++n) k /= std::sqrt(static_cast<double>(n));
        return k;
    }
    const double numerator = static_cast<double>(2 * l + 1) * Factorial(l - m);
    return std::sqrt(numerator / (Factorial(l + m) * FOUR_PI));
}

double ShBasis(int l, int m, double theta, double phi) {
    const int order = m < 0 ? -m : m;
    const double x = std::cos(theta);
    if (l + order > MAX_DIRECT_ARGUMENT) {
        const double klm_plm = NormalisedLegendre(l, order, x);
        if (m == 0) return klm_plm;
        if (m > 0) return SQRT_TWO * std::cos(static_cast<double>(m) * phi) * klm_plm;
        return SQRT_TWO * std::sin(static_cast<double>(-m) * phi) * klm_plm;
    }
    if (m == 0) return ShNormalisation(l, 0) * LegendreP(x, l, 0);
    if (m > 0) {
        return SQRT_TWO * ShNormalisation(l, m) * std::cos(static_cast<double>(m) * phi) *
               LegendreP(x, l, m);
    }
    return SQRT_TWO * ShNormalisation(l, -m) * std::sin(static_cast<double>(-m) * phi) *
           LegendreP(x, l, -m);
}
