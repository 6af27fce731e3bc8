// The batch texture loader against plain decoding of the same files, on 1, 2
// and 8 CPUs, in one run.
//
// The batch: 100 textures, 40 PNG and 40 JPEG (8-bit, 2.25 to 16 MiB decoded)
// and 20 OpenEXR (uploaded as half floats, 2 to 16 MiB), written once into a
// temporary directory. The peer reads and decodes the same files into plain
// memory with the same number of threads claiming files through an atomic
// counter (8-bit for PNG and JPEG, float for OpenEXR). The loader's worker
// count is the CPUs the process may use, so each case pins the process to that
// many CPUs (the peer runs under the same mask).
//
// Counters: plain_ms and loader_ms per batch, overhead_pct = loader / plain - 1,
// speedup_vs_1cpu = the loader's time on one CPU over its time here.
// Targets: overhead under 10 %, 8 CPUs at least 4x one CPU.
//
// The loader makes its staging heap and its texture heap afresh for every
// batch (the texture heap is what it returns), so it writes twice the decoded
// bytes into memory the process has never touched, while the peer's decoded
// images reuse memory the allocator already holds. Where first touches of
// memory are expensive (virtual machines), that alone can outweigh decoding.
// fresh_ms measures it in the same run: a heap of the staging size written by
// the same number of threads plus one of the texture size written by one
// thread (as the loader's decode and copy do); overhead_beyond_fresh_pct =
// (loader - fresh) / plain - 1.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma clang diagnostic pop

#include "common/memory.h"
#include "image/exr_writer.h"
#include "image/image_internal.h"
#include "image/image_gpu.h"
#include "image/image_load.h"
#include "image/png_writer.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/texture.h"

namespace fs = std::filesystem;

namespace {

struct Batch_Files {
    fs::path dir;
    std::vector<std::string> paths;
    std::vector<bool> hdr;
    double decoded_mib = 0;
};

// Smooth gradients with some texture, so that the codecs see image-like data.
void fill_rgba8(std::vector<uint8_t>& px, int w, int h, int seed) {
    px.resize((size_t)w * h * 4);
    uint32_t noise = 0x9E3779B9u * (uint32_t)(seed + 1);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            noise = noise * 1664525u + 1013904223u;
            const int n = (int)(noise >> 28);
            uint8_t* p = &px[((size_t)y * w + x) * 4];
            p[0] = (uint8_t)((x * 255 / w + n + seed * 17) & 255);
            p[1] = (uint8_t)((y * 255 / h + n) & 255);
            p[2] = (uint8_t)(((x + y) * 127 / (w + h) + 64 + n) & 255);
            p[3] = 255;
        }
}

void write_bytes(const fs::path& p, const void* data, size_t size) {
    std::ofstream f(p, std::ios::binary);
    f.write((const char*)data, (std::streamsize)size);
}

void append_to(void* context, void* data, int size) {
    auto* out = (std::vector<uint8_t>*)context;
    out->insert(out->end(), (uint8_t*)data, (uint8_t*)data + size);
}

const Batch_Files& batch_files() {
    static Batch_Files files = [] {
        Batch_Files b;
        b.dir = fs::temp_directory_path() / ("lmk_bench_textures_" + std::to_string(::getpid()));
        fs::create_directories(b.dir);
        const int sides8[4] = {768, 1024, 1448, 2048};   // 2.25, 4, 8, 16 MiB as RGBA8
        const int sides_exr[4] = {512, 724, 1024, 1448};  // 2, 4, 8, 16 MiB as RGBA16F
        std::vector<uint8_t> px;
        for (int i = 0; i < 100; i++) {
            std::string name;
            if (i % 5 == 4) {  // OpenEXR
                const int s = sides_exr[(i / 5) % 4];
                fill_rgba8(px, s, s, i);
                std::vector<float> f(px.size());
                for (size_t k = 0; k < px.size(); k++) f[k] = std::pow(px[k] / 255.0f, 2.2f) * 4.0f;
                image::Byte_Buffer buf = image::encode_exr_rgba_f32_to_memory(s, s, f, image::EXR_COMPRESSION_ZIPS, nullptr);
                name = "t" + std::to_string(i) + ".exr";
                write_bytes(b.dir / name, buf.data, buf.size);
                image::byte_buffer_free(&buf);
                b.hdr.push_back(true);
                b.decoded_mib += s * (double)s * 8 / (1 << 20);
            } else {
                const int s = sides8[i % 4];
                fill_rgba8(px, s, s, i);
                if (i % 2 == 0) {
                    image::Byte_Buffer buf;
                    image::encode_png_to_memory(s, s, px, &buf);
                    name = "t" + std::to_string(i) + ".png";
                    write_bytes(b.dir / name, buf.data, buf.size);
                    image::byte_buffer_free(&buf);
                } else {
                    std::vector<uint8_t> jpg;
                    stbi_write_jpg_to_func(append_to, &jpg, s, s, 4, px.data(), 90);
                    name = "t" + std::to_string(i) + ".jpg";
                    write_bytes(b.dir / name, jpg.data(), jpg.size());
                }
                b.hdr.push_back(false);
                b.decoded_mib += s * (double)s * 4 / (1 << 20);
            }
            b.paths.push_back((b.dir / name).string());
        }
        std::atexit([] { fs::remove_all(batch_files().dir); });
        return b;
    }();
    return files;
}

