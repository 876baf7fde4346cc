// scene/assimp_import.cpp: flattens a scene read by the Open Asset Import Library into the
// records the program keeps.
#include "assimp_import.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <assimp/DefaultLogger.hpp>
#include <assimp/Importer.hpp>
#include <assimp/LogStream.hpp>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "common/math_constants.h"
#include "scene/child_process.h"
#include "scene/texture_image.h"
#include "textured_corners.h"

namespace {

// OpenGL's specular exponent stops at 128.
const double MAX_SHININESS = 128.0;
// The viewer's fixed aspect ratio, used to turn a horizontal field of view into its vertical one.
const double VIEW_ASPECT = 1.3333;

// The library picks its reader by the file name's extension. This file system shows the file
// under a name with the detected format's extension, and opens everything else (an OBJ's .mtl, a
// glTF's .bin) as asked, which is relative to the folder of the shown name: the real folder.
class ShownNameIOSystem : public Assimp::DefaultIOSystem {
  public:
    ShownNameIOSystem(std::string shown, std::string real)
        : shown_(std::move(shown)), real_(std::move(real)) {}
    bool Exists(const char* file) const override { return DefaultIOSystem::Exists(Map(file)); }
    Assimp::IOStream* Open(const char* file, const char* mode) override {
        Assimp::IOStream* stream = DefaultIOSystem::Open(Map(file), mode);
        // The time the import may take grows with what it reads.
        if (stream) ReportOpenedFile(Map(file));
        return stream;
    }

  private:
    const char* Map(const char* file) const { return shown_ == file ? real_.c_str() : file; }
    std::string shown_;
    std::string real_;
};

// The OBJ reader makes a material of its own for a name that no material library defines, with
// colours of its choosing; the program gives such faces the default material, as it does in
// 3DS files. The reader says so only in its log, which this stream reads.
class UndefinedMaterialLog : public Assimp::LogStream {
  public:
    explicit UndefinedMaterialLog(std::set<std::string>* names) : names_(names) {}
    void write(const char* message) override {
        static const char* const lead = "OBJ: failed to locate material ";
        static const char* const tail = ", creating new material";
        const std::string text = message;
        const size_t from = text.find(lead);
        if (from == std::string::npos) return;
        const size_t start = from + strlen(lead);
        const size_t end = text.rfind(tail);
        if (end == std::string::npos || end < start) return;
        names_->insert(text.substr(start, end - start));
    }

