// The textures of every scene format, through the whole import.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

#include "raytrace/raytrace.h"
#include "scene/refine.h"
#include "scene/scene_file.h"
#include "scene/texture_image.h"
#include "support/files.h"
#include "support/texture_fixtures.h"

namespace {

// The import, SubdivideUniform and AllocateInterreflected are all given this count, and the last
// test reads this many entries of each vector, so the calls have to agree on it.
const int COEFFS = 4;
// Positions and colours pass through single precision in some of the formats.
const double COLOUR_TOLERANCE = 1e-6;

// mkdtemp overwrites the six X's in place, which is why it gets a pointer into a mutable string.
// The function returns a value, so it cannot use a fatal ASSERT; on failure it records the error
// and returns the pattern anyway.
std::string FreshDir() {
    std::string pattern = ::testing::TempDir() + "textured-XXXXXX";
    if (!mkdtemp(&pattern[0])) ADD_FAILURE() << "no temporary directory";
    return pattern;
}

// One import and everything it holds, for the length of a scope. The ray tracer calls take no
// handle, so its state is shared: keep one Imported alive at a time, as the loops below do by
// building it inside the body. References into scene end with the object.
struct Imported {
    Scene scene{};
    int result = 0;
    std::string out;
    explicit Imported(const std::string& path) {
        ResetRayTracer();
        SceneFileOptions options;
        options.auto_camera = 1;
        options.limits.timeout_seconds = 30;
        options.limits.memory_bytes = 1ull << 30;
        ::testing::internal::CaptureStdout();
        // Standard output is captured only around this call, so out holds what the import printed
        // and the tests can search it for warnings.
        result = ImportSceneFile(path.c_str(), &scene, COEFFS, options);
        out = ::testing::internal::GetCapturedStdout();
    }
    // Runs also when an ASSERT leaves the test early, so the next import starts without this one's
    // scene and ray objects.
    ~Imported() {
        FreeScene(&scene);
        FreeRayObjects();
    }
};

// Labels for failure messages. The switch has no default, so compilers that check enum switches
// can point out a form added later; the return after it serves values outside the enum.
const char* FormName(TexturedQuadForm form) {
    switch (form) {
        case QUAD_GLTF:
            return "glTF";
        case QUAD_GLTF_DATA_URI:
            return "glTF data URI";
        case QUAD_GLB:
            return "glb";
        case QUAD_OBJ:
            return "OBJ";
        case QUAD_3DS:
            return "3DS";
    }
    return "";
}

// The file's y of a point of the quad: the y-up formats turn it into z (and the file's z, 0
// here, into y).
double FileY(const double* p) { return std::fabs(p[1]) > std::fabs(p[2]) ? p[1] : p[2]; }

// Each textured corner's colour, by its face's centre and its own position (the formats number
// their vertices differently).
typedef std::map<std::tuple<long, long, long, long>, std::array<double, 3>> CornerColours;

// Keys are in steps of 1e-4, which absorbs single-precision noise. For a face with corners (0,0),
// (1,0) and (1,1) the centre is (2/3, 1/3), so its second corner gets the key (6667, 3333, 10000,
// 0). The centre keeps apart corners of different faces that meet at one point, since each face
// has its own colour there.
CornerColours TexturedCorners(const Scene& scene) {
    CornerColours colours;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            if (!FaceTextured(scene, mesh, f)) continue;
            double centre[2] = {0, 0};
            for (int c = 0; c < 3; ++c) {
                const double* p = mesh.points[mesh.faces[f].vertices[c]];
                centre[0] += p[0] / 3;
                centre[1] += FileY(p) / 3;
            }
            for (int c = 0; c < 3; ++c) {
                const double* p = mesh.points[mesh.faces[f].vertices[c]];
                const double* colour = CornerColour(scene, mesh, f, c);
                colours[std::make_tuple(lround(centre[0] * 1e4), lround(centre[1] * 1e4),
                                        lround(p[0] * 1e4), lround(FileY(p) * 1e4))] = {
                    colour[0], colour[1], colour[2]};
            }
        }
    }
    return colours;
}

