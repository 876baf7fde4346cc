// tools/scene_convert.cpp: 3DS to glTF (through tinygltf) and to OBJ.
#include "scene_convert.h"

#include <lib3ds/camera.h>
#include <lib3ds/file.h>
#include <lib3ds/material.h>
#include <lib3ds/mesh.h>
#include <tiny_gltf.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Vec3 = std::array<float, 3>;

// z-up to y-up: the inverse of the import's (x, y, z) -> (x, -z, y).
Vec3 ToYUp(const float* v) { return {{v[0], v[2], -v[1]}}; }

// A stretch of consecutive faces with one material, three corners per face, each an index into the
// mesh's points and normals. Faces with materials 0, 0, 1, 0 make three runs of 6, 3 and 3
// corners: equal materials further apart are not merged, because that would change the triangle
// order.
struct Run {
    int material;  // index into the file's materials, or -1
    std::vector<unsigned> corners;
};

// One mesh ready for either output format. The points and normals run parallel, one of each per
// 3DS vertex, so a single corner index addresses both.
struct MeshData {
    std::string name;
    std::vector<Vec3> points;   // y-up
    std::vector<Vec3> normals;  // y-up, per vertex: the normal of its last corner
    std::vector<Run> runs;      // faces in order, cut where the material changes
};

// Returns the position in the file's material list. Convert3dsToGltf appends its materials in that
// same list order, so the result also serves as the glTF material index, and Convert3dsToObj walks
// the list again to get back to the name. If two materials share a name, the first one wins.
int MaterialIndex(Lib3dsFile* file, const char* name) {
    int i = 0;
    for (Lib3dsMaterial* m = file->materials; m; m = m->next, ++i) {
        if (strcmp(m->name, name) == 0) return i;
    }
    return -1;
}

std::vector<MeshData> ReadMeshes(Lib3dsFile* file) {
    std::vector<MeshData> out;
    for (Lib3dsMesh* mesh = file->meshes; mesh; mesh = mesh->next) {
        MeshData data;
        data.name = mesh->name;
        // Three normals per face; the extra element keeps the array non-empty for a mesh without
        // faces.
        std::vector<Lib3dsVector> corner_normals(3 * static_cast<size_t>(mesh->faces) + 1);
        lib3ds_mesh_calculate_normals(mesh, corner_normals.data());
        data.points.resize(mesh->points);
        // A vertex that no face uses keeps this unit normal, so that no zero-length normal is
        // written for it.
        data.normals.resize(mesh->points, Vec3{{0, 0, 1}});
        for (Lib3dsDword v = 0; v < mesh->points; ++v) data.points[v] = ToYUp(mesh->pointL[v].pos);
        for (Lib3dsDword f = 0; f < mesh->faces; ++f) {
            const Lib3dsFace& face = mesh->faceL[f];
            const int material = MaterialIndex(file, face.material);
            // A face whose material differs from the previous one's starts a new run; the first
            // face does so too, which is what makes back() valid below.
            if (data.runs.empty() || data.runs.back().material != material)
                data.runs.push_back({material, {}});
            for (int c = 0; c < 3; ++c) {
                data.runs.back().corners.push_back(face.points[c]);
                data.normals[face.points[c]] = ToYUp(corner_normals[3 * f + c]);
            }
        }
        out.push_back(std::move(data));
    }
    return out;
}

// Appends raw bytes to the buffer, 4-byte aligned, and returns a view of them.
int AddView(tinygltf::Model* model, const void* data, size_t size, int target) {
    // Needs buffers[0] to exist. The padding has to come before byteOffset is read, since glTF
    // wants the offsets of float and 32-bit index data to be multiples of 4: a buffer of 6 bytes
    // would grow to 8 and the view would start at 8.
    std::vector<unsigned char>& buffer = model->buffers[0].data;
    while (buffer.size() % 4) buffer.push_back(0);
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = buffer.size();
    view.byteLength = size;
    view.target = target;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    buffer.insert(buffer.end(), bytes, bytes + size);
    model->bufferViews.push_back(view);
    return static_cast<int>(model->bufferViews.size() - 1);
}

