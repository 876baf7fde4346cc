#include "scene/scene_file.h"

#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "assimp_import.h"
#include "format_fixtures.h"
#include "raytrace/raytrace.h"
#include "scene/child_process.h"
#include "scene/flat_scene.h"
#include "scene/scene_format.h"
#include "scene_convert.h"
#include "scene_writer.h"
#include "sh/projection.h"
#include "sh/samples.h"
#include "support/files.h"

namespace {

// Three bands of spherical harmonics have 3 * 3 coefficients, so this must agree with the band
// count given to GenerateSphericalSamples.
const int COEFFS = 9;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + name; }

// Returns the full path, because the expected messages repeat it. A second call with the same name
// replaces the file.
std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = TempPath(name);
    WriteFile(path, bytes);
    return path;
}

// Small limits keep a runaway import from slowing the suite.
SceneFileOptions TestOptions() {
    SceneFileOptions options;
    options.limits.timeout_seconds = 30;
    options.limits.memory_bytes = 1ull << 30;
    return options;
}

// Imports the file into a fresh Scene and ray tracer through the whole import, keeping what was
// printed.
struct Imported {
    // The braces start the plain members at zero, so the importer and the destructor do not meet
    // leftover values.
    Scene scene{};
    // 1 on success and -1 on failure, including a file that loads but leaves nothing to frame.
    int result = 0;
    std::string out;
    // Resetting first keeps objects of an earlier scene out of this one's shadows. The import runs
    // between the two capture calls, so out holds its text and no other test output.
    explicit Imported(const std::string& path, SceneFileOptions options = TestOptions()) {
        ResetRayTracer();
        ::testing::internal::CaptureStdout();
        result = ImportSceneFile(path.c_str(), &scene, COEFFS, options);
        out = ::testing::internal::GetCapturedStdout();
    }
    // The ray objects are global, so destroying one Imported also clears those of another still
    // alive. Tests that trace rays must keep a single Imported at a time; tests that only read the
    // Scene may keep several.
    ~Imported() {
        FreeScene(&scene);
        FreeRayObjects();
    }
};

// In-process import, for the structure of well-formed files.
FlatScene Flatten(const std::string& path, char up = 0) {
    const SceneFormat format = DetectSceneFormat(path.c_str());
    FlatScene flat;
    std::string reason;
    EXPECT_EQ(ImportWithAssimp(path.c_str(), format, up, &flat, &reason), 1) << reason;
    return flat;
}

TEST(SceneFormat, IsTakenFromTheContent) {
    // A binary STL has an 80-byte header, a 32-bit triangle count and 50 bytes per triangle.
    // Setting byte 80 to 1 declares one triangle, which matches the length of 134.
    std::string binary_stl(84 + 50, '\0');
    binary_stl[80] = 1;
    // Text STL files begin with "solid" too, so that word alone cannot decide. Here the length
    // still agrees with the count: 84 + 50 * 1.
    std::string solid_binary_stl = binary_stl;
    solid_binary_stl.replace(0, 5, "solid");
    // Contents with zero bytes are built with an explicit length, because a string made from a
    // plain literal would end at the first zero. The short and empty cases fix the fallback: too
    // little content to judge counts as 3DS.
    const struct {
        const char* what;
        std::string bytes;
        SceneFormat format;
    } cases[] = {
        {"3DS main chunk", std::string("\x4D\x4D\x10\0\0\0xxxx", 10), SCENE_FORMAT_3DS},
        {"3DS editor chunk", std::string("\x3D\x3D\x10\0\0\0xxxx", 10), SCENE_FORMAT_3DS},
        {"3DS project chunk", std::string("\x3D\xC2\x10\0\0\0xxxx", 10), SCENE_FORMAT_3DS},
        {"3DS mesh-data chunk", std::string("\xAA\x3D\x10\0\0\0xxxx", 10), SCENE_FORMAT_3DS},
        {"five bytes", "v 0 0", SCENE_FORMAT_3DS},
        {"empty", "", SCENE_FORMAT_3DS},
        {"glb", Glb("{}", ""), SCENE_FORMAT_GLB},
        {"glTF JSON after a byte-order mark", "\xEF\xBB\xBF  {\"asset\":{}}", SCENE_FORMAT_GLTF},
        {"OBJ after comments", "# exported\n\nmtllib a.mtl\nv 0 0 0\nv 1 0 0\n", SCENE_FORMAT_OBJ},
        {"PLY", "ply\nformat ascii 1.0\n", SCENE_FORMAT_PLY},
        {"ASCII STL", "solid x\n facet normal 0 0 1\n", SCENE_FORMAT_STL},
        {"binary STL", binary_stl, SCENE_FORMAT_STL},
        {"binary STL whose header says solid", solid_binary_stl, SCENE_FORMAT_STL},
        {"COLLADA", "<?xml version=\"1.0\"?>\n<COLLADA version=\"1.4.1\">", SCENE_FORMAT_COLLADA},
        {"binary FBX", std::string("Kaydara FBX Binary  \0\x1a\0", 23), SCENE_FORMAT_FBX},
        {"ASCII FBX", "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n", SCENE_FORMAT_FBX},
        {"other XML", "<?xml version=\"1.0\"?>\n<X3D>", SCENE_FORMAT_OTHER},
        {"prose", "hello there, this is no scene\n", SCENE_FORMAT_OTHER},
    };
    for (const auto& c : cases) {
        // The same neutral name is rewritten for each case, so the extension cannot give the
        // answer away.
        const std::string path = Write("detect.bin", c.bytes);
        EXPECT_EQ(DetectSceneFormat(path.c_str()), c.format) << c.what;
    }
    // A path that cannot be read as a file, missing or a directory, gives the same 3DS answer as
    // an empty file.
    EXPECT_EQ(DetectSceneFormat(TempPath("no such file").c_str()), SCENE_FORMAT_3DS);
    EXPECT_EQ(DetectSceneFormat(::testing::TempDir().c_str()), SCENE_FORMAT_3DS);
}

