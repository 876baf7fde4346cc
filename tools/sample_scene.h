// tools/sample_scene.h: the bundled demo scene. A floor with four objects of different diffuse
// colours standing close enough to shade each other, seen through three cameras. World frame
// z up, metres, centred on the origin so that the viewer's spin turns it in place.
#pragma once
#include "scene_writer.h"

// Kept well below the size at which the demo's precomputation stops being quick.
const int SAMPLE_SCENE_MAX_TRIANGLES = 3000;

WriterScene BuildSampleScene();
