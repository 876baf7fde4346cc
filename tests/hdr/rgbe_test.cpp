/*
 * Tests the RGBE reader from single pixels up to whole images: the conversion to float, the header
 * parser, then run-length and flat pixel data. Header tests call ParseRgbeHeader on a temporary
 * file and look at its outputs and file position; most pixel tests go through DecodeRgbe, which
 * parses the header first and reads pixels only if that succeeded. Expected pixels come from
 * ToFloats, which uses the reader's own pixel conversion, so the test of that conversion against
 * fixed numbers underpins the others.
 */
#include "hdr/rgbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rgbe_fixtures.h"

namespace {

// The newline is part of the constant, so a header needs one more to make the blank line that ends
// it.
const char FORMAT[] = "FORMAT=32-bit_rle_rgbe\n";

// Pixels with runs and changes in every plane, varied per row.
std::vector<Rgbe> PatternPixels(int width, int height) {
    std::vector<Rgbe> pixels;
    for (int row = 0; row < height; ++row) {
        for (int i = 0; i < width; ++i) {
            // Red stays at 128 or above, so no flat pixel begins with 2, 2 and passes for the
            // start of an encoded scanline. Green changes at each pixel, blue changes once at
            // mid-row, and the exponent is constant along a row.
            const int block = i / 5;  // runs of five in some planes
            pixels.push_back(Rgbe{static_cast<unsigned char>(128 + (block * 7 + row) % 128),
                                  static_cast<unsigned char>((i * 31 + row) % 256),
                                  static_cast<unsigned char>(i < width / 2 ? 9 : 200),
                                  static_cast<unsigned char>(120 + row % 3)});
        }
    }
    return pixels;
}

std::string Repeat(char c, int count) { return std::string(static_cast<size_t>(count), c); }

// A channel is its mantissa times 2 to the power (exponent - 136). For 128 with exponent 129 that
// is 128 / 128 = 1, and for 255 with exponent 128 it is 255 / 256 = 0.99609375. Nothing is added
// for the truncated part, so the comparisons can be exact.
TEST(RgbePixelToFloatTest, ScalesMantissasByAnExactPowerOfTwo) {
    struct Case {
        Rgbe in;
        float r, g, b;
    };
    const Case cases[] = {
        {{128, 64, 32, 129}, 1.0f, 0.5f, 0.25f},
        {{255, 0, 1, 128}, 0.99609375f, 0.0f, 0.00390625f},
        {{1, 2, 3, 136}, 1.0f, 2.0f, 3.0f},
        {{200, 100, 50, 0}, 0.0f, 0.0f, 0.0f},               // no exponent: black
        {{255, 255, 255, 255}, 255.0f * 0x1p119f, 255.0f * 0x1p119f, 255.0f * 0x1p119f},
        {{1, 128, 255, 1}, 0x1p-135f, 128.0f * 0x1p-135f, 255.0f * 0x1p-135f},  // subnormal floats
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.in[0]) << " " << int(c.in[1]) << " "
                                          << int(c.in[2]) << " " << int(c.in[3]));
        // The -1 shows that black is written as zeros and not merely skipped.
        float r = -1, g = -1, b = -1;
        RgbePixelToFloat(c.in.data(), &r, &g, &b);
        EXPECT_EQ(c.r, r);
        EXPECT_EQ(c.g, g);
        EXPECT_EQ(c.b, b);
    }
}

