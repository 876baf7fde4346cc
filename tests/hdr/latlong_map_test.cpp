/*
 * Checks how a direction in space picks a pixel of a latitude-longitude image, and how that pixel
 * is scaled. The expected columns follow the angle of x against y, counted from mid-image, and the
 * rows follow the angle down from +z. Two tests go through LookupRadiance on an image; the one for
 * degenerate directions calls LatlongPixel directly, since there only the bounds matter.
 */
#include "hdr/latlong_map.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "hdr/hdr_image.h"
#include "support/index_image.h"

namespace {

TEST(LatlongLookupTest, MapsDirectionsOntoTheLatlongMap) {
    struct Case {
        int width, height;
        double x, y, z;
        int column, row;
    };
    const Case cases[] = {
        // The axes, on an even and an odd image: +y mid-image, +x three quarters across,
        // -y at the right edge (or the left one from the other side of the seam), +z the top
        // row, -z the bottom one.
        {8, 4, 0, 1, 0, 4, 2},
        {8, 4, 1, 0, 0, 6, 2},
        {8, 4, -1, 0, 0, 2, 2},
        {8, 4, 0, -1, 0, 7, 2},
        {8, 4, -0.0, -1, 0, 0, 2},
        {8, 4, 0, 0, 1, 4, 0},
        {8, 4, 0, 0, -1, 4, 3},
        {9, 5, 0, 1, 0, 4, 2},
        {9, 5, 1, 0, 0, 6, 2},
        {9, 5, -1, 0, 0, 2, 2},
        {9, 5, 0, -1, 0, 8, 2},
        {9, 5, 0, 0, 1, 4, 0},
        {9, 5, 0, 0, -1, 4, 4},
        // In between.
        {360, 180, 0.6, 0.8, 0, 216, 90},
        {361, 181, 0.6, 0.8, 0, 217, 90},
        {360, 180, 0, -0.6, 0.8, 359, 36},
        {361, 181, 0, -0.6, 0.8, 360, 37},
        {360, 180, -0.6, 0, -0.8, 90, 143},
        {361, 181, -0.6, 0, -0.8, 90, 143},
        {360, 180, 0.48, -0.64, 0.6, 323, 53},
        {361, 181, 0.48, -0.64, 0.6, 324, 53},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << " x " << c.height << ": " << c.x << ", " << c.y << ", " << c.z);
        const IndexImage probe(c.width, c.height, PROBE_LATLONG);
        const double direction[3] = {c.x, c.y, c.z};
        // The probe answers with its own column in red and row in green, so a scale of 1 hands the
        // chosen position back unchanged.
        const ShRgb got = LookupRadiance(&probe.image, direction, 1.0f);
        EXPECT_EQ(c.column, got.r);
        EXPECT_EQ(c.row, got.g);
    }
}

TEST(LatlongLookupTest, StaysInsideTheImageForDirectionsThatAreNotUnitVectors) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Converting NaN or an out-of-range double to int is undefined, so these need handling before
    // the cast. Which pixel they get is left open.
    const double odd[][3] = {
        {0, 0, 0},       {0, 0, 3},       {0, 0, -40},     {3, 0, 0},
        {inf, 0, 0},     {0, -inf, 1},    {0, 0, inf},     {0, 0, -inf},
        {nan, 0.5, 0.5}, {0.5, nan, 0.5}, {0.5, 0.5, nan}, {1e300, -1e300, 1e300},
    };
    for (int size : {1, 6, 7}) {
        const IndexImage probe(2 * size, size, PROBE_LATLONG);
        for (const auto& d : odd) {
            SCOPED_TRACE(::testing::Message()
                         << size << ": " << d[0] << ", " << d[1] << ", " << d[2]);
            // Starting outside the image makes an output that was never written fail the checks.
            int column = -1;
            int row = -1;
            LatlongPixel(2 * size, size, d, &column, &row);
            EXPECT_GE(column, 0);
            EXPECT_LT(column, 2 * size);
            EXPECT_GE(row, 0);
            EXPECT_LT(row, size);
        }
    }
}

// The float product must be rounded before it is widened. 0.35f is 11744051 / 2^25, and three
// times that numerator is 35232153, an odd number of 26 bits; a float holds 24, so a product taken
// in double would differ from the expected green.
TEST(LatlongLookupTest, ScalesInSinglePrecision) {
    std::vector<float> pixel = {1.0f, 0.75f, 3.0f / 128.0f};
    const HdrImage image{1, 1, pixel.data(), PROBE_LATLONG};
    const double direction[3] = {0.3, -0.4, 0.5};
    const ShRgb c = LookupRadiance(&image, direction, 0.35f);
    EXPECT_EQ(0.3499999940395355, c.r);
    EXPECT_EQ(static_cast<double>(0.35f * 0.75f), c.g);
    EXPECT_EQ(static_cast<double>(0.35f * (3.0f / 128.0f)), c.b);
}

}  // namespace
