/*
 * Checks LegendreP, ShNormalisation and ShBasis against fixed numbers, against a slow reference
 * kept here, and by integrating products over the sphere. ReferenceBasis joins RecursiveLegendre
 * and IntNormalisation in the same arithmetic order as the tested code must give, so those
 * comparisons are for equal bits. The integer factorials limit the full reference to l = 6; above
 * that, log-gamma values check the normalisation and ExpectOrthonormal checks the complete
 * functions. The tests share constants and helpers but no changing state.
 */
#include "sh/sh_basis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/gauss_legendre.h"

namespace {

// The published values are rounded to 12 places.
const double PUBLISHED_TOLERANCE = 1e-12;
// Dense quadrature of products of basis functions; the rule is exact for them, so only
// rounding remains.
const double ORTHONORMALITY_TOLERANCE = 1e-9;

const double PI = 3.141592653589793;

// The textbook recursion with 32-bit integer factorials, evaluated top-down: the values for up
// to 7 bands must match it bit for bit.
int IntFactorial(int n) { return n <= 1 ? 1 : n * IntFactorial(n - 1); }
// The argument is the order m, not the odd number itself: m = 3 gives 5 * 3 * 1 = 15. Orders 0 and
// 1 both give 1.
int IntOddDoubleFactorial(int m) { return m <= 1 ? 1 : (2 * m - 1) * IntOddDoubleFactorial(m - 1); }

// Needs 0 <= m <= l, because with l < m neither base case is ever reached. P(2, 0) at x = 0.5 is
// (0.5 * 3 * 0.5 - 1 * 1) / 2 = -0.125. Two calls per level make the cost grow exponentially with
// l - m, so it suits small bands. Regrouping the arithmetic would change the last bits that the
// tests compare.
double RecursiveLegendre(double x, int l, int m) {
    if (l == m) return pow(-1.0, m) * IntOddDoubleFactorial(m) * pow(sqrt(1.0 - x * x), m);
    if (l == m + 1) return x * (2 * m + 1) * RecursiveLegendre(x, m, m);
    return (x * (2 * l - 1) * RecursiveLegendre(x, l - 1, m) -
            (l + m - 1) * RecursiveLegendre(x, l - 2, m)) /
           (l - m);
}

// Requires l + m <= 12, since 13! overflows a 32-bit int; with m up to l this means l <= 6. For l
// = m = 2 it is sqrt(5 * 0! / (4! * 4 pi)) = 0.12876, the value checked for ShNormalisation(2, 2).
double IntNormalisation(int l, int m) {
    return sqrt((2 * l + 1) * IntFactorial(l - m) / (IntFactorial(l + m) * 12.566370614359172));
}

// Positive orders take the cosine and negative ones the sine, both with |m| in the normalisation
// and the polynomial. The factor sqrt(2) makes up for the mean of 1/2 that a squared sine or
// cosine has over a full circle; order 0 has no such factor.
double ReferenceBasis(int l, int m, double theta, double phi) {
    const double x = cos(theta);
    if (m == 0) return IntNormalisation(l, 0) * RecursiveLegendre(x, l, 0);
    if (m > 0) {
        return 1.4142135623730951 * IntNormalisation(l, m) * cos(m * phi) * RecursiveLegendre(x, l, m);
    }
    // The minus binds to m first, so m = -2 gives sin(2 * phi).
    return 1.4142135623730951 * IntNormalisation(l, -m) * sin(-m * phi) * RecursiveLegendre(x, l, -m);
}

struct LM {
    int l;
    int m;
};

// Checks that the given basis functions are orthonormal over the sphere: Gauss-Legendre in
// cos(theta) and the trapezoidal rule in phi integrate their products exactly.
void ExpectOrthonormal(const std::vector<LM>& functions) {
    int max_l = 0;
    int max_m = 0;
    for (const LM& f : functions) {
        max_l = std::max(max_l, f.l);
        max_m = std::max(max_m, std::abs(f.m));
    }
    std::vector<double> nodes;
    std::vector<double> weights;
    // A rule with n nodes is exact up to degree 2n - 1, and products of equal order reach degree 2
    // * max_l. Twelve bands have max_l = 11, so 13 nodes cover degree 25 where 22 is needed.
    GaussLegendre(max_l + 2, &nodes, &weights);
    // Products contain frequencies up to 2 * max_m in phi, and equal steps integrate a frequency
    // exactly when it is below their count. This also cancels products of unequal orders, which
    // need not be polynomials in cos(theta).
    const int phi_count = 2 * max_m + 4;
    const size_t count = functions.size();
    // Integrals of each pair's product. They are symmetric, so just the entries with b >= a are
    // filled and read.
    std::vector<double> gram(count * count, 0.0);
    std::vector<double> values(count);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const double theta = acos(nodes[i]);
        for (int j = 0; j < phi_count; ++j) {
            const double phi = 2.0 * PI * j / phi_count;
            const double weight = weights[i] * 2.0 * PI / phi_count;
            for (size_t k = 0; k < count; ++k) {
                // Evaluated once per direction and reused for the pairs, as the basis calls cost
                // far more than the products.
                values[k] = ShBasis(functions[k].l, functions[k].m, theta, phi);
            }
            for (size_t a = 0; a < count; ++a) {
                for (size_t b = a; b < count; ++b) gram[a * count + b] += weight * values[a] * values[b];
            }
        }
    }
    for (size_t a = 0; a < count; ++a) {
        for (size_t b = a; b < count; ++b) {
            SCOPED_TRACE(::testing::Message() << "y(" << functions[a].l << ", " << functions[a].m
                                              << ") . y(" << functions[b].l << ", "
                                              << functions[b].m << ")");
            EXPECT_NEAR(a == b ? 1.0 : 0.0, gram[a * count + b], ORTHONORMALITY_TOLERANCE);
        }
    }
}

