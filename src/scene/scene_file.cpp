// scene/scene_file.cpp: the scene import for every format, and the framing view.
#include "scene/scene_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "assimp_import.h"
#include "common/math_constants.h"
#include "scene/flat_scene.h"

namespace {

// In degrees. FrameScene derives the camera distance from this value and also stores it as the
// camera's fov, so the two must stay the same for the scene to fit the view.
const double FRAMING_FOV = 45.0;

// Adds the framing view as the scene's only camera, or reports that there is nothing to frame.
int AddFramingCamera(Scene* scene) {
    SceneCamera camera;
    if (FrameScene(scene, &camera) == -1) {
        printf(" Scene has no camera and nothing to frame.\n");
        return -1;
    }
    // Allocated before the old array is released, so a failed allocation leaves the scene's camera
    // fields as they were. The array comes from calloc because it is released with free.
    SceneCamera* cameras = static_cast<SceneCamera*>(calloc(1, sizeof(SceneCamera)));
    if (!cameras) {
        printf(" Memory allocation for scene cameras failed!\n");
        return -1;
    }
    free(scene->cameras);
    cameras[0] = camera;
    scene->cameras = cameras;
    scene->camera_count = 1;
    scene->framed_camera = 1;
    printf(" Scene has no camera; using a view that frames the whole scene.\n");
    return 1;
}

}  // namespace

// Fits a box around the vertices that faces refer to, then places the camera so that the sphere
// around that box fills the field of view. Points used by no face don't count. Without a single
// face it returns -1 and leaves the camera unwritten.
int FrameScene(const Scene* scene, SceneCamera* camera) {
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool any = false;
    for (int m = 0; m < scene->mesh_count; ++m) {
        const SceneMesh* mesh = &scene->meshes[m];
        for (int f = 0; f < mesh->face_count; ++f) {
            for (int c = 0; c < 3; ++c) {
                const double* p = mesh->points[mesh->faces[f].vertices[c]];
                for (int k = 0; k < 3; ++k) {
                    // The first vertex sets both bounds whatever its value; otherwise the zeros in
                    // lo and hi would pull the origin into the box.
                    if (!any || p[k] < lo[k]) lo[k] = p[k];
                    if (!any || p[k] > hi[k]) hi[k] = p[k];
                }
                any = true;
            }
        }
    }
    if (!any) return -1;
    const double centre[3] = {(lo[0] + hi[0]) / 2.0, (lo[1] + hi[1]) / 2.0, (lo[2] + hi[2]) / 2.0};
    const double size[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    // Half the box diagonal: a box of 2 x 2 x 1 has diagonal 3, so radius 1.5.
    double radius = sqrt(size[0] * size[0] + size[1] * size[1] + size[2] * size[2]) / 2.0;
    // Faces that all collapse to one point still get a view from some distance, not from
    // inside the point, where the view direction would be undefined.
    if (!(radius > 0.0)) radius = 1.0;
    // Sine, not tangent, because the edge of the view cone must touch the sphere, not cut through
    // it. Radius 1.5 gives 1.5 / sin(22.5°), about 3.92.
    const double distance = radius / sin(FRAMING_FOV / 2.0 * PI / 180.0);
    // Looks from +x, -y and somewhat above in z. Dividing by the length below keeps the camera at
    // exactly the computed distance.
    const double side[3] = {1.0, -1.0, 0.6};
    const double length = sqrt(side[0] * side[0] + side[1] * side[1] + side[2] * side[2]);
    for (int k = 0; k < 3; ++k) {
        camera->target[k] = centre[k];
        camera->position[k] = centre[k] + distance * (side[k] / length);
    }
    camera->roll = 0.0;
    camera->fov = FRAMING_FOV;
    return 1;
}

// The import runs through RunInChild and hands back its result, or its failure, as one byte
// string. The scene is not touched until those bytes have been decoded, so a failed import leaves
// it unchanged.
int ImportOtherFormat(const char* path, SceneFormat format, char up_axis, Scene* scene,
                      int coeff_count, const ChildLimits& limits, bool glossy_materials) {
    const auto import = [&]() -> std::string {
        try {
            FlatScene flat;
            std::string reason;
            if (ImportWithAssimp(path, format, up_axis, &flat, &reason, glossy_materials) == -1) {
                return EncodeImportFailure(reason);
            }
            return EncodeFlatScene(flat);
        } catch (const std::bad_alloc&) {
            // By the time this runs, unwinding has destroyed the partly filled flat scene, which
            // frees memory for encoding the message.
            return EncodeImportFailure("the scene does not fit in memory");
        }
    };
    std::string bytes, reason;
    FlatScene flat;
    if (RunInChild(import, limits, &bytes, &reason) == -1 ||
        DecodeFlatScene(bytes, &flat, &reason) == -1) {
        printf(" Loading scene file failed: %s\n", reason.c_str());
        return -1;
    }
    bytes = std::string();
    if (flat.ignored_primitives > 0) {
        printf(" Note: %d point or line primitives ignored.\n", flat.ignored_primitives);
    }
    // Printed through "%s" so that a percent sign in a warning is not read as a format directive.
    for (const std::string& warning : flat.warnings) printf("%s", warning.c_str());
    return BuildSceneFromFlat(flat, scene, coeff_count);
}

// Gives "upy_r2" for an overridden y axis on a reoriented scene, "r2" for reorientation alone, and
// an empty string when neither applies.
std::string SceneCacheVariant(const Scene& scene) {
    std::string variant;
    if (scene.up_overridden) variant = std::string("up") + scene.up_axis;
    if (scene.reoriented) variant += variant.empty() ? "r2" : "_r2";
    return variant;
}

int ImportSceneFile(const char* path, Scene* scene, int coeff_count,
                    const SceneFileOptions& options) {
    const SceneFormat format = DetectSceneFormat(path);
    if (format == SCENE_FORMAT_3DS) {
        // A zero up_axis selects the format's own axis, which is z for 3DS. Asking for z
        // explicitly therefore does not count as an override below.
        const char up = options.up_axis ? options.up_axis : SceneFormatUpAxis(format);
        if (ImportScene3ds(path, scene, coeff_count, options.auto_camera, up == 'y') == -1)
            return -1;
        scene->up_axis = up;
        scene->up_overridden = up != SceneFormatUpAxis(format);
        scene->reoriented = 0;
        if (scene->camera_count == 0 && AddFramingCamera(scene) == -1) return -1;
        return 1;
    }
    printf("\n Loading scene file: %s\n", path);
    if (ImportOtherFormat(path, format, options.up_axis, scene, coeff_count, options.limits,
                          options.glossy_materials != 0) == -1)
        return -1;
    printf(" Scene file loaded successfully\n");
    // Framing needs the imported meshes, so it comes last. A scene with neither camera nor faces
    // fails here even though its file loaded.
    if (scene->camera_count == 0 && AddFramingCamera(scene) == -1) return -1;
    return 1;
}
