// OpenEXR decode time of the project's reader against the OpenEXR library
// (linked here only) on ZIP and PIZ images from the public test corpus. Both
// sides read from memory on one thread and deliver RGBA 32-bit floats; the
// library is also measured through its RGBA (half) interface.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <string>
#include <vector>

#include "common/memory.h"
#include "image/exr_internal.h"
#include "support/bench_corpus.h"

#if LMK_HAVE_OPENEXR
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Benchmark arguments index this table, so the DenseRange(0, 5) registrations at the end must
// change with its length.
const char* const FILES[] = {
    "TestImages/BrightRings.exr",    // ZIP, 800 x 800, RGB half
    "ScanLines/Carrots.exr",         // ZIP, 600 x 400, RGBA half
    "TestImages/WideColorGamut.exr", // ZIP, 800 x 800, RGB half
    "Chromaticities/Rec709.exr",     // PIZ, 610 x 406, RGB half
    "TestImages/AllHalfValues.exr",  // PIZ, 256 x 256, RGB half
    "Tiles/GoldenGate.exr",          // PIZ, 1262 x 860, tiled 128 x 128
};

// Reads the whole file into memory before timing starts, which keeps disk access out of the
// results. A file that cannot be opened yields an empty vector.
Bytes load(int index) {
    std::filesystem::path p = lmk_bench::corpus_file(std::string("exr/") + FILES[index]);
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Items are pixels, so the items per second shown are pixels per second and images of different
// sizes can be compared.
void set_label(benchmark::State& state, int index, int64_t pixels) {
    state.SetLabel(FILES[index]);
    state.SetItemsProcessed(state.iterations() * pixels);
}

void BM_Lumarek(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    int index = (int)state.range(0);
    Bytes b = load(index);
    image::Image_Header h;
    // Parsed once outside the loop only to learn the dimensions that size the output buffer.
    if (!image::_parse_exr_header_and_metadata(b.data(), (int64_t)b.size(), &h)) {
        state.SkipWithError("not readable");
        return;
    }
    std::vector<float> out((size_t)(h.width * h.height * 4));
    for (auto _ : state) {
        // The descriptor is rebuilt for each decode but points at the same buffer, so the output
        // memory is allocated once, before timing. The capacity is in bytes: an 800 x 800 image
        // has 2560000 floats, or 10240000 bytes.
        image::Image img = {};
        img.pixels = (uint8_t*)out.data();
        img.caller_capacity = (int64_t)(out.size() * sizeof(float));
        img.caller_buffer = true;
        if (!image::_decode_exr_from_memory_into(b.data(), (int64_t)b.size(), &img, true, nullptr)) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_label(state, index, h.width * h.height);
}

#if LMK_HAVE_OPENEXR
// The library's input stream over bytes in memory.
struct Memory_Stream : Imf::IStream {
    // Held by reference, so the byte vector must outlive the stream and must not be resized while
    // it is in use.
    const Bytes& bytes;
    uint64_t pos = 0;
    explicit Memory_Stream(const Bytes& b) : Imf::IStream("memory"), bytes(b) {}
    // Tells the library it may call readMemoryMapped, which returns a pointer into the vector
    // instead of copying.
    bool isMemoryMapped() const override { return true; }
    char* readMemoryMapped(int n) override {
        if (pos + (uint64_t)n > bytes.size()) throw std::runtime_error("read past the end");
        char* p = (char*)bytes.data() + pos;
        pos += (uint64_t)n;
        return p;
    }
    // Returns false when the read ends exactly at the last byte, and throws when it would pass it.
    // With 10 bytes and pos at 8, reading 2 succeeds and returns false, while reading 4 throws and
    // leaves pos unchanged.
    bool read(char c[], int n) override {
        if (pos + (uint64_t)n > bytes.size()) throw std::runtime_error("read past the end");
        std::memcpy(c, bytes.data() + pos, (size_t)n);
        pos += (uint64_t)n;
        return pos < bytes.size();
    }
    uint64_t tellg() override { return pos; }
    void seekg(uint64_t p) override { pos = p; }
};

void BM_OpenExr_Float(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    int index = (int)state.range(0);
    Bytes b = load(index);
    // Zero worker threads makes the library decode on the calling thread.
    Imf::setGlobalThreadCount(0);
    int64_t pixels = 0;
    for (auto _ : state) {
        Memory_Stream stream(b);
        // The file object is opened in each iteration, so header parsing is part of the measured
        // time.
        Imf::InputFile file(stream);
        Imath::Box2i dw = file.header().dataWindow();
        int64_t w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
        pixels = w * h;
        // Kept between iterations, so resize allocates only when a larger image comes along.
        static thread_local std::vector<float> out;
        out.resize((size_t)(w * h * 4));
        // The library adds x * 16 and y * 16 * w bytes to the base, in data window coordinates, so
        // the window's origin is subtracted first. With an origin of (10, 20) and w = 100, the
        // base moves back 2010 pixels, or 8040 floats.
        char* base = (char*)(out.data() - (dw.min.x + dw.min.y * w) * 4);
        Imf::FrameBuffer fb;
        const char* names[4] = {"R", "G", "B", "A"};
        // Interleaves the channels 4 bytes apart in 16-byte pixels. A channel absent from the file
        // is filled with the last value: 1 for alpha, 0 for colour, so RGB files come out opaque.
        for (int c = 0; c < 4; c++)
            fb.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * 4, 16, (size_t)(16 * w), 1, 1, c == 3 ? 1.0 : 0.0));
        file.setFrameBuffer(fb);
        file.readPixels(dw.min.y, dw.max.y);
        benchmark::DoNotOptimize(out.data());
    }
    set_label(state, index, pixels);
}

void BM_OpenExr_RgbaHalf(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    int index = (int)state.range(0);
    Bytes b = load(index);
    Imf::setGlobalThreadCount(0);
    int64_t pixels = 0;
    for (auto _ : state) {
        Memory_Stream stream(b);
        Imf::RgbaInputFile file(stream);
        Imath::Box2i dw = file.dataWindow();
        int64_t w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
        pixels = w * h;
        static thread_local std::vector<Imf::Rgba> out;
        out.resize((size_t)(w * h));
        // Same origin shift as in the float version, but counted in whole Rgba pixels, as are the
        // strides.
        file.setFrameBuffer(out.data() - dw.min.x - dw.min.y * w, 1, (size_t)w);
        file.readPixels(dw.min.y, dw.max.y);
        benchmark::DoNotOptimize(out.data());
    }
    set_label(state, index, pixels);
}
#endif

}  // namespace

BENCHMARK(BM_Lumarek)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
#if LMK_HAVE_OPENEXR
BENCHMARK(BM_OpenExr_Float)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenExr_RgbaHalf)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
#endif
