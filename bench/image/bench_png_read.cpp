// PNG decode throughput of the reader against libpng, stb_image and libspng
// (when it is installed) on the same files: large RGB and RGBA images,
// photograph-like and synthetic renders, written here with libpng's default
// filter choice and compression. Throughput is counted in decoded RGBA8 bytes;
// the file size is reported alongside. libpng and libspng are linked here
// only; stb_image comes with the image library. Each peer runs with its own
// default checks (libpng and libspng verify the chunk CRCs and the zlib
// Adler-32; stb_image verifies neither; the reader verifies the Adler-32 and
// the CRCs of the chunks before the image data).

#include <benchmark/benchmark.h>
#include <png.h>

#include <stb/stb_image.h>

#if LMK_HAVE_SPNG
#include <spng.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <random>
#include <vector>

#include "image/png_reader_internal.h"

using namespace image;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int W = 2048, H = 2048;

// Smooth value noise: bilinear interpolation of a random lattice.
struct Value_Noise {
    int cell;
    int n;
    std::vector<float> lattice;
    // Two points are added because at() reads the point after the current cell. With 256-pixel
    // cells n is 10, and x = 2047 reads columns 7 and 8. The lattice is sized from W for both
    // axes, which holds because H is equal to it.
    Value_Noise(int cell_size, uint32_t seed) : cell(cell_size), n(W / cell_size + 2) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        lattice.resize((size_t)n * n);
        for (auto& v : lattice) v = u(rng);
    }
    float at(int x, int y) const {
        const float fx = (float)x / cell, fy = (float)y / cell;
        const int ix = (int)fx, iy = (int)fy;
        const float tx = fx - ix, ty = fy - iy;
        // Smoothstep weights have zero slope at both ends, so no creases show along the lattice
        // lines: a fraction of 0.25 becomes 0.15625.
        const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
        auto l = [&](int i, int j) { return lattice[(size_t)j * n + i]; };
        const float a = l(ix, iy) + (l(ix + 1, iy) - l(ix, iy)) * sx;
        const float b = l(ix, iy + 1) + (l(ix + 1, iy + 1) - l(ix, iy + 1)) * sx;
        return a + (b - a) * sy;
    }
};

// Limits the value before rounding, since a cast of an out-of-range number would wrap. fmax
// returns the other operand when one is NaN, so NaN becomes 0.
uint8_t clamp8(float v) { return (uint8_t)std::lround(std::fmin(255.0f, std::fmax(0.0f, v))); }

// A photograph-like image: several octaves of coloured noise and sensor grain.
Bytes photographic(int channels) {
    // Cells from 256 down to 4 pixels give detail at several scales. Each has its own seed, so the
    // layers are not copies of one another.
    const Value_Noise o1(256, 1), o2(64, 2), o3(16, 3), o4(4, 4), mask(128, 5);
    std::mt19937 rng(9);
    std::normal_distribution<float> grain(0.0f, 2.5f);
    Bytes img((size_t)W * H * channels);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The weights add up to 1, so base stays within 0 to 1 like the lattice values.
            const float base = 0.55f * o1.at(x, y) + 0.25f * o2.at(x, y) + 0.13f * o3.at(x, y) + 0.07f * o4.at(x, y);
            uint8_t* p = &img[((size_t)y * W + x) * channels];
            p[0] = clamp8(255.0f * base * 1.05f + grain(rng));
            // Swapping x and y gives green and blue a pattern unrelated to the red one, so the
            // picture is not plain grey. It stays inside the lattice because the image is square.
            p[1] = clamp8(255.0f * (0.8f * base + 0.2f * o2.at(y, x)) + grain(rng));
            p[2] = clamp8(255.0f * (0.6f * base + 0.4f * o3.at(y, x)) + grain(rng));
            // Mask values from 0.5 up become fully opaque. Alpha takes no number from the
            // generator, so the colours are identical in the RGB and RGBA versions.
            if (channels == 4) p[3] = clamp8(255.0f * std::fmin(1.0f, 2.0f * mask.at(x, y)));
        }
    return img;
}