TEST(ParseRgbeHeaderTest, ReadsRadianceHeadersAndStopsAtThePixels) {
    struct Case {
        const char* name;
        std::string header;
        int width, height;
    };
    // The size line names the height first, so each of these is 2 wide and 3 high; unequal numbers
    // reveal a swap. The long lines check that an overlong line after FORMAT is neither taken for
    // the blank line nor left half read.
    const Case cases[] = {
        {"plain", RgbeHeader(2, 3), 2, 3},
        {"bare magic", std::string("#?\n") + FORMAT + "\n-Y 3 +X 2\n", 2, 3},
        {"format amid other lines",
         std::string("#?RGBE\nEXPOSURE=2\n") + FORMAT + "GAMMA=1\nSOFTWARE=x\n\n-Y 3 +X 2\n", 2, 3},
        {"blanks in the size", std::string("#?RADIANCE\n") + FORMAT + "\n-Y   3 \t+X  2  \n", 2, 3},
        {"signs in the size", std::string("#?RADIANCE\n") + FORMAT + "\n-Y +3 +X +2\n", 2, 3},
        {"long line after the format",
         std::string("#?RADIANCE\n") + FORMAT + "C=" + Repeat('x', 300) + "\n\n-Y 3 +X 2\n", 2, 3},
        {"127 characters after the format",
         std::string("#?RADIANCE\n") + FORMAT + Repeat('y', 127) + "\n\n-Y 3 +X 2\n", 2, 3},
        {"long resolution line",
         std::string("#?RADIANCE\n") + FORMAT + "\n-Y 3 +X 2" + Repeat(' ', 200) + "\n", 2, 3},
    };
    // These bytes give a parser that reads too far something to consume. With nothing after the
    // header, reading on would leave the position at the end of the file and go unnoticed.
    const std::string pixel_bytes = "\x80\x40\x20\x81";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* file = FileWith(c.header + pixel_bytes);
        ASSERT_NE(nullptr, file);
        int width = -7, height = -7;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(0, ParseRgbeHeader(file, &width, &height, nullptr));
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.width, width);
        EXPECT_EQ(c.height, height);
        // The pixel reader carries on from the current position, so the parser must have taken the
        // whole size line with its newline, even behind 200 trailing blanks.
        EXPECT_EQ(static_cast<long>(c.header.size()), ftell(file));
        fclose(file);
    }
}

TEST(ParseRgbeHeaderTest, ReportsEveryMalformedHeader) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::string magic = "#?RADIANCE\n";
    // The string holding a NUL is built with an explicit length of 3, because the plain
    // constructor would stop at the NUL and yield an empty string. In the case with too many
    // pixels, 50000 x 50000 is 2,500,000,000, above the 2,147,483,647 a 32-bit int can hold,
    // although each side alone is in range.
    const Case cases[] = {
        {"empty file", "", "RGBE read error: "},
        {"other magic", "#!RADIANCE\n" + std::string(FORMAT) + "\n-Y 1 +X 1\n",
         "RGBE bad file format: bad initial token\n"},
        {"no magic", "RADIANCE\n", "RGBE bad file format: bad initial token\n"},
        {"missing format", magic + "\n-Y 1 +X 1\n", "RGBE bad file format: no FORMAT specifier found\n"},
        {"line starting with NUL", magic + std::string("\0x\n", 3) + FORMAT + "\n-Y 1 +X 1\n",
         "RGBE bad file format: no FORMAT specifier found\n"},
        {"127-character line before the format", magic + Repeat('z', 127) + "\n" + FORMAT + "\n-Y 1 +X 1\n",
         "RGBE bad file format: no FORMAT specifier found\n"},
        {"format with a trailing blank", magic + "FORMAT=32-bit_rle_rgbe \n\n-Y 1 +X 1\n",
         "RGBE bad file format: no FORMAT specifier found\n"},
        {"CR LF line ends", "#?RADIANCE\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n-Y 1 +X 1\r\n",
         "RGBE read error: "},
        {"header ends after the format", magic + FORMAT, "RGBE read error: "},
        {"no resolution line", magic + FORMAT + "\n", "RGBE read error: "},
        {"bottom to top", magic + FORMAT + "\n+Y 1 +X 1\n", "RGBE bad file format: missing image size specifier\n"},
        {"right to left", magic + FORMAT + "\n-Y 1 -X 1\n", "RGBE bad file format: missing image size specifier\n"},
        {"columns first", magic + FORMAT + "\n+X 1 -Y 1\n", "RGBE bad file format: missing image size specifier\n"},
        {"one number", magic + FORMAT + "\n-Y 1\n", "RGBE bad file format: missing image size specifier\n"},
        {"no numbers", magic + FORMAT + "\n-Y a +X b\n", "RGBE bad file format: missing image size specifier\n"},
        {"zero width", magic + FORMAT + "\n-Y 4 +X 0\n", "RGBE bad file format: image size out of range\n"},
        {"negative height", magic + FORMAT + "\n-Y -4 +X 4\n", "RGBE bad file format: image size out of range\n"},
        {"too many pixels", magic + FORMAT + "\n-Y 50000 +X 50000\n",
         "RGBE bad file format: image size out of range\n"},
        {"beyond 32 bits", magic + FORMAT + "\n-Y 99999999999999999999 +X 1\n",
         "RGBE bad file format: image size out of range\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* file = FileWith(c.bytes);
        ASSERT_NE(nullptr, file);
        // The odd starting values make it visible if a failed parse touches the outputs.
        int width = -7, height = -7;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(-1, ParseRgbeHeader(file, &width, &height, nullptr));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Only the start of the text is compared, since a read error goes on with wording that the
        // test does not fix.
        EXPECT_EQ(0u, err.find(c.message)) << err;
        // On failure the caller's width and height keep their old values, also when the numbers
        // were read but then refused as out of range.
        EXPECT_EQ(-7, width);
        EXPECT_EQ(-7, height);
        fclose(file);
    }
}

