// scene/stb_image_impl.cpp: the one compiled copy of stb_image, which ships as a single header.
// Only PNG, TGA and BMP are built in (JPEG files go to libjpeg, whose decoder has stood up to
// damaged files better); the sanitizer and fuzz builds then check the decoder's code too.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_TGA
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb_image.h>
