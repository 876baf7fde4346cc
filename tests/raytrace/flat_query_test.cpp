// The query over the flattened tree against the full best-first search through the records.
#include "flat_query.h"
#include "query_tree.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "ray_tracer_fixture.h"
#include "raytrace/nearest_hit.h"

namespace {

const double FAR_LIMIT = 1e10;  // the limit the shadowed transfer uses

// The search as first written: every queued entry is examined until the queue is empty or the
// nearest remaining box starts beyond the nearest hit, and the answer is whether a hit was
// found. The flattened walk must give the same answer for every ray.
int BestFirstQuery(const Ray& ray, double limit) {
    RayObject* root = object_list;
    if (!root) return 0;
    if (root->kind != KIND_NODE) {
        double t;
        return root->intersect(root, &ray, &t);
    }
    PriorityQueue queue = {nullptr, 0, 0};
    double best = limit;
    const RayObject* hit = nullptr;
    ClipAndEnqueue(root, limit, ray.origin, ray.dir, &queue);
    while (queue.count != 0) {
        double key;
        RayObject* entry;
        PqRemoveMin(&queue, &key, &entry);
        if (key > best) break;
        if (entry->kind == KIND_NODE) {
            for (RayObject* child = entry->children->first; child; child = child->next) {
                ClipAndEnqueue(child, limit, ray.origin, ray.dir, &queue);
            }
        } else {
            double t;
            if (entry->intersect(entry, &ray, &t) && t < best) {
                best = t;
                hit = entry;
            }
        }
    }
    free(queue.slots);
    return hit ? 1 : 0;
}

// The walk for each instruction set it is built for that this processor has, the one QueryRay
// picks among them.
std::vector<int (*)(const Ray*, double)> Walks() {
    std::vector<int (*)(const Ray*, double)> walks = {QueryFlatBspBase};
#if defined(VELUCAST_AVX_WALK)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) walks.push_back(QueryFlatBspAvx);
#endif
    return walks;
}

// Every walk's answer, and QueryRay's, for the ray; each must be expected.
void ExpectAnswer(int expected, const Ray& ray, double limit) {
    ASSERT_EQ(expected, QueryRay(&ray, limit, nullptr))
        << "from " << ray.origin[0] << " " << ray.origin[1] << " " << ray.origin[2] << " along "
        << ray.dir[0] << " " << ray.dir[1] << " " << ray.dir[2] << " limit " << limit;
    for (auto walk : Walks()) ASSERT_EQ(expected, walk(&ray, limit));
}

// A floor of cells x cells quads with boxes and slanted triangles standing on it, as in a
// scene; returns the corners, which the shadow rays start from.
std::vector<Point> AddFloorWithObjects(int cells, std::mt19937* rng) {
    std::vector<Point> corners;
    const double size = 1.0;
    for (int j = 0; j < cells; ++j) {
        for (int i = 0; i < cells; ++i) {
            const Point a = {{i * size, j * size, 0}}, b = {{(i + 1) * size, j * size, 0}};
            const Point c = {{(i + 1) * size, (j + 1) * size, 0}}, d = {{i * size, (j + 1) * size, 0}};
            AddTriangleAt(a, b, c);
            AddTriangleAt(a, c, d);
            corners.push_back(a);
        }
    }
    std::uniform_real_distribution<double> where(0.0, cells * size), extent(0.2, 1.5);
    for (int k = 0; k < cells; ++k) {
        const double x = where(*rng), y = where(*rng), w = extent(*rng), h = 2 * extent(*rng);
        const Point p[8] = {{{x, y, 0}},     {{x + w, y, 0}},     {{x + w, y + w, 0}},     {{x, y + w, 0}},
                            {{x, y, h}},     {{x + w, y, h}},     {{x + w, y + w, h}},     {{x, y + w, h}}};
        const int quads[5][4] = {{4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
        for (const auto& q : quads) {
            AddTriangleAt(p[q[0]], p[q[1]], p[q[2]]);
            AddTriangleAt(p[q[0]], p[q[2]], p[q[3]]);
        }
        for (const Point& corner : p) corners.push_back(corner);
        const Point apex = {{x + w / 2, y + w / 2, h + extent(*rng)}};
        AddTriangleAt(p[4], p[6], apex);
        corners.push_back(apex);
    }
    return corners;
}

// Runs of rays from one corner (as the shadowed transfer casts them), with now and then a ray
// from elsewhere in between, rays along axes and coordinate planes, longer than unit
// directions, and limits that cut the rays short.
std::vector<Query> ShadowRays(const std::vector<Point>& corners, int runs, std::mt19937* rng) {
    std::vector<Query> queries;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double LIMITS[] = {FAR_LIMIT, 0.5, 2.0, 0.0015};
    for (int run = 0; run < runs; ++run) {
        const Point origin = corners[(*rng)() % corners.size()];
        const int length = 1 + static_cast<int>((*rng)() % 60);
        for (int k = 0; k < length; ++k) {
            Point dir = RandomUnit(rng);
            double limit = FAR_LIMIT;
            const int kind = static_cast<int>((*rng)() % 20);
            if (kind == 0) {
                dir = {{0, 0, 0}};
                dir[(*rng)() % 3] = (*rng)() % 2 ? 1.0 : -1.0;
            } else if (kind == 1) {
                dir[(*rng)() % 3] = 0.0;
            } else if (kind == 2) {
                for (double& x : dir) x *= 3.0;
            } else if (kind == 3) {
                limit = LIMITS[(*rng)() % 4];
            }
            Point from = origin;
            if (kind == 4) from = corners[(*rng)() % corners.size()];
            if (kind == 5) from = {{unit(*rng) * 20, unit(*rng) * 20, unit(*rng) * 3}};
            queries.push_back({MakeRay(from, dir), limit});
        }
    }
    return queries;
}

}  // namespace

using FlatQueryTest = RayTracerTest;

TEST_F(FlatQueryTest, AnswersAsTheFullBestFirstSearchDoesForShadowRaysFromCorners) {
    std::mt19937 rng(7);
    for (int scene = 0; scene < 4; ++scene) {
        SCOPED_TRACE(scene);
        FreeRayObjects();
        ResetRayTracer();
        const std::vector<Point> corners = AddFloorWithObjects(6 + 4 * scene, &rng);
        BuildBsp();
        ASSERT_TRUE(FlatBspAvailable());
        int hits = 0, misses = 0;
        for (const Query& q : ShadowRays(corners, 300, &rng)) {
            const int expected = BestFirstQuery(q.ray, q.limit);
            ExpectAnswer(expected, q.ray, q.limit);
            (expected ? hits : misses) += 1;
        }
        EXPECT_GT(hits, 1000);
        EXPECT_GT(misses, 1000);
    }
}

TEST_F(FlatQueryTest, GivesEachThreadTheSameAnswers) {
    std::mt19937 rng(8);
    const std::vector<Point> corners = AddFloorWithObjects(12, &rng);
    BuildBsp();
    const std::vector<Query> queries = ShadowRays(corners, 200, &rng);
    std::vector<int> expected;
    for (const Query& q : queries) expected.push_back(BestFirstQuery(q.ray, q.limit));

    const std::vector<std::vector<int>> answers = AnswersOnThreads(queries, 4);
    for (size_t t = 0; t < answers.size(); ++t) EXPECT_EQ(expected, answers[t]) << "thread " << t;
}

// Beside a query tree the arrays are made only when a ray that tree declines comes, by the
// thread that asks first, without changing the trees' generation; threads that meet such rays
// at once all get the full search's answers.
TEST_F(FlatQueryTest, MakesTheArraysOnlyForTheRaysTheQueryTreeDeclines) {
    std::mt19937 rng(11);
    const std::vector<Point> corners = AddFloorWithObjects(8, &rng);
    BuildBsp(4);
    ASSERT_NE(nullptr, query_tree);
    ASSERT_TRUE(FlatBspAvailable());
    const unsigned generation = flat_bsp.generation;
    const std::vector<Query> ordinary = ShadowRays(corners, 100, &rng);
    std::vector<Query> declined;
    for (const Query& q : ordinary) {
        ASSERT_EQ(BestFirstQuery(q.ray, q.limit), QueryRay(&q.ray, q.limit, nullptr));
        RayHit hit;
        QueryNearestHit(&q.ray, q.limit, &hit);
        Query odd = q;
        odd.ray.dir[0] = 1e-310;  // too small to invert
        declined.push_back(odd);
    }
    EXPECT_EQ(nullptr, flat_bsp.nodes);

    std::vector<int> expected;
    for (const Query& q : declined) expected.push_back(BestFirstQuery(q.ray, q.limit));
    const std::vector<std::vector<int>> answers = AnswersOnThreads(declined, 4);
    for (size_t t = 0; t < answers.size(); ++t) EXPECT_EQ(expected, answers[t]) << "thread " << t;
    EXPECT_NE(nullptr, flat_bsp.nodes);
    EXPECT_NE(nullptr, query_tree);
    EXPECT_EQ(generation, flat_bsp.generation);
}

TEST_F(FlatQueryTest, WalksATreeDeeperThanTheWalksOwnStack) {
    // A chain of 300 nodes, each holding a triangle and the next node, made by hand: the build
    // never makes one this deep for so few triangles. The triangles are stacked unit squares'
    // halves at z = 1, 2, ...
    const int DEPTH = 300;
    RayObject* next = nullptr;
    for (int level = DEPTH; level >= 1; --level) {
        const double z = level;
        RayObject* triangle = AddTriangleAt({{0, 0, z}}, {{1, 0, z}}, {{0, 1, z}});
        object_list = triangle->next;  // kept out of the object list: the chain owns it
        RayObject* node = static_cast<RayObject*>(calloc(1, sizeof(RayObject)));
        BspChildren* children = static_cast<BspChildren*>(calloc(1, sizeof(BspChildren)));
        node->kind = KIND_NODE;
        node->children = children;
        children->first = triangle;
        triangle->next = next;
        children->count = next ? 2 : 1;
        for (int k = 0; k < 3; ++k) {
            node->lo[k] = next ? std::min(triangle->lo[k], next->lo[k]) : triangle->lo[k];
            node->hi[k] = next ? std::max(triangle->hi[k], next->hi[k]) : triangle->hi[k];
        }
        next = node;
    }
    object_list = next;
    FlattenBsp();
    ASSERT_GT(flat_bsp.stack_slots, 256);
    // Only the deepest triangle lies above z = DEPTH - 0.5; rays from beside the stack miss.
    const Ray to_top = MakeRay({{0.25, 0.25, DEPTH - 0.5}}, {{0, 0.001, 1}});
    const Ray beside = MakeRay({{0.75, 0.75, 0.5}}, {{0, 0, 1}});
    for (int repeat = 0; repeat < 3; ++repeat) {
        EXPECT_EQ(1, QueryRay(&to_top, FAR_LIMIT, nullptr));
        EXPECT_EQ(BestFirstQuery(beside, FAR_LIMIT), QueryRay(&beside, FAR_LIMIT, nullptr));
        EXPECT_EQ(0, QueryRay(&beside, FAR_LIMIT, nullptr));
    }
}

TEST_F(FlatQueryTest, KeepsEveryBoxAndTriangleOfTheTreeAndFollowsItsShape) {
    std::mt19937 rng(9);
    AddFloorWithObjects(5, &rng);
    BuildBsp();
    EnsureFlatBsp();
    // Walk the records and the flat arrays side by side.
    struct Pending {
        const RayObject* node;
        int flat;
    };
    std::vector<Pending> pending = {{object_list, 0}};
    int nodes = 0, triangles = 0;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(object_list->lo[k], flat_bsp.root_lo[k]);
        EXPECT_EQ(object_list->hi[k], flat_bsp.root_hi[k]);
    }
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        ++nodes;
        const FlatNode& flat = flat_bsp.nodes[p.flat];
        const std::vector<RayObject*> children = ChildrenOf(p.node);
        ASSERT_EQ(static_cast<int>(children.size()), flat.count);
        for (int s = 0; s < flat.count; ++s) {
            const RayObject* child = children[s];
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(child->lo[k], flat.lo[k][s]);
                EXPECT_EQ(child->hi[k], flat.hi[k][s]);
            }
            const int ref = flat.child[s];
            if (child->kind == KIND_NODE) {
                ASSERT_GE(ref, 0);
                EXPECT_EQ(4 * p.flat + s, flat_bsp.nodes[ref].parent);
                pending.push_back({child, ref});
                continue;
            }
            ASSERT_LT(ref, 0);
            ++triangles;
            const FlatTriangle& t = flat_bsp.triangles[-1 - ref];
            EXPECT_EQ(4 * p.flat + s, t.parent);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(child->normal[k], t.normal[k]);
                EXPECT_EQ(child->corner0[k], t.corner0[k]);
                EXPECT_EQ(child->corner1[k], t.corner1[k]);
                EXPECT_EQ(child->corner2[k], t.corner2[k]);
            }
            EXPECT_EQ(child->plane_d, t.plane_d);
            EXPECT_EQ(child->u_axis, t.u_axis);
            EXPECT_EQ(child->v_axis, t.v_axis);
        }
    }
    EXPECT_EQ(nodes, flat_bsp.node_count);
    EXPECT_EQ(triangles, flat_bsp.triangle_count);
    EXPECT_EQ(object_count, nodes + triangles);
    FreeRayObjects();
    EXPECT_EQ(nullptr, flat_bsp.nodes);
    EXPECT_EQ(nullptr, flat_bsp.triangles);
}

