#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "raytrace/raytrace.h"
#include "sh/projection.h"
#include "sh/samples.h"
#include "support/sample_set.h"

namespace {

// Stratified sampling with 200 x 200 samples estimates these smooth integrals to a few parts in
// ten thousand; a wrong weight or a missing 1/pi is off by far more.
const double CONVERGED = 1e-3;
// Colour enters as one more factor per term, so scaled vectors agree to rounding only.
const double ROUNDING = 1e-12;

// A few hand-placed directions with arbitrary basis values: one is exactly in the tangent
// plane of the normal (0, 0, 1) and one below it.
struct HandSamples {
    std::vector<SphericalSample> samples;
    // Owns the numbers that the sh_values pointers in samples refer to, so its inner vectors must
    // not be resized once the constructor has run.
    std::vector<std::vector<double>> values;

    HandSamples() {
        const double dirs[5][3] = {
            {0.0, 0.0, 1.0}, {0.6, 0.0, 0.8}, {1.0, 0.0, 0.0}, {0.0, -0.6, -0.8}, {0.0, 0.8, 0.6}};
        // Sample 3 has large values so that letting it in would show: for the normal (0, 0, 1) it
        // would add -0.8 * 9 = -7.2 to the sum of coefficient 0.
        const double sh[5][4] = {
            {0.5, -1.0, 2.0, 0.25}, {1.5, 0.5, -0.5, 3.0}, {7.0, 7.0, 7.0, 7.0},
            {9.0, -9.0, 9.0, -9.0}, {-2.0, 0.125, 1.0, 0.75}};
        samples.resize(5);
        values.resize(5);
        for (int s = 0; s < 5; ++s) {
            // The values are filled in before their address is taken below, since assign may
            // allocate a new buffer.
            values[s].assign(sh[s], sh[s] + 4);
            for (int a = 0; a < 3; ++a) samples[s].direction[a] = dirs[s][a];
            samples[s].radius = 1.0;
            samples[s].sh_values = values[s].data();
        }
    }
};

std::vector<ShRgb> Unshadowed(const double normal[3], const double colour[3],
                              const SphericalSample* samples, int sample_count, int coeff_count) {
    // Results from here are compared with shadowed ones at other positions, so the position passed
    // must not affect an unshadowed projection.
    const double origin[3] = {0, 0, 0};
    std::vector<ShRgb> out(static_cast<size_t>(coeff_count), ShRgb{0, 0, 0});
    ProjectUnshadowedTransfer(origin, normal, colour, samples, out.data(), sample_count,
                              coeff_count);
    return out;
}

std::vector<ShRgb> Shadowed(const double position[3], const double normal[3],
                            const double colour[3], const SampleSet& set) {
    std::vector<ShRgb> out(static_cast<size_t>(set.coeff_count), ShRgb{0, 0, 0});
    ProjectShadowedTransfer(position, normal, colour, set.samples.data(), out.data(), set.count(),
                            set.coeff_count);
    return out;
}

// Compares with EXPECT_EQ, without tolerance, so both sides must do the same floating-point
// operations in the same order. The size check is an ASSERT because the loop indexes got by want's
// size; it leaves this helper only, and the calling test goes on.
void ExpectSameVector(const std::vector<ShRgb>& want, const std::vector<ShRgb>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].r, got[i].r);
        EXPECT_EQ(want[i].g, got[i].g);
        EXPECT_EQ(want[i].b, got[i].b);
    }
}

TEST(ProjectUnshadowedTransferTest, ApproachesTheClosedFormsForAnUpwardNormal) {
    SampleSet set(200, 3);
    const double up[3] = {0, 0, 1};
    const double white[3] = {1, 1, 1};
    std::vector<ShRgb> out = Unshadowed(up, white, set.samples.data(), set.count(), 9);
    // Only the zonal functions survive the cosine lobe about z: y(0,0), y(1,0) and y(2,0).
    const double want[9] = {0.28209479177387814, 0, 0.3257350079352799, 0, 0, 0,
                            0.15769578262626002, 0, 0};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(want[i], out[i].r, CONVERGED);
        // With a white colour the three channels go through identical arithmetic, so they must
        // match exactly even though the integral is only approximate.
        EXPECT_EQ(out[i].r, out[i].g);
        EXPECT_EQ(out[i].r, out[i].b);
    }
}

