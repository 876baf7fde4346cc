// viewer/offscreen_render.cpp: pictures of the scene drawn without a window.
#include <GL/gl.h>

#include <chrono>
#include <cstdio>

#include "common/degrees.h"
#include "offscreen_context.h"
#include "viewer/png_file.h"
#include "viewer/viewer.h"
#include "viewer/viewer_state.h"
#include "viewer_callbacks.h"

namespace {

// The camera keys wrap around both ways; so does the camera of a render.
int CameraIndex(long long camera, int camera_count) {
    if (camera_count <= 1) return 0;
    const long long wrapped = camera % camera_count;
    return static_cast<int>(wrapped < 0 ? wrapped + camera_count : wrapped);
}

}  // namespace

int RenderPictures(const ViewerInput& input, const std::vector<OffscreenRender>& renders) {
    if (renders.empty()) return 0;
    viewer_input = input;
    ResetViewerState(&viewer_state, input.width, input.height);
    ResetLightRotation();
    fflush(stdout);
    std::string reason;
    OffscreenContext* context = CreateOffscreenContext(input.width, input.height, &reason);
    if (!context) {
        printf(" Off-screen rendering is not available: %s\n", reason.c_str());
        fflush(stdout);
        return 1;
    }
    // The window's start-up, step for step: its GL state, its lists, then the reshape that
    // the toolkit sends before the first frame.
    InitGlState();
    BuildRenderLists();
    ReshapeView(input.width, input.height);

    int status = 0;
    std::vector<unsigned char> pixels;
    for (const OffscreenRender& render : renders) {
        SetRenderMode(render.mode);
        viewer_state.camera_index = CameraIndex(render.camera, input.scene->camera_count);
        // The light as the keys would leave it; the colours follow only when it changed.
        const double yaw = WrapDegrees(render.light_yaw);
        const double pitch = WrapDegrees(render.light_pitch);
        if (yaw != viewer_state.light_yaw || pitch != viewer_state.light_pitch ||
            render.probe != viewer_state.probe_index) {
            viewer_state.light_yaw = yaw;
            viewer_state.light_pitch = pitch;
            viewer_state.probe_index = render.probe;
            LightChanged();
        }
        DrawFrame();
        if (!ReadOffscreenPixels(context, &pixels, &reason) ||
            WritePngFile(render.file, pixels.data(), input.width, input.height, &reason) != 0) {
            printf(" Render to %s failed: %s\n", render.file.c_str(), reason.c_str());
            status = 1;
            break;
        }
        printf(" Rendered %s\n", render.file.c_str());
        fflush(stdout);
    }
    DestroyOffscreenContext(context);
    fflush(stdout);
    return status;
}

double TimeListRebuild(const ViewerInput& input, int rounds) {
    viewer_input = input;
    viewer_input.direct_mode = 0;
    ResetViewerState(&viewer_state, input.width, input.height);
    LightChanged();
    std::string reason;
    OffscreenContext* context = CreateOffscreenContext(input.width, input.height, &reason);
    if (!context) {
        printf(" Off-screen rendering is not available: %s\n", reason.c_str());
        return -1.0;
    }
    InitGlState();
    // The first build computes the colours; the timed ones only compile the list from them.
    BuildShShadowedList(viewer_state.sh_scale);
    glFinish();
    double best = -1.0;
    for (int k = 0; k < rounds; ++k) {
        const auto start = std::chrono::steady_clock::now();
        BuildShShadowedList(viewer_state.sh_scale);
        glFinish();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (best < 0.0 || took.count() < best) best = took.count();
    }
    DestroyOffscreenContext(context);
    return best;
}