TEST(ParseRgbeHeaderTest, FillsTheInfoRecordOnRequest) {
    struct Case {
        std::string header;
        int flags;
        const char* program_type;
        float gamma, exposure;
    };
    // The program type ends at the first white space and is cut to 15 characters: the 19 letters A
    // to S come back as A to O. GAMMA and EXPOSURE count on either side of the FORMAT line.
    // Without such a line the value is 1 and its flag stays clear.
    const Case cases[] = {
        {std::string("#?RADIANCE\n") + FORMAT + "\n-Y 1 +X 1\n", RGBE_VALID_PROGRAMTYPE, "RADIANCE", 1.0f,
         1.0f},
        {std::string("#?ABCDEFGHIJKLMNOPQRS\nGAMMA=2.2\n") + FORMAT + "EXPOSURE=0.5\n\n-Y 1 +X 1\n",
         RGBE_VALID_PROGRAMTYPE | RGBE_VALID_GAMMA | RGBE_VALID_EXPOSURE, "ABCDEFGHIJKLMNO", 2.2f, 0.5f},
        {std::string("#?RGBE\tand more\nEXPOSURE=4\n") + FORMAT + "\n-Y 1 +X 1\n",
         RGBE_VALID_PROGRAMTYPE | RGBE_VALID_EXPOSURE, "RGBE", 1.0f, 4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program_type);
        FILE* file = FileWith(c.header);
        RgbeHeaderInfo info;
        // Filling the record with junk proves that the parser sets the flags and the default
        // values itself and does not rely on a zeroed record.
        memset(&info, 0x55, sizeof info);
        int width = 0, height = 0;
        ASSERT_EQ(0, ParseRgbeHeader(file, &width, &height, &info));
        EXPECT_EQ(c.flags, info.flags);
        EXPECT_STREQ(c.program_type, info.program_type);
        EXPECT_EQ(c.gamma, info.gamma);
        EXPECT_EQ(c.exposure, info.exposure);
        fclose(file);
    }
}

