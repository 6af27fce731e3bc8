// Encoder speed and size on a 1920 x 1080 render: our deflate at levels 0 and 6
// against zlib and libdeflate at levels 1 and 6 (on the exact filtered
// scanlines the PNG writer compresses), whole-PNG encoding against libpng and
// stb_image_write, and the OpenEXR writer.
//
// The render is the corpus photograph Cannon.exr, scaled to 1920 x 1080,
// tone-mapped to 8-bit sRGB, with +-1 of sample noise as a progressive render
// has (a synthetic image when the corpus or OpenEXR is missing).

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/deflate.h"
#include "image/image_internal.h"
#include "image/exr_writer.h"
#include "image/png_writer.h"
#include "support/bench_corpus.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#if LMK_HAVE_OPENEXR
#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfRgbaFile.h>
#endif

namespace {

constexpr int W = 1920, H = 1080;

// One picture in the three forms the encoders take. All are filled once by render() and only read
// afterwards, so every benchmark compresses the same bytes.
struct Render {
    std::vector<float> linear;  // RGBA f32
    std::vector<uint8_t> rgba8;
    std::vector<uint8_t> filtered;  // the scanlines the PNG writer compresses
};

float srgb_encode(float v) {
    v = v < 0 ? 0 : (v > 1 ? 1 : v);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
}

// Reads the photograph as tightly packed RGB floats, three per pixel, and returns false when
// OpenEXR is not built in or the library throws, for example on an absent file. The caller must
// look at the result before using the sizes.
bool load_source(std::vector<float>* rgb, int* sw, int* sh) {
#if LMK_HAVE_OPENEXR
    try {
        Imf::RgbaInputFile in(lmk_bench::corpus_file("exr/ScanLines/Cannon.exr").c_str());
        Imath::Box2i dw = in.dataWindow();
        *sw = dw.max.x - dw.min.x + 1;
        *sh = dw.max.y - dw.min.y + 1;
        Imf::Array2D<Imf::Rgba> px(*sh, *sw);
        // OpenEXR addresses pixel (x, y) as base + x + y * width in data window coordinates, which
        // need not start at 0. Moving the base back by the window's origin makes the first pixel
        // of the window land on px[0][0].
        in.setFrameBuffer(&px[0][0] - dw.min.x - dw.min.y * *sw, 1, *sw);
        in.readPixels(dw.min.y, dw.max.y);
        rgb->resize((size_t)*sw * *sh * 3);
        for (int y = 0; y < *sh; ++y)
            for (int x = 0; x < *sw; ++x) {
                float* p = &(*rgb)[((size_t)y * *sw + x) * 3];
                p[0] = px[y][x].r;
                p[1] = px[y][x].g;
                p[2] = px[y][x].b;
            }
        return true;
    } catch (...) {
        return false;
    }
#else
    (void)rgb, (void)sw, (void)sh;
    return false;
#endif
}

// Builds the picture on the first call and returns the same object from then on. The benchmarks
// call it before their loops, so the cost of building it is never timed.
const Render& render() {
    static Render r = [] {
        Render out;
        std::vector<float> src;
        int sw = 0, sh = 0;
        const bool have = load_source(&src, &sw, &sh);
        // The fixed seed gives the same noise in each run, which keeps compressed sizes comparable
        // between runs.
        std::mt19937 rng(1);
        out.linear.resize((size_t)W * H * 4);
        out.rgba8.resize((size_t)W * H * 4);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                float c[3];
                if (have) {
                    // Bilinear sample of the source.
                    float fx = (x + 0.5f) * sw / W - 0.5f, fy = (y + 0.5f) * sh / H - 0.5f;
                    // Samples outside the source are clamped to its border. With a source 960
                    // wide, x = 0 gives fx = -0.25, so x0 is 0 and tx is clamped to 0: column 0
                    // alone is used. At x = 1919, fx is 959.25 and x1 is held at 959, the last
                    // column.
                    int x0 = std::max(0, (int)fx), y0 = std::max(0, (int)fy);
                    int x1 = std::min(sw - 1, x0 + 1), y1 = std::min(sh - 1, y0 + 1);
                    float tx = std::max(0.0f, fx - x0), ty = std::max(0.0f, fy - y0);
                    for (int k = 0; k < 3; ++k) {
                        auto at = [&](int xx, int yy) { return src[((size_t)yy * sw + xx) * 3 + k]; };
                        c[k] = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) +
                               (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
                    }
                } else {
                    float dx = x - W * 0.5f, dy = y - H * 0.4f;
                    // A bright disc of radius 300 pixels around (960, 432) gives the synthetic
                    // picture a hard edge on top of its smooth gradients.
                    float disc = dx * dx + dy * dy < 300.0f * 300.0f ? 0.6f : 0.0f;
                    c[0] = 0.1f + 0.5f * x / W + disc;
                    c[1] = 0.2f + 0.4f * y / H;
                    c[2] = 0.3f + disc * 0.5f;
                }
                float* lin = &out.linear[((size_t)y * W + x) * 4];
                uint8_t* p = &out.rgba8[((size_t)y * W + x) * 4];
                for (int k = 0; k < 3; ++k) {
                    // Draws -1, 0 or 1 for each channel. The same draw changes the linear value by
                    // up to 1 percent and the 8-bit value by up to one step.
                    float noise = (float)((int)(rng() % 3) - 1);
                    lin[k] = c[k] * (1.0f + 0.01f * noise);
                    // Compresses the range with c / (1 + c) * 1.6 before the sRGB curve; the 0.5
                    // makes the later cast round. For c = 1 and no noise, 0.8 encodes to about
                    // 0.906 and is stored as 231. Values above about 1.67 reach white.
                    float v = srgb_encode(c[k] / (1 + c[k]) * 1.6f) * 255.0f + 0.5f + noise;
                    p[k] = (uint8_t)std::min(255.0f, std::max(0.0f, v));
                }
                lin[3] = 1.0f;
                p[3] = 255;
            }
        // Recover the filtered scanlines from our own PNG.
        image::Byte_Buffer png;
        image::encode_png_to_memory(W, H, {out.rgba8.data(), out.rgba8.size()}, &png);
        // Skips the 8-byte PNG signature to reach the first chunk.
        size_t pos = 8;
        std::vector<uint8_t> z;
        // A chunk is a big-endian length, a 4-byte type, the data and a 4-byte CRC, so even an
        // empty one takes 12 bytes. The length counts the data only, hence the step of 12 + len.
        while (pos + 12 <= png.size) {
            uint32_t len = (uint32_t)png.data[pos] << 24 | (uint32_t)png.data[pos + 1] << 16 |
                           (uint32_t)png.data[pos + 2] << 8 | png.data[pos + 3];
            // One zlib stream may be split over several IDAT chunks, so their data is joined in
            // file order before inflating.
            if (std::memcmp(png.data + pos + 4, "IDAT", 4) == 0) z.insert(z.end(), png.data + pos + 8, png.data + pos + 8 + len);
            pos += 12 + len;
        }
        // Each scanline has one filter byte before its pixels: 7681 bytes per row, 8295480 in
        // total.
        out.filtered.resize((size_t)(W * 4 + 1) * H);
        // On entry n is the room available in the output; uncompress replaces it with the number
        // of bytes written.
        uLongf n = (uLongf)out.filtered.size();
        uncompress(out.filtered.data(), &n, z.data(), (uLong)z.size());
        image::byte_buffer_free(&png);
        return out;
    }();
    return r;
}

