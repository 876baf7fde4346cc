// The demo's sample scene and probe: the geometry must face the way the viewer culls and the
// transfer integrates, every camera must see the objects, and the probe must put sky, sun and
// ground where the environment lookup expects them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>

#include "hdr/hdr_image.h"
#include "hdr/latlong_map.h"
#include "raytrace/raytrace.h"
#include "sample_probe.h"
#include "sample_scene.h"
#include "scene/scene.h"
#include "sh/projection.h"
#include "sh/samples.h"

namespace {

using Vec3 = std::array<double, 3>;

// Aspect ratio the viewer always draws with, whatever the window's shape.
const double VIEWER_ASPECT = 1.3333;

Vec3 ToVec(const std::array<float, 3>& p) { return {{p[0], p[1], p[2]}}; }
Vec3 Sub(Vec3 a, Vec3 b) { return {{a[0] - b[0], a[1] - b[1], a[2] - b[2]}}; }
double Dot(Vec3 a, Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Cross(Vec3 a, Vec3 b) {
    return {{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}};
}
Vec3 Normalised(Vec3 a) {
    const double n = std::sqrt(Dot(a, a));
    return {{a[0] / n, a[1] / n, a[2] / n}};
}

struct Bounds {
    Vec3 lo{{1e30, 1e30, 1e30}};
    Vec3 hi{{-1e30, -1e30, -1e30}};
    Vec3 Centre() const {
        return {{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2}};
    }
};

Bounds MeshBounds(const WriterMesh& mesh) {
    Bounds b;
    for (const auto& p : mesh.points) {
        for (int k = 0; k < 3; ++k) {
            b.lo[k] = std::min(b.lo[k], static_cast<double>(p[k]));
            b.hi[k] = std::max(b.hi[k], static_cast<double>(p[k]));
        }
    }
    return b;
}

// Where "outside" is for a face of the mesh: up for the floor, away from the core circle for
// the ring, away from the centre for the convex objects.
Vec3 InsidePoint(const WriterMesh& mesh, const Bounds& b, Vec3 face_centre) {
    Vec3 c = b.Centre();
    if (mesh.name == "Floor") return {{face_centre[0], face_centre[1], face_centre[2] - 1}};
    if (mesh.name == "Torus") {
        const double tube = (b.hi[2] - b.lo[2]) / 2;
        const double ring = (b.hi[0] - b.lo[0]) / 2 - tube;
        Vec3 out = Sub(face_centre, c);
        out[2] = 0;
        out = Normalised(out);
        return {{c[0] + ring * out[0], c[1] + ring * out[1], c[2]}};
    }
    return c;
}

TEST(SampleSceneTest, EveryFaceIsWoundToFaceOutOfItsObject) {
    const WriterScene scene = BuildSampleScene();
    for (const WriterMesh& mesh : scene.meshes) {
        SCOPED_TRACE(mesh.name);
        const Bounds b = MeshBounds(mesh);
        int inward = 0;
        for (const auto& f : mesh.faces) {
            const Vec3 p0 = ToVec(mesh.points[f[0]]), p1 = ToVec(mesh.points[f[1]]),
                       p2 = ToVec(mesh.points[f[2]]);
            const Vec3 normal = Cross(Sub(p1, p0), Sub(p2, p0));
            const Vec3 centre{{(p0[0] + p1[0] + p2[0]) / 3, (p0[1] + p1[1] + p2[1]) / 3,
                               (p0[2] + p1[2] + p2[2]) / 3}};
            if (Dot(normal, Sub(centre, InsidePoint(mesh, b, centre))) <= 0) ++inward;
        }
        EXPECT_EQ(0, inward);
    }
}

TEST(SampleSceneTest, IsSmallWellFormedAndColourful) {
    const WriterScene scene = BuildSampleScene();
    std::set<std::string> names;
    std::set<std::array<float, 3>> diffuse;
    for (const WriterMaterial& m : scene.materials) {
        names.insert(m.name);
        diffuse.insert(m.diffuse);
    }
    EXPECT_EQ(scene.materials.size(), diffuse.size()) << "two materials share a diffuse colour";
    EXPECT_GE(scene.meshes.size(), 4u);
    size_t triangles = 0;
    for (const WriterMesh& mesh : scene.meshes) {
        SCOPED_TRACE(mesh.name);
        triangles += mesh.faces.size();
        ASSERT_LE(mesh.points.size(), 65536u);
        ASSERT_EQ(mesh.faces.size(), mesh.face_materials.size());
        for (size_t i = 0; i < mesh.faces.size(); ++i) {
            for (int corner : mesh.faces[i]) {
                ASSERT_GE(corner, 0);
                ASSERT_LT(corner, static_cast<int>(mesh.points.size()));
            }
            ASSERT_TRUE(names.count(mesh.face_materials[i])) << mesh.face_materials[i];
        }
        // Nothing below the floor, which every shadow ray would otherwise pass through.
        EXPECT_GE(MeshBounds(mesh).lo[2], 0.0);
    }
    EXPECT_LE(triangles, static_cast<size_t>(SAMPLE_SCENE_MAX_TRIANGLES));
}

TEST(SampleSceneTest, EveryCameraSeesEveryObjectWhole) {
    const WriterScene scene = BuildSampleScene();
    ASSERT_GE(scene.cameras.size(), 2u);
    for (const WriterCamera& camera : scene.cameras) {
        SCOPED_TRACE(camera.name);
        const Vec3 eye = ToVec(camera.position);
        const Vec3 forward = Normalised(Sub(ToVec(camera.target), eye));
        const Vec3 right = Normalised(Cross(forward, {{0, 0, 1}}));
        const Vec3 up = Cross(right, forward);
        const double half_height = std::tan(camera.fov * 3.14159265358979 / 360);
        const double half_width = half_height * VIEWER_ASPECT;
        for (const WriterMesh& mesh : scene.meshes) {
            if (mesh.name == "Floor") continue;  // the floor may run out of the picture
            SCOPED_TRACE(mesh.name);
            for (const auto& p : mesh.points) {
                const Vec3 d = Sub(ToVec(p), eye);
                const double depth = Dot(d, forward);
                ASSERT_GT(depth, 0.5);
                ASSERT_LT(std::fabs(Dot(d, right) / depth), half_width);
                ASSERT_LT(std::fabs(Dot(d, up) / depth), half_height);
            }
        }
    }
}

// The generated file, read back through the program's own import: what the demo will show.
TEST(SampleSceneTest, GeneratedFileImportsWithItsCamerasAndMaterials) {
    const WriterScene expected = BuildSampleScene();
    size_t triangles = 0;
    for (const WriterMesh& mesh : expected.meshes) triangles += mesh.faces.size();

    ResetRayTracer();
    Scene scene{};
    ASSERT_EQ(1, ImportScene(SAMPLE_SCENE_FILE, &scene, 1));
    EXPECT_EQ(static_cast<int>(expected.cameras.size()), scene.camera_count);
    EXPECT_EQ(static_cast<int>(expected.materials.size()), scene.material_count);
    EXPECT_EQ(static_cast<int>(expected.meshes.size()), scene.mesh_count);
    EXPECT_EQ(static_cast<int>(triangles), scene.triangle_count);
    for (int m = 0; m < scene.mesh_count; ++m) {
        for (int f = 0; f < scene.meshes[m].face_count; ++f) {
            ASSERT_GE(scene.meshes[m].faces[f].material, 0) << "mesh " << m << " face " << f;
        }
    }
    FreeScene(&scene);
    FreeRayObjects();
}

struct ProbeCase {
    const char* what;
    Vec3 direction;
    bool (*holds)(const ShRgb& c);
};

const ProbeCase PROBE_CASES[] = {
    {"sun", {{SAMPLE_SUN_DIRECTION[0], SAMPLE_SUN_DIRECTION[1], SAMPLE_SUN_DIRECTION[2]}},
     [](const ShRgb& c) { return c.r > 100; }},
    {"zenith", {{0.0, 0.01, 0.99995}}, [](const ShRgb& c) { return c.b > 2 * c.r && c.b < 5; }},
    {"sky opposite the sun", {{-0.5, -0.5, 0.7071}},
     [](const ShRgb& c) { return c.b > c.r && c.b < 5; }},
    {"nadir", {{0.0, 0.01, -0.99995}}, [](const ShRgb& c) { return c.r > c.b && c.r < 0.5; }},
    {"ground toward -y", {{0.0, -0.8, -0.6}}, [](const ShRgb& c) { return c.r > c.b && c.r < 0.5; }},
    {"ground toward +x", {{0.8, 0.0, -0.6}}, [](const ShRgb& c) { return c.r > c.b && c.r < 0.5; }},
};

TEST(SampleProbeTest, LookupFindsSunSkyAndGroundWhereTheyAre) {
    const int size = 256;
    std::vector<float> pixels = BuildSampleProbe(size);
    HdrImage image{size, size, pixels.data()};
    for (const ProbeCase& c : PROBE_CASES) {
        SCOPED_TRACE(c.what);
        const ShRgb got = LookupRadiance(&image, c.direction.data(), 1.0f);
        EXPECT_TRUE(c.holds(got)) << got.r << " " << got.g << " " << got.b;
    }
}

// The generator's inverse mapping must agree with the lookup pixel for pixel, or the sun seen
// through the lookup would not be where the probe's shading put it.
TEST(SampleProbeTest, PixelDirectionsMapBackToTheirPixels) {
    const int size = 64;
    std::vector<float> pixels(size * size * 3, 0.0f);
    HdrImage image{size, size, pixels.data()};
    int inside = 0;
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            double d[3];
            if (!SampleProbeDirection(column, row, size, d)) continue;
            ++inside;
            const size_t at = (static_cast<size_t>(row) * size + column) * 3;
            pixels[at] = 1.0f;
            const ShRgb got = LookupRadiance(&image, d, 1.0f);
            pixels[at] = 0.0f;
            ASSERT_EQ(1.0, got.r) << "column " << column << " row " << row;
        }
    }
    EXPECT_GT(inside, size * size * 3 / 4);  // the disc covers pi/4 of the square
}

