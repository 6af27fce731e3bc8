// Scene upload and live edits.
//
// Scene_Upload uploads (and destroys) the sample package and a scene of about
// one million triangles. The upload's parts are measured apart: the bottom-level
// builds (Blas_Build) against Embree committing the same triangles with the
// same build quality in the same run (Blas_Over_Embree reports the time ratio;
// target at most 1.2), the texture batch, and the environment tables.
// Instance_Update rewrites 1,000 or 10,000 instances and rebuilds the
// top-level structure; Sky_Edit rebakes a procedural sky and its table.
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/deflate.h"
#include "image/image_gpu.h"
#include "image/png_writer.h"
#include "ir_scene/lmk_to_gpu.h"
#include "logging/logger.h"
#include "renderer/env_cdf.h"
#include "renderer/renderer.h"
#include "renderer/scene.h"
#include "renderer/sky.h"
#include "rhi/acceleration_structure.h"
#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/queue.h"
#include "rhi/texture.h"

namespace {

// One device, queue and renderer shared by the benchmarks. The renderer keeps a pointer to the
// device member beside it, so a Gpu must stay where it was constructed and must not be copied or
// moved.
struct Gpu {
    rhi::Device device;
    rhi::Queue queue;
    renderer::Renderer r;
    Gpu() {
        logging::Log_Config quiet;
        quiet.min_level = logging::Level::Warn;
        logging::set_config_for_tests(quiet);
        rhi::create_device(&device);
        queue = rhi::create_queue(&device);
        // The renderer is set up by hand: it gets the device and is marked initialized, and its
        // other members keep their defaults.
        r.device = &device;
        r.initialized = true;
    }
};
Gpu& gpu() {
    // Built on the first call and never deleted, so no destructor runs for it at program exit.
    static Gpu* g = new Gpu;
    return *g;
}

// A grid of (n + 1)^2 vertices and 2 n^2 triangles.
gpu_scene::Mesh grid_mesh(uint32_t n) {
    gpu_scene::Mesh m;
    // Row by row with x innermost, so vertex (x, y) has index y * (n + 1) + x, which the index
    // loop below relies on.
    for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x)
            m.positions.push_back({float(x) / n, std::sin(float(x + y) * 0.05f) * 0.1f, float(y) / n});
    m.normals.assign(m.positions.size(), {0, 1, 0});
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            // The cell's four corners. With n = 8, cell x = 0, y = 1 has a = 9, b = 10, c = 18 and
            // d = 19.
            const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            // Both triangles share the edge b-c and wind so that their geometric normals point
            // towards +y, the side of the vertex normals.
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    m.submeshes.push_back({0, uint32_t(m.indices.size()), 0});
    return m;
}

maths::Mat4 at(float x) {
    maths::Mat4 m;
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
    // The translation sits in the last outer index: [3][0] is x, and Instance_Update writes [3][1]
    // to move along y.
    m.m[3][0] = x;
    return m;
}

gpu_scene::Scene million_scene() {
    gpu_scene::Scene s;
    for (int i = 0; i < 4; ++i) s.meshes.push_back(grid_mesh(354));  // 4 x 250,632 triangles
    // Each instance has a mesh of its own, so no geometry is shared. A grid spans 0 to 1 in x, so
    // steps of 1 lay the four edge to edge.
    for (uint32_t i = 0; i < 4; ++i) {
        gpu_scene::Instance in;
        in.mesh_index = i;
        in.transform = at(float(i));
        s.instances.push_back(std::move(in));
    }
    return s;
}

