#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>

#include "ray_tracer_fixture.h"

namespace {

const double FAR_LIMIT = 1e10;  // the limit the shadowed transfer uses

// Two triangles in the planes z = 1 and z = 2, over the unit square's lower left half.
void AddTwoStackedTriangles() {
    AddTriangleAt({{0, 0, 1}}, {{1, 0, 1}}, {{0, 1, 1}});
    AddTriangleAt({{0, 0, 2}}, {{1, 0, 2}}, {{0, 1, 2}});
}

const Ray UP_THROUGH_BOTH = MakeRay({{0.25, 0.25, 0}}, {{0, 0, 1}});

// Every record of the tree below entry, entry included.
void CollectSubtree(RayObject* entry, std::set<const RayObject*>* out) {
    out->insert(entry);
    if (entry->kind == KIND_NODE) {
        for (RayObject* child : ChildrenOf(entry)) CollectSubtree(child, out);
    }
}

// The answer the tree must give: any triangle not excluded hit at 0.001 <= t < limit.
int BruteForce(const std::vector<RayObject*>& triangles, const Ray& ray, double limit,
               const std::set<const RayObject*>& excluded) {
    for (const RayObject* t : triangles) {
        double got;
        if (excluded.count(t)) continue;
        if (IntersectTriangle(t, &ray, &got) && got >= RAY_MIN_DISTANCE && got < limit) return 1;
    }
    return 0;
}

}  // namespace

using QueryRayTest = RayTracerTest;

TEST_F(QueryRayTest, FindsNothingInAnEmptyScene) {
    BuildBsp();
    EXPECT_EQ(0, QueryRay(&UP_THROUGH_BOTH, FAR_LIMIT, nullptr));
}

TEST_F(QueryRayTest, ALoneTriangleAnswersForItselfWhateverTheLimitAndExclusion) {
    RayObject* t = AddTriangleAt({{0, 0, 1}}, {{1, 0, 1}}, {{0, 1, 1}});
    BuildBsp();
    ASSERT_EQ(t, object_list);
    EXPECT_EQ(1, QueryRay(&UP_THROUGH_BOTH, 0.5, t));
    const Ray beside = MakeRay({{0.75, 0.75, 0}}, {{0, 0, 1}});
    EXPECT_EQ(0, QueryRay(&beside, FAR_LIMIT, nullptr));
}

TEST_F(QueryRayTest, CountsOnlyHitsStrictlyBelowTheLimit) {
    AddTwoStackedTriangles();
    BuildBsp();
    EXPECT_EQ(0, QueryRay(&UP_THROUGH_BOTH, 1.0, nullptr));
    EXPECT_EQ(1, QueryRay(&UP_THROUGH_BOTH, 1.0000001, nullptr));
    EXPECT_EQ(1, QueryRay(&UP_THROUGH_BOTH, FAR_LIMIT, nullptr));
    const Ray beside = MakeRay({{0.75, 0.75, 0}}, {{0, 0, 1}});
    EXPECT_EQ(0, QueryRay(&beside, FAR_LIMIT, nullptr));
}

TEST_F(QueryRayTest, IgnoresTheTriangleARayStartsOnButNotTheOthers) {
    AddTwoStackedTriangles();
    BuildBsp();
    const Ray from_lower_corner = MakeRay({{0, 0, 1}}, {{0.1, 0.1, 1}});
    EXPECT_EQ(1, QueryRay(&from_lower_corner, FAR_LIMIT, nullptr));
    const Ray from_upper_corner = MakeRay({{0, 0, 2}}, {{0.1, 0.1, 1}});
    EXPECT_EQ(0, QueryRay(&from_upper_corner, FAR_LIMIT, nullptr));
}