// Stores the vectors in a view of their own and returns the accessor's index. glTF demands min and
// max for positions but not for normals, hence the bounds switch.
int AddVec3Accessor(tinygltf::Model* model, const std::vector<Vec3>& values, bool bounds) {
    tinygltf::Accessor accessor;
    accessor.bufferView =
        AddView(model, values.data(), values.size() * sizeof(Vec3), TINYGLTF_TARGET_ARRAY_BUFFER);
    accessor.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    // Counts whole vectors, not floats or bytes.
    accessor.count = values.size();
    accessor.type = TINYGLTF_TYPE_VEC3;
    if (bounds && !values.empty()) {
        // Both bounds start from the first value rather than from zero, which would be wrong for
        // coordinates of one sign: for x values -3 and -1 the maximum must come out as -1, not 0.
        accessor.minValues = {values[0][0], values[0][1], values[0][2]};
        accessor.maxValues = accessor.minValues;
        for (const Vec3& v : values) {
            for (int k = 0; k < 3; ++k) {
                accessor.minValues[k] = std::min<double>(accessor.minValues[k], v[k]);
                accessor.maxValues[k] = std::max<double>(accessor.maxValues[k], v[k]);
            }
        }
    }
    model->accessors.push_back(accessor);
    return static_cast<int>(model->accessors.size() - 1);
}

// The rotation that turns the camera's -z towards target and keeps its +y up (the world's +y).
std::vector<double> LookRotation(const Vec3& from, const Vec3& to) {
    double f[3] = {double(to[0]) - from[0], double(to[1]) - from[1], double(to[2]) - from[2]};
    double length = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    // Camera and target coincide, so there is no direction to normalise; the identity rotation is
    // returned.
    if (length == 0.0) return {0, 0, 0, 1};
    for (double& x : f) x /= length;
    // right = f x up(0, 1, 0); a view straight up or down takes +x as its right.
    double r[3] = {-f[2], 0.0, f[0]};
    length = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    // As f has unit length, this length is the sine of the angle between the view and the
    // vertical. Looking from (0, 5, 0) at the origin, f is (0, -1, 0) and the length 0; right
    // becomes (1, 0, 0) and u below comes out as (0, 0, -1).
    if (length < 1e-12) {
        r[0] = 1.0;
        r[2] = 0.0;
    } else {
        r[0] /= length;
        r[2] /= length;
    }
    // u = r x f. Both are unit vectors at right angles, so u needs no normalising.
    const double u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2],
                         r[0] * f[1] - r[1] * f[0]};
    // Columns x = r, y = u, z = -f.
    const double m[3][3] = {{r[0], u[0], -f[0]}, {r[1], u[1], -f[1]}, {r[2], u[2], -f[2]}};
    // Matrix to quaternion. Each branch takes the root for a component that is large enough to
    // divide by, and s is four times that component. For a view along +z the matrix is diag(-1, 1,
    // -1) with trace -1, where the first formula would divide by zero; the third branch gives s =
    // 4 and q = (0, 1, 0, 0), a half turn about y.
    const double trace = m[0][0] + m[1][1] + m[2][2];
    double q[4];  // x, y, z, w
    if (trace > 0) {
        const double s = std::sqrt(trace + 1.0) * 2;
        q[3] = 0.25 * s;
        q[0] = (m[2][1] - m[1][2]) / s;
        q[1] = (m[0][2] - m[2][0]) / s;
        q[2] = (m[1][0] - m[0][1]) / s;
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
        q[3] = (m[2][1] - m[1][2]) / s;
        q[0] = 0.25 * s;
        q[1] = (m[0][1] + m[1][0]) / s;
        q[2] = (m[0][2] + m[2][0]) / s;
    } else if (m[1][1] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
        q[3] = (m[0][2] - m[2][0]) / s;
        q[0] = (m[0][1] + m[1][0]) / s;
        q[1] = 0.25 * s;
        q[2] = (m[1][2] + m[2][1]) / s;
    } else {
        const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
        q[3] = (m[1][0] - m[0][1]) / s;
        q[0] = (m[0][2] + m[2][0]) / s;
        q[1] = (m[1][2] + m[2][1]) / s;
        q[2] = 0.25 * s;
    }
    return {q[0], q[1], q[2], q[3]};
}

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the tail. The comparison is case-sensitive, so ".GLB" does not match ".glb".
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns null if the file cannot be loaded. Otherwise the caller owns the result and must release
// it with lib3ds_file_free.
Lib3dsFile* Load(const char* path) {
    Lib3dsFile* file = lib3ds_file_load(path);
    if (file) lib3ds_file_eval(file, 0.0f);
    return file;
}

}  // namespace

