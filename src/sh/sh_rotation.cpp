// sh/sh_rotation.cpp: the rotation blocks of a light vector and the light windows; the header
// describes the method.
#include "sh/sh_rotation.h"

#include <cmath>
#include <vector>

#include "common/math_constants.h"

namespace {

// Turns a light vector band by band with a product of simple turns instead of a full rotation
// matrix, and damps its higher bands with a window. RotateBand is the shared core: it composes
// turns about z with the fixed quarter-turn block that ShQuarterTurnBlock builds from
// QuarterTurnWigner's table. RotateShVector runs it on colour triples, ShRotationBlock on unit
// vectors to obtain the matrix itself. LightForView is the combined path: copy, window, then
// rotate in place.
const double SQRT_TWO = 1.4142135623730951;
const double RADIANS_PER_DEGREE = PI / 180.0;

// d^l(pi/2)[m'][m] for 0 <= m', m <= l, row-major with l + 1 columns.
void QuarterTurnWigner(int l, std::vector<double>* d) {
    // Starts from the closed form of the last row, then recurs towards row 0. For l = 1 the last
    // row is {-0.7071, 0.5} and row 0 becomes {0, 0.7071}.
    const int size = l + 1;
    d->assign(static_cast<size_t>(size) * size, 0.0);
    double* row_l = d->data() + static_cast<size_t>(l) * size;
    row_l[l] = std::ldexp(1.0, -l);
    for (int m = l; m >= 1; --m) {
        row_l[m - 1] = -row_l[m] * std::sqrt(static_cast<double>(l + m) / (l - m + 1));
    }
    // Runs downwards because each row is formed from the two rows after it. For mp = l there is no
    // further row, and its factor upper is zero as well.
    for (int mp = l; mp >= 1; --mp) {
        const double* row = d->data() + static_cast<size_t>(mp) * size;
        const double* above = mp < l ? row + size : nullptr;
        double* below = d->data() + static_cast<size_t>(mp - 1) * size;
        const double upper = std::sqrt(static_cast<double>(l - mp) * (l + mp + 1));
        const double inv_lower = 1.0 / std::sqrt(static_cast<double>(l - mp + 1) * (l + mp));
        for (int m = 0; m <= l; ++m) {
            const double next = above ? above[m] : 0.0;
            below[m] = (2.0 * m * row[m] - upper * next) * inv_lower;
        }
    }
}

// The blocks are built on plain numbers and the vectors turned on colour triples, through the
// same steps.
inline void Combine(double p, const double& x, double q, const double& y, double* out) {
    *out = p * x + q * y;
}
inline void Combine(double p, const ShRgb& x, double q, const ShRgb& y, ShRgb* out) {
    *out = {p * x.r + q * y.r, p * x.g + q * y.g, p * x.b + q * y.b};
}
inline void AddScaled(double p, const double& x, double* sum) { *sum += p * x; }
inline void AddScaled(double p, const ShRgb& x, ShRgb* sum) {
    sum->r += p * x.r;
    sum->g += p * x.g;
    sum->b += p * x.b;
}

// One band's values, 2l + 1 of them, index m + l.
template <typename T>
void TurnAboutZ(int l, double angle, std::vector<T>* band) {
    // An exact zero leaves the band bit for bit unchanged.
    if (angle == 0.0) return;
    T* v = band->data() + l;
    for (int m = 1; m <= l; ++m) {
        const double c = std::cos(m * angle);
        const double s = std::sin(m * angle);
        // Both old values are copied first, since each new one needs both. With m * angle = pi/2
        // the pair (cosine, sine) = (1, 0) becomes (0, 1), to rounding. The m = 0 value never
        // changes.
        const T cosine = v[m];
        const T sine = v[-m];
        Combine(c, cosine, -s, sine, &v[m]);
        Combine(s, cosine, c, sine, &v[-m]);
    }
}

// band = Q band, or Q^T band with transpose.
template <typename T>
void TurnQuarter(int l, const std::vector<double>& q, bool transpose, std::vector<T>* band,
                 std::vector<T>* scratch) {
    const int size = 2 * l + 1;
    for (int row = 0; row < size; ++row) {
        T sum{};
        for (int column = 0; column < size; ++column) {
            const double entry = transpose ? q[static_cast<size_t>(column) * size + row]
                                           : q[static_cast<size_t>(row) * size + column];
            // Half the entries are zero: the turn never mixes the cosine and sine terms.
            if (entry != 0.0) AddScaled(entry, (*band)[column], &sum);
        }
        (*scratch)[row] = sum;
    }
    // The result lands in band without a copy, and scratch is left holding the old values, so both
    // must have 2l + 1 elements on entry.
    band->swap(*scratch);
}

// band = B(R) band.
template <typename T>
void RotateBand(int l, const ShRotation& rotation, const std::vector<double>& q,
                std::vector<T>* band, std::vector<T>* scratch) {
    TurnAboutZ(l, rotation.c, band);
    // Q Z(b) Q^T is a turn about the x axis made from a turn about z. With b = 0 the two quarter
    // turns would cancel, so they are skipped and q is not read; it may then be empty.
    if (rotation.b != 0.0 && l > 0) {
        TurnQuarter(l, q, true, band, scratch);
        TurnAboutZ(l, rotation.b, band);
        TurnQuarter(l, q, false, band, scratch);
    }
    TurnAboutZ(l, rotation.a, band);
}

}  // namespace

