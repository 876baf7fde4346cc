// scene/flat_scene.cpp: the byte form of a flat scene, and its conversion into the Scene.
#include "scene/flat_scene.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "raytrace/raytrace.h"
#include "scene_records.h"
#include "textured_corners.h"

namespace {

// Turns a flat scene into one string of bytes and back, then builds the renderer's Scene from the
// decoded form. The first byte tells a scene from a failure message; after it come raw values and
// length-prefixed arrays in a fixed order, with no field names. Decoding checks in two stages:
// Reader guards the lengths while it walks the string, then Consistent checks sizes, indices and
// ranges across the finished records. BuildSceneFromFlat and BuildMesh index and cast without
// further checks, so they must be given only a scene that has passed both.
const char TAG_SCENE = 'S';
const char TAG_FAILURE = 'F';

// Appends values as they lie in memory, so the reading side needs the same type sizes, struct
// layout and byte order.
class Writer {
  public:
    void Raw(const void* data, size_t size) {
        if (size > 0) out_.append(static_cast<const char*>(data), size);
    }
    // Widened to unsigned long long whatever size_t is, because Reader::Count takes a length back
    // in that type and DecodeFlatScene's minimum sizes reckon 8 bytes for it.
    void Count(size_t n) {
        const unsigned long long v = n;
        Raw(&v, sizeof v);
    }
    void Text(const std::string& s) {
        Count(s.size());
        Raw(s.data(), s.size());
    }
    // Copies the elements as raw bytes, so T must be trivially copyable: a pointer or a string
    // inside it would not survive the trip.
    template <typename T>
    void Array(const std::vector<T>& v) {
        Count(v.size());
        Raw(v.data(), v.size() * sizeof(T));
    }
    std::string& Bytes() { return out_; }

