/*
 * Pins down the random sequence and the stratified sphere samples that are built on it. The first
 * tests fix the start and range of the generator; the others check known records, the cell,
 * direction and basis values of each sample, and how many numbers a set uses up. The generator's
 * state outlives each call, so every test resets it before drawing.
 */
#include "sh/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sh/sh_basis.h"

namespace {

// The published sample values are rounded to 12 significant digits.
const double PUBLISHED_TOLERANCE = 1e-12;
const double PI = 3.141592653589793;

// A sample array as the driver makes it: zero-filled records, each with its own value array.
struct SampleArray {
    SampleArray(int n, int bands)
        : records(static_cast<size_t>(n) * n),
          values(records.size() * static_cast<size_t>(bands) * bands, 0.0) {
        for (size_t i = 0; i < records.size(); ++i) {
            records[i] = SphericalSample{};
            // The generator fills the array behind this pointer. With 4 bands, record i owns the
            // 16 values from i * 16 on.
            records[i].sh_values = values.data() + i * static_cast<size_t>(bands) * bands;
        }
    }
    std::vector<SphericalSample> records;
    std::vector<double> values;
};

TEST(NextRandomTest, StartsWithTheClassicSequenceAfterAReset) {
    ResetRandom();
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724};
    for (int value : expected) EXPECT_EQ(value, NextRandom());
    ResetRandom();
    EXPECT_EQ(41, NextRandom());
}

TEST(NextRandomTest, StaysWithinFifteenBits) {
    ResetRandom();
    int largest = 0;
    int smallest = 32767;
    // 200000 draws are about six for each of the 32768 possible values. The sequence is fixed
    // after a reset, so meeting both extremes does not depend on luck.
    for (int i = 0; i < 200000; ++i) {
        const int value = NextRandom();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
        largest = std::max(largest, value);
        smallest = std::min(smallest, value);
    }
    EXPECT_EQ(32767, largest);
    EXPECT_EQ(0, smallest);
}

TEST(GenerateSphericalSamplesTest, GivesThePublishedFirstRecords) {
    SampleArray array(100, 4);
    ResetRandom();
    GenerateSphericalSamples(array.records.data(), 100, 4);
    const SphericalSample& first = array.records[0];
    // The first two draws, 41 and 18467, explain this record. phi is 2pi * (18467 / 32767) / 100 =
    // 0.035411, and theta comes from 41 in the same way through cos(theta).
    EXPECT_NEAR(0.00707464234397, first.theta, PUBLISHED_TOLERANCE);
    EXPECT_NEAR(0.0354111096737, first.phi, PUBLISHED_TOLERANCE);
    EXPECT_EQ(1.0, first.radius);
    EXPECT_NEAR(0.00707014821745, first.direction[0], PUBLISHED_TOLERANCE);
    EXPECT_NEAR(0.000250466493233, first.direction[1], PUBLISHED_TOLERANCE);
    EXPECT_NEAR(0.999974974822, first.direction[2], PUBLISHED_TOLERANCE);
    EXPECT_NEAR(0.0879611101994, array.records[1].theta, PUBLISHED_TOLERANCE);
    EXPECT_NEAR(0.113646517411, array.records[1].phi, PUBLISHED_TOLERANCE);
}

TEST(GenerateSphericalSamplesTest, PutsOneSampleInEveryEqualAreaCell) {
    const int n = 7;
    const int bands = 3;
    SampleArray array(n, bands);
    ResetRandom();
    GenerateSphericalSamples(array.records.data(), n, bands);
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            SCOPED_TRACE(::testing::Message() << "cell " << a << ", " << b);
            // Records run through all phi cells of one theta row before the next row. Equal steps
            // in cos(theta) give cells of equal area.
            const SphericalSample& s = array.records[static_cast<size_t>(a * n + b)];
            // Row a spans cos(theta) from 1 - 2a/n down to 1 - 2(a + 1)/n.
            EXPECT_LE(cos(s.theta), 1.0 - 2.0 * a / n + 1e-12);
            EXPECT_GE(cos(s.theta), 1.0 - 2.0 * (a + 1) / n - 1e-12);
            // Both bounds are inclusive, with some slack for rounding, because a draw of 0 or
            // 32767 puts the sample on the edge of its cell.
            EXPECT_GE(s.phi, 2.0 * PI * b / n - 1e-12);
            EXPECT_LE(s.phi, 2.0 * PI * (b + 1) / n + 1e-12);
            // Exact equality holds only while the generator evaluates these same expressions in
            // double precision.
            EXPECT_EQ(sin(s.theta) * cos(s.phi), s.direction[0]);
            EXPECT_EQ(sin(s.theta) * sin(s.phi), s.direction[1]);
            EXPECT_EQ(cos(s.theta), s.direction[2]);
            for (int l = 0; l < bands; ++l) {
                for (int m = -l; m <= l; ++m) {
                    // For l = 2 the index runs from 4 to 8, so three bands fill nine values
                    // without gaps.
                    EXPECT_EQ(ShBasis(l, m, s.theta, s.phi), s.sh_values[l * (l + 1) + m]);
                }
            }
        }
    }
}

TEST(GenerateSphericalSamplesTest, DrawsTwoNumbersPerSampleWithoutReseeding) {
    ResetRandom();
    // 3 x 3 samples at two draws each use 18 numbers, so the next one must be the nineteenth.
    // Reseeding or an extra draw inside the generator would change it.
    for (int i = 0; i < 2 * 9; ++i) NextRandom();
    const int nineteenth = NextRandom();
    SampleArray array(3, 1);
    ResetRandom();
    GenerateSphericalSamples(array.records.data(), 3, 1);
    EXPECT_EQ(nineteenth, NextRandom());
}

}  // namespace