TEST(TextureImportTest, EveryFormatGivesTheSameCornerColours) {
    const TestImage image = QuadrantImage(2);
    const std::vector<unsigned char> png = EncodeTestImage(image, TEST_PNG);
    TextureMeans means;
    ASSERT_TRUE(means.Build(image.rgba.data(), image.width, image.height));
    CornerColours first;
    // The last glTF has its coordinates in set 1 and others in set 0.
    const TexturedQuadForm forms[] = {QUAD_GLTF, QUAD_GLTF_DATA_URI, QUAD_GLB,
                                      QUAD_OBJ,  QUAD_3DS,           QUAD_GLB};
    for (size_t i = 0; i < sizeof forms / sizeof forms[0]; ++i) {
        const TexturedQuadForm form = forms[i];
        SCOPED_TRACE(i);
        const std::string dir = FreshDir();
        // The same PNG is supplied twice, as a file beside the scene and in the options, so that
        // forms with a side file and forms with an embedded image show the same picture.
        WriteBytes(dir + "/quad.png", png);
        TexturedQuadOptions options;
        options.image = png;
        options.texcoord_set = i == 5 ? 1 : 0;
        Imported in(WriteTexturedQuad(dir, form, options));
        ASSERT_EQ(in.result, 1) << FormName(form) << in.out;
        // A texture that cannot be used still gives result 1 and only prints a warning, so the
        // result alone would not reveal a lost texture.
        EXPECT_EQ(in.out.find("Warning"), std::string::npos) << in.out;
        ASSERT_EQ(in.scene.mesh_count, 1);
        const SceneMesh& mesh = in.scene.meshes[0];
        ASSERT_EQ(mesh.face_count, 2) << FormName(form);
        ASSERT_TRUE(mesh.texcoords) << FormName(form);
        ASSERT_TRUE(in.scene.materials[0].texture) << FormName(form);
        for (int f = 0; f < 2; ++f) {
            ASSERT_TRUE(FaceTextured(in.scene, mesh, f));
            // Filled from the corner positions, not from the imported coordinates, so that the
            // expected colours below do not depend on what the import stored.
            double uv[3][2];
            for (int c = 0; c < 3; ++c) {
                const double* p = mesh.points[mesh.faces[f].vertices[c]];
                // u runs with x, v down from the image's top as the file's y runs up.
                uv[c][0] = p[0];
                // A point at file y 0.25 gets v = 0.75.
                uv[c][1] = 1.0 - FileY(p);
                EXPECT_NEAR(mesh.texcoords[mesh.faces[f].vertices[c]][0], uv[c][0], 1e-6);
                EXPECT_NEAR(mesh.texcoords[mesh.faces[f].vertices[c]][1], uv[c][1], 1e-6)
                    << FormName(form);
            }
            for (int c = 0; c < 3; ++c) {
                double mean[3];
                // The expected corner colour is the material's diffuse colour times the image mean
                // for this corner of the face, channel by channel.
                means.CornerMean(uv, c, TEXTURE_REPEAT, TEXTURE_REPEAT, mean);
                const double* colour = CornerColour(in.scene, mesh, f, c);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(colour[k], options.diffuse[k] * mean[k], COLOUR_TOLERANCE)
                        << FormName(form) << " face " << f << " corner " << c;
                }
                // Corner arrays hold three entries per face in face order: corner 2 of face 1 is
                // entry 5.
                ASSERT_TRUE(mesh.corner_shadowed[3 * f + c]);
            }
        }
        const CornerColours colours = TexturedCorners(in.scene);
        // Two faces of three corners each. A smaller map would mean that two corners had fallen on
        // one key.
        ASSERT_EQ(colours.size(), 6u) << FormName(form);
        // The first form becomes the reference and is then compared with itself; the later forms
        // are the real comparison.
        if (first.empty()) first = colours;
        for (const auto& entry : colours) {
            // Has to come before first[entry.first] is read, because operator[] would insert a
            // missing key with zeros. As both maps hold six entries, finding each key here also
            // shows that the key sets are equal.
            ASSERT_EQ(first.count(entry.first), 1u) << FormName(form);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(entry.second[k], first[entry.first][k], COLOUR_TOLERANCE)
                    << FormName(form);
            }
        }
    }
}

