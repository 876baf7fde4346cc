// common/degrees.h: angles in degrees wrapped into one turn, as the light's rotation keeps them.
#pragma once
#include <cmath>

// The angle in [0, 360) that differs from degrees by a whole number of turns; 0 for -0 and for
// what rounds up to 360, so that 360 gives exactly the angle of 0.
inline double WrapDegrees(double degrees) {
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped < 0.0) wrapped += 360.0;
    // A tiny negative angle rounds up to 360 when the turn is added; -0 would print as "-0".
    if (wrapped >= 360.0 || wrapped == 0.0) wrapped = 0.0;
    return wrapped;
}
