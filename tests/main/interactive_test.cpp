// The interactive road in a whole run under SDL's dummy video driver: the
// test queues window-system events between frames (the only window counts as
// focused) and looks at the state and the log. Covers F12 and Shift+F12,
// picking by mouse, the final render from F11 to the written file (and a
// save that fails), procedural skies of every model, and settings edits that
// cost a re-resolve or an accumulation reset, and a slider dragged in a node
// card while a sample is in flight.

#include <SDL.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/busy.h"
#include "common/cpu.h"
#include "common/hash.h"
#include "image/crc32_internal.h"
#include "image/image_load.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "main/materials.h"
#include "nodes/graph.h"
#include "texture_documents.h"
#include "nodes/schema.h"
#include "renderer/renderer.h"
#include "renderer/scene.h"
#include "rhi/command.h"
#include "rhi/command_cpu.h"
#include "rhi/fence.h"
#include "rhi/queue.h"
#include "rhi/raster_cpu.h"
#include "rhi/shader_compiler.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"
#include "scripted_run.h"
#include "sdl_events.h"
#include "queue_blocker.h"
#include "shell_fixture.h"
#include "support/corpus.h"
#include "support/test_sandbox.h"
#include "ui/widgets.h"

namespace {

namespace fs = std::filesystem;
using test::App_State;

using scripted_run::Run_Result;
using scripted_run::run_scripted;
using queue_blocker::Queue_Blocker;

const std::vector<std::pair<std::string, std::string>> SMALL = {
    {"LUMAREK_FRAME_LIMIT", "300"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}};

std::string simple_scene() { return std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk"; }

using sdl_events::box_centre;
using sdl_events::push_drop;
using sdl_events::push_key;
using sdl_events::push_mouse;
using sdl_events::push_shift;
using sdl_events::push_text;
using sdl_events::window_id;

// A folder of its own, made the working folder for the run.
struct Temp_Cwd {
    fs::path previous = fs::current_path();
    fs::path dir;
    explicit Temp_Cwd(const std::string& name) : dir(lmk_test::fresh_dir(name)) { fs::current_path(dir); }
    ~Temp_Cwd() {
        fs::current_path(previous);
        fs::remove_all(dir);
    }
    std::vector<std::string> files_matching(const std::string& pattern) const {
        std::vector<std::string> out;
        const std::regex re(pattern);
        for (const auto& e : fs::directory_iterator(dir))
            if (std::regex_match(e.path().filename().string(), re)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

const std::string CLEAN_REPORT = "=== [Tracking Allocator] 0 memory leaks detected, clean exit ===";

TEST(Interactive, F12SavesPngAndShiftF12SavesExr) {
    Temp_Cwd cwd("interactive_f12");
    const Run_Result r = run_scripted(SMALL, simple_scene(), [](App_State* app, int frame) {
        if (frame == 3 || frame == 4) push_key(app, SDL_SCANCODE_F12);
        if (frame == 5) push_key(app, SDL_SCANCODE_F12, KMOD_LSHIFT);
        if (frame == 7) test::app_request_quit(app);
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    // Two PNG saves, even within one second, keep both files.
    const auto pngs = cwd.files_matching(R"(lumarek_\d{8}_\d{6}(_1)?\.png)");
    ASSERT_EQ(pngs.size(), 2u) << r.output;
    const auto exrs = cwd.files_matching(R"(lumarek_\d{8}_\d{6}\.exr)");
    ASSERT_EQ(exrs.size(), 1u) << r.output;
    EXPECT_NE(r.output.find("Saved viewport render to: " + pngs[0] + " (64x36,"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Saved HDR viewport EXR to: " + exrs[0] + " (64x36,"), std::string::npos) << r.output;

    image::Image png;
    ASSERT_TRUE(image::load_image_from_file_into((cwd.dir / pngs[0]).string(), &png, std::pmr::get_default_resource()));
    EXPECT_EQ(png.width, 64);
    EXPECT_EQ(png.height, 36);
    image::image_free(&png);
    image::Image exr;
    ASSERT_TRUE(
        image::load_image_hdr_from_file_into((cwd.dir / exrs[0]).string(), &exr, std::pmr::get_default_resource()));
    EXPECT_EQ(exr.width, 64);
    EXPECT_EQ(exr.height, 36);
    image::image_free(&exr);
}

// A headless run towards a sample target draws no interface (nobody would see
// it, and presenting paces every frame to the display's refresh); a headless
// run bounded by frames still draws and presents each one.
TEST(Interactive, HeadlessSampleTargetDrawsNoInterface) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        bool presents;
    };
    const Case cases[] = {
        {"sample target", {{"LUMAREK_SPP", "40"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}}, false},
        {"frame limit", {{"LUMAREK_FRAME_LIMIT", "6"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t presents = 0, busy_frames = 0;
        int frames = 0;
        uint32_t samples = 0;
        const Run_Result r = run_scripted(c.env, simple_scene(), [&](App_State* app, int frame) {
            if (app->swapchain.layer) presents = rhi::swapchain_present_count(&app->swapchain);
            busy_frames = app->busy_frames;
            frames = frame + 1;
            samples = app->viewport_target.sample_count;
        });
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_GT(frames, 1);
        if (c.presents) {
            // Each frame, and each frame drawn while a long step ran.
            EXPECT_EQ(presents, uint64_t(frames - 1) + busy_frames);
        } else {
            EXPECT_EQ(presents, 0u);
            EXPECT_GE(samples, 39u);
        }
    }
}

// A cold start (an empty shader cache) compiles the kernel text once: the
// kernels are built for the switches the settings ask for, beside the first
// scene's materials (libraries of their own, one per processor the kernel
// compile leaves), so specialised kernels render the first sample and no
// second kernel compile follows (none is left running either). Every library
// read is still loaded at the first sample. A later (warm) start compiles
// nothing: every library, the same ones, comes from the cache, whatever
// processors it may use (a start pinned to fewer cores than the first finds
// the materials the first one compiled).
TEST(Interactive, StartCompilesTheKernelsOnceAndKeepsThem) {
    const lmk_test::Shader_Cache cache;  // empty: the first start is cold
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // The first `count` processors this process may use.
    auto pin = [&](int count) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < count; ++c)
            if (CPU_ISSET(c, &allowed)) CPU_SET(c, &set), ++taken;
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    };
    struct Start {
        const char* name;
        bool warm;
        int cpus;
    };
    uint32_t material_libraries = 0, materials = 0;  // of the cold start
    for (const Start& start : {Start{"cold start on four processors", false, 4},
                               Start{"warm start on four processors", true, 4},
                               Start{"warm start on two processors", true, 2},
                               Start{"warm start on one processor", true, 1}}) {
        SCOPED_TRACE(start.name);
        pin(start.cpus);
        rhi::Shader_Compiler_Stats at_first_sample, after;
        bool specialized = false, pending = true;
        const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int) {
            if (app->viewport_target.sample_count == 0) return;
            if (!start.warm) {
                const uint32_t cpus = common::usable_cpu_count();
                material_libraries = std::min(uint32_t(app->scene.materials.size()), cpus > 1 ? cpus - 1 : 1u);
                materials = uint32_t(app->scene.materials.size());
            }
            specialized = app->renderer.specialized_active;
            pending = renderer::renderer_specialization_pending(app->renderer);
            at_first_sample = rhi::shader_compiler_stats(app->device.compiler);
            renderer::renderer_finish_specialization(&app->renderer, app->render_settings, &app->scene_gpu);
            after = rhi::shader_compiler_stats(app->device.compiler);
            test::app_request_quit(app);
        });
        sched_setaffinity(0, sizeof allowed, &allowed);
        ASSERT_EQ(r.code, 0) << r.output;
        const rhi::Shader_Compiler_Stats& s = at_first_sample;
        EXPECT_EQ(s.failures, 0u);
        EXPECT_EQ(s.loaded, s.compiles + s.disk_hits) << s.compiles << " compiled, " << s.disk_hits
                                                      << " from the cache, " << s.memory_hits << " already loaded";
        EXPECT_TRUE(specialized);
        EXPECT_FALSE(pending);
        // The kernels, the materials' libraries and the interface's raster
        // shaders; nothing after.
        ASSERT_GE(material_libraries, 1u);
        EXPECT_GE(materials, 2u) << "the sample scene has materials that could share a library";
        EXPECT_EQ(s.compiles, start.warm ? 0u : 2u + material_libraries);
        EXPECT_EQ(s.disk_hits, start.warm ? 2u + material_libraries : 0u);
        EXPECT_EQ(after.compiles, s.compiles);
    }
}

// Waiting for a sample still running (before an edit changes what samples
// read) keeps the window drawing: frames are drawn while the wait lasts, and
// the sample is over and booked when it returns.
TEST(Interactive, WaitingForARunningSampleKeepsTheWindowDrawing) {
    bool waited = false;
    uint64_t busy_before = 0, busy_after = 0;
    bool in_flight_after = true;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "300"}, {"LUMAREK_VIEWPORT_WIDTH", "320"}, {"LUMAREK_VIEWPORT_HEIGHT", "180"}},
        simple_scene(), [&](App_State* app, int) {
            renderer::Render_Target& t = app->viewport_target;
            if (waited || t.sample_count == 0 || !t.in_flight || rhi::fence_signaled_value(&t.fence) >= t.wait_value)
                return;
            busy_before = app->busy_frames;
            test::app_wait_for_samples(app);
            busy_after = app->busy_frames;
            in_flight_after = t.in_flight;
            waited = true;
            test::app_request_quit(app);
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(waited) << "no sample was seen running";
    EXPECT_GT(busy_after, busy_before);
    EXPECT_FALSE(in_flight_after);
}

// The helper of that wait only waits: the sample is booked into the target
// by the main thread once the step is over, so nothing the frames drawn
// meanwhile could read changes under them. The render queue is held so that
// the sample is surely running; the busy frame lets it go and looks at the
// target once the device has finished it.
struct Booking_Probe {
    common::Busy_Hook inner = nullptr;
    void* inner_data = nullptr;
    queue_blocker::Queue_Blocker* blocker = nullptr;
    renderer::Render_Target* target = nullptr;
    int calls = 0;
    bool finished_in_step = false, in_flight_in_step = false;
    static void hook(void* user, const common::Busy_Status& s) {
        Booking_Probe* p = static_cast<Booking_Probe*>(user);
        if (p->calls++ == 0) {
            p->blocker->go = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (rhi::fence_signaled_value(&p->target->fence) < p->target->wait_value &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            p->finished_in_step = rhi::fence_signaled_value(&p->target->fence) >= p->target->wait_value;
            // Time for a helper that books to have done so.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            p->in_flight_in_step = p->target->in_flight;
        }
        if (p->inner) p->inner(p->inner_data, s);
    }
};

TEST(Interactive, AWaitedSampleIsBookedByTheMainThreadAfterTheStep) {
    Queue_Blocker blocker;
    Booking_Probe probe;
    int blocked = -1;
    uint64_t wait_value_at_block = 0;
    bool waited = false, in_flight_after = true;
    uint32_t samples_before = 0, samples_after = 0;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "600"}, {"LUMAREK_VIEWPORT_WIDTH", "160"}, {"LUMAREK_VIEWPORT_HEIGHT", "90"}},
        simple_scene(), [&](App_State* app, int frame) {
            renderer::Render_Target& t = app->viewport_target;
            if (waited) return;
            if (blocked < 0) {
                if (t.sample_count < 1) return;
                wait_value_at_block = t.in_flight ? t.wait_value : t.fence_counter;
                blocker.commit(app);
                blocked = frame;
                return;
            }
            // A sample that waits behind the held queue.
            if (!(t.in_flight && t.wait_value > wait_value_at_block)) return;
            samples_before = t.sample_count;
            probe.blocker = &blocker;
            probe.target = &t;
            probe.inner = common::get_busy_hook(&probe.inner_data);
            common::set_busy_hook(Booking_Probe::hook, &probe);
            test::app_wait_for_samples(app);
            common::set_busy_hook(probe.inner, probe.inner_data);
            in_flight_after = t.in_flight;
            samples_after = t.sample_count;
            waited = true;
            test::app_request_quit(app);
        });
    blocker.go = true;
    rhi::destroy_cmd_pool(&blocker.pool);
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(waited) << "no sample was held";
    ASSERT_GE(probe.calls, 1);
    ASSERT_TRUE(probe.finished_in_step);
    EXPECT_TRUE(probe.in_flight_in_step) << "the target was booked off the main thread";
    EXPECT_FALSE(in_flight_after);
    EXPECT_EQ(samples_after, samples_before + 1);
}

// Whether every byte of a texture is zero (nothing ever written).
bool texture_blank(const rhi::_Texture& t) {
    if (!t.texture) return true;
    const rhi::Texture_Object* o = t.texture;
    for (uint32_t y = 0; y < o->view.height; ++y) {
        const uint8_t* row = o->view.data + (uint64_t)y * o->view.row_pitch;
        for (uint64_t i = 0; i < (uint64_t)o->view.width * o->bytes_per_pixel; ++i)
            if (row[i]) return false;
    }
    return true;
}

// FNV-1a of a texture's pixels (empty texture: 0).
uint64_t texture_hash(const rhi::_Texture& t) {
    if (!t.texture) return 0;
    const rhi::Texture_Object* o = t.texture;
    uint64_t h = common::FNV1A64_OFFSET;
    for (uint32_t y = 0; y < o->view.height; ++y)
        h = common::fnv1a64_bytes(o->view.data + (uint64_t)y * o->view.row_pitch,
                                  (size_t)o->view.width * o->bytes_per_pixel, h);
    return h;
}

// The viewport canvas only ever shows finished images: while samples run, and
// across camera changes (which restart the accumulation) and a resize of the
// target (the previous image stays up, scaled, until the new size has its
// first sample). A sample starts before the interface is drawn, so each frame
// draws while one writes; before the next frame the test waits for it and
// notes the finished image. Each frame the image behind the canvas must be
// one of those.
TEST(Interactive, ViewportShowsOnlyFinishedImages) {
    std::set<uint64_t> finished;
    int frames_checked = 0, torn = 0, blank_after_resize = 0, published_before_resize = 0;
    uint32_t shown_size_after_resize[2] = {};
    int resize_frame = -1;
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        renderer::Render_Target& t = app->viewport_target;
        if (t.in_flight) ASSERT_TRUE(rhi::fence_wait(&t.fence, t.wait_value, 60000));
        if (t.texture.texture) finished.insert(texture_hash(t.texture));
        // The first frame shows the target as made, before any sample.
        if (app->viewport_canvas_box >= 0 && frame > 1) {
            const uint32_t slot = app->ui.boxes[(size_t)app->viewport_canvas_box].texture_index;
            ASSERT_EQ(slot, app->viewport_display.slot);
            frames_checked++;
            if (!finished.count(texture_hash(app->viewport_display))) {
                torn++;
                ADD_FAILURE() << "frame " << frame << " shows an image no finished sample left";
            }
        }
        if (frame == 12 || frame == 30) test::app_view_along_axis(app, frame == 12 ? 0 : 1);
        if (resize_frame < 0 && frame >= 45 && t.sample_count >= 2) {
            // A new target size: the shown image keeps the old one meanwhile.
            published_before_resize = (int)app->viewport_display.width;
            app->options.viewport_width = 48;
            resize_frame = frame;
        }
        if (resize_frame >= 0 && frame == resize_frame + 2) {
            shown_size_after_resize[0] = app->viewport_display.width;
            shown_size_after_resize[1] = t.sample_count;
            if (texture_blank(app->viewport_display)) blank_after_resize++;
        }
        if (resize_frame >= 0 && frame > resize_frame + 4 && app->viewport_display.width == 48 && t.sample_count >= 2)
            test::app_request_quit(app);
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_GT(frames_checked, 40);
    EXPECT_EQ(torn, 0);
    ASSERT_GE(resize_frame, 0);
    EXPECT_EQ(published_before_resize, 64);
    // Two frames after the resize the new target has no sample yet (or the
    // shown image already has the new size).
    if (shown_size_after_resize[1] == 0) EXPECT_EQ(shown_size_after_resize[0], 64u);
    EXPECT_EQ(blank_after_resize, 0);
}

// Shading libraries the run has loaded (through their one-use load names),
// and how many of them carry thread-local storage.
struct Loaded_Libraries {
    int loaded = 0;
    int with_tls = 0;
};
Loaded_Libraries loaded_shading_libraries() {
    Loaded_Libraries out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/.lmk-load-")) return 0;
            bool tls = info->dlpi_tls_modid != 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) tls = tls || info->dlpi_phdr[i].p_type == PT_TLS;
            Loaded_Libraries* o = static_cast<Loaded_Libraries*>(data);
            o->loaded++;
            o->with_tls += tls;
            return 0;
        },
        &out);
    return out;
}

// A scene opened from outside while the program runs on the empty scene: its
// materials are compiled and loaded while frames go on, beside the libraries
// of the interface's own drawing. The run takes place in a child process that
// ends through exit(), so the leak checker's exit scan (with every worker
// thread of the run still registered) runs there and its fault shows as a
// failed exit. Thread-local storage in a loaded library is what that scan
// misreads (the blocks are allocated per thread on first use), so none of the
// loaded libraries may carry any.
TEST(InteractiveDeathTest, SceneOpenedDuringTheRunExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        int loaded_at = -1;
        Loaded_Libraries most;
        const Run_Result r = run_scripted(SMALL, "", [&](App_State* app, int frame) {
            if (frame == 2) {
                SDL_Event ev{};
                ev.type = SDL_DROPFILE;
                ev.drop.file = SDL_strdup(simple_scene().c_str());
                ev.drop.windowID = 0;  // handed to the application, not to a window
                ASSERT_EQ(SDL_PushEvent(&ev), 1);
            }
            if (frame > 2 && loaded_at < 0 && app->scene_gpu_loaded && !app->scene.materials.empty()) loaded_at = frame;
            if (loaded_at >= 0) {
                const Loaded_Libraries now = loaded_shading_libraries();
                most.loaded = std::max(most.loaded, now.loaded);
                most.with_tls = std::max(most.with_tls, now.with_tls);
            }
            if (loaded_at >= 0 && (app->viewport_target.sample_count >= 2 || frame > loaded_at + 200))
                test::app_request_quit(app);
            if (frame > 400) test::app_request_quit(app);
        });
        const bool clean = !testing::Test::HasFailure() && r.code == 0 && loaded_at >= 0 && most.loaded > 0 &&
                           most.with_tls == 0 && r.output.find(CLEAN_REPORT) != std::string::npos &&
                           r.output.find("Loading dropped scene") != std::string::npos;
        if (!clean)
            std::fprintf(stderr, "run failed (code %d, loaded at frame %d, %d of %d libraries with TLS)\n%s\n",
                         r.code, loaded_at, most.with_tls, most.loaded, r.output.c_str());
        std::fflush(stderr);
        std::exit(clean ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(Interactive, ClicksPickSubmeshOrWholeInstance) {
    float left[2] = {}, right[2] = {};
    const auto fixture = [](App_State* app, void*) {
        gpu_scene::Scene s = shell_test::two_quad_scene();
        return test::app_load_scene_from_gpu_scene(app, &s, false, app->allocator);
    };
    const Run_Result r = run_scripted(SMALL, "", [&](App_State* app, int frame) {
        if (frame == 3) {
            const float* c = app->viewport_canvas_rect;
            ASSERT_GT(c[2], 0);
            left[0] = c[0] + c[2] * 0.3f, left[1] = c[1] + c[3] * 0.5f;
            right[0] = c[0] + c[2] * 0.7f, right[1] = c[1] + c[3] * 0.5f;
            push_shift(app, true);
            push_mouse(app, left[0], left[1], 1);
        }
        if (frame == 4) push_mouse(app, left[0], left[1], 0);
        if (frame == 5) {
            EXPECT_EQ(app->selected_instance, 0);
            EXPECT_EQ(app->selected_submesh, 0);
            push_shift(app, false);
        }
        if (frame == 6) push_mouse(app, right[0], right[1], 1);
        if (frame == 7) push_mouse(app, right[0], right[1], 0);
        if (frame == 8) {
            EXPECT_EQ(app->selected_instance, 0);
            EXPECT_EQ(app->selected_submesh, -1);
            EXPECT_EQ(app->render_settings.overlays.selected_instance_id, 1u);
            test::app_request_quit(app);
        }
    }, fixture);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("[Picker] Selected submesh [0] of instance [0] \"Panel\" -> material [0] \"Left\" (t="),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("[Picker] Selected whole mesh instance [0] \"Panel\" -> material [0] \"Left\" (t="),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

// F11, the dialog set to a small custom size, 8 samples and `path`, then a
// click on "Start Render"; the run ends when the render completed.
struct Final_Render {
    std::string status;
    std::string status_after_new_path;  // once another path was typed into the dialog
    test::Modal_Status_Kind kind = test::Modal_Status_Kind::Plain;
    float elapsed = 0, ms = 0;
    bool completed = false;
    // The viewport's samples when the final render started, and whether
    // that count moved while it ran.
    uint32_t viewport_samples = 0;
    bool viewport_sampled = false;
    int rendering_frames = 0;
    Run_Result run;
};

// F11 in frame 2, and in frame 4 the dialog it opened set to a 32 x 18
// render of `spp` samples.
void open_small_render(App_State* app, int frame, int32_t spp) {
    test::Modal_Render_State& mr = app->modal_render;
    if (frame == 2) push_key(app, SDL_SCANCODE_F11);
    if (frame == 4) {
        ASSERT_TRUE(mr.open);
        mr.resolution_choice = 4;
        mr.custom_width = 32;
        mr.custom_height = 18;
        mr.target_spp = spp;
    }
}

// `snapshot_frame` > 0 presses F12 in that frame, while the render runs.
Final_Render final_render(const std::string& path, int snapshot_frame = 0) {
    Final_Render out;
    float start[2] = {};
    out.run = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        test::Modal_Render_State& mr = app->modal_render;
        open_small_render(app, frame, 8);
        if (frame == 4) ASSERT_TRUE(test::modal_render_set_path(&mr, path, false));
        if (frame == 6) {
            ASSERT_TRUE(box_centre(app, "Start Render", start));
            push_mouse(app, start[0], start[1], 1);
        }
        if (frame == 7) push_mouse(app, start[0], start[1], 0);
        if (mr.rendering) {
            // The viewport takes no samples while the final render runs.
            if (out.rendering_frames++ == 0) out.viewport_samples = app->viewport_target.sample_count;
            else if (app->viewport_target.sample_count != out.viewport_samples) out.viewport_sampled = true;
        }
        if (snapshot_frame > 0 && frame == snapshot_frame) {
            EXPECT_TRUE(mr.rendering);
            push_key(app, SDL_SCANCODE_F12);
        }
        if (frame > 7 && (mr.completed || frame > 250)) {
            out.completed = mr.completed;
            out.status = test::modal_render_status_text(app, &out.kind);
            test::Modal_Status_Kind kind;
            test::modal_render_set_path(&mr, "typed_after_the_render.png", false);
            out.status_after_new_path = test::modal_render_status_text(app, &kind);
            out.elapsed = mr.elapsed_seconds;
            out.ms = mr.ms_per_sample;
            test::app_request_quit(app);
        }
    });
    return out;
}

TEST(Interactive, FinalRenderWritesItsFileAndReportsTheTime) {
    const std::string path = lmk_test::process_file("interactive_final.png");
    fs::remove(path);
    // A viewport snapshot taken while the final render's sample is in flight
    // leaves the render alone.
    Temp_Cwd cwd("interactive_final");
    const Final_Render f = final_render(path, 10);
    EXPECT_EQ(cwd.files_matching(R"(lumarek_\d{8}_\d{6}\.png)").size(), 1u) << f.run.output;
    ASSERT_EQ(f.run.code, 0) << f.run.output;
    ASSERT_TRUE(f.completed) << f.run.output;
    EXPECT_NE(f.run.output.find("[Modal Render] Started final render (32x18, 8 SPP)"), std::string::npos)
        << f.run.output;
    EXPECT_NE(f.run.output.find("[Modal Render] Saved PNG to: " + path + " (32x18, 8 samples)"), std::string::npos)
        << f.run.output;
    EXPECT_EQ(f.kind, test::Modal_Status_Kind::Finished);
    EXPECT_GT(f.viewport_samples, 0u) << "the viewport had samples before the render";
    EXPECT_GT(f.rendering_frames, 2);
    EXPECT_FALSE(f.viewport_sampled) << "the viewport sampled while the final render ran";
    EXPECT_GT(f.elapsed, 0);
    EXPECT_GT(f.ms, 0);
    char expected[256];
    std::snprintf(expected, sizeof expected, "Finished in %.1fs (%.1f ms/smp) -> %s", double(f.elapsed), double(f.ms),
                  path.c_str());
    EXPECT_EQ(f.status, expected);
    // A path typed since names a file no render went to: the line keeps the
    // written one.
    EXPECT_EQ(f.status_after_new_path, expected);
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(path, &img, std::pmr::get_default_resource()));
    EXPECT_EQ(img.width, 32);
    EXPECT_EQ(img.height, 18);
    image::image_free(&img);
    EXPECT_NE(f.run.output.find(CLEAN_REPORT), std::string::npos) << f.run.output;
    fs::remove(path);
}

// A path typed fast into the Render dialog: the last letter comes in the
// same frame as Enter (the keyboard sends its key, its character, then
// Return). The letter is in the path; Enter then lets go of the field.
TEST(Interactive, ALetterTypedInTheFrameOfEnterIsKept) {
    std::string path;
    bool field_focused_after = true;
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        test::Modal_Render_State& mr = app->modal_render;
        if (frame == 2) push_key(app, SDL_SCANCODE_F11);
        if (frame == 4) {
            const ui::UI_Box* field = nullptr;
            for (const ui::UI_Box& b : app->ui.boxes)
                if (b.label == "##ModalOutputPath") field = &b;
            ASSERT_NE(field, nullptr);
            push_mouse(app, field->rect[0] + field->rect[2] * 0.5f, field->rect[1] + field->rect[3] * 0.5f, 1);
        }
        if (frame == 5) push_mouse(app, app->ui.mouse_pos[0], app->ui.mouse_pos[1], 0);
        if (frame == 6) push_key(app, SDL_SCANCODE_A, KMOD_LCTRL);
        if (frame == 7)
            for (const char c : std::string_view("fast.pn")) {
                push_key(app, SDL_GetScancodeFromKey(SDL_Keycode(c)));
                push_text(app, std::string(1, c));
            }
        if (frame == 8) {
            push_key(app, SDL_SCANCODE_G);
            push_text(app, "g");
            push_key(app, SDL_SCANCODE_RETURN);
        }
        if (frame == 10) {
            path.assign(mr.output_path, size_t(mr.output_path_len));
            field_focused_after = ui::text_field_has_focus(&app->ui);
            test::app_request_quit(app);
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(path, "fast.png");
    EXPECT_FALSE(field_focused_after);
}

TEST(Interactive, FinalRenderSaveFailureIsShown) {
    const Final_Render f = final_render("/nonexistent_dir/interactive_final.png");
    ASSERT_EQ(f.run.code, 0) << f.run.output;
    ASSERT_TRUE(f.completed) << f.run.output;
    EXPECT_EQ(f.kind, test::Modal_Status_Kind::Failed);
    EXPECT_EQ(f.status.find("Finished"), std::string::npos) << f.status;
    EXPECT_NE(f.status.find("not saved: the file could not be written"), std::string::npos) << f.status;
    EXPECT_NE(f.run.output.find("[Modal Render] Failed to save /nonexistent_dir/interactive_final.png"),
              std::string::npos)
        << f.run.output;
    EXPECT_EQ(f.run.output.find("[Modal Render] Saved PNG"), std::string::npos) << f.run.output;
}

// A final render cancelled (by its button, then by Escape) while its sample
// runs: the window goes on drawing and the dialog says at once that the
// render stops, without the Cancel button and without waiting for that
// sample (held here behind the render queue); once it has stopped the dialog
// is ready for the next render.
TEST(Interactive, ACancelledRenderSaysSoAtOnce) {
    struct Round {
        bool by_escape;
        Queue_Blocker blocker;
        uint64_t wait_value_at_block = 0;
        int held = -1, cancel = -1, stopped = -1;
        bool in_flight_after_cancel = false, rendering_after_cancel = false;
        std::vector<std::string> texts_after_cancel;
        bool ready_after = false;
    };
    Round rounds[2];
    rounds[0].by_escape = false;
    rounds[1].by_escape = true;
    size_t k = 0;
    int start_at = 6;
    float at[2] = {};
    auto texts = [](App_State* app) {
        std::vector<std::string> out;
        for (const ui::UI_Box& b : app->ui.boxes)
            if (!b.text.empty()) out.emplace_back(b.text);
        return out;
    };
    auto has = [](const std::vector<std::string>& all, std::string_view head) {
        return std::any_of(all.begin(), all.end(), [&](const std::string& t) { return t.starts_with(head); });
    };
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        test::Modal_Render_State& mr = app->modal_render;
        renderer::Render_Target& t = mr.target;
        open_small_render(app, frame, 4096);
        if (k >= 2) return;
        Round& round = rounds[k];
        if (frame == start_at) {
            ASSERT_TRUE(box_centre(app, "Start Render", at));
            push_mouse(app, at[0], at[1], 1);
        }
        if (frame == start_at + 1) push_mouse(app, at[0], at[1], 0);
        if (frame <= start_at + 1) return;
        if (round.held < 0) {
            if (!mr.rendering || !mr.target_valid || t.sample_count < 1) return;
            round.wait_value_at_block = t.in_flight ? t.wait_value : t.fence_counter;
            round.blocker.commit(app);
            round.held = frame;
            return;
        }
        if (round.cancel < 0) {
            // A sample that waits behind the held queue.
            if (!(t.in_flight && t.wait_value > round.wait_value_at_block)) return;
            round.cancel = frame;
            if (round.by_escape) {
                push_key(app, SDL_SCANCODE_ESCAPE);
            } else {
                ASSERT_TRUE(box_centre(app, "Cancel Render", at));
                push_mouse(app, at[0], at[1], 1);
            }
            return;
        }
        if (!round.by_escape && frame == round.cancel + 1) push_mouse(app, at[0], at[1], 0);
        const int acted = round.cancel + (round.by_escape ? 1 : 2);
        if (frame == acted) {
            round.in_flight_after_cancel = t.in_flight;
            round.rendering_after_cancel = mr.rendering;
        }
        if (frame == acted + 1) {
            round.texts_after_cancel = texts(app);
            round.blocker.go = true;
        }
        if (frame > acted + 1 && round.stopped < 0 && !mr.rendering) round.stopped = frame;
        if (round.stopped >= 0 && frame == round.stopped + 1) {
            const std::vector<std::string> now = texts(app);
            round.ready_after = has(now, "Ready to Render") && has(now, "Start Render") && mr.open;
            start_at = frame + 1;
            if (++k == 2) test::app_request_quit(app);
        }
        if (frame > 280) test::app_request_quit(app);
    });
    for (Round& round : rounds) {
        round.blocker.go = true;
        if (round.held >= 0) rhi::destroy_cmd_pool(&round.blocker.pool);
    }
    ASSERT_EQ(r.code, 0) << r.output;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.by_escape ? "Escape" : "the Cancel button");
        ASSERT_GE(round.cancel, 0) << "no sample was held";
        EXPECT_TRUE(round.in_flight_after_cancel) << "the window waited for the running sample";
        EXPECT_TRUE(round.rendering_after_cancel) << "the render ended before its sample stopped";
        const std::vector<std::string>& shown = round.texts_after_cancel;
        EXPECT_TRUE(has(shown, "Cancelled at ")) << "the dialog does not say the render stops";
        EXPECT_FALSE(has(shown, "Rendering: ")) << "the dialog still says the render runs";
        EXPECT_FALSE(has(shown, "Cancel Render"));
        EXPECT_GE(round.stopped, 0) << "the render never stopped";
        EXPECT_TRUE(round.ready_after) << "the dialog is not ready for the next render";
    }
    EXPECT_NE(r.output.find("[Modal Render] Cancelled by user"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

TEST(Interactive, ProceduralSkyOfEveryModel) {
    // Renderer model numbers of the four choices.
    const uint8_t models[4] = {0, 3, 1, 2};
    size_t saved_infinite = 0, saved_lights = 0;
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        test::Environment_Lighting_Settings& env = app->environment;
        if (frame == 1) {
            saved_infinite = app->scene.infinite_lights.size();
            saved_lights = app->scene.lights.size();
            ASSERT_GT(saved_lights, 0u);
        }
        if (frame >= 2 && frame < 6) {
            const int k = frame - 2;
            env.mode = 3;
            env.sky_model = k;
            test::_apply_environment_lighting(app, app->allocator);
            const gpu_scene::Scene& s = app->scene;
            ASSERT_EQ(s.infinite_lights.size(), 2u);
            EXPECT_EQ(s.infinite_lights[0].type, InfiniteLightType::Procedural_Sky);
            EXPECT_EQ(s.infinite_lights[1].type, InfiniteLightType::Distant_Sun);
            EXPECT_TRUE(s.lights.empty());  // finite lights off without "Keep Analytical Lights"
            EXPECT_TRUE(app->scene_gpu.has_baked_sky) << k;
            EXPECT_EQ(app->scene_gpu.baked_sky_params.model, models[k]) << k;
            ASSERT_LT(app->scene_gpu.baked_sky_texture, s.textures.size());
            EXPECT_TRUE(std::string_view(s.textures[app->scene_gpu.baked_sky_texture].name).starts_with("ProceduralSky"));
            EXPECT_EQ(app->viewport_target.sample_count, 0u);
        }
        if (frame == 6) {
            env.mode = 0;
            test::_apply_environment_lighting(app, app->allocator);
            EXPECT_EQ(app->scene.infinite_lights.size(), saved_infinite);
            EXPECT_EQ(app->scene.lights.size(), saved_lights);
        }
        if (frame == 8) test::app_request_quit(app);
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

TEST(Interactive, ExposureResolvesAndBouncesReset) {
    int phase = 0, waited = 0;
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        renderer::Render_Target& t = app->viewport_target;
        if (frame == 1) app->render_settings.integrator.samples_per_pixel = 2;
        if (frame > 300) {
            ADD_FAILURE() << "phase " << phase;
            test::app_request_quit(app);
        }
        switch (phase) {
            case 0:  // wait for the sample target
                if (t.sample_count == 2 && !t.in_flight) {
                    app->render_settings.film.exposure_ev += 1;
                    phase = 1;
                    waited = frame;
                }
                break;
            case 1:  // a resolve only: no new sample, nothing in flight
                EXPECT_EQ(t.sample_count, 2u);
                EXPECT_FALSE(t.in_flight);
                if (frame > waited + 2) {
                    app->render_settings.integrator.max_bounces += 1;
                    phase = 2;
                }
                break;
            case 2:  // the accumulation starts again
                EXPECT_LT(t.sample_count, 2u);
                phase = 3;
                break;
            case 3:
                if (t.sample_count == 2) test::app_request_quit(app);
                break;
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(phase, 3);
}

// An output path ending in ".exr" (any case) gets the linear film as 32-bit
// floats: the accumulated average before any tone mapping or display encoding.
// The sky is four times display white, so the film has values above 1 at any
// sample count.
TEST(Interactive, ExitImageNamedExrHoldsTheLinearFilm) {
    Temp_Cwd cwd("interactive_exit_exr");
    const std::string path = (cwd.dir / "exit.EXR").string();
    const std::string stage = (cwd.dir / "bright_sky.usda").string();
    std::ofstream(stage) << R"(#usda 1.0
(
    upAxis = "Z"
)
def Cube "Box" { double size = 2 }
def DomeLight "Sky" { float inputs:intensity = 4 }
def Camera "Cam" { double3 xformOp:translate = (0, -10, 1) uniform token[] xformOpOrder = ["xformOp:translate"] }
)";
    std::vector<std::pair<std::string, std::string>> env = SMALL;
    env.push_back({"LUMAREK_OUTPUT_PATH", path});
    std::vector<float> film;
    const Run_Result r = run_scripted(env, stage, [&](App_State* app, int frame) {
        renderer::Render_Target& t = app->viewport_target;
        if (frame == 1) app->render_settings.integrator.samples_per_pixel = 2;
        if (frame > 300) {
            ADD_FAILURE() << "the samples never arrived";
            test::app_request_quit(app);
        }
        if (t.sample_count == 2 && !t.in_flight && film.empty()) {
            renderer::render_target_wait_idle(&t);
            const float* sum = reinterpret_cast<const float*>(uintptr_t(t.accumulation.address));
            for (size_t i = 0; i < size_t(t.width) * size_t(t.height); ++i)
                for (int c = 0; c < 4; ++c)  // the film holds no negative light
                    film.push_back(c == 3 ? 1.0f : std::max(0.0f, sum[4 * i + c] / sum[4 * i + 3]));
            test::app_request_quit(app);
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("Saved HDR viewport EXR to: " + path + " (64x36, 2 samples)"), std::string::npos)
        << r.output;
    image::Image exr;
    ASSERT_TRUE(image::load_image_hdr_from_file_into(path, &exr, std::pmr::get_default_resource())) << r.output;
    const bool sized = exr.width == 64 && exr.height == 36;
    std::vector<float> px;
    if (sized) px.assign(reinterpret_cast<const float*>(exr.pixels), reinterpret_cast<const float*>(exr.pixels) + 64 * 36 * 4);
    image::image_free(&exr);
    ASSERT_TRUE(sized);
    ASSERT_EQ(film.size(), px.size());
    float brightest = 0;
    for (size_t i = 0; i < film.size(); ++i) {
        // A margin of 11 significant bits: far wider than the file's 32-bit
        // floats need.
        ASSERT_NEAR(px[i], film[i], std::fabs(film[i]) * 0x1p-11f + 1e-7f) << "value " << i;
        if (i % 4 != 3) brightest = std::max(brightest, film[i]);
    }
    EXPECT_GT(brightest, 1.0f) << "highlights above display white stay above it";
}

// The mean red and green of the shown image over the middle of the red cube
// of the sample scene.
void centre_colour(const rhi::_Texture& t, float out[2]) {
    out[0] = out[1] = 0;
    if (!t.texture) return;
    const rhi::Texture_Object* o = t.texture;
    const uint32_t w = o->view.width, h = o->view.height;
    int n = 0;
    for (uint32_t y = h * 42 / 100; y < h * 58 / 100; ++y)
        for (uint32_t x = w * 46 / 100; x < w * 52 / 100; ++x) {
            const uint16_t* p = (const uint16_t*)(o->view.data + (uint64_t)y * o->view.row_pitch) + x * 4;
            out[0] += renderer::half_to_float(p[0]);
            out[1] += renderer::half_to_float(p[1]);
            n++;
        }
    if (n) out[0] /= float(n), out[1] /= float(n);
}

struct Slider_Drag {
    Queue_Blocker blocker;
    int picked = -1, panned = -1, pan_step = 0, blocked = -1, pressed = -1, released = -1, let_go = -1, shown = -1;
    uint64_t wait_value_at_block = 0;
    float slider[4] = {};  // the base-weight slider's rectangle at the press
    float pan_dy = 0;
    float before[2] = {}, after[2] = {};
    uint64_t image_at_let_go = 0;
    float final_value = -1;
    size_t pending_at_release = 0;
    bool sample_held_through_drag = true;
};

// The "base_weight" slider of the open card (its box and its socket).
bool base_weight_slider(App_State* app, float rect[4]) {
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.label == "base_weight" && (b.flags & ui::Clickable) && b.rect[2] > 2 * b.rect[3] && b.rect[3] > 0) {
            std::copy(b.rect, b.rect + 4, rect);
            return true;
        }
    return false;
}

float base_weight_value(App_State* app) {
    nodes::Node_Graph& g = app->scene.materials[size_t(app->editor_material_index)].graph;
    for (const nodes::Node& n : g.nodes) {
        if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
        nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "base_weight");
        if (s != nodes::INVALID_SOCKET) return g.sockets[s].value.f32[0];
    }
    return -1;
}

// A slider dragged in the picked material's card while the sample in flight
// cannot finish (the render queue is held): every frame of the drag is drawn
// without waiting for it; at the release the stale sample is stopped, and
// once the queue goes on, the first new image the viewport shows already has
// the final value (base weight 0: the red cube goes dark). No edit is lost:
// the graph and the device end with the value of the last position.
TEST(Interactive, SliderDragNeverWaitsForTheSampleAndItsFinalValueShowsFirst) {
    Slider_Drag d;
    const auto env = std::vector<std::pair<std::string, std::string>>{{"LUMAREK_FRAME_LIMIT", "3000"},
                                                                       {"LUMAREK_VIEWPORT_WIDTH", "192"},
                                                                       {"LUMAREK_VIEWPORT_HEIGHT", "108"},
                                                                       {"LUMAREK_SPLIT_NODE_EDITOR", "1"}};
    const Run_Result r = run_scripted(env, simple_scene(), [&](App_State* app, int frame) {
        const float* c = app->viewport_canvas_rect;
        renderer::Render_Target& t = app->viewport_target;
        if (d.picked < 0 && frame >= 3 && c[2] > 0 && t.sample_count >= 2) {
            // A click on the cube in the middle of the viewport.
            push_mouse(app, c[0] + c[2] * 0.5f, c[1] + c[3] * 0.45f, 1);
            push_mouse(app, c[0] + c[2] * 0.5f, c[1] + c[3] * 0.45f, 0);
            d.picked = frame;
            return;
        }
        // The card is taller than the panel: a middle drag on the empty canvas
        // brings the slider (near the card's top) into view.
        if (d.picked >= 0 && d.panned < 0 && frame >= d.picked + 4 && base_weight_slider(app, d.slider)) {
            const ui_nodes::Canvas_Rect& cr = app->material_graph_uis[size_t(app->editor_material_index)].canvas_rect;
            const float x = cr.min[0] + 12, y0 = (cr.min[1] + cr.max[1]) * 0.5f;
            const float dy = cr.min[1] + 40 - d.slider[1];
            // The pointer first goes there, then presses, moves in four frames
            // and lets go.
            if (d.pan_step == 0) d.pan_dy = dy;
            if (d.pan_step < 2) {
                push_mouse(app, x, y0, d.pan_step == 0 ? -1 : 1, SDL_BUTTON_MIDDLE);
            } else {
                const int k = std::min(d.pan_step - 1, 4);
                push_mouse(app, x, y0 + d.pan_dy * float(k) / 4, d.pan_step == 6 ? 0 : -1, SDL_BUTTON_MIDDLE);
            }
            if (++d.pan_step == 7) d.panned = frame;
            return;
        }
        if (d.panned >= 0 && d.blocked < 0 && frame >= d.panned + 3 && t.sample_count >= 3 &&
            base_weight_slider(app, d.slider)) {
            const ui_nodes::Canvas_Rect& cr = app->material_graph_uis[size_t(app->editor_material_index)].canvas_rect;
            if (d.slider[1] < cr.min[1] || d.slider[1] + d.slider[3] > cr.max[1]) {
                ADD_FAILURE() << "the slider is not in view: y " << d.slider[1] << " canvas " << cr.min[1] << ".." << cr.max[1] << " dy " << d.pan_dy;
                test::app_request_quit(app);
                return;
            }
            centre_colour(app->viewport_display, d.before);
            d.wait_value_at_block = t.in_flight ? t.wait_value : t.fence_counter;
            d.blocker.commit(app);
            d.blocked = frame;
            return;
        }
        if (d.blocked >= 0 && d.pressed < 0) {
            // Wait for a sample queued behind the held work.
            if (!(t.in_flight && t.wait_value > d.wait_value_at_block)) return;
            ASSERT_TRUE(base_weight_slider(app, d.slider));
            push_mouse(app, d.slider[0] + d.slider[2] * 0.9f, d.slider[1] + d.slider[3] * 0.5f, 1);
            d.pressed = frame;
            return;
        }
        // A frame that waited for the held sample would have come back only
        // when the hold ended on its own, a minute on: every frame of the
        // drag finds the hold still on and the sample in flight.
        if (d.pressed >= 0 && d.released < 0) {
            d.sample_held_through_drag &= t.in_flight && !d.blocker.ended;
            const int step = frame - d.pressed;  // the pointer moves left a tenth of the slider a frame
            const float x = d.slider[0] + d.slider[2] * (0.9f - 0.1f * float(step));
            if (step < 10) {
                push_mouse(app, x, d.slider[1] + d.slider[3] * 0.5f, -1);
            } else {
                push_mouse(app, d.slider[0] - 20, d.slider[1] + d.slider[3] * 0.5f, -1);
                push_mouse(app, d.slider[0] - 20, d.slider[1] + d.slider[3] * 0.5f, 0);
                d.released = frame;
            }
            return;
        }
        if (d.released >= 0 && d.let_go < 0) {
            // The release frame has been drawn: its edit is noted, not applied.
            d.sample_held_through_drag &= t.in_flight && !d.blocker.ended;
            d.pending_at_release = app->pending_value_edits.size();
            d.image_at_let_go = texture_hash(app->viewport_display);
            d.blocker.go = true;
            d.let_go = frame;
            return;
        }
        if (d.let_go >= 0 && d.shown < 0 && texture_hash(app->viewport_display) != d.image_at_let_go) {
            centre_colour(app->viewport_display, d.after);
            d.final_value = base_weight_value(app);
            d.shown = frame;
            rhi::destroy_cmd_pool(&d.blocker.pool);  // its work finished before this sample
            test::app_request_quit(app);
        }
    });
    d.blocker.go = true;
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(d.released, 0) << "the slider was not found or no sample was held";
    EXPECT_TRUE(d.sample_held_through_drag) << "a frame of the drag waited for the held sample";
    EXPECT_EQ(d.pending_at_release, 1u);
    ASSERT_GE(d.shown, 0) << r.output;
    EXPECT_EQ(d.final_value, 0.0f);
    // The first image after the queue went on shows the final value: the red
    // of the cube is gone (the stale sample, with an earlier value, never
    // showed).
    const float red_before = d.before[0] - d.before[1], red_after = d.after[0] - d.after[1];
    EXPECT_GT(red_before, 0.05f);
    EXPECT_LT(red_after, red_before * 0.4f) << "red over green before " << red_before << ", after " << red_after;
}

// The accumulation of the viewport target as bytes.
std::vector<uint8_t> accumulation_bytes(const renderer::Render_Target& t) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(t.accumulation.address));
    return std::vector<uint8_t>(p, p + size_t(t.width) * t.height * 16);
}

// The first material of the scene whose surface is no metal, made a metal (a
// value that switches a lobe on: the material's program changes), and the
// edit reported as the node editor reports a structural one.
// `hash_before` receives the program's text hash before the edit.
int32_t make_a_plastic_metal(App_State* app, size_t programs, uint64_t* hash_before) {
    for (size_t m = 0; m < app->scene.materials.size() && m < programs; ++m) {
        nodes::Node_Graph& g = app->scene.materials[m].graph;
        for (const nodes::Node& n : g.nodes) {
            if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
            nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "base_metalness");
            if (s == nodes::INVALID_SOCKET || g.sockets[s].link_count != 0 || g.sockets[s].value.f32[0] != 0) continue;
            *hash_before = app->renderer.material_cache[m].source_hash;
            g.sockets[s].value.f32[0] = 1;
            test::app_material_graph_changed(app, int32_t(m));
            return int32_t(m);
        }
    }
    return -1;
}

