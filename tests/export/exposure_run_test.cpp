// Whole runs with -hs auto: the scale chosen from the lit scene, and that scale in the outputs.
#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "sh/projection.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

const int BANDS = 3;
const int COEFF_COUNT = BANDS * BANDS;

// A floor with a box standing on it, the box in grey and its top in red, so that vertices
// differ in colour and light; lib3ds keeps meshes sorted by name.
WriterScene FixtureScene() {
    WriterScene s;
    s.materials = {DiffuseMaterial("grey", {{0.6f, 0.6f, 0.6f}}),
                   DiffuseMaterial("red", {{0.9f, 0.1f, 0.1f}})};
    WriterMesh floor;
    floor.name = "a_floor";
    AppendGrid(&floor, -2, -2, 2, 2, 0, 4, "grey");
    WriterMesh box;
    box.name = "b_box";
    AppendBox(&box, {{-0.5f, -0.5f, 0}}, {{0.5f, 0.5f, 1}}, "grey");
    AppendGrid(&box, -0.3f, -0.3f, 0.3f, 0.3f, 1.01f, 1, "red");
    s.meshes = {floor, box};
    s.cameras = {CameraAt("camera", {{0, -6, 4}}, {{0, 0, 0}})};
    return s;
}

class ExposureRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        scene_ = FixtureScene();
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), scene_));
        // Skies of one radiance, 2^12 apart, and one of none; powers of two survive RGBE whole.
        WriteProbe("dark.hdr", 1.0f / 64.0f);
        WriteProbe("bright.hdr", 64.0f);
        WriteProbe("black.hdr", 0.0f);
    }
    void WriteProbe(const std::string& name, float radiance) {
        std::vector<float> pixels(16 * 16 * 3, radiance);
        ASSERT_EQ(0, WriteRgbeFile((dir_ + name).c_str(), pixels.data(), 16, 16, false));
    }
    RunResult Run(const std::string& probe, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-nd",  "-s",        "10",   "-b", std::to_string(BANDS),
                                         "-3ds", "scene.3ds", "-hdr", probe};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunInDir(VELUCAST_BINARY, args);
    }
    // Each vertex's vector, as the viewer draws it: the record of its last corner.
    std::vector<const ShRgb*> VertexVectors(const std::vector<ShRgb>& records) const {
        std::vector<const ShRgb*> vectors;
        size_t corner = 0;
        for (const WriterMesh& mesh : scene_.meshes) {
            std::map<int, size_t> last;
            for (const auto& face : mesh.faces)
                for (int c = 0; c < 3; ++c) last[face[c]] = corner++;
            for (const auto& entry : last) vectors.push_back(&records[entry.second * COEFF_COUNT]);
        }
        EXPECT_EQ(corner * COEFF_COUNT, records.size());
        return vectors;
    }
    WriterScene scene_;
};