  private:
    std::string out_;
};

// Every read is checked against what is left, so that a string cut short or filled with
// nonsense is refused before any count is trusted for an allocation.
class Reader {
  public:
    // Keeps a reference, so the string must outlive the Reader. It must also be non-empty, since
    // pos_ starts at 1 and the subtraction in Raw relies on pos_ never passing the size.
    explicit Reader(const std::string& in) : in_(in) {}
    bool Raw(void* data, size_t size) {
        // Compared with what is left rather than as pos_ + size, which could wrap round for a huge
        // size and pass.
        if (size > in_.size() - pos_) return false;
        // An empty array has no storage to copy into.
        if (size == 0) return true;
        memcpy(data, in_.data() + pos_, size);
        pos_ += size;
        return true;
    }
    // Reads a length and refuses it when that many elements of at least element_size bytes could
    // not fit in the rest. With 20 bytes left and 8-byte elements, 2 passes and 3 fails.
    bool Count(size_t element_size, size_t* n) {
        unsigned long long v = 0;
        if (!Raw(&v, sizeof v)) return false;
        // Dividing the rest avoids multiplying v by the element size, which could overflow for a
        // nonsense length.
        if (element_size > 0 && v > (in_.size() - pos_) / element_size) return false;
        *n = static_cast<size_t>(v);
        return true;
    }
    bool Text(std::string* s) {
        size_t n = 0;
        if (!Count(1, &n)) return false;
        // Count(1, ...) has already shown that n bytes are left, so the copy needs no check of its
        // own.
        s->assign(in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    template <typename T>
    bool Array(std::vector<T>* v) {
        size_t n = 0;
        if (!Count(sizeof(T), &n)) return false;
        // Count bounds n by the bytes left, so the resize cannot ask for more than the string
        // itself holds, and n * sizeof(T) cannot overflow.
        v->resize(n);
        return Raw(v->data(), n * sizeof(T));
    }
    bool AtEnd() const { return pos_ == in_.size(); }

  private:
    const std::string& in_;
    size_t pos_ = 1;  // after the tag
};

// Takes the cross product of the edges from p0 to p1 and p0 to p2 and scales it to length one, so
// swapping two corners flips the normal. For (0,0,0), (2,0,0), (0,2,0) the product is (0,0,4), its
// length 4 and the result (0,0,1).
void FaceNormal(const double* p0, const double* p1, const double* p2, double out[3]) {
    const double a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const double b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                         a[0] * b[1] - a[1] * b[0]};
    const double length = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A degenerate face has no direction; it is kept, with a zero normal.
    for (int k = 0; k < 3; ++k) out[k] = length > 0.0 ? n[k] / length : 0.0;
}

// Fills one mesh and passes its triangles on through AddTriangle. Returns 1, or -1 when an
// allocation fails. The casts and indexing rest on the limits that Consistent enforces.
int BuildMesh(const FlatMesh& in, Scene* scene, SceneMesh* out, int coeff_count) {
    out->vertex_count = static_cast<int>(in.points.size() / 3);
    out->face_count = static_cast<int>(in.faces.size() / 3);
    // Adds up over all meshes, starting from the zero set in BuildSceneFromFlat; Consistent keeps
    // the total within an int.
    scene->triangle_count += out->face_count;
    // The name goes first, as in the 3DS import.
    if (CopyMeshName(out, in.name.data(), in.name.size()) == -1) return -1;
    // Takes no sizes as arguments, so both counts must be set in the mesh before this call.
    if (AllocateMeshArrays(out, coeff_count) == -1) return -1;
    for (size_t v = 0; v < static_cast<size_t>(out->vertex_count); ++v) {
        for (int k = 0; k < 3; ++k) {
            out->points[v][k] = in.points[3 * v + k];
            out->normals[v][k] = in.normals[3 * v + k];
        }
    }
    if (!in.texcoords.empty()) {
        if (!Allocate(&out->texcoords, static_cast<size_t>(out->vertex_count)))
            return ReportFailure(" Memory allocation for scene meshes texture coordinates failed!");
        for (size_t v = 0; v < static_cast<size_t>(out->vertex_count); ++v) {
            out->texcoords[v][0] = in.texcoords[2 * v];
            out->texcoords[v][1] = in.texcoords[2 * v + 1];
        }
    }
    for (int f = 0; f < out->face_count; ++f) {
        SceneFace* face = &out->faces[f];
        for (int c = 0; c < 3; ++c) face->vertices[c] = in.faces[3 * static_cast<size_t>(f) + c];
        face->material = in.face_materials[static_cast<size_t>(f)];
        const double* p0 = out->points[face->vertices[0]];
        const double* p1 = out->points[face->vertices[1]];
        const double* p2 = out->points[face->vertices[2]];
        // The face normal is worked out from the corner positions, while the vertex normals above
        // are copied as given.
        FaceNormal(p0, p1, p2, face->normal);
        AddTriangle(p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], p2[0], p2[1], p2[2]);
    }
    return 1;
}

// The counts and indices that BuildSceneFromFlat trusts.
bool Consistent(const FlatScene& flat, std::string* reason) {
    const int material_count = static_cast<int>(flat.materials.size());
    for (const FlatTexture& t : flat.textures) {
        std::string why;
        // The size test comes first so that the product below is formed only from an accepted
        // width and height. A 2 by 3 texture needs 24 values in rgba. The wrap limits matter
        // because BuildSceneFromFlat casts these numbers to TextureWrap.
        if (!TextureSizeAllowed(t.width, t.height, &why) ||
            t.rgba.size() != 4 * static_cast<size_t>(t.width) * static_cast<size_t>(t.height) ||
            t.wrap_u < TEXTURE_REPEAT || t.wrap_u > TEXTURE_MIRROR || t.wrap_v < TEXTURE_REPEAT ||
            t.wrap_v > TEXTURE_MIRROR) {
            *reason = "the importer's result is inconsistent";
            return false;
        }
    }
    for (const FlatMaterial& m : flat.materials) {
        // -1 stands for no texture. The cast keeps the comparison signed: against a plain size_t,
        // -1 would turn into a huge number and be refused.
        if (m.texture < -1 || m.texture >= static_cast<long long>(flat.textures.size())) {
            *reason = "the importer's result is inconsistent";
            return false;
        }
    }
    long long faces = 0;
    for (const FlatMesh& mesh : flat.meshes) {
        // A mesh of 4 vertices and 2 triangles has 12 point and 12 normal values, 6 face indices,
        // 2 face materials and either 0 or 8 texture coordinates. Halving rounds down, so 9
        // coordinates would also match 4 vertices; the separate test for an odd count catches
        // that.
        if (mesh.points.size() % 3 != 0 || mesh.normals.size() != mesh.points.size() ||
            mesh.faces.size() % 3 != 0 || mesh.face_materials.size() != mesh.faces.size() / 3 ||
            (!mesh.texcoords.empty() && mesh.texcoords.size() / 2 != mesh.points.size() / 3) ||
            mesh.texcoords.size() % 2 != 0) {
            *reason = "the importer's result is inconsistent";
            return false;
        }
        const size_t vertex_count = mesh.points.size() / 3;
        if (vertex_count > INT_MAX) {
            *reason = "a mesh holds more than 2147483647 vertices";
            return false;
        }
        // Tested for a negative value before the cast to size_t. A mesh without vertices passes
        // only if it has no faces either.
        for (int v : mesh.faces) {
            if (v < 0 || static_cast<size_t>(v) >= vertex_count) {
                *reason = "the importer's result is inconsistent";
                return false;
            }
        }
        for (int m : mesh.face_materials) {
            if (m < -1 || m >= material_count) {
                *reason = "the importer's result is inconsistent";
                return false;
            }
        }
        // Summed in a long long, so that meshes which each fit an int cannot overflow the total
        // before it is compared with INT_MAX below.
        faces += static_cast<long long>(mesh.faces.size() / 3);
    }
    // Masking out the lowest bit leaves zero only for 0 and 1, so both flags are held to those two
    // values: 2 leaves 2, and -1 leaves -2.
    if (flat.up_axis < 'x' || flat.up_axis > 'z' || (flat.up_overridden & ~1) != 0 ||
        (flat.reoriented & ~1) != 0) {
        *reason = "the importer's result is inconsistent";
        return false;
    }
    if (faces > INT_MAX || flat.meshes.size() > INT_MAX || flat.materials.size() > INT_MAX ||
        flat.cameras.size() > INT_MAX || flat.lights.size() > INT_MAX) {
        *reason = "the scene holds more than 2147483647 faces or records";
        return false;
    }
    return true;
}

}  // namespace

