/*
 * Checks the turning and windowing of spherical harmonic light vectors, and the colours that
 * RelightVertices computes from them. Small 3 x 3 matrix helpers give an independent account of
 * each rotation: ToMatrix builds it from the angles, and TurnBack with Angles finds where a turned
 * function reads the original. Blocks are tested for orthonormality and composition, and whole
 * vectors against direct evaluation, exact quadrature and the program's own sampling. Later tests
 * fix the wrapping of angles, the directions of yaw and pitch, the weight of each band under a
 * window, and independence from the thread count.
 */
#include "sh/sh_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "hdr/hdr_image.h"
#include "sh/projection.h"
#include "sh/relight.h"
#include "sh/sh_basis.h"
#include "support/gauss_legendre.h"
#include "support/sample_set.h"

namespace {

const double PI = 3.141592653589793;
// ShRotation holds radians while LightRotation takes degrees, so angles written straight into an
// ShRotation are scaled by this.
const double DEGREE = PI / 180.0;

// A 3 x 3 rotation matrix, row-major.
struct Matrix {
    // Indexed as e[row][column].
    double e[3][3];
};

Matrix Multiply(const Matrix& p, const Matrix& q) {
    // Must start at zero because the loop accumulates into it. The product applies q to a vector
    // first and p second.
    Matrix r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) r.e[i][j] += p.e[i][k] * q.e[k][j];
        }
    }
    return r;
}

// A positive angle turns +x toward +y here, and +y toward +z in AboutX. The named directions of
// yaw and pitch rest on these signs.
Matrix AboutZ(double t) { return {{{cos(t), -sin(t), 0}, {sin(t), cos(t), 0}, {0, 0, 1}}}; }
Matrix AboutX(double t) { return {{{1, 0, 0}, {0, cos(t), -sin(t)}, {0, sin(t), cos(t)}}}; }

// Rz(a) Rx(b) Rz(c), the rotation the routine is given.
Matrix ToMatrix(const ShRotation& r) {
    // On a vector, c about z acts first, then b about x, then a about z.
    return Multiply(AboutZ(r.a), Multiply(AboutX(r.b), AboutZ(r.c)));
}

// The z-x-z angles of a rotation away from b = 0 and b = pi.
ShRotation ToAngles(const Matrix& m) {
    // The last column of the matrix is (sin a sin b, -cos a sin b, cos b) and its last row is (sin
    // c sin b, cos c sin b, cos b). acos gives b in 0 to pi, where sin b is not negative, so atan2
    // recovers a and c. A pitch of 251 degrees therefore comes back as b = 109 with a and c half a
    // turn away. The clamp stops a cosine rounded past 1 from giving NaN.
    return {atan2(m.e[0][2], -m.e[1][2]), acos(std::max(-1.0, std::min(1.0, m.e[2][2]))),
            atan2(m.e[2][0], m.e[2][1])};
}

// R^-1 w = R^T w.
void TurnBack(const Matrix& m, const double w[3], double out[3]) {
    // Takes column i of the matrix against w. The turned function at w equals the original at this
    // direction, which is how the tests below evaluate a rotated light without the routine.
    for (int i = 0; i < 3; ++i) out[i] = m.e[0][i] * w[0] + m.e[1][i] * w[1] + m.e[2][i] * w[2];
}

// Expects a unit vector. At a pole phi has no meaning, but atan2 still returns a finite value and
// only order 0 counts there.
void Angles(const double d[3], double* theta, double* phi) {
    *theta = acos(std::max(-1.0, std::min(1.0, d[2])));
    *phi = atan2(d[1], d[0]);
}

struct RotationCase {
    const char* name;
    ShRotation rotation;
};

// Axis-aligned quarter turns, a pitch of 90 degrees straight up, and general rotations.
const RotationCase ROTATIONS[] = {
    {"z quarter turn", {90 * DEGREE, 0, 0}},
    {"x quarter turn", {0, 90 * DEGREE, 0}},
    {"y quarter turn", {90 * DEGREE, 90 * DEGREE, -90 * DEGREE}},
    {"x half turn", {0, 180 * DEGREE, 0}},
    {"yaw 120 pitch 90", {120 * DEGREE, 90 * DEGREE, 0}},
    {"yaw 33 pitch 251", {33 * DEGREE, 251 * DEGREE, 0}},
    {"general", {1.1, 2.3, -0.7}},
    {"small tilt", {0.2, 1e-3, 4.0}},
};