struct Structural_Edit_Run {
    int edited = -1;
    int32_t material = -1;
    uint64_t source_hash_before = 0, source_hash_after = 0;
    bool in_flight_after = true;
    uint32_t samples_after = 99;
    bool accumulation_kept = false;  // the stopped sample left the accumulation as it was
    std::vector<uint8_t> before, after;  // the accumulation at the edit and after two samples of the edited scene
};

// A structural edit while a sample is in flight (`held`: one that the render
// queue holds back until after the edit has begun) or while none is.
Structural_Edit_Run structural_edit_run(bool held) {
    Structural_Edit_Run e;
    Queue_Blocker blocker;
    uint64_t wait_value_at_block = 0;
    int blocked = -1;
    std::thread release;
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        renderer::Render_Target& t = app->viewport_target;
        if (frame > 280) {
            ADD_FAILURE() << "the run did not get through its steps";
            test::app_request_quit(app);
            return;
        }
        if (e.edited < 0) {
            if (t.sample_count < 1) return;
            if (!held) {
                renderer::render_target_wait_idle(&t);
                e.before = accumulation_bytes(t);
            } else if (blocked < 0) {
                wait_value_at_block = t.in_flight ? t.wait_value : t.fence_counter;
                blocker.commit(app);
                blocked = frame;
                return;
            } else {
                // A sample queued behind the held work, and everything before
                // the held work finished.
                if (!(t.in_flight && t.wait_value > wait_value_at_block &&
                      rhi::fence_signaled_value(&t.fence) >= wait_value_at_block))
                    return;
                e.before = accumulation_bytes(t);
                release = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    blocker.go = true;
                });
            }
            const auto& cache = app->renderer.material_cache;
            e.material = make_a_plastic_metal(app, cache.size(), &e.source_hash_before);
            e.edited = frame;
            e.in_flight_after = t.in_flight;
            app->render_settings.integrator.samples_per_pixel = 2;
            e.samples_after = t.sample_count;
            e.accumulation_kept = accumulation_bytes(t) == e.before;
            if (e.material >= 0 && size_t(e.material) < cache.size()) e.source_hash_after = cache[size_t(e.material)].source_hash;
            return;
        }
        if (t.in_flight || t.sample_count < 2) return;
        e.after = accumulation_bytes(t);
        test::app_request_quit(app);
    });
    blocker.go = true;
    if (release.joinable()) release.join();
    rhi::destroy_cmd_pool(&blocker.pool);
    EXPECT_EQ(r.code, 0) << r.output;
    return e;
}

