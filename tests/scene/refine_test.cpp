// The midpoint refinement: the cuts of one round, conformity across faces, meshes and seams,
// edge lengths, the new vertices' normals and the triangle count made in advance.
#include "scene/refine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "raytrace/raytrace.h"
#include "scene/flat_scene.h"

namespace {

// One mesh as literal lists. Faces index into points; normals, if given, needs an entry per point,
// and materials one per face, since the fixture reads both by the same index without checking
// their sizes.
struct MeshShape {
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<int, 3>> faces;
    std::vector<std::array<float, 3>> normals;  // empty: all (0, 0, 1)
    std::vector<int> materials;                 // empty: all -1
};

// A scene with its own ray tracer triangles, built as an imported file's.
class SceneFixture {
  public:
    // Copies the shapes into a FlatScene and builds the scene from that. The check is an EXPECT
    // because gtest's ASSERT macros return from the function and can't be used in a constructor,
    // so a test goes on after a failed build.
    explicit SceneFixture(const std::vector<MeshShape>& meshes) {
        FlatScene flat;
        // Two entries, so shapes may name material 0 or 1; -1 stands for a face without one.
        flat.materials.resize(2);
        for (const MeshShape& shape : meshes) {
            FlatMesh mesh;
            mesh.name = "m";
            for (size_t v = 0; v < shape.points.size(); ++v) {
                for (int k = 0; k < 3; ++k) {
                    mesh.points.push_back(shape.points[v][k]);
                    mesh.normals.push_back(shape.normals.empty() ? (k == 2 ? 1.0f : 0.0f)
                                                                : shape.normals[v][k]);
                }
            }
            for (size_t f = 0; f < shape.faces.size(); ++f) {
                for (int c = 0; c < 3; ++c) mesh.faces.push_back(shape.faces[f][c]);
                mesh.face_materials.push_back(shape.materials.empty() ? -1 : shape.materials[f]);
            }
            flat.meshes.push_back(mesh);
        }
        // The ray tracer's state is not held in the fixture, so it is reset before each build.
        // Keep one fixture alive at a time, as the loops below do by declaring it inside their
        // body.
        ResetRayTracer();
        EXPECT_EQ(1, BuildSceneFromFlat(flat, &scene, 4));
    }
    ~SceneFixture() {
        FreeScene(&scene);
        FreeRayObjects();
    }
    Scene scene{};
};

// A square of side 2 * half at z = 0, its two faces sharing the diagonal from (-half, -half) to
// (half, half). Both run counterclockwise seen from +z, in keeping with the default normal.
MeshShape Floor(float half) {
    return {{{{-half, -half, 0}}, {{half, -half, 0}}, {{half, half, 0}}, {{-half, half, 0}}},
            {{{0, 1, 2}}, {{0, 2, 3}}},
            {},
            {}};
}

// The bits of a corner's number choose its coordinates: bit 0 x, bit 1 y, bit 2 z, so corner 5 is
// (hi, lo, hi). The faces share these eight corners and are wound outwards, which makes the box
// closed. Its normals stay at the default (0, 0, 1), so it suits checks of geometry, not of
// shading.
MeshShape Box(float lo, float hi) {
    MeshShape box;
    for (int i = 0; i < 8; ++i)
        box.points.push_back({{i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo}});
    box.faces = {{{0, 2, 1}}, {{1, 2, 3}}, {{4, 5, 6}}, {{5, 7, 6}}, {{0, 1, 4}}, {{1, 5, 4}},
                 {{2, 6, 3}}, {{3, 6, 7}}, {{0, 4, 2}}, {{2, 4, 6}}, {{1, 3, 5}}, {{3, 7, 5}}};
    return box;
}

// Takes the shape by value, so the caller's shape keeps its height.
MeshShape Raised(MeshShape shape, float height) {
    for (auto& p : shape.points) p[2] += height;
    return shape;
}

// A closed sphere of rings x segments quads, one vertex per pole.
MeshShape Sphere(int rings, int segments) {
    MeshShape s;
    s.points.push_back({{0, 0, 1}});
    for (int r = 1; r < rings; ++r) {
        const double theta = M_PI * r / rings;
        for (int k = 0; k < segments; ++k) {
            const double phi = 2 * M_PI * k / segments;
            s.points.push_back(
                {{float(sin(theta) * cos(phi)), float(sin(theta) * sin(phi)), float(cos(theta))}});
        }
    }
    s.points.push_back({{0, 0, -1}});
    // The south pole is the last vertex, after the north pole at 0 and the rings - 1 circles
    // between them.
    const int south = static_cast<int>(s.points.size()) - 1;
    // Vertex k of circle r. The remainder wraps the last segment round to the first: with 7
    // segments at(1, 7) is at(1, 0), vertex 1. Without it the sphere would be open along one
    // meridian.
    auto at = [segments](int r, int k) { return 1 + (r - 1) * segments + (k % segments); };
    for (int k = 0; k < segments; ++k) {
        s.faces.push_back({{0, at(1, k), at(1, k + 1)}});
        // Quads between circles r and r + 1, two triangles each; the poles' fans close the ends.
        // Sphere(5, 7) has 30 vertices and 7 * (2 + 2 * 3) = 56 faces.
        for (int r = 1; r + 1 < rings; ++r) {
            s.faces.push_back({{at(r, k), at(r + 1, k), at(r + 1, k + 1)}});
            s.faces.push_back({{at(r, k), at(r + 1, k + 1), at(r, k + 1)}});
        }
        s.faces.push_back({{at(rings - 1, k), south, at(rings - 1, k + 1)}});
    }
    // On a unit sphere about the origin a point is its own normal.
    s.normals = s.points;
    return s;
}

// Two quads of one mesh in two materials whose shared edge has its own vertices on each side, as
// a material or normal seam has, plus a face of no area.
MeshShape Seam() {
    return {{{{0, 0, 0}},
             {{1, 0, 0}},
             {{1, 1, 0}},
             {{0, 1, 0}},
             {{1, 0, 0}},
             {{2, 0, 0}},
             {{2, 1, 0}},
             {{1, 1, 0}},
             {{3, 0, 0}},
             {{3, 0, 0}}},
            {{{0, 1, 2}}, {{0, 2, 3}}, {{4, 5, 6}}, {{4, 6, 7}}, {{5, 8, 9}}},
            {},
            {0, 0, 1, 1, 1}};
}

// An array for its operators: == compares coordinates exactly, and < orders by x, then y, then z,
// which lets pairs of points be keys of a map.
typedef std::array<double, 3> Point;
Point At(const SceneMesh& mesh, int v) {
    return {{mesh.points[v][0], mesh.points[v][1], mesh.points[v][2]}};
}

double Distance(const Point& a, const Point& b) {
    return sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                (a[2] - b[2]) * (a[2] - b[2]));
}

