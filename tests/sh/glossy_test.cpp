#include "sh/glossy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "raytrace/raytrace.h"
#include "sh/sh_basis.h"
#include "support/gauss_legendre.h"
#include "support/sample_set.h"

namespace {

const double TOLERANCE = 1e-9;

// The matrix as defined, sample by sample with one ray each: (4 pi / N) sum over the samples
// above the tangent plane whose ray is open of y_i(s) y_j(s), as a full square.
std::vector<double> LiteralMatrix(const double position[3], const double normal[3],
                                  const SampleSet& set) {
    const int n = set.coeff_count;
    std::vector<double> m(static_cast<size_t>(n) * n, 0.0);
    for (const SphericalSample& s : set.samples) {
        const double h =
            normal[0] * s.direction[0] + normal[1] * s.direction[1] + normal[2] * s.direction[2];
        if (!(h > 0)) continue;
        Ray ray;
        for (int a = 0; a < 3; ++a) {
            ray.origin[a] = position[a];
            ray.dir[a] = s.direction[a];
        }
        if (QueryRay(&ray, 1e10, nullptr)) continue;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) m[i * n + j] += s.sh_values[i] * s.sh_values[j];
    }
    for (double& v : m) v *= 4.0 * M_PI / set.count();
    return m;
}

std::vector<double> Matrix(const double position[3], const double normal[3], const SampleSet& set) {
    std::vector<double> upper(GlossyMatrixSize(set.coeff_count), 0.0);
    ProjectGlossyMatrix(position, normal, set.samples.data(), upper.data(), set.count(),
                        set.coeff_count);
    return upper;
}

double Upper(const std::vector<double>& upper, int n, int i, int j) {
    if (j < i) std::swap(i, j);
    return upper[static_cast<size_t>(i * n - i * (i - 1) / 2 + (j - i))];
}

class GlossyMatrixTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetRayTracer(); }
    void TearDown() override { FreeRayObjects(); }

    static void AddSquare(double h, double z) {
        AddTriangle(-h, -h, z, h, -h, z, h, h, z);
        AddTriangle(-h, -h, z, h, h, z, -h, h, z);
    }
};

// A lid over part of the sky: every element, for vertices under it, beside it and tilted, at
// band counts where the triangle's rows are short and long.
TEST_F(GlossyMatrixTest, EqualsTheSumOverTheOpenSamplesOfEveryProduct) {
    AddSquare(1.0, 1.0);
    BuildBsp();
    const double cases[][6] = {{0, 0, 0, 0, 0, 1},
                               {0.8, -0.3, 0, 0, 0, 1},
                               {2.5, 0, 0, 0, 0, 1},
                               {0.2, 0.1, 0, 0.4, -0.2, 0.9}};
    for (int bands : {1, 3, 5}) {
        SampleSet set(24, bands);
        const int n = set.coeff_count;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << bands << " bands, vertex " << c[0] << "," << c[1]);
            const std::vector<double> want = LiteralMatrix(c, c + 3, set);
            const std::vector<double> got = Matrix(c, c + 3, set);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    EXPECT_NEAR(want[i * n + j], Upper(got, n, i, j), TOLERANCE);
        }
    }
    // The lid is a face of the cube around the vertex: it hides a third of its sky, which
    // leaves the y_0 y_0 element at 1/3 instead of the open hemisphere's 1/2.
    SampleSet set(24, 2);
    const double under[6] = {0, 0, 0, 0, 0, 1};
    const double beside[6] = {5, 0, 0, 0, 0, 1};
    EXPECT_NEAR(1.0 / 3, Matrix(under, under + 3, set)[0], 0.02);
    EXPECT_NEAR(0.5, Matrix(beside, beside + 3, set)[0], 0.02);
}

