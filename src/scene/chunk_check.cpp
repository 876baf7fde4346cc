// scene/chunk_check.cpp: walks a 3DS chunk tree as lib3ds 1.3 reads it and refuses what would
// make lib3ds loop, crash or write outside its arrays.
#include "chunk_check.h"

#include <lib3ds/chunk.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const size_t HEADER_SIZE = 6;  // chunk id (16 bits) and length (32 bits, header included)
// lib3ds reads object, material, map and node names into 64-byte buffers, the keyframer's
// file name into 13 bytes and a morph key's mesh name into 11.
const size_t NAME_BUFFER = 64;
const size_t FILE_NAME_BUFFER = 13;
const size_t MORPH_NAME_BUFFER = 11;
// lib3ds's node id meaning "no parent".
const uint32_t NO_PARENT = 0xFFFF;
// A track's flag for repeating its keys over time.
const uint32_t TRACK_REPEAT = 0x0001;
// Frame numbers that a 32-bit float holds exactly.
const int32_t MAX_EXACT_FRAME = 1 << 24;
// A gradient background holds three colours of each kind in fixed arrays.
const int MAX_GRADIENT_COLORS = 3;

uint32_t ReadWord(const unsigned char* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }

uint32_t ReadDword(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The chunk lists lib3ds walks, each with the containers it descends into.
enum ChunkList {
    LIST_MAGIC,         // children of the top M3DMAGIC, MLIBMAGIC or CMAGIC chunk
    LIST_MDATA,         // the editor data
    LIST_NAMED_OBJECT,  // after the object's name
    LIST_TRI_OBJECT,    // a mesh
    LIST_FACE_ARRAY,    // after the face records
    LIST_LIGHT,         // after the light's position
    LIST_MATERIAL,
    LIST_KFDATA,        // the keyframer data
    LIST_NODE,          // a keyframer node
    LIST_GRADIENT,      // a gradient background's colours
    LIST_SPOTLIGHT,     // after the spot light's target, hot spot and fall-off
    LIST_MAP,           // a material's texture or mask map
    LIST_LEAVES,        // a container whose children lib3ds reads as plain data
};

// What one mesh has declared so far; lib3ds computes face normals from the points at its end.
struct MeshCounts {
    uint32_t points = 0;       // of the last point array, the one lib3ds keeps
    uint32_t faces = 0;        // of the last face array, the one lib3ds keeps
    size_t face_records = 0;   // where that array's face records begin
};

// A node's ids until NODE_ID and NODE_HDR set them: lib3ds numbers the nodes of the keyframer
// data from 0 in file order and starts every parent id at 0.
struct NodeIds {
    uint32_t tag = 0;  // the node's chunk id, its kind
    uint32_t node_id = 0;
    uint32_t parent_id = 0;
    int keyed_morph_tracks = 0;
};

class ChunkChecker {
  public:
    explicit ChunkChecker(const unsigned char* data) : data_(data) {}

    const char* fault() const { return fault_; }
    const std::string& message() const { return message_; }

    bool Fail(const char* why) {
        if (!fault_) fault_ = why;
        return false;
    }

    // Children fill [begin, end) exactly, each at least a header long and within its parent.
    // A child with id 0 ends the list, as it ends lib3ds's loop; what follows it is not read.
    bool CheckList(size_t begin, size_t end, ChunkList list, MeshCounts* mesh, NodeIds* node) {
        int gradient_colors = 0;
        int gradient_linear_colors = 0;
        for (size_t pos = begin; pos < end;) {
            if (end - pos < HEADER_SIZE) return Fail("a chunk header runs past the end of its parent");
            const uint32_t id = ReadWord(data_ + pos);
            const uint32_t length = ReadDword(data_ + pos + 2);
            if (id == 0) return true;
            if (length < HEADER_SIZE) return Fail("a chunk is shorter than its own header");
            if (length > end - pos) return Fail("a chunk runs past the end of its parent");
            if (list == LIST_GRADIENT) {
                if (id == LIB3DS_COLOR_F && ++gradient_colors > MAX_GRADIENT_COLORS) {
                    return Fail("a gradient background has more than three colours");
                }
                if (id == LIB3DS_LIN_COLOR_F && ++gradient_linear_colors > MAX_GRADIENT_COLORS) {
                    return Fail("a gradient background has more than three linear colours");
                }
            }
            if (!CheckChunk(list, id, pos + HEADER_SIZE, pos + length, mesh, node)) return false;
            pos += length;
        }
        return true;
    }

    // A container whose children follow skip bytes of its own data.
    bool CheckContainer(size_t begin, size_t end, size_t skip, ChunkList list, MeshCounts* mesh,
                        NodeIds* node) {
        if (end - begin < skip) return Fail("a chunk is too short for its own data");
        return CheckList(begin + skip, end, list, mesh, node);
    }

    // A NUL-terminated name at begin that fits both its chunk and lib3ds's buffer; *after is
    // the byte after its NUL. lib3ds gives up the whole load on a longer name, and each load it
    // gives up on leaves state behind that grows with every such load in one process.
    bool CheckString(size_t begin, size_t end, size_t buffer, size_t* after,
                     const char* fault = "a name is not ended within its chunk and its buffer") {
        for (size_t i = begin; i < end && i - begin < buffer; ++i) {
            if (data_[i] == 0) {
                *after = i + 1;
                return true;
            }
        }
        return Fail(fault);
    }

    bool CheckChunk(ChunkList list, uint32_t id, size_t begin, size_t end, MeshCounts* mesh,
                    NodeIds* node) {
        switch (list) {
            case LIST_MAGIC:
                if (id == LIB3DS_MDATA) return CheckList(begin, end, LIST_MDATA, nullptr, nullptr);
                if (id == LIB3DS_KFDATA) {
                    nodes_seen_ = 0;
                    return CheckList(begin, end, LIST_KFDATA, nullptr, nullptr);
                }
                return true;
            case LIST_MDATA:
                return CheckMdataChunk(id, begin, end);
            case LIST_NAMED_OBJECT:
                return CheckObjectChunk(id, begin, end, object_name_);
            case LIST_TRI_OBJECT:
                return CheckMeshChunk(id, begin, end, mesh);
            case LIST_FACE_ARRAY:
                return CheckFaceChunk(id, begin, end, mesh);
            case LIST_LIGHT:
                if (id == LIB3DS_DL_SPOTLIGHT) {
                    return CheckContainer(begin, end, 20, LIST_SPOTLIGHT, nullptr, nullptr);
                }
                return true;
            case LIST_SPOTLIGHT:
                if (id == LIB3DS_DL_SPOT_PROJECTOR) return CheckString(begin, end, NAME_BUFFER, &begin);
                return true;
            case LIST_MATERIAL:
                if (id == LIB3DS_MAT_NAME) return CheckString(begin, end, NAME_BUFFER, &begin);
                if (IsMaterialMap(id)) return CheckList(begin, end, LIST_MAP, nullptr, nullptr);
                if (IsMaterialContainer(id)) return CheckList(begin, end, LIST_LEAVES, nullptr, nullptr);
                return true;
            case LIST_MAP:
                if (id == LIB3DS_MAT_MAPNAME) return CheckString(begin, end, NAME_BUFFER, &begin);
                return true;
            case LIST_KFDATA:
                return CheckKeyframerChunk(id, begin, end);
            case LIST_NODE:
                return CheckNodeChunk(id, begin, end, node);
            case LIST_GRADIENT:
            case LIST_LEAVES:
                return true;
        }
        return true;
    }

    bool CheckMdataChunk(uint32_t id, size_t begin, size_t end) {
        switch (id) {
            case LIB3DS_MAT_ENTRY:
                return CheckList(begin, end, LIST_MATERIAL, nullptr, nullptr);
            case LIB3DS_NAMED_OBJECT: {
                size_t children = 0;
                if (!CheckString(begin, end, NAME_BUFFER, &children,
                                 "an object name is not ended within 64 bytes of its chunk")) {
                    return false;
                }
                object_name_ = reinterpret_cast<const char*>(data_ + begin);
                return CheckList(children, end, LIST_NAMED_OBJECT, nullptr, nullptr);
            }
            case LIB3DS_AMBIENT_LIGHT:
            case LIB3DS_SOLID_BGND:
            case LIB3DS_DEFAULT_VIEW:
                return CheckList(begin, end, LIST_LEAVES, nullptr, nullptr);
            case LIB3DS_BIT_MAP:
                return CheckString(begin, end, NAME_BUFFER, &begin);
            case LIB3DS_V_GRADIENT:
                return CheckContainer(begin, end, 4, LIST_GRADIENT, nullptr, nullptr);
            case LIB3DS_FOG:
            case LIB3DS_LAYER_FOG:
            case LIB3DS_DISTANCE_CUE:
                return CheckContainer(begin, end, 16, LIST_LEAVES, nullptr, nullptr);
            case LIB3DS_VIEWPORT_LAYOUT:
                return CheckContainer(begin, end, 14, LIST_LEAVES, nullptr, nullptr);
            default:
                return true;
        }
    }

    // The import names the mesh and the face for this fault, as it would after a load.
    bool CheckPointIndices(const MeshCounts& mesh, const char* mesh_name) {
        for (uint32_t f = 0; f < mesh.faces; ++f) {
            const unsigned char* face = data_ + mesh.face_records + 8 * static_cast<size_t>(f);
            for (int c = 0; c < 3; ++c) {
                const uint32_t index = ReadWord(face + 2 * c);
                if (index < mesh.points) continue;
                char line[160];
                snprintf(line, sizeof line,
                         "\n Face #%u of mesh \"%s\" uses vertex %u, but the mesh has %u vertices.\n",
                         static_cast<unsigned>(f + 1), mesh_name, static_cast<unsigned>(index),
                         static_cast<unsigned>(mesh.points));
                message_ = line;
                return Fail("a face uses a point index past the mesh's point count");
            }
        }
        return true;
    }

    bool CheckObjectChunk(uint32_t id, size_t begin, size_t end, const char* name) {
        switch (id) {
            case LIB3DS_N_TRI_OBJECT: {
                MeshCounts counts;
                if (!CheckList(begin, end, LIST_TRI_OBJECT, &counts, nullptr)) return false;
                return CheckPointIndices(counts, name);
            }
            case LIB3DS_N_CAMERA:  // position, target, roll and lens
                return CheckContainer(begin, end, 32, LIST_LEAVES, nullptr, nullptr);
            case LIB3DS_N_DIRECT_LIGHT:  // position
                return CheckContainer(begin, end, 12, LIST_LIGHT, nullptr, nullptr);
            default:
                return true;
        }
    }

    // An array chunk: a 16-bit count, then count records of record_size bytes.
    bool ReadArrayCount(size_t begin, size_t end, size_t record_size, uint32_t* count,
                        const char* fault) {
        if (end - begin < 2) return Fail(fault);
        *count = ReadWord(data_ + begin);
        if (2 + record_size * *count > end - begin) return Fail(fault);
        return true;
    }

    bool CheckMeshChunk(uint32_t id, size_t begin, size_t end, MeshCounts* mesh) {
        uint32_t count = 0;
        switch (id) {
            case LIB3DS_POINT_ARRAY:
                if (!ReadArrayCount(begin, end, 12, &count, "a point array is longer than its chunk")) {
                    return false;
                }
                mesh->points = count;
                return true;
            case LIB3DS_POINT_FLAG_ARRAY:
                return ReadArrayCount(begin, end, 2, &count, "a point flag array is longer than its chunk");
            case LIB3DS_TEX_VERTS:
                return ReadArrayCount(begin, end, 8, &count, "a texture vertex array is longer than its chunk");
            case LIB3DS_FACE_ARRAY: {
                if (!ReadArrayCount(begin, end, 8, &count, "a face array is longer than its chunk")) {
                    return false;
                }
                mesh->faces = count;
                mesh->face_records = begin + 2;
                return CheckList(begin + 2 + 8 * static_cast<size_t>(count), end, LIST_FACE_ARRAY,
                                 mesh, nullptr);
            }
            default:
                return true;
        }
    }

    bool CheckFaceChunk(uint32_t id, size_t begin, size_t end, MeshCounts* mesh) {
        switch (id) {
            case LIB3DS_MSH_MAT_GROUP: {
                size_t list = 0;
                if (!CheckString(begin, end, NAME_BUFFER, &list,
                                 "a material group's name is not ended within 64 bytes of its chunk")) {
                    return false;
                }
                uint32_t count = 0;
                if (!ReadArrayCount(list, end, 2, &count, "a material group is longer than its chunk")) {
                    return false;
                }
                for (uint32_t i = 0; i < count; ++i) {
                    if (ReadWord(data_ + list + 2 + 2 * i) >= mesh->faces) {
                        return Fail("a material group names a face past the mesh's face count");
                    }
                }
                return true;
            }
            case LIB3DS_MSH_BOXMAP:  // front, back, left, right, top and bottom
                for (int k = 0; k < 6; ++k) {
                    if (!CheckString(begin, end, NAME_BUFFER, &begin)) return false;
                }
                return true;
            case LIB3DS_SMOOTH_GROUP:
                if (4 * static_cast<size_t>(mesh->faces) > end - begin) {
                    return Fail("a smoothing list is shorter than the mesh's face count");
                }
                return true;
            default:
                return true;
        }
    }

    // Colours and percentages.
    static bool IsMaterialContainer(uint32_t id) {
        switch (id) {
            case LIB3DS_MAT_AMBIENT: case LIB3DS_MAT_DIFFUSE: case LIB3DS_MAT_SPECULAR:
            case LIB3DS_MAT_SHININESS: case LIB3DS_MAT_SHIN2PCT: case LIB3DS_MAT_TRANSPARENCY:
            case LIB3DS_MAT_XPFALL: case LIB3DS_MAT_REFBLUR: case LIB3DS_MAT_SELF_ILPCT:
                return true;
            default:
                return false;
        }
    }

    static bool IsMaterialMap(uint32_t id) {
        switch (id) {
            case LIB3DS_MAT_TEXMAP: case LIB3DS_MAT_TEXMASK: case LIB3DS_MAT_TEX2MAP:
            case LIB3DS_MAT_TEX2MASK: case LIB3DS_MAT_OPACMAP: case LIB3DS_MAT_OPACMASK:
            case LIB3DS_MAT_BUMPMAP: case LIB3DS_MAT_BUMPMASK: case LIB3DS_MAT_SPECMAP:
            case LIB3DS_MAT_SPECMASK: case LIB3DS_MAT_SHINMAP: case LIB3DS_MAT_SHINMASK:
            case LIB3DS_MAT_SELFIMAP: case LIB3DS_MAT_SELFIMASK: case LIB3DS_MAT_REFLMAP:
            case LIB3DS_MAT_REFLMASK:
                return true;
            default:
                return false;
        }
    }

    bool CheckKeyframerChunk(uint32_t id, size_t begin, size_t end) {
        switch (id) {
            case LIB3DS_AMBIENT_NODE_TAG: case LIB3DS_OBJECT_NODE_TAG: case LIB3DS_CAMERA_NODE_TAG:
            case LIB3DS_TARGET_NODE_TAG: case LIB3DS_LIGHT_NODE_TAG: case LIB3DS_L_TARGET_NODE_TAG:
            case LIB3DS_SPOTLIGHT_NODE_TAG: {
                NodeIds ids;
                ids.tag = id;
                ids.node_id = nodes_seen_++;
                if (!CheckList(begin, end, LIST_NODE, nullptr, &ids)) return false;
                // lib3ds inserts such a node under itself again and again.
                if (ids.node_id != NO_PARENT && ids.parent_id == ids.node_id) {
                    return Fail("a keyframer node is its own parent");
                }
                return true;
            }
            case LIB3DS_KFHDR:  // revision, the file's name, frame count
                if (end - begin < 2) return Fail("a keyframer header is too short");
                return CheckString(begin + 2, end, FILE_NAME_BUFFER, &begin);
            case LIB3DS_DEFAULT_VIEW:
                return CheckList(begin, end, LIST_LEAVES, nullptr, nullptr);
            case LIB3DS_VIEWPORT_LAYOUT:
                return CheckContainer(begin, end, 14, LIST_LEAVES, nullptr, nullptr);
            default:
                return true;
        }
    }

    // Smallest key of a track: frame and flags, then the key's value.
    static size_t MinimumKeySize(uint32_t id) {
        const size_t tcb = 6;
        switch (id) {
            case LIB3DS_POS_TRACK_TAG: case LIB3DS_SCL_TRACK_TAG: case LIB3DS_COL_TRACK_TAG:
                return tcb + 12;
            case LIB3DS_ROT_TRACK_TAG:
                return tcb + 16;
            case LIB3DS_FOV_TRACK_TAG: case LIB3DS_ROLL_TRACK_TAG: case LIB3DS_HOT_TRACK_TAG:
            case LIB3DS_FALL_TRACK_TAG:
                return tcb + 4;
            case LIB3DS_MORPH_TRACK_TAG:
                return tcb + 1;
            case LIB3DS_HIDE_TRACK_TAG:
                return tcb;
            default:
                return 0;
        }
    }

    bool CheckNodeChunk(uint32_t id, size_t begin, size_t end, NodeIds* node) {
        // lib3ds reads the ids on past a chunk that is too short for them, taking whatever
        // follows, so they must lie within their chunks to be known here.
        if (id == LIB3DS_NODE_ID) {
            if (end - begin < 2) return Fail("a node id is too short");
            node->node_id = ReadWord(data_ + begin);
            return true;
        }
        if (id == LIB3DS_NODE_HDR) {  // name, two flag words, the parent's id
            size_t words = 0;
            if (!CheckString(begin, end, NAME_BUFFER, &words,
                             "a node name is not ended within 64 bytes of its chunk")) {
                return false;
            }
            if (end - words < 6) return Fail("a node header is too short");
            node->parent_id = ReadWord(data_ + words + 4);
            return true;
        }
        if (id == LIB3DS_INSTANCE_NAME) return CheckString(begin, end, NAME_BUFFER, &begin);
        const size_t key_size = MinimumKeySize(id);
        if (key_size == 0) return true;
        // Flags, two unused dwords, then the key count: lib3ds allocates one key per count.
        if (end - begin < 14) return Fail("a track is too short for its header");
        const int32_t keys = static_cast<int32_t>(ReadDword(data_ + begin + 10));
        if (keys > 0 && static_cast<size_t>(keys) > (end - begin - 14) / key_size) {
            return Fail("a track claims more keys than its chunk holds");
        }
        // Each key: frame, flags, a float for each of the five spline parameters its flags
        // name, then its value (for a morph key the name of the mesh to morph to).
        size_t pos = begin + 14;
        bool one_frame = true;     // every key so far at the first key's frame
        bool far_frame = false;    // a key's frame beyond what a float holds exactly
        for (int32_t k = 0; k < keys; ++k) {
            if (end - pos < 6) return Fail("a track's keys run past its chunk");
            const int32_t frame = static_cast<int32_t>(ReadDword(data_ + pos));
            one_frame = one_frame && ReadDword(data_ + pos) == ReadDword(data_ + begin + 14);
            far_frame = far_frame || frame > MAX_EXACT_FRAME || frame < -MAX_EXACT_FRAME;
            const uint32_t flags = ReadWord(data_ + pos + 4);
            pos += 6 + 4 * static_cast<size_t>(__builtin_popcount(flags & 0x1F));
            if (pos > end) return Fail("a track's keys run past its chunk");
            if (id == LIB3DS_MORPH_TRACK_TAG) {
                if (!CheckString(pos, end, MORPH_NAME_BUFFER, &pos)) return false;
            } else if (end - pos < key_size - 6) {
                return Fail("a track's keys run past its chunk");
            } else {
                pos += key_size - 6;
            }
        }
        // lib3ds reads a second morph track with keys of an object node into memory it no longer
        // owns.
        if (id == LIB3DS_MORPH_TRACK_TAG && keys > 0 && node->tag == LIB3DS_OBJECT_NODE_TAG &&
            ++node->keyed_morph_tracks > 1) {
            return Fail("an object node has a second morph track with keys");
        }
        // Evaluating a repeating track, lib3ds wraps the time into the keys' span in floats and
        // looks for the interval that holds it; when the keys share one frame, or frames are too
        // far out for a float to hold them exactly, it finds none and follows a null pointer.
        // Show and morph tracks are evaluated another way.
        const bool repeats = (ReadWord(data_ + begin) & TRACK_REPEAT) != 0;
        if (repeats && keys > 1 && id != LIB3DS_HIDE_TRACK_TAG && id != LIB3DS_MORPH_TRACK_TAG) {
            if (one_frame) return Fail("a repeating track's keys all share one frame");
            if (far_frame) return Fail("a repeating track has a frame beyond 2^24");
        }
        return true;
    }

  private:
    const unsigned char* data_;
    const char* object_name_ = "";  // of the named object being walked, NUL-terminated in data_
    uint32_t nodes_seen_ = 0;       // nodes of the keyframer data walked so far
    const char* fault_ = nullptr;
    std::string message_;
};

const char* const LOAD_FAILED = "\n Loading 3ds file failed\n";

const char* Refuse(const char* fault, std::string* message) {
    if (message) *message = LOAD_FAILED;
    return fault;
}

}  // namespace

