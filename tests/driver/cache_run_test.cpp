// Whole runs of the program on small fixtures, checking the transfer cache files it leaves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/sh_rgb.h"
#include "rgbe_writer.h"
#include "scene_writer.h"
#include "sh/samples.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/run_dir.h"

namespace {

// Each test runs in its own directory holding scene.3ds and probe.hdr.
class CacheRunTest : public RunDirTest {
  protected:
    // The base SetUp comes first because the fixtures are written through dir_. File names are
    // appended to it directly, so it has to end in a slash.
    void SetUp() override {
        RunDirTest::SetUp();
        ASSERT_TRUE(WriteVaryingProbe(dir_ + "probe.hdr"));
        UseScene(OneQuad());
    }

    void UseScene(const WriterScene& scene) {
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), scene));
    }

    // Runs velucast -nd on the fixtures with the scene path relative to the run's directory.
    RunResult Run(std::vector<std::string> extra, const std::string& prefix_program = "") {
        // The extra options go last, and a repeated option keeps its last value, so an added -s 5
        // overrides the 8 here. 8 per dimension means 64 samples instead of the default 10000,
        // which keeps the runs short.
        std::vector<std::string> args = {"-nd", "-s", "8", "-3ds", "scene.3ds", "-hdr", "probe.hdr"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunInDir(VELUCAST_BINARY, args, prefix_program);
    }
};

// The progress line of the last face, printed once by a pass that computes, so a count of 2 means
// that both the unshadowed and the shadowed pass computed. READING instead comes once per face and
// pass.
const char COMPUTING[] = "\r Mesh #1 of 1 - face #2 of 2\t\t";
const char READING[] = "\r Reading SH Coeffs for mesh #1 of 1\t\t";

// A coefficient is three doubles, 24 bytes, and b bands give b x b coefficients. The quad has 2
// faces of 3 corners, so 4 bands take 2 x 3 x 16 x 24 = 2304 bytes and 5 bands take 3600.
TEST_F(CacheRunTest, NamesTheFilesByBandsAndSizesThemByCornersAndCoefficients) {
    struct Case {
        std::string bands;
        std::set<std::string> files;
        size_t size;
    };
    // The order counts: the 5-band run must leave the files of the 4-band run alone, so its
    // expected set holds both pairs.
    const Case cases[] = {
        {"4", {"scene.3ds_4.dushc", "scene.3ds_4.dsshc"}, 2304},
        {"5", {"scene.3ds_4.dushc", "scene.3ds_4.dsshc", "scene.3ds_5.dushc", "scene.3ds_5.dsshc"},
         2 * 3 * 25 * 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bands);
        RunResult r = Run({"-b", c.bands});
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_EQ(2u, Count(r.out, COMPUTING));
        EXPECT_EQ(c.files, Files());
        EXPECT_EQ(c.size, File("scene.3ds_" + c.bands + ".dushc").size());
        EXPECT_EQ(c.size, File("scene.3ds_" + c.bands + ".dsshc").size());
    }
}

