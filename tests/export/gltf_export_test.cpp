// The glTF export: the file passes the Khronos validator, and read back with tinygltf it holds
// every corner's relit colour, transfer vector, position and normal, the cameras, the materials
// and the light.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiny_gltf.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "export/gltf_export.h"
#include "raytrace/raytrace.h"
#include "scene/scene.h"
#include "scene_writer.h"
#include "sh/projection.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/run_binary.h"

namespace {

const int BANDS = 2;
const int COEFF_COUNT = BANDS * BANDS;

// Two meshes (which lib3ds keeps sorted by name): a mesh without faces, and four triangles whose
// materials differ where they share vertices (so a vertex's own vector cannot stand for its
// corners), the first and the last of the same material, the third with a material name that
// matches none (so the default material).
WriterScene FixtureScene() {
    WriterScene s;
    s.materials = {DiffuseMaterial("red", {{0.8f, 0.0f, 0.0f}}),
                   DiffuseMaterial("blue", {{0.0f, 0.0f, 0.6f}})};
    WriterMesh quad;
    quad.name = "quad";
    quad.points = {{{0, 0, 0}}, {{2, 0, 0}}, {{2, 3, 0}}, {{0, 3, 1}}};
    quad.faces = {{{0, 1, 2}}, {{0, 2, 3}}, {{1, 2, 3}}, {{0, 1, 3}}};
    quad.face_materials = {"red", "blue", "nothing by this name", "red"};
    WriterMesh empty;
    empty.name = "empty";
    s.meshes = {quad, empty};
    WriterCamera front = CameraAt("a_front", {{1, -6, 2}}, {{1, 1, 0}});
    front.fov = 40.0f;
    WriterCamera top;  // looking straight down: the up vector is parallel to the view
    top.name = "b_top";
    top.position = {{0, 0, 10}};
    top.target = {{0, 0, 0}};
    s.cameras = {front, top};
    return s;
}

std::string ValidatorDir() { return VELUCAST_GLTF_VALIDATOR_DIR; }

// The validator's verdict on the file: its report, and whether it found no error.
bool Validate(const std::string& file, std::string* report) {
    const RunResult r = RunBinary(VELUCAST_NODE, {VELUCAST_VALIDATE_SCRIPT, ValidatorDir(), file});
    *report = r.out + r.err;
    return r.status == 0;
}

class GltfExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ::testing::TempDir();
        const std::string scene_path = dir_ + "/fixture.3ds";
        ASSERT_TRUE(WriteScene3ds(scene_path.c_str(), FixtureScene()));
        ResetRayTracer();
        ASSERT_EQ(ImportScene(scene_path.c_str(), &scene_, COEFF_COUNT), 1);
        FreeRayObjects();
        // Distinct values per corner and coefficient, some large enough and some negative
        // enough that the relit colour leaves 0..1.
        const size_t corners = 3 * static_cast<size_t>(scene_.triangle_count);
        corner_vectors_.resize(corners * COEFF_COUNT);
        for (size_t k = 0; k < corner_vectors_.size(); ++k) {
            const double t = static_cast<double>(k);
            corner_vectors_[k] = {0.3 * sin(t + 1.0) + 0.1, 0.5 * cos(0.7 * t) + 0.4,
                                  0.25 * sin(2.3 * t) - 0.05};
        }
        light_ = {{2.0, 1.0, 1.5}, {0.3, -0.2, 0.1}, {0.125, 0.5, -0.75}, {-0.1, 0.2, 0.3}};
        input_.scene = &scene_;
        input_.light = light_.data();
        input_.bands = BANDS;
        input_.coeff_count = COEFF_COUNT;
        input_.corner_vectors = corner_vectors_.data();
        input_.mode = "shadowed";
        input_.probe = "probes/bright.hdr";
        input_.hdr_scale = 0.35f;
    }
    void TearDown() override { FreeScene(&scene_); }

    bool Load(const std::string& path, tinygltf::Model* model) {
        tinygltf::TinyGLTF loader;
        std::string error, warning;
        const bool ok = GltfFormatForName(path) == GLTF_BINARY
                            ? loader.LoadBinaryFromFile(model, &error, &warning, path)
                            : loader.LoadASCIIFromFile(model, &error, &warning, path);
        EXPECT_TRUE(ok) << error << warning;
        return ok;
    }

    std::string dir_;
    Scene scene_{};
    std::vector<ShRgb> corner_vectors_;
    std::vector<ShRgb> light_;
    GltfExportInput input_;
};

