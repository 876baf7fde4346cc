// Whole runs of the program with --render and no display server: the pictures written, the
// order of the messages, and the errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/png_read.h"
#include "support/run_binary.h"
#include "support/run_dir.h"
#include "support/texture_fixtures.h"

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

namespace {

// Where the pixels of each dominant colour lie: their count and mean column and row.
struct ColourSpread {
    int count = 0;
    double x = 0, y = 0;
};

ColourSpread Dominant(const PngImage& image, int channel) {
    ColourSpread s;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            int p[3];
            image.Pixel(x, y, p);
            const int others = std::max(p[(channel + 1) % 3], p[(channel + 2) % 3]);
            if (p[channel] < 40 || p[channel] < others + 30) continue;
            ++s.count;
            s.x += x;
            s.y += y;
        }
    }
    if (s.count > 0) {
        s.x /= s.count;
        s.y /= s.count;
    }
    return s;
}

TEST_F(RenderRunTest, TexturedFacesShowTheirTextureAndTheirCornersColours) {
    // The quad's image: red far left, green far right, blue near left, white near right, as
    // seen by its camera from the near side.
    WriteBytes(dir_ + "quad.png", EncodeTestImage(QuadrantImage(8), TEST_PNG));
    TexturedQuadOptions options;
    options.diffuse[1] = options.diffuse[2] = 1.0;
    WriteTexturedQuad(dir_, QUAD_3DS, options);
    const RunResult r =
        Run({"-3ds", "quad.3ds", "-gt", "-rm", "default", "-r", "default.png", "-rm", "shadowed",
             "-r", "shadowed.png", "-rm", "glossy", "-r", "glossy.png"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const PngImage lit = Png("default.png");
    const ColourSpread red = Dominant(lit, 0), green = Dominant(lit, 1), blue = Dominant(lit, 2);
    ASSERT_GT(red.count, 50);
    ASSERT_GT(green.count, 50);
    ASSERT_GT(blue.count, 50);
    EXPECT_LT(red.x, green.x);
    EXPECT_LT(red.y, blue.y);  // rows count from the top: far is higher up
    EXPECT_LT(blue.x, green.x);
    // The SH modes show each corner's mean: reddish towards the far left corner, greenish
    // towards the far right one.
    for (const char* mode : {"shadowed.png", "glossy.png"}) {
        SCOPED_TRACE(mode);
        const PngImage sh = Png(mode);
        const ColourSpread sh_red = Dominant(sh, 0), sh_green = Dominant(sh, 1);
        ASSERT_GT(sh_red.count, 10);
        ASSERT_GT(sh_green.count, 10);
        EXPECT_LT(sh_red.x, sh_green.x);
    }
}

}  // namespace
