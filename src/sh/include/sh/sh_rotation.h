// sh/sh_rotation.h: turning a light vector, and the windows that tame its ringing.
//
// Rotating a vector. For a rotation R, the rotated vector L' is the one with
//     sum_i L'_i y_i(w) = sum_i L_i y_i(R^-1 w)   for every direction w,
// in the program's own basis: index i = l (l + 1) + m, y(l, m > 0) ~ cos(m phi), y(l, m < 0) ~
// sin(|m| phi), and the Condon-Shortley sign inside the Legendre function, so y(1, -1) ~ -y,
// y(1, 0) ~ z and y(1, 1) ~ -x. Bands never mix: band l of L' is a (2l + 1)-square block B_l
// times band l of L, and the blocks are built and applied one at a time, in double precision,
// without sampling anything. Rows and columns of a block are m + l, row-major; L'_m' =
// sum_m B[m' + l][m + l] L_m.
//
// The rotations. Every rotation is R = Rz(a) * Rx(b) * Rz(c) (z-x-z Euler angles, radians),
// where Rz(t) turns +x toward +y and Rx(t) turns +y toward +z (right-hand rule about the axis).
// The light's yaw and pitch are a = yaw, b = pitch, c = 0. The blocks follow the rotations'
// products, B(R1 R2) = B(R1) B(R2), and Rx(b) = Ry(90 degrees) Rz(b) Ry(-90 degrees), so
//     B(R) = Z(a) * Q * Z(b) * Q^T * Z(c),
// with two kinds of factor:
// - Z(t), the block of Rz(t): for each m > 0 it turns the pair (C, S) = (L_m, L_-m) into
//     C' = cos(m t) C - sin(m t) S,   S' = sin(m t) C + cos(m t) S,
//   with cos(m t) and sin(m t) evaluated directly (no angle-addition recurrence); L_0 stays.
//   A factor whose angle is 0 is left out, so the identity and the turns about z alone are
//   exact to rounding (the identity bit for bit).
// - Q, the block of Ry(90 degrees), the one fixed matrix, from the Wigner d-matrix
//   d = d^l(pi/2) of the convention whose complex harmonics carry the Condon-Shortley sign
//   (d^1_{1,0}(beta) = -sin(beta) / sqrt 2). Its entries d[m'][m], 0 <= m', m <= l, come from:
//     the top row:   d[l][l] = 2^-l,  d[l][m - 1] = -d[l][m] sqrt((l + m) / (l - m + 1));
//     downward:      d[m' - 1][m] = (2 m d[m'][m] - sqrt((l - m')(l + m' + 1)) d[m' + 1][m])
//                                   / sqrt((l - m' + 1)(l + m')),   with d[l + 1][m] = 0,
//   the three-term recurrence of J_x's ladder (Trapani and Navaza's for d(pi/2)). For each
//   column it runs from the small values at m' = l toward the large ones near m' = 0, so it
//   follows the growing solution, and its error grows about linearly with the band (checked
//   to 1e-10 at 100 bands; Ivanic and Ruedenberg's recurrence of whole rotation blocks loses a
//   digit every ten bands instead). The real block, with s = (-1)^(l + m + m') and m', m > 0:
//     Q[0][0]   = d[0][0],
//     Q[m'][0]  = sqrt 2 d[m'][0],          Q[0][m] = sqrt 2 d[0][m],
//     Q[m'][m]  = (1 + s) d[m'][m],         Q[-m'][-m] = (1 - s) d[m'][m],
//     Q[m'][-m] = Q[-m'][m] = 0
//   (indices here are m values). This is already the program's own basis: the Condon-Shortley
//   signs of y(l, m) are those of the complex harmonics that d belongs to, so no sign
//   conjugation D B D with D = diag((-1)^m) is needed, which a recurrence published for
//   harmonics without that sign would need.
//
// Windows. A light projected to n bands rings; multiplying band l by w_l tames it:
//   hann    w_l = (1 + cos(pi l / n)) / 2,
//   lanczos w_l = sin(pi l / n) / (pi l / n), w_0 = 1.
// Both give band 0 exactly 1.
#pragma once
#include "common/degrees.h"
#include "common/sh_rgb.h"

// A rotation R = Rz(a) * Rx(b) * Rz(c), angles in radians.
struct ShRotation {
    double a;
    double b;
    double c;
};

// The light's rotation: Rz(yaw) * Rx(pitch), each angle in degrees wrapped into [0, 360) first
// (WrapDegrees), so that 360 gives the rotation of 0 bit for bit.
ShRotation LightRotation(double yaw_degrees, double pitch_degrees);

// Q of band l (the block of Ry(90 degrees)) into block, (2l + 1)^2 doubles.
void ShQuarterTurnBlock(int l, double* block);

// B(R) of band l into block, (2l + 1)^2 doubles.
void ShRotationBlock(int l, const ShRotation& rotation, double* block);

// Rotates the bands x bands coefficients of in into out, channel by channel, one band at a time;
// in and out may be the same array.
void RotateShVector(const ShRgb* in, ShRgb* out, int bands, const ShRotation& rotation);

enum LightWindow { LIGHT_WINDOW_NONE = 0, LIGHT_WINDOW_HANN, LIGHT_WINDOW_LANCZOS };

// "none", "hann" or "lanczos".
const char* LightWindowName(LightWindow window);

// The window's factor for band l of n bands (1 for LIGHT_WINDOW_NONE).
double LightWindowWeight(LightWindow window, int l, int bands);

// Multiplies band l of the bands x bands coefficients by the window's factor, in place.
void ApplyLightWindow(ShRgb* light, int bands, LightWindow window);

// The light a view shows: the bands x bands coefficients of light, as projected, windowed and
// then turned by the light's yaw and pitch in degrees (LightRotation), into out (which may be
// light). The window scales whole bands, so the order of the two does not matter.
void LightForView(const ShRgb* light, int bands, LightWindow window, double yaw_degrees,
                  double pitch_degrees, ShRgb* out);
