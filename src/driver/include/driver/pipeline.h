// driver/pipeline.h: the precomputation, run once in a fixed order, and the data it owns.
#pragma once
#include "common/sh_rgb.h"
#include "driver/transfer_pass.h"
#include "hdr/hdr_image.h"
#include "scene/scene.h"
#include "sh/samples.h"

// Long-lived data, owned by the driver until CleanUpAndExit.
extern Scene scene;
extern HdrImage hdr_image;
extern SphericalSample* spherical_samples;  // settings.sample_count records
extern ShRgb* light_vector;                 // settings.coeff_count coefficients
extern GlossyMatrices glossy_transfer;      // filled with -gt

// ReadHdrImage for the run: returns only with the image loaded. An image that cannot be opened
// or read ends the process with status 1, one whose pixels do not fit in memory with status 0.
void LoadHdrImage(const char* path, HdrImage* image, int layout = PROBE_ANGULAR);

// Runs every stage up to the release of the ray tracer, then the export if one is asked for.
// Returns 0 when the renders or the viewer should follow and the process status otherwise; a
// no-display run without renders ends inside it.
int RunPrecomputation(int argc, char** argv);

// Prints the farewell line, releases every long-lived structure and ends with status 0.
[[noreturn]] void CleanUpAndExit();
