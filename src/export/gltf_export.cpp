// export/gltf_export.cpp: builds the glTF model of the relit scene with tinygltf and writes it.
#include "export/gltf_export.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

// The export's own copy of stb_image_write, which encodes images as PNG, kept to this file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

#include "common/fresh_file.h"
#include "common/math_constants.h"
#include "scene/texture_image.h"
#include "sh/projection.h"

namespace {

const int GLTF_FLOAT = TINYGLTF_COMPONENT_TYPE_FLOAT;
const int GLTF_ARRAY_BUFFER = TINYGLTF_TARGET_ARRAY_BUFFER;
// The viewer draws every camera with this aspect and these planes, so an engine that honours
// them frames the scene as the window does.
const double VIEW_ASPECT = 1.3333;
const double VIEW_NEAR = 0.01;
const double VIEW_FAR = 500000.0;
// glTF needs a field of view strictly between 0 and 180 degrees; a camera whose file gives
// none gets this one.
const double FALLBACK_FOV = 45.0;

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t n = strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[text.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
    }
    return true;
}

// One attribute of one primitive: float triples, in corner order, with their bounds.
struct FloatTriples {
    std::vector<float> values;
    void Add(double x, double y, double z) {
        values.push_back(static_cast<float>(x));
        values.push_back(static_cast<float>(y));
        values.push_back(static_cast<float>(z));
    }
};

// Appends the triples to the buffer as a buffer view and an accessor; returns the accessor.
int AddBufferView(tinygltf::Model* model, const void* data, size_t bytes, int target);

int AddAccessor(tinygltf::Model* model, const FloatTriples& triples, bool with_bounds) {
    tinygltf::Accessor accessor;
    accessor.bufferView = AddBufferView(model, triples.values.data(),
                                        triples.values.size() * sizeof(float), GLTF_ARRAY_BUFFER);
    accessor.byteOffset = 0;
    accessor.componentType = GLTF_FLOAT;
    accessor.type = TINYGLTF_TYPE_VEC3;
    accessor.count = triples.values.size() / 3;
    if (with_bounds) {
        // POSITION must carry its bounds, computed from the floats as stored.
        accessor.minValues.assign(3, 0.0);
        accessor.maxValues.assign(3, 0.0);
        for (size_t i = 0; i < triples.values.size(); ++i) {
            const double v = triples.values[i];
            double& lo = accessor.minValues[i % 3];
            double& hi = accessor.maxValues[i % 3];
            if (i < 3 || v < lo) lo = v;
            if (i < 3 || v > hi) hi = v;
        }
    }
    model->accessors.push_back(accessor);
    return static_cast<int>(model->accessors.size()) - 1;
}

// glTF asks for unit normals. The scene's are unit up to float rounding, except where a
// degenerate face left none; such a corner gets the face's own normal, or straight up.
void UnitNormal(const double normal[3], const double face_normal[3], double out[3]) {
    const double* candidates[2] = {normal, face_normal};
    for (const double* n : candidates) {
        const double length = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (length > 1e-12 && std::isfinite(length)) {
            for (int k = 0; k < 3; ++k) out[k] = n[k] / length;
            return;
        }
    }
    out[0] = 0.0;
    out[1] = 0.0;
    out[2] = 1.0;
}

double Clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// The light alone that a corner of this colour received: its relit colour over its colour,
// channel by channel, which is the relit colour of a white corner (the transfer is linear in
// the receiving colour). A channel the corner does not reflect shows black whatever it holds
// once multiplied by its colour; it gets the mean of the others' light.
void LightAlone(const ShRgb& relit, const double colour[3], double out[3]) {
    const double values[3] = {relit.r, relit.g, relit.b};
    double sum = 0.0;
    int known = 0;
    for (int k = 0; k < 3; ++k) {
        if (colour[k] > 0.0) {
            out[k] = values[k] / colour[k];
            sum += out[k];
            ++known;
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (!(colour[k] > 0.0)) out[k] = known > 0 ? sum / known : 0.0;
    }
}

// Appends bytes to the buffer as a buffer view; returns the view.
int AddBufferView(tinygltf::Model* model, const void* data, size_t bytes, int target) {
    tinygltf::Buffer& buffer = model->buffers[0];
    // Every view starts on four bytes, as the accessors after an image need.
    while (buffer.data.size() % 4) buffer.data.push_back(0);
    const size_t offset = buffer.data.size();
    buffer.data.resize(offset + bytes);
    memcpy(buffer.data.data() + offset, data, bytes);
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = offset;
    view.byteLength = bytes;
    view.target = target;
    model->bufferViews.push_back(view);
    return static_cast<int>(model->bufferViews.size()) - 1;
}

int AddTexcoordAccessor(tinygltf::Model* model, const std::vector<float>& values) {
    tinygltf::Accessor accessor;
    accessor.bufferView =
        AddBufferView(model, values.data(), values.size() * sizeof(float), GLTF_ARRAY_BUFFER);
    accessor.byteOffset = 0;
    accessor.componentType = GLTF_FLOAT;
    accessor.type = TINYGLTF_TYPE_VEC2;
    accessor.count = values.size() / 2;
    model->accessors.push_back(accessor);
    return static_cast<int>(model->accessors.size()) - 1;
}

// The primitive of one material of one mesh: its faces' corners in face order. Textured faces
// also carry their texture coordinates.
void AddPrimitive(tinygltf::Model* model, tinygltf::Mesh* gltf_mesh, const GltfExportInput& in,
                  int mesh_index, size_t first_corner_of_mesh, int material_slot,
                  const std::vector<int>& faces, bool textured) {
    const SceneMesh& mesh = in.scene->meshes[mesh_index];
    const size_t coeff_count = static_cast<size_t>(in.coeff_count);
    FloatTriples positions, normals, colours, relit;
    std::vector<float> texcoords;
    std::vector<FloatTriples> sh(coeff_count);
    for (int f : faces) {
        const SceneFace& face = mesh.faces[f];
        for (int c = 0; c < 3; ++c) {
            const int v = face.vertices[c];
            const ShRgb* transfer =
                in.corner_vectors +
                (first_corner_of_mesh + 3 * static_cast<size_t>(f) + static_cast<size_t>(c)) *
                    coeff_count;
            double p[3], n[3], unit[3];
            ZUpToYUp(mesh.points[v], p);
            UnitNormal(mesh.normals[v], face.normal, unit);
            ZUpToYUp(unit, n);
            positions.Add(p[0], p[1], p[2]);
            normals.Add(n[0], n[1], n[2]);
            // The same product, in the same order, as the viewer's SH modes, unless the caller
            // gives the colours (the glossy mode's, which depend on the eye).
            const size_t corner =
                first_corner_of_mesh + 3 * static_cast<size_t>(f) + static_cast<size_t>(c);
            const ShRgb colour = in.corner_colours ? in.corner_colours[corner]
                                                   : ShDot(in.light, transfer, in.coeff_count, 1.0);
            relit.Add(colour.r, colour.g, colour.b);
            // A glTF viewer multiplies the base colour by COLOR_0, so it holds the light alone.
            // A glossy highlight does not pass through a texture's multiplication: a textured
            // corner's COLOR_0 then holds its diffuse light alone.
            const ShRgb lit = in.corner_colours && textured
                                  ? ShDot(in.light, transfer, in.coeff_count, 1.0)
                                  : colour;
            double light[3] = {0.0, 0.0, 0.0};
            LightAlone(lit, CornerColour(*in.scene, mesh, f, c), light);
            colours.Add(Clamp01(light[0]), Clamp01(light[1]), Clamp01(light[2]));
            if (textured) {
                texcoords.push_back(static_cast<float>(mesh.texcoords[v][0]));
                texcoords.push_back(static_cast<float>(mesh.texcoords[v][1]));
            }
            for (size_t i = 0; i < coeff_count; ++i) {
                sh[i].Add(transfer[i].r, transfer[i].g, transfer[i].b);
            }
        }
    }
    tinygltf::Primitive primitive;
    primitive.mode = TINYGLTF_MODE_TRIANGLES;
    primitive.material = material_slot;
    primitive.attributes["POSITION"] = AddAccessor(model, positions, true);
    primitive.attributes["NORMAL"] = AddAccessor(model, normals, false);
    primitive.attributes["COLOR_0"] = AddAccessor(model, colours, false);
    if (textured) primitive.attributes["TEXCOORD_0"] = AddTexcoordAccessor(model, texcoords);
    primitive.attributes["_RELIT"] = AddAccessor(model, relit, false);
    for (size_t i = 0; i < coeff_count; ++i) {
        primitive.attributes["_SH_" + std::to_string(i)] = AddAccessor(model, sh[i], false);
    }
    gltf_mesh->primitives.push_back(primitive);
}

// The scene's materials as glTF materials: the diffuse colour as the base colour of a
// non-metallic, fully rough surface, which is what the transfer assumed. The default material
// is added after the others, and only when a face uses it.
int MaterialSlot(tinygltf::Model* model, const Scene& scene, int material, int* default_slot) {
    if (material != -1) return material;
    if (*default_slot < 0) {
        *default_slot = static_cast<int>(model->materials.size());
        tinygltf::Material m;
        m.name = "default";
        const double* d = scene.default_material.diffuse;
        m.pbrMetallicRoughness.baseColorFactor = {Clamp01(d[0]), Clamp01(d[1]), Clamp01(d[2]),
                                                  1.0};
        m.pbrMetallicRoughness.metallicFactor = 0.0;
        m.pbrMetallicRoughness.roughnessFactor = 1.0;
        model->materials.push_back(m);
    }
    return *default_slot;
}

int GltfWrap(int wrap) {
    switch (wrap) {
        case TEXTURE_CLAMP:
            return TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE;
        case TEXTURE_MIRROR:
            return TINYGLTF_TEXTURE_WRAP_MIRRORED_REPEAT;
        default:
            return TINYGLTF_TEXTURE_WRAP_REPEAT;
    }
}

// The texture as glTF's base colour texture: the file's PNG or JPEG bytes as they are, any
// other image encoded as PNG; its sampler keeps the wrap modes. Returns the texture's index.
int AddTexture(tinygltf::Model* model, const SceneTexture& texture) {
    tinygltf::Image image;
    image.name = texture.name ? texture.name : "";
    std::vector<unsigned char> png;
    const unsigned char* bytes = texture.encoded;
    size_t size = texture.encoded_size;
    if (bytes) {
        image.mimeType = EmbeddableImageType(bytes, size);
    } else {
        stbi_write_png_to_func(
            [](void* context, void* data, int n) {
                auto* out = static_cast<std::vector<unsigned char>*>(context);
                out->insert(out->end(), static_cast<unsigned char*>(data),
                            static_cast<unsigned char*>(data) + n);
            },
            &png, texture.width, texture.height, 4, texture.rgba, 4 * texture.width);
        if (png.empty()) throw std::bad_alloc();
        bytes = png.data();
        size = png.size();
        image.mimeType = "image/png";
    }
    // Image data is not vertex data: its view has no target.
    image.bufferView = AddBufferView(model, bytes, size, 0);
    model->images.push_back(image);
    tinygltf::Sampler sampler;
    sampler.wrapS = GltfWrap(texture.wrap_u);
    sampler.wrapT = GltfWrap(texture.wrap_v);
    model->samplers.push_back(sampler);
    tinygltf::Texture gltf_texture;
    gltf_texture.source = static_cast<int>(model->images.size()) - 1;
    gltf_texture.sampler = static_cast<int>(model->samplers.size()) - 1;
    model->textures.push_back(gltf_texture);
    return static_cast<int>(model->textures.size()) - 1;
}

tinygltf::Material PlainMaterial(const std::string& name, const double diffuse[3]) {
    tinygltf::Material m;
    m.name = name;
    m.pbrMetallicRoughness.baseColorFactor = {Clamp01(diffuse[0]), Clamp01(diffuse[1]),
                                              Clamp01(diffuse[2]), 1.0};
    m.pbrMetallicRoughness.metallicFactor = 0.0;
    m.pbrMetallicRoughness.roughnessFactor = 1.0;
    return m;
}

void AddMaterials(tinygltf::Model* model, const Scene& scene) {
    for (int i = 0; i < scene.material_count; ++i) {
        const SceneMaterial& source = scene.materials[i];
        tinygltf::Material m = PlainMaterial(
            scene.material_lookup ? scene.material_lookup[i].name : "", source.diffuse);
        if (source.texture) {
            m.pbrMetallicRoughness.baseColorTexture.index = AddTexture(model, *source.texture);
            m.pbrMetallicRoughness.baseColorTexture.texCoord = 0;
        }
        model->materials.push_back(m);
    }
}

// The faces of a textured material on a mesh without texture coordinates show its colour
// alone; they get a copy of the material without its texture, made when first needed.
int UntexturedSlot(tinygltf::Model* model, const Scene& scene, int material,
                   std::vector<int>* slots) {
    int& slot = (*slots)[static_cast<size_t>(material)];
    if (slot < 0) {
        slot = static_cast<int>(model->materials.size());
        const std::string name =
            std::string(scene.material_lookup ? scene.material_lookup[material].name : "") +
            " (untextured)";
        model->materials.push_back(PlainMaterial(name, scene.materials[material].diffuse));
    }
    return slot;
}

void Normalise(double v[3]) {
    const double length = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int k = 0; k < 3; ++k) v[k] /= length;
}

