/*
 * Drives ImportScene with 3DS files the tests write themselves and checks the resulting Scene, the
 * printed messages and the ray tracer's object list. Scenes are described as WriterScene records,
 * written to the temp directory and read back, and the outcome is compared either with what lib3ds
 * loads from the same file or with values worked out by hand. Imported ties one import to its
 * cleanup. The object list and its count are globals, so they are reset before such an import and
 * freed after it; tests that compare them rely on that order.
 */
#include <gtest/gtest.h>
#include <lib3ds/camera.h>
#include <lib3ds/file.h>
#include <lib3ds/light.h>
#include <lib3ds/material.h>
#include <lib3ds/mesh.h>

#include <cmath>
#include <string>
#include <vector>

#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "scene_writer.h"

namespace {

// Passed to ImportScene and used again as the loop bound over each vertex's unshadowed and
// shadowed entries, so both uses have to agree.
const int COEFFS = 9;

// Joins without a separator because gtest's TempDir() already ends in one. The same name gives the
// same path, which lets a test reopen the file that Imported wrote.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + name; }

// ImportScene refuses a file without a camera, so even the smallest scene that is meant to load
// needs this one.
WriterCamera DefaultCamera() {
    WriterCamera camera;
    camera.name = "cam";
    camera.position = {{0, -5, 2}};
    return camera;
}

// Writes the scene, imports it into a fresh Scene and ray tracer, and keeps what was printed.
struct Imported {
    // Value-initialised so that counts are zero and pointers null even if the import stops early;
    // the destructor hands the scene to FreeScene in either case.
    Scene scene{};
    int result = 0;
    std::string out;
    explicit Imported(const WriterScene& in, const std::string& name = "scene.3ds") {
        const std::string path = TempPath(name);
        // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a
        // constructor. If writing fails, the import still runs and the test reports both problems.
        EXPECT_TRUE(WriteScene3ds(path.c_str(), in));
        ResetRayTracer();
        ::testing::internal::CaptureStdout();
        // The capture encloses this call alone, so out holds exactly the import's own messages and
        // can be compared as a whole string.
        result = ImportScene(path.c_str(), &scene, COEFFS);
        out = ::testing::internal::GetCapturedStdout();
    }
    // Runs on an early return from a failed ASSERT as well, so objects of one test do not reach
    // the next.
    ~Imported() {
        FreeScene(&scene);
        FreeRayObjects();
    }
};

// Compares exactly, because every float has an exact double. The import may only widen: 0.1f must
// arrive as the double nearest to nothing but itself, about 0.100000001, and not as 0.1.
void ExpectWidened(const float* in, const double* out) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<double>(in[k]), out[k]) << "component " << k;
}

// A scene with something of every kind.
WriterScene RichScene() {
    WriterScene s;
    s.cameras.push_back(DefaultCamera());
    WriterCamera second = CameraAt("side", {{7.5f, 1.25f, -3}}, {{0.5f, 0.25f, 0.125f}});
    second.roll = 12.5f;
    second.fov = 30.0f;
    s.cameras.push_back(second);
    WriterLight lamp;
    lamp.name = "lamp";
    lamp.position = {{1, 2, 3}};
    lamp.color = {{0.5f, 0.25f, 1.0f}};
    s.lights.push_back(lamp);
    WriterLight spot;
    spot.name = "spot";
    spot.position = {{-4, 4, 9}};
    spot.spot = true;
    spot.spot_target = {{0.5f, -0.5f, 0}};
    spot.fall_off = 40.0f;
    s.lights.push_back(spot);
    s.materials.push_back({"stone", {{0.1f, 0.2f, 0.3f}}, {{0.4f, 0.5f, 0.6f}}, {{0.7f, 0.8f, 0.9f}}, 0.25f});
    s.materials.push_back({"gold", {{0.2f, 0.1f, 0.0f}}, {{0.9f, 0.7f, 0.1f}}, {{1, 1, 1}}, 0.7f});
    WriterMesh box;
    box.name = "box";
    AppendBox(&box, {{0, 0, 0}}, {{1, 2, 3}}, "gold");
    // Two faces share smoothing group 1 and the others have an empty mask, so the normals
    // comparison covers faces with and without a group.
    box.smoothing.assign(box.faces.size(), 0u);
    box.smoothing[0] = box.smoothing[1] = 1u;
    s.meshes.push_back(box);
    WriterMesh floor;
    floor.name = "floor";
    AppendGrid(&floor, -5, -5, 5, 5, -0.5f, 3, "stone");
    // Matches neither "stone" nor "gold", so this one face has to come out with material -1.
    floor.face_materials[4] = "no such material";
    s.meshes.push_back(floor);
    return s;
}

}  // namespace