TEST(LegendrePTest, GivesKnownValues) {
    // (1 - 0.25) is not exact after the square root and the power, hence not 2.25.
    EXPECT_EQ(2.2499999999999996, LegendreP(0.5, 2, 2));
    // Odd orders carry the sign (-1)^m: P(1, 1) at 0.5 is -sqrt(0.75).
    EXPECT_NEAR(-0.8660254037844386, LegendreP(0.5, 1, 1), 2e-16);
    EXPECT_NEAR(-0.3247595264191645, LegendreP(0.5, 3, 1), 2e-16);
    EXPECT_EQ(1.0, LegendreP(0.3, 0, 0));
    EXPECT_EQ(0.3, LegendreP(0.3, 1, 0));
}

TEST(LegendrePTest, MatchesTheTopDownRecursionBitForBit) {
    // Beyond 7 bands too: the upward evaluation must give the recursion's own values.
    const double xs[] = {-1.0, -0.97, -0.5, -0.123, 0.0, 0.2, 0.5, 0.7071, 0.999, 1.0};
    for (int l = 0; l < 16; ++l) {
        // No factorial of l + m is involved here, so l may pass 6. The orders up to 6 need at most
        // 11 * 9 * 7 * 5 * 3 = 10395.
        for (int m = 0; m <= l && m < 7; ++m) {
            for (double x : xs) {
                SCOPED_TRACE(::testing::Message() << "P(" << l << ", " << m << ", " << x << ")");
                EXPECT_EQ(RecursiveLegendre(x, l, m), LegendreP(x, l, m));
            }
        }
    }
}

TEST(ShNormalisationTest, MatchesIntegerFactorialsUpToSevenBands) {
    // Neighbouring doubles near 0.129 lie 2.8e-17 apart, so this tolerance accepts just the one
    // value.
    EXPECT_NEAR(0.12875806734106318, ShNormalisation(2, 2), 1e-17);
    for (int l = 0; l < 7; ++l) {
        for (int m = 0; m <= l; ++m) {
            SCOPED_TRACE(::testing::Message() << "K(" << l << ", " << m << ")");
            EXPECT_EQ(IntNormalisation(l, m), ShNormalisation(l, m));
        }
    }
}

TEST(ShNormalisationTest, StaysRightWhereIntegerFactorialsOverflow) {
    for (int l = 7; l < 200; l += 3) {
        for (int m = 0; m <= l; m += 3) {
            SCOPED_TRACE(::testing::Message() << "K(" << l << ", " << m << ")");
            // Works in logarithms, with lgamma(n + 1) = log(n!), because the factorials themselves
            // leave the range of doubles after 170!.
            const double log_expected =
                0.5 * (log((2 * l + 1) / (4.0 * PI)) + lgamma(l - m + 1.0) - lgamma(l + m + 1.0));
            if (log_expected < -700.0) continue;  // below the range of doubles
            // A difference of logarithms is a relative error, so one tolerance serves values
            // hundreds of orders of magnitude apart.
            EXPECT_NEAR(log_expected, log(ShNormalisation(l, m)), 1e-11);
        }
    }
}

