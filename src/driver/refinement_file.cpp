// driver/refinement_file.cpp: writing and reading the adaptive refinement's file.
#include "driver/refinement_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/little_endian.h"
#include "driver/cache.h"

namespace {

// Turns an adaptively refined scene into a flat little-endian byte image and back, and moves that
// image to and from disk. The image is a fixed header (stamp, refinement options, mesh count)
// followed by the meshes one after another. EncodeRefinement fills a byte vector that
// SaveRefinementFile then writes, while ReadRefinementFile loads a whole file and hands it to
// DecodeRefinement. Decoding walks the same field order as encoding, so a change to one needs the
// same change in the other. The reader takes the stamp, options and counts it expects from its
// caller and refuses a file that disagrees.
const unsigned char MAGIC[8] = {'V', 'L', 'C', 'D', 'R', 'E', 'F', 0};
// Version 2 keeps texture coordinates.
const uint32_t FORMAT_VERSION = 2;
// One face on disk: a 4-byte material, three 8-byte normal components and three 4-byte vertex
// indices, 40 bytes in all.
const size_t FACE_BYTES = 4 + 24 + 12;

// Copies the bit pattern, so a double comes back exactly as it was stored, with no rounding
// through text.
uint64_t DoubleBits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

double BitsDouble(uint64_t bits) {
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Fills 28 bytes at fixed offsets, free of struct padding, so that DecodeRefinement can compare
// them with memcmp.
void EncodeOptions(const RefinementOptions& options, unsigned char* bytes) {
    StoreLittleEndian(DoubleBits(options.subdivide_length), 8, bytes);
    StoreLittleEndian(DoubleBits(options.threshold), 8, bytes + 8);
    StoreLittleEndian(options.levels, 4, bytes + 16);
    StoreLittleEndian(DoubleBits(options.min_edge), 8, bytes + 20);
}

class Writer {
  public:
    // Keeps the vector, not a pointer into its data, because each Put may reallocate it.
    explicit Writer(std::vector<unsigned char>* bytes) : bytes_(bytes) {}
    // size is in bytes and must not exceed 8, the length of the local buffer.
    void Put(uint64_t value, int size) {
        unsigned char b[8];
        StoreLittleEndian(value, size, b);
        bytes_->insert(bytes_->end(), b, b + size);
    }
    void PutDouble(double value) { Put(DoubleBits(value), 8); }

  private:
    std::vector<unsigned char>* bytes_;
};

class Reader {
  public:
    Reader(const unsigned char* bytes, size_t size) : at_(bytes), left_(size) {}
    // Takes a 64-bit count so that a large product is compared whole even where size_t is
    // narrower.
    bool Has(uint64_t count) const { return count <= left_; }
    // Does no bounds check of its own: left_ would wrap below zero, so callers ask Has first for
    // everything they are about to read.
    uint64_t Get(int size) {
        const uint64_t value = LoadLittleEndian(at_, size);
        at_ += size;
        left_ -= static_cast<size_t>(size);
        return value;
    }
    double GetDouble() { return BitsDouble(Get(8)); }
    size_t left() const { return left_; }

  private:
    const unsigned char* at_;
    size_t left_;
};

}  // namespace

StampedHeader RefinementStamp() {
    StampedHeader stamp;
    memcpy(stamp.magic, MAGIC, sizeof MAGIC);
    stamp.version = FORMAT_VERSION;
    return stamp;
}

// Returns false when memory runs out, in which case *bytes may hold only part of the image.
bool EncodeRefinement(const StampedHeader& stamp, const RefinementOptions& options,
                      const Scene& scene, std::vector<unsigned char>* bytes) {
    try {
        // Drops earlier contents and reserves the header, which must exist before Writer appends
        // the meshes behind it.
        bytes->assign(REFINEMENT_HEADER_BYTES, 0);
        EncodeStampedHeader(stamp, bytes->data());
        EncodeOptions(options, bytes->data() + STAMPED_HEADER_BYTES);
        // DecodeRefinement expects the count right after the 28 option bytes, so offset 64 fits
        // only while STAMPED_HEADER_BYTES is 36.
        StoreLittleEndian(static_cast<uint32_t>(scene.mesh_count), 4, bytes->data() + 64);
        Writer out(bytes);
        for (int m = 0; m < scene.mesh_count; ++m) {
            const SceneMesh& mesh = scene.meshes[m];
            out.Put(static_cast<uint32_t>(mesh.vertex_count), 4);
            out.Put(static_cast<uint32_t>(mesh.face_count), 4);
            out.Put(mesh.texcoords ? 1 : 0, 4);
            for (int v = 0; v < mesh.vertex_count; ++v)
                for (int i = 0; i < 3; ++i) out.PutDouble(mesh.points[v][i]);
            for (int v = 0; v < mesh.vertex_count; ++v)
                for (int i = 0; i < 3; ++i) out.PutDouble(mesh.normals[v][i]);
            if (mesh.texcoords) {
                for (int v = 0; v < mesh.vertex_count; ++v)
                    for (int i = 0; i < 2; ++i) out.PutDouble(mesh.texcoords[v][i]);
            }
            for (int f = 0; f < mesh.face_count; ++f) {
                const SceneFace& face = mesh.faces[f];
                out.Put(static_cast<uint32_t>(face.material), 4);
                for (int i = 0; i < 3; ++i) out.PutDouble(face.normal[i]);
                for (int i = 0; i < 3; ++i) out.Put(static_cast<uint32_t>(face.vertices[i]), 4);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// After a false return *meshes may be partly filled and must not be used.
bool DecodeRefinement(const unsigned char* bytes, size_t size, const StampedHeader& stamp,
                      const RefinementOptions& options, int mesh_count, int material_count,
                      std::vector<RefinedMesh>* meshes) {
    if (size < REFINEMENT_HEADER_BYTES || !MatchesStampedHeader(bytes, stamp)) return false;
    unsigned char wanted[REFINEMENT_HEADER_BYTES - STAMPED_HEADER_BYTES];
    EncodeOptions(options, wanted);
    StoreLittleEndian(static_cast<uint32_t>(mesh_count), 4, wanted + 28);
    // Options are compared bit for bit, so even a tiny change of threshold refuses the file.
    if (memcmp(bytes + STAMPED_HEADER_BYTES, wanted, sizeof wanted) != 0) return false;
    Reader in(bytes + REFINEMENT_HEADER_BYTES, size - REFINEMENT_HEADER_BYTES);
    int64_t triangles = 0;
    try {
        meshes->assign(static_cast<size_t>(mesh_count), RefinedMesh());
        for (int m = 0; m < mesh_count; ++m) {
            RefinedMesh& mesh = (*meshes)[static_cast<size_t>(m)];
            if (!in.Has(12)) return false;
            const uint64_t vertices = in.Get(4);
            const uint64_t faces = in.Get(4);
            const uint64_t textured = in.Get(4);
            // Points and normals take 6 doubles, 48 bytes a vertex; two texture coordinates make
            // it 64. An untextured mesh of 3 vertices and 1 face thus needs 3 * 48 + 40 = 184
            // bytes after its 12-byte counts.
            const uint64_t vertex_bytes = textured ? 64 : 48;
            // Checked against what is left before anything is allocated for them.
            if (vertices > INT_MAX || faces > INT_MAX || textured > 1 ||
                !in.Has(vertices * vertex_bytes) ||
                !in.Has(vertices * vertex_bytes + faces * FACE_BYTES)) {
                return false;
            }
            triangles += static_cast<int64_t>(faces);
            // Each mesh may fit an int while their sum does not, so the running total is 64-bit
            // and is held to INT_MAX too.
            if (triangles > INT_MAX) return false;
            mesh.vertex_count = static_cast<int>(vertices);
            mesh.points.resize(3 * vertices);
            mesh.normals.resize(3 * vertices);
            for (double& value : mesh.points) value = in.GetDouble();
            for (double& value : mesh.normals) value = in.GetDouble();
            mesh.has_texcoords = textured != 0;
            if (textured) {
                mesh.texcoords.resize(2 * vertices);
                for (double& value : mesh.texcoords) value = in.GetDouble();
            }
            mesh.faces.resize(faces);
            for (SceneFace& face : mesh.faces) {
                // Going through int32_t brings a stored 0xFFFFFFFF back as -1, the one negative
                // material accepted.
                face.material = static_cast<int>(static_cast<int32_t>(in.Get(4)));
                if (face.material < -1 || face.material >= material_count) return false;
                for (int i = 0; i < 3; ++i) face.normal[i] = in.GetDouble();
                for (int i = 0; i < 3; ++i) {
                    const uint64_t v = in.Get(4);
                    // Keeps every index inside this mesh; with no vertices, any face is refused.
                    if (v >= vertices) return false;
                    face.vertices[i] = static_cast<int>(v);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // Leftover bytes mean the file does not match its own counts, so it is refused.
    return in.left() == 0;
}

bool ReadRefinementFile(const std::string& path, const StampedHeader& stamp,
                        const RefinementOptions& options, int mesh_count, int material_count,
                        std::vector<RefinedMesh>* meshes) {
    int64_t size = 0;
    FILE* file = OpenRegularFile(path, &size);
    if (!file) return false;
    std::vector<unsigned char> bytes;
    bool read = false;
    try {
        bytes.resize(static_cast<size_t>(size));
        // A short read fails. An empty file passes here but is then refused as smaller than the
        // header.
        read = fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Reached after a failed allocation too, since both handlers fall through to it.
    fclose(file);
    return read && DecodeRefinement(bytes.data(), bytes.size(), stamp, options, mesh_count,
                                    material_count, meshes);
}

int SaveRefinementFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    TransferCache file;
    const int error = StartSavingFile(&file, path, 1);
    // A failed start is returned before any byte is written; otherwise the result is that of
    // FinishSavingFile.
    if (error != 0) return error;
    WriteCacheBytes(&file, bytes.data(), bytes.size());
    return FinishSavingFile(&file);
}
