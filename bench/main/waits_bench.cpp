// The waits a user meets around the samples, each to the first image that
// shows what was asked for, at 1280 x 720. Pin the process to measure a given
// CPU count (`taskset -c 2,3` for two): the device and the texture decoders
// use the CPUs the process may run on.
//
// Cold_Start: the whole program on resources/Simple.lmk on a fresh install:
// a fresh shader cache folder every iteration holding only what the build
// puts in the cache (made untimed first). Counters: first_frame_s (the
// first interface frame drawn), first_image_s (the first finished sample),
// max_frame_gap_s (the longest time between two interface frames up to the
// first image: the window's longest freeze).
//
// Second_Scene: the corpus Teapot.usd loaded into a program that shows
// Simple.lmk, from a cache that holds what Simple.lmk needed (copied afresh
// every iteration, so the teapot's materials are new to it every time).
// first_image_s runs from the load request to the teapot's first sample.
//
// Structural_Edit: "+ New Material" in a program that shows Simple.lmk
// (each iteration adds one more material: a new function text). edit_s runs
// from the request to the first sample with the new material set;
// max_frame_gap_s is the window's longest freeze meanwhile.
//
// Live_Link_Reload: see below.
//
// Texture_Scene: the whole program on a generated USD stage of 40 textured
// quads, each with its own 2048 x 2048 texture (20 PNG, 20 JPEG, written
// once per run into a temporary folder), warm shader cache. Counters as for
// Cold_Start, plus texture_mib (the files' size).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma clang diagnostic pop

#include "common/cpu.h"
#include "common/format.h"
#include "image/png_writer.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "main/materials.h"
#include "renderer/kernel_family.h"
#include "renderer/renderer.h"
#include "renderer/scene.h"
#include "renderer/shaders/shader_sources.h"
#include "rhi/shader.h"
#include "rhi/shader_compiler.h"
#include "support/bench_corpus.h"
#include "ui/render.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The folders made here, removed when the benchmark ends: the texture scene
// alone is some 30 MB, and runs would otherwise pile them up in the temporary
// folder.
struct Made_Dirs {
    std::vector<std::string> paths;
    ~Made_Dirs() {
        std::error_code ec;
        for (const std::string& p : paths) fs::remove_all(p, ec);
    }
};

std::string fresh_dir(const char* what) {
    static Made_Dirs made;
    static int counter = 0;
    fs::path p = fs::temp_directory_path() / common::format("lmk_waits_%d_%s_%d", int(getpid()), what, counter++);
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p, ec);
    made.paths.push_back(p.string());
    return p.string();
}

// ---------------------------------------------------------------------------
// The program, watched frame by frame.

struct Watch {
    std::chrono::steady_clock::time_point start;
    double first_frame_s = -1, first_image_s = -1, max_gap_s = 0;
    // Structural edit: requested at `edit_at_s`, done at `edit_done_s`.
    bool edit = false;
    int edit_stage = 0;
    uint64_t version_before = 0;
    double edit_at_s = -1, edit_done_s = -1, edit_max_gap_s = 0;
    // Interface frames drawn during the edit (main-loop frames and frames
    // drawn while a step runs).
    uint64_t edit_frames = 0, busy_frames_at_edit = 0;
};