  private:
    std::set<std::string>* names_;
};

bool EndsWithExtension(const std::string& path, const std::string& extension) {
    if (path.size() <= extension.size() + 1) return false;
    const size_t at = path.size() - extension.size();
    if (path[at - 1] != '.') return false;
    for (size_t i = 0; i < extension.size(); ++i) {
        if (tolower(static_cast<unsigned char>(path[at + i])) != extension[i]) return false;
    }
    return true;
}

bool Finite3(double x, double y, double z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// The scene model is z-up and right-handed. A file's axes become the scene's by a signed
// permutation: scene axis k is sign[k] times the file's axis from[k]. Only moves and sign
// changes, so the values are exact.
struct Basis {
    int from[3];
    int sign[3];
    template <typename T>
    void Apply(T v[3]) const {
        const T in[3] = {v[0], v[1], v[2]};
        for (int k = 0; k < 3; ++k) v[k] = sign[k] < 0 ? -in[from[k]] : in[from[k]];
    }
    // A basis that mirrors turns every face inside out, as a mirroring node does.
    bool Mirrors() const {
        const int parity = (from[0] > from[1]) + (from[0] > from[2]) + (from[1] > from[2]);
        return (parity % 2 == 1) != (sign[0] * sign[1] * sign[2] < 0);
    }
    bool operator==(const Basis& o) const {
        return memcmp(from, o.from, sizeof from) == 0 && memcmp(sign, o.sign, sizeof sign) == 0;
    }
    // The file's axis that points up in the scene.
    char UpAxis() const { return static_cast<char>('x' + from[2]); }
};

const Basis Z_UP = {{0, 1, 2}, {1, 1, 1}};
// (x, y, z) -> (x, -z, y): y up, z toward the viewer, as in glTF.
const Basis Y_UP = {{0, 2, 1}, {1, -1, 1}};

// The formats whose reader in the import library turns the file y-up itself (their own files
// are z-up), so they come over as y-up whatever the file says; found by reading each reader's
// own test models. By the name the library picks the reader by.
bool LibraryTurnsYUp(const std::string& path) {
    static const char* const EXTENSIONS[] = {"ifc",     "ifczip",    "stp", "step", "ase",
                                             "ask",     "dxf",       "iqm", "md2",  "md5mesh",
                                             "md5anim", "md5camera", "mdc"};
    const size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return false;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* e : EXTENSIONS) {
        if (extension == e) return true;
    }
    return false;
}

int MetadataInt(const aiScene* scene, const char* key, int fallback) {
    int value = 0;
    if (!scene->mMetaData || !scene->mMetaData->Get(key, value)) return fallback;
    return value;
}

// An FBX file names its own axes: which of its axes is up, which faces front (toward the
// viewer) and which points right, each with a sign. Up becomes the scene's z, right its x and
// front its -y. A file without them, or with axes that are no basis, is y-up, the format's
// default.
Basis FbxBasis(const aiScene* scene) {
    const int up = MetadataInt(scene, "UpAxis", 1);
    const int front = MetadataInt(scene, "FrontAxis", 2);
    const int coord = MetadataInt(scene, "CoordAxis", 0);
    const int up_sign = MetadataInt(scene, "UpAxisSign", 1);
    const int front_sign = MetadataInt(scene, "FrontAxisSign", 1);
    const int coord_sign = MetadataInt(scene, "CoordAxisSign", 1);
    const bool axes = up >= 0 && up < 3 && front >= 0 && front < 3 && coord >= 0 && coord < 3 &&
                      up != front && up != coord && front != coord;
    const bool signs = (up_sign == 1 || up_sign == -1) && (front_sign == 1 || front_sign == -1) &&
                       (coord_sign == 1 || coord_sign == -1);
    if (!axes || !signs) return Y_UP;
    return Basis{{coord, front, up}, {coord_sign, -front_sign, up_sign}};
}

bool IsIdentity(const aiMatrix4x4& m) { return m.IsIdentity(); }

aiMatrix4x4 WorldTransform(const aiNode* node) {
    aiMatrix4x4 world;
    for (const aiNode* n = node; n; n = n->mParent) world = n->mTransformation * world;
    return world;
}

void Colour(const aiMaterial* material, const char* key, unsigned type, unsigned index,
            double out[3]) {
    aiColor4D c;
    if (material->Get(key, type, index, c) != AI_SUCCESS) return;
    // A colour the file gives as nonsense keeps the default rather than spoiling every result.
    if (!Finite3(c.r, c.g, c.b)) return;
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
}

// A glTF metallic-roughness material has no specular colour: for the glossy transfer it gets
// k_s = 0.04 (1 - metallic) + base colour x metallic, the dielectric's 4% and the metal's own
// colour, and the exponent 2 / alpha^2 - 2 (at most 128) of alpha = roughness^2 (at least
// 0.01), the Phong lobe as wide as that microfacet lobe. The factors default as glTF's own do.
void GlossyFromMetallicRoughness(const aiMaterial* material, FlatMaterial* out) {
    float metallic = 1.0f;
    float roughness = 1.0f;
    if (material->Get(AI_MATKEY_METALLIC_FACTOR, metallic) != AI_SUCCESS ||
        !std::isfinite(metallic))
        metallic = 1.0f;
    if (material->Get(AI_MATKEY_ROUGHNESS_FACTOR, roughness) != AI_SUCCESS ||
        !std::isfinite(roughness))
        roughness = 1.0f;
    const double m = std::min(1.0, std::max(0.0, static_cast<double>(metallic)));
    const double r = std::min(1.0, std::max(0.0, static_cast<double>(roughness)));
    for (int k = 0; k < 3; ++k) out->specular[k] = 0.04 * (1.0 - m) + out->diffuse[k] * m;
    const double alpha = std::max(0.01, r * r);
    out->shininess = std::min(MAX_SHININESS, 2.0 / (alpha * alpha) - 2.0);
}

TextureWrap WrapOf(aiTextureMapMode mode) {
    switch (mode) {
        case aiTextureMapMode_Clamp:
        case aiTextureMapMode_Decal:
            return TEXTURE_CLAMP;
        case aiTextureMapMode_Mirror:
            return TEXTURE_MIRROR;
        default:
            return TEXTURE_REPEAT;
    }
}

std::string TextureWarning(const std::string& texture, const std::string& material,
                           const std::string& reason) {
    return " Warning: texture " + texture + " of material " + material + " could not be read (" +
           reason + "); using the material's colour alone.\n";
}

struct Converter {
    const aiScene* scene;
    SceneFormat format;
    Basis axes;
    FlatScene* flat;
    std::string* reason;
    const std::set<std::string>* undefined_materials;
    bool glossy_materials;
    std::vector<int> material_map;  // the library's material index -> flat index or -1
    bool mirrored_any = false;      // some node's faces had their corners reversed
    std::string scene_path{};       // side files are found from its folder
    std::vector<unsigned> material_uv{};  // by flat index: the texture's coordinate set
    std::set<int> warned{};               // flat materials whose texture has had its warning