TEST(ProjectUnshadowedTransferTest, CountsOnlySamplesStrictlyAboveTheTangentPlane) {
    HandSamples hand;
    const double up[3] = {0, 0, 1};
    const double colour[3] = {1.0, 0.5, 0.25};
    std::vector<ShRgb> out = Unshadowed(up, colour, hand.samples.data(), 5, 4);
    // Samples 0, 1 and 4 have cosines 1, 0.8 and 0.6; sample 2 lies in the plane, 3 below it.
    const double w = 12.566370614359172 / 5;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const double sum = 1.0 * hand.values[0][i] + 0.8 * hand.values[1][i] +
                           0.6 * hand.values[4][i];
        EXPECT_NEAR(sum / M_PI * w, out[i].r, ROUNDING);
        EXPECT_NEAR(0.5 * sum / M_PI * w, out[i].g, ROUNDING);
        EXPECT_NEAR(0.25 * sum / M_PI * w, out[i].b, ROUNDING);
    }
}

TEST(ProjectUnshadowedTransferTest, NormalsThatSeeNoSampleGiveZero) {
    HandSamples hand;
    const double white[3] = {1, 1, 1};
    // Against (-1, 0, 0) the five cosines are 0, -0.6, -1, 0 and 0, and against the zero normal
    // they are all 0, so a strict test for a positive cosine admits none of them.
    const double normals[2][3] = {{0, 0, 0}, {-1, 0, 0}};  // zero; faces away from every sample
    for (const auto& normal : normals) {
        std::vector<ShRgb> out = Unshadowed(normal, white, hand.samples.data(), 5, 4);
        ExpectSameVector(std::vector<ShRgb>(4, ShRgb{0, 0, 0}), out);
    }
}

TEST(ProjectUnshadowedTransferTest, ScalesLinearlyWithTheColourPerChannel) {
    SampleSet set(20, 3);
    const double normal[3] = {0.3, -0.5, 0.8};
    const double white[3] = {1, 1, 1};
    const double colour[3] = {0.8, 0.5, 0.0};
    std::vector<ShRgb> base = Unshadowed(normal, white, set.samples.data(), set.count(), 9);
    std::vector<ShRgb> tinted = Unshadowed(normal, colour, set.samples.data(), set.count(), 9);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(0.8 * base[i].r, tinted[i].r, ROUNDING);
        EXPECT_NEAR(0.5 * base[i].g, tinted[i].g, ROUNDING);
        // A zero channel makes each of its terms zero, so no rounding can creep in and the
        // comparison is exact.
        EXPECT_EQ(0.0, tinted[i].b);
    }
}

// Gives each shadowed test an empty ray tracer and frees its objects afterwards, so that triangles
// from one test cannot cast shadows in the next.
class ProjectShadowedTransferTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetRayTracer(); }
    void TearDown() override { FreeRayObjects(); }

    // A square of half-size h at height z over the origin, as two triangles.
    static void AddSquare(double h, double z) {
        // Both triangles run counterclockwise seen from above and share the diagonal from (-h, -h)
        // to (h, h), so they cover the square without a gap.
        AddTriangle(-h, -h, z, h, -h, z, h, h, z);
        AddTriangle(-h, -h, z, h, h, z, -h, h, z);
    }
};

// The vertex lies in its own floor, and samples with a positive cosine go upward from it. If a ray
// counted the surface it starts on, or the square behind it, as a hit, samples would drop out and
// the exact match would fail.
TEST_F(ProjectShadowedTransferTest, EqualsUnshadowedWhenNothingIsAbove) {
    AddSquare(5.0, 0.0);  // the vertex's own floor
    AddSquare(5.0, -3.0);
    BuildBsp();
    SampleSet set(30, 3);
    const double position[3] = {0.5, 0.25, 0.0};
    const double up[3] = {0, 0, 1};
    const double colour[3] = {0.8, 0.6, 0.4};
    ExpectSameVector(Unshadowed(up, colour, set.samples.data(), set.count(), 9),
                     Shadowed(position, up, colour, set));
}

TEST_F(ProjectShadowedTransferTest, AnEnclosedVertexGetsZero) {
    for (int face = 0; face < 6; ++face) {
        // Six faces of the cube [-1, 1]^3, written as squares in a rotated frame.
        const int axis = face / 2;
        const double side = face % 2 ? 1.0 : -1.0;
        double p[4][3];
        const double corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int k = 0; k < 4; ++k) {
            p[k][axis] = side;
            p[k][(axis + 1) % 3] = corners[k][0];
            p[k][(axis + 2) % 3] = corners[k][1];
        }
        AddTriangle(p[0][0], p[0][1], p[0][2], p[1][0], p[1][1], p[1][2], p[2][0], p[2][1], p[2][2]);
        AddTriangle(p[0][0], p[0][1], p[0][2], p[2][0], p[2][1], p[2][2], p[3][0], p[3][1], p[3][2]);
    }
    BuildBsp();
    SampleSet set(30, 3);
    const double position[3] = {0.1, -0.2, 0.3};
    const double normal[3] = {0.0, 0.6, 0.8};
    const double white[3] = {1, 1, 1};
    ExpectSameVector(std::vector<ShRgb>(9, ShRgb{0, 0, 0}), Shadowed(position, normal, white, set));
    // A control for the zeros above: the same normal without the box must give a clearly positive
    // first coefficient, near 0.282 for a unit normal, so the zeros come from the shadows and not
    // from the samples.
    std::vector<ShRgb> open = Unshadowed(normal, white, set.samples.data(), set.count(), 9);
    EXPECT_GT(open[0].r, 0.2);
}

