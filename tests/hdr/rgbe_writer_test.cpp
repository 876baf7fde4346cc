/*
 * Tests the RGBE writer against fixed bytes, against an error bound on random colours, and by
 * reading whole files back. The file test writes to a temporary path, looks at the first pixel
 * bytes and the file size to tell which layout was chosen, then decodes the same bytes with the
 * reader and expects the original floats.
 */
#include "rgbe_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "hdr/rgbe.h"
#include "rgbe_fixtures.h"

namespace {

TEST(FloatToRgbePixelTest, EncodesWithASharedExponent) {
    struct Case {
        float r, g, b;
        Rgbe expected;
    };
    // The largest channel sets the exponent for all three. In the second case 3 = 0.75 * 2^2, so
    // the exponent byte is 128 + 2 = 130 and the mantissas are the values times 64: 16, 192 and
    // 96. For 3e38 the byte would have to be 256, so all four bytes stop at 255.
    const Case cases[] = {
        {1.0f, 0.5f, 0.25f, {128, 64, 32, 129}},
        {0.25f, 3.0f, 1.5f, {16, 192, 96, 130}},
        {0.0f, 0.0f, 0.0f, {0, 0, 0, 0}},
        {-2.0f, 1.0f, NAN, {0, 128, 0, 129}},        // nothing below zero
        {1e-40f, 0.0f, 0.0f, {0, 0, 0, 0}},          // too dark to hold
        {3e38f, 3e38f, 3e38f, {255, 255, 255, 255}},  // too bright to hold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.r << " " << c.g << " " << c.b);
        unsigned char rgbe[4];
        FloatToRgbePixel(c.r, c.g, c.b, rgbe);
        // The extra parentheses keep the preprocessor from splitting the braced list into macro
        // arguments.
        EXPECT_EQ(c.expected, (Rgbe{rgbe[0], rgbe[1], rgbe[2], rgbe[3]}));
    }
}

TEST(FloatToRgbePixelTest, KeepsTheLargestChannelToEightBits) {
    // The fixed seed repeats the same colours on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> exponent(-20.0f, 20.0f);
    for (int i = 0; i < 10000; ++i) {
        const float in[3] = {std::exp2(exponent(random)), std::exp2(exponent(random)), std::exp2(exponent(random))};
        unsigned char rgbe[4];
        FloatToRgbePixel(in[0], in[1], in[2], rgbe);
        float out[3];
        RgbePixelToFloat(rgbe, &out[0], &out[1], &out[2]);
        const float largest = std::max(in[0], std::max(in[1], in[2]));
        for (int c = 0; c < 3; ++c) {
            ASSERT_LE(out[c], in[c]);  // mantissas are truncated
            // The largest mantissa is at least 128, so one mantissa step is at most largest / 128,
            // and truncation loses less than one step in any channel. For a largest value of 1 the
            // step is exactly 1 / 128.
            ASSERT_GT(out[c], in[c] - largest / 128.0f);
        }
    }
}

TEST(WriteRgbeFileTest, WritesFilesTheReaderDecodesExactly) {
    struct Case {
        int width, height;
        bool rle;
        bool expect_encoded;
    };
    // Encoding needs both the rle flag and a width from 8 to 32767; the cases stand on both sides
    // of each limit, and 300 is tried with the flag on and off.
    const Case cases[] = {
        {7, 2, true, false}, {8, 3, true, true}, {300, 2, true, true}, {300, 2, false, false},
        {32767, 1, true, true}, {32768, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << (c.rle ? " rle" : " flat"));
        // Values of few bits survive encoding unchanged; long runs, short runs and changes.
        std::vector<float> pixels;
        for (int row = 0; row < c.height; ++row) {
            for (int i = 0; i < c.width; ++i) {
                // 1.0 and 0.5 both get red mantissa 128 and differ in the exponent, 129 against
                // 128. At width 300 red is thus one run of 300, which has to be split as a run
                // holds at most 127, and the exponent plane changes at pixel 140.
                pixels.push_back(i < 140 ? 1.0f : 0.5f);
                pixels.push_back(static_cast<float>((i / 3 + row) % 8) * 0.125f);
                pixels.push_back(static_cast<float>(i % 2) * 0.25f);
            }
        }
        const std::string path = TempPath("writer.hdr");
        ASSERT_EQ(0, WriteRgbeFile(path.c_str(), pixels.data(), c.width, c.height, c.rle));
        const std::string bytes = ReadFile(path);
        const std::string header = RgbeHeader(c.width, c.height);
        ASSERT_EQ(header, bytes.substr(0, header.size()));
        const std::string first = bytes.substr(header.size(), 4);
        // A flat file starts with red mantissa 128 here, so it cannot be mistaken for the 2, 2
        // marker.
        const bool encoded = first[0] == 2 && first[1] == 2;
        EXPECT_EQ(c.expect_encoded, encoded);
        if (encoded) {
            EXPECT_LT(bytes.size(), header.size() + pixels.size() / 3 * 4);
        } else {
            EXPECT_EQ(bytes.size(), header.size() + pixels.size() / 3 * 4);
        }
        const Decoded d = DecodeRgbe(bytes);
        EXPECT_EQ(0, d.status) << d.err;
        EXPECT_EQ(pixels, d.pixels);
        remove(path.c_str());
    }
}

TEST(WriteRgbeFileTest, FailsWithoutWritingForBadArguments) {
    const float pixel[3] = {1, 1, 1};
    EXPECT_EQ(-1, WriteRgbeFile(TempPath("none.hdr").c_str(), pixel, 0, 1, true));
    // The directory in this path is not created, so the file cannot be opened.
    EXPECT_EQ(-1, WriteRgbeFile((TempPath("no_such_dir") + "/x.hdr").c_str(), pixel, 1, 1, true));
}

}  // namespace
