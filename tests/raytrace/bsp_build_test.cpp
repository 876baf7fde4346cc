/*
 * Tests how BuildBsp turns the global object list into a tree of nodes with two to four children,
 * and how FindAxis chooses the split. A test adds triangles, which go to the front of object_list,
 * builds, and then reads the result from the globals object_list, object_count and top_count, or
 * from split_axis and split_value. As this state is shared, loops over several scenes free the
 * objects and reset the tracer before each one.
 */
#include <cstdio>
#include <random>
#include <set>

#include "ray_tracer_fixture.h"

namespace {

// A small triangle in the plane x = centre / 2, so that its doubled centre on x is centre and
// its spread on y and z stays far below the spread of the x centres.
RayObject* AddAtDoubledCentre(double centre) {
    // A doubled centre is the box's low plus its high bound, which saves a halving. Boxes are
    // padded by the same 0.001 on both sides, so the padding cancels and x + x gives centre back.
    const double x = centre / 2;
    return AddTriangleAt({{x, 0, 0}}, {{x, 0.01, 0}}, {{x, 0, 0.01}});
}

// Checks the tree below entry and returns the triangles found, each once.
void CheckSubtree(const RayObject* entry, std::multiset<const RayObject*>* triangles, int* nodes) {
    if (entry->kind == KIND_TRIANGLE) {
        // The set keeps duplicates, so a triangle that hangs in two places makes the result differ
        // from what was created.
        triangles->insert(entry);
        return;
    }
    // A failed ASSERT only leaves this call, and the caller goes on with the next child. It also
    // requires the function to return void, hence the output parameters.
    ASSERT_EQ(KIND_NODE, entry->kind);
    ++*nodes;
    const std::vector<RayObject*> children = ChildrenOf(entry);
    ASSERT_GE(children.size(), 2u);
    ASSERT_LE(children.size(), 4u);
    EXPECT_EQ(static_cast<int>(children.size()), entry->children->count);
    for (int k = 0; k < 3; ++k) {
        double lo = 1e10, hi = -1e10;
        for (const RayObject* c : children) {
            lo = std::min(lo, c->lo[k]);
            hi = std::max(hi, c->hi[k]);
        }
        // Exact equality is right here: a node's box is the plain union of its children's boxes,
        // with no padding added a second time.
        EXPECT_EQ(lo, entry->lo[k]);
        EXPECT_EQ(hi, entry->hi[k]);
    }
    for (const RayObject* c : children) CheckSubtree(c, triangles, nodes);
}

}  // namespace

using BuildBspTest = RayTracerTest;

// A lone object becomes the root itself; no node is made for it, so the count stays 1.
TEST_F(BuildBspTest, LeavesNoTreeForNoObjectAndTheLoneObjectForOne) {
    BuildBsp();
    EXPECT_EQ(nullptr, object_list);
    EXPECT_EQ(0, object_count);

    RayObject* only = AddAtDoubledCentre(1.0);
    BuildBsp();
    EXPECT_EQ(only, object_list);
    EXPECT_EQ(nullptr, only->next);
    EXPECT_EQ(1, object_count);
}

TEST_F(BuildBspTest, WrapsTwoToFourObjectsInOneRootInListOrder) {
    for (int n = 2; n <= 4; ++n) {
        SCOPED_TRACE(n);
        FreeRayObjects();
        ResetRayTracer();
        std::vector<RayObject*> created;
        // Triangle i reaches from 0 to 1 + i on x and from -i to 0 on z, so the last one sets the
        // root's box. For n = 3 that is -0.001 to 3.001 on x and -2.001 to 0.001 on z.
        for (int i = 0; i < n; ++i) created.push_back(AddTriangleAt({{0, 0, 0}}, {{1.0 + i, 0, 0}}, {{0, 1, -1.0 * i}}));
        BuildBsp();
        ASSERT_EQ(KIND_NODE, object_list->kind);
        EXPECT_EQ(nullptr, object_list->next);
        // The root node counts as an object as well.
        EXPECT_EQ(n + 1, object_count);
        const std::vector<RayObject*> children = ChildrenOf(object_list);
        // The newest triangle heads the list, so list order is the reverse of the order of
        // creation.
        EXPECT_EQ(std::vector<RayObject*>(created.rbegin(), created.rend()), children);
        EXPECT_EQ(-0.001, object_list->lo[0]);
        EXPECT_EQ(n + 0.001, object_list->hi[0]);
        EXPECT_EQ(-(n - 1) - 0.001, object_list->lo[2]);
        EXPECT_EQ(0.001, object_list->hi[2]);
    }
}

