// Whole runs of the program with the glossy transfer (-gt): the pass's place and messages, its
// cache file and header, its matrices against the vertices' own sums, and their independence
// from the thread count, the cache's source and shard runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "raytrace/raytrace.h"
#include "rgbe_writer.h"
#include "scene/scene.h"
#include "scene_writer.h"
#include "sh/glossy.h"
#include "sh/samples.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// The two messages agree up to "function" and differ after it, so a search for one can't stop at
// the other. Tests compare and search for them whole, line breaks included.
const char OPENING[] = "\n SH projecting glossy shadowed transfer function...\n";
const char CLOSING[] = "\n SH projecting glossy shadowed transfer function done.\n";
// The 4 is the band count: the run with -b 12 further down looks for scene.3ds_12.dgshc. Unlike
// the interreflected cache's name, this one holds no bounce count, so runs with and without -ib
// share the file.
const char CACHE[] = "scene.3ds_4.dgshc";
// 8 vertices x 136 doubles after the header.
const size_t HEADER_BYTES = 44;
// 136 is 16 * 17 / 2, one triangle of a 16 by 16 matrix with its diagonal. The total is 44 + 8 *
// 1088 = 8748 bytes, the number that the size warnings below spell out.
const size_t FILE_SIZE = HEADER_BYTES + 8 * 136 * 8;

// Cuts out the glossy pass's output, both messages included. It returns an empty string when
// either message is absent, so a check that something does not occur in the result also needs a
// check that the pass ran.
std::string PassOutput(const std::string& out) {
    const size_t from = out.find(OPENING);
    const size_t to = out.find(CLOSING);
    if (from == std::string::npos || to == std::string::npos) return "";
    return out.substr(from, to + strlen(CLOSING) - from);
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next run starts. Opening it this way also cuts off whatever a longer file held before.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class GlossyRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        ASSERT_TRUE(WriteVaryingProbe(dir_ + "probe.hdr"));
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), FloorAndRoof()));
    }

    // Options in extra come last, and a repeated one wins: passing "-s", "10" replaces the 12
    // given here. The file names are relative because the program runs inside dir_, which is why
    // its messages name the cache without a directory.
    RunResult Run(std::vector<std::string> extra) {
        std::vector<std::string> args = {"-nd",       "-s",   "12",       "-3ds",
                                         "scene.3ds", "-hdr", "probe.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunInDir(VELUCAST_BINARY, args);
    }
};

TEST_F(GlossyRunTest, RunsAfterTheDiffusePassesOnlyWithGtAndReadsItsCacheAgain) {
    const RunResult plain = Run({"-ib", "1"});
    ASSERT_EQ(0, plain.status) << plain.out;
    EXPECT_EQ(std::string::npos, plain.out.find("glossy"));
    EXPECT_EQ(0u, Files().count(CACHE));
    const std::string shadowed = File("scene.3ds_4.dsshc");
    const std::string interreflected = File("scene.3ds_4_1.dishc");

    // The plain run left its diffuse caches behind. With -nc they are computed again, so the
    // output shows the same face messages as the plain run and can be compared with it in full.
    const RunResult computed = Run({"-ib", "1", "-gt", "-nc"});
    ASSERT_EQ(0, computed.status) << computed.out;
    const std::string pass = PassOutput(computed.out);
    EXPECT_EQ(std::string(OPENING) + " Calculating 4 bands (16 coefficients)...\n" +
                  "\r Mesh #1 of 2 - face #1 of 2\t\t\r Mesh #1 of 2 - face #2 of 2\t\t"
                  "\r Mesh #2 of 2 - face #1 of 2\t\t\r Mesh #2 of 2 - face #2 of 2\t\t" +
                  CLOSING,
              pass);
    // Everything else is as without -gt, the pass coming after the interreflected one.
    std::string rest = computed.out;
    // If the pass was not found, pass is empty and this erases nothing; the comparison below then
    // reports the difference.
    rest.erase(rest.find(pass), pass.size());
    EXPECT_EQ(plain.out, rest);
    EXPECT_LT(computed.out.find("interreflected transfer function done"),
              computed.out.find(OPENING));
    // These files were written anew by the second run, so equal bytes show that adding the glossy
    // pass leaves the diffuse results alone.
    EXPECT_EQ(shadowed, File("scene.3ds_4.dsshc"));
    EXPECT_EQ(interreflected, File("scene.3ds_4_1.dishc"));
    const std::string matrices = File(CACHE);
    ASSERT_EQ(FILE_SIZE, matrices.size());

    const RunResult read = Run({"-gt"});
    ASSERT_EQ(0, read.status) << read.out;
    EXPECT_EQ(
        std::string(OPENING) + " Calculating 4 bands (16 coefficients)...\n" +
            "\r Reading SH Coeffs for mesh #1 of 2\t\t\r Reading SH Coeffs for mesh #1 of 2\t\t"
            "\r Reading SH Coeffs for mesh #2 of 2\t\t\r Reading SH Coeffs for mesh #2 of 2\t\t" +
            CLOSING,
        PassOutput(read.out));
    EXPECT_EQ(matrices, File(CACHE));
}