    void Warn(int material, const std::string& why) {
        if (!warned.insert(material).second) return;
        const FlatMaterial& m = flat->materials[static_cast<size_t>(material)];
        const std::string texture =
            m.texture >= 0 ? flat->textures[static_cast<size_t>(m.texture)].name : "";
        flat->warnings.push_back(TextureWarning(texture, m.name, why));
    }

    // The image of an embedded texture: a file's bytes, decoded as files are, or the library's
    // own texels (blue, green, red, alpha).
    bool EmbeddedImage(const aiTexture* t, TextureImage* image, std::vector<unsigned char>* bytes,
                       std::string* why) {
        if (t->mHeight == 0) {
            if (!t->pcData) {
                *why = "the embedded image is empty";
                return false;
            }
            const unsigned char* data = reinterpret_cast<const unsigned char*>(t->pcData);
            bytes->assign(data, data + t->mWidth);
            return DecodeTextureImage(bytes->data(), bytes->size(), image, why);
        }
        if (!TextureSizeAllowed(t->mWidth, t->mHeight, why)) return false;
        if (!t->pcData) {
            *why = "the embedded image is empty";
            return false;
        }
        image->width = static_cast<int>(t->mWidth);
        image->height = static_cast<int>(t->mHeight);
        const size_t pixels = static_cast<size_t>(t->mWidth) * t->mHeight;
        image->rgba.resize(4 * pixels);
        for (size_t i = 0; i < pixels; ++i) {
            image->rgba[4 * i] = t->pcData[i].r;
            image->rgba[4 * i + 1] = t->pcData[i].g;
            image->rgba[4 * i + 2] = t->pcData[i].b;
            image->rgba[4 * i + 3] = t->pcData[i].a;
        }
        return true;
    }

