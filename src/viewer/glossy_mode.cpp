// viewer/glossy_mode.cpp: the glossy mode, whose colours follow the eye: the best diffuse colour
// of each vertex plus the glossy highlight seen from the camera, drawn directly in every frame.
#include <GL/glut.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/math_constants.h"
#include "common/thread_count.h"
#include "sh/glossy.h"
#include "sh/projection.h"
#include "viewer/viewer_state.h"
#include "viewer_callbacks.h"

namespace {

// What the colours are made from, kept between the frames. Vertex records are numbered across
// the meshes; a vertex shows its last corner, as in the other modes, so its specular colour and
// lobe are those of its last corner's face.
struct GlossyFrame {
    const Scene* scene = nullptr;  // the scene the records below were set up for
    const double* matrices = nullptr;
    std::vector<size_t> mesh_base;
    std::vector<std::vector<double>> lobes;  // by material, the default material's first
    std::vector<GlossyVertex> vertices;      // lobe null for a record no face uses
    std::vector<const ShRgb*> diffuse;       // the diffuse vector each record shows
    // The diffuse vector of each textured corner, which has its own: the textured faces'
    // corners of every mesh one after another.
    std::vector<const ShRgb*> corner_diffuse;
    std::vector<ShRgb> transfer;  // T of every record
    // The diffuse light of every record and of every textured corner, for scale and light.
    std::vector<ShRgb> diffuse_colours;
    std::vector<ShRgb> corner_diffuse_colours;
    std::vector<ShRgb> colours;              // of every record, for eye, scale and light
    std::vector<ShRgb> highlights;           // the glossy part of each record's colour
    std::vector<ShRgb> light;                // the light T was made from
    double eye[3] = {0, 0, 0};
    double scale = 0;
    double diffuse_scale = 0;
    bool have_transfer = false;
    bool have_diffuse = false;
    bool have_colours = false;
};

GlossyFrame frame;

// Runs work(first, end) over 0 .. count - 1 split on the viewer's threads; a part whose thread
// cannot be had runs on this one.
void OnThreads(size_t count, const std::function<void(size_t, size_t)>& work) {
    const size_t threads = static_cast<size_t>(ThreadCount(viewer_input.threads));
    const size_t parts = std::max<size_t>(1, std::min(threads, count / 256 + 1));
    std::vector<std::thread> helpers;
    for (size_t k = 1; k < parts; ++k) {
        try {
            helpers.emplace_back(work, count * k / parts, count * (k + 1) / parts);
        } catch (const std::system_error&) {
            work(count * k / parts, count * (k + 1) / parts);
        } catch (const std::bad_alloc&) {
            work(count * k / parts, count * (k + 1) / parts);
        }
    }
    work(0, count / parts);
    for (std::thread& helper : helpers) helper.join();
}

bool SetUp() {
    const Scene& scene = *viewer_input.scene;
    const int n = viewer_input.coeff_count;
    const int bands = viewer_input.bands;
    try {
        frame = GlossyFrame();
        frame.scene = &scene;
        frame.matrices = viewer_input.glossy_matrices;
        frame.mesh_base.assign(static_cast<size_t>(scene.mesh_count) + 1, 0);
        for (int m = 0; m < scene.mesh_count; ++m)
            frame.mesh_base[m + 1] =
                frame.mesh_base[m] + static_cast<size_t>(scene.meshes[m].vertex_count);
        const size_t records = frame.mesh_base.back();
        frame.lobes.assign(static_cast<size_t>(scene.material_count) + 1,
                           std::vector<double>(static_cast<size_t>(bands)));
        for (int k = -1; k < scene.material_count; ++k) {
            const SceneMaterial& material = k < 0 ? scene.default_material : scene.materials[k];
            PhongLobeCoefficients(GlossyExponent(material.shininess), bands,
                                  frame.lobes[static_cast<size_t>(k + 1)].data());
        }
        frame.transfer.assign(records * static_cast<size_t>(n), ShRgb{0, 0, 0});
        frame.diffuse_colours.assign(records, ShRgb{0, 0, 0});
        frame.colours.assign(records, ShRgb{0, 0, 0});
        frame.highlights.assign(records, ShRgb{0, 0, 0});
        frame.light.assign(static_cast<size_t>(n), ShRgb{0, 0, 0});
        frame.vertices.assign(records, GlossyVertex{nullptr, nullptr, nullptr, nullptr, nullptr});
        frame.diffuse.assign(records, nullptr);
    } catch (const std::bad_alloc&) {
        frame = GlossyFrame();
        return false;
    }
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                const size_t r = frame.mesh_base[m] + static_cast<size_t>(v);
                frame.vertices[r] = GlossyVertex{
                    mesh.points[v], mesh.normals[v], FaceMaterial(scene, face).specular,
                    frame.lobes[static_cast<size_t>(face.material + 1)].data(),
                    &frame.transfer[r * static_cast<size_t>(n)]};
                // The interreflected vector when the run computed it.
                frame.diffuse[r] =
                    viewer_input.interreflected ? mesh.interreflected[v] : mesh.shadowed[v];
            }
        }
    }
    try {
        for (int m = 0; m < scene.mesh_count; ++m) {
            const SceneMesh& mesh = scene.meshes[m];
            ShRgb** corner_vectors =
                viewer_input.interreflected ? mesh.corner_interreflected : mesh.corner_shadowed;
            for (int f = 0; f < mesh.face_count; ++f) {
                if (!FaceTextured(scene, mesh, f)) continue;
                for (int c = 0; c < 3; ++c)
                    frame.corner_diffuse.push_back(corner_vectors[3 * static_cast<size_t>(f) + c]);
            }
        }
        frame.corner_diffuse_colours.assign(frame.corner_diffuse.size(), ShRgb{0, 0, 0});
    } catch (const std::bad_alloc&) {
        frame = GlossyFrame();
        return false;
    }
    return true;
}

