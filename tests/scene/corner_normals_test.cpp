/*
 * Compares CalculateCornerNormals with lib3ds_mesh_calculate_normals, asking for identical bits on
 * random, slightly bent and cone meshes. A 300-sided cone, on which lib3ds aborts, is held to its
 * known answer instead. Each test builds a TestMesh, whose constructor fills in the points, faces,
 * smoothing masks and face normals, and the comparison goes through ExpectSameAsLib3ds. Both
 * routines write three normals per face, in face order, into an array the caller has sized.
 */
#include <gtest/gtest.h>
#include <lib3ds/mesh.h>
#include <lib3ds/vector.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "corner_normals.h"

namespace {

// A lib3ds mesh built in memory, with face normals made the way lib3ds's reader makes them.
struct TestMesh {
    // Owned here and freed by the destructor. Pass a TestMesh by reference, since a copy would
    // hold the same pointer.
    Lib3dsMesh* mesh;
    explicit TestMesh(const std::vector<std::array<float, 3>>& points,
                      const std::vector<std::array<int, 3>>& faces,
                      const std::vector<Lib3dsDword>& smoothing) {
        // The list sizes are fixed before any element is written. smoothing must have an entry for
        // each face, and face indices must lie within points.
        mesh = lib3ds_mesh_new("test");
        lib3ds_mesh_new_point_list(mesh, static_cast<Lib3dsDword>(points.size()));
        lib3ds_mesh_new_face_list(mesh, static_cast<Lib3dsDword>(faces.size()));
        for (size_t i = 0; i < points.size(); ++i) {
            for (int k = 0; k < 3; ++k) mesh->pointL[i].pos[k] = points[i][k];
        }
        for (size_t f = 0; f < faces.size(); ++f) {
            Lib3dsFace* face = &mesh->faceL[f];
            for (int c = 0; c < 3; ++c) face->points[c] = static_cast<Lib3dsWord>(faces[f][c]);
            face->smoothing = smoothing[f];
            // Needs the points loop to have run already: the normal comes from the three stored
            // positions and its direction from their order.
            lib3ds_vector_normal(face->normal, mesh->pointL[face->points[0]].pos,
                                 mesh->pointL[face->points[1]].pos,
                                 mesh->pointL[face->points[2]].pos);
        }
    }
    ~TestMesh() { lib3ds_mesh_free(mesh); }
};

// Runs both routines and compares every corner's normal bit for bit.
void ExpectSameAsLib3ds(const TestMesh& m) {
    const size_t corners = 3 * m.mesh->faces;
    std::vector<Lib3dsVector> ours(corners), theirs(corners);
    // A failed ASSERT returns from this helper only, so the calling test carries on with its next
    // mesh.
    ASSERT_EQ(0, CalculateCornerNormals(m.mesh, ours.data()));
    lib3ds_mesh_calculate_normals(m.mesh, theirs.data());
    for (size_t k = 0; k < corners; ++k) {
        SCOPED_TRACE(k);
        // memcmp is stricter than ==: it tells 0.0 from -0.0, and it accepts a NaN when both sides
        // hold the same bits.
        EXPECT_EQ(0, memcmp(ours[k], theirs[k], sizeof(Lib3dsVector)))
            << ours[k][0] << " " << ours[k][1] << " " << ours[k][2] << " vs " << theirs[k][0] << " "
            << theirs[k][1] << " " << theirs[k][2];
    }
}

// A cone around +z: a ring of n points at z = 0 and the tip at index n, all in group 1.
TestMesh Cone(int n) {
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<int, 3>> faces;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        points.push_back({{static_cast<float>(cos(a)), static_cast<float>(sin(a)), 0.0f}});
        // The modulo closes the ring: for n = 4 the last face is (3, 0, 4). The tip is corner 2 of
        // each face, which the 300-face test relies on.
        faces.push_back({{i, (i + 1) % n, n}});
    }
    points.push_back({{0.0f, 0.0f, 1.0f}});
    return TestMesh(points, faces, std::vector<Lib3dsDword>(faces.size(), 1u));
}

}  // namespace