// The block for band l has (2l + 1)^2 entries, so 100 bands end with one of 199 x 199.
const int BAND_COUNTS[] = {1, 2, 4, 9, 20, 50, 100};

// Each block's largest distance from an orthonormal matrix.
double Tolerance(int bands) { return bands <= 50 ? 1e-12 : 1e-10; }

TEST(ShRotationTest, BlocksAreOrthonormal) {
    for (const RotationCase& c : ROTATIONS) {
        for (int bands : BAND_COUNTS) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << bands << " bands");
            // The largest error of all blocks is kept and checked once, which avoids a failure
            // message for each entry.
            double worst = 0.0;
            for (int l = 0; l < bands; ++l) {
                const int size = 2 * l + 1;
                std::vector<double> b(static_cast<size_t>(size) * size);
                ShRotationBlock(l, c.rotation, b.data());
                for (int i = 0; i < size; ++i) {
                    for (int j = 0; j < size; ++j) {
                        double dot = 0.0;
                        // Dots rows i and j of the row-major block: 1 for a row with itself, 0 for
                        // two different rows.
                        for (int k = 0; k < size; ++k) dot += b[i * size + k] * b[j * size + k];
                        worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
                    }
                }
            }
            EXPECT_LE(worst, Tolerance(bands));
        }
    }
}

// sum L'_i y_i(w) against sum L_i y_i(R^-1 w), band by band, relative to the largest either
// side can be (|L_l| times the norm of band l's basis values, sqrt((2l + 1) / 4pi)).
TEST(ShRotationTest, RotatedVectorIsTheRotatedFunction) {
    // A fixed seed repeats the same vectors and directions in each run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (const RotationCase& c : ROTATIONS) {
        const Matrix matrix = ToMatrix(c.rotation);
        for (int bands : {4, 20, 100}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << bands << " bands");
            std::vector<ShRgb> light(static_cast<size_t>(bands) * bands);
            for (ShRgb& v : light) v = {uniform(random), uniform(random), uniform(random)};
            std::vector<ShRgb> turned(light.size());
            RotateShVector(light.data(), turned.data(), bands, c.rotation);
            for (int trial = 0; trial < 3; ++trial) {
                // Any direction will do, so the uneven spread of normalised cube points does not
                // matter; unit length does, because Angles takes acos of z.
                double w[3] = {uniform(random), uniform(random), uniform(random)};
                const double length = sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
                for (double& x : w) x /= length;
                double back[3];
                TurnBack(matrix, w, back);
                double theta, phi, back_theta, back_phi;
                Angles(w, &theta, &phi);
                Angles(back, &back_theta, &back_phi);
                double worst = 0.0;
                for (int l = 0; l < bands; ++l) {
                    // Sums are kept per band because a rotation never mixes bands. One sum over
                    // all of them could let errors in two bands cancel.
                    double rotated = 0.0, original = 0.0, norm = 0.0;
                    for (int m = -l; m <= l; ++m) {
                        const int i = l * (l + 1) + m;
                        rotated += turned[i].g * ShBasis(l, m, theta, phi);
                        original += light[i].g * ShBasis(l, m, back_theta, back_phi);
                        norm += light[i].g * light[i].g;
                    }
                    // By the Cauchy-Schwarz inequality neither sum can exceed this. In band 3 it
                    // is |L_3| * sqrt(7 / (4 pi)), about 0.746 |L_3|.
                    const double bound = sqrt(norm * (2 * l + 1) / (4 * PI));
                    worst = std::max(worst, std::fabs(rotated - original) / bound);
                }
                EXPECT_LE(worst, Tolerance(bands));
            }
        }
    }
}

