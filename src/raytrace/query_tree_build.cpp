// raytrace/query_tree_build.cpp: builds the query tree (query_tree.h) by binned surface-area
// splits, four children a node.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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

// Runs tasks on threads besides the caller's; a task may add more.
class Workers {
  public:
    // Starts threads - 1 threads, or as many of them as the system gives.
    explicit Workers(int threads) {
        try {
            for (int t = 1; t < threads; ++t) threads_.emplace_back(&Workers::Work, this);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    bool Started() const { return !threads_.empty(); }

    // For a running task: queues another, to be run before Run returns.
    void Add(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
            ++pending_;
        }
        // The caller helps too while it waits in Run.
        wake_.notify_one();
        done_.notify_one();
    }

    // Runs task and every task it adds, on the workers and the calling thread, and returns once
    // all are done, so that none is left working on what the caller frees next. False when a
    // task ran out of memory; the tasks still queued then are dropped.
    bool Run(std::function<void()> task) {
        try {
            Add(std::move(task));
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        while (pending_ > 0) {
            if (tasks_.empty()) {
                done_.wait(lock);
            } else {
                RunFirst(&lock);
            }
        }
        const bool ran = !failed_;
        failed_ = false;
        return ran;
    }

  private:
    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            RunFirst(&lock);
        }
    }

    // Takes the oldest task and runs it with the lock released. Oldest first: the early tasks
    // hold the large runs near the root, whose splits give the others their work.
    void RunFirst(std::unique_lock<std::mutex>* lock) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        const bool dropped = failed_;
        lock->unlock();
        bool ran_out = false;
        if (!dropped) {
            try {
                task();
            } catch (const std::bad_alloc&) {
                ran_out = true;
            }
        }
        task = nullptr;
        lock->lock();
        if (ran_out) failed_ = true;
        if (--pending_ == 0) done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // the workers wait here for tasks
    std::condition_variable done_;  // Run's caller waits here for tasks or the end
    std::deque<std::function<void()>> tasks_;
    int pending_ = 0;  // tasks queued or running
    bool failed_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Per-triangle loops go in chunks of this many, one task each.
const size_t CHUNK = 4096;
// With threads, runs of up to this many triangles (or a smaller share of each thread's, see
// PieceSize) are built whole by one task; fewer triangles than a few such runs are built on
// the calling thread alone.
const size_t MIN_PIECE = 1024;
const int MIN_THREADED_TRIANGLES = 4 * static_cast<int>(MIN_PIECE);

size_t ChunkCount(const Workers* workers, size_t count) {
    return workers ? (count + CHUNK - 1) / CHUNK : 1;
}

// Calls body(c, begin, end) for every chunk c of [0, count): one chunk on the calling thread
// without workers, else on the workers.
void ForChunks(Workers* workers, size_t count,
               const std::function<void(size_t, size_t, size_t)>& body) {
    if (!workers) {
        body(0, 0, count);
        return;
    }
    const size_t chunks = ChunkCount(workers, count);
    const bool ran = workers->Run([&] {
        for (size_t c = 0; c < chunks; ++c) {
            const size_t begin = c * CHUNK;
            const size_t end = std::min(count, begin + CHUNK);
            workers->Add([&body, c, begin, end] { body(c, begin, end); });
        }
    });
    if (!ran) throw std::bad_alloc();
}

// A part of the tree that one task builds: a node near the root, whose large runs are parts of
// their own, or the whole subtree over a smaller run, numbered from 0 at its root as the build
// on one thread numbers it.
struct Piece {
    size_t begin = 0;
    size_t end = 0;
    int depth = 0;
    int levels = 0;                  // depth + 1 of its deepest node
    TreeNode node;                   // near the root
    std::unique_ptr<Piece> runs[4];  // that node's parts, null for its leaves
    std::vector<TreeNode> nodes;     // a whole subtree; empty near the root
};

size_t PieceSize(size_t triangles, int threads) {
    // Some pieces for each thread, so that the ones that finish early find more.
    return std::max(MIN_PIECE, triangles / (8 * static_cast<size_t>(threads)));
}

void BuildPiece(BuildItem* items, Piece* piece, size_t piece_size, Workers* workers) {
    if (piece->end - piece->begin <= piece_size) {
        piece->nodes.emplace_back();
        Builder builder(items, &piece->nodes, &piece->levels);
        builder.BuildNode(0, piece->begin, piece->end, piece->depth);
        return;
    }
    piece->levels = piece->depth + 1;
    Builder builder(items, nullptr, nullptr);
    size_t runs[5];
    const int run_count = builder.SplitRuns(piece->begin, piece->end, piece->depth, runs);
    piece->node = builder.NodeOver(runs, run_count);
    // The runs are apart in items, so their tasks work side by side.
    for (int r = 0; r < run_count; ++r) {
        if (runs[r + 1] - runs[r] <= LEAF_TRIANGLES) continue;
        piece->runs[r].reset(new Piece);
        Piece* part = piece->runs[r].get();
        part->begin = runs[r];
        part->end = runs[r + 1];
        part->depth = piece->depth + 1;
        workers->Add([=] { BuildPiece(items, part, piece_size, workers); });
    }
}

size_t NodesIn(const Piece& piece) {
    if (!piece.nodes.empty()) return piece.nodes.size();
    size_t count = 1;
    for (const std::unique_ptr<Piece>& part : piece.runs) {
        if (part) count += NodesIn(*part);
    }
    return count;
}

// Puts the piece's root at nodes[index] and appends the rest of its nodes, in the order in
// which the build on one thread makes them: a node's children side by side, then each child's
// subtree in turn.
void Place(const Piece& piece, size_t index, std::vector<TreeNode>* nodes, int* levels) {
    *levels = std::max(*levels, piece.levels);
    if (!piece.nodes.empty()) {
        // The subtree's node k > 0 goes where nodes end now, plus k - 1.
        const int shift = static_cast<int>(nodes->size()) - 1;
        for (size_t k = 0; k < piece.nodes.size(); ++k) {
            TreeNode node = piece.nodes[k];
            for (int r = 0; r < node.count; ++r) {
                if (node.child[r] >= 0) node.child[r] += shift;
            }
            if (k == 0) {
                (*nodes)[index] = node;
            } else {
                nodes->push_back(node);
            }
        }
        return;
    }
    TreeNode node = piece.node;
    size_t children[4] = {0, 0, 0, 0};
    for (int r = 0; r < node.count; ++r) {
        if (!piece.runs[r]) continue;
        children[r] = nodes->size();
        node.child[r] = static_cast<int>(children[r]);
        nodes->emplace_back();
    }
    (*nodes)[index] = node;
    for (int r = 0; r < node.count; ++r) {
        if (piece.runs[r]) Place(*piece.runs[r], children[r], nodes, levels);
    }
}

}  // namespace

