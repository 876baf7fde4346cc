// scene/scene_format.cpp: tells scene formats apart by their content, not their names, since
// files are often renamed or saved under the wrong extension.
#include "scene/scene_format.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Enough to see past a text header or a comment block to the first real lines.
const long HEAD_BYTES = 4096;

bool StartsWith(const unsigned char* head, long size, const char* text) {
    const long n = static_cast<long>(strlen(text));
    return size >= n && memcmp(head, text, static_cast<size_t>(n)) == 0;
}

bool Contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

bool IsBinaryStl(const unsigned char* head, long head_size, long size) {
    if (head_size < 84) return false;
    const unsigned long count = head[80] | (head[81] << 8) | (head[82] << 16) |
                                (static_cast<unsigned long>(head[83]) << 24);
    return size >= 84 && static_cast<unsigned long>(size - 84) == count * 50ul;
}

// OBJ has no signature: its first statements (after comments and blank lines) must be OBJ's.
bool LooksLikeObj(const std::string& text) {
    static const char* const keywords[] = {"v", "vn", "vt", "vp", "f",      "o",
                                           "g", "s",  "l",  "p",  "mtllib", "usemtl"};
    size_t pos = 0;
    int statements = 0;
    while (pos < text.size() && statements < 4) {
        size_t end = text.find('\n', pos);
        // A line cut by the end of the head is not judged.
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t stop = line.find_first_of(" \t\r", start);
        if (stop == std::string::npos) stop = line.size();
        const std::string word = line.substr(start, stop - start);
        bool known = false;
        for (const char* k : keywords) known = known || word == k;
        if (!known) return false;
        ++statements;
    }
    return statements > 0;
}

}  // namespace

SceneFormat DetectSceneFormatFromBytes(const unsigned char* head, long head_size, long size) {
    if (size < 6 || head_size < 6) return SCENE_FORMAT_3DS;
    const unsigned id = head[0] | (head[1] << 8);
    if (id == 0x4D4D || id == 0x3D3D || id == 0x3DAA || id == 0xC23D) return SCENE_FORMAT_3DS;

    if (StartsWith(head, head_size, "glTF")) return SCENE_FORMAT_GLB;
    if (StartsWith(head, head_size, "Kaydara FBX Binary")) return SCENE_FORMAT_FBX;
    if (StartsWith(head, head_size, "ply\n") || StartsWith(head, head_size, "ply\r\n")) {
        return SCENE_FORMAT_PLY;
    }
    // Binary STL has no signature, and some writers start its free header with "solid" too:
    // the size, fixed by the triangle count, is the better test.
    if (IsBinaryStl(head, head_size, size)) return SCENE_FORMAT_STL;

    std::string text(reinterpret_cast<const char*>(head), static_cast<size_t>(head_size));
    if (StartsWith(head, head_size, "\xEF\xBB\xBF")) text.erase(0, 3);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return SCENE_FORMAT_OTHER;
    if (text[first] == '{') return SCENE_FORMAT_GLTF;
    if (text[first] == '<')
        return Contains(text, "<COLLADA") ? SCENE_FORMAT_COLLADA : SCENE_FORMAT_OTHER;
    if (text.compare(first, 5, "solid") == 0 && Contains(text, "facet")) return SCENE_FORMAT_STL;
    if (Contains(text, "FBXHeaderExtension") || text.compare(first, 5, "; FBX") == 0) {
        return SCENE_FORMAT_FBX;
    }
    if (LooksLikeObj(text)) return SCENE_FORMAT_OBJ;
    return SCENE_FORMAT_OTHER;
}

SceneFormat DetectSceneFormat(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return SCENE_FORMAT_3DS;
    unsigned char head[HEAD_BYTES];
    const long head_size = static_cast<long>(fread(head, 1, sizeof head, file));
    long size = head_size;
    if (head_size == HEAD_BYTES && fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    fclose(file);
    // A directory opens on Linux but reads nothing, and takes the 3DS path like any unreadable
    // file.
    return DetectSceneFormatFromBytes(head, head_size, size < 0 ? head_size : size);
}

const char* SceneFormatExtension(SceneFormat format) {
    switch (format) {
        case SCENE_FORMAT_GLTF:
            return "gltf";
        case SCENE_FORMAT_GLB:
            return "glb";
        case SCENE_FORMAT_OBJ:
            return "obj";
        case SCENE_FORMAT_FBX:
            return "fbx";
        case SCENE_FORMAT_PLY:
            return "ply";
        case SCENE_FORMAT_COLLADA:
            return "dae";
        case SCENE_FORMAT_STL:
            return "stl";
        default:
            return "";
    }
}

char SceneFormatUpAxis(SceneFormat format) {
    switch (format) {
        // glTF is y-up by definition, OBJ and FBX by the common practice of their tools, and the
        // import library turns COLLADA files of any declared axis y-up.
        case SCENE_FORMAT_GLTF:
        case SCENE_FORMAT_GLB:
        case SCENE_FORMAT_OBJ:
        case SCENE_FORMAT_FBX:
        case SCENE_FORMAT_COLLADA:
            return 'y';
        default:
            return 'z';
    }
}