TEST(ShRotationTest, ProductOfRotationsIsTheRotationOfTheProduct) {
    // Serves just to pick the tolerance; it has to stay above the highest band in the list below,
    // 99.
    const int bands = 100;
    const int count = sizeof ROTATIONS / sizeof ROTATIONS[0];
    for (int f = 0; f < count; ++f) {
        // Each rotation after itself and after two others.
        for (int s : {f, (f + 3) % count, (f + 5) % count}) {
            const RotationCase& first = ROTATIONS[f];
            const RotationCase& second = ROTATIONS[s];
            // The second rotation acts first. The blocks further down are multiplied in the same
            // order, p times q, so this test would also catch a routine that returned inverse
            // blocks.
            const Matrix product = Multiply(ToMatrix(first.rotation), ToMatrix(second.rotation));
            // Products too close to a turn about z alone have z-x-z angles that cannot be told
            // apart; the other cases cover them.
            if (std::fabs(product.e[2][2]) > 0.99) continue;
            SCOPED_TRACE(::testing::Message() << first.name << " after " << second.name);
            // These angles can differ from any simple sum of the given ones, yet they describe the
            // same matrix and must therefore give the same block.
            const ShRotation combined = ToAngles(product);
            double worst = 0.0;
            for (int l : {0, 1, 2, 3, 8, 19, 49, 99}) {
                const int size = 2 * l + 1;
                std::vector<double> p(size * size), q(size * size), pq(size * size);
                ShRotationBlock(l, first.rotation, p.data());
                ShRotationBlock(l, second.rotation, q.data());
                ShRotationBlock(l, combined, pq.data());
                for (int i = 0; i < size; ++i) {
                    for (int j = 0; j < size; ++j) {
                        double sum = 0.0;
                        // An ordinary row-by-column product of two row-major blocks, entry (i, j).
                        for (int k = 0; k < size; ++k) sum += p[i * size + k] * q[k * size + j];
                        worst = std::max(worst, std::fabs(sum - pq[i * size + j]));
                    }
                }
            }
            EXPECT_LE(worst, Tolerance(bands));
        }
    }
}

// The one fixed block is the turn about y by 90 degrees, Rz(90) Rx(90) Rz(-90).
TEST(ShRotationTest, QuarterTurnBlockIsTheQuarterTurnAboutY) {
    // Rz(-90) takes +y to +x, Rx(90) leaves +x alone and Rz(90) takes it back to +y, so y is the
    // axis. The same steps take +z to -y and then to +x. Band 0 is a single entry and covers the
    // smallest block.
    for (int l : {0, 1, 2, 5, 20, 99}) {
        SCOPED_TRACE(l);
        const int size = 2 * l + 1;
        std::vector<double> q(size * size), turn(size * size);
        ShQuarterTurnBlock(l, q.data());
        ShRotationBlock(l, {90 * DEGREE, 90 * DEGREE, -90 * DEGREE}, turn.data());
        for (int i = 0; i < size * size; ++i) EXPECT_NEAR(turn[i], q[i], 1e-12) << i;
    }
}

// A band-limited function projected with a rule exact for its products with the basis (n
// Gauss-Legendre nodes in cos theta times 2n in phi): rotating the function and projecting
// gives the routine's vector.
TEST(ShRotationTest, ProjectionOfTheRotatedFunctionIsTheRotatedVector) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int bands : {1, 2, 4, 9, 20}) {
        std::vector<double> nodes, weights;
        // With 4 bands, 4 nodes are exact to degree 7 and products reach degree 6; the 8 steps in
        // phi likewise cover frequencies up to 6. Fewer of either would add quadrature error to
        // the comparison.
        GaussLegendre(bands, &nodes, &weights);
        const int phi_count = 2 * bands;
        const int count = bands * bands;
        for (const RotationCase& c : ROTATIONS) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << bands << " bands");
            const Matrix matrix = ToMatrix(c.rotation);
            std::vector<ShRgb> light(count);
            // One channel is enough here, so green and blue stay zero and red alone is compared.
            for (ShRgb& v : light) v = {uniform(random), 0.0, 0.0};
            std::vector<double> projected(count, 0.0);
            for (size_t a = 0; a < nodes.size(); ++a) {
                for (int b = 0; b < phi_count; ++b) {
                    const double theta = acos(nodes[a]);
                    // Offsetting by half a step keeps the rule just as exact, since the points
                    // remain evenly spaced.
                    const double phi = 2 * PI * (b + 0.5) / phi_count;
                    const double w[3] = {sin(theta) * cos(phi), sin(theta) * sin(phi), nodes[a]};
                    double back[3], back_theta, back_phi;
                    TurnBack(matrix, w, back);
                    Angles(back, &back_theta, &back_phi);
                    // The turned function at w, found by evaluating the original light at the
                    // direction turned back.
                    double value = 0.0;
                    for (int l = 0; l < bands; ++l) {
                        for (int m = -l; m <= l; ++m) {
                            value += light[l * (l + 1) + m].r * ShBasis(l, m, back_theta, back_phi);
                        }
                    }
                    const double weight = weights[a] * 2 * PI / phi_count;
                    for (int l = 0; l < bands; ++l) {
                        for (int m = -l; m <= l; ++m) {
                            // Projects with the basis at w itself, not at the direction turned
                            // back. Using the latter in both places would return the unturned
                            // light.
                            projected[l * (l + 1) + m] +=
                                weight * value * ShBasis(l, m, theta, phi);
                        }
                    }
                }
            }
            std::vector<ShRgb> turned(count);
            RotateShVector(light.data(), turned.data(), bands, c.rotation);
            for (int i = 0; i < count; ++i) EXPECT_NEAR(projected[i], turned[i].r, 1e-10) << i;
        }
    }
}

