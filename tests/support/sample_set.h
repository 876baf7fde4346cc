// tests/support/sample_set.h: spherical samples with the real generator's basis values.
#pragma once
#include <cstddef>
#include <vector>

#include "sh/samples.h"

// n x n samples of bands bands, drawn from the start of the random sequence as a run draws them,
// with their basis values kept alive for the test.
struct SampleSet {
    std::vector<SphericalSample> samples;
    std::vector<std::vector<double>> values;
    int coeff_count;

    SampleSet(int n, int bands) : samples(static_cast<size_t>(n) * n), coeff_count(bands * bands) {
        values.assign(samples.size(), std::vector<double>(static_cast<size_t>(coeff_count), 0.0));
        for (size_t s = 0; s < samples.size(); ++s) samples[s].sh_values = values[s].data();
        ResetRandom();
        GenerateSphericalSamples(samples.data(), n, bands);
    }
    int count() const { return static_cast<int>(samples.size()); }
};
