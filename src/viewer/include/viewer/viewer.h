// viewer/viewer.h: the interactive GLUT viewer, started after the precomputation.
#pragma once
#include <string>
#include <vector>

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
    // With the glossy transfer: every vertex record's matrix, mesh by mesh and vertex by vertex,
    // each the upper triangle of sh/glossy.h; offers the glossy mode. Null: no glossy mode.
    const double* glossy_matrices = nullptr;
    int bands = 0;    // bands x bands = coeff_count
    int threads = 1;  // of the glossy colours' computation; 0: one per core
    // Called by the quit keys. It ends the process and does not return: the viewer holds the
    // window and leaves the releasing of everything else to its owner.
    void (*quit)();
};

// Creates the window, sets the GL state, compiles the display lists unless in direct mode,
// registers the callbacks and enters the GLUT main loop. Returns only if the toolkit's main
// loop does, which means the window has been closed.
void StartViewer(int argc, char** argv, const ViewerInput& input);

// One picture to draw off screen.
struct OffscreenRender {
    std::string file;  // PNG file to write
    int mode;          // the render mode, as the window numbers them (1: OpenGL lighting)
    long long camera;  // taken modulo the number of cameras, as the camera keys wrap
};

// Draws each picture in turn as the window would show it at start in that mode and through
// that camera (the same display lists or direct drawing, the same GL state, the input's width
// x height), in an off-screen context that needs no display server, and writes it as an 8-bit
// RGB PNG, printing " Rendered %s\n" for each. Returns 0, or 1 after printing why the context
// could not be had or a file could not be written.
int RenderPictures(const ViewerInput& input, const std::vector<OffscreenRender>& renders);
