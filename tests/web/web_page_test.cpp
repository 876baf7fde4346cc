// The web page of -eh in a real browser: headless Chromium with its software WebGL, driven by
// drive_page.js. Screenshots of the page are compared with the program's own --render pictures
// of the same views; the keys, the mouse and the address's fragment are checked through the
// page's state. Every test ends with status 77 (skipped) when Chromium cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "sh/sh_rotation.h"
#include "support/files.h"
#include "support/png_read.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

using Json = nlohmann::json;

// This size is passed to the renders through -w and -h and to the driver on its command line. The
// two must agree, since pictures of different sizes count as a failed comparison.
const int WIDTH = 320;
const int HEIGHT = 240;

// The environment variable wins over the path built in at compile time. A variable that is set but
// empty counts as unset.
std::string Chromium() {
    const char* setting = getenv("VELUCAST_CHROMIUM");
    return setting && *setting ? setting : VELUCAST_CHROMIUM;
}

// How far a screenshot is from a render: the mean absolute difference over every channel of
// every pixel, and the largest channel difference of the pixel at the 99th percentile, both in
// 8-bit steps.
struct Difference {
    // The starting values mean "not comparable". They lie far above the limits in
    // ExpectSamePicture, so a result that was never filled in fails both.
    double mean = 1e9;
    int p99 = 1000;
};

// Walks both pictures three channels at a time, adding up all channel differences for the mean and
// keeping one value per pixel, its worst channel, for the percentile. The mean shows a broad
// shift, the percentile a local error the mean would dilute.
Difference Compare(const PngImage& a, const PngImage& b) {
    Difference d;
    // Also guards the loop below, which indexes b with a's length.
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return d;
    double sum = 0.0;
    std::vector<int> largest;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        int m = 0;
        for (size_t k = 0; k < 3; ++k) {
            const int diff =
                std::abs(static_cast<int>(a.rgb[i + k]) - static_cast<int>(b.rgb[i + k]));
            sum += diff;
            m = std::max(m, diff);
        }
        largest.push_back(m);
    }
    std::sort(largest.begin(), largest.end());
    // Divided by the number of channels, not pixels: a picture whose red alone is off by 6
    // everywhere has a mean of 2.
    d.mean = sum / static_cast<double>(a.rgb.size());
    // At 320 by 240 there are 76800 pixels, so this takes index 76032 and leaves the 767 worst
    // pixels out of account. The list must not be empty.
    d.p99 = largest[largest.size() * 99 / 100];
    return d;
}

// A test first puts scene.3ds and probe.hdr into dir_, then calls Bake for page.html and the
// reference renders, then Drive for the screenshots and state, and last compares the pictures by
// file name. Drive needs the page that Bake wrote.
class WebPageTest : public RunDirTest {
  protected:
    // The sample scene and probe, copied in so that their caches stay here.
    void UseSample() {
        WriteFile(dir_ + "scene.3ds", ReadFile(SAMPLE_DATA_DIR "/sample.3ds"));
        WriteFile(dir_ + "probe.hdr", ReadFile(SAMPLE_DATA_DIR "/sample.hdr"));
    }

    // A run that writes page.html and the given renders.
    void Bake(std::vector<std::string> extra) {
        // Run through env so that -u can take DISPLAY out of the environment: the program has to
        // bake and render without an X display.
        std::vector<std::string> args = {"-u",
                                         "DISPLAY",
                                         VELUCAST_BINARY,
                                         "-nd",
                                         "-s",
                                         "24",
                                         "-w",
                                         std::to_string(WIDTH),
                                         "-h",
                                         std::to_string(HEIGHT),
                                         "-3ds",
                                         "scene.3ds",
                                         "-hdr",
                                         "probe.hdr",
                                         "-eh",
                                         "page.html"};
        // The test's own options follow the shared ones, and their order is kept. Tests rely on
        // this, since a view option is given before the -r that it applies to.
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = RunBinary("/usr/bin/env", args, dir_);
        // A failed ASSERT leaves only this function; the calling test goes on, so later failures
        // may merely follow from this one.
        ASSERT_EQ(0, r.status) << r.out << r.err;
        ASSERT_NE(std::string::npos, r.out.find(" Exported page.html\n")) << r.out;
    }