TEST(ImportSceneTest, ConvertsEveryRecordAsLib3dsReadsIt) {
    Imported got(RichScene());
    ASSERT_EQ(1, got.result) << got.out;
    EXPECT_EQ("\n Loading 3DS file: " + TempPath("scene.3ds") + "\n 3DS file loaded successfully\n", got.out);

    // A second, independent load of the same file supplies the expected values, so the test
    // follows lib3ds's own rounding and list order instead of assuming them.
    Lib3dsFile* file = lib3ds_file_load(TempPath("scene.3ds").c_str());
    ASSERT_NE(nullptr, file);
    lib3ds_file_eval(file, 0.0f);
    const Scene& s = got.scene;

    ASSERT_EQ(2, s.camera_count);
    int i = 0;
    // Walks the linked list and the array in step, so the import must keep lib3ds's order. The
    // count is asserted first, which keeps i within the array.
    for (Lib3dsCamera* c = file->cameras; c; c = c->next, ++i) {
        SCOPED_TRACE(c->name);
        ExpectWidened(c->position, s.cameras[i].position);
        ExpectWidened(c->target, s.cameras[i].target);
        EXPECT_EQ(static_cast<double>(c->roll), s.cameras[i].roll);
        EXPECT_EQ(static_cast<double>(c->fov), s.cameras[i].fov);
    }

    ASSERT_EQ(2, s.light_count);
    i = 0;
    for (Lib3dsLight* l = file->lights; l; l = l->next, ++i) {
        SCOPED_TRACE(l->name);
        const SceneLight& out = s.lights[i];
        ExpectWidened(l->position, out.position);
        ExpectWidened(l->color, out.color);
        EXPECT_EQ(l->spot_light ? 1 : 0, out.spot);
        if (l->spot_light) {
            ExpectWidened(l->spot, out.spot_target);
            EXPECT_EQ(static_cast<double>(l->fall_off), out.fall_off);
            // RichScene set 40, so this literal shows that the value really came through the file;
            // agreement with lib3ds alone would also hold if both had a default.
            EXPECT_EQ(40.0, out.fall_off);
        } else {
            EXPECT_EQ(0.0, out.spot_target[0]);
            EXPECT_EQ(0.0, out.fall_off);
        }
    }

    ASSERT_EQ(2, s.material_count);
    i = 0;
    for (Lib3dsMaterial* m = file->materials; m; m = m->next, ++i) {
        SCOPED_TRACE(m->name);
        // A material's index is its own position, and the lookup entry at that position repeats
        // it, so an index found by name can be used directly on materials.
        EXPECT_EQ(i, s.materials[i].index);
        ExpectWidened(m->ambient, s.materials[i].ambient);
        ExpectWidened(m->diffuse, s.materials[i].diffuse);
        ExpectWidened(m->specular, s.materials[i].specular);
        EXPECT_EQ(std::string(m->name), s.material_lookup[i].name);
        EXPECT_EQ(i, s.material_lookup[i].index);
    }

    ASSERT_EQ(2, s.mesh_count);
    int face_total = 0;
    i = 0;
    for (Lib3dsMesh* m = file->meshes; m; m = m->next, ++i) {
        SCOPED_TRACE(m->name);
        const SceneMesh& mesh = s.meshes[i];
        // The import's own file is gone by now: the name must be the mesh's own copy.
        ASSERT_NE(nullptr, mesh.name);
        EXPECT_STREQ(m->name, mesh.name);
        ASSERT_EQ(static_cast<int>(m->points), mesh.vertex_count);
        ASSERT_EQ(static_cast<int>(m->faces), mesh.face_count);
        // Only a run with the interreflected pass gives the vertices those vectors.
        EXPECT_EQ(nullptr, mesh.interreflected);
        face_total += mesh.face_count;
        std::vector<Lib3dsVector> corner_normals(3 * m->faces);
        lib3ds_mesh_calculate_normals(m, corner_normals.data());
        // lib3ds computes a normal for each face corner, while a SceneMesh keeps one for each
        // vertex. The expected one is that of the last corner to use the vertex: corner 1 of face
        // 2 is stored as 3 * 2 + 1 = 7. Every vertex must belong to some face, or -1 would be used
        // as an index below.
        std::vector<int> last_corner(m->points, -1);
        for (int f = 0; f < mesh.face_count; ++f) {
            const Lib3dsFace& face = m->faceL[f];
            ExpectWidened(face.normal, mesh.faces[f].normal);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(face.points[c], mesh.faces[f].vertices[c]);
                last_corner[face.points[c]] = 3 * f + c;
            }
            int expected_material = -1;
            // Keeps the last match, which agrees with the import's first-match rule only because
            // the material names in RichScene differ.
            for (int k = 0; k < s.material_count; ++k) {
                if (std::string(face.material) == s.material_lookup[k].name) expected_material = k;
            }
            EXPECT_EQ(expected_material, mesh.faces[f].material);
        }
        for (int v = 0; v < mesh.vertex_count; ++v) {
            ExpectWidened(m->pointL[v].pos, mesh.points[v]);
            ExpectWidened(corner_normals[last_corner[v]], mesh.normals[v]);
            for (int k = 0; k < COEFFS; ++k) {
                EXPECT_EQ(0.0, mesh.unshadowed[v][k].r);
                EXPECT_EQ(0.0, mesh.shadowed[v][k].g);
            }
        }
    }
    EXPECT_EQ(face_total, s.triangle_count);
    // The box has 6 sides of 2 triangles, and the grid has 3 x 3 cells of 2 triangles.
    EXPECT_EQ(12 + 18, s.triangle_count);
    lib3ds_file_free(file);
}