// The order of the writes is the format. A field added, moved or resized here needs the same
// change in DecodeFlatScene, including the minimum sizes it passes to Count.
std::string EncodeFlatScene(const FlatScene& flat) {
    Writer w;
    w.Raw(&TAG_SCENE, 1);
    w.Count(flat.materials.size());
    for (const FlatMaterial& m : flat.materials) {
        w.Text(m.name);
        w.Raw(m.ambient, sizeof m.ambient);
        w.Raw(m.diffuse, sizeof m.diffuse);
        w.Raw(m.specular, sizeof m.specular);
        w.Raw(&m.shininess, sizeof m.shininess);
        w.Raw(&m.texture, sizeof m.texture);
    }
    w.Array(flat.cameras);
    w.Array(flat.lights);
    w.Count(flat.meshes.size());
    for (const FlatMesh& m : flat.meshes) {
        w.Text(m.name);
        w.Array(m.points);
        w.Array(m.normals);
        w.Array(m.faces);
        w.Array(m.face_materials);
        w.Array(m.texcoords);
    }
    // Written as an int, while the decoder reads as many bytes as the field itself has, so the two
    // sizes must agree.
    const int ignored = flat.ignored_primitives;
    w.Raw(&ignored, sizeof ignored);
    w.Raw(&flat.up_axis, sizeof flat.up_axis);
    w.Raw(&flat.up_overridden, sizeof flat.up_overridden);
    w.Raw(&flat.reoriented, sizeof flat.reoriented);
    w.Count(flat.textures.size());
    for (const FlatTexture& t : flat.textures) {
        w.Text(t.name);
        const int numbers[4] = {t.width, t.height, t.wrap_u, t.wrap_v};
        w.Raw(numbers, sizeof numbers);
        w.Array(t.rgba);
        w.Array(t.encoded);
    }
    w.Count(flat.warnings.size());
    for (const std::string& text : flat.warnings) w.Text(text);
    // Bytes returns a reference to the member, so without the move the whole encoded scene would
    // be copied.
    return std::move(w.Bytes());
}

// The reason carries no length: DecodeFlatScene takes everything after the tag as the text.
std::string EncodeImportFailure(const std::string& reason) {
    return std::string(1, TAG_FAILURE) + reason;
}