const char* Check3dsChunks(const unsigned char* data, size_t size, std::string* message) {
    if (size < HEADER_SIZE) return Refuse("the file is shorter than a chunk header", message);
    const uint32_t id = ReadWord(data);
    const uint32_t length = ReadDword(data + 2);
    if (length < HEADER_SIZE) return Refuse("a chunk is shorter than its own header", message);
    if (length > size) return Refuse("the top chunk runs past the end of the file", message);
    ChunkChecker checker(data);
    switch (id) {
        case LIB3DS_MDATA:
            checker.CheckList(HEADER_SIZE, length, LIST_MDATA, nullptr, nullptr);
            break;
        case LIB3DS_M3DMAGIC:
        case LIB3DS_MLIBMAGIC:
        case LIB3DS_CMAGIC:
            checker.CheckList(HEADER_SIZE, length, LIST_MAGIC, nullptr, nullptr);
            break;
        default:
            return Refuse("the file does not begin with a 3DS chunk", message);
    }
    if (!checker.fault()) return nullptr;
    Refuse(checker.fault(), message);
    if (message && !checker.message().empty()) *message = checker.message();
    return checker.fault();
}

const char* Check3dsFile(const char* path, std::string* message) {
    FILE* file = fopen(path, "rb");
    if (!file) return Refuse("the file cannot be opened", message);
    // lib3ds seeks back and forth, which pipes and devices cannot do; a device such as
    // /dev/urandom would also claim a length of gigabytes.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        fclose(file);
        return Refuse("the path is not a regular file", message);
    }
    std::vector<unsigned char> data(HEADER_SIZE);
    size_t got = fread(data.data(), 1, HEADER_SIZE, file);
    if (got < HEADER_SIZE) {
        const bool failed = ferror(file) != 0;
        fclose(file);
        return Refuse(failed ? "the file cannot be read" : "the file is shorter than a chunk header",
                      message);
    }
    // Grow the buffer as bytes arrive, so that a false length costs no more than the file.
    const size_t length = ReadDword(data.data() + 2);
    const size_t block = 1 << 16;
    while (got < length) {
        const size_t want = length - got < block ? length - got : block;
        data.resize(got + want);
        const size_t n = fread(data.data() + got, 1, want, file);
        got += n;
        if (n < want) break;
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) return Refuse("the file cannot be read", message);
    return Check3dsChunks(data.data(), got, message);
}