TEST_F(GlossyMatrixTest, AFullyBlockedVertexGetsZero) {
    AddSquare(3.0, 1.0);
    AddSquare(3.0, -1.0);
    for (int k = 0; k < 4; ++k) {
        // The four walls of the box [-3, 3]^2 x [-1, 1].
        const double s = k % 2 ? 3.0 : -3.0;
        if (k < 2) {
            AddTriangle(s, -3, -1, s, 3, -1, s, 3, 1);
            AddTriangle(s, -3, -1, s, 3, 1, s, -3, 1);
        } else {
            AddTriangle(-3, s, -1, 3, s, -1, 3, s, 1);
            AddTriangle(-3, s, -1, 3, s, 1, -3, s, 1);
        }
    }
    BuildBsp();
    SampleSet set(20, 3);
    const double p[3] = {0.5, 0.5, 0};
    const double normal[3] = {0.3, 0, 1};
    for (double v : Matrix(p, normal, set)) EXPECT_EQ(0.0, v);
}

// A constant light c has only L_0 = c / y_0: the transferred light is then
// c (4 pi / N) sum over the open samples of y_i, the sky the vertex sees.
TEST_F(GlossyMatrixTest, TransfersAConstantLightIntoTheVisibleSky) {
    AddSquare(1.0, 1.0);
    BuildBsp();
    SampleSet set(24, 4);
    const int n = set.coeff_count;
    const double p[3] = {0.4, 0.2, 0};
    const double normal[3] = {0, 0, 1};
    const std::vector<double> upper = Matrix(p, normal, set);
    const double c[3] = {0.5, 1.0, 2.0};
    const double y0 = 0.5 / std::sqrt(M_PI);
    std::vector<ShRgb> light(static_cast<size_t>(n), ShRgb{0, 0, 0});
    light[0] = ShRgb{c[0] / y0, c[1] / y0, c[2] / y0};
    std::vector<ShRgb> t(static_cast<size_t>(n));
    TransferLight(upper.data(), light.data(), t.data(), n);
    std::vector<double> sky(static_cast<size_t>(n), 0.0);
    for (const SphericalSample& s : set.samples) {
        Ray ray = {{p[0], p[1], p[2]}, {s.direction[0], s.direction[1], s.direction[2]}};
        if (!(s.direction[2] > 0) || QueryRay(&ray, 1e10, nullptr)) continue;
        for (int i = 0; i < n; ++i) sky[i] += s.sh_values[i] * 4.0 * M_PI / set.count();
    }
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(c[0] * sky[i], t[i].r, TOLERANCE);
        EXPECT_NEAR(c[1] * sky[i], t[i].g, TOLERANCE);
        EXPECT_NEAR(c[2] * sky[i], t[i].b, TOLERANCE);
    }
    // And a light in every coefficient, against the full square.
    for (int j = 0; j < n; ++j) light[j] = ShRgb{0.1 * j - 0.5, std::cos(j), 1.0 / (j + 1)};
    TransferLight(upper.data(), light.data(), t.data(), n);
    for (int i = 0; i < n; ++i) {
        ShRgb want = {0, 0, 0};
        for (int j = 0; j < n; ++j) {
            want.r += Upper(upper, n, i, j) * light[j].r;
            want.g += Upper(upper, n, i, j) * light[j].g;
            want.b += Upper(upper, n, i, j) * light[j].b;
        }
        EXPECT_NEAR(want.r, t[i].r, 1e-12);
        EXPECT_NEAR(want.g, t[i].g, 1e-12);
        EXPECT_NEAR(want.b, t[i].b, 1e-12);
    }
}

// Composite Gauss-Legendre quadrature of f over 0 .. 1.
template <typename F>
double Integrate(F f) {
    const int PANELS = 64;
    std::vector<double> x, w;
    GaussLegendre(20, &x, &w);
    double sum = 0;
    for (int p = 0; p < PANELS; ++p) {
        const double a = double(p) / PANELS, half = 0.5 / PANELS;
        for (size_t k = 0; k < x.size(); ++k) sum += half * w[k] * f(a + half * (1 + x[k]));
    }
    return sum;
}