// The cache holds the transfer, not the light. Changed samples or a changed light scale must
// therefore leave the files as they are, while the light coefficients printed by -v follow the new
// options.
TEST_F(CacheRunTest, LaterRunsReadTheFilesWhateverTheSamplesAndLightUnlessToldNotTo) {
    RunResult first = Run({"-v"});
    ASSERT_EQ(0, first.status) << first.out;
    const std::string unshadowed = File("scene.3ds_4.dushc");
    const std::string shadowed = File("scene.3ds_4.dsshc");
    const size_t light_at = first.out.find(" SH Coefficient #0:");
    ASSERT_NE(std::string::npos, light_at);
    // The line is cut out with its newline, so a later find matches the whole line and not the
    // start of a longer number.
    const std::string light_line =
        first.out.substr(light_at, first.out.find('\n', light_at) + 1 - light_at);

    struct Case {
        std::vector<std::string> args;
        bool light_changes;
    };
    const Case cases[] = {{{}, false}, {{"-s", "5"}, true}, {{"-hs", "2"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "same" : c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back("-v");
        RunResult again = Run(args);
        ASSERT_EQ(0, again.status);
        EXPECT_EQ(4u, Count(again.out, READING));  // two faces, two passes
        EXPECT_EQ(std::string::npos, again.out.find(" Mesh #"));
        EXPECT_EQ(c.light_changes, std::string::npos == again.out.find(light_line));
        EXPECT_EQ(unshadowed, File("scene.3ds_4.dushc"));
        EXPECT_EQ(shadowed, File("scene.3ds_4.dsshc"));
    }

    // Records of the right size but wrong values are believed, until -nc rewrites them.
    WriteFile(dir_ + "scene.3ds_4.dushc", std::string(2304, '\0'));
    ASSERT_EQ(0, Run({}).status);
    EXPECT_EQ(std::string(2304, '\0'), File("scene.3ds_4.dushc"));
    RunResult rewritten = Run({"-nc"});
    EXPECT_EQ(2u, Count(rewritten.out, COMPUTING));
    EXPECT_EQ(unshadowed, File("scene.3ds_4.dushc"));
    EXPECT_EQ(shadowed, File("scene.3ds_4.dsshc"));
    EXPECT_EQ(std::set<std::string>({"scene.3ds_4.dushc", "scene.3ds_4.dsshc"}), Files());
}

// The right size follows from the scene and the bands, so 100 or 2312 bytes give the file away.
// Damaging one file of the two shows that the passes judge their files separately.
TEST_F(CacheRunTest, AFileOfTheWrongSizeIsReportedAndReplaced) {
    ASSERT_EQ(0, Run({}).status);
    const std::string shadowed = File("scene.3ds_4.dsshc");
    // Cut short as by an interrupted run of an older build, and grown by stray bytes.
    for (size_t size : {size_t(100), size_t(2304 + 8)}) {
        SCOPED_TRACE(size);
        WriteFile(dir_ + "scene.3ds_4.dsshc", std::string(size, 'x'));
        RunResult r = Run({});
        ASSERT_EQ(0, r.status);
        EXPECT_NE(std::string::npos,
                  r.out.find("\n SH projecting diffuse shadowed transfer function...\n"
                             " Calculating 4 bands (16 coefficients)...\n"
                             " Warning: cache file scene.3ds_4.dsshc has " +
                             std::to_string(size) + " bytes instead of 2304; recomputing it.\n" +
                             "\r Mesh #1 of 1 - face #1 of 2\t\t"));
        EXPECT_EQ(2u, Count(r.out, READING));  // the unshadowed pass still reads its own file
        EXPECT_EQ(shadowed, File("scene.3ds_4.dsshc"));
    }
}

// Mode 0555 still lets the run read its fixtures but not create files. Both passes then compute
// without a cache, and the exit status stays 0.
TEST_F(CacheRunTest, AReadOnlyDirectoryWarnsOncePerPassAndStillCompletes) {
    ASSERT_EQ(0, chmod(dir_.c_str(), 0555));
    // Root ignores directory permissions, so the run drops to an unprivileged user first.
    const std::string setpriv = geteuid() == 0 ? "/usr/bin/setpriv" : "";
    if (!setpriv.empty() && access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // A checkout below a private directory (such as /root) is out of the unprivileged user's reach.
    if (Run({"-?"}, setpriv).status == 127) GTEST_SKIP() << "the unprivileged user cannot run the binary";
    // The trial run above used -? because a working binary answers it with 255, which cannot be
    // confused with the 127 of a program that did not start.
    RunResult r = Run({}, setpriv);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, Count(r.out, " Warning: cannot create cache file scene.3ds_4.dushc"
                               " (Permission denied); computing without cache.\n"));
    EXPECT_EQ(1u, Count(r.out, " Warning: cannot create cache file scene.3ds_4.dsshc"
                               " (Permission denied); computing without cache.\n"));
    EXPECT_EQ(4u, Count(r.out, " - face #"));
    EXPECT_NE(std::string::npos, r.out.find("\n Cleaning up memory and exiting...\n"));
    EXPECT_EQ(std::set<std::string>(), Files());
}

// A write past the limit raises SIGXFSZ; if that signal does not end the process, the write fails
// with EFBIG, the "File too large" of the warning. Status 0 shows that the run outlives this, and
// no partly written file may stay behind.
TEST_F(CacheRunTest, AFailedWriteLeavesNoFileAndTheRunStillCompletes) {
    // The child inherits a file size limit below one cache file, as on a nearly full disk.
    RunResult r;
    {
        // 1000 bytes is less than the 2304 one file needs. The block keeps the limit object alive
        // for this single run; r is declared outside to outlast it.
        FileSizeLimit full_disk(1000);
        r = Run({});
    }

    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("\r Mesh #1 of 1 - face #2 of 2\t\t\n"
                         " Warning: cache file scene.3ds_4.dushc was not saved (File too large).\n"
                         "\n SH projecting diffuse unshadowed transfer function done.\n\n"));
    EXPECT_EQ(1u, Count(r.out, " Warning: cache file scene.3ds_4.dsshc was not saved"));
    EXPECT_EQ(std::set<std::string>(), Files());
    // Nothing was saved, so the next run computes again.
    RunResult again = Run({});
    // Reading lines carry no face number, so 4 means two faces computed in both passes.
    EXPECT_EQ(4u, Count(again.out, " - face #"));
}

// Without corners the right size is 0 bytes, so an empty file is complete. The first turn creates
// the files and the second must accept them without a warning. Progress lines start with a
// carriage return, so none may appear.
TEST_F(CacheRunTest, ASceneWithoutFacesGivesEmptyFiles) {
    WriterScene empty = OneQuad();
    empty.meshes.clear();
    UseScene(empty);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        RunResult r = Run({});
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("\r"));
        EXPECT_EQ(std::string::npos, r.out.find("Warning"));
        EXPECT_EQ(std::set<std::string>({"scene.3ds_4.dushc", "scene.3ds_4.dsshc"}), Files());
        EXPECT_EQ("", File("scene.3ds_4.dushc"));
        EXPECT_EQ("", File("scene.3ds_4.dsshc"));
    }
}

