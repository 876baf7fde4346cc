// raytrace/query_tree_build.cpp: builds the query tree (query_tree.h) by binned surface-area
// splits, four children a node.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "query_tree.h"
#include "query_tree_data.h"
#include "raytrace/tolerances.h"

namespace {

// A triangle while the tree is being built.
struct BuildItem {
    double lo[3];  // the tree's box of the triangle
    double hi[3];
    double centre[3];
    int triangle;  // index in the input
};

struct Box {
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};

    void Grow(const double other_lo[3], const double other_hi[3]) {
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], other_lo[i]);
            hi[i] = std::max(hi[i], other_hi[i]);
        }
    }
    double HalfArea() const {
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        if (!(x >= 0.0)) return 0.0;
        return x * y + y * z + z * x;
    }
};

const int BINS = 16;
// Past this depth the splits go by count, which bounds the depth whatever the geometry.
const int SURFACE_SPLIT_DEPTH = 40;

// Largest float not above v, smallest float not below v: the single-precision box then holds
// the double one.
float FloatBelow(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -INFINITY);
    return f;
}
float FloatAbove(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, INFINITY);
    return f;
}

class Builder {
  public:
    // Nodes go to nodes and the levels they reach to levels; a builder that only splits needs
    // neither.
    Builder(BuildItem* items, std::vector<TreeNode>* nodes, int* levels)
        : items_(items), nodes_(nodes), levels_(levels) {}

    // Splits items [begin, end) into at most two runs; returns the first index of the second
    // run, or begin when the run is not worth splitting (it then becomes one leaf).
    size_t Split(size_t begin, size_t end, int depth) {
        const size_t n = end - begin;
        Box centres;
        for (size_t i = begin; i < end; ++i) centres.Grow(items_[i].centre, items_[i].centre);
        int axis = 0;
        for (int a = 1; a < 3; ++a) {
            if (centres.hi[a] - centres.lo[a] > centres.hi[axis] - centres.lo[axis]) axis = a;
        }
        const double extent = centres.hi[axis] - centres.lo[axis];
        const size_t middle = begin + n / 2;
        if (!(extent > 0.0) || depth >= SURFACE_SPLIT_DEPTH) {
            // All centres at one point (or too deep): split by count.
            std::nth_element(items_ + begin, items_ + middle, items_ + end,
                             [axis](const BuildItem& a, const BuildItem& b) {
                                 return a.centre[axis] < b.centre[axis];
                             });
            return middle;
        }
        double best_cost = INFINITY;
        int best_axis = -1;
        int best_bin = 0;
        for (int a = 0; a < 3; ++a) {
            const double span = centres.hi[a] - centres.lo[a];
            if (!(span > 0.0)) continue;
            Box boxes[BINS];
            size_t counts[BINS] = {};
            const double scale = BINS / span;
            for (size_t i = begin; i < end; ++i) {
                const int b = Bin(items_[i].centre[a], centres.lo[a], scale);
                boxes[b].Grow(items_[i].lo, items_[i].hi);
                ++counts[b];
            }
            // Costs of cutting after bin b: the area of each side times its count.
            double right_area[BINS];
            size_t right_count[BINS];
            Box right;
            size_t count = 0;
            for (int b = BINS - 1; b > 0; --b) {
                right.Grow(boxes[b].lo, boxes[b].hi);
                count += counts[b];
                right_area[b] = right.HalfArea();
                right_count[b] = count;
            }
            Box left;
            count = 0;
            for (int b = 0; b < BINS - 1; ++b) {
                left.Grow(boxes[b].lo, boxes[b].hi);
                count += counts[b];
                if (count == 0 || right_count[b + 1] == 0) continue;
                const double cost = left.HalfArea() * static_cast<double>(count) +
                                    right_area[b + 1] * static_cast<double>(right_count[b + 1]);
                if (cost < best_cost) {
                    best_cost = cost;
                    best_axis = a;
                    best_bin = b;
                }
            }
        }
        if (best_axis < 0) return begin + n / 2;
        const double lo = centres.lo[best_axis];
        const double scale = BINS / (centres.hi[best_axis] - lo);
        const BuildItem* cut =
            std::partition(items_ + begin, items_ + end, [&](const BuildItem& item) {
                return Bin(item.centre[best_axis], lo, scale) <= best_bin;
            });
        return static_cast<size_t>(cut - items_);
    }