// Returns 1 with the scene filled, or -1 with a reason and an empty scene. Each read is guarded by
// ok, so after the first failure nothing further is read and the loops stop.
int DecodeFlatScene(const std::string& bytes, FlatScene* flat, std::string* reason) {
    *flat = FlatScene{};
    if (bytes.empty()) {
        *reason = "the importer ended without a result";
        return -1;
    }
    if (bytes[0] == TAG_FAILURE) {
        *reason = bytes.substr(1);
        if (reason->empty()) *reason = "unknown error";
        return -1;
    }
    Reader r(bytes);
    // An unknown tag takes the same way out as a string cut short.
    bool ok = bytes[0] == TAG_SCENE;
    size_t n = 0;
    // A material takes at least its name's length and its colours.
    ok = ok && r.Count(8 + 10 * sizeof(double) + sizeof(int), &n);
    for (size_t i = 0; ok && i < n; ++i) {
        FlatMaterial m;
        ok = r.Text(&m.name) && r.Raw(m.ambient, sizeof m.ambient) &&
             r.Raw(m.diffuse, sizeof m.diffuse) && r.Raw(m.specular, sizeof m.specular) &&
             r.Raw(&m.shininess, sizeof m.shininess) && r.Raw(&m.texture, sizeof m.texture);
        if (ok) flat->materials.push_back(std::move(m));
    }
    ok = ok && r.Array(&flat->cameras) && r.Array(&flat->lights);
    // A mesh takes at least six lengths of 8 bytes: its name and five arrays, all of which may be
    // empty.
    ok = ok && r.Count(6 * 8, &n);
    for (size_t i = 0; ok && i < n; ++i) {
        FlatMesh m;
        ok = r.Text(&m.name) && r.Array(&m.points) && r.Array(&m.normals) && r.Array(&m.faces) &&
             r.Array(&m.face_materials) && r.Array(&m.texcoords);
        if (ok) flat->meshes.push_back(std::move(m));
    }
    ok = ok && r.Raw(&flat->ignored_primitives, sizeof flat->ignored_primitives) &&
         r.Raw(&flat->up_axis, sizeof flat->up_axis) &&
         r.Raw(&flat->up_overridden, sizeof flat->up_overridden) &&
         r.Raw(&flat->reoriented, sizeof flat->reoriented);
    // The least a texture takes is its name's length, four ints and the lengths of its two arrays.
    ok = ok && r.Count(8 + 4 * sizeof(int) + 2 * 8, &n);
    for (size_t i = 0; ok && i < n; ++i) {
        FlatTexture t;
        int numbers[4] = {0, 0, 0, 0};
        ok = r.Text(&t.name) && r.Raw(numbers, sizeof numbers) && r.Array(&t.rgba) &&
             r.Array(&t.encoded);
        t.width = numbers[0];
        t.height = numbers[1];
        t.wrap_u = numbers[2];
        t.wrap_v = numbers[3];
        if (ok) flat->textures.push_back(std::move(t));
    }
    ok = ok && r.Count(8, &n);
    for (size_t i = 0; ok && i < n; ++i) {
        std::string text;
        ok = r.Text(&text);
        if (ok) flat->warnings.push_back(std::move(text));
    }
    // Bytes left over mean that writer and reader disagree about the format, so they fail the
    // decoding too.
    ok = ok && r.AtEnd();
    if (!ok) {
        *flat = FlatScene{};
        *reason = "the importer's result was cut short";
        return -1;
    }
    // Run only once all the records are in, because materials refer to textures that come later in
    // the string.
    if (!Consistent(*flat, reason)) {
        *flat = FlatScene{};
        return -1;
    }
    return 1;
}

// Returns -1 at the first failure without undoing anything, so the scene may then be partly built.
int BuildSceneFromFlat(const FlatScene& flat, Scene* scene, int coeff_count) {
    scene->triangle_count = 0;
    scene->up_axis = flat.up_axis;
    scene->up_overridden = flat.up_overridden;
    scene->reoriented = flat.reoriented;
    const size_t cameras = flat.cameras.size();
    if (AllocateCameras(scene, cameras) == -1) return -1;
    for (size_t i = 0; i < cameras; ++i) scene->cameras[i] = flat.cameras[i];

    const size_t lights = flat.lights.size();
    if (AllocateLights(scene, lights) == -1) return -1;
    for (size_t i = 0; i < lights; ++i) scene->lights[i] = flat.lights[i];

    const size_t materials = flat.materials.size();
    if (AllocateMaterials(scene, materials) == -1) return -1;
    for (size_t i = 0; i < materials; ++i) {
        const FlatMaterial& in = flat.materials[i];
        SceneMaterial* out = &scene->materials[i];
        // Materials keep their order, so the material numbers stored in the faces stay valid as
        // they are.
        out->index = static_cast<int>(i);
        memcpy(out->ambient, in.ambient, sizeof out->ambient);
        memcpy(out->diffuse, in.diffuse, sizeof out->diffuse);
        memcpy(out->specular, in.specular, sizeof out->specular);
        out->shininess = in.shininess;
        scene->material_lookup[i].index = static_cast<int>(i);
        // Cuts a name too long for the lookup entry and still ends it with a zero byte.
        snprintf(scene->material_lookup[i].name, sizeof scene->material_lookup[i].name, "%s",
                 in.name.c_str());
        if (in.texture >= 0) {
            const FlatTexture& t = flat.textures[static_cast<size_t>(in.texture)];
            // Done per material, so two materials that name the same texture lead to two calls of
            // NewSceneTexture, each with its own copy of the pixels.
            TextureImage image;
            image.width = t.width;
            image.height = t.height;
            image.rgba = t.rgba;
            out->texture =
                NewSceneTexture(t.name, image, t.encoded, static_cast<TextureWrap>(t.wrap_u),
                                static_cast<TextureWrap>(t.wrap_v));
            if (!out->texture) return -1;
        }
    }

    const size_t meshes = flat.meshes.size();
    if (AllocateMeshes(scene, meshes) == -1) return -1;
    for (size_t i = 0; i < meshes; ++i) {
        if (BuildMesh(flat.meshes[i], scene, &scene->meshes[i], coeff_count) == -1) return -1;
    }
    // Comes last, when materials, textures and meshes are all in place, and its result becomes
    // that of the whole build.
    return ColourTexturedCorners(scene, coeff_count);
}