TEST(CalculateCornerNormalsTest, MatchesLib3dsOnRandomMeshes) {
    // The fixed seed lets a failing trial number be run again.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    // Masks that share no bit (1 and 2), overlap (3 with both), hold no bit, use the top bit alone
    // or hold all bits.
    const Lib3dsDword GROUPS[] = {0u, 1u, 2u, 3u, 4u, 6u, 0x80000000u, 0xffffffffu};
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const int point_count = 3 + static_cast<int>(rng() % 10);
        std::vector<std::array<float, 3>> points(point_count);
        for (auto& p : points) {
            p = {{coord(rng), coord(rng), coord(rng)}};
            // Flat patches give repeated normals, which lib3ds counts once.
            if (trial % 3 == 0) p[2] = 0.25f;
        }
        const int face_count = 1 + static_cast<int>(rng() % 60);
        std::vector<std::array<int, 3>> faces(face_count);
        std::vector<Lib3dsDword> smoothing(face_count);
        for (int f = 0; f < face_count; ++f) {
            // Independent draws can name a point twice in one face, so faces without area are
            // compared too.
            for (int c = 0; c < 3; ++c) faces[f][c] = static_cast<int>(rng() % point_count);
            // Some faces repeated back to front: normals that cancel.
            if (f > 0 && rng() % 8 == 0) faces[f] = {{faces[f - 1][0], faces[f - 1][2], faces[f - 1][1]}};
            smoothing[f] = GROUPS[rng() % (sizeof(GROUPS) / sizeof(GROUPS[0]))];
        }
        ExpectSameAsLib3ds(TestMesh(points, faces, smoothing));
    }
}

TEST(CalculateCornerNormalsTest, MatchesLib3dsOnNearlyEqualNormals) {
    // Faces round one vertex tilted by angles around the 1e-5 limit on the normals' dot product.
    const float TILTS[] = {0.0f, 1e-4f, 2e-3f, 4.4e-3f, 4.5e-3f, 5e-3f, 1e-2f};
    for (float tilt : TILTS) {
        SCOPED_TRACE(tilt);
        std::vector<std::array<float, 3>> points = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}},
                                                    {{-1, 0, tilt}}, {{0, -1, 2 * tilt}}};
        std::vector<std::array<int, 3>> faces = {{{0, 1, 2}}, {{0, 2, 3}}, {{0, 3, 4}}, {{0, 4, 1}}};
        // The third face is in both groups, so it links the first two faces to the fourth, which
        // shares no bit with them.
        ExpectSameAsLib3ds(TestMesh(points, faces, {1u, 1u, 3u, 2u}));
    }
}

TEST(CalculateCornerNormalsTest, MatchesLib3dsAtTheTipOf128Faces) {
    // Neighbouring side normals are about 0.035 radians apart, so their dot product is about 6e-4
    // below 1 and no two count as equal.
    ExpectSameAsLib3ds(Cone(128));
}

TEST(CalculateCornerNormalsTest, SmoothsTheTipOfAFinelyDividedCone) {
    // lib3ds itself aborts on this mesh.
    TestMesh cone = Cone(300);
    std::vector<Lib3dsVector> normals(3 * cone.mesh->faces);
    ASSERT_EQ(0, CalculateCornerNormals(cone.mesh, normals.data()));
    for (size_t f = 0; f < cone.mesh->faces; ++f) {
        const float* tip = normals[3 * f + 2];
        // By symmetry the sideways parts of the side normals cancel around the ring, leaving +z.
        EXPECT_NEAR(0.0, tip[0], 1e-5);
        EXPECT_NEAR(0.0, tip[1], 1e-5);
        EXPECT_NEAR(1.0, tip[2], 1e-5);
    }
}
