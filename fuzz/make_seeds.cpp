// fuzz/make_seeds.cpp: writes the fuzzers' seed inputs, made in code, into DIR/rgbe, DIR/exr,
// DIR/3ds, DIR/cache, DIR/assimp, DIR/shard_part, DIR/refinement, DIR/glossy_cache and
// DIR/texture. Usage: fuzz_seeds DIR
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/refinement_file.h"
#include "exr_writer.h"
#include "raytrace/raytrace.h"
#include "rgbe_writer.h"
#include "scene/flat_scene.h"
#include "scene/format_fixtures.h"
#include "scene/refine.h"
#include "scene_writer.h"
#include "support/chunk_bytes.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

std::string out_dir;

void Save(const std::string& kind, const std::string& name, const Bytes& bytes) {
    const std::string path = out_dir + "/" + kind + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return;
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<float> Gradient(int width, int height) {
    std::vector<float> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(static_cast<float>(x) / width);
            pixels.push_back(y < height / 2 ? 4.0f : 0.25f);  // long runs, then a step
            pixels.push_back(static_cast<float>(std::pow(2.0, x % 9 - 4)));
        }
    }
    return pixels;
}

void RgbeSeeds() {
    const struct {
        const char* name;
        int width, height;
        bool rle;
    } images[] = {{"rle_8x4.hdr", 8, 4, true}, {"rle_40x3.hdr", 40, 3, true},
                  {"flat_7x3.hdr", 7, 3, false}, {"flat_9x2.hdr", 9, 2, false}};
    for (const auto& image : images) {
        const std::string path = out_dir + "/rgbe/" + image.name;
        WriteRgbeFile(path.c_str(), Gradient(image.width, image.height).data(), image.width,
                      image.height, image.rle);
    }
    // Header variables, a format line that is not first, a one-pixel image.
    Save("rgbe", "variables.hdr",
         Text("#?RGBE\nGAMMA=2.2\nEXPOSURE=0.5\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=x\n\n-Y 1 +X 1\n\x80\x40\x20\x81"));
    // Run-length scanlines that turn flat in the second scanline.
    Bytes mixed = Text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n");
    const Bytes scanline = {2, 2, 0, 8, 136, 1, 136, 2, 136, 3, 136, 128};
    mixed.insert(mixed.end(), scanline.begin(), scanline.end());
    for (int i = 0; i < 8; ++i) mixed.insert(mixed.end(), {10, 20, 30, 129});
    Save("rgbe", "turns_flat.hdr", mixed);
    // Found by fuzzing: two sizes that each saturate past 32 bits overflowed the size check.
    Save("rgbe", "huge_sizes.hdr", Text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 40000000063 +X 6366494177\n"));
}

// One small image in each storage the reader meets: pixel types, compressions, tiles, channel
// sets, a data window away from the origin, and values that must be read as 0.
void ExrSeeds() {
    std::vector<float> pixels = Gradient(8, 6);
    pixels[5] = -1.0f;
    pixels[7] = std::nanf("");
    const struct {
        const char* name;
        const char* channels;
        bool half;
        bool tiled;
        int compression;
        int min_x;
    } images[] = {
        {"float.exr", "RGB", false, false, 0, 0},   {"half_zip.exr", "RGBA", true, false, 3, 0},
        {"piz.exr", "RGB", true, false, 4, -3},     {"rle_tiled.exr", "RGB", false, true, 1, 2},
        {"grey_zips.exr", "Y", true, false, 2, 0},  {"pxr24_rg.exr", "RG", false, false, 5, 0},
        {"b44_tiled.exr", "BGR", true, true, 6, 0}, {"depth.exr", "Z", false, false, 0, 0},
    };
    for (const auto& image : images) {
        ExrWriteOptions options;
        options.channels = image.channels;
        options.half = image.half;
        options.tiled = image.tiled;
        options.compression = image.compression;
        options.min_x = image.min_x;
        WriteExrFile((out_dir + "/exr/" + image.name).c_str(), pixels.data(), 8, 6, options);
    }
    WriteExrHeaderOnly((out_dir + "/exr/header_only.exr").c_str(), 40, 30);
}

Bytes Node(uint16_t tag, uint32_t id, uint32_t parent, const std::string& name, std::initializer_list<Bytes> tracks) {
    return Chunk(tag, {Chunk(CHUNK_NODE_ID, {Le16(id)}),
                       Chunk(CHUNK_NODE_HDR, {Name(name), Le16(0), Le16(0), Le16(parent)}),
                       Join(tracks)});
}

Bytes Track(uint16_t tag, int keys, int value_bytes) {
    Bytes b = Join({Le16(0), Le32(0), Le32(0), Le32(static_cast<uint32_t>(keys))});
    for (int k = 0; k < keys; ++k) {
        // Each key carries tension and bias, as the flags 0x05 say.
        b = Join({b, Le32(static_cast<uint32_t>(10 * k)), Le16(5), Float32(0.5f), Float32(0.1f),
                  Bytes(static_cast<size_t>(value_bytes), static_cast<unsigned char>(k))});
    }
    return Chunk(tag, {b});
}

void SceneSeeds() {
    WriterScene scene;
    WriterMaterial red;
    red.name = "red";
    red.diffuse = {{0.9f, 0.1f, 0.1f}};
    red.shininess = 0.4f;
    WriterMaterial grey;
    grey.name = "grey";
    scene.materials = {red, grey};
    WriterMesh boxes;
    boxes.name = "boxes";
    AppendBox(&boxes, {{0, 0, 0}}, {{1, 1, 1}}, "red");
    AppendBox(&boxes, {{2, 0, 0}}, {{3, 1, 2}}, "nowhere");
    WriterMesh floor;
    floor.name = "floor";
    AppendGrid(&floor, -4, -4, 4, 4, 0, 2, "grey");
    scene.meshes = {boxes, floor};
    WriterCamera camera;
    camera.name = "cam";
    camera.position = {{0, -8, 3}};
    scene.cameras = {camera};
    WriterLight spot;
    spot.name = "spot";
    spot.spot = true;
    spot.position = {{0, 0, 5}};
    spot.fall_off = 40;
    WriterLight omni;
    omni.name = "omni";
    scene.lights = {spot, omni};
    WriteScene3ds((out_dir + "/3ds/written.3ds").c_str(), scene);

    // What the writer never makes: keyframer nodes with tracks, backgrounds, fog, material maps.
    const Bytes mesh = MeshObject(
        "m", {PointArray({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1}),
              FaceArray({{0, 1, 2}, {0, 2, 3}},
                        {MaterialGroup("shiny", {1}), Chunk(CHUNK_SMOOTH_GROUP, {Le32(1), Le32(3)})})});
    const Bytes material = Chunk(
        CHUNK_MAT_ENTRY,
        {Chunk(CHUNK_MAT_NAME, {Name("shiny")}), Chunk(CHUNK_MAT_DIFFUSE, {Chunk(CHUNK_COLOR_24, {{10, 200, 30}})}),
         Chunk(0xA040, {Chunk(0x0030, {Le16(70)})}),
         Chunk(0xA200, {Chunk(0x0030, {Le16(100)}), Chunk(0xA300, {Name("wood.gif")})})});
    const Bytes gradient = Chunk(CHUNK_V_GRADIENT, {Float32(0.5f), Chunk(CHUNK_COLOR_F, {Float32(1), Float32(0), Float32(0)}),
                                                    Chunk(CHUNK_COLOR_F, {Float32(0), Float32(1), Float32(0)})});
    const Bytes fog = Chunk(0x2200, {Float32(1), Float32(0), Float32(100), Float32(1),
                                     Chunk(CHUNK_COLOR_F, {Float32(0.5f), Float32(0.5f), Float32(0.5f)})});
    const Bytes light = Chunk(CHUNK_NAMED_OBJECT,
                              {Name("sun"), Chunk(0x4600, {Float32(0), Float32(0), Float32(9),
                                                           Chunk(CHUNK_COLOR_F, {Float32(1), Float32(1), Float32(1)}),
                                                           Chunk(0x4610, {Bytes(20, 0), Chunk(0x4656, {Float32(3)})})})});
    const Bytes keyframes = Chunk(
        CHUNK_KFDATA,
        {Chunk(0xB00A, {Le16(5), Name("scene"), Le32(100)}),
         Node(CHUNK_OBJECT_NODE, 0, 0xFFFF, "m", {Track(CHUNK_POS_TRACK, 2, 12), Track(0xB021, 1, 16), Track(0xB029, 2, 0)}),
         Node(0xB003, 1, 0, "cam", {Track(0xB023, 1, 4)}), Node(0xB005, 2, 0xFFFF, "sun", {Track(0xB025, 1, 12)})});
    Save("3ds", "handmade.3ds",
         Scene3ds({Chunk(0x3D3E, {Le32(3)}), material, gradient, fog, CameraObject("cam"), light, mesh}, keyframes));
    // Found by fuzzing: a name longer than lib3ds takes made it give up the load, and state that
    // such loads leave behind in lib3ds overflowed after a few dozen of them.
    Save("3ds", "long_name.3ds",
         Scene3ds({Chunk(CHUNK_MAT_ENTRY, {Chunk(CHUNK_MAT_NAME, {Name(std::string(64, 'n'))})}), CameraObject("cam")}));
    // The editor data alone at the top, as lib3ds also accepts.
    Save("3ds", "mdata_only.3ds", Chunk(CHUNK_MDATA, {CameraObject("c"), mesh}));
}

void CacheSeeds() {
    // First bytes: coefficient count - 1, face count, options (1 no cache, 2 fitting size, 4 no file).
    Bytes fitting = {15, 0, 2};
    for (int i = 0; i < 2 * 3 * 16 * 3; ++i) fitting = Join({fitting, Float32(static_cast<float>(i)), Le32(0)});
    Save("cache", "fitting.bin", fitting);
    Save("cache", "short.bin", Join({{3, 1, 0}, Bytes(100, 0x3F)}));
    Save("cache", "absent.bin", {8, 2, 4});
    Save("cache", "no_cache.bin", Join({{0, 1, 3}, Bytes(72, 1)}));
}

// A part header as a shard run writes it, for a slice of pair_count pairs.
Bytes PartHeader(uint32_t index, uint32_t count, uint32_t total, uint32_t first,
                 uint32_t pair_count) {
    const Bytes zero = Le32(0);
    return Join({Text("VLCSHARD"), Le32(1), Le32(0), Le32(52498), zero, Le32(0x01020304u), Le32(2),
                 Le32(6), Le32(0), Le32(index), Le32(count), Le32(total), zero, Le32(first), zero,
                 Le32(pair_count), zero});
}

void ShardPartSeeds() {
    // First byte: bit 0 trusts the file's own header, the rest picks the coefficient count then.
    Bytes records;
    for (int i = 0; i < 3 * 4 * 3; ++i)
        records = Join({records, Float32(static_cast<float>(i)), Le32(0)});
    const Bytes two_pairs(records.begin(), records.begin() + 2 * 4 * 24);
    Save("shard_part", "expected.bin", Join({{0}, PartHeader(1, 2, 5, 0, 2), two_pairs}));
    Save("shard_part", "claimed.bin", Join({{7}, PartHeader(3, 3, 9, 6, 3), records}));
    Save("shard_part", "short.bin", Join({{0}, PartHeader(1, 2, 5, 0, 2), Bytes(100, 0x3F)}));
    Save("shard_part", "name.bin", Join({{0}, Text("s.3ds_4.dushc.part12of40")}));
}

// A glossy cache header for a run of bands bands, samples samples per dimension and vertices
// vertices.
Bytes GlossyHeader(uint32_t bands, uint32_t samples, uint32_t vertices) {
    const Bytes zero = Le32(0);
    return Join({Text("VLCGLOSS"), Le32(1), Le32(bands), Le32(samples), Le32('z'), Le32(52498),
                 zero, Le32(0x01020304u), Le32(vertices), zero});
}

void GlossyCacheSeeds() {
    // First byte: bit 0 trusts the file's bands and vertex count.
    Bytes matrices;
    for (int i = 0; i < 3 * 10; ++i)
        matrices = Join({matrices, Float32(static_cast<float>(i)), Le32(0)});
    Save("glossy_cache", "fitting.bin", Join({{0}, GlossyHeader(2, 6, 3), matrices}));
    Bytes larger;
    for (int i = 0; i < 2 * 45; ++i) larger = Join({larger, Float32(0.5f * i), Le32(0)});
    Save("glossy_cache", "claimed.bin", Join({{1}, GlossyHeader(3, 6, 2), larger}));
    Save("glossy_cache", "short.bin", Join({{0}, GlossyHeader(2, 6, 3), Bytes(100, 0x3F)}));
    Save("glossy_cache", "tiny.bin", Join({{0}, Text("VLCGL")}));
}

// A unit quad of two faces on the floor, the first with material 0, the second with none.
FlatMesh UnitQuad() {
    FlatMesh mesh;
    mesh.name = "quad";
    mesh.points = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    mesh.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    mesh.faces = {0, 1, 2, 0, 2, 3};
    mesh.face_materials = {0, -1};
    return mesh;
}

}  // namespace