// Throughput is counted in input bytes, so encoders with different output sizes compare directly.
// The ratio is output over input: 2073600 bytes from 8294400 gives 25 percent, and lower is
// better. Call it after the loop, when the iteration count is final.
void report(benchmark::State& state, size_t in, size_t out) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in);
    state.counters["size"] = (double)out;
    state.counters["ratio%"] = 100.0 * (double)out / (double)in;
}

void BM_Deflate_Lumarek(benchmark::State& state) {
    const auto& f = render().filtered;
    const int level = (int)state.range(0);
    image::Byte_Buffer out;
    for (auto _ : state) {
        // One buffer serves all iterations: only its size is reset here, and it is freed once
        // after report() has read the final size.
        out.size = 0;
        image::_png_zlib_compress_into({f.data(), f.size()}, &out, level);
        benchmark::DoNotOptimize(out.data);
    }
    report(state, f.size(), out.size);
    image::byte_buffer_free(&out);
}
BENCHMARK(BM_Deflate_Lumarek)->Arg(0)->Arg(2)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_Deflate_Zlib(benchmark::State& state) {
    const auto& f = render().filtered;
    // compressBound gives the worst-case size, so even incompressible input fits without a retry.
    std::vector<uint8_t> out(compressBound((uLong)f.size()));
    uLongf n = 0;
    for (auto _ : state) {
        // compress2 reads n as the capacity and overwrites it with the compressed size, so it must
        // be set again before every call.
        n = (uLongf)out.size();
        compress2(out.data(), &n, f.data(), (uLong)f.size(), (int)state.range(0));
        benchmark::DoNotOptimize(out.data());
    }
    report(state, f.size(), n);
}
BENCHMARK(BM_Deflate_Zlib)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_Deflate_Libdeflate(benchmark::State& state) {
    const auto& f = render().filtered;
    // The compressor is created once, outside the timed loop, whereas compress2 above sets up its
    // zlib state on each call.
    libdeflate_compressor* c = libdeflate_alloc_compressor((int)state.range(0));
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, f.size()));
    size_t n = 0;
    for (auto _ : state) {
        n = libdeflate_zlib_compress(c, f.data(), f.size(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_compressor(c);
    report(state, f.size(), n);
}
BENCHMARK(BM_Deflate_Libdeflate)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

// --- Whole PNG files, to memory.

void BM_Png_Lumarek(benchmark::State& state) {
    const auto& px = render().rgba8;
    image::Byte_Buffer out;
    for (auto _ : state) {
        out.size = 0;
        image::encode_png_to_memory(W, H, {px.data(), px.size()}, &out);
        benchmark::DoNotOptimize(out.data);
    }
    report(state, px.size(), out.size);
    image::byte_buffer_free(&out);
}
BENCHMARK(BM_Png_Lumarek)->Unit(benchmark::kMillisecond);

// Times encoding together with writing the file, so the result also depends on the file system
// behind /tmp. The same path is rewritten in each iteration and removed at the end.
void BM_Png_Lumarek_ToFile(benchmark::State& state) {
    const auto& px = render().rgba8;
    const std::string path = "/tmp/lmk_bench_encode.png";
    for (auto _ : state) benchmark::DoNotOptimize(image::write_png_rgba(path, W, H, {px.data(), px.size()}));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)px.size());
    std::remove(path.c_str());
}
BENCHMARK(BM_Png_Lumarek_ToFile)->Unit(benchmark::kMillisecond);