// A structural edit made while a sample runs does not wait for that sample,
// whose image it replaces: the sample is stopped, and nothing of it lands in
// the accumulation (here it is held back by the render queue until the edit
// has begun, so without the stop it would run whole and resolve). The two
// samples the viewport then accumulates equal those of the same edit made
// between samples.
TEST(Interactive, AStructuralEditStopsTheSampleItReplaces) {
    const Structural_Edit_Run held = structural_edit_run(true);
    const Structural_Edit_Run idle = structural_edit_run(false);
    for (const Structural_Edit_Run* e : {&held, &idle}) {
        ASSERT_GE(e->edited, 0);
        ASSERT_GE(e->material, 0) << "the sample scene has no plastic material";
        EXPECT_FALSE(e->in_flight_after);
        EXPECT_EQ(e->samples_after, 0u) << "the accumulation restarts with the edit";
        EXPECT_TRUE(e->accumulation_kept) << "a sample stopped or finished before the edit resolved into the film";
        ASSERT_FALSE(e->after.empty());
    }
    EXPECT_EQ(held.material, idle.material);
    EXPECT_NE(held.source_hash_after, held.source_hash_before) << "the edit did not change the material's program";
    EXPECT_TRUE(held.after == idle.after) << "two samples after the edit differ";
}

