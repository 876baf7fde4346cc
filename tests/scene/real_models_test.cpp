// The orientation of real files from the import library's own test models (Debian's
// assimp-testmodels, installed by scripts/setup-deps.sh): which way is up, and faces of mirrored
// nodes facing the side the file calls their front.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "assimp_import.h"
#include "scene/flat_scene.h"
#include "scene/scene_file.h"
#include "scene/scene_format.h"
#include "support/files.h"

namespace {

std::string Model(const std::string& name) { return std::string(ASSIMP_MODELS_DIR "/") + name; }

FlatScene Flatten(const std::string& path, char up = 0) {
    FlatScene flat;
    std::string reason;
    EXPECT_EQ(1,
              ImportWithAssimp(path.c_str(), DetectSceneFormat(path.c_str()), up, &flat, &reason))
        << path << ": " << reason;
    return flat;
}

struct Vec {
    double x, y, z;
};
Vec Sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec Cross(Vec a, Vec b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Point(const FlatMesh& m, int v) {
    const float* p = &m.points[3 * static_cast<size_t>(v)];
    return {p[0], p[1], p[2]};
}
Vec Normal(const FlatMesh& m, int v) {
    const float* n = &m.normals[3 * static_cast<size_t>(v)];
    return {n[0], n[1], n[2]};
}

// A face's normal by its corner order, its length twice the face's area.
Vec WoundNormal(const FlatMesh& m, size_t f) {
    const Vec a = Point(m, m.faces[3 * f]);
    return Cross(Sub(Point(m, m.faces[3 * f + 1]), a), Sub(Point(m, m.faces[3 * f + 2]), a));
}

struct Box {
    Vec lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
    Vec Size() const { return Sub(hi, lo); }
};
Box Bounds(const FlatScene& flat) {
    Box b;
    for (const FlatMesh& m : flat.meshes) {
        for (size_t v = 0; v < m.points.size() / 3; ++v) {
            const Vec p = Point(m, static_cast<int>(v));
            b.lo = {std::fmin(b.lo.x, p.x), std::fmin(b.lo.y, p.y), std::fmin(b.lo.z, p.z)};
            b.hi = {std::fmax(b.hi.x, p.x), std::fmax(b.hi.y, p.y), std::fmax(b.hi.z, p.z)};
        }
    }
    return b;
}

// The area of the faces whose corner order faces away from their own vertex normals: those
// are drawn inside out (and culled from the front).
double InsideOutShare(const FlatScene& flat) {
    double against = 0.0, all = 0.0;
    for (const FlatMesh& m : flat.meshes) {
        for (size_t f = 0; f < m.faces.size() / 3; ++f) {
            const Vec wound = WoundNormal(m, f);
            const Vec n0 = Normal(m, m.faces[3 * f]), n1 = Normal(m, m.faces[3 * f + 1]),
                      n2 = Normal(m, m.faces[3 * f + 2]);
            const double area = std::sqrt(Dot(wound, wound));
            all += area;
            if (Dot(wound, {n0.x + n1.x + n2.x, n0.y + n1.y + n2.y, n0.z + n1.z + n2.z}) < 0.0)
                against += area;
        }
    }
    return all > 0.0 ? against / all : 1.0;
}

// The mean height of the faces, weighted by area, whose corner order faces up at a slope
// between the given cosines from the vertical.
double MeanHeightOfFacesUp(const FlatScene& flat, double min_cos, double max_cos) {
    double sum = 0.0, weight = 0.0;
    for (const FlatMesh& m : flat.meshes) {
        for (size_t f = 0; f < m.faces.size() / 3; ++f) {
            const Vec n = WoundNormal(m, f);
            const double area = std::sqrt(Dot(n, n));
            if (!(area > 0.0) || n.z / area < min_cos || n.z / area > max_cos) continue;
            const double z = (Point(m, m.faces[3 * f]).z + Point(m, m.faces[3 * f + 1]).z +
                              Point(m, m.faces[3 * f + 2]).z) /
                             3.0;
            sum += area * z;
            weight += area;
        }
    }
    return weight > 0.0 ? sum / weight : NAN;
}

std::string VariantOf(const FlatScene& flat) {
    Scene scene{};
    scene.up_axis = flat.up_axis;
    scene.up_overridden = flat.up_overridden;
    scene.reoriented = flat.reoriented;
    return SceneCacheVariant(scene);
}

// Each file as the import reads it without -up: the axis it was read with and what the cache
// names add.
TEST(RealModelsTest, AreReadWithTheAxesTheyNameAndTheLibraryGives) {
    const struct {
        const char* file;
        char up_axis;
        const char* variant;
    } cases[] = {
        // The library's IFC reader hands its z-up files over y-up; read z-up before.
        {"IFC/AC14-FZK-Haus.ifc", 'y', "r2"},
        // Blender files come over as they are, z-up.
        {"BLEND/MirroredCube_252.blend", 'z', ""},
        // y-up by the axes the file names; two of its nodes mirror.
        {"FBX/cubes_with_mirroring_and_pivot.fbx", 'y', "r2"},
        {"FBX/cubes_with_names.fbx", 'y', ""},
        // COLLADA's up_axis is applied by the library: y-up whatever the file declares.
        {"Collada/duck.dae", 'y', ""},
        {"Collada/teapots.DAE", 'y', ""},
        {"glTF2/BoxTextured-glTF/BoxTextured.gltf", 'y', ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const FlatScene flat = Flatten(Model(c.file));
        EXPECT_EQ(c.up_axis, flat.up_axis);
        EXPECT_EQ(0, flat.up_overridden);
        EXPECT_EQ(c.variant, VariantOf(flat));
    }
    // -up names the axis of the coordinates as the library hands them over; naming the file's
    // own changes nothing, naming the other is a variant of its own.
    EXPECT_EQ("", VariantOf(Flatten(Model("IFC/AC14-FZK-Haus.ifc"), 'y')));
    EXPECT_EQ("upz", VariantOf(Flatten(Model("Collada/duck.dae"), 'z')));
    EXPECT_EQ("upz_r2", VariantOf(Flatten(Model("FBX/cubes_with_mirroring_and_pivot.fbx"), 'z')));
}

TEST(RealModelsTest, TheHouseStandsOnItsGroundWithItsRoofOnTop) {
    const FlatScene house = Flatten(Model("IFC/AC14-FZK-Haus.ifc"));
    const Box box = Bounds(house);
    // Wider and deeper than tall.
    EXPECT_LT(box.Size().z, box.Size().x);
    EXPECT_LT(box.Size().z, box.Size().y);
    // The roof's slopes face up, in the upper half; floors and the ground, flat, below them.
    const double roof = MeanHeightOfFacesUp(house, 0.3, 0.95);
    const double floors = MeanHeightOfFacesUp(house, 0.999, 1.0);
    const double middle = (box.lo.z + box.hi.z) / 2.0;
    EXPECT_GT(roof, middle);
    EXPECT_LT(floors, middle);
    // Read as the library hands it over but taken for z-up, as before, it lay on its side.
    const Box lying = Bounds(Flatten(Model("IFC/AC14-FZK-Haus.ifc"), 'z'));
    EXPECT_GT(lying.Size().z, std::fmin(lying.Size().x, lying.Size().y));
}

TEST(RealModelsTest, TeapotsAndDucksStandUpright) {
    // Utah teapots from a z-up file: wider (spout to handle) than tall.
    const Box teapots = Bounds(Flatten(Model("Collada/teapots.DAE")));
    EXPECT_LT(teapots.Size().z, teapots.Size().x);
    // The duck of a y-up file: its faces turned up (its back and head) lie above the middle.
    const FlatScene duck = Flatten(Model("Collada/duck.dae"));
    const Box box = Bounds(duck);
    EXPECT_GT(MeanHeightOfFacesUp(duck, 0.5, 1.0), (box.lo.z + box.hi.z) / 2.0);
    EXPECT_LT(MeanHeightOfFacesUp(duck, -1.0, -0.5), (box.lo.z + box.hi.z) / 2.0);
}

TEST(RealModelsTest, MirroredNodesKeepTheirFrontsOutside) {
    // Two of the file's cubes hang under nodes scaled by -1 along one axis.
    const FlatScene cubes = Flatten(Model("FBX/cubes_with_mirroring_and_pivot.fbx"));
    EXPECT_EQ(0.0, InsideOutShare(cubes));
    // Corner order and normals agree in the file's unmirrored cubes and in Blender's own.
    EXPECT_EQ(0.0, InsideOutShare(Flatten(Model("FBX/cubes_with_names.fbx"))));
    // The first mesh of the Blender file is a cube about the origin: all its faces face out.
    const FlatScene blend = Flatten(Model("BLEND/MirroredCube_252.blend"));
    ASSERT_FALSE(blend.meshes.empty());
    const FlatMesh& cube = blend.meshes[0];
    for (size_t f = 0; f < cube.faces.size() / 3; ++f) {
        const Vec a = Point(cube, cube.faces[3 * f]);
        EXPECT_GT(Dot(WoundNormal(cube, f), a), 0.0) << "face " << f;
    }
}

// The axes an FBX file names, applied to its coordinates: the same file with other axes
// gives the same points moved by that change of basis, and a basis that mirrors reverses the
// corners as a mirroring node does.
TEST(RealModelsTest, FbxAxesNamedInTheFileGiveTheChangeOfBasis) {
    const std::string original = ReadFile(Model("FBX/cubes_with_names.fbx"));
    const std::string axes_text =
        "\t\tP: \"UpAxis\", \"int\", \"Integer\", \"\",1\n"
        "\t\tP: \"UpAxisSign\", \"int\", \"Integer\", \"\",1\n"
        "\t\tP: \"FrontAxis\", \"int\", \"Integer\", \"\",2\n"
        "\t\tP: \"FrontAxisSign\", \"int\", \"Integer\", \"\",1\n"
        "\t\tP: \"CoordAxis\", \"int\", \"Integer\", \"\",0\n"
        "\t\tP: \"CoordAxisSign\", \"int\", \"Integer\", \"\",1\n";
    const size_t at = original.find(axes_text);
    ASSERT_NE(std::string::npos, at);
    const FlatScene base = Flatten(Model("FBX/cubes_with_names.fbx"));
    ASSERT_FALSE(base.meshes.empty());

    const struct {
        const char* what;
        int up, up_sign, front, front_sign, coord, coord_sign;
        // The scene's axes from the file's (x, y, z): scene k = sign[k] * file axis from[k].
        int from[3], sign[3];
        bool mirrors;
        char up_axis;
    } cases[] = {
        {"the default", 1, 1, 2, 1, 0, 1, {0, 2, 1}, {1, -1, 1}, false, 'y'},
        {"z up, y to the back", 2, 1, 1, -1, 0, 1, {0, 1, 2}, {1, 1, 1}, false, 'z'},
        {"x up, y to the right", 0, 1, 2, -1, 1, 1, {1, 2, 0}, {1, 1, 1}, false, 'x'},
        {"y down", 1, -1, 2, 1, 0, 1, {0, 2, 1}, {1, -1, -1}, true, 'y'},
        {"left-handed", 1, 1, 2, 1, 0, -1, {0, 2, 1}, {-1, -1, 1}, true, 'y'},
        {"no basis: the default", 1, 1, 1, 1, 0, 1, {0, 2, 1}, {1, -1, 1}, false, 'y'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char text[512];
        snprintf(text, sizeof text,
                 "\t\tP: \"UpAxis\", \"int\", \"Integer\", \"\",%d\n"
                 "\t\tP: \"UpAxisSign\", \"int\", \"Integer\", \"\",%d\n"
                 "\t\tP: \"FrontAxis\", \"int\", \"Integer\", \"\",%d\n"
                 "\t\tP: \"FrontAxisSign\", \"int\", \"Integer\", \"\",%d\n"
                 "\t\tP: \"CoordAxis\", \"int\", \"Integer\", \"\",%d\n"
                 "\t\tP: \"CoordAxisSign\", \"int\", \"Integer\", \"\",%d\n",
                 c.up, c.up_sign, c.front, c.front_sign, c.coord, c.coord_sign);
        std::string changed = original;
        changed.replace(at, axes_text.size(), text);
        const std::string path = ::testing::TempDir() + "axes.fbx";
        WriteFile(path, changed);
        const FlatScene flat = Flatten(path);
        EXPECT_EQ(c.up_axis, flat.up_axis);
        ASSERT_EQ(base.meshes.size(), flat.meshes.size());
        for (size_t m = 0; m < flat.meshes.size(); ++m) {
            const FlatMesh& was = base.meshes[m];
            const FlatMesh& now = flat.meshes[m];
            ASSERT_EQ(was.points.size(), now.points.size());
            for (size_t v = 0; v < was.points.size() / 3; ++v) {
                // Back to the file's own coordinates from the default reading (x, -z, y).
                const float* p = &was.points[3 * v];
                const float file[3] = {p[0], p[2], -p[1]};
                for (int k = 0; k < 3; ++k) {
                    const float expected = c.sign[k] < 0 ? -file[c.from[k]] : file[c.from[k]];
                    ASSERT_EQ(expected, now.points[3 * v + k]) << "mesh " << m << " vertex " << v;
                }
            }
            ASSERT_EQ(was.faces.size(), now.faces.size());
            for (size_t f = 0; f < was.faces.size(); f += 3) {
                EXPECT_EQ(was.faces[f], now.faces[f]);
                EXPECT_EQ(was.faces[f + (c.mirrors ? 2 : 1)], now.faces[f + 1]);
            }
        }
        EXPECT_EQ(0.0, InsideOutShare(flat));
        EXPECT_EQ(c.from[0] == 0 && c.from[1] == 2 && c.sign[1] == -1 && !c.mirrors ? "" : "r2",
                  VariantOf(flat));
    }
}

}  // namespace
