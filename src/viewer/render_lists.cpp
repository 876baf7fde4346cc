// viewer/render_lists.cpp: the render modes, as display lists or drawn directly.
#include <GL/glut.h>

#include <cmath>
#include <vector>

#include "common/degrees.h"
#include "scene/texture_image.h"
#include "sh/relight.h"
#include "sh/sh_rotation.h"
#include "viewer/viewer_state.h"
#include "viewer_callbacks.h"

namespace {

// The light in use, worked out again whenever light_serial has moved on.
std::vector<ShRgb> current_light;
int light_serial = 0;
int current_light_serial = -1;

// The colours an SH mode's vertices were last given, every mesh's vertices one after another,
// with the light and scale they were computed for; indexed by RenderMode. The vectors they are
// made from are gathered once per scene, not at every turn of the light.
struct ModeColours {
    const Scene* scene = nullptr;                // the scene the vectors below were gathered from
    std::vector<const ShRgb*> transfers;         // of each vertex
    std::vector<const ShRgb*> corner_transfers;  // of each textured corner
    std::vector<float> colours;  // red, green, blue of each vertex
    // Red, green and blue of each textured corner, which has a vector of its own: the
    // textured faces' corners of every mesh one after another.
    std::vector<float> corner_colours;
    int serial = -1;
    double scale = 0.0;
};
ModeColours mode_colours[RENDER_SH_INTERREFLECTED + 1];
// The serial of the light each display list was compiled with.
int list_serial[RENDER_SH_INTERREFLECTED + 1] = {-1, -1, -1, -1, -1};

// The texture object of each material of the scene, 0 for one without a texture; made once per
// context by LoadTextures.
std::vector<GLuint> material_textures;

GLint GlWrap(int wrap) {
    switch (wrap) {
        case TEXTURE_CLAMP:
            return GL_CLAMP_TO_EDGE;
        case TEXTURE_MIRROR:
            return GL_MIRRORED_REPEAT;
        default:
            return GL_REPEAT;
    }
}

// Every mesh's vertex vectors of the mode one after another, and the textured faces' corner
// vectors likewise.
void GatherVectors(ModeColours* m, ShRgb** SceneMesh::*transfer,
                   ShRgb** SceneMesh::*corner_transfer) {
    const Scene& scene = *viewer_input.scene;
    m->transfers.clear();
    m->corner_transfers.clear();
    for (int i = 0; i < scene.mesh_count; ++i) {
        const SceneMesh& mesh = scene.meshes[i];
        m->transfers.insert(m->transfers.end(), mesh.*transfer, mesh.*transfer + mesh.vertex_count);
        for (int f = 0; f < mesh.face_count; ++f) {
            if (!FaceTextured(scene, mesh, f)) continue;
            for (int c = 0; c < 3; ++c)
                m->corner_transfers.push_back(
                    (mesh.*corner_transfer)[3 * static_cast<size_t>(f) + c]);
        }
    }
    m->colours.assign(3 * m->transfers.size(), 0.0f);
    m->corner_colours.assign(3 * m->corner_transfers.size(), 0.0f);
    m->scene = &scene;
    m->serial = -1;
}

// The mode's colours for the current light at the scale, computed only when either changed.
const ModeColours& ModeColoursFor(int mode, ShRgb** SceneMesh::*transfer,
                                  ShRgb** SceneMesh::*corner_transfer, double scale) {
    ModeColours& m = mode_colours[mode];
    if (m.scene != viewer_input.scene) GatherVectors(&m, transfer, corner_transfer);
    const ShRgb* light = CurrentLight();
    if (m.serial == light_serial && m.scale == scale) return m;
    RelightVertices(light, m.transfers.data(), static_cast<int>(m.transfers.size()),
                    viewer_input.coeff_count, scale, m.colours.data(), viewer_input.threads);
    if (!m.corner_transfers.empty()) {
        RelightVertices(light, m.corner_transfers.data(),
                        static_cast<int>(m.corner_transfers.size()), viewer_input.coeff_count,
                        scale, m.corner_colours.data(), viewer_input.threads);
    }
    m.serial = light_serial;
    m.scale = scale;
    return m;
}

// Issues the scene's triangles to OpenGL, either recorded into one display list per render mode or
// drawn at once. The same builder functions serve both: viewer_input.direct_mode decides whether
// their calls are wrapped in a list. The default mode sends materials and normals for OpenGL's
// lighting, while the SH modes share DrawShMode and send a computed colour per vertex. Scene,
// light vector and mode flags come from viewer_input, which must be filled first, and a GL context
// must be current.
void SetMaterial(GLenum parameter, const double colour[3]) {
    const GLfloat value[4] = {static_cast<GLfloat>(colour[0]), static_cast<GLfloat>(colour[1]),
                              static_cast<GLfloat>(colour[2]), 1.0f};
    glMaterialfv(GL_FRONT, parameter, value);
}

// The SH modes differ only in which transfer vector of a vertex (or of a textured corner,
// which has its own) they relight.
void DrawShMode(GLuint list, ShRgb** SceneMesh::*transfer, ShRgb** SceneMesh::*corner_transfer,
                double scale) {
    const ModeColours& mode =
        ModeColoursFor(static_cast<int>(list), transfer, corner_transfer, scale);
    const float* colours = mode.colours.data();
    const float* corner_colours = mode.corner_colours.data();
    if (!viewer_input.direct_mode) glNewList(list, GL_COMPILE);
    const Scene& scene = *viewer_input.scene;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const bool textured = FaceTextured(scene, mesh, f);
            glBegin(GL_TRIANGLES);
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                // No clamping: OpenGL clamps colours above 1 and shows negatives as black.
                if (textured) {
                    glColor3fv(corner_colours);
                    corner_colours += 3;
                } else {
                    glColor3fv(colours + 3 * static_cast<size_t>(v));
                }
                glVertex3f(static_cast<GLfloat>(mesh.points[v][0]),
                           static_cast<GLfloat>(mesh.points[v][1]),
                           static_cast<GLfloat>(mesh.points[v][2]));
            }
            glEnd();
        }
        colours += 3 * static_cast<size_t>(mesh.vertex_count);
    }
    if (!viewer_input.direct_mode) glEndList();
    list_serial[list] = light_serial;
}

}  // namespace