TEST(PhongLobeTest, MatchesQuadratureOfTheLobeAgainstTheZonalBasis) {
    const int BANDS = 9;
    for (double e : {0.0, 0.5, 1.0, 2.0, 7.5, 10.0, 64.0, 127.5, 128.0}) {
        SCOPED_TRACE(e);
        double g[BANDS];
        PhongLobeCoefficients(e, BANDS, g);
        for (int l = 0; l < BANDS; ++l) {
            SCOPED_TRACE(l);
            // 2 pi x the integral over theta of f y_l0 sin theta, with t = cos theta = u^2,
            // which makes the integrand smooth for half-integer exponents too.
            const double want = 2 * M_PI * Integrate([e, l](double u) {
                                    const double t = u * u;
                                    const double f = (e + 1) / (2 * M_PI) * std::pow(t, e);
                                    return f * ShBasis(l, 0, std::acos(t), 0.0) * 2 * u;
                                });
            EXPECT_NEAR(want, g[l], 1e-12);
        }
        // The lobe is normalised whatever its exponent.
        EXPECT_NEAR(0.5 / std::sqrt(M_PI), g[0], 1e-15);
        for (int l = 2; l < BANDS; ++l) {
            // The hemisphere (e = 0) has no even bands past the first, the clamped cosine
            // (e = 1) no odd ones past the second.
            if (e == 0.0 && l % 2 == 0) {
                EXPECT_EQ(0.0, g[l]) << l;
            }
            if (e == 1.0 && l % 2 == 1) {
                EXPECT_EQ(0.0, g[l]) << l;
            }
        }
    }
}

TEST(ShBasisAtDirectionTest, EqualsTheBasisAtTheDirectionsAngles) {
    const double dirs[][3] = {{0, 0, 1},
                              {0, 0, -1},
                              {1, 0, 0},
                              {0, -1, 0},
                              {0.36, -0.48, 0.8},
                              {-0.6, -0.64, -0.48},
                              {0.001, 0.0, 0.9999995}};
    for (int bands : {1, 2, 4, 9, 20, 24}) {
        std::vector<double> got(static_cast<size_t>(bands) * bands);
        for (const auto& d : dirs) {
            SCOPED_TRACE(testing::Message()
                         << bands << " bands at " << d[0] << "," << d[1] << "," << d[2]);
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double u[3] = {d[0] / len, d[1] / len, d[2] / len};
            ShBasisAtDirection(u, bands, got.data());
            const double theta = std::acos(u[2]), phi = std::atan2(u[1], u[0]);
            for (int l = 0; l < bands; ++l)
                for (int m = -l; m <= l; ++m)
                    EXPECT_NEAR(ShBasis(l, m, theta, phi), got[l * (l + 1) + m], 1e-11)
                        << l << " " << m;
        }
    }
}

class GlossyColourTest : public GlossyMatrixTest {
  protected:
    // The glossy colour at the origin (normal +z) of a sun in direction sun, seen from eye.
    ShRgb Seen(const SampleSet& set, const double sun[3], const double eye[3], int bands,
               double exponent) {
        const int n = set.coeff_count;
        const double origin[3] = {0, 0, 0};
        const double up[3] = {0, 0, 2};  // stored normals need not be of unit length
        const std::vector<double> upper = Matrix(origin, up, set);
        std::vector<double> y(static_cast<size_t>(n));
        ShBasisAtDirection(sun, bands, y.data());
        std::vector<ShRgb> light(static_cast<size_t>(n)), t(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) light[i] = ShRgb{y[i], 2 * y[i], 0};
        TransferLight(upper.data(), light.data(), t.data(), n);
        std::vector<double> lobe(static_cast<size_t>(bands));
        PhongLobeCoefficients(exponent, bands, lobe.data());
        const double ks[3] = {1, 0.5, 1};
        return GlossyColour(GlossyVertex{origin, up, ks, lobe.data(), t.data()}, eye, bands);
    }
};

