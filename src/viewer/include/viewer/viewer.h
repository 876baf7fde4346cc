// viewer/viewer.h: the interactive GLUT viewer, started after the precomputation.
#pragma once
#include "common/sh_rgb.h"
#include "scene/scene.h"

// What the viewer shows and how; the records pointed to must outlive the viewer.
struct ViewerInput {
    const Scene* scene;         // with its transfer vectors filled
    const ShRgb* light_vector;  // coeff_count coefficients
    int coeff_count;
    int width;  // initial window size
    int height;
    int direct_mode;  // draw every frame directly instead of through display lists
    int verbose;      // report render-mode changes
    int interreflected;  // the scene's interreflected vectors are filled: offer their mode too
    // Called by the quit keys. It ends the process and does not return: the viewer holds the
    // window and leaves the releasing of everything else to its owner.
    void (*quit)();
};

// Creates the window, sets the GL state, compiles the display lists unless in direct mode,
// registers the callbacks and enters the GLUT main loop. Returns only if the toolkit's main
// loop does, which means the window has been closed.
void StartViewer(int argc, char** argv, const ViewerInput& input);
