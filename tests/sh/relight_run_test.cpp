// Whole runs with the light's options: added probes, the window and the turn, as the run
// prints them, and how an added probe that cannot be read ends the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hdr/hdr_image.h"
#include "rgbe_writer.h"
#include "scene_writer.h"
#include "sh/sh_rotation.h"
#include "support/files.h"
#include "support/printed_light.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// The expected text spells these numbers out, so a change here must also change the literals: 3
// bands print as "3 bands (9 coefficients)" with coefficient #8 last, 12 prints as "12x12 (144)",
// and 16 as "16 x 16".
const int BANDS = 3;
const int SAMPLES = 12;
const int SIZE = 16;

class RelightRunTest : public RunDirTest {
  protected:
    // The base SetUp comes first because the scene's path is built from dir_. A failed ASSERT here
    // keeps the test body from running without a scene.
    void SetUp() override {
        RunDirTest::SetUp();
        scene_ = dir_ + "scene.3ds";
        ASSERT_TRUE(WriteScene3ds(scene_.c_str(), BoxInView()));
    }

    // Values that RGBE holds exactly, laid out by kind so that each probe's light differs.
    std::string WriteProbe(const std::string& name, int kind, std::vector<float>* pixels) {
        pixels->clear();
        for (int row = 0; row < SIZE; ++row) {
            for (int column = 0; column < SIZE; ++column) {
                // Red is a / 4, so a = 5 gives 1.25 and the largest value is 3.75, where the
                // shared exponent still leaves steps of 1/64 and nothing is rounded. Kind 1
                // differs from kind 0 in red's axis, and kind 2 in green's axis and in blue.
                const int a = kind == 1 ? row : column;
                pixels->push_back(static_cast<float>(a) / SIZE * 4.0f);
                pixels->push_back((kind == 2 ? column : row) < SIZE / 2 ? 2.0f : 0.25f);
                pixels->push_back(kind == 2 ? 0.5f : 1.0f);
            }
        }
        const std::string path = dir_ + name;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value;
        // after a failed write the path is still returned.
        EXPECT_EQ(0, WriteRgbeFile(path.c_str(), pixels->data(), SIZE, SIZE, true));
        return path;
    }

    RunResult Run(const std::vector<std::string>& options, const std::string& probe) {
        // The 0.5 after -hs must equal the 0.5f that the first test hands to ProjectedLight. A
        // test that reads the coefficient lines adds -v itself.
        std::vector<std::string> args = {"-nd",  "-nc",
                                         "-hs",  "0.5",
                                         "-b",   std::to_string(BANDS),
                                         "-s",   std::to_string(SAMPLES),
                                         "-3ds", scene_,
                                         "-hdr", probe};
        args.insert(args.end(), options.begin(), options.end());
        return RunBinary(VELUCAST_BINARY, args);
    }

    std::string scene_;
};

std::string LoadLines(const std::string& path) {
    // Each block opens with its own newline and ends without one, so blocks can be joined directly
    // and whatever follows them has to start with a newline.
    return "\n Loading HDR Image: " + path +
           "\n HDR Image size: 16 x 16\n HDR Image loaded successfully";
}

std::string ProjectionBlock(const std::string& name) {
    // The main probe's block carries no name, so an empty name must not leave a stray space before
    // the dots.
    return "\n SH projecting HDR image" + (name.empty() ? "" : " " + name) +
           "...\n Calculating 3 bands (9 coefficients)...\n SH projecting HDR image done.\n";
}

TEST_F(RelightRunTest, PrintsEveryProbeThenTheWindowTheTurnAndTheLightInUse) {
    std::vector<float> main_pixels, first_pixels, second_pixels;
    const std::string main = WriteProbe("main.hdr", 0, &main_pixels);
    const std::string first = WriteProbe("first.hdr", 1, &first_pixels);
    const std::string second = WriteProbe("second.hdr", 2, &second_pixels);
    // The angles wrap into 0 to 360: yaw -270 + 360 = 90 and pitch 750 - 720 = 30, the values
    // given to LightForView below.
    const RunResult run =
        Run({"-v", "-ap", first, "--add-probe", second, "-lw", "hann", "-lr", "-270,750"}, main);
    ASSERT_EQ(0, run.status) << run.out << run.err;

    // The main probe's light, in-process: windowed, then turned by the wrapped angles.
    const HdrImage image{SIZE, SIZE, main_pixels.data()};
    // Computed from the pixel array, not from the file; the two agree because RGBE stores these
    // pixels without loss.
    std::vector<ShRgb> light = ProjectedLight(image, SAMPLES, BANDS, 0.5f);
    LightForView(light.data(), BANDS, LIGHT_WINDOW_HANN, 90, 30, light.data());

    std::string expected = LoadLines(main) + LoadLines(first) + LoadLines(second) +
                           "\n\n Calculating 12x12 (144) stratified spherical samples...\n"
                           " Stratified sampling done.\n" +
                           ProjectionBlock("") + ProjectionBlock(first) + ProjectionBlock(second) +
                           " Light windowed (hann).\n"
                           " Light turned by yaw 90 and pitch 30 degrees.\n" +
                           CoefficientLines(light);
    const size_t start = run.out.find("\n Loading HDR Image");
    // One past the newline that ends the last coefficient line. Were that line missing, npos + 1
    // would wrap to 0 and the substr would run to the end of the output.
    const size_t end = run.out.find('\n', run.out.find(" SH Coefficient #8: ")) + 1;
    ASSERT_NE(std::string::npos, start) << run.out;
    EXPECT_EQ(expected, run.out.substr(start, end - start));
}