TEST(SampleProbeTest, LatlongPixelDirectionsMapBackToTheirPixels) {
    for (int height : {16, 17}) {
        const int width = 2 * height + 1;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                double d[3];
                SampleLatlongDirection(column, row, width, height, d);
                int got_column = -1;
                int got_row = -1;
                LatlongPixel(width, height, d, &got_column, &got_row);
                ASSERT_EQ(column, got_column) << "row " << row << " of " << height;
                ASSERT_EQ(row, got_row) << "column " << column << " of " << width;
            }
        }
    }
}

// The same sky in both layouts must light the scene the same, up to how each map's pixels
// cut the sun's disc: this is what catches a latlong map turned or mirrored against the frame.
TEST(SampleProbeTest, LatlongAndAngularMapsOfTheSameSkyGiveCloseLights) {
    const int bands = 4;
    const int n = 100;
    std::vector<SphericalSample> samples(n * n);
    std::vector<double> values(samples.size() * bands * bands);
    for (size_t i = 0; i < samples.size(); ++i) samples[i].sh_values = &values[i * bands * bands];
    ResetRandom();
    GenerateSphericalSamples(samples.data(), n, bands);

    std::vector<float> angular_pixels = BuildSampleProbe(256);
    std::vector<float> latlong_pixels = BuildSampleLatlongProbe(512, 256);
    const HdrImage angular{256, 256, angular_pixels.data(), PROBE_ANGULAR};
    const HdrImage latlong{512, 256, latlong_pixels.data(), PROBE_LATLONG};
    std::vector<ShRgb> a(bands * bands, ShRgb{0, 0, 0});
    std::vector<ShRgb> l(bands * bands, ShRgb{0, 0, 0});
    ProjectLight(&angular, samples.data(), a.data(), n * n, bands * bands, 0.35f);
    ProjectLight(&latlong, samples.data(), l.data(), n * n, bands * bands, 0.35f);
    for (int i = 0; i < bands * bands; ++i) {
        SCOPED_TRACE(i);
        // One sample more or less on the rim of the sun's disc moves a coefficient by about 4
        // per cent of the constant term; a map turned or mirrored moves the sun's share, tens
        // of per cent.
        const double tolerance = 0.03 * a[0].r;
        EXPECT_NEAR(a[i].r, l[i].r, tolerance);
        EXPECT_NEAR(a[i].g, l[i].g, tolerance);
        EXPECT_NEAR(a[i].b, l[i].b, tolerance);
    }
}

}  // namespace
