// Whole runs of the program with -ex: the exported file against the cache records of the same
// run, the order of the messages, and the option errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiny_gltf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raytrace/raytrace.h"
#include "rgbe_writer.h"
#include "scene/scene.h"
#include "scene/texture_image.h"
#include "scene_writer.h"
#include "sh/glossy.h"
#include "sh/projection.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"
#include "support/texture_fixtures.h"

namespace {

// Passed to the program as -b and repeated as the 3 in the cache names these tests open, so the
// two must change together.
const int BANDS = 3;
const int COEFF_COUNT = BANDS * BANDS;
const size_t RECORD_BYTES = COEFF_COUNT * 24;

// A floor of two colours, each colour's faces together, so that the primitives of a mesh list
// its corners in the cache's order; the two colours meet along a line of shared vertices. A
// box stands on it to cast a shadow. lib3ds keeps meshes sorted by name.
WriterScene FixtureScene() {
    WriterScene s;
    s.materials = {DiffuseMaterial("white", {{1.0f, 1.0f, 1.0f}}),
                   DiffuseMaterial("green", {{0.2f, 0.8f, 0.2f}})};
    // The name matters as much as the shape: a_floor sorts before b_box, so the order after import
    // is the order the meshes are listed in below.
    WriterMesh floor;
    floor.name = "a_floor";
    AppendGrid(&floor, -2, -2, 0, 2, 0, 2, "white");
    // Remembers where the green faces begin, so that the check after the merge can tell that some
    // were added.
    const size_t first_green = floor.faces.size();
    WriterMesh right;
    AppendGrid(&right, 0, -2, 2, 2, 0, 2, "green");
    // The right half's corners on x = 0 are the left half's points.
    for (const auto& face : right.faces) {
        std::array<int, 3> joined;
        for (int c = 0; c < 3; ++c) {
            const auto& p = right.points[static_cast<size_t>(face[c])];
            int index = -1;
            // Points are matched by exact equality. The search also covers points appended earlier
            // in this loop, so a point used by several green faces is added once, and a point on x
            // = 0 resolves to the white half's index.
            for (size_t k = 0; k < floor.points.size(); ++k)
                if (floor.points[k] == p) index = static_cast<int>(k);
            if (index < 0) {
                index = static_cast<int>(floor.points.size());
                floor.points.push_back(p);
            }
            joined[c] = index;
        }
        // Appending in this order keeps the white faces first and the green ones after them.
        // Mixing the two would make the exported primitives list corners in another order than the
        // cache, and the checks below pair them by position alone.
        floor.faces.push_back(joined);
        floor.face_materials.push_back("green");
    }
    EXPECT_GT(floor.faces.size(), first_green);
    WriterMesh box;
    box.name = "b_box";
    AppendBox(&box, {{-0.5f, -0.5f, 0}}, {{0.5f, 0.5f, 1}}, "white");
    s.meshes = {floor, box};
    WriterCamera camera = CameraAt("camera", {{0, -6, 4}}, {{0, 0, 0}});
    s.cameras = {camera};
    return s;
}

class ExportRunTest : public RunDirTest {
  protected:
    // The base set-up runs first, because the files below are written under dir_.
    void SetUp() override {
        RunDirTest::SetUp();
        // Bright enough that the lit floor's colour passes 1 at the default scale.
        std::vector<float> pixels(16 * 16 * 3);
        // The index modulo 3 is the channel, so each pixel is (12, 13, 14) and the light is the
        // same from all directions.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 12.0f + float(i % 3);
        ASSERT_EQ(0, WriteRgbeFile((dir_ + "probe.hdr").c_str(), pixels.data(), 16, 16, false));
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), FixtureScene()));
    }

    // With unprivileged, as a user for whom permissions hold (root ignores them).
    RunResult Run(std::vector<std::string> extra, bool unprivileged = false) {
        // The extra arguments come after these, so a test can override one by repeating it, as the
        // turned-light test does with -hdr.
        std::vector<std::string> args = {"-nd", "-s", "10", "-b", std::to_string(BANDS),
                                         "-3ds", "scene.3ds", "-hdr", "probe.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Only root needs the switch to another user; anyone else is already bound by file
        // permissions, and the program is then started directly.
        const bool drop = unprivileged && geteuid() == 0;
        return RunInDir(VELUCAST_BINARY, args, drop ? "/usr/bin/setpriv" : "");
    }
};

// Reads an accessor of three floats per element, such as a colour or one coefficient. The data
// must be float and tightly packed, because a stride in the buffer view is not looked at. The
// start is the view's offset plus the accessor's own.
std::vector<float> Floats(const tinygltf::Model& model, int accessor_index) {
    const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(accessor_index)];
    const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
    const tinygltf::Buffer& buffer = model.buffers[static_cast<size_t>(view.buffer)];
    std::vector<float> values(accessor.count * 3);
    memcpy(values.data(), buffer.data.data() + view.byteOffset + accessor.byteOffset,
           values.size() * sizeof(float));
    return values;
}

