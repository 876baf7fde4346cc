// tests/scene/format_fixtures.h: small glTF, glb and OBJ files written by hand for the tests, so
// that each shows exactly the structure a test is about.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Standard Base64: three bytes become four characters, and a short last group is filled with zero
// bits and padded with '='. The single byte 0x4D gives 19 and 16, so "TQ==".
inline std::string Base64(const std::vector<unsigned char>& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t b = (uint32_t(in[i]) << 16) |
                           (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? uint32_t(in[i + 2]) : 0);
        out += table[(b >> 18) & 63];
        out += table[(b >> 12) & 63];
        out += i + 1 < in.size() ? table[(b >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[b & 63] : '=';
    }
    return out;
}

// Copies the values' bytes as they lie in memory. glTF buffers are little-endian, so the fixtures
// need a little-endian host.
template <typename T>
void AppendValues(std::vector<unsigned char>* out, const std::vector<T>& values) {
    // An offset rather than a pointer, because resize may move the storage.
    const size_t at = out->size();
    out->resize(at + values.size() * sizeof(T));
    memcpy(out->data() + at, values.data(), values.size() * sizeof(T));
}

// One triangle mesh, its positions, normals and 16-bit indices in one buffer.
struct GltfTriangles {
    std::vector<float> positions;  // x, y, z per vertex
    std::vector<float> normals;    // empty: none
    std::vector<uint16_t> indices;
};

// A glTF document with the given meshes (one primitive each, named "m0", "m1", ...) and the
// given node, scene and extra top-level JSON. Mesh i is written as "meshes" entry i.
inline std::string GltfDocument(const std::vector<GltfTriangles>& meshes, const std::string& nodes,
                                const std::string& scene_nodes, const std::string& extra = "") {
    // All meshes share this one buffer. Each adds positions, normals and indices in that order,
    // one view and one accessor apiece, so mesh m owns numbers 3m, 3m + 1 and 3m + 2 in both
    // lists.
    std::vector<unsigned char> bin;
    std::string views, accessors, mesh_json;
    int view = 0;
    // Returns the number of the view just written; the comma goes before each view but the first.
    auto add_view = [&](size_t offset, size_t length) {
        views += std::string(view ? "," : "") +
                 "{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
                 ",\"byteLength\":" + std::to_string(length) + "}";
        return view++;
    };
    for (size_t m = 0; m < meshes.size(); ++m) {
        const GltfTriangles& t = meshes[m];
        const size_t count = t.positions.size() / 3;
        // glTF requires min and max on a position accessor. The bounds start inside out so that
        // the first vertex replaces them.
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (size_t v = 0; v < count; ++v) {
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], t.positions[3 * v + k]);
                hi[k] = std::max(hi[k], t.positions[3 * v + k]);
            }
        }
        auto vec3 = [&](const float* v) {
            // std::to_string writes six decimals, so bounds finer than that are rounded in the
            // JSON while the buffer keeps the exact floats.
            return "[" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                   std::to_string(v[2]) + "]";
        };
        size_t offset = bin.size();
        AppendValues(&bin, t.positions);
        const int pv = add_view(offset, bin.size() - offset);
        std::string attributes = "\"POSITION\":" + std::to_string(3 * m);
        std::string acc = "{\"bufferView\":" + std::to_string(pv) +
                          ",\"componentType\":5126,\"count\":" + std::to_string(count) +
                          ",\"type\":\"VEC3\",\"min\":" + vec3(lo) + ",\"max\":" + vec3(hi) + "}";
        offset = bin.size();
        // Without normals the positions fill the slot, which keeps the numbering at three per
        // mesh. No attribute then refers to that accessor.
        AppendValues(&bin, t.normals.empty() ? t.positions : t.normals);
        const int nv = add_view(offset, bin.size() - offset);
        acc += ",{\"bufferView\":" + std::to_string(nv) +
               ",\"componentType\":5126,\"count\":" + std::to_string(count) + ",\"type\":\"VEC3\"}";
        if (!t.normals.empty()) attributes += ",\"NORMAL\":" + std::to_string(3 * m + 1);
        offset = bin.size();
        // Three indices take 6 bytes and are padded to 8, so that the next mesh's floats start on
        // a multiple of 4, as glTF demands.
        AppendValues(&bin, t.indices);
        while (bin.size() % 4) bin.push_back(0);
        // The length comes from the index count, not from the buffer's growth, which includes the
        // padding.
        const int iv = add_view(offset, t.indices.size() * 2);
        acc += ",{\"bufferView\":" + std::to_string(iv) +
               ",\"componentType\":5123,\"count\":" + std::to_string(t.indices.size()) +
               ",\"type\":\"SCALAR\"}";
        accessors += std::string(m ? "," : "") + acc;
        mesh_json += std::string(m ? "," : "") + "{\"name\":\"m" + std::to_string(m) +
                     "\",\"primitives\":[{\"attributes\":{" + attributes +
                     "},\"indices\":" + std::to_string(3 * m + 2) + "}]}";
    }
    // The buffer is embedded as a data URI, so the file needs no companion. extra is pasted in as
    // it is and must bring its own leading comma.
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[" + scene_nodes +
           "]}],\"nodes\":[" + nodes + "],\"meshes\":[" + mesh_json + "],\"accessors\":[" +
           accessors + "],\"bufferViews\":[" + views +
           "],\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) +
           ",\"uri\":\"data:application/octet-stream;base64," + Base64(bin) + "\"}]" + extra + "}";
}

// The binary container around a JSON document and a binary chunk.
inline std::string Glb(std::string json, std::string bin) {
    while (json.size() % 4) json += ' ';
    while (bin.size() % 4) bin += '\0';
    // Writes the low byte first on any host: 300 becomes 2C 01 00 00.
    auto le32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    // Counts the 12-byte header, an 8-byte header per chunk and the padded contents, so it must
    // follow the padding. "{}" with no binary chunk gives 12 + 8 + 4 = 24.
    const uint32_t total =
        static_cast<uint32_t>(12 + 8 + json.size() + (bin.empty() ? 0 : 8 + bin.size()));
    std::string out =
        "glTF" + le32(2) + le32(total) + le32(static_cast<uint32_t>(json.size())) + "JSON" + json;
    // The explicit length 4 keeps the zero byte that ends the chunk's type; a plain literal would
    // lose it.
    if (!bin.empty())
        out += le32(static_cast<uint32_t>(bin.size())) + std::string("BIN\0", 4) + bin;
    return out;
}

// A unit right triangle in the z = 0 plane, facing +z.
inline GltfTriangles UnitTriangle() {
    return {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 1, 0, 0, 1}, {0, 1, 2}};
}