    // Splits items [begin, end), more than LEAF_TRIANGLES of them, into up to four runs: run r
    // is [runs[r], runs[r + 1]). Returns the number of runs.
    int SplitRuns(size_t begin, size_t end, int depth, size_t runs[5]) {
        // Split the run in two, then each half again.
        runs[0] = begin;
        for (int r = 1; r < 5; ++r) runs[r] = end;
        int run_count = 1;
        while (run_count < 4) {
            // Split the largest run that can still be split.
            int widest = -1;
            size_t widest_size = LEAF_TRIANGLES;
            for (int r = 0; r < run_count; ++r) {
                const size_t size = runs[r + 1] - runs[r];
                if (size > widest_size) {
                    widest = r;
                    widest_size = size;
                }
            }
            if (widest < 0) break;
            const size_t cut = Split(runs[widest], runs[widest + 1], depth);
            for (int r = run_count; r > widest; --r) runs[r + 1] = runs[r];
            runs[widest + 1] = cut;
            ++run_count;
        }
        return run_count;
    }

    // The node over the runs, with the links of the runs that are leaves; the slots of the
    // others are left for whoever numbers their nodes.
    TreeNode NodeOver(const size_t runs[5], int run_count) const {
        TreeNode out;
        memset(static_cast<void*>(&out), 0, sizeof out);
        out.count = run_count;
        for (int r = 0; r < run_count; ++r) {
            Box box;
            for (size_t i = runs[r]; i < runs[r + 1]; ++i) box.Grow(items_[i].lo, items_[i].hi);
            for (int a = 0; a < 3; ++a) {
                out.lo[a][r] = FloatBelow(box.lo[a]);
                out.hi[a][r] = FloatAbove(box.hi[a]);
            }
            const size_t size = runs[r + 1] - runs[r];
            if (size <= LEAF_TRIANGLES) {
                out.child[r] = LeafLink(static_cast<int>(runs[r]), static_cast<int>(size));
            }
        }
        return out;
    }

    // Makes node index `node` over items [begin, end), more than LEAF_TRIANGLES of them.
    void BuildNode(int node, size_t begin, size_t end, int depth) {
        if (depth + 1 > *levels_) *levels_ = depth + 1;
        size_t runs[5];
        const int run_count = SplitRuns(begin, end, depth, runs);
        TreeNode out = NodeOver(runs, run_count);
        // Children's indices first, so that siblings lie side by side.
        int children[4];
        for (int r = 0; r < run_count; ++r) {
            children[r] = -1;
            if (runs[r + 1] - runs[r] > LEAF_TRIANGLES) {
                children[r] = static_cast<int>(nodes_->size());
                nodes_->emplace_back();
                out.child[r] = children[r];
            }
        }
        (*nodes_)[static_cast<size_t>(node)] = out;
        for (int r = 0; r < run_count; ++r) {
            if (children[r] >= 0) BuildNode(children[r], runs[r], runs[r + 1], depth + 1);
        }
    }

  private:
    static int Bin(double centre, double lo, double scale) {
        const int b = static_cast<int>((centre - lo) * scale);
        return b < 0 ? 0 : (b >= BINS ? BINS - 1 : b);
    }

    BuildItem* items_;
    std::vector<TreeNode>* nodes_;
    int* levels_;
};

bool Finite(const double v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool ZeroArea(const RayObject* object) {
    return !(std::isfinite(object->normal[0]) && std::isfinite(object->normal[1]) &&
             std::isfinite(object->normal[2]) && std::isfinite(object->plane_d));
}

}  // namespace