// The first byte picks the fuzzer's path: even for a scene file, odd for a child's result.
void AssimpSeeds() {
    auto file = [](const std::string& name, const std::string& bytes) {
        Save("assimp", name, Text("\x00" + bytes));
    };
    file("cube.obj",
         "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
         "o cube\nf 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 3 4 8 7\nl 1 7\np 2\n");
    file("tree.gltf",
         GltfDocument(
             {UnitTriangle(), UnitTriangle()},
             "{\"mesh\":0,\"children\":[1],\"scale\":[2,2,2]},{\"mesh\":1,\"translation\":[0,1,0]}",
             "0"));
    file("tri.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
         "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    file("tri.stl",
         "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
         "endloop\nendfacet\nendsolid t\n");
    FlatScene flat;
    flat.materials.push_back({"m", {0.2, 0.2, 0.2}, {0.5, 0.5, 0.5}, {0, 0, 0}, 8});
    FlatMesh mesh = UnitQuad();
    flat.meshes.push_back(mesh);
    Save("assimp", "result.bin", Text("\x01" + EncodeFlatScene(flat)));
    // The same with a texture on its material and coordinates that leave the image.
    FlatTexture texture;
    texture.name = "*0";
    texture.width = 2;
    texture.height = 2;
    texture.wrap_v = 2;
    texture.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    flat.textures.push_back(texture);
    flat.materials[0].texture = 0;
    flat.meshes[0].texcoords = {0, 0, 1.5f, 0, 1.5f, -2, 0, 1};
    flat.warnings.push_back(" Warning: a line\n");
    Save("assimp", "textured.bin", Text("\x01" + EncodeFlatScene(flat)));
}

