// common/sh_rgb.h: one SH coefficient with a value per colour channel, shared by every
// library that holds coefficient vectors.
#pragma once

// Coefficient i of a vector belongs to the basis function y(l, m) with i = l * (l + 1) + m.
struct ShRgb {
    double r;
    double g;
    double b;
};
