/*
 * Runs the built program on a small box scene and checks what its light stages print and how it
 * ends. The fixture writes the scene into the test's directory before each test; each test then
 * writes a probe image beside it and passes both paths on the command line. The expected
 * coefficients are computed in this process from the same floats and settings, so the printed text
 * can be compared exactly. Probes that cannot be read are checked by exit status and by how far
 * the output got.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hdr/hdr_image.h"
#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/printed_light.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// A scene directory of its own per test process: the run writes its caches beside the scene.
class LightRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        scene_ = dir_ + "scene.3ds";
        ASSERT_TRUE(WriteScene3ds(scene_.c_str(), BoxInView()));
    }

    // A probe whose channels vary across the image, so every coefficient carries signal.
    std::string WriteProbe(const char* name, int size, std::vector<float>* pixels) {
        pixels->clear();
        for (int row = 0; row < size; ++row) {
            for (int column = 0; column < size; ++column) {
                // Red rises from 0 in the first column to just under 4 in the last: for size 64
                // that is 63 / 64 * 4 = 3.9375. Green drops from 2 to 0.25 halfway down.
                pixels->push_back(static_cast<float>(column) / size * 4.0f);
                pixels->push_back(row < size / 2 ? 2.0f : 0.25f);
                pixels->push_back(1.0f);
            }
        }
        const std::string path = dir_ + name;
        // An ASSERT cannot be used here, as it returns without a value and this method returns the
        // path.
        EXPECT_EQ(0, WriteRgbeFile(path.c_str(), pixels->data(), size, size, true));
        return path;
    }

    RunResult Run(const std::vector<std::string>& options, const std::string& probe) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-nd", "-3ds", scene_, "-hdr", probe});
        return RunBinary(VELUCAST_BINARY, args);
    }

    std::string scene_;
};

// From the first occurrence of from to the end of the line that holds last.
std::string Span(const std::string& text, const std::string& from, const std::string& last) {
    const size_t start = text.find(from);
    // With start at npos this search gives npos too, so both can be tested after it. On a miss the
    // whole text comes back behind a marker, and the failed comparison shows it.
    const size_t at = text.find(last, start);
    if (start == std::string::npos || at == std::string::npos) return "<not found>\n" + text;
    return text.substr(start, text.find('\n', at) + 1 - start);
}

TEST_F(LightRunTest, LoadsTheProbeDrawsTheSamplesAndPrintsTheLight) {
    std::vector<float> pixels;
    const std::string probe = WriteProbe("probe.hdr", 64, &pixels);
    const RunResult run = Run({"-v", "-b", "3", "-s", "12", "-hs", "0.5"}, probe);
    ASSERT_EQ(0, run.status) << run.out << run.err;

    // The same stages in-process; the probe's values survive encoding exactly.
    const HdrImage image{64, 64, pixels.data()};
    // The numbers repeat the options above: 12 for -s, 3 for -b, 0.5 for -hs. They must change
    // together with the text below: 12 x 12 = 144 samples, 3 x 3 = 9 coefficients, the last being
    // #8.
    const std::vector<ShRgb> light = ProjectedLight(image, 12, 3, 0.5f);

    std::string expected = "\n Loading HDR Image: " + probe +
                           "\n HDR Image size: 64 x 64\n HDR Image loaded successfully"
                           "\n\n Calculating 12x12 (144) stratified spherical samples...\n"
                           " Stratified sampling done.\n"
                           "\n SH projecting HDR image...\n"
                           " Calculating 3 bands (9 coefficients)...\n"
                           " SH projecting HDR image done.\n" +
                           CoefficientLines(light);
    EXPECT_EQ(expected, Span(run.out, "\n Loading HDR Image", " SH Coefficient #8: "));
    EXPECT_EQ("", run.err);
}

TEST_F(LightRunTest, PrintsTheLightOnlyInVerboseMode) {
    std::vector<float> pixels;
    const RunResult run = Run({"-b", "2", "-s", "4"}, WriteProbe("probe.hdr", 16, &pixels));
    ASSERT_EQ(0, run.status) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find(" SH projecting HDR image done.\n"));
    EXPECT_EQ(std::string::npos, run.out.find("SH Coefficient"));
}

TEST_F(LightRunTest, EndsWithStatusOneBeforeSamplingWhenTheProbeCannotBeRead) {
    std::vector<float> pixels;
    const std::string good = WriteProbe("good.hdr", 16, &pixels);
    FILE* in = fopen(good.c_str(), "rb");
    ASSERT_NE(nullptr, in);
    std::vector<char> bytes(4096);
    const size_t size = fread(bytes.data(), 1, bytes.size(), in);
    fclose(in);
    const std::string cut = dir_ + "cut.hdr";
    FILE* out = fopen(cut.c_str(), "wb");
    // Dropping the last ten bytes leaves the header whole and the pixels short, so the size is
    // still printed before the read fails.
    fwrite(bytes.data(), 1, size - 10, out);
    fclose(out);
    struct Case {
        std::string probe;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {dir_ + "absent.hdr", " Error opening HDR file: ", ""},
        {cut, " HDR Image size: 16 x 16\n", "RGBE read error: "},
        {scene_, "\n Loading HDR Image: ", "RGBE bad file format: bad initial token\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        const RunResult run = Run({"-v"}, c.probe);
        EXPECT_EQ(1, run.status);
        EXPECT_NE(std::string::npos, run.out.find(c.out)) << run.out;
        // Position 0 means the error text begins with c.err, while c.out may stand anywhere in the
        // output.
        EXPECT_EQ(0u, run.err.find(c.err)) << run.err;
        EXPECT_EQ(std::string::npos, run.out.find("stratified spherical samples"));
    }
}

}  // namespace