// A roof over part of the sky: each sample must count exactly when its ray, cast from the vertex
// itself, misses the roof.
TEST_F(ProjectShadowedTransferTest, DropsExactlyTheSamplesWhoseRayFromTheVertexHitsARoof) {
    AddSquare(2.0, 1.0);
    BuildBsp();
    SampleSet set(40, 2);
    const double white[3] = {1, 1, 1};
    const double up[3] = {0, 0, 1};
    // The second vertex is off centre, so the set of blocked directions differs from the first.
    // This catches rays cast from the origin instead of from the vertex.
    const double positions[2][3] = {{0, 0, 0}, {1.5, -0.5, 0}};
    for (const auto& position : positions) {
        SCOPED_TRACE(position[0]);
        // Keep only the unblocked samples, then project them without shadows.
        std::vector<SphericalSample> open;
        for (const SphericalSample& s : set.samples) {
            // Finds where the ray crosses the roof's plane z = 1. For direction (0.6, 0, 0.8) t is
            // 1.25: from the origin x is 0.75, under the roof, but from x = 1.5 it is 2.25, past
            // the edge at 2. For level and downward rays t means nothing, and the direction[2] > 0
            // test below keeps them open.
            const double t = (1.0 - position[2]) / s.direction[2];
            const double x = position[0] + t * s.direction[0];
            const double y = position[1] + t * s.direction[1];
            const bool blocked = s.direction[2] > 0 && std::fabs(x) < 2 && std::fabs(y) < 2;
            if (!blocked) open.push_back(s);
        }
        // Ensures the roof blocks at least one sample; otherwise the comparison would pass without
        // testing any shadow.
        ASSERT_LT(open.size(), set.samples.size());
        std::vector<ShRgb> want =
            Unshadowed(up, white, open.data(), static_cast<int>(open.size()), 4);
        // Unshadowed weighs by 4 pi / (samples it was given); rescale to the full count.
        const double rescale = static_cast<double>(open.size()) / set.samples.size();
        std::vector<ShRgb> got = Shadowed(position, up, white, set);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(want[i].r * rescale, got[i].r, ROUNDING);
        }
    }
}

// The projections as first written: each sample's terms added straight into the vector,
// coefficient by coefficient, then the vector scaled.
std::vector<ShRgb> SampleBySample(const double position[3], const double normal[3],
                                  const double colour[3], const SampleSet& set, bool shadowed) {
    std::vector<ShRgb> out(static_cast<size_t>(set.coeff_count), ShRgb{0, 0, 0});
    // Colour / pi is formed once, and the terms below multiply as h * y * k from left to right.
    // Floating-point products depend on their grouping, so regrouping them could break the exact
    // comparisons with the projections.
    const double k[3] = {colour[0] * 0.3183098861837907, colour[1] * 0.3183098861837907,
                         colour[2] * 0.3183098861837907};
    for (const SphericalSample& s : set.samples) {
        const double h = normal[0] * s.direction[0] + normal[1] * s.direction[1] + normal[2] * s.direction[2];
        // Written as a negation so that a NaN cosine is skipped along with zero and negative ones.
        if (!(h > 0)) continue;
        if (shadowed) {
            Ray ray;
            for (int a = 0; a < 3; ++a) {
                ray.origin[a] = position[a];
                ray.dir[a] = s.direction[a];
            }
            // A hit within 1e10 drops the whole sample; it still counts in the divisor of the
            // weight below, which is how shadows darken the result.
            if (QueryRay(&ray, 1e10, nullptr)) continue;
        }
        for (int i = 0; i < set.coeff_count; ++i) {
            out[i].r += h * s.sh_values[i] * k[0];
            out[i].g += h * s.sh_values[i] * k[1];
            out[i].b += h * s.sh_values[i] * k[2];
        }
    }
    const double w = 12.566370614359172 / set.count();
    for (ShRgb& c : out) {
        c.r *= w;
        c.g *= w;
        c.b *= w;
    }
    return out;
}

