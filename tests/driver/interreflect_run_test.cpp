// Whole runs of the program with bounced light (-ib): the third pass's messages, its cache file
// and its independence from the thread count.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// 4 faces x 3 corners x 16 coefficients x 24 bytes.
const size_t FILE_SIZE = 4608;

const char OPENING[] = "\n SH projecting diffuse interreflected transfer function...\n";
const char CLOSING[] = "\n SH projecting diffuse interreflected transfer function done.\n";
const char SHADOWED_DONE[] = "\n SH projecting diffuse shadowed transfer function done.\n\n";

std::string ComputingLines() {
    return "\r Mesh #1 of 2 - face #1 of 2\t\t\r Mesh #1 of 2 - face #2 of 2\t\t"
           "\r Mesh #2 of 2 - face #1 of 2\t\t\r Mesh #2 of 2 - face #2 of 2\t\t";
}

const char READING_LINES[] =
    "\r Reading SH Coeffs for mesh #1 of 2\t\t\r Reading SH Coeffs for mesh #1 of 2\t\t"
    "\r Reading SH Coeffs for mesh #2 of 2\t\t\r Reading SH Coeffs for mesh #2 of 2\t\t";

// What the third pass prints, from its first line to its last.
std::string PassOutput(const std::string& out) {
    const size_t from = out.find(OPENING);
    const size_t to = out.find(CLOSING);
    if (from == std::string::npos || to == std::string::npos) return "";
    return out.substr(from, to + strlen(CLOSING) - from);
}

double Coefficient(const std::string& file, size_t corner, size_t coefficient, int channel) {
    double value;
    memcpy(&value, file.data() + (corner * 16 + coefficient) * 24 + 8 * channel, sizeof value);
    return value;
}

class InterreflectRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        const std::vector<float> white(16 * 16 * 3, 1.0f);
        ASSERT_EQ(0, WriteRgbeFile((dir_ + "probe.hdr").c_str(), white.data(), 16, 16, false));
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), FloorAndRoof()));
    }

    RunResult Run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"-nd",       "-s",   "12",       "-3ds",
                                         "scene.3ds", "-hdr", "probe.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunInDir(VELUCAST_BINARY, args);
    }

    std::set<std::string> CacheFiles() const {
        std::set<std::string> names;
        for (const std::string& name : Files())
            if (name.find(".3ds_") != std::string::npos) names.insert(name);
        return names;
    }
};

TEST_F(InterreflectRunTest, RunsAThirdPassAfterTheOthersAndLeavesThemAsTheyWere) {
    RunResult plain = Run({});
    ASSERT_EQ(0, plain.status) << plain.out;
    const std::string unshadowed = File("scene.3ds_4.dushc");
    const std::string shadowed = File("scene.3ds_4.dsshc");
    EXPECT_EQ(std::string::npos, plain.out.find("interreflected"));

    RunResult bounced = Run({"-nc", "-ib", "2"});
    ASSERT_EQ(0, bounced.status) << bounced.out;
    const std::string pass = OPENING + std::string("\n Bounce #1 of 2\n") + ComputingLines() +
                             "\n Bounce #2 of 2\n" + ComputingLines() + CLOSING;
    // Everything before it is what a run without -ib prints, and the pass ends the
    // precomputation as the shadowed pass ended it before.
    const size_t shadowed_end = plain.out.find(SHADOWED_DONE) + strlen(SHADOWED_DONE);
    EXPECT_EQ(plain.out.substr(0, shadowed_end) + pass + plain.out.substr(shadowed_end),
              bounced.out);
    EXPECT_EQ(unshadowed, File("scene.3ds_4.dushc"));
    EXPECT_EQ(shadowed, File("scene.3ds_4.dsshc"));
    EXPECT_EQ(
        std::set<std::string>({"scene.3ds_4.dushc", "scene.3ds_4.dsshc", "scene.3ds_4_2.dishc"}),
        CacheFiles());

    // Under a white probe the constant coefficient carries the light. Each quad faces the
    // other's front, so each corner gets its shadowed light and more, but only in the colour
    // that both reflect: the magenta floor and the yellow roof share red alone.
    const std::string interreflected = File("scene.3ds_4_2.dishc");
    ASSERT_EQ(FILE_SIZE, interreflected.size());
    for (size_t corner = 0; corner < 12; ++corner) {
        SCOPED_TRACE(corner);
        EXPECT_GT(Coefficient(interreflected, corner, 0, 0), Coefficient(shadowed, corner, 0, 0));
        for (int channel = 1; channel < 3; ++channel) {
            EXPECT_EQ(Coefficient(shadowed, corner, 0, channel),
                      Coefficient(interreflected, corner, 0, channel));
        }
    }
}

