// raytrace/query_tree_data.h: the query tree's arrays, shared by its build and its walks.
#pragma once
#include <cstddef>
#include <vector>

// Triangles per leaf at most.
const size_t LEAF_TRIANGLES = 4;
// Entries a walk may hold pending: for each level of the path to the node it is opening at most
// three siblings still to come, and that node's four children.
const int TREE_STACK_SLOTS = 256;
const int TREE_MAX_DEPTH = (TREE_STACK_SLOTS - 4) / 3;

// Four children's boxes side by side, so that one node is tested without visiting its children.
struct alignas(64) TreeNode {
    float lo[3][4];  // lo[axis][slot], rounded down from the double box
    float hi[3][4];  // rounded up
    int child[4];    // >= 0: a node's index; < 0: a leaf (LeafLink)
    int count;       // slots in use, 1 to 4 (0 only in the root of an empty tree)
};

// The triangle test's data, with the triangle's index in the order the triangles were added.
// Of the corners only their coordinates on the two axes the inside test works in are kept.
struct TreeTriangle {
    double normal[3];
    double plane_d;
    double u[3];  // corner k's coordinate on axis u_axis
    double v[3];
    int u_axis;
    int v_axis;
    int index;
};

// A triangle's own extents (AddTriangle's widened box), read only when the triangle is hit.
struct TreeBox {
    double lo[3];
    double hi[3];
};

struct QueryTree {
    std::vector<TreeNode> nodes;      // node 0 is the root
    TreeTriangle* triangles = nullptr;  // in leaf order
    TreeBox* boxes = nullptr;         // beside triangles
    int triangle_count = 0;
    int depth = 0;                    // levels of nodes
    double margin = 0.0;              // added around each triangle's extents in the tree's boxes
    double extent = 0.0;              // the largest coordinate, in size, of any box in the tree
    unsigned id = 0;                  // tells a thread's remembered hit from another tree's
};

// A leaf's link holds its first triangle and count: -1 - (first x 8 + count).
inline int LeafLink(int first, int count) { return -1 - (first * 8 + count); }
inline int LeafFirst(int link) { return (-1 - link) >> 3; }
inline int LeafCount(int link) { return (-1 - link) & 7; }
// The most triangles a link can address.
const int TREE_MAX_TRIANGLES = (1 << 27) - 1;