    // The material's base colour texture, read and decoded here in the child; one that cannot
    // be used leaves the material its colour, with a warning.
    void Texture(const aiMaterial* in, int material) {
        aiString path;
        aiTextureMapping mapping = aiTextureMapping_UV;
        unsigned uv = 0;
        aiTextureMapMode modes[2] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
        aiTextureType type = aiTextureType_DIFFUSE;
        if (in->GetTextureCount(type) == 0) type = aiTextureType_BASE_COLOR;
        if (in->GetTextureCount(type) == 0) return;
        if (in->GetTexture(type, 0, &path, &mapping, &uv, nullptr, nullptr, modes) != AI_SUCCESS)
            return;
        FlatTexture t;
        t.name = path.C_Str();
        t.wrap_u = WrapOf(modes[0]);
        t.wrap_v = WrapOf(modes[1]);
        TextureImage image;
        std::string why;
        bool ok;
        if (const aiTexture* embedded = scene->GetEmbeddedTexture(path.C_Str())) {
            ok = EmbeddedImage(embedded, &image, &t.encoded, &why);
        } else {
            const bool loose = format == SCENE_FORMAT_OBJ;
            ok = ReadTextureFile(scene_path, t.name, loose, &t.encoded, &why) &&
                 DecodeTextureImage(t.encoded.data(), t.encoded.size(), &image, &why);
        }
        FlatMaterial& m = flat->materials[static_cast<size_t>(material)];
        if (!ok) {
            warned.insert(material);
            flat->warnings.push_back(TextureWarning(t.name, m.name, why));
            return;
        }
        if (!*EmbeddableImageType(t.encoded.data(), t.encoded.size())) t.encoded.clear();
        t.width = image.width;
        t.height = image.height;
        t.rgba = std::move(image.rgba);
        m.texture = static_cast<int>(flat->textures.size());
        flat->textures.push_back(std::move(t));
        material_uv[static_cast<size_t>(material)] = uv;
    }

    void Materials() {
        material_map.assign(scene->mNumMaterials, -1);
        const bool gltf = format == SCENE_FORMAT_GLTF || format == SCENE_FORMAT_GLB;
        for (unsigned i = 0; i < scene->mNumMaterials; ++i) {
            const aiMaterial* in = scene->mMaterials[i];
            aiString name;
            in->Get(AI_MATKEY_NAME, name);
            // The library adds a stand-in for faces without a material: the glTF reader an
            // unnamed last one, the others one with its fixed name. Those faces get the default.
            const bool stand_in =
                strcmp(name.C_Str(), AI_DEFAULT_MATERIAL_NAME) == 0 ||
                (gltf && i + 1 == scene->mNumMaterials && name.length == 0) ||
                (format == SCENE_FORMAT_OBJ && undefined_materials->count(name.C_Str()));
            if (stand_in) continue;
            FlatMaterial out;
            out.name = name.C_Str();
            for (int k = 0; k < 3; ++k) {
                out.ambient[k] = 0.2;
                out.diffuse[k] = 0.8;
                out.specular[k] = 0.0;
            }
            Colour(in, AI_MATKEY_COLOR_AMBIENT, out.ambient);
            Colour(in, AI_MATKEY_COLOR_DIFFUSE, out.diffuse);
            if (gltf) Colour(in, AI_MATKEY_BASE_COLOR, out.diffuse);
            aiColor4D given;
            const bool has_specular = in->Get(AI_MATKEY_COLOR_SPECULAR, given) == AI_SUCCESS;
            Colour(in, AI_MATKEY_COLOR_SPECULAR, out.specular);
            // The formats read here give the specular exponent itself (OBJ's Ns, COLLADA's and
            // FBX's shininess); only 3DS, read by lib3ds, gives a fraction.
            float shininess = 0.0f;
            out.shininess = 0.0;
            if (in->Get(AI_MATKEY_SHININESS, shininess) == AI_SUCCESS && std::isfinite(shininess) &&
                shininess > 0.0f) {
                out.shininess = shininess > MAX_SHININESS ? MAX_SHININESS : shininess;
            }
            if (glossy_materials && gltf && !has_specular) GlossyFromMetallicRoughness(in, &out);
            material_map[i] = static_cast<int>(flat->materials.size());
            flat->materials.push_back(std::move(out));
            material_uv.push_back(0);
            Texture(in, material_map[i]);
        }
    }