// The floats of a VEC3 float accessor.
std::vector<float> Floats(const tinygltf::Model& model, int accessor_index) {
    const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(accessor_index)];
    EXPECT_EQ(accessor.componentType, TINYGLTF_COMPONENT_TYPE_FLOAT);
    EXPECT_EQ(accessor.type, TINYGLTF_TYPE_VEC3);
    const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
    const tinygltf::Buffer& buffer = model.buffers[static_cast<size_t>(view.buffer)];
    std::vector<float> values(accessor.count * 3);
    memcpy(values.data(), buffer.data.data() + view.byteOffset + accessor.byteOffset,
           values.size() * sizeof(float));
    return values;
}

TEST_F(GltfExportTest, WritesAValidFileThatHoldsEveryCornerOfTheRelitScene) {
    for (const char* name : {"scene.glb", "scene.gltf"}) {
        SCOPED_TRACE(name);
        const std::string path = dir_ + "/" + name;
        std::string reason;
        ASSERT_EQ(ExportGltf(input_, path, &reason), 0) << reason;
        std::string report;
        EXPECT_TRUE(Validate(path, &report)) << report;

        tinygltf::Model model;
        ASSERT_TRUE(Load(path, &model));
        // Nodes: the two meshes (the empty one without a glTF mesh), then the cameras.
        ASSERT_EQ(model.nodes.size(), 4u);
        EXPECT_EQ(model.nodes[0].mesh, -1);
        ASSERT_EQ(model.nodes[1].mesh, 0);
        // The meshes keep the names the scene file gives them.
        EXPECT_EQ(model.nodes[0].name, "empty");
        EXPECT_EQ(model.nodes[1].name, "quad");
        EXPECT_EQ(model.meshes[0].name, "quad");
        ASSERT_EQ(scene_.meshes[0].face_count, 0);
        const SceneMesh& source = scene_.meshes[1];
        // One primitive per material, in the order of the materials' first faces; the
        // default material comes after the scene's own.
        ASSERT_EQ(model.meshes.size(), 1u);
        const tinygltf::Mesh& mesh = model.meshes[0];
        const std::vector<std::vector<int>> primitive_faces = {{0, 3}, {1}, {2}};
        ASSERT_EQ(mesh.primitives.size(), primitive_faces.size());
        ASSERT_EQ(model.materials.size(), 3u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(model.materials[i].name, scene_.material_lookup[i].name);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(model.materials[i].pbrMetallicRoughness.baseColorFactor[k],
                          scene_.materials[i].diffuse[k]);
        }
        EXPECT_EQ(model.materials[2].pbrMetallicRoughness.baseColorFactor,
                  (std::vector<double>{0.8, 0.8, 0.8, 1.0}));

        bool clamped_high = false, clamped_low = false;
        for (size_t p = 0; p < primitive_faces.size(); ++p) {
            SCOPED_TRACE(p);
            const tinygltf::Primitive& primitive = mesh.primitives[p];
            const int material = source.faces[primitive_faces[p][0]].material;
            EXPECT_EQ(primitive.material, material == -1 ? 2 : material);
            EXPECT_EQ(primitive.mode, TINYGLTF_MODE_TRIANGLES);
            EXPECT_EQ(primitive.indices, -1);
            ASSERT_EQ(primitive.attributes.size(), 4u + COEFF_COUNT);
            const std::vector<float> positions = Floats(model, primitive.attributes.at("POSITION"));
            const std::vector<float> normals = Floats(model, primitive.attributes.at("NORMAL"));
            const std::vector<float> colours = Floats(model, primitive.attributes.at("COLOR_0"));
            const std::vector<float> relit = Floats(model, primitive.attributes.at("_RELIT"));
            const size_t corner_count = 3 * primitive_faces[p].size();
            ASSERT_EQ(positions.size(), 3 * corner_count);
            ASSERT_EQ(normals.size(), 3 * corner_count);
            ASSERT_EQ(colours.size(), 3 * corner_count);
            ASSERT_EQ(relit.size(), 3 * corner_count);
            for (size_t j = 0; j < corner_count; ++j) {
                const int f = primitive_faces[p][j / 3];
                const int c = static_cast<int>(j % 3);
                const int v = source.faces[f].vertices[c];
                // The empty mesh has no corners, so the quad's are the first records.
                const ShRgb* transfer =
                    &corner_vectors_[(3 * static_cast<size_t>(f) + static_cast<size_t>(c)) *
                                     COEFF_COUNT];
                // Back from glTF's y-up frame into the scene's.
                double y_up[3] = {positions[3 * j], positions[3 * j + 1], positions[3 * j + 2]};
                double z_up[3];
                YUpToZUp(y_up, z_up);
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(z_up[k], static_cast<float>(source.points[v][k]));
                double n_up[3] = {normals[3 * j], normals[3 * j + 1], normals[3 * j + 2]};
                YUpToZUp(n_up, z_up);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(z_up[k], source.normals[v][k], 1e-6);

                const ShRgb expected = ShDot(light_.data(), transfer, COEFF_COUNT, 1.0);
                const double want[3] = {expected.r, expected.g, expected.b};
                // COLOR_0 holds the light alone, which the base colour factor (the material's
                // diffuse colour) multiplies: the relit colour over the diffuse colour, and
                // where that is 0 (red and blue have two such channels) the mean of the others.
                const double* diffuse = FaceMaterial(scene_, source.faces[f]).diffuse;
                double light[3], sum = 0;
                int reflected = 0;
                for (int k = 0; k < 3; ++k) {
                    if (diffuse[k] > 0) {
                        light[k] = want[k] / diffuse[k];
                        sum += light[k];
                        ++reflected;
                    }
                }
                for (int k = 0; k < 3; ++k) {
                    if (!(diffuse[k] > 0)) light[k] = sum / reflected;
                    EXPECT_EQ(relit[3 * j + k], static_cast<float>(want[k]));
                    const double clamped = light[k] < 0 ? 0 : (light[k] > 1 ? 1 : light[k]);
                    EXPECT_FLOAT_EQ(colours[3 * j + k], static_cast<float>(clamped));
                    clamped_high |= light[k] > 1;
                    clamped_low |= light[k] < 0;
                }
                for (int i = 0; i < COEFF_COUNT; ++i) {
                    const std::vector<float> sh =
                        Floats(model, primitive.attributes.at("_SH_" + std::to_string(i)));
                    EXPECT_EQ(sh[3 * j], static_cast<float>(transfer[i].r));
                    EXPECT_EQ(sh[3 * j + 1], static_cast<float>(transfer[i].g));
                    EXPECT_EQ(sh[3 * j + 2], static_cast<float>(transfer[i].b));
                }
            }
        }
        EXPECT_TRUE(clamped_high && clamped_low) << "the fixture should reach past both ends";

        ASSERT_EQ(model.cameras.size(), 2u);
        EXPECT_EQ(model.cameras[0].type, "perspective");
        EXPECT_NEAR(model.cameras[0].perspective.yfov, 40.0 * M_PI / 180.0, 1e-6);

        const tinygltf::Value& extras = model.asset.extras;
        EXPECT_EQ(extras.Get("sh_bands").GetNumberAsInt(), BANDS);
        EXPECT_EQ(extras.Get("sh_mode").Get<std::string>(), "shadowed");
        EXPECT_EQ(extras.Get("sh_probe").Get<std::string>(), "probes/bright.hdr");
        EXPECT_EQ(extras.Get("sh_frame").Get<std::string>(), "z-up");
        EXPECT_EQ(extras.Get("sh_hdr_scale").GetNumberAsDouble(), static_cast<double>(0.35f));
        const tinygltf::Value& light = extras.Get("sh_light");
        ASSERT_EQ(light.ArrayLen(), 3u * COEFF_COUNT);
        for (int i = 0; i < COEFF_COUNT; ++i) {
            // Full precision: the doubles come back exactly.
            EXPECT_EQ(light.Get(3 * i).GetNumberAsDouble(), light_[i].r);
            EXPECT_EQ(light.Get(3 * i + 1).GetNumberAsDouble(), light_[i].g);
            EXPECT_EQ(light.Get(3 * i + 2).GetNumberAsDouble(), light_[i].b);
        }
    }
}