double Area(const Point& a, const Point& b, const Point& c) {
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    return 0.5 * sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
}

// Cutting faces at points on their edges must leave this sum as it was. Areas are unsigned, so it
// shows lost or overlapping pieces but not a reversed corner order.
double TotalArea(const Scene& scene) {
    double total = 0.0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const int* v = mesh.faces[f].vertices;
            total += Area(At(mesh, v[0]), At(mesh, v[1]), At(mesh, v[2]));
        }
    }
    return total;
}

// Whether p lies inside the segment from a to b, off its ends.
bool InsideSegment(const Point& p, const Point& a, const Point& b) {
    const double length = Distance(a, b);
    // The face of no area has such an edge; it has no inside, and the division below would be by
    // zero.
    if (length == 0.0) return false;
    // The triangle's area is half the length times p's distance from the line, so this rejects
    // points further off than 2e-9 of the length, whatever the scale.
    if (Area(a, b, p) > 1e-9 * length * length) return false;
    // Where p projects onto the segment, 0 at a and 1 at b. The margin at both ends keeps the
    // edge's own corners from counting as inside.
    const double t = ((p[0] - a[0]) * (b[0] - a[0]) + (p[1] - a[1]) * (b[1] - a[1]) +
                      (p[2] - a[2]) * (b[2] - a[2])) /
                     (length * length);
    return t > 1e-9 && t < 1 - 1e-9;
}

