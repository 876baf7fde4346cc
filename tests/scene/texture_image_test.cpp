/*
 * Tests the steps that turn an image file into mean colours over regions of a texture: decoding
 * and size limits, sRGB to linear conversion, wrapping of texel indexes, and the means themselves.
 * MeansOf prepares a TextureMeans from a test image, which is then asked for the mean of a polygon
 * (Mean) or of one corner's share of a triangle (CornerMean). Expected colours are either worked
 * out by hand for simple images or computed by ReferenceMean, a slow clipping method. Means are in
 * linear light, while image bytes are sRGB, so expected bytes go through SrgbToLinear first.
 */
#include "scene/texture_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/texture_fixtures.h"

namespace {

// The means are kept in units of 1/65535; the reference below works in doubles.
const double MEAN_TOLERANCE = 2e-5;

// Callers may pass a temporary image, as the test of regions without area does, so the returned
// means must not depend on the image's pixels after Build.
TextureMeans MeansOf(const TestImage& image) {
    TextureMeans means;
    EXPECT_TRUE(means.Build(image.rgba.data(), image.width, image.height));
    return means;
}

// The exact mean by brute force: every texel cell that the polygon's box meets, clipped against
// the polygon by its own half-planes (the polygon is convex).
void ReferenceMean(const TestImage& image, const double (*uv)[2], int n, TextureWrap wu,
                   TextureWrap wv, double out[3]) {
    // Scales to texel units, so that each texel is a unit square: u = 0.5 in an image 4 wide
    // becomes x = 2.
    std::vector<std::array<double, 2>> poly;
    for (int i = 0; i < n; ++i) poly.push_back({uv[i][0] * image.width, uv[i][1] * image.height});
    double area2 = 0;
    for (int i = 0; i < n; ++i) {
        // The shoelace sum, twice the signed area; only its sign is used, to learn which way round
        // the polygon runs.
        area2 += poly[i][0] * poly[(i + 1) % n][1] - poly[(i + 1) % n][0] * poly[i][1];
    }
    const double orientation = area2 >= 0 ? 1.0 : -1.0;
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (auto& p : poly) {
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    double sum[3] = {0, 0, 0}, weight = 0;
    // Cells are numbered on the endless plane, so indexes may be negative: a lower bound of -1.5
    // starts at cell -2. They are folded into the image only when the texel is read.
    for (long long y = static_cast<long long>(std::floor(lo[1])); y < std::ceil(hi[1]); ++y) {
        for (long long x = static_cast<long long>(std::floor(lo[0])); x < std::ceil(hi[0]); ++x) {
            std::vector<std::array<double, 2>> cell = {{double(x), double(y)},
                                                       {double(x + 1), double(y)},
                                                       {double(x + 1), double(y + 1)},
                                                       {double(x), double(y + 1)}};
            // Cuts the unit square by one polygon edge after another, each pass working on what
            // the previous one left. This is right only for a convex polygon, and it can stop once
            // nothing is left.
            for (int e = 0; e < n && !cell.empty(); ++e) {
                const auto a = poly[e], b = poly[(e + 1) % n];
                // Positive on the inner side of the edge from a to b; the orientation factor makes
                // that true for both windings.
                auto side = [&](const std::array<double, 2>& p) {
                    return orientation *
                           ((b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]));
                };
                std::vector<std::array<double, 2>> kept;
                for (size_t i = 0; i < cell.size(); ++i) {
                    const auto p = cell[i], q = cell[(i + 1) % cell.size()];
                    const double sp = side(p), sq = side(q);
                    if (sp >= 0) kept.push_back(p);
                    // The cell's edge crosses the line here, so the crossing point is added. With
                    // sp = 3 and sq = -1, t is 3 / 4. As exactly one of the two is negative, the
                    // divisor cannot be zero.
                    if ((sp >= 0) != (sq >= 0)) {
                        const double t = sp / (sp - sq);
                        kept.push_back({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])});
                    }
                }
                cell = kept;
            }
            double a2 = 0;
            for (size_t i = 0; i < cell.size(); ++i) {
                a2 += cell[i][0] * cell[(i + 1) % cell.size()][1] -
                      cell[(i + 1) % cell.size()][0] * cell[i][1];
            }
            const double a = std::fabs(a2) / 2;
            // Drops cells that lie in the bounding box but outside the polygon, or that only touch
            // it.
            if (a <= 0) continue;
            const long long tx = WrapTexelIndex(x, image.width, wu);
            const long long ty = WrapTexelIndex(y, image.height, wv);
            const unsigned char* p = &image.rgba[4 * (static_cast<size_t>(ty) * image.width + tx)];
            // Each byte is made linear before it is weighted by area, since averaging sRGB bytes
            // would give a different colour.
            for (int k = 0; k < 3; ++k) sum[k] += a * SrgbToLinear(p[k]);
            weight += a;
        }
    }
    // The polygon must have some area; otherwise weight is 0 and the result is not a number.
    for (int k = 0; k < 3; ++k) out[k] = sum[k] / weight;
}

