// Placeholder until the 3DS import lands.
#include "scene/scene.h"
#include <cstdio>
int ImportScene(const char* path, Scene*, int) {
    printf("\n Loading 3DS file: %s\n", path);
    printf("\n Loading 3ds file failed\n\n");
    return -1;
}
int FindMaterial(const char*, const MaterialLookupEntry*, int) { return -1; }
void FreeScene(Scene*) {}
