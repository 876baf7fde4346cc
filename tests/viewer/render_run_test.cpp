// Whole runs of the program with --render and no display server: the pictures written, the
// order of the messages, and the errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/png_read.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// A grey floor under a plate, seen by two cameras from different sides.
WriterScene FixtureScene() {
    WriterScene s;
    WriterMaterial grey;
    grey.name = "grey";
    s.materials = {grey};
    WriterMesh floor;
    floor.name = "floor";
    AppendGrid(&floor, -3, -3, 3, 3, 0, 6, "grey");
    AppendBox(&floor, {{-1, -1, 1}}, {{1, 1, 1.1f}}, "grey");
    s.meshes = {floor};
    WriterCamera a = CameraAt("cam0", {{0, -5, 3}}, {{0, 0, 0}});
    WriterCamera b = CameraAt("cam1", {{4, 4, 6}}, {{0, 0, 0}});
    s.cameras = {a, b};
    return s;
}

class RenderRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        const std::vector<float> white(16 * 16 * 3, 1.0f);
        ASSERT_EQ(0, WriteRgbeFile((dir_ + "probe.hdr").c_str(), white.data(), 16, 16, false));
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), FixtureScene()));
    }
    // Runs with no display server to be found; env are extra NAME=value settings.
    RunResult Run(std::vector<std::string> extra, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
        args.insert(args.end(), env.begin(), env.end());
        args.insert(args.end(), {VELUCAST_BINARY, "-nd", "-s", "8", "-b", "3", "-w", "160", "-h",
                                 "120", "-3ds", "scene.3ds", "-hdr", "probe.hdr"});
        args.insert(args.end(), extra.begin(), extra.end());
        return RunBinary("/usr/bin/env", args, dir_);
    }

    PngImage Png(const std::string& name) {
        PngImage image;
        EXPECT_TRUE(ReadPng(dir_ + name, &image)) << name;
        return image;
    }
};

// A mode or camera after the last render is ignored, even the interreflected mode without its
// pass.
TEST_F(RenderRunTest, ModesAndCamerasApplyToTheRendersAfterThem) {
    const RunResult r =
        Run({"--render", "default.png", "-rm", "unshadowed", "-r", "unshadowed.png",
             "--render-mode", "shadowed", "-r", "shadowed.png", "-rc", "1", "-r", "camera1.png",
             "--render-camera", "-1", "-r", "camera-1.png", "-rc", "3", "-r", "camera3.png",
             "-rm", "default", "-r", "default1.png", "-rm", "interreflected", "-rc", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char* names[] = {"default.png", "unshadowed.png", "shadowed.png", "camera1.png",
                           "camera-1.png", "camera3.png", "default1.png"};
    // After the passes, in the order given, before the closing message.
    size_t at = r.out.find("shadowed transfer function done.");
    for (const char* name : names) {
        const size_t next = r.out.find(std::string(" Rendered ") + name + "\n");
        ASSERT_NE(next, std::string::npos) << name << "\n" << r.out;
        EXPECT_LT(at, next) << name;
        at = next;
    }
    EXPECT_LT(at, r.out.find("\n Cleaning up memory and exiting..."));

    std::vector<PngImage> images;
    for (const char* name : names) {
        images.push_back(Png(name));
        EXPECT_EQ(images.back().width, 160);
        EXPECT_EQ(images.back().height, 120);
        EXPECT_EQ(images.back().bit_depth, 8);
        EXPECT_EQ(images.back().colour_type, 2);  // RGB
    }
    // Three modes, three pictures; the camera wraps like the "<" and ">" keys, both ways.
    EXPECT_NE(images[0].rgb, images[1].rgb);
    EXPECT_NE(images[1].rgb, images[2].rgb);
    EXPECT_NE(images[2].rgb, images[3].rgb);
    EXPECT_EQ(images[3].rgb, images[4].rgb);
    EXPECT_EQ(images[3].rgb, images[5].rgb);
    // Mode and camera are independent: default mode through camera 1.
    EXPECT_NE(images[6].rgb, images[0].rgb);
}

TEST_F(RenderRunTest, BadValuesAndFailures) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"-r", "picture.bmp"}, {}, 255, " render file must end in .png.\n"},
        {{"-rm", "flat", "-r", "picture.png"},
         {},
         255,
         " render mode must be default, unshadowed, shadowed, interreflected or glossy.\n"},
        {{"-rm", "interreflected", "-r", "picture.png"},
         {},
         255,
         " interreflected mode needs -ib 1 or more.\n"},
        {{"-ib", "0", "-rm", "interreflected", "-r", "picture.png"},
         {},
         255,
         " interreflected mode needs -ib 1 or more.\n"},
        {{"-rm", "glossy", "-r", "picture.png"}, {}, 255, " glossy mode needs -gt.\n"},
        {{"-ib", "1", "-rm", "glossy", "-r", "picture.png"}, {}, 255, " glossy mode needs -gt.\n"},
        {{"-r", "no/such/dir/picture.png"},
         {},
         1,
         " Render to no/such/dir/picture.png failed: No such file or directory\n"},
        // No EGL driver to be found: as on a machine without Mesa's EGL.
        {{"-r", "picture.png"},
         {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json"},
         1,
         " Off-screen rendering is not available: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = Run(c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find(" Rendered"), std::string::npos);
        EXPECT_EQ(r.out.find("Cleaning up memory"), std::string::npos);
        EXPECT_NE(access((dir_ + "picture.png").c_str(), F_OK), 0);
    }
}

}  // namespace
