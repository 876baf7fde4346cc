// tests/support/chunk_bytes.h: 3DS chunks built byte by byte, for files that lib3ds's own writer
// would never produce (wrong lengths, counts and indices).
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes Le16(uint32_t v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }

inline Bytes Le32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

inline Bytes Float32(float f) {
    uint32_t v;
    memcpy(&v, &f, sizeof v);
    return Le32(v);
}

// The text and its terminating NUL.
inline Bytes Name(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        for (unsigned char b : p) out.push_back(b);
    }
    return out;
}

// A chunk whose length field is the true length (header included) plus adjust.
inline Bytes ChunkWithLength(uint16_t id, std::initializer_list<Bytes> parts, int64_t adjust) {
    Bytes payload = Join(parts);
    return Join({Le16(id), Le32(static_cast<uint32_t>(6 + payload.size() + adjust)), payload});
}

inline Bytes Chunk(uint16_t id, std::initializer_list<Bytes> parts) { return ChunkWithLength(id, parts, 0); }

// Chunk ids, as lib3ds names them.
const uint16_t CHUNK_M3DMAGIC = 0x4D4D, CHUNK_MDATA = 0x3D3D, CHUNK_KFDATA = 0xB000;
const uint16_t CHUNK_NAMED_OBJECT = 0x4000, CHUNK_TRI_OBJECT = 0x4100, CHUNK_CAMERA = 0x4700;
const uint16_t CHUNK_POINT_ARRAY = 0x4110, CHUNK_FACE_ARRAY = 0x4120, CHUNK_MAT_GROUP = 0x4130;
const uint16_t CHUNK_SMOOTH_GROUP = 0x4150, CHUNK_MAT_ENTRY = 0xAFFF, CHUNK_MAT_NAME = 0xA000;
const uint16_t CHUNK_MAT_DIFFUSE = 0xA020, CHUNK_COLOR_F = 0x0010, CHUNK_COLOR_24 = 0x0011;
const uint16_t CHUNK_V_GRADIENT = 0x1300, CHUNK_OBJECT_NODE = 0xB002, CHUNK_NODE_ID = 0xB030;
const uint16_t CHUNK_NODE_HDR = 0xB010, CHUNK_POS_TRACK = 0xB020;

// A camera at (0, -10, 0) looking at the origin, lens 50 mm.
inline Bytes CameraObject(const std::string& name) {
    return Chunk(CHUNK_NAMED_OBJECT,
                 {Name(name), Chunk(CHUNK_CAMERA, {Float32(0), Float32(-10), Float32(0), Float32(0),
                                                   Float32(0), Float32(0), Float32(0), Float32(50)})});
}

inline Bytes PointArray(const std::vector<float>& xyz) {
    Bytes b = Le16(static_cast<uint32_t>(xyz.size() / 3));
    for (float f : xyz) {
        Bytes v = Float32(f);
        b.insert(b.end(), v.begin(), v.end());
    }
    return Chunk(CHUNK_POINT_ARRAY, {b});
}

// Face records (three point indices and flags each), then the face array's own sub-chunks.
inline Bytes FaceArray(const std::vector<std::vector<uint32_t>>& faces, std::initializer_list<Bytes> children) {
    Bytes b = Le16(static_cast<uint32_t>(faces.size()));
    for (const auto& f : faces) {
        for (uint32_t i : f) {
            Bytes v = Le16(i);
            b.insert(b.end(), v.begin(), v.end());
        }
        Bytes flags = Le16(0);
        b.insert(b.end(), flags.begin(), flags.end());
    }
    Bytes kids = Join(children);
    b.insert(b.end(), kids.begin(), kids.end());
    return Chunk(CHUNK_FACE_ARRAY, {b});
}

inline Bytes MaterialGroup(const std::string& material, const std::vector<uint32_t>& faces) {
    Bytes b = Join({Name(material), Le16(static_cast<uint32_t>(faces.size()))});
    for (uint32_t f : faces) {
        Bytes v = Le16(f);
        b.insert(b.end(), v.begin(), v.end());
    }
    return Chunk(CHUNK_MAT_GROUP, {b});
}

inline Bytes MeshObject(const std::string& name, std::initializer_list<Bytes> mesh_chunks) {
    return Chunk(CHUNK_NAMED_OBJECT, {Name(name), Chunk(CHUNK_TRI_OBJECT, mesh_chunks)});
}

// A whole file: the editor data, then (when given) the keyframer data.
inline Bytes Scene3ds(std::initializer_list<Bytes> mdata, const Bytes& kfdata = Bytes()) {
    Bytes top = Join({Chunk(CHUNK_MDATA, mdata), kfdata});
    return Chunk(CHUNK_M3DMAGIC, {top});
}
