// --render against the window: the off-screen picture holds exactly the pixels that the
// window's own capture of the same frame holds, for every mode (the interreflected one
// included), in list and in direct mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/png_read.h"
#include "support/run_binary.h"
#include "window_session.h"

namespace {

const double WINDOW_TIMEOUT_SECONDS = 60;
const double COMMAND_TIMEOUT_SECONDS = 20;
const int WIDTH = 240;
const int HEIGHT = 180;

// Coloured boxes on a grey floor, so that every mode shows shading, shadow and colour; two
// cameras.
WriterScene FixtureScene() {
    WriterScene s;
    WriterMaterial grey;
    grey.name = "grey";
    WriterMaterial orange;
    orange.name = "orange";
    orange.ambient = {{0.2f, 0.1f, 0.0f}};
    orange.diffuse = {{0.9f, 0.5f, 0.1f}};
    orange.specular = {{0.5f, 0.5f, 0.5f}};
    orange.shininess = 0.4f;
    s.materials = {grey, orange};
    WriterMesh floor;
    floor.name = "floor";
    AppendGrid(&floor, -3, -3, 3, 3, 0, 8, "grey");
    WriterMesh boxes;
    boxes.name = "boxes";
    AppendBox(&boxes, {{-1, -1, 0}}, {{0, 0, 1.5f}}, "orange");
    AppendBox(&boxes, {{0.5f, 0.5f, 0}}, {{1.5f, 1.2f, 0.7f}}, "grey");
    s.meshes = {floor, boxes};
    WriterCamera a = CameraAt("cam0", {{1, -6, 4}}, {{0, 0, 0.5f}});
    WriterCamera b = CameraAt("cam1", {{-5, 3, 3}}, {{0, 0, 0}});
    s.cameras = {a, b};
    return s;
}

using Clock = std::chrono::steady_clock;

// The parameter chooses the drawing path: true adds -dm, false leaves it out. Each case has a
// directory and an X server of its own. dir_ has no trailing slash here, so file names are joined
// to it with one.
class RenderWindowTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // A skip here leaves dir_ empty, and TearDown, which still runs, then has nothing to
        // remove.
        if (!WindowToolsAvailable()) GTEST_SKIP() << "Xvfb, xdotool or timeout is missing";
        std::string pattern = ::testing::TempDir() + "renderwindow.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        dir_ = pattern;
        ASSERT_TRUE(WriteScene3ds((dir_ + "/scene.3ds").c_str(), FixtureScene()));
        // A probe brighter in one half, so that shadows and colours vary over the scene.
        std::vector<float> pixels(32 * 32 * 3);
        // i / 3 is the pixel and % 32 its column: value 47 belongs to column 15 and gets 3.0,
        // value 48 to column 16 and gets 0.5.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i / 3) % 32 < 16 ? 3.0f : 0.5f;
        ASSERT_EQ(0, WriteRgbeFile((dir_ + "/probe.hdr").c_str(), pixels.data(), 32, 32, false));
        std::string error;
        ASSERT_TRUE(server_.Start(1024, 768, &error)) << error;
    }
    void TearDown() override {
        // After a failure the directory stays, with its captures and renders, for a look at what
        // differed.
        if (!dir_.empty() && !HasFailure()) RunBinary("/bin/rm", {"-rf", dir_});
    }

    // The window and the off-screen run share these options, since a change in one run alone could
    // change its pixels. The scene and probe names are relative, so both runs must start in dir_.
    // The interreflected mode needs -ib 1 or more.
    std::vector<std::string> Options() const {
        std::vector<std::string> options = {"-s", "12", "-b", "3", "-ib", "1",
                                            "-w", std::to_string(WIDTH),
                                            "-h", std::to_string(HEIGHT), "-3ds", "scene.3ds",
                                            "-hdr", "probe.hdr"};
        if (GetParam()) options.push_back("-dm");
        return options;
    }

    // Presses "b" and returns the capture, read back.
    BmpImage Capture(ViewerProcess* viewer, int number) {
        char name[32];
        // Captures are numbered from 0 within a run, so number must follow the order of the calls:
        // 3 gives Velucast0003.bmp.
        snprintf(name, sizeof name, "Velucast%.4d.bmp", number);
        // Taken before the key press, so that the wait looks only at later output and cannot miss
        // a quick answer.
        const size_t from = viewer->Output().size();
        EXPECT_TRUE(viewer->Keys({"b"}));
        EXPECT_TRUE(viewer->WaitForOutput(std::string(" Screen captured to ") + name + "\n",
                                          COMMAND_TIMEOUT_SECONDS, from))
            << viewer->Output();
        BmpImage image;
        std::string error;
        EXPECT_TRUE(ReadBmp(dir_ + "/" + name, &image, &error)) << error;
        return image;
    }

    std::string dir_;
    XServer server_;
};

