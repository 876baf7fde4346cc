// Placeholder until the scene writer lands.
#include "scene_writer.h"
bool WriteScene3ds(const char*, const WriterScene&) { return false; }
void AppendBox(WriterMesh*, std::array<float, 3>, std::array<float, 3>, const std::string&) {}
void AppendGrid(WriterMesh*, float, float, float, float, float, int, const std::string&) {}