TEST(TextureImportTest, UnusableTexturesWarnOnceAndKeepTheMaterialColour) {
    // texture_name is what the scene is told to refer to, warned_name what the warning must call
    // it. The two differ for the embedded image, which is reported as *0.
    struct Case {
        TexturedQuadForm form;
        std::string texture_name;
        std::string warned_name;
        std::string reason;
        bool texcoords;
    };
    const Case cases[] = {
        {QUAD_OBJ, "missing.png", "missing.png", "no such file in the scene file's folder", true},
        {QUAD_OBJ, "corrupt.png", "corrupt.png", "not an image that can be decoded", true},
        {QUAD_OBJ, "big.png", "big.png", "the image is wider or taller than 16384 pixels", true},
        {QUAD_3DS, "big.png", "big.png", "the image is wider or taller than 16384 pixels", true},
        {QUAD_OBJ, "../outside.png", "../outside.png", "no such file in the scene file's folder",
         true},
        {QUAD_OBJ, "link.png", "link.png", "the file lies outside the scene file's folder", true},
        {QUAD_GLB, "", "*0", "not an image that can be decoded", true},
        {QUAD_GLTF, "quad.png", "quad.png", "mesh quad has no texture coordinates", false},
        {QUAD_3DS, "quad.png", "quad.png", "mesh quad has 1 texture coordinates for its 4 points",
         false},
    };
    const std::vector<unsigned char> png = EncodeTestImage(QuadrantImage(1), TEST_PNG);
    for (const Case& c : cases) {
        const std::string outer = FreshDir();
        const std::string dir = outer + "/scene";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // A decodable image that really exists one level above the scene, so the ../outside.png
        // case is refused for where the file lies and not because it is absent.
        WriteBytes(outer + "/outside.png", png);
        // A relative link target is resolved from the link's own folder, so scene/link.png leads
        // to the outside.png above it. The name itself lies in the scene's folder; only following
        // the link shows that the file does not.
        ASSERT_EQ(symlink("../outside.png", (dir + "/link.png").c_str()), 0);
        WriteBytes(dir + "/quad.png", png);
        WriteBytes(dir + "/corrupt.png", {'n', 'o', 'p', 'e'});
        // The width of 20000 exceeds the limit of 16384 while the height of 10 is far below it, so
        // one side alone must be enough for the refusal.
        WriteBytes(dir + "/big.png", PngHeaderOnly(20000, 10));
        TexturedQuadOptions options;
        options.texture_name = c.texture_name;
        options.texcoords = c.texcoords;
        // Undecodable bytes, for the case whose warning names the embedded image *0.
        options.image = {'j', 'u', 'n', 'k'};
        Imported in(WriteTexturedQuad(dir, c.form, options));
        ASSERT_EQ(in.result, 1) << in.out;
        // Ends with the opening bracket, so the reason must start exactly line.size() characters
        // after the match.
        const std::string line =
            " Warning: texture " + c.warned_name + " of material quadmat could not be read (";
        const size_t at = in.out.find(line);
        // Must stop the test here on failure: npos + 1 wraps to 0, and the positions computed
        // below would be meaningless.
        ASSERT_NE(at, std::string::npos) << in.out;
        EXPECT_EQ(in.out.find(line, at + 1), std::string::npos) << "warned twice: " << in.out;
        const size_t reason_at = at + line.size();
        EXPECT_EQ(in.out.compare(reason_at, c.reason.size(), c.reason), 0) << in.out;
        EXPECT_NE(in.out.find("); using the material's colour alone.\n", reason_at),
                  std::string::npos);
        const SceneMesh& mesh = in.scene.meshes[0];
        for (int f = 0; f < mesh.face_count; ++f) {
            EXPECT_FALSE(FaceTextured(in.scene, mesh, f)) << c.texture_name;
            // The colour must be the plain diffuse value, with no texture mean multiplied in. One
            // channel of the first corner stands for the face.
            EXPECT_NEAR(CornerColour(in.scene, mesh, f, 0)[1], options.diffuse[1], 1e-6);
        }
        // Constrains only the cases that have coordinates; where they are missing or too few,
        // either answer of SceneTextured passes.
        EXPECT_FALSE(SceneTextured(in.scene) && c.texcoords) << c.texture_name;
    }
}