// The program's own samples at -s 200 and a smooth probe: projecting the turned probe gives
// the turned vector up to the samples' noise.
TEST(ShRotationTest, ProjectionThroughTheSamplesAgrees) {
    const int bands = 4;
    const int width = 512, height = 256;
    std::vector<float> pixels(static_cast<size_t>(width) * height * 3);
    // A unit vector: 0.2304 + 0.36 + 0.4096 = 1. The cosine with it thus stays at most 1 and red
    // runs from 0.2 to 3.2.
    const double sun[3] = {0.48, -0.6, 0.64};
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The half steps take pixel centres. Row 0 lies near +z, the middle column faces +y
            // and three quarters of the width faces +x.
            const double theta = PI * (row + 0.5) / height;
            const double azimuth = 2 * PI * ((column + 0.5) / width - 0.5);
            const double d[3] = {sin(theta) * sin(azimuth), sin(theta) * cos(azimuth), cos(theta)};
            const double lit = std::max(0.0, d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2]);
            float* p = &pixels[(static_cast<size_t>(row) * width + column) * 3];
            p[0] = static_cast<float>(0.2 + 3.0 * lit * lit);
            p[1] = static_cast<float>(0.5 + d[2]);
            p[2] = static_cast<float>(1.0 + d[0] * d[1]);
        }
    }
    HdrImage image{width, height, pixels.data(), PROBE_LATLONG};
    const SampleSet set(200, bands);
    // The light of the unturned probe, projected once and then turned afresh for each case.
    std::vector<ShRgb> light(set.coeff_count, ShRgb{0, 0, 0});
    ProjectLight(&image, set.samples.data(), light.data(), set.count(), set.coeff_count, 1.0f);
    for (const RotationCase& c : ROTATIONS) {
        SCOPED_TRACE(c.name);
        const Matrix matrix = ToMatrix(c.rotation);
        // Starts at zero because the sample loop adds to it.
        std::vector<ShRgb> expected(set.coeff_count, ShRgb{0, 0, 0});
        for (const SphericalSample& s : set.samples) {
            double back[3];
            TurnBack(matrix, s.direction, back);
            // Reading the original probe at the direction turned back stands for a turned probe,
            // so no second image has to be resampled.
            const ShRgb radiance = LookupRadiance(&image, back, 1.0f);
            for (int i = 0; i < set.coeff_count; ++i) {
                // Each sample stands for an equal share of the sphere, 4 pi / count.
                expected[i].r += radiance.r * s.sh_values[i] * 4 * PI / set.count();
                expected[i].g += radiance.g * s.sh_values[i] * 4 * PI / set.count();
                expected[i].b += radiance.b * s.sh_values[i] * 4 * PI / set.count();
            }
        }
        std::vector<ShRgb> turned(set.coeff_count);
        RotateShVector(light.data(), turned.data(), bands, c.rotation);
        double norm = 0.0, worst = 0.0;
        for (int i = 0; i < set.coeff_count; ++i) {
            norm += light[i].r * light[i].r + light[i].g * light[i].g + light[i].b * light[i].b;
            worst = std::max({worst, std::fabs(turned[i].r - expected[i].r),
                              std::fabs(turned[i].g - expected[i].g),
                              std::fabs(turned[i].b - expected[i].b)});
        }
        // The error is measured against the length of the whole light vector, which a rotation
        // preserves. Turned directions meet the samples differently, so the two sides agree to
        // sampling noise and not to rounding.
        EXPECT_LE(worst, 5e-3 * sqrt(norm));
    }
}