    // Carries out the steps in the browser; the driver's report. Ends the test process with
    // status 77 when the browser cannot start.
    Json Drive(const Json& steps, const std::string& flags = "") {
        // The steps travel in a file, which keeps them off the command line: a single rotation
        // step for 50 bands carries 7500 numbers.
        const std::string steps_file = dir_ + "steps.json";
        std::ofstream(steps_file) << steps.dump();
        // env sets the variable for the driver alone. With no extra flags it is set but empty.
        std::vector<std::string> args = {"VELUCAST_CHROMIUM_FLAGS=" + flags,
                                         VELUCAST_NODE,
                                         VELUCAST_DRIVE_SCRIPT,
                                         Chromium(),
                                         "page.html",
                                         std::to_string(WIDTH),
                                         std::to_string(HEIGHT),
                                         steps_file};
        const RunResult r = RunBinary("/usr/bin/env", args, dir_);
        // The whole process ends here, so the remaining tests do not run either. _Exit runs no
        // destructors or exit handlers and need not flush stdio, hence the explicit fflush before
        // it.
        if (r.status == 77) {
            printf("Skipped: %s\n", r.err.c_str());
            fflush(stdout);
            std::_Exit(77);
        }
        // EXPECT rather than ASSERT, because the fatal macros return without a value and so do not
        // compile in a function that returns Json.
        EXPECT_EQ(0, r.status) << r.out << r.err;
        // The last argument turns parse exceptions off: malformed output yields a discarded value,
        // which the next check turns into an ordinary test failure.
        Json report = Json::parse(r.out, nullptr, false);
        if (report.is_discarded()) {
            ADD_FAILURE() << "no report: " << r.out << r.err;
            return Json::object(
                {{"values", Json::array()}, {"console", Json::array()}, {"states", Json::array()}});
        }
        return report;
    }

    // Both names are relative to dir_. Only the screenshot's size is asserted; a render of another
    // size is caught by Compare, which then returns its huge starting values.
    void ExpectSamePicture(const std::string& shot, const std::string& render) {
        SCOPED_TRACE(shot + " against " + render);
        PngImage a, b;
        ASSERT_TRUE(ReadPng(dir_ + shot, &a));
        ASSERT_TRUE(ReadPng(dir_ + render, &b));
        ASSERT_EQ(WIDTH, a.width);
        ASSERT_EQ(HEIGHT, a.height);
        const Difference d = Compare(a, b);
        EXPECT_LE(d.mean, 2.0);
        EXPECT_LE(d.p99, 8);
        // A black page would pass against a black render: the picture must show something.
        long lit = 0;
        // Each comparison adds 0 or 1, so this counts channels, not pixels. Of the 230400 channels
        // in a 320 by 240 render, more than 23040 must exceed 16. Counting in the render is
        // enough, as the screenshot has to be close to it.
        for (unsigned char c : b.rgb) lit += c > 16;
        EXPECT_GT(lit, static_cast<long>(b.rgb.size() / 10));
    }
};

// Each SH mode through two cameras, each with the light straight and turned.
struct View {
    // Used unchanged both as the argument of -rm and as the fragment's mode, so a name must be
    // valid in both.
    const char* mode;
    int camera;
    int yaw;
    int pitch;
};

// Camera indices start at 0, and the sample scene has three cameras, so 2 is the highest usable
// here.
const View VIEWS[] = {
    {"unshadowed", 0, 0, 0},     {"unshadowed", 1, 120, 0},     {"unshadowed", 0, 30, 60},
    {"shadowed", 0, 0, 0},       {"shadowed", 2, 0, 90},        {"shadowed", 2, 200, 300},
    {"interreflected", 0, 0, 0}, {"interreflected", 1, 90, 45}, {"interreflected", 0, 300, 15},
};