TEST(ImportSceneTest, HandsEveryFaceToTheRayTracerWithItsCornersInOrder) {
    Imported got(RichScene());
    ASSERT_EQ(1, got.result);
    EXPECT_EQ(got.scene.triangle_count, object_count);
    // The object list is in reverse order of the faces.
    const RayObject* object = object_list;
    // Starts from the last face of the last mesh, the floor's face 17, which is the head of the
    // list, and ends at the box's face 0.
    for (int m = got.scene.mesh_count - 1; m >= 0; --m) {
        const SceneMesh& mesh = got.scene.meshes[m];
        for (int f = mesh.face_count - 1; f >= 0; --f, object = object->next) {
            ASSERT_NE(nullptr, object);
            const double* corners[3] = {object->corner0, object->corner1, object->corner2};
            for (int c = 0; c < 3; ++c) {
                for (int k = 0; k < 3; ++k) EXPECT_EQ(mesh.points[mesh.faces[f].vertices[c]][k], corners[c][k]);
            }
        }
    }
    // Reaching the end exactly here shows that the list holds no object beyond the scene's faces.
    EXPECT_EQ(nullptr, object);
}

TEST(ImportSceneTest, RefusesAFileWithoutCamera) {
    WriterScene s = RichScene();
    s.cameras.clear();
    Imported got(s, "no_camera.3ds");
    EXPECT_EQ(-1, got.result);
    EXPECT_EQ("\n Loading 3DS file: " + TempPath("no_camera.3ds") + "\n\n No Camera found in 3ds file.\n\n", got.out);
    // The file does contain two meshes, so the zeros show that a refused import leaves neither
    // objects nor meshes behind.
    EXPECT_EQ(0, object_count);
    EXPECT_EQ(0, got.scene.mesh_count);
}

TEST(ImportSceneTest, RefusesAFileLib3dsCannotLoad) {
    // Uses a bare Scene because Imported would write the file first, and this path must not exist.
    Scene scene{};
    const std::string path = TempPath("does_not_exist.3ds");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, ImportScene(path.c_str(), &scene, COEFFS));
    EXPECT_EQ("\n Loading 3DS file: " + path + "\n\n Loading 3ds file failed\n\n",
              ::testing::internal::GetCapturedStdout());
}

TEST(ImportSceneTest, ImportsACameraWithoutMeshes) {
    WriterScene s;
    s.cameras.push_back(DefaultCamera());
    Imported got(s, "camera_only.3ds");
    ASSERT_EQ(1, got.result);
    EXPECT_EQ(1, got.scene.camera_count);
    EXPECT_EQ(0, got.scene.light_count);
    EXPECT_EQ(0, got.scene.material_count);
    EXPECT_EQ(0, got.scene.mesh_count);
    EXPECT_EQ(0, got.scene.triangle_count);
    EXPECT_EQ(0, object_count);
    EXPECT_EQ(nullptr, object_list);
}

