// A live-link package with large embedded images, rewritten by its exporter:
// what the program holds at rest and while it takes the new version in, and
// how long the main thread's frames get meanwhile.
//
// The whole program (SDL's dummy driver, the default layout, the viewport
// refining at 320 x 180) follows a copy of resources/Simple.lmk to which
// LMK_RELOAD_IMAGE_MIB (default 256) MiB of embedded images were added: PNGs
// of noise, 16 MiB each, stored uncompressed as a photograph nearly is. Once
// the viewport has settled, a thread of this process, standing in for the
// exporter, writes a new version. Three rewrites, one after the other has
// been taken in and shown its first sample. The versions (`Change`):
//   0 materials and manifest: the materials slice (every image in it, the
//     backdrop's colour changed), then the manifest, under `export.lock`, as
//     an exporter writes a long version (README, "Live link");
//   1 manifest only: the manifest written again with the same bytes, every
//     slice left as it was (an exporter that saves without a change);
//   2 materials slice only: the materials slice alone (the backdrop's colour
//     changed), renamed into place, as a streaming exporter writes;
//   3 instance moved: the instances slice alone, the sphere moved;
//   4 mesh points changed: the sphere's geometry file with its points
//     scaled, then the manifest (the package is read again whole);
//   5 mesh replaced: the sphere's geometry file replaced by a sphere of about
//     a million triangles (a new one each time), then the manifest;
//   6 material value, then geometry: the materials slice alone (the
//     backdrop's colour changed); once it is taken in, the sphere's points
//     changed as in 4. The frames of both count;
//   7 an image changed (with images only): the materials slice alone, its
//     first embedded image replaced by another of the same size.
//
// The peer, run the same way in the same program: the same package without
// images (Images/0).
//
// Counters (the worst of the three rewrites):
//   rss_rise_per_image: the rise over the images' bytes;
//   rss_mb_rest: resident size (VmRSS) just before a rewrite;
//   rss_mb_peak: the highest resident size from the write to the new
//     version's first sample (sampled every 2 ms once the exporter, which
//     stands in this process, has written the version and let its own
//     copy of the files go);
//   rss_mb_rise: the peak less the rest before the same rewrite;
//   frame_ms_rest: the median main-thread frame before the rewrite;
//   longest_frame_ms: the longest main-thread frame from the write to the
//     new version's first sample;
//   switch_frame_ms: the frame that took the new version in (the one after
//     which the link holds no version still to take);
//   image_mib: the embedded images' bytes.
// LMK_RELOAD_FRAMES=1 prints each frame from the write to the new version's
// first sample (when it ended on the monotonic clock, as `perf record -k mono`
// stamps its samples, its time, the reload's state, the viewport's sample); LMK_STREAM_LOG=1 keeps
// the program's log.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image/png_writer.h"
#include "ir_scene/cpu/lmk/watcher.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "renderer/scene.h"
#include "stream_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lmk_pack;

constexpr int REWRITES = 3;
constexpr int IMAGE_SIDE = 2048;  // 16 MiB of RGBA a picture

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A stored PNG of noise, side x side.
Bytes noise_png(int side, uint32_t seed) {
    std::vector<uint8_t> rgba(size_t(side) * size_t(side) * 4);
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i + 8 <= rgba.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&rgba[i], &x, 8);
    }
    image::Byte_Buffer out{};
    if (!image::encode_png_to_memory(side, side, rgba, &out)) return {};
    Bytes bytes(out.data, out.data + out.size);
    image::byte_buffer_free(&out);
    return bytes;
}

// Geometry files in the package's folder; the sphere is prototype 1.
constexpr uint32_t SPHERE = 1;

enum Change : int {
    MATERIALS_AND_MANIFEST,
    MANIFEST_ONLY,
    MATERIALS_SLICE,
    INSTANCE_MOVED,
    MESH_POINTS,
    MESH_REPLACED,
    VALUE_THEN_GEOMETRY,
    IMAGE_CHANGED,
};