// The sample scene's package in a fresh folder, with material `metal` (-1:
// none) made a metal as `make_a_plastic_metal` makes it.
std::string sample_package(int32_t metal) {
    lmk_pack::Package_Desc desc = lmk_pack::simple_scene();
    if (metal >= 0 && size_t(metal) < desc.materials.size()) {
        lmk_pack::Graph_Desc& g = desc.materials[size_t(metal)].graph;
        for (lmk_pack::Node_Entry& n : g.nodes) {
            if (g.strings[n.type] != "lumarek:open_pbr_surface") continue;
            for (lmk_pack::Socket_Entry& in : n.inputs)
                if (in.identifier == "base_metalness") in = lmk_pack::socket_float("base_metalness", 1.0f);
        }
    }
    const std::string dir = lmk_pack::make_temp_dir("lmk_edit_or_fresh");
    EXPECT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(desc), dir));
    return dir;
}

// Two samples of the viewport, counted once the start's own work is over;
// with `edit` the first plastic becomes a metal by a structural edit first.
std::vector<uint8_t> two_samples(const std::string& scene, bool edit, int32_t* edited) {
    std::vector<uint8_t> out;
    int stage = 0;
    const Run_Result r = run_scripted(SMALL, scene, [&](App_State* app, int frame) {
        renderer::Render_Target& t = app->viewport_target;
        if (frame > 280) {
            ADD_FAILURE() << "the run did not get through its steps";
            test::app_request_quit(app);
            return;
        }
        if (stage == 0) {
            if (t.sample_count < 1 || renderer::renderer_specialization_pending(app->renderer)) return;
            if (edit) {
                uint64_t hash = 0;
                *edited = make_a_plastic_metal(app, app->renderer.material_cache.size(), &hash);
            } else {
                test::app_drop_viewport_sample(app);
                test::app_wait_for_samples(app);
            }
            app->render_settings.integrator.samples_per_pixel = 2;
            stage = 1;
            return;
        }
        if (t.in_flight || t.sample_count < 2) return;
        out = accumulation_bytes(t);
        test::app_request_quit(app);
    });
    EXPECT_EQ(r.code, 0) << r.output;
    return out;
}

