// The viewer in a real window on a private Xvfb server (Mesa software rendering), driven by
// xdotool as a user would drive it; every capture is read back and checked.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "window_session.h"

namespace {

// Precomputation of the fixture plus start-up of the window; generous for a loaded CI box.
const double WINDOW_TIMEOUT_SECONDS = 60;
// A single key command, including a capture's read-back and file write.
const double COMMAND_TIMEOUT_SECONDS = 20;
// Colour levels lost to rounding between the expected intensity and the 8-bit pixel.
const int LEVEL_TOLERANCE = 2;
// The SH colour is a Monte Carlo estimate over 20 x 20 samples: a few percent of noise.
const double SH_RELATIVE_TOLERANCE = 0.08;
// A constant white probe at the default scale 0.35 on a diffuse 0.8 floor: 0.35 x 0.8 of full
// intensity.
const double SH_FLOOR_LEVEL = 0.35 * 0.8 * 255.0;

const int SCREEN_WIDTH = 1600;
const int SCREEN_HEIGHT = 1200;

// Camera 0 looks from (0, -5, 3) at the origin, where the floor lies under a 2 x 2 plate held
// at height 1; its line of sight passes below the plate, so the window's centre shows the
// floor in the plate's shadow. Camera 1 faces the red marker box from 1.5 units away.
WriterScene FixtureScene() {
    WriterScene s;
    WriterMaterial grey;
    grey.name = "grey";  // diffuse 0.8, ambient 0.2, no specular
    WriterMaterial red;
    red.name = "red";
    red.ambient = {{0.2f, 0.0f, 0.0f}};
    red.diffuse = {{0.8f, 0.0f, 0.0f}};
    s.materials = {grey, red};

    WriterMesh floor;
    floor.name = "floor";
    AppendGrid(&floor, -3, -3, 3, 3, 0, 12, "grey");
    WriterMesh plate;
    plate.name = "plate";
    AppendBox(&plate, {{-1, -1, 1}}, {{1, 1, 1.1f}}, "grey");
    WriterMesh marker;
    marker.name = "marker";
    AppendBox(&marker, {{2, 2, 0}}, {{2.8f, 2.8f, 0.8f}}, "red");
    s.meshes = {floor, plate, marker};

    WriterCamera overview;
    overview.name = "cam0_overview";  // lib3ds keeps cameras sorted by name
    overview.position = {{0, -5, 3}};
    overview.target = {{0, 0, 0}};
    WriterCamera close_up = CameraAt("cam1_close_up", {{2.4f, 0.5f, 0.4f}}, {{2.4f, 2.4f, 0.4f}});
    s.cameras = {overview, close_up};
    return s;
}

using Clock = std::chrono::steady_clock;

bool SameImage(const BmpImage& a, const BmpImage& b) { return a.bytes == b.bytes; }

int CentreLevel(const BmpImage& image) {
    int rgb[3];
    image.Pixel(image.width / 2, image.height / 2, rgb);
    return rgb[0];
}

std::set<std::string> ListDirectory(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

class ViewerWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef VELUCAST_BINARY
        GTEST_SKIP() << "the program is not built";
#else
        if (!WindowToolsAvailable()) GTEST_SKIP() << "Xvfb, xdotool or timeout is missing";
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = ::testing::TempDir() + "viewer_" + info->name() + "_" + std::to_string(getpid());
        fixture_dir_ = root_ + "/fixture";
        work_dir_ = root_ + "/work";
        RunBinary("/bin/rm", {"-rf", root_});
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(fixture_dir_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(work_dir_.c_str(), 0755));
        ASSERT_TRUE(WriteScene3ds((fixture_dir_ + "/scene.3ds").c_str(), FixtureScene()));
        const std::vector<float> white(16 * 16 * 3, 1.0f);
        ASSERT_EQ(0,
                  WriteRgbeFile((fixture_dir_ + "/white.hdr").c_str(), white.data(), 16, 16, true));
        std::string error;
        ASSERT_TRUE(server_.Start(SCREEN_WIDTH, SCREEN_HEIGHT, &error)) << error;
#endif
    }

    // A failing test keeps its captures and logs for a look.
    void TearDown() override {
        if (!root_.empty() && !HasFailure()) RunBinary("/bin/rm", {"-rf", root_});
    }