    bool Mesh(const aiMesh* in, const aiMatrix4x4& world) {
        FlatMesh out;
        out.name = in->mName.C_Str();
        const unsigned n = in->mVertices ? in->mNumVertices : 0;
        if (n > static_cast<unsigned>(INT_MAX) / 3) {
            *reason = "mesh \"" + out.name + "\" has more vertices than the program can hold";
            return false;
        }
        const bool moved = !IsIdentity(world);
        aiMatrix3x3 normal_matrix(world);
        // A node that mirrors turns its faces inside out; their corners are reversed, so that the
        // side the file calls the front stays the front. A basis that mirrors does the same.
        const bool mirrored = (normal_matrix.Determinant() < 0.0f) != axes.Mirrors();
        mirrored_any |= mirrored;
        if (normal_matrix.Determinant() != 0.0f) normal_matrix.Inverse().Transpose();
        bool normals_usable = in->mNormals != nullptr;
        out.points.resize(3 * static_cast<size_t>(n));
        out.normals.resize(3 * static_cast<size_t>(n));
        for (unsigned v = 0; v < n; ++v) {
            aiVector3D p = in->mVertices[v];
            if (moved) p = world * p;
            if (!Finite3(p.x, p.y, p.z)) {
                *reason = "mesh \"" + out.name + "\" has a vertex that is not a finite point";
                return false;
            }
            float* q = &out.points[3 * static_cast<size_t>(v)];
            q[0] = p.x;
            q[1] = p.y;
            q[2] = p.z;
            axes.Apply(q);
            if (!normals_usable) continue;
            aiVector3D m = in->mNormals[v];
            if (moved) m = (normal_matrix * m).NormalizeSafe();
            if (!Finite3(m.x, m.y, m.z)) {
                normals_usable = false;
                continue;
            }
            float* r = &out.normals[3 * static_cast<size_t>(v)];
            r[0] = m.x;
            r[1] = m.y;
            r[2] = m.z;
            axes.Apply(r);
        }
        const int material =
            in->mMaterialIndex < material_map.size() ? material_map[in->mMaterialIndex] : -1;
        if (material >= 0 && flat->materials[static_cast<size_t>(material)].texture >= 0) {
            const unsigned set = material_uv[static_cast<size_t>(material)];
            const aiVector3D* uv =
                set < AI_MAX_NUMBER_OF_TEXTURECOORDS ? in->mTextureCoords[set] : nullptr;
            if (uv && n > 0) {
                out.texcoords.resize(2 * static_cast<size_t>(n));
                // The library's v runs up from the image's bottom.
                for (unsigned v = 0; v < n; ++v) {
                    out.texcoords[2 * static_cast<size_t>(v)] = uv[v].x;
                    out.texcoords[2 * static_cast<size_t>(v) + 1] = 1.0f - uv[v].y;
                }
            } else {
                Warn(material, "mesh " + out.name + " has no texture coordinates");
            }
        }
        for (unsigned f = 0; f < in->mNumFaces; ++f) {
            const aiFace& face = in->mFaces[f];
            if (face.mNumIndices == 1 || face.mNumIndices == 2) {
                if (flat->ignored_primitives < INT_MAX) ++flat->ignored_primitives;
                continue;
            }
            if (face.mNumIndices < 3 || !face.mIndices) continue;
            for (unsigned c = 0; c < face.mNumIndices; ++c) {
                if (face.mIndices[c] >= n) {
                    *reason =
                        "a face of mesh \"" + out.name + "\" uses a vertex the mesh does not have";
                    return false;
                }
            }
            // Polygons are already split by the library; a fan covers any it left.
            for (unsigned c = 2; c < face.mNumIndices; ++c) {
                out.faces.push_back(static_cast<int>(face.mIndices[0]));
                out.faces.push_back(static_cast<int>(face.mIndices[mirrored ? c : c - 1]));
                out.faces.push_back(static_cast<int>(face.mIndices[mirrored ? c - 1 : c]));
                out.face_materials.push_back(material);
            }
            if (out.faces.size() > static_cast<size_t>(INT_MAX)) {
                *reason = "mesh \"" + out.name + "\" has more faces than the program can hold";
                return false;
            }
        }
        // A mesh of points and lines only contributes nothing to draw or light.
        if (out.faces.empty()) return true;
        if (!normals_usable) SmoothNormals(&out, SMOOTHING_ANGLE_DEGREES);
        flat->meshes.push_back(std::move(out));
        return true;
    }

