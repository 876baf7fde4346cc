// Light bounced between surfaces, on small scenes built in the test: the hits of each vertex's
// rays are found once and each bounce is summed from the vectors of the bounce before, as the
// interreflected pass does it.
#include "sh/interreflection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "raytrace/raytrace.h"
#include "sh/projection.h"
#include "sh/samples.h"
#include "sh/vertex_rays.h"
#include "support/sample_set.h"

namespace {

using Vec = std::array<double, 3>;
using Vector = std::vector<ShRgb>;

const double Y00 = 0.28209479177387814;

Vec Cross(const Vec& a, const Vec& b) {
    return {{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}};
}

// Vertices with one colour each, and triangles over them, handed to the ray tracer in order.
struct TestScene {
    std::vector<Vec> positions, normals, colours;
    std::vector<int> corner_vertices;  // 3 per triangle

    // A square of cells x cells quads from origin along u and v, facing u x v (its corners turn
    // anticlockwise seen from that side). Returns its first vertex.
    int AddGrid(const Vec& origin, const Vec& u, const Vec& v, int cells, const Vec& colour) {
        const int first = static_cast<int>(positions.size());
        Vec n = Cross(u, v);
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double& x : n) x /= length;
        for (int j = 0; j <= cells; ++j) {
            for (int i = 0; i <= cells; ++i) {
                Vec p;
                for (int a = 0; a < 3; ++a) p[a] = origin[a] + u[a] * i / cells + v[a] * j / cells;
                positions.push_back(p);
                normals.push_back(n);
                colours.push_back(colour);
            }
        }
        for (int j = 0; j < cells; ++j) {
            for (int i = 0; i < cells; ++i) {
                const int p00 = first + j * (cells + 1) + i, p10 = p00 + 1;
                const int p01 = p00 + cells + 1, p11 = p01 + 1;
                for (int c : {p00, p10, p11, p00, p11, p01}) corner_vertices.push_back(c);
            }
        }
        return first;
    }

    int VertexAt(const Vec& p) const {
        for (size_t v = 0; v < positions.size(); ++v) {
            if (positions[v] == p) return static_cast<int>(v);
        }
        return -1;
    }
};