// One run of the program writes the page and all the renders, and one browser session then visits
// the same views. Index i ties together the table row, page-i.png and render-i.png.
TEST_F(WebPageTest, ShowsWhatTheRendersShowInEveryModeCameraAndTurnOfTheLight) {
    UseSample();
    // Makes the interreflected mode available. Without this option the page refuses that mode, as
    // the test of bad fragment values checks.
    std::vector<std::string> renders = {"-ib", "1"};
    Json steps = Json::array();
    for (size_t i = 0; i < std::size(VIEWS); ++i) {
        const View& v = VIEWS[i];
        const std::string n = std::to_string(i);
        const std::string yaw = std::to_string(v.yaw), pitch = std::to_string(v.pitch);
        // The mode, camera and turn come before the -r that draws with them. All three are given
        // for each render, so no view depends on the one before it.
        renders.insert(renders.end(), {"-rm", v.mode, "-rc", std::to_string(v.camera), "-rl",
                                       yaw + "," + pitch, "-r", "render-" + n + ".png"});
        steps.push_back(
            {{"open", std::string("mode=") + v.mode + "&camera=" + std::to_string(v.camera) +
                          "&yaw=" + yaw + "&pitch=" + pitch}});
        steps.push_back({{"shot", "page-" + n + ".png"}});
    }
    Bake(renders);
    const Json report = Drive(steps);
    for (size_t i = 0; i < std::size(VIEWS); ++i) {
        SCOPED_TRACE(std::string(VIEWS[i].mode) + " camera " + std::to_string(VIEWS[i].camera) +
                     " yaw " + std::to_string(VIEWS[i].yaw) + " pitch " +
                     std::to_string(VIEWS[i].pitch));
        ExpectSamePicture("page-" + std::to_string(i) + ".png",
                          "render-" + std::to_string(i) + ".png");
    }
    // Any console message fails the test, even when all pictures match.
    EXPECT_EQ(0u, report["console"].size()) << report["console"].dump();
}

