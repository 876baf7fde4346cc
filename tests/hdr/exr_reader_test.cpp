/*
 * Round trips small images through an OpenEXR writer and the reader under test and compares the
 * pixels for exact equality, then feeds the reader damaged, cut, colourless and oversized input.
 * ReadPath and ReadBytes open a source from a file or from memory and hand it to Finish, which
 * reads the pixels and closes the source. The Read they return keeps a refusal at the header apart
 * from a failure at the pixels, because the tests treat the two differently. Files go to temporary
 * paths under fixed names, so a later case in a loop writes over the path of the one before.
 */
#include "hdr/exr_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "exr_writer.h"
#include "rgbe_fixtures.h"

namespace {

// Three floats per pixel: at this limit, 715827882 pixels, the number of floats is 2147483646 and
// still fits in an int.
const long long LOADER_LIMIT = INT_MAX / 3;

struct Read {
    // Stays -1 when the header is refused, so a test for a status other than 0 covers both kinds
    // of failure.
    int status = -1;
    bool opened = false;  // the header was accepted; status then tells how the pixels went
    int width = 0;
    int height = 0;
    std::vector<float> pixels;
    // Starts at -1, so a count of 0 in a test means that the reader wrote it.
    int invalid = -1;
    std::string reason;
};

// Takes over an opened source and closes it whether or not the pixels could be read. When opened
// is not 0 it returns at once with the reason from the open call and does not touch source, which
// may still be null.
Read Finish(int opened, ExrSource* source, int width, int height, std::string reason) {
    Read r;
    r.reason = reason;
    if (opened != 0) return r;
    r.opened = true;
    r.width = width;
    r.height = height;
    // The filler is a value that no test expects, since Pattern gives no negative numbers: a float
    // the reader failed to write shows up in the comparison. The cast comes first so that the
    // whole product is computed as size_t and not as int.
    r.pixels.assign(static_cast<size_t>(width) * height * 3, -7.0f);
    r.status = ReadExrPixels(source, r.pixels.data(), &r.invalid, &r.reason);
    CloseExr(source);
    return r;
}

Read ReadPath(const std::string& path, long long max_pixels = LOADER_LIMIT) {
    ExrSource* source = nullptr;
    int width = 0;
    int height = 0;
    std::string reason;
    const int opened = OpenExrFile(path.c_str(), max_pixels, &source, &width, &height, &reason);
    return Finish(opened, source, width, height, reason);
}

Read ReadBytes(const std::string& bytes, long long max_pixels = LOADER_LIMIT) {
    ExrSource* source = nullptr;
    int width = 0;
    int height = 0;
    std::string reason;
    // The source may refer to the caller's bytes while it is open. They outlive it here, because
    // Finish closes the source before this function returns.
    const int opened =
        OpenExrBuffer(bytes.data(), bytes.size(), max_pixels, &source, &width, &height, &reason);
    return Finish(opened, source, width, height, reason);
}

// Values that half precision holds exactly, different in every channel and pixel.
std::vector<float> Pattern(int width, int height) {
    std::vector<float> pixels;
    for (int i = 0; i < width * height; ++i) {
        pixels.push_back(static_cast<float>(i) * 0.25f);
        pixels.push_back(static_cast<float>(i % 5) + 0.5f);
        // The exponent runs from -4 to 4, so blue lies between 1/16 and 16. Pixel 7, for example,
        // is 1.75, 2.5, 8.
        pixels.push_back(std::ldexp(1.0f, i % 9 - 4));
    }
    return pixels;
}

std::string WriteExr(const char* name, const std::vector<float>& pixels, int width, int height,
                     const ExrWriteOptions& options = ExrWriteOptions()) {
    const std::string path = TempPath(name);
    // An ASSERT macro cannot be used in a function that returns a value. A failed write is
    // therefore recorded here and the test goes on, to fail again when it reads the file.
    EXPECT_EQ(0, WriteExrFile(path.c_str(), pixels.data(), width, height, options));
    return path;
}

TEST(ExrReaderTest, ReadsEveryStorageOfTheSamePixelsTopRowFirst) {
    struct Case {
        const char* what;
        ExrWriteOptions options;
    };
    auto with = [](bool half, bool tiled, int compression, int min_x, int min_y) {
        ExrWriteOptions o;
        o.half = half;
        o.tiled = tiled;
        o.compression = compression;
        o.min_x = min_x;
        o.min_y = min_y;
        return o;
    };
    // Compression values: 0 none, 1 run-length, 3 zip, 4 piz, 7 b44 (lossy only for half
    // blocks that vary, which these small images do not exercise: b44 stays exact here too).
    const Case cases[] = {
        {"float scanlines", with(false, false, 0, 0, 0)},
        {"half scanlines", with(true, false, 0, 0, 0)},
        {"float zip", with(false, false, 3, 0, 0)},
        {"half piz", with(true, false, 4, 0, 0)},
        {"half run-length", with(true, false, 1, 0, 0)},
        {"float tiles", with(false, true, 0, 0, 0)},
        {"half zip tiles", with(true, true, 3, 0, 0)},
        {"data window away from the origin", with(false, false, 3, -20, 37)},
        {"tiles away from the origin", with(true, true, 0, 5, -3)},
    };
    // Width and height differ, so an image read with its sides swapped cannot pass.
    const int width = 7;
    const int height = 6;
    const std::vector<float> pixels = Pattern(width, height);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = WriteExr("probe.exr", pixels, width, height, c.options);
        const Read got = ReadPath(path);
        ASSERT_EQ(0, got.status) << got.reason;
        // The size comes from the extent of the data window and not from its corner: the window
        // that starts at -20, 37 must still give 7 x 6, with the same pixels in the same order.
        EXPECT_EQ(width, got.width);
        EXPECT_EQ(height, got.height);
        EXPECT_EQ(pixels, got.pixels);
        EXPECT_EQ(0, got.invalid);
        // The same bytes from memory, as the fuzzer reads them.
        const Read from_memory = ReadBytes(ReadFile(path));
        ASSERT_EQ(0, from_memory.status) << from_memory.reason;
        EXPECT_EQ(pixels, from_memory.pixels);
        remove(path.c_str());
    }
}