    // Starts the program on the fixture (or the given scene) with the extra options and waits
    // for its window.
    void Launch(std::vector<std::string> options, const std::string& scene = "") {
#ifdef VELUCAST_BINARY
        options.insert(options.end(), {"-s", "20", "-b", "3", "-3ds",
                                       scene.empty() ? fixture_dir_ + "/scene.3ds" : scene, "-hdr",
                                       fixture_dir_ + "/white.hdr"});
        ASSERT_TRUE(viewer_.Start(VELUCAST_BINARY, options, work_dir_, root_));
        ASSERT_TRUE(viewer_.WaitForWindow(WINDOW_TIMEOUT_SECONDS))
            << "no window; output:\n"
            << viewer_.Output() << "\nerrors:\n"
            << viewer_.Errors();
#endif
    }

    void Keys(const std::vector<std::string>& keys) { ASSERT_TRUE(viewer_.Keys(keys)); }

    // Presses "b" and waits for the line that reports the capture's outcome.
    std::string PressCapture() {
        char name[32];
        snprintf(name, sizeof name, "Velucast%.4d.bmp", next_capture_++);
        const size_t from = viewer_.Output().size();
        EXPECT_TRUE(viewer_.Keys({"b"}));
        const std::string done = std::string(" Screen captured to ") + name + "\n";
        const std::string failed = std::string(" Error: couldn't capture screen in ") + name + "\n";
        const Clock::time_point deadline =
            Clock::now() + std::chrono::seconds(static_cast<int>(COMMAND_TIMEOUT_SECONDS));
        while (Clock::now() < deadline) {
            const std::string out = viewer_.Output();
            if (out.find(done, from) != std::string::npos) return name;
            if (out.find(failed, from) != std::string::npos) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no outcome for " << name << "; output:\n" << viewer_.Output();
        return "";
    }

    // A capture that must succeed, read back and validated.
    BmpImage Capture() {
        BmpImage image;
        const std::string name = PressCapture();
        if (name.empty()) {
            ADD_FAILURE() << "capture failed; output:\n" << viewer_.Output();
            return image;
        }
        std::string error;
        EXPECT_TRUE(ReadBmp(work_dir_ + "/" + name, &image, &error)) << error;
        return image;
    }

    void Quit(const std::vector<std::string>& keys) {
        Keys(keys);
        int status = -2;
        ASSERT_TRUE(viewer_.WaitForExit(COMMAND_TIMEOUT_SECONDS, &status)) << "still running";
        EXPECT_EQ(0, status) << viewer_.Output() << viewer_.Errors();
    }

    bool WaitForGeometry(int x, int y, int width, int height) {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::seconds(static_cast<int>(COMMAND_TIMEOUT_SECONDS));
        int gx = 0, gy = 0, gw = 0, gh = 0;
        while (Clock::now() < deadline) {
            if (viewer_.Geometry(&gx, &gy, &gw, &gh) && gw == width && gh == height &&
                (x < 0 || (gx == x && gy == y)))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "window at " << gx << "," << gy << " size " << gw << "x" << gh;
        return false;
    }

    std::string root_;
    std::string fixture_dir_;
    std::string work_dir_;
    XServer server_;
    ViewerProcess viewer_;
    int next_capture_ = 0;
};

TEST_F(ViewerWindowTest, CapturesEachRenderModeAsItIsShown) {
    Launch({"-v"});
    const BmpImage lit = Capture();
    ASSERT_EQ(800, lit.width);
    ASSERT_EQ(600, lit.height);
    Keys({"d"});
    const BmpImage unshadowed = Capture();
    Keys({"d"});
    const BmpImage shadowed = Capture();
    Keys({"d"});
    const BmpImage lit_again = Capture();
    Keys({"D"});
    const BmpImage shadowed_again = Capture();
    Keys({"D"});
    // The scale keys work in direct mode only; list mode keeps the colours of scale 1.
    Keys({"s", "s", "s", "s", "S"});
    const BmpImage unshadowed_again = Capture();
    Quit({"q"});

    // Light 0 is OpenGL's default: white, along the view axis. The floor's eye-space normal
    // makes cos = 3 / sqrt(34) with it, on top of the 0.2 x 0.2 global ambient.
    const double lit_level = (0.04 + 0.8 * 3.0 / std::sqrt(34.0)) * 255.0;
    EXPECT_NEAR(lit_level, CentreLevel(lit), LEVEL_TOLERANCE);
    EXPECT_NEAR(SH_FLOOR_LEVEL, CentreLevel(unshadowed), SH_FLOOR_LEVEL * SH_RELATIVE_TOLERANCE);
    // Under the plate about half of the cosine-weighted sky is hidden.
    EXPECT_LT(CentreLevel(shadowed), 0.7 * CentreLevel(unshadowed));
    EXPECT_GT(CentreLevel(shadowed), 0);
    // Shadows only take light away, nowhere do they add it.
    int worst = 0;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 800; ++x) {
            int a[3], b[3];
            unshadowed.Pixel(x, y, a);
            shadowed.Pixel(x, y, b);
            worst = std::max(worst, b[0] - a[0]);
        }
    EXPECT_LE(worst, LEVEL_TOLERANCE);
    // Bottom-up rows: the window's top shows the black sky above the floor, its bottom the
    // floor in front of the camera.
    int rgb[3];
    lit.Pixel(400, 2, rgb);
    EXPECT_EQ(0, rgb[0] + rgb[1] + rgb[2]);
    lit.Pixel(400, 597, rgb);
    EXPECT_GT(rgb[0], 60);
    // A grey scene under a white probe is grey in every mode.
    unshadowed.Pixel(400, 300, rgb);
    EXPECT_EQ(rgb[0], rgb[1]);
    EXPECT_EQ(rgb[0], rgb[2]);

    // Forwards 1, 2, 3, 1 and backwards 1, 3, 2 show the same pictures again.
    EXPECT_TRUE(SameImage(lit, lit_again));
    EXPECT_TRUE(SameImage(shadowed, shadowed_again));
    EXPECT_TRUE(SameImage(unshadowed, unshadowed_again));
    EXPECT_FALSE(SameImage(lit, unshadowed));

    const std::string out = viewer_.Output();
    const char* const modes[] = {"SH Diffuse Unshadowed", "SH Diffuse Shadowed", "Default OpenGL",
                                 "SH Diffuse Shadowed", "SH Diffuse Unshadowed"};
    size_t at = 0;
    for (const char* mode : modes) {
        at = out.find(std::string(" Display mode: ") + mode + "\n", at);
        ASSERT_NE(std::string::npos, at) << mode << " missing or out of order in:\n" << out;
        ++at;
    }
    for (int i = 0; i < 6; ++i) {
        char line[64];
        snprintf(line, sizeof line, " Screen captured to Velucast%.4d.bmp\n", i);
        EXPECT_NE(std::string::npos, out.find(line)) << line;
    }
    EXPECT_NE(std::string::npos, out.find("\n Cleaning up memory and exiting...\n"));
    const std::set<std::string> files = {"Velucast0000.bmp", "Velucast0001.bmp",
                                         "Velucast0002.bmp", "Velucast0003.bmp",
                                         "Velucast0004.bmp", "Velucast0005.bmp"};
    EXPECT_EQ(files, ListDirectory(work_dir_));

    // An independent reader agrees that the file is a 24-bit image of the window's size.
    if (access("/usr/bin/identify", X_OK) == 0) {
        RunResult id = RunBinary("/usr/bin/identify",
                                 {"-format", "%m %w %h %z", work_dir_ + "/Velucast0000.bmp"});
        EXPECT_EQ(0, id.status) << id.err;
        EXPECT_EQ("BMP3 800 600 8", id.out);
    }
}

TEST_F(ViewerWindowTest, CyclesPolygonModesAndCamerasAndIgnoresEscape) {
    Launch({});
    const BmpImage filled = Capture();
    Keys({"y"});
    const BmpImage lines = Capture();
    Keys({"Y"});
    const BmpImage points = Capture();
    Keys({"y"});
    const BmpImage filled_again = Capture();
    Keys({"Escape"});
    const BmpImage after_escape = Capture();
    Keys({"greater"});
    const BmpImage close_up = Capture();
    Keys({"greater"});
    const BmpImage wrapped_forwards = Capture();
    Keys({"less"});
    const BmpImage wrapped_backwards = Capture();
    EXPECT_TRUE(viewer_.Running()) << "Escape must not quit";
    Quit({"ctrl+w"});

    EXPECT_LT(points.LitPixels(), lines.LitPixels());
    EXPECT_LT(lines.LitPixels(), filled.LitPixels() / 2);
    EXPECT_GT(points.LitPixels(), 0);
    EXPECT_TRUE(SameImage(filled, filled_again));
    EXPECT_TRUE(SameImage(filled, after_escape));

    // Camera 1 sees only the red box: red in the file's blue-green-red order means the
    // channels were swapped.
    int rgb[3];
    close_up.Pixel(close_up.width / 2, close_up.height / 2, rgb);
    EXPECT_GT(rgb[0], 60);
    EXPECT_EQ(0, rgb[1]);
    EXPECT_EQ(0, rgb[2]);
    EXPECT_TRUE(SameImage(filled, wrapped_forwards));
    EXPECT_TRUE(SameImage(close_up, wrapped_backwards));
    EXPECT_NE(std::string::npos, viewer_.Output().find("\n Cleaning up memory and exiting...\n"));
    EXPECT_EQ(std::string::npos, viewer_.Output().find("Display mode")) << "printed without -v";
}

TEST_F(ViewerWindowTest, TurnsBySpinAndLeftDragOnly) {
    Launch({});
    const BmpImage still = Capture();
    ASSERT_TRUE(viewer_.Xdotool({"mousemove", "--window", "%w", "400", "300"}));
    ASSERT_TRUE(viewer_.Xdotool({"mousedown", "1"}));
    ASSERT_TRUE(viewer_.Xdotool({"mousemove", "--window", "%w", "430", "300"}));
    ASSERT_TRUE(viewer_.Xdotool({"mouseup", "1"}));
    const BmpImage dragged = Capture();
    // The left drag has ended: a middle-button drag must leave the scene as it is.
    ASSERT_TRUE(viewer_.Xdotool({"mousedown", "2"}));
    ASSERT_TRUE(viewer_.Xdotool({"mousemove", "--window", "%w", "500", "360"}));
    ASSERT_TRUE(viewer_.Xdotool({"mouseup", "2"}));
    const BmpImage middle_dragged = Capture();
    EXPECT_FALSE(SameImage(still, dragged));
    EXPECT_TRUE(SameImage(dragged, middle_dragged));

    // The right button starts the idle spin: the picture keeps changing.
    ASSERT_TRUE(viewer_.Xdotool({"click", "3"}));
    BmpImage previous = Capture();
    bool turned = false;
    for (int i = 0; i < 5 && !turned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const BmpImage next = Capture();
        turned = !SameImage(previous, next);
        previous = next;
    }
    EXPECT_TRUE(turned) << "the spin did not turn the scene";
    // "a" stops it again.
    Keys({"a"});
    const BmpImage stopped = Capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(SameImage(stopped, Capture()));
    Quit({"q"});
}

TEST_F(ViewerWindowTest, FullScreenAndRestoreMoveTheWindow) {
    Launch({"-w", "640", "-h", "480"});
    EXPECT_TRUE(WaitForGeometry(10, 10, 640, 480));
    // "n" without "f" brings back the command-line size at (10, 10).
    ASSERT_TRUE(viewer_.Xdotool({"windowsize", "%w", "300", "200"}));
    ASSERT_TRUE(viewer_.Xdotool({"windowmove", "%w", "200", "150"}));
    EXPECT_TRUE(WaitForGeometry(200, 150, 300, 200));
    // Captures keep the size the viewer knows; what lies beyond the smaller window is black.
    const BmpImage beyond = Capture();
    ASSERT_EQ(640, beyond.width);
    ASSERT_EQ(480, beyond.height);
    int outside = 0;
    int rgb[3];
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            beyond.Pixel(x, y, rgb);
            if ((x >= 300 || y < 480 - 200) && rgb[0] + rgb[1] + rgb[2] > 0) ++outside;
        }
    EXPECT_EQ(0, outside);
    EXPECT_GT(beyond.LitPixels(), 0);
    Keys({"n"});
    EXPECT_TRUE(WaitForGeometry(10, 10, 640, 480));
    Keys({"f"});
    EXPECT_TRUE(WaitForGeometry(-1, -1, SCREEN_WIDTH, SCREEN_HEIGHT));
    Keys({"n"});
    EXPECT_TRUE(WaitForGeometry(10, 10, 640, 480));
    const BmpImage restored = Capture();
    EXPECT_EQ(640, restored.width);
    EXPECT_EQ(480, restored.height);
    Quit({"Q"});
}

