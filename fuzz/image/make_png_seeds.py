#!/usr/bin/env python3
"""Writes the small PNG and zlib seeds of the image fuzz targets.

The public PNG suite has almost no eXIf, cICP, gAMA or iCCP chunks, so the
fuzzer never reached the reader's colour-management and orientation code from
it. These seeds are tiny images carrying those chunks: every EXIF orientation
in both byte orders, cICP with PQ, HLG, linear and sRGB transfer, BT.709,
Display P3 and BT.2020 primaries in full and limited range, odd gAMA values,
an iCCP profile, plus plain zlib streams for the inflate target.

Run from this directory: python3 make_png_seeds.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, bit_depth, color_type, rows, extra_before_idat=b"", level=6):
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra_before_idat +
            chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b""))


def rgb8_rows(w, h):
    return [bytes((x * 32 + y * 8) & 255 for x in range(w) for _ in range(3)) for y in range(h)]


def rgb16_rows(w, h):
    return [b"".join(struct.pack(">HHH", x * 8000, y * 8000, (x + y) * 4000) for x in range(w)) for y in range(h)]


def exif(orientation, little):
    e = "<" if little else ">"
    tiff = (b"II" if little else b"MM") + struct.pack(e + "HI", 42, 8)
    # One IFD entry: tag 0x0112 (orientation), type SHORT, count 1, value.
    ifd = struct.pack(e + "H", 1) + struct.pack(e + "HHI", 0x0112, 3, 1)
    ifd += struct.pack(e + "H", orientation) + b"\x00\x00" + struct.pack(e + "I", 0)
    return chunk(b"eXIf", tiff + ifd)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    w, h = 5, 3  # not square, so orientations 5-8 swap visibly
    rows8 = rgb8_rows(w, h)
    for o in range(1, 9):
        for little in (True, False):
            write("seeds_png/exif_o%d_%s.png" % (o, "ii" if little else "mm"),
                  png(w, h, 8, 2, rows8, exif(o, little)))
    # cICP: primaries, transfer, matrix (0: RGB), full range flag.
    cicp_cases = [
        ("pq_bt2020_full", 9, 16, 1), ("pq_bt2020_limited", 9, 16, 0),
        ("hlg_bt2020_full", 9, 18, 1), ("hlg_p3_limited", 12, 18, 0),
        ("linear_bt709_full", 1, 8, 1), ("linear_p3_full", 12, 8, 1),
        ("srgb_p3_full", 12, 13, 1), ("srgb_bt709_limited", 1, 13, 0),
        ("unknown_transfer", 1, 99, 1),
    ]
    rows16 = rgb16_rows(w, h)
    for name, prim, tf, full in cicp_cases:
        c = chunk(b"cICP", bytes((prim, tf, 0, full)))
        write("seeds_png/cicp_%s_8.png" % name, png(w, h, 8, 2, rows8, c))
        write("seeds_png/cicp_%s_16.png" % name, png(w, h, 16, 2, rows16, c))
    for g in (0, 1, 45455, 100000, 220000, 1000000, 0xFFFFFFFF):
        write("seeds_png/gama_%d.png" % g, png(w, h, 8, 2, rows8, chunk(b"gAMA", struct.pack(">I", g))))
    write("seeds_png/gama_16bit.png", png(w, h, 16, 2, rows16, chunk(b"gAMA", struct.pack(">I", 100000))))
    chrm = chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 68000, 32000, 26500, 69000, 15000, 6000))
    write("seeds_png/chrm_p3.png", png(w, h, 8, 2, rows8, chrm))
    profile = b"\x00\x00\x02\x0cappl" + bytes(120)  # the reader only carries the profile bytes
    iccp = chunk(b"iCCP", b"Display P3\x00\x00" + zlib.compress(profile))
    write("seeds_png/iccp.png", png(w, h, 8, 2, rows8, iccp))
    write("seeds_png/srgb_intent.png", png(w, h, 8, 2, rows8, chunk(b"sRGB", b"\x01")))
    write("seeds_png/grey_alpha_gama.png",
          png(w, h, 8, 4, [bytes((x * 40) & 255 for x in range(w) for _ in range(2)) for _ in range(h)],
              chunk(b"gAMA", struct.pack(">I", 45455))))

    # Inflate stream seeds: byte 0 partial flag and size low bits, bytes 1-2 the
    # expected size / 16, byte 3 how the stream is cut, then the zlib stream.
    texts = [bytes(range(256)) * 4, b"abcabcabd" * 50, bytes(1024), os.urandom(0) + bytes((i * 7919) & 255 for i in range(2048))]
    for i, data in enumerate(texts):
        for level in (0, 1, 6, 9):
            for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED, zlib.Z_HUFFMAN_ONLY):
                co = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
                stream = co.compress(data) + co.flush()
                n = len(data)
                head = bytes(((n % 16) << 1, (n // 16) & 255, (n // 16) >> 8, (i * 37 + level) & 255))
                write("seeds_inflate/s%d_l%d_st%d.bin" % (i, level, strategy), head + stream)


if __name__ == "__main__":
    main()
