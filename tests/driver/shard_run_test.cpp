// Whole runs split into shards: part files, their assembly into the caches, and the fallbacks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scene_writer.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// The file names of the two direct passes for scene.3ds with 4 bands, the number a run uses here
// when no option sets it.
const char UNSHADOWED[] = "scene.3ds_4.dushc";
const char SHADOWED[] = "scene.3ds_4.dsshc";

// Part(UNSHADOWED, 2, 3) gives scene.3ds_4.dushc.part2of3. Indices start at 1.
std::string Part(const std::string& cache, int index, int count) {
    return cache + ".part" + std::to_string(index) + "of" + std::to_string(count);
}

// Each test runs in its own directory holding the sample scene as scene.3ds and its probe.
class ShardRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        // The sample is copied rather than used in place, because some tests overwrite scene.3ds.
        WriteFile(dir_ + "scene.3ds", ReadFile(SAMPLE_DATA_DIR "/sample.3ds"));
        WriteFile(dir_ + "probe.hdr", ReadFile(SAMPLE_DATA_DIR "/sample.hdr"));
        ASSERT_FALSE(File("scene.3ds").empty());
    }

    // Runs velucast on the fixtures with few samples; no -nd, which a shard run implies.
    RunResult Run(std::vector<std::string> extra, const std::string& prefix_program = "") {
        // The defaults come before the extra options. The test with other samples relies on this:
        // its "-s 5" follows "-s 6" and takes effect.
        std::vector<std::string> args = {"-s", "6", "-3ds", "scene.3ds", "-hdr", "probe.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunInDir(VELUCAST_BINARY, args, prefix_program);
    }

    // The caches of a single run, which then leaves the directory without them.
    void SingleRun() {
        // With -nc the run computes even if caches or parts are lying in the directory, and it
        // still writes its caches, which become the reference.
        RunResult r = Run({"-nd", "-nc"});
        ASSERT_EQ(0, r.status) << r.out;
        reference_[UNSHADOWED] = File(UNSHADOWED);
        reference_[SHADOWED] = File(SHADOWED);
        RemoveCaches();
    }

    // Removes the two caches only. Parts stay, so that a later run has to assemble them or
    // compute.
    void RemoveCaches() {
        unlink((dir_ + UNSHADOWED).c_str());
        unlink((dir_ + SHADOWED).c_str());
    }

    // Runs the shards one after another, each as its own process. An ASSERT in here ends only this
    // helper, so the calling test goes on after a failure.
    void RunShards(int count, std::vector<std::string> extra = {}) {
        for (int i = 1; i <= count; ++i) {
            std::vector<std::string> args = extra;
            args.push_back("--shard");
            args.push_back(std::to_string(i) + "/" + std::to_string(count));
            RunResult r = Run(args);
            ASSERT_EQ(0, r.status) << r.out;
            // One such line is expected for the unshadowed and one for the shadowed pass.
            ASSERT_EQ(2u, Count(r.out, " Shard " + std::to_string(i) + " of " +
                                           std::to_string(count) + ": computing "));
        }
    }

    // Needs SingleRun first. Without it, reference_ would hand out empty strings for both names.
    void ExpectCachesOfTheSingleRun() {
        EXPECT_EQ(reference_[UNSHADOWED], File(UNSHADOWED));
        EXPECT_EQ(reference_[SHADOWED], File(SHADOWED));
    }

    std::map<std::string, std::string> reference_;
};