void Scene_Upload(benchmark::State& state) {
    Gpu& g = gpu();
    gpu_scene::Scene scene;
    // Argument 0 loads the package, 1 generates the grids. Either happens before the loop and
    // stays out of the time.
    if (state.range(0) == 0) {
        ir_scene::Lmk_Load_Result loaded = ir_scene::load_and_convert_lmk_file(
            std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", std::pmr::get_default_resource());
        if (!loaded.ok) {
            state.SkipWithError("the sample package does not load");
            return;
        }
        scene = std::move(loaded.scene);
    } else {
        scene = million_scene();
    }
    // Counted per mesh, not per instance: a mesh placed several times counts once.
    uint64_t triangles = 0;
    for (const gpu_scene::Mesh& m : scene.meshes) triangles += m.indices.size() / 3;
    for (auto _ : state) {
        renderer::Scene_GPU up;
        // SkipWithError does not leave the loop body, so the destroy below also runs after a
        // failed upload. It is part of the measured time as well.
        if (renderer::scene_gpu_upload(&g.r, &g.queue, &scene, nullptr, nullptr, &up) != renderer::Render_Error::None)
            state.SkipWithError("upload failed");
        renderer::scene_gpu_destroy(&up, nullptr);
    }
    state.counters["triangles"] = double(triangles);
    gpu_scene::destroy_scene(&scene, nullptr);
}
BENCHMARK(Scene_Upload)->ArgName("million")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bottom-level structures of the million-triangle scene through the
// device, and the same triangles committed to Embree directly.
struct Blas_Bench {
    gpu_scene::Mesh mesh = grid_mesh(707);  // 999,698 triangles
    rhi::Gpu_Heap heap;
    // Created once with the bench, so the cost of starting Embree is in no measurement.
    RTCDevice embree = rtcNewDevice(nullptr);
    Blas_Bench() {
        // 12 bytes are three floats and 4 bytes one index. The heap holds all positions first and
        // the indices directly behind them, at offset vb, where device_build expects them.
        const uint64_t vb = mesh.positions.size() * 12, ib = mesh.indices.size() * 4;
        rhi::create_gpu_heap(&gpu().device, vb + ib + 16, rhi::Heap_Kind::Upload, &heap);
        rhi::Heap_Mapping m = rhi::gpu_heap_cpu_range(heap);
        std::memcpy(m.bytes, mesh.positions.data(), vb);
        std::memcpy(m.bytes + vb, mesh.indices.data(), ib);
    }
    // Returns the wall time in seconds of one complete build. Filling in the descriptions comes
    // before the first clock reading and the destruction after the second.
    double device_build() {
        const uint64_t vb = mesh.positions.size() * 12;
        rhi::Geometry_Desc d;
        d.kind = rhi::Geometry_Kind::Triangles;
        d.triangles.vertex_address = rhi::gpu_heap_range(heap).address;
        d.triangles.vertex_bytes = vb;
        d.triangles.vertex_stride = 12;
        d.triangles.vertex_count = mesh.positions.size();
        // For this mesh's 708 x 708 = 501,264 vertices the indices start 6,015,168 bytes into the
        // heap.
        d.triangles.index_address = d.triangles.vertex_address + vb;
        d.triangles.index_bytes = mesh.indices.size() * 4;
        d.triangles.triangle_count = mesh.indices.size() / 3;
        rhi::BLAS_Desc bd;
        // The span only refers to d, which therefore has to outlive the create_blas call.
        bd.geometries = std::span<const rhi::Geometry_Desc>(&d, 1);
        // Counterpart of the high build quality in embree_commit. Change both together, or the
        // ratio compares different kinds of build.
        bd.flags = rhi::BLAS_FLAG_PREFER_FAST_INTERSECTION;
        const auto t0 = std::chrono::steady_clock::now();
        rhi::BLAS blas;
        rhi::create_blas(&gpu().device, bd, &blas);
        rhi::Cmd_Pool pool;
        rhi::create_cmd_pool(&gpu().device, &pool);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_buffer_begin(&pool, &cmd);
        rhi::cmd_build_blas(&cmd, &blas);
        rhi::cmd_buffer_end(&cmd);
        // The wait puts the build itself inside the measured time, and lets the pool and structure
        // be destroyed afterwards.
        rhi::queue_submit_and_wait(&gpu().queue, &cmd);
        const auto t1 = std::chrono::steady_clock::now();
        rhi::destroy_cmd_pool(&pool);
        rhi::destroy_blas(&blas);
        return std::chrono::duration<double>(t1 - t0).count();
    }
    double embree_commit() {
        const auto t0 = std::chrono::steady_clock::now();
        RTCScene scene = rtcNewScene(embree);
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);
        RTCGeometry geo = rtcNewGeometry(embree, RTC_GEOMETRY_TYPE_TRIANGLE);
        // Embree reads the shared arrays in place, without a copy, so the mesh must not change or
        // go away while the scene exists. The arguments after the pointer are byte offset, stride
        // and element count.
        rtcSetSharedGeometryBuffer(geo, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, mesh.positions.data(), 0, 12,
                                   mesh.positions.size());
        rtcSetSharedGeometryBuffer(geo, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, mesh.indices.data(), 0, 12,
                                   mesh.indices.size() / 3);
        rtcSetGeometryBuildQuality(geo, RTC_BUILD_QUALITY_HIGH);
        // Embree takes up the buffers and quality set above only when the geometry is committed,
        // so this comes before the scene's commit.
        rtcCommitGeometry(geo);
        rtcAttachGeometry(scene, geo);
        // The scene holds its own reference after attaching, so the geometry lives until
        // rtcReleaseScene.
        rtcReleaseGeometry(geo);
        // The hierarchy is built here, and the call returns once it is complete.
        rtcCommitScene(scene);
        const auto t1 = std::chrono::steady_clock::now();
        rtcReleaseScene(scene);
        return std::chrono::duration<double>(t1 - t0).count();
    }
};
Blas_Bench& blas_bench() {
    static Blas_Bench* b = new Blas_Bench;
    return *b;
}

