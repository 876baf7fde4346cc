// scene/textured_corners.cpp: image files named by a scene, the scene's texture records, and the
// colours of the textured corners.
#include "textured_corners.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "scene/child_process.h"
#include "scene_records.h"

namespace {

// An image file larger than this cannot hold an image the decoder would accept.
const long long MAX_TEXTURE_FILE_BYTES = 1ll << 30;

// Works on the text alone: "a/b/room.obj" gives "a/b", "/room.obj" gives "/", and a bare
// "room.obj" gives ".", so the result can always be joined with a further name.
std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// stat follows links, so a link to a regular file passes, while a folder or a dangling link does
// not.
bool IsRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The entry of folder named name, exactly or (loose) without regard to case; "" when none.
std::string FindEntry(const std::string& folder, const std::string& name, bool loose) {
    const std::string exact = folder + "/" + name;
    struct stat info;
    // The exact spelling is tried first, so where "Wood.png" and "wood.png" both exist, a loose
    // search still takes the one that was written. Entries of any kind count, since Locate also
    // uses this to step through folders.
    if (stat(exact.c_str(), &info) == 0) return exact;
    if (!loose) return "";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return "";
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            // The name is copied into found here because the entry belongs to the directory stream
            // and must not be used after closedir. If several entries differ only in case, the
            // first one readdir yields is taken.
            found = folder + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Whether path, with every link followed, lies inside folder.
bool Inside(const std::string& path, const std::string& folder) {
    char real_path[PATH_MAX], real_folder[PATH_MAX];
    // realpath needs both paths to exist; if either cannot be resolved, the answer is false, as if
    // the path lay outside.
    if (!realpath(path.c_str(), real_path) || !realpath(folder.c_str(), real_folder)) return false;
    std::string base = real_folder;
    // The closing slash keeps a sibling with the same beginning out: without it,
    // "/data/room2/a.png" would pass as lying inside "/data/room". The root already ends in a
    // slash.
    if (base != "/") base += "/";
    return strncmp(real_path, base.c_str(), base.size()) == 0;
}

// Makes two attempts: the path as written, followed part by part below folder, then its last part
// alone directly in folder. Either result must be a regular file that Inside accepts. Returns the
// path found, or "" with reason set.
std::string Locate(const std::string& folder, const std::string& written, bool loose,
                   std::string* reason) {
    std::string name = written;
    if (loose) {
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
    }
    std::vector<std::string> parts;
    size_t from = 0;
    // The bound is <= so that the last part is taken too; when no slash remains, from becomes size
    // + 1 and ends the loop. Doubled or trailing slashes give empty parts, which are dropped
    // below: "./maps//wood.png" keeps "maps" and "wood.png".
    while (from <= name.size()) {
        size_t to = name.find('/', from);
        if (to == std::string::npos) to = name.size();
        parts.push_back(name.substr(from, to - from));
        from = to + 1;
    }
    const bool absolute = !name.empty() && name[0] == '/';
    const bool drive = name.size() > 1 && name[1] == ':';
    bool climbs = false;
    std::vector<std::string> kept;
    for (const std::string& p : parts) {
        if (p == "..") climbs = true;
        if (!p.empty() && p != ".") kept.push_back(p);
    }
    if (kept.empty()) {
        *reason = "the name is empty";
        return "";
    }
    // A name that starts at the root or a drive, or has ".." anywhere, is never followed as
    // written. "C:/maps/wood.png" and "../maps/wood.png" both go straight to the search for
    // "wood.png" beside the scene.
    if (!absolute && !drive && !climbs) {
        std::string at = folder;
        for (const std::string& p : kept) {
            // Walking one part at a time lets a loose search match the case of each folder on the
            // way as well as that of the file.
            at = FindEntry(at, p, loose);
            if (at.empty()) break;
        }
        // Links met on the way may lead elsewhere, so the finished path is tested as a whole. A
        // failure here is not final: the search beside the scene still follows.
        if (!at.empty() && IsRegularFile(at) && Inside(at, folder)) return at;
    }
    // Names written on another machine often carry its folders: the file itself may still be
    // beside the scene.
    const std::string beside = FindEntry(folder, kept.back(), loose);
    if (!beside.empty() && IsRegularFile(beside)) {
        if (Inside(beside, folder)) return beside;
        *reason = "the file lies outside the scene file's folder";
        return "";
    }
    *reason = "no such file in the scene file's folder";
    return "";
}

// Whether any face of the mesh is textured; a mesh without texture coordinates has none.
bool AnyTexturedFace(const Scene& scene, const SceneMesh& mesh) {
    if (!mesh.texcoords) return false;
    for (int f = 0; f < mesh.face_count; ++f) {
        if (FaceMaterial(scene, mesh.faces[f]).texture) return true;
    }
    return false;
}

}  // namespace

void PrintTextureWarning(const std::string& texture, const std::string& material,
                         const std::string& reason) {
    printf(
        " Warning: texture %s of material %s could not be read (%s); using the material's "
        "colour alone.\n",
        texture.c_str(), material.c_str(), reason.c_str());
}

bool ReadTextureFile(const std::string& scene_path, const std::string& name, bool loose_names,
                     std::vector<unsigned char>* bytes, std::string* reason) {
    // Locate has already filled in reason when it returns an empty path.
    const std::string path = Locate(Folder(scene_path), name, loose_names, reason);
    if (path.empty()) return false;
    // In the import's child, an image file lengthens its time limit as the scene's side files do.
    ReportOpenedFile(path);
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        *reason = strerror(errno);
        return false;
    }
    // The size comes from seeking to the end. ok carries the first failure through the later
    // steps, each of which is then skipped, so that the file is closed in one place before the
    // failure is reported.
    bool ok = fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? ftell(file) : -1;
    ok = ok && size >= 0 && fseek(file, 0, SEEK_SET) == 0;
    // Tested before the resize, so an oversized file never causes a large allocation. A file of
    // exactly 1 GiB still passes.
    if (ok && size > MAX_TEXTURE_FILE_BYTES) {
        fclose(file);
        *reason = "the file is larger than 1 GiB";
        return false;
    }
    try {
        if (ok) bytes->resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        fclose(file);
        *reason = "the file does not fit in memory";
        return false;
    }
    // An empty file counts as read and leaves bytes empty; a short read is a failure, after which
    // bytes already has its new size and its contents are not to be used.
    ok = ok && (size == 0 || fread(bytes->data(), 1, bytes->size(), file) == bytes->size());
    fclose(file);
    if (!ok) {
        *reason = "the file cannot be read";
        return false;
    }
    return true;
}

