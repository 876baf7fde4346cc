// export/tinygltf_impl.cpp: the one compiled copy of tinygltf, which ships as a single header.
// The export embeds its images itself, so tinygltf's use of stb is left out.
#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>