TEST(ReadRleRgbePixelsTest, DecodesEncodedAndFlatScanlines) {
    struct Case {
        const char* name;
        int width, height;
        bool encoded;
    };
    // Width 8 is the narrowest that can be run-length encoded, and 300 needs several packets for
    // each plane. Width 9 could be encoded but is stored flat here, so the reader has to decide by
    // the data and not by the width alone.
    const Case cases[] = {
        {"narrowest encoded", 8, 3, true}, {"wide encoded", 300, 2, true}, {"flat", 9, 3, false},
        {"single pixel", 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Rgbe> pixels = PatternPixels(c.width, c.height);
        std::string data;
        for (int row = 0; row < c.height; ++row) {
            // Each scanline is encoded separately, as the reader expects a new 2, 2 marker at the
            // start of each row.
            const std::vector<Rgbe> line(pixels.begin() + row * c.width, pixels.begin() + (row + 1) * c.width);
            data += c.encoded ? LiteralScanline(line) : FlatPixels(line);
        }
        const Decoded d = DecodeRgbe(RgbeHeader(c.width, c.height) + data);
        EXPECT_EQ(0, d.status) << d.err;
        EXPECT_EQ(ToFloats(pixels), d.pixels);
    }
}

TEST(ReadRleRgbePixelsTest, ReadsWidthsOutsideTheEncodableRangeFlat) {
    // Each first pixel looks like the start of an encoded scanline of a width that fits.
    for (int width : {7, 32768}) {
        SCOPED_TRACE(width);
        std::vector<Rgbe> pixels = PatternPixels(width, 2);
        // For width 7 the last two bytes spell 7 itself. The marker has 15 bits for the width, so
        // 32768 does not fit and 0x7F, 0xFF, which is 32767, is the nearest it can hold. A reader
        // that tested the bytes before the width would take both rows for encoded ones.
        pixels[0] = width == 7 ? Rgbe{2, 2, 0, 7} : Rgbe{2, 2, 0x7F, 0xFF};
        const Decoded d = DecodeRgbe(RgbeHeader(width, 2) + FlatPixels(pixels));
        EXPECT_EQ(0, d.status) << d.err;
        EXPECT_EQ(ToFloats(pixels), d.pixels);
    }
}

TEST(ReadRleRgbePixelsTest, TakesTheEncodedPathUpToWidth32767) {
    // The largest width the marker can hold, stored as 0x7F, 0xFF. The literal packets number 256
    // for each plane, the last one holding 127 bytes.
    const std::vector<Rgbe> pixels = PatternPixels(32767, 1);
    const Decoded d = DecodeRgbe(RgbeHeader(32767, 1) + LiteralScanline(pixels));
    EXPECT_EQ(0, d.status) << d.err;
    EXPECT_EQ(ToFloats(pixels), d.pixels);
}

TEST(ReadRleRgbePixelsTest, DecodesRunsAndLiteralsAtTheirLimits) {
    // Width 256. Red: (255, v) is a run of 127, (129, v) a run of one, (128, v) a literal of 128.
    std::string scanline = {2, 2, 1, 0};
    // Count bytes 128 and 129 lie on either side of the border between literals and runs: 0x80
    // copies the next 128 bytes, while 0x81 repeats one byte once. Red adds up to 127 + 1 + 128 =
    // 256, exactly one plane.
    scanline += "\xff\x0a\x81\x14\x80";
    for (int i = 0; i < 128; ++i) scanline += static_cast<char>(30 + i);
    scanline += "\xff\x01\xff\x01\x82\x01";       // green: 127 + 127 + 2 ones
    scanline += "\xff\x02\x81\x03\xff\x04\x81\x05";  // blue: 127, 1, 127, 1
    scanline += "\xff\x80\xff\x80\x82\x80";       // exponent 128 everywhere
    const Decoded d = DecodeRgbe(RgbeHeader(256, 1) + scanline);
    ASSERT_EQ(0, d.status) << d.err;
    std::vector<Rgbe> expected;
    // Pixels 126 to 128 sit on the packet borders, where a count that is off by one would show:
    // red goes 10, 20, 30 there and blue goes 2, 3, 4. Blue changes once more at the last pixel,
    // 255.
    for (int i = 0; i < 256; ++i) {
        const int red = i < 127 ? 10 : i == 127 ? 20 : 30 + (i - 128);
        const int blue = i < 127 ? 2 : i == 127 ? 3 : i < 255 ? 4 : 5;
        expected.push_back(Rgbe{static_cast<unsigned char>(red), 1, static_cast<unsigned char>(blue), 128});
    }
    EXPECT_EQ(ToFloats(expected), d.pixels);
}

TEST(ReadRleRgbePixelsTest, ReadsTheRestFlatFromTheFirstUnencodedScanline) {
    const int width = 8;
    const int height = 4;
    const std::vector<Rgbe> pixels = PatternPixels(width, height);
    // Here k is the number of encoded rows before the flat data. With k = 2, rows 0 and 1 are
    // encoded and the other 16 pixels follow as 64 plain bytes; k = 0 is flat throughout. The
    // floats must continue right behind the rows already decoded.
    for (int k = 0; k < height; ++k) {
        SCOPED_TRACE(k);
        std::string data;
        for (int row = 0; row < k; ++row) {
            data += LiteralScanline(std::vector<Rgbe>(pixels.begin() + row * width, pixels.begin() + (row + 1) * width));
        }
        data += FlatPixels(std::vector<Rgbe>(pixels.begin() + k * width, pixels.end()));
        const Decoded d = DecodeRgbe(RgbeHeader(width, height) + data);
        EXPECT_EQ(0, d.status) << d.err;
        EXPECT_EQ(ToFloats(pixels), d.pixels);
    }
}

TEST(ReadRleRgbePixelsTest, RejectsBadScanlines) {
    struct Case {
        const char* name;
        std::string data;  // for an 8 x 2 image
        const char* message;
    };
    // Marker for width 8, to which each case adds its plane data.
    const std::string start = {2, 2, 0, 8};
    const std::string good_plane = "\x88\x80";  // a run of eight
    const std::string good_line = start + good_plane + good_plane + good_plane + good_plane;
    // A packet is measured against what is left of its plane, not against the full width: 0x84
    // gives four of the eight bytes, so the five of 0x85 are too many although five alone would
    // fit. The last case has a sound first row and a sound red plane, then 7 + 2 in green. The
    // count of zero needs the explicit length of 2 to keep its NUL.
    const Case cases[] = {
        {"another width", std::string{2, 2, 0, 9} + good_plane + good_plane + good_plane + good_plane,
         "RGBE bad file format: wrong scanline width\n"},
        {"count zero", start + std::string("\x00\x05", 2), "RGBE bad file format: bad scanline data\n"},
        {"run past the plane", start + "\x89\x05", "RGBE bad file format: bad scanline data\n"},
        {"run into the next plane", start + "\x84\x05\x85\x05", "RGBE bad file format: bad scanline data\n"},
        {"literal past the plane", start + "\x09" + Repeat('a', 9), "RGBE bad file format: bad scanline data\n"},
        {"bad second scanline", good_line + start + good_plane + "\x87\x01\x82\x01",
         "RGBE bad file format: bad scanline data\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = DecodeRgbe(RgbeHeader(8, 2) + c.data);
        EXPECT_EQ(-1, d.status);
        // The status alone would not do, as DecodeRgbe also returns -1 when it gets no temporary
        // file. The whole text is compared, so a second message would fail too.
        EXPECT_EQ(c.message, d.err);
    }
}

// Cuts a 9 x 3 image at each length short of the whole, in both layouts. An encoded row takes 4 +
// 4 * (1 + 9) = 44 bytes and a flat one 36, so the cuts fall in markers, counts, literals and
// pixels alike.
TEST(ReadRleRgbePixelsTest, FailsCleanlyOnAFileCutAtAnyLength) {
    const std::vector<Rgbe> pixels = PatternPixels(9, 3);
    const std::string header = RgbeHeader(9, 3);
    std::string encoded = header;
    for (int row = 0; row < 3; ++row) {
        encoded += LiteralScanline(std::vector<Rgbe>(pixels.begin() + row * 9, pixels.begin() + (row + 1) * 9));
    }
    const std::string flat = header + FlatPixels(pixels);
    for (const std::string& whole : {encoded, flat}) {
        for (size_t length = 0; length < whole.size(); ++length) {
            SCOPED_TRACE(length);
            const Decoded d = DecodeRgbe(whole.substr(0, length));
            EXPECT_EQ(-1, d.status);
            // A cut inside the header may end in one of several messages, depending on which line
            // it hits. From the end of the header on, the only thing wrong is the missing data, so
            // it must be a read error.
            if (length >= header.size()) {
                EXPECT_EQ(0u, d.err.find("RGBE read error: ")) << d.err;
            }
        }
        // The uncut bytes must decode, or the failures above would prove nothing about the cuts.
        EXPECT_EQ(0, DecodeRgbe(whole).status);
    }
}

// A count of zero or below is a success that reads nothing. The file is empty, so an attempt to
// read would fail, and the untouched -1 shows that nothing was stored.
TEST(ReadFlatRgbePixelsTest, ReadsNothingForNoPixels) {
    FILE* file = FileWith("");
    float pixel[3] = {-1, -1, -1};
    EXPECT_EQ(0, ReadFlatRgbePixels(file, pixel, 0));
    EXPECT_EQ(0, ReadFlatRgbePixels(file, pixel, -3));
    EXPECT_EQ(-1.0f, pixel[0]);
    fclose(file);
}

}  // namespace
