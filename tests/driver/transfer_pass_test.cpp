/*
 * Runs the diffuse transfer pass on tiny hand-made scenes and compares its printed text, its cache
 * file and the coefficient vectors left on the vertices, byte for byte. The fixture points the
 * process-wide scene, samples and settings at its own members; AddMesh then adds geometry, Run
 * calls the pass and captures stdout, and Expected or ComputeEveryCorner supplies the reference
 * numbers. Some tests call ProcessTransferPass with an explicit input instead of going through
 * those globals. A cache file left by one run changes what the next run does, so the order of runs
 * and unlinks inside a test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/pipeline.h"
#include "driver/settings.h"
#include "driver/transfer_pass.h"
#include "raytrace/raytrace.h"
#include "sh/projection.h"
#include "support/files.h"

namespace {

const int COEFFS = 4;  // two bands
const size_t RECORD_BYTES = COEFFS * sizeof(ShRgb);

// A hand-built scene and sample set, installed as the driver's process-wide data.
class TransferPassTest : public ::testing::Test {
  protected:
    // Owns the memory one SceneMesh points into, since the mesh holds only raw pointers. The
    // handle vectors hold one pointer per vertex into the matching coefficient vectors, so those
    // must keep their buffers for as long as the mesh is in use.
    struct MeshStore {
        std::vector<SceneFace> faces;
        std::vector<std::array<double, 3>> points;
        std::vector<std::array<double, 3>> normals;
        std::vector<std::vector<ShRgb>> unshadowed, shadowed, interreflected;
        std::vector<ShRgb*> unshadowed_handles, shadowed_handles, interreflected_handles;
    };

    // The counts set here depend on each other: 2 bands give 2 * 2 = 4 coefficients, and 4 is also
    // the number of samples built below. Changing one means changing the tables, COEFFS and the
    // cache suffixes with it.
    void SetUp() override {
        SetDefaultSettings(&settings);
        settings.bands = 2;
        settings.coeff_count = COEFFS;
        settings.samples = 2;
        settings.sample_count = 4;
        // Against the normals AddMesh makes, (0.1 * v, 0, 1), the first three directions have a
        // positive dot product, for example 0.8 + 0.06 * v for the second. The fourth points
        // straight down and gives -1.
        const double dirs[4][3] = {{0, 0, 1}, {0.6, 0, 0.8}, {0, -0.8, 0.6}, {0, 0, -1}};
        const double sh[4][COEFFS] = {
            {0.5, -1.0, 2.0, 0.25}, {1.5, 0.5, -0.5, 3.0}, {-2.0, 0.125, 1.0, 0.75}, {9, 9, 9, 9}};
        // Both vectors get their full size before any pointer into them is taken, so
        // samples_[s].sh_values and spherical_samples stay valid.
        samples_.resize(4);
        sh_values_.resize(4);
        for (int s = 0; s < 4; ++s) {
            sh_values_[s].assign(sh[s], sh[s] + COEFFS);
            memcpy(samples_[s].direction, dirs[s], sizeof dirs[s]);
            samples_[s].sh_values = sh_values_[s].data();
        }
        spherical_samples = samples_.data();
        materials_.resize(2);
        materials_[0] = SceneMaterial{0, {0, 0, 0}, {1.0, 0.0, 0.0}, {0, 0, 0}, 1.0, nullptr};
        materials_[1] = SceneMaterial{1, {0, 0, 0}, {0.0, 0.5, 1.0}, {0, 0, 0}, 1.0, nullptr};
        scene = Scene{};
        // Faces whose material index is -1 get this one; its 0.8 grey differs from both indexed
        // materials, so a wrong lookup shows up in the numbers.
        scene.default_material =
            SceneMaterial{-1, {0.2, 0.2, 0.2}, {0.8, 0.8, 0.8}, {0, 0, 0}, 0, nullptr};
        scene.materials = materials_.data();
        scene.material_count = 2;
        // The running test's name is part of the path, so tests of this fixture do not pick up
        // each other's cache files. It has to be set before the unlinks below, because the cache
        // names are built from it.
        scene_file_ = ::testing::TempDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".3ds";
        settings.scene_file = scene_file_;
        // A cache left by an earlier execution would be read instead of computed, which changes
        // both the output and the vectors.
        unlink(UnshadowedCache().c_str());
        unlink(ShadowedCache().c_str());
        ResetRayTracer();
    }

    // The globals point into members that are destroyed right after this, so they are cleared
    // while the fixture still exists.
    void TearDown() override {
        FreeRayObjects();
        scene = Scene{};
        spherical_samples = nullptr;
    }

    // Adds a mesh; vertex i sits at (i, 0, 0) with a normal that tilts with i.
    void AddMesh(int vertex_count, std::vector<SceneFace> faces) {
        // Held through a pointer, so that growing stores_ for a later mesh does not move the
        // stores of earlier ones.
        stores_.emplace_back(new MeshStore);
        MeshStore& store = *stores_.back();
        store.faces = std::move(faces);
        for (int v = 0; v < vertex_count; ++v) {
            store.points.push_back({double(v), 0.0, 0.0});
            store.normals.push_back({0.1 * v, 0.0, 1.0});
            store.unshadowed.emplace_back(COEFFS, ShRgb{0, 0, 0});
            store.shadowed.emplace_back(COEFFS, ShRgb{0, 0, 0});
            store.interreflected.emplace_back(COEFFS, ShRgb{0, 0, 0});
        }
        // A second loop, run once the vectors have their final length, collects the addresses the
        // mesh will use.
        for (int v = 0; v < vertex_count; ++v) {
            store.unshadowed_handles.push_back(store.unshadowed[v].data());
            store.shadowed_handles.push_back(store.shadowed[v].data());
            store.interreflected_handles.push_back(store.interreflected[v].data());
        }
        SceneMesh mesh = {};
        mesh.vertex_count = vertex_count;
        mesh.face_count = static_cast<int>(store.faces.size());
        mesh.faces = store.faces.data();
        // A std::array of three doubles is laid out like double[3], so the vector's storage can be
        // viewed as rows of three.
        mesh.points = reinterpret_cast<double(*)[3]>(store.points.data());
        mesh.normals = reinterpret_cast<double(*)[3]>(store.normals.data());
        mesh.unshadowed = store.unshadowed_handles.data();
        mesh.shadowed = store.shadowed_handles.data();
        mesh.interreflected = store.interreflected_handles.data();
        meshes_.push_back(mesh);
        // push_back may have moved meshes_, so the scene's pointer is taken afresh after each
        // added mesh.
        scene.meshes = meshes_.data();
        scene.mesh_count = static_cast<int>(meshes_.size());
        scene.triangle_count += mesh.face_count;
    }

    // Goes through the process-wide entry point, so the scene, samples and settings in force at
    // the call decide the result. Returns all the text printed during the pass.
    std::string Run(TransferPassKind kind) {
        ::testing::internal::CaptureStdout();
        RunTransferPass(kind);
        return ::testing::internal::GetCapturedStdout();
    }

    // What the unshadowed projection gives vertex v of mesh m under a diffuse colour.
    std::vector<ShRgb> Expected(int m, int v, const double colour[3]) {
        std::vector<ShRgb> out(COEFFS, ShRgb{0, 0, 0});
        ProjectUnshadowedTransfer(stores_[m]->points[v].data(), stores_[m]->normals[v].data(),
                                  colour, samples_.data(), out.data(), 4, COEFFS);
        return out;
    }

    // Comparing raw bytes is stricter than comparing doubles, since 0.0 and -0.0 differ, and the
    // result can be held directly against a slice of the cache file.
    static std::string Bytes(const std::vector<ShRgb>& v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(ShRgb));
    }

    // The 2 in both suffixes is the band count from SetUp.
    std::string UnshadowedCache() const { return scene_file_ + "_2.dushc"; }
    std::string ShadowedCache() const { return scene_file_ + "_2.dsshc"; }

    // The globals and the mesh pointers lead into these members. Anything that grows one of these
    // vectors must set the matching scene pointer again.
    std::vector<SphericalSample> samples_;
    std::vector<std::vector<double>> sh_values_;
    std::vector<SceneMaterial> materials_;
    std::vector<std::unique_ptr<MeshStore>> stores_;
    std::vector<SceneMesh> meshes_;
    std::string scene_file_;
};

TEST_F(TransferPassTest, PrintsOneProgressLinePerFaceWhenComputingAndWhenReading) {
    AddMesh(3, {{-1, {0, 0, 1}, {0, 1, 2}}, {-1, {0, 0, 1}, {2, 1, 0}}});
    // A mesh without faces prints no line but still counts, so the next one is reported as mesh 3
    // of 3.
    AddMesh(0, {});
    AddMesh(3, {{0, {0, 0, 1}, {0, 1, 2}}});
    EXPECT_EQ(
        "\n SH projecting diffuse unshadowed transfer function...\n"
        " Calculating 2 bands (4 coefficients)...\n"
        "\r Mesh #1 of 3 - face #1 of 2\t\t"
        "\r Mesh #1 of 3 - face #2 of 2\t\t"
        "\r Mesh #3 of 3 - face #1 of 1\t\t"
        "\n SH projecting diffuse unshadowed transfer function done.\n\n",
        Run(PASS_UNSHADOWED));
    // The meshes have 2, 0 and 1 faces, so 3 faces with 3 corners each give 9 records.
    EXPECT_EQ(9 * RECORD_BYTES, ReadFile(UnshadowedCache()).size());
    // The second run finds the file the first one wrote and reads it. It still prints a line per
    // face, which is why mesh 1 appears twice.
    EXPECT_EQ(
        "\n SH projecting diffuse unshadowed transfer function...\n"
        " Calculating 2 bands (4 coefficients)...\n"
        "\r Reading SH Coeffs for mesh #1 of 3\t\t"
        "\r Reading SH Coeffs for mesh #1 of 3\t\t"
        "\r Reading SH Coeffs for mesh #3 of 3\t\t"
        "\n SH projecting diffuse unshadowed transfer function done.\n\n",
        Run(PASS_UNSHADOWED));
}

TEST_F(TransferPassTest, WritesOneRecordPerCornerAndASharedVertexKeepsTheLaterFace) {
    // Vertices 1 and 2 are shared by a red face and a default-material face; 4 is unused.
    AddMesh(5, {{0, {0, 0, 1}, {0, 1, 2}}, {-1, {0, 0, 1}, {2, 1, 3}}});
    Run(PASS_UNSHADOWED);
    const double red[3] = {1.0, 0.0, 0.0};
    const double grey[3] = {0.8, 0.8, 0.8};
    // Records follow the faces and the corner order inside them, not the vertex numbers: 0, 1, 2
    // in red, then 2, 1, 3 in grey.
    EXPECT_EQ(Bytes(Expected(0, 0, red)) + Bytes(Expected(0, 1, red)) + Bytes(Expected(0, 2, red)) +
                  Bytes(Expected(0, 2, grey)) + Bytes(Expected(0, 1, grey)) +
                  Bytes(Expected(0, 3, grey)),
              ReadFile(UnshadowedCache()));
    // The grey face comes second, so its result replaces the red one on vertices 1 and 2, and
    // vertex 3 belongs to it alone.
    const int want_grey[3] = {1, 2, 3};
    for (int v : want_grey) EXPECT_EQ(Bytes(Expected(0, v, grey)), Bytes(stores_[0]->unshadowed[v])) << v;
    EXPECT_EQ(Bytes(Expected(0, 0, red)), Bytes(stores_[0]->unshadowed[0]));
    // No face uses vertex 4, so it keeps the zeros AddMesh gave it.
    EXPECT_EQ(Bytes(std::vector<ShRgb>(COEFFS, ShRgb{0, 0, 0})), Bytes(stores_[0]->unshadowed[4]));
    // Nothing occludes here, so the shadowed pass gives the same numbers into its own vectors.
    Run(PASS_SHADOWED);
    EXPECT_EQ(ReadFile(UnshadowedCache()), ReadFile(ShadowedCache()));
    EXPECT_EQ(Bytes(stores_[0]->unshadowed[2]), Bytes(stores_[0]->shadowed[2]));
}

TEST_F(TransferPassTest, ReadingTakesEveryVectorFromTheFileAndNoCacheRecomputes) {
    AddMesh(3, {{1, {0, 0, 1}, {0, 1, 2}}, {1, {0, 0, 1}, {0, 2, 1}}});
    // Six records whose values say which record they are.
    std::vector<ShRgb> records(6 * COEFFS);
    // Record r starts at element 4 * r, so record 3 holds red values 12 to 15 and a mix-up of
    // records or coefficients is visible.
    for (size_t i = 0; i < records.size(); ++i) records[i] = ShRgb{double(i), -double(i), 0.5};
    {
        // The inner scope closes the stream, so the bytes are on disk before the pass opens the
        // file.
        std::ofstream out(ShadowedCache(), std::ios::binary);
        out << Bytes(records);
    }
    std::string out = Run(PASS_SHADOWED);
    EXPECT_NE(std::string::npos, out.find("Reading SH Coeffs"));
    // Corners of the second face: vertex 0 gets record 3, vertex 2 record 4, vertex 1 record 5.
    const int last_record[3] = {3, 5, 4};
    for (int v = 0; v < 3; ++v) {
        std::vector<ShRgb> want(records.begin() + last_record[v] * COEFFS,
                                records.begin() + (last_record[v] + 1) * COEFFS);
        EXPECT_EQ(Bytes(want), Bytes(stores_[0]->shadowed[v])) << v;
    }
    // The unshadowed pass decides on its own file: there is none, so it computes.
    EXPECT_NE(std::string::npos, Run(PASS_UNSHADOWED).find("\r Mesh #1 of 1 - face #2 of 2\t\t"));

    // With no_cache set the existing file is not read, yet a file is still written: the made-up
    // records are replaced by computed ones, as the checks on its size and first record show.
    settings.no_cache = 1;
    out = Run(PASS_SHADOWED);
    EXPECT_EQ(std::string::npos, out.find("Reading"));
    const double blue[3] = {0.0, 0.5, 1.0};
    // The ray tracer holds no triangles in this test, so the unshadowed reference also fits the
    // shadowed pass.
    EXPECT_EQ(Bytes(Expected(0, 1, blue)), Bytes(stores_[0]->shadowed[1]));
    std::string file = ReadFile(ShadowedCache());
    EXPECT_EQ(6 * RECORD_BYTES, file.size());
    EXPECT_EQ(Bytes(Expected(0, 0, blue)), file.substr(0, RECORD_BYTES));
}

// The pass as a core: everything it reads comes through its input, none of it from the
// process-wide data, which here describe another scene entirely.
TEST_F(TransferPassTest, TheInterreflectedPassRefusesTrianglesThatAreNotTheScenesFaces) {
    // The faces never reached the ray tracer, so a hit could not be turned back into one.
    AddMesh(3, {{1, {0, 0, 1}, {0, 1, 2}}});
    // Two triangles against a scene of one face; the pass compares the two counts and reports both
    // in its message.
    AddTriangle(0, 0, 0, 1, 0, 0, 0, 1, 0);
    AddTriangle(0, 0, 1, 1, 0, 1, 0, 1, 1);
    BuildBsp();
    TransferPassInput input;
    input.scene = &scene;
    input.samples = samples_.data();
    input.sample_count = 4;
    input.bands = 2;
    input.coeff_count = COEFFS;
    input.threads = 1;
    input.bounces = 1;
    input.no_cache = false;
    input.scene_file = scene_file_;
    // The interreflected cache name carries the band count and then the bounce count, here 2 and
    // 1.
    const std::string cache = scene_file_ + "_2_1.dishc";
    unlink(cache.c_str());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, ProcessTransferPass(PASS_INTERREFLECTED, input));
    EXPECT_NE(std::string::npos,
              ::testing::internal::GetCapturedStdout().find(
                  "\n Interreflected transfer failed: the scene has 1 faces but the ray tracer 2 "
                  "triangles.\n"));
    // Nothing is left for a later run to read, not even the temporary file.
    EXPECT_NE(0, access(cache.c_str(), F_OK));
    // The process id is part of the temporary name. This string has to follow the name the pass
    // builds, or the check below looks at a path nobody writes.
    const std::string temp = cache + "." + std::to_string(getpid()) + ".tmp";
    EXPECT_NE(0, access(temp.c_str(), F_OK));
}

TEST_F(TransferPassTest, TheCoreReadsOnlyItsInput) {
    AddMesh(3, {{1, {0, 0, 1}, {0, 1, 2}}, {-1, {0, 0, 1}, {2, 1, 0}}});
    const std::string expected_out = Run(PASS_SHADOWED);
    const std::string expected_file = ReadFile(ShadowedCache());
    const std::vector<ShRgb> expected_vector = stores_[0]->shadowed[2];
    // Without its cache the core has to compute again, and the cleared vector below shows that it
    // also stores the result. Assigning the same length keeps the buffer, so the mesh's handle
    // still points at it.
    unlink(ShadowedCache().c_str());
    stores_[0]->shadowed[2].assign(COEFFS, ShRgb{0, 0, 0});

    // A shallow copy: own shares the mesh arrays with scene, so the core's results still land in
    // stores_.
    Scene own = scene;
    TransferPassInput input;
    input.scene = &own;
    input.samples = samples_.data();
    input.sample_count = 4;
    input.bands = 2;
    input.coeff_count = COEFFS;
    input.threads = 3;
    input.no_cache = false;
    input.scene_file = scene_file_;
    // From here the globals hold an empty scene, no samples, default settings and another file
    // name, so a read from any of them would change the output or the path. The 3 threads in the
    // input must not change the result either.
    scene = Scene{};
    spherical_samples = nullptr;
    SetDefaultSettings(&settings);
    settings.scene_file = scene_file_ + ".other";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, ProcessTransferPass(PASS_SHADOWED, input));
    EXPECT_EQ(expected_out, ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(expected_file, ReadFile(ShadowedCache()));
    EXPECT_EQ(Bytes(expected_vector), Bytes(stores_[0]->shadowed[2]));
}

TEST_F(TransferPassTest, ASceneWithoutFacesGivesAnEmptyFileThatReadsAsNothing) {
    AddMesh(2, {});
    EXPECT_EQ(
        "\n SH projecting diffuse shadowed transfer function...\n"
        " Calculating 2 bands (4 coefficients)...\n"
        "\n SH projecting diffuse shadowed transfer function done.\n\n",
        Run(PASS_SHADOWED));
    EXPECT_EQ("", ReadFile(ShadowedCache()));
    // The stream opens only when the file exists, which tells an empty cache from an absent one.
    std::ifstream exists(ShadowedCache());
    EXPECT_TRUE(exists.good());
}

}  // namespace

namespace {

using TransferPassThreadsTest = TransferPassTest;

// Every corner computed in turn, as the pass is first described: the records it writes and
// the vector each vertex ends with.
struct CornerByCorner {
    std::string records;
    std::vector<std::vector<std::string>> last;  // [mesh][vertex], empty when unused
};

// A single-threaded reference that reads the same globals as the pass and reuses nothing between
// corners. A vertex used by several faces is projected again for each, and the last result stays
// in last.
CornerByCorner ComputeEveryCorner(TransferPassKind kind) {
    CornerByCorner out;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        // Creates one empty string per vertex; a projected corner is never empty, so emptiness
        // marks a vertex without faces.
        out.last.emplace_back(static_cast<size_t>(mesh.vertex_count));
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const SceneMaterial& material =
                face.material == -1 ? scene.default_material : scene.materials[face.material];
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                std::vector<ShRgb> t(COEFFS, ShRgb{0, 0, 0});
                (kind == PASS_SHADOWED ? ProjectShadowedTransfer : ProjectUnshadowedTransfer)(
                    mesh.points[v], mesh.normals[v], material.diffuse, spherical_samples, t.data(),
                    settings.sample_count, COEFFS);
                const std::string bytes(reinterpret_cast<const char*>(t.data()), RECORD_BYTES);
                out.records += bytes;
                out.last[m][v] = bytes;
            }
        }
    }
    return out;
}

}  // namespace

// Checks that sharing results between corners and splitting work over threads leave no trace in
// the output. The two meshes with faces mix repeated, alternating and nearly equal colours on
// shared vertices, where a wrongly reused result would show.
TEST_F(TransferPassThreadsTest, GivesWhatComputingEveryCornerGivesForAnyNumberOfThreads) {
    // A third material with the first one's diffuse colour: its faces share their vertices'
    // results with the first material's.
    materials_.push_back(
        SceneMaterial{2, {0.5, 0.5, 0.5}, {1.0, 0.0, 0.0}, {0, 0, 0}, 1.0, nullptr});
    // And one that differs from red in green only.
    materials_.push_back(SceneMaterial{3, {0, 0, 0}, {1.0, 0.25, 0.0}, {0, 0, 0}, 1.0, nullptr});
    // The push_backs above may have moved the materials, so the pointer and the count are set
    // again.
    scene.materials = materials_.data();
    scene.material_count = 4;
    // Vertex 2 is used under four colours in turn, vertex 1 under red, blue, red again and
    // orange, 6 by no face at all.
    AddMesh(7, {{0, {0, 0, 1}, {0, 1, 2}},
                {1, {0, 0, 1}, {2, 1, 3}},
                {-1, {0, 0, 1}, {3, 4, 2}},
                {2, {0, 0, 1}, {4, 2, 5}},
                {0, {0, 0, 1}, {5, 1, 0}},
                {1, {0, 0, 1}, {2, 5, 4}},
                {3, {0, 0, 1}, {1, 5, 0}}});
    AddMesh(0, {});
    AddMesh(4, {{1, {0, 0, 1}, {0, 1, 2}}, {1, {0, 0, 1}, {2, 1, 3}}, {0, {0, 0, 1}, {3, 1, 0}}});
    // A roof over the first vertices, so that the shadowed pass has something to find.
    AddTriangle(-0.5, -1, 2, 2.5, -1, 2, -0.5, 1, 2);
    // The roof ends at x = 2.5 about two units up. A ray straight up from vertex 0 meets it, while
    // one from vertex 3 passes beside it, so the shading differs along the mesh.
    AddTriangle(-0.5, 1, 2, 2.5, -1, 2, 2.5, 1, 2.5);
    BuildBsp();

    // Lines are expected in face order for each thread count: 7 for the first mesh, none for the
    // empty one and 3 for the last.
    std::string progress;
    const int FACES[3] = {7, 0, 3};
    for (int m = 0; m < 3; ++m) {
        for (int f = 0; f < FACES[m]; ++f) {
            progress += "\r Mesh #" + std::to_string(m + 1) + " of 3 - face #" + std::to_string(f + 1) +
                        " of " + std::to_string(FACES[m]) + "\t\t";
        }
    }
    for (TransferPassKind kind : {PASS_UNSHADOWED, PASS_SHADOWED}) {
        const CornerByCorner want = ComputeEveryCorner(kind);
        const std::string name = kind == PASS_SHADOWED ? "shadowed" : "unshadowed";
        const std::string want_out = "\n SH projecting diffuse " + name + " transfer function...\n" +
                                     " Calculating 2 bands (4 coefficients)...\n" + progress +
                                     "\n SH projecting diffuse " + name +
                                     " transfer function done.\n\n";
        for (int threads : {1, 2, 3, 8, 0}) {
            SCOPED_TRACE(name + " pass on " + std::to_string(threads) + " threads");
            settings.threads = threads;
            // Otherwise the second thread count would read the file the first one wrote and
            // compute nothing.
            settings.no_cache = 1;
            // Stale values, so that every vector must be written by the pass.
            for (auto& store : stores_) {
                for (auto& vectors : {&store->unshadowed, &store->shadowed}) {
                    for (auto& v : *vectors) std::fill(v.begin(), v.end(), ShRgb{7, 7, 7});
                }
            }
            EXPECT_EQ(want_out, Run(kind));
            EXPECT_EQ(want.records,
                      ReadFile(kind == PASS_SHADOWED ? ShadowedCache() : UnshadowedCache()));
            for (size_t m = 0; m < stores_.size(); ++m) {
                auto& vectors = kind == PASS_SHADOWED ? stores_[m]->shadowed : stores_[m]->unshadowed;
                for (size_t v = 0; v < vectors.size(); ++v) {
                    // A vertex without faces must still hold the 7s, so the pass may not clear or
                    // write vectors it has no corner for.
                    const std::string stale = Bytes(std::vector<ShRgb>(COEFFS, ShRgb{7, 7, 7}));
                    const std::string& expected = want.last[m][v].empty() ? stale : want.last[m][v];
                    EXPECT_EQ(expected, Bytes(vectors[v])) << "mesh " << m << " vertex " << v;
                }
            }
        }
    }
    // The roof must really shade some corners, or the shadowed pass proves nothing.
    EXPECT_NE(ComputeEveryCorner(PASS_UNSHADOWED).records, ComputeEveryCorner(PASS_SHADOWED).records);
}