// libpng with its defaults (zlib level 6, adaptive filters) and with zlib level 1.
void BM_Png_Libpng(benchmark::State& state) {
    const auto& px = render().rgba8;
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // clear() keeps the capacity, so after the first iteration the vector no longer has to
        // grow while libpng writes.
        out.clear();
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng hands over its output in pieces; the callback appends each one to the vector
        // passed as the I/O pointer.
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep data, png_size_t n) {
                auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
                v->insert(v->end(), data, data + n);
            },
            nullptr);
        // A negative argument leaves libpng's own compression level in place; that is the Arg(-1)
        // run.
        if (state.range(0) >= 0) png_set_compression_level(png, (int)state.range(0));
        png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < H; ++y) png_write_row(png, px.data() + (size_t)y * W * 4);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, px.size(), out.size());
}
BENCHMARK(BM_Png_Libpng)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Png_Stb(benchmark::State& state) {
    const auto& px = render().rgba8;
    int len = 0;
    for (auto _ : state) {
        // stb allocates a new block for each image and stores its length in len. The caller owns
        // the block, so it is released inside the loop and its allocation is part of the time.
        unsigned char* mem = stbi_write_png_to_mem(px.data(), W * 4, W, H, 4, &len);
        benchmark::DoNotOptimize(mem);
        STBIW_FREE(mem);
    }
    report(state, px.size(), (size_t)len);
}
BENCHMARK(BM_Png_Stb)->Unit(benchmark::kMillisecond);

// --- OpenEXR, ZIPS and NONE, to memory.

void BM_Exr_Lumarek(benchmark::State& state) {
    const auto& lin = render().linear;
    size_t size = 0;
    for (auto _ : state) {
        image::Byte_Buffer b =
            image::encode_exr_rgba_f32_to_memory(W, H, {lin.data(), lin.size()}, (int)state.range(0), nullptr);
        // The size is copied out because the buffer is freed before the iteration ends.
        size = b.size;
        benchmark::DoNotOptimize(b.data);
        image::byte_buffer_free(&b);
    }
    // The vector counts floats, so its size is multiplied by 4 to get input bytes.
    report(state, lin.size() * 4, size);
}
// The argument is the OpenEXR compression code: 2 is ZIPS, 0 is no compression.
BENCHMARK(BM_Exr_Lumarek)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