void LightChanged() { ++light_serial; }

void ResetLightRotation() {
    viewer_state.light_yaw = WrapDegrees(viewer_input.light_yaw);
    viewer_state.light_pitch = WrapDegrees(viewer_input.light_pitch);
    LightChanged();
}

const ShRgb* CurrentLight() {
    if (current_light_serial != light_serial) {
        const std::vector<const ShRgb*> probes =
            viewer_input.probe_lights.empty() ? std::vector<const ShRgb*>{viewer_input.light_vector}
                                              : viewer_input.probe_lights;
        const int bands = viewer_input.bands > 0
                              ? viewer_input.bands
                              : static_cast<int>(std::lround(std::sqrt(viewer_input.coeff_count)));
        current_light.resize(static_cast<size_t>(viewer_input.coeff_count));
        LightForView(probes[static_cast<size_t>(viewer_state.probe_index)], bands,
                     static_cast<LightWindow>(viewer_input.light_window), viewer_state.light_yaw,
                     viewer_state.light_pitch, current_light.data());
        current_light_serial = light_serial;
    }
    return current_light.data();
}

int ProbeCount() {
    return viewer_input.probe_lights.empty() ? 1
                                             : static_cast<int>(viewer_input.probe_lights.size());
}

void RefreshRenderList(int mode) {
    // The default mode does not depend on the light.
    if (mode < RENDER_SH_UNSHADOWED || mode > RENDER_SH_INTERREFLECTED) return;
    if (viewer_input.direct_mode || list_serial[mode] == light_serial) return;
    BuildModeList(mode);
}

void BuildModeList(int mode) {
    switch (mode) {
        case RENDER_DEFAULT:
            BuildDefaultList();
            break;
        case RENDER_SH_UNSHADOWED:
            BuildShUnshadowedList(viewer_state.sh_scale);
            break;
        case RENDER_SH_SHADOWED:
            BuildShShadowedList(viewer_state.sh_scale);
            break;
        case RENDER_SH_INTERREFLECTED:
            BuildShInterreflectedList(viewer_state.sh_scale);
            break;
        default:
            break;
    }
}

