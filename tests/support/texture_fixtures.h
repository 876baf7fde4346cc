// tests/support/texture_fixtures.h: small images made in code for the texture tests, encoded by
// stb_image_write, and one textured scene written in each format that can carry it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// width x height RGBA pixels, rows from the top.
struct TestImage {
    int width;
    int height;
    std::vector<unsigned char> rgba;
};

// Four flat quadrants of size x size texels each: red top left, green top right, blue bottom
// left, white bottom right.
TestImage QuadrantImage(int size);
// A horizontal ramp of width texels, grey value 255 * i / (width - 1), height rows.
TestImage GradientImage(int width, int height);

enum TestImageFormat { TEST_PNG, TEST_JPEG, TEST_TGA, TEST_BMP };
std::vector<unsigned char> EncodeTestImage(const TestImage& image, TestImageFormat format);

// A PNG file holding only a signature and a header for a width x height image: enough for a
// reader that checks the size before it decodes.
std::vector<unsigned char> PngHeaderOnly(uint32_t width, uint32_t height);

// A unit quad in the z = 0 plane facing +z (two faces, corners 0 1 2 and 0 2 3 of the points
// (0,0) (1,0) (1,1) (0,1)), its texture coordinates u = x, v = 1 - y (down from the image's
// top), one material "quadmat" of the given diffuse colour whose texture is the image file
// texture_name, and a camera. The image itself is written by the caller, except in the forms
// that carry it inside the scene file.
enum TexturedQuadForm {
    QUAD_GLTF,           // .gltf with the image as a side file named texture_name
    QUAD_GLTF_DATA_URI,  // .gltf with the image in a data URI
    QUAD_GLB,            // .glb with the image in its binary chunk
    QUAD_OBJ,            // .obj and .mtl, map_Kd texture_name
    QUAD_3DS,            // .3ds, the first texture map named texture_name
};
struct TexturedQuadOptions {
    double diffuse[3] = {1.0, 0.6, 0.2};  // exact in the 8 bits a 3DS file keeps
    std::string texture_name = "quad.png";
    std::vector<unsigned char> image;  // the embedded image's bytes (data URI and .glb forms)
    std::string sampler;               // glTF sampler JSON, e.g. {"wrapS":33071}; "" none
    bool texcoords = true;             // false: the mesh has none
    int texcoord_set = 0;              // glTF: the texture's coordinate set, 0 or 1
};
// Writes the scene as dir/quad.<extension> (and its side files) and returns its path.
std::string WriteTexturedQuad(const std::string& dir, TexturedQuadForm form,
                              const TexturedQuadOptions& options);
// The quad's texture coordinates, corner by corner of its faces, in the scene's convention.
extern const double QUAD_CORNER_UV[2][3][2];

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
