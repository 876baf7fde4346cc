// tools/convert_scene.cpp: writes a 3DS scene again as glTF (.gltf or .glb) or OBJ.
//   convert_scene in.3ds out.gltf|out.glb|out.obj
#include <cstdio>
#include <cstring>
#include <string>

#include "scene_convert.h"

// Exit status is 2 for a wrong argument count, 1 for a failed conversion and 0 on success. Names
// not ending in lower-case ".obj" take the glTF path.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s in.3ds out.gltf|out.glb|out.obj\n", argv[0]);
        return 2;
    }
    const std::string out = argv[2];
    bool ok;
    if (out.size() > 4 && out.compare(out.size() - 4, 4, ".obj") == 0) {
        // Keeps only the file name and swaps its ending: "out/room.obj" gives "room.mtl".
        std::string mtl = out.substr(out.rfind('/') == std::string::npos ? 0 : out.rfind('/') + 1);
        mtl = mtl.substr(0, mtl.size() - 4) + ".mtl";
        ok = Convert3dsToObj(argv[1], argv[2], mtl.c_str());
    } else {
        ok = Convert3dsToGltf(argv[1], argv[2]);
    }
    if (!ok) {
        std::fprintf(stderr, "%s: could not convert %s to %s\n", argv[0], argv[1], argv[2]);
        return 1;
    }
    return 0;
}
