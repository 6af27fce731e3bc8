// Writes the small OpenEXR seeds of the reader's fuzz target with the OpenEXR
// library (a test-only reference codec): every compression the reader knows
// and a few it refuses, half / float / uint channels, increasing and
// decreasing scanline order, tiled single-level, mipmapped and ripmapped
// files, data windows offset from the origin, and PIZ images whose half
// values reach 2^14 and above (the wavelet's wide-range road). Small images
// keep the fuzzer fast; the multi-megabyte sample images are not seeds.
//
// Built with the tests when OpenEXR is present; run by hand:
//   image_make_exr_seeds <output directory>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfTiledOutputFile.h>
#include <ImfTileDescription.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace OPENEXR_IMF_NAMESPACE;

struct Planes {
    int w, h;
    std::vector<half> hv;
    std::vector<float> fv;
    std::vector<unsigned> uv;
};

Planes make_planes(int w, int h, float scale) {
    Planes p{w, h, {}, {}, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = scale * (0.1f + (float)(x * 7 + y * 13 % 11) / (float)(w + h));
            p.hv.push_back(half(v));
            p.fv.push_back(v * 0.5f);
            p.uv.push_back((unsigned)(x * 1000 + y));
        }
    return p;
}

void add_slices(FrameBuffer& fb, Planes& p, const Imath::Box2i& dw, bool with_uint) {
    const size_t ox = (size_t)dw.min.x, oy = (size_t)dw.min.y, w = (size_t)p.w;
    auto base = [&](auto* data, size_t elem) {
        return (char*)data - (oy * w + ox) * elem;
    };
    fb.insert("R", Slice(HALF, base(p.hv.data(), sizeof(half)), sizeof(half), w * sizeof(half)));
    fb.insert("G", Slice(FLOAT, base(p.fv.data(), sizeof(float)), sizeof(float), w * sizeof(float)));
    fb.insert("B", Slice(HALF, base(p.hv.data(), sizeof(half)), sizeof(half), w * sizeof(half)));
    fb.insert("A", Slice(HALF, base(p.hv.data(), sizeof(half)), sizeof(half), w * sizeof(half)));
    if (with_uint) fb.insert("id", Slice(UINT, base(p.uv.data(), sizeof(unsigned)), sizeof(unsigned), w * sizeof(unsigned)));
}

Header make_header(int w, int h, int ox, int oy, Compression c, LineOrder order, bool with_uint) {
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(31, 23));
    Imath::Box2i data(Imath::V2i(ox, oy), Imath::V2i(ox + w - 1, oy + h - 1));
    Header hd(display, data);
    hd.compression() = c;
    hd.lineOrder() = order;
    hd.channels().insert("R", Channel(HALF));
    hd.channels().insert("G", Channel(FLOAT));
    hd.channels().insert("B", Channel(HALF));
    hd.channels().insert("A", Channel(HALF));
    if (with_uint) hd.channels().insert("id", Channel(UINT));
    return hd;
}

void scanline(const std::string& path, int w, int h, int ox, int oy, Compression c, LineOrder order, float scale,
              bool with_uint) {
    Planes p = make_planes(w, h, scale);
    Header hd = make_header(w, h, ox, oy, c, order, with_uint);
    OutputFile file(path.c_str(), hd);
    FrameBuffer fb;
    add_slices(fb, p, hd.dataWindow(), with_uint);
    file.setFrameBuffer(fb);
    file.writePixels(h);
}

void tiled(const std::string& path, int w, int h, Compression c, LevelMode mode) {
    Header hd = make_header(w, h, 0, 0, c, INCREASING_Y, false);
    hd.setTileDescription(TileDescription(8, 8, mode, ROUND_DOWN));
    TiledOutputFile file(path.c_str(), hd);
    for (int ly = 0; ly < file.numYLevels(); ++ly)
        for (int lx = 0; lx < file.numXLevels(); ++lx) {
            if (mode == MIPMAP_LEVELS && lx != ly) continue;
            if (mode == ONE_LEVEL && (lx || ly)) continue;
            const Imath::Box2i dw = file.dataWindowForLevel(lx, ly);
            const int lw = dw.max.x - dw.min.x + 1, lh = dw.max.y - dw.min.y + 1;
            Planes p = make_planes(lw, lh, 1.0f);
            FrameBuffer fb;
            add_slices(fb, p, dw, false);
            file.setFrameBuffer(fb);
            file.writeTiles(0, file.numXTiles(lx) - 1, 0, file.numYTiles(ly) - 1, lx, ly);
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct Named {
        const char* name;
        Compression c;
    };
    const Named compressions[] = {{"none", NO_COMPRESSION}, {"rle", RLE_COMPRESSION}, {"zips", ZIPS_COMPRESSION},
                                  {"zip", ZIP_COMPRESSION},   {"piz", PIZ_COMPRESSION}, {"pxr24", PXR24_COMPRESSION},
                                  {"b44", B44_COMPRESSION}};
    for (const Named& n : compressions) {
        scanline(dir + "/scan_" + n.name + ".exr", 13, 9, 0, 0, n.c, INCREASING_Y, 1.0f, false);
        scanline(dir + "/scan_" + n.name + "_down_offset_uint.exr", 11, 17, 5, 3, n.c, DECREASING_Y, 1.0f, true);
    }
    // Half values from 2 up: bit patterns of 0x4000 and above in the PIZ planes.
    scanline(dir + "/scan_piz_wide_range.exr", 40, 33, 0, 0, PIZ_COMPRESSION, INCREASING_Y, 60000.0f, false);
    scanline(dir + "/scan_piz_wide_range_uint.exr", 17, 40, 2, 1, PIZ_COMPRESSION, INCREASING_Y, 9000.0f, true);
    scanline(dir + "/scan_zip_negative_offset.exr", 9, 9, -4, -6, ZIP_COMPRESSION, INCREASING_Y, 1.0f, false);
    for (const Named& n : compressions) {
        if (n.c == PXR24_COMPRESSION || n.c == B44_COMPRESSION) continue;
        tiled(dir + "/tiled_" + n.name + ".exr", 19, 13, n.c, ONE_LEVEL);
    }
    tiled(dir + "/tiled_zip_mip.exr", 19, 13, ZIP_COMPRESSION, MIPMAP_LEVELS);
    tiled(dir + "/tiled_piz_rip.exr", 19, 13, PIZ_COMPRESSION, RIPMAP_LEVELS);
    return 0;
}