TEST(ShBasisTest, GivesPublishedValuesAtOneDirection) {
    const double expected[16] = {
        0.282094791774,  -0.197113334861, 0.263993063834,  -0.360813539249,
        0.325482871024,  -0.238143004628, -0.039178020604, -0.435917845983,
        0.208990148098,  -0.350681014758, 0.465279565390,  -0.084748329747,
        -0.310581186721, -0.155130777037, 0.298752573282,  -0.024868489561,
    };
    for (int l = 0; l < 4; ++l) {
        for (int m = -l; m <= l; ++m) {
            // Band l starts at l * l and its middle, m = 0, is at l * (l + 1): y(2, -1) is entry
            // 5.
            const int index = l * (l + 1) + m;
            SCOPED_TRACE(index);
            EXPECT_NEAR(expected[index], ShBasis(l, m, 1.0, 0.5), PUBLISHED_TOLERANCE);
        }
    }
}

// The phase makes y(1, -1) follow -y and y(1, 1) follow -x, while y(1, 0) follows +z. Code that
// reads directions out of band 1 depends on these signs.
TEST(ShBasisTest, BandOneCarriesTheCondonShortleyPhase) {
    const double theta = 0.8;
    const double phi = 2.1;
    const double d[3] = {sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta)};
    EXPECT_NEAR(0.28209479177387814, ShBasis(0, 0, theta, phi), 1e-16);
    EXPECT_NEAR(-0.4886025119029199 * d[1], ShBasis(1, -1, theta, phi), 1e-15);
    EXPECT_NEAR(0.4886025119029199 * d[2], ShBasis(1, 0, theta, phi), 1e-15);
    EXPECT_NEAR(-0.4886025119029199 * d[0], ShBasis(1, 1, theta, phi), 1e-15);
}

TEST(ShBasisTest, OnlyZonalFunctionsAreNonZeroAtThePole) {
    // At theta = 0 the polynomial of order 0 is 1, which leaves sqrt((2l + 1) / 4 pi), 0.6308 for
    // l = 2. Other orders hold a power of sin(theta) and vanish whatever phi is.
    const double zonal[4] = {0.28209479177387814, 0.4886025119029199, 0.6307831305050401,
                             0.7463526651802308};
    for (int l = 0; l < 4; ++l) {
        for (int m = -l; m <= l; ++m) {
            SCOPED_TRACE(::testing::Message() << "y(" << l << ", " << m << ")");
            EXPECT_NEAR(m == 0 ? zonal[l] : 0.0, ShBasis(l, m, 0.0, 0.7), 1e-15);
        }
    }
}

TEST(ShBasisTest, MatchesTheIntegerFormBitForBitUpToSevenBands) {
    // Includes both poles and a full turn in phi, where the sine of the rounded 2 pi is tiny but
    // not zero, so equal bits need the same argument on both sides.
    const double angles[][2] = {{0.0, 0.0}, {0.3, 5.9}, {1.0, 0.5}, {1.5707963, 3.1}, {2.9, 1.2},
                                {3.141592653589793, 6.283185307179586}};
    for (const auto& angle : angles) {
        for (int l = 0; l < 7; ++l) {
            for (int m = -l; m <= l; ++m) {
                SCOPED_TRACE(::testing::Message() << "y(" << l << ", " << m << ") at " << angle[0]
                                                  << ", " << angle[1]);
                EXPECT_EQ(ReferenceBasis(l, m, angle[0], angle[1]), ShBasis(l, m, angle[0], angle[1]));
            }
        }
    }
}

TEST(ShBasisTest, IsOrthonormalForTwelveBands) {
    std::vector<LM> functions;
    for (int l = 0; l < 12; ++l) {
        for (int m = -l; m <= l; ++m) functions.push_back({l, m});
    }
    ExpectOrthonormal(functions);
}

// The sparse list keeps the pair count small. Pairs of equal order, such as (172, 86) and (200,
// 86), test the theta part alone, since phi does not cancel them.
TEST(ShBasisTest, IsOrthonormalForBandsBeyondTheRangeOfFactorials) {
    // Around l + |m| = 170, where the factorials leave the range of doubles.
    ExpectOrthonormal({{80, 80}, {81, -81}, {158, 2}, {159, 1}, {160, 0}, {161, 0}, {170, 0},
                       {171, 0}, {159, 2}, {171, 2}, {172, -2}, {172, 86}, {200, 86}, {200, -150}});
}

}  // namespace