void BuildDefaultList() {
    if (!viewer_input.direct_mode) glNewList(RENDER_DEFAULT, GL_COMPILE);
    const Scene& scene = *viewer_input.scene;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            const SceneMaterial& material = FaceMaterial(scene, face);
            // Issued per face, also when neighbours share the material, so that each face's
            // triangle carries its own material inside the list.
            SetMaterial(GL_AMBIENT, material.ambient);
            SetMaterial(GL_DIFFUSE, material.diffuse);
            SetMaterial(GL_SPECULAR, material.specular);
            glMaterialf(GL_FRONT, GL_SHININESS, static_cast<GLfloat>(material.shininess));
            // A textured face's texture modulates its lit material colour.
            const GLuint texture =
                FaceTextured(scene, mesh, f) && face.material >= 0 &&
                        static_cast<size_t>(face.material) < material_textures.size()
                    ? material_textures[static_cast<size_t>(face.material)]
                    : 0;
            if (texture) {
                glEnable(GL_TEXTURE_2D);
                glBindTexture(GL_TEXTURE_2D, texture);
            }
            glBegin(GL_TRIANGLES);
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                if (texture) {
                    glTexCoord2f(static_cast<GLfloat>(mesh.texcoords[v][0]),
                                 static_cast<GLfloat>(mesh.texcoords[v][1]));
                }
                glNormal3f(static_cast<GLfloat>(mesh.normals[v][0]),
                           static_cast<GLfloat>(mesh.normals[v][1]),
                           static_cast<GLfloat>(mesh.normals[v][2]));
                glVertex3f(static_cast<GLfloat>(mesh.points[v][0]),
                           static_cast<GLfloat>(mesh.points[v][1]),
                           static_cast<GLfloat>(mesh.points[v][2]));
            }
            glEnd();
            if (texture) {
                glBindTexture(GL_TEXTURE_2D, 0);
                glDisable(GL_TEXTURE_2D);
            }
        }
    }
    if (!viewer_input.direct_mode) glEndList();
}

void LoadTextures() {
    const Scene& scene = *viewer_input.scene;
    material_textures.assign(static_cast<size_t>(scene.material_count), 0);
    for (int i = 0; i < scene.material_count; ++i) {
        const SceneTexture* texture = scene.materials[i].texture;
        if (!texture) continue;
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GlWrap(texture->wrap_u));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GlWrap(texture->wrap_v));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Rows from the top, as the texture coordinates' v counts them from the top. The
        // mipmaps also scale an image beyond the implementation's largest texture down to it.
        gluBuild2DMipmaps(GL_TEXTURE_2D, GL_RGBA, texture->width, texture->height, GL_RGBA,
                          GL_UNSIGNED_BYTE, texture->rgba);
        glBindTexture(GL_TEXTURE_2D, 0);
        material_textures[static_cast<size_t>(i)] = name;
    }
}

void BuildShUnshadowedList(double scale) {
    DrawShMode(RENDER_SH_UNSHADOWED, &SceneMesh::unshadowed, &SceneMesh::corner_unshadowed, scale);
}

void BuildShShadowedList(double scale) {
    DrawShMode(RENDER_SH_SHADOWED, &SceneMesh::shadowed, &SceneMesh::corner_shadowed, scale);
}

void BuildShInterreflectedList(double scale) {
    DrawShMode(RENDER_SH_INTERREFLECTED, &SceneMesh::interreflected,
               &SceneMesh::corner_interreflected, scale);
}

void BuildRenderLists() {
    // Without this the builders, which open no list in direct mode, would draw all the modes over
    // each other right away.
    if (viewer_input.direct_mode) return;
    BuildDefaultList();
    // The scale is read once here and fixed into the lists, so viewer_state must have been reset
    // before; ResetViewerState sets it to 1.0.
    BuildShUnshadowedList(viewer_state.sh_scale);
    BuildShShadowedList(viewer_state.sh_scale);
    if (viewer_input.interreflected) BuildShInterreflectedList(viewer_state.sh_scale);
}