// Floor z = 0 over the unit square, walls x = 0 (red), x = 1 (green), y = 0 and y = 1 (grey),
// one unit high, all facing in; no lid.
TestScene OpenBox(const Vec& floor, const Vec& red, const Vec& green, const Vec& grey) {
    TestScene scene;
    const int CELLS = 6;
    scene.AddGrid({{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, CELLS, floor);
    scene.AddGrid({{0, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}, CELLS, red);
    scene.AddGrid({{1, 0, 0}}, {{0, 0, 1}}, {{0, 1, 0}}, CELLS, green);
    scene.AddGrid({{0, 0, 0}}, {{0, 0, 1}}, {{1, 0, 0}}, CELLS, grey);
    scene.AddGrid({{0, 1, 0}}, {{1, 0, 0}}, {{0, 0, 1}}, CELLS, grey);
    return scene;
}

class InterreflectionTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetRayTracer(); }
    void TearDown() override { FreeRayObjects(); }

    void Build(const TestScene& scene) {
        const std::vector<Vec>& p = scene.positions;
        const std::vector<int>& cv = scene.corner_vertices;
        for (size_t t = 0; t < cv.size(); t += 3) {
            const Vec &a = p[cv[t]], &b = p[cv[t + 1]], &c = p[cv[t + 2]];
            AddTriangle(a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]);
        }
        BuildBsp();
    }

    // bounces[0] is every vertex's shadowed vector, bounces[b] what bounce b adds to it.
    std::vector<std::vector<Vector>> Bounces(const TestScene& scene, const SampleSet& set,
                                             int count) {
        Build(scene);
        const size_t vertices = scene.positions.size();
        const size_t n = static_cast<size_t>(set.coeff_count);
        std::vector<std::vector<Vector>> bounces(1);
        std::vector<std::vector<SampleHit>> hits(vertices);
        for (size_t v = 0; v < vertices; ++v) {
            Vector t0(n, ShRgb{0, 0, 0});
            ProjectShadowedTransfer(scene.positions[v].data(), scene.normals[v].data(),
                                    scene.colours[v].data(), set.samples.data(), t0.data(),
                                    set.count(), set.coeff_count);
            bounces[0].push_back(t0);
            EXPECT_EQ(0, FindFrontHits(scene.positions[v].data(), scene.normals[v].data(),
                                       set.samples.data(), set.count(), &hits[v]));
            // The rays that meet nothing, noted while the hits are found, give the shadowed
            // vector bit for bit, and the same hits.
            std::vector<unsigned char> open(static_cast<size_t>(set.count()), 7);
            std::vector<SampleHit> again;
            EXPECT_EQ(0, FindFrontHits(scene.positions[v].data(), scene.normals[v].data(),
                                       set.samples.data(), set.count(), &again, open.data()));
            Vector from_open(n, ShRgb{0, 0, 0});
            ProjectOpenTransfer(scene.normals[v].data(), scene.colours[v].data(), set.samples.data(),
                                open.data(), from_open.data(), set.count(), set.coeff_count);
            EXPECT_EQ(0, memcmp(t0.data(), from_open.data(), n * sizeof(ShRgb))) << "vertex " << v;
            EXPECT_EQ(hits[v].size(), again.size()) << "vertex " << v;
            // The shadow rays note the same open rays; given them, the search casts only the
            // others and finds the same hits.
            std::vector<uint64_t> known(OpenSampleWords(set.count()), ~uint64_t(0));
            VertexRays rays;
            rays.Cast(scene.positions[v].data(), scene.normals[v].data(), set.samples.data(),
                      set.count());
            rays.NoteOpen(known.data());
            for (int s = 0; s < set.count(); ++s) {
                EXPECT_EQ(open[static_cast<size_t>(s)] == 1, SampleIsOpen(known.data(), s))
                    << "vertex " << v << " sample " << s;
            }
            std::vector<unsigned char> open_known(static_cast<size_t>(set.count()), 7);
            std::vector<SampleHit> third;
            EXPECT_EQ(0, FindFrontHits(scene.positions[v].data(), scene.normals[v].data(),
                                       set.samples.data(), set.count(), &third, open_known.data(),
                                       known.data()));
            EXPECT_EQ(open, open_known) << "vertex " << v;
            EXPECT_EQ(hits[v].size(), third.size()) << "vertex " << v;
            for (size_t h = 0; h < std::min(third.size(), hits[v].size()); ++h) {
                EXPECT_EQ(hits[v][h].sample, third[h].sample) << "vertex " << v;
                EXPECT_EQ(hits[v][h].triangle, third[h].triangle) << "vertex " << v;
            }
            // Kept without their weights, the hits get the same ones back.
            std::vector<KeptHit> kept;
            for (const SampleHit& hit : hits[v]) kept.push_back(KeptHit{hit.sample, hit.triangle});
            std::vector<SampleHit> restored(kept.size());
            RestoreHits(scene.positions[v].data(), set.samples.data(), kept.data(), kept.size(),
                        restored.data());
            for (size_t h = 0; h < kept.size(); ++h) {
                EXPECT_EQ(hits[v][h].sample, restored[h].sample) << "vertex " << v;
                EXPECT_EQ(
                    0, memcmp(hits[v][h].weights, restored[h].weights, sizeof restored[h].weights))
                    << "vertex " << v << " hit " << h;
            }
        }
        for (int b = 1; b <= count; ++b) {
            std::vector<ShRgb> previous;
            for (const Vector& vector : bounces[b - 1])
                previous.insert(previous.end(), vector.begin(), vector.end());
            bounces.emplace_back();
            for (size_t v = 0; v < vertices; ++v) {
                Vector out(n, ShRgb{0, 0, 0});
                ProjectBounce(scene.positions[v].data(), scene.normals[v].data(),
                              scene.colours[v].data(), set.samples.data(), set.count(),
                              hits[v].data(), static_cast<int>(hits[v].size()),
                              scene.corner_vertices.data(), previous.data(), out.data(),
                              set.coeff_count);
                bounces[b].push_back(out);
            }
        }
        return bounces;
    }
};