// The program's results against a plain evaluation of the transfer integrals on the same
// samples: every sample above the tangent plane counts cosine x basis x colour / pi, the
// shadowed kind only when no triangle lies on its ray, and the sum is weighted by 4 pi / count.
struct Triangle {
    double p[3][3];
};

// Solves origin + t x dir = p0 + u x e1 + v x e2 (the Moller-Trumbore test), counting hits from
// both sides. For corners (0,0,1), (1,0,1), (0,1,1), origin (0.25,0.25,0) and dir (0,0,1): q =
// (-1,0,0), det = -1, u = v = 0.25 and t = 1, a hit.
bool RayHits(const Triangle& tri, const double origin[3], const double dir[3]) {
    double e1[3], e2[3], s[3];
    for (int a = 0; a < 3; ++a) {
        e1[a] = tri.p[1][a] - tri.p[0][a];
        e2[a] = tri.p[2][a] - tri.p[0][a];
        s[a] = origin[a] - tri.p[0][a];
    }
    const double q[3] = {dir[1] * e2[2] - dir[2] * e2[1], dir[2] * e2[0] - dir[0] * e2[2],
                         dir[0] * e2[1] - dir[1] * e2[0]};
    const double det = e1[0] * q[0] + e1[1] * q[1] + e1[2] * q[2];
    // A determinant near zero means a ray parallel to the triangle or a triangle without area, and
    // must not be divided by.
    if (std::fabs(det) < 1e-12) return false;
    const double u = (s[0] * q[0] + s[1] * q[1] + s[2] * q[2]) / det;
    const double r[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2],
                         s[0] * e1[1] - s[1] * e1[0]};
    const double v = (dir[0] * r[0] + dir[1] * r[1] + dir[2] * r[2]) / det;
    const double t = (e2[0] * r[0] + e2[1] * r[1] + e2[2] * r[2]) / det;
    // Edges count as hits. The lower bound on t drops triangles that contain the origin, where t
    // is 0; without it a corner would be shaded by its own faces.
    return u >= 0 && v >= 0 && u + v <= 1 && t >= 0.001 && t < 1e10;
}

// A null occluders gives the unshadowed kind. The result is compared bit for bit with the files,
// so the order of the floating-point steps matters: colour / pi is formed first, samples are added
// in their order, and the weight is applied to the finished sum.
std::vector<ShRgb> Reference(const double position[3], const double normal[3],
                             const double colour[3], const std::vector<SphericalSample>& samples,
                             int coeff_count, const std::vector<Triangle>* occluders) {
    std::vector<ShRgb> out(static_cast<size_t>(coeff_count), ShRgb{0, 0, 0});
    const double k[3] = {colour[0] * 0.3183098861837907, colour[1] * 0.3183098861837907,
                         colour[2] * 0.3183098861837907};
    for (const SphericalSample& s : samples) {
        const double h = normal[0] * s.direction[0] + normal[1] * s.direction[1] +
                         normal[2] * s.direction[2];
        if (h <= 0) continue;
        bool blocked = false;
        for (size_t t = 0; occluders && t < occluders->size() && !blocked; ++t) {
            blocked = RayHits((*occluders)[t], position, s.direction);
        }
        if (blocked) continue;
        for (int i = 0; i < coeff_count; ++i) {
            out[i].r += h * s.sh_values[i] * k[0];
            out[i].g += h * s.sh_values[i] * k[1];
            out[i].b += h * s.sh_values[i] * k[2];
        }
    }
    const double w = 12.566370614359172 / samples.size();
    for (ShRgb& c : out) {
        c.r *= w;
        c.g *= w;
        c.b *= w;
    }
    return out;
}

