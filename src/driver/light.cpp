// driver/light.cpp: the light in use, from the probes' vectors and the light options.
#include "driver/light.h"

#include "driver/settings.h"
#include "sh/sh_rotation.h"

std::vector<ShRgb*>& probe_lights = *new std::vector<ShRgb*>();

std::vector<ShRgb> LightInUse(int probe, double yaw_degrees, double pitch_degrees) {
    std::vector<ShRgb> light(static_cast<size_t>(settings.coeff_count));
    LightForView(probe_lights[static_cast<size_t>(probe)], settings.bands,
                 static_cast<LightWindow>(settings.light_window), yaw_degrees, pitch_degrees,
                 light.data());
    return light;
}

std::vector<ShRgb> LightInUse(int probe) {
    return LightInUse(probe, settings.light_yaw, settings.light_pitch);
}
