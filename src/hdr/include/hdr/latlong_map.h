// hdr/latlong_map.h: light probes stored as latitude-longitude (equirectangular) maps.
//
// Same frame as the angular map: +y at the image centre, +z along the top row, -z along the
// bottom row, +x three quarters across and -y at the left and right edges.
#pragma once
#include "hdr/hdr_image.h"

// The pixel of a width x height latlong map that a direction falls in; no interpolation.
// Directions that are not unit vectors, NaN included, still give a pixel inside the image.
void LatlongPixel(int width, int height, const double direction[3], int* column, int* row);

// The radiance of that pixel times scale, each product formed in single precision as the
// angular lookup does.
ShRgb LookupLatlongRadiance(const HdrImage* image, const double direction[3], float scale);