// Small images in each format, after a first byte of wrap modes and a face's coordinates that
// reach beyond the image.
void TextureSeeds() {
    const int width = 5, height = 3;
    std::vector<unsigned char> rgba;
    for (int i = 0; i < width * height; ++i) {
        const unsigned char texel[4] = {static_cast<unsigned char>(40 * i), 200,
                                        static_cast<unsigned char>(255 - 17 * i), 255};
        rgba.insert(rgba.end(), texel, texel + 4);
    }
    const int16_t uv[6] = {-500, 200, 1800, 900, 300, 2500};
    Bytes lead(13, 0);
    lead[0] = 0x06;
    memcpy(&lead[1], uv, sizeof uv);
    auto append = [](void* context, void* bytes, int n) {
        Bytes* out = static_cast<Bytes*>(context);
        out->insert(out->end(), static_cast<unsigned char*>(bytes),
                    static_cast<unsigned char*>(bytes) + n);
    };
    Bytes png, jpeg, tga, bmp;
    stbi_write_png_to_func(append, &png, width, height, 4, rgba.data(), 4 * width);
    stbi_write_jpg_to_func(append, &jpeg, width, height, 4, rgba.data(), 90);
    stbi_write_tga_to_func(append, &tga, width, height, 4, rgba.data());
    stbi_write_bmp_to_func(append, &bmp, width, height, 4, rgba.data());
    Save("texture", "image.png", Join({lead, png}));
    Save("texture", "image.jpg", Join({lead, jpeg}));
    Save("texture", "image.tga", Join({lead, tga}));
    Save("texture", "image.bmp", Join({lead, bmp}));
}

