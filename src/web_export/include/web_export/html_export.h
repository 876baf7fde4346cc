// web_export/html_export.h: the relit scene as one self-contained web page that turns the light
// in any browser with WebGL 2.
//
// The page holds its own script and styles, the scene's positions and normals, every vertex's
// transfer vectors of the diffuse passes the run computed (the vectors the viewer draws), the
// light vector of each probe as projected, the run's light window and rotation, its cameras
// and window size, and a small preview picture of each probe. It loads nothing else, so it
// opens from a file, an attachment or a web server alike. The relit colour is computed in the
// browser, per vertex, as the viewer's SH modes compute it.
#pragma once
#include <string>
#include <vector>

#include "common/sh_rgb.h"
#include "hdr/hdr_image.h"
#include "scene/scene.h"

// One light probe of the run.
struct HtmlProbe {
    std::string name;                 // the file as the user named it
    const ShRgb* light = nullptr;     // coeff_count coefficients, as projected (no window, no turn)
    const HdrImage* image = nullptr;  // for the preview; none when null
};

struct HtmlExportInput {
    const Scene* scene = nullptr;  // with the transfer vectors of the passes below filled
    int bands = 0;
    int coeff_count = 0;
    bool interreflected = false;        // the scene's interreflected vectors are filled
    std::vector<HtmlProbe> probes;      // the main probe first
    float hdr_scale = 0.0f;             // already in the light vectors; the previews use it
    std::string light_window = "none";  // "none", "hann" or "lanczos"
    double yaw = 0.0;                   // the start rotation of the light, degrees in [0, 360)
    double pitch = 0.0;
    int width = 0;  // the canvas, in pixels
    int height = 0;
    std::string start_mode;  // "unshadowed", "shadowed" or "interreflected"
};

// The probe's preview: width PREVIEW_WIDTH and the image's aspect (at least one row), each
// pixel the mean radiance of the image's pixels under it (the nearest one where there are
// none) times scale, clamped to 0..1 and sRGB-encoded, as an 8-bit RGB PNG file's bytes.
// Returns false with the reason in *reason.
const int PREVIEW_WIDTH = 128;
bool EncodeProbePreview(const HdrImage& image, float scale, std::string* png, std::string* reason);

// The whole page as text.
bool BuildHtmlPage(const HtmlExportInput& input, std::string* page, std::string* reason);

// Writes the page under a temporary name in the same directory that replaces path only once
// every byte has reached the file. Returns 0, or -1 with the reason in *reason; no partial file
// is left behind.
int ExportHtml(const HtmlExportInput& input, const std::string& path, std::string* reason);