// A structural edit renders what the edited material renders when its scene
// is loaded afresh: the package with the plastic made a metal in the file.
TEST(Interactive, AStructuralEditRendersWhatAFreshLoadRenders) {
    const std::string plain = sample_package(-1);
    int32_t edited = -1;
    const std::vector<uint8_t> after_edit = two_samples(plain, true, &edited);
    ASSERT_GE(edited, 0) << "the sample scene has no plastic material";
    const std::string metal = sample_package(edited);
    int32_t unused = -1;
    const std::vector<uint8_t> fresh = two_samples(metal, false, &unused);
    const std::vector<uint8_t> unedited = two_samples(plain, false, &unused);
    lmk_pack::remove_tree(plain);
    lmk_pack::remove_tree(metal);
    ASSERT_FALSE(after_edit.empty());
    ASSERT_EQ(fresh.size(), after_edit.size());
    EXPECT_TRUE(after_edit == fresh) << "the edited scene renders otherwise than the same scene loaded afresh";
    EXPECT_FALSE(unedited == fresh) << "the edit changed nothing to compare";
}

// ---------------------------------------------------------------------------
// Images named as the scene or dropped on the window become textures.

// A 32 x 32 RGB image of the PNG suite.
std::string corpus_image() { return lmk_test::corpus_path("png/basn2c08.png"); }

