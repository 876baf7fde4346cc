// driver/main.cpp: the program's entry point.
#include <cstdio>

#include "driver/light.h"
#include "driver/pipeline.h"
#include "driver/settings.h"
#if VELUCAST_HAS_VIEWER
#include "viewer/viewer.h"
#endif

// Runs the precomputation, then hands its process-wide results to the off-screen renders and the
// viewer, or, in a build without a viewer, ends with status 1. A nonzero status from the
// precomputation ends the run at once; a -nd run without renders has already exited inside it.
int main(int argc, char** argv) {
    int status = RunPrecomputation(argc, argv);
    if (status != 0) return status;
#if VELUCAST_HAS_VIEWER
    ViewerInput input;
    input.scene = &scene;
    input.light_vector = light_vector;
    input.coeff_count = settings.coeff_count;
    input.width = settings.width;
    input.height = settings.height;
    input.direct_mode = settings.direct_mode;
    input.verbose = settings.verbose;
    // The same test that made the precomputation allocate and fill the interreflected vectors.
    input.interreflected = settings.bounces > 0;
    // The values may have been allocated without being completed, so the flag decides, not the
    // vector's size.
    if (settings.glossy && glossy_transfer.filled)
        input.glossy_matrices = glossy_transfer.values.data();
    input.bands = settings.bands;
    input.threads = settings.threads;
    input.quit = CleanUpAndExit;
    // Copies the pointers, not the coefficients: CleanUpAndExit frees what they point to.
    input.probe_lights.assign(probe_lights.begin(), probe_lights.end());
    // Names keep the order of probe_lights: with two -ap files, 0 is the -hdr file, 1 and 2 the
    // added ones.
    input.probe_names.push_back(settings.hdr_file);
    input.probe_names.insert(input.probe_names.end(), settings.added_probes.begin(),
                             settings.added_probes.end());
    input.light_window = settings.light_window;
    input.light_yaw = settings.light_yaw;
    input.light_pitch = settings.light_pitch;
    if (!settings.renders.empty()) {
        std::vector<OffscreenRender> renders;
        // The drawn output modes are numbered as the viewer numbers its render modes.
        for (const RenderRequest& r : settings.renders) {
            renders.push_back(
                {r.file, r.mode, r.camera, r.light_yaw, r.light_pitch, static_cast<int>(r.probe)});
        }
        if (RenderPictures(input, renders) != 0) return 1;
        // Without -nd the viewer still opens after the pictures.
        if (settings.no_display) CleanUpAndExit();
    }
    StartViewer(argc, argv, input);
    return 0;
#else
    // By now the passes and any export are done, so their files remain despite status 1.
    if (!settings.renders.empty()) {
        printf(" Off-screen rendering is not available: this build has no viewer\n");
        return 1;
    }
    if (settings.no_display) CleanUpAndExit();
    // The caches are written by now, so the run was not wasted; say how to skip this ending.
    printf(" This build has no viewer; run it with -nd.\n");
    return 1;
#endif
}
