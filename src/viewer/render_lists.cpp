// viewer/render_lists.cpp: the render modes, as display lists or drawn directly.
#include <GL/glut.h>

#include "sh/projection.h"
#include "viewer/viewer_state.h"
#include "viewer_callbacks.h"

namespace {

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

// The SH modes differ only in which transfer vector of a vertex they relight.
void DrawShMode(GLuint list, ShRgb** SceneMesh::*transfer, double scale) {
    // GL_COMPILE records without drawing. In direct mode no list is opened, so the same calls
    // below draw into the current frame.
    if (!viewer_input.direct_mode) glNewList(list, GL_COMPILE);
    const Scene& scene = *viewer_input.scene;
    for (int m = 0; m < scene.mesh_count; ++m) {
        const SceneMesh& mesh = scene.meshes[m];
        // The member pointer selects one of the mesh's transfer arrays, which is indexed by vertex
        // like points. That array must be filled for every vertex the faces use.
        ShRgb** vectors = mesh.*transfer;
        for (int f = 0; f < mesh.face_count; ++f) {
            const SceneFace& face = mesh.faces[f];
            glBegin(GL_TRIANGLES);
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                // No clamping: OpenGL clamps colours above 1 and shows negatives as black.
                const ShRgb colour =
                    ShDot(viewer_input.light_vector, vectors[v], viewer_input.coeff_count, scale);
                // The colour must precede glVertex3f, which takes whatever colour is current at
                // that moment.
                glColor3f(static_cast<GLfloat>(colour.r), static_cast<GLfloat>(colour.g),
                          static_cast<GLfloat>(colour.b));
                glVertex3f(static_cast<GLfloat>(mesh.points[v][0]),
                           static_cast<GLfloat>(mesh.points[v][1]),
                           static_cast<GLfloat>(mesh.points[v][2]));
            }
            glEnd();
        }
    }
    // Must mirror the condition at glNewList, since glEndList without an open list is a GL error.
    if (!viewer_input.direct_mode) glEndList();
}

}  // namespace

void BuildDefaultList() {
    // The enum value doubles as the list name, and compiling again under it replaces the earlier
    // list.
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
            glBegin(GL_TRIANGLES);
            for (int c = 0; c < 3; ++c) {
                const int v = face.vertices[c];
                // Normals are per vertex, shared by the faces that meet there, and are sent before
                // the position that uses them.
                glNormal3f(static_cast<GLfloat>(mesh.normals[v][0]),
                           static_cast<GLfloat>(mesh.normals[v][1]),
                           static_cast<GLfloat>(mesh.normals[v][2]));
                glVertex3f(static_cast<GLfloat>(mesh.points[v][0]),
                           static_cast<GLfloat>(mesh.points[v][1]),
                           static_cast<GLfloat>(mesh.points[v][2]));
            }
            glEnd();
        }
    }
    if (!viewer_input.direct_mode) glEndList();
}

void BuildShUnshadowedList(double scale) {
    DrawShMode(RENDER_SH_UNSHADOWED, &SceneMesh::unshadowed, scale);
}

void BuildShShadowedList(double scale) {
    DrawShMode(RENDER_SH_SHADOWED, &SceneMesh::shadowed, scale);
}

// Call this only when the interreflected vectors are filled; it makes no check itself, and
// BuildRenderLists tests the flag beforehand.
void BuildShInterreflectedList(double scale) {
    DrawShMode(RENDER_SH_INTERREFLECTED, &SceneMesh::interreflected, scale);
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