// The diffuse cache files have no header, so the whole content is taken as consecutive ShRgb
// values. COEFF_COUNT of them in a row belong to one corner.
std::vector<ShRgb> Records(const std::string& bytes) {
    std::vector<ShRgb> records(bytes.size() / sizeof(ShRgb));
    memcpy(records.data(), bytes.data(), records.size() * sizeof(ShRgb));  // little-endian host
    return records;
}

// Every corner's _RELIT against ShDot of the light in the extras with the corner's record of
// the cache file, COLOR_0 the light alone (the same over the primitive's base colour factor,
// clamped), _SH_i the record itself. Returns the number of colour values above 1.
int CheckAgainstCache(const tinygltf::Model& model, const std::vector<ShRgb>& records) {
    const tinygltf::Value& light_value = model.asset.extras.Get("sh_light");
    std::vector<ShRgb> light(COEFF_COUNT);
    // The light is stored flat, three numbers per coefficient: coefficient 2 is found at positions
    // 6, 7 and 8, and 9 coefficients make 27 numbers.
    EXPECT_EQ(light_value.ArrayLen(), 3u * COEFF_COUNT);
    for (int i = 0; i < COEFF_COUNT; ++i) {
        light[i] = {light_value.Get(3 * i).GetNumberAsDouble(),
                    light_value.Get(3 * i + 1).GetNumberAsDouble(),
                    light_value.Get(3 * i + 2).GetNumberAsDouble()};
    }
    // Runs on across primitives, meshes and nodes without a reset. The file holds no link from a
    // corner to its record, so the export has to keep the cache's order throughout.
    size_t corner = 0;
    int above_one = 0;
    for (const tinygltf::Node& node : model.nodes) {
        // tinygltf gives -1 as the mesh of a node that carries none, such as a camera node.
        if (node.mesh < 0) continue;
        for (const tinygltf::Primitive& primitive : model.meshes[static_cast<size_t>(node.mesh)].primitives) {
            const std::vector<float> relit = Floats(model, primitive.attributes.at("_RELIT"));
            const std::vector<float> colour = Floats(model, primitive.attributes.at("COLOR_0"));
            const std::vector<double>& factor =
                model.materials[static_cast<size_t>(primitive.material)]
                    .pbrMetallicRoughness.baseColorFactor;
            std::vector<std::vector<float>> sh;
            for (int i = 0; i < COEFF_COUNT; ++i)
                sh.push_back(Floats(model, primitive.attributes.at("_SH_" + std::to_string(i))));
            for (size_t j = 0; j < relit.size() / 3; ++j, ++corner) {
                // Checked before the record's address is taken, so an export with too many corners
                // fails the test instead of reading past the vector.
                if (corner * COEFF_COUNT >= records.size()) {
                    ADD_FAILURE() << "more corners than records";
                    return above_one;
                }
                const ShRgb* record = &records[corner * COEFF_COUNT];
                const ShRgb want = ShDot(light.data(), record, COEFF_COUNT, 1.0);
                const double w[3] = {want.r, want.g, want.b};
                for (int k = 0; k < 3; ++k) {
                    // Exact equality is meant: the same double sum is rounded to float once on
                    // either side. A sum formed in another order could differ in its last bit and
                    // fail here.
                    EXPECT_EQ(relit[3 * j + k], static_cast<float>(w[k])) << "corner " << corner;
                    // The fixtures' materials reflect some of every channel.
                    EXPECT_GT(factor[k], 0.0);
                    // For example, light of 0.6 over a factor of 0.8 gives 0.75, while 0.3 over
                    // the green material's 0.2 gives 1.5 and is clamped to 1. COLOR_0 loses what
                    // lies above 1; _RELIT keeps it.
                    EXPECT_FLOAT_EQ(colour[3 * j + k], static_cast<float>(std::min(
                                                           1.0, std::max(0.0, w[k] / factor[k]))));
                    // The comparison adds 0 or 1 for each channel, so the result counts channel
                    // values, not corners.
                    above_one += w[k] > 1.0;
                }
                for (int i = 0; i < COEFF_COUNT; ++i) {
                    EXPECT_EQ(sh[i][3 * j], static_cast<float>(record[i].r));
                    EXPECT_EQ(sh[i][3 * j + 1], static_cast<float>(record[i].g));
                    EXPECT_EQ(sh[i][3 * j + 2], static_cast<float>(record[i].b));
                }
            }
        }
    }
    // The opposite case to the check inside the loop: records left over mean that the export
    // dropped corners.
    EXPECT_EQ(corner * COEFF_COUNT, records.size()) << "every record has its corner";
    return above_one;
}