// A synthetic render: shaded spheres over a gradient floor, with soft shadows
// and antialiased edges; alpha holds the coverage of the objects.
Bytes synthetic_render(int channels) {
    struct Sphere {
        float cx, cy, r, cr, cg, cb;
    };
    // Drawn in this order, so a later sphere covers an earlier one where they overlap, and its
    // shadow also darkens it.
    const Sphere spheres[] = {{600, 900, 380, 0.9f, 0.3f, 0.2f},
                              {1400, 1100, 450, 0.2f, 0.6f, 0.9f},
                              {1000, 1600, 260, 0.8f, 0.8f, 0.3f}};
    Bytes img((size_t)W * H * channels);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The floor brightens from top to bottom; red, for example, rises from 0.25 towards
            // 0.6.
            float r = 0.25f + 0.35f * y / H, g = 0.3f + 0.3f * y / H, b = 0.4f + 0.2f * y / H;
            float coverage = 0.0f;
            for (const Sphere& s : spheres) {
                const float dx = (x - s.cx) / s.r, dy = (y - s.cy) / s.r, d2 = dx * dx + dy * dy;
                // Shadow on the floor below-right of the sphere.
                const float sx = (x - s.cx - 0.3f * s.r) / s.r, sy = (y - s.cy - 0.9f * s.r) / (0.35f * s.r);
                // Fades from 1 at the centre of an ellipse to 0 at its rim. For the first sphere
                // the centre is (714, 1242) with half axes of 380 and 133 pixels. At full strength
                // the floor is halved.
                const float shadow = std::fmax(0.0f, 1.0f - (sx * sx + sy * sy));
                r *= 1.0f - 0.5f * shadow;
                g *= 1.0f - 0.5f * shadow;
                b *= 1.0f - 0.5f * shadow;
                // Distance inside the rim in pixels, limited to 0 to 1, which makes a blend one
                // pixel wide. At 0.999 of a radius of 380 it is 0.38.
                const float edge = std::fmin(1.0f, std::fmax(0.0f, (1.0f - std::sqrt(d2)) * s.r));
                if (edge > 0.0f) {
                    // Depth part of the unit normal, from x, y and z squared adding up to 1. The
                    // fmax guards the square root against rounding below zero.
                    const float nz = std::sqrt(std::fmax(0.0f, 1.0f - d2));
                    // Dot product of the normal with a light direction of roughly unit length. y
                    // grows downwards, so the negative factors place the light at the upper left,
                    // in front.
                    const float lambert = std::fmax(0.0f, -0.4f * dx - 0.5f * dy + 0.77f * nz);
                    // A high power of the diffuse term leaves a small highlight, added in equal
                    // parts to the three channels.
                    const float spec = std::pow(std::fmax(0.0f, lambert), 40.0f);
                    r = r * (1 - edge) + edge * (s.cr * (0.1f + 0.9f * lambert) + spec);
                    g = g * (1 - edge) + edge * (s.cg * (0.1f + 0.9f * lambert) + spec);
                    b = b * (1 - edge) + edge * (s.cb * (0.1f + 0.9f * lambert) + spec);
                    // The largest value is kept, so overlapping spheres do not push alpha beyond
                    // 1.
                    coverage = std::fmax(coverage, edge);
                }
            }
            uint8_t* p = &img[((size_t)y * W + x) * channels];
            // The highlight can lift a channel above 1, so it is cut before gamma encoding. A
            // linear 0.25 is stored as 136.
            p[0] = clamp8(255.0f * std::pow(std::fmin(r, 1.0f), 1 / 2.2f));
            p[1] = clamp8(255.0f * std::pow(std::fmin(g, 1.0f), 1 / 2.2f));
            p[2] = clamp8(255.0f * std::pow(std::fmin(b, 1.0f), 1 / 2.2f));
            if (channels == 4) p[3] = clamp8(255.0f * coverage);
        }
    return img;
}

// Writes the pixels with libpng's defaults (adaptive filters, zlib level 6).
Bytes encode_with_libpng(const Bytes& pixels, int channels, bool sixteen) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = W;
    image.height = H;
    // The linear flag tells libpng that the samples are 16-bit; without it they are read as 8-bit.
    image.format = (channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) | (sixteen ? PNG_FORMAT_FLAG_LINEAR : 0);
    Bytes wide;
    const void* src = pixels.data();
    if (sixteen) {  // 16-bit linear samples, host order, from the 8-bit ones with extra detail
        wide.resize(pixels.size() * 2);
        for (size_t i = 0; i < pixels.size(); i++) {
            const uint16_t v = (uint16_t)(pixels[i] * 257 + (i * 2654435761u >> 27));
            std::memcpy(&wide[2 * i], &v, 2);
        }
        src = wide.data();
    }
    png_alloc_size_t size = 0;
    // With a null buffer libpng stores no image and only reports the size needed, which the next
    // call then uses.
    png_image_write_to_memory(&image, nullptr, &size, 0, src, 0, nullptr);
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, src, 0, nullptr)) out.clear();
    out.resize(size);
    return out;
}

// Kind_Count must stay last: it sizes the cache in file_of() and ends the loop in kinds().
// KIND_NAMES follows the same order.
enum Kind { Photo_RGB, Photo_RGBA, Render_RGB, Render_RGBA, Photo_RGB16, Render_RGBA16, Kind_Count };
const char* const KIND_NAMES[] = {"photo_rgb8",  "photo_rgba8", "render_rgb8",
                                  "render_rgba8", "photo_rgb16", "render_rgba16"};

// Generates and encodes an image when its kind is first asked for, then returns the cached bytes;
// an empty entry means not made yet. The benchmarks call it before their loops, so a filtered run
// pays only for the kinds it uses and none of this is timed.
const Bytes& file_of(int kind) {
    static Bytes files[Kind_Count];
    Bytes& f = files[kind];
    if (f.empty()) {
        const int channels = kind == Photo_RGBA || kind == Render_RGBA || kind == Render_RGBA16 ? 4 : 3;
        const bool photo = kind == Photo_RGB || kind == Photo_RGBA || kind == Photo_RGB16;
        const bool sixteen = kind == Photo_RGB16 || kind == Render_RGBA16;
        f = encode_with_libpng(photo ? photographic(channels) : synthetic_render(channels), channels, sixteen);
    }
    return f;
}