    // Depth first, pre-order: a node's own meshes before its children's.
    bool Nodes(const aiNode* root) {
        struct Pending {
            const aiNode* node;
            aiMatrix4x4 parent;
        };
        std::vector<Pending> stack{{root, aiMatrix4x4()}};
        while (!stack.empty()) {
            Pending p = stack.back();
            stack.pop_back();
            const aiMatrix4x4 world = p.parent * p.node->mTransformation;
            for (unsigned i = 0; i < p.node->mNumMeshes; ++i) {
                const unsigned index = p.node->mMeshes[i];
                if (index >= scene->mNumMeshes || !scene->mMeshes[index]) {
                    *reason = "a node refers to a mesh the file does not have";
                    return false;
                }
                if (!Mesh(scene->mMeshes[index], world)) return false;
            }
            for (unsigned c = p.node->mNumChildren; c > 0; --c) {
                if (p.node->mChildren[c - 1]) stack.push_back({p.node->mChildren[c - 1], world});
            }
        }
        return true;
    }

    void Point(const aiMatrix4x4& world, const aiVector3D& local, double out[3]) const {
        const aiVector3D p = world * local;
        out[0] = p.x;
        out[1] = p.y;
        out[2] = p.z;
        axes.Apply(out);
    }

    const aiNode* NodeNamed(const aiString& name) const {
        return scene->mRootNode ? scene->mRootNode->FindNode(name) : nullptr;
    }

    void Cameras() {
        for (unsigned i = 0; i < scene->mNumCameras; ++i) {
            const aiCamera* in = scene->mCameras[i];
            const aiNode* node = NodeNamed(in->mName);
            const aiMatrix4x4 world = node ? WorldTransform(node) : aiMatrix4x4();
            SceneCamera out{};
            // The glTF reader copies the node's translation into the camera as well, where it
            // would count twice: a glTF camera sits at its node's origin.
            const bool gltf = format == SCENE_FORMAT_GLTF || format == SCENE_FORMAT_GLB;
            const aiVector3D local = gltf ? aiVector3D(0, 0, 0) : in->mPosition;
            Point(world, local, out.position);
            Point(world, local + in->mLookAt, out.target);
            out.roll = 0.0;
            // The viewer takes the vertical angle. The glTF reader gives the file's vertical
            // angle times the aspect ratio; the other readers the true horizontal angle.
            const double h = in->mHorizontalFOV;
            const double aspect = in->mAspect > 0.0f ? in->mAspect : 0.0;
            double vertical;
            if (format == SCENE_FORMAT_GLTF || format == SCENE_FORMAT_GLB) {
                vertical = aspect > 0.0 ? h / aspect : h;
            } else {
                vertical = 2.0 * atan(tan(h / 2.0) / (aspect > 0.0 ? aspect : VIEW_ASPECT));
            }
            out.fov = vertical * 180.0 / PI;
            if (!(out.fov > 0.0 && out.fov < 180.0)) out.fov = 45.0;
            if (!Finite3(out.position[0], out.position[1], out.position[2]) ||
                !Finite3(out.target[0], out.target[1], out.target[2])) {
                continue;
            }
            flat->cameras.push_back(out);
        }
    }