void before_frame(test::App_State* app, int32_t, void* user) {
    Watch* w = static_cast<Watch*>(user);
    const double now = seconds_since(w->start);
    // The window's freezes are read from the presentation clock, which frames
    // drawn while a step runs also move (the time between two calls of this
    // hook spans the whole step).
    // The hook runs before the frame: the frame before it was drawn.
    if (w->first_frame_s < 0 && app->ui_render_ready) w->first_frame_s = now;
    if (w->first_image_s < 0 && app->viewport_target.sample_count >= 1) {
        w->first_image_s = now;
        // Frames drawn while a step ran count too (the presentation clock).
        w->max_gap_s = std::max(w->max_gap_s, double(app->max_present_gap_ns) * 1e-9);
        if (!w->edit) app->window.state = platform::Window_State::Close_Requested;
    }
    if (!w->edit || w->first_image_s < 0) return;
    if (w->edit_stage == 1) w->edit_frames++;
    // The edit comes once the start's own work is over (kernels specialised
    // for the scene build off the main thread, from the second sample on).
    if (w->edit_stage == 0 &&
        (renderer::renderer_specialization_pending(app->renderer) || app->viewport_target.sample_count < 2))
        return;
    if (w->edit_stage == 0) {
        w->edit_stage = 1;
        w->version_before = app->renderer.material_version;
        w->edit_at_s = seconds_since(w->start);
        app->max_present_gap_ns = 0;
        w->busy_frames_at_edit = app->busy_frames;
        test::_create_new_scene_material(app, app->allocator);
    } else if (w->edit_stage == 1 && app->renderer.material_version != w->version_before &&
               app->viewport_target.sample_count >= 1) {
        w->edit_done_s = now;
        w->edit_stage = 2;
        w->edit_frames += app->busy_frames - w->busy_frames_at_edit;
        w->edit_max_gap_s = std::max(w->edit_max_gap_s, double(app->max_present_gap_ns) * 1e-9);
        app->window.state = platform::Window_State::Close_Requested;
    }
}

// The first scene, loaded by the hook: a program that sets its interface up
// first has drawn a frame by now.
bool first_scene(test::App_State* app, void* user) {
    Watch* w = static_cast<Watch*>(user);
    if (w->first_frame_s < 0 && app->last_present_ns != 0) w->first_frame_s = seconds_since(w->start);
    return test::app_load_scene_from_path(app, app->options.scene_path, app->allocator);
}

bool run_program(const std::string& scene, Watch* w) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "1280", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "720", 1);
    setenv("LUMAREK_FRAME_LIMIT", "100000", 1);
    if (!getenv("LMK_WAITS_LOG")) setenv("LUMAREK_LOG_LEVEL", "ERROR", 1);
    char program[] = "lumarek";
    char* argv[] = {program, const_cast<char*>(scene.c_str()), nullptr};
    const test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
    test::Run_Hooks hooks;
    hooks.before_frame = before_frame;
    hooks.first_scene = first_scene;
    hooks.user_data = w;
    w->start = std::chrono::steady_clock::now();
    return test::run(2, argv, upload, &hooks) == 0 && w->first_image_s >= 0;
}

