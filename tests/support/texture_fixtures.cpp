// tests/support/texture_fixtures.cpp: images and textured scenes made in code.
#include "support/texture_fixtures.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "scene/format_fixtures.h"
#include "scene_writer.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

// The side is 2 * size, so size counts the texels of one quadrant: a size of 2 gives a 4 x 4 image
// of 64 bytes.
TestImage QuadrantImage(int size) {
    TestImage image{2 * size, 2 * size, {}};
    image.rgba.resize(4 * static_cast<size_t>(image.width) * image.height);
    const unsigned char colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // The lower half adds 2 and the right half adds 1, which matches the order of the
            // colour table. With size 2, the texel x = 3, y = 1 gives 0 + 1, green, and x = 0, y =
            // 2 gives 2 + 0, blue.
            const int q = (y >= size ? 2 : 0) + (x >= size ? 1 : 0);
            unsigned char* p = &image.rgba[4 * (static_cast<size_t>(y) * image.width + x)];
            for (int k = 0; k < 3; ++k) p[k] = colours[q][k];
            p[3] = 255;
        }
    }
    return image;
}

// Needs a width of at least 2, because the ramp divides by width - 1 so that its last column
// reaches exactly 255.
TestImage GradientImage(int width, int height) {
    TestImage image{width, height, {}};
    image.rgba.resize(4 * static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &image.rgba[4 * (static_cast<size_t>(y) * width + x)];
            // Multiplying before the integer division keeps the steps; the result is rounded down.
            // A width of 4 gives 0, 85, 170, 255, and a width of 3 gives 0, 127, 255.
            p[0] = p[1] = p[2] = static_cast<unsigned char>(255 * x / (width - 1));
            p[3] = 255;
        }
    }
    return image;
}

std::vector<unsigned char> EncodeTestImage(const TestImage& image, TestImageFormat format) {
    std::vector<unsigned char> out;
    // The encoder may hand over its output in several pieces, so each call adds to the end. The
    // lambda captures nothing because it must convert to a plain function pointer; the vector
    // travels through context instead.
    auto append = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<unsigned char>*>(context);
        const unsigned char* d = static_cast<const unsigned char*>(data);
        bytes->insert(bytes->end(), d, d + size);
    };
    switch (format) {
        case TEST_PNG:
            stbi_write_png_to_func(append, &out, image.width, image.height, 4, image.rgba.data(),
                                   4 * image.width);
            break;
        // Even at quality 100 JPEG is lossy and has no alpha channel, so a decoded image can only
        // be compared within a tolerance.
        case TEST_JPEG:
            stbi_write_jpg_to_func(append, &out, image.width, image.height, 4, image.rgba.data(),
                                   100);
            break;
        case TEST_TGA:
            stbi_write_tga_to_func(append, &out, image.width, image.height, 4, image.rgba.data());
            break;
        case TEST_BMP:
            stbi_write_bmp_to_func(append, &out, image.width, image.height, 4, image.rgba.data());
            break;
    }
    return out;
}

std::vector<unsigned char> PngHeaderOnly(uint32_t width, uint32_t height) {
    // The signature is followed by the IHDR chunk's length, 13: four bytes of width, four of
    // height and five single-byte fields.
    std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                      0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // PNG stores integers with the high byte first, so the shift runs from 24 down to 0: a width
    // of 258 becomes 0, 0, 1, 2.
    for (uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(v >> shift));
    }
    // The four CRC bytes are zeros rather than a computed checksum, so the result suits a reader
    // that takes the size without verifying the chunk.
    const unsigned char rest[] = {8, 6, 0, 0, 0, 0, 0, 0, 0};  // depth, RGBA, methods, CRC
    out.insert(out.end(), rest, rest + sizeof rest);
    return out;
}