struct Reloads {
    std::string dir;
    Package_Desc desc = simple_scene();
    int images = 0;
    int change = 0;  // a Change
    bool geometry_phase = false;  // VALUE_THEN_GEOMETRY: the materials are in, the geometry follows

    // Main-thread frames: the time each before_frame call came.
    Clock::time_point last_frame{};
    int stage = 0;  // 0 settle, 1 rest, 2 written, 3 taken in
    int rewrite = 0;
    int rest_frames = 0;
    std::vector<double> rest_ms;
    double cur_rest_kb = 0;
    std::thread exporter;
    std::atomic<bool> written{false};

    std::atomic<bool> sampling{false}, stop_sampler{false};
    std::atomic<long> peak_kb{0};
    std::thread sampler;

    double rss_rest = 0, rss_peak = 0, rss_rise = 0, frame_rest = 0, longest_ms = 0, switch_ms = 0;
    double cur_longest = 0, cur_switch = 0;
    std::atomic<bool> failed{false};

    // The exporter stands in this process: the peak is sampled once it has
    // written the version whole and let its own copy of the files go, so
    // that only what the program holds is counted.
    void sample_loop() {
        while (!stop_sampler) {
            if (sampling && written) {
                const long kb = bench_stream::rss_kb();
                long seen = peak_kb.load();
                while (kb > seen && !peak_kb.compare_exchange_weak(seen, kb)) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // As an exporter writes a version: each file to a temporary name renamed
    // into place; a long version under `export.lock`, the manifest last, the
    // lock removed at the end (so the program sees the version whole, and
    // takes it in by a reload alone).
    // The exporter stands in this process: its copy of the file goes before
    // the file is renamed into place, so that the program's resident size
    // never counts it beside what the program reads.
    void put(const std::string& name, Bytes bytes) {
        const std::string path = dir + "/" + name, temp = path + ".tmp";
        const bool written = write_file(temp, bytes);
        Bytes().swap(bytes);
        if (!written || std::rename(temp.c_str(), path.c_str()) != 0) failed = true;
    }

    // The sphere's geometry written again, then the manifest, under the lock.
    void write_geometry_version(int k) {
        Geometry_Desc& g = desc.geometries[SPHERE];
        if (change == MESH_REPLACED) {
            // About a million triangles (2 x 1000 x 500), a new radius each time.
            Geometry_Desc dense = uv_sphere_geometry(0.8f + 0.01f * float(k), 1000, 500);
            dense.prototype_index = g.prototype_index;
            dense.id = g.id;
            dense.material_index = g.material_index;
            g = std::move(dense);
        } else {
            for (auto& p : g.positions)
                for (float& v : p) v *= 1.0f + 0.01f * float(k + 1);
        }
        geometry_compute_bounds(&g);
        const std::string lock = dir + "/export.lock";
        if (!write_file(lock, {})) failed = true;
        put("geometry/mesh_" + std::to_string(SPHERE) + ".geom", write_geometry(g));
        put("scene.lmk", write_manifest(desc));
        std::remove(lock.c_str());
    }

    void write_version(int k) {
        const std::string lock = dir + "/export.lock";
        switch (change) {
            case INSTANCE_MOVED:
                desc.instances[SPHERE].transform[12] += 0.1f;
                put("instances.lmk", write_instances_slice(desc));
                break;
            case MESH_POINTS:
            case MESH_REPLACED: write_geometry_version(k); break;
            case VALUE_THEN_GEOMETRY:
                if (geometry_phase) {
                    write_geometry_version(k);
                    break;
                }
                bench_stream::set_backdrop_color(&desc, 0.2f + 0.2f * float(k), 0.3f, 0.5f);
                put("materials.lmk", write_materials_slice(desc));
                break;
            case IMAGE_CHANGED:
                desc.textures.at(0).data = noise_png(IMAGE_SIDE, uint32_t(1000 + k));
                put("materials.lmk", write_materials_slice(desc));
                break;
            default:
                bench_stream::set_backdrop_color(&desc, 0.2f + 0.2f * float(k), 0.3f, 0.5f);
                if (change != MATERIALS_SLICE && !write_file(lock, {})) failed = true;
                if (change != MANIFEST_ONLY) put("materials.lmk", write_materials_slice(desc));
                if (change != MATERIALS_SLICE) put("scene.lmk", write_manifest(desc));
                if (change != MATERIALS_SLICE) std::remove(lock.c_str());
                break;
        }
        written = true;
    }

    // The files a version of this change writes that the link watches.
    std::vector<int> watched() const {
        switch (change) {
            case MATERIALS_SLICE:
            case IMAGE_CHANGED: return {lmk::WATCH_MATERIALS};
            case INSTANCE_MOVED: return {lmk::WATCH_INSTANCES};
            case MESH_POINTS:
            case MESH_REPLACED: return {lmk::WATCH_MANIFEST};
            case VALUE_THEN_GEOMETRY:
                return geometry_phase ? std::vector<int>{lmk::WATCH_MANIFEST} : std::vector<int>{lmk::WATCH_MATERIALS};
            default: return {lmk::WATCH_MANIFEST, lmk::WATCH_MATERIALS};
        }
    }

    // Whether the link took the version in: the written files are the ones
    // it knows, and it holds nothing still to take.
    bool taken_in(const test::App_State* app) const {
        if (!written || app->live_link_reload || app->live_link_waiting != 0) return false;
        for (int f : watched()) {
            lmk::File_Stamp now;
            if (!lmk::stat_file_stamp(dir + "/" + lmk::WATCH_FILE_NAMES[f], &now, nullptr)) return false;
            if (!(app->live_link_watcher.stamps[f] == now)) return false;
        }
        return true;
    }
};

void before_frame(test::App_State* app, int32_t frame, void* user) {
    Reloads* s = static_cast<Reloads*>(user);
    const Clock::time_point now = Clock::now();
    const double frame_ms = frame > 0 ? ms_between(s->last_frame, now) : 0;
    s->last_frame = now;
    const renderer::Render_Target& t = app->viewport_target;
    if (frame > 20000) {
        s->failed = true;
        app->window.state = platform::Window_State::Close_Requested;
        return;
    }
    if (s->stage >= 2 && getenv("LMK_RELOAD_FRAMES"))
        std::printf("frame %d at %.6f s: %.1f ms, written %d, reload %s, waiting %u, sample %u%s%s\n", frame,
                    std::chrono::duration<double>(now.time_since_epoch()).count(), frame_ms, int(s->written.load()),
                    !app->live_link_reload ? "none"
                    : app->live_link_reload->done.load() ? "read" : "reading",
                    app->live_link_waiting, t.sample_count, t.in_flight ? " in flight" : "",
                    renderer::renderer_specialization_pending(app->renderer) ? ", specialising" : "");
    switch (s->stage) {
        case 0:  // settle: a few samples, no kernel still specialising
            if (t.sample_count < 4 || renderer::renderer_specialization_pending(app->renderer)) return;
            s->stage = 1;
            s->rest_frames = 0;
            s->rest_ms.clear();
            return;
        case 1:  // at rest: 60 frames
            s->rest_ms.push_back(frame_ms);
            if (++s->rest_frames < 60) return;
            std::sort(s->rest_ms.begin(), s->rest_ms.end());
            s->frame_rest = std::max(s->frame_rest, s->rest_ms[s->rest_ms.size() / 2]);
            s->cur_rest_kb = double(bench_stream::rss_kb());
            s->rss_rest = std::max(s->rss_rest, s->cur_rest_kb / 1024);
            s->peak_kb = long(s->cur_rest_kb);
            s->sampling = true;
            s->cur_longest = s->cur_switch = 0;
            s->written = false;
            s->geometry_phase = false;
            if (s->exporter.joinable()) s->exporter.join();
            s->exporter = std::thread([s, k = s->rewrite] { s->write_version(k); });
            s->stage = 2;
            return;
        case 2:  // written: until the version is taken in
            s->cur_longest = std::max(s->cur_longest, frame_ms);
            if (!s->taken_in(app)) return;
            // The frame that ended just now took the version in.
            s->cur_switch = std::max(s->cur_switch, frame_ms);
            if (s->change == VALUE_THEN_GEOMETRY && !s->geometry_phase) {
                // The materials are in: the geometry follows.
                s->geometry_phase = true;
                s->written = false;
                s->exporter.join();
                s->exporter = std::thread([s, k = s->rewrite] { s->write_version(k); });
                return;
            }
            s->stage = 3;
            return;
        case 3:  // taken in: until the new version's first sample shows
            s->cur_longest = std::max(s->cur_longest, frame_ms);
            if (t.sample_count < 1 || !app->viewport_image_current) return;
            s->sampling = false;
            s->rss_peak = std::max(s->rss_peak, double(s->peak_kb.load()) / 1024);
            s->rss_rise = std::max(s->rss_rise, (double(s->peak_kb.load()) - s->cur_rest_kb) / 1024);
            s->longest_ms = std::max(s->longest_ms, s->cur_longest);
            s->switch_ms = std::max(s->switch_ms, s->cur_switch);
            if (++s->rewrite == REWRITES) {
                app->window.state = platform::Window_State::Close_Requested;
                return;
            }
            s->stage = 0;
            return;
        default: return;
    }
}

void Live_Link_Reload(benchmark::State& state) {
    int image_mib = int(state.range(0));
    if (image_mib > 0)
        if (const char* v = getenv("LMK_RELOAD_IMAGE_MIB")) image_mib = std::max(16, std::atoi(v));
    for (auto _ : state) {
        Reloads s;
        s.images = image_mib / 16;
        s.change = int(state.range(1));
        for (int i = 0; i < s.images; ++i)
            s.desc.textures.push_back(Texture_Desc{.usage = 1, .kind = 0, .path = "", .data = noise_png(IMAGE_SIDE, i)});
        s.sampler = std::thread([&s] { s.sample_loop(); });
        test::Run_Hooks hooks;
        hooks.before_frame = before_frame;
        hooks.user_data = &s;
        hooks.first_scene = [](test::App_State* app, void* user) {
            // The images go into the copy before it is opened.
            Reloads* r = static_cast<Reloads*>(user);
            write_file(r->dir + "/materials.lmk", write_materials_slice(r->desc));
            write_file(r->dir + "/scene.lmk", write_manifest(r->desc));
            return test::app_load_scene_from_path(app, r->dir, app->allocator);
        };
        setenv("LUMAREK_VIEWPORT_WIDTH", "320", 1);
        setenv("LUMAREK_VIEWPORT_HEIGHT", "180", 1);
        const int code = bench_stream::run_on_package_copy("lmk_reload_bench", "100000000", &hooks, &s.dir);
        if (s.exporter.joinable()) s.exporter.join();
        s.stop_sampler = true;
        s.sampler.join();
        remove_tree(s.dir);
        if (code != 0 || s.failed || s.rewrite < REWRITES)
            return state.SkipWithError("the program failed or did not take the rewrites in");
        state.counters["image_mib"] = double(s.images) * (double(IMAGE_SIDE) * IMAGE_SIDE * 4) / (1 << 20);
        state.counters["rss_mb_rest"] = s.rss_rest;
        state.counters["rss_mb_peak"] = s.rss_peak;
        state.counters["rss_mb_rise"] = s.rss_rise;
        state.counters["frame_ms_rest"] = s.frame_rest;
        state.counters["longest_frame_ms"] = s.longest_ms;
        state.counters["switch_frame_ms"] = s.switch_ms;
        if (s.images > 0) state.counters["rss_rise_per_image"] = s.rss_rise / state.counters["image_mib"];
    }
}
BENCHMARK(Live_Link_Reload)
    ->ArgNames({"Images", "Change"})
    ->ArgsProduct({{0, 256}, {MATERIALS_AND_MANIFEST, MANIFEST_ONLY, MATERIALS_SLICE, INSTANCE_MOVED, MESH_POINTS,
                             MESH_REPLACED, VALUE_THEN_GEOMETRY}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(Live_Link_Reload)
    ->ArgNames({"Images", "Change"})
    ->Args({256, IMAGE_CHANGED})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