// A glTF camera looks down its own -z with +y up; turned by the node's rotation it must look
// from the camera's position toward its target with the world's z (glTF's y) up.
TEST_F(GltfExportTest, CamerasLookAtTheirTargets) {
    const std::string path = dir_ + "/cameras.glb";
    std::string reason;
    ASSERT_EQ(ExportGltf(input_, path, &reason), 0) << reason;
    tinygltf::Model model;
    ASSERT_TRUE(Load(path, &model));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const tinygltf::Node& node = model.nodes[2 + static_cast<size_t>(i)];
        ASSERT_EQ(node.camera, i);
        ASSERT_EQ(node.rotation.size(), 4u);
        const double x = node.rotation[0], y = node.rotation[1], z = node.rotation[2],
                     w = node.rotation[3];
        // The rotated -z axis and +y axis.
        const double forward[3] = {-(2 * (x * z + w * y)), -(2 * (y * z - w * x)),
                                   -(1 - 2 * (x * x + y * y))};
        const double up[3] = {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
        const SceneCamera& camera = scene_.cameras[i];
        double eye[3], target[3], expected[3];
        ZUpToYUp(camera.position, eye);
        ZUpToYUp(camera.target, target);
        EXPECT_EQ(node.translation, (std::vector<double>{eye[0], eye[1], eye[2]}));
        double length = 0;
        for (int k = 0; k < 3; ++k) {
            expected[k] = target[k] - eye[k];
            length += expected[k] * expected[k];
        }
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(forward[k], expected[k] / sqrt(length), 1e-9);
        // Up stays on the side of the world's up, unless the camera looks straight along it.
        if (i == 0) {
            EXPECT_GT(up[1], 0.5);
        }
        EXPECT_NEAR(up[0] * forward[0] + up[1] * forward[1] + up[2] * forward[2], 0.0, 1e-9);
    }
}

