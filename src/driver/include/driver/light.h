// driver/light.h: the light vectors of the run's probes, and the light each output shows.
#pragma once
#include <vector>

#include "common/sh_rgb.h"

// Every probe's light vector as projected, settings.coeff_count coefficients each at the run's
// HDR scale: 0 is the -hdr probe (light_vector), then each added probe in command-line order.
// Never destroyed, so that the vectors stay reachable until the process ends, however it ends.
extern std::vector<ShRgb*>& probe_lights;

// The vector that probe (an index into probe_lights) lights the scene with when the light is
// turned by yaw and pitch degrees: windowed as -lw says, then turned. This is the light the
// viewer, the renders and the export show; whatever else needs "the light in use" asks here.
std::vector<ShRgb> LightInUse(int probe, double yaw_degrees, double pitch_degrees);

// The same at the -lr rotation: the light the viewer starts with and the export shows.
std::vector<ShRgb> LightInUse(int probe);
