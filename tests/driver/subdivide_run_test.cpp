// Whole runs with uniform and adaptive subdivision: the shadow a coarse floor cannot hold, the
// refinement file, the caches of the refined mesh and the outputs made from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "raytrace/raytrace.h"
#include "rgbe_writer.h"
#include "scene/refine.h"
#include "scene/scene.h"
#include "scene_writer.h"
#include "support/files.h"
#include "support/run_dir.h"

namespace {

// A lone floor and a lone smooth sphere: nothing shades either.
WriterScene OpenFloor() {
    WriterScene scene;
    WriterMesh floor;
    floor.name = "floor";
    AppendGrid(&floor, -4, -4, 4, 4, 0, 4, "");
    scene.meshes = {floor};
    scene.cameras = {CameraAt("camera", {{0, -9, 5}}, {{0, 0, 0}})};
    return scene;
}

WriterScene Sphere() {
    WriterScene scene;
    WriterMesh sphere;
    sphere.name = "sphere";
    // One pole, 11 rings of 24 points and the other pole make 1 + 264 + 1 = 266 points. Each of
    // the 24 segments gets 22 triangles, 528 in all: one at each pole and two in each of the 10
    // bands between the rings.
    const int rings = 12, segments = 24;
    sphere.points.push_back({{0, 0, 1}});
    for (int r = 1; r < rings; ++r) {
        for (int k = 0; k < segments; ++k) {
            const double theta = M_PI * r / rings, phi = 2 * M_PI * k / segments;
            sphere.points.push_back(
                {{float(sin(theta) * cos(phi)), float(sin(theta) * sin(phi)), float(cos(theta))}});
        }
    }
    sphere.points.push_back({{0, 0, -1}});
    const int south = static_cast<int>(sphere.points.size()) - 1;
    // Index of point k on ring r, for r from 1 to rings - 1, as point 0 is the north pole. The
    // remainder closes the ring: at(1, 24) is at(1, 0), which is point 1.
    auto at = [](int r, int k) { return 1 + (r - 1) * segments + (k % segments); };
    for (int k = 0; k < segments; ++k) {
        // The four kinds of triangle all turn counter-clockwise as seen from outside, so their
        // normals point away from the centre. Swapping two corners would turn a face inwards.
        sphere.faces.push_back({{0, at(1, k), at(1, k + 1)}});
        for (int r = 1; r + 1 < rings; ++r) {
            sphere.faces.push_back({{at(r, k), at(r + 1, k), at(r + 1, k + 1)}});
            sphere.faces.push_back({{at(r, k), at(r + 1, k + 1), at(r, k + 1)}});
        }
        sphere.faces.push_back({{at(rings - 1, k), south, at(rings - 1, k + 1)}});
    }
    scene.meshes = {sphere};
    scene.cameras = {CameraAt("camera", {{0, -5, 0}}, {{0, 0, 0}})};
    return scene;
}

// A uniformly lit probe, so that an open vertex's shadowed vector is its unshadowed one.
bool WriteWhiteProbe(const std::string& path) {
    std::vector<float> pixels(16 * 16 * 3, 1.0f);
    return WriteRgbeFile(path.c_str(), pixels.data(), 16, 16, false) == 0;
}

const int COEFFS = 16;
const size_t RECORD = COEFFS * 24;

// The first channel of the corner's constant coefficient. Its 8 bytes are read as a little-endian
// integer and then copied into a double, so neither the machine's byte order nor alignment
// matters. Records are 384 bytes, so corner 2 starts at byte 768; the corner must lie within the
// file.
double Coefficient0(const std::string& cache, size_t corner) {
    const uint64_t bits =
        LoadLittleEndian(reinterpret_cast<const unsigned char*>(cache.data()) + corner * RECORD, 8);
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

struct Corner {
    bool floor;
    double x, y, z;
};

// The corners of the scene file as the program refines it, in record order.
std::vector<Corner> RefinedCorners(const std::string& path, double length) {
    // The ray tracer keeps state outside the scene, so it is reset before the import and its
    // objects are freed at the end, as this function runs more than once in a process.
    Scene scene{};
    ResetRayTracer();
    EXPECT_EQ(1, ImportScene3ds(path.c_str(), &scene, COEFFS, 0, 0));
    if (length > 0) {
        EXPECT_EQ(REFINE_DONE, SubdivideUniform(&scene, COEFFS, length));
    }
    std::vector<Corner> corners;
    for (int m = 0; m < scene.mesh_count; ++m) {
        // Visits meshes, faces and corners in the order of the cache's records, so element c
        // belongs to record c. A vertex shared by several faces comes up once for each of them.
        // Coordinates are copied because the scene is freed below.
        for (int f = 0; f < scene.meshes[m].face_count; ++f) {
            for (int v : scene.meshes[m].faces[f].vertices) {
                const double* p = scene.meshes[m].points[v];
                corners.push_back({strcmp(scene.meshes[m].name, "floor") == 0, p[0], p[1], p[2]});
            }
        }
    }
    FreeScene(&scene);
    FreeRayObjects();
    return corners;
}

// The floor's points of a refinement file (the first mesh's, after its three counts).
std::vector<std::array<double, 2>> FloorPoints(const std::string& dref) {
    // The first mesh's block begins at byte 68 with its vertex count, and its points follow 12
    // bytes of counts, three doubles each. The y of vertex 2 is thus at 68 + 12 + 48 + 8 = 136.
    // The floor has to be the first mesh, and the file must hold that mesh whole.
    const unsigned char* at = reinterpret_cast<const unsigned char*>(dref.data()) + 68;
    const uint32_t vertices = static_cast<uint32_t>(LoadLittleEndian(at, 4));
    std::vector<std::array<double, 2>> points;
    for (uint32_t v = 0; v < vertices; ++v) {
        double p[3];
        for (int i = 0; i < 3; ++i) {
            const uint64_t bits = LoadLittleEndian(at + 12 + 24 * v + 8 * i, 8);
            memcpy(&p[i], &bits, 8);
        }
        points.push_back({{p[0], p[1]}});
    }
    return points;
}

class SubdivideRunTest : public RunDirTest {
  protected:
    void SetUp() override {
        RunDirTest::SetUp();
        ASSERT_TRUE(WriteWhiteProbe(dir_ + "probe.hdr"));
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), FloorAndBox()));
    }
    // -nc is left to the tests: without it a later run reads the earlier one's caches back, which
    // some of them depend on.
    RunResult Run(std::vector<std::string> args) {
        std::vector<std::string> all = {"-nd",       "-s",   "16",       "-hdr",
                                        "probe.hdr", "-3ds", "scene.3ds"};
        all.insert(all.end(), args.begin(), args.end());
        return RunInDir(VELUCAST_BINARY, all);
    }
};