bool AllZero(const std::vector<Vector>& vectors) {
    for (const Vector& vector : vectors) {
        for (const ShRgb& c : vector) {
            if (c.r != 0.0 || c.g != 0.0 || c.b != 0.0) return false;
        }
    }
    return true;
}

const Vec WHITE = {{0.8, 0.8, 0.8}};

}  // namespace

TEST_F(InterreflectionTest, OnlyTheFrontsOfSurfacesInSightBringLight) {
    // A floor alone, then under a lid whose back faces it, then under one whose front does.
    struct Case {
        const char* name;
        int lid;  // 0 none, 1 back towards the floor, -1 front towards it
        bool lit;
    };
    const Case CASES[] = {
        {"no lid", 0, false}, {"lid's back", 1, false}, {"lid's front", -1, true}};
    const SampleSet set(20, 3);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        FreeRayObjects();
        ResetRayTracer();
        TestScene scene;
        scene.AddGrid({{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, 2, WHITE);
        if (c.lid == 1) scene.AddGrid({{-5, -5, 1}}, {{11, 0, 0}}, {{0, 11, 0}}, 1, WHITE);
        if (c.lid == -1) scene.AddGrid({{-5, -5, 1}}, {{0, 11, 0}}, {{11, 0, 0}}, 1, WHITE);
        const std::vector<std::vector<Vector>> bounces = Bounces(scene, set, 2);
        const int centre = scene.VertexAt({{0.5, 0.5, 0}});
        ASSERT_GE(centre, 0);
        const std::vector<Vector> floor_b1(bounces[1].begin(), bounces[1].begin() + 9);
        EXPECT_EQ(!c.lit, AllZero(floor_b1));
        if (c.lid == 0) {
            EXPECT_TRUE(AllZero(bounces[1]));
            EXPECT_TRUE(AllZero(bounces[2]));
        } else {
            // Blocked either way: the lid's shadow takes most of the sky.
            EXPECT_LT(bounces[0][centre][0].r, 0.05);
        }
        if (c.lit) {
            EXPECT_GT(bounces[1][centre][0].r, 0.5 * bounces[0][centre][0].r);
        }
    }
}

TEST_F(InterreflectionTest,
       UnderAUniformCeilingOneBounceIsTheCeilingsVectorTimesTheCosineIntegral) {
    // Every ray above the floor's tangent plane meets the ceiling's front, so the sum over the
    // hits is the unshadowed projection's sum with the basis replaced by the ceiling's vector.
    const SampleSet set(16, 3);
    for (const SphericalSample& s : set.samples) {
        ASSERT_FALSE(s.direction[2] > 0.0 && s.direction[2] < 0.01)
            << "a ray would run past the ceiling";
    }
    TestScene scene;
    scene.AddGrid({{-1000, -1000, 1}}, {{0, 2000, 0}}, {{2000, 0, 0}}, 1, WHITE);
    Build(scene);
    const double position[3] = {0.25, -0.5, 0};
    const double normal[3] = {0, 0, 1};
    const double colour[3] = {0.9, 0.5, 0.1};
    std::vector<SampleHit> hits;
    ASSERT_EQ(0, FindFrontHits(position, normal, set.samples.data(), set.count(), &hits));
    const size_t n = static_cast<size_t>(set.coeff_count);
    Vector ceiling(4 * n);
    for (size_t v = 0; v < 4; ++v) {
        for (size_t i = 0; i < n; ++i) ceiling[v * n + i] = ShRgb{1.0 + i, -0.5 * i, 0.25};
    }
    Vector bounce(n, ShRgb{0, 0, 0}), unshadowed(n, ShRgb{0, 0, 0});
    ProjectBounce(position, normal, colour, set.samples.data(), set.count(), hits.data(),
                  static_cast<int>(hits.size()), scene.corner_vertices.data(), ceiling.data(),
                  bounce.data(), set.coeff_count);
    ProjectUnshadowedTransfer(position, normal, colour, set.samples.data(), unshadowed.data(),
                              set.count(), set.coeff_count);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(ceiling[i].r * unshadowed[0].r / Y00, bounce[i].r, 1e-9);
        EXPECT_NEAR(ceiling[i].g * unshadowed[0].g / Y00, bounce[i].g, 1e-9);
        EXPECT_NEAR(ceiling[i].b * unshadowed[0].b / Y00, bounce[i].b, 1e-9);
    }
}

