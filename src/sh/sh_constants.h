// sh/sh_constants.h: the constants of the SH library's sums. Only its own files include it.
#pragma once

// The solid angle of the whole sphere, over which every projection integrates.
constexpr double FOUR_PI = 12.566370614359172;