// Compares pixel by pixel, reporting the first difference with its place and both colours, and
// after that just the count. A failed ASSERT leaves this function but not the test, so the caller
// goes on to its next picture.
void ExpectSamePixels(const BmpImage& window, const PngImage& render) {
    ASSERT_EQ(window.width, render.width);
    ASSERT_EQ(window.height, render.height);
    int differing = 0;
    for (int y = 0; y < render.height; ++y) {
        for (int x = 0; x < render.width; ++x) {
            int a[3], b[3];
            window.Pixel(x, y, a);
            render.Pixel(x, y, b);
            if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
                if (differing++ == 0)
                    ADD_FAILURE() << "first difference at " << x << "," << y << ": window " << a[0]
                                  << " " << a[1] << " " << a[2] << ", render " << b[0] << " "
                                  << b[1] << " " << b[2];
            }
        }
    }
    EXPECT_EQ(differing, 0);
    // Two black pictures would match as well, so a match counts only if the window showed
    // something.
    EXPECT_GT(window.LitPixels(), 0) << "the frame should show something";
}

TEST_P(RenderWindowTest, RenderEqualsTheWindowsCaptureOfTheSameFrame) {
    // The window: the modes through camera 0, the shadowed mode through camera 1, then the
    // interreflected mode through camera 0 again. A render
    // before the window opens (the shadowed mode by default) leaves the window as it would be.
    ViewerProcess viewer;
    std::vector<std::string> window_options = Options();
    window_options.insert(window_options.end(), {"-r", "before-window.png"});
    ASSERT_TRUE(viewer.Start(VELUCAST_BINARY, window_options, dir_, dir_));
    ASSERT_TRUE(viewer.WaitForWindow(WINDOW_TIMEOUT_SECONDS)) << viewer.Output() << viewer.Errors();
    std::vector<BmpImage> window;
    window.push_back(Capture(&viewer, 0));
    // The d key steps to the next mode: default, unshadowed, shadowed, interreflected. Mode and
    // camera persist between captures, so the order of the keys decides what each frame holds.
    ASSERT_TRUE(viewer.Keys({"d"}));
    window.push_back(Capture(&viewer, 1));
    ASSERT_TRUE(viewer.Keys({"d"}));
    window.push_back(Capture(&viewer, 2));
    ASSERT_TRUE(viewer.Keys({"greater"}));
    window.push_back(Capture(&viewer, 3));
    // The less key returns to camera 0 before d moves on from the shadowed mode.
    ASSERT_TRUE(viewer.Keys({"less", "d"}));
    window.push_back(Capture(&viewer, 4));
    ASSERT_TRUE(viewer.Keys({"q"}));
    int status = -2;
    ASSERT_TRUE(viewer.WaitForExit(COMMAND_TIMEOUT_SECONDS, &status));

    // The same frames off screen, with no display server in reach.
    std::vector<std::string> args = {"-u", "DISPLAY", VELUCAST_BINARY, "-nd"};
    const std::vector<std::string> options = Options();
    args.insert(args.end(), options.begin(), options.end());
    // -rm and -rc hold for the renders after them: camera1.png is still shadowed, and -rc 0 must
    // come before the interreflected render for it to match frame 4.
    args.insert(args.end(), {"-rm", "default", "-r", "default.png", "-rm", "unshadowed", "-r",
                             "unshadowed.png", "-rm", "shadowed", "-r", "shadowed.png", "-rc",
                             "1", "-r", "camera1.png", "-rc", "0", "-rm", "interreflected", "-r",
                             "interreflected.png"});
    const RunResult r = RunBinary("/usr/bin/env", args, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(viewer.Output().find(" Rendered before-window.png\n"), std::string::npos);
    const char* names[] = {"default.png", "unshadowed.png", "shadowed.png", "camera1.png",
                           "interreflected.png", "before-window.png"};
    // Index of the capture each render must equal. before-window.png was made without -rm or -rc,
    // so it is compared with frame 2, the shadowed mode through camera 0.
    const int window_frame[] = {0, 1, 2, 3, 4, 2};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(names[i]);
        PngImage render;
        ASSERT_TRUE(ReadPng(dir_ + "/" + names[i], &render));
        ExpectSamePixels(window[static_cast<size_t>(window_frame[i])], render);
    }
}