TEST(SrgbToLinearTest, FollowsTheStandardCurve) {
    EXPECT_EQ(SrgbToLinear(0), 0.0);
    EXPECT_EQ(SrgbToLinear(255), 1.0);
    EXPECT_NEAR(SrgbToLinear(10), 10 / 255.0 / 12.92, 1e-12);  // the linear toe
    // From the power part of the curve: 128 / 255 is about 0.502, and ((0.502 + 0.055) /
    // 1.055)^2.4 is about 0.216.
    EXPECT_NEAR(SrgbToLinear(128), 0.2158605001, 1e-9);
}

TEST(WrapTexelIndexTest, RepeatsClampsAndMirrors) {
    struct Case {
        long long index;
        TextureWrap wrap;
        long long expected;
    };
    // With 4 texels, mirroring has a period of 8 and reads 0 1 2 3 3 2 1 0, so index 4 gives 3 and
    // 7 gives 0. Repeating -5 must give 3, where a plain % would leave -1.
    const Case cases[] = {
        {5, TEXTURE_REPEAT, 1},  {-1, TEXTURE_REPEAT, 3}, {-5, TEXTURE_REPEAT, 3},
        {5, TEXTURE_CLAMP, 3},   {-1, TEXTURE_CLAMP, 0},  {4, TEXTURE_MIRROR, 3},
        {7, TEXTURE_MIRROR, 0},  {8, TEXTURE_MIRROR, 0},  {-1, TEXTURE_MIRROR, 0},
        {-5, TEXTURE_MIRROR, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WrapTexelIndex(c.index, 4, c.wrap), c.expected)
            << "index " << c.index << " wrap " << c.wrap;
    }
}

TEST(TextureMeansTest, QuadrantsGiveTheirColourAndTheirAreaShares) {
    const TestImage image = QuadrantImage(2);
    const TextureMeans means = MeansOf(image);
    struct Case {
        double uv[4][2];
        double expected[3];
    };
    // The quadrants are red, green, blue and white, with v = 0 at the top. Over the whole image
    // each channel is full in two of the four, hence 0.5. In the last case the region is 2/3 wide,
    // of which 1/6 is white: a quarter, so red and green are 0.25 and blue is 1.
    const Case cases[] = {
        // Inside the top left quadrant: red alone.
        {{{0.1, 0.1}, {0.4, 0.1}, {0.4, 0.4}, {0.1, 0.4}}, {1, 0, 0}},
        // The whole image: each quadrant a quarter.
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0.5, 0.5, 0.5}},
        // The top half, red and green.
        {{{0, 0}, {1, 0}, {1, 0.5}, {0, 0.5}}, {0.5, 0.5, 0}},
        // A diamond over the centre: a quarter of each.
        {{{0.5, 0.25}, {0.75, 0.5}, {0.5, 0.75}, {0.25, 0.5}}, {0.5, 0.5, 0.5}},
        // Three quarters in the bottom left (blue), a quarter in the bottom right (white).
        {{{0, 0.5}, {0.666666666666666667, 0.5}, {0.666666666666666667, 1}, {0, 1}},
         {0.25, 0.25, 1}},
    };
    for (const Case& c : cases) {
        double mean[3];
        means.Mean(c.uv, 4, TEXTURE_REPEAT, TEXTURE_REPEAT, mean);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(mean[k], c.expected[k], MEAN_TOLERANCE) << k;
    }
}