// Picks the parser by the file's ending, with anything but .glb read as JSON text. A failure is
// recorded here with the loader's messages and also returned, so that callers can stop before they
// use an empty model.
bool Load(const std::string& path, tinygltf::Model* model) {
    tinygltf::TinyGLTF loader;
    // Embedded images stay as their bytes, which the tests decode themselves.
    loader.SetImageLoader([](tinygltf::Image*, const int, std::string*, std::string*, int, int,
                             const unsigned char*, int, void*) { return true; },
                          nullptr);
    std::string error, warning;
    const bool binary = path.size() > 4 && path.compare(path.size() - 4, 4, ".glb") == 0;
    const bool ok = binary ? loader.LoadBinaryFromFile(model, &error, &warning, path)
                           : loader.LoadASCIIFromFile(model, &error, &warning, path);
    EXPECT_TRUE(ok) << error << warning;
    return ok;
}

TEST_F(ExportRunTest, ExportHoldsEachCornersOwnCacheRecordForEveryMode) {
    struct Case {
        std::vector<std::string> args;
        const char* file;
        const char* mode;
        const char* cache;
    };
    // All cases run in the same directory, so a later run may find caches of an earlier one.
    // Without -em the mode follows the passes that ran: shadowed normally, interreflected with -ib
    // 1. When -em is repeated the last one counts, as the third case shows. The interreflected
    // cache name has the bounce count after the band count.
    const Case cases[] = {
        {{"-ex", "out.glb"}, "out.glb", "shadowed", "scene.3ds_3.dsshc"},
        {{"--export", "out.gltf", "--export-mode", "unshadowed"}, "out.gltf", "unshadowed",
         "scene.3ds_3.dushc"},
        {{"-em", "unshadowed", "-em", "shadowed", "-ex", "again.glb"}, "again.glb", "shadowed",
         "scene.3ds_3.dsshc"},
        // With the interreflected pass that is the best lighting, and the default.
        {{"-ib", "1", "-ex", "bounced.glb"}, "bounced.glb", "interreflected",
         "scene.3ds_3_1.dishc"},
        {{"-ib", "1", "-em", "shadowed", "-ex", "shadowed.glb"}, "shadowed.glb", "shadowed",
         "scene.3ds_3.dsshc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult r = Run(c.args);
        ASSERT_EQ(r.status, 0) << r.out;
        // After the passes, before the closing message.
        const std::string exported = std::string(" Exported ") + c.file + "\n";
        const size_t at = r.out.find(exported);
        ASSERT_NE(at, std::string::npos) << r.out;
        // When the text is absent find returns npos, the largest value, so a run that never
        // finished a pass fails here as well.
        EXPECT_LT(r.out.find("shadowed transfer function done."), at);
        EXPECT_LT(at, r.out.find("\n Cleaning up memory and exiting..."));

        // An independent check of the file's format by the glTF validator, run through node; the
        // checks after it look at the numbers.
        const RunResult v = RunBinary(VELUCAST_NODE, {VELUCAST_VALIDATE_SCRIPT,
                                                      VELUCAST_GLTF_VALIDATOR_DIR, dir_ + c.file});
        EXPECT_EQ(v.status, 0) << v.out << v.err;

        tinygltf::Model model;
        ASSERT_TRUE(Load(dir_ + c.file, &model));
        EXPECT_EQ(model.asset.extras.Get("sh_mode").Get<std::string>(), c.mode);
        EXPECT_EQ(model.asset.extras.Get("sh_probe").Get<std::string>(), "probe.hdr");
        EXPECT_EQ(model.asset.extras.Get("sh_bands").GetNumberAsInt(), BANDS);
        const std::string cache = ReadFile(dir_ + c.cache);
        ASSERT_FALSE(cache.empty());
        // At least one value has to exceed 1, or the clamping of COLOR_0 would go untested.
        EXPECT_GT(CheckAgainstCache(model, Records(cache)), 0) << "the probe should be brighter";
    }
}

// The glossy mode's export: COLOR_0 and _RELIT hold each corner's own diffuse record lit, plus
// its face's specular colour times the lobe convolved with the transferred light along the
// mirror direction of the camera, as defined (from the glossy cache's matrices); _SH_i hold
// the diffuse records. The camera is the last -rc's, wrapping.
TEST_F(ExportRunTest, GlossyExportAddsTheHighlightSeenFromTheRenderCamera) {
    // Only material 1, the green one, gets a specular colour and a shininess, so highlights are
    // expected on the right half of the floor. The second camera gives the wrapped index something
    // to select. The scene written here replaces the one from SetUp.
    WriterScene scene = FixtureScene();
    scene.materials[1].specular = {{0.9f, 0.6f, 0.3f}};
    scene.materials[1].shininess = 0.3f;
    scene.cameras.push_back(CameraAt("camera2", {{5, 1, 3}}, {{0, 0, 0}}));
    ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), scene));
    for (const char* camera : {"0", "-1"}) {
        SCOPED_TRACE(camera);
        // The first -rc 7 must be overridden by the second one, so a run that kept it would light
        // the highlight from the wrong eye.
        const RunResult r =
            Run({"-gt", "-rc", "7", "-rc", camera, "-em", "glossy", "-ex", "g.glb"});
        ASSERT_EQ(r.status, 0) << r.out;
        tinygltf::Model model;
        ASSERT_TRUE(Load(dir_ + "g.glb", &model));
        EXPECT_EQ(model.asset.extras.Get("sh_mode").Get<std::string>(), "glossy");
        const tinygltf::Value& light_value = model.asset.extras.Get("sh_light");
        std::vector<ShRgb> light(COEFF_COUNT);
        for (int i = 0; i < COEFF_COUNT; ++i) {
            light[i] = {light_value.Get(3 * i).GetNumberAsDouble(),
                        light_value.Get(3 * i + 1).GetNumberAsDouble(),
                        light_value.Get(3 * i + 2).GetNumberAsDouble()};
        }
        // Two caches feed the expected colour: the shadowed records, one per corner, and the
        // glossy matrices, one per vertex.
        const std::vector<ShRgb> records = Records(ReadFile(dir_ + "scene.3ds_3.dsshc"));
        const std::string matrices = ReadFile(dir_ + "scene.3ds_3.dgshc");
        // The test imports the same scene file in its own process to get positions, normals and
        // materials as the importer orders them. The scene and the ray tracer's objects are
        // released at the end of each round, so the next round starts afresh.
        Scene imported = {};
        ResetRayTracer();
        ASSERT_EQ(1, ImportScene((dir_ + "scene.3ds").c_str(), &imported, COEFF_COUNT));
        // lib3ds keeps cameras sorted by name: camera (0) and camera2 (1); -1 wraps to 1.
        const double* eye = imported.cameras[camera[0] == '0' ? 0 : 1].position;
        // The number of doubles in one vertex's matrix; the file offset below multiplies it by 8
        // to get bytes.
        const size_t matrix = GlossyMatrixSize(COEFF_COUNT);
        size_t corner = 0, record_base = 0, glossy_corners = 0;
        std::vector<float> relit, colour, sh0;
        // Joins the attributes of all primitives into flat lists, so that one corner counter can
        // index them while the loops below walk the imported meshes and faces.
        for (const tinygltf::Node& node : model.nodes) {
            if (node.mesh < 0) continue;
            for (const tinygltf::Primitive& p :
                 model.meshes[static_cast<size_t>(node.mesh)].primitives) {
                for (const char* name : {"_RELIT", "COLOR_0", "_SH_0"}) {
                    const std::vector<float> v = Floats(model, p.attributes.at(name));
                    // Told apart by single letters: only _RELIT has R as its second character and
                    // only COLOR_0 starts with C, so what remains is _SH_0.
                    std::vector<float>& to = name[1] == 'R' ? relit : name[0] == 'C' ? colour : sh0;
                    to.insert(to.end(), v.begin(), v.end());
                }
            }
        }
        for (int m = 0; m < imported.mesh_count; ++m) {
            const SceneMesh& mesh = imported.meshes[m];
            for (int f = 0; f < mesh.face_count; ++f) {
                const SceneMaterial& material = FaceMaterial(imported, mesh.faces[f]);
                double lobe[BANDS];
                // One lobe coefficient per band. They depend on the face's material and not on the
                // corner, so they are computed once per face.
                PhongLobeCoefficients(material.shininess, BANDS, lobe);
                for (int c = 0; c < 3; ++c, ++corner) {
                    const int v = mesh.faces[f].vertices[c];
                    std::vector<double> upper(matrix);
                    // The matrices start after 44 bytes and are numbered by vertex across all
                    // meshes: record_base is the number of vertices in earlier meshes. With a
                    // first mesh of 9 vertices, vertex 2 of the second would use matrix 11. The
                    // bytes are copied because an offset of 44 is no multiple of 8 and may not be
                    // aligned for a double.
                    memcpy(upper.data(), matrices.data() + 44 + (record_base + v) * matrix * 8,
                           matrix * 8);
                    ShRgb t[COEFF_COUNT];
                    // Applies the vertex's matrix to the light; t is the transferred light that
                    // GlossyColour then weighs with the lobe for the given eye position.
                    TransferLight(upper.data(), light.data(), t, COEFF_COUNT);
                    const ShRgb g = GlossyColour(
                        GlossyVertex{mesh.points[v], mesh.normals[v], material.specular, lobe, t},
                        eye, BANDS);
                    const ShRgb d =
                        ShDot(light.data(), &records[corner * COEFF_COUNT], COEFF_COUNT, 1.0);
                    // Diffuse and highlight are added as doubles and rounded to float once.
                    // Rounding each part first could miss the exported value by a bit.
                    const double want[3] = {d.r + g.r, d.g + g.g, d.b + g.b};
                    glossy_corners += g.r != 0.0;
                    for (int k = 0; k < 3; ++k) {
                        // An assertion that stops the test, because the reads below would
                        // otherwise run past the end of the lists.
                        ASSERT_LT(3 * corner + k, relit.size());
                        EXPECT_EQ(static_cast<float>(want[k]), relit[3 * corner + k]) << corner;
                        // Here COLOR_0 is the clamped sum itself, with no division by a base
                        // colour factor, unlike in CheckAgainstCache.
                        EXPECT_EQ(static_cast<float>(std::min(1.0, std::max(0.0, want[k]))),
                                  colour[3 * corner + k]);
                    }
                    // A sample of the _SH_i data: the green channel of coefficient 0 must come
                    // from the diffuse record, without any share of the highlight.
                    EXPECT_EQ(static_cast<float>(records[corner * COEFF_COUNT].g),
                              sh0[3 * corner + 1]);
                }
            }
            // Advances by vertices while corner advances by face corners. The two differ as soon
            // as faces share vertices, so one cannot stand in for the other.
            record_base += static_cast<size_t>(mesh.vertex_count);
        }
        // Together with the bound checked in the loop this shows that the export has exactly the
        // scene's corners.
        EXPECT_EQ(3 * corner, relit.size());
        EXPECT_GT(glossy_corners, 10u) << "the green half's corners should show a highlight";
        FreeScene(&imported);
        FreeRayObjects();
    }
}