// The state after each key, from the start: the best mode, the first camera, no turn.
TEST_F(WebPageTest, KeysChangeTheViewAndTheFragmentFollows) {
    UseSample();
    // The render has the state that the key sequence below ends in: shadowed, camera 2, no turn.
    Bake({"-ib", "1", "-rm", "shadowed", "-rc", "2", "-r", "render.png"});
    // The rows build on each other, so inserting or moving one changes the expectations after it.
    // Modes, cameras and angles wrap: d goes from interreflected to unshadowed, > from camera 2 to
    // 0, and L takes the yaw from 0 to 345 in its step of 15 degrees. The o key clears the turn
    // but keeps mode and camera, and p and P stay at probe 0 because there is only one.
    const struct {
        const char* key;
        const char* mode;
        int camera;
        double yaw;
        double pitch;
        double scale;
    } KEYS[] = {
        {"d", "unshadowed", 0, 0, 0, 1},  {"D", "interreflected", 0, 0, 0, 1},
        {"D", "shadowed", 0, 0, 0, 1},    {">", "shadowed", 1, 0, 0, 1},
        {">", "shadowed", 2, 0, 0, 1},    {">", "shadowed", 0, 0, 0, 1},
        {"<", "shadowed", 2, 0, 0, 1},    {"L", "shadowed", 2, 345, 0, 1},
        {"l", "shadowed", 2, 0, 0, 1},    {"l", "shadowed", 2, 15, 0, 1},
        {"K", "shadowed", 2, 15, 345, 1}, {"k", "shadowed", 2, 15, 0, 1},
        {"k", "shadowed", 2, 15, 15, 1},  {"o", "shadowed", 2, 0, 0, 1},
        {"S", "shadowed", 2, 0, 0, 1.01}, {"s", "shadowed", 2, 0, 0, 1},
        {"p", "shadowed", 2, 0, 0, 1},    {"P", "shadowed", 2, 0, 0, 1},
    };
    // The innermost braces are a key and value pair, so each step becomes an object with one key,
    // here open with an empty fragment.
    Json steps = Json::array({{{"open", ""}}});
    for (const auto& k : KEYS) steps.push_back({{"key", k.key}});
    steps.push_back({{"eval", "location.hash"}});
    steps.push_back({{"shot", "page.png"}});
    const Json report = Drive(steps);
    // The report holds one state for each step, screenshots and evals included, but one entry in
    // values for each eval only. The two arrays are therefore indexed differently.
    const Json& states = report["states"];
    ASSERT_EQ(steps.size(), states.size());
    EXPECT_EQ("interreflected", states[0]["mode"]);
    for (size_t i = 0; i < std::size(KEYS); ++i) {
        SCOPED_TRACE(std::string("after key ") + std::to_string(i) + " " + KEYS[i].key);
        // Shifted by one, because states[0] belongs to the open step.
        const Json& s = states[i + 1];
        EXPECT_EQ(KEYS[i].mode, s["mode"]);
        EXPECT_EQ(KEYS[i].camera, s["camera"]);
        EXPECT_EQ(0, s["probe"]);
        EXPECT_DOUBLE_EQ(KEYS[i].yaw, s["yaw"].get<double>());
        EXPECT_DOUBLE_EQ(KEYS[i].pitch, s["pitch"].get<double>());
        EXPECT_NEAR(KEYS[i].scale, s["scale"].get<double>(), 1e-6);
    }
    // The page writes out all fields of the fragment, defaults included. The scale set by s and S
    // is part of the state but not of the fragment.
    EXPECT_EQ("#mode=shadowed&camera=2&probe=0&yaw=0&pitch=0&spin=0&tilt=0&zoom=1",
              report["values"][0]);
    ExpectSamePicture("page.png", "render.png");
}

TEST_F(WebPageTest, FollowsAnEditedFragmentAndFallsBackFromBadValues) {
    UseSample();
    // Baked without -ib, so shadowed is the best mode and the default, and interreflected is a bad
    // value.
    Bake({"-rm", "unshadowed", "-rc", "1", "-r", "render.png"});
    // The screenshot comes before the two bad fragments, so it shows the unshadowed view through
    // camera 1 that was rendered.
    const Json steps = Json::array({
        {{"open", "mode=shadowed&camera=2&yaw=400&pitch=-30&spin=12&tilt=-5&zoom=0.5"}},
        {{"hash", "mode=unshadowed&camera=1"}},
        {{"eval", "location.hash"}},
        {{"shot", "page.png"}},
        {{"hash",
          "mode=glossy&camera=3&probe=1&yaw=abc&pitch=0x10&spin=inf&tilt=1e400&"
          "zoom=-1&colour=red"}},
        {{"hash", "mode=interreflected&camera=1.0&yaw=1,2&zoom=0&spin=%20"}},
    });
    const Json report = Drive(steps);
    const Json& states = report["states"];
    ASSERT_EQ(steps.size(), states.size());
    // Values read as given, the angles of the light wrapped as -lr wraps them.
    const Json first = {{"mode", "shadowed"}, {"camera", 2},  {"probe", 0},
                        {"yaw", 40},          {"pitch", 330}, {"spin", 12},
                        {"tilt", -5},         {"zoom", 0.5},  {"scale", 1}};
    // Whole objects are compared, so a field added to the page's state must be added here too. The
    // yaw of 400 becomes 40 and the pitch of -30 becomes 330, while the tilt keeps its sign. JSON
    // numbers compare by value, so 40 equals 40.0.
    EXPECT_EQ(first, states[0]);
    // Whatever the edited fragment leaves out takes its default.
    const Json defaults = {{"mode", "shadowed"}, {"camera", 0}, {"probe", 0},
                           {"yaw", 0},           {"pitch", 0},  {"spin", 0},
                           {"tilt", 0},          {"zoom", 1},   {"scale", 1}};
    Json second = defaults;
    second["mode"] = "unshadowed";
    second["camera"] = 1;
    EXPECT_EQ(second, states[1]);
    EXPECT_EQ("#mode=unshadowed&camera=1&probe=0&yaw=0&pitch=0&spin=0&tilt=0&zoom=1",
              report["values"][0]);
    // A bad value yields the field's default, not its previous value: the camera was 1 before this
    // fragment and is 0 after it. A camera must be written as a whole number, so even 1.0 is
    // refused, and a zoom of 0 or below is refused as well.
    EXPECT_EQ(defaults, states[4]);
    EXPECT_EQ(defaults, states[5]);
    // One message for each bad value and for the unknown field.
    const std::string console = report["console"].dump();
    // The search runs over dumped JSON, where quotes inside a message are escaped, hence the
    // backslashes around colour. The last entry ends in a space because %20 is reported decoded.
    for (const char* field : {"mode=glossy", "camera=3", "probe=1", "yaw=abc", "pitch=0x10",
                              "spin=inf", "tilt=1e400", "zoom=-1", "\\\"colour\\\"",
                              "mode=interreflected", "camera=1.0", "yaw=1,2", "zoom=0", "spin= "}) {
        EXPECT_NE(std::string::npos, console.find(field)) << field << "\n" << console;
    }
    ExpectSamePicture("page.png", "render.png");
}

