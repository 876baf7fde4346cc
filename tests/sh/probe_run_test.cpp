// Whole runs with light probes in both layouts and both file formats: what the run prints, the
// light it computes, and how it ends on probes it cannot use.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "exr_writer.h"
#include "hdr/hdr_image.h"
#include "hdr/rgbe.h"
#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/printed_light.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// ExpectedLight spells out 12x12 (144) samples, 3 bands and 9 coefficients, and LightPart looks
// for coefficient #8, so a change to either constant needs those texts changed too.
const int BANDS = 3;
const int SAMPLES = 12;
const char* const NOTE =
    " Note: this probe is twice as wide as high; if it is a latitude-longitude map, add "
    "--probe-layout latlong.\n";

class ProbeRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        scene_ = dir_ + "scene.3ds";
        ASSERT_TRUE(WriteScene3ds(scene_.c_str(), BoxInView()));
    }

    // The listing of coefficients needs -v, so it is part of each run. No -hs is passed, which is
    // why ExpectedLight has to use the value the program takes by default.
    RunResult Run(const std::vector<std::string>& options, const std::string& probe) {
        std::vector<std::string> args = {
            "-v", "-nd", "-b", std::to_string(BANDS), "-s", std::to_string(SAMPLES)};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-3ds", scene_, "-hdr", probe});
        return RunBinary(VELUCAST_BINARY, args);
    }

    std::string scene_;
};

// A light that differs across the whole image and in every channel, with a bright patch right
// of the centre, so that a turned or mirrored lookup changes the coefficients.
std::vector<float> Sky(int width, int height) {
    std::vector<float> pixels;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // In a 32 x 16 image the patch covers columns 21 to 27 of rows 0 to 7, since both
            // column bounds, 20 and 28, are excluded. Outside it red stays below 1.
            const bool patch = column > width * 5 / 8 && column < width * 7 / 8 && row < height / 2;
            pixels.push_back(patch ? 20.0f : static_cast<float>(column) / width);
            pixels.push_back(static_cast<float>(height - row) / height);
            pixels.push_back(row < height / 3 ? 2.0f : 0.5f);
        }
    }
    return pixels;
}

// The pixels as the RGBE reader decodes them.
std::vector<float> DecodeRgbeFile(const std::string& path) {
    // RGBE keeps one exponent per pixel, so small channels beside a large one are rounded. Next to
    // a red of 20 the step is 32 / 256 = 0.125, and a green of 0.9375 falls between two steps.
    // Expected values must therefore come from the decoded file and not from Sky.
    FILE* file = fopen(path.c_str(), "rb");
    int width = 0;
    int height = 0;
    // The header has to be parsed first: it gives the size for the buffer and leaves the file at
    // the start of the pixels.
    EXPECT_EQ(0, ParseRgbeHeader(file, &width, &height, nullptr));
    std::vector<float> pixels(static_cast<size_t>(width) * height * 3);
    EXPECT_EQ(0, ReadRleRgbePixels(file, pixels.data(), width, height));
    fclose(file);
    return pixels;
}

// The light stages' output that the run must print for these pixels, from the size line on.
std::string ExpectedLight(std::vector<float> pixels, int width, int height, int layout,
                          const std::string& extra) {
    // The image points into this function's own copy of the pixels, which lives until the
    // coefficient lines have been built. The extra text, a note or a warning, goes between the
    // size line and the line that reports the load.
    HdrImage image{width, height, pixels.data()};
    image.layout = layout;
    return " HDR Image size: " + std::to_string(width) + " x " + std::to_string(height) + "\n" +
           extra +
           " HDR Image loaded successfully"
           "\n\n Calculating 12x12 (144) stratified spherical samples...\n"
           " Stratified sampling done.\n"
           "\n SH projecting HDR image...\n"
           " Calculating 3 bands (9 coefficients)...\n"
           " SH projecting HDR image done.\n" +
           CoefficientLines(ProjectedLight(image, SAMPLES, BANDS, 0.35f));
}