TEST(TextureMeansTest, CornerPartsOfAFaceAverageToTheFaceMean) {
    // A corner's part is a third of its face, so the three parts' means average to the face's.
    const TestImage image = GradientImage(16, 3);
    const TextureMeans means = MeansOf(image);
    const double uv[3][2] = {{0.05, 0.1}, {0.9, 0.3}, {0.2, 0.95}};
    double parts[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) {
        double mean[3];
        means.CornerMean(uv, c, TEXTURE_REPEAT, TEXTURE_REPEAT, mean);
        // The parts have equal area, so plain thirds are the right weights. Only the first channel
        // is compared.
        parts[0] += mean[0] / 3;
    }
    double whole[3];
    means.Mean(uv, 3, TEXTURE_REPEAT, TEXTURE_REPEAT, whole);
    // The tolerance of 2e-5 is a little more than one stored unit, as 1/65535 is about 1.53e-5.
    EXPECT_NEAR(parts[0], whole[0], MEAN_TOLERANCE);
}

TEST(TextureMeansTest, MatchesTheExactMeanForAnyRegionAndWrap) {
    // The fixed seed makes each run use the same images and triangles, so a failure can be
    // repeated from the trial number it prints.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // Reaches well past 0 to 1 on both sides, so regions cover several copies of the image and the
    // wrap modes matter.
    std::uniform_real_distribution<double> coordinate(-1.5, 2.5);
    const TextureWrap wraps[] = {TEXTURE_REPEAT, TEXTURE_CLAMP, TEXTURE_MIRROR};
    for (const auto& size :
         {std::array<int, 2>{7, 5}, std::array<int, 2>{1, 1}, std::array<int, 2>{13, 2}}) {
        TestImage image{size[0], size[1], {}};
        image.rgba.resize(4 * static_cast<size_t>(size[0]) * size[1]);
        for (unsigned char& b : image.rgba) b = static_cast<unsigned char>(byte(random));
        const TextureMeans means = MeansOf(image);
        for (int trial = 0; trial < 60; ++trial) {
            double uv[3][2];
            for (auto& p : uv) {
                p[0] = coordinate(random);
                p[1] = coordinate(random);
            }
            // The two expressions step through all nine pairs of modes: trial 5 takes wraps[2] for
            // u and wraps[1] for v. Sixty trials use each pair at least six times.
            const TextureWrap wu = wraps[trial % 3], wv = wraps[(trial / 3) % 3];
            for (int c = 0; c < 3; ++c) {
                double mean[3], expected[3];
                means.CornerMean(uv, c, wu, wv, mean);
                const double* a = uv[c];
                const double* b = uv[(c + 1) % 3];
                const double* d = uv[(c + 2) % 3];
                // The corner's share runs from the corner to the middle of one edge, the centroid
                // and the middle of the other edge. The medians cut a triangle into six equal
                // parts and this quad holds two of them, a third of the area.
                const double quad[4][2] = {{a[0], a[1]},
                                           {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2},
                                           {(a[0] + b[0] + d[0]) / 3, (a[1] + b[1] + d[1]) / 3},
                                           {(a[0] + d[0]) / 2, (a[1] + d[1]) / 2}};
                ReferenceMean(image, quad, 4, wu, wv, expected);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(mean[k], expected[k], MEAN_TOLERANCE)
                        << "image " << size[0] << "x" << size[1] << " trial " << trial;
                }
            }
        }
    }
}