TEST(TextureImportTest, FindsNamesWrittenElsewhere) {
    struct Case {
        TexturedQuadForm form;
        std::string texture_name;
        std::string file;  // where the image is, below the scene's folder
    };
    // The escapes matter: four backslashes in the source are two in the name, so the OBJ names
    // carry doubled separators and the 3DS name a single one. The table covers differing letter
    // case, backslashes as separators, and a drive path whose folders do not exist here and whose
    // last part alone is found.
    const Case cases[] = {
        {QUAD_OBJ, "Tex\\\\QUAD.png", "tex/quad.png"},
        {QUAD_OBJ, "C:\\\\models\\\\Quad.PNG", "quad.png"},
        {QUAD_3DS, "QUAD.PNG", "quad.png"},
        {QUAD_3DS, "TEX\\QUAD.PNG", "Tex/Quad.png"},
        {QUAD_GLTF, "sub/quad.png", "sub/quad.png"},
    };
    const std::vector<unsigned char> png = EncodeTestImage(QuadrantImage(1), TEST_PNG);
    for (const Case& c : cases) {
        const std::string dir = FreshDir();
        const size_t slash = c.file.find('/');
        // Makes just the part before the first slash, so a case may place its image at most one
        // folder deep.
        if (slash != std::string::npos) mkdir((dir + "/" + c.file.substr(0, slash)).c_str(), 0700);
        WriteBytes(dir + "/" + c.file, png);
        TexturedQuadOptions options;
        options.texture_name = c.texture_name;
        Imported in(WriteTexturedQuad(dir, c.form, options));
        ASSERT_EQ(in.result, 1) << in.out;
        EXPECT_EQ(in.out.find("Warning"), std::string::npos) << c.texture_name << in.out;
        EXPECT_TRUE(SceneTextured(in.scene)) << c.texture_name;
    }
}

TEST(TextureImportTest, ReadsTheSamplersWrapModes) {
    struct Case {
        std::string sampler;
        int wrap_u, wrap_v;
    };
    // The last two rows give the two directions different modes, so exchanging wrapS and wrapT
    // would fail.
    const Case cases[] = {
        {"", TEXTURE_REPEAT, TEXTURE_REPEAT},
        {"{\"wrapS\":33071,\"wrapT\":33648}", TEXTURE_CLAMP, TEXTURE_MIRROR},
        {"{\"wrapS\":33648,\"wrapT\":10497}", TEXTURE_MIRROR, TEXTURE_REPEAT},
    };
    const std::vector<unsigned char> png = EncodeTestImage(QuadrantImage(1), TEST_PNG);
    for (const Case& c : cases) {
        const std::string dir = FreshDir();
        TexturedQuadOptions options;
        options.image = png;
        options.sampler = c.sampler;
        Imported in(WriteTexturedQuad(dir, QUAD_GLB, options));
        ASSERT_EQ(in.result, 1) << in.out;
        const SceneTexture* texture = in.scene.materials[0].texture;
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->wrap_u, c.wrap_u) << c.sampler;
        EXPECT_EQ(texture->wrap_v, c.wrap_v) << c.sampler;
        // The embedded PNG is kept as it is, for the export.
        ASSERT_EQ(texture->encoded_size, png.size());
        // Relies on the size assertion above, since memcmp reads png.size() bytes from both
        // buffers.
        EXPECT_EQ(memcmp(texture->encoded, png.data(), png.size()), 0);
        EXPECT_STREQ(texture->name, "*0");
    }
}

}  // namespace

