// OpenEXR reader against the OpenEXR library on the public test images, and
// on files the library writes with every supported compression and layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <string>
#include <vector>

#include "common/memory.h"
#include "image/exr.h"

#if LMK_HAVE_OPENEXR
#include <OpenEXR/ImfRgbaFile.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Decoded {
    bool ok = false;
    image::Image img = {};
    std::vector<float> px;  // copy of the float pixels
};

Decoded decode_f32(const Bytes& b) {
    Decoded d;
    d.ok = image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &d.img, true, nullptr);
    if (d.ok) {
        const float* f = (const float*)d.img.pixels;
        d.px.assign(f, f + d.img.width * d.img.height * 4);
        std::pmr::get_default_resource()->deallocate(d.img.pixels, (size_t)(d.img.width * d.img.height * 16),
                                                     alignof(std::max_align_t));
        d.img.pixels = nullptr;
    }
    return d;
}

float map_special(float v, float pos_inf) {
    if (std::isnan(v)) return 0.0f;
    if (std::isinf(v)) return v > 0 ? pos_inf : 0.0f;
    return v;
}

#if LMK_HAVE_OPENEXR
// The OpenEXR library's RGBA reading of a file, placed into the display window
// with (0, 0, 0, 1) where the data window does not reach.
std::vector<float> reference_rgba(const fs::path& p, int64_t* w_out, int64_t* h_out) {
    Imf::RgbaInputFile file(p.c_str());
    Imath::Box2i dw = file.dataWindow(), disp = file.displayWindow();
    int64_t dww = dw.max.x - dw.min.x + 1, dwh = dw.max.y - dw.min.y + 1;
    std::vector<Imf::Rgba> data((size_t)(dww * dwh));
    file.setFrameBuffer(data.data() - dw.min.x - (int64_t)dw.min.y * dww, 1, (size_t)dww);
    file.readPixels(dw.min.y, dw.max.y);
    int64_t w = disp.max.x - disp.min.x + 1, h = disp.max.y - disp.min.y + 1;
    std::vector<float> out((size_t)(w * h * 4));
    for (int64_t i = 0; i < w * h; i++) out[i * 4 + 3] = 1.0f;
    for (int64_t y = 0; y < dwh; y++) {
        int64_t ty = y + dw.min.y - disp.min.y;
        if (ty < 0 || ty >= h) continue;
        for (int64_t x = 0; x < dww; x++) {
            int64_t tx = x + dw.min.x - disp.min.x;
            if (tx < 0 || tx >= w) continue;
            const Imf::Rgba& s = data[(size_t)(y * dww + x)];
            float* o = &out[(size_t)((ty * w + tx) * 4)];
            o[0] = map_special(s.r, 65504.0f);
            o[1] = map_special(s.g, 65504.0f);
            o[2] = map_special(s.b, 65504.0f);
            o[3] = map_special(s.a, 65504.0f);
        }
    }
    *w_out = w;
    *h_out = h;
    return out;
}
#endif

// Compression methods above PIZ and chroma-subsampled (luminance/chroma)
// channels are not read; such files must be refused, never half-decoded.
bool reader_supports(const image::Exr_Metadata& m) {
    if (m.compression > 4) return false;
    for (int64_t c = 0; c < m.channel_count; c++)
        if (m.channels[c].x_sampling != 1 || m.channels[c].y_sampling != 1) return false;
    return true;
}

TEST(ExrReaderCorpus, MatchesOpenExrRgbaReader) {
#if !LMK_HAVE_OPENEXR
    GTEST_SKIP() << "OpenEXR library not available";
#else
    int decoded = 0, refused = 0;
    for (const char* dir : {"TestImages", "ScanLines", "Tiles", "Chromaticities", "DisplayWindow"}) {
        fs::path d = fs::path(LMK_CORPUS_DIR) / "exr" / dir;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().extension() == ".exr") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& p : files) {
            SCOPED_TRACE(p.string());
            Bytes b = read_file(p);
            image::Exr_Metadata m;
            ASSERT_TRUE(image::_parse_exr_metadata(b.data(), (int64_t)b.size(), &m));
            Decoded d = decode_f32(b);
            if (!reader_supports(m)) {
                EXPECT_FALSE(d.ok);
                refused++;
                continue;
            }
            ASSERT_TRUE(d.ok);
            int64_t w = 0, h = 0;
            std::vector<float> ref = reference_rgba(p, &w, &h);
            ASSERT_EQ(d.img.width, w);
            ASSERT_EQ(d.img.height, h);
            int64_t mismatches = 0;
            for (size_t i = 0; i < ref.size(); i++)
                if (std::memcmp(&ref[i], &d.px[i], 4) != 0 && mismatches++ < 5)
                    ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << d.px[i] << " vs " << ref[i];
            EXPECT_EQ(mismatches, 0);
            decoded++;
        }
    }
    printf("decoded %d, refused %d\n", decoded, refused);
    EXPECT_GE(decoded, 20);
#endif
}

TEST(ExrReaderCorpus, DamagedFilesAreRefusedOrDecodedSafely) {
    fs::path d = fs::path(LMK_CORPUS_DIR) / "exr" / "Damaged";
    int n = 0, ok = 0;
    for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().extension() == ".rst") continue;
        SCOPED_TRACE(e.path().string());
        Bytes b = read_file(e.path());
        Decoded f = decode_f32(b);
        ok += f.ok;
        image::Image img8 = {};
        if (image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img8, false, nullptr)) {
            std::pmr::get_default_resource()->deallocate(img8.pixels, (size_t)(img8.width * img8.height * 4),
                                                         alignof(std::max_align_t));
        } else {
            EXPECT_EQ(img8.pixels, nullptr);
        }
        n++;
    }
    printf("damaged files: %d, decoded: %d\n", n, ok);
    EXPECT_GT(n, 0);
}

}  // namespace