TEST(TextureMeansTest, WrapModesChooseTheTexelsBeyondTheEdge) {
    // One row of four texels: black, dark, light, white.
    TestImage image{4, 1, {0, 0, 0, 255, 60, 60, 60, 255, 180, 180, 180, 255, 255, 255, 255, 255}};
    const TextureMeans means = MeansOf(image);
    struct Case {
        TextureWrap wrap;
        double u0, u1;
        unsigned char texel;
    };
    // Each texel is 0.25 wide in u. Mirrored, 1.5 to 1.75 is index 6, which reads texel 1, the
    // byte 60; repeated, -0.25 to 0 is index -1, which reads texel 3, the byte 255.
    const Case cases[] = {
        {TEXTURE_REPEAT, 1.0, 1.25, 0},    {TEXTURE_CLAMP, 1.0, 1.25, 255},
        {TEXTURE_MIRROR, 1.0, 1.25, 255},  {TEXTURE_MIRROR, 1.5, 1.75, 60},
        {TEXTURE_REPEAT, -0.25, 0.0, 255}, {TEXTURE_CLAMP, -3.0, -2.0, 0},
    };
    for (const Case& c : cases) {
        // v spans the single row exactly, so only the wrap mode of u affects the result.
        const double quad[4][2] = {{c.u0, 0}, {c.u1, 0}, {c.u1, 1}, {c.u0, 1}};
        double mean[3];
        means.Mean(quad, 4, c.wrap, TEXTURE_REPEAT, mean);
        EXPECT_NEAR(mean[0], SrgbToLinear(c.texel), MEAN_TOLERANCE)
            << "wrap " << c.wrap << " from " << c.u0;
    }
}

TEST(TextureMeansTest, RegionWithoutAreaTakesTheTexelAtItsCorner) {
    const TextureMeans means = MeansOf(QuadrantImage(1));
    const double point[3][2] = {{0.75, 0.25}, {0.75, 0.25}, {0.75, 0.25}};
    // An area-weighted mean has nothing to divide by here, though rounding may leave a tiny area.
    // The result must be the texel at the requested corner, number 0, and not one from further
    // along the line.
    const double line[3][2] = {{0.25, 0.75}, {0.9, 0.1}, {0.5, 0.5}};  // three points in a row
    double mean[3];
    means.CornerMean(point, 0, TEXTURE_REPEAT, TEXTURE_REPEAT, mean);
    EXPECT_EQ(mean[1], 1.0);  // green, top right
    EXPECT_EQ(mean[0], 0.0);
    means.CornerMean(line, 0, TEXTURE_REPEAT, TEXTURE_REPEAT, mean);
    EXPECT_EQ(mean[2], 1.0);  // blue, bottom left
    EXPECT_EQ(mean[1], 0.0);
}

TEST(DecodeTextureImageTest, ReadsEachFormat) {
    const TestImage image = QuadrantImage(4);
    struct Case {
        TestImageFormat format;
        const char* type;
        int tolerance;  // JPEG is lossy
    };
    const Case cases[] = {{TEST_PNG, "image/png", 0},
                          {TEST_JPEG, "image/jpeg", 40},
                          {TEST_TGA, "", 0},
                          {TEST_BMP, "", 0}};
    for (const Case& c : cases) {
        const std::vector<unsigned char> bytes = EncodeTestImage(image, c.format);
        TextureImage decoded;
        std::string reason;
        ASSERT_TRUE(DecodeTextureImage(bytes.data(), bytes.size(), &decoded, &reason))
            << c.format << ": " << reason;
        EXPECT_STREQ(EmbeddableImageType(bytes.data(), bytes.size()), c.type);
        // Asserted before the loop below, which uses the original's size to index the decoded
        // pixels.
        ASSERT_EQ(decoded.width, image.width);
        ASSERT_EQ(decoded.height, image.height);
        int worst = 0;
        for (size_t i = 0; i < image.rgba.size(); ++i) {
            // Every fourth byte is alpha and is left out, as JPEG has no such channel. Only the
            // largest difference is kept, so a bad decode gives one failure instead of one per
            // byte.
            if (i % 4 != 3) worst = std::max(worst, std::abs(decoded.rgba[i] - image.rgba[i]));
        }
        EXPECT_LE(worst, c.tolerance) << c.format;
    }
}

