// Light sampling throughput on one core: next-event samples at 1, 100 and
// 10,000 finite lights with the light tree on and off (each count's tree-off
// run is the peer of its tree-on run), intersect_scene_lights per call at the
// same counts (every light is tested, so the cost grows with the count), and
// environment samples of a corpus image with and without portals.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory_resource>
#include <random>
#include <vector>

#include "image/exr_internal.h"
#include "renderer/env_cdf.h"
#include "renderer/light_tree.h"

#include "rhi/prelude/prelude.h"
#include "renderer/shaders/gpu_types.h"
#include "renderer/shaders/openpbr_luts.msl.h"
#include "renderer/shaders/spectral.msl.h"
#include "renderer/shaders/node_functions.msl.h"
#include "renderer/shaders/bsdf.msl.h"
#include "renderer/shaders/openpbr_layering.msl.h"
#include "renderer/shaders/lights.msl.h"
#include "renderer/shaders/infinite_lights.msl.h"
#include "renderer/shaders/scene_lights.msl.h"
#include "support/bench_corpus.h"

namespace {

// Times three light routines over inputs that are costly to build and are therefore kept for the
// life of the process. The first two benchmarks share random scenes cached by light count, and the
// third uses one decoded environment image. Each fetches its data before the timed loop, then
// turns a running counter into a sampler or a ray, calls one routine and adds a successful result
// to a sink that the compiler must keep. The environment's parts are linked by raw addresses, so
// their owner stays in one place on the heap.
float4x4 frame(float3 x, float3 y, float3 z, float3 p) {
    return float4x4(float4(x.x, x.y, x.z, 0.0f), float4(y.x, y.y, y.z, 0.0f), float4(z.x, z.y, z.z, 0.0f),
                    float4(p.x, p.y, p.z, 1.0f));
}

// A scene of `count` lights of every kind scattered over a 100-unit box, with
// its tree.
struct Light_Scene {
    std::vector<Light> lights;
    renderer::Light_Tree_Result tree;
};

// The library may enter a benchmark function several times while it settles on an iteration count,
// so a scene and its tree are built on the first request for a count and found by linear search
// afterwards. The cache holds pointers, so growing the vector does not move a scene and earlier
// references stay valid.
const Light_Scene& light_scene(int count) {
    static std::vector<std::pair<int, Light_Scene*>> cache;
    for (auto& [n, scene] : cache)
        if (n == count) return *scene;
    auto* scene = new Light_Scene();
    // Seeding with the count makes each scene repeatable from run to run, and different counts get
    // unrelated layouts.
    std::mt19937 rng{uint32_t(count)};
    std::uniform_real_distribution<float> pos(-50.0f, 50.0f), unit(0.0f, 1.0f);
    for (int i = 0; i < count; ++i) {
        Light l;
        // Clears the whole struct first, so the fields not assigned below are zero rather than
        // indeterminate.
        std::memset(&l, 0, sizeof(l));
        // The five types take turns: 100 lights give 20 of each, while a count of 1 gives only
        // type 0, so that run measures a single kind.
        l.type = LightType(i % 5);
        float3 z = normalize(float3(pos(rng), pos(rng), pos(rng))), x, y;
        // Completes the random axis z to a full basis, which frame() stores as the first three
        // columns with the position as the fourth.
        build_orthonormal_basis(z, x, y);
        l.transform = frame(x, y, z, float3(pos(rng), pos(rng), pos(rng)));
        l.color = packed_float3(1.0f, 0.9f, 0.8f);
        l.intensity = 1.0f + 10.0f * unit(rng);
        l.size_a = 0.2f + unit(rng);
        l.size_b = 0.2f + unit(rng);
        l.texture_index = -1;
        l.spread = M_PI_F;
        scene->lights.push_back(l);
    }
    // The tree is built only once all lights are in place, because it describes this exact list;
    // adding or reordering lights afterwards would leave it out of step.
    scene->tree = renderer::build_light_tree(scene->lights, nullptr);
    cache.emplace_back(count, scene);
    return *scene;
}

void bm_nee_sample(benchmark::State& state) {
    const Light_Scene& scene = light_scene(int(state.range(0)));
    const bool use_tree = state.range(1) != 0;
    // A null pointer with a node count of zero selects the run without the tree; the two must
    // change together.
    const Light_Tree_Node* nodes = use_tree ? scene.tree.tree.nodes.data() : nullptr;
    const uint node_count = use_tree ? uint(scene.tree.tree.nodes.size()) : 0u;
    // The fixed seed gives the tree and uniform runs the same shading points, so their times can
    // be compared.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(-50.0f, 50.0f);
    std::vector<float3> points(1024);
    for (float3& p : points) p = float3(pos(rng), pos(rng), pos(rng));
    uint32_t k = 0;
    float sink = 0.0f;
    for (auto _ : state) {
        // The low ten bits of k pick the sampler's x and the rest its y: k = 2049 gives (1, 2) and
        // uses points[1]. The points repeat every 1024 iterations, but with a new y each time.
        Sampler s = Sampler::create(uint2(k & 1023u, k >> 10), 1024u, 0u);
        LightSample ls;
        if (sample_scene_light(scene.lights.data(), uint(scene.lights.size()), nullptr, 0, nodes, node_count, nullptr,
                               0, 0, nullptr, points[k & 1023u], float3(0, 0, 1), true, s, ls))
            sink += ls.Li.x / ls.pdf;
        ++k;
        benchmark::DoNotOptimize(sink);
    }
    // Counts iterations, not successes, so a call that returns no sample still counts as an item.
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(use_tree ? "tree" : "uniform");
}

void bm_intersect_scene_lights(benchmark::State& state) {
    const Light_Scene& scene = light_scene(int(state.range(0)));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(-50.0f, 50.0f), unit(0.0f, 1.0f);
    // Rays are drawn before the loop so that random number generation is not timed. The size is a
    // power of two, which lets the mask with 1023 wrap the index.
    std::vector<float3> origins(1024), directions(1024);
    for (int i = 0; i < 1024; ++i) {
        origins[i] = float3(pos(rng), pos(rng), pos(rng));
        directions[i] = uniformSampleSphere(float2(unit(rng), unit(rng)));
    }
    uint32_t k = 0;
    float sink = 0.0f;
    for (auto _ : state) {
        // These outputs start uninitialised and are read only when the call reports a hit.
        float t, density;
        float3 Le;
        uint i = k++ & 1023u;
        if (intersect_scene_lights(scene.lights.data(), uint(scene.lights.size()), 0,
                                   scene.tree.tree.nodes.data(), uint(scene.tree.tree.nodes.size()),
                                   scene.tree.tree.leaf_map.data(), 0, nullptr, origins[i], directions[i], 1e20f, t,
                                   Le, density))
            sink += Le.x * density;
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The corpus image at full size, its distribution and a texture over it.
struct Environment {
    std::vector<float> rgba;
    renderer::Env_CDF_Result cdf;
    Lmk_Texture_View view{};
    std::vector<BindlessResource> heap;
    std::vector<uint> table;
    Infinite_Light light;
    bool ok = false;
};

// The lambda runs on the first call only, and its result, good or bad, is kept. An early return
// leaves ok false, so callers must test ok before using the other members.
const Environment& environment() {
    static Environment* env = [] {
        auto* e = new Environment();
        std::ifstream file(lmk_bench::corpus_file("exr/Tiles/GoldenGate.exr"), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The pool is declared before the image and outlives the copy into rgba below; nothing
        // kept in the result may point into it, as it is released when the lambda ends.
        std::pmr::monotonic_buffer_resource pool;
        image::Image img;
        // A file that cannot be opened yields no bytes, so this test covers a missing file as well
        // as a failed decode.
        if (bytes.empty() ||
            !image::_decode_exr_from_memory_into(bytes.data(), int64_t(bytes.size()), &img, true, &pool))
            return e;
        const float* px = reinterpret_cast<const float*>(img.pixels);
        e->rgba.assign(px, px + img.width * img.height * 4);
        e->cdf = renderer::build_env_cdf_from_rgba_f32(e->rgba, int32_t(img.width), int32_t(img.height), nullptr);
        e->view.kind = LMK_OBJECT_KIND_TEXTURE;
        e->view.format = LMK_TEXEL_RGBA32_FLOAT;
        e->view.width = uint32_t(img.width);
        e->view.height = uint32_t(img.height);
        // A row is width times 16 bytes, four floats of 4 bytes per texel: 1024 texels take 16,384
        // bytes.
        e->view.row_pitch = uint64_t(img.width) * 16;
        // The view borrows the storage of rgba, which must not be resized from here on.
        e->view.data = reinterpret_cast<uint8_t*>(e->rgba.data());
        e->heap.assign(2, BindlessResource{0});
        e->heap[1].raw_id = reinterpret_cast<uint64_t>(&e->view);
        // The single table entry, 1, is the index of the heap slot that holds the view's address.
        e->table = {1u};
        std::memset(&e->light, 0, sizeof(e->light));
        e->light.type = InfiniteLightType::Environment_Map;
        e->light.transform = float4x4(1.0f);
        e->light.world_to_light = float4x4(1.0f);
        e->light.color = packed_float3(1.0f, 1.0f, 1.0f);
        e->light.intensity = 1.0f;
        e->light.width = uint32_t(img.width);
        e->light.height = uint32_t(img.height);
        e->light.flags = 2u;
        e->light.cdf_buffer_addr = reinterpret_cast<uint64_t>(e->cdf.table.data.data());
        e->ok = e->cdf.ok;
        return e;
    }();
    return *env;
}

void bm_environment_sample(benchmark::State& state) {
    // This check comes before environment() so that the one-time load is not attempted, and its
    // failure not kept, when the corpus is unavailable.
    if (!lmk_bench::need_corpus(state)) return;
    const Environment& env = environment();
    if (!env.ok) {
        state.SkipWithError("corpus image did not load");
        return;
    }
    Light_Portal portals[2];
    std::memset(portals, 0, sizeof(portals));
    portals[0].center = packed_float3(0.0f, 2.0f, 0.0f);
    portals[0].width = 2.0f;
    portals[0].height = 1.5f;
    portals[0].right = packed_float3(1, 0, 0);
    portals[0].up = packed_float3(0, 0, 1);
    portals[0].normal = packed_float3(0, -1, 0);
    // The copy carries over width, height and up, so only the centre, right and normal are
    // replaced. Both portals keep normal = right x up, here (0, 1, 0) x (0, 0, 1) = (1, 0, 0), and
    // both normals face the side of the origin, where the shading point lies.
    portals[1] = portals[0];
    portals[1].center = packed_float3(-3.0f, 0.0f, 1.0f);
    portals[1].right = packed_float3(0, 1, 0);
    portals[1].normal = packed_float3(1, 0, 0);
    // Must not exceed 2, the size of the array above; zero also passes a null portal pointer.
    const uint portal_count = uint(state.range(0));
    const uint64_t table = reinterpret_cast<uint64_t>(env.table.data());
    const ResourceDescriptorHeap_t heap(env.heap.data());
    uint32_t k = 0;
    float sink = 0.0f;
    for (auto _ : state) {
        Sampler s = Sampler::create(uint2(k & 1023u, k >> 10), 1024u, 0u);
        ++k;
        LightSample ls;
        if (sample_environment_infinite_light(env.light, float3(0.0f), float3(0, 0, 1), table, heap,
                                              portal_count ? portals : nullptr, portal_count, s, ls, true))
            sink += ls.Li.x / ls.pdf;
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(portal_count ? "two portals" : "no portals");
}

}  // namespace

// Gives six runs, each of the three counts with the tree off (0) and on (1).
BENCHMARK(bm_nee_sample)->ArgsProduct({{1, 100, 10000}, {0, 1}});
BENCHMARK(bm_intersect_scene_lights)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(bm_environment_sample)->Arg(0)->Arg(2);