TEST_F(ViewerWindowTest, DirectModeScalesTheShColoursAndReportsFailedCaptures) {
    // 1366 pixels make rows of 4098 bytes, written with two zero bytes of fill.
    Launch({"-dm", "-w", "1366", "-h", "300"});
    Keys({"d"});
    const BmpImage full = Capture();
    ASSERT_EQ(1366, full.width);
    ASSERT_EQ(300, full.height);
    std::vector<std::string> lower(50, "s");
    Keys(lower);
    const BmpImage half = Capture();
    std::vector<std::string> raise(50, "S");
    Keys(raise);
    const BmpImage full_again = Capture();
    EXPECT_NEAR(SH_FLOOR_LEVEL, CentreLevel(full), SH_FLOOR_LEVEL * SH_RELATIVE_TOLERANCE);
    EXPECT_NEAR(CentreLevel(full) * 0.5, CentreLevel(half), LEVEL_TOLERANCE);
    EXPECT_NEAR(CentreLevel(full), CentreLevel(full_again), 1);

    // A full disk: the writes fail, and the capture says so instead of claiming success.
    ASSERT_EQ(0, symlink("/dev/full", (work_dir_ + "/Velucast0003.bmp").c_str()));
    EXPECT_EQ("", PressCapture());
    // A name that cannot be opened for writing.
    ASSERT_EQ(0, mkdir((work_dir_ + "/Velucast0004.bmp").c_str(), 0755));
    EXPECT_EQ("", PressCapture());
    // Failed captures still use up their numbers.
    const BmpImage after_failures = Capture();
    EXPECT_EQ(1366, after_failures.width);
    Quit({"ctrl+w"});

    const std::string out = viewer_.Output();
    EXPECT_NE(std::string::npos, out.find(" File write failed for screen capture.\n"
                                          " Error: couldn't capture screen in Velucast0003.bmp\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find(" File open failed for screen capture.\n"
                                          " Error: couldn't capture screen in Velucast0004.bmp\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find(" Screen captured to Velucast0003.bmp")) << out;
    EXPECT_NE(std::string::npos, out.find(" Screen captured to Velucast0005.bmp\n")) << out;
}

TEST_F(ViewerWindowTest, OffersTheInterreflectedModeFourthWhenBouncesWereComputed) {
    Launch({"-v", "-ib", "1"});
    Keys({"d", "d"});
    const BmpImage shadowed = Capture();
    Keys({"d"});
    const BmpImage interreflected = Capture();
    Keys({"d"});
    const BmpImage lit = Capture();
    Keys({"D"});
    const BmpImage interreflected_again = Capture();
    Quit({"q"});

    // Under a white probe only the constant coefficient lights the scene, and a bounce only
    // adds to it: the floor under the plate gets the light that the plate's underside and the
    // red box reflect, and nothing anywhere gets darker.
    EXPECT_GT(CentreLevel(interreflected), CentreLevel(shadowed));
    int worst = 0;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 800; ++x) {
            int a[3], b[3];
            shadowed.Pixel(x, y, a);
            interreflected.Pixel(x, y, b);
            worst = std::max(worst, a[0] - b[0]);
        }
    EXPECT_LE(worst, LEVEL_TOLERANCE);
    EXPECT_TRUE(SameImage(interreflected, interreflected_again));
    EXPECT_FALSE(SameImage(lit, interreflected));

    const std::string out = viewer_.Output();
    const char* const modes[] = {"SH Diffuse Unshadowed", "SH Diffuse Shadowed",
                                 "SH Diffuse Interreflected", "Default OpenGL",
                                 "SH Diffuse Interreflected"};
    size_t at = 0;
    for (const char* mode : modes) {
        at = out.find(std::string(" Display mode: ") + mode + "\n", at);
        ASSERT_NE(std::string::npos, at) << mode << " missing or out of order in:\n" << out;
        ++at;
    }
}

TEST_F(ViewerWindowTest, DrawsTheInterreflectedModeDirectlyWithTheScaleKeys) {
    Launch({"-dm", "-ib", "2"});
    Keys({"D"});
    const BmpImage full = Capture();
    std::vector<std::string> lower(50, "s");
    Keys(lower);
    const BmpImage half = Capture();
    Keys({"d"});
    const BmpImage lit = Capture();
    Quit({"q"});
    EXPECT_GT(CentreLevel(full), 0);
    EXPECT_NEAR(CentreLevel(full) * 0.5, CentreLevel(half), LEVEL_TOLERANCE);
    EXPECT_FALSE(SameImage(full, lit));
}

// Without -ib the glossy mode follows the shadowed one in the cycle. The fixture has no
// specular colour, so the glossy mode shows exactly the shadowed colours; it is drawn directly
// even in list mode, so the scale keys work in it.
TEST_F(ViewerWindowTest, OffersTheGlossyModeAfterTheShadowedOneWithTheScaleKeys) {
    Launch({"-v", "-gt"});
    Keys({"d", "d"});
    const BmpImage shadowed = Capture();
    Keys({"d"});
    const BmpImage glossy = Capture();
    std::vector<std::string> lower(50, "s");
    Keys(lower);
    const BmpImage half = Capture();
    Keys({"d"});
    const BmpImage lit = Capture();
    Quit({"q"});
    EXPECT_TRUE(SameImage(shadowed, glossy));
    EXPECT_GT(CentreLevel(glossy), 0);
    EXPECT_NEAR(CentreLevel(glossy) * 0.5, CentreLevel(half), LEVEL_TOLERANCE);
    EXPECT_FALSE(SameImage(lit, glossy));
    const std::string out = viewer_.Output();
    const char* const modes[] = {"SH Diffuse Unshadowed", "SH Diffuse Shadowed",
                                 "SH Glossy Shadowed", "Default OpenGL"};
    size_t at = 0;
    for (const char* mode : modes) {
        at = out.find(std::string(" Display mode: ") + mode + "\n", at);
        ASSERT_NE(std::string::npos, at) << mode << " missing or out of order in:\n" << out;
        ++at;
    }
}

}  // namespace

