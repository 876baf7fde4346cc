// Whole runs over a textured scene: its cache names, and its corners' vectors as their colour
// times a white surface's, in every pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"
#include "support/texture_fixtures.h"

namespace {

const size_t COEFFS = 16;
const size_t RECORD = COEFFS * 24;

double Coefficient(const std::string& file, size_t corner, size_t coefficient, int channel) {
    double value;
    memcpy(&value, file.data() + corner * RECORD + coefficient * 24 + 8 * channel, sizeof value);
    return value;
}

class TextureRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        const std::vector<float> white(16 * 16 * 3, 1.0f);
        ASSERT_EQ(0, WriteRgbeFile((dir_ + "probe.hdr").c_str(), white.data(), 16, 16, false));
    }

    // FloorAndRoof with white materials, the floor's textured with image (or not at all).
    void WriteScene(const TestImage* image) {
        WriterScene scene = FloorAndRoof();
        scene.materials[0].diffuse = {{1, 1, 1}};
        scene.materials[1].diffuse = {{1, 1, 1}};
        if (image) {
            WriteBytes(dir_ + "floor.png", EncodeTestImage(*image, TEST_PNG));
            scene.materials[0].texture = "floor.png";
            scene.meshes[0].texcoords = {{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}};
        }
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), scene));
    }

    RunResult Run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"-nd",  "-nc",       "-s",   "12",
                                         "-3ds", "scene.3ds", "-hdr", "probe.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunInDir(VELUCAST_BINARY, args);
    }
};

TEST_F(TextureRunTest, TexturedCornersAreTheirColourTimesAWhiteSurfacesVector) {
    WriteScene(nullptr);
    ASSERT_EQ(0, Run({}).status);
    const std::string white[2] = {File("scene.3ds_4.dushc"), File("scene.3ds_4.dsshc")};
    const TestImage image = QuadrantImage(1);
    WriteScene(&image);
    const RunResult run = Run({"-v"});
    ASSERT_EQ(0, run.status) << run.out;
    const std::string textured[2] = {File("scene.3ds_tex_4.dushc"), File("scene.3ds_tex_4.dsshc")};
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(textured[pass].size(), white[pass].size());
        ASSERT_EQ(textured[pass].size(), 12 * RECORD);
        // The roof's corners (6 .. 11) are untextured and stay bit for bit.
        EXPECT_EQ(textured[pass].substr(6 * RECORD), white[pass].substr(6 * RECORD));
        // Each floor corner takes one colour for all its coefficients: the quadrants' mean
        // over its part of the face, which differs from corner to corner.
        std::vector<std::array<double, 3>> colours;
        for (size_t corner = 0; corner < 6; ++corner) {
            std::array<double, 3> colour;
            for (int k = 0; k < 3; ++k) {
                colour[k] = Coefficient(textured[pass], corner, 0, k) /
                            Coefficient(white[pass], corner, 0, k);
                for (size_t i = 0; i < COEFFS; ++i) {
                    const double w = Coefficient(white[pass], corner, i, k);
                    EXPECT_NEAR(Coefficient(textured[pass], corner, i, k), colour[k] * w,
                                1e-12 * std::fabs(w) + 1e-300)
                        << "pass " << pass << " corner " << corner << " coefficient " << i;
                }
                EXPECT_GE(colour[k], 0.0);
                EXPECT_LE(colour[k], 1.0 + 1e-12);
            }
            colours.push_back(colour);
        }
        EXPECT_NE(colours[0], colours[1]);
        EXPECT_NE(colours[1], colours[2]);
    }
    // The scene's own caches are untouched by the textured run, which names its own.
    EXPECT_EQ(File("scene.3ds_4.dushc"), white[0]);
}

TEST_F(TextureRunTest, BouncedLightCarriesTheTexturesColour) {
    // A blue floor under a white roof: the roof gets back blue light alone.
    TestImage blue{2, 2, std::vector<unsigned char>(16, 0)};
    for (int i = 0; i < 4; ++i) blue.rgba[4 * i + 2] = blue.rgba[4 * i + 3] = 255;
    WriteScene(&blue);
    const RunResult run = Run({"-ib", "1"});
    ASSERT_EQ(0, run.status) << run.out;
    const std::string shadowed = File("scene.3ds_tex_4.dsshc");
    const std::string bounced = File("scene.3ds_tex_4_1.dishc");
    // The same on several threads, where the corners' pairs are computed out of order.
    ASSERT_EQ(0, Run({"-ib", "1", "-j", "3"}).status);
    EXPECT_EQ(shadowed, File("scene.3ds_tex_4.dsshc"));
    EXPECT_EQ(bounced, File("scene.3ds_tex_4_1.dishc"));
    ASSERT_EQ(bounced.size(), 12 * RECORD);
    for (size_t corner = 6; corner < 12; ++corner) {
        SCOPED_TRACE(corner);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(Coefficient(bounced, corner, 0, k), Coefficient(shadowed, corner, 0, k));
        }
        EXPECT_GT(Coefficient(bounced, corner, 0, 2), Coefficient(shadowed, corner, 0, 2));
    }
    // The floor reflects no red or green, bounced or not.
    for (size_t corner = 0; corner < 6; ++corner) {
        EXPECT_EQ(Coefficient(bounced, corner, 0, 0), 0.0);
        EXPECT_GT(Coefficient(bounced, corner, 0, 2), Coefficient(shadowed, corner, 0, 2));
    }
}

}  // namespace

namespace {

TEST_F(TextureRunTest, RefinedTexturedScenesAreLitByTheirRefinedCorners) {
    const TestImage image = QuadrantImage(2);
    WriteScene(&image);
    for (const std::vector<std::string>& refine :
         {std::vector<std::string>{"-sub", "0.5"},
          std::vector<std::string>{"-sub", "0.6", "-ad", "0.01", "-adl", "1"}}) {
        SCOPED_TRACE(refine[refine.size() - 1]);
        std::vector<std::string> args = refine;
        args.insert(args.end(), {"-ib", "1"});
        const RunResult first = Run(args);
        ASSERT_EQ(0, first.status) << first.out;
        std::string shadowed;
        for (const std::string& name : Files({"scene.3ds", "probe.hdr", "floor.png"})) {
            if (name.size() > 12 && name.compare(name.size() - 12, 12, "_tex_4.dsshc") == 0) {
                shadowed = name;
            }
        }
        ASSERT_FALSE(shadowed.empty());
        const std::string records = File(shadowed);
        // More corners than the two quads' 12, each a record.
        EXPECT_GT(records.size(), 12 * RECORD);
        EXPECT_EQ(records.size() % RECORD, 0u);
        // Computed again from nothing, the same; without -nc an adaptive refinement, with its
        // texture coordinates, and every pass are read back instead, with no ray cast.
        ASSERT_EQ(0, Run(args).status);
        EXPECT_EQ(records, File(shadowed));
        std::vector<std::string> again = {"-nd",       "-s",   "12",       "-3ds",
                                          "scene.3ds", "-hdr", "probe.hdr"};
        again.insert(again.end(), args.begin(), args.end());
        const RunResult second = RunInDir(VELUCAST_BINARY, again);
        ASSERT_EQ(0, second.status);
        EXPECT_EQ(records, File(shadowed));
        const bool adaptive = refine.size() > 2;
        EXPECT_EQ(adaptive,
                  second.out.find(" Reading adaptive refinement from ") != std::string::npos)
            << second.out;
        if (adaptive) {
            EXPECT_EQ(std::string::npos, second.out.find("face #")) << second.out;
        }
    }
}

}  // namespace
