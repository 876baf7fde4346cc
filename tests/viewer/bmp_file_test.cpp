/*
 * Checks the bytes of 24-bit BMP captures: header fields, row padding, size limits and the pixel
 * rows on disk. The header and size functions are tested in memory, while WriteBmpFile gets a real
 * stream that it closes itself, so the file can be read back at once. Le16 and Le32 decode the
 * little-endian fields without relying on the host's byte order. Input rows are tightly packed
 * RGB, bottom row first, and come out as padded blue-green-red rows in the same order.
 */
#include "viewer/bmp_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint32_t Le32(const unsigned char* p) {
    // A byte promotes to int, so a top byte of 128 or more shifted by 24 would overflow it; the
    // cast makes that shift unsigned.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

std::vector<unsigned char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(BmpLayoutTest, HeaderOfAnEightHundredBySixHundredCapture) {
    unsigned char h[BMP_HEADER_SIZE];
    FillBmpHeader(800, 600, h);
    EXPECT_EQ('B', h[0]);
    EXPECT_EQ('M', h[1]);
    // 800 pixels take 2400 bytes with no padding, so 600 rows make 1440000 bytes, and the 54
    // header bytes give 1440054.
    EXPECT_EQ(1440054u, Le32(h + 2));
    EXPECT_EQ(0u, Le32(h + 6));  // both reserved fields
    EXPECT_EQ(54u, Le32(h + 10));
    EXPECT_EQ(40u, Le32(h + 14));
    EXPECT_EQ(800u, Le32(h + 18));
    EXPECT_EQ(600u, Le32(h + 22));
    EXPECT_EQ(1u, Le16(h + 26));
    EXPECT_EQ(24u, Le16(h + 28));
    EXPECT_EQ(0u, Le32(h + 30));
    EXPECT_EQ(1440000u, Le32(h + 34));
    for (int i = 38; i < 54; ++i) EXPECT_EQ(0, h[i]) << "byte " << i;
}

TEST(BmpLayoutTest, RowsArePaddedToAMultipleOfFour) {
    // Three bytes a pixel, rounded up: width 5 gives 15, stored as 16; 1366 gives 4098, stored as
    // 4100; width 4 fills 12 exactly.
    const std::pair<int, size_t> cases[] = {{1, 4},  {2, 8},      {3, 12},     {4, 12},
                                            {5, 16}, {800, 2400}, {1366, 4100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, BmpRowStride(c.first));
    }
    unsigned char h[BMP_HEADER_SIZE];
    FillBmpHeader(1366, 3, h);
    EXPECT_EQ(54u + 3 * 4100u, Le32(h + 2));
    EXPECT_EQ(3 * 4100u, Le32(h + 34));
}

TEST(BmpLayoutTest, RefusesSizesTheHeaderCannotHold) {
    EXPECT_FALSE(BmpSizeFits(0, 10));
    EXPECT_FALSE(BmpSizeFits(10, 0));
    EXPECT_FALSE(BmpSizeFits(-4, 10));
    EXPECT_TRUE(BmpSizeFits(1, 1));
    EXPECT_TRUE(BmpSizeFits(1366, 768));
    // 3 x 40000 x 40000 bytes overflows 32 bits (and a 32-bit int product).
    EXPECT_FALSE(BmpSizeFits(40000, 40000));
    // The size here is near 1.4 x 10^19 bytes, past a signed 64-bit integer too, so a product in
    // one would overflow.
    EXPECT_FALSE(BmpSizeFits(2147483647, 2147483647));
    // Width 1 has 4-byte rows: the largest height keeps 54 + 4 h within 2^32 - 1.
    EXPECT_TRUE(BmpSizeFits(1, 1073741810));
    // One row more gives 54 + 4294967244 = 4294967298, three past the limit of 4294967295.
    EXPECT_FALSE(BmpSizeFits(1, 1073741811));
    EXPECT_EQ(size_t{3} * 40000 * 40000, BmpPixelBufferSize(40000, 40000));
}

TEST(WriteBmpFileTest, WritesBottomUpRowsInBlueGreenRedWithZeroFill) {
    // Three pixels per row (9 bytes, stride 12); two rows, the bottom one first as OpenGL
    // returns them.
    // clang-format off
    std::vector<unsigned char> rgb = {
        255, 0, 0,   1, 2, 3,    10, 20, 30,  // bottom row
        4, 5, 6,     0, 255, 0,  0, 0, 255,   // top row
    };
    // clang-format on
    const std::string path = ::testing::TempDir() + "bmp_rows.bmp";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(0, WriteBmpFile(file, rgb.data(), 3, 2));

    std::vector<unsigned char> bytes = ReadAll(path);
    ASSERT_EQ(54u + 2 * 12u, bytes.size());
    EXPECT_EQ(bytes.size(), Le32(&bytes[2]));
    EXPECT_EQ(3u, Le32(&bytes[18]));
    EXPECT_EQ(2u, Le32(&bytes[22]));
    const std::vector<unsigned char> rows(bytes.begin() + 54, bytes.end());
    // clang-format off
    const std::vector<unsigned char> expected = {
        0, 0, 255,   3, 2, 1,    30, 20, 10,  0, 0, 0,
        6, 5, 4,     0, 255, 0,  255, 0, 0,   0, 0, 0,
    };
    // clang-format on
    EXPECT_EQ(expected, rows);
}

TEST(WriteBmpFileTest, ReportsAFullDiskInTheRowsAndAtTheClose) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // A large image fails in the row writes, a tiny one only when the buffer is flushed at
    // the close.
    const int sizes[][2] = {{800, 600}, {1, 1}};
    // The 1 x 1 file is 54 + 4 = 58 bytes, few enough to wait in the stream's buffer.
    for (const auto& size : sizes) {
        SCOPED_TRACE(size[0]);
        std::vector<unsigned char> rgb(BmpPixelBufferSize(size[0], size[1]), 128);
        FILE* file = fopen("/dev/full", "wb");
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(-1, WriteBmpFile(file, rgb.data(), size[0], size[1]));
    }
}

}  // namespace