// The glossy mode, fifth after the interreflected one, through both cameras: its colours depend
// on the eye, and the window draws them for each view as the render does.
TEST_P(RenderWindowTest, GlossyRenderEqualsTheWindowsCaptureForEachCamera) {
    ViewerProcess viewer;
    std::vector<std::string> window_options = Options();
    window_options.push_back("-gt");
    ASSERT_TRUE(viewer.Start(VELUCAST_BINARY, window_options, dir_, dir_));
    ASSERT_TRUE(viewer.WaitForWindow(WINDOW_TIMEOUT_SECONDS)) << viewer.Output() << viewer.Errors();
    ASSERT_TRUE(viewer.Keys({"d", "d", "d"}));
    const BmpImage interreflected = Capture(&viewer, 0);
    ASSERT_TRUE(viewer.Keys({"d"}));
    const BmpImage glossy0 = Capture(&viewer, 1);
    ASSERT_TRUE(viewer.Keys({"greater"}));
    const BmpImage glossy1 = Capture(&viewer, 2);
    ASSERT_TRUE(viewer.Keys({"q"}));
    int status = -2;
    ASSERT_TRUE(viewer.WaitForExit(COMMAND_TIMEOUT_SECONDS, &status));

    std::vector<std::string> args = {"-u", "DISPLAY", VELUCAST_BINARY, "-nd", "-gt"};
    const std::vector<std::string> options = Options();
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(),
                {"-rm", "glossy", "-r", "glossy0.png", "-rc", "1", "-r", "glossy1.png"});
    const RunResult r = RunBinary("/usr/bin/env", args, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    PngImage render;
    ASSERT_TRUE(ReadPng(dir_ + "/glossy0.png", &render));
    ExpectSamePixels(glossy0, render);
    ASSERT_TRUE(ReadPng(dir_ + "/glossy1.png", &render));
    ExpectSamePixels(glossy1, render);
    // The orange box's specular colour shows: the glossy frame is not the diffuse one.
    EXPECT_NE(interreflected.bytes, glossy0.bytes);
}