namespace {

// Refinement must give each small face the image means of its own area, not colours blended from
// the corners of the large face. The 3DS form keeps the file's y in points[1], so v is checked
// against it without FileY.
TEST(TextureImportTest, RefinedFacesBlendTheirCoordinatesAndTakeTheirOwnMeans) {
    const TestImage image = QuadrantImage(2);
    const std::string dir = FreshDir();
    WriteBytes(dir + "/quad.png", EncodeTestImage(image, TEST_PNG));
    TexturedQuadOptions options;
    Imported in(WriteTexturedQuad(dir, QUAD_3DS, options));
    ASSERT_EQ(in.result, 1) << in.out;
    ASSERT_EQ(SubdivideUniform(&in.scene, COEFFS, 0.3), REFINE_DONE);
    TextureMeans means;
    ASSERT_TRUE(means.Build(image.rgba.data(), image.width, image.height));
    const SceneMesh& mesh = in.scene.meshes[0];
    // The quad starts with 2 faces, and splitting each into four once would give 8; more than that
    // shows that refinement went further.
    ASSERT_GT(mesh.face_count, 8);
    for (int f = 0; f < mesh.face_count; ++f) {
        ASSERT_TRUE(FaceTextured(in.scene, mesh, f));
        double uv[3][2];
        for (int c = 0; c < 3; ++c) {
            const int v = mesh.faces[f].vertices[c];
            // The quad's coordinates are linear in its points, and so stay under refinement.
            EXPECT_NEAR(mesh.texcoords[v][0], mesh.points[v][0], 1e-12);
            EXPECT_NEAR(mesh.texcoords[v][1], 1.0 - mesh.points[v][1], 1e-12);
            // The mesh's own coordinates can serve here because the two checks above have just
            // tied them to the positions.
            uv[c][0] = mesh.texcoords[v][0];
            uv[c][1] = mesh.texcoords[v][1];
        }
        for (int c = 0; c < 3; ++c) {
            double mean[3];
            means.CornerMean(uv, c, TEXTURE_REPEAT, TEXTURE_REPEAT, mean);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(CornerColour(in.scene, mesh, f, c)[k], options.diffuse[k] * mean[k],
                            COLOUR_TOLERANCE);
            }
            EXPECT_TRUE(mesh.corner_shadowed[3 * f + c]);
        }
    }
}