namespace {

// Eight corners and six outward quads of an axis-aligned box, in OBJ's one-based numbering.
std::string ObjBox(const float lo[3], const float hi[3], int first) {
    std::string text;
    for (int corner = 0; corner < 8; ++corner) {
        const float x = (corner == 1 || corner == 2 || corner == 5 || corner == 6) ? hi[0] : lo[0];
        const float y = (corner == 2 || corner == 3 || corner == 6 || corner == 7) ? hi[1] : lo[1];
        const float z = corner >= 4 ? hi[2] : lo[2];
        text += "v " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n";
    }
    const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                             {3, 7, 6, 2}, {0, 4, 7, 3}, {1, 2, 6, 5}};
    for (const auto& q : quads) {
        text += "f";
        for (int k : q) text += " " + std::to_string(first + k);
        text += "\n";
    }
    return text;
}

TEST_F(ViewerWindowTest, SceneWithoutCameraIsFramedWhole) {
    // Three boxes in pure colours spread apart, in a y-up OBJ file without a camera: a tall red
    // one, a wide green one far to one side, a small blue one far to the other.
    WriteFile(fixture_dir_ + "/boxes.mtl",
              "newmtl red\nKd 1 0 0\nnewmtl green\nKd 0 1 0\nnewmtl blue\nKd 0 0 1\n");
    const float red_lo[3] = {-1, 0, -1}, red_hi[3] = {1, 6, 1};
    const float green_lo[3] = {8, 0, -3}, green_hi[3] = {12, 1, 3};
    const float blue_lo[3] = {-9, 0, 5}, blue_hi[3] = {-8, 1, 6};
    WriteFile(fixture_dir_ + "/boxes.obj",
              "mtllib boxes.mtl\no red\nusemtl red\n" + ObjBox(red_lo, red_hi, 1) +
                  "o green\nusemtl green\n" + ObjBox(green_lo, green_hi, 9) +
                  "o blue\nusemtl blue\n" + ObjBox(blue_lo, blue_hi, 17));
    Launch({"-v"}, fixture_dir_ + "/boxes.obj");
    const BmpImage lit = Capture();
    Quit({"q"});
    const std::string out = viewer_.Output();
    EXPECT_NE(std::string::npos,
              out.find(" Scene file loaded successfully\n"
                       " Scene has no camera; using a view that frames the whole scene.\n"
                       " Scene contains: 0 camera(s)"))
        << out;
    ASSERT_EQ(800, lit.width);
    ASSERT_EQ(600, lit.height);

    // Each box shows in its own colour, and nothing reaches the window's edge.
    int seen[3] = {0, 0, 0};
    int at_edge = 0;
    for (int y = 0; y < lit.height; ++y) {
        for (int x = 0; x < lit.width; ++x) {
            int rgb[3];
            lit.Pixel(x, y, rgb);
            for (int c = 0; c < 3; ++c) {
                if (rgb[c] > 40 && rgb[(c + 1) % 3] < 8 && rgb[(c + 2) % 3] < 8) ++seen[c];
            }
            const bool edge = x < 2 || y < 2 || x >= lit.width - 2 || y >= lit.height - 2;
            if (edge && rgb[0] + rgb[1] + rgb[2] > 0) ++at_edge;
        }
    }
    EXPECT_GT(seen[0], 500) << "red box";
    EXPECT_GT(seen[1], 500) << "green box";
    EXPECT_GT(seen[2], 20) << "blue box";
    EXPECT_EQ(0, at_edge);
}

}  // namespace