TEST_F(ShardRunTest, PartsAssembleIntoTheCachesOfASingleRun) {
    struct Case {
        bool sample;  // else the quad, with fewer pairs than shards
        int count;
        std::string threads;
    };
    // The quad has to come last, because its scene.3ds replaces the sample and is not put back.
    // With six shards some slices are empty, and a part is still expected for each of them.
    const Case cases[] = {{true, 3, "1"}, {true, 3, "3"}, {false, 6, "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " shards, -j " + c.threads);
        if (!c.sample) {
            ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), OneQuad()));
        }
        SingleRun();
        // Clears what the case before left behind, so that the comparison with Files() below sees
        // the parts of this case alone.
        for (const std::string& name : Files()) unlink((dir_ + name).c_str());
        RunShards(c.count, {"-j", c.threads});
        std::set<std::string> parts;
        for (int i = 1; i <= c.count; ++i) {
            parts.insert(Part(UNSHADOWED, i, c.count));
            parts.insert(Part(SHADOWED, i, c.count));
        }
        EXPECT_EQ(parts, Files());  // no cache and no temporary file

        RunResult r = Run({"-nd"});
        ASSERT_EQ(0, r.status) << r.out;
        const std::string n = std::to_string(c.count);
        // The expected text runs across three messages, so it also fixes their order: the assembly
        // is announced after the band line and before the first vector is read from the assembled
        // cache.
        EXPECT_EQ(1u, Count(r.out, " Calculating 4 bands (16 coefficients)...\n Assembling " +
                                       std::string(UNSHADOWED) + " from " + n +
                                       " shard parts.\n"
                                       "\r Reading SH Coeffs for mesh #1 of "));
        EXPECT_EQ(1u, Count(r.out, " Assembling " + std::string(SHADOWED) + " from " + n +
                                       " shard parts.\n"));
        // The words " - face #" belong to the progress line of a computing pass, so their absence
        // shows that neither pass computed anything.
        EXPECT_EQ(std::string::npos, r.out.find(" - face #"));
        ExpectCachesOfTheSingleRun();

        // From then on the caches are read as always.
        RunResult again = Run({"-nd"});
        EXPECT_EQ(std::string::npos, again.out.find("Assembling"));
        EXPECT_NE(std::string::npos, again.out.find("\r Reading SH Coeffs for mesh #1 of "));
    }
}