// The header as documented, and every vertex's matrix what the vertex's own rays give.
TEST_F(GlossyRunTest, HoldsEachVertexsMatrixAfterItsHeader) {
    ASSERT_EQ(0, Run({"-gt"}).status);
    const std::string file = File(CACHE);
    ASSERT_EQ(FILE_SIZE, file.size());
    // Puts a little-endian number together from its bytes: 0x2c, 0x01 gives 0x2c + (0x01 << 8) =
    // 300. The cast to unsigned char comes first because a negative char would otherwise be
    // sign-extended and fill the higher bytes with ones.
    auto field = [&file](size_t at, int bytes) {
        uint64_t v = 0;
        for (int k = 0; k < bytes; ++k)
            v |= uint64_t(static_cast<unsigned char>(file[at + k])) << (8 * k);
        return v;
    };
    EXPECT_EQ("VLCGLOSS", file.substr(0, 8));
    EXPECT_EQ(1u, field(8, 4));
    EXPECT_EQ(4u, field(12, 4));
    EXPECT_EQ(12u, field(16, 4));
    EXPECT_EQ(uint64_t('z'), field(20, 4));
    const std::string scene_bytes = File("scene.3ds");
    EXPECT_EQ(scene_bytes.size(), field(24, 8));
    EXPECT_EQ(8u, field(36, 8));

    // The expected matrices are computed in this process with the program's own functions. The
    // order matters: the tracer is emptied, the scene imported, and the tree built before any ray
    // is cast.
    Scene scene = {};
    ResetRayTracer();
    ASSERT_EQ(1, ImportScene((dir_ + "scene.3ds").c_str(), &scene, 16));
    BuildBsp();
    std::vector<SphericalSample> samples(144);
    // One block holds the values of all 144 samples (12 * 12), 16 for each; sample 143 starts at
    // 2288. The samples only point into it, so it must neither be resized nor go away while they
    // are in use.
    std::vector<double> values(144 * 16);
    for (int s = 0; s < 144; ++s) samples[s].sh_values = &values[s * 16];
    // The samples depend on the random sequence, which has to start where the program's does, or
    // the exact comparison below would fail.
    ResetRandom();
    GenerateSphericalSamples(samples.data(), 12, 4);
    // Matrices follow one another without gaps, mesh by mesh and in vertex order, 1088 bytes each,
    // so the last of the eight ends at byte 8748.
    size_t at = HEADER_BYTES;
    for (int m = 0; m < scene.mesh_count; ++m) {
        for (int v = 0; v < scene.meshes[m].vertex_count; ++v) {
            SCOPED_TRACE(testing::Message() << "mesh " << m << " vertex " << v);
            std::vector<double> want(136, 0.0);
            ProjectGlossyMatrix(scene.meshes[m].points[v], scene.meshes[m].normals[v],
                                samples.data(), want.data(), 144, 16);
            EXPECT_EQ(0, memcmp(want.data(), file.data() + at, 136 * 8));
            // Guards against a match of two empty results: want starts as zeros, and a file of
            // zeros would equal it if no ray contributed.
            EXPECT_GT(want[0], 0.0);
            at += 136 * 8;
        }
    }
    FreeScene(&scene);
    FreeRayObjects();
}