    void Lights() {
        for (unsigned i = 0; i < scene->mNumLights; ++i) {
            const aiLight* in = scene->mLights[i];
            if (in->mType != aiLightSource_POINT && in->mType != aiLightSource_SPOT) continue;
            const aiNode* node = NodeNamed(in->mName);
            const aiMatrix4x4 world = node ? WorldTransform(node) : aiMatrix4x4();
            SceneLight out{};
            Point(world, in->mPosition, out.position);
            out.color[0] = in->mColorDiffuse.r;
            out.color[1] = in->mColorDiffuse.g;
            out.color[2] = in->mColorDiffuse.b;
            if (in->mType == aiLightSource_SPOT) {
                out.spot = 1;
                Point(world, in->mPosition + in->mDirection, out.spot_target);
                out.fall_off = in->mAngleOuterCone * 180.0 / PI;
            }
            flat->lights.push_back(out);
        }
    }
};

}  // namespace

int ImportWithAssimp(const char* path, SceneFormat format, char up_axis, FlatScene* flat,
                     std::string* reason, bool glossy_materials) {
    *flat = FlatScene{};
    const std::string real = path;
    const std::string extension = SceneFormatExtension(format);
    std::string shown = real;
    if (!extension.empty() && !EndsWithExtension(real, extension)) shown = real + "." + extension;

    std::set<std::string> undefined_materials;
    Assimp::DefaultLogger::create(nullptr, Assimp::Logger::NORMAL, 0);
    Assimp::DefaultLogger::get()->attachStream(new UndefinedMaterialLog(&undefined_materials),
                                               Assimp::Logger::Err | Assimp::Logger::Warn);
    struct LoggerEnd {
        ~LoggerEnd() { Assimp::DefaultLogger::kill(); }
    } logger_end;
    Assimp::Importer importer;
    importer.SetIOHandler(new ShownNameIOSystem(shown, real));
    // Points and lines are kept by the library and counted and left out here; normals the file
    // lacks are made by the program's own rule, so the library makes none.
    const aiScene* scene = importer.ReadFile(shown, aiProcess_Triangulate);
    if (!scene) {
        *reason = importer.GetErrorString();
        if (reason->empty()) *reason = "unknown error";
        return -1;
    }
    if (!scene->mRootNode || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE)) {
        *reason = "the file holds no complete scene";
        return -1;
    }
    // The file's own axes, decided now that the library has read it: some formats say so in
    // the file, some readers turn their files y-up themselves.
    Basis own = Z_UP;
    switch (format) {
        case SCENE_FORMAT_FBX:
            own = FbxBasis(scene);
            break;
        case SCENE_FORMAT_OTHER:
            own = LibraryTurnsYUp(real) ? Y_UP : Z_UP;
            break;
        default:
            own = SceneFormatUpAxis(format) == 'y' ? Y_UP : Z_UP;
            break;
    }
    // -up names the axis that is up in the coordinates as the library hands them over.
    const Basis given = up_axis == 'y' ? Y_UP : Z_UP;
    const Basis used = up_axis ? given : own;
    Converter converter{scene, format, used, flat, reason, &undefined_materials, glossy_materials,
                        {}};
    converter.scene_path = real;
    converter.Materials();
    if (!converter.Nodes(scene->mRootNode)) return -1;
    converter.Cameras();
    converter.Lights();
    flat->up_axis = used.UpAxis();
    flat->up_overridden = up_axis && !(used == own);
    // Before the program followed a file's own axes and mirroring nodes, it read every file of
    // a format with the format's axis, or -up's.
    const Basis before = up_axis ? given : (SceneFormatUpAxis(format) == 'y' ? Y_UP : Z_UP);
    flat->reoriented = !(used == before) || converter.mirrored_any;
    return 1;
}