// A turned, windowed light: the export is lit with it (sh_light and every _RELIT agree with
// the cache records), the extras say how it was turned, wrapped, and a run without the light
// options writes neither field.
TEST_F(ExportRunTest, TurnedLightIsTheOneExportedAndRecordedInTheExtras) {
    std::vector<float> pixels(32 * 32 * 3);
    // The column is (i / 3) % 32 and the row is i / 96. Columns 0 to 9 are bright at 20, the
    // others hold 1, 2 or 3 depending on the row: i = 130 is column 11 of row 1 and gets 2. The
    // uneven picture makes a turn change the light, which the uniform probe from SetUp could not
    // do.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (i / 3) % 32 < 10 ? 20.0f : 1.0f + (i / 96) % 3;
    ASSERT_EQ(0, WriteRgbeFile((dir_ + "sky.hdr").c_str(), pixels.data(), 32, 32, false));
    // The plain run has to stay first, because the later cases are compared with its light. Angles
    // are reported wrapped by whole turns: 400 - 360 = 40 and -350 + 360 = 10, while 360 becomes
    // 0. Giving either light option, even with no effect on the light, is enough for both fields
    // to be written.
    const struct {
        std::vector<std::string> args;
        const char* file;
        double yaw, pitch;
        const char* window;  // nullptr: no light fields
    } cases[] = {
        {{"-ex", "plain.glb"}, "plain.glb", 0, 0, nullptr},
        {{"-lr", "400,-350", "-lw", "lanczos", "-ex", "turned.glb"},
         "turned.glb",
         40,
         10,
         "lanczos"},
        {{"-lw", "none", "-ex", "none.gltf"}, "none.gltf", 0, 0, "none"},
        {{"--light-rotation", "360", "-ex", "whole.glb"}, "whole.glb", 0, 0, "none"},
    };
    std::vector<double> plain_light;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Placed behind Run's own -hdr probe.hdr, so the uneven sky is the picture used.
        std::vector<std::string> args = {"-hdr", "sky.hdr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.out;
        tinygltf::Model model;
        ASSERT_TRUE(Load(dir_ + c.file, &model));
        const tinygltf::Value& extras = model.asset.extras;
        // The count of bright values is of no interest here; the call is made for its checks that
        // _RELIT, COLOR_0 and _SH_i agree with the light in the extras.
        CheckAgainstCache(model, Records(ReadFile(dir_ + "scene.3ds_3.dsshc")));
        std::vector<double> light;
        for (size_t i = 0; i < extras.Get("sh_light").ArrayLen(); ++i)
            light.push_back(extras.Get("sh_light").Get(static_cast<int>(i)).GetNumberAsDouble());
        if (!c.window) {
            EXPECT_FALSE(extras.Has("sh_light_rotation"));
            EXPECT_FALSE(extras.Has("sh_light_window"));
            plain_light = light;
            continue;
        }
        const tinygltf::Value& rotation = extras.Get("sh_light_rotation");
        ASSERT_EQ(2u, rotation.ArrayLen());
        EXPECT_EQ(c.yaw, rotation.Get(0).GetNumberAsDouble());
        EXPECT_EQ(c.pitch, rotation.Get(1).GetNumberAsDouble());
        EXPECT_EQ(c.window, extras.Get("sh_light_window").Get<std::string>());
        // Only the turned light differs from the plain one; band 0 never does.
        ASSERT_EQ(plain_light.size(), light.size());
        // Element 0 is the red value of the first coefficient. The constant band has no direction,
        // so a rotation cannot change it.
        EXPECT_EQ(plain_light[0], light[0]);
        // Works in both directions: the turned light must differ, and the cases with zero yaw must
        // reproduce the plain light exactly, including the one turned by a full 360 degrees.
        EXPECT_EQ(c.yaw != 0, plain_light != light);
    }
}