// The interreflected vectors, which the import leaves out, come for every vertex and textured
// corner, zero, and a refinement after them gives the new vertices and corners theirs; one
// before them gives none.
TEST(TextureImportTest, InterreflectedVectorsComeOnlyWhenAskedForAndSurviveRefinement) {
    const std::string dir = FreshDir();
    WriteBytes(dir + "/quad.png", EncodeTestImage(QuadrantImage(2), TEST_PNG));
    Imported in(WriteTexturedQuad(dir, QUAD_3DS, TexturedQuadOptions()));
    ASSERT_EQ(in.result, 1) << in.out;
    // A reference into the scene, not a copy: after every refinement below it must show the new
    // counts and arrays.
    const SceneMesh& mesh = in.scene.meshes[0];
    // An ASSERT inside the lambda returns from the lambda only, so the test goes on after a failed
    // check. Zero is checked in green for the vertices and in red for the corners.
    auto expect_vectors = [&](bool present) {
        ASSERT_EQ(present, mesh.interreflected != nullptr);
        ASSERT_EQ(present, mesh.corner_interreflected != nullptr);
        if (!present) return;
        for (int v = 0; v < mesh.vertex_count; ++v) {
            ASSERT_TRUE(mesh.interreflected[v]);
            for (int k = 0; k < COEFFS; ++k) EXPECT_EQ(0.0, mesh.interreflected[v][k].g);
        }
        // All faces of this quad are textured, so all 3 * face_count corners must have a vector.
        for (int corner = 0; corner < 3 * mesh.face_count; ++corner) {
            ASSERT_TRUE(mesh.corner_interreflected[corner]);
            for (int k = 0; k < COEFFS; ++k)
                EXPECT_EQ(0.0, mesh.corner_interreflected[corner][k].r);
        }
    };
    expect_vectors(false);
    ASSERT_EQ(SubdivideUniform(&in.scene, COEFFS, 0.6), REFINE_DONE);
    expect_vectors(false);
    // Kept to prove that the refinement to 0.3 really adds vertices; otherwise the last checks
    // would say nothing about new ones.
    const int vertices = mesh.vertex_count;
    ASSERT_EQ(AllocateInterreflected(&in.scene, COEFFS), 1);
    expect_vectors(true);
    ASSERT_EQ(SubdivideUniform(&in.scene, COEFFS, 0.3), REFINE_DONE);
    ASSERT_GT(mesh.vertex_count, vertices);
    expect_vectors(true);
    // Asking again keeps the vectors there are.
    const ShRgb* first = mesh.interreflected[0];
    ASSERT_EQ(AllocateInterreflected(&in.scene, COEFFS), 1);
    EXPECT_EQ(first, mesh.interreflected[0]);
}

}  // namespace

namespace {

// The import library's own test models whose base colour lies in a texture: side files in
// COLLADA (a TGA image) and glTF, images embedded in a .glb, a data URI and an FBX file.
TEST(TextureImportTest, ReadsTheTexturesOfTheImportLibrarysOwnModels) {
    const std::string models = ASSIMP_MODELS_DIR;
    struct Model {
        const char* file;
        bool coloured;  // its texture is not a grey one
    };
    const Model files[] = {
        {"/Collada/duck.dae", true},
        {"/glTF2/BoxTextured-glTF/BoxTextured.gltf", true},
        {"/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", true},
        {"/glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf", true},
        {"/FBX/box_orphant_embedded_texture.fbx", false},
    };
    for (const Model& model : files) {
        const char* file = model.file;
        SCOPED_TRACE(file);
        // An absent model fails the test instead of being skipped, and continue still lets the
        // other models be tried.
        if (access((models + file).c_str(), R_OK) != 0) {
            ADD_FAILURE() << "missing test model (assimp-testmodels)";
            continue;
        }
        Imported in(models + file);
        ASSERT_EQ(in.result, 1) << in.out;
        EXPECT_EQ(in.out.find("Warning"), std::string::npos) << in.out;
        EXPECT_TRUE(SceneTextured(in.scene));
        // Some corner takes a colour that is not a grey: the texture's, not a factor's alone.
        bool coloured = false;
        for (int m = 0; m < in.scene.mesh_count; ++m) {
            const SceneMesh& mesh = in.scene.meshes[m];
            // Testing coloured in the condition stops the search at the first hit, in later meshes
            // too; otherwise a grey corner further on would set it back to false.
            for (int f = 0; f < mesh.face_count && !coloured; ++f) {
                if (!FaceTextured(in.scene, mesh, f)) continue;
                const double* c = CornerColour(in.scene, mesh, f, 0);
                // Channels within 0.02 of each other count as grey: (0.50, 0.50, 0.51) does,
                // (0.50, 0.45, 0.45) does not.
                coloured = std::fabs(c[0] - c[1]) > 0.02 || std::fabs(c[1] - c[2]) > 0.02;
            }
        }
        // Checked both ways, so the model marked false must show no coloured corner at all.
        EXPECT_EQ(coloured, model.coloured);
    }
}

}  // namespace
