// scene/texture_image.h: a material's base colour image, decoded by the image library, and the
// exact mean of its linear colour over a region of texture space.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How texture coordinates outside 0 .. 1 find a texel, as glTF's samplers name them.
enum TextureWrap { TEXTURE_REPEAT = 0, TEXTURE_CLAMP = 1, TEXTURE_MIRROR = 2 };

// Larger images are refused from their header, before any pixel is decoded.
const int MAX_TEXTURE_SIDE = 16384;
const unsigned long long MAX_TEXTURE_BYTES = 1ull << 30;  // at four bytes a pixel

// Whether an image of this size may be decoded; when not, why.
bool TextureSizeAllowed(long long width, long long height, std::string* reason);

// An image as the library decodes it: 8-bit sRGB values, four per pixel (red, green, blue,
// alpha), rows from the top.
struct TextureImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

// Decodes a PNG, JPEG, TGA or BMP file's bytes. Returns true, or false with the reason (an
// image too large for TextureSizeAllowed, or of more than max_pixels pixels, is refused from
// its header, before it is decoded).
bool DecodeTextureImage(const unsigned char* bytes, size_t size, TextureImage* image,
                        std::string* reason, unsigned long long max_pixels = MAX_TEXTURE_BYTES / 4);

// The MIME type the export embeds the bytes under when they are a PNG or JPEG file as they
// are; "" for the other formats, which the export encodes as PNG.
const char* EmbeddableImageType(const unsigned char* bytes, size_t size);

// An sRGB-encoded value (0 .. 255) as a linear one (0 .. 1).
double SrgbToLinear(unsigned char value);

// Sums of each row of an image's linear colour, from which the exact mean over any region is
// taken row by row: inside a row, the texels wholly covered across the region's height are
// summed from the row's prefix sums, and only those its edges cross are weighed one by one.
class TextureMeans {
  public:
    TextureMeans() = default;
    // False when the sums do not fit in memory.
    bool Build(const unsigned char* rgba, int width, int height);

    // The mean linear colour over the polygon (texture coordinates, u across, v down from the
    // top; at most 4 corners, in either turning direction), the image taken as nearest-texel
    // with the wrap modes applied. A polygon without area takes the texel at its first corner.
    void Mean(const double (*polygon)[2], int corner_count, TextureWrap wrap_u, TextureWrap wrap_v,
              double out[3]) const;

    // The mean over the part of a triangle's face that belongs to corner c (0 .. 2): the
    // quadrilateral from the corner to the midpoints of its two edges and the centroid.
    void CornerMean(const double uv[3][2], int c, TextureWrap wrap_u, TextureWrap wrap_v,
                    double out[3]) const;

    int width() const { return width_; }
    int height() const { return height_; }

  private:
    // Sum over columns 0 .. n - 1 of row (wrapped along the row), for any n.
    long long RowPrefix(int row, int channel, long long n, TextureWrap wrap) const;
    long long Texel(int row, long long column, int channel, TextureWrap wrap) const;

    int width_ = 0;
    int height_ = 0;
    // Per row, width + 1 prefix sums per channel of the linear colour in units of 1/65535.
    std::vector<uint32_t> prefix_;
};

// The column or row a texel index outside 0 .. size - 1 reads.
long long WrapTexelIndex(long long index, long long size, TextureWrap wrap);