std::string simple_scene() { return std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk"; }

void report(benchmark::State& state, double frame, double image, double gap, double n) {
    state.counters["first_frame_s"] = frame / n;
    state.counters["first_image_s"] = image / n;
    state.counters["max_frame_gap_s"] = gap / n;
    state.counters["cpus"] = double(common::usable_cpu_count());
}

// What the build leaves in the shader cache of the machine it runs on (the
// interface's raster source, the generic kernel family, the fallback material
// with the precompiled material prefix), made untimed in a fresh cache
// folder: a first start after installing.
void warm_like_the_build() {
    rhi::Device device;
    if (!rhi::create_device(&device)) return;
    rhi::Shader_Compile_Control material;
    material.shared_prefix = renderer::material_library_text();
    const std::string fallback = std::string(material.shared_prefix) +
                                 renderer::fallback_material_function("evaluate_material_0") + "\n";
    const std::pair<std::string, const rhi::Shader_Compile_Control*> texts[] = {
        {std::string(ui::ui_raster_source()), nullptr},
        {renderer::kernel_family_source(nullptr), nullptr},
        {fallback, &material}};
    for (const auto& [text, control] : texts) {
        rhi::Shader_Library lib;
        rhi::create_shader_library(&device, text, &lib, control);
        rhi::destroy_shader_library(&lib);
    }
    rhi::destroy_device(&device);
}

// A cache folder holding what the build leaves there and what a start on
// Simple.lmk adds, made once.
const std::string& warm_simple_cache() {
    static std::string dir;
    if (!dir.empty()) return dir;
    dir = fresh_dir("warm_cache");
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    warm_like_the_build();
    Watch w;
    run_program(simple_scene(), &w);
    return dir;
}

std::string copy_of(const std::string& dir) {
    std::string to = fresh_dir("cache_copy");
    std::error_code ec;
    fs::copy(dir, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return to;
}

void Cold_Start(benchmark::State& state) {
    double frame = 0, image = 0, gap = 0;
    for (auto _ : state) {
        const std::string cache = fresh_dir("cold_cache");
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        warm_like_the_build();
        Watch w;
        if (!run_program(simple_scene(), &w)) return state.SkipWithError("the program failed");
        frame += w.first_frame_s;
        image += w.first_image_s;
        gap += w.max_gap_s;
        state.SetIterationTime(w.first_image_s);
        std::error_code ec;
        fs::remove_all(cache, ec);
    }
    report(state, frame, image, gap, double(state.iterations()));
}
BENCHMARK(Cold_Start)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A second scene with other materials.

struct Second_Watch {
    Watch w;
    int stage = 0;
    double requested_s = -1, done_s = -1;
    std::string path;
};

void second_scene_frame(test::App_State* app, int32_t frame, void* user) {
    Second_Watch* s = static_cast<Second_Watch*>(user);
    before_frame(app, frame, &s->w);
    const double now = seconds_since(s->w.start);
    if (s->stage == 0 && s->w.first_image_s >= 0) {
        s->stage = 1;
        s->requested_s = now;
        s->w.first_image_s = -1;
        s->w.max_gap_s = 0;
        app->max_present_gap_ns = 0;
        app->window.state = platform::Window_State::Open;
        test::app_load_scene_from_path(app, s->path, app->allocator);
    } else if (s->stage == 1 && s->w.first_image_s >= 0) {
        s->done_s = now;
        s->stage = 2;
        app->window.state = platform::Window_State::Close_Requested;
    }
}

void Second_Scene(benchmark::State& state) {
    if (!lmk_bench::need_corpus(state)) return;
    const std::string warm = warm_simple_cache();
    double image = 0, gap = 0;
    for (auto _ : state) {
        const std::string cache = copy_of(warm);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        Second_Watch s;
        s.path = lmk_bench::corpus_file("usd/full_assets/Teapot/Teapot.usd");
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("LUMAREK_VIEWPORT_WIDTH", "1280", 1);
        setenv("LUMAREK_VIEWPORT_HEIGHT", "720", 1);
        setenv("LUMAREK_FRAME_LIMIT", "100000", 1);
        if (!getenv("LMK_WAITS_LOG")) setenv("LUMAREK_LOG_LEVEL", "ERROR", 1);
        std::string scene = simple_scene();
        char program[] = "lumarek";
        char* argv[] = {program, scene.data(), nullptr};
        const test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        test::Run_Hooks hooks;
        hooks.before_frame = second_scene_frame;
        hooks.user_data = &s;
        s.w.start = std::chrono::steady_clock::now();
        if (test::run(2, argv, upload, &hooks) != 0 || s.done_s < 0)
            return state.SkipWithError("the program failed");
        image += s.done_s - s.requested_s;
        gap += s.w.max_gap_s;
        state.SetIterationTime(s.done_s - s.requested_s);
        std::error_code ec;
        fs::remove_all(cache, ec);
    }
    const double n = double(state.iterations());
    state.counters["first_image_s"] = image / n;
    state.counters["max_frame_gap_s"] = gap / n;
}
BENCHMARK(Second_Scene)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A structural edit.

void Structural_Edit(benchmark::State& state) {
    const std::string warm = warm_simple_cache();
    double edit = 0, gap = 0, fps = 0;
    for (auto _ : state) {
        const std::string cache = copy_of(warm);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        Watch w;
        w.edit = true;
        if (!run_program(simple_scene(), &w) || w.edit_done_s < 0) {
            std::fprintf(stderr, "edit stage %d, first image %.2f s\n", w.edit_stage, w.first_image_s);
            return state.SkipWithError("the program failed");
        }
        edit += w.edit_done_s - w.edit_at_s;
        gap += w.edit_max_gap_s;
        fps += double(w.edit_frames) / (w.edit_done_s - w.edit_at_s);
        state.SetIterationTime(w.edit_done_s - w.edit_at_s);
        std::error_code ec;
        fs::remove_all(cache, ec);
    }
    const double n = double(state.iterations());
    state.counters["edit_s"] = edit / n;
    state.counters["max_frame_gap_s"] = gap / n;
    state.counters["frames_per_s"] = fps / n;
}
BENCHMARK(Structural_Edit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A live-link package reload.

struct Reload_Watch {
    Watch w;
    // 0: showing the package; 1: rewritten, the reload not seen yet; 2:
    // reloaded (the accumulation restarted), its first sample not there yet.
    int stage = 0;
    double written_s = -1, done_s = -1, max_gap_s = 0;
    uint64_t frames = 0, busy_frames_at_write = 0;
    std::string dir;
    lmk_pack::Package_Desc desc = lmk_pack::simple_scene();
};

void reload_frame(test::App_State* app, int32_t, void* user) {
    Reload_Watch* r = static_cast<Reload_Watch*>(user);
    const double now = seconds_since(r->w.start);
    const renderer::Render_Target& t = app->viewport_target;
    if (r->stage == 0) {
        // Once the start's own work is over, the exporter writes the
        // package anew (another base colour): the manifest changed.
        if (t.sample_count < 1 || renderer::renderer_specialization_pending(app->renderer)) return;
        for (lmk_pack::Node_Entry& n : r->desc.materials[0].graph.nodes) {
            if (r->desc.materials[0].graph.strings[n.type] != "lumarek:open_pbr_surface") continue;
            for (lmk_pack::Socket_Entry& in : n.inputs)
                if (in.identifier == "base_color") in = lmk_pack::socket_floats("base_color", in.type, 0.1f, 0.6f, 0.2f);
        }
        if (!lmk_pack::write_package_files(lmk_pack::build_package(r->desc), r->dir)) {
            app->window.state = platform::Window_State::Close_Requested;
            return;
        }
        r->written_s = now;
        r->stage = 1;
        app->max_present_gap_ns = 0;
        r->busy_frames_at_write = app->busy_frames;
        return;
    }
    if (r->stage > 2) return;
    r->frames++;
    if (r->stage == 1 && t.sample_count == 0) r->stage = 2;
    if (r->stage == 2 && t.sample_count >= 1) {
        r->done_s = now;
        r->stage = 3;
        r->frames += app->busy_frames - r->busy_frames_at_write;
        r->max_gap_s = double(app->max_present_gap_ns) * 1e-9;
        app->window.state = platform::Window_State::Close_Requested;
    }
    if (now - r->written_s > 120) app->window.state = platform::Window_State::Close_Requested;
}

// Live_Link_Reload: the whole program following a package of the sample
// scene (written by the exporter's writer), warm shader cache; the package is
// written anew, as an exporter does, with another base colour for one
// material (the manifest changed: the whole package reloads). reload_s runs
// from the write to the first sample of the reloaded package;
// max_frame_gap_s and frames_per_s are the window's meanwhile.
void Live_Link_Reload(benchmark::State& state) {
    const std::string warm = warm_simple_cache();
    double reload = 0, gap = 0, fps = 0;
    for (auto _ : state) {
        const std::string cache = copy_of(warm);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        Reload_Watch r;
        r.dir = fresh_dir("package");
        if (!lmk_pack::write_package_files(lmk_pack::build_package(r.desc), r.dir))
            return state.SkipWithError("the package could not be written");
        // The first write settles before the program starts following it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("LUMAREK_VIEWPORT_WIDTH", "1280", 1);
        setenv("LUMAREK_VIEWPORT_HEIGHT", "720", 1);
        setenv("LUMAREK_FRAME_LIMIT", "100000", 1);
        if (!getenv("LMK_WAITS_LOG")) setenv("LUMAREK_LOG_LEVEL", "ERROR", 1);
        char program[] = "lumarek";
        char* argv[] = {program, r.dir.data(), nullptr};
        const test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
        test::Run_Hooks hooks;
        hooks.before_frame = reload_frame;
        hooks.user_data = &r;
        r.w.start = std::chrono::steady_clock::now();
        if (test::run(2, argv, upload, &hooks) != 0 || r.done_s < 0) {
            std::fprintf(stderr, "reload stage %d\n", r.stage);
            return state.SkipWithError("the program failed");
        }
        const double d = r.done_s - r.written_s;
        reload += d;
        gap += r.max_gap_s;
        fps += double(r.frames) / d;
        state.SetIterationTime(d);
        std::error_code ec;
        fs::remove_all(cache, ec);
        fs::remove_all(r.dir, ec);
    }
    const double n = double(state.iterations());
    state.counters["reload_s"] = reload / n;
    state.counters["max_frame_gap_s"] = gap / n;
    state.counters["frames_per_s"] = fps / n;
}
BENCHMARK(Live_Link_Reload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The 40-texture scene.

constexpr int TEXTURES = 40, TEXTURE_SIZE = 2048;

// Image-like content: gradients, a few soft shapes and fine grain, different
// for every texture.
void fill_texture(std::vector<uint8_t>& px, int seed) {
    const int n = TEXTURE_SIZE;
    px.resize(size_t(n) * n * 4);
    uint32_t noise = 0x9E3779B9u * uint32_t(seed + 1);
    const float cx = float((seed * 37) % n), cy = float((seed * 91) % n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Grain in 4 x 4 cells: the files come out at about the size
            // photographs of this size have.
            uint32_t cell = uint32_t((x >> 2) * 73856093 ^ (y >> 2) * 19349663) * noise;
            cell ^= cell >> 15;
            const int grain = int((cell * 2654435761u) >> 30);
            const float dx = float(x) - cx, dy = float(y) - cy;
            const int ring = int(std::sqrt(dx * dx + dy * dy) / 24.0f) & 1;
            uint8_t* p = &px[(size_t(y) * n + x) * 4];
            p[0] = uint8_t((x * 255 / n + seed * 23 + grain) & 255);
            p[1] = uint8_t((y * 255 / n + ring * 40 + grain) & 255);
            p[2] = uint8_t((((x ^ y) >> 6) * 16 + seed * 7 + grain) & 255);
            p[3] = 255;
        }
}

struct Texture_Scene_Files {
    std::string dir, stage;
    double mib = 0;
    bool ok = false;
};

// Writes the textures on every CPU the process may use, then the stage: an
// 8 x 5 wall of quads, each bound to its own preview-surface material reading
// its own texture.
const Texture_Scene_Files& texture_scene() {
    static Texture_Scene_Files f;
    if (!f.dir.empty()) return f;
    f.dir = fresh_dir("texture_scene");
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto name = [](int i) { return common::format("tex_%02d.%s", i, i % 2 ? "jpg" : "png"); };
    auto work = [&] {
        std::vector<uint8_t> px;
        for (int i; (i = next.fetch_add(1)) < TEXTURES;) {
            fill_texture(px, i);
            const std::string path = f.dir + "/" + name(i);
            bool written = i % 2 ? stbi_write_jpg(path.c_str(), TEXTURE_SIZE, TEXTURE_SIZE, 4, px.data(), 90) != 0
                                 : image::write_png_rgba(path, TEXTURE_SIZE, TEXTURE_SIZE, px);
            if (!written) ok = false;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::max(1u, common::usable_cpu_count()); ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (!ok) return f;
    std::string usda = "#usda 1.0\n(\n    defaultPrim = \"Wall\"\n    metersPerUnit = 1\n    upAxis = \"Y\"\n)\n\n";
    usda += "def Xform \"Wall\"\n{\n";
    for (int i = 0; i < TEXTURES; ++i) {
        const float x = float(i % 8) * 2.2f - 7.7f, y = float(i / 8) * 2.2f - 4.4f;
        const std::string m = common::format("/Wall/Looks/M%d", i);
        usda += common::format(
            "    def Mesh \"Q%d\" (\n        prepend apiSchemas = [\"MaterialBindingAPI\"]\n    )\n    {\n"
            "        int[] faceVertexCounts = [4]\n        int[] faceVertexIndices = [0, 1, 2, 3]\n"
            "        point3f[] points = [(%f, %f, 0), (%f, %f, 0), (%f, %f, 0), (%f, %f, 0)]\n"
            "        normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)] (\n"
            "            interpolation = \"vertex\"\n        )\n"
            "        texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1), (0, 1)] (\n"
            "            interpolation = \"vertex\"\n        )\n"
            "        rel material:binding = <%s>\n    }\n",
            i, x - 1, y - 1, x + 1, y - 1, x + 1, y + 1, x - 1, y + 1, m);
    }
    usda += "    def Scope \"Looks\"\n    {\n";
    for (int i = 0; i < TEXTURES; ++i) {
        const std::string m = common::format("/Wall/Looks/M%d", i);
        usda += common::format(
            "        def Material \"M%d\"\n        {\n"
            "            token outputs:surface.connect = <%s/Surface.outputs:surface>\n"
            "            def Shader \"Surface\"\n            {\n"
            "                uniform token info:id = \"UsdPreviewSurface\"\n"
            "                color3f inputs:diffuseColor.connect = <%s/Texture.outputs:rgb>\n"
            "                float inputs:roughness = %f\n"
            "                token outputs:surface\n            }\n"
            "            def Shader \"Texture\"\n            {\n"
            "                uniform token info:id = \"UsdUVTexture\"\n"
            "                asset inputs:file = @%s@\n"
            "                float2 inputs:st.connect = <%s/St.outputs:result>\n"
            "                token inputs:sourceColorSpace = \"sRGB\"\n"
            "                float3 outputs:rgb\n            }\n"
            "            def Shader \"St\"\n            {\n"
            "                uniform token info:id = \"UsdPrimvarReader_float2\"\n"
            "                string inputs:varname = \"st\"\n"
            "                float2 outputs:result\n            }\n        }\n",
            i, m, m, 0.3f + 0.01f * float(i), name(i), m);
    }
    usda += "    }\n}\n";
    f.stage = f.dir + "/wall.usda";
    std::ofstream(f.stage) << usda;
    std::error_code ec;
    for (int i = 0; i < TEXTURES; ++i) f.mib += double(fs::file_size(f.dir + "/" + name(i), ec)) / 1048576.0;
    f.ok = true;
    return f;
}

void Texture_Scene(benchmark::State& state) {
    const Texture_Scene_Files& files = texture_scene();
    if (!files.ok) return state.SkipWithError("the texture scene could not be written");
    const std::string cache = fresh_dir("texture_cache");
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    Watch warm;  // untimed: fills the shader cache
    if (!run_program(files.stage, &warm)) return state.SkipWithError("the program failed");
    double frame = 0, image = 0, gap = 0;
    for (auto _ : state) {
        Watch w;
        if (!run_program(files.stage, &w)) return state.SkipWithError("the program failed");
        frame += w.first_frame_s;
        image += w.first_image_s;
        gap += w.max_gap_s;
        state.SetIterationTime(w.first_image_s);
    }
    report(state, frame, image, gap, double(state.iterations()));
    state.counters["texture_mib"] = files.mib;
    std::error_code ec;
    fs::remove_all(cache, ec);
}
BENCHMARK(Texture_Scene)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
