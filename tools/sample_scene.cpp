// tools/sample_scene.cpp: geometry of the bundled demo scene.
#include "sample_scene.h"

#include "sample_probe.h"

#include <cmath>

namespace {

using Vec3 = std::array<float, 3>;

const double PI = 3.14159265358979323846;

Vec3 Add(Vec3 a, Vec3 b) { return {{a[0] + b[0], a[1] + b[1], a[2] + b[2]}}; }
Vec3 Scale(Vec3 a, float s) { return {{a[0] * s, a[1] * s, a[2] * s}}; }

int AddPoint(WriterMesh* mesh, Vec3 p) {
    mesh->points.push_back(p);
    return static_cast<int>(mesh->points.size()) - 1;
}

void AddFace(WriterMesh* mesh, int a, int b, int c, const std::string& material) {
    mesh->faces.push_back({{a, b, c}});
    mesh->face_materials.push_back(material);
}

// A flat patch from origin spanned by u and v, split into nu x nv quads with their own points,
// facing u x v. The transfer is stored per vertex, so a large flat face needs inner vertices
// for a shadow to show on it, and points of its own so that its normal is not blended with
// the neighbouring faces' normals.
void AddPatch(WriterMesh* mesh, Vec3 origin, Vec3 u, Vec3 v, int nu, int nv,
              const std::string& material) {
    const int first = static_cast<int>(mesh->points.size());
    for (int j = 0; j <= nv; ++j) {
        for (int i = 0; i <= nu; ++i) {
            AddPoint(mesh, Add(origin, Add(Scale(u, static_cast<float>(i) / nu),
                                           Scale(v, static_cast<float>(j) / nv))));
        }
    }
    for (int j = 0; j < nv; ++j) {
        for (int i = 0; i < nu; ++i) {
            const int a = first + j * (nu + 1) + i;
            const int b = a + 1;
            const int c = a + nu + 2;
            const int d = a + nu + 1;
            AddFace(mesh, a, b, c, material);
            AddFace(mesh, a, c, d, material);
        }
    }
}

// A box standing on its base (which is left out: it touches the floor and is never seen),
// each side split into cells of about cell metres.
void AddBox(WriterMesh* mesh, Vec3 lo, Vec3 hi, float cell, const std::string& material) {
    const float sx = hi[0] - lo[0], sy = hi[1] - lo[1], sz = hi[2] - lo[2];
    auto cells = [cell](float length) {
        const int n = static_cast<int>(std::lround(length / cell));
        return n < 1 ? 1 : n;
    };
    const int nx = cells(sx), ny = cells(sy), nz = cells(sz);
    AddPatch(mesh, {{lo[0], lo[1], hi[2]}}, {{sx, 0, 0}}, {{0, sy, 0}}, nx, ny, material);  // +z
    AddPatch(mesh, {{lo[0], lo[1], lo[2]}}, {{sx, 0, 0}}, {{0, 0, sz}}, nx, nz, material);  // -y
    AddPatch(mesh, {{hi[0], hi[1], lo[2]}}, {{-sx, 0, 0}}, {{0, 0, sz}}, nx, nz, material);  // +y
    AddPatch(mesh, {{hi[0], lo[1], lo[2]}}, {{0, sy, 0}}, {{0, 0, sz}}, ny, nz, material);  // +x
    AddPatch(mesh, {{lo[0], hi[1], lo[2]}}, {{0, -sy, 0}}, {{0, 0, sz}}, ny, nz, material);  // -x
}

// A UV sphere: stacks rings from pole to pole, slices around z; the poles are single points so
// the smoothed normals stay radial.
void AddSphere(WriterMesh* mesh, Vec3 centre, float radius, int stacks, int slices,
               const std::string& material) {
    const int top = AddPoint(mesh, Add(centre, {{0, 0, radius}}));
    const int first_ring = static_cast<int>(mesh->points.size());
    for (int s = 1; s < stacks; ++s) {
        const double polar = PI * s / stacks;
        for (int k = 0; k < slices; ++k) {
            const double azimuth = 2 * PI * k / slices;
            AddPoint(mesh, Add(centre, {{static_cast<float>(radius * std::sin(polar) * std::cos(azimuth)),
                                         static_cast<float>(radius * std::sin(polar) * std::sin(azimuth)),
                                         static_cast<float>(radius * std::cos(polar))}}));
        }
    }
    const int bottom = AddPoint(mesh, Add(centre, {{0, 0, -radius}}));
    auto ring = [&](int s, int k) { return first_ring + (s - 1) * slices + (k % slices); };
    for (int k = 0; k < slices; ++k) {
        AddFace(mesh, top, ring(1, k), ring(1, k + 1), material);
        AddFace(mesh, bottom, ring(stacks - 1, k + 1), ring(stacks - 1, k), material);
    }
    for (int s = 1; s < stacks - 1; ++s) {
        for (int k = 0; k < slices; ++k) {
            AddFace(mesh, ring(s, k), ring(s + 1, k), ring(s + 1, k + 1), material);
            AddFace(mesh, ring(s, k), ring(s + 1, k + 1), ring(s, k + 1), material);
        }
    }
}

// A torus lying flat: ring radius major about z, tube radius minor.
void AddTorus(WriterMesh* mesh, Vec3 centre, float major, float minor, int rings, int sides,
              const std::string& material) {
    const int first = static_cast<int>(mesh->points.size());
    for (int r = 0; r < rings; ++r) {
        const double around = 2 * PI * r / rings;
        for (int s = 0; s < sides; ++s) {
            const double tube = 2 * PI * s / sides;
            const double reach = major + minor * std::cos(tube);
            AddPoint(mesh, Add(centre, {{static_cast<float>(reach * std::cos(around)),
                                         static_cast<float>(reach * std::sin(around)),
                                         static_cast<float>(minor * std::sin(tube))}}));
        }
    }
    auto at = [&](int r, int s) { return first + (r % rings) * sides + (s % sides); };
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < sides; ++s) {
            AddFace(mesh, at(r, s), at(r + 1, s), at(r + 1, s + 1), material);
            AddFace(mesh, at(r, s), at(r + 1, s + 1), at(r, s + 1), material);
        }
    }
}