// A sun seen in the mirror direction: brightest where the mirror direction of the eye points
// at it, less and less as the eye moves away, nothing from below the tangent plane, and cut
// where a lid hides the sun from the vertex.
TEST_F(GlossyColourTest, IsBrightestWhereTheMirrorDirectionPointsAtTheSun) {
    BuildBsp();
    const int BANDS = 6;
    SampleSet set(60, BANDS);
    const double sun[3] = {std::sqrt(0.5), 0, std::sqrt(0.5)};
    double previous = 1e300;
    for (double degrees : {0.0, 10.0, 25.0, 40.0}) {
        SCOPED_TRACE(degrees);
        // The mirror eye lies at 45 degrees on the other side; turn it about z.
        const double a = degrees * M_PI / 180;
        const double eye[3] = {-3 * std::cos(a), -3 * std::sin(a), 3};
        const ShRgb c = Seen(set, sun, eye, BANDS, 20);
        EXPECT_LT(c.r, previous);
        EXPECT_DOUBLE_EQ(2 * 0.5 * c.r, c.g);
        EXPECT_EQ(0.0, c.b);
        previous = c.r;
    }
    EXPECT_GT(previous, 0.0);
    const double below[3] = {-3, 0, -0.5};
    const double at[3] = {0, 0, 0};
    EXPECT_EQ(0.0, Seen(set, sun, below, BANDS, 20).r);
    EXPECT_EQ(0.0, Seen(set, sun, at, BANDS, 20).r);
    const double mirror[3] = {-3, 0, 3};
    const double open = Seen(set, sun, mirror, BANDS, 20).r;
    // The same with a small lid across the sun's direction.
    FreeRayObjects();
    ResetRayTracer();
    AddTriangle(0.9, -0.6, 2.1, 2.1, -0.6, 0.9, 1.5, 0.9, 1.5);
    BuildBsp();
    EXPECT_LT(Seen(set, sun, mirror, BANDS, 20).r, 0.8 * open);
}

// The glossy colour as defined, with the basis at the mirror direction's angles.
TEST(GlossyColourDefinitionTest, FollowsTheFunkHeckeSum) {
    const int BANDS = 4, N = 16;
    std::vector<ShRgb> t(N);
    for (int i = 0; i < N; ++i) t[i] = ShRgb{std::sin(i + 1.0), 0.1 * i, -0.05 * i * i};
    double lobe[BANDS];
    PhongLobeCoefficients(33.0, BANDS, lobe);
    const double p[3] = {1, 2, 0.5}, normal[3] = {0.2, -0.1, 0.7}, ks[3] = {0.3, 0.6, 0.9};
    const double eye[3] = {4, -2, 6};
    const ShRgb got = GlossyColour(GlossyVertex{p, normal, ks, lobe, t.data()}, eye, BANDS);
    double e[3], n[3];
    const double de = std::sqrt(9 + 16 + 30.25), dn = std::sqrt(0.04 + 0.01 + 0.49);
    for (int a = 0; a < 3; ++a) {
        e[a] = (eye[a] - p[a]) / de;
        n[a] = normal[a] / dn;
    }
    const double ne = n[0] * e[0] + n[1] * e[1] + n[2] * e[2];
    double r[3];
    for (int a = 0; a < 3; ++a) r[a] = 2 * ne * n[a] - e[a];
    ShRgb want = {0, 0, 0};
    for (int l = 0; l < BANDS; ++l) {
        for (int m = -l; m <= l; ++m) {
            const double w = std::sqrt(4 * M_PI / (2 * l + 1)) * lobe[l] *
                             ShBasis(l, m, std::acos(r[2]), std::atan2(r[1], r[0]));
            want.r += w * t[l * (l + 1) + m].r;
            want.g += w * t[l * (l + 1) + m].g;
            want.b += w * t[l * (l + 1) + m].b;
        }
    }
    EXPECT_NEAR(ks[0] * want.r, got.r, TOLERANCE);
    EXPECT_NEAR(ks[1] * want.g, got.g, TOLERANCE);
    EXPECT_NEAR(ks[2] * want.b, got.b, TOLERANCE);
    const double zero[3] = {0, 0, 0};
    EXPECT_EQ(0.0, GlossyColour(GlossyVertex{p, zero, ks, lobe, t.data()}, eye, BANDS).r);
}

}  // namespace