TEST_F(WebPageTest, DragsTurnTheSceneOrTheLightAndTheWheelMovesTheEye) {
    UseSample();
    Bake({});
    // The steps add up. Dragging with shift and the left button, or with the middle one, turns the
    // light instead of the scene: 10 pixels left and 25 down take the yaw from 0 to 350 and the
    // pitch to 25; then 40 right and 20 up give 390, wrapped to 30, and 5.
    const Json steps = Json::array({
        {{"open", ""}},
        // Right and up: the spin grows and the tilt shrinks by a degree a pixel.
        {{"drag", {{"button", "left"}, {"from", {100, 100}}, {"to", {130, 90}}}}},
        {{"drag", {{"button", "left"}, {"shift", true}, {"from", {100, 100}}, {"to", {90, 125}}}}},
        {{"drag", {{"button", "middle"}, {"from", {100, 100}}, {"to", {140, 80}}}}},
        {{"wheel", {{"deltaY", -100}}}},
        {{"wheel", {{"deltaY", -100}}}},
        {{"wheel", {{"deltaY", 100}}}},
    });
    const Json report = Drive(steps);
    const Json& states = report["states"];
    ASSERT_EQ(steps.size(), states.size());
    EXPECT_EQ(30, states[1]["spin"]);
    EXPECT_EQ(-10, states[1]["tilt"]);
    EXPECT_EQ(0, states[1]["yaw"]);
    EXPECT_EQ(350, states[2]["yaw"]);
    EXPECT_EQ(25, states[2]["pitch"]);
    EXPECT_EQ(30, states[2]["spin"]);
    EXPECT_EQ(30, states[3]["yaw"]);
    EXPECT_EQ(5, states[3]["pitch"]);
    EXPECT_EQ(-10, states[3]["tilt"]);
    // A wheel step scales the zoom instead of adding to it: 1 becomes 0.9 and then 0.81, and a
    // step the other way leads back to 0.9.
    EXPECT_DOUBLE_EQ(0.9, states[4]["zoom"].get<double>());
    EXPECT_DOUBLE_EQ(0.81, states[5]["zoom"].get<double>());
    EXPECT_DOUBLE_EQ(0.9, states[6]["zoom"].get<double>());
}