// The same bytes on one thread or three, from the shadowed pass's rays or the glossy pass's own
// (when the shadowed cache is read), and assembled from shard parts.
TEST_F(GlossyRunTest, GivesTheSameFileHoweverItIsComputed) {
    ASSERT_EQ(0, Run({"-gt", "-j", "1"}).status);
    const std::string want = File(CACHE);
    ASSERT_EQ(FILE_SIZE, want.size());
    // The cache of the first run is still there; without -nc this run would read it and prove
    // nothing about three threads.
    ASSERT_EQ(0, Run({"-gt", "-j", "3", "-nc"}).status);
    EXPECT_EQ(want, File(CACHE));
    // Only the glossy cache goes. The diffuse caches stay, so the next run reads the shadowed one
    // and the glossy pass has to cast its own rays. The reading messages checked below can then
    // only come from the diffuse passes.
    ASSERT_EQ(0, unlink((dir_ + CACHE).c_str()));
    const RunResult own = Run({"-gt", "-j", "2"});
    ASSERT_NE(std::string::npos, own.out.find("Reading SH Coeffs")) << own.out;
    EXPECT_EQ(want, File(CACHE));

    ASSERT_EQ(0, unlink((dir_ + CACHE).c_str()));
    for (const char* shard : {"1/2", "2/2"}) {
        const RunResult r = Run({"-gt", "-sd", shard});
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(" the glossy matrices of ")) << r.out;
    }
    // A shard run writes its part file but not the cache itself, so the next run without -sd has
    // to assemble it.
    EXPECT_EQ(0u, Files().count(CACHE));
    ASSERT_EQ(1u, Files().count(std::string(CACHE) + ".part2of2"));
    const RunResult assembled = Run({"-gt"});
    EXPECT_NE(std::string::npos,
              assembled.out.find(" Assembling scene.3ds_4.dgshc from 2 shard parts.\n"))
        << assembled.out;
    EXPECT_EQ(want, File(CACHE));

    // A part that is missing or of another run: computed instead, with the same result.
    ASSERT_EQ(0, unlink((dir_ + CACHE).c_str()));
    // That this succeeds also shows that assembling leaves the part files in place.
    ASSERT_EQ(0, unlink((dir_ + CACHE + ".part2of2").c_str()));
    const RunResult missing = Run({"-gt"});
    EXPECT_NE(std::string::npos,
              missing.out.find(" Shard part scene.3ds_4.dgshc.part2of2 is missing or does not "
                               "match this run; computing instead.\n"))
        << missing.out;
    EXPECT_EQ(want, File(CACHE));
}

