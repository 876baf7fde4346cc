// viewer/viewer.h: the interactive GLUT viewer, started after the precomputation.
#pragma once
#include <string>
#include <vector>

#include "common/sh_rgb.h"
#include "scene/scene.h"

// What the viewer shows and how; the records pointed to must outlive the viewer.
struct ViewerInput {
    const Scene* scene;         // with its transfer vectors filled
    const ShRgb* light_vector;  // coeff_count coefficients: the main probe's, as projected
    int coeff_count;
    // Every probe's vector as projected (0 the main one, light_vector) and its name as given;
    // empty: light_vector alone, unnamed.
    std::vector<const ShRgb*> probe_lights;
    std::vector<std::string> probe_names;
    // The light the SH modes show is the probe's vector windowed (a LightWindow) and turned by
    // the light's rotation, which starts at these degrees.
    int light_window = 0;
    double light_yaw = 0.0;
    double light_pitch = 0.0;
    int width;  // initial window size
    int height;
    int direct_mode;  // draw every frame directly instead of through display lists
    int verbose;      // report render-mode changes
    int interreflected;  // the scene's interreflected vectors are filled: offer their mode too
    // With the glossy transfer: every vertex record's matrix, mesh by mesh and vertex by vertex,
    // each the upper triangle of sh/glossy.h; offers the glossy mode. Null: no glossy mode.
    const double* glossy_matrices = nullptr;
    int bands = 0;    // bands x bands = coeff_count
    int threads = 1;  // of the vertices' colours' computation; 0: one per core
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
    // The light's rotation in degrees and the probe (an index into probe_lights).
    double light_yaw = 0.0;
    double light_pitch = 0.0;
    int probe = 0;
};

// Draws each picture in turn as the window would show it in that mode, through that camera
// and with that light (the same display lists or direct drawing, the same GL state, the input's
// width x height), in an off-screen context that needs no display server, and writes it as an 8-bit
// RGB PNG, printing " Rendered %s\n" for each. Returns 0, or 1 after printing why the context
// could not be had or a file could not be written.
int RenderPictures(const ViewerInput& input, const std::vector<OffscreenRender>& renders);

// For the benchmark: in an off-screen context of the input's size, with the shadowed mode's
// colours computed once, the time in seconds to compile that mode's display list again from
// them (the fastest of rounds, each waited for with glFinish). Returns -1 after printing why
// when no context can be had.
double TimeListRebuild(const ViewerInput& input, int rounds);