TEST(ImportSceneTest, GivesFacesTheFirstMaterialOfTheirNameOrTheDefault) {
    WriterScene s;
    s.cameras.push_back(DefaultCamera());
    // The three materials differ in diffuse colour (red, green, blue), so the checks can tell
    // which one a face got without relying on its index.
    s.materials.push_back({"twin", {{0, 0, 0}}, {{1, 0, 0}}, {{0, 0, 0}}, 0.0f});
    s.materials.push_back({"twin", {{0, 0, 0}}, {{0, 1, 0}}, {{0, 0, 0}}, 0.0f});
    s.materials.push_back({"Twin", {{0, 0, 0}}, {{0, 0, 1}}, {{0, 0, 0}}, 0.0f});
    WriterMesh mesh;
    mesh.name = "quad";
    // Makes 2 x 2 cells, so 8 faces, all named "twin" at first; faces 1 to 3 are then renamed and
    // face 4 stays as a control.
    AppendGrid(&mesh, 0, 0, 1, 1, 0, 2, "twin");
    mesh.face_materials[1] = "Twin";
    mesh.face_materials[2] = "stranger";
    mesh.face_materials[3] = "";
    s.meshes.push_back(mesh);
    Imported got(s, "materials.3ds");
    ASSERT_EQ(1, got.result);
    ASSERT_EQ(3, got.scene.material_count);
    const SceneFace* faces = got.scene.meshes[0].faces;
    ASSERT_EQ(1.0, got.scene.materials[faces[0].material].diffuse[0]);  // the first "twin"
    EXPECT_EQ(faces[0].material, faces[4].material);
    EXPECT_EQ(1.0, got.scene.materials[faces[1].material].diffuse[2]);  // names are case-sensitive
    EXPECT_EQ(-1, faces[2].material);
    EXPECT_EQ(-1, faces[3].material);

    const SceneMaterial& d = got.scene.default_material;
    // The same -1 that faces without a matching material carry.
    EXPECT_EQ(-1, d.index);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(0.2, d.ambient[k]);
        EXPECT_EQ(0.8, d.diffuse[k]);
        EXPECT_EQ(0.0, d.specular[k]);
    }
    EXPECT_EQ(0.0, d.shininess);
}

TEST(ImportSceneTest, MapsShininessToAnExponentCappedAt128) {
    struct ShininessCase {
        float fraction;
        double exponent;
    };
    // The exponents follow 2^(10 * fraction) up to the cap: 0.25 gives 2^2.5, about 5.66, and 0.5
    // gives 2^5 = 32, while 0.8 would give 256 and is held at 128.
    const ShininessCase CASES[] = {{0.0f, 1.0}, {0.25f, std::pow(2.0, 2.5)}, {0.5f, 32.0},
                                   {0.7f, 128.0}, {0.8f, 128.0}, {1.0f, 128.0}};
    WriterScene s;
    s.cameras.push_back(DefaultCamera());
    for (const ShininessCase& c : CASES) {
        // Names in list order, whatever order lib3ds keeps them in.
        s.materials.push_back({"m" + std::to_string(static_cast<int>(c.fraction * 100) + 100),
                               {{0, 0, 0}}, {{1, 1, 1}}, {{0, 0, 0}}, c.fraction});
    }
    Imported got(s, "shininess.3ds");
    ASSERT_EQ(1, got.result);
    ASSERT_EQ(6, got.scene.material_count);
    for (const ShininessCase& c : CASES) {
        SCOPED_TRACE(c.fraction);
        // Must repeat the expression used when the material was added, so that both truncate
        // alike: 0.25 gives 25 and then "m125". Adding 100 keeps all names at three digits, so
        // their alphabetical order is also their list order.
        const std::string name = "m" + std::to_string(static_cast<int>(c.fraction * 100) + 100);
        const int index = FindMaterial(name.c_str(), got.scene.material_lookup, got.scene.material_count);
        ASSERT_NE(-1, index);
        EXPECT_DOUBLE_EQ(c.exponent, got.scene.materials[index].shininess);
    }
}

TEST(ImportSceneTest, KeepsTheNormalOfTheLastFaceAtASharedVertex) {
    WriterScene s;
    s.cameras.push_back(DefaultCamera());
    WriterMesh hinge;
    hinge.name = "hinge";
    // Two faces folded along the edge from point 0 to point 1, in different groups.
    hinge.points = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}};
    // Face 1 runs from (1,0,0) to (0,0,0) to (0,0,1); its edges (-1,0,0) and (-1,0,1) have the
    // cross product (0,1,0), hence +y.
    hinge.faces = {{{0, 1, 2}}, {{1, 0, 3}}};
    // The masks share no bit, so nothing is smoothed across the fold. Blending would give points 0
    // and 1 a normal near (0, 0.71, 0.71) instead of the exact values checked below.
    hinge.smoothing = {1u, 2u};
    s.meshes.push_back(hinge);
    Imported got(s, "hinge.3ds");
    ASSERT_EQ(1, got.result);
    const SceneMesh& m = got.scene.meshes[0];
    // Point 2 is used by face 0 only (facing +z), points 0 and 1 last by face 1, facing +y.
    EXPECT_EQ(1.0, m.normals[2][2]);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(0.0, m.normals[v][0]);
        EXPECT_EQ(1.0, m.normals[v][1]);
        EXPECT_EQ(0.0, m.normals[v][2]);
    }
}