QueryTree* BuildQueryTree(const RayObject* const* triangles, int count) {
    QueryTree* tree = new (std::nothrow) QueryTree;
    if (!tree) return nullptr;
    try {
        std::vector<BuildItem> items;
        items.reserve(static_cast<size_t>(count));
        double largest = 0.0;
        for (int i = 0; i < count; ++i) {
            const RayObject* object = triangles[i];
            if (!Finite(object->lo) || !Finite(object->hi) || !Finite(object->corner0) ||
                !Finite(object->corner1) || !Finite(object->corner2)) {
                delete tree;
                return nullptr;
            }
            for (int a = 0; a < 3; ++a) {
                largest = std::max(largest, std::max(std::fabs(object->lo[a]), std::fabs(object->hi[a])));
            }
        }
        // Room around each box for a nearest hit's rounding (see query_tree.h): the triangle
        // test lets points up to 0.001 outside a triangle count, the extents already reach
        // that far, and the hit point's own rounding grows with the size of the coordinates.
        tree->margin = EDGE_TOLERANCE + largest * 1e-9;
        for (int i = 0; i < count; ++i) {
            const RayObject* object = triangles[i];
            if (ZeroArea(object)) continue;
            BuildItem item;
            for (int a = 0; a < 3; ++a) {
                item.lo[a] = object->lo[a] - tree->margin;
                item.hi[a] = object->hi[a] + tree->margin;
                item.centre[a] = 0.5 * (object->lo[a] + object->hi[a]);
            }
            item.triangle = i;
            items.push_back(item);
        }
        const size_t n = items.size();
        if (n > static_cast<size_t>(TREE_MAX_TRIANGLES)) {
            delete tree;
            return nullptr;
        }
        tree->triangle_count = static_cast<int>(n);
        tree->triangles = static_cast<TreeTriangle*>(calloc(n > 0 ? n : 1, sizeof(TreeTriangle)));
        tree->boxes = static_cast<TreeBox*>(calloc(n > 0 ? n : 1, sizeof(TreeBox)));
        if (!tree->triangles || !tree->boxes) {
            FreeQueryTree(tree);
            return nullptr;
        }
        tree->nodes.emplace_back();
        Builder builder(items.data(), &tree->nodes, &tree->depth);
        if (n <= LEAF_TRIANGLES) {
            // The root is a node even for a few triangles, so the walk has one shape.
            TreeNode& root = tree->nodes[0];
            memset(static_cast<void*>(&root), 0, sizeof root);
            root.count = n > 0 ? 1 : 0;
            Box box;
            for (size_t i = 0; i < n; ++i) box.Grow(items[i].lo, items[i].hi);
            for (int a = 0; a < 3; ++a) {
                root.lo[a][0] = n > 0 ? FloatBelow(box.lo[a]) : 0.0f;
                root.hi[a][0] = n > 0 ? FloatAbove(box.hi[a]) : 0.0f;
            }
            root.child[0] = LeafLink(0, static_cast<int>(n));
            tree->depth = 1;
        } else {
            builder.BuildNode(0, 0, n, 0);
        }
        if (tree->depth > TREE_MAX_DEPTH) {
            FreeQueryTree(tree);
            return nullptr;
        }
        for (size_t i = 0; i < n; ++i) {
            const RayObject* object = triangles[items[i].triangle];
            TreeTriangle& out = tree->triangles[i];
            memcpy(out.normal, object->normal, sizeof out.normal);
            out.plane_d = object->plane_d;
            memcpy(out.corner0, object->corner0, sizeof out.corner0);
            memcpy(out.corner1, object->corner1, sizeof out.corner1);
            memcpy(out.corner2, object->corner2, sizeof out.corner2);
            out.u_axis = object->u_axis;
            out.v_axis = object->v_axis;
            out.index = object->index;
            memcpy(tree->boxes[i].lo, object->lo, sizeof tree->boxes[i].lo);
            memcpy(tree->boxes[i].hi, object->hi, sizeof tree->boxes[i].hi);
        }
    } catch (const std::bad_alloc&) {
        FreeQueryTree(tree);
        return nullptr;
    }
    static std::atomic<unsigned> last_id(0);
    tree->id = ++last_id;
    return tree;
}

void FreeQueryTree(QueryTree* tree) {
    if (!tree) return;
    free(tree->triangles);
    free(tree->boxes);
    delete tree;
}

int QueryTreeTriangleCount(const QueryTree* tree) { return tree ? tree->triangle_count : 0; }
int QueryTreeDepth(const QueryTree* tree) { return tree ? tree->depth : 0; }