// The scene is written with no camera, so program and page must arrive at the same view of their
// own making. The page's data has to mark that camera as framed.
TEST_F(WebPageTest, ASceneWithoutACameraShowsTheFramingView) {
    WriterScene s;
    WriterMesh mesh;
    mesh.name = "block";
    AppendGrid(&mesh, -2, -2, 2, 2, 0, 4, "");
    AppendBox(&mesh, {{-1, -0.5f, 0}}, {{0.5f, 1, 1.5f}}, "");
    s.meshes = {mesh};
    ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), s));
    WriteFile(dir_ + "probe.hdr", ReadFile(SAMPLE_DATA_DIR "/sample.hdr"));
    Bake({"-ac", "-rm", "shadowed", "-r", "render.png"});
    const Json report = Drive(Json::array({{{"open", "mode=shadowed"}},
                                           {{"shot", "page.png"}},
                                           {{"eval", "velucast.data.framed_camera"}}}));
    ExpectSamePicture("page.png", "render.png");
    EXPECT_EQ(true, report["values"][0]);
}

// The switch that disables WebGL reaches Chromium through Drive's flags. The message is matched
// word for word, so rewording it on the page means changing it here, and it must also be
// displayed, not merely present.
TEST_F(WebPageTest, SaysSoWhenTheBrowserHasNoWebGl2) {
    UseSample();
    Bake({});
    const Json report = Drive(
        Json::array({{{"open", ""}},
                     {{"eval", "document.getElementById('message').textContent"}},
                     {{"eval", "getComputedStyle(document.getElementById('message')).display"}}}),
        "--disable-webgl");
    EXPECT_EQ("This page needs WebGL 2, which this browser does not provide.", report["values"][0]);
    EXPECT_EQ("block", report["values"][1]);
}

// Names come from the scene file; as page text they could end the data's script element.
TEST_F(WebPageTest, AMeshNamedLikeMarkupStaysText) {
    WriterScene s;
    WriterMesh mesh;
    // Written raw into an inline script, this name would close the script early and leave a b
    // element in the page. The camera's name below tries the same with an i element, and the query
    // for both must find none.
    mesh.name = "</script><b>x";
    AppendGrid(&mesh, -2, -2, 2, 2, 0, 2, "");
    s.meshes = {mesh};
    s.cameras = {CameraAt("<i>cam", {{0, -6, 4}}, {{0, 0, 0}})};
    ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), s));
    WriteFile(dir_ + "probe.hdr", ReadFile(SAMPLE_DATA_DIR "/sample.hdr"));
    Bake({"-r", "render.png"});
    // The display of the help is read once before the h key and once after it. Only evals yield
    // values, so these are values 3 and 4, and the help text is value 5.
    const Json report =
        Drive(Json::array({{{"open", ""}},
                           {{"shot", "page.png"}},
                           {{"eval", "velucast.data.meshes[0].name"}},
                           {{"eval", "document.querySelectorAll('b, i').length"}},
                           {{"eval", "velucast.frames > 0 && velucast.error === null"}},
                           {{"eval", "getComputedStyle(document.getElementById('help')).display"}},
                           {{"key", "h"}},
                           {{"eval", "getComputedStyle(document.getElementById('help')).display"}},
                           {{"eval", "document.getElementById('help-text').textContent"}}}));
    EXPECT_EQ("</script><b>x", report["values"][0]);
    EXPECT_EQ(0, report["values"][1]);
    EXPECT_EQ(true, report["values"][2]);
    // The help appears on h only, naming the view as text.
    EXPECT_EQ("none", report["values"][3]);
    EXPECT_EQ("block", report["values"][4]);
    const std::string help = report["values"][5];
    EXPECT_NE(std::string::npos,
              help.find("SH Diffuse Shadowed, camera 0 (of 1), probe 0 (probe.hdr)"))
        << help;
    ExpectSamePicture("page.png", "render.png");
}