// From the size line to the end of the light's coefficients.
std::string LightPart(const std::string& out) {
    // Starting at the size line leaves out the earlier line with the probe's path, so runs on an
    // RGBE and an OpenEXR file can be compared with the same text.
    const size_t start = out.find(" HDR Image size: ");
    const size_t last = out.find(" SH Coefficient #8: ");
    if (start == std::string::npos || last == std::string::npos) return "<not found>\n" + out;
    return out.substr(start, out.find('\n', last) + 1 - start);
}

TEST_F(ProbeRunTest, LightsWithTheLayoutGivenAndTheSameFloatsFromRgbeAndOpenExr) {
    const int width = 32;
    const int height = 16;
    const std::string hdr = dir_ + "sky.hdr";
    ASSERT_EQ(0, WriteRgbeFile(hdr.c_str(), Sky(width, height).data(), width, height, true));
    // The OpenEXR file is written from the decoded pixels, so both files hold the same floats and
    // one expected text serves for both.
    const std::vector<float> decoded = DecodeRgbeFile(hdr);
    const std::string exr = dir_ + "sky.exr";
    ExrWriteOptions options;
    options.compression = 3;  // zip
    ASSERT_EQ(0, WriteExrFile(exr.c_str(), decoded.data(), width, height, options));

    struct Case {
        std::vector<std::string> options;
        int layout;
        std::string note;
    };
    // Angular is the layout when no option is given, and the last case shows that a later -pl
    // replaces an earlier one. The image is 32 x 16, exactly twice as wide as high, so the note is
    // due whenever the layout ends up angular, even if it was asked for.
    const Case cases[] = {
        {{}, PROBE_ANGULAR, NOTE},
        {{"-pl", "angular"}, PROBE_ANGULAR, NOTE},
        {{"-pl", "latlong"}, PROBE_LATLONG, ""},
        {{"--probe-layout", "latlong"}, PROBE_LATLONG, ""},
        {{"-pl", "latlong", "-pl", "angular"}, PROBE_ANGULAR, NOTE},
    };
    for (const Case& c : cases) {
        const std::string expected = ExpectedLight(decoded, width, height, c.layout, c.note);
        for (const std::string& probe : {hdr, exr}) {
            SCOPED_TRACE(probe + (c.options.empty() ? "" : " " + c.options[1]));
            const RunResult run = Run(c.options, probe);
            ASSERT_EQ(0, run.status) << run.out << run.err;
            EXPECT_EQ(expected, LightPart(run.out));
            EXPECT_EQ("", run.err);
        }
    }
    // Turning the layout changes the light: the two lookups are really different.
    EXPECT_NE(ExpectedLight(decoded, width, height, PROBE_ANGULAR, ""),
              ExpectedLight(decoded, width, height, PROBE_LATLONG, ""));
}

TEST_F(ProbeRunTest, NotesTheLayoutOnlyForAngularProbesTwiceAsWideAsHigh) {
    // No layout is given, so these are all read as angular and only their shape keeps the note
    // away. 33 x 16 is the close case: 33 / 16 is 2 in integer division, yet the image is not
    // exactly twice as wide as high. 16 x 32 has the ratio the other way round.
    for (const auto& size : std::vector<std::pair<int, int>>{{16, 16}, {33, 16}, {16, 32}}) {
        SCOPED_TRACE(::testing::Message() << size.first << " x " << size.second);
        const std::string hdr = dir_ + "probe.hdr";
        ASSERT_EQ(0, WriteRgbeFile(hdr.c_str(), Sky(size.first, size.second).data(), size.first,
                                   size.second, true));
        const RunResult run = Run({}, hdr);
        ASSERT_EQ(0, run.status) << run.out;
        EXPECT_EQ(std::string::npos, run.out.find("Note:"));
    }
}