TEST_F(BuildBspTest, SplitsSixObjectsAtTheMeanDoubledCentre) {
    // Created last to first, so that the list reads E1 to E6.
    const double CENTRES[] = {1, 5, 2, 6, 3, 7};
    // Slot 0 stays empty so that the indices match the names E1 to E6.
    RayObject* e[7];
    for (int i = 6; i >= 1; --i) e[i] = AddAtDoubledCentre(CENTRES[i - 1]);
    ASSERT_EQ(e[1], object_list);
    BuildBsp();

    // The doubled centres add up to 24, so the mean is 4: 5, 6 and 7 go to the upper group and 1,
    // 2 and 3 to the lower. Six triangles, two group nodes and the root make nine objects.
    EXPECT_EQ(9, object_count);
    EXPECT_EQ(1, top_count);
    const std::vector<RayObject*> top = ChildrenOf(object_list);
    ASSERT_EQ(2u, top.size());
    RayObject* n2 = top[0];
    RayObject* n1 = top[1];
    ASSERT_EQ(KIND_NODE, n2->kind);
    ASSERT_EQ(KIND_NODE, n1->kind);
    // The upper group comes first under the root, and within each group the list order is
    // reversed.
    EXPECT_EQ((std::vector<RayObject*>{e[6], e[4], e[2]}), ChildrenOf(n2));
    EXPECT_EQ((std::vector<RayObject*>{e[5], e[3], e[1]}), ChildrenOf(n1));
    EXPECT_EQ(e[2]->lo[0], n2->lo[0]);
    EXPECT_EQ(e[6]->hi[0], n2->hi[0]);
}

TEST_F(BuildBspTest, LeavesAGroupOfOneAsABareObject) {
    // Doubled centres 0, 0, 0, 0, 10: the mean 2 puts the last one alone in the upper group.
    RayObject* far = AddAtDoubledCentre(10);
    for (int i = 0; i < 4; ++i) AddAtDoubledCentre(0);
    BuildBsp();
    const std::vector<RayObject*> top = ChildrenOf(object_list);
    ASSERT_EQ(2u, top.size());
    EXPECT_EQ(far, top[0]);
    ASSERT_EQ(KIND_NODE, top[1]->kind);
    EXPECT_EQ(4, top[1]->children->count);
    // The nodes are the root and the one around the four equal triangles; the single triangle gets
    // none.
    EXPECT_EQ(5 + 2, object_count);
}

TEST_F(BuildBspTest, HalvesRunsWhoseCentresAreAllEqual) {
    for (int i = 0; i < 5; ++i) AddTriangleAt({{0.1, 0.2, 0.3}}, {{0.7, 0.2, 0.3}}, {{0.1, 0.9, 0.3}});
    BuildBsp();
    const std::vector<RayObject*> top = ChildrenOf(object_list);
    ASSERT_EQ(2u, top.size());
    ASSERT_EQ(KIND_NODE, top[0]->kind);
    ASSERT_EQ(KIND_NODE, top[1]->kind);
    // Whichever side they all fell on, two of the five were moved to the other.
    const std::multiset<int> sizes = {top[0]->children->count, top[1]->children->count};
    EXPECT_EQ((std::multiset<int>{2, 3}), sizes);
    // Three nodes are added: the root and one for each half.
    EXPECT_EQ(5 + 3, object_count);
}