// The identity, whole turns and turns about z alone: exact, or exact to rounding.
TEST(ShRotationTest, IdentityWholeTurnsAndTurnsAboutZ) {
    const int bands = 9;
    std::vector<ShRgb> light(bands * bands);
    // Red and green differ from one coefficient to the next, so entries swapped or moved between
    // orders would show.
    for (size_t i = 0; i < light.size(); ++i) light[i] = {0.1 * i - 2.0, 1.0 / (i + 1), 3.0};
    std::vector<ShRgb> turned(light.size());
    RotateShVector(light.data(), turned.data(), bands, LightRotation(0, 0));
    // No turn must copy the vector bit for bit; even an error in the last place fails.
    EXPECT_EQ(0, memcmp(light.data(), turned.data(), light.size() * sizeof(ShRgb)));

    // Angles wrap into 0 up to but not including 360: 390 becomes 30 and -30 becomes 330. Adding
    // 360 to -1e-20 rounds to exactly 360, so that case needs a further step to become 0.
    const struct {
        double yaw, pitch, same_yaw, same_pitch;
    } same[] = {{360, 0, 0, 0},      {360, 720, 0, 0},    {-360, -0.0, 0, 0},
                {390, -30, 30, 330}, {-15, 375, 345, 15}, {-1e-20, 0, 0, 0}};
    for (const auto& s : same) {
        SCOPED_TRACE(::testing::Message() << s.yaw << "," << s.pitch);
        const ShRotation r = LightRotation(s.yaw, s.pitch);
        const ShRotation expected = LightRotation(s.same_yaw, s.same_pitch);
        // Compares bits because == treats -0.0 and 0.0 as equal.
        EXPECT_EQ(0, memcmp(&r, &expected, sizeof r));
        // The comparison above would still pass if both sides held -0.0, so the sign is checked as
        // well.
        EXPECT_FALSE(std::signbit(r.a) || std::signbit(r.b));
    }

    // y(1, 1) ~ -x turned a quarter about z is -y ~ y(1, -1); y(2, 2) ~ x^2 - y^2 changes sign.
    std::vector<ShRgb> axis(bands * bands, ShRgb{0, 0, 0});
    // Entry l * (l + 1) + m: 3 is y(1, 1) and 8 is y(2, 2).
    axis[3] = {1, 1, 1};
    axis[8] = {1, 1, 1};
    RotateShVector(axis.data(), turned.data(), bands, LightRotation(90, 0));
    for (int i = 0; i < bands * bands; ++i) {
        const double expected = i == 1 ? 1.0 : i == 8 ? -1.0 : 0.0;
        // The cosine of a rounded right angle is about 6e-17 and not zero, hence a tolerance.
        EXPECT_NEAR(expected, turned[i].g, 1e-15) << i;
    }
}

// Pitch turns +y toward +z, and yaw then turns +x toward +y: a light from +y moves to +z.
TEST(ShRotationTest, YawAndPitchTurnTheWaysTheyAreNamed) {
    const int bands = 2;
    // In the first case coefficient 1 follows -y, which a pitch of 90 takes to -z, so coefficient
    // 2 becomes -1. In the last, +z is pitched to -y and then yawed to +x; coefficient 3 follows
    // -x, so it becomes -1 too. Pitching after the yaw would leave that light on +x's other
    // candidates and fail the case.
    const struct {
        double yaw, pitch;
        int from, to;  // coefficient indices: 1 ~ -y, 2 ~ z, 3 ~ -x
        double sign;
    } cases[] = {{0, 90, 1, 2, -1.0}, {90, 0, 3, 1, 1.0}, {90, 90, 2, 3, -1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.yaw << "," << c.pitch);
        std::vector<ShRgb> light(bands * bands, ShRgb{0, 0, 0});
        light[c.from] = {1, 1, 1};
        std::vector<ShRgb> turned(light.size());
        RotateShVector(light.data(), turned.data(), bands, LightRotation(c.yaw, c.pitch));
        for (int i = 0; i < bands * bands; ++i) {
            EXPECT_NEAR(i == c.to ? c.sign : 0.0, turned[i].b, 1e-15) << i;
        }
    }
}