struct Image_Node {
    nodes::Node_Handle node = nodes::INVALID_NODE;
    int32_t slot = -1;
    bool linked = false;
    bool covers_a_card = false;  // its card lies over another card
};

// The image-texture nodes of material `m`, the slot each holds and whether a
// link touches it.
std::vector<Image_Node> image_nodes(const App_State* app, int32_t m) {
    std::vector<Image_Node> out;
    if (m < 0 || size_t(m) >= app->scene.materials.size()) return out;
    const nodes::Node_Graph& g = app->scene.materials[size_t(m)].graph;
    for (const nodes::Node& n : g.nodes) {
        if (n.type_id != nodes::node_type_id("lumarek", "image_texture")) continue;
        Image_Node in;
        in.node = n.handle;
        const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, "texture_index");
        if (s != nodes::INVALID_SOCKET) in.slot = g.sockets[s].value.i32[0];
        for (const nodes::Node_Link& l : g.links) in.linked = in.linked || l.from_node == n.handle || l.to_node == n.handle;
        if (size_t(m) < app->material_graph_uis.size()) {
            const auto& cards = app->material_graph_uis[size_t(m)].nodes;
            for (const nodes::Node& o : g.nodes) {
                if (o.handle == n.handle || o.handle >= cards.size() || n.handle >= cards.size()) continue;
                const ui_nodes::Node_UI &a = cards[n.handle], &b = cards[o.handle];
                in.covers_a_card = in.covers_a_card || (a.pos[0] < b.pos[0] + b.size[0] && b.pos[0] < a.pos[0] + a.size[0] &&
                                                        a.pos[1] < b.pos[1] + b.size[1] && b.pos[1] < a.pos[1] + a.size[1]);
            }
        }
        out.push_back(in);
    }
    return out;
}

// The steps busy frames were drawn for, in order (each once in a row): a
// hook wrapped around the program's own, which it calls on.
struct Busy_Step_Record {
    common::Busy_Hook inner = nullptr;
    void* inner_data = nullptr;
    std::vector<std::string> steps;
    static void hook(void* user, const common::Busy_Status& s) {
        Busy_Step_Record* r = static_cast<Busy_Step_Record*>(user);
        if (r->steps.empty() || r->steps.back() != s.step) r->steps.emplace_back(s.step);
        if (r->inner) r->inner(r->inner_data, s);
    }
    void install() {
        inner = common::get_busy_hook(&inner_data);
        common::set_busy_hook(hook, this);
    }
    void remove() { common::set_busy_hook(inner, inner_data); }
};

