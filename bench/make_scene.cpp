// bench/make_scene.cpp: writes a benchmark scene of about a given number of triangles, and a
// light probe, with the project's own scene and probe writers.
//
// The scene is a tessellated floor with spheres and boxes standing on it, the objects spread
// over several meshes (each within the 3DS limit of 65,535 points and faces), and one camera.
// The floor is split into blocks of two materials, so that vertices on block borders are used
// by faces of two diffuse colours. Everything is drawn from a fixed generator, so the same
// arguments always write the same files.
//
// Usage: velucast_bench_scene TRIANGLES SCENE.3ds PROBE.hdr
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rgbe_writer.h"
#include "scene_writer.h"

namespace {

const double PI = 3.14159265358979323846;
// The 3DS file stores point and face counts as 16-bit words.
const size_t MAX_MESH_ITEMS = 65535;
// Objects per mesh are kept well below the limit, so that scenes of every size have several.
const int MAX_OBJECT_TRIANGLES_PER_MESH = 40000;
const int SPHERE_RINGS = 8;
const int SPHERE_SEGMENTS = 16;
const int SPHERE_TRIANGLES = 2 * SPHERE_SEGMENTS * (SPHERE_RINGS - 1);
const int BOX_TRIANGLES = 12;
// Distance between object sites on the floor, in scene units.
const float SITE_SPACING = 4.0f;
// Floor cells per material block along each side.
const int BLOCK_CELLS = 8;
// Floor cells along a side of one floor mesh: 2 x 160 x 160 faces and 161 x 161 points.
const int MAX_TILE_CELLS = 160;

// A small fixed generator, so that every run writes the same scene.
struct Random {
    unsigned int state = 12345u;
    float Next() {  // 0 to 1
        state = state * 1103515245u + 12345u;
        return static_cast<float>((state >> 8) & 0xffffu) / 65535.0f;
    }
};

// Adds a UV sphere of the given centre and radius: a pole point at each end, rings of points
// between them.
void AppendSphere(WriterMesh* mesh, float cx, float cy, float cz, float radius,
                  const std::string& material) {
    const int base = static_cast<int>(mesh->points.size());
    mesh->points.push_back({{cx, cy, cz + radius}});
    for (int ring = 1; ring < SPHERE_RINGS; ++ring) {
        const double theta = PI * ring / SPHERE_RINGS;
        for (int s = 0; s < SPHERE_SEGMENTS; ++s) {
            const double phi = 2.0 * PI * s / SPHERE_SEGMENTS;
            mesh->points.push_back({{cx + radius * static_cast<float>(sin(theta) * cos(phi)),
                                     cy + radius * static_cast<float>(sin(theta) * sin(phi)),
                                     cz + radius * static_cast<float>(cos(theta))}});
        }
    }
    const int south = static_cast<int>(mesh->points.size());
    mesh->points.push_back({{cx, cy, cz - radius}});
    auto ring_point = [&](int ring, int s) {
        return base + 1 + (ring - 1) * SPHERE_SEGMENTS + (s % SPHERE_SEGMENTS);
    };
    // Counter-clockwise seen from outside.
    for (int s = 0; s < SPHERE_SEGMENTS; ++s) {
        mesh->faces.push_back({{base, ring_point(1, s), ring_point(1, s + 1)}});
        for (int ring = 1; ring < SPHERE_RINGS - 1; ++ring) {
            const int a = ring_point(ring, s);
            const int b = ring_point(ring, s + 1);
            const int c = ring_point(ring + 1, s);
            const int d = ring_point(ring + 1, s + 1);
            mesh->faces.push_back({{a, c, d}});
            mesh->faces.push_back({{a, d, b}});
        }
        mesh->faces.push_back({{ring_point(SPHERE_RINGS - 1, s), south,
                                ring_point(SPHERE_RINGS - 1, s + 1)}});
    }
    mesh->face_materials.resize(mesh->faces.size(), material);
}

WriterScene MakeScene(int target_triangles) {
    WriterScene scene;
    const char* names[] = {"FloorLight", "FloorDark", "Red", "Green", "Blue", "White"};
    const float colours[][3] = {{0.75f, 0.75f, 0.7f}, {0.35f, 0.35f, 0.4f}, {0.8f, 0.2f, 0.15f},
                                {0.2f, 0.7f, 0.25f},  {0.15f, 0.3f, 0.8f},  {0.9f, 0.9f, 0.9f}};
    for (int i = 0; i < 6; ++i) {
        WriterMaterial material;
        material.name = names[i];
        material.diffuse = {{colours[i][0], colours[i][1], colours[i][2]}};
        material.ambient = {{0.2f * colours[i][0], 0.2f * colours[i][1], 0.2f * colours[i][2]}};
        scene.materials.push_back(material);
    }

    // A quarter of the triangles make the floor, the rest the objects.
    const int floor_target = target_triangles / 4;
    const int object_target = target_triangles - floor_target;
    const int average_object = (SPHERE_TRIANGLES + BOX_TRIANGLES) / 2;
    const int object_estimate = object_target / average_object + 1;
    const int sites_per_side = static_cast<int>(ceil(sqrt(static_cast<double>(object_estimate))));
    const float extent = SITE_SPACING * static_cast<float>(sites_per_side);

    int cells = static_cast<int>(lround(sqrt(floor_target / 2.0)));
    if (cells < 4) cells = 4;
    // A large floor is split into square tiles, one mesh each, to stay within the 3DS limits.
    const int tiles = (cells + MAX_TILE_CELLS - 1) / MAX_TILE_CELLS;
    const int tile_cells = (cells + tiles - 1) / tiles;
    cells = tiles * tile_cells;
    std::vector<WriterMesh> floors(static_cast<size_t>(tiles) * tiles);
    int floor_triangles = 0;
    for (int ty = 0; ty < tiles; ++ty) {
        for (int tx = 0; tx < tiles; ++tx) {
            WriterMesh& floor = floors[static_cast<size_t>(ty) * tiles + tx];
            floor.name = tiles == 1 ? "Floor" : "Floor" + std::to_string(ty * tiles + tx + 1);
            const float step = extent / static_cast<float>(tiles);
            AppendGrid(&floor, step * tx, step * ty, tiles == 1 ? extent : step * (tx + 1),
                       tiles == 1 ? extent : step * (ty + 1), 0.0f, tile_cells, "FloorLight");
            // The grid writes two faces per cell, row by row; every other block of cells is
            // dark, and the points on a block's border are shared by faces of both colours.
            for (int j = 0; j < tile_cells; ++j) {
                for (int i = 0; i < tile_cells; ++i) {
                    const int gi = tx * tile_cells + i;
                    const int gj = ty * tile_cells + j;
                    if ((gi / BLOCK_CELLS + gj / BLOCK_CELLS) % 2 == 0) continue;
                    const size_t f = 2 * (static_cast<size_t>(j) * tile_cells + i);
                    floor.face_materials[f] = "FloorDark";
                    floor.face_materials[f + 1] = "FloorDark";
                }
            }
            floor_triangles += static_cast<int>(floor.faces.size());
        }
    }


    // Objects on a jittered grid of sites, alternately spheres and boxes, until the target is
    // reached; dealt to the object meshes in turn, at least three of them.
    int mesh_count = (object_target + MAX_OBJECT_TRIANGLES_PER_MESH - 1) / MAX_OBJECT_TRIANGLES_PER_MESH;
    if (mesh_count < 3) mesh_count = 3;
    std::vector<WriterMesh> object_meshes(static_cast<size_t>(mesh_count));
    Random random;
    int triangles = floor_triangles;
    const char* object_materials[] = {"Red", "Green", "Blue", "White"};
    for (int site = 0; triangles < target_triangles; ++site) {
        // A sphere and a box at a time, so that every mesh gets both.
        WriterMesh& mesh = object_meshes[static_cast<size_t>((site / 2) % mesh_count)];
        const int sx = site % sites_per_side;
        const int sy = (site / sites_per_side) % sites_per_side;
        const float cx = SITE_SPACING * (static_cast<float>(sx) + 0.3f + 0.4f * random.Next());
        const float cy = SITE_SPACING * (static_cast<float>(sy) + 0.3f + 0.4f * random.Next());
        const std::string material = object_materials[site % 4];
        if (site % 2 == 0) {
            const float radius = 0.6f + 0.9f * random.Next();
            AppendSphere(&mesh, cx, cy, radius, radius, material);
            triangles += SPHERE_TRIANGLES;
        } else {
            const float half = 0.4f + 1.1f * random.Next();
            const float height = 0.5f + 3.5f * random.Next();
            AppendBox(&mesh, {{cx - half, cy - half, 0.0f}}, {{cx + half, cy + half, height}},
                      material);
            triangles += BOX_TRIANGLES;
        }
    }

    for (const WriterMesh& floor : floors) scene.meshes.push_back(floor);
    for (size_t i = 0; i < object_meshes.size(); ++i) {
        if (object_meshes[i].faces.empty()) continue;
        object_meshes[i].name = "Objects" + std::to_string(i + 1);
        scene.meshes.push_back(object_meshes[i]);
    }

    WriterCamera camera = CameraAt("Camera", {{-0.2f * extent, -0.2f * extent, 0.5f * extent}}, {{0.5f * extent, 0.5f * extent, 0.0f}});
    camera.fov = 50.0f;
    scene.cameras.push_back(camera);
    return scene;
}

// An angular-map sky: bright above the horizon, with a small sun, dark below.
bool WriteProbe(const char* path) {
    const int size = 128;
    std::vector<float> pixels(static_cast<size_t>(size) * size * 3);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            float* p = &pixels[(static_cast<size_t>(y) * size + x) * 3];
            const float up = 1.0f - 2.0f * (static_cast<float>(y) + 0.5f) / size;  // +z at the top
            const float dx = static_cast<float>(x) - 0.7f * size;
            const float dy = static_cast<float>(y) - 0.3f * size;
            const bool sun = dx * dx + dy * dy < 16.0f;
            const float sky = up > 0.0f ? 0.6f + 0.8f * up : 0.1f;
            p[0] = sun ? 40.0f : 0.8f * sky;
            p[1] = sun ? 38.0f : 0.9f * sky;
            p[2] = sun ? 30.0f : 1.2f * sky;
        }
    }
    return WriteRgbeFile(path, pixels.data(), size, size, true) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s TRIANGLES SCENE.3ds PROBE.hdr\n", argv[0]);
        return 2;
    }
    const int target = atoi(argv[1]);
    if (target < 100) {
        fprintf(stderr, "the scene needs at least 100 triangles\n");
        return 2;
    }
    const WriterScene scene = MakeScene(target);
    size_t triangles = 0;
    for (const WriterMesh& mesh : scene.meshes) {
        if (mesh.points.size() > MAX_MESH_ITEMS || mesh.faces.size() > MAX_MESH_ITEMS) {
            fprintf(stderr, "mesh %s is too large for a 3DS file\n", mesh.name.c_str());
            return 1;
        }
        triangles += mesh.faces.size();
    }
    if (!WriteScene3ds(argv[2], scene)) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    if (!WriteProbe(argv[3])) {
        fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    printf("%s: %zu triangles in %zu meshes\n", argv[2], triangles, scene.meshes.size());
    return 0;
}