// Names the first double that differs instead of dumping kilobytes of bytes.
void ExpectSameDoubles(const std::string& want, const std::string& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t at = 0; at + 8 <= want.size(); at += 8) {
        // Bytes are compared, not values, so 0.0 and -0.0 count as different.
        if (want.compare(at, 8, got, at, 8) == 0) continue;
        double w, g;
        memcpy(&w, want.data() + at, 8);
        memcpy(&g, got.data() + at, 8);
        // A record is one corner of a 3-band file: 9 coefficients of 24 bytes, 216 in all. Byte
        // 440 is thus record 2, double 1, the green part of its first coefficient.
        ADD_FAILURE() << "record " << at / (9 * 24) << ", double " << at % (9 * 24) / 8
                      << ": want " << w << ", got " << g;
        return;
    }
}

TEST_F(CacheRunTest, TheFilesHoldTheTransferOfEveryCornerInOrder) {
    UseScene(FloorAndRoof());
    RunResult r = Run({"-b", "3", "-s", "12"});
    ASSERT_EQ(0, r.status) << r.out;

    // 12 per dimension gives 144 samples, and 3 bands give 9 values. The samples hold bare
    // pointers into values, which therefore must not be resized while they are in use.
    std::vector<SphericalSample> samples(144);
    std::vector<std::vector<double>> values(144, std::vector<double>(9));
    for (size_t s = 0; s < samples.size(); ++s) samples[s].sh_values = values[s].data();
    // The random sequence has to start afresh before the samples are drawn, or they would differ
    // from those of the run.
    ResetRandom();
    GenerateSphericalSamples(samples.data(), 12, 3);

    const WriterScene scene = FloorAndRoof();
    std::vector<Triangle> triangles;
    for (const WriterMesh& mesh : scene.meshes) {
        for (const auto& face : mesh.faces) {
            Triangle tri;
            for (int c = 0; c < 3; ++c) {
                for (int a = 0; a < 3; ++a) tri.p[c][a] = mesh.points[face[c]][a];
            }
            triangles.push_back(tri);
        }
    }
    std::string want_unshadowed, want_shadowed;
    for (size_t m = 0; m < scene.meshes.size(); ++m) {
        const WriterMesh& mesh = scene.meshes[m];
        // Normals are written out by hand: mesh 0 looks up, the other down. Material m is taken to
        // belong to mesh m.
        const double normal[3] = {0, 0, m == 0 ? 1.0 : -1.0};
        double colour[3];
        for (int a = 0; a < 3; ++a) colour[a] = scene.materials[m].diffuse[a];
        for (const auto& face : mesh.faces) {
            for (int c = 0; c < 3; ++c) {
                double position[3];
                for (int a = 0; a < 3; ++a) position[a] = mesh.points[face[c]][a];
                std::vector<ShRgb> u = Reference(position, normal, colour, samples, 9, nullptr);
                std::vector<ShRgb> s = Reference(position, normal, colour, samples, 9, &triangles);
                // Records follow in the order mesh, face, corner. Copying raw bytes relies on
                // ShRgb being three doubles without padding.
                want_unshadowed.append(reinterpret_cast<const char*>(u.data()), 9 * 24);
                want_shadowed.append(reinterpret_cast<const char*>(s.data()), 9 * 24);
            }
        }
    }
    ExpectSameDoubles(want_unshadowed, File("scene.3ds_3.dushc"));
    ExpectSameDoubles(want_shadowed, File("scene.3ds_3.dsshc"));
    // The roof must really shade the floor, or the shadowed file proves nothing.
    EXPECT_TRUE(want_unshadowed != want_shadowed);
}