TEST_F(SubdivideRunTest, PutsTheBoxsShadowOnTheFloorOnlyWhenSubdivided) {
    for (double length : {0.0, 0.5}) {
        SCOPED_TRACE(length);
        const std::string sub = length > 0 ? "_sub0.5" : "";
        RunResult r =
            Run(length > 0 ? std::vector<std::string>{"-sub", "0.5"} : std::vector<std::string>{});
        ASSERT_EQ(0, r.status) << r.out;
        const std::vector<Corner> corners = RefinedCorners(dir_ + "scene.3ds", length);
        const std::string u = File("scene.3ds" + sub + "_4.dushc");
        const std::string s = File("scene.3ds" + sub + "_4.dsshc");
        // This ties the order of RefinedCorners to the file. At length 0.5 the 1408 triangles make
        // 4224 corners and 1622016 bytes.
        ASSERT_EQ(corners.size() * RECORD, s.size());
        int under = 0, open = 0;
        for (size_t c = 0; c < corners.size(); ++c) {
            if (!corners[c].floor) continue;
            // Under the white probe this is the share of a corner's light that the box lets
            // through: near 0 beneath it, near 1 far out.
            const double ratio = Coefficient0(s, c) / Coefficient0(u, c);
            // The larger of |x| and |y| measures in squares round the centre. Corners from 0.9 to
            // 3 are not judged, as their shadow may be partial.
            const double reach = std::max(std::fabs(corners[c].x), std::fabs(corners[c].y));
            if (reach < 0.9) {
                EXPECT_LT(ratio, 0.01) << corners[c].x << " " << corners[c].y;
                ++under;
            } else if (reach > 3) {
                EXPECT_GT(ratio, 0.85) << corners[c].x << " " << corners[c].y;
                ++open;
            }
        }
        // The unrefined floor must have no corner beneath the box, which is why it cannot hold the
        // shadow. The refined one must have some, or the loop would have tested nothing there.
        EXPECT_EQ(length > 0, under > 0);
        EXPECT_GT(open, 0);
        if (length > 0) {
            EXPECT_NE(std::string::npos,
                      r.out.find(" 3DS file loaded successfully\n Subdivided to 1408 triangles and "
                                 "739 vertices (edges at most 0.5).\n"))
                << r.out;
        } else {
            EXPECT_EQ(std::string::npos, r.out.find("Subdivided"));
        }
    }
}