TEST(ImportSceneTest, ImportsAConeWhoseTipJoinsMoreThan128Faces) {
    // lib3ds's own normal routine aborts the process on this mesh.
    WriterScene s;
    s.cameras.push_back(DefaultCamera());
    WriterMesh cone;
    cone.name = "cone";
    // Serves both as the number of faces and as the index of the tip, which is added after the n
    // rim points. The last face wraps round to (299, 0, 300).
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        cone.points.push_back({{static_cast<float>(cos(a)), static_cast<float>(sin(a)), 0.0f}});
        cone.faces.push_back({{i, (i + 1) % n, n}});
    }
    cone.points.push_back({{0, 0, 1}});
    s.meshes.push_back(cone);
    Imported got(s, "cone.3ds");
    ASSERT_EQ(1, got.result);
    // One side face slants, with a z part of about 0.71. Only the blend of all 300 gives z = 1, as
    // their sideways parts cancel out except for rounding.
    const double* tip = got.scene.meshes[0].normals[n];
    EXPECT_NEAR(0.0, tip[0], 1e-5);
    EXPECT_NEAR(0.0, tip[1], 1e-5);
    EXPECT_NEAR(1.0, tip[2], 1e-5);
}

TEST(ImportSceneTest, RefusesAFaceWithAVertexIndexBeyondItsMesh) {
    WriterScene s;
    s.cameras.push_back(DefaultCamera());
    WriterMesh good;
    good.name = "good";
    // A valid mesh comes first, so the refusal has to come from the second mesh and the message
    // has to name that one.
    AppendGrid(&good, 0, 0, 1, 1, 0, 1, "");
    s.meshes.push_back(good);
    WriterMesh bad;
    bad.name = "bad";
    bad.points = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{1, 1, 0}}};
    bad.faces = {{{0, 1, 2}}, {{1, 3, 2}}, {{2, 3, 4}}};
    s.meshes.push_back(bad);
    Imported got(s, "bad_index.3ds");
    EXPECT_EQ(-1, got.result);
    // The message counts faces from 1 but vertices from 0: the third face uses index 4, while four
    // vertices allow only 0 to 3.
    EXPECT_NE(std::string::npos,
              got.out.find("\n Face #3 of mesh \"bad\" uses vertex 4, but the mesh has 4 vertices.\n\n"))
        << got.out;
    EXPECT_EQ(std::string::npos, got.out.find("loaded successfully"));
}

TEST(FindMaterialTest, ReturnsTheIndexOfTheFirstEqualName) {
    const MaterialLookupEntry TABLE[] = {{0, "wood"}, {1, ""}, {2, "Wood"}, {3, "wood"}};
    EXPECT_EQ(0, FindMaterial("wood", TABLE, 4));
    EXPECT_EQ(2, FindMaterial("Wood", TABLE, 4));
    EXPECT_EQ(1, FindMaterial("", TABLE, 4));
    // The count bounds the search: with 1 entry the empty name at position 1 is out of reach.
    EXPECT_EQ(-1, FindMaterial("", TABLE, 1));
    EXPECT_EQ(-1, FindMaterial("woo", TABLE, 4));
    EXPECT_EQ(-1, FindMaterial("wood", TABLE, 0));
}

TEST(FreeSceneTest, LeavesTheSceneEmpty) {
    Imported got(RichScene(), "free.3ds");
    ASSERT_EQ(1, got.result);
    // The destructor of Imported calls FreeScene on this scene again, so the zeroed counts and
    // null pointers checked below are also what makes that second call harmless.
    FreeScene(&got.scene);
    EXPECT_EQ(0, got.scene.mesh_count);
    EXPECT_EQ(nullptr, got.scene.meshes);
    EXPECT_EQ(0, got.scene.camera_count);
    EXPECT_EQ(nullptr, got.scene.cameras);
    EXPECT_EQ(nullptr, got.scene.material_lookup);
}
