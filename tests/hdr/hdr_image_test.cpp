/*
 * Checks the loading of HDR probes, from RGBE and OpenEXR files, and the lookup of a direction in
 * a loaded probe. ReadHdrImage returns a result, while LoadHdrImage ends the process on failure,
 * so the latter's failures run in the child processes of death tests, where the exit status and
 * standard error are what the parent can see. Memory shortage is produced by lowering the child's
 * address space limit before the load. The lookup tests mostly use images whose red and green hold
 * the column and row, so that the returned colour names the pixel that was chosen. After a
 * successful load the caller owns the pixels and releases them with free.
 */
#include "hdr/hdr_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "driver/pipeline.h"
#include "exr_writer.h"
#include "rgbe_fixtures.h"
#include "rgbe_writer.h"
#include "support/index_image.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by a macro, Clang through __has_feature. The second check is
// nested because a preprocessor without __has_feature could not parse the call within the same
// condition.
#define VELUCAST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELUCAST_UNDER_ASAN 1
#endif
#endif

namespace {

struct Pixel {
    int column;
    int row;
};

// Works on an IndexImage, where red is read back as the column and green as the row. The scale of
// 1 leaves these numbers unchanged, and a float holds integers of this size exactly, so the casts
// lose nothing.
Pixel Lookup(const HdrImage& image, double x, double y, double z) {
    const double direction[3] = {x, y, z};
    const ShRgb c = LookupRadiance(&image, direction, 1.0f);
    return Pixel{static_cast<int>(c.r), static_cast<int>(c.g)};
}

// The loader's messages go to standard output; death tests see standard error only.
void LoadToStderr(const std::string& path) {
    // Text still buffered for standard output has to leave before the descriptor is replaced, or
    // it would end up in the standard error that the death test matches.
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    HdrImage image{0, 0, nullptr};
    LoadHdrImage(path.c_str(), &image);
    // 42 is neither of the statuses the tests expect, 0 and 1, so a load that returned would fail
    // them.
    exit(42);  // not reached: every failure ends the process
}

#ifndef VELUCAST_UNDER_ASAN
// The address sanitizer needs far more address space than this limit leaves.
void LoadWithLittleMemory(const std::string& path) {
    // 1 GiB of address space, as soft and as hard limit. With it the allocation itself fails,
    // where the system might otherwise grant memory it cannot back. An ordinary process cannot
    // raise a lowered hard limit again, so this must run only in the child of a death test.
    const rlimit limit{1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &limit);
    LoadToStderr(path);
}
#endif

TEST(LoadHdrImageTest, LoadsAProbeAndReportsItsProgress) {
    const int w = 9;
    const int h = 5;
    std::vector<float> pixels;
    for (int i = 0; i < w * h; ++i) {
        // The values survive the shared exponent of RGBE unrounded, which allows a comparison for
        // equality. Where the largest channel is 4 the step is 1/32, so 0.25 is 8 steps and 3 is
        // 96.
        pixels.push_back(static_cast<float>(i % 7) * 0.5f);
        pixels.push_back(0.25f);
        // The first 20 pixels are two full rows of nine and two pixels of the third, so the change
        // falls inside a row and a shifted row would show.
        pixels.push_back(i < 20 ? 4.0f : 0.0f);
    }
    const std::string path = TempPath("probe.hdr");
    ASSERT_EQ(0, WriteRgbeFile(path.c_str(), pixels.data(), w, h, true));
    HdrImage image{0, 0, nullptr};
    ::testing::internal::CaptureStdout();
    LoadHdrImage(path.c_str(), &image);
    EXPECT_EQ("\n Loading HDR Image: " + path + "\n HDR Image size: 9 x 5\n HDR Image loaded successfully",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(w, image.width);
    EXPECT_EQ(h, image.height);
    EXPECT_EQ(pixels, std::vector<float>(image.pixels, image.pixels + w * h * 3));
    free(image.pixels);
    remove(path.c_str());
}

TEST(LoadHdrImageDeathTest, EndsTheRunOnEveryUnreadableFile) {
    struct Case {
        const char* name;
        std::string bytes;
        bool exists;
        const char* message;
    };
    const std::vector<Rgbe> row(8, Rgbe{128, 64, 32, 129});
    const std::string good = RgbeHeader(8, 2) + FlatPixels(row) + FlatPixels(row);
    const Case cases[] = {
        {"missing", "", false, " Error opening HDR file: .*missing"},
        {"no format", "#?RADIANCE\n\n-Y 2 +X 8\n", true, "RGBE bad file format: no FORMAT specifier found"},
        {"empty image", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 0 +X 8\n", true,
         "RGBE bad file format: image size out of range"},
        {"cut short", good.substr(0, good.size() - 3), true, "RGBE read error: "},
        {"bad scanline", RgbeHeader(8, 2) + std::string{2, 2, 0, 8} + "\x89\x01", true,
         "RGBE bad file format: bad scanline data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message for a file that cannot be opened ends in its path, and the pattern above
        // looks for "missing" there. The other cases share one name, which is written anew each
        // time.
        const std::string path = TempPath(std::string(c.name) == "missing" ? "missing" : "bad.hdr");
        if (c.exists) WriteFile(path, c.bytes);
        // The load runs in a child process, so its exit does not stop the loop. The message is a
        // regular expression searched for in the child's standard error, which is why LoadToStderr
        // redirects the output.
        EXPECT_EXIT(LoadToStderr(path), ::testing::ExitedWithCode(1), c.message);
        remove(path.c_str());
    }
}

// The load without the run's exits: each failure comes back as a result, with its message
// printed, and leaves the caller's image as it was.
TEST(ReadHdrImageTest, ReturnsEveryFailureAndLeavesTheImageUntouched) {
    const std::vector<Rgbe> row(8, Rgbe{128, 64, 32, 129});
    const std::string good = RgbeHeader(8, 2) + FlatPixels(row) + FlatPixels(row);
    struct Case {
        const char* name;
        std::string bytes;  // none: no file
        HdrLoadResult result;
    };
    const Case cases[] = {
        {"missing", "", HDR_UNREADABLE},
        {"bad header", "#?RADIANCE\n\n-Y 2 +X 8\n", HDR_UNREADABLE},
        {"cut short", good.substr(0, good.size() - 3), HDR_UNREADABLE},
        {"good", good, HDR_LOADED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath("read.hdr");
        if (!c.bytes.empty()) WriteFile(path, c.bytes);
        // Its address marks the pixel pointer: if the image still points here after a failure, the
        // loader has not replaced it.
        float sentinel = 0.0f;
        HdrImage image{-1, -1, &sentinel};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, ReadHdrImage(path.c_str(), &image));
        const std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        // Position 0 means the output must begin with this line. What follows differs from case to
        // case and is not compared.
        EXPECT_EQ(0u, out.find("\n Loading HDR Image: " + path + "\n"));
        if (c.result == HDR_LOADED) {
            EXPECT_EQ(8, image.width);
            EXPECT_EQ(2, image.height);
            EXPECT_NE(&sentinel, image.pixels);
            // Only a loaded image owns heap memory. In the other branch pixels still points at the
            // local sentinel and must not be freed.
            free(image.pixels);
        } else {
            EXPECT_EQ(-1, image.width);
            EXPECT_EQ(-1, image.height);
            EXPECT_EQ(&sentinel, image.pixels);
        }
        remove(path.c_str());
    }
}

#ifndef VELUCAST_UNDER_ASAN
TEST(LoadHdrImageDeathTest, EndsWithStatusZeroWhenThePixelsDoNotFitInMemory) {
    const std::string path = TempPath("huge.hdr");
    // Only the header is written. The expected message therefore also requires that the memory is
    // asked for before the first pixel is read, as a read would fail for another reason.
    WriteFile(path, RgbeHeader(20000, 20000));  // 4.8 GB of pixels
    // A shortage of memory ends the run with status 0, unlike the 1 of an unreadable file. The $
    // demands that nothing is printed after the message.
    EXPECT_EXIT(LoadWithLittleMemory(path), ::testing::ExitedWithCode(0), " Not enough memory to load hdr file!\n\n$");
    remove(path.c_str());
}

void ReadWithLittleMemory(const std::string& path) {
    const rlimit limit{1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &limit);
    HdrImage image{0, 0, nullptr};
    // The exit status carries the verdict to the parent: 7 when the result is HDR_OUT_OF_MEMORY
    // and the pixel pointer is still null, 8 when either is not so.
    exit(ReadHdrImage(path.c_str(), &image) == HDR_OUT_OF_MEMORY && !image.pixels ? 7 : 8);
}

TEST(ReadHdrImageDeathTest, ReportsAShortageOfMemoryAsItsOwnResult) {
    const std::string path = TempPath("huge.hdr");
    WriteFile(path, RgbeHeader(20000, 20000));
    EXPECT_EXIT(ReadWithLittleMemory(path), ::testing::ExitedWithCode(7), "");
    remove(path.c_str());
}

TEST(LoadHdrImageDeathTest, EndsWithStatusZeroWhenOpenExrPixelsDoNotFitInMemory) {
    const std::string path = TempPath("huge.exr");
    ASSERT_EQ(0, WriteExrHeaderOnly(path.c_str(), 20000, 20000));  // 4.8 GB of pixels
    EXPECT_EXIT(LoadWithLittleMemory(path), ::testing::ExitedWithCode(0),
                " Not enough memory to load hdr file!\n\n$");
    // This is a second child process. The limit set in the first one ended with it, so each helper
    // sets its own.
    EXPECT_EXIT(ReadWithLittleMemory(path), ::testing::ExitedWithCode(7), "");
    remove(path.c_str());
}
#endif

// The layout is stored in the image; the note about the shape goes right after the size line,
// for angular probes twice as wide as high, from either format.
TEST(ReadHdrImageTest, StoresTheLayoutAndNotesAWideAngularProbe) {
    // 0.5 is exact in both formats, so one vector serves as the expected result for both files.
    const std::vector<float> pixels(16 * 8 * 3, 0.5f);
    const std::string hdr = TempPath("wide.hdr");
    const std::string exr = TempPath("wide.exr");
    ASSERT_EQ(0, WriteRgbeFile(hdr.c_str(), pixels.data(), 16, 8, true));
    ASSERT_EQ(0, WriteExrFile(exr.c_str(), pixels.data(), 16, 8));
    const std::string note =
        " Note: this probe is twice as wide as high; if it is a latitude-longitude map, add "
        "--probe-layout latlong.\n";
    for (const std::string& path : {hdr, exr}) {
        for (int layout : {PROBE_ANGULAR, PROBE_LATLONG}) {
            SCOPED_TRACE(path + " " + std::to_string(layout));
            // The layout starts at 5, which would still be there if the load did not store the one
            // it was given.
            HdrImage image{0, 0, nullptr, 5};
            ::testing::internal::CaptureStdout();
            ASSERT_EQ(HDR_LOADED, ReadHdrImage(path.c_str(), &image, layout));
            EXPECT_EQ("\n Loading HDR Image: " + path + "\n HDR Image size: 16 x 8\n" +
                          (layout == PROBE_ANGULAR ? note : "") + " HDR Image loaded successfully",
                      ::testing::internal::GetCapturedStdout());
            EXPECT_EQ(layout, image.layout);
            // The layout changes the note and the stored field, not the pixels: both layouts must
            // give the same data.
            EXPECT_EQ(pixels, std::vector<float>(image.pixels, image.pixels + pixels.size()));
            free(image.pixels);
        }
    }
    remove(hdr.c_str());
    remove(exr.c_str());
}

TEST(LookupRadianceTest, MapsDirectionsOntoTheAngularMap) {
    struct Case {
        int width, height;
        double x, y, z;
        Pixel expected;
    };
    // The distance from the centre grows with the angle from +y, reaching half the side at 180
    // degrees; x leads to the right and z upwards. For 0, -0.6, 0.8 the angle is 126.87 degrees,
    // so the distance is 126.87 / 180 x 500 = 352.4 and the row is 500 - 352.4 = 147.6, cut to
    // 147. In the 512 x 256 image each axis is scaled by its own half side: 1, 0, 0 gives column
    // 256 + 128 = 384.
    const Case cases[] = {
        {1000, 1000, 1, 0, 0, {750, 500}},     {1000, 1000, -1, 0, 0, {250, 500}},
        {1000, 1000, 0, 0, 1, {500, 250}},     {1000, 1000, 0, 0, -1, {500, 750}},
        {1000, 1000, 0, -0.6, 0.8, {500, 147}}, {1000, 1000, 0.6, 0.8, 0, {602, 500}},
        {1000, 1000, 0.6, -0.8, 0, {897, 500}}, {512, 256, 1, 0, 0, {384, 128}},
        {512, 256, 0, 0, 1, {256, 64}},
    };
    const IndexImage square(1000, 1000);
    const IndexImage wide(512, 256);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ": " << c.x << ", " << c.y
                                          << ", " << c.z);
        const Pixel got = Lookup(c.width == 1000 ? square.image : wide.image, c.x, c.y, c.z);
        EXPECT_EQ(c.expected.column, got.column);
        EXPECT_EQ(c.expected.row, got.row);
    }
}

TEST(LookupRadianceTest, GivesTheCentreForPlusYAndTheRimForMinusY) {
    for (int size : {1000, 7}) {
        SCOPED_TRACE(size);
        const IndexImage probe(size, size);
        const Pixel centre = Lookup(probe.image, 0, 1, 0);
        // Integer division gives the middle pixel for odd sizes too: 3 for a side of 7.
        EXPECT_EQ(size / 2, centre.column);
        EXPECT_EQ(size / 2, centre.row);
        // With x and z both zero, -y has no direction around the centre, so no particular column
        // and row are demanded, only the right distance.
        const Pixel rim = Lookup(probe.image, 0, -1, 0);
        // The rim: as far from the centre as the edge of the inscribed disc.
        const double du = (rim.column + 0.5) - size / 2.0;
        const double dv = (rim.row + 0.5) - size / 2.0;
        EXPECT_NEAR(size / 2.0, std::sqrt(du * du + dv * dv), 1.0);
        // Directions next to -y land next to the chosen rim pixel.
        const Pixel near = Lookup(probe.image, 0, -1, -1e-9);
        EXPECT_EQ(rim.column, near.column);
        EXPECT_EQ(rim.row, near.row);
    }
}

TEST(LookupRadianceTest, StaysInsideTheImageForDirectionsThatAreNotUnitVectors) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // These break the arithmetic in different ways: a y of 1.5 lies outside the domain of an arc
    // cosine, the square of 1e-200 underflows to zero, that of 1e300 overflows to infinity, and
    // NaN passes through ordinary comparisons as false. Converting a NaN or an out-of-range value
    // to int is undefined in C++, so only a result within the image is asked for, not a certain
    // pixel.
    const double odd[][3] = {
        {1e-3, -1, 0}, {0, -1, -1e-300}, {-1e-300, -1, 0}, {3, 0, 0},   {0, 0, -40},   {0.2, 1.5, 0.1},
        {0.2, -1.5, -0.1}, {0, 0, 0},  {1e-200, 0, 1e-200}, {inf, 0, 0}, {0, -inf, 1}, {nan, 0.5, 0.5},
        {0.5, nan, 0.5}, {0.5, 0.5, nan}, {1e300, -1e300, 1e300},
    };
    for (int size : {1000, 5}) {
        // The height is larger than the width by three, so a column limited by the height could be
        // caught.
        const IndexImage probe(size, size + 3);
        for (const auto& d : odd) {
            SCOPED_TRACE(::testing::Message() << size << ": " << d[0] << ", " << d[1] << ", " << d[2]);
            const Pixel got = Lookup(probe.image, d[0], d[1], d[2]);
            EXPECT_GE(got.column, 0);
            EXPECT_LT(got.column, size);
            EXPECT_GE(got.row, 0);
            EXPECT_LT(got.row, size + 3);
        }
    }
}

TEST(LookupRadianceTest, ScalesInSinglePrecision) {
    std::vector<float> pixel = {1.0f, 0.75f, 3.0f / 128.0f};
    // With a single pixel, the direction has no influence on the result and only the scaling is
    // tested.
    const HdrImage image{1, 1, pixel.data()};
    const double direction[3] = {0.0, 0.0, 1.0};
    const ShRgb c = LookupRadiance(&image, direction, 0.35f);
    // Red is 1, so the result is the scale itself: 0.35 rounded to a float and then widened to
    // double.
    EXPECT_EQ(0.3499999940395355, c.r);
    // The product of two floats, rounded to a float, then widened.
    EXPECT_EQ(static_cast<double>(0.35f * 0.75f), c.g);
    // Shows that the check above can tell the two apart: a product computed in double would give a
    // different number.
    EXPECT_NE(0.35 * 0.75, c.g);
    EXPECT_EQ(static_cast<double>(0.35f * (3.0f / 128.0f)), c.b);
}

}  // namespace
