/*
 * Builds Radiance image data by hand and runs the reader over it. A test joins a header to
 * run-length or flat scanlines and passes the bytes to DecodeRgbe, which goes through a temporary
 * file because the reader works on a FILE. ToFloats turns the same source pixels into the floats
 * to compare with.
 */
#include "rgbe_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "hdr/rgbe.h"

std::string RgbeHeader(int width, int height) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
           std::to_string(width) + "\n";
}

// The scanline opens with 2, 2 and the width in two bytes, high byte first: 300 becomes 1, 44. The
// four planes follow one after another, not pixel by pixel.
std::string LiteralScanline(const std::vector<Rgbe>& pixels) {
    const size_t width = pixels.size();
    std::string out = {2, 2, static_cast<char>(width >> 8), static_cast<char>(width & 0xFF)};
    for (int plane = 0; plane < 4; ++plane) {
        for (size_t start = 0; start < width; start += 128) {
            // A count byte of up to 128 announces that many literal bytes, while larger ones mean
            // a run. A plane of 300 is cut into 128, 128 and 44.
            const size_t length = std::min<size_t>(128, width - start);
            out += static_cast<char>(length);
            for (size_t i = start; i < start + length; ++i) out += static_cast<char>(pixels[i][plane]);
        }
    }
    return out;
}

std::string FlatPixels(const std::vector<Rgbe>& pixels) {
    std::string out;
    for (const Rgbe& p : pixels) out.append(reinterpret_cast<const char*>(p.data()), 4);
    return out;
}

FILE* FileWith(const std::string& bytes) {
    // The system deletes a tmpfile when it is closed, so callers have nothing to remove.
    FILE* file = tmpfile();
    if (!file) return nullptr;
    fwrite(bytes.data(), 1, bytes.size(), file);
    rewind(file);
    return file;
}

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "velucast_hdr_" + std::to_string(getpid()) + "_" + name;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Decoded DecodeRgbe(const std::string& bytes) {
    // The status stays -1 if no temporary file can be had. That return comes before standard error
    // is captured, so no capture is left open.
    Decoded d{-1, 0, 0, {}, ""};
    FILE* file = FileWith(bytes);
    if (!file) return d;
    ::testing::internal::CaptureStderr();
    d.status = ParseRgbeHeader(file, &d.width, &d.height, nullptr);
    if (d.status == 0) {
        // Decoded values are never negative, so a -1 left in the result marks a float the reader
        // did not write.
        d.pixels.assign(static_cast<size_t>(d.width) * d.height * 3, -1.0f);
        d.status = ReadRleRgbePixels(file, d.pixels.data(), d.width, d.height);
    }
    d.err = ::testing::internal::GetCapturedStderr();
    fclose(file);
    return d;
}

std::vector<float> ToFloats(const std::vector<Rgbe>& pixels) {
    std::vector<float> out;
    for (const Rgbe& p : pixels) {
        float rgb[3];
        RgbePixelToFloat(p.data(), &rgb[0], &rgb[1], &rgb[2]);
        out.insert(out.end(), rgb, rgb + 3);
    }
    return out;
}