TEST(ExrReaderTest, FillsMissingChannelsWithZeroReadsLuminanceAsGreyAndIgnoresAlpha) {
    const int width = 3;
    const int height = 2;
    const std::vector<float> pixels = Pattern(width, height);
    struct Case {
        const char* channels;
        std::vector<int> kept;  // for each output channel, the source channel, or -1 for zero
    };
    const Case cases[] = {
        {"RGBA", {0, 1, 2}}, {"ABGR", {0, 1, 2}}, {"RG", {0, 1, -1}},  {"B", {-1, -1, 2}},
        {"Y", {0, 0, 0}},    {"YA", {0, 0, 0}},   {"RY", {0, -1, -1}},  // a colour channel wins
                                                                        // over luminance
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        ExrWriteOptions options;
        options.channels = c.channels;
        const std::string path = WriteExr("channels.exr", pixels, width, height, options);
        const Read got = ReadPath(path);
        ASSERT_EQ(0, got.status) << got.reason;
        std::vector<float> expected;
        for (int i = 0; i < width * height; ++i) {
            // Pixel 4 of the pattern is 1, 4.5, 1. For "RG" the expected result is 1, 4.5, 0; for
            // "Y" the source's first channel is the luminance and gives 1, 1, 1; for "RY" red
            // stays and the luminance is not used to fill green and blue, which gives 1, 0, 0.
            for (int k : c.kept) expected.push_back(k < 0 ? 0.0f : pixels[i * 3 + k]);
        }
        EXPECT_EQ(expected, got.pixels);
        remove(path.c_str());
    }
}

TEST(ExrReaderTest, ReadsNanInfiniteAndNegativeValuesAsZeroAndCountsThem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> pixels = {nan, 1.0f, -2.0f, inf, -inf, 0.5f, -0.0f, 3.0f, -1e-30f};
    for (const char* channels : {"RGB", "Y"}) {
        SCOPED_TRACE(channels);
        ExrWriteOptions options;
        options.channels = channels;
        const std::string path = WriteExr("invalid.exr", pixels, 3, 1, options);
        const Read got = ReadPath(path);
        ASSERT_EQ(0, got.status) << got.reason;
        if (std::string(channels) == "RGB") {
            // Float comparison takes -0 and +0 as equal, so this check would let a negative zero
            // pass. The signbit loop below is what catches it.
            EXPECT_EQ((std::vector<float>{0, 1, 0, 0, 0, 0.5f, 0, 3, 0}), got.pixels);
            // The five are NaN, -2, the two infinities and -1e-30, which counts however small it
            // is. Negative zero is changed to +0 but not counted.
            EXPECT_EQ(5, got.invalid);
        } else {
            // One luminance value per pixel: NaN, infinity, -0.
            EXPECT_EQ((std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0}), got.pixels);
            // Counted once per stored luminance value, though each one fills three output floats.
            EXPECT_EQ(2, got.invalid);
        }
        // Negative zero is stored as +0, so black stays +0 through the light's products.
        for (float v : got.pixels) EXPECT_FALSE(std::signbit(v));
        remove(path.c_str());
    }
}

