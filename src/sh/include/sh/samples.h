// sh/samples.h: stratified jittered samples over the sphere, with the basis values at each.
#pragma once

struct SphericalSample {
    double theta;
    double phi;
    double radius;
    double direction[3];
    double* sh_values;  // coeff_count values, owned by the driver
};

// The 15-bit linear congruential generator; its state starts at 1 for every run.
void ResetRandom();
int NextRandom();

// Fills n x n records (record a x n + b for polar stratum a, azimuth stratum b) and their basis
// values for the given number of bands.
void GenerateSphericalSamples(SphericalSample* samples, int n, int bands);
