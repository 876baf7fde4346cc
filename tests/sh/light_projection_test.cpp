/*
 * Projects small synthetic images onto spherical harmonics and compares the coefficients with
 * values known in closed form. Image fills an RGB buffer from a callback, Samples draws a
 * stratified set of directions with their basis values, and Project hands both to ProjectLight
 * with a zeroed result. Samples resets the random sequence before it draws, so a set depends on
 * its size and bands and not on which tests ran earlier. The tests go from constant images through
 * channel separation to hemispheres that fix how directions map to pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "hdr/hdr_image.h"
#include "sh/projection.h"
#include "sh/samples.h"

namespace {

// A constant image gives 4pi y(0, 0) whatever the sample count, up to the rounding of
// 10000 additions.
const double SUM_TOLERANCE = 1e-12;
// Projections of hemispheres on 100 x 100 samples and a 512 x 512 map: stratification and pixel
// noise.
const double HEMISPHERE_TOLERANCE = 5e-3;
const double PI = 3.141592653589793;
const float DEFAULT_SCALE = 0.35f;

struct Image {
    // The callback gets the column before the row and a pointer to three floats. With w = 8,
    // column 2 of row 1 starts at float (1 * 8 + 2) * 3 = 30.
    Image(int w, int h, const std::function<void(int, int, float*)>& fill)
        : pixels(static_cast<size_t>(w) * h * 3) {
        for (int row = 0; row < h; ++row) {
            for (int column = 0; column < w; ++column) {
                fill(column, row, &pixels[(static_cast<size_t>(row) * w + column) * 3]);
            }
        }
        // image borrows the buffer of pixels, so it is set when the buffer has its final size, and
        // pixels must not be resized afterwards.
        image = HdrImage{w, h, pixels.data()};
    }
    std::vector<float> pixels;
    HdrImage image;
};

struct Samples {
    Samples(int n, int bands) : records(static_cast<size_t>(n) * n), values(records.size() * bands * bands) {
        for (size_t i = 0; i < records.size(); ++i) {
            records[i] = SphericalSample{};
            // Each record gets its own slice of bands * bands values. The pointers must be in
            // place before the generator runs, because it writes the basis values through them.
            records[i].sh_values = values.data() + i * bands * bands;
        }
        ResetRandom();
        GenerateSphericalSamples(records.data(), n, bands);
    }
    int count() const { return static_cast<int>(records.size()); }
    // Declared before values, whose size the constructor takes from records.size(); members are
    // initialised in this order.
    std::vector<SphericalSample> records;
    std::vector<double> values;
};

std::vector<ShRgb> Project(const Image& image, const Samples& samples, int coeff_count, float scale) {
    // coeff_count must match the bands of the samples: 4 for two bands, 9 for three.
    std::vector<ShRgb> light(static_cast<size_t>(coeff_count), ShRgb{0, 0, 0});
    ProjectLight(&image.image, samples.records.data(), light.data(), samples.count(), coeff_count,
                 scale);
    return light;
}

void FillWhite(int, int, float* p) { p[0] = p[1] = p[2] = 1.0f; }

TEST(ProjectLightTest, ConstantImageGivesFourPiTimesTheConstantBasisValue) {
    const Image white(8, 8, FillWhite);
    const Samples one(1, 2);
    std::vector<ShRgb> light = Project(white, one, 4, 1.0f);
    // With one sample there is a single term and no accumulated rounding, so the comparison is
    // exact.
    EXPECT_EQ(3.5449077018110318, light[0].r);
    const Samples many(100, 2);
    light = Project(white, many, 4, 1.0f);
    EXPECT_NEAR(3.5449077018110318, light[0].r, SUM_TOLERANCE);
    EXPECT_NEAR(3.5449077018110318, light[0].g, SUM_TOLERANCE);
    EXPECT_NEAR(3.5449077018110318, light[0].b, SUM_TOLERANCE);
    light = Project(white, many, 4, DEFAULT_SCALE);
    // The float 0.35f is about 0.34999999404, which gives 1.24071767450 where an exact 0.35 would
    // give 1.24071769563.
    EXPECT_NEAR(1.2407176745045647, light[0].r, SUM_TOLERANCE);
    // The higher functions integrate to zero over the sphere, but a finite sample set cancels only
    // approximately, hence the wider tolerance.
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(0.0, light[i].r, 1e-3);
}

TEST(ProjectLightTest, KeepsChannelsApartAndScalesLinearly) {
    const Image tinted(8, 8, [](int, int, float* p) {
        p[0] = 1.0f;
        p[1] = 2.0f;
        p[2] = 0.0f;
    });
    const Samples samples(10, 3);
    const std::vector<ShRgb> once = Project(tinted, samples, 9, DEFAULT_SCALE);
    const std::vector<ShRgb> twice = Project(tinted, samples, 9, 2.0f * DEFAULT_SCALE);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        // Doubling is exact in binary floating point, so it carries through every term and sum
        // without a tolerance.
        EXPECT_EQ(2.0 * once[i].r, once[i].g);
        EXPECT_EQ(0.0, once[i].b);
        EXPECT_EQ(2.0 * once[i].r, twice[i].r);
    }
}

TEST(ProjectLightTest, BlackImageGivesZeroLight) {
    const Image black(16, 16, [](int, int, float* p) { p[0] = p[1] = p[2] = 0.0f; });
    const Samples samples(10, 3);
    for (const ShRgb& c : Project(black, samples, 9, 1.0f)) {
        EXPECT_EQ(0.0, c.r);
        EXPECT_EQ(0.0, c.g);
        EXPECT_EQ(0.0, c.b);
    }
}

// A hemisphere of radiance 1 in the angular map projects to 2pi y(0, 0) and, on the band-1
// function along its axis, to 0.4886 pi with the sign of that function (y(1, -1) = -0.4886 y,
// y(1, 0) = 0.4886 z, y(1, 1) = -0.4886 x).
struct HemisphereCase {
    const char* name;
    std::function<bool(double u, double v)> lit;  // u, v in [-1, 1]: right and up in the image
    // Coefficients are stored at l * (l + 1) + m, so y(1, -1), y(1, 0) and y(1, 1) are at 1, 2 and
    // 3.
    int index;
    double expected;
};

TEST(ProjectLightTest, SeesTheProbeWithYAtTheCentreZUpAndXRight) {
    // The axis coordinate integrates to pi over its hemisphere, so the coefficient is about 1.535.
    const double band_one = 0.4886025119029199 * PI;
    // In the angular map the radius grows linearly with the angle from the centre, so 90 degrees
    // lies at radius 0.5 and the +y hemisphere is u * u + v * v < 0.25.
    const HemisphereCase cases[] = {
        {"+z: upper half", [](double, double v) { return v > 0.0; }, 2, band_one},
        {"-z: lower half", [](double, double v) { return v < 0.0; }, 2, -band_one},
        {"+x: right half", [](double u, double) { return u > 0.0; }, 3, -band_one},
        {"+y: inner half of the disc", [](double u, double v) { return u * u + v * v < 0.25; }, 1,
         -band_one},
    };
    const int size = 512;
    const Samples samples(100, 2);
    for (const HemisphereCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image probe(size, size, [&](int column, int row, float* p) {
            // Taken at pixel centres: column 0 gives u = -0.998 and column 511 gives 0.998. v is
            // flipped, because row 0 is the top of the image.
            const double u = (column + 0.5) * 2.0 / size - 1.0;
            const double v = 1.0 - (row + 0.5) * 2.0 / size;
            p[0] = p[1] = p[2] = c.lit(u, v) ? 1.0f : 0.0f;
        });
        const std::vector<ShRgb> light = Project(probe, samples, 4, 1.0f);
        EXPECT_NEAR(2.0 * PI * 0.28209479177387814, light[0].r, HEMISPHERE_TOLERANCE);
        EXPECT_NEAR(c.expected, light[c.index].r, HEMISPHERE_TOLERANCE);
        for (int i = 1; i < 4; ++i) {
            if (i != c.index) {
                EXPECT_NEAR(0.0, light[i].r, HEMISPHERE_TOLERANCE);
            }
        }
    }
}

}  // namespace