// A USD scene dropped on the window while a sample of the scene shown runs:
// the file is read with the window drawing ("Loading scene" is the first step
// shown, before anything of the old scene goes), the running sample is
// stopped rather than waited for (its image would be thrown away), and the
// dropped scene renders.
TEST(Interactive, ASceneDroppedWhileASampleRunsIsReadWithTheWindowDrawing) {
    LMK_NEED_CORPUS();
    const std::string teapot = lmk_test::corpus_path("usd/full_assets/Teapot/Teapot.usd");
    Busy_Step_Record record;
    int dropped_at = -1, loaded_at = -1;
    uint64_t running_wait = 0, stop_value = 0;
    size_t materials_after = 0;
    bool dropped_scene_rendered = false;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "600"}, {"LUMAREK_VIEWPORT_WIDTH", "160"}, {"LUMAREK_VIEWPORT_HEIGHT", "90"}},
        simple_scene(), [&](App_State* app, int frame) {
            renderer::Render_Target& t = app->viewport_target;
            if (dropped_at < 0 && t.sample_count >= 1 && t.in_flight) {
                // Handled by this frame, before anything books the sample.
                running_wait = t.wait_value;
                record.install();
                push_drop(app, teapot);
                dropped_at = frame;
            } else if (dropped_at >= 0 && loaded_at < 0) {
                record.remove();
                stop_value = rhi::fence_signaled_value(&t.stop_fence);
                materials_after = app->scene.materials.size();
                loaded_at = frame;
            } else if (loaded_at >= 0 && t.sample_count >= 1) {
                dropped_scene_rendered = true;
                test::app_request_quit(app);
            }
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(dropped_at, 0) << "no sample was seen running";
    ASSERT_EQ(loaded_at, dropped_at + 1);
    EXPECT_NE(r.output.find("Loading dropped scene"), std::string::npos) << r.output;
    ASSERT_FALSE(record.steps.empty());
    EXPECT_EQ(record.steps.front(), "Loading scene");
    EXPECT_GE(stop_value, running_wait) << "the running sample of the old scene was waited for, not stopped";
    EXPECT_EQ(materials_after, 1u) << "the teapot's one material";
    EXPECT_TRUE(dropped_scene_rendered);
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

// What the texture catalogue (the gallery's list) holds for slot `i`.
test::Texture_Load_Result catalogue_entry(App_State* app, size_t i, std::string* name, int32_t* width) {
    const auto catalog = test::_build_scene_texture_catalog(app, std::pmr::get_default_resource());
    if (i >= catalog.size()) return {};
    *name = std::string(catalog[i].name);
    *width = catalog[i].width;
    return {int32_t(catalog[i].gpu_texture_index), true, {}};
}

// An image named as the scene, with no scene to hold it: the program starts
// as it does without a scene (the empty scene and its default material), the
// image becomes texture 0 and an image-texture node in the material shown
// holds it; the run ends normally.
TEST(Interactive, ImageNamedAsTheSceneBecomesATextureOfTheEmptyScene) {
    LMK_NEED_CORPUS();
    const std::string image = corpus_image();
    std::vector<Image_Node> nodes_seen;
    std::string name;
    int32_t width = 0;
    test::Texture_Load_Result listed;
    const Run_Result r = run_scripted(SMALL, image, [&](App_State* app, int frame) {
        if (frame != 2) return;
        EXPECT_TRUE(app->scene_gpu_loaded);
        ASSERT_EQ(app->scene.textures.size(), 1u);
        EXPECT_EQ(std::string_view(app->scene.textures[0].path), image);
        ASSERT_EQ(app->scene.materials.size(), 1u);
        EXPECT_EQ(app->editor_material_index, 0);
        nodes_seen = image_nodes(app, 0);
        listed = catalogue_entry(app, 0, &name, &width);
        test::app_request_quit(app);
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(nodes_seen.size(), 1u) << r.output;
    EXPECT_EQ(nodes_seen[0].slot, 0);
    EXPECT_FALSE(nodes_seen[0].linked);
    EXPECT_FALSE(nodes_seen[0].covers_a_card);
    ASSERT_TRUE(listed.ok);
    EXPECT_NE(listed.index, 0) << "the catalogue entry has a device texture";
    EXPECT_EQ(name, "basn2c08.png");
    EXPECT_EQ(width, 32);
    EXPECT_NE(r.output.find("Loading Empty Scene..."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Loaded image file \"basn2c08.png\" given on the command line into texture slot 0"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Unsupported scene file extension"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Falling back to Empty Scene"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

// A scene whose colour map is missing opens, renders without it, and says so
// over the viewport as well as in the log: how many textures were refused and
// the first with why.
TEST(Interactive, TexturesRefusedWhileASceneOpensAreShownOverTheViewport) {
    Temp_Cwd cwd("refused_textures_" + std::to_string(::getpid()));
    const std::string document = (cwd.dir / "missing_map.mtlx").string();
    std::ofstream(document) << texture_documents::materialx_with_image("missing_colour.png");
    const std::string expected =
        "1 texture could not be loaded: missing_colour.png (it does not exist; its fallback (0, 0, 0) stands in)";
    std::string notice;
    bool drawn = false;
    const Run_Result r = run_scripted(SMALL, document, [&](App_State* app, int frame) {
        if (frame != 3) return;
        EXPECT_TRUE(app->scene_gpu_loaded);
        notice = std::string(app->texture_notice);
        for (const ui::UI_Box& b : app->ui.boxes) drawn = drawn || b.text == expected;
        test::app_request_quit(app);
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(notice, expected) << r.output;
    EXPECT_TRUE(drawn) << r.output;
    // The log names the file once.
    size_t lines = 0;
    for (size_t at = r.output.find("\"missing_colour.png\""); at != std::string::npos;
         at = r.output.find("\"missing_colour.png\"", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << r.output;
    EXPECT_NE(r.output.find("could not be loaded from " + (cwd.dir / "missing_colour.png").string() +
                            ": it does not exist; its fallback (0, 0, 0) stands in"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

// Dropped on a scene: the image becomes the next texture slot, an
// image-texture node holding it is placed (not linked) in the material the
// node editor shows, and the texture gallery of that node lists it. A damaged
// image dropped next changes nothing and says why.
TEST(Interactive, DroppedImageBecomesATextureNodeAndADamagedOneChangesNothing) {
    LMK_NEED_CORPUS();
    Temp_Cwd cwd("interactive_image_drop");
    const std::string image = corpus_image();
    // The same image cut short: its header is whole, its pixel data is not.
    const std::string damaged = (cwd.dir / "cut_short.png").string();
    // The same image declaring 24000 x 24000: refused from its header with
    // that reason, never decoded.
    const std::string huge = (cwd.dir / "huge.png").string();
    {
        std::ifstream in(image, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(damaged, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        for (const size_t at : {size_t(16), size_t(20)})
            for (int k = 0; k < 4; k++) bytes[at + size_t(k)] = char(24000u >> (24 - 8 * k));
        const uint32_t crc = image::_fast_crc32_simd(bytes.data() + 12, 17, 0);
        for (int k = 0; k < 4; k++) bytes[29 + size_t(k)] = char(crc >> (24 - 8 * k));
        std::ofstream(huge, std::ios::binary) << bytes;
    }
    const auto fixture = [](App_State* app, void*) {
        gpu_scene::Scene s = shell_test::two_quad_scene();
        return test::app_load_scene_from_gpu_scene(app, &s, false, app->allocator);
    };
    int32_t shown_material = -1;
    size_t nodes_before = 0, nodes_after_damaged = 0, textures_after_damaged = 0;
    std::vector<Image_Node> placed;
    std::string error_shown, huge_error_shown, gallery_name;
    size_t textures_after_huge = 0;
    bool gallery_has_texture = false;
    float point[2] = {};
    int phase = 0, phase_frame = 0;
    const Run_Result r = run_scripted(SMALL, "", [&](App_State* app, int frame) {
        auto next = [&] {
            phase++;
            phase_frame = frame;
        };
        if (frame > 400) {
            ADD_FAILURE() << "stuck in phase " << phase;
            test::app_request_quit(app);
        }
        switch (phase) {
            case 0:  // the scene is on the device: drop the image
                if (frame < 2 || !app->scene_gpu_loaded) return;
                shown_material = app->editor_material_index;
                nodes_before = app->scene.materials[size_t(shown_material)].graph.nodes.size();
                ASSERT_TRUE(app->scene.textures.empty());
                push_drop(app, image);
                next();
                break;
            case 1:  // the node is placed; show the node editor
                if (frame < phase_frame + 2) return;
                placed = image_nodes(app, shown_material);
                ASSERT_EQ(app->scene.textures.size(), 1u);
                ASSERT_TRUE(app->scene_gpu.textures.size() == 1 && app->scene_gpu.textures[0].texture);
                ASSERT_TRUE(box_centre(app, "Shader Node Editor", point));
                push_mouse(app, point[0], point[1], 1);
                next();
                break;
            case 2:
                push_mouse(app, point[0], point[1], 0);
                next();
                break;
            case 3:  // the node's gallery button, on its card framed in the canvas
                if (frame < phase_frame + 4) return;
                if (!box_centre(app, "Browse...", point)) {
                    ADD_FAILURE() << "the image node's Browse... button is not shown";
                    phase = 6;
                    return;
                }
                push_mouse(app, point[0], point[1], 1);
                next();
                break;
            case 4:
                push_mouse(app, point[0], point[1], 0);
                next();
                break;
            case 5:  // the gallery lists the texture with its name and image
                if (frame < phase_frame + 3) return;
                for (const ui::UI_Box& b : app->ui.boxes) {
                    if (!b.label.starts_with("##TexGalleryCard_0_")) continue;
                    for (uint32_t c = b.first_child; c != ui::UI_NONE; c = app->ui.boxes[c].next_sibling) {
                        const ui::UI_Box& child = app->ui.boxes[c];
                        if (child.label == "###CardName") gallery_name = std::string(child.text);
                        if (child.label == "###ThumbImg")
                            gallery_has_texture = child.texture_index == app->scene_gpu.textures[0].slot;
                    }
                }
                if (gallery_name.empty()) {
                    std::string seen;
                    for (const ui::UI_Box& b : app->ui.boxes)
                        if (b.label.starts_with("##TexGallery") || b.text == "Browse...")
                            seen += std::string(b.label) + " @" + std::to_string(b.rect[0]) + "," + std::to_string(b.rect[1]) + "; ";
                    ADD_FAILURE() << "no gallery card for slot 0; clicked at " << point[0] << "," << point[1] << ": " << seen;
                }
                push_key(app, SDL_SCANCODE_ESCAPE);
                next();
                break;
            case 6:  // a damaged image
                if (frame < phase_frame + 2) return;
                push_drop(app, damaged);
                next();
                break;
            case 7:
                if (frame < phase_frame + 2) return;
                nodes_after_damaged = app->scene.materials[size_t(shown_material)].graph.nodes.size();
                textures_after_damaged = app->scene.textures.size();
                error_shown = std::string(app->scene_error);
                push_drop(app, huge);
                next();
                break;
            case 8:
                if (frame < phase_frame + 2) return;
                textures_after_huge = app->scene.textures.size();
                huge_error_shown = std::string(app->scene_error);
                test::app_request_quit(app);
                next();
                break;
        }
    }, fixture);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(shown_material, 0);
    ASSERT_EQ(placed.size(), 1u) << r.output;
    EXPECT_EQ(placed[0].slot, 0);
    EXPECT_FALSE(placed[0].linked);
    EXPECT_FALSE(placed[0].covers_a_card);
    EXPECT_NE(r.output.find("[DragDrop] Loaded dropped image file \"basn2c08.png\" into texture slot 0"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(gallery_name, "basn2c08.png");
    EXPECT_TRUE(gallery_has_texture);
    // The damaged image: nothing added, the reason logged and shown.
    EXPECT_EQ(nodes_after_damaged, nodes_before + 1);
    EXPECT_EQ(textures_after_damaged, 1u);
    EXPECT_NE(r.output.find("Image \"" + damaged + "\" not used as a texture: its PNG pixel data is damaged"),
              std::string::npos)
        << r.output;
    // ... named once: one ERROR line for the one refusal.
    size_t damaged_errors = 0;
    for (size_t at = r.output.find("[ERROR]"); at != std::string::npos; at = r.output.find("[ERROR]", at + 1))
        damaged_errors += r.output.substr(at, r.output.find('\n', at) - at).find("cut_short.png") != std::string::npos;
    EXPECT_EQ(damaged_errors, 1u) << r.output;
    EXPECT_TRUE(error_shown.starts_with("Could not use cut_short.png as a texture: its PNG pixel data is damaged"))
        << error_shown;
    // Over the bound: the true reason, not a device failure, and nothing added.
    EXPECT_EQ(textures_after_huge, 1u);
    EXPECT_EQ(huge_error_shown, "Could not use huge.png as a texture: 24000 x 24000 decodes to 2.1 GiB, above the 512 "
                                "MiB allowed for one texture");
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

// A USD stage whose path names the Isaac warehouse opens with the fly camera
// (the built-in pose, exposure -8 EV) whatever cameras it holds; in any other
// letter case the viewport starts on the stage's camera.
TEST(Interactive, WarehouseStagesOpenWithTheFlyCamera) {
    const fs::path root = lmk_test::fresh_dir("interactive_warehouse");
    struct Case {
        const char* folder;
        bool fly;
    };
    const Case cases[] = {{"IsaacWarehouse", true}, {"isaacwarehouse", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::create_directories(root / c.folder);
        const std::string stage = (root / c.folder / "stage.usda").string();
        std::ofstream(stage) << R"(#usda 1.0
(
    upAxis = "Z"
)
def Cube "Box" { double size = 2 }
def Camera "Cam" { double3 xformOp:translate = (0, -10, 1) uniform token[] xformOpOrder = ["xformOp:translate"] }
)";
        bool free = false, fps = false;
        float exposure = 0;
        size_t cameras = 0;
        const Run_Result r = run_scripted(SMALL, stage, [&](App_State* app, int frame) {
            if (frame != 1) return;
            free = app->free_camera;
            fps = app->viewport_camera.mode == test::Viewport_Camera_Mode::FPS;
            exposure = app->viewport_camera.camera.exposure;
            cameras = app->scene_cameras.size();
            test::app_request_quit(app);
        });
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_GE(cameras, 1u);
        EXPECT_EQ(free, c.fly);
        EXPECT_EQ(fps, c.fly);
        if (c.fly) EXPECT_FLOAT_EQ(exposure, -8.0f);
    }
    fs::remove_all(root);
}

}  // namespace

namespace {

// A target the size of the interface (RGBA16_Float, as the window's), in a
// heap of its own; false when the device refuses it.
bool make_interface_target(App_State* app, rhi::Texture_Heap* heap, rhi::_Texture* target) {
    rhi::Texture_Desc d;
    d.width = uint32_t(app->ui.display_size[0]), d.height = uint32_t(app->ui.display_size[1]);
    d.format = rhi::Texture_Format::RGBA16_Float;
    d.usage = rhi::TEXTURE_USAGE_SHADER_READ | rhi::TEXTURE_USAGE_RENDER_TARGET;
    if (rhi::create_texture_heap(&app->device, rhi::get_texture_allocation_info(&app->device, d).size, false, heap))
        return false;
    if (rhi::create_placed_texture(&app->device, heap, 0, &d, target) == 0) return true;
    rhi::destroy_texture_heap(heap);
    return false;
}

// The interface as it stands, drawn through one road into a w x h target;
// returns the target's half channels.
std::vector<uint16_t> draw_interface(App_State* app, rhi::_Texture* target, bool texel_draws) {
    app->ui_render.texel_draws = texel_draws;
    rhi::texture_note_written(target->texture);  // every tile drawn
    rhi::Color_Attachment a;
    a.texture = *target;
    const float size[2] = {float(target->width), float(target->height)};
    ui::render_primitives(&app->ui_render, &app->ui, a, size);
    app->ui_render.texel_draws = true;
    const Lmk_Texture_View& v = target->texture->view;
    std::vector<uint16_t> px((size_t)target->width * target->height * 4);
    for (uint32_t y = 0; y < target->height; ++y)
        std::memcpy(&px[(size_t)y * target->width * 4], v.data + (uint64_t)y * v.row_pitch, target->width * 8);
    return px;
}

// The interface drawn again into the same target as the program draws a
// frame: only the tiles whose textures changed, over what the last pass left.
std::vector<uint16_t> draw_interface_again(App_State* app, rhi::_Texture* target) {
    rhi::Color_Attachment a;
    a.texture = *target;
    const float size[2] = {float(target->width), float(target->height)};
    ui::render_primitives(&app->ui_render, &app->ui, a, size);
    const Lmk_Texture_View& v = target->texture->view;
    std::vector<uint16_t> px((size_t)target->width * target->height * 4);
    for (uint32_t y = 0; y < target->height; ++y)
        std::memcpy(&px[(size_t)y * target->width * 4], v.data + (uint64_t)y * v.row_pitch, target->width * 8);
    return px;
}

// A new image in the viewport: the shown one's rows moved down by `rows`.
void shift_shown_image(App_State* app, uint32_t rows) {
    rhi::_Texture& shown = app->viewport_display;
    const Lmk_Texture_View& v = shown.texture->view;
    const size_t row = (size_t)shown.width * 8;
    std::vector<uint8_t> px(row * shown.height);
    for (uint32_t y = 0; y < shown.height; ++y)
        std::memcpy(&px[row * ((y + rows) % shown.height)], v.data + (uint64_t)y * v.row_pitch, row);
    rhi::texture_write_data(&shown, px.data(), (uint32_t)row, shown.width, shown.height);
}

}  // namespace

// The program's viewport image is shown one texel to a pixel and drawn as a
// texel draw; the window's pixels equal those of the same interface with the
// image through the fragment function, bit for bit: the render with its
// ground grid and an object's selection outline, the overlays over it (pass
// and grid controls, progress badge, orientation gizmo) and the dock around
// it, in two window sizes. As new images land, the pass draws again only the
// image's pixels and blends the overlays from their kept fragments: each such
// frame equals the fragment function's full redraw of the same image.
TEST(Interactive, ViewportImageAsTexelDrawEqualsTheRasterPass) {
    for (const char* width : {"640", "723"}) {
        SCOPED_TRACE(width);
        int compared = 0, selected_at = -1;
        size_t differ = 0, landed_differ = 0;
        uint64_t blended = 0;
        uint32_t images = 0, shown[2] = {}, target_size[2] = {};
        const Run_Result r = run_scripted(
            {{"LUMAREK_FRAME_LIMIT", "400"}, {"LUMAREK_WINDOW_WIDTH", width}, {"LUMAREK_WINDOW_HEIGHT", "401"}},
            simple_scene(), [&](App_State* app, int frame) {
                renderer::Render_Target& t = app->viewport_target;
                if (selected_at < 0 && t.sample_count >= 1) {
                    test::app_set_selection(app, 0, -1);
                    app->render_settings.overlays.show_ground_grid = true;
                    selected_at = frame;
                }
                if (selected_at < 0 || frame < selected_at + 3 || t.sample_count < 2 || !app->viewport_display.texture)
                    return;
                if (t.in_flight) ASSERT_TRUE(rhi::fence_wait(&t.fence, t.wait_value, 60000));
                test::app_build_interface(app);
                rhi::Texture_Heap heap;
                rhi::_Texture target;
                ASSERT_TRUE(make_interface_target(app, &heap, &target));
                const std::vector<uint16_t> texels = draw_interface(app, &target, true);
                images = app->ui_render.texel_images;
                const std::vector<uint16_t> raster = draw_interface(app, &target, false);
                for (size_t i = 0; i < texels.size(); ++i) differ += texels[i] != raster[i];
                // New images landing, frame after frame.
                draw_interface(app, &target, true);
                const uint64_t blended_before = rhi::raster_kept_fragments_blended();
                for (const uint32_t rows : {37u, 5u, 101u}) {
                    shift_shown_image(app, rows);
                    const std::vector<uint16_t> landed = draw_interface_again(app, &target);
                    const std::vector<uint16_t> redrawn = draw_interface(app, &target, false);
                    for (size_t i = 0; i < landed.size(); ++i) landed_differ += landed[i] != redrawn[i];
                    draw_interface(app, &target, true);
                }
                blended = rhi::raster_kept_fragments_blended() - blended_before;
                rhi::destroy_texture(&target);
                rhi::destroy_texture_heap(&heap);
                shown[0] = app->viewport_display.width, shown[1] = app->viewport_display.height;
                target_size[0] = t.width, target_size[1] = t.height;
                compared++;
                test::app_request_quit(app);
            });
        ASSERT_EQ(r.code, 0) << r.output;
        ASSERT_EQ(compared, 1);
        EXPECT_EQ(images, 1u) << "the viewport image is not shown one texel to a pixel (" << shown[0] << " x "
                              << shown[1] << ")";
        EXPECT_EQ(shown[0], target_size[0]);
        EXPECT_EQ(shown[1], target_size[1]);
        EXPECT_EQ(differ, 0u) << "half channels that differ between the two roads";
        EXPECT_EQ(landed_differ, 0u) << "half channels of frames with a new image that differ from a full redraw";
        EXPECT_GT(blended, 0u) << "no overlay was blended from kept fragments";
    }
}

// A render size fixed below the canvas's (LUMAREK_VIEWPORT_WIDTH and _HEIGHT)
// is shown stretched over the canvas from a copy made as each image lands,
// drawn a texel to a pixel: what the window shows is what sampling the image
// over the canvas at every frame showed, and it follows the images as they
// land.
TEST(Interactive, AFixedRenderSizeIsShownStretchedAsSamplingTheImageShowsIt) {
    int compared = 0;
    uint32_t images = 0, stretched[2] = {}, canvas[2] = {};
    double worst_mean = 0, worst = 0;
    const Run_Result r = run_scripted({{"LUMAREK_FRAME_LIMIT", "600"},
                                       {"LUMAREK_WINDOW_WIDTH", "640"},
                                       {"LUMAREK_WINDOW_HEIGHT", "401"},
                                       {"LUMAREK_VIEWPORT_WIDTH", "96"},
                                       {"LUMAREK_VIEWPORT_HEIGHT", "54"}},
                                      simple_scene(), [&](App_State* app, int) {
        renderer::Render_Target& t = app->viewport_target;
        // Compared at the 2nd and the 5th image: the copy follows the images.
        const uint32_t at = compared == 0 ? 2u : 5u;
        if (t.sample_count < at || !app->viewport_display.texture || !app->viewport_image_current) return;
        if (t.in_flight) ASSERT_TRUE(rhi::fence_wait(&t.fence, t.wait_value, 60000));
        test::app_build_interface(app);
        images = app->ui_render.texel_images;
        stretched[0] = app->viewport_stretched.width, stretched[1] = app->viewport_stretched.height;
        canvas[0] = uint32_t(app->viewport_size[0]), canvas[1] = uint32_t(app->viewport_size[1]);
        rhi::Texture_Heap heap;
        rhi::_Texture target;
        ASSERT_TRUE(make_interface_target(app, &heap, &target));
        const uint32_t W = target.width, H = target.height;
        const std::vector<uint16_t> shown = draw_interface(app, &target, true);
        // The same interface with the image sampled over the canvas, as
        // without the copy.
        rhi::_Texture copy = app->viewport_stretched;
        app->viewport_stretched = rhi::_Texture{};
        test::app_build_interface(app);
        const std::vector<uint16_t> sampled = draw_interface(app, &target, true);
        app->viewport_stretched = copy;
        rhi::destroy_texture(&target);
        rhi::destroy_texture_heap(&heap);
        // Over the canvas (the rest is the same interface either way).
        const float* rect = app->viewport_canvas_rect;
        double sum = 0;
        size_t n = 0;
        for (uint32_t y = uint32_t(rect[1]) + 1; y + 1 < uint32_t(rect[1] + rect[3]) && y < H; ++y)
            for (uint32_t x = uint32_t(rect[0]) + 1; x + 1 < uint32_t(rect[0] + rect[2]) && x < W; ++x)
                for (int k = 0; k < 3; ++k) {
                    const size_t i = (size_t(y) * W + x) * 4 + size_t(k);
                    const double e = std::fabs(double(renderer::half_to_float(shown[i])) -
                                               double(renderer::half_to_float(sampled[i])));
                    sum += e, n++;
                    worst = std::max(worst, e);
                }
        ASSERT_GT(n, 10000u);
        worst_mean = std::max(worst_mean, sum / double(n));
        if (++compared == 2) test::app_request_quit(app);
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(compared, 2);
    EXPECT_EQ(images, 1u) << "the stretched image is not drawn a texel to a pixel";
    EXPECT_EQ(stretched[0], canvas[0]);
    EXPECT_EQ(stretched[1], canvas[1]);
    EXPECT_LT(worst_mean, 0.01) << "mean difference over the canvas from the sampled image";
    EXPECT_LT(worst, 0.15) << "largest difference of a channel from the sampled image";
}