// Copies everything it is given, so image and encoded may be released afterwards. The caller owns
// the result and gives it back through FreeSceneTexture.
SceneTexture* NewSceneTexture(const std::string& name, const TextureImage& image,
                              const std::vector<unsigned char>& encoded, TextureWrap wrap_u,
                              TextureWrap wrap_v) {
    SceneTexture* t = nullptr;
    const size_t pixels = image.rgba.size();
    const bool embeddable = *EmbeddableImageType(encoded.data(), encoded.size()) != '\0';
    // A failure part way hands a half-built record to FreeSceneTexture, which frees every pointer
    // in it. This relies on Allocate returning zeroed memory, so that members not yet reached are
    // null.
    if (!Allocate(&t, 1) || !Allocate(&t->name, name.size() + 1) || !Allocate(&t->rgba, pixels) ||
        (embeddable && !Allocate(&t->encoded, encoded.size()))) {
        FreeSceneTexture(t);
        ReportFailure(" Memory allocation for scene textures failed!");
        return nullptr;
    }
    // The terminating zero is not copied: the extra byte allocated for it must already be zero
    // from Allocate.
    memcpy(t->name, name.data(), name.size());
    // pixels is the length of image.rgba, not a count of whole pixels, and serves directly as the
    // number of bytes to copy.
    if (pixels > 0) memcpy(t->rgba, image.rgba.data(), pixels);
    if (embeddable) {
        memcpy(t->encoded, encoded.data(), encoded.size());
        t->encoded_size = encoded.size();
    }
    t->width = image.width;
    t->height = image.height;
    t->wrap_u = wrap_u;
    t->wrap_v = wrap_v;
    return t;
}

// Accepts null and partly filled records, since free ignores null members.
void FreeSceneTexture(SceneTexture* texture) {
    if (!texture) return;
    free(texture->name);
    free(texture->rgba);
    free(texture->encoded);
    free(texture);
}

void FreeTexturedCorners(SceneMesh* mesh) {
    // The number of vectors comes from face_count, so this must run before the mesh's face count
    // changes. A mesh without corner colours has no vectors to walk.
    const size_t corners = mesh->corner_colours ? 3 * static_cast<size_t>(mesh->face_count) : 0;
    for (size_t c = 0; c < corners; ++c) {
        if (mesh->corner_unshadowed) free(mesh->corner_unshadowed[c]);
        if (mesh->corner_shadowed) free(mesh->corner_shadowed[c]);
        if (mesh->corner_interreflected) free(mesh->corner_interreflected[c]);
    }
    free(mesh->corner_colours);
    free(mesh->corner_unshadowed);
    free(mesh->corner_shadowed);
    free(mesh->corner_interreflected);
    // Clearing the pointers makes a second call harmless and lets AllocateCornerInterreflected see
    // that the mesh has no textured corners.
    mesh->corner_colours = nullptr;
    mesh->corner_unshadowed = mesh->corner_shadowed = mesh->corner_interreflected = nullptr;
}