TEST_F(InterreflectRunTest, ReadsItsFileBackAndReplacesOneThatDoesNotFit) {
    ASSERT_EQ(0, Run({"-ib", "2"}).status);
    const std::string two = File("scene.3ds_4_2.dishc");

    RunResult again = Run({"-ib", "2"});
    ASSERT_EQ(0, again.status) << again.out;
    EXPECT_EQ(OPENING + std::string(READING_LINES) + CLOSING, PassOutput(again.out));
    EXPECT_EQ(two, File("scene.3ds_4_2.dishc"));

    // Another number of bounces has a file of its own, and changes the light.
    RunResult one = Run({"-ib", "1"});
    ASSERT_EQ(0, one.status);
    EXPECT_NE(std::string::npos, one.out.find("\n Bounce #1 of 1\n"));
    EXPECT_EQ(FILE_SIZE, File("scene.3ds_4_1.dishc").size());
    EXPECT_NE(two, File("scene.3ds_4_1.dishc"));
    EXPECT_EQ(two, File("scene.3ds_4_2.dishc"));

    WriteFile(dir_ + "scene.3ds_4_2.dishc", std::string(100, 'x'));
    RunResult replaced = Run({"-ib", "2"});
    ASSERT_EQ(0, replaced.status);
    EXPECT_NE(std::string::npos,
              replaced.out.find(OPENING +
                                std::string(" Warning: cache file scene.3ds_4_2.dishc has 100 "
                                            "bytes instead of 4608; recomputing it.\n") +
                                "\n Bounce #1 of 2\n"))
        << replaced.out;
    EXPECT_EQ(two, File("scene.3ds_4_2.dishc"));

    // Right size, wrong values: believed until -nc rewrites the file.
    WriteFile(dir_ + "scene.3ds_4_2.dishc", std::string(FILE_SIZE, '\0'));
    ASSERT_EQ(0, Run({"-ib", "2"}).status);
    EXPECT_EQ(std::string(FILE_SIZE, '\0'), File("scene.3ds_4_2.dishc"));
    RunResult recomputed = Run({"-ib", "2", "-nc"});
    EXPECT_NE(std::string::npos, recomputed.out.find("\n Bounce #2 of 2\n"));
    EXPECT_EQ(two, File("scene.3ds_4_2.dishc"));
}

TEST_F(InterreflectRunTest, TheThreadCountChangesNeitherTheOutputNorTheFile) {
    RunResult one = Run({"-nc", "-v", "-ib", "3"});
    ASSERT_EQ(0, one.status) << one.out;
    const std::string interreflected = File("scene.3ds_4_3.dishc");
    ASSERT_EQ(FILE_SIZE, interreflected.size());
    for (const char* threads : {"2", "5", "0"}) {
        SCOPED_TRACE(threads);
        RunResult many = Run({"-nc", "-v", "-ib", "3", "-j", threads});
        ASSERT_EQ(0, many.status) << many.out;
        EXPECT_EQ(one.out, many.out);
        EXPECT_EQ(interreflected, File("scene.3ds_4_3.dishc"));
    }
}

}  // namespace
