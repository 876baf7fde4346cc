// scene/scene_file.h: imports a scene file of any supported format into the Scene, choosing
// the reader by the file's content.
#pragma once
#include <string>

#include "scene/child_process.h"
#include "scene/scene.h"
#include "scene/scene_format.h"

struct SceneFileOptions {
    char up_axis = 0;     // 'y' or 'z': the axis that points up in the file; 0: the format's own
    int auto_camera = 0;  // give 3DS files without a camera the framing view too
    // The run computes the glossy transfer: glTF metallic-roughness materials, which have no
    // specular colour, get one and an exponent from their metallic and roughness factors.
    int glossy_materials = 0;
    ChildLimits limits = DefaultChildLimits();
};

// 3DS files (and files too short or unreadable to tell) go to the lib3ds import; every other
// file is read by the Open Asset Import Library in a child process. A scene without a camera
// gets the framing view (3DS files only with auto_camera). Returns 1, or -1 after printing
// the failure's message. Calls AddTriangle once per face. The scene is expected empty.
int ImportSceneFile(const char* path, Scene* scene, int coeff_count,
                    const SceneFileOptions& options);

// What the cache file names add for the way the scene's file was read: "up" and the axis when
// -up named another axis than the file's own, since the same file then holds another geometry;
// "r2" when the file was read otherwise than before the program followed the axes a file names
// and the nodes that mirror, so that no cache written before is read for it. Joined by "_".
std::string SceneCacheVariant(const Scene& scene);

// Where the viewer looks from when the scene has no camera: 45 degrees of vertical view onto
// the centre of the box around every point a face uses, from the side (1, -1, 0.6) at the
// distance at which the box's enclosing sphere fills the view. Returns 1, or -1 when no face
// gives a point to frame.
int FrameScene(const Scene* scene, SceneCamera* camera);

// Imports with the general library in a child process and fills the scene; the part of
// ImportSceneFile after its opening message, before any framing. up_axis: -up's axis, or 0 for
// the file's own. Returns 1 or -1 after
// printing the failure's message. glossy_materials as SceneFileOptions's.
int ImportOtherFormat(const char* path, SceneFormat format, char up_axis, Scene* scene,
                      int coeff_count, const ChildLimits& limits, bool glossy_materials = false);
