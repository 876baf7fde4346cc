// common/math_constants.h: pi and the multiples of it that the libraries' sums use.
#pragma once

constexpr double PI = 3.14159265358979323846;

// Doubling and quadrupling are exact, and 1 / PI rounds to the same double as the correctly
// rounded 1 / pi, so these are the very values the caches were always computed with.
constexpr double TWO_PI = 2.0 * PI;

// The solid angle of the whole sphere, over which every projection integrates.
constexpr double FOUR_PI = 4.0 * PI;

// The diffuse reflectance factor: a surface of albedo c reflects c / pi of the light it gets.
constexpr double INV_PI = 1.0 / PI;