TEST_F(FlatQueryTest, RaysFromOnePointSeeTheTrianglesNearItAsTheSearchDoes) {
    struct NearCase {
        const char* name;
        std::vector<std::array<Point, 3>> triangles;  // the last one is aimed at
        Point origin;
        int min_hits;
    };
    // Far-off triangles widen the root box around the origin, so that the walk's work for rays
    // from one point (the boxes every such ray passes) begins at the root.
    const std::array<Point, 3> far1 = {{{{-50, -50, -50}}, {{-49, -50, -50}}, {{-50, -49, -50}}}};
    const std::array<Point, 3> far2 = {{{{50, 50, 50}}, {{49, 50, 50}}, {{50, 49, 50}}}};
    const std::array<Point, 3> roof = {{{{-9, -9, 1}}, {{9, -9, 1}}, {{0, 9, 1}}}};
    const std::array<Point, 3> basement = {{{{-9, -9, -1}}, {{9, -9, -1}}, {{0, 9, -1}}}};
    const NearCase CASES[] = {
        // Hits from t = 0.5 to 2.5: the limits below cut through the triangle's box.
        {"slanted roof", {far1, far2, {{{{-1, -1, 1}}, {{1, -1, 3}}, {{0, 1, 2}}}}}, {{0, 0, 0}}, 100},
        // The origin lies 1e-4 below the floor's plane: grazing rays hit it a little way off.
        // Other rays hit a roof or a basement, so the triangle that stopped the last ray changes.
        {"floor just above", {far1, roof, {{{{-1, -1, 0}}, {{1, -1, 0}}, {{0, 1, 0}}}}}, {{0.2, 0.1, -1e-4}}, 200},
        // Barely more than the plane test's tolerance allows: hits at t just over 0.001.
        {"floor a hair above", {far1, roof, {{{{-1, -1, 0}}, {{1, -1, 0}}, {{0, 1, 0}}}}}, {{0.2, 0.1, -1.5e-6}}, 20},
        {"floor just below", {far2, basement, {{{{-1, -1, 0}}, {{1, -1, 0}}, {{0, 1, 0}}}}}, {{0.2, 0.1, 1e-4}}, 200},
        // The origin is a corner of the floor, and of a wall standing on it.
        {"own corner", {far1, far2, {{{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}}, {{{{0, 0, 0}}, {{0, 0, 1}}, {{1, 0, 1}}}}},
         {{0, 0, 0}}, 0},
    };
    const double LIMITS[] = {0.6, 1.2, 2.0, FAR_LIMIT, 0.05, 0.011};
    for (int extra = 0; extra <= 6; extra += 6) {
    for (const NearCase& c : CASES) {
        SCOPED_TRACE(c.name + std::string(extra ? " among more triangles" : ""));
        FreeRayObjects();
        ResetRayTracer();
        for (const auto& t : c.triangles) AddTriangleAt(t[0], t[1], t[2]);
        // Alone, the triangles are the root's children; with more, some lie deeper.
        for (int k = 0; k < extra; ++k) AddTriangleAt({{30.0 + k, 0, 0}}, {{31.0 + k, 0, 0}}, {{30.0 + k, 1, 0}});
        BuildBsp();
        int hits = 0;
        std::mt19937 rng(10);
        for (double limit : LIMITS) {
            for (int k = 0; k < 400; ++k) {
                Point dir = RandomUnit(&rng);
                if (k % 4 == 0) {
                    // At a point of the last triangle.
                    std::uniform_real_distribution<double> unit(0.0, 1.0);
                    double a = unit(rng), b = unit(rng);
                    if (a + b > 1) a = 1 - a, b = 1 - b;
                    const auto& t = c.triangles.back();
                    for (int i = 0; i < 3; ++i) {
                        dir[i] = t[0][i] + a * (t[1][i] - t[0][i]) + b * (t[2][i] - t[0][i]) - c.origin[i];
                    }
                    const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
                    for (double& x : dir) x /= length;
                } else if (k % 2) {
                    // Grazing the plane z = 0.
                    dir[2] = (k % 4 == 1 ? 1 : -1) * (0.001 + 0.02 * (k % 7));
                    const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
                    for (double& x : dir) x /= length;
                }
                const Ray ray = MakeRay(c.origin, dir);
                const int expected = BestFirstQuery(ray, limit);
                ExpectAnswer(expected, ray, limit);
                hits += expected;
            }
        }
        EXPECT_GE(hits, c.min_hits);
    }
    }
}