TEST_F(QueryRayTest, SkipsTheExcludedEntryAndEverythingBelowIt) {
    // Eight stacked triangles: the build groups them by height.
    std::vector<RayObject*> created;
    for (int i = 1; i <= 8; ++i) created.push_back(AddTriangleAt({{0, 0, 1.0 * i}}, {{1, 0, 1.0 * i}}, {{0, 1, 1.0 * i}}));
    BuildBsp();
    const std::vector<RayObject*> top = ChildrenOf(object_list);
    ASSERT_EQ(2u, top.size());
    // The lower group (z <= 4) is the root's second child.
    RayObject* lower = top[1];
    const Ray up_to_4 = MakeRay({{0.25, 0.25, 0}}, {{0, 0, 1}});
    EXPECT_EQ(1, QueryRay(&up_to_4, 4.5, nullptr));
    EXPECT_EQ(0, QueryRay(&up_to_4, 4.5, lower));
    EXPECT_EQ(1, QueryRay(&up_to_4, FAR_LIMIT, lower));
    // Excluding the lone triangle at z = 1 still leaves the one at z = 2.
    EXPECT_EQ(1, QueryRay(&up_to_4, 2.5, created[0]));
    EXPECT_EQ(0, QueryRay(&up_to_4, 1.5, created[0]));
}

// Boxes spread widely in y (so the tree groups them by y) but all ahead of a ray from the origin
// along x, which is all that an x-parallel ray tests: nearly every triangle is queued at once.
void AddSoupAheadAlongX() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> x(1.0, 2.0), y(5.0, 500.0);
    for (int i = 0; i < 3000; ++i) {
        const double x0 = x(rng), y0 = y(rng);
        AddTriangleAt({{x0, y0, 0}}, {{x0 + 0.01, y0, 0}}, {{x0, y0 + 0.01, 0.01}});
    }
}

TEST_F(QueryRayTest, CompletesARayThatCrossesFarMoreBoxesThanTheOldQueueHeld) {
    AddSoupAheadAlongX();
    BuildBsp();
    const Ray along_x = MakeRay({{0, 0, 0}}, {{1, 0, 0}});
    EXPECT_EQ(0, QueryRay(&along_x, FAR_LIMIT, nullptr));
    // With an excluded entry the query searches the records best-first, through the queue.
    const RayObject* far_away = AddTriangleAt({{0, 0, -9}}, {{1, 0, -9}}, {{0, 1, -9}});
    object_list = object_list->next;  // not part of the tree: excludes nothing in it
    EXPECT_EQ(0, QueryRay(&along_x, FAR_LIMIT, far_away));
    EXPECT_GT(query_queue.capacity, 128);  // the fixed queue would have ended the run
    free(const_cast<RayObject*>(far_away));
}

