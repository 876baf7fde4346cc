// The query tree against the references: the occlusion answer of the flattened box tree's walk,
// and the nearest hit found by testing every triangle in turn.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "flat_query.h"
#include "query_tree.h"
#include "query_tree_data.h"
#include "ray_tracer_fixture.h"
#include "sample_scene.h"

namespace {

const double FAR_LIMIT = 1e10;  // the limit the shadowed transfer uses

// Whether the box tree's test passes the box, as ClipAndEnqueue decides it.
bool BoxPasses(RayObject* object, const Ray& ray, double limit) {
    PriorityQueue queue = {nullptr, 0, 0};
    ClipAndEnqueue(object, limit, ray.origin, ray.dir, &queue);
    const bool passed = queue.count == 1;
    free(queue.slots);
    return passed;
}

// Every triangle in the order it was added: the nearest one that the triangle test hits below
// the limit and whose own box passes; ties to the first added. Returns its index, or -1.
int NearestByEveryTriangle(const std::vector<RayObject*>& triangles, const Ray& ray, double limit,
                           double* best_t) {
    int best = -1;
    *best_t = limit;
    for (size_t i = 0; i < triangles.size(); ++i) {
        double t;
        if (IntersectTriangle(triangles[i], &ray, &t) && t < limit && t < *best_t &&
            BoxPasses(triangles[i], ray, limit)) {
            *best_t = t;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// The objects AddTriangles made, in the order they were added (the build rearranges the list).
std::vector<RayObject*> added_objects;

typedef int (*OccludedWalk)(const QueryTree*, const Ray*, double);
typedef int (*NearestWalk)(const QueryTree*, const Ray*, double, double*, int*);

// The walks for each instruction set this processor has.
std::vector<OccludedWalk> OccludedWalks() {
    std::vector<OccludedWalk> walks = {QueryTreeOccludedBase};
#if defined(VELUCAST_AVX_WALK)
    __builtin_cpu_init();
    if (QueryTreeHasAvxWalk()) walks.push_back(QueryTreeOccludedAvx);
#endif
    return walks;
}

std::vector<NearestWalk> NearestWalks() {
    std::vector<NearestWalk> walks = {QueryTreeNearestBase};
#if defined(VELUCAST_AVX_WALK)
    __builtin_cpu_init();
    if (QueryTreeHasAvxWalk()) walks.push_back(QueryTreeNearestAvx);
#endif
    return walks;
}

std::string Describe(const Query& q) {
    char text[256];
    snprintf(text, sizeof text, "from %.17g %.17g %.17g along %.17g %.17g %.17g limit %.17g", q.ray.origin[0],
             q.ray.origin[1], q.ray.origin[2], q.ray.dir[0], q.ray.dir[1], q.ray.dir[2], q.limit);
    return text;
}

typedef void (*OccludedFromWalk)(const QueryTree*, const double*, const double*, int, double,
                                 signed char*);

std::vector<OccludedFromWalk> OccludedFromWalks() {
    std::vector<OccludedFromWalk> walks = {QueryTreeOccludedFromBase};
#if defined(VELUCAST_AVX_WALK)
    if (QueryTreeHasAvxWalk()) walks.push_back(QueryTreeOccludedFromAvx);
#endif
    return walks;
}

typedef void (*OccludedAlongWalk)(const QueryTree*, const double*, const RayDirection*, const int*,
                                  int, double, signed char*);

std::vector<OccludedAlongWalk> OccludedAlongWalks() {
    std::vector<OccludedAlongWalk> walks = {QueryTreeOccludedAlongBase};
#if defined(VELUCAST_AVX_WALK)
    if (QueryTreeHasAvxWalk()) walks.push_back(QueryTreeOccludedAlongAvx);
#endif
    return walks;
}

bool SameStart(const Query& a, const Query& b) {
    for (int i = 0; i < 3; ++i) {
        if (!(a.ray.origin[i] == b.ray.origin[i])) return false;
    }
    return a.limit == b.limit;
}

// The runs of consecutive queries that share their origin and limit, each with its rays'
// directions side by side, as a vertex's rays are cast together.
struct QueryRun {
    size_t first;
    size_t end;
    std::vector<double> directions;
};

std::vector<QueryRun> RunsFromOneOrigin(const std::vector<Query>& queries) {
    std::vector<QueryRun> runs;
    for (size_t first = 0; first < queries.size();) {
        size_t end = first + 1;
        while (end < queries.size() && SameStart(queries[first], queries[end])) ++end;
        QueryRun run{first, end, {}};
        for (size_t k = first; k < end; ++k) {
            run.directions.insert(run.directions.end(), queries[k].ray.dir, queries[k].ray.dir + 3);
        }
        runs.push_back(std::move(run));
        first = end;
    }
    return runs;
}

// The answers for rays cast together from one origin, for each run of queries that share
// their origin and limit, against one by one (expected). Returns false at the first mismatch.
bool ExpectRunsAsOneByOne(const std::vector<Query>& queries, const std::vector<int>& expected) {
    for (const QueryRun& run : RunsFromOneOrigin(queries)) {
        const size_t first = run.first, end = run.end;
        const int count = static_cast<int>(end - first);
        const std::vector<double>& directions = run.directions;
        const Query& q = queries[first];
        std::vector<unsigned char> blocked(static_cast<size_t>(count), 9);
        QueryRaysFrom(q.ray.origin, directions.data(), count, q.limit, blocked.data());
        std::vector<signed char> answers(static_cast<size_t>(count));
        for (size_t k = first; k < end; ++k) {
            EXPECT_EQ(expected[k], blocked[k - first]) << Describe(queries[k]);
            if (expected[k] != blocked[k - first]) return false;
        }
        for (OccludedFromWalk walk : OccludedFromWalks()) {
            walk(query_tree, q.ray.origin, directions.data(), count, q.limit, answers.data());
            for (size_t k = first; k < end; ++k) {
                if (answers[k - first] == QUERY_TREE_DECLINED) continue;
                EXPECT_EQ(expected[k], answers[k - first]) << Describe(queries[k]);
                if (expected[k] != answers[k - first]) return false;
            }
        }
        // The same rays along prepared directions, laid out back to front, as a set of samples
        // is that the rays of each origin pick from.
        std::vector<RayDirection> prepared(static_cast<size_t>(count));
        std::vector<int> which(static_cast<size_t>(count));
        for (int k = 0; k < count; ++k) {
            which[k] = count - 1 - k;
            PrepareRayDirection(&directions[3 * static_cast<size_t>(k)], &prepared[which[k]]);
        }
        std::fill(blocked.begin(), blocked.end(), 9);
        QueryRaysAlong(q.ray.origin, prepared.data(), which.data(), count, q.limit, blocked.data());
        for (size_t k = first; k < end; ++k) {
            EXPECT_EQ(expected[k], blocked[k - first]) << Describe(queries[k]);
            if (expected[k] != blocked[k - first]) return false;
        }
        for (OccludedAlongWalk walk : OccludedAlongWalks()) {
            walk(query_tree, q.ray.origin, prepared.data(), which.data(), count, q.limit,
                 answers.data());
            for (size_t k = first; k < end; ++k) {
                if (answers[k - first] == QUERY_TREE_DECLINED) continue;
                EXPECT_EQ(expected[k], answers[k - first]) << Describe(queries[k]);
                if (expected[k] != answers[k - first]) return false;
            }
        }
    }
    return true;
}

// Every walk's occlusion answer and QueryRay's, one ray at a time and in runs from one origin,
// against the flattened tree's. Returns the number of rays that were blocked.
int ExpectOcclusionAsTheBoxTree(const std::vector<Query>& queries) {
    const std::vector<OccludedWalk> walks = OccludedWalks();
    int blocked = 0;
    std::vector<int> expected_answers;
    for (const Query& q : queries) {
        const int expected = QueryFlatBspBase(&q.ray, q.limit);
        expected_answers.push_back(expected);
        blocked += expected;
        EXPECT_EQ(expected, QueryRay(&q.ray, q.limit, nullptr)) << Describe(q);
        for (OccludedWalk walk : walks) {
            const int answer = walk(query_tree, &q.ray, q.limit);
            if (answer == QUERY_TREE_DECLINED) continue;
            EXPECT_EQ(expected, answer) << Describe(q);
            if (expected != answer) return blocked;
        }
    }
    ExpectRunsAsOneByOne(queries, expected_answers);
    return blocked;
}

typedef void (*NearestFromWalk)(const QueryTree*, const double*, const double*, int, double,
                                RayHit*, signed char*, double*);

std::vector<NearestFromWalk> NearestFromWalks() {
    std::vector<NearestFromWalk> walks = {QueryTreeNearestFromBase};
#if defined(VELUCAST_AVX_WALK)
    if (QueryTreeHasAvxWalk()) walks.push_back(QueryTreeNearestFromAvx);
#endif
    return walks;
}

// The nearest hits of rays cast together from one origin, for each run of queries that share
// their origin and limit, through every walk and QueryNearestHitsFrom, against the expected
// triangle (-1 for none) and distance of each, and HitWeights of the hits. Returns false at the
// first mismatch.
bool ExpectNearestRunsAsOneByOne(const std::vector<Query>& queries,
                                 const std::vector<int>& expected,
                                 const std::vector<double>& expected_t) {
    for (const QueryRun& run : RunsFromOneOrigin(queries)) {
        const size_t first = run.first, end = run.end;
        const int count = static_cast<int>(end - first);
        const std::vector<double>& directions = run.directions;
        const Query& q = queries[first];
        std::vector<RayHit> hits(static_cast<size_t>(count), RayHit{-1.0, -1});
        std::vector<unsigned char> found(static_cast<size_t>(count), 9);
        std::vector<double> weights(3 * static_cast<size_t>(count), -1.0);
        QueryNearestHitsFrom(q.ray.origin, directions.data(), count, q.limit, hits.data(),
                             found.data(), weights.data());
        std::vector<signed char> answers(static_cast<size_t>(count));
        // The weights of the hit of query k as HitWeights gives them, against those at w.
        auto expect_weights = [&](size_t k, const double* w) {
            double expected_w[3];
            HitWeights(&queries[k].ray, expected[k], expected_w);
            EXPECT_EQ(0, memcmp(expected_w, w, sizeof expected_w)) << Describe(queries[k]);
        };
        for (size_t k = first; k < end; ++k) {
            const RayHit& hit = hits[k - first];
            EXPECT_EQ(expected[k] >= 0 ? 1 : 0, found[k - first]) << Describe(queries[k]);
            if (expected[k] >= 0) {
                EXPECT_EQ(expected[k], hit.triangle) << Describe(queries[k]);
                EXPECT_EQ(expected_t[k], hit.t) << Describe(queries[k]);
                expect_weights(k, &weights[3 * (k - first)]);
            }
            if ((expected[k] >= 0) != (found[k - first] == 1) ||
                (expected[k] >= 0 && hit.triangle != expected[k]))
                return false;
        }
        for (NearestFromWalk walk : NearestFromWalks()) {
            walk(query_tree, q.ray.origin, directions.data(), count, q.limit, hits.data(),
                 answers.data(), weights.data());
            for (size_t k = first; k < end; ++k) {
                const signed char answer = answers[k - first];
                if (answer == QUERY_TREE_DECLINED) continue;
                EXPECT_EQ(expected[k] >= 0 ? 1 : 0, answer) << Describe(queries[k]);
                if (expected[k] >= 0 && answer == 1) {
                    EXPECT_EQ(expected[k], hits[k - first].triangle) << Describe(queries[k]);
                    EXPECT_EQ(expected_t[k], hits[k - first].t) << Describe(queries[k]);
                    expect_weights(k, &weights[3 * (k - first)]);
                }
                if ((expected[k] >= 0) != (answer == 1)) return false;
            }
        }
    }
    return true;
}

// Every walk's nearest hit, one ray at a time and in runs from one origin, against testing
// every triangle in turn. Returns the number of hits.
int ExpectNearestAsEveryTriangle(const std::vector<Query>& queries) {
    const std::vector<RayObject*>& triangles = added_objects;
    const std::vector<NearestWalk> walks = NearestWalks();
    int hits = 0;
    std::vector<int> expected_triangles;
    std::vector<double> expected_ts;
    for (const Query& q : queries) {
        double expected_t;
        const int expected = NearestByEveryTriangle(triangles, q.ray, q.limit, &expected_t);
        expected_triangles.push_back(expected);
        expected_ts.push_back(expected_t);
        hits += expected >= 0 ? 1 : 0;
        for (NearestWalk walk : walks) {
            double t = -1.0;
            int triangle = -1;
            const int answer = walk(query_tree, &q.ray, q.limit, &t, &triangle);
            if (answer == QUERY_TREE_DECLINED) continue;
            EXPECT_EQ(expected >= 0 ? 1 : 0, answer) << Describe(q);
            if (expected >= 0) {
                EXPECT_EQ(expected, triangle) << Describe(q);
                EXPECT_EQ(expected_t, t) << Describe(q);
            }
            if ((expected >= 0) != (answer == 1) || (expected >= 0 && expected != triangle)) return hits;
        }
    }
    ExpectNearestRunsAsOneByOne(queries, expected_triangles, expected_ts);
    return hits;
}

Point Towards(const Point& from, const Point& to) {
    Point d = {{to[0] - from[0], to[1] - from[1], to[2] - from[2]}};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (length > 0) {
        for (double& x : d) x /= length;
    }
    return d;
}

// Rays as the shadowed transfer casts them (runs of directions from one corner), and the rays
// that are hardest to answer: along the triangles' edges, from a corner through the other
// corners of its triangles and of neighbouring ones, along the axes and coordinate planes,
// longer than unit directions, from points off the surfaces, and with limits that cut them
// short.
std::vector<Query> MixedRays(const std::vector<std::array<Point, 3>>& triangles, size_t count,
                             std::mt19937* rng) {
    std::vector<Query> queries;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double LIMITS[] = {FAR_LIMIT, 0.5, 2.0, 0.0015, 0.001};
    while (queries.size() < count) {
        const std::array<Point, 3>& home = triangles[(*rng)() % triangles.size()];
        const Point origin = home[(*rng)() % 3];
        const int length = 1 + static_cast<int>((*rng)() % 80);
        for (int k = 0; k < length; ++k) {
            Point from = origin;
            Point dir = RandomUnit(rng);
            double limit = FAR_LIMIT;
            const std::array<Point, 3>& other = triangles[(*rng)() % triangles.size()];
            switch ((*rng)() % 24) {
                case 0: dir = Towards(origin, home[(*rng)() % 3]); break;   // along an edge
                case 1: dir = Towards(origin, other[(*rng)() % 3]); break;  // through a corner
                case 2:
                    dir = {{0, 0, 0}};
                    dir[(*rng)() % 3] = (*rng)() % 2 ? 1.0 : -1.0;
                    break;
                case 3: dir[(*rng)() % 3] = 0.0; break;
                case 4:
                    for (double& x : dir) x *= 3.0;
                    break;
                case 5: limit = LIMITS[(*rng)() % 5]; break;
                case 6: {
                    // From a point inside a triangle, on its surface.
                    const double a = (unit(*rng) + 1) / 2, b = (1 - a) * (unit(*rng) + 1) / 2;
                    for (int i = 0; i < 3; ++i) {
                        from[i] = home[0][i] + a * (home[1][i] - home[0][i]) + b * (home[2][i] - home[0][i]);
                    }
                    break;
                }
                case 7:
                    for (int i = 0; i < 3; ++i) from[i] = origin[i] + unit(*rng) * 5;
                    dir = Towards(from, other[(*rng)() % 3]);
                    break;
                default: break;
            }
            queries.push_back({MakeRay(from, dir), limit});
        }
    }
    return queries;
}

std::vector<std::array<Point, 3>> AddTriangles(const std::vector<std::array<Point, 3>>& triangles) {
    added_objects.clear();
    for (const auto& t : triangles) added_objects.push_back(AddTriangleAt(t[0], t[1], t[2]));
    return triangles;
}

// The sample scene's triangles, each point widened from its float as the import does.
std::vector<std::array<Point, 3>> SampleSceneTriangles() {
    std::vector<std::array<Point, 3>> triangles;
    const WriterScene scene = BuildSampleScene();
    for (const WriterMesh& mesh : scene.meshes) {
        for (const auto& face : mesh.faces) {
            std::array<Point, 3> t;
            for (int c = 0; c < 3; ++c) {
                for (int i = 0; i < 3; ++i) t[c][i] = mesh.points[static_cast<size_t>(face[c])][i];
            }
            triangles.push_back(t);
        }
    }
    return triangles;
}

// Scaled down where every access is checked, which is many times slower.
size_t Scaled(size_t count) { return SanitizerBuild() ? count / 20 : count; }

}  // namespace

using QueryTreeTest = RayTracerTest;

TEST_F(QueryTreeTest, AnswersAsTheBoxTreeOnMillionsOfRaysOverTheSampleScene) {
    const auto triangles = AddTriangles(SampleSceneTriangles());
    BuildBsp();
    ASSERT_NE(nullptr, query_tree);
    EXPECT_EQ(static_cast<int>(triangles.size()), QueryTreeTriangleCount(query_tree));
    std::mt19937 rng(17);
    const std::vector<Query> queries = MixedRays(triangles, Scaled(1000000), &rng);
    const int blocked = ExpectOcclusionAsTheBoxTree(queries);
    EXPECT_GT(blocked, static_cast<int>(queries.size() / 10));
    EXPECT_LT(blocked, static_cast<int>(queries.size() * 9 / 10));
}

TEST_F(QueryTreeTest, FindsTheNearestHitOfEveryTriangleOverTheSampleScene) {
    const auto triangles = AddTriangles(SampleSceneTriangles());
    BuildBsp();
    ASSERT_NE(nullptr, query_tree);
    std::mt19937 rng(18);
    const std::vector<Query> queries = MixedRays(triangles, Scaled(20000), &rng);
    const int hits = ExpectNearestAsEveryTriangle(queries);
    EXPECT_GT(hits, static_cast<int>(queries.size() / 10));
}

TEST_F(QueryTreeTest, AnswersAsTheReferencesOnDegenerateScenes) {
    struct Fixture {
        const char* name;
        std::vector<std::array<Point, 3>> triangles;
    };
    std::vector<Fixture> fixtures;
    {
        // A fan of eight triangles around one shared corner, and a second fan stacked above.
        Fixture fan{"fans around shared corners", {}};
        for (int level = 0; level < 2; ++level) {
            for (int k = 0; k < 8; ++k) {
                const double a = k * M_PI / 4, b = (k + 1) * M_PI / 4, z = level * 0.7;
                fan.triangles.push_back({{{{0, 0, z}}, {{cos(a), sin(a), z + 0.1 * k}}, {{cos(b), sin(b), z}}}});
            }
        }
        fixtures.push_back(fan);
    }
    {
        // Faces of zero area among ordinary ones: three collinear corners, three equal ones.
        Fixture flat{"zero-area faces", {}};
        for (int k = 0; k < 6; ++k) {
            const double x = k;
            flat.triangles.push_back({{{{x, 0, 0}}, {{x + 1, 0, 0}}, {{x, 1, 0}}}});
            flat.triangles.push_back({{{{x, 0, 1}}, {{x + 0.5, 0, 1}}, {{x + 1, 0, 1}}}});
            flat.triangles.push_back({{{{x, 2, 2}}, {{x, 2, 2}}, {{x, 2, 2}}}});
        }
        fixtures.push_back(flat);
    }
    {
        // Coplanar triangles overlapping in one square, so that hits tie, and a crossing sheet.
        Fixture ties{"overlapping coplanar triangles", {}};
        for (int k = 0; k < 5; ++k) {
            ties.triangles.push_back({{{{0, 0, 1}}, {{2, 0, 1}}, {{0, 2, 1}}}});
            ties.triangles.push_back({{{{2, 2, 1}}, {{0, 2, 1}}, {{2, 0, 1}}}});
        }
        ties.triangles.push_back({{{{1, -1, 0}}, {{1, 3, 0}}, {{1, 1, 3}}}});
        fixtures.push_back(ties);
    }
    {
        // Stacked sheets of a grid of squares, every sheet laid down three times over, copy by
        // copy: equal hits lie in different leaves, the first-added often in the one a ray
        // enters last, and a far sheet's plane is met before a near one's inside test.
        Fixture sheets{"stacked sheets in many leaves", {}};
        for (int copy = 0; copy < 3; ++copy) {
            for (int layer = 0; layer < 3; ++layer) {
                const double z = 0.5 * layer;
                for (int i = 0; i < 8; ++i) {
                    for (int j = 0; j < 8; ++j) {
                        const double x = i * 0.25, y = j * 0.25;
                        sheets.triangles.push_back({{{{x, y, z}}, {{x + 0.25, y, z}}, {{x + 0.25, y + 0.25, z}}}});
                        sheets.triangles.push_back({{{{x, y, z}}, {{x + 0.25, y + 0.25, z}}, {{x, y + 0.25, z}}}});
                    }
                }
            }
        }
        fixtures.push_back(sheets);
    }
    {
        // A closed box of many thin slivers, every ray from inside meets a wall.
        Fixture box{"slivers of a closed box", {}};
        const int strips = 12;
        for (int s = 0; s < strips; ++s) {
            const double a = static_cast<double>(s) / strips, b = static_cast<double>(s + 1) / strips;
            for (int face = 0; face < 6; ++face) {
                const int axis = face / 2;
                const double at = face % 2;
                auto P = [&](double u, double v) {
                    Point p;
                    p[axis] = at;
                    p[(axis + 1) % 3] = u;
                    p[(axis + 2) % 3] = v;
                    return p;
                };
                box.triangles.push_back({{P(a, 0), P(b, 0), P(b, 1)}});
                box.triangles.push_back({{P(a, 0), P(b, 1), P(a, 1)}});
            }
        }
        fixtures.push_back(box);
    }
    {
        // The fans again, far from the origin and at a millionth of the size: the nodes' boxes
        // are tested in single precision with room that grows with the coordinates.
        for (const double scale : {1.0, 1e-6}) {
            Fixture moved{scale == 1.0 ? "fans far from the origin" : "tiny fans", {}};
            for (const auto& t : fixtures[0].triangles) {
                std::array<Point, 3> m;
                for (int c = 0; c < 3; ++c) {
                    for (int i = 0; i < 3; ++i) m[c][i] = t[c][i] * scale + (scale == 1.0 ? 3e6 : 0.0);
                }
                moved.triangles.push_back(m);
            }
            fixtures.push_back(moved);
        }
    }
    std::mt19937 rng(19);
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        FreeRayObjects();
        ResetRayTracer();
        AddTriangles(fixture.triangles);
        BuildBsp();
        ASSERT_NE(nullptr, query_tree);
        const std::vector<Query> queries = MixedRays(fixture.triangles, Scaled(100000), &rng);
        ExpectOcclusionAsTheBoxTree(queries);
        ExpectNearestAsEveryTriangle(std::vector<Query>(queries.begin(), queries.begin() + Scaled(20000)));
    }
}

TEST_F(QueryTreeTest, LeavesOutZeroAreaFacesAndRefusesExtentsThatAreNotNumbers) {
    AddTriangleAt({{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}});
    AddTriangleAt({{0, 0, 1}}, {{1, 0, 1}}, {{2, 0, 1}});  // collinear
    AddTriangleAt({{0, 0, 2}}, {{1, 0, 2}}, {{0, 1, 2}});
    BuildBsp();
    ASSERT_NE(nullptr, query_tree);
    EXPECT_EQ(2, QueryTreeTriangleCount(query_tree));

    // A corner beyond the largest double: the extents are infinite, the queries keep to the
    // flattened tree, and QueryRay still answers.
    FreeRayObjects();
    ResetRayTracer();
    AddTriangleAt({{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}});
    AddTriangleAt({{0, 0, 1}}, {{1e308 * 10, 0, 1}}, {{0, 1, 1}});
    BuildBsp();
    EXPECT_EQ(nullptr, query_tree);
    const Ray up = MakeRay({{0.2, 0.2, -1}}, {{0, 0, 1}});
    EXPECT_EQ(QueryFlatBspBase(&up, FAR_LIMIT), QueryRay(&up, FAR_LIMIT, nullptr));
}

TEST_F(QueryTreeTest, DeclinesRaysThatAreNotOrdinaryAndQueryRayStillAnswersThem) {
    std::mt19937 rng(20);
    std::vector<std::array<Point, 3>> triangles;
    for (int k = 0; k < 40; ++k) {
        const Point c = {{static_cast<double>(k % 7), static_cast<double>(k / 7), 0.5 * (k % 3)}};
        triangles.push_back({{c, {{c[0] + 1, c[1], c[2]}}, {{c[0], c[1] + 1, c[2] + 0.3}}}});
    }
    AddTriangles(triangles);
    BuildBsp();
    ASSERT_NE(nullptr, query_tree);
    const double nan = std::nan("");
    const Query odd[] = {
        {MakeRay({{nan, 0.5, 0.5}}, {{0, 0, 1}}), FAR_LIMIT},
        {MakeRay({{0.5, 0.5, -1}}, {{1e-310, 0, 1}}), FAR_LIMIT},
        {MakeRay({{0.5, 0.5, -1}}, {{0, INFINITY, 1}}), FAR_LIMIT},
        {MakeRay({{0.5, 0.5, -1}}, {{0, 0, 1}}), nan},
    };
    for (const Query& q : odd) {
        for (OccludedWalk walk : OccludedWalks()) EXPECT_EQ(QUERY_TREE_DECLINED, walk(query_tree, &q.ray, q.limit));
        EXPECT_EQ(QueryFlatBspBase(&q.ray, q.limit), QueryRay(&q.ray, q.limit, nullptr)) << Describe(q);
    }
    // Among ordinary rays from one origin, cast together: the odd ones are still answered.
    std::vector<Query> run;
    const double directions[][3] = {{0, 0, 1}, {1e-310, 0, 1}, {0.3, 0.2, 1}, {0, INFINITY, 1},
                                    {0, 0, 0}, {-0.2, 1e-25, 0.9}, {0, 0, -1}};
    for (const auto& d : directions) run.push_back({MakeRay({{0.5, 0.5, -1}}, {{d[0], d[1], d[2]}}), FAR_LIMIT});
    std::vector<int> expected;
    for (const Query& q : run) expected.push_back(QueryFlatBspBase(&q.ray, q.limit));
    EXPECT_TRUE(ExpectRunsAsOneByOne(run, expected));
    // Far from the scene the nearest hit's rounding could outgrow the boxes' room for it.
    const Ray far_away = MakeRay({{2e9, 0.5, 0.5}}, {{-1, 0, 0}});
    double t;
    int triangle;
    EXPECT_EQ(QUERY_TREE_DECLINED, QueryTreeNearest(query_tree, &far_away, FAR_LIMIT, &t, &triangle));
    // Cast together, the odd rays and those from far away are answered by the box tree.
    std::vector<int> expected_triangles;
    std::vector<double> expected_ts;
    for (const Query& q : run) {
        RayHit hit{0.0, -1};
        expected_triangles.push_back(QueryNearestHit(&q.ray, q.limit, &hit) ? hit.triangle : -1);
        expected_ts.push_back(hit.t);
    }
    EXPECT_TRUE(ExpectNearestRunsAsOneByOne(run, expected_triangles, expected_ts));
    std::vector<Query> far_run;
    for (const auto& d : directions)
        far_run.push_back({MakeRay({{2e9, 0.5, 0.5}}, {{d[0] - 1, d[1], d[2]}}), FAR_LIMIT});
    expected_triangles.clear();
    expected_ts.clear();
    for (const Query& q : far_run) {
        RayHit hit{0.0, -1};
        expected_triangles.push_back(QueryNearestHit(&q.ray, q.limit, &hit) ? hit.triangle : -1);
        expected_ts.push_back(hit.t);
    }
    EXPECT_TRUE(ExpectNearestRunsAsOneByOne(far_run, expected_triangles, expected_ts));
}

TEST_F(QueryTreeTest, StaysShallowWhenEveryTriangleHasTheSameCentre) {
    // Surface-area splits cannot part triangles with one centre; the split by count bounds the
    // depth, and rays still get the box tree's answers.
    std::vector<std::array<Point, 3>> triangles;
    for (int k = 0; k < 3000; ++k) {
        const double s = 1.0 + k * 1e-3;
        triangles.push_back({{{{-s, -s, 0}}, {{s, -s, 0}}, {{0, s, 0}}}});
    }
    AddTriangles(triangles);
    BuildBsp();
    ASSERT_NE(nullptr, query_tree);
    EXPECT_LE(QueryTreeDepth(query_tree), TREE_MAX_DEPTH);
    std::mt19937 rng(21);
    ExpectOcclusionAsTheBoxTree(MixedRays(triangles, Scaled(20000), &rng));
}

TEST_F(QueryTreeTest, GivesEachThreadTheSameAnswers) {
    // Each thread keeps its own last hit and its own boxes around the last origin.
    const auto triangles = AddTriangles(SampleSceneTriangles());
    BuildBsp();
    std::mt19937 rng(22);
    const std::vector<Query> queries = MixedRays(triangles, Scaled(100000), &rng);
    std::vector<int> expected;
    for (const Query& q : queries) expected.push_back(QueryFlatBspBase(&q.ray, q.limit));
    const std::vector<std::vector<int>> answers = AnswersOnThreads(queries, 4);
    for (size_t t = 0; t < answers.size(); ++t) EXPECT_EQ(expected, answers[t]) << "thread " << t;
}

namespace {

template <typename T>
std::vector<T> Copied(const T* items, int count) {
    return items ? std::vector<T>(items, items + count) : std::vector<T>();
}

// Everything BuildBsp leaves for the queries, as bytes are compared.
struct BuiltTrees {
    std::vector<FlatNode> flat_nodes;
    std::vector<FlatTriangle> flat_triangles;
    bool has_query_tree = false;
    std::vector<TreeNode> nodes;
    std::vector<TreeTriangle> triangles;
    std::vector<TreeBox> boxes;
    int depth = 0;
    double margin = 0.0;
};

BuiltTrees BuildOnThreads(const std::vector<std::array<Point, 3>>& triangles, int threads) {
    FreeRayObjects();
    ResetRayTracer();
    AddTriangles(triangles);
    BuildBsp(threads);
    BuiltTrees built;
    EnsureFlatBsp();
    built.flat_nodes = Copied(flat_bsp.nodes, flat_bsp.node_count);
    built.flat_triangles = Copied(flat_bsp.triangles, flat_bsp.triangle_count);
    if (query_tree) {
        built.has_query_tree = true;
        built.nodes = query_tree->nodes;
        built.triangles = Copied(query_tree->triangles, query_tree->triangle_count);
        built.boxes = Copied(query_tree->boxes, query_tree->triangle_count);
        built.depth = query_tree->depth;
        built.margin = query_tree->margin;
    }
    return built;
}

// The first entry at which the arrays' bytes differ, -1 when they are the same (the builds
// clear every entry before they fill it, so padding compares too).
template <typename T>
long FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

}  // namespace

TEST_F(QueryTreeTest, BuildsTheSameTreesOnAnyNumberOfThreads) {
    struct Fixture {
        const char* name;
        std::vector<std::array<Point, 3>> triangles;
    };
    std::vector<Fixture> fixtures;
    fixtures.push_back({"one triangle", {{{{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}}}});
    fixtures.push_back({"the sample scene", SampleSceneTriangles()});
    {
        // Enough triangles for the build to go in many pieces, of every size and shape, with
        // faces of zero area among them so that the triangles that count lie apart in the list.
        Fixture soup{"a soup of triangles with zero-area faces", {}};
        std::mt19937 rng(23);
        std::uniform_real_distribution<double> place(-50.0, 50.0);
        std::exponential_distribution<double> size(1.0);
        for (int k = 0; k < 30000; ++k) {
            const Point c = {{place(rng), place(rng), 0.1 * place(rng)}};
            const double s = size(rng);
            std::array<Point, 3> t;
            for (Point& p : t) {
                const Point d = RandomUnit(&rng);
                for (int i = 0; i < 3; ++i) p[i] = c[i] + s * d[i];
            }
            if (k % 7 == 0) t[2] = t[1];
            soup.triangles.push_back(t);
        }
        fixtures.push_back(soup);
    }
    {
        // Splits by count from the root down, where the centres cannot be told apart.
        Fixture same{"triangles around one centre", {}};
        for (int k = 0; k < 6000; ++k) {
            const double s = 1.0 + k * 1e-3;
            same.triangles.push_back({{{{-s, -s, 0}}, {{s, -s, 0}}, {{0, s, 0}}}});
        }
        fixtures.push_back(same);
    }
    {
        // Gaps that grow along a line: each split cuts off only the far end, so the tree is
        // deep while its runs are still large, and goes on by count past the surface splits.
        Fixture chain{"a chain of growing gaps", {}};
        for (int k = 0; k < 800; ++k) {
            const double x = std::pow(1.5, k);
            for (double side = 1; side <= 6; ++side) {
                chain.triangles.push_back({{{{x, 0, 0}}, {{x, side, 0}}, {{x, 0, side}}}});
            }
        }
        fixtures.push_back(chain);
    }
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        const BuiltTrees one = BuildOnThreads(fixture.triangles, 1);
        EXPECT_EQ(fixture.triangles.size() > 1, one.has_query_tree);
        for (int threads : {2, 3, 8, 16}) {
            SCOPED_TRACE(threads);
            const BuiltTrees many = BuildOnThreads(fixture.triangles, threads);
            EXPECT_EQ(-1, FirstDifference(one.flat_nodes, many.flat_nodes));
            EXPECT_EQ(-1, FirstDifference(one.flat_triangles, many.flat_triangles));
            ASSERT_EQ(one.has_query_tree, many.has_query_tree);
            EXPECT_EQ(-1, FirstDifference(one.nodes, many.nodes));
            EXPECT_EQ(-1, FirstDifference(one.triangles, many.triangles));
            EXPECT_EQ(-1, FirstDifference(one.boxes, many.boxes));
            EXPECT_EQ(one.depth, many.depth);
            EXPECT_EQ(one.margin, many.margin);
        }
    }
}