// A PNG may hold an IDAT chunk of no bytes; before any image data the decoder then copies no
// bytes into a buffer it has not made yet, which the sanitizers must not take for a fault.
TEST(DecodeTextureImageTest, ReadsAPngWhoseFirstDataChunkIsEmpty) {
    const TestImage image = QuadrantImage(4);
    std::vector<unsigned char> bytes = EncodeTestImage(image, TEST_PNG);
    // After the signature (8 bytes) and the IHDR chunk (25 bytes).
    const unsigned char empty_idat[] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xaf, 0x06, 0x1e};
    // 8 + 25 = 33 is where the chunk after IHDR begins, so the empty chunk comes ahead of the real
    // image data.
    bytes.insert(bytes.begin() + 33, std::begin(empty_idat), std::end(empty_idat));
    TextureImage decoded;
    std::string reason;
    ASSERT_TRUE(DecodeTextureImage(bytes.data(), bytes.size(), &decoded, &reason)) << reason;
    EXPECT_EQ(decoded.rgba, image.rgba);
}

TEST(DecodeTextureImageTest, RefusesDamagedAndOversizedImages) {
    std::vector<unsigned char> cut = EncodeTestImage(QuadrantImage(8), TEST_PNG);
    // The signature survives the cut, so the file is still recognised as a PNG and must fail in
    // decoding, not as "not an image".
    cut.resize(cut.size() / 2);
    // A data chunk (after the signature and the IHDR chunk) whose length claims a gigabyte.
    std::vector<unsigned char> overlong = EncodeTestImage(QuadrantImage(8), TEST_PNG);
    // Byte 33 is the highest of the chunk's four length bytes, stored big end first, so the length
    // becomes at least 0x3f000000 = 1056964608.
    overlong[33] = 0x3f;
    struct Case {
        std::vector<unsigned char> bytes;
        const char* reason_part;
    };
    const Case cases[] = {
        {{}, "empty"},
        {{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, "not an image"},
        {cut, "cannot be decoded"},
        {overlong, "a chunk runs past the end of the file"},
        {PngHeaderOnly(16385, 1), "wider or taller than 16384"},
        {PngHeaderOnly(1, 20000), "wider or taller than 16384"},
    };
    for (const Case& c : cases) {
        TextureImage decoded;
        std::string reason;
        EXPECT_FALSE(DecodeTextureImage(c.bytes.data(), c.bytes.size(), &decoded, &reason));
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
        // A refusal must leave no pixels in the output, whatever stage it came from.
        EXPECT_TRUE(decoded.rgba.empty());
    }
}

TEST(TextureSizeAllowedTest, HoldsTheSideAndByteLimits) {
    std::string reason;
    // The largest size allowed: at four bytes a texel it takes 16384 * 16384 * 4 = 2^30 bytes, so
    // the byte limit must not lie below that. One more texel on either side is refused.
    EXPECT_TRUE(TextureSizeAllowed(16384, 16384, &reason));
    EXPECT_TRUE(TextureSizeAllowed(1, 1, &reason));
    EXPECT_FALSE(TextureSizeAllowed(16385, 1, &reason));
    EXPECT_FALSE(TextureSizeAllowed(1, 16385, &reason));
    EXPECT_FALSE(TextureSizeAllowed(0, 4, &reason));
}

}  // namespace
