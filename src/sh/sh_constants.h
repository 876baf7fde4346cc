// sh/sh_constants.h: the constants of the SH library's sums. Only its own files include it.
#pragma once

// The solid angle of the whole sphere, over which every projection integrates.
constexpr double FOUR_PI = 12.566370614359172;

// The diffuse reflectance factor: a surface of albedo c reflects c / pi of the light it gets.
constexpr double INV_PI = 0.3183098861837907;