TEST(LightWindowTest, WeighsEachBandAndLeavesBandZero) {
    // With x = pi * l / bands, Hann gives (1 + cos x) / 2 and Lanczos sin x / x. For l = 2 of 4
    // bands x is pi / 2, so they give 0.5 and 2 / pi = 0.6366. Band 0 has x = 0, where the Lanczos
    // quotient is 0 / 0 and its limit 1 is expected.
    const struct {
        LightWindow window;
        int l, bands;
        double weight;
    } cases[] = {
        {LIGHT_WINDOW_NONE, 3, 4, 1.0},
        {LIGHT_WINDOW_HANN, 0, 4, 1.0},
        {LIGHT_WINDOW_HANN, 1, 4, 0.8535533905932737},
        {LIGHT_WINDOW_HANN, 2, 4, 0.5},
        {LIGHT_WINDOW_HANN, 1, 1000, 0.9999975326009292},
        {LIGHT_WINDOW_LANCZOS, 0, 4, 1.0},
        {LIGHT_WINDOW_LANCZOS, 2, 4, 0.6366197723675814},
        {LIGHT_WINDOW_LANCZOS, 3, 4, 0.3001054387190354},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << LightWindowName(c.window) << " " << c.l << "/" << c.bands);
        EXPECT_NEAR(c.weight, LightWindowWeight(c.window, c.l, c.bands), 1e-15);
    }
    for (LightWindow window : {LIGHT_WINDOW_NONE, LIGHT_WINDOW_HANN, LIGHT_WINDOW_LANCZOS}) {
        const ShRgb start = {0.3, -1.7, 2.9};
        std::vector<ShRgb> light(9, start);
        ApplyLightWindow(light.data(), 3, window);
        // Band 0 holds the mean light, which a window must leave untouched to the bit.
        EXPECT_EQ(0, memcmp(&light[0], &start, sizeof(ShRgb)));
        for (int i = 1; i < 9; ++i) {
            // With 3 bands, entries 1 to 3 belong to band 1 and entries 4 to 8 to band 2.
            const double w = LightWindowWeight(window, i < 4 ? 1 : 2, 3);
            EXPECT_EQ(-1.7 * w, light[i].g) << LightWindowName(window) << " " << i;
        }
    }
}

}  // namespace

namespace {

// Each vertex's colour is its ShDot rounded to floats, whatever the thread count, also with
// fewer vertices than threads and with none.
TEST(RelightVerticesTest, GivesEveryVertexItsDotForAnyThreadCount) {
    const int coeff_count = 9;
    for (int count : {0, 3, 20000}) {
        // The transfer pointers refer into these vectors, so they must not be resized before the
        // last call.
        std::vector<std::vector<ShRgb>> vectors(count, std::vector<ShRgb>(coeff_count));
        std::vector<const ShRgb*> transfers;
        for (int v = 0; v < count; ++v) {
            for (int i = 0; i < coeff_count; ++i)
                vectors[v][i] = {0.001 * v - i, 1.0 / (i + v + 1), 0.5 * i};
            transfers.push_back(vectors[v].data());
        }
        // The same light serves each vertex; the transfers vary with the vertex and the
        // coefficient, so a skipped or swapped vertex would show.
        const std::vector<ShRgb> light(coeff_count, ShRgb{0.7, -0.2, 1.3});
        for (int threads : {1, 4, 0}) {
            SCOPED_TRACE(::testing::Message() << count << " vertices, " << threads << " threads");
            // One float more than the colours need. The fill value marks entries that were never
            // written, and the extra one at the end guards the bound; with no vertices it is the
            // whole array.
            std::vector<float> colours(3 * count + 1, -7.0f);
            RelightVertices(light.data(), transfers.data(), count, coeff_count, 0.5, colours.data(),
                            threads);
            for (int v = 0; v < count; ++v) {
                // The dot is taken in double and rounded once to float, so the colours can be
                // compared exactly. A split of the vertices among threads must not alter a bit.
                const ShRgb want = ShDot(light.data(), transfers[v], coeff_count, 0.5);
                ASSERT_EQ(static_cast<float>(want.r), colours[3 * v]) << v;
                ASSERT_EQ(static_cast<float>(want.g), colours[3 * v + 1]) << v;
                ASSERT_EQ(static_cast<float>(want.b), colours[3 * v + 2]) << v;
            }
            EXPECT_EQ(-7.0f, colours[3 * count]) << "nothing written past the last vertex";
        }
    }
}

}  // namespace