// A file that does not fit the run is named, recomputed and replaced; its header fields each
// count, as does its size.
TEST_F(GlossyRunTest, ReplacesAFileWhoseHeaderOrSizeDoesNotFit) {
    ASSERT_EQ(0, Run({"-gt"}).status);
    const std::string good = File(CACHE);
    ASSERT_EQ(FILE_SIZE, good.size());
    // size counts only when offset is npos; the cases that change a byte leave it at 0.
    struct Case {
        size_t offset;  // of the byte changed; npos: the file cut to size
        size_t size;
        std::string warning;
    };
    const std::string named = " Warning: cache file scene.3ds_4.dgshc ";
    // Offsets need not be a field's first byte: 27, 35 and 40 lie inside the scene size, CRC-32
    // and vertex count, so a comparison of the low bytes alone would miss them. The files cut to
    // 30 and 8747 bytes are otherwise intact, so only their size can give them away.
    const Case cases[] = {
        {0, 0, named + "does not match this run (magic number); recomputing it.\n"},
        {8, 0, named + "does not match this run (version); recomputing it.\n"},
        {12, 0, named + "does not match this run (bands); recomputing it.\n"},
        {16, 0, named + "does not match this run (samples); recomputing it.\n"},
        {20, 0, named + "does not match this run (up axis); recomputing it.\n"},
        {27, 0, named + "does not match this run (scene size); recomputing it.\n"},
        {35, 0, named + "does not match this run (scene CRC-32); recomputing it.\n"},
        {40, 0, named + "does not match this run (vertices); recomputing it.\n"},
        {std::string::npos, 30, named + "has 30 bytes instead of 8748; recomputing it.\n"},
        {std::string::npos, FILE_SIZE - 1,
         named + "has 8747 bytes instead of 8748; recomputing it.\n"},
        {std::string::npos, 0, named + "has 0 bytes instead of 8748; recomputing it.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        std::string bad = good;
        if (c.offset == std::string::npos) {
            bad.resize(c.size);
        } else {
            // Flipping one bit guarantees a different value: 12 samples become 28, and 8 vertices,
            // changed at byte 40, become 8 + (16 << 32).
            bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x10);
        }
        WriteFile(dir_ + CACHE, bad);
        const RunResult r = Run({"-gt"});
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos,
                  r.out.find(std::string(OPENING) + " Calculating 4 bands (16 coefficients)...\n" +
                             c.warning))
            << r.out;
        // Searched in the glossy pass alone, since the diffuse passes may well read their own
        // caches in this run.
        EXPECT_EQ(std::string::npos, PassOutput(r.out).find("Reading SH Coeffs"));
        EXPECT_EQ(good, File(CACHE));
    }
    // Another sample count is another run.
    const RunResult other = Run({"-gt", "-s", "10"});
    EXPECT_NE(std::string::npos,
              other.out.find(named + "does not match this run (samples); recomputing it.\n"));
    // A directory by the cache's name: the pass computes and says the file was not saved.
    ASSERT_EQ(0, unlink((dir_ + CACHE).c_str()));
    ASSERT_EQ(0, mkdir((dir_ + CACHE).c_str(), 0755));
    const RunResult dir = Run({"-gt"});
    EXPECT_EQ(0, dir.status);
    // The text stops at the parenthesis so that the check does not depend on how the system words
    // its reason.
    EXPECT_NE(std::string::npos, PassOutput(dir.out).find(named + "was not saved (")) << dir.out;
    EXPECT_NE(std::string::npos, dir.out.find(CLOSING));
}

#if defined(__SANITIZE_ADDRESS__)
#define VELUCAST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The call sits in an #if of its own because a preprocessor without __has_feature could not parse
// it, even after a defined() test on the same line.
#define VELUCAST_UNDER_ASAN 1
#endif
#endif

#ifndef VELUCAST_UNDER_ASAN
// The address sanitizer needs far more address space than the limit leaves.
TEST_F(GlossyRunTest, EndsWithAMessageWhenTheMatricesDoNotFitInMemory) {
    // 14641 vertices at 12 bands: 1.2 GB of matrices, in 1 GB of address space; the diffuse
    // passes fit.
    WriterScene grid;
    WriterMesh mesh;
    mesh.name = "grid";
    // 120 cells a side give 121 * 121 = 14641 vertices. At 144 coefficients a matrix has 144 * 145
    // / 2 = 10440 doubles, or 83520 bytes, which makes 1222816320 bytes in all against a limit of
    // 1073741824.
    AppendGrid(&mesh, -1, -1, 1, 1, 0, 120, "");
    grid.meshes = {mesh};
    grid.cameras = {CameraAt("camera", {{0, -5, 2}}, {{0, 0, 0}})};
    ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), grid));
    // prlimit sets the limit and then becomes the program, so the test process keeps its own
    // address space. Two samples a side, 4 in all, keep the diffuse passes over this large grid
    // short.
    const RunResult r =
        RunInDir("/usr/bin/prlimit", {"--as=1073741824", VELUCAST_BINARY, "-nd", "-s", "2", "-b",
                                      "12", "-3ds", "scene.3ds", "-hdr", "probe.hdr", "-gt"});
    EXPECT_EQ(255, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find(std::string(OPENING) + " Calculating 12 bands (144 coefficients)...\n"
                                                " Memory allocation for glossy transfer failed!\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("shadowed transfer function done"));
    EXPECT_EQ(0u, Files().count("scene.3ds_12.dgshc"));
}
#endif

}  // namespace