// A refinement file of a quad split once, and the same file cut short.
void RefinementSeeds() {
    FlatScene flat;
    flat.materials.resize(1);
    FlatMesh mesh = UnitQuad();
    flat.meshes.push_back(mesh);
    Scene scene{};
    ResetRayTracer();
    if (BuildSceneFromFlat(flat, &scene, 1) != 1) return;
    SubdivideUniform(&scene, 1, 1.0);
    StampedHeader stamp = RefinementStamp();
    stamp.bands = 2;
    stamp.samples = 6;
    stamp.up_axis = 'z';
    RefinementOptions options;
    options.subdivide_length = 1.0;
    options.threshold = 0.01;
    options.levels = 4;
    options.min_edge = 0.001;
    std::vector<unsigned char> bytes;
    if (EncodeRefinement(stamp, options, scene, &bytes)) {
        // The byte after the header's mesh count picks the material count: 1 fits.
        Save("refinement", "quad.bin", Bytes(bytes.begin(), bytes.end()));
        Save("refinement", "short.bin", Bytes(bytes.begin(), bytes.end() - 5));
    }
    FreeScene(&scene);
    FreeRayObjects();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    for (const char* kind : {"", "/rgbe", "/exr", "/3ds", "/cache", "/assimp", "/shard_part",
                             "/refinement", "/glossy_cache", "/texture"})
        mkdir((out_dir + kind).c_str(), 0777);
    RgbeSeeds();
    ExrSeeds();
    SceneSeeds();
    CacheSeeds();
    AssimpSeeds();
    ShardPartSeeds();
    RefinementSeeds();
    GlossyCacheSeeds();
    TextureSeeds();
    return 0;
}