// z is the own axis of a 3DS file, so naming it must change neither the file names nor the header
// that a run without the option expects.
TEST_F(ShardRunTest, PartsMadeWithTheFormatsOwnUpAxisFitARunWithoutIt) {
    SingleRun();
    RunShards(2, {"-up", "z"});
    RunResult r = Run({"-nd"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(2u, Count(r.out, " from 2 shard parts.\n"));
    ExpectCachesOfTheSingleRun();
    // Read the other way up, the scene has caches and parts of its own names.
    RunShards(2, {"-up", "y"});
    // The caches of the first run are still in the directory but have no axis in their names, so
    // this run cannot take them and assembles its own.
    EXPECT_EQ(2u, Count(Run({"-nd", "-up", "y"}).out, " from 2 shard parts.\n"));
    EXPECT_FALSE(File("scene.3ds_upy_4.dsshc").empty());
}

TEST_F(ShardRunTest, AShardRunShowsItsSliceAndImpliesNoDisplay) {
    // Pairs are counted from 0. With 1372 pairs the cuts fall at 1372 * 1 / 3 = 457 and 1372 * 2 /
    // 3 = 914, rounded down, so the second shard holds 457 pairs and the third 458.
    RunResult r = Run({"-sd", "2/3"});
    ASSERT_EQ(0, r.status) << r.out;
    // The sample has 1,372 pairs: the second of three slices is pairs 457 to 913, which the
    // corners first use from face 675 of mesh 2 to face 371 of mesh 3.
    EXPECT_NE(std::string::npos,
              r.out.find("\n SH projecting diffuse unshadowed transfer function...\n"
                         " Calculating 4 bands (16 coefficients)...\n"
                         " Shard 2 of 3: computing 457 of the 1372 (vertex, colour) pairs into " +
                         Part(UNSHADOWED, 2, 3) + "\n\r Mesh #2 of 5 - face #675 of 1152\t\t"));
    // The last progress line is followed directly by the closing message, once in each pass, so no
    // face after 371 of mesh 3 is shown.
    EXPECT_EQ(2u, Count(r.out, "\r Mesh #3 of 5 - face #371 of 440\t\t\n SH projecting"));
    EXPECT_EQ(std::string::npos, r.out.find("Mesh #1 of"));
    EXPECT_EQ(std::string::npos, r.out.find("face #372 of 440"));
    EXPECT_NE(std::string::npos, r.out.find("\t\t\n SH projecting diffuse shadowed transfer "
                                            "function done.\n\n\n Cleaning up memory and "
                                            "exiting...\n"));
    EXPECT_EQ(std::set<std::string>({Part(UNSHADOWED, 2, 3), Part(SHADOWED, 2, 3)}), Files());
}

TEST_F(ShardRunTest, TheInterreflectedPassRunsOnlyInTheRunThatAssembles) {
    ASSERT_EQ(0, Run({"-nd", "-nc", "-ib", "1"}).status);
    const std::string interreflected = File("scene.3ds_4_1.dishc");
    ASSERT_FALSE(interreflected.empty());
    // The caches must go, or the later run would read them and no assembly would take place.
    for (const std::string& name : Files()) unlink((dir_ + name).c_str());

    RunShards(2, {"-ib", "1"});
    for (const std::string& name : Files())
        EXPECT_EQ(std::string::npos, name.find("dishc")) << name;
    // RunShards does not hand back its output, so one shard is run again to look at what it
    // prints.
    RunResult shard = Run({"-sd", "1/2", "-ib", "1"});
    EXPECT_EQ(std::string::npos, shard.out.find("interreflected"));

    RunResult r = Run({"-nd", "-ib", "1"});
    ASSERT_EQ(0, r.status) << r.out;
    // Two and not three: only the direct passes have parts, and the bounce is computed from the
    // vectors they gave.
    EXPECT_EQ(2u, Count(r.out, " from 2 shard parts.\n"));
    EXPECT_NE(std::string::npos, r.out.find(" Bounce #1 of 1\n"));
    EXPECT_EQ(interreflected, File("scene.3ds_4_1.dishc"));
}

// Each case starts from a complete set of good parts, damages it in one way and runs without
// shards. The run must name the first part that does not fit, compute the pass from the first face
// and still end with the caches of a single run.
TEST_F(ShardRunTest, AMissingOrMismatchedPartIsReportedAndThePassComputes) {
    SingleRun();
    RunShards(3);
    std::map<std::string, std::string> parts;
    // SingleRun has removed its caches, so this holds the six parts, three for each pass, from
    // which the cases are set up.
    for (const std::string& name : Files()) parts[name] = File(name);
    const std::string part2 = Part(UNSHADOWED, 2, 3);
    const std::string part3 = Part(UNSHADOWED, 3, 3);

    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string reported;
    };
    // The damage functions run later, inside the loop, once the good files are back. A part of the
    // other pass under the right name covers the same pairs and has the same length, so only its
    // header can give it away.
    const Case cases[] = {
        {"missing", [&] { unlink((dir_ + part2).c_str()); }, part2},
        {"cut short",
         [&] { WriteFile(dir_ + part3, parts[part3].substr(0, parts[part3].size() - 1)); }, part3},
        {"one byte more", [&] { WriteFile(dir_ + part3, parts[part3] + "x"); }, part3},
        {"another pass's part", [&] { WriteFile(dir_ + part2, parts[Part(SHADOWED, 2, 3)]); },
         part2},
        {"another shard's part", [&] { WriteFile(dir_ + part3, parts[part2]); }, part3},
        {"a header byte changed",
         [&] {
             std::string bytes = parts[part2];
             bytes[28] ^= 1;  // the band count
             WriteFile(dir_ + part2, bytes);
         },
         part2},
        {"a directory",
         [&] {
             // mkdir fails on a name that is taken, so the part must be removed first.
             unlink((dir_ + part2).c_str());
             mkdir((dir_ + part2).c_str(), 0755);
         },
         part2},
        {"other samples",
         [&] {
             for (int i = 1; i <= 3; ++i) {
                 // The sample count is not part of the file names, so these runs replace the good
                 // parts under the same names, and only the header shows the difference.
                 ASSERT_EQ(0, Run({"-sd", std::to_string(i) + "/3", "-s", "5"}).status);
             }
         },
         Part(UNSHADOWED, 1, 3)},
        // The same geometry under another camera name: the scene file is not the one the parts
        // were made from, which its CRC shows although its size is the same.
        {"an edited scene",
         [&] {
             std::string scene = File("scene.3ds");
             const size_t at = scene.find("Front");
             ASSERT_NE(std::string::npos, at);
             scene[at] = 'G';
             WriteFile(dir_ + "scene.3ds", scene);
         },
         Part(UNSHADOWED, 1, 3)},
    };
    const std::string original_scene = File("scene.3ds");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : Files()) {
            // rm -rf instead of unlink, because one case leaves a directory under a part's name.
            std::string command = "rm -rf '" + dir_ + name + "'";
            ASSERT_EQ(0, system(command.c_str()));
        }
        // Put back for each case, since the edited scene would otherwise spoil the parts of any
        // case that follows it.
        WriteFile(dir_ + "scene.3ds", original_scene);
        for (const auto& part : parts) WriteFile(dir_ + part.first, part.second);
        c.damage();
        // The damage touches the unshadowed parts only, except where the whole run differs.
        const bool both = c.reported == Part(UNSHADOWED, 1, 3);

        RunResult r = Run({"-nd"});
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_EQ(1u, Count(r.out, " Calculating 4 bands (16 coefficients)...\n Shard part " +
                                       c.reported +
                                       " is missing or does not match this run; computing "
                                       "instead.\n\r Mesh #1 of 5 - face #1 of "));
        EXPECT_EQ(both ? 1u : 0u, Count(r.out, " Shard part " + Part(SHADOWED, 1, 3) +
                                                   " is missing or does not match this run"));
        EXPECT_EQ(both ? 0u : 1u, Count(r.out, " Assembling " + std::string(SHADOWED)));
        ExpectCachesOfTheSingleRun();
        RemoveCaches();
    }
}

