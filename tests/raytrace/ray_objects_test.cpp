/*
 * Checks how triangle records are filled, linked, intersected and released, using small cases
 * worked by hand. Each test creates its triangles through AddTriangleAt, which pushes them onto
 * the global object_list, then reads the returned record or passes it to IntersectTriangle with a
 * ray. The last test empties that list with FreeRayObjects, once while it is flat and once after
 * BuildBsp has turned it into a tree.
 */
#include <cmath>

#include "ray_tracer_fixture.h"

namespace {

// The triangle of the worked cases: its normal is (0, 0, -1) and it projects onto x, y.
const Point C0 = {{0, 0, 0}};
const Point C1 = {{1, 0, 0}};
const Point C2 = {{0, 1, 0}};

}  // namespace

using AddTriangleTest = RayTracerTest;

TEST_F(AddTriangleTest, FillsPlaneProjectionAndWidenedBox) {
    const RayObject* t = AddTriangleAt(C0, C1, C2);
    EXPECT_EQ(KIND_TRIANGLE, t->kind);
    EXPECT_EQ(&IntersectTriangle, t->intersect);
    EXPECT_EQ(0.0, t->normal[0]);
    EXPECT_EQ(0.0, t->normal[1]);
    // The cross product of edges C0C1 and C0C2 is (0, 0, 1), so the stored normal points the
    // opposite way.
    EXPECT_EQ(-1.0, t->normal[2]);
    EXPECT_EQ(0.0, t->plane_d);
    EXPECT_EQ(0, t->u_axis);
    EXPECT_EQ(1, t->v_axis);
    // The margin of 0.001 on each side gives even this flat triangle a box 0.002 thick in z.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(-0.001, t->lo[k]);
    EXPECT_EQ(1.0 + 0.001, t->hi[0]);
    EXPECT_EQ(1.0 + 0.001, t->hi[1]);
    EXPECT_EQ(0.001, t->hi[2]);
    EXPECT_EQ(C2[1], t->corner2[1]);
}