// A small scene in which objects shade each other: a floor and a box standing on it, in two
// colours that binary fractions hold exactly, with smoothing groups that give the box sharp
// edges and the floor one smooth surface.
WriterScene ShadedScene(bool with_camera) {
    WriterScene s;
    s.materials = {DiffuseMaterial("floor", {{0.75f, 0.5f, 0.25f}}),
                   DiffuseMaterial("box", {{0.25f, 0.5f, 1.0f}})};
    WriterMesh grid;
    grid.name = "Floor";
    AppendGrid(&grid, -2, -2, 2, 2, 0, 3, "floor");
    WriterMesh block;
    block.name = "Block";
    // The box rises from z = 0 to 1.5 in the middle of the floor, so shadowed transfer differs
    // from unshadowed transfer.
    AppendBox(&block, {{-0.5f, -0.5f, 0}}, {{0.5f, 0.5f, 1.5f}}, "box");
    // The top's faces keep the material of no file material: they take the default.
    block.face_materials[2] = "";
    block.face_materials[3] = "";
    // Each pair of triangles gets a bit of its own: faces 0 and 1 get 1, faces 2 and 3 get 2,
    // faces 4 and 5 get 4. Pairs share no bit, so normals are not smoothed from one to the next.
    for (size_t f = 0; f < block.faces.size(); ++f) block.smoothing.push_back(1u << (f / 2));
    s.meshes = {grid, block};
    if (with_camera) {
        WriterCamera camera = CameraAt("cam", {{3, -4, 2}}, {{0, 0, 0.5f}});
        s.cameras.push_back(camera);
    }
    return s;
}

// Every corner's transfer vectors in pass order, unshadowed then shadowed.
std::vector<double> CornerTransfers(const Scene& scene) {
    // Works on the global ray objects, so the Imported that loaded this scene must be the latest
    // one and still alive.
    BuildBsp();
    const int n = 8;
    std::vector<SphericalSample> samples(n * n);
    std::vector<double> values(n * n * COEFFS);
    // The samples do not own their coefficients: each points at its run of 9 in values, sample 1
    // starting at values[9]. values must outlive the samples and must not be resized after this.
    for (int i = 0; i < n * n; ++i) samples[i].sh_values = &values[i * COEFFS];
    // Restarting the generator gives each call the same 64 directions. Without it, two scenes
    // would differ by their samples as well as by their geometry.
    ResetRandom();
    GenerateSphericalSamples(samples.data(), n, 3);
    std::vector<double> out;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            // A negative index stands for the default material and must not reach the array.
            const SceneMaterial& material =
                face.material < 0 ? scene.default_material : scene.materials[face.material];
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                ShRgb t[COEFFS] = {};
                ShRgb s[COEFFS] = {};
                ProjectUnshadowedTransfer(mesh.points[v], mesh.normals[v], material.diffuse,
                                          samples.data(), t, n * n, COEFFS);
                ProjectShadowedTransfer(mesh.points[v], mesh.normals[v], material.diffuse,
                                        samples.data(), s, n * n, COEFFS);
                // Each corner adds 2 * 9 * 3 = 54 numbers, which turns the index in a failure
                // message back into a place. Value 100 is corner 1, remainder 46; past the 27
                // unshadowed numbers that leaves 19, which is coefficient 6, green.
                for (const ShRgb* vec : {t, s}) {
                    for (int i = 0; i < COEFFS; ++i) {
                        out.push_back(vec[i].r);
                        out.push_back(vec[i].g);
                        out.push_back(vec[i].b);
                    }
                }
            }
        }
    }
    return out;
}