TEST_F(InterreflectionTest, AnOpenBoxBleedsTheWallsColoursOntoTheFloor) {
    const SampleSet set(24, 3);
    const TestScene scene = OpenBox(WHITE, {{0.8, 0.1, 0.1}}, {{0.1, 0.8, 0.1}}, {{0.5, 0.5, 0.5}});
    const std::vector<std::vector<Vector>> bounces = Bounces(scene, set, 1);
    const int by_red = scene.VertexAt({{1.0 / 6, 0.5, 0}});
    const int by_green = scene.VertexAt({{5.0 / 6, 0.5, 0}});
    ASSERT_GE(by_red, 0);
    ASSERT_GE(by_green, 0);
    const ShRgb red_side = bounces[1][by_red][0], green_side = bounces[1][by_green][0];
    // Each side also sees the grey walls and the far wall, so the colour leads by about 1.4.
    EXPECT_GT(red_side.r, 1.3 * red_side.g);
    EXPECT_GT(green_side.g, 1.3 * green_side.r);
    EXPECT_GT(red_side.r, 1.3 * green_side.r);
    EXPECT_GT(green_side.g, 1.3 * red_side.g);
    // The white floor under an open sky: its own light is grey.
    EXPECT_DOUBLE_EQ(bounces[0][by_red][0].r, bounces[0][by_red][0].g);
}

TEST_F(InterreflectionTest, SurfacesOfAlbedoZeroAddNothing) {
    const SampleSet set(16, 3);
    const Vec BLACK = {{0, 0, 0}};
    const TestScene scene = OpenBox(WHITE, BLACK, BLACK, BLACK);
    const std::vector<std::vector<Vector>> bounces = Bounces(scene, set, 2);
    EXPECT_FALSE(AllZero(bounces[0]));
    EXPECT_TRUE(AllZero(bounces[1]));
    EXPECT_TRUE(AllZero(bounces[2]));
}

TEST_F(InterreflectionTest, EachBounceAddsLessThanTheOneBefore) {
    const SampleSet set(20, 3);
    const TestScene scene =
        OpenBox(WHITE, {{0.9, 0.3, 0.2}}, {{0.2, 0.9, 0.3}}, {{0.6, 0.6, 0.95}});
    const int BOUNCES = 3;
    const std::vector<std::vector<Vector>> bounces = Bounces(scene, set, BOUNCES);
    // No vertex gets more than the brightest vertex had a bounce before, scaled by the albedo.
    for (int b = 1; b <= BOUNCES; ++b) {
        SCOPED_TRACE(b);
        for (int ch = 0; ch < 3; ++ch) {
            double before = 0.0, now = 0.0;
            for (size_t v = 0; v < scene.positions.size(); ++v) {
                const double* c0 = &bounces[b - 1][v][0].r;
                const double* c1 = &bounces[b][v][0].r;
                before = std::max(before, c0[ch]);
                now = std::max(now, c1[ch]);
                EXPECT_GE(c1[ch], 0.0);
            }
            EXPECT_GT(now, 0.0) << "channel " << ch;
            EXPECT_LT(now, before) << "channel " << ch;
        }
    }
}
