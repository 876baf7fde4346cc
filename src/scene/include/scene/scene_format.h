// scene/scene_format.h: which reader a scene file gets, decided by the file's first bytes.
#pragma once

enum SceneFormat {
    SCENE_FORMAT_3DS,   // lib3ds; also every file too short or unreadable to tell
    SCENE_FORMAT_GLTF,  // glTF, JSON form
    SCENE_FORMAT_GLB,   // glTF, binary form
    SCENE_FORMAT_OBJ,
    SCENE_FORMAT_FBX,
    SCENE_FORMAT_PLY,
    SCENE_FORMAT_COLLADA,
    SCENE_FORMAT_STL,
    SCENE_FORMAT_OTHER,  // not recognised: the import library decides by the file's name
};

SceneFormat DetectSceneFormat(const char* path);
// The same decision on bytes already read; size is the whole file's size, head its first bytes.
SceneFormat DetectSceneFormatFromBytes(const unsigned char* head, long head_size, long size);
// The extension the import library knows the format by ("obj", "glb", ...); empty for 3DS and
// for formats not recognised.
const char* SceneFormatExtension(SceneFormat format);
// The axis that points up in files of this format, 'y' or 'z'. The scene model is z-up.
char SceneFormatUpAxis(SceneFormat format);