void Blas_Build(benchmark::State& state) {
    // Only the returned seconds count, so building the mesh and heap on the first blas_bench()
    // call does not distort the result.
    for (auto _ : state) state.SetIterationTime(blas_bench().device_build());
    state.counters["triangles"] = double(blas_bench().mesh.indices.size() / 3);
}
BENCHMARK(Blas_Build)->Unit(benchmark::kMillisecond)->UseManualTime();

void Embree_Commit(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(blas_bench().embree_commit());
}
BENCHMARK(Embree_Commit)->Unit(benchmark::kMillisecond)->UseManualTime();

// Alternates the two builds so that a change in the machine's load affects both sums. The reported
// time covers both together; the counter is the comparison, for example 0.66 s over 0.60 s gives
// 1.1.
void Blas_Over_Embree(benchmark::State& state) {
    double dev = 0, raw = 0;
    for (auto _ : state) {
        dev += blas_bench().device_build();
        raw += blas_bench().embree_commit();
    }
    state.counters["ratio"] = dev / raw;
}
BENCHMARK(Blas_Over_Embree)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The texture batch of an upload: 64 embedded 512 x 512 PNGs.
void Texture_Batch(benchmark::State& state) {
    std::vector<uint8_t> px(512 * 512 * 4);
    // Scattered bytes rather than a flat image: index 1 gives 158, index 2 gives 60.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 2654435761u) >> 24);
    image::Byte_Buffer png;
    image::encode_png_to_memory(512, 512, px, &png);
    std::vector<image::Gpu_Texture_Source> sources(64);
    // All 64 sources view the same encoded bytes, so the buffer may be freed only after the loop.
    for (image::Gpu_Texture_Source& s : sources) s.bytes = std::span<const uint8_t>(png.data, png.size);
    for (auto _ : state) {
        std::vector<rhi::_Texture> textures(sources.size());
        rhi::Texture_Heap heap;
        image::load_gpu_textures_from_sources_mt_blit_into(&gpu().device, &gpu().queue, sources, textures, &heap);
        // The textures are destroyed before the heap that was filled along with them; both steps
        // are timed.
        for (rhi::_Texture& t : textures) rhi::destroy_texture(&t);
        rhi::destroy_texture_heap(&heap);
    }
    state.counters["textures"] = 64;
    image::byte_buffer_free(&png);
}
BENCHMARK(Texture_Batch)->Unit(benchmark::kMillisecond)->UseRealTime();

