// export/tinygltf_impl.cpp: the one compiled copy of tinygltf, which ships as a single header.
// The export writes no images, so stb is left out.
#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>