// Follows from the points by v = 1 - y: corner 2, at (1,1), becomes {1, 0} in both faces. It must
// change together with QUAD_POINTS and QUAD_TEXELS. The header's extern declaration gives this
// const external linkage.
const double QUAD_CORNER_UV[2][3][2] = {{{0, 1}, {1, 1}, {1, 0}}, {{0, 1}, {1, 0}, {0, 0}}};

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Counter-clockwise seen from +z, so faces 0 1 2 and 0 2 3 both face that way. QUAD_TEXELS runs in
// the same order, one entry per point.
const float QUAD_POINTS[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
// Up from the image's bottom, as OBJ and 3DS files keep them.
const float QUAD_TEXELS[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// Nine significant digits are enough to bring any float back unchanged.
std::string Number(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// Copies the values in the machine's own byte order, which is what glTF expects on a little-endian
// host, then pads with zeros to a multiple of 4. The padding keeps the next block's offset aligned
// for floats: a 10-byte image takes up 12.
template <typename T>
void Append(std::vector<unsigned char>* out, const T* values, size_t count) {
    const size_t at = out->size();
    out->resize(at + count * sizeof(T));
    memcpy(out->data() + at, values, count * sizeof(T));
    while (out->size() % 4) out->push_back(0);
}

// Returns the JSON and fills bin with the buffer it describes. View and accessor numbers are
// written out by hand, so the order of the Append calls, the views and the accessors must stay in
// step.
std::string Gltf(TexturedQuadForm form, const TexturedQuadOptions& o,
                 std::vector<unsigned char>* bin) {
    float normals[4][3], texcoords[4][2];
    for (int v = 0; v < 4; ++v) {
        normals[v][0] = normals[v][1] = 0;
        normals[v][2] = 1;
        texcoords[v][0] = QUAD_TEXELS[v][0];
        // glTF measures v from the top of the image, hence the flip: the corner with v = 0 gets 1.
        texcoords[v][1] = 1.0f - QUAD_TEXELS[v][1];
    }
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    bin->clear();
    // These four blocks take 48, 48, 32 and 12 bytes, so they start at 0, 48, 96 and 128, the
    // offsets spelled out in views below. The next block starts at 140.
    Append(bin, &QUAD_POINTS[0][0], 12);
    Append(bin, &normals[0][0], 12);
    Append(bin, &texcoords[0][0], 8);
    Append(bin, indices, 6);
    const size_t image_offset = bin->size();
    if (form == QUAD_GLB) Append(bin, o.image.data(), o.image.size());
    // With the coordinates in set 1, set 0 holds others that all point into one texel.
    const size_t decoy_offset = bin->size();
    const float decoy[8] = {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
    if (o.texcoord_set == 1) Append(bin, decoy, 8);
    std::string views =
        "{\"buffer\":0,\"byteOffset\":0,\"byteLength\":48},"
        "{\"buffer\":0,\"byteOffset\":48,\"byteLength\":48},"
        "{\"buffer\":0,\"byteOffset\":96,\"byteLength\":32},"
        "{\"buffer\":0,\"byteOffset\":128,\"byteLength\":12}";
    if (form == QUAD_GLB) {
        // The length is the image's own size, without the padding Append may have added after it.
        views += ",{\"buffer\":0,\"byteOffset\":" + std::to_string(image_offset) +
                 ",\"byteLength\":" + std::to_string(o.image.size()) + "}";
    }
    std::string decoy_accessor;
    if (o.texcoord_set == 1) {
        views +=
            ",{\"buffer\":0,\"byteOffset\":" + std::to_string(decoy_offset) + ",\"byteLength\":32}";
        // The image of the .glb form takes view 4 and pushes the decoy to view 5. The decoy's
        // accessor is number 4 either way, since an image has no accessor.
        decoy_accessor = ",{\"bufferView\":" + std::string(form == QUAD_GLB ? "5" : "4") +
                         ",\"componentType\":5126,\"count\":4,\"type\":\"VEC2\"}";
    }
    // Without texcoords no TEXCOORD attribute is written, though the coordinates stay in the
    // buffer and the material still names its texture.
    std::string attributes = "\"POSITION\":0,\"NORMAL\":1";
    if (o.texcoords && o.texcoord_set == 1) attributes += ",\"TEXCOORD_0\":4,\"TEXCOORD_1\":2";
    if (o.texcoords && o.texcoord_set == 0) attributes += ",\"TEXCOORD_0\":2";
    std::string image;
    if (form == QUAD_GLTF) image = "{\"uri\":\"" + o.texture_name + "\"}";
    if (form == QUAD_GLTF_DATA_URI) {
        image = "{\"uri\":\"data:image/png;base64," + Base64(o.image) + "\"}";
    }
    if (form == QUAD_GLB) image = "{\"bufferView\":4,\"mimeType\":\"image/png\"}";
    // Taken only after the last Append, because both the length and the base64 text below need the
    // finished buffer. In the .glb form the missing uri is what refers a reader to the binary
    // chunk.
    std::string buffer = "{\"byteLength\":" + std::to_string(bin->size());
    if (form != QUAD_GLB)
        buffer += ",\"uri\":\"data:application/octet-stream;base64," + Base64(*bin) + "\"";
    buffer += "}";
    // metallicFactor is set to 0 because glTF's default is 1, which would leave the base colour no
    // diffuse part. The sampler text is inserted as it stands, so it must be a valid JSON object.
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
           "\"nodes\":[{\"mesh\":0}],\"meshes\":[{\"name\":\"quad\",\"primitives\":[{"
           "\"attributes\":{" +
           attributes +
           "},\"indices\":3,\"material\":0}]}],"
           "\"materials\":[{\"name\":\"quadmat\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[" +
           Number(o.diffuse[0]) + "," + Number(o.diffuse[1]) + "," + Number(o.diffuse[2]) +
           ",1],\"baseColorTexture\":{\"index\":0,\"texCoord\":" + std::to_string(o.texcoord_set) +
           "},\"metallicFactor\":0}}],"
           "\"textures\":[{\"source\":0" +
           std::string(o.sampler.empty() ? "" : ",\"sampler\":0") + "}],\"images\":[" + image +
           "]," + (o.sampler.empty() ? std::string() : "\"samplers\":[" + o.sampler + "],") +
           "\"accessors\":["
           "{\"bufferView\":0,\"componentType\":5126,\"count\":4,\"type\":\"VEC3\","
           "\"min\":[0,0,0],\"max\":[1,1,0]},"
           "{\"bufferView\":1,\"componentType\":5126,\"count\":4,\"type\":\"VEC3\"},"
           "{\"bufferView\":2,\"componentType\":5126,\"count\":4,\"type\":\"VEC2\"},"
           "{\"bufferView\":3,\"componentType\":5123,\"count\":6,\"type\":\"SCALAR\"}" +
           decoy_accessor + "],\"bufferViews\":[" + views + "],\"buffers\":[" + buffer + "]}";
}

// Both chunks are padded to a multiple of 4 before any length is taken, JSON with spaces so that
// it still parses. JSON of 5 bytes and a buffer of 3 become 8 and 4, for a total of 12 + 8 + 8 + 8
// + 4 = 40.
std::string GlbOf(std::string json, const std::vector<unsigned char>& bin_bytes) {
    std::string bin(bin_bytes.begin(), bin_bytes.end());
    while (json.size() % 4) json += ' ';
    while (bin.size() % 4) bin += '\0';
    auto le32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    const uint32_t total = static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.size());
    // The chunk type "BIN\0" needs its explicit length of 4, as a string built from the bare
    // literal would stop before the zero byte.
    return "glTF" + le32(2) + le32(total) + le32(static_cast<uint32_t>(json.size())) + "JSON" +
           json + le32(static_cast<uint32_t>(bin.size())) + std::string("BIN\0", 4) + bin;
}

// Binary mode matters because .glb content passes through here too, zero bytes included.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

// The directory must already exist.
std::string WriteTexturedQuad(const std::string& dir, TexturedQuadForm form,
                              const TexturedQuadOptions& o) {
    switch (form) {
        case QUAD_GLTF:
        case QUAD_GLTF_DATA_URI: {
            std::vector<unsigned char> bin;
            const std::string path = dir + "/quad.gltf";
            // The buffer is already inside the JSON as base64, so bin is simply dropped here.
            WriteText(path, Gltf(form, o, &bin));
            return path;
        }
        case QUAD_GLB: {
            std::vector<unsigned char> bin;
            // Must come before GlbOf, which packs the bin that this call fills.
            const std::string json = Gltf(form, o, &bin);
            const std::string path = dir + "/quad.glb";
            WriteText(path, GlbOf(json, bin));
            return path;
        }
        case QUAD_OBJ: {
            std::string obj = "mtllib quad.mtl\n";
            for (const auto& p : QUAD_POINTS) {
                obj += "v " + Number(p[0]) + " " + Number(p[1]) + " " + Number(p[2]) + "\n";
            }
            for (const auto& t : QUAD_TEXELS)
                obj += "vt " + Number(t[0]) + " " + Number(t[1]) + "\n";
            obj += "vn 0 0 1\nusemtl quadmat\n";
            // OBJ counts from 1, so the faces 0 1 2 and 0 2 3 become 1 2 3 and 1 3 4. The v//vn
            // form leaves the vt lines in the file but refers to none of them.
            obj += o.texcoords ? "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n"
                               : "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\n";
            WriteText(dir + "/quad.obj", obj);
            WriteText(dir + "/quad.mtl", "newmtl quadmat\nKd " + Number(o.diffuse[0]) + " " +
                                             Number(o.diffuse[1]) + " " + Number(o.diffuse[2]) +
                                             "\nmap_Kd " + o.texture_name + "\n");
            return dir + "/quad.obj";
        }
        case QUAD_3DS: {
            WriterScene scene;
            WriterMaterial material;
            material.name = "quadmat";
            for (int k = 0; k < 3; ++k) material.diffuse[k] = static_cast<float>(o.diffuse[k]);
            material.texture = o.texture_name;
            scene.materials = {material};
            WriterMesh mesh;
            mesh.name = "quad";
            for (const auto& p : QUAD_POINTS) mesh.points.push_back({{p[0], p[1], p[2]}});
            mesh.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
            mesh.face_materials = {"quadmat", "quadmat"};
            if (o.texcoords) {
                for (const auto& t : QUAD_TEXELS) mesh.texcoords.push_back({{t[0], t[1]}});
            } else {
                mesh.texcoords = {{{0, 0}}};  // fewer than the points
            }
            scene.meshes = {mesh};
            // Stands above the quad's plane, at z = 2, so it looks at the side the faces point to.
            scene.cameras = {CameraAt("camera", {{0.5f, -3, 2}}, {{0.5f, 0.5f, 0}})};
            WriteScene3ds((dir + "/quad.3ds").c_str(), scene);
            return dir + "/quad.3ds";
        }
    }
    // Reached only with a value that is none of the enumerators; nothing has been written then.
    return "";
}