TEST_F(QueryRayTest, AgreesWithATestOfEveryTriangleOnRandomSoups) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double LIMITS[] = {FAR_LIMIT, 0.5, 1.0, 2.0};
    int hits = 0, misses = 0;
    for (int soup = 0; soup < 120; ++soup) {
        SCOPED_TRACE(soup);
        FreeRayObjects();
        ResetRayTracer();
        const int n = 2 + static_cast<int>(rng() % 200);
        const double size = (soup % 3 == 0) ? 1.0 : 0.3;
        std::vector<RayObject*> triangles;
        std::vector<Point> corners;
        for (int i = 0; i < n; ++i) {
            Point a = {{unit(rng), unit(rng), unit(rng)}};
            // Triangles sharing a corner, as in a mesh.
            if (!corners.empty() && rng() % 3 == 0) a = corners[rng() % corners.size()];
            Point b = {{a[0] + size * unit(rng), a[1] + size * unit(rng), a[2] + size * unit(rng)}};
            Point c = {{a[0] + size * unit(rng), a[1] + size * unit(rng), a[2] + size * unit(rng)}};
            // Some lie in a coordinate plane, edge-on to axis-parallel rays.
            if (rng() % 5 == 0) b[2] = c[2] = a[2];
            triangles.push_back(AddTriangleAt(a, b, c));
            corners.push_back(a);
            corners.push_back(b);
        }
        BuildBsp();
        std::vector<RayObject*> entries;
        {
            std::set<const RayObject*> all;
            CollectSubtree(object_list, &all);
            for (const RayObject* e : all) entries.push_back(const_cast<RayObject*>(e));
        }
        for (int r = 0; r < 300; ++r) {
            Point origin = {{1.5 * unit(rng), 1.5 * unit(rng), 1.5 * unit(rng)}};
            if (r % 3 == 0) origin = corners[rng() % corners.size()];
            Point dir = {{unit(rng), unit(rng), unit(rng)}};
            const int kind = static_cast<int>(rng() % 5);
            if (kind == 4) {
                // Aimed at a point within 0.0015 of an edge, where the inside test's
                // tolerance reaches up to the boxes' margins.
                const RayObject* t = triangles[rng() % triangles.size()];
                const double* ends[3] = {t->corner0, t->corner1, t->corner2};
                const int e = static_cast<int>(rng() % 3);
                const double s = 0.5 * (unit(rng) + 1.0);
                for (int i = 0; i < 3; ++i) {
                    const double on_edge = ends[e][i] + s * (ends[(e + 1) % 3][i] - ends[e][i]);
                    dir[i] = on_edge + 0.0015 * unit(rng) - origin[i];
                }
            } else if (kind == 0) {
                // Parallel to an axis.
                const int axis = static_cast<int>(rng() % 3);
                dir = {{0, 0, 0}};
                dir[axis] = (rng() % 2) ? 1.0 : -1.0;
            } else if (kind == 1) {
                dir[rng() % 3] = 0.0;  // in a coordinate plane
            }
            const double limit = LIMITS[rng() % 4];
            const Ray ray = MakeRay(origin, dir);

            const RayObject* excluded = nullptr;
            std::set<const RayObject*> skipped;
            if (r % 4 == 0) {
                excluded = entries[rng() % entries.size()];
                // The root is queued before any exclusion applies.
                if (excluded != object_list) CollectSubtree(const_cast<RayObject*>(excluded), &skipped);
            }
            const int expected = BruteForce(triangles, ray, limit, skipped);
            ASSERT_EQ(expected, QueryRay(&ray, limit, excluded))
                << "ray " << r << " from " << origin[0] << " " << origin[1] << " " << origin[2]
                << " along " << dir[0] << " " << dir[1] << " " << dir[2] << " limit " << limit;
            (expected ? hits : misses) += 1;
        }
    }
    // Both answers must have been tried often.
    EXPECT_GT(hits, 5000);
    EXPECT_GT(misses, 5000);
}

using ClipAndEnqueueTest = RayTracerTest;