// The light turned by -lr at the start and by -rl for each render; the page's fragment turns it
// the same way, its window (-lw) included.
TEST_F(WebPageTest, TurnsTheLightAsTheRendersDo) {
    UseSample();
    // The turn given to -rl replaces the one from -lr and is not added to it: "120" alone means a
    // pitch of 0, not 10. The yaw and pitch columns hold the wrapped angles, such as 330 for -30
    // and 260 for -100.
    const struct {
        const char* rotation;
        double yaw, pitch;
    } TURNS[] = {{"120", 120, 0}, {"0,90", 0, 90}, {"-30,45", 330, 45}, {"200,-100", 200, 260}};
    // The first -r comes before any -rl, so render-start.png shows the light as -lr turned it. The
    // page opened without a yaw or pitch must start from the same turn.
    std::vector<std::string> args = {"-lr", "30,10", "-lw", "hann",
                                     "-rc", "1",     "-r",  "render-start.png"};
    Json steps = Json::array({{{"open", "camera=1"}}, {{"shot", "page-start.png"}}});
    for (size_t i = 0; i < std::size(TURNS); ++i) {
        const std::string n = std::to_string(i);
        args.insert(args.end(), {"-rl", TURNS[i].rotation, "-r", "render-" + n + ".png"});
        char fragment[128];
        snprintf(fragment, sizeof fragment, "camera=1&yaw=%g&pitch=%g", TURNS[i].yaw,
                 TURNS[i].pitch);
        steps.push_back({{"hash", fragment}});
        steps.push_back({{"shot", "page-" + n + ".png"}});
    }
    // Keys from the last turn, then back to the start.
    steps.push_back({{"key", "l"}});
    // With -lr given, o returns to that starting turn of 30 and 10, not to zero. Just before, l
    // had taken the last yaw from 200 to 215.
    steps.push_back({{"key", "o"}});
    Bake(args);
    const Json report = Drive(steps);
    const Json& states = report["states"];
    EXPECT_EQ(30, states[0]["yaw"]);
    EXPECT_EQ(10, states[0]["pitch"]);
    EXPECT_EQ(215, states[states.size() - 2]["yaw"]);
    EXPECT_EQ(30, states.back()["yaw"]);
    EXPECT_EQ(10, states.back()["pitch"]);
    ExpectSamePicture("page-start.png", "render-start.png");
    for (size_t i = 0; i < std::size(TURNS); ++i) {
        const std::string n = std::to_string(i);
        ExpectSamePicture("page-" + n + ".png", "render-" + n + ".png");
    }
}

TEST_F(WebPageTest, SwitchesProbesAsTheRendersDo) {
    UseSample();
    // A second sky: warm from below, dark above.
    std::vector<float> pixels(32 * 32 * 3);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Rows of 32 pixels with three floats each. Red runs from 0.1 in the first row to 3.2
            // in the last and green from 0 to 1.55, so the values go beyond 1; blue grows along x,
            // so the sky also changes when the light is turned in yaw.
            float* p = &pixels[(static_cast<size_t>(y) * 32 + x) * 3];
            p[0] = 0.1f + 0.1f * y;
            p[1] = 0.05f * y;
            p[2] = 0.02f * x;
        }
    }
    ASSERT_EQ(0, WriteRgbeFile((dir_ + "warm.hdr").c_str(), pixels.data(), 32, 32, false));
    // The probe from -hdr has index 0 and the one added by -ap has index 1. The second render goes
    // back to probe 0 with a yaw of 90, which the page reaches by p and six l keys of 15 degrees.
    Bake({"-ap", "warm.hdr", "-rp", "1", "-r", "render-warm.png", "-rp", "0", "-rl", "90", "-r",
          "render-main.png"});
    const Json report = Drive(Json::array({
        {{"open", "probe=1"}},
        {{"shot", "page-warm.png"}},
        {{"key", "p"}},
        {{"key", "l"}},
        {{"key", "l"}},
        {{"key", "l"}},
        {{"key", "l"}},
        {{"key", "l"}},
        {{"key", "l"}},
        {{"shot", "page-main.png"}},
        {{"key", "P"}},
        {{"eval", "velucast.data.probes.map((p) => p.name)"}},
    }));
    // Step 2 is p, which wraps from the last probe to 0; step 8 is the sixth l; step 10 is P,
    // which wraps back to probe 1. The yaw of 90 survives that switch.
    const Json& states = report["states"];
    EXPECT_EQ(1, states[0]["probe"]);
    EXPECT_EQ(0, states[2]["probe"]);
    EXPECT_EQ(90, states[8]["yaw"]);
    EXPECT_EQ(1, states[10]["probe"]);
    EXPECT_EQ(90, states[10]["yaw"]);
    EXPECT_EQ(Json({"probe.hdr", "warm.hdr"}), report["values"][0]);
    ExpectSamePicture("page-warm.png", "render-warm.png");
    ExpectSamePicture("page-main.png", "render-main.png");
}