// The eye in the scene's frame: the camera turned back by the scene's turns, which the frame
// applies as Rx(tilt) Rz(spin) to the scene.
void SceneEye(double eye[3]) {
    const SceneCamera& camera = viewer_input.scene->cameras[viewer_state.camera_index];
    const double tilt = -viewer_state.tilt_angle * PI / 180.0;
    const double spin = -viewer_state.spin_angle * PI / 180.0;
    const double* e = camera.position;
    const double y = e[1] * std::cos(tilt) - e[2] * std::sin(tilt);
    const double z = e[1] * std::sin(tilt) + e[2] * std::cos(tilt);
    eye[0] = e[0] * std::cos(spin) - y * std::sin(spin);
    eye[1] = e[0] * std::sin(spin) + y * std::cos(spin);
    eye[2] = z;
}

void Update(double scale) {
    const int n = viewer_input.coeff_count;
    const size_t light_bytes = sizeof(ShRgb) * static_cast<size_t>(n);
    const ShRgb* light = CurrentLight();
    if (!frame.have_transfer || memcmp(frame.light.data(), light, light_bytes) != 0) {
        memcpy(frame.light.data(), light, light_bytes);
        const size_t matrix_doubles = GlossyMatrixSize(n);
        OnThreads(frame.vertices.size(), [n, light, matrix_doubles](size_t first, size_t end) {
            for (size_t r = first; r < end; ++r) {
                if (!frame.vertices[r].lobe) continue;
                TransferLight(frame.matrices + r * matrix_doubles, light,
                              &frame.transfer[r * static_cast<size_t>(n)], n);
            }
        });
        frame.have_transfer = true;
        frame.have_diffuse = false;
    }
    // The diffuse light does not follow the eye: it is made again only for a new light or scale.
    if (!frame.have_diffuse || scale != frame.diffuse_scale) {
        OnThreads(frame.vertices.size(), [n, light, scale](size_t first, size_t end) {
            for (size_t r = first; r < end; ++r) {
                if (frame.vertices[r].lobe)
                    frame.diffuse_colours[r] = ShDot(light, frame.diffuse[r], n, scale);
            }
        });
        OnThreads(frame.corner_diffuse.size(), [n, light, scale](size_t first, size_t end) {
            for (size_t k = first; k < end; ++k)
                frame.corner_diffuse_colours[k] = ShDot(light, frame.corner_diffuse[k], n, scale);
        });
        frame.diffuse_scale = scale;
        frame.have_diffuse = true;
        frame.have_colours = false;
    }
    double eye[3];
    SceneEye(eye);
    if (frame.have_colours && memcmp(eye, frame.eye, sizeof eye) == 0 && scale == frame.scale)
        return;
    memcpy(frame.eye, eye, sizeof eye);
    frame.scale = scale;
    const int bands = viewer_input.bands;
    OnThreads(frame.vertices.size(), [bands, scale](size_t first, size_t end) {
        for (size_t r = first; r < end; ++r) {
            const GlossyVertex& vertex = frame.vertices[r];
            if (!vertex.lobe) continue;
            const ShRgb& diffuse = frame.diffuse_colours[r];
            const ShRgb glossy = GlossyColour(vertex, frame.eye, bands);
            frame.highlights[r] = ShRgb{scale * glossy.r, scale * glossy.g, scale * glossy.b};
            frame.colours[r] = ShRgb{diffuse.r + scale * glossy.r, diffuse.g + scale * glossy.g,
                                     diffuse.b + scale * glossy.b};
        }
    });
    frame.have_colours = true;
}

}  // namespace

void DrawShGlossy(double scale) {
    if (!viewer_input.glossy_matrices) return;
    if (frame.scene != viewer_input.scene || frame.matrices != viewer_input.glossy_matrices) {
        if (!SetUp()) return;
    }
    Update(scale);
    const Scene& scene = *viewer_input.scene;
    const ShRgb* corner_diffuse = frame.corner_diffuse_colours.data();
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const bool textured = FaceTextured(scene, mesh, f);
            glBegin(GL_TRIANGLES);
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                const size_t r = frame.mesh_base[m] + static_cast<size_t>(v);
                // No clamping, as in the other SH modes. A textured corner shows its own diffuse
                // light and its vertex's highlight.
                ShRgb colour = frame.colours[r];
                if (textured) {
                    const ShRgb& diffuse = *corner_diffuse++;
                    const ShRgb& highlight = frame.highlights[r];
                    colour = ShRgb{diffuse.r + highlight.r, diffuse.g + highlight.g,
                                   diffuse.b + highlight.b};
                }
                glColor3f(static_cast<GLfloat>(colour.r), static_cast<GLfloat>(colour.g),
                          static_cast<GLfloat>(colour.b));
                glVertex3f(static_cast<GLfloat>(mesh.points[v][0]),
                           static_cast<GLfloat>(mesh.points[v][1]),
                           static_cast<GLfloat>(mesh.points[v][2]));
            }
            glEnd();
        }
    }
}