TEST_F(BuildBspTest, EveryObjectEndsInExactlyOneNodeWhoseBoxHoldsItsChildren) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    // Five is the first size that needs more than one node, and 64 and 65 lie at and just above a
    // power of four.
    const int SIZES[] = {5, 6, 17, 64, 65, 300, 1000};
    for (int n : SIZES) {
        SCOPED_TRACE(n);
        FreeRayObjects();
        ResetRayTracer();
        std::multiset<const RayObject*> created;
        for (int i = 0; i < n; ++i) {
            // Braced lists are evaluated from left to right, so the seeded generator gives the
            // same triangles with any compiler.
            Point a = {{coord(rng), coord(rng), coord(rng)}};
            Point b = {{a[0] + 0.1 * coord(rng), a[1] + 0.1 * coord(rng), a[2]}};
            Point c = {{a[0], a[1] + 0.1 * coord(rng), a[2] + 0.1 * coord(rng)}};
            // Some clusters of equal boxes, whose centres cannot be split by a plane.
            if (i % 7 == 0) {
                // Each seventh triangle is the same one, which at n = 1000 makes 143 copies. That
                // is far more than a node can hold, so the build has to divide them by number.
                a = {{0.5, 0.5, 0.5}};
                b = {{0.6, 0.5, 0.5}};
                c = {{0.5, 0.6, 0.5}};
            }
            created.insert(AddTriangleAt(a, b, c));
        }
        BuildBsp();
        ASSERT_NE(nullptr, object_list);
        EXPECT_EQ(nullptr, object_list->next);
        std::multiset<const RayObject*> found;
        int nodes = 0;
        CheckSubtree(object_list, &found, &nodes);
        EXPECT_EQ(created, found);
        EXPECT_EQ(n + nodes, object_count);
    }
}

using FindAxisTest = RayTracerTest;

TEST_F(FindAxisTest, ChoosesTheWidestSpreadOfCentresWithTiesToTheLowerAxis) {
    struct AxisCase {
        const char* name;
        Point spread;  // the corners are spread this much along each axis, in steps
        int axis;
    };
    const AxisCase CASES[] = {
        {"all equal", {{0, 0, 0}}, 0},
        {"z widest", {{1, 2, 3}}, 2},
        {"y and z tie", {{1, 2, 2}}, 1},
        {"x and z tie", {{3, 1, 3}}, 0},
    };
    for (const AxisCase& c : CASES) {
        SCOPED_TRACE(c.name);
        FreeRayObjects();
        ResetRayTracer();
        double sum = 0;
        for (int i = 0; i < 5; ++i) {
            // All three corners are the same point, so each box is nothing but padding around it
            // and its doubled centre is 2 * spread * i.
            const Point p = {{c.spread[0] * i, c.spread[1] * i, c.spread[2] * i}};
            AddTriangleAt(p, p, p);
            // The triangle just added is at the head of the list, so this adds its doubled centre.
            // With "z widest" the sum is 2 * 3 * (0 + 1 + 2 + 3 + 4) = 60, and the split value is
            // the mean, 12.
            sum += object_list->lo[c.axis] + object_list->hi[c.axis];
        }
        FindAxis(object_list, 5);
        EXPECT_EQ(c.axis, split_axis);
        EXPECT_DOUBLE_EQ(sum / 5, split_value);
    }
}

using FindAxisDeathTest = RayTracerTest;

// The list ends after three objects while seven are asked for, and the message reports how many
// were found. GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(FindAxisDeathTest, EndsTheProcessWhenTheRunIsShorterThanItsCount) {
    for (int i = 0; i < 3; ++i) AddAtDoubledCentre(i);
    EXPECT_EXIT(FindAxis(object_list, 7), ::testing::ExitedWithCode(1),
                "^NULL top in FindAxis, count = 3\n$");
}

using BuildBspDeathTest = RayTracerTest;

TEST_F(BuildBspDeathTest, EndsWithAMessageWhenANodeCannotBeAllocated) {
    if (SanitizerBuild()) GTEST_SKIP() << "the sanitizer reserves the address space";
    // Three objects fit in one root, so the first node asked for is already the one that cannot be
    // had.
    for (int i = 0; i < 3; ++i) AddAtDoubledCentre(i);
    // Asking for threads changes neither the message nor the status.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        // The statement runs in a child process. The heap is exhausted only there, so the second
        // round finds the same three unbuilt objects and a usable heap.
        EXPECT_EXIT(
            {
                ExhaustHeap();
                BuildBsp(threads);
            },
            ::testing::ExitedWithCode(1), "^\n\n NIMBEX is out of memory...\n$");
    }
}