WriterMaterial Material(const char* name, Vec3 diffuse, float specular, float shininess) {
    WriterMaterial m;
    m.name = name;
    m.diffuse = diffuse;
    m.ambient = Scale(diffuse, 0.25f);
    m.specular = {{specular, specular, specular}};
    m.shininess = shininess;
    return m;
}

WriterMesh Mesh(const char* name) {
    WriterMesh m;
    m.name = name;
    return m;
}

}  // namespace

WriterScene BuildSampleScene() {
    WriterScene scene;
    scene.materials = {
        Material("Floor", {{0.75f, 0.72f, 0.68f}}, 0.0f, 0.0f),
        Material("Red", {{0.80f, 0.16f, 0.12f}}, 0.4f, 0.6f),
        Material("Blue", {{0.16f, 0.32f, 0.80f}}, 0.1f, 0.2f),
        Material("Green", {{0.20f, 0.70f, 0.26f}}, 0.3f, 0.5f),
        Material("Yellow", {{0.88f, 0.72f, 0.16f}}, 0.1f, 0.2f),
    };

    WriterMesh floor = Mesh("Floor");
    AddPatch(&floor, {{-4, -4, 0}}, {{8, 0, 0}}, {{0, 8, 0}}, 24, 24, "Floor");
    WriterMesh sphere = Mesh("Sphere");
    AddSphere(&sphere, {{-1.3f, -0.5f, 0.75f}}, 0.75f, 12, 20, "Red");
    WriterMesh tower = Mesh("Tower");
    AddBox(&tower, {{0.3f, 0.2f, 0}}, {{1.3f, 1.2f, 2.0f}}, 0.25f, "Blue");
    WriterMesh torus = Mesh("Torus");
    AddTorus(&torus, {{0.9f, -1.5f, 0.25f}}, 0.7f, 0.25f, 24, 10, "Green");
    WriterMesh block = Mesh("Block");
    AddBox(&block, {{-2.0f, 0.8f, 0}}, {{-1.1f, 1.7f, 0.8f}}, 0.3f, "Yellow");
    scene.meshes = {floor, sphere, tower, torus, block};

    WriterCamera front = CameraAt("Front", {{5.0f, -6.2f, 3.8f}}, {{-0.2f, -0.2f, 0.5f}});
    front.fov = 40;
    WriterCamera high = CameraAt("High", {{-4.2f, -3.8f, 6.5f}}, {{0, 0, 0.3f}});
    high.fov = 40;
    WriterCamera low = CameraAt("Low", {{-2.8f, 6.0f, 2.2f}}, {{0, 0, 0.7f}});
    low.fov = 45;
    // lib3ds keeps cameras sorted by name and the viewer starts with the first: the names are
    // chosen so that this is "Front", which looks into the shadows.
    scene.cameras = {front, high, low};

    // The viewer's default mode lights the scene with OpenGL's own light; this light only
    // marks where the probe's sun stands.
    WriterLight sun;
    sun.name = "Sun";
    for (int k = 0; k < 3; ++k) sun.position[k] = static_cast<float>(12 * SAMPLE_SUN_DIRECTION[k]);
    sun.color = {{1.0f, 0.95f, 0.85f}};
    scene.lights = {sun};
    return scene;
}
