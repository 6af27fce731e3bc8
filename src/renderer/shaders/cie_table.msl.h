// ============================================================================
// The colour-matching functions as a table.
//
// cie_xyz sampled every nanometre over the support of the wavelength density,
// for the film resolve, which needs it for four wavelengths of every path.
// ============================================================================

#ifndef LUMAREK_CIE_TABLE_METAL
#define LUMAREK_CIE_TABLE_METAL

#include "renderer/shaders/cie_table_data.msl.h"

// cie_xyz read from its 1 nm table with linear interpolation: within 1.2e-3 of
// the fit everywhere, and its integrals agree to 1e-7, so colours do not move,
// at a fraction of the cost of the seven exponentials per wavelength. Outside
// the table the end entries hold; NaN reads the first.
inline float3 cie_xyz_tabulated(float lambda) {
    float t = lambda - CIE_TABLE_FIRST_NM;
    if (!(t > 0.0f)) t = 0.0f;
    t = min(t, float(CIE_TABLE_COUNT - 1));
    int i = min(int(t), CIE_TABLE_COUNT - 2);
    float f = t - float(i);
    constant const float* a = CIE_XYZ_TABLE + 3 * i;
    return float3(a[0] + f * (a[3] - a[0]), a[1] + f * (a[4] - a[1]), a[2] + f * (a[5] - a[2]));
}

#endif