void Cross(const double a[3], const double b[3], double out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The rotation that turns a glTF camera (looking down its -z, +y up) to look from eye to
// target with the world's up (z-up, so +y in glTF's frame) kept up, as gluLookAt does.
std::vector<double> LookAtRotation(const double eye[3], const double target[3]) {
    double forward[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
    const double length =
        sqrt(forward[0] * forward[0] + forward[1] * forward[1] + forward[2] * forward[2]);
    if (!(length > 0.0) || !std::isfinite(length)) return {0.0, 0.0, 0.0, 1.0};
    Normalise(forward);
    double up[3] = {0.0, 1.0, 0.0};
    double right[3];
    Cross(forward, up, right);
    if (right[0] * right[0] + right[1] * right[1] + right[2] * right[2] < 1e-20) {
        // Looking straight up or down: any right-hand side will do; the world's +x is chosen.
        right[0] = 1.0;
        right[1] = 0.0;
        right[2] = 0.0;
    }
    Normalise(right);
    double true_up[3];
    Cross(right, forward, true_up);
    // Columns of the rotation: right, up, -forward.
    const double m00 = right[0], m01 = true_up[0], m02 = -forward[0];
    const double m10 = right[1], m11 = true_up[1], m12 = -forward[1];
    const double m20 = right[2], m21 = true_up[2], m22 = -forward[2];
    double x, y, z, w;
    const double trace = m00 + m11 + m22;
    if (trace > 0.0) {
        const double s = sqrt(trace + 1.0) * 2.0;
        w = 0.25 * s;
        x = (m21 - m12) / s;
        y = (m02 - m20) / s;
        z = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        const double s = sqrt(1.0 + m00 - m11 - m22) * 2.0;
        w = (m21 - m12) / s;
        x = 0.25 * s;
        y = (m01 + m10) / s;
        z = (m02 + m20) / s;
    } else if (m11 > m22) {
        const double s = sqrt(1.0 + m11 - m00 - m22) * 2.0;
        w = (m02 - m20) / s;
        x = (m01 + m10) / s;
        y = 0.25 * s;
        z = (m12 + m21) / s;
    } else {
        const double s = sqrt(1.0 + m22 - m00 - m11) * 2.0;
        w = (m10 - m01) / s;
        x = (m02 + m20) / s;
        y = (m12 + m21) / s;
        z = 0.25 * s;
    }
    const double norm = sqrt(x * x + y * y + z * z + w * w);
    return {x / norm, y / norm, z / norm, w / norm};
}

void AddCameras(tinygltf::Model* model, tinygltf::Scene* gltf_scene, const Scene& scene) {
    for (int i = 0; i < scene.camera_count; ++i) {
        const SceneCamera& source = scene.cameras[i];
        tinygltf::Camera camera;
        camera.type = "perspective";
        camera.name = "camera " + std::to_string(i);
        const double fov = source.fov > 0.0 && source.fov < 180.0 ? source.fov : FALLBACK_FOV;
        camera.perspective.yfov = fov * PI / 180.0;
        camera.perspective.aspectRatio = VIEW_ASPECT;
        camera.perspective.znear = VIEW_NEAR;
        camera.perspective.zfar = VIEW_FAR;
        model->cameras.push_back(camera);

        tinygltf::Node node;
        node.name = camera.name;
        node.camera = i;
        double eye[3], target[3];
        ZUpToYUp(source.position, eye);
        ZUpToYUp(source.target, target);
        node.translation = {eye[0], eye[1], eye[2]};
        node.rotation = LookAtRotation(eye, target);
        model->nodes.push_back(node);
        gltf_scene->nodes.push_back(static_cast<int>(model->nodes.size()) - 1);
    }
}

// The name the scene file gives the mesh; glTF names are optional, so none stays none.
std::string MeshName(const SceneMesh& mesh) { return mesh.name ? mesh.name : ""; }

void AddMeshes(tinygltf::Model* model, tinygltf::Scene* gltf_scene, const GltfExportInput& in) {
    const Scene& scene = *in.scene;
    int default_slot = -1;
    std::vector<int> untextured_slots(static_cast<size_t>(scene.material_count), -1);
    size_t first_corner = 0;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        // Faces by material, each material in the order of its first face; a textured
        // material's faces without texture coordinates apart from its textured ones (as the
        // material's number - 2 - its index, below the default material's -1).
        std::vector<int> materials;
        std::vector<std::vector<int>> faces;
        for (int f = 0; f < mesh.face_count; ++f) {
            int material = mesh.faces[f].material;
            if (material >= 0 && scene.materials[material].texture && !FaceTextured(scene, mesh, f))
                material = -2 - material;
            const auto found = std::find(materials.begin(), materials.end(), material);
            if (found == materials.end()) {
                materials.push_back(material);
                faces.push_back({f});
            } else {
                faces[static_cast<size_t>(found - materials.begin())].push_back(f);
            }
        }
        tinygltf::Node node;
        node.name = MeshName(mesh);
        // glTF has no mesh without primitives; a mesh without faces keeps only its node.
        if (!materials.empty()) {
            tinygltf::Mesh gltf_mesh;
            gltf_mesh.name = node.name;
            for (size_t k = 0; k < materials.size(); ++k) {
                const int material = materials[k];
                const int slot =
                    material < -1 ? UntexturedSlot(model, scene, -2 - material, &untextured_slots)
                                  : MaterialSlot(model, scene, material, &default_slot);
                const bool textured = material >= 0 && scene.materials[material].texture;
                AddPrimitive(model, &gltf_mesh, in, m, first_corner, slot, faces[k], textured);
            }
            model->meshes.push_back(gltf_mesh);
            node.mesh = static_cast<int>(model->meshes.size()) - 1;
        }
        model->nodes.push_back(node);
        gltf_scene->nodes.push_back(static_cast<int>(model->nodes.size()) - 1);
        first_corner += 3 * static_cast<size_t>(mesh.face_count);
    }
}

void AddExtras(tinygltf::Model* model, const GltfExportInput& in) {
    tinygltf::Value::Array light;
    for (int i = 0; i < in.coeff_count; ++i) {
        light.emplace_back(in.light[i].r);
        light.emplace_back(in.light[i].g);
        light.emplace_back(in.light[i].b);
    }
    tinygltf::Value::Object extras;
    extras["sh_bands"] = tinygltf::Value(in.bands);
    extras["sh_light"] = tinygltf::Value(light);
    extras["sh_mode"] = tinygltf::Value(in.mode);
    extras["sh_probe"] = tinygltf::Value(in.probe);
    extras["sh_hdr_scale"] = tinygltf::Value(static_cast<double>(in.hdr_scale));
    extras["sh_frame"] = tinygltf::Value(std::string("z-up"));
    if (in.light_turned) {
        extras["sh_light_rotation"] = tinygltf::Value(
            tinygltf::Value::Array{tinygltf::Value(in.light_yaw), tinygltf::Value(in.light_pitch)});
        extras["sh_light_window"] = tinygltf::Value(in.light_window);
    }
    model->asset.extras = tinygltf::Value(extras);
}

void BuildModel(const GltfExportInput& in, tinygltf::Model* model) {
    model->asset.version = "2.0";
    model->asset.generator = "Velucast";
    model->buffers.resize(1);
    AddMaterials(model, *in.scene);
    tinygltf::Scene gltf_scene;
    AddMeshes(model, &gltf_scene, in);
    AddCameras(model, &gltf_scene, *in.scene);
    // A buffer must hold at least one byte; a scene without faces has no data at all.
    if (model->buffers[0].data.empty()) model->buffers.clear();
    model->scenes.push_back(gltf_scene);
    model->defaultScene = 0;
    AddExtras(model, in);
}

}  // namespace