// No face edge of the scene has a used point inside it: every split is shared by all faces
// along the edge.
void ExpectNoTJunction(const Scene& scene) {
    // Corners from all meshes go into one list, so a split made in one mesh but not along the same
    // edge in another is found too. Each edge is tested against each corner, 9 * faces * faces
    // tests, so fixtures should stay small.
    std::vector<Point> used;
    for (int m = 0; m < scene.mesh_count; ++m)
        for (int f = 0; f < scene.meshes[m].face_count; ++f)
            for (int v : scene.meshes[m].faces[f].vertices) used.push_back(At(scene.meshes[m], v));
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            for (int k = 0; k < 3; ++k) {
                const Point a = At(mesh, mesh.faces[f].vertices[k]);
                const Point b = At(mesh, mesh.faces[f].vertices[(k + 1) % 3]);
                for (const Point& p : used) {
                    ASSERT_FALSE(InsideSegment(p, a, b)) << "mesh " << m << " face " << f;
                }
            }
        }
    }
}

std::vector<std::array<int, 3>> Faces(const SceneMesh& mesh) {
    std::vector<std::array<int, 3>> faces;
    for (int f = 0; f < mesh.face_count; ++f)
        faces.push_back(
            {{mesh.faces[f].vertices[0], mesh.faces[f].vertices[1], mesh.faces[f].vertices[2]}});
    return faces;
}

// The comparison is strict: an edge of exactly this length stays whole. The length is captured by
// value because the returned test outlives this call.
SplitTest Longer(double length) {
    return [length](const GeometricEdge& edge) { return edge.length > length; };
}