TEST(SceneFile, SameSceneInEveryFormatGivesTheSameTransfer) {
    const std::string path_3ds = TempPath("shaded.3ds");
    ASSERT_TRUE(WriteScene3ds(path_3ds.c_str(), ShadedScene(true)));
    // The converted files lose the 3DS extension on purpose: the reader follows the content.
    const std::string path_gltf = TempPath("shaded-gltf.model");
    const std::string path_glb = TempPath("shaded.glb");
    const std::string path_obj = TempPath("shaded.obj");
    ASSERT_TRUE(Convert3dsToGltf(path_3ds.c_str(), path_gltf.c_str()));
    ASSERT_TRUE(Convert3dsToGltf(path_3ds.c_str(), path_glb.c_str()));
    ASSERT_TRUE(Convert3dsToObj(path_3ds.c_str(), path_obj.c_str(), "shaded.mtl"));

    std::vector<double> reference;
    int reference_triangles = 0;
    SceneCamera reference_camera;
    {
        // This block ends before the other files load, so that the reference's destructor cannot
        // clear their ray objects. What is needed later is copied out first, because FreeScene
        // releases the scene.
        Imported three(path_3ds);
        ASSERT_EQ(three.result, 1) << three.out;
        reference = CornerTransfers(three.scene);
        reference_triangles = three.scene.triangle_count;
        reference_camera = three.scene.cameras[0];
    }
    for (const std::string& path : {path_gltf, path_glb, path_obj}) {
        Imported other(path);
        ASSERT_EQ(other.result, 1) << other.out;
        // OBJ has no cameras.
        const std::string framing =
            path == path_obj ? " Scene has no camera; using a view that frames the whole scene.\n"
                             : "";
        // The whole output is compared, so any extra note or warning from the import fails the
        // test.
        EXPECT_EQ(other.out, "\n Loading scene file: " + path +
                                 "\n Scene file loaded successfully\n" + framing);
        EXPECT_EQ(other.scene.triangle_count, reference_triangles);
        EXPECT_EQ(other.scene.material_count, 2)
            << "the library's stand-in material is not counted";
        if (path != path_obj) {
            // The camera stands where it stood and looks the same way, with the same view.
            const SceneCamera& camera = other.scene.cameras[0];
            // glTF stores a camera's placement but no target, so the distance to the target may
            // differ and only the direction is compared. The quotient below is the cosine of the
            // angle between the two: (3, 0, 0) against (1, 0, 0) gives 3 / sqrt(9 * 1) = 1.
            double along = 0, length = 0, reference_length = 0;
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(camera.position[k], reference_camera.position[k], 1e-5) << path;
                const double d = camera.target[k] - camera.position[k];
                const double r = reference_camera.target[k] - reference_camera.position[k];
                along += d * r;
                length += d * d;
                reference_length += r * r;
            }
            EXPECT_NEAR(along / std::sqrt(length * reference_length), 1.0, 1e-6) << path;
            EXPECT_NEAR(camera.fov, reference_camera.fov, 1e-4) << path;
        }
        // The vectors are compared position by position, so meshes, faces and corners must come
        // through the conversion in the same order.
        const std::vector<double> transfers = CornerTransfers(other.scene);
        // ASSERT, because the loop indexes both vectors by the reference's size.
        ASSERT_EQ(transfers.size(), reference.size()) << path;
        for (size_t i = 0; i < reference.size(); ++i) {
            ASSERT_NEAR(transfers[i], reference[i], 1e-9) << path << " value " << i;
        }
    }
}