TEST_F(ProjectShadowedTransferTest, SumEveryCoefficientAsTheSampleBySampleFormDoesForAnyBandCount) {
    AddSquare(2.0, 1.0);
    BuildBsp();
    const double position[3] = {0.5, -0.25, 0};
    const double normal[3] = {0.2, 0.1, 0.9};
    const double colour[3] = {0.9, 0.4, 0.1};
    // Up to 8 bands the sums stay on the stack; beyond, in the thread's buffer. The sums take
    // blocks of eight and of four coefficients, then one at a time. The batched unshadowed sums
    // take 256 samples at a time: with four bands, 20 x 20 samples make two tiles.
    for (int bands : {1, 2, 3, 4, 6, 8, 9, 12}) {
        SCOPED_TRACE(bands);
        SampleSet set(bands == 4 ? 20 : 12, bands);
        ExpectSameVector(SampleBySample(position, normal, colour, set, false),
                         Unshadowed(normal, colour, set.samples.data(), set.count(), set.coeff_count));
        ExpectSameVector(SampleBySample(position, normal, colour, set, true),
                         Shadowed(position, normal, colour, set));
        // Several vertices at once, each with its own normal and colour.
        const double normals[8][3] = {{0, 0, 1}, {0.3, 0, 0.9}, {0, -1, 0}, {0, 0, -1},
                                      {1, 1, 1}, {0, 0, 0},     {-0.5, 0.5, 0.2}, {0.1, 0.2, 0.3}};
        const double colours[8][3] = {{1, 1, 1}, {0.2, 0.4, 0.8}, {0.5, 0, 0}, {0, 0, 1},
                                      {0.3, 0.3, 0.3}, {1, 0, 1}, {0.9, 0.8, 0.7}, {0, 1, 0}};
        for (int count = 1; count <= UNSHADOWED_BATCH; count += 3) {
            std::vector<std::vector<ShRgb>> outs(count, std::vector<ShRgb>(set.coeff_count, ShRgb{0, 0, 0}));
            const double* normal_list[8];
            const double* colour_list[8];
            ShRgb* out_list[8];
            for (int v = 0; v < count; ++v) {
                normal_list[v] = normals[v];
                colour_list[v] = colours[v];
                out_list[v] = outs[v].data();
            }
            ProjectUnshadowedTransfers(count, normal_list, colour_list, set.samples.data(), out_list,
                                       set.count(), set.coeff_count);
            for (int v = 0; v < count; ++v) {
                SCOPED_TRACE(v);
                ExpectSameVector(SampleBySample(position, normals[v], colours[v], set, false), outs[v]);
            }
        }
        // One cast of a vertex's rays serves each of its colours; the object then serves the
        // next vertex.
        VertexRays rays;
        auto expect_sum = [&](const double* n, const double* c) {
            std::vector<ShRgb> got(static_cast<size_t>(set.coeff_count), ShRgb{0, 0, 0});
            SumShadowedTransfer(rays, c, got.data(), set.coeff_count);
            ExpectSameVector(SampleBySample(position, n, c, set, true), got);
        };
        rays.Cast(position, normal, set.samples.data(), set.count());
        expect_sum(normal, colour);
        expect_sum(normal, colours[1]);
        rays.Cast(position, normals[1], set.samples.data(), set.count());
        expect_sum(normals[1], colours[4]);
    }
}

// One row of the table below; light and transfer need equal lengths, since the coefficient count
// is taken from light alone.
struct DotCase {
    std::vector<ShRgb> light;
    std::vector<ShRgb> transfer;
    double scale;
    ShRgb want;
};

TEST(ShDotTest, MultipliesChannelByChannelAndScales) {
    // The third row gives 0.5 * (1 * 4, 2 * 5, 3 * 6) = (2, 5, 9). The last sums over two
    // coefficients, with red from the first (1 * 2) and green from the second (1 * 3). These
    // values are exact in binary, so no tolerance is needed.
    const DotCase cases[] = {
        {{}, {}, 1.0, {0, 0, 0}},
        {{{1, 2, 3}}, {{4, 5, 6}}, 0.0, {0, 0, 0}},
        {{{1, 2, 3}}, {{4, 5, 6}}, 0.5, {2, 5, 9}},
        {{{1, 2, 3}}, {{4, 5, 6}}, -1.0, {-4, -10, -18}},
        {{{1, 0, 0}, {0, 1, 0}}, {{2, 2, 2}, {3, 3, 3}}, 1.0, {2, 3, 0}},
    };
    for (const DotCase& c : cases) {
        SCOPED_TRACE(c.scale);
        ShRgb got = ShDot(c.light.data(), c.transfer.data(), static_cast<int>(c.light.size()),
                          c.scale);
        EXPECT_EQ(c.want.r, got.r);
        EXPECT_EQ(c.want.g, got.g);
        EXPECT_EQ(c.want.b, got.b);
    }
}

}  // namespace
