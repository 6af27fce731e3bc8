#!/usr/bin/env python3
"""Writes openpbr_luts_data.msl.h, the OpenPBR lookup tables as shading-language
constant arrays, from the published table files (one number per line).

Usage: gen_openpbr_luts.py <directory with the table files> <output header>
"""
import sys

TABLES = [
    ("OpenPBR_IdealMetalEnergyComplement_Array", "ideal_metal_energy_complement.txt", 1024),
    ("OpenPBR_IdealMetalAverageEnergyComplement_Array", "ideal_metal_avg_energy_complement.txt", 32),
    ("OpenPBR_IdealDielectricEnergyComplement_Array", "ideal_dielectric_energy_complement.txt", 32768),
    ("OpenPBR_IdealDielectricAverageEnergyComplement_Array", "ideal_dielectric_avg_energy_complement.txt", 1024),
    ("OpenPBR_IdealDielectricReflectionRatio_Array", "ideal_dielectric_reflection_ratio.txt", 1024),
    ("OpenPBR_OpaqueDielectricEnergyComplement_Array", "opaque_dielectric_energy_complement.txt", 32768),
    ("OpenPBR_OpaqueDielectricAverageEnergyComplement_Array", "opaque_dielectric_avg_energy_complement.txt", 1024),
]


def read(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def main():
    src, out = sys.argv[1], sys.argv[2]
    lines = []
    lines.append("// OpenPBR 1.1 lookup tables: directional-albedo energy complements, their")
    lines.append("// hemispherical averages, the dielectric reflection ratio and the sheen fit")
    lines.append("// of linearly transformed cosines. Written by gen_openpbr_luts.py; do not edit.")
    lines.append("//")
    lines.append("// Source: the published OpenPBR reference BSDF data, Copyright 2026 Adobe,")
    lines.append("// Apache License 2.0 (openpbr_luts.LICENSE beside this file). Only the numbers")
    lines.append("// are taken. Unsigned 16-bit tables store v / 65535; every axis has 32 samples,")
    lines.append("// element [x][y] is entry 32x + y and [x][y][z] is 1024x + 32y + z.")
    lines.append("")
    for name, fname, count in TABLES:
        values = read(f"{src}/{fname}")
        assert len(values) == count, (fname, len(values))
        ints = [int(v) for v in values]
        assert all(0 <= v <= 65535 for v in ints)
        lines.append(f"constant constexpr ushort {name}[{count}] = {{")
        for i in range(0, count, 16):
            lines.append("    " + ", ".join(str(v) for v in ints[i:i + 16]) + ",")
        lines.append("};")
        lines.append("")
    ltc = read(f"{src}/ltc.txt")
    assert len(ltc) == 3072
    lines.append("// Sheen fit: (a, b, R) per entry, entry 32 * roughness index + cosine index.")
    lines.append("constant constexpr float OpenPBR_LTC_Array[3072] = {")
    for i in range(0, 3072, 12):
        lines.append("    " + ", ".join(f"{float(v):.5f}f" for v in ltc[i:i + 12]) + ",")
    lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