// -nc makes the later runs compute; reading the first run's files would prove nothing. 0 asks for
// one thread per core. The output is compared whole, so even the progress lines must keep their
// order.
TEST_F(CacheRunTest, TheThreadCountChangesNeitherTheOutputNorTheFiles) {
    UseScene(FloorAndRoof());
    RunResult one = Run({"-nc", "-v", "-b", "3", "-s", "12"});
    ASSERT_EQ(0, one.status) << one.out;
    const std::string unshadowed = File("scene.3ds_3.dushc");
    const std::string shadowed = File("scene.3ds_3.dsshc");
    for (const char* threads : {"2", "5", "0"}) {
        SCOPED_TRACE(threads);
        RunResult many = Run({"-nc", "-v", "-b", "3", "-s", "12", "-j", threads});
        ASSERT_EQ(0, many.status) << many.out;
        EXPECT_EQ(one.out, many.out);
        EXPECT_EQ(unshadowed, File("scene.3ds_3.dushc"));
        EXPECT_EQ(shadowed, File("scene.3ds_3.dsshc"));
    }
}

#if !VELUCAST_BINARY_HAS_VIEWER
// A build without the viewer runs every pass and writes the files as always, then ends where the
// window would open, with a hint instead of the farewell line.
TEST_F(CacheRunTest, WithoutTheViewerARunThatWantsADisplayEndsAfterThePasses) {
    UseScene(FloorAndRoof());
    RunResult no_display = Run({"-nc", "-v", "-b", "3"});
    ASSERT_EQ(0, no_display.status) << no_display.out;
    const std::string unshadowed = File("scene.3ds_3.dushc");
    const std::string shadowed = File("scene.3ds_3.dsshc");
    ASSERT_EQ(unlink((dir_ + "scene.3ds_3.dushc").c_str()), 0);
    ASSERT_EQ(unlink((dir_ + "scene.3ds_3.dsshc").c_str()), 0);

    // RunBinary is called directly because Run adds -nd. The -s 8 has to be repeated, or the
    // samples and with them the files would differ.
    RunResult r = RunBinary(VELUCAST_BINARY, {"-nc", "-v", "-b", "3", "-s", "8", "-3ds",
                                              "scene.3ds", "-hdr", "probe.hdr"}, dir_);
    EXPECT_EQ(1, r.status);
    const std::string farewell = "\n Cleaning up memory and exiting...\n\n";
    ASSERT_GE(no_display.out.size(), farewell.size());
    ASSERT_EQ(farewell, no_display.out.substr(no_display.out.size() - farewell.size()));
    EXPECT_EQ(no_display.out.substr(0, no_display.out.size() - farewell.size()) +
                  " This build has no viewer; run it with -nd.\n",
              r.out);
    EXPECT_EQ(unshadowed, File("scene.3ds_3.dushc"));
    EXPECT_EQ(shadowed, File("scene.3ds_3.dsshc"));
}

// Without the viewer there is no drawing code to render with; the export needs none.
TEST_F(CacheRunTest, WithoutTheViewerRendersAreNotAvailableButExportsAre) {
    // The export comes before the render, so scene.glb exists although the run ends with status 1.
    // picture.png must not appear in the set below.
    RunResult render = Run({"-ex", "scene.glb", "-r", "picture.png"});
    EXPECT_EQ(1, render.status);
    EXPECT_NE(std::string::npos, render.out.find(" Exported scene.glb\n Off-screen rendering is not "
                                                 "available: this build has no viewer\n"))
        << render.out;
    EXPECT_EQ(std::string::npos, render.out.find("Cleaning up memory"));
    EXPECT_EQ(std::set<std::string>({"scene.3ds_4.dushc", "scene.3ds_4.dsshc", "scene.glb"}),
              Files());
}

// The renders' light options are taken as in any build; the renders then fail as above.
TEST_F(CacheRunTest, WithoutTheViewerTheRendersLightOptionsAreTakenAndTheRendersFail) {
    RunResult render = Run({"-ap", "probe.hdr", "-rl", "90,10", "-rp", "1", "-r", "picture.png"});
    EXPECT_EQ(1, render.status);
    EXPECT_NE(std::string::npos,
              render.out.find(" Off-screen rendering is not available: this build has no viewer\n"))
        << render.out;
    // The empty pitch after the comma is refused while the options are parsed, so this run does
    // not get as far as the missing viewer.
    RunResult bad = Run({"-rl", "90,", "-r", "picture.png"});
    EXPECT_EQ(255, bad.status);
    EXPECT_NE(std::string::npos,
              bad.out.find(" render light rotation must be YAW or YAW,PITCH in degrees.\n"));
}
#endif

}  // namespace
