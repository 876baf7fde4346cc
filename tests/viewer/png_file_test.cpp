#include "viewer/png_file.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/png_read.h"

namespace {

// Three pixels wide (rows of 9 bytes, no multiple of 4) and two high; bottom row first as
// OpenGL reads it back.
const std::vector<unsigned char> BOTTOM_UP = {
    1, 2, 3, 4, 5, 6, 7, 8, 9,               // bottom row
    250, 0, 0, 0, 251, 0, 0, 0, 252};        // top row

TEST(PngFileTest, WritesEightBitRgbTopRowFirst) {
    const std::string path = ::testing::TempDir() + "/picture.png";
    std::string reason;
    ASSERT_EQ(WritePngFile(path, BOTTOM_UP.data(), 3, 2, &reason), 0) << reason;
    PngImage image;
    ASSERT_TRUE(ReadPng(path, &image));
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.bit_depth, 8);
    EXPECT_EQ(image.colour_type, PNG_COLOR_TYPE_RGB);
    std::vector<unsigned char> top_down(BOTTOM_UP.begin() + 9, BOTTOM_UP.end());
    top_down.insert(top_down.end(), BOTTOM_UP.begin(), BOTTOM_UP.begin() + 9);
    EXPECT_EQ(image.rgb, top_down);
    // Only the file itself is left.
    EXPECT_NE(access((path + "." + std::to_string(getpid()) + ".tmp").c_str(), F_OK), 0);
}

TEST(PngFileTest, FailureLeavesNoFileAndSaysWhy) {
    const std::string dir = ::testing::TempDir();
    std::string reason;
    EXPECT_EQ(WritePngFile(dir + "/no such dir/a.png", BOTTOM_UP.data(), 3, 2, &reason), -1);
    EXPECT_EQ(reason, strerror(ENOENT));

    // A file that cannot grow past 100 bytes stands for a full disk.
    std::vector<unsigned char> noise(3 * 64 * 64);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(i * 7919 >> 3);
    const std::string path = dir + "/full.png";
    {
        FileSizeLimit full_disk(100);
        EXPECT_EQ(WritePngFile(path, noise.data(), 64, 64, &reason), -1);
    }
    EXPECT_EQ(reason, strerror(EFBIG));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access((path + "." + std::to_string(getpid()) + ".tmp").c_str(), F_OK), 0);

    // An earlier picture of the same name stays whole when the new one fails.
    WriteFile(path, "earlier");
    {
        FileSizeLimit full_disk(100);
        EXPECT_EQ(WritePngFile(path, noise.data(), 64, 64, &reason), -1);
    }
    EXPECT_EQ(ReadFile(path), "earlier");
}

TEST(PngFileTest, NameMustEndInPng) {
    for (const char* name : {"a.png", "dir/b.PNG", ".png"}) EXPECT_TRUE(IsPngName(name)) << name;
    for (const char* name : {"a.bmp", "a.png.txt", "png", "", "a.pn"})
        EXPECT_FALSE(IsPngName(name)) << name;
}

}  // namespace