// A run that reads the caches exports the same bytes as the run that computed them, and a run
// that saves no cache (-nc recomputes; the vectors never come from a file) the same again.
TEST_F(ExportRunTest, SameFileWhetherTheTransferIsComputedOrRead) {
    // The directory starts without caches, so this run computes them and saves them for the next.
    ASSERT_EQ(Run({"-ex", "computed.glb"}).status, 0);
    const RunResult read = Run({"-ex", "read.glb"});
    ASSERT_EQ(read.status, 0);
    // Makes sure the second run really took the reading path; otherwise the comparison would only
    // show that computing twice agrees.
    ASSERT_NE(read.out.find("Reading SH Coeffs"), std::string::npos);
    ASSERT_EQ(Run({"-nc", "-ex", "recomputed.glb"}).status, 0);
    const std::string computed = ReadFile(dir_ + "computed.glb");
    ASSERT_FALSE(computed.empty());
    // Compared inside EXPECT_TRUE, so a failure does not print two whole binary files.
    EXPECT_TRUE(computed == ReadFile(dir_ + "read.glb"));
    EXPECT_TRUE(computed == ReadFile(dir_ + "recomputed.glb"));
}

// A shard run has only a slice of the transfer: it leaves the export to the run that assembles
// the caches, whose export equals that of a single run.
TEST_F(ExportRunTest, ShardRunsLeaveTheExportToTheAssemblingRun) {
    // Both shards run in the same directory before the assembling run, which needs the slices of
    // each. Either one must accept the export and render options, finish with status 0 and write
    // neither file.
    for (const char* shard : {"1/2", "2/2"}) {
        const RunResult r = Run({"--shard", shard, "-ex", "part.glb", "-r", "part.png"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Exported"), std::string::npos);
        EXPECT_EQ(r.out.find("Rendered"), std::string::npos);
    }
    EXPECT_NE(access((dir_ + "part.glb").c_str(), F_OK), 0);
    EXPECT_NE(access((dir_ + "part.png").c_str(), F_OK), 0);
    const RunResult assembled = Run({"-ex", "assembled.glb"});
    ASSERT_EQ(assembled.status, 0) << assembled.out;
    // Shows that this run put the slices together, rather than computing the whole transfer by
    // itself.
    EXPECT_NE(assembled.out.find("Assembling"), std::string::npos) << assembled.out;
    // With -nc the transfer is computed from scratch, which gives a reference that does not depend
    // on the assembled caches.
    ASSERT_EQ(Run({"-nc", "-ex", "single.glb"}).status, 0);
    const std::string single = ReadFile(dir_ + "single.glb");
    ASSERT_FALSE(single.empty());
    EXPECT_TRUE(single == ReadFile(dir_ + "assembled.glb"));
}

// In a directory it may not write to, the run saves no cache and cannot export there; an export
// into a directory it may write to still holds every corner's own vector.
TEST_F(ExportRunTest, ARunThatSavesNoCacheStillExportsAndAnUnwritableDirectoryFails) {
    // As root the test needs setpriv to give up its privileges; without it the permissions set
    // below would have no effect.
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // A trial run with a harmless option. Status 127 is the usual sign that a command could not be
    // started, for instance when the binary lies in a directory closed to that user.
    if (Run({"-?"}, true).status == 127) GTEST_SKIP() << "the unprivileged user cannot run the binary";
    // The order matters: out is created while dir_ is still writable. Its mode is set again with
    // chmod because mkdir's mode is reduced by the umask.
    ASSERT_EQ(0, mkdir((dir_ + "out").c_str(), 0777));
    ASSERT_EQ(0, chmod((dir_ + "out").c_str(), 0777));
    // Mode 0555 leaves dir_ readable and searchable but forbids new files directly in it. Files
    // inside out are still allowed, because there the mode of out decides.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0555));
    const RunResult r = Run({"-ex", "out/nocache.glb"}, true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("computing without cache"), std::string::npos);
    EXPECT_NE(r.out.find(" Exported out/nocache.glb\n"), std::string::npos);
    // This time the export itself goes into the closed directory. The transfer can still be
    // computed, so the error concerns the export alone and the status is 1.
    const RunResult locked = Run({"-ex", "locked.glb"}, true);
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.out.find(" Export to locked.glb failed: Permission denied\n"),
              std::string::npos) << locked.out;
    // Write permission is given back so that the run below can save its caches and its export in
    // dir_.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    ASSERT_EQ(Run({"-ex", "cached.glb"}).status, 0);
    const std::string cached = ReadFile(dir_ + "cached.glb");
    ASSERT_FALSE(cached.empty());
    // Both runs have to compute the transfer, one without being able to save it, and the exported
    // bytes must still be equal.
    EXPECT_TRUE(cached == ReadFile(dir_ + "out/nocache.glb"));
}

TEST_F(ExportRunTest, BadValuesAndFailedWrites) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 255 stands for a value rejected on the command line, 1 for a run that did its work
    // and then could not write. The mode names are case-sensitive, so Glossy is refused even
    // though -gt is given. Each mode that needs a further pass is refused without the option that
    // enables it.
    const Case cases[] = {
        {{"-ex", "out.obj"}, 255, " export file must end in .glb or .gltf.\n"},
        {{"-ex", "out.glb", "-em", "bent"},
         255,
         " export mode must be unshadowed, shadowed, interreflected or glossy.\n"},
        {{"-ex", "out.glb", "-em", "interreflected"},
         255,
         " interreflected mode needs -ib 1 or more.\n"},
        {{"-ex", "out.glb", "-em", "glossy"}, 255, " glossy mode needs -gt.\n"},
        {{"-ex", "out.glb", "-em", "Glossy", "-gt"},
         255,
         " export mode must be unshadowed, shadowed, interreflected or glossy.\n"},
        {{"-ex", "no/such/dir/out.glb"},
         1,
         " Export to no/such/dir/out.glb failed: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Exported"), std::string::npos);
        // None of the cases may leave an out.glb. They share one directory, so a file written by
        // any of them would also fail those that follow.
        EXPECT_NE(access((dir_ + "out.glb").c_str(), F_OK), 0);
    }
    // Bad values are found while the command line is read, before any work.
    EXPECT_EQ(Run({"-ex", "out.obj"}).out.find("Loading 3DS file"), std::string::npos);
}

}  // namespace