TEST_F(SubdivideRunTest, RefinesAdaptivelyAlongTheShadowAndReadsEverythingBackWithoutARay) {
    const std::vector<std::string> options = {"-sub", "2", "-ad", "0.05", "-adl", "3", "-b", "4"};
    std::vector<std::string> first_args = options;
    first_args.insert(first_args.end(), {"-j", "1"});
    RunResult first = Run(first_args);
    ASSERT_EQ(0, first.status) << first.out;
    const size_t done =
        first.out.find(" SH projecting diffuse shadowed transfer function done.\n\n");
    const size_t round1 = first.out.find(" Adaptive subdivision round 1 of 3: ");
    ASSERT_NE(std::string::npos, round1) << first.out;
    // The rounds must come after the shadowed pass. If its message were missing, done would be
    // npos, the largest size_t, and this would fail as well.
    EXPECT_LT(done, round1);
    EXPECT_NE(std::string::npos, first.out.find(" Adaptively subdivided to "));
    const std::string base = "scene.3ds_sub2_ad0.05x3_4";
    const std::string dref = File(base + ".dref");
    const std::string u = File(base + ".dushc");
    const std::string s = File(base + ".dsshc");
    ASSERT_GT(dref.size(), 68u);
    EXPECT_EQ("VLCDREF", dref.substr(0, 7));
    EXPECT_EQ(std::set<std::string>({base + ".dref", base + ".dushc", base + ".dsshc"}), Files());

    // New floor points gather at the box's foot, where the shadow begins, not far out.
    int near = 0, far = 0;
    for (const auto& p : FloorPoints(dref)) {
        const double reach = std::max(std::fabs(p[0]), std::fabs(p[1]));
        if (reach > 0.5 && reach < 2) ++near;
        if (reach > 3) ++far;
    }
    // The 10 keeps a file with no points in either zone from passing.
    EXPECT_GT(near, 2 * far + 10) << near << " " << far;

    // Read back: each file once, no computing progress, no round.
    RunResult second = Run(options);
    ASSERT_EQ(0, second.status) << second.out;
    EXPECT_NE(std::string::npos,
              second.out.find(" Reading adaptive refinement from " + base + ".dref\n"));
    EXPECT_NE(std::string::npos, second.out.find("\r Reading SH Coeffs for mesh #2 of 2"));
    // "face #" is printed while a pass computes, so its absence shows that the passes came from
    // their caches.
    EXPECT_EQ(std::string::npos, second.out.find("face #"));
    EXPECT_EQ(std::string::npos, second.out.find("round"));
    EXPECT_EQ(u, File(base + ".dushc"));

    // Another thread count makes the same files; so does a refinement file that no longer fits.
    std::vector<std::string> again = options;
    // -nc makes the run compute everything anew, so the equal files come from three threads and
    // not from reading back.
    again.insert(again.end(), {"-nc", "-j", "3"});
    RunResult threads = Run(again);
    ASSERT_EQ(0, threads.status) << threads.out;
    EXPECT_EQ(first.out, threads.out);
    EXPECT_EQ(dref, File(base + ".dref"));
    EXPECT_EQ(s, File(base + ".dsshc"));
    // One byte short is enough for the file to be refused: the rounds run again even without -nc
    // and must write the same files.
    ASSERT_EQ(0, truncate((dir_ + base + ".dref").c_str(), static_cast<off_t>(dref.size() - 1)));
    RunResult damaged = Run(options);
    ASSERT_EQ(0, damaged.status) << damaged.out;
    EXPECT_NE(std::string::npos, damaged.out.find(" Adaptive subdivision round 1 of 3: "));
    EXPECT_EQ(dref, File(base + ".dref"));
    EXPECT_EQ(u, File(base + ".dushc"));
}

TEST_F(SubdivideRunTest, LeavesOpenFlatAndSmoothCurvedSurfacesAlone) {
    const struct {
        const char* name;
        WriterScene scene;
    } cases[] = {{"floor", OpenFloor()}, {"sphere", Sphere()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteScene3ds((dir_ + "scene.3ds").c_str(), c.scene));
        // Both scenes are saved as scene.3ds and so share their cache names; -nc keeps the sphere
        // from taking the floor's files.
        RunResult r = Run({"-ad", "0.05", "-nc"});
        ASSERT_EQ(0, r.status) << r.out;
        // Without -adl up to 4 rounds are allowed, but one that splits nothing is the last: the
        // closing line follows it at once.
        EXPECT_NE(std::string::npos,
                  r.out.find(" Adaptive subdivision round 1 of 4: 0 edges split.\n"
                             " Adaptively subdivided to "))
            << r.out;
    }
}