// One environment table from 2048 x 1024 float pixels.
void Environment_Table(benchmark::State& state) {
    std::vector<float> px(2048 * 1024 * 4);
    // With a 64-bit size_t the product is not cut to 32 bits, so values grow with the index: about
    // 0.618 at 1 and 1.236 at 2.
    for (size_t i = 0; i < px.size(); ++i) px[i] = float((i * 2654435761u) >> 16) / 65536.0f;
    for (auto _ : state) {
        renderer::Env_CDF_Result t = renderer::build_env_cdf_from_rgba_f32(px, 2048, 1024, nullptr);
        // Keeps the compiler from discarding a table that nothing else reads.
        benchmark::DoNotOptimize(t.table.data.data());
    }
}
BENCHMARK(Environment_Table)->Unit(benchmark::kMillisecond)->UseRealTime();

void Instance_Update(benchmark::State& state) {
    Gpu& g = gpu();
    const uint32_t n = uint32_t(state.range(0));
    gpu_scene::Scene scene;
    // One mesh of 128 triangles serves every instance, so the scene grows only in its instance
    // count.
    scene.meshes.push_back(grid_mesh(8));
    for (uint32_t i = 0; i < n; ++i) {
        gpu_scene::Instance in;
        in.transform = at(float(i));
        scene.instances.push_back(std::move(in));
    }
    renderer::Scene_GPU up;
    if (renderer::scene_gpu_upload(&g.r, &g.queue, &scene, nullptr, nullptr, &up) != renderer::Render_Error::None) {
        state.SkipWithError("upload failed");
        return;
    }
    float shift = 0;
    for (auto _ : state) {
        shift += 1.0f;
        // Only the first instance moves, to a new height each time, yet the update is handed the
        // whole scene.
        scene.instances[0].transform.m[3][1] = shift;
        if (renderer::scene_gpu_update_instances(&g.r, &g.queue, &up, scene) != renderer::Render_Error::None)
            state.SkipWithError("update failed");
    }
    renderer::scene_gpu_destroy(&up, nullptr);
    gpu_scene::destroy_scene(&scene, nullptr);
}
BENCHMARK(Instance_Update)->ArgName("instances")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A dragged sky slider: every edit changes the turbidity, so each one
// rebakes the sky, replaces its texture and rebuilds the table.
void Sky_Edit(benchmark::State& state) {
    Gpu& g = gpu();
    gpu_scene::Scene scene;
    Infinite_Light sky;
    // Clears the fields not set below. The texture index needs its explicit -1, since zero would
    // be a valid index.
    std::memset(&sky, 0, sizeof sky);
    sky.type = InfiniteLightType::Procedural_Sky;
    sky.texture_index = -1;
    for (int i = 0; i < 4; ++i) sky.transform[i][i] = sky.world_to_light[i][i] = 1.0f;
    sky.color = packed_float3{1, 1, 1};
    sky.intensity = 1;
    scene.infinite_lights.push_back(sky);
    renderer::Scene_GPU up;
    if (renderer::scene_gpu_upload(&g.r, &g.queue, &scene, nullptr, nullptr, &up) != renderer::Render_Error::None) {
        state.SkipWithError("upload failed");
        return;
    }
    float turbidity = 2;
    for (auto _ : state) {
        // Runs from 2.25 in quarter steps to 9.25, then returns to 2, so two successive edits
        // never carry the same value.
        turbidity = turbidity > 9 ? 2 : turbidity + 0.25f;
        // The turbidity travels in an element of the light's transform. The edit changes the local
        // light, which is passed to the update directly, not the copy pushed into the scene.
        sky.transform[3][0] = turbidity;
        renderer::scene_gpu_update_lights(&g.r, &up, {}, std::span<const Infinite_Light>(&sky, 1), &scene, nullptr);
    }
    // Read after the last edit, so textures piling up in the scene from edit to edit would show
    // here.
    state.counters["textures"] = double(scene.textures.size());
    renderer::scene_gpu_destroy(&up, nullptr);
    gpu_scene::destroy_scene(&scene, nullptr);
}
BENCHMARK(Sky_Edit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