bool Convert3dsToGltf(const char* path_3ds, const char* path_gltf) {
    Lib3dsFile* file = Load(path_3ds);
    if (!file) return false;
    tinygltf::Model model;
    model.asset.version = "2.0";
    model.asset.generator = "Velucast sample converter";
    // The one buffer takes all vertex and index data and the one scene lists all nodes, so both
    // must exist before the loops below.
    model.buffers.resize(1);
    model.scenes.resize(1);
    model.defaultScene = 0;

    // Keep one glTF material per list entry, in list order: the indices from MaterialIndex depend
    // on it.
    for (Lib3dsMaterial* m = file->materials; m; m = m->next) {
        tinygltf::Material material;
        material.name = m->name;
        material.pbrMetallicRoughness.baseColorFactor = {m->diffuse[0], m->diffuse[1],
                                                         m->diffuse[2], 1.0};
        // glTF's default is 1, fully metallic, which would leave the surface without any diffuse
        // colour.
        material.pbrMetallicRoughness.metallicFactor = 0.0;
        model.materials.push_back(material);
    }
    for (const MeshData& data : ReadMeshes(file)) {
        tinygltf::Mesh mesh;
        mesh.name = data.name;
        // All runs of the mesh share these two accessors; only the indices are stored per run. A
        // mesh with three runs adds five accessors.
        const int position = AddVec3Accessor(&model, data.points, true);
        const int normal = AddVec3Accessor(&model, data.normals, false);
        for (const Run& run : data.runs) {
            tinygltf::Accessor indices;
            indices.bufferView =
                AddView(&model, run.corners.data(), run.corners.size() * sizeof(unsigned),
                        TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
            indices.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
            indices.count = run.corners.size();
            indices.type = TINYGLTF_TYPE_SCALAR;
            model.accessors.push_back(indices);
            tinygltf::Primitive primitive;
            primitive.attributes["POSITION"] = position;
            primitive.attributes["NORMAL"] = normal;
            // The index accessor pushed just above, so this has to follow that push_back.
            primitive.indices = static_cast<int>(model.accessors.size() - 1);
            // May be -1, which is also tinygltf's mark for a primitive without a material.
            primitive.material = run.material;
            primitive.mode = TINYGLTF_MODE_TRIANGLES;
            mesh.primitives.push_back(primitive);
        }
        model.meshes.push_back(mesh);
        // The node gets no transform: the points are used as they stand in the 3DS mesh.
        tinygltf::Node node;
        node.name = data.name;
        node.mesh = static_cast<int>(model.meshes.size() - 1);
        model.nodes.push_back(node);
        model.scenes[0].nodes.push_back(static_cast<int>(model.nodes.size() - 1));
    }
    for (Lib3dsCamera* c = file->cameras; c; c = c->next) {
        tinygltf::Camera camera;
        camera.name = c->name;
        camera.type = "perspective";
        // Degrees to radians: 45 becomes about 0.785.
        camera.perspective.yfov = c->fov * 3.14159265358979323846 / 180.0;
        camera.perspective.aspectRatio = 1.3333;
        camera.perspective.znear = 0.01;
        model.cameras.push_back(camera);
        tinygltf::Node node;
        node.name = c->name;
        node.camera = static_cast<int>(model.cameras.size() - 1);
        // Position and target are both turned to y-up before LookRotation, which takes +y as the
        // world's up.
        const Vec3 position = ToYUp(c->position);
        node.translation = {position[0], position[1], position[2]};
        node.rotation = LookRotation(position, ToYUp(c->target));
        model.nodes.push_back(node);
        model.scenes[0].nodes.push_back(static_cast<int>(model.nodes.size() - 1));
    }
    // The model holds its own copies of all names and values by now, so the 3DS file can go before
    // the writing starts.
    lib3ds_file_free(file);
    model.buffers[0].uri = "";
    tinygltf::TinyGLTF writer;
    const bool binary = EndsWith(path_gltf, ".glb");
    // The flags are, in order: embed images, embed buffers, indent the JSON, write binary.
    // Indenting is for the JSON form only.
    return writer.WriteGltfSceneToFile(&model, path_gltf, true, true, !binary, binary);
}

bool Convert3dsToObj(const char* path_3ds, const char* path_obj, const char* mtl_name) {
    Lib3dsFile* file = Load(path_3ds);
    if (!file) return false;
    std::string mtl_path = path_obj;
    // The library goes into the OBJ file's directory: "out/a.obj" with "a.mtl" gives "out/a.mtl",
    // and without a slash the name is used alone. The mtllib line holds just the name, which
    // readers look up beside the OBJ file.
    const size_t slash = mtl_path.rfind('/');
    mtl_path =
        (slash == std::string::npos ? std::string() : mtl_path.substr(0, slash + 1)) + mtl_name;
    FILE* mtl = fopen(mtl_path.c_str(), "w");
    FILE* obj = fopen(path_obj, "w");
    bool ok = mtl && obj;
    if (ok) {
        for (Lib3dsMaterial* m = file->materials; m; m = m->next) {
            // Nine significant digits are enough to read back the same float.
            fprintf(mtl, "newmtl %s\nKd %.9g %.9g %.9g\n\n", m->name, m->diffuse[0], m->diffuse[1],
                    m->diffuse[2]);
        }
        fprintf(obj, "mtllib %s\n", mtl_name);
        // OBJ indices start at 1 and run on through the whole file instead of restarting per
        // object: after a first mesh of 8 points, the second one's vertex 0 is number 9.
        int base = 1;
        for (const MeshData& data : ReadMeshes(file)) {
            fprintf(obj, "o %s\n", data.name.c_str());
            for (const Vec3& p : data.points) fprintf(obj, "v %.9g %.9g %.9g\n", p[0], p[1], p[2]);
            for (const Vec3& n : data.normals)
                fprintf(obj, "vn %.9g %.9g %.9g\n", n[0], n[1], n[2]);
            // No run has the value -2, so the first run of each mesh writes its usemtl line, even
            // when its material is -1.
            int material = -2;
            for (const Run& run : data.runs) {
                if (run.material != material) {
                    material = run.material;
                    int i = 0;
                    Lib3dsMaterial* m = file->materials;
                    // For -1 the loop stops at once with m on the first material, which is why the
                    // sign is tested as well as m.
                    for (; m && i < material; m = m->next) ++i;
                    // OBJ has no way back to "no material" but a name no library defines.
                    fprintf(obj, "usemtl %s\n", material >= 0 && m ? m->name : "none");
                }
                for (size_t c = 0; c + 2 < run.corners.size(); c += 3) {
                    fprintf(obj, "f");
                    for (int k = 0; k < 3; ++k) {
                        // One index serves for position and normal, since each mesh writes as many
                        // vn lines as v lines.
                        const unsigned v = run.corners[c + k] + base;
                        fprintf(obj, " %u//%u", v, v);
                    }
                    fprintf(obj, "\n");
                }
            }
            base += static_cast<int>(data.points.size());
        }
    }
    // fclose stands before ok so that the file is closed even after a failure. Its result counts
    // because buffered output may only fail when it is flushed here.
    if (mtl) ok = fclose(mtl) == 0 && ok;
    if (obj) ok = fclose(obj) == 0 && ok;
    lib3ds_file_free(file);
    return ok;
}