TEST_F(AddTriangleTest, KeepsTheCoordinatesAcrossTheDominantAxisWithTiesToTheLowerAxis) {
    struct AxisCase {
        const char* name;
        Point a, b, c;
        int u, v;
    };
    // The tied rows need a hand check: in the fourth, the edges (-1, 1, 0) and (0, 0, 1) give a
    // normal along (1, 1, 0), so x is dropped and axes 1 and 2 remain.
    const AxisCase CASES[] = {
        {"x dominant", {{0, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}, 1, 2},
        {"y dominant", {{0, 0, 0}}, {{1, 0, 0}}, {{0, 0, 1}}, 0, 2},
        {"z dominant", {{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, 0, 1},
        {"|nx| = |ny| > |nz|", {{1, 0, 0}}, {{0, 1, 0}}, {{1, 0, 1}}, 1, 2},
        {"|ny| = |nz| > |nx|", {{0, 1, 0}}, {{0, 0, 1}}, {{1, 1, 0}}, 0, 2},
        {"|nx| = |ny| = |nz|", {{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}, 1, 2},
    };
    for (const AxisCase& c : CASES) {
        SCOPED_TRACE(c.name);
        const RayObject* t = AddTriangleAt(c.a, c.b, c.c);
        EXPECT_EQ(c.u, t->u_axis);
        EXPECT_EQ(c.v, t->v_axis);
    }
}

TEST_F(AddTriangleTest, PushesEachTriangleAtTheFrontOfTheList) {
    RayObject* t1 = AddTriangleAt(C0, C1, C2);
    RayObject* t2 = AddTriangleAt(C0, C2, C1);
    RayObject* t3 = AddTriangleAt(C1, C0, C2);
    EXPECT_EQ(3, object_count);
    ASSERT_EQ(t3, object_list);
    EXPECT_EQ(t2, t3->next);
    EXPECT_EQ(t1, t2->next);
    EXPECT_EQ(nullptr, t1->next);
}

using IntersectTriangleTest = RayTracerTest;

TEST_F(IntersectTriangleTest, WorkedCases) {
    struct HitCase {
        const char* name;
        Point origin, dir;
        int hit;
        double t;
    };
    const Point DOWN = {{0, 0, -1}};
    // The slanted edge is where u + v = 1. At (0.4995, 0.5) the slack is 0.0005, a miss; at
    // (0.4985, 0.5) it is 0.0015, a hit. The edge u = 0 has no such margin, so 0.0005 inside it
    // already hits. Distances count in multiples of dir: 0.0005 / 0.001 gives t = 0.5.
    const HitCase CASES[] = {
        {"front face", {{0.25, 0.25, 1}}, DOWN, 1, 1.0},
        {"back face", {{0.25, 0.25, -1}}, {{0, 0, 1}}, 1, 1.0},
        {"within 0.001 left of the slanted edge", {{0.4995, 0.5, 1}}, DOWN, 0, 0},
        {"on the slanted edge", {{0.5, 0.5, 1}}, DOWN, 0, 0},
        {"0.0015 left of the slanted edge", {{0.4985, 0.5, 1}}, DOWN, 1, 1.0},
        {"on the edge at u = 0", {{0, 0.5, 1}}, DOWN, 0, 0},
        {"just inside the edge at u = 0", {{0.0005, 0.5, 1}}, DOWN, 1, 1.0},
        {"outside", {{0.75, 0.75, 1}}, DOWN, 0, 0},
        {"t below 0.001", {{0.25, 0.25, 0.0005}}, DOWN, 0, 0},
        {"t exactly 0.001", {{0.25, 0.25, 0.001}}, DOWN, 1, 0.001},
        {"nearly parallel", {{-0.25, 0.25, 0.0005}}, {{1, 0, -0.0005}}, 0, 0},
        {"|n . d| exactly 0.001", {{-0.25, 0.25, 0.0005}}, {{1, 0, -0.001}}, 1, 0.5},
        {"plane behind the origin", {{0.25, 0.25, 1}}, {{0, 0, 1}}, 0, 0},
        {"from its own corner", {{1, 0, 0}}, {{-0.3, 0.2, 1}}, 0, 0},
    };
    const RayObject* t = AddTriangleAt(C0, C1, C2);
    for (const HitCase& c : CASES) {
        SCOPED_TRACE(c.name);
        const Ray ray = MakeRay(c.origin, c.dir);
        // No case expects a negative distance, so this value surviving shows that a miss wrote
        // nothing.
        double got = -7.0;
        EXPECT_EQ(c.hit, IntersectTriangle(t, &ray, &got));
        if (c.hit) {
            EXPECT_DOUBLE_EQ(c.t, got);
        } else {
            EXPECT_EQ(-7.0, got);  // left alone on a miss
        }
    }
}

// Collinear corners give a zero cross product, and scaling it to unit length yields NaN.
// Comparisons with NaN are false, so the hit test must treat a false comparison as a miss.
TEST_F(IntersectTriangleTest, NeverHitsATriangleOfZeroArea) {
    const RayObject* t = AddTriangleAt({{0, 0, 0}}, {{1, 1, 0}}, {{2, 2, 0}});
    EXPECT_TRUE(std::isnan(t->normal[0]));
    // These rays go straight down onto the middle corner, a point between corners and the first
    // corner.
    const Point ORIGINS[] = {{{1, 1, 1}}, {{0.5, 0.5, 1}}, {{0, 0, 1}}};
    for (const Point& o : ORIGINS) {
        const Ray ray = MakeRay(o, {{0, 0, -1}});
        double got;
        EXPECT_EQ(0, IntersectTriangle(t, &ray, &got));
    }
}

using FreeRayObjectsTest = RayTracerTest;

TEST_F(FreeRayObjectsTest, ReleasesListAndTreeAndCanBeRepeated) {
    for (int i = 0; i < 9; ++i) AddTriangleAt(C0, C1, {{0, 1.0 + i, 0}});
    FreeRayObjects();  // a flat list
    EXPECT_EQ(nullptr, object_list);
    ResetRayTracer();
    for (int i = 0; i < 9; ++i) AddTriangleAt(C0, C1, {{0, 1.0 + i, 0}});
    BuildBsp();
    FreeRayObjects();  // a tree; the sanitizer build reports anything left behind
    EXPECT_EQ(nullptr, object_list);
    // The list is already null here, so a repeated call must not release a record twice.
    FreeRayObjects();
}