QueryTree* BuildQueryTree(const RayObject* const* triangles, int count, int threads) {
    QueryTree* tree = new (std::nothrow) QueryTree;
    if (!tree) return nullptr;
    try {
        // Made before what the tasks work on, so it goes after it; by then no task is running,
        // as every Run waits for its own.
        std::unique_ptr<Workers> workers;
        if (threads > 1 && count >= MIN_THREADED_TRIANGLES) {
            // Threads beyond the pieces there are to build would only wait.
            const int pieces = count / static_cast<int>(MIN_PIECE);
            workers.reset(new Workers(std::min(threads, pieces)));
            if (!workers->Started()) workers.reset();
        }
        Workers* on = workers.get();
        const size_t total = static_cast<size_t>(count);
        // Each chunk's extents, and how many of its triangles have an area.
        struct Scan {
            bool finite = true;
            double largest = 0.0;
            size_t usable = 0;
        };
        std::vector<Scan> scans(ChunkCount(on, total));
        ForChunks(on, total, [&](size_t c, size_t begin, size_t end) {
            Scan& scan = scans[c];
            for (size_t i = begin; i < end; ++i) {
                const RayObject* object = triangles[i];
                if (!Finite(object->lo) || !Finite(object->hi) || !Finite(object->corner0) ||
                    !Finite(object->corner1) || !Finite(object->corner2)) {
                    scan.finite = false;
                    return;
                }
                for (int a = 0; a < 3; ++a) {
                    scan.largest = std::max(
                        scan.largest, std::max(std::fabs(object->lo[a]), std::fabs(object->hi[a])));
                }
                if (!ZeroArea(object)) ++scan.usable;
            }
        });
        double largest = 0.0;
        size_t n = 0;
        std::vector<size_t> firsts;  // each chunk's first place in items
        firsts.reserve(scans.size());
        for (const Scan& scan : scans) {
            if (!scan.finite) {
                delete tree;
                return nullptr;
            }
            largest = std::max(largest, scan.largest);
            firsts.push_back(n);
            n += scan.usable;
        }
        if (n > static_cast<size_t>(TREE_MAX_TRIANGLES)) {
            delete tree;
            return nullptr;
        }
        // Room around each box for a nearest hit's rounding (see query_tree.h): the triangle
        // test lets points up to 0.001 outside a triangle count, the extents already reach
        // that far, and the hit point's own rounding grows with the size of the coordinates.
        tree->margin = EDGE_TOLERANCE + largest * 1e-9;
        // Left unset until filled, so that the pages are first touched by the chunks' threads.
        std::unique_ptr<BuildItem[]> items(new BuildItem[n > 0 ? n : 1]);
        ForChunks(on, total, [&](size_t c, size_t begin, size_t end) {
            BuildItem* item = &items[firsts[c]];
            for (size_t i = begin; i < end; ++i) {
                const RayObject* object = triangles[i];
                if (ZeroArea(object)) continue;
                for (int a = 0; a < 3; ++a) {
                    item->lo[a] = object->lo[a] - tree->margin;
                    item->hi[a] = object->hi[a] + tree->margin;
                    item->centre[a] = 0.5 * (object->lo[a] + object->hi[a]);
                }
                item->triangle = static_cast<int>(i);
                ++item;
            }
        });
        tree->triangle_count = static_cast<int>(n);
        tree->triangles = static_cast<TreeTriangle*>(calloc(n > 0 ? n : 1, sizeof(TreeTriangle)));
        tree->boxes = static_cast<TreeBox*>(calloc(n > 0 ? n : 1, sizeof(TreeBox)));
        if (!tree->triangles || !tree->boxes) {
            FreeQueryTree(tree);
            return nullptr;
        }
        const size_t piece_size = PieceSize(n, threads);
        if (n <= LEAF_TRIANGLES) {
            // The root is a node even for a few triangles, so the walk has one shape.
            tree->nodes.emplace_back();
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
        } else if (!on || n <= piece_size) {
            tree->nodes.emplace_back();
            Builder builder(items.get(), &tree->nodes, &tree->depth);
            builder.BuildNode(0, 0, n, 0);
        } else {
            // The same tree as above, node for node, built in pieces on the workers.
            Piece root;
            root.end = n;
            BuildItem* shared = items.get();
            if (!on->Run([&] { BuildPiece(shared, &root, piece_size, on); })) {
                throw std::bad_alloc();
            }
            tree->nodes.reserve(NodesIn(root));
            tree->nodes.emplace_back();
            Place(root, 0, &tree->nodes, &tree->depth);
        }
        if (tree->depth > TREE_MAX_DEPTH) {
            FreeQueryTree(tree);
            return nullptr;
        }
        // The root's boxes hold every other box.
        const TreeNode& root = tree->nodes[0];
        for (int s = 0; s < root.count; ++s) {
            for (int a = 0; a < 3; ++a) {
                tree->extent = std::max(tree->extent, std::fabs(static_cast<double>(root.lo[a][s])));
                tree->extent = std::max(tree->extent, std::fabs(static_cast<double>(root.hi[a][s])));
            }
        }
        ForChunks(on, n, [&](size_t, size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const RayObject* object = triangles[items[i].triangle];
                TreeTriangle& out = tree->triangles[i];
                memcpy(out.normal, object->normal, sizeof out.normal);
                out.plane_d = object->plane_d;
                const double* corners[3] = {object->corner0, object->corner1, object->corner2};
                for (int k = 0; k < 3; ++k) {
                    out.u[k] = corners[k][object->u_axis];
                    out.v[k] = corners[k][object->v_axis];
                }
                out.u_axis = object->u_axis;
                out.v_axis = object->v_axis;
                out.index = object->index;
                memcpy(tree->boxes[i].lo, object->lo, sizeof tree->boxes[i].lo);
                memcpy(tree->boxes[i].hi, object->hi, sizeof tree->boxes[i].hi);
            }
        });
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
