/*
 * Checks that ExposureScale returns the reciprocal of the 95th percentile of the lit vertices'
 * luminances. ScaleFor turns plain green values into one-coefficient vectors, and a table pairs
 * lists of greens with the green expected at that percentile. Lists without a lit vertex must give
 * 0.
 */
#include "sh/exposure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// One coefficient, a light of 1 in green only: a vector's luminance is 0.7152 times its green.
double ScaleFor(const std::vector<double>& greens) {
    const ShRgb light[1] = {{0.0, 1.0, 0.0}};
    std::vector<ShRgb> vectors;
    for (double g : greens) vectors.push_back({0.0, g, 0.0});
    std::vector<const ShRgb*> pointers;
    // A separate loop, because push_back may move the vectors and leave earlier pointers dangling.
    for (const ShRgb& v : vectors) pointers.push_back(&v);
    return ExposureScale(light, pointers, 1);
}

TEST(ExposureScaleTest, PutsTheNearestRankNinetyFifthPercentileOfTheLitAtOne) {
    std::vector<double> twenty, twenty_one;
    for (int i = 1; i <= 20; ++i) twenty.push_back(i);
    // 0.95 x 21 = 19.95 rounds up to rank 20; the descending order shows that input order does not
    // matter.
    for (int i = 21; i >= 1; --i) twenty_one.push_back(i);
    const double nan = std::nan("");
    const struct {
        const char* what;
        std::vector<double> greens;
        double percentile;  // the green whose luminance becomes 1; 0: none lit
    } cases[] = {
        {"one value", {3.0}, 3.0},
        {"20 values: rank 19", twenty, 19.0},
        {"21 values, in any order: rank 20", twenty_one, 20.0},
        {"unlit and odd values left out", {0.0, -5.0, nan, 2.0, 0.0}, 2.0},
        {"none lit", {0.0, -1.0}, 0.0},
        {"no vertex", {}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double scale = ScaleFor(c.greens);
        if (c.percentile == 0.0) {
            EXPECT_EQ(0.0, scale);
        } else {
            EXPECT_DOUBLE_EQ(1.0 / (0.7152 * c.percentile), scale);
        }
    }
    EXPECT_DOUBLE_EQ(0.2126 + 0.7152 + 0.0722, RelitLuminance({1.0, 1.0, 1.0}));
}

}  // namespace