TEST(ExrReaderTest, RefusesFilesWithAReason) {
    const std::vector<float> pixels = Pattern(8, 4);
    ExrWriteOptions depth;
    depth.channels = "Z";
    ExrWriteOptions alpha;
    alpha.channels = "A";
    const std::string good = ReadFile(WriteExr("good.exr", pixels, 8, 4));
    const std::string no_colour = ReadFile(WriteExr("z.exr", pixels, 8, 4, depth));
    const std::string only_alpha = ReadFile(WriteExr("a.exr", pixels, 8, 4, alpha));
    struct Case {
        const char* what;
        std::string bytes;
        long long max_pixels;
        const char* reason;  // a part of it
    };
    const Case cases[] = {
        {"depth only", no_colour, LOADER_LIMIT, "no R, G, B or Y channel"},
        {"alpha only", only_alpha, LOADER_LIMIT, "no R, G, B or Y channel"},
        {"empty", "", LOADER_LIMIT, ""},
        {"magic number only", good.substr(0, 4), LOADER_LIMIT, ""},
        {"half a header", good.substr(0, 100), LOADER_LIMIT, ""},
        {"RGBE bytes", RgbeHeader(8, 4), LOADER_LIMIT, "not an OpenEXR file"},
        {"one pixel too many", good, 31, "data window of 8 x 4 pixels is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit is inclusive. The image has 8 x 4 = 32 pixels, so a limit of 31 refuses it at
        // the header, while 32 lets the same bytes through at the end of the test.
        const Read got = ReadBytes(c.bytes, c.max_pixels);
        EXPECT_FALSE(got.opened);
        EXPECT_NE(std::string::npos, got.reason.find(c.reason)) << got.reason;
        EXPECT_FALSE(got.reason.empty());
    }
    EXPECT_EQ(0, ReadBytes(good, 32).status);
}

// Cut anywhere, a file fails at the header or at the pixels, with a reason and no exception.
TEST(ExrReaderTest, RefusesEveryTruncationOfScanlineAndTiledFiles) {
    const std::vector<float> pixels = Pattern(9, 7);
    ExrWriteOptions tiled;
    tiled.tiled = true;
    tiled.half = true;
    ExrWriteOptions zip;
    zip.compression = 3;
    for (const ExrWriteOptions& options : {ExrWriteOptions(), tiled, zip}) {
        const std::string bytes = ReadFile(WriteExr("cut.exr", pixels, 9, 7, options));
        ASSERT_GT(bytes.size(), 100u);
        int failed_at_pixels = 0;
        // The step grows with the length: each length up to 40 is tried, then 42, and near 400 the
        // step is 11. This keeps the cuts dense in the header and the number of reads small. The
        // whole file is never tried, as it would succeed.
        for (size_t size = 0; size < bytes.size(); size += 1 + size / 40) {
            SCOPED_TRACE(size);
            const Read got = ReadBytes(bytes.substr(0, size));
            EXPECT_NE(0, got.status);
            EXPECT_FALSE(got.reason.empty());
            // Adds 1 when the header was accepted and the failure came from the pixels.
            failed_at_pixels += got.opened;
        }
        EXPECT_GT(failed_at_pixels, 0);  // some cuts leave the header whole
    }
}

TEST(ExrReaderTest, RefusesAHugeDataWindowBeforeReadingIt) {
    const std::string path = TempPath("huge.exr");
    // 30000 x 30000 is 900 million pixels, above LOADER_LIMIT. The refusal has to come from the
    // header alone: had the open succeeded, Finish would ask for 10.8 GB.
    ASSERT_EQ(0, WriteExrHeaderOnly(path.c_str(), 30000, 30000));
    const Read got = ReadPath(path);
    EXPECT_FALSE(got.opened);
    EXPECT_EQ("data window of 30000 x 30000 pixels is too large", got.reason);
    remove(path.c_str());
}

TEST(ExrReaderTest, KnowsTheMagicNumber) {
    const unsigned char exr[] = {0x76, 0x2f, 0x31, 0x01, 2};
    const unsigned char rgbe[] = {'#', '?', 'R', 'A'};
    EXPECT_TRUE(HasExrMagic(exr, 5));
    EXPECT_TRUE(HasExrMagic(exr, 4));
    // The first three bytes match, but fewer than four are not enough to decide, so a short buffer
    // is refused. The fifth byte above is not needed for a match.
    EXPECT_FALSE(HasExrMagic(exr, 3));
    EXPECT_FALSE(HasExrMagic(rgbe, 4));
}

}  // namespace