TEST(GltfFrameTest, YUpConversionRoundTrips) {
    const double p[3] = {1.5, -2.25, 3.0};
    double y_up[3], back[3];
    ZUpToYUp(p, y_up);
    EXPECT_EQ(y_up[0], 1.5);
    EXPECT_EQ(y_up[1], 3.0);
    EXPECT_EQ(y_up[2], 2.25);
    YUpToZUp(y_up, back);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(back[k], p[k]);
}

TEST(GltfFormatTest, FollowsTheNamesEnding) {
    EXPECT_EQ(GltfFormatForName("a.glb"), GLTF_BINARY);
    EXPECT_EQ(GltfFormatForName("dir.gltf/a.GLB"), GLTF_BINARY);
    EXPECT_EQ(GltfFormatForName("a.gltf"), GLTF_TEXT);
    EXPECT_EQ(GltfFormatForName("a.glTF"), GLTF_TEXT);
    for (const char* name : {"a.gl", "a.glb.bak", "glb", "", "a.png"})
        EXPECT_EQ(GltfFormatForName(name), GLTF_NONE) << name;
}

TEST_F(GltfExportTest, FailureLeavesNoFileAndSaysWhy) {
    std::string reason;
    EXPECT_EQ(ExportGltf(input_, dir_ + "/no such dir/scene.glb", &reason), -1);
    EXPECT_EQ(reason, strerror(ENOENT));

    // A directory that cannot be written to (root may write anywhere, so it is not tried there).
    const std::string locked = dir_ + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(ExportGltf(input_, locked + "/scene.glb", &reason), -1);
        EXPECT_EQ(reason, strerror(EACCES));
    }
    // A file that cannot grow past 1000 bytes stands for a full disk: the short write is seen
    // and nothing is left behind of either name.
    const std::string target = dir_ + "/full.glb";
    const std::string temp = target + "." + std::to_string(getpid()) + ".tmp";
    int status = 0;
    {
        FileSizeLimit full_disk(1000);
        status = ExportGltf(input_, target, &reason);
    }
    EXPECT_EQ(status, -1);
    EXPECT_EQ(reason, strerror(EFBIG));
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    EXPECT_NE(access(temp.c_str(), F_OK), 0);

    // A link planted at the temporary name is replaced, not written through.
    const std::string victim = dir_ + "/victim";
    WriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    EXPECT_EQ(ExportGltf(input_, target, &reason), 0) << reason;
    EXPECT_EQ(ReadFile(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
