// Whole runs on scene files of other formats and on scenes without a camera.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_convert.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// Runs the program on small scenes in several file formats and checks its exit status, printed
// text, cache names and cache bytes. SetUp fills the run directory with a probe and scene files;
// the tests then start the program through Run and look at what it left there. The glTF and OBJ
// scenes are converted from scene.3ds, so that file has to be written first. Runs within a test
// share the directory and Run passes no -nc, so a cache left by one run is there for the next.
class SceneRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        ASSERT_TRUE(WriteVaryingProbe(dir_ + "probe.hdr"));
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), FloorAndRoof(true)));
        ASSERT_TRUE(WriteScene3ds((dir_ + "nocamera.3ds").c_str(), FloorAndRoof(false)));
        // Default-constructed, with neither camera nor geometry: the file loads, but -ac then has
        // nothing to frame and the run must fail.
        WriterScene empty;
        ASSERT_TRUE(WriteScene3ds((dir_ + "empty.3ds").c_str(), empty));
        ASSERT_TRUE(Convert3dsToGltf((dir_ + "scene.3ds").c_str(), (dir_ + "scene.gltf").c_str()));
        ASSERT_TRUE(Convert3dsToObj((dir_ + "scene.3ds").c_str(), (dir_ + "scene.obj").c_str(),
                                    "scene.mtl"));
        // Two of its cubes hang under nodes that mirror.
        WriteFile(dir_ + "mirrored.fbx",
                  ReadFile(ASSIMP_MODELS_DIR "/FBX/cubes_with_mirroring_and_pivot.fbx"));
        // A face without corners, on which the library aborts.
        WriteFile(dir_ + "broken.ply",
                  "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float "
                  "y\nproperty float z\n"
                  "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 "
                  "0\n0 1 0\n0\n");
    }
    // The shared options go first and the case's own after them, the scene option included, as the
    // cases spell it both --scene and -3ds.
    RunResult Run(std::vector<std::string> args) {
        std::vector<std::string> all = {"-nd", "-s", "6", "-v", "-hdr", "probe.hdr"};
        all.insert(all.end(), args.begin(), args.end());
        return RunInDir(VELUCAST_BINARY, all);
    }
    bool Exists(const std::string& name) const {
        struct stat st;
        return stat((dir_ + name).c_str(), &st) == 0;
    }
};

// The OBJ run gets this view without asking, while a .3ds file without a camera needs -ac for it
// and fails otherwise.
const char FRAMING[] = " Scene has no camera; using a view that frames the whole scene.\n";

TEST_F(SceneRunTest, EveryFormatRunsWithItsMessagesAndCacheNames) {
    // A cache name is the scene file's name, then _up and the axis if -up asks for another than
    // the format's own, then _r2 for the mirrored FBX, then _4. The own axis of glTF is y, so -up
    // y adds nothing there, while a .3ds file gets _upy from it. The failing cases expect status
    // 255 and name no cache.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;  // a part of what is printed
        std::string cache;   // the unshadowed cache the run leaves; empty: none
    } cases[] = {
        {{"--scene", "scene.gltf"},
         0,
         "\n Loading scene file: scene.gltf\n Scene file loaded successfully\n Scene contains: 1 "
         "camera(s), 0 light(s), "
         "2 material(s)\n                 2 meshe(s), 4 triangle(s)\n",
         "scene.gltf_4.dushc"},
        {{"-3ds", "scene.gltf", "-up", "y"},
         0,
         " Scene file loaded successfully\n",
         "scene.gltf_4.dushc"},
        {{"-3ds", "scene.gltf", "--up", "z"},
         0,
         " Scene file loaded successfully\n",
         "scene.gltf_upz_4.dushc"},
        {{"-3ds", "scene.obj"},
         0,
         std::string(" Scene file loaded successfully\n") + FRAMING +
             " Scene contains: 0 camera(s)",
         "scene.obj_4.dushc"},
        {{"-3ds", "scene.3ds", "-up", "y"},
         0,
         " 3DS file loaded successfully\n Scene contains",
         "scene.3ds_upy_4.dushc"},
        // Read otherwise than before (its mirrored nodes), so no earlier cache is taken.
        {{"-3ds", "mirrored.fbx"},
         0,
         " Scene file loaded successfully\n",
         "mirrored.fbx_r2_4.dushc"},
        {{"-3ds", "mirrored.fbx", "-up", "z"},
         0,
         " Scene file loaded successfully\n",
         "mirrored.fbx_upz_r2_4.dushc"},
        {{"-3ds", "nocamera.3ds"}, 255, "\n No Camera found in 3ds file.\n\n", ""},
        {{"-3ds", "nocamera.3ds", "-ac"},
         0,
         std::string(" 3DS file loaded successfully\n") + FRAMING,
         "nocamera.3ds_4.dushc"},
        {{"--autocamera", "-3ds", "empty.3ds"},
         255,
         " 3DS file loaded successfully\n Scene has no camera and nothing to frame.\n",
         ""},
        {{"-3ds", "broken.ply"},
         255,
         "\n Loading scene file: broken.ply\n Loading scene file failed: ",
         ""},
        {{"-3ds", "scene.gltf", "-up", "x"}, 255, " up axis must be y or z.\n", ""},
    };
    for (const auto& c : cases) {
        const RunResult r = Run(c.args);
        // Labels a failure with the first three arguments at most. Every case has at least two, so
        // c.args[1] exists.
        const std::string what =
            c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << what << "\n" << r.out;
        if (!c.cache.empty()) {
            EXPECT_TRUE(Exists(c.cache)) << what;
            // Derives the shadowed pass's name: scene.gltf_4.dushc without its last four letters
            // is scene.gltf_4.d, which becomes scene.gltf_4.dsshc.
            EXPECT_TRUE(Exists(c.cache.substr(0, c.cache.size() - 4) + "sshc")) << what;
        }
    }
    EXPECT_FALSE(Exists("scene.gltf_upy_4.dushc"))
        << "the format's own axis adds nothing to the name";
    // Every pass's cache carries the axis, the interreflected one too.
    ASSERT_EQ(Run({"-3ds", "scene.gltf", "-up", "z", "-ib", "1"}).status, 0);
    EXPECT_TRUE(Exists("scene.gltf_upz_4_1.dishc"));
}

