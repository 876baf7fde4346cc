// tools/sample_probe.h: the bundled demo light probe, an angular map (centre +y, rim -y, +z
// toward the top, +x toward the right, distance from the centre proportional to the angle
// from +y). A blue sky brightening toward the horizon, a small very bright sun with a glow
// around it, and a dark ground: the sun is what makes shadows, the sky and ground what make
// the unshadowed and shadowed lighting differ on every surface.
#pragma once
#include <vector>

// Unit vector toward the sun: 20 degrees from +x toward +y, 35 degrees above the horizon, so
// that from the first camera the sun stands to the right and the shadows fall to the left.
extern const double SAMPLE_SUN_DIRECTION[3];

// The world direction that pixel (column, row) of a size x size angular map shows. Returns
// false for pixels whose centre lies outside the inscribed disc.
bool SampleProbeDirection(int column, int row, int size, double direction[3]);

// The radiance arriving from a unit direction, linear RGB.
void SampleProbeRadiance(const double direction[3], float rgb[3]);

// size x size x 3 floats, row 0 at the top; pixels outside the disc are black.
std::vector<float> BuildSampleProbe(int size);

// The world direction through the centre of pixel (column, row) of a width x height
// latitude-longitude map: +z along the top row, +y in the middle column, +x three quarters
// across, -y at the left and right edges.
void SampleLatlongDirection(int column, int row, int width, int height, double direction[3]);

// The same sky as a width x height x 3 latitude-longitude map, row 0 at the top.
std::vector<float> BuildSampleLatlongProbe(int width, int height);