double Luminance(const ShRgb& c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

std::vector<ShRgb> Records(const std::string& bytes) {
    std::vector<ShRgb> records(bytes.size() / sizeof(ShRgb));
    memcpy(records.data(), bytes.data(), records.size() * sizeof(ShRgb));  // little-endian host
    return records;
}

std::vector<ShRgb> ExportedLight(const tinygltf::Model& model) {
    const tinygltf::Value& value = model.asset.extras.Get("sh_light");
    std::vector<ShRgb> light(COEFF_COUNT);
    for (int i = 0; i < COEFF_COUNT; ++i) {
        light[i] = {value.Get(3 * i).GetNumberAsDouble(), value.Get(3 * i + 1).GetNumberAsDouble(),
                    value.Get(3 * i + 2).GetNumberAsDouble()};
    }
    return light;
}

// The scale the run printed, or 0 when it printed none.
double PrintedScale(const std::string& out) {
    const std::string line = " HDR scale chosen: ";
    const size_t at = out.find(line);
    return at == std::string::npos ? 0.0 : strtod(out.c_str() + at + line.size(), nullptr);
}

// Under the light the export holds (the chosen scale's), the 95th percentile (nearest rank) of
// the lit vertices' luminance is 1; the exported scale is the printed one; and the scale goes
// with the inverse of the sky's radiance.
TEST_F(ExposureRunTest, PutsTheBrightVerticesAtOneUnderADarkAndABrightSky) {
    const struct {
        const char* probe;
        std::vector<std::string> extra;
        const char* cache;  // the best diffuse mode's
        const char* last_pass;
    } cases[] = {
        {"dark.hdr", {}, "scene.3ds_3.dsshc", "shadowed transfer function done."},
        {"bright.hdr", {}, "scene.3ds_3.dsshc", "shadowed transfer function done."},
        {"dark.hdr", {"-ib", "1"}, "scene.3ds_3_1.dishc", "interreflected transfer function done."},
        {"bright.hdr",
         {"-ib", "1"},
         "scene.3ds_3_1.dishc",
         "interreflected transfer function done."},
    };
    double scales[4];
    for (size_t k = 0; k < 4; ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(std::string(c.probe) + " " + c.cache);
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.end(), {"-hs", "auto", "-ex", "out.glb"});
        const RunResult r = Run(c.probe, extra);
        ASSERT_EQ(0, r.status) << r.out;
        scales[k] = PrintedScale(r.out);
        ASSERT_GT(scales[k], 0.0) << r.out;
        // After the last pass, before the outputs.
        const size_t chosen = r.out.find(" HDR scale chosen: ");
        EXPECT_LT(r.out.find(c.last_pass), chosen);
        EXPECT_LT(chosen, r.out.find(" Exported out.glb"));

        tinygltf::Model model;
        tinygltf::TinyGLTF loader;
        std::string error, warning;
        ASSERT_TRUE(loader.LoadBinaryFromFile(&model, &error, &warning, dir_ + "out.glb")) << error;
        const double exported = model.asset.extras.Get("sh_hdr_scale").GetNumberAsDouble();
        EXPECT_NEAR(exported, scales[k], 1e-5 * scales[k]);

        const std::vector<ShRgb> light = ExportedLight(model);
        const std::vector<ShRgb> records = Records(ReadFile(dir_ + c.cache));
        std::vector<double> lit;
        for (const ShRgb* v : VertexVectors(records)) {
            const double y = Luminance(ShDot(light.data(), v, COEFF_COUNT, 1.0));
            if (y > 0.0) lit.push_back(y);
        }
        ASSERT_GT(lit.size(), 20u);
        std::sort(lit.begin(), lit.end());
        const size_t rank = (95 * lit.size() + 99) / 100;
        EXPECT_NEAR(1.0, lit[rank - 1], 1e-6);
        // Some vertices pass 1, most stay below.
        EXPECT_GT(lit.back(), 1.0 + 1e-6);
    }
    EXPECT_NEAR(4096.0, scales[0] / scales[1], 4096.0 * 1e-5);
    EXPECT_NEAR(4096.0, scales[2] / scales[3], 4096.0 * 1e-5);
}

TEST_F(ExposureRunTest, PrintsTheLightAtScaleOneAndLeavesAnUnlitSceneAtOne) {
    // The coefficient lines come before the scale is chosen: those of -hs 1.
    const RunResult automatic = Run("bright.hdr", {"-v", "-hs", "auto"});
    const RunResult one = Run("bright.hdr", {"-v", "-hs", "1"});
    ASSERT_EQ(0, automatic.status);
    const auto coefficients = [](const std::string& out) {
        const size_t from = out.find(" SH Coefficient #0:");
        return out.substr(from, out.find(" SH Coefficient #8:") - from);
    };
    EXPECT_EQ(coefficients(one.out), coefficients(automatic.out));
    EXPECT_EQ(std::string::npos, one.out.find("HDR scale chosen"));

    const RunResult black = Run("black.hdr", {"-hs", "auto", "-ex", "black.glb"});
    ASSERT_EQ(0, black.status) << black.out;
    EXPECT_NE(std::string::npos, black.out.find(" Note: no vertex is lit; HDR scale left at 1.\n"))
        << black.out;
    EXPECT_EQ(0.0, PrintedScale(black.out));
    tinygltf::Model model;
    tinygltf::TinyGLTF loader;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadBinaryFromFile(&model, &error, &warning, dir_ + "black.glb")) << error;
    EXPECT_EQ(1.0, model.asset.extras.Get("sh_hdr_scale").GetNumberAsDouble());

    // A shard run has only its slice and chooses nothing.
    const RunResult shard = Run("bright.hdr", {"-hs", "auto", "-sd", "1/2"});
    ASSERT_EQ(0, shard.status) << shard.out;
    EXPECT_EQ(std::string::npos, shard.out.find("HDR scale"));
    EXPECT_EQ(std::string::npos, shard.out.find("no vertex is lit"));

    // The word exactly, or a number.
    for (const char* bad : {"Auto", "auto ", "automatic", ""}) {
        const RunResult r = Run("bright.hdr", {"-hs", bad});
        EXPECT_EQ(255, r.status) << bad;
        EXPECT_NE(std::string::npos, r.out.find(" HDR scale factor must be strictly positive.\n"))
            << bad;
    }
    // The last -hs counts.
    EXPECT_EQ(0.0, PrintedScale(Run("bright.hdr", {"-hs", "auto", "-hs", "0.5"}).out));
    EXPECT_GT(PrintedScale(Run("bright.hdr", {"-hs", "0.5", "-hs", "auto"}).out), 0.0);
}

}  // namespace