TEST_F(SubdivideRunTest, BouncesExportsAndRendersTheRefinedMesh) {
    std::vector<std::string> args = {"-sub", "1",   "-ad", "0.1", "-adl",
                                     "1",    "-ib", "1",   "-ex", "scene.glb"};
#if VELUCAST_BINARY_HAS_VIEWER
    args.insert(args.end(), {"-r", "picture.png"});
#endif
    RunResult r = Run(args);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" Exported scene.glb\n"));
    const std::string base = "scene.3ds_sub1_ad0.1x1_4";
    const std::string bounced = File(base + "_1.dishc");
    // Each of these passes stores a record for each corner of the same refined mesh, so the sizes
    // agree.
    EXPECT_EQ(File(base + ".dsshc").size(), bounced.size());
    EXPECT_GT(File("scene.glb").size(), 0u);
#if VELUCAST_BINARY_HAS_VIEWER
    EXPECT_GT(File("picture.png").size(), 0u);
#endif
    // The interreflected cache of an earlier refinement is never read: it is recomputed.
    RunResult again = Run({"-sub", "1", "-ad", "0.1", "-adl", "1", "-ib", "1", "-nc"});
    ASSERT_EQ(0, again.status) << again.out;
    EXPECT_EQ(bounced, File(base + "_1.dishc"));
}

TEST_F(SubdivideRunTest, UniformSubdivisionShardsAsAnyRun) {
    // Each run with -sd leaves one part, and the run without it puts them together, so both parts
    // have to exist by then.
    for (const char* shard : {"1/2", "2/2"}) {
        const RunResult part = Run({"-sub", "0.7", "-sd", shard});
        ASSERT_EQ(0, part.status) << part.out;
        EXPECT_NE(std::string::npos, part.out.find(" Subdivided to ")) << part.out;
    }
    const RunResult assembled = Run({"-sub", "0.7"});
    ASSERT_EQ(0, assembled.status) << assembled.out;
    EXPECT_NE(std::string::npos,
              assembled.out.find(" Assembling scene.3ds_sub0.7_4.dsshc from 2 shard parts.\n"))
        << assembled.out;
    // Kept before the next run, whose -nc computes the file in one piece and overwrites it.
    const std::string shadowed = File("scene.3ds_sub0.7_4.dsshc");
    ASSERT_EQ(0, Run({"-sub", "0.7", "-nc"}).status);
    EXPECT_EQ(shadowed, File("scene.3ds_sub0.7_4.dsshc"));
}

TEST_F(SubdivideRunTest, RefusesALengthThatWouldMakeTooManyTrianglesBeforeAllocating) {
    RunResult r = Run({"-sub", "0.00001"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find(" Subdivision would make "));
    EXPECT_NE(std::string::npos,
              r.out.find(" triangles, more than the program can hold; use a larger length.\n"));
    // The refusal must come before any output is written.
    EXPECT_EQ(std::set<std::string>(), Files());
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That question is
// nested because a compiler without __has_feature could not parse it, even behind a defined() in
// the same condition.
#define VELUCAST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELUCAST_UNDER_ASAN 1
#endif
#endif

#ifndef VELUCAST_UNDER_ASAN
// The address sanitizer needs far more address space than the limit leaves.
TEST_F(SubdivideRunTest, EndsWithAMessageWhenTheRefinedSceneDoesNotFitInMemory) {
    // Some ten million triangles, well within what a count holds, in 1 GB of address space.
    const RunResult r =
        RunInDir("/usr/bin/prlimit", {"--as=1073741824", VELUCAST_BINARY, "-nd", "-s", "2", "-3ds",
                                      "scene.3ds", "-hdr", "probe.hdr", "-sub", "0.004"});
    // The program inherits the limit that prlimit sets, and must turn the failed allocation into
    // status 1 instead of dying from a signal. r.err shows what went wrong if prlimit itself
    // fails.
    EXPECT_EQ(1, r.status) << r.out << r.err;
    // The load message comes first: the limit leaves room for the scene itself, and it is the
    // refinement that runs out.
    EXPECT_NE(std::string::npos,
              r.out.find(" 3DS file loaded successfully\n Subdivision does not fit in memory.\n"))
        << r.out;
    EXPECT_EQ(std::set<std::string>(), Files());
}
#endif

}  // namespace