GltfFormat GltfFormatForName(const std::string& path) {
    if (EndsWith(path, ".glb")) return GLTF_BINARY;
    if (EndsWith(path, ".gltf")) return GLTF_TEXT;
    return GLTF_NONE;
}

void ZUpToYUp(const double in[3], double out[3]) {
    const double x = in[0], y = in[1], z = in[2];
    out[0] = x;
    out[1] = z;
    out[2] = -y;
}

void YUpToZUp(const double in[3], double out[3]) {
    const double x = in[0], y = in[1], z = in[2];
    out[0] = x;
    out[1] = -z;
    out[2] = y;
}

int ExportGltf(const GltfExportInput& input, const std::string& path, std::string* reason) {
    const GltfFormat format = GltfFormatForName(path);
    if (format == GLTF_NONE) {
        *reason = "the name must end in .glb or .gltf";
        return -1;
    }
    std::string bytes;
    try {
        tinygltf::Model model;
        BuildModel(input, &model);
        std::ostringstream stream;
        tinygltf::TinyGLTF writer;
        if (!writer.WriteGltfSceneToStream(&model, stream, format == GLTF_TEXT,
                                           format == GLTF_BINARY) ||
            !stream) {
            *reason = "the glTF writer failed";
            return -1;
        }
        bytes = stream.str();
    } catch (const std::bad_alloc&) {
        *reason = strerror(ENOMEM);
        return -1;
    }
    return ReplaceFileWith(path, bytes, reason);
}