// Whole turns and no turn print nothing of their own and the same light; a turn prints its
// wrapped angles.
TEST_F(RelightRunTest, WholeTurnsAreNoTurnAndTurnsPrintTheirWrappedAngles) {
    std::vector<float> pixels;
    const std::string probe = WriteProbe("probe.hdr", 0, &pixels);
    const RunResult plain = Run({"-v"}, probe);
    ASSERT_EQ(0, plain.status);
    const std::vector<std::string> same[] = {{"-lr", "360"},
                                             {"-lr", "0,720"},
                                             {"--light-rotation", "-360,-0"},
                                             {"-lw", "none"},
                                             {"-rl", "30", "-rp", "0"}};
    for (const auto& options : same) {
        SCOPED_TRACE(options[1]);
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = Run(args, probe);
        EXPECT_EQ(0, r.status);
        // Comparing the whole output means that nothing a -v run prints may vary between runs,
        // such as a timing.
        EXPECT_EQ(plain.out, r.out);
    }
    // A single value sets the yaw and leaves the pitch 0. Negative and large angles wrap: -15
    // gives 345, 370 gives 10, and -1e-3 gives 359.999.
    const struct {
        const char* value;
        const char* line;
    } turns[] = {{"15", " Light turned by yaw 15 and pitch 0 degrees.\n"},
                 {"-15,370", " Light turned by yaw 345 and pitch 10 degrees.\n"},
                 {"0,0.25", " Light turned by yaw 0 and pitch 0.25 degrees.\n"},
                 {"1e2,-1e-3", " Light turned by yaw 100 and pitch 359.999 degrees.\n"}};
    for (const auto& t : turns) {
        SCOPED_TRACE(t.value);
        const RunResult r = Run({"-lr", t.value}, probe);
        EXPECT_EQ(0, r.status);
        const size_t at = r.out.find(t.line);
        EXPECT_NE(std::string::npos, at) << r.out;
        // The turn must be reported after the projection and before the first "Unshadowed". A
        // missing projection line fails here too, since npos is the largest size_t.
        EXPECT_LT(r.out.find(" SH projecting HDR image done.\n"), at);
        EXPECT_LT(at, r.out.find("Unshadowed"));
    }
    // A shard run turns and prints as any run does.
    const RunResult shard = Run({"-sd", "1/2", "-lw", "lanczos", "-lr", "30"}, probe);
    EXPECT_EQ(0, shard.status) << shard.out;
    EXPECT_NE(std::string::npos,
              shard.out.find(" Light windowed (lanczos).\n Light turned by yaw 30 and pitch 0 "
                             "degrees.\n"));
}

// An added probe that cannot be read ends the run just as the same file given to -hdr does,
// after the good probes' lines, and before any sampling.
TEST_F(RelightRunTest, AnAddedProbeThatCannotBeReadEndsTheRunAsAMainOneWould) {
    std::vector<float> pixels;
    const std::string good = WriteProbe("good.hdr", 0, &pixels);
    const std::string bytes = ReadFile(good);
    ASSERT_FALSE(bytes.empty());
    const std::string cut = dir_ + "cut.hdr";
    // Losing its last 10 bytes leaves the file with a whole header but too few bytes of pixel
    // data.
    WriteFile(cut, bytes.substr(0, bytes.size() - 10));
    // Three ways to fail: no file, a truncated one, and one that exists but holds a 3ds scene.
    for (const std::string& bad : {dir_ + "absent.hdr", cut, scene_}) {
        SCOPED_TRACE(bad);
        const RunResult main_bad = Run({}, bad);
        const RunResult added_bad = Run({"-ap", good, "-ap", bad}, good);
        EXPECT_EQ(1, main_bad.status);
        EXPECT_EQ(main_bad.status, added_bad.status);
        EXPECT_EQ(main_bad.err, added_bad.err);
        // Everything the failing main run prints from its loading line on must also be the very
        // end of the other run's output, which shows that no later stage printed anything.
        const std::string tail = main_bad.out.substr(main_bad.out.find("\n Loading HDR Image: "));
        // Keeps the subtraction below from wrapping when the output is shorter than the tail.
        ASSERT_GE(added_bad.out.size(), tail.size());
        EXPECT_EQ(tail, added_bad.out.substr(added_bad.out.size() - tail.size()));
        // The good probe appears twice, once as the main probe and once as an added one.
        EXPECT_NE(std::string::npos, added_bad.out.find(LoadLines(good) + LoadLines(good)));
    }
}

}  // namespace
