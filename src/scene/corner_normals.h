// scene/corner_normals.h: one smoothed normal per face corner of a lib3ds mesh.
//
// lib3ds 1.3's own lib3ds_mesh_calculate_normals keeps a fixed list of 128 normals per corner
// and smashes its stack when more faces of one smoothing group meet at a vertex (the tip of a
// finely divided cone, the pole of a sphere). This routine follows the same rule and float
// arithmetic, so it gives the same normals bit for bit, without that limit.
#pragma once
#include <lib3ds/mesh.h>

// Fills normals[3 * f + c] for every face f and corner c of the mesh. A corner of a face with
// smoothing groups gets the normalised sum of the distinct normals of the faces at its vertex
// that share a group with it (faces taken from the last to the first, a normal within 1e-5 of
// one already summed counted once); a corner of a face without groups gets the face normal.
// Every point index must be below the mesh's point count. Returns 0, or -1 when its working
// memory cannot be allocated.
int CalculateCornerNormals(const Lib3dsMesh* mesh, Lib3dsVector* normals);