// A PLY header without its end makes the import library read on forever. The run ends once
// the import has taken its limit, and says which and how to give it more.
TEST_F(SceneRunTest, AnImportThatHangsEndsNearItsLimit) {
    const std::string header =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property float z\n";
    WriteFile(dir_ + "hang.ply", header + "0 0 0\n1 0 0\n0 1 0\n");
    // 1.5 MiB of comments: 10 s + 1.5 s, rounded up.
    std::string comments;
    while (comments.size() < (3u << 19)) comments += "comment " + std::string(91, 'c') + "\n";
    WriteFile(dir_ + "hang-large.ply", "ply\nformat ascii 1.0\n" + comments.substr(0, 3u << 19) +
                                           header.substr(header.find("element")) +
                                           "0 0 0\n1 0 0\n0 1 0\n");
    // A limit given as an option replaces the one worked out from the file's size: hang-large.ply
    // ends after 2 s with it and after 12 s without.
    const struct {
        std::vector<std::string> args;
        int limit;
    } cases[] = {
        {{"-3ds", "hang.ply", "-it", "1"}, 1},
        {{"-3ds", "hang-large.ply", "--import-timeout", "2"}, 2},
        {{"-3ds", "hang-large.ply"}, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + std::to_string(c.limit));
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = Run(c.args);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(255, r.status);
        const std::string expected = "\n Loading scene file: " + c.args[1] +
                                     "\n Loading scene file failed: the import took longer than " +
                                     std::to_string(c.limit) + " s (see --import-timeout).\n";
        EXPECT_NE(std::string::npos, r.out.find(expected)) << r.out;
        // The lower bound shows that the run waited for its limit. The upper one leaves 20 s for
        // starting the process and for a busy machine.
        EXPECT_GE(seconds, c.limit);
        EXPECT_LT(seconds, c.limit + 20.0);
    }
}

// Equal bytes need more than equal geometry: the records lie corner by corner, so conversion and
// import must also keep the order of faces and corners. The OBJ scene has no camera and runs with
// the framing view, which therefore must not influence the caches.
TEST_F(SceneRunTest, ConvertedSceneLeavesTheSameCachesAsTheThreeDsFile) {
    ASSERT_EQ(Run({"-3ds", "scene.3ds"}).status, 0);
    ASSERT_EQ(Run({"-3ds", "scene.gltf"}).status, 0);
    ASSERT_EQ(Run({"-3ds", "scene.obj"}).status, 0);
    for (const char* extension : {".dushc", ".dsshc"}) {
        const std::string reference = ReadFile(dir_ + "scene.3ds_4" + extension);
        // 4 faces x 3 corners x 16 coefficients x 24 bytes = 4608. Checking the reference first
        // keeps empty files from passing as equal ones.
        ASSERT_EQ(reference.size(), 4u * 3 * 16 * 24);
        EXPECT_EQ(ReadFile(dir_ + "scene.gltf_4" + extension), reference) << extension;
        EXPECT_EQ(ReadFile(dir_ + "scene.obj_4" + extension), reference) << extension;
    }
}

}  // namespace