// The light turned by the keys and the middle drag, and switched to another probe, against
// renders with the same rotation (-rl) and probe (-rp): pixel for pixel.
TEST_P(RenderWindowTest, TurnedLightAndOtherProbeEqualTheirRenders) {
    // A second probe, bright in its top rows instead of its left half.
    std::vector<float> pixels(32 * 32 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i / (3 * 32) < 10 ? 4.0f : 0.3f;
    ASSERT_EQ(0, WriteRgbeFile((dir_ + "/other.hdr").c_str(), pixels.data(), 32, 32, false));
    std::vector<std::string> options = Options();
    options.insert(options.end(), {"-ap", "other.hdr", "-lr", "30"});

    ViewerProcess viewer;
    std::vector<std::string> window_options = options;
    window_options.push_back("-v");
    ASSERT_TRUE(viewer.Start(VELUCAST_BINARY, window_options, dir_, dir_));
    ASSERT_TRUE(viewer.WaitForWindow(WINDOW_TIMEOUT_SECONDS)) << viewer.Output() << viewer.Errors();
    // Each step: the input, the line it prints with -v, and a capture.
    const struct {
        std::vector<std::string> keys;  // empty: the middle drag
        const char* line;
    } steps[] = {
        {{"d", "d"}, " Display mode: SH Diffuse Shadowed\n"},
        {{"l", "l", "l", "l", "l", "l"}, " Light rotation: yaw 120, pitch 0\n"},
        {{"k", "k", "K", "k"}, " Light rotation: yaw 120, pitch 30\n"},
        {{"p"}, " Light probe: other.hdr\n"},
        {{"o"}, " Light rotation: yaw 30, pitch 0\n"},
        {{"L", "L", "L"}, " Light rotation: yaw 345, pitch 0\n"},
        {{}, " Light rotation: yaw 25, pitch 20\n"},
        {{"P", "d"}, " Light probe: probe.hdr\n"},
    };
    std::vector<BmpImage> window;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        const size_t from = viewer.Output().size();
        if (step.keys.empty()) {
            ASSERT_TRUE(viewer.Xdotool({"mousemove", "--window", "%w", "100", "100"}));
            ASSERT_TRUE(viewer.Xdotool({"mousedown", "2"}));
            ASSERT_TRUE(viewer.Xdotool({"mousemove", "--window", "%w", "125", "110"}));
            ASSERT_TRUE(viewer.Xdotool({"mousemove", "--window", "%w", "140", "120"}));
            ASSERT_TRUE(viewer.Xdotool({"mouseup", "2"}));
        } else {
            ASSERT_TRUE(viewer.Keys(step.keys));
        }
        ASSERT_TRUE(viewer.WaitForOutput(step.line, COMMAND_TIMEOUT_SECONDS, from))
            << viewer.Output();
        window.push_back(Capture(&viewer, static_cast<int>(window.size())));
    }
    ASSERT_TRUE(viewer.Keys({"q"}));
    int status = -2;
    ASSERT_TRUE(viewer.WaitForExit(COMMAND_TIMEOUT_SECONDS, &status));
    // One line for the whole drag, at the release.
    EXPECT_EQ(std::string::npos, viewer.Output().find(" Light rotation: yaw 10, pitch 10\n"));

    std::vector<std::string> args = {"-u", "DISPLAY", VELUCAST_BINARY, "-nd"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(),
                {"-r", "start.png",   "-rl", "120", "-r",  "yaw120.png",     "-rl", "120,30",
                 "-r", "pitch30.png", "-rp", "1",   "-r",  "other.png",      "-rl", "30,0",
                 "-r", "reset.png",   "-rl", "-15", "-r",  "yaw345.png",     "-rl", "25,20",
                 "-r", "dragged.png", "-rp", "0",   "-rm", "interreflected", "-r",  "back.png"});
    const RunResult r = RunBinary("/usr/bin/env", args, dir_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char* names[] = {"start.png", "yaw120.png", "pitch30.png", "other.png",
                           "reset.png", "yaw345.png", "dragged.png", "back.png"};
    for (size_t i = 0; i < window.size(); ++i) {
        SCOPED_TRACE(names[i]);
        PngImage render;
        ASSERT_TRUE(ReadPng(dir_ + "/" + names[i], &render));
        ExpectSamePixels(window[i], render);
        // Every step changed the picture.
        if (i > 0) {
            EXPECT_NE(window[i].bytes, window[i - 1].bytes);
        }
    }
}

// Bool() supplies false and true, which the lambda names Lists and Direct in the test's name.
INSTANTIATE_TEST_SUITE_P(ListAndDirectMode, RenderWindowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Direct") : std::string("Lists");
                         });

}  // namespace