// The page's port of the rotation against the program's routine, on random vectors up to high
// band counts.
TEST_F(WebPageTest, RotatesLightVectorsAsTheProgramDoes) {
    UseSample();
    Bake({});
    // The last two turns include a negative angle and angles of a full circle or more, passed on
    // unwrapped to both routines.
    const struct {
        double yaw, pitch;
    } TURNS[] = {{0, 0}, {90, 0}, {0, 90}, {180, 270}, {33.5, -71.25}, {360, 720}};
    // A vector with n bands has n squared coefficients, from 1 up to 2500, each with three colour
    // channels.
    const int BAND_COUNTS[] = {1, 2, 4, 9, 20, 50};
    Json steps = Json::array({{{"open", ""}}});
    std::vector<std::vector<ShRgb>> expected;
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed, so each run tests the same vectors.
    // Unsigned overflow wraps by definition, and 16 middle bits are mapped to the range from -1 up
    // to, but not including, 1.
    auto random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) & 0xffff) / 32768.0 - 1.0;
    };
    for (int bands : BAND_COUNTS) {
        for (const auto& t : TURNS) {
            std::vector<ShRgb> in(static_cast<size_t>(bands) * bands);
            Json flat = Json::array();
            for (ShRgb& c : in) {
                // Braced initialisers are evaluated from left to right, so the order of the three
                // draws is fixed.
                c = {random(), random(), random()};
                flat.insert(flat.end(), {c.r, c.g, c.b});
            }
            std::vector<ShRgb> out(in.size());
            RotateShVector(in.data(), out.data(), bands, LightRotation(t.yaw, t.pitch));
            expected.push_back(out);
            // The angles and coefficients are written with dump, whose digits read back as the
            // same double; std::to_string would cut them to six decimals. Array.from makes a plain
            // array, which the report can carry as a JSON array.
            steps.push_back({{"eval", "Array.from(velucast.rotateLight(" + flat.dump() + ", " +
                                          std::to_string(bands) + ", " + Json(t.yaw).dump() + ", " +
                                          Json(t.pitch).dump() + "))"}});
        }
    }
    const Json report = Drive(steps);
    // The open step yields no value, so value k belongs to expected[k]: 6 band counts times 6
    // turns give 36 of each.
    ASSERT_EQ(expected.size(), report["values"].size());
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        const Json& got = report["values"][k];
        // The page returns one flat list with red, green and blue in turn, so channel c of
        // coefficient i is at 3 * i + c.
        ASSERT_EQ(expected[k].size() * 3, got.size());
        double worst = 0.0;
        for (size_t i = 0; i < expected[k].size(); ++i) {
            const double want[3] = {expected[k][i].r, expected[k][i].g, expected[k][i].b};
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(got[3 * i + c].get<double>() - want[c]));
        }
        // The same steps in the same order; only the sines and cosines may round differently.
        EXPECT_LE(worst, 1e-12);
    }
}

}  // namespace