// The box around every point a face uses.
std::vector<double> FaceBounds(const Scene& scene) {
    // Holds three minima, then three maxima, starting inside out so that the first point replaces
    // them all. Going through the faces leaves out points that no face uses; a scene without faces
    // keeps the starting values.
    std::vector<double> b = {1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (int m = 0; m < scene.mesh_count; ++m) {
        for (int f = 0; f < scene.meshes[m].face_count; ++f) {
            for (int c = 0; c < 3; ++c) {
                const double* p = scene.meshes[m].points[scene.meshes[m].faces[f].vertices[c]];
                for (int k = 0; k < 3; ++k) {
                    b[k] = std::min(b[k], p[k]);
                    b[3 + k] = std::max(b[3 + k], p[k]);
                }
            }
        }
    }
    return b;
}

TEST(SceneFile, FbxPlyStlAndColladaReadTheSameGeometry) {
    const std::string path_3ds = TempPath("export.3ds");
    const std::string path_obj = TempPath("export.obj");
    ASSERT_TRUE(WriteScene3ds(path_3ds.c_str(), ShadedScene(true)));
    ASSERT_TRUE(Convert3dsToObj(path_3ds.c_str(), path_obj.c_str(), "export.mtl"));
    // May stay alive while other files load, because FaceBounds reads only the Scene and no rays
    // are traced here.
    Imported reference(path_obj);
    ASSERT_EQ(reference.result, 1) << reference.out;
    const std::vector<double> bounds = FaceBounds(reference.scene);

    // The library's own writers give the OBJ's y-up geometry in each format. PLY and STL are
    // z-up by default, so they are read with the y axis named. (Its reader cannot read its own
    // binary FBX, so FBX is written as text.)
    Assimp::Importer importer;
    // The importer owns the returned scene, so it must live until the last export. Flags of 0 ask
    // for no post-processing, so the exporters get the geometry as it was read.
    const aiScene* source = importer.ReadFile(path_obj, 0);
    ASSERT_NE(source, nullptr);
    Assimp::Exporter exporter;
    const struct {
        const char* format;
        char up;
    } cases[] = {{"fbxa", 0}, {"collada", 0}, {"ply", 'y'}, {"plyb", 'y'},
                 {"stl", 'y'}, {"stlb", 'y'}};
    for (const auto& c : cases) {
        // Named without their extensions: the reader follows the content.
        const std::string path = TempPath(std::string("exported-") + c.format + ".model");
        ASSERT_EQ(exporter.Export(source, c.format, path), AI_SUCCESS) << c.format;
        SceneFileOptions options = TestOptions();
        // A value of 0 leaves the axis to the import.
        options.up_axis = c.up;
        Imported imported(path, options);
        ASSERT_EQ(imported.result, 1) << c.format << ": " << imported.out;
        // Formats may repeat or reorder vertices, so the triangle count and the bounds are
        // compared instead of the vertex lists.
        EXPECT_EQ(imported.scene.triangle_count, reference.scene.triangle_count) << c.format;
        const std::vector<double> b = FaceBounds(imported.scene);
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(b[k], bounds[k], 1e-5) << c.format << " bound " << k;
    }

    // A COLLADA file that declares z up keeps its z up: the library turns it y-up on reading,
    // the import turns it back.
    const std::string zup = Write("zup.dae",
        "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
        "version=\"1.4.1\"><asset><up_axis>Z_UP</up_axis></asset><library_geometries><geometry "
        "id=\"g\"><mesh><source id=\"p\"><float_array id=\"pa\" count=\"9\">0 0 0 1 0 0 0 0 5"
        "</float_array><technique_common><accessor source=\"#pa\" count=\"3\" stride=\"3\"><param "
        "name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" "
        "type=\"float\"/></accessor></technique_common></source><vertices id=\"v\"><input "
        "semantic=\"POSITION\" source=\"#p\"/></vertices><triangles count=\"1\"><input "
        "semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles></mesh></geometry>"
        "</library_geometries><library_visual_scenes><visual_scene id=\"s\"><node><instance_geometry "
        "url=\"#g\"/></node></visual_scene></library_visual_scenes><scene><instance_visual_scene "
        "url=\"#s\"/></scene></COLLADA>");
    Imported tall(zup);
    ASSERT_EQ(tall.result, 1) << tall.out;
    const std::vector<double> b = FaceBounds(tall.scene);
    // The third point is (0, 0, 5). Reading makes it (0, 5, 0) and the import makes it (0, 0, 5)
    // again, so the height must be in the z maximum, b[5]. Without the second turn it would be in
    // b[4].
    EXPECT_NEAR(b[5], 5.0, 1e-6);
    EXPECT_NEAR(b[4], 0.0, 1e-6);
}

// For the glossy transfer a metallic-roughness material, which has no specular colour, gets
// k_s = 0.04 (1 - metallic) + base x metallic and the exponent 2 / alpha^2 - 2 of
// alpha = max(roughness^2, 0.01), at most 128; the factors default to 1 as glTF's do. Without
// it the materials stay as the library gives them, with no specular colour.
TEST(SceneFile, GltfMetallicRoughnessGivesTheGlossyTransfersSpecularColourAndExponent) {
    const struct {
        std::string json;
        double specular[3];
        double exponent;
    } cases[] = {
        {"{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.5,0.25,1,1],\"metallicFactor\":0,"
         "\"roughnessFactor\":0.5}}",
         {0.04, 0.04, 0.04},
         2.0 / (0.25 * 0.25) - 2},
        {"{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.5,0.25,1,1],\"metallicFactor\":0.5,"
         "\"roughnessFactor\":0.8}}",
         {0.27, 0.145, 0.52},
         2.0 / (0.64 * 0.64) - 2},
        {"{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.5,0.25,1,1],\"roughnessFactor\":0}}",
         {0.5, 0.25, 1.0},
         128.0},
        {"{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.5,0.25,1,1]}}", {0.5, 0.25, 1.0}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string doc =
            GltfDocument({UnitTriangle()}, "{\"mesh\":0}", "0", ",\"materials\":[" + c.json + "]");
        const std::string plain = "\"indices\":2}]";
        doc.replace(doc.find(plain), plain.size(), "\"indices\":2,\"material\":0}]");
        const std::string path = Write("metal.gltf", doc);
        for (int glossy : {0, 1}) {
            SCOPED_TRACE(glossy);
            FlatScene flat;
            std::string reason;
            ASSERT_EQ(1, ImportWithAssimp(path.c_str(), SCENE_FORMAT_GLTF, 'y', &flat, &reason,
                                          glossy != 0))
                << reason;
            ASSERT_EQ(1u, flat.materials.size());
            const FlatMaterial& m = flat.materials[0];
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(glossy ? c.specular[k] : 0.0, m.specular[k], 1e-6);
            if (glossy) {
                EXPECT_NEAR(c.exponent, m.shininess, 1e-4);
            }
        }
    }
}

TEST(SceneFile, NodeHierarchyIsFlattenedInPreOrderWithWorldTransforms) {
    // Root "a" (moved by 10 in x, scaled by 2) holds mesh 0 and has child "b" (moved by 1 in y,
    // turned a quarter about y) with mesh 1; a second root "c" holds mesh 2 and mesh 0 again.
    const std::string nodes =
        "{\"name\":\"a\",\"mesh\":0,\"children\":[1],\"translation\":[10,0,0],\"scale\":[2,2,2]},"
        "{\"name\":\"b\",\"mesh\":1,\"translation\":[0,1,0],\"rotation\":[0,0.70710678,0,0."
        "70710678]},"
        "{\"name\":\"c\",\"children\":[3,4]},{\"mesh\":2},{\"mesh\":0}";
    const std::string path = Write(
        "tree.gltf", GltfDocument({UnitTriangle(), UnitTriangle(), UnitTriangle()}, nodes, "0,2"));
    // 'z' switches the turn off, so the expected numbers stay in the file's own axes.
    const FlatScene flat = Flatten(path, 'z');
    ASSERT_EQ(flat.meshes.size(), 4u);
    // Pre-order puts a, then its child b, before the children of c. Mesh 0 is used by two nodes
    // and comes out twice, each time with that node's transform.
    const char* names[] = {"m0", "m1", "m2", "m0"};
    for (int m = 0; m < 4; ++m) EXPECT_EQ(flat.meshes[m].name, names[m]);
    // The second corner of b, traced: (1, 0, 0) turns to (0, 0, -1), moves to (0, 1, -1), is
    // doubled to (0, 2, -2) and is moved by the parent to (10, 2, -2). Swapping the scale and the
    // move of a would give 20 in x.
    const struct {
        int mesh;
        float expected[9];
    } cases[] = {
        // scale then move: corners (0,0,0), (1,0,0), (0,1,0) -> (10,0,0), (12,0,0), (10,2,0)
        {0, {10, 0, 0, 12, 0, 0, 10, 2, 0}},
        // turned about y (x -> -z), moved up by 1, then the parent's scale and move
        {1, {10, 2, 0, 10, 2, -2, 10, 4, 0}},
        {2, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {3, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        const std::vector<float>& p = flat.meshes[c.mesh].points;
        ASSERT_EQ(p.size(), 9u);
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(p[k], c.expected[k], 1e-5) << "mesh " << c.mesh << " value " << k;
    }
    // The turned normal follows its mesh: +z turned a quarter about y points along +x.
    EXPECT_NEAR(flat.meshes[1].normals[0], 1.0f, 1e-6);
    // The parent's scale of 2 must not show in the normal either: the check before this one
    // expects a length of 1, not 2.
    EXPECT_NEAR(flat.meshes[1].normals[2], 0.0f, 1e-6);
    // Untransformed normals are kept as the file gives them.
    EXPECT_EQ(flat.meshes[2].normals[2], 1.0f);
}

TEST(SceneFile, UpAxisTurnsAYUpFileExactly) {
    // A roof facing the file's up (+y), above a point off to the file's +z side.
    GltfTriangles roof{
        {0.1f, 2, 0.3f, 0.3f, 2, -0.7f, -0.9f, 2, 0.3f}, {0, 1, 0, 0, 1, 0, 0, 1, 0}, {0, 1, 2}};
    const std::string path = Write("roof.gltf", GltfDocument({roof}, "{\"mesh\":0}", "0"));
    const FlatScene turned = Flatten(path);
    // Naming 'z' says the file is z-up already, so this copy shows the data without the turn.
    const FlatScene kept = Flatten(path, 'z');
    ASSERT_EQ(turned.meshes.size(), 1u);
    for (int v = 0; v < 3; ++v) {
        const float* in = &roof.positions[3 * v];
        const float* out = &turned.meshes[0].points[3 * v];
        // The turn maps (x, y, z) to (x, -z, y): (0.1, 2, 0.3) becomes (0.1, -0.3, 2). Exact
        // equality holds because coordinates are only swapped and negated; a rotation through
        // sines and cosines could round them.
        EXPECT_EQ(out[0], in[0]);
        EXPECT_EQ(out[1], -in[2]);
        EXPECT_EQ(out[2], in[1]);
        EXPECT_EQ(kept.meshes[0].points[3 * v + 1], in[1]);
        // The sky (+z in the scene) now lights what faced up in the file.
        EXPECT_EQ(turned.meshes[0].normals[3 * v + 2], 1.0f);
        EXPECT_EQ(kept.meshes[0].normals[3 * v + 1], 1.0f);
    }
}

TEST(SceneFile, ObjMaterialsPrimitivesNormalsAndFraming) {
    Write("parts.mtl",
          "newmtl shiny\nKa 0.1 0.2 0.3\nKd 0.5 0.25 0.125\nKs 1 1 1\nNs 200\n"
          "newmtl dull\nKd 0 1 0\nNs 12.5\n");
    // A quad on the ground (as OBJ's y-up sees it), a triangle standing on it without a
    // material, a line and a point; no normals, no camera.
    const std::string path = Write("parts.obj",
                                   "mtllib parts.mtl\n"
                                   "v 0 0 0\nv 2 0 0\nv 2 0 -2\nv 0 0 -2\nv 1 1 -1\n"
                                   "o ground\nusemtl shiny\nf 1 2 3 4\n"
                                   "o fin\nusemtl nothing-defines-this\nf 1 2 5\n"
                                   "o wire\nusemtl dull\nl 1 5\np 3\n");
    Imported imported(path);
    ASSERT_EQ(imported.result, 1) << imported.out;
    // The two ignored primitives are "l 1 5" and "p 3". They are all that "wire" contains, so it
    // yields no mesh and the count below is 2.
    EXPECT_EQ(imported.out,
              "\n Loading scene file: " + path +
                  "\n Note: 2 point or line primitives ignored.\n Scene file loaded successfully\n"
                  " Scene has no camera; using a view that frames the whole scene.\n");
    const Scene& s = imported.scene;
    ASSERT_EQ(s.mesh_count, 2);
    EXPECT_STREQ(s.meshes[0].name, "ground");
    EXPECT_STREQ(s.meshes[1].name, "fin");
    EXPECT_EQ(s.triangle_count, 3);
    // The file has no camera, so the one found here was added by the import, and framed_camera
    // marks it as such.
    ASSERT_EQ(s.camera_count, 1);
    EXPECT_EQ(s.framed_camera, 1);
    // The quad is split into two triangles with the ground's material.
    const SceneMesh& ground = s.meshes[0];
    ASSERT_EQ(ground.face_count, 2);
    // Checked first, because -1 would index in front of the materials array.
    ASSERT_GE(ground.faces[0].material, 0);
    const SceneMaterial& shiny = s.materials[ground.faces[0].material];
    EXPECT_EQ(shiny.diffuse[1], 0.25);
    // 0.3 has no exact binary form, so it gets a tolerance, while the 0.25 above can be compared
    // exactly.
    EXPECT_NEAR(shiny.ambient[2], 0.3, 1e-7);
    EXPECT_EQ(shiny.specular[0], 1.0);
    EXPECT_EQ(shiny.shininess, 128.0) << "exponents stop at 128";
    // Looked up by its exponent, so the test does not depend on the order of materials. Only the
    // ignored line and point use "dull", so this also shows that a material is kept when no mesh
    // has it.
    bool found_dull = false;
    for (int m = 0; m < s.material_count; ++m)
        found_dull = found_dull || s.materials[m].shininess == 12.5;
    EXPECT_TRUE(found_dull) << "an exponent below the cap is kept as it is";
    EXPECT_EQ(s.meshes[1].faces[0].material, -1)
        << "an unknown material name gives the default material";
    // Ground and fin meet at 90 degrees: each keeps its own normal. The ground faced up in the
    // file (+y), which is +z in the scene.
    for (int f = 0; f < ground.face_count; ++f) {
        for (int c = 0; c < 3; ++c) {
            // Normals are stored per vertex, so a corner's normal is reached through the face's
            // vertex index.
            const double* n = ground.normals[ground.faces[f].vertices[c]];
            EXPECT_NEAR(n[2], 1.0, 1e-6);
        }
    }
    // The framing view sees the scene's box from the side (1, -1, 0.6) at 45 degrees.
    const SceneCamera& camera = s.cameras[0];
    EXPECT_EQ(camera.fov, 45.0);
    // In scene axes the file spans 0 to 2 in x, 0 to 2 in y and 0 to 1 in z, so the view is aimed
    // at the centre (1, 1, 0.5).
    EXPECT_NEAR(camera.target[0], 1.0, 1e-12);
    EXPECT_NEAR(camera.target[1], 1.0, 1e-12);
    EXPECT_NEAR(camera.target[2], 0.5, 1e-12);
    // Half the box's diagonal, sqrt(9) / 2 = 1.5, is the radius of the sphere around the box.
    const double r = std::sqrt(4.0 + 4.0 + 1.0) / 2.0;
    // A sphere of radius r just fits a cone with a half angle of 22.5 degrees at distance r /
    // sin(22.5 degrees), here about 3.92.
    const double d = r / std::sin(22.5 * M_PI / 180.0);
    const double u = std::sqrt(1.0 + 1.0 + 0.36);
    // u is the length of (1, -1, 0.6), about 1.536, so d / u is about 2.55 and the camera stands
    // near (3.55, -1.55, 2.03).
    EXPECT_NEAR(camera.position[0], 1.0 + d / u, 1e-9);
    EXPECT_NEAR(camera.position[1], 1.0 - d / u, 1e-9);
    EXPECT_NEAR(camera.position[2], 0.5 + d * 0.6 / u, 1e-9);
}

TEST(SceneFile, NothingToFrame) {
    const std::string path = Write("points.obj", "v 0 0 0\nv 1 0 0\np 1\np 2\n");
    Imported imported(path);
    // The file itself loads, which is why the success line is printed, but the result is still -1
    // because points give the view no box to frame.
    EXPECT_EQ(imported.result, -1);
    EXPECT_EQ(imported.out,
              "\n Loading scene file: " + path +
                  "\n Note: 2 point or line primitives ignored.\n Scene file loaded successfully\n"
                  " Scene has no camera and nothing to frame.\n");
}

TEST(SceneFile, SmoothingFollowsTheAngleBetweenFaces) {
    // Two triangles sharing the edge from (0,0,0) to (0,1,0), the second folded up by the angle.
    for (const double angle : {30.0, 90.0}) {
        const float c = static_cast<float>(std::cos(angle * M_PI / 180.0));
        const float s = static_cast<float>(std::sin(angle * M_PI / 180.0));
        FlatMesh mesh;
        // Vertices 0 and 1 are the shared edge, 2 belongs to the first triangle and 3 to the
        // second. An angle of 0 would put vertex 3 at (1, 0, 0), flat with the first.
        mesh.points = {0, 0, 0, 0, 1, 0, -1, 0, 0, c, 0, s};
        // The two faces run along the shared edge in opposite directions, so their normals are on
        // the same side: (0, 0, 1) and (-s, 0, c).
        mesh.faces = {0, 1, 2, 0, 3, 1};
        mesh.face_materials = {-1, -1};
        SmoothNormals(&mesh, SMOOTHING_ANGLE_DEGREES);
        ASSERT_EQ(mesh.normals.size(), mesh.points.size());
        // Taken only after SmoothNormals, which may add vertices and renumber the faces. Going
        // through faces finds the vertex each triangle now uses.
        const float* first = &mesh.normals[3 * mesh.faces[0]];
        const float* second = &mesh.normals[3 * mesh.faces[3]];
        if (angle < SMOOTHING_ANGLE_DEGREES) {
            EXPECT_EQ(mesh.points.size(), 12u) << "one normal per shared vertex";
            EXPECT_EQ(mesh.faces[0], mesh.faces[3]);
            // The mean of the two normals leans by half the fold: cos(15 degrees), about 0.966,
            // for the 30-degree case.
            EXPECT_NEAR(first[2], std::cos(angle / 2 * M_PI / 180.0), 1e-6);
        } else {
            // The edge's two vertices are split so that each side keeps its own normal.
            EXPECT_EQ(mesh.points.size(), 18u);
            EXPECT_NE(mesh.faces[0], mesh.faces[3]);
            EXPECT_NEAR(first[2], 1.0, 1e-6);
            EXPECT_NEAR(second[0], -s, 1e-6);
            EXPECT_NEAR(second[2], c, 1e-6);
        }
    }
}

// Files the library 5.2.5 crashes, hangs or allocates without bound on, and plainly broken ones.
TEST(SceneFile, MalformedFilesFailWithTheLibrarysReason) {
    // Stops short of end_header, so that each case can add elements, close the header or leave it
    // open.
    const std::string ply_header =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
        "property float y\nproperty float z\n";
    const std::string collada =
        "<?xml version=\"1.0\"?>\n<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
        "version=\"1.4.1\"><library_geometries><geometry id=\"g\"><mesh><source id=\"p\">"
        "<float_array id=\"pa\">0 0 0 1 0 0 0 1 0</float_array><technique_common><accessor "
        "source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/><param "
        "name=\"Y\" "
        "type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>"
        "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices><triangles "
        "count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 "
        "2</p></triangles>"
        "</mesh></geometry></library_geometries><library_visual_scenes><visual_scene "
        "id=\"s\"><node>"
        "<instance_geometry url=\"#g\"/></node></visual_scene></library_visual_scenes><scene>"
        "<instance_visual_scene url=\"#s\"/></scene></COLLADA>";
    // A triangle whose material's texture is an image in the binary chunk, of MIME type
    // "imagepng".
    const std::string image_json =
        "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":"
        "[{\"mesh\":0}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},"
        "\"indices\":1,\"material\":0}]}],\"materials\":[{\"pbrMetallicRoughness\":"
        "{\"baseColorTexture\":{\"index\":0}}}],\"textures\":[{\"source\":0}],\"images\":"
        "[{\"bufferView\":2,\"mimeType\":\"imagepng\"}],\"accessors\":[{\"bufferView\":0,"
        "\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]},"
        "{\"bufferView\":1,\"componentType\":5123,\"count\":3,\"type\":\"SCALAR\"}],"
        "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":36},{\"buffer\":0,"
        "\"byteOffset\":36,\"byteLength\":6},{\"buffer\":0,\"byteOffset\":44,\"byteLength\":8}],"
        "\"buffers\":[{\"byteLength\":52}]}";
    // Laid out to match the JSON's offsets: 36 bytes of positions, then three indices and a spare
    // one as padding, 36 + 8 = 44. The image's 8 bytes start there and end at 52, the declared
    // buffer length.
    std::vector<unsigned char> image_bin;
    AppendValues(&image_bin, std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0});
    AppendValues(&image_bin, std::vector<uint16_t>{0, 1, 2, 0});
    const std::string image_bytes =
        std::string(image_bin.begin(), image_bin.end()) + "\x89PNG1234";
    // Each file breaks one thing. "billions.ply" declares 4,000,000,000 vertices of 12 bytes, 48
    // GB, but carries 64 bytes. "empty-face.ply" has a face with no indices, "no-count.dae" leaves
    // the count off its float array, and "bad-index.obj" names vertex 99 of 3.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no-end-header.ply", ply_header + "0 0 0\n1 0 0\n0 1 0\n"},
        {"empty-face.ply",
         ply_header + "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                      "0 0 0\n1 0 0\n0 1 0\n0\n"},
        {"billions.ply",
         "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\n"
         "property float y\nproperty float z\nend_header\n" +
             std::string(64, '\0')},
        {"no-count.dae", collada},
        {"mime.glb", Glb(image_json, image_bytes)},
        {"cut.gltf", GltfDocument({UnitTriangle()}, "{\"mesh\":0}", "0").substr(0, 300)},
        {"bad-index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99\n"},
        {"cut.stl", "solid x\n facet normal 0 0 1\n  outer loop\n   vertex 0 0"},
        {"junk.fbx", std::string("Kaydara FBX Binary  \0\x1a\0", 23) + std::string(40, '\xff')},
    };
    // Some of these hang the library: a short wait is enough for the rest.
    SceneFileOptions options = TestOptions();
    options.limits.timeout_seconds = 3;
    for (const auto& c : cases) {
        const std::string path = Write(c.name, c.bytes);
        Imported imported(path, options);
        EXPECT_EQ(imported.result, -1) << c.name << ": " << imported.out;
        const std::string opening =
            "\n Loading scene file: " + path + "\n Loading scene file failed: ";
        EXPECT_EQ(imported.out.compare(0, opening.size(), opening), 0)
            << c.name << ": " << imported.out;
        // The first line break after the opening must be the last character of the output, so the
        // reason is a single line with nothing after it.
        EXPECT_EQ(imported.out.find('\n', opening.size()), imported.out.size() - 1)
            << c.name << ": " << imported.out;
        // A failed import must not leave a half-filled scene behind.
        EXPECT_EQ(imported.scene.mesh_count, 0);
    }
}

TEST(ChildProcess, TheProgramSurvivesWhatHappensInTheChild) {
    ChildLimits limits{2.0, 256ull << 20};
    const struct {
        const char* what;
        std::function<std::string()> produce;
        const char* reason;
    } cases[] = {
        {"crash",
         [] {
             raise(SIGSEGV);
             return std::string();
         },
         "the importer crashed ("},
        {"abort",
         [] {
             abort();
             return std::string();
         },
         "the importer crashed ("},
        {"hang",
         [] {
             for (;;) pause();
             return std::string();
         },
         "the import took longer than 2 s (see --import-timeout)."},
        {"memory",
         [] {
             std::vector<std::vector<char>> hog;
             for (;;) hog.emplace_back(64 << 20, 'x');
             return std::string();
         },
         "the importer needed more than 256 MB of memory"},
        {"exit",
         [] {
             _exit(7);
             return std::string();
         },
         "the importer stopped with status 7"},
    };
    for (const auto& c : cases) {
        std::string bytes, reason;
        EXPECT_EQ(RunInChild(c.produce, limits, &bytes, &reason), -1) << c.what;
        EXPECT_EQ(reason.compare(0, strlen(c.reason), c.reason), 0) << c.what << ": " << reason;
    }
    // A result larger than the pipe holds arrives whole.
    std::string bytes, reason;
    const std::string big(1 << 20, 'q');
    ASSERT_EQ(RunInChild([&] { return big; }, limits, &bytes, &reason), 1) << reason;
    EXPECT_EQ(bytes, big);
}

// The time limit grows by a second per MiB of the files the child opens, each counted once,
// and is rounded up to whole seconds; the child is stopped once past it.
TEST(ChildProcess, TheTimeLimitGrowsWithTheFilesTheChildOpens) {
    const std::string big = Write("big.bin", std::string(5u << 19, 'b'));  // 2.5 MiB
    const std::string small = Write("small.bin", std::string(1000, 's'));
    const ChildLimits limits{1.0, 256ull << 20, 1.0};
    std::string bytes, reason;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, RunInChild(
                      [&] {
                          ReportOpenedFile(big);
                          ReportOpenedFile(big);
                          ReportOpenedFile(small);
                          ReportOpenedFile(TempPath("not-there.bin"));
                          for (;;) pause();
                          return std::string();
                      },
                      limits, &bytes, &reason));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 1 + 2.5 + 0.001 seconds, rounded up.
    EXPECT_EQ("the import took longer than 4 s (see --import-timeout).", reason);
    EXPECT_GE(seconds, 3.5);
    EXPECT_LT(seconds, 30.0);
    // Outside a child, a report goes nowhere.
    ReportOpenedFile(big);
}

// The import reports the scene file and every side file it opens: an OBJ's material library
// of 2.5 MiB gives the limit its 2.5 seconds.
TEST(ChildProcess, TheImportReportsItsSideFiles) {
    std::string library = "newmtl red\nKd 1 0 0\n";
    while (library.size() < (5u << 19)) library += "# " + std::string(97, 'm') + "\n";
    Write("side.mtl", library.substr(0, 5u << 19));
    const std::string obj =
        Write("side.obj", "mtllib side.mtl\nusemtl red\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const ChildLimits limits{1.0, 1ull << 30, 1.0};
    std::string bytes, reason;
    EXPECT_EQ(-1, RunInChild(
                      [&] {
                          FlatScene flat;
                          std::string why;
                          if (ImportWithAssimp(obj.c_str(), SCENE_FORMAT_OBJ, 0, &flat, &why) != 1)
                              _exit(9);
                          for (;;) pause();
                          return std::string();
                      },
                      limits, &bytes, &reason));
    EXPECT_EQ("the import took longer than 4 s (see --import-timeout).", reason);
}

TEST(FlatScene, DamagedResultsAreRefused) {
    FlatScene flat;
    flat.materials.push_back({"m", {0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0, 0, 0}, 3});
    flat.cameras.push_back(SceneCamera{{1, 2, 3}, {4, 5, 6}, 0, 45});
    FlatMesh mesh;
    mesh.name = "tri";
    // Three vertices and one face, the smallest mesh for which an index just past the end can be
    // tested.
    mesh.points = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    mesh.faces = {0, 1, 2};
    mesh.face_materials = {0};
    flat.meshes.push_back(mesh);
    flat.ignored_primitives = 4;
    const std::string bytes = EncodeFlatScene(flat);
    FlatScene back;
    std::string reason;
    ASSERT_EQ(DecodeFlatScene(bytes, &back, &reason), 1);
    // Samples a string, an integer and a double from different parts of the scene, so a slip in
    // the encoding's layout is likely to show.
    EXPECT_EQ(back.meshes[0].name, "tri");
    EXPECT_EQ(back.ignored_primitives, 4);
    EXPECT_EQ(back.cameras[0].target[2], 6.0);
    // The child may die at any byte; every shorter string is refused, none is misread.
    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(DecodeFlatScene(bytes.substr(0, n), &back, &reason), -1) << n;
    }
    FlatScene bad = flat;
    // Three vertices allow the indices 0 to 2, so 3 is the first one out of range.
    bad.meshes[0].faces[2] = 3;
    EXPECT_EQ(DecodeFlatScene(EncodeFlatScene(bad), &back, &reason), -1)
        << "a vertex the mesh lacks";
    // Starts again from the intact scene, so that the bad vertex index above cannot be what causes
    // this refusal.
    bad = flat;
    // With a single material the only index into the list is 0, so 1 is just past the end.
    bad.meshes[0].face_materials[0] = 1;
    EXPECT_EQ(DecodeFlatScene(EncodeFlatScene(bad), &back, &reason), -1)
        << "a material the scene lacks";
    // A failure travels through the same decoder as a scene: the result is -1 and the reason is
    // the encoded text, so a caller handles a reported failure and damaged bytes alike.
    EXPECT_EQ(DecodeFlatScene(EncodeImportFailure("it broke"), &back, &reason), -1);
    EXPECT_EQ(reason, "it broke");
}

}  // namespace
