// scene/textured_corners.h: what every import does with the textures it read: the warning for
// one it could not use, finding an image file the scene names, and the colours of the
// textured corners.
#pragma once
#include <string>
#include <vector>

#include "scene/scene.h"
#include "scene/texture_image.h"

// The one line a material whose texture cannot be used gets; the run goes on without it.
void PrintTextureWarning(const std::string& texture, const std::string& material,
                         const std::string& reason);

// Finds and reads the image file that a scene file names, inside the scene file's folder or
// below it, else by its base name in that folder; never outside it. loose_names matches each
// part of the name without regard to case and reads '\' as '/' (3DS and OBJ files). Returns
// true with the file's bytes, or false with the reason.
bool ReadTextureFile(const std::string& scene_path, const std::string& name, bool loose_names,
                     std::vector<unsigned char>* bytes, std::string* reason);

// The scene's own copy of a decoded texture, with the file's bytes when they are a PNG or JPEG
// file. Null (after printing why) when its memory cannot be had.
SceneTexture* NewSceneTexture(const std::string& name, const TextureImage& image,
                              const std::vector<unsigned char>& encoded, TextureWrap wrap_u,
                              TextureWrap wrap_v);
void FreeSceneTexture(SceneTexture* texture);

// Gives every textured face of the scene (a mesh with texture coordinates, a material with a
// texture) its corners' colours and their own vectors (see SceneMesh). Returns 1, or -1 after
// printing the message of an allocation that failed. The interreflected vectors come only for a
// mesh that has its vertices' (see AllocateInterreflected).
int ColourTexturedCorners(Scene* scene, int coeff_count);
// The textured corners' interreflected vectors of a mesh with textured corners, unless it has
// them. Returns 1, or -1 after printing the message of an allocation that failed.
int AllocateCornerInterreflected(const Scene& scene, SceneMesh* mesh, int coeff_count);
// Releases a mesh's textured corners' colours and vectors, leaving it none.
void FreeTexturedCorners(SceneMesh* mesh);
