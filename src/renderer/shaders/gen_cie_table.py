#!/usr/bin/env python3
"""Writes cie_table_data.msl.h: the CIE 1931 colour-matching functions, as the
kernels define them (cie_x, cie_y and cie_z in spectral.msl.h, the multi-lobe
piecewise-Gaussian fit of Wyman, Sloan and Shirley, JCGT 2(2), 2013), sampled
every nanometre from 360 to 830 nm in double precision and rounded to single
precision, for the table look-up of cie_table.msl.h.

Usage: gen_cie_table.py <output header>
"""
import math
import sys

FIRST_NM, LAST_NM = 360, 830


def lobe(lam, mu, sigma_below, sigma_above):
    t = (lam - mu) / (sigma_below if lam < mu else sigma_above)
    return math.exp(-0.5 * t * t)


def cie_x(lam):
    return (1.056 * lobe(lam, 599.8, 37.9, 31.0) + 0.362 * lobe(lam, 442.0, 16.0, 26.7) -
            0.065 * lobe(lam, 501.1, 20.4, 26.2))


def cie_y(lam):
    return 0.821 * lobe(lam, 568.8, 46.9, 40.5) + 0.286 * lobe(lam, 530.9, 16.3, 31.1)


def cie_z(lam):
    return 1.217 * lobe(lam, 437.0, 11.8, 36.0) + 0.681 * lobe(lam, 459.0, 26.0, 13.8)


def main():
    out = sys.argv[1]
    count = LAST_NM - FIRST_NM + 1
    lines = [
        "// The colour-matching functions cie_x, cie_y and cie_z (each raised to 0)",
        f"// sampled every nanometre from {FIRST_NM} to {LAST_NM} nm: entries 3k to 3k + 2 hold",
        f"// x, y and z at {FIRST_NM} + k nm. Values of the fit of Wyman, Sloan and Shirley",
        "// (JCGT 2(2), 2013) evaluated in double precision. Written by gen_cie_table.py;",
        "// do not edit.",
        "",
        f"constant constexpr int CIE_TABLE_COUNT = {count};",
        f"constant constexpr float CIE_TABLE_FIRST_NM = {FIRST_NM}.0f;",
        f"constant constexpr float CIE_XYZ_TABLE[{count} * 3] = {{",
    ]
    for k in range(count):
        lam = FIRST_NM + k
        v = [max(0.0, f(lam)) for f in (cie_x, cie_y, cie_z)]
        lines.append("    " + ", ".join(f"{x:.9g}f" for x in v) + ",")
    lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