void report(benchmark::State& state, const Bytes& file) {
    // Every kind counts as 2048 x 2048 x 4 = 16777216 bytes per iteration, even RGB and 16-bit
    // files, so the rates share one scale.
    state.SetBytesProcessed((int64_t)state.iterations() * W * H * 4);
    state.counters["file_MB"] = (double)file.size() / 1e6;
    state.SetLabel(KIND_NAMES[state.range(0)]);
}

void BM_Lumarek(benchmark::State& state) {
    const Bytes& file = file_of((int)state.range(0));
    for (auto _ : state) {
        // Starts without a buffer, unlike the caller-supplied one in the EXR benchmark, so
        // obtaining the pixel memory is timed too.
        Image img = {};
        if (!_decode_png_from_memory_into(file.data(), (int64_t)file.size(), &img, false, nullptr)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(img.pixels);
        // A memory resource must get back the same size and alignment that were requested: 4 bytes
        // per pixel, aligned to 16. The release is inside the timed loop, as in the stb_image
        // case.
        std::pmr::get_default_resource()->deallocate(img.pixels, (size_t)(img.width * img.height * 4), 16);
    }
    report(state, file);
}

// libpng's classic reader expanding to RGBA8 (16-bit samples cut to their
// high byte), rows written straight into the output.
struct Mem_Source {
    // Cursor over the file bytes. It only borrows them, and lives on the stack of libpng_decode
    // for a single decode.
    const uint8_t* data;
    size_t size, pos;
};

void _mem_read(png_structp png, png_bytep out, png_size_t n) {
    auto* s = (Mem_Source*)png_get_io_ptr(png);
    // png_error does not return: it jumps to the setjmp in libpng_decode, so the copy below is
    // never reached with too few bytes.
    if (s->pos + n > s->size) png_error(png, "read past the end");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

// The output and row vectors belong to the caller, so their memory is reused between iterations.
// It also means that an error jump out of libpng skips no vector destructor here.
bool libpng_decode(const Bytes& file, Bytes* out, std::vector<png_bytep>* rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Mem_Source src{file.data(), file.size(), 0};
    // setjmp returns 0 when first called. A later libpng error comes back here with a nonzero
    // value, and the structures are released before reporting failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, _mem_read);
    png_read_info(png, info);
    // These conversions must be requested before png_read_update_info, which applies them to the
    // row size read below. Together they turn each input kind into RGBA8, with 255 as alpha where
    // the file has none, so a row takes 8192 bytes.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const uint32_t h = png_get_image_height(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    out->resize(row_bytes * h);
    rows->resize(h);
    // The pointers are set after the resize, which may move the storage.
    for (uint32_t y = 0; y < h; y++) (*rows)[y] = out->data() + y * row_bytes;
    png_read_image(png, rows->data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void BM_Libpng(benchmark::State& state) {
    const Bytes& file = file_of((int)state.range(0));
    Bytes out;
    std::vector<png_bytep> rows;
    for (auto _ : state) {
        if (!libpng_decode(file, &out, &rows)) {
            state.SkipWithError("libpng failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, file);
}

void BM_Stb(benchmark::State& state) {
    const Bytes& file = file_of((int)state.range(0));
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        // The final 4 asks stb_image for RGBA whatever the file holds; n receives the file's own
        // channel count.
        stbi_uc* p = stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &n, 4);
        if (!p) {
            state.SkipWithError("stb_image failed");
            break;
        }
        benchmark::DoNotOptimize(p);
        stbi_image_free(p);
    }
    report(state, file);
}

#if LMK_HAVE_SPNG
void BM_Spng(benchmark::State& state) {
    const Bytes& file = file_of((int)state.range(0));
    Bytes out;
    for (auto _ : state) {
        spng_ctx* ctx = spng_ctx_new(0);
        size_t size = 0;
        // The steps run in order and stop at the first failure. The comma expression resizes the
        // output once its size is known and before decoding into it. The context is made anew for
        // each decode and freed before the result is checked, so a failure does not leak it.
        const bool ok = ctx && spng_set_png_buffer(ctx, file.data(), file.size()) == 0 &&
                        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0 &&
                        (out.resize(size), spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, 0) == 0);
        spng_ctx_free(ctx);
        if (!ok) {
            state.SkipWithError("libspng failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, file);
}
#endif

// Registers one run per kind; the number reaches the benchmark as state.range(0), which also picks
// the label in report().
void kinds(benchmark::internal::Benchmark* b) {
    for (int k = 0; k < Kind_Count; k++) b->Arg(k);
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Lumarek)->Apply(kinds);
BENCHMARK(BM_Libpng)->Apply(kinds);
BENCHMARK(BM_Stb)->Apply(kinds);
#if LMK_HAVE_SPNG
BENCHMARK(BM_Spng)->Apply(kinds);
#endif