TEST_F(ShardRunTest, PartsAreIgnoredWithNoCacheOrAValidCache) {
    SingleRun();
    RunShards(2);
    // Bad parts would be reported if they were looked at.
    WriteFile(dir_ + Part(UNSHADOWED, 1, 2), "broken");
    WriteFile(dir_ + Part(SHADOWED, 1, 2), "broken");
    // The order matters. SingleRun has removed the caches, so -v has valid ones to find only after
    // the -nc run has written them.
    for (const char* option : {"-nc", "-v"}) {
        SCOPED_TRACE(option);
        RunResult r = Run({"-nd", option});
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Shard"));
        EXPECT_EQ(std::string::npos, r.out.find("Assembling"));
        ExpectCachesOfTheSingleRun();  // the -v run finds the caches that the -nc run wrote
    }
}

TEST_F(ShardRunTest, TheSmallestCompleteShardCountIsAssembled) {
    SingleRun();
    // The shard count is part of each name, so the splits by three and by four lie side by side
    // without overwriting each other.
    RunShards(3);
    RunShards(4);
    // An incomplete split by two and a damaged split by four come first and are passed over.
    ASSERT_EQ(0, Run({"-sd", "1/2"}).status);
    WriteFile(dir_ + Part(UNSHADOWED, 4, 4), "broken");
    WriteFile(dir_ + Part(SHADOWED, 4, 4), "broken");
    RunResult r = Run({"-nd"});
    ASSERT_EQ(0, r.status) << r.out;
    // An incomplete split must be passed over without a message as long as another one is
    // complete.
    EXPECT_EQ(std::string::npos, r.out.find("Shard part"));
    EXPECT_EQ(2u, Count(r.out, " from 3 shard parts.\n"));
    ExpectCachesOfTheSingleRun();
}

TEST_F(ShardRunTest, AShardThatCannotSaveItsPartEndsWithStatusOneAndLeavesNothing) {
    // A file size limit below one part, as on a full disk.
    RunResult full;
    {
        // The limit lasts for this block only, so the checks and the runs that follow can write
        // normally again. Shard 1 of 3 holds 457 pairs of 16 * 24 bytes, 175488 in all, far more
        // than the 1000 allowed.
        FileSizeLimit full_disk(1000);
        full = Run({"-sd", "1/3"});
    }
    EXPECT_EQ(1, full.status);
    EXPECT_NE(std::string::npos,
              full.out.find("\t\t\n Error: shard part " + Part(UNSHADOWED, 1, 3) +
                            " was not saved (File too large).\n"));
    // This text is also contained in "unshadowed transfer function done", so it rules out the
    // closing line of both passes.
    EXPECT_EQ(std::string::npos, full.out.find("shadowed transfer function done"));
    EXPECT_EQ(std::set<std::string>(), Files());

    ASSERT_EQ(0, chmod(dir_.c_str(), 0555));
    // Root ignores directory permissions, so the run drops to an unprivileged user first.
    const std::string setpriv = geteuid() == 0 ? "/usr/bin/setpriv" : "";
    if (!setpriv.empty() && access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // Status 127 is what shells report for a command that cannot be run. The run with -? only
    // tries whether the binary can be started this way, before the real check depends on it.
    if (Run({"-?"}, setpriv).status == 127)
        GTEST_SKIP() << "the unprivileged user cannot run the binary";
    RunResult read_only = Run({"-sd", "1/3"}, setpriv);
    EXPECT_EQ(1, read_only.status);
    EXPECT_NE(std::string::npos,
              read_only.out.find(
                  " Calculating 4 bands (16 coefficients)...\n Error: cannot create shard part " +
                  Part(UNSHADOWED, 1, 3) + " (Permission denied).\n"));
    // Here the failure comes before the first face, so no work is lost. In the run with the size
    // limit it came only after the progress lines.
    EXPECT_EQ(std::string::npos, read_only.out.find(" Mesh #"));
    EXPECT_EQ(std::set<std::string>(), Files());
}

}  // namespace