int ColourTexturedCorners(Scene* scene, int coeff_count) {
    // Each texture's sums are made when a face first needs them and kept for the others.
    std::vector<std::unique_ptr<TextureMeans>> means(static_cast<size_t>(scene->material_count));
    const size_t coeffs = static_cast<size_t>(coeff_count);
    for (int m = 0; m < scene->mesh_count; ++m) {
        SceneMesh* mesh = &scene->meshes[m];
        if (!AnyTexturedFace(*scene, *mesh)) continue;
        const size_t corners = 3 * static_cast<size_t>(mesh->face_count);
        // The arrays cover every corner of the mesh, textured or not, so that a corner's index
        // follows from its face alone: corner 2 of face 4 is 3 * 4 + 2 = 14. Only textured faces
        // get vectors below.
        if (!Allocate(&mesh->corner_colours, corners) ||
            !Allocate(&mesh->corner_unshadowed, corners) ||
            !Allocate(&mesh->corner_shadowed, corners)) {
            return ReportFailure(" Memory allocation for scene textured corners failed!");
        }
        for (int f = 0; f < mesh->face_count; ++f) {
            const SceneFace& face = mesh->faces[f];
            const SceneMaterial& material = FaceMaterial(*scene, face);
            const SceneTexture* texture = material.texture;
            if (!texture) continue;
            // Only the file's materials carry textures, never the default one.
            std::unique_ptr<TextureMeans>& sums = means[static_cast<size_t>(material.index)];
            if (!sums) {
                try {
                    sums.reset(new TextureMeans);
                } catch (const std::bad_alloc&) {
                    return ReportFailure(" Memory allocation for scene textured corners failed!");
                }
                if (!sums->Build(texture->rgba, texture->width, texture->height)) {
                    return ReportFailure(" Memory allocation for scene textured corners failed!");
                }
            }
            // All three corners' coordinates are gathered before the next loop because each
            // CornerMean call takes the whole triangle along with the corner it is asked about.
            double uv[3][2];
            for (int c = 0; c < 3; ++c) {
                uv[c][0] = mesh->texcoords[face.vertices[c]][0];
                uv[c][1] = mesh->texcoords[face.vertices[c]][1];
            }
            for (int c = 0; c < 3; ++c) {
                const size_t corner = 3 * static_cast<size_t>(f) + c;
                double mean[3];
                sums->CornerMean(uv, c, static_cast<TextureWrap>(texture->wrap_u),
                                 static_cast<TextureWrap>(texture->wrap_v), mean);
                // The texture tints the material's colour channel by channel: a diffuse red of 0.8
                // with a mean of 0.5 gives 0.4.
                for (int k = 0; k < 3; ++k)
                    mesh->corner_colours[corner][k] = material.diffuse[k] * mean[k];
                // The vectors are only allocated here, with coeff_count entries for each corner;
                // nothing in this function computes their contents.
                if (!Allocate(&mesh->corner_unshadowed[corner], coeffs) ||
                    !Allocate(&mesh->corner_shadowed[corner], coeffs)) {
                    return ReportFailure(" Memory allocation for scene textured corners failed!");
                }
            }
        }
        // A mesh refined after its interreflected vectors were made keeps them for its corners.
        if (mesh->interreflected && AllocateCornerInterreflected(*scene, mesh, coeff_count) == -1)
            return -1;
    }
    return 1;
}

int AllocateCornerInterreflected(const Scene& scene, SceneMesh* mesh, int coeff_count) {
    // Having nothing to do counts as success, so this can be called for any mesh, and a repeated
    // call keeps the vectors already there.
    if (!mesh->corner_colours || mesh->corner_interreflected) return 1;
    const size_t corners = 3 * static_cast<size_t>(mesh->face_count);
    if (!Allocate(&mesh->corner_interreflected, corners))
        return ReportFailure(" Memory allocation for scene textured corners failed!");
    for (int f = 0; f < mesh->face_count; ++f) {
        // Corners of untextured faces keep their place in the array but get no vector, so code
        // that reads the array must check the face first.
        if (!FaceTextured(scene, *mesh, f)) continue;
        for (int c = 0; c < 3; ++c) {
            if (!Allocate(&mesh->corner_interreflected[3 * static_cast<size_t>(f) + c],
                          static_cast<size_t>(coeff_count))) {
                return ReportFailure(" Memory allocation for scene textured corners failed!");
            }
        }
    }
    return 1;
}

// Looks at the materials alone, so it can be true although no face uses the textured material or
// the meshes lack texture coordinates; ColourTexturedCorners then makes no corners.
bool SceneTextured(const Scene& scene) {
    for (int i = 0; i < scene.material_count; ++i) {
        if (scene.materials[i].texture) return true;
    }
    return false;
}