// Pins the calling thread (and every thread it starts from now on) to the first n CPUs
// it may use; returns the previous mask.
cpu_set_t pin_to_cpus(int n) {
    cpu_set_t old, set;
    sched_getaffinity(0, sizeof old, &old);
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; c++)
        if (CPU_ISSET(c, &old)) CPU_SET(c, &set), taken++;
    sched_setaffinity(0, sizeof set, &set);
    return old;
}

// The peer: read and decode every file into plain memory, on `threads` threads.
void plain_decode(const Batch_Files& b, int threads) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= b.paths.size()) break;
            common::Temp_Scope scope;
            image::File_Read_Result file = image::_read_file_non_zeroed(b.paths[i], scope.allocator());
            image::Image img = {};
            const bool ok = b.hdr[i] ? image::load_image_hdr_from_memory_into(file.bytes, &img, nullptr)
                                     : image::load_image_from_memory_into(file.bytes, &img, nullptr);
            if (ok) benchmark::DoNotOptimize(img.pixels[0]);
            image::image_free(&img);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
}

// Writes `bytes` of a fresh device heap on `threads` threads.
void touch_fresh_heap(rhi::Device* device, uint64_t bytes, int threads) {
    rhi::Gpu_Heap heap;
    if (rhi::create_gpu_heap(device, bytes, rhi::Heap_Kind::Upload, &heap)) return;
    uint8_t* p = rhi::gpu_heap_cpu_range(heap).bytes;
    const uint64_t share = (bytes / threads + 4095) / 4096 * 4096;
    auto work = [&](int t) {
        const uint64_t begin = std::min<uint64_t>(bytes, share * t), end = std::min<uint64_t>(bytes, begin + share);
        std::memset(p + begin, 0x5A, end - begin);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) pool.emplace_back(work, t);
    work(0);
    for (auto& t : pool) t.join();
    benchmark::DoNotOptimize(p[bytes - 1]);
    rhi::destroy_gpu_heap(&heap);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double g_loader_one_cpu = 0;  // seconds per batch on one CPU, from the first case

void BM_TextureBatch(benchmark::State& state) {
    const Batch_Files& b = batch_files();
    const int cpus = (int)state.range(0);
    const cpu_set_t old = pin_to_cpus(cpus);

    rhi::Device device;
    if (!rhi::create_device(&device)) {
        state.SkipWithError("no device");
        return;
    }
    rhi::Queue queue = rhi::create_queue(&device);
    std::vector<image::Gpu_Texture_Source> sources(b.paths.size());
    for (size_t i = 0; i < sources.size(); i++) sources[i].path = b.paths[i];
    std::vector<rhi::_Texture> textures(sources.size());

    double plain = 0, loader = 0, fresh = 0;
    const uint64_t decoded_bytes = (uint64_t)(b.decoded_mib * (1 << 20));
    int64_t decoded = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        plain_decode(b, cpus);
        plain += seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        touch_fresh_heap(&device, decoded_bytes, cpus);
        touch_fresh_heap(&device, decoded_bytes, 1);
        fresh += seconds_since(t0);

        rhi::Texture_Heap heap;
        t0 = std::chrono::steady_clock::now();
        const image::Gpu_Batch_Result r =
            image::load_gpu_textures_from_sources_mt_blit_into(&device, &queue, sources, textures, &heap);
        const double t = seconds_since(t0);
        loader += t;
        state.SetIterationTime(t);
        decoded = r.decoded;
        for (size_t i = textures.size(); i-- > 0;) rhi::destroy_texture(&textures[i]);
        rhi::destroy_texture_heap(&heap);
    }
    const double n = (double)state.iterations();
    if (cpus == 1) g_loader_one_cpu = loader / n;
    state.counters["plain_ms"] = plain / n * 1e3;
    state.counters["loader_ms"] = loader / n * 1e3;
    state.counters["overhead_pct"] = (loader / plain - 1) * 100;
    state.counters["fresh_ms"] = fresh / n * 1e3;
    state.counters["overhead_beyond_fresh_pct"] = ((loader - fresh) / plain - 1) * 100;
    if (g_loader_one_cpu > 0) state.counters["speedup_vs_1cpu"] = g_loader_one_cpu / (loader / n);
    state.counters["decoded"] = (double)decoded;
    state.counters["MiB_decoded"] = b.decoded_mib;
    state.SetLabel(std::to_string(cpus) + " CPU");

    rhi::destroy_queue(&queue);
    rhi::destroy_device(&device);
    sched_setaffinity(0, sizeof old, &old);
}

BENCHMARK(BM_TextureBatch)->Arg(1)->Arg(2)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
