// sh/exposure.h: an HDR scale chosen from how bright the lit scene comes out.
#pragma once
#include <vector>

#include "common/sh_rgb.h"

// Relit luminance is taken with the weights of linear sRGB (ITU-R BT.709) primaries.
double RelitLuminance(const ShRgb& colour);

// The scale that puts the 95th percentile (nearest rank) of the relit luminance of the given
// transfer vectors under light, over those whose luminance is positive, at 1.0: the light is
// linear in the scale, so that is 1 over the percentile. Returns 0 when no vector is lit.
double ExposureScale(const ShRgb* light, const std::vector<const ShRgb*>& transfers,
                     int coeff_count);