TEST_F(ClipAndEnqueueTest, QueuesBoxesTheRayPassesThroughAtTheirEntryDistance) {
    struct ClipCase {
        const char* name;
        Point origin, dir;
        double limit;
        bool queued;
        double key;
    };
    // The unit box from (0, 0, 0) to (1, 1, 1).
    const ClipCase CASES[] = {
        {"straight through", {{-1, 0.5, 0.5}}, {{1, 0, 0}}, FAR_LIMIT, true, 1.0},
        {"backwards through", {{2, 0.5, 0.5}}, {{-2, 0, 0}}, FAR_LIMIT, true, 0.5},
        {"from inside", {{0.5, 0.5, 0.5}}, {{1, 0, 0}}, FAR_LIMIT, true, -0.5},
        {"beside, parallel to x", {{-1, 5, 5}}, {{1, 0, 0}}, FAR_LIMIT, true, 1.0},
        {"beside, slanted", {{-1, 5, 0.5}}, {{1, 0.01, 0}}, FAR_LIMIT, false, 0},
        {"touching one corner", {{-1, -1, 0.5}}, {{1, 1, 0}}, FAR_LIMIT, true, 1.0},
        {"behind", {{2, 0.5, 0.5}}, {{1, 0, 0}}, FAR_LIMIT, false, 0},
        {"ending 0.0005 ahead", {{0.9995, 0.5, 0.5}}, {{1, 0, 0}}, FAR_LIMIT, false, 0},
        {"ending 0.001 ahead", {{0.999, 0.5, 0.5}}, {{1, 0, 0}}, FAR_LIMIT, true, -0.999},
        {"starting beyond the limit", {{-1, 0.5, 0.5}}, {{1, 0, 0}}, 0.5, false, 0},
        {"starting at the limit", {{-1, 0.5, 0.5}}, {{1, 0, 0}}, 1.0, true, 1.0},
    };
    RayObject box = {};
    for (int k = 0; k < 3; ++k) box.hi[k] = 1.0;
    for (const ClipCase& c : CASES) {
        SCOPED_TRACE(c.name);
        PriorityQueue queue = {nullptr, 0, 0};
        ClipAndEnqueue(&box, c.limit, c.origin.data(), c.dir.data(), &queue);
        ASSERT_EQ(c.queued ? 1 : 0, queue.count);
        if (c.queued) {
            EXPECT_EQ(&box, queue.slots[1].entry);
            EXPECT_DOUBLE_EQ(c.key, queue.slots[1].key);
        }
        free(queue.slots);
    }
}

using PriorityQueueTest = RayTracerTest;

TEST_F(PriorityQueueTest, GivesEveryEntryBackInKeyOrderAndGrowsAsNeeded) {
    std::mt19937 rng(11);
    std::vector<RayObject> records(1000);
    PriorityQueue queue = {nullptr, 0, 0};
    for (int round = 0; round < 2; ++round) {  // the second round reuses the grown slots
        std::multiset<std::pair<double, RayObject*>> inserted;
        for (RayObject& r : records) {
            const double key = static_cast<double>(rng() % 50) - 10.0;  // many equal keys
            PqInsert(key, &r, &queue);
            inserted.insert({key, &r});
        }
        EXPECT_EQ(1000, queue.count);
        std::multiset<std::pair<double, RayObject*>> removed;
        double previous = -1e300;
        while (queue.count > 0) {
            double key;
            RayObject* entry;
            PqRemoveMin(&queue, &key, &entry);
            EXPECT_LE(previous, key);
            previous = key;
            removed.insert({key, entry});
        }
        EXPECT_EQ(inserted, removed);
    }
    free(queue.slots);
}

using PriorityQueueDeathTest = RayTracerTest;

TEST_F(PriorityQueueDeathTest, RemovingFromAnEmptyQueueEndsTheProcess) {
    PriorityQueue queue = {nullptr, 0, 0};
    double key;
    RayObject* entry;
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);  // EXPECT_EXIT reads standard error only
            PqRemoveMin(&queue, &key, &entry);
        },
        ::testing::ExitedWithCode(1), "^ Priority queue is empty, dying...\n\n$");
}

using QueryRayDeathTest = RayTracerTest;

TEST_F(QueryRayDeathTest, EndsWithAMessageWhenTheQueueCannotGrow) {
    if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer reserves the address space";
    AddSoupAheadAlongX();
    BuildBsp();
    const Ray along_x = MakeRay({{0, 0, 0}}, {{1, 0, 0}});
    const Ray away = MakeRay({{0, 0, 0}}, {{-1, 0, 0}});
    // An excluded entry sends the query through the queue; this one is in no part of the tree.
    RayObject outside = {};
    EXPECT_EXIT(
        {
            QueryRay(&away, FAR_LIMIT, &outside);  // the queue's first slots
            ExhaustHeap();
            QueryRay(&along_x, FAR_LIMIT, &outside);
        },
        ::testing::ExitedWithCode(1), "^\n\n NIMBEX is out of memory...\n$");
}