ShRotation LightRotation(double yaw_degrees, double pitch_degrees) {
    // The zero third angle costs nothing, because RotateBand skips turns of exactly zero.
    return {WrapDegrees(yaw_degrees) * RADIANS_PER_DEGREE,
            WrapDegrees(pitch_degrees) * RADIANS_PER_DEGREE, 0.0};
}

// Fills a row-major block of (2l + 1) x (2l + 1) doubles that the caller provides. For l = 1 the
// rows are {1, 0, 0}, {0, 0, 1} and {0, -1, 0}: the sine term stays, while the m = 0 and m = 1
// terms trade places with one sign change.
void ShQuarterTurnBlock(int l, double* block) {
    std::vector<double> d;
    QuarterTurnWigner(l, &d);
    const int size = 2 * l + 1;
    for (int i = 0; i < size * size; ++i) block[i] = 0.0;
    // Takes signed orders from -l to l, whereas wigner below accepts only non-negative ones.
    auto at = [&](int mp, int m) -> double& {
        return block[static_cast<size_t>(mp + l) * size + (m + l)];
    };
    auto wigner = [&](int mp, int m) { return d[static_cast<size_t>(mp) * (l + 1) + m]; };
    at(0, 0) = wigner(0, 0);
    for (int m = 1; m <= l; ++m) {
        at(m, 0) = SQRT_TWO * wigner(m, 0);
        at(0, m) = SQRT_TWO * wigner(0, m);
    }
    for (int mp = 1; mp <= l; ++mp) {
        for (int m = 1; m <= l; ++m) {
            // d(pi/2)[m'][-m] = (-1)^(l + m') d(pi/2)[m'][m], so a pair of entries either adds
            // to twice the entry or cancels.
            const bool even = (l + m + mp) % 2 == 0;
            at(mp, m) = even ? 2.0 * wigner(mp, m) : 0.0;
            at(-mp, -m) = even ? 0.0 : 2.0 * wigner(mp, m);
        }
    }
}

void ShRotationBlock(int l, const ShRotation& rotation, double* block) {
    const int size = 2 * l + 1;
    std::vector<double> q(static_cast<size_t>(size) * size);
    ShQuarterTurnBlock(l, q.data());
    std::vector<double> column_values(size);
    std::vector<double> scratch(size);
    for (int column = 0; column < size; ++column) {
        // Rotating the unit vector of a column yields that column of the matrix, so the block
        // agrees with what RotateShVector applies.
        for (int row = 0; row < size; ++row) column_values[row] = row == column ? 1.0 : 0.0;
        RotateBand(l, rotation, q, &column_values, &scratch);
        for (int row = 0; row < size; ++row) {
            block[static_cast<size_t>(row) * size + column] = column_values[row];
        }
    }
}

void RotateShVector(const ShRgb* in, ShRgb* out, int bands, const ShRotation& rotation) {
    std::vector<double> q;
    std::vector<ShRgb> band;
    std::vector<ShRgb> scratch;
    for (int l = 0; l < bands; ++l) {
        const int size = 2 * l + 1;
        const int first = l * l;
        // Working on a copy of the band lets in and out be the same array, which LightForView
        // relies on. Band l starts at l * l: for l = 2 it is entries 4 to 8.
        band.assign(in + first, in + first + size);
        scratch.resize(size);
        // The same condition as in RotateBand, so q is built for this band whenever it is read
        // there.
        if (rotation.b != 0.0 && l > 0) {
            q.resize(static_cast<size_t>(size) * size);
            ShQuarterTurnBlock(l, q.data());
        }
        RotateBand(l, rotation, q, &band, &scratch);
        for (int i = 0; i < size; ++i) out[first + i] = band[i];
    }
}

const char* LightWindowName(LightWindow window) {
    switch (window) {
        case LIGHT_WINDOW_HANN:
            return "hann";
        case LIGHT_WINDOW_LANCZOS:
            return "lanczos";
        default:
            return "none";
    }
}

// The weight falls as l nears bands. With 3 bands, Hann gives 1, 0.75 and 0.25, and Lanczos about
// 1, 0.827 and 0.413.
double LightWindowWeight(LightWindow window, int l, int bands) {
    // Keeps the constant term whole and avoids 0 / 0 in the Lanczos quotient.
    if (l == 0) return 1.0;
    const double x = PI * l / bands;
    switch (window) {
        case LIGHT_WINDOW_HANN:
            return (1.0 + std::cos(x)) / 2.0;
        case LIGHT_WINDOW_LANCZOS:
            return std::sin(x) / x;
        default:
            return 1.0;
    }
}

void ApplyLightWindow(ShRgb* light, int bands, LightWindow window) {
    if (window == LIGHT_WINDOW_NONE) return;
    for (int l = 0; l < bands; ++l) {
        const double w = LightWindowWeight(window, l, bands);
        // All 2l + 1 values of a band share one weight, so windowing before or after a rotation
        // gives the same result up to rounding.
        for (int i = l * l; i < (l + 1) * (l + 1); ++i) {
            light[i].r *= w;
            light[i].g *= w;
            light[i].b *= w;
        }
    }
}

// The array out must hold bands * bands entries and may be light itself. In that case the input is
// overwritten, and a second call would window and turn the already changed values again.
void LightForView(const ShRgb* light, int bands, LightWindow window, double yaw_degrees,
                  double pitch_degrees, ShRgb* out) {
    const int count = bands * bands;
    if (out != light) {
        for (int i = 0; i < count; ++i) out[i] = light[i];
    }
    ApplyLightWindow(out, bands, window);
    RotateShVector(out, out, bands, LightRotation(yaw_degrees, pitch_degrees));
}
