#!/usr/bin/env python3
"""Writes the published sky-model tables as C++ constant arrays:

    sky_hosek_data.h     Hosek-Wilkie CIE XYZ configuration and radiance datasets
    sky_nishita_data.h   21-sample spectral tables and Gauss-Laguerre quadrature
    sky_preetham_data.h  Preetham-Shirley-Smits Perez coefficients and zenith formulas

Every number is copied as the source prints it (the token is written unchanged),
so the headers hold exactly the published values.

Usage: gen_sky_data.py <directory with the table files> <output directory>
"""
import os
import sys


def tokens(path, count):
    with open(path) as f:
        values = f.read().split()
    assert len(values) == count, (path, len(values), count)
    for v in values:
        float(v)  # every token must be a plain number
    return values


def rows(values, per_row, indent="    "):
    out = []
    for i in range(0, len(values), per_row):
        out.append(indent + ", ".join(values[i:i + per_row]) + ",")
    return out


def header(lines_before, body):
    return "\n".join(["#pragma once"] + lines_before + ["", "namespace renderer {", ""] + body +
                     ["}  // namespace renderer", ""])


def hosek(src):
    body = []
    body.append("// Nine configuration values (A..I) per albedo (0, 1), turbidity (1..10) and")
    body.append("// elevation control point (0..5): entry ((a * 10 + (t - 1)) * 6 + k) * 9 + c.")
    body.append("inline constexpr double SKY_HOSEK_XYZ_CONFIG[3][1080] = {")
    for ch in "XYZ":
        body.append("    {")
        body += rows(tokens(f"{src}/hosek_xyz_config_{ch}.txt", 1080), 9, "        ")
        body.append("    },")
    body.append("};")
    body.append("")
    body.append("// Radiance per albedo, turbidity and control point: entry (a * 10 + (t - 1)) * 6 + k.")
    body.append("inline constexpr double SKY_HOSEK_XYZ_RADIANCE[3][120] = {")
    for ch in "XYZ":
        body.append("    {")
        body += rows(tokens(f"{src}/hosek_xyz_radiance_{ch}.txt", 120), 6, "        ")
        body.append("    },")
    body.append("};")
    body.append("")
    return header([
        "// Hosek-Wilkie sky model, CIE XYZ datasets (version 1.4a). Written by",
        "// gen_sky_data.py; do not edit.",
        "//",
        "// Copyright (c) 2012 - 2013, Lukas Hosek and Alexander Wilkie. All rights reserved.",
        "// 3-clause BSD licence, reproduced in sky_hosek_data.LICENSE beside this file.",
        "// Only the numbers are taken.",
    ], body)


def nishita(src):
    body = []
    body.append("// Samples at 380 + 20 i nm, i = 0..20.")
    body.append("inline constexpr int SKY_NISHITA_WAVELENGTHS = 21;")
    body.append("")
    for name, fname, comment in [
        ("SKY_NISHITA_IRRADIANCE", "nishita_irradiance.txt", "Solar irradiance at the top of the atmosphere, W m^-2 nm^-1."),
        ("SKY_NISHITA_RAYLEIGH_COEFF", "nishita_rayleigh_coeff.txt", "Rayleigh scattering coefficient at sea level, m^-1."),
        ("SKY_NISHITA_OZONE_COEFF", "nishita_ozone_coeff.txt", "Ozone absorption coefficient, m^-1."),
    ]:
        body.append("// " + comment)
        body.append(f"inline constexpr double {name}[21] = {{")
        body += rows(tokens(f"{src}/{fname}", 21), 3)
        body.append("};")
        body.append("")
    body.append("// CIE 1931 2-degree colour-matching values (x, y, z) at the same wavelengths.")
    body.append("inline constexpr double SKY_NISHITA_CMF_XYZ[21][3] = {")
    cmf = tokens(f"{src}/nishita_cmf_xyz.txt", 63)
    for i in range(21):
        body.append("    {" + ", ".join(cmf[3 * i:3 * i + 3]) + "},")
    body.append("};")
    body.append("")
    body.append("// 8-point Gauss-Laguerre rule rescaled to fractions of a ray's length:")
    body.append("// node = x_i / 25, weight = w_i exp(x_i) / 25.")
    body.append("inline constexpr double SKY_NISHITA_QUADRATURE_NODES[8] = {")
    body += rows(tokens(f"{src}/nishita_quadrature_nodes.txt", 8), 4)
    body.append("};")
    body.append("inline constexpr double SKY_NISHITA_QUADRATURE_WEIGHTS[8] = {")
    body += rows(tokens(f"{src}/nishita_quadrature_weights.txt", 8), 4)
    body.append("};")
    body.append("")
    return header([
        "// Spectral tables of the single-scattering (Nishita) sky. Written by",
        "// gen_sky_data.py; do not edit.",
        "//",
        "// From Blender's sky model, SPDX-FileCopyrightText: 2011-2020 Blender Foundation,",
        "// SPDX-License-Identifier: Apache-2.0 (sky_nishita_data.LICENSE beside this file).",
        "// Only the numbers are taken.",
    ], body)


