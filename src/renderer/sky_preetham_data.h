#pragma once
// Daylight model of Preetham, Shirley and Smits (1999), "A Practical Analytic
// Model for Daylight", Appendix A.2: turbidity-linear Perez coefficients and
// zenith formulas. Written by gen_sky_data.py; do not edit.
//
// The numbers were transcribed from diharaw/sky-models (MIT licence, notice in
// sky_preetham_data.LICENSE beside this file). Only the numbers are taken.

namespace renderer {

// Perez coefficients A..E for luminance Y: {a, b} with coefficient = a T + b.
inline constexpr double SKY_PREETHAM_PEREZ_LUMINANCE[5][2] = {
    {0.1787, -1.4630},
    {-0.3554, 0.4275},
    {-0.0227, 5.3251},
    {0.1206, -2.5771},
    {-0.0670, 0.3703},
};

// Perez coefficients A..E for chromaticity x: {a, b} with coefficient = a T + b.
inline constexpr double SKY_PREETHAM_PEREZ_CHROMA_X[5][2] = {
    {-0.0193, -0.2592},
    {-0.0665, 0.0008},
    {-0.0004, 0.2125},
    {-0.0641, -0.8989},
    {-0.0033, 0.0452},
};

// Perez coefficients A..E for chromaticity y: {a, b} with coefficient = a T + b.
inline constexpr double SKY_PREETHAM_PEREZ_CHROMA_Y[5][2] = {
    {-0.0167, -0.2608},
    {-0.0950, 0.0092},
    {-0.0079, 0.2102},
    {-0.0441, -1.6537},
    {-0.0109, 0.0529},
};

// Zenith chromaticity x = [T^2 T 1] M [theta_s^3 theta_s^2 theta_s 1]^T.
inline constexpr double SKY_PREETHAM_ZENITH_CHROMA_X[3][4] = {
    {0.00166, -0.00375, 0.00209, 0},
    {-0.02903, 0.06377, -0.03202, 0.00394},
    {0.11693, -0.21196, 0.06052, 0.25886},
};

// Zenith chromaticity y = [T^2 T 1] M [theta_s^3 theta_s^2 theta_s 1]^T.
inline constexpr double SKY_PREETHAM_ZENITH_CHROMA_Y[3][4] = {
    {0.00275, -0.00610, 0.00317, 0},
    {-0.04214, 0.08970, -0.04153, 0.00516},
    {0.15346, -0.26756, 0.06670, 0.26688},
};

// Zenith luminance (kcd/m^2) = (p T + q) tan(chi) + r T + s, {p, q, r, s},
// chi = (4/9 - T/120) (pi - 2 theta_s).
inline constexpr double SKY_PREETHAM_ZENITH_LUMINANCE[4] = {
    4.0453, -4.9710, -0.2155, 2.4192,
};

}  // namespace renderer