TEST(RefineSceneTest, CutsAFaceByHowManyOfItsEdgesSplit) {
    // The sides 4 and 1 meet at a right angle, so the third, from corner 1 to 2, is sqrt(17),
    // about 4.12. The limits 5, 4.05, 3.5 and 0.5 therefore split none, one, two and three edges.
    // New vertices are numbered from 3 in the order of the edges 0-1, 1-2, 2-0. In the last case
    // halves of length 2 remain above the limit: one round cuts an edge only once.
    const struct {
        const char* name;
        std::vector<std::array<float, 3>> points;
        double length;
        std::vector<std::array<int, 3>> faces;
    } cases[] = {
        {"none", {{{0, 0, 0}}, {{4, 0, 0}}, {{0, 1, 0}}}, 5.0, {{{0, 1, 2}}}},
        // The midpoint joined to the opposite corner.
        {"one", {{{0, 0, 0}}, {{4, 0, 0}}, {{0, 1, 0}}}, 4.05, {{{1, 3, 0}}, {{3, 2, 0}}}},
        // The corner triangle at corner 1, the rest cut from the longer edge's midpoint (4).
        {"two",
         {{{0, 0, 0}}, {{4, 0, 0}}, {{0, 1, 0}}},
         3.5,
         {{{3, 1, 4}}, {{2, 0, 4}}, {{0, 3, 4}}}},
        // Equal lengths: the edge whose first end comes first, (0, 0, 0) to (1, 3, 0).
        {"two alike",
         {{{0, 0, 0}}, {{2, 0, 0}}, {{1, 3, 0}}},
         2.5,
         {{{3, 2, 4}}, {{0, 1, 4}}, {{1, 3, 4}}}},
        {"three",
         {{{0, 0, 0}}, {{4, 0, 0}}, {{0, 1, 0}}},
         0.5,
         {{{0, 3, 5}}, {{3, 1, 4}}, {{5, 4, 2}}, {{3, 4, 5}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Material 1 rather than the default, so the check below shows that the pieces inherit it.
        SceneFixture fixture({{c.points, {{{0, 1, 2}}}, {}, {1}}});
        const double area = TotalArea(fixture.scene);
        RefineRound round;
        ASSERT_EQ(REFINE_DONE, RefineScene(&fixture.scene, 4, Longer(c.length), &round));
        const SceneMesh& mesh = fixture.scene.meshes[0];
        // Compared corner by corner, so a piece that starts at another corner fails as well, even
        // with the same winding.
        EXPECT_EQ(c.faces, Faces(mesh));
        EXPECT_EQ(static_cast<int>(c.faces.size()), fixture.scene.triangle_count);
        EXPECT_EQ(std::vector<int>(c.faces.size(), 0), round.parent_face[0]);
        EXPECT_NEAR(area, TotalArea(fixture.scene), 1e-12);
        for (int f = 0; f < mesh.face_count; ++f) EXPECT_EQ(1, mesh.faces[f].material);
        // Each new vertex is the midpoint of the original edge it splits.
        for (int v = 3; v < mesh.vertex_count; ++v) {
            bool on_edge = false;
            for (int k = 0; k < 3; ++k) {
                const Point a = At(mesh, k), b = At(mesh, (k + 1) % 3);
                // Exact equality holds here because these small coordinates halve without
                // rounding.
                on_edge |=
                    At(mesh, v) == Point{{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}};
            }
            EXPECT_TRUE(on_edge) << v;
            EXPECT_NE(nullptr, mesh.shadowed[v]);
        }
    }
}

TEST(SubdivideUniformTest, KeepsEveryFixtureConformingWithShortEdgesAndCountsItInAdvance) {
    const struct {
        const char* name;
        std::vector<MeshShape> meshes;
        bool closed;  // every geometric edge in exactly two faces
    } cases[] = {
        {"floor", {Floor(2)}, false},
        {"floor and box", {Floor(2), Box(-0.5f, 0.5f)}, false},
        {"box", {Box(-1, 1)}, true},
        {"sphere", {Sphere(5, 7)}, true},
        {"seam and a face of no area", {Seam()}, false},
    };
    for (const auto& c : cases) {
        for (double length : {0.9, 0.37}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
            SceneFixture fixture(c.meshes);
            Scene& scene = fixture.scene;
            const double area = TotalArea(scene);
            // Counted before the subdivision, while the scene is still coarse, and with a limit
            // these fixtures stay far below, so the number is the full count.
            const int64_t count = CountUniformTriangles(scene, length, INT32_MAX);
            ASSERT_EQ(REFINE_DONE, SubdivideUniform(&scene, 4, length));
            EXPECT_EQ(count, scene.triangle_count);
            EXPECT_NEAR(area, TotalArea(scene), 1e-9 * area);
            // Edges are keyed by the places of their ends, not by vertex numbers, so the copies of
            // a vertex on either side of a seam count as one.
            std::map<std::pair<Point, Point>, int> uses;
            for (int m = 0; m < scene.mesh_count; ++m) {
                const SceneMesh& mesh = scene.meshes[m];
                for (int f = 0; f < mesh.face_count; ++f) {
                    for (int k = 0; k < 3; ++k) {
                        Point a = At(mesh, mesh.faces[f].vertices[k]);
                        Point b = At(mesh, mesh.faces[f].vertices[(k + 1) % 3]);
                        EXPECT_LE(Distance(a, b), length);
                        // Neighbouring faces run along a shared edge in opposite directions;
                        // ordering the ends gives both the same key.
                        if (b < a) std::swap(a, b);
                        ++uses[{a, b}];
                    }
                    // The seam fixture's face of no area has no normal of its own, and scaling a
                    // zero vector to unit length would give NaN.
                    for (int i = 0; i < 3; ++i)
                        EXPECT_TRUE(std::isfinite(mesh.normals[mesh.faces[f].vertices[0]][i]));
                }
            }
            if (c.closed) {
                // A split made on one side only would leave the whole edge and its two halves with
                // one use each.
                for (const auto& edge : uses) EXPECT_EQ(2, edge.second);
            }
            ExpectNoTJunction(scene);
        }
    }
}

// The adaptive rounds split only some edges, so faces meet split and whole edges side by side:
// the meshes must stay joined and a closed one closed, round after round.
TEST(RefineSceneTest, StaysConformingWhenOnlySomeEdgesSplit) {
    // The box is raised to z 0.5 to 1.5, clear of the floor. Left in place, its upright edges
    // would cross z = 0 at (0.5, 0.5) and (-0.5, -0.5), on the floor's diagonal, and splitting
    // them could put a point inside an unsplit floor edge.
    const struct {
        const char* name;
        std::vector<MeshShape> meshes;
        bool closed;
    } cases[] = {
        {"sphere", {Sphere(6, 9)}, true},
        {"box", {Box(-1, 1)}, true},
        {"floor and a box above it", {Floor(2), Raised(Box(-0.5f, 0.5f), 1)}, false},
        {"seam", {Seam()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SceneFixture fixture(c.meshes);
        Scene& scene = fixture.scene;
        const double area = TotalArea(scene);
        int splits = 0;
        for (int round = 0; round < 4; ++round) {
            // Edges that start left of a plane that moves each round, and are long enough.
            const double plane = -0.4 + 0.3 * round;
            RefineRound r;
            ASSERT_EQ(REFINE_DONE, RefineScene(
                                       &scene, 4,
                                       [plane](const GeometricEdge& edge) {
                                           // The plane stands at x = -0.4, -0.1, 0.2 and 0.5 in
                                           // turn. The least length keeps the edges on the left
                                           // from being halved without end.
                                           return edge.a[0] < plane && edge.length > 0.2;
                                       },
                                       &r));
            splits += r.split_edges;
        }
        // Guards against an empty pass: with no edge split, the checks below would hold trivially.
        EXPECT_GT(splits, 0);
        EXPECT_NEAR(area, TotalArea(scene), 1e-9 * area);
        if (c.closed) {
            std::map<std::pair<Point, Point>, int> uses;
            for (int m = 0; m < scene.mesh_count; ++m) {
                const SceneMesh& mesh = scene.meshes[m];
                for (int f = 0; f < mesh.face_count; ++f) {
                    for (int k = 0; k < 3; ++k) {
                        Point a = At(mesh, mesh.faces[f].vertices[k]);
                        Point b = At(mesh, mesh.faces[f].vertices[(k + 1) % 3]);
                        if (b < a) std::swap(a, b);
                        ++uses[{a, b}];
                    }
                }
            }
            for (const auto& edge : uses) EXPECT_EQ(2, edge.second);
        }
        ExpectNoTJunction(scene);
    }
}

TEST(RefineSceneTest, GivesEachMeshAndEachSeamSideItsOwnSplitVertexAtTheSamePlace) {
    // The floor's edge from (-1, -1) to (1, 1) is also the edge of a second mesh, and the seam's
    // shared edge x = 1 has vertices of its own on each side.
    MeshShape other = {{{{-1, -1, 0}}, {{1, 1, 0}}, {{-1, 1, 1}}}, {{{0, 1, 2}}}, {}, {}};
    SceneFixture fixture({Floor(1), other, Seam()});
    Scene& scene = fixture.scene;
    RefineRound round;
    ASSERT_EQ(REFINE_DONE, RefineScene(
                               &scene, 4,
                               [](const GeometricEdge& edge) {
                                   // The floor's two faces run along this diagonal in opposite
                                   // directions, yet the test names one order of the ends. It
                                   // relies on a and b not depending on the face that is being
                                   // walked.
                                   return edge.a[0] == -1 && edge.a[1] == -1 && edge.b[0] == 1 &&
                                          edge.b[1] == 1;
                               },
                               &round));
    // Counts places, not uses: three faces in two meshes have this edge.
    EXPECT_EQ(1, round.split_edges);
    EXPECT_EQ(5, scene.meshes[0].vertex_count);  // both floor faces share one split vertex
    EXPECT_EQ(4, scene.meshes[0].face_count);
    EXPECT_EQ(4, scene.meshes[1].vertex_count);
    EXPECT_EQ((Point{{0, 0, 0}}), At(scene.meshes[0], 4));
    EXPECT_EQ((Point{{0, 0, 0}}), At(scene.meshes[1], 3));
    // The pieces of a face follow each other, in the order of the old faces.
    EXPECT_EQ((std::vector<int>{0, 0, 1, 1}), round.parent_face[0]);

    ASSERT_EQ(REFINE_DONE, RefineScene(
                               &scene, 4,
                               [](const GeometricEdge& edge) {
                                   return edge.a[0] == 1 && edge.b[0] == 1 && edge.a[1] == 0 &&
                                          edge.b[1] == 1;
                               },
                               &round));
    const SceneMesh& seam = scene.meshes[2];
    // Ten vertices plus one for each side of the seam, numbered 10 and 11. An ASSERT, since the
    // next lines read both.
    ASSERT_EQ(12, seam.vertex_count);
    EXPECT_EQ(At(seam, 10), At(seam, 11));
    EXPECT_EQ((Point{{1, 0.5, 0}}), At(seam, 10));
}

TEST(RefineSceneTest, GivesASplitVertexTheMeanOfItsEndsNormalsOrOfItsFaces) {
    // The first two cases are means brought to unit length: (0, 0.5, 0.5) becomes (0, 0.707,
    // 0.707), and two normals of length 2 still give one of length 1. In the third the sum is zero
    // and has no direction.
    const struct {
        std::array<float, 3> n0, n1;
        Point expected;
    } cases[] = {
        {{{0, 0, 1}}, {{0, 1, 0}}, {{0, 1 / sqrt(2.0), 1 / sqrt(2.0)}}},
        {{{0, 0, 2}}, {{0, 0, 2}}, {{0, 0, 1}}},
        // Opposite normals: the faces along the edge decide, both facing +z.
        {{{0, 0, 1}}, {{0, 0, -1}}, {{0, 0, 1}}},
    };
    for (const auto& c : cases) {
        MeshShape shape = {{{{0, 0, 0}}, {{4, 0, 0}}, {{2, 1, 0}}, {{2, -1, 0}}},
                         {{{0, 1, 2}}, {{1, 0, 3}}},
                         {c.n0, c.n1, {{0, 0, 1}}, {{0, 0, 1}}},
                         {}};
        SceneFixture fixture({shape});
        // Only the shared edge, of length 4, is above 3; the other four are sqrt(5), about 2.24.
        // The null shows that the round's record is optional.
        ASSERT_EQ(REFINE_DONE, RefineScene(&fixture.scene, 4, Longer(3), nullptr));
        const SceneMesh& mesh = fixture.scene.meshes[0];
        ASSERT_EQ(5, mesh.vertex_count);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(c.expected[i], mesh.normals[4][i], 1e-15);
    }
}

TEST(CountUniformTrianglesTest, StopsPastTheLimitWithoutBuildingAnything) {
    SceneFixture fixture({Floor(1000)});
    // Past the limit the answer is the limit plus one. The full count could not be given: halving
    // edges of 2000 down to 1e-6 takes 31 rounds, and 2 * 4^31 is 2^63, more than an int64_t
    // holds.
    EXPECT_EQ(int64_t(1001), CountUniformTriangles(fixture.scene, 1e-6, 1000));
    // No edge is longer than 1e6, the diagonal being about 2828, so the two faces are counted as
    // they are.
    EXPECT_EQ(2, CountUniformTriangles(fixture.scene, 1e6, 1000));
    EXPECT_EQ(4, fixture.scene.meshes[0].vertex_count);
}

}  // namespace
