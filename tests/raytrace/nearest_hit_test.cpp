// The nearest-hit query against testing every triangle, and the hit's side and corner weights.
#include "raytrace/nearest_hit.h"

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "ray_tracer_fixture.h"

namespace {

const double FAR_LIMIT = 1e10;

// Every triangle in creation order, as AddTriangle numbered them.
struct Triangles {
    std::vector<const RayObject*> objects;
    std::vector<Point> corners;  // every corner, the rays start from them

    void Add(const Point& a, const Point& b, const Point& c) {
        objects.push_back(AddTriangleAt(a, b, c));
        corners.push_back(a);
        corners.push_back(b);
        corners.push_back(c);
    }
};

// The definition: of every triangle that the triangle test hits at 0.001 <= t < limit, the
// smallest t, and of equal t the triangle made first.
int BruteForceNearestHit(const Triangles& triangles, const Ray& ray, double limit, RayHit* hit) {
    int found = 0;
    for (size_t k = 0; k < triangles.objects.size(); ++k) {
        double t;
        if (!IntersectTriangle(triangles.objects[k], &ray, &t) || !(t < limit)) continue;
        if (!found || t < hit->t) {
            hit->t = t;
            hit->triangle = static_cast<int>(k);
            found = 1;
        }
    }
    return found;
}

// A floor of unit quads with boxes on it, whose faces overlap the floor's triangles and each
// other (so that many rays meet two triangles at the same distance), a copy of a few floor
// triangles with their corners in another order, and triangles of zero area.
Triangles AddCluttered(int cells, std::mt19937* rng) {
    Triangles tris;
    for (int j = 0; j < cells; ++j) {
        for (int i = 0; i < cells; ++i) {
            const Point a = {{double(i), double(j), 0}}, b = {{i + 1.0, double(j), 0}};
            const Point c = {{i + 1.0, j + 1.0, 0}}, d = {{double(i), j + 1.0, 0}};
            tris.Add(a, b, c);
            tris.Add(a, c, d);
            if ((i + j) % 5 == 0) tris.Add(c, a, b);  // same plane, same distance
            if ((i * j) % 7 == 3) tris.Add(a, a, c);  // zero area
        }
    }
    // Boxes on whole cells, so their walls stand on the floor's edges.
    std::uniform_int_distribution<int> cell(0, cells - 2), size(1, 2);
    for (int k = 0; k < cells; ++k) {
        const double x = cell(*rng), y = cell(*rng), w = size(*rng), h = size(*rng);
        const Point p[8] = {{{x, y, 0}}, {{x + w, y, 0}}, {{x + w, y + w, 0}}, {{x, y + w, 0}},
                            {{x, y, h}}, {{x + w, y, h}}, {{x + w, y + w, h}}, {{x, y + w, h}}};
        const int quads[5][4] = {
            {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
        for (const auto& q : quads) {
            tris.Add(p[q[0]], p[q[1]], p[q[2]]);
            tris.Add(p[q[0]], p[q[2]], p[q[3]]);
        }
    }
    return tris;
}

// Runs of rays from one corner (where they start on several triangles at once), as a vertex
// casts them, towards other corners (through shared vertices), along edges, along axes and
// coordinate planes, from above the scene and from inside its boxes, with limits that cut some
// short.
std::vector<Query> TestRays(const Triangles& tris, int count, std::mt19937* rng) {
    std::vector<Query> queries;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double LIMITS[] = {FAR_LIMIT, 0.5, 1.0, 2.0, 0.0015};
    const size_t n = tris.corners.size();
    Point origin = tris.corners[0];
    int run = 0;
    for (int k = 0; k < count; ++k) {
        if (run-- <= 0) {
            origin = tris.corners[(*rng)() % n];
            run = static_cast<int>((*rng)() % 40);
        }
        Point from = origin;
        Point dir = RandomUnit(rng);
        double limit = FAR_LIMIT;
        switch ((*rng)() % 10) {
            case 0: {  // towards another corner
                const Point& to = tris.corners[(*rng)() % n];
                for (int i = 0; i < 3; ++i) dir[i] = to[i] - from[i];
                break;
            }
            case 1: {  // along an edge of some triangle
                const size_t t = (*rng)() % tris.objects.size();
                const Point& a = tris.corners[3 * t];
                const Point& b = tris.corners[3 * t + 1];
                from = a;
                for (int i = 0; i < 3; ++i) dir[i] = b[i] - a[i];
                break;
            }
            case 2:
                dir = {{0, 0, 0}};
                dir[(*rng)() % 3] = (*rng)() % 2 ? 1.0 : -1.0;
                break;
            case 3:
                dir[(*rng)() % 3] = 0.0;
                break;
            case 4:
                from = {{unit(*rng) * 12 + 6, unit(*rng) * 12 + 6, unit(*rng) * 4 + 1}};
                break;
            case 5:
                limit = LIMITS[(*rng)() % 5];
                break;
            default:
                break;
        }
        queries.push_back({MakeRay(from, dir), limit});
    }
    return queries;
}

void ExpectSameHit(const Triangles& tris, const Query& q) {
    RayHit expected = {0, -1}, got = {0, -1};
    const int expected_found = BruteForceNearestHit(tris, q.ray, q.limit, &expected);
    const int found = QueryNearestHit(&q.ray, q.limit, &got);
    ASSERT_EQ(expected_found, found) << "from " << q.ray.origin[0] << " " << q.ray.origin[1] << " "
                                     << q.ray.origin[2] << " along " << q.ray.dir[0] << " "
                                     << q.ray.dir[1] << " " << q.ray.dir[2] << " limit " << q.limit;
    if (!found) return;
    ASSERT_EQ(expected.t, got.t);
    ASSERT_EQ(expected.triangle, got.triangle) << "at t " << got.t;
}

}  // namespace

using NearestHitTest = RayTracerTest;

TEST_F(NearestHitTest, FindsWhatTestingEveryTriangleFinds) {
    std::mt19937 rng(11);
#if defined(__SANITIZE_ADDRESS__)
    const int RAYS = 4000;
#else
    const int RAYS = 40000;
#endif
    for (int scene = 0; scene < 3; ++scene) {
        SCOPED_TRACE(scene);
        FreeRayObjects();
        ResetRayTracer();
        const Triangles tris = AddCluttered(5 + 4 * scene, &rng);
        BuildBsp();
        ASSERT_TRUE(FlatBspAvailable());
        int hits = 0, ties = 0;
        for (const Query& q : TestRays(tris, RAYS, &rng)) {
            ExpectSameHit(tris, q);
            RayHit hit;
            if (BruteForceNearestHit(tris, q.ray, q.limit, &hit)) {
                ++hits;
                // A later triangle at the same distance shows that the tie was decided.
                for (size_t k = static_cast<size_t>(hit.triangle) + 1; k < tris.objects.size();
                     ++k) {
                    double t;
                    if (IntersectTriangle(tris.objects[k], &q.ray, &t) && t == hit.t) {
                        ++ties;
                        break;
                    }
                }
            }
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(hits, RAYS / 8);
        EXPECT_GT(ties, RAYS / 100);
    }
}

TEST_F(NearestHitTest, AnswersTreesOfNoTriangleAndOfOne) {
    const Ray down = MakeRay({{0.25, 0.25, 1}}, {{0, 0, -1}});
    RayHit hit = {0, -1};
    EXPECT_EQ(0, QueryNearestHit(&down, FAR_LIMIT, &hit));

    AddTriangleAt({{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}});
    BuildBsp();
    ASSERT_EQ(KIND_TRIANGLE, object_list->kind);
    ASSERT_EQ(1, QueryNearestHit(&down, FAR_LIMIT, &hit));
    EXPECT_EQ(1.0, hit.t);
    EXPECT_EQ(0, hit.triangle);
    // Unlike the occlusion query of a one-triangle tree, the limit holds.
    EXPECT_EQ(0, QueryNearestHit(&down, 1.0, &hit));
    EXPECT_TRUE(HitsFrontSide(0, down.dir));
}

TEST_F(NearestHitTest, NumbersTrianglesInTheOrderTheyWereAdded) {
    // Four stacked squares, added top-down; rays from below meet the lowest (the last added).
    for (int k = 0; k < 4; ++k) {
        const double z = 4.0 - k;
        AddTriangleAt({{0, 0, z}}, {{2, 0, z}}, {{0, 2, z}});
        AddTriangleAt({{2, 0, z}}, {{2, 2, z}}, {{0, 2, z}});
    }
    BuildBsp();
    RayHit hit;
    const Ray up = MakeRay({{0.5, 0.5, 0}}, {{0, 0, 1}});
    ASSERT_EQ(1, QueryNearestHit(&up, FAR_LIMIT, &hit));
    EXPECT_EQ(1.0, hit.t);
    EXPECT_EQ(6, hit.triangle);
    const Ray down = MakeRay({{1.5, 1.5, 10}}, {{0, 0, -1}});
    ASSERT_EQ(1, QueryNearestHit(&down, FAR_LIMIT, &hit));
    EXPECT_EQ(6.0, hit.t);
    EXPECT_EQ(1, hit.triangle);
}

TEST_F(NearestHitTest, GivesEachThreadTheSameAnswers) {
    std::mt19937 rng(12);
    const Triangles tris = AddCluttered(10, &rng);
    BuildBsp();
    const std::vector<Query> queries = TestRays(tris, 5000, &rng);
    std::vector<RayHit> expected(queries.size(), RayHit{0, -1});
    for (size_t i = 0; i < queries.size(); ++i)
        QueryNearestHit(&queries[i].ray, queries[i].limit, &expected[i]);
    const int THREADS = 4;
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const size_t n = queries.size();
            for (size_t k = 0; k < n; ++k) {
                const size_t i = (k + t * n / THREADS) % n;
                RayHit hit = {0, -1};
                QueryNearestHit(&queries[i].ray, queries[i].limit, &hit);
                if (hit.triangle != expected[i].triangle ||
                    (hit.triangle >= 0 && hit.t != expected[i].t)) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(0, mismatches[t]) << "thread " << t;
}

TEST_F(NearestHitTest, TellsTheSideAndTheCornerWeightsOfAHit) {
    // Corners anticlockwise seen from +z: its front faces up. Its weights at (x, y) are
    // 1 - x / 2, (x - y) / 2 and y / 2.
    AddTriangleAt({{0, 0, 0}}, {{2, 0, 0}}, {{2, 2, 0}});
    BuildBsp();
    struct Case {
        Point origin, dir;
        bool front;
        double w0, w1, w2;
    };
    const Case CASES[] = {
        {{{1.5, 0.5, 1}}, {{0, 0, -1}}, true, 0.25, 0.5, 0.25},
        {{{1.5, 0.5, -3}}, {{0, 0, 1}}, false, 0.25, 0.5, 0.25},
        {{{1, 0.5, 1}}, {{0.5, 0, -1}}, true, 0.25, 0.5, 0.25},
        {{{1.8, 0.2, 1}}, {{0, 0, -1}}, true, 0.1, 0.8, 0.1},
        {{{1, 0.999, 1}}, {{0, 0, -1}}, true, 0.5, 0.0005, 0.4995},
        // Just outside the slanted edge, where the triangle test still lets the ray in: the
        // negative weight is clamped and the others are scaled back to a sum of 1.
        {{{0.9995, 1, 1}}, {{0, 0, -1}}, true, 0.50025 / 1.00025, 0, 0.5 / 1.00025},
    };
    for (const Case& c : CASES) {
        const Ray ray = MakeRay(c.origin, c.dir);
        SCOPED_TRACE(testing::Message() << c.origin[0] << " " << c.origin[1]);
        RayHit hit;
        ASSERT_EQ(1, QueryNearestHit(&ray, FAR_LIMIT, &hit));
        EXPECT_EQ(c.front, HitsFrontSide(hit.triangle, ray.dir));
        double w[3];
        HitWeights(&ray, hit.triangle, w);
        EXPECT_NEAR(c.w0, w[0], 1e-9);
        EXPECT_NEAR(c.w1, w[1], 1e-9);
        EXPECT_NEAR(c.w2, w[2], 1e-9);
    }
}
