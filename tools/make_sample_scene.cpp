// tools/make_sample_scene.cpp: writes the bundled demo scene as a 3DS file.
//   make_sample_scene out.3ds
#include <cstdio>

#include "sample_scene.h"
#include "scene_writer.h"

// Exit status is 2 for a wrong argument count and 1 when writing fails. The summary goes to
// standard output only after the file was written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out.3ds\n", argv[0]);
        return 2;
    }
    const WriterScene scene = BuildSampleScene();
    if (!WriteScene3ds(argv[1], scene)) {
        std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[1]);
        return 1;
    }
    // Each face counts as one triangle, summed over the meshes.
    size_t triangles = 0;
    for (const WriterMesh& mesh : scene.meshes) triangles += mesh.faces.size();
    std::printf("%s: %zu meshes, %zu triangles, %zu cameras\n", argv[1], scene.meshes.size(),
                triangles, scene.cameras.size());
    return 0;
}