TEST_F(ProbeRunTest, CountsNanInfiniteAndNegativeValuesReadAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> pixels = Sky(16, 8);
    std::vector<float> cleaned = pixels;
    // These index single channel values, not pixels. A 16 x 8 image has 16 * 8 * 3 = 384 of them,
    // so 0 and 383 are the first and the last, and 7 is the green of pixel 2. Sky makes no bad
    // values itself, so the warning must count exactly these five.
    const size_t bad[] = {0, 7, 50, 200, 383};
    const float values[] = {nan, -3.0f, inf, -inf, -0.5f};
    for (size_t i = 0; i < 5; ++i) {
        pixels[bad[i]] = values[i];
        cleaned[bad[i]] = 0.0f;
    }
    const std::string exr = dir_ + "bad_values.exr";
    ASSERT_EQ(0, WriteExrFile(exr.c_str(), pixels.data(), 16, 8));
    const RunResult run = Run({"-pl", "latlong"}, exr);
    ASSERT_EQ(0, run.status) << run.out << run.err;
    // The expected light comes from the copy with zeros in the same five places. A NaN or infinity
    // that reached the projection would spoil the coefficients, so equal text shows each was
    // replaced before it.
    EXPECT_EQ(ExpectedLight(cleaned, 16, 8, PROBE_LATLONG,
                            " Warning: 5 NaN, infinite or negative channel values read as 0.\n"),
              LightPart(run.out));
}

TEST_F(ProbeRunTest, EndsWithStatusOneOnOpenExrFilesItCannotUse) {
    const std::vector<float> pixels = Sky(16, 8);
    const std::string good_path = dir_ + "good.exr";
    ASSERT_EQ(0, WriteExrFile(good_path.c_str(), pixels.data(), 16, 8));
    const std::string good = ReadFile(good_path);
    ExrWriteOptions depth;
    depth.channels = "Z";
    const std::string z_path = dir_ + "depth.exr";
    ASSERT_EQ(0, WriteExrFile(z_path.c_str(), pixels.data(), 16, 8, depth));
    const std::string huge_path = dir_ + "huge.exr";
    // The header alone claims 40000 x 20000 = 800 million pixels, so the size limit is tested
    // without writing a large file. The refusal has to come before the size line is printed.
    ASSERT_EQ(0, WriteExrHeaderOnly(huge_path.c_str(), 40000, 20000));
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
        bool size_line;  // the header was read, so the size was printed before the pixels failed
    };
    // The cuts stop the reader at different stages: after 4 bytes, after 60 bytes within the
    // header, and 40 bytes before the end, where the header is whole and only pixel data is lost.
    // Only that last cut lets the size line appear.
    const Case cases[] = {
        {"cut in the header.exr", good.substr(0, 60), "", false},
        {"cut in the pixels.exr", good.substr(0, good.size() - 40), "", true},
        {"depth only.exr", ReadFile(z_path), "no R, G, B or Y channel", false},
        {"huge.exr", ReadFile(huge_path), "data window of 40000 x 20000 pixels is too large",
         false},
        {"magic only.exr", good.substr(0, 4), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names contain spaces, so the path must reach the program as one argument and be
        // printed unchanged for the prefix below to match.
        const std::string path = dir_ + c.name;
        WriteFile(path, c.bytes);
        const RunResult run = Run({}, path);
        EXPECT_EQ(1, run.status);
        const std::string prefix = " Error reading OpenEXR file " + path + ": ";
        const size_t at = run.out.find(prefix);
        // This must stop the test on a miss, because the substr below would add the prefix length
        // to npos and wrap round to a wrong position.
        ASSERT_NE(std::string::npos, at) << run.out;
        // The reason fills the rest of one line, and nothing follows it.
        const std::string reason = run.out.substr(at + prefix.size());
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        // A lone newline has size 1, so this demands some text as the reason. The next check wants
        // the first newline to be the last character: "bad\n" has size 4 and its newline at 3.
        EXPECT_GT(reason.size(), 1u);
        EXPECT_EQ(reason.size() - 1, reason.find('\n')) << reason;
        // Comparing the two truth values checks both ways: the size line must be there when the
        // header was usable and missing when it was not.
        EXPECT_EQ(c.size_line, run.out.find(" HDR Image size: 16 x 8\n") != std::string::npos)
            << run.out;
        EXPECT_EQ(std::string::npos, run.out.find(" HDR Image loaded successfully"));
    }
}

}  // namespace