def preetham(src):
    body = []
    for name, fname, what in [
        ("SKY_PREETHAM_PEREZ_LUMINANCE", "preetham_perez_Y.txt", "luminance Y"),
        ("SKY_PREETHAM_PEREZ_CHROMA_X", "preetham_perez_x.txt", "chromaticity x"),
        ("SKY_PREETHAM_PEREZ_CHROMA_Y", "preetham_perez_y.txt", "chromaticity y"),
    ]:
        body.append(f"// Perez coefficients A..E for {what}: {{a, b}} with coefficient = a T + b.")
        body.append(f"inline constexpr double {name}[5][2] = {{")
        v = tokens(f"{src}/{fname}", 10)
        for i in range(5):
            body.append("    {" + ", ".join(v[2 * i:2 * i + 2]) + "},")
        body.append("};")
        body.append("")
    for name, fname, what in [
        ("SKY_PREETHAM_ZENITH_CHROMA_X", "preetham_zenith_x.txt", "x"),
        ("SKY_PREETHAM_ZENITH_CHROMA_Y", "preetham_zenith_y.txt", "y"),
    ]:
        body.append(f"// Zenith chromaticity {what} = [T^2 T 1] M [theta_s^3 theta_s^2 theta_s 1]^T.")
        body.append(f"inline constexpr double {name}[3][4] = {{")
        v = tokens(f"{src}/{fname}", 12)
        for i in range(3):
            body.append("    {" + ", ".join(v[4 * i:4 * i + 4]) + "},")
        body.append("};")
        body.append("")
    body.append("// Zenith luminance (kcd/m^2) = (p T + q) tan(chi) + r T + s, {p, q, r, s},")
    body.append("// chi = (4/9 - T/120) (pi - 2 theta_s).")
    body.append("inline constexpr double SKY_PREETHAM_ZENITH_LUMINANCE[4] = {")
    body += rows(tokens(f"{src}/preetham_zenith_Y.txt", 4), 4)
    body.append("};")
    body.append("")
    return header([
        "// Daylight model of Preetham, Shirley and Smits (1999), \"A Practical Analytic",
        "// Model for Daylight\", Appendix A.2: turbidity-linear Perez coefficients and",
        "// zenith formulas. Written by gen_sky_data.py; do not edit.",
        "//",
        "// The numbers were transcribed from diharaw/sky-models (MIT licence, notice in",
        "// sky_preetham_data.LICENSE beside this file). Only the numbers are taken.",
    ], body)


def main():
    src, out = sys.argv[1], sys.argv[2]
    for name, make in [("sky_hosek_data.h", hosek), ("sky_nishita_data.h", nishita),
                       ("sky_preetham_data.h", preetham)]:
        with open(os.path.join(out, name), "w") as f:
            f.write(make(src))


if __name__ == "__main__":
    main()