namespace {

// The floats of any float accessor.
std::vector<float> AllFloats(const tinygltf::Model& model, int accessor_index, size_t width) {
    // The same reading as in Floats with a free element width, 2 for texture coordinates and 3 for
    // colours. It relies on tightly packed floats too.
    const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(accessor_index)];
    const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(accessor.bufferView)];
    const tinygltf::Buffer& buffer = model.buffers[static_cast<size_t>(view.buffer)];
    std::vector<float> values(accessor.count * width);
    memcpy(values.data(), buffer.data.data() + view.byteOffset + accessor.byteOffset,
           values.size() * sizeof(float));
    return values;
}

TEST_F(ExportRunTest, TexturedMaterialsKeepTheirTextureAndColourHoldsTheLightAlone) {
    const TestImage image = QuadrantImage(2);
    struct Case {
        TexturedQuadForm form;
        TestImageFormat image_format;
        const char* texture;
        std::vector<std::string> args;
    };
    // The output name has to be the last argument of each case, since the path of the exported
    // file is taken from args.back().
    const Case cases[] = {
        {QUAD_GLB, TEST_PNG, "quad.png", {"-ex", "out.glb"}},
        // A BMP image is embedded as PNG; the interreflected light follows the same rule.
        {QUAD_OBJ, TEST_BMP, "quad.bmp", {"-ib", "1", "-ex", "out.gltf"}},
        // A highlight cannot pass through the texture's multiplication: COLOR_0 holds the
        // diffuse light alone, _RELIT all of it.
        {QUAD_GLB, TEST_PNG, "quad.png", {"-gt", "-em", "glossy", "-ex", "glossy.glb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texture);
        const std::vector<unsigned char> bytes = EncodeTestImage(image, c.image_format);
        // The texture is written next to the scene and its bytes are also handed over in the
        // options, so that either form of the quad can get its image from where it needs it.
        WriteBytes(dir_ + c.texture, bytes);
        TexturedQuadOptions options;
        options.texture_name = c.texture;
        options.image = bytes;
        const std::string scene = WriteTexturedQuad(dir_, c.form, options);
        // Builds the full argument list instead of using Run, which would load scene.3ds. With -nc
        // no case can read a transfer that belongs to another.
        std::vector<std::string> args = {
            "-nd",  "-nc", "-s",   "10",        "-b",  std::to_string(BANDS),
            "-3ds", scene, "-hdr", "probe.hdr", "-hs", "0.02"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunInDir(VELUCAST_BINARY, args);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string file = dir_ + c.args.back();
        const RunResult v =
            RunBinary(VELUCAST_NODE, {VELUCAST_VALIDATE_SCRIPT, VELUCAST_GLTF_VALIDATOR_DIR, file});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        tinygltf::Model model;
        ASSERT_TRUE(Load(file, &model));

        ASSERT_EQ(model.materials.size(), 1u);
        const tinygltf::PbrMetallicRoughness& pbr = model.materials[0].pbrMetallicRoughness;
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(pbr.baseColorFactor[k], options.diffuse[k]);
        // The texture stays a separate factor of the material, next to the unchanged diffuse
        // colour. COLOR_0 must therefore not contain it, or a viewer that multiplies the three
        // would apply it twice.
        ASSERT_EQ(pbr.baseColorTexture.index, 0);
        ASSERT_EQ(model.images.size(), 1u);
        const tinygltf::Image& embedded = model.images[0];
        EXPECT_EQ(embedded.mimeType, "image/png");
        // A valid buffer view means the image lies inside the file's buffer, also for the .gltf
        // case, and is not referred to by name.
        ASSERT_GE(embedded.bufferView, 0);
        const tinygltf::BufferView& view =
            model.bufferViews[static_cast<size_t>(embedded.bufferView)];
        const unsigned char* at = model.buffers[0].data.data() + view.byteOffset;
        const std::vector<unsigned char> kept(at, at + view.byteLength);
        if (c.image_format == TEST_PNG) {
            EXPECT_EQ(kept, bytes);  // as it was
        }
        // Decoding covers both formats: a BMP cannot be compared byte for byte after its
        // conversion to PNG, but its pixels must be unchanged.
        TextureImage decoded;
        std::string reason;
        ASSERT_TRUE(DecodeTextureImage(kept.data(), kept.size(), &decoded, &reason)) << reason;
        EXPECT_EQ(decoded.rgba, image.rgba);

        // Built from the source pixels and not from the embedded image, so the expected means do
        // not depend on the export.
        TextureMeans means;
        ASSERT_TRUE(means.Build(image.rgba.data(), image.width, image.height));
        const tinygltf::Value& light_value = model.asset.extras.Get("sh_light");
        std::vector<ShRgb> light(COEFF_COUNT);
        for (int i = 0; i < COEFF_COUNT; ++i) {
            light[i] = {light_value.Get(3 * i).GetNumberAsDouble(),
                        light_value.Get(3 * i + 1).GetNumberAsDouble(),
                        light_value.Get(3 * i + 2).GetNumberAsDouble()};
        }
        const tinygltf::Primitive& primitive = model.meshes[0].primitives[0];
        const std::vector<float> uv = AllFloats(model, primitive.attributes.at("TEXCOORD_0"), 2);
        const std::vector<float> colour = AllFloats(model, primitive.attributes.at("COLOR_0"), 3);
        const std::vector<float> relit = AllFloats(model, primitive.attributes.at("_RELIT"), 3);
        std::vector<std::vector<float>> sh;
        for (int i = 0; i < COEFF_COUNT; ++i)
            sh.push_back(AllFloats(model, primitive.attributes.at("_SH_" + std::to_string(i)), 3));
        // Decides below which light COLOR_0 is compared with.
        const bool glossy = std::find(c.args.begin(), c.args.end(), "-gt") != c.args.end();
        // Two triangles with 3 corners and 2 coordinates each make 12 numbers, which is what the
        // fixed 6 corners of the loop rely on.
        ASSERT_EQ(uv.size(), 12u);
        int checked = 0;
        for (size_t j = 0; j < 6; ++j) {
            // The relit colour is the base colour factor times the texture's mean over the
            // corner's part of its face times COLOR_0 (within 1 where nothing is clamped).
            const size_t face = j / 3;
            double corners[3][2];
            // Gathers the texture coordinates of the whole face, since the mean for one corner
            // depends on the other two as well. For corner 5 the face is 1, its coordinates are
            // uv[6] to uv[11], and the corner's place in the face is 5 % 3 = 2.
            for (int k = 0; k < 3; ++k) {
                corners[k][0] = uv[2 * (3 * face + k)];
                corners[k][1] = uv[2 * (3 * face + k) + 1];
            }
            double mean[3];
            means.CornerMean(corners, static_cast<int>(j % 3), TEXTURE_REPEAT, TEXTURE_REPEAT,
                             mean);
            for (int k = 0; k < 3; ++k) {
                const double base = options.diffuse[k] * mean[k];
                // A channel that is black in the material or in this part of the texture has no
                // light to recover by division, so it is left out.
                if (base <= 0.0) continue;
                double diffuse = 0.0;
                // Rebuilds the diffuse colour from the exported light and _SH_i. In the glossy
                // case _RELIT also contains the highlight and cannot be used for this.
                for (int i = 0; i < COEFF_COUNT; ++i) {
                    const double l = k == 0 ? light[i].r : (k == 1 ? light[i].g : light[i].b);
                    diffuse += l * sh[i][3 * j + k];
                }
                const double alone = (glossy ? diffuse : relit[3 * j + k]) / base;
                // A tolerance is needed because the expected value comes from attributes already
                // rounded to float and then divided. Values above 1 are compared with 1, as
                // COLOR_0 is clamped.
                EXPECT_NEAR(colour[3 * j + k], alone > 1.0 ? 1.0 : alone, 1e-5) << "corner " << j;
                // Counts the values that were not clamped. If all were, each comparison would be 1
                // against 1 and say nothing about the texture's mean.
                checked += alone < 1.0;
            }
        }
        EXPECT_GT(checked, 0);
    }
}

}  // namespace