void SmoothNormals(FlatMesh* mesh, double max_angle_degrees) {
    const size_t face_count = mesh->faces.size() / 3;
    const double min_cos = cos(max_angle_degrees * PI / 180.0);
    auto point = [&](int v) { return &mesh->points[3 * static_cast<size_t>(v)]; };

    std::vector<std::array<double, 3>> face_normals(face_count);
    for (size_t f = 0; f < face_count; ++f) {
        const float* p0 = point(mesh->faces[3 * f]);
        const float* p1 = point(mesh->faces[3 * f + 1]);
        const float* p2 = point(mesh->faces[3 * f + 2]);
        const double a[3] = {double(p1[0]) - p0[0], double(p1[1]) - p0[1], double(p1[2]) - p0[2]};
        const double b[3] = {double(p2[0]) - p0[0], double(p2[1]) - p0[1], double(p2[2]) - p0[2]};
        std::array<double, 3> n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                   a[0] * b[1] - a[1] * b[0]};
        const double length = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double& x : n) x = length > 0.0 ? x / length : 0.0;
        face_normals[f] = n;
    }

    // Faces meet where their corners have the same position, whether or not they share the
    // vertex: OBJ and STL files give every corner a vertex of its own.
    std::map<std::array<float, 3>, std::vector<size_t>> faces_at;
    for (size_t corner = 0; corner < 3 * face_count; ++corner) {
        const float* p = point(mesh->faces[corner]);
        std::vector<size_t>& list = faces_at[{p[0] + 0.0f, p[1] + 0.0f, p[2] + 0.0f}];
        if (list.empty() || list.back() != corner / 3) list.push_back(corner / 3);
    }

    const size_t original_count = mesh->points.size() / 3;
    std::vector<float> normals(mesh->points.size(), 0.0f);
    std::vector<char> assigned(original_count, 0);
    std::map<std::array<uint32_t, 4>, int> copies;
    for (size_t corner = 0; corner < 3 * face_count; ++corner) {
        const size_t f = corner / 3;
        const int v = mesh->faces[corner];
        const float* p = point(v);
        const std::vector<size_t>& around = faces_at[{p[0] + 0.0f, p[1] + 0.0f, p[2] + 0.0f}];
        const std::array<double, 3>& own = face_normals[f];
        const bool degenerate = own[0] == 0.0 && own[1] == 0.0 && own[2] == 0.0;
        double sum[3] = {0.0, 0.0, 0.0};
        for (size_t g : around) {
            const std::array<double, 3>& other = face_normals[g];
            // A face without area has no side of its own and takes the normal of all around it.
            if (degenerate ||
                own[0] * other[0] + own[1] * other[1] + own[2] * other[2] >= min_cos) {
                for (int k = 0; k < 3; ++k) sum[k] += other[k];
            }
        }
        const double length = sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
        float n[3];
        for (int k = 0; k < 3; ++k)
            n[k] = length > 0.0 ? static_cast<float>(sum[k] / length) : 0.0f;

        // The scene keeps one normal per vertex: a corner that needs another normal than the one
        // its vertex already has gets a copy of the vertex, shared by the corners that need the
        // same normal.
        int target = v;
        if (!assigned[v]) {
            assigned[v] = 1;
        } else if (memcmp(&normals[3 * static_cast<size_t>(v)], n, sizeof n) != 0) {
            std::array<uint32_t, 4> key{{static_cast<uint32_t>(v), 0, 0, 0}};
            memcpy(&key[1], n, sizeof n);
            auto found = copies.find(key);
            if (found != copies.end()) {
                target = found->second;
            } else {
                target = static_cast<int>(mesh->points.size() / 3);
                copies[key] = target;
                const float copy[3] = {p[0], p[1], p[2]};
                mesh->points.insert(mesh->points.end(), copy, copy + 3);
                if (!mesh->texcoords.empty()) {
                    const float uv[2] = {mesh->texcoords[2 * static_cast<size_t>(v)],
                                         mesh->texcoords[2 * static_cast<size_t>(v) + 1]};
                    mesh->texcoords.insert(mesh->texcoords.end(), uv, uv + 2);
                }
                normals.resize(mesh->points.size());
            }
        }
        memcpy(&normals[3 * static_cast<size_t>(target)], n, sizeof n);
        mesh->faces[corner] = target;
    }
    mesh->normals = std::move(normals);
}
