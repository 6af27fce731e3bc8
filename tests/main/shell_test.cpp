// The interactive road without a device: the key table and its conditions,
// the Escape chain, camera cycling, the final-render dialog's rules (target
// samples, sizes, paths and extensions, status lines), picking, framing and
// material drops on a CPU scene, and the environment's light records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "ir_scene/gpu/framing.h"
#include "logging/logger.h"
#include "nodes/schema.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "shell_fixture.h"
#include "ui/widgets.h"
#include "support/corpus.h"
#include "support/damaged_png.h"
#include "support/hostile_paths.h"
#include "support/log_capture.h"
#include "support/test_sandbox.h"

namespace {

using platform::Key;
using test::App_State;

constexpr uint8_t SHIFT = 1, CONTROL = 2, SUPER = 8;
constexpr const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Cpu_App {
    std::unique_ptr<App_State> app = std::make_unique<App_State>();
    ui::UI_Context ctx;  // stands for the interface's focus and popup state
    bool ctx_ready = false;
    Cpu_App() {
        app->allocator = std::pmr::get_default_resource();
        logging::set_config_for_tests(logging::Log_Config{});
        app->viewport_camera = test::viewport_camera_builtin_pose();
        app->platform.running = true;
    }
    ~Cpu_App() {
        if (ctx_ready) ui::deinit(&ctx);
        gpu_scene::destroy_scene(&app->scene, app->allocator);
    }
    // A frame of the stand-in interface with a text field that holds the
    // keyboard (typing), or with no focus at all.
    void set_typing(bool typing) {
        if (!typing) {
            ctx.focus_id = 0;
            return;
        }
        if (!ctx_ready) ui::init(&ctx, app->allocator, DEJAVU), ctx_ready = true;
        ctx.display_size[0] = 400, ctx.display_size[1] = 100;
        std::string text;
        for (int frame = 0; frame < 2; ++frame) {
            ui::begin(&ctx);
            ui::box_begin(&ctx, "Root", 0);
            ui::input_text(&ctx, "Name", &text, 64);
            for (const ui::UI_Box& b : ctx.boxes)
                if (frame == 0 && b.label == "InputField") ctx.focus_id = b.id;
            ui::box_end(&ctx);
            ui::end(&ctx);
        }
    }
    // The fixture scene on the CPU only (no device: nothing is uploaded).
    void load_fixture(bool second_instance = false) {
        app->scene = shell_test::two_quad_scene(second_instance);
        app->scene_loaded = true;
        app->scene_cameras = std::span<gpu_scene::Camera>(app->scene.cameras.data(), app->scene.cameras.size());
        app->viewport_camera = test::viewport_camera_init_from_camera(&app->scene.cameras[0]);
        app->free_camera = true;
        // The canvas: 640 x 360 points at (100, 50).
        app->viewport_canvas_rect[0] = 100;
        app->viewport_canvas_rect[1] = 50;
        app->viewport_canvas_rect[2] = 640;
        app->viewport_canvas_rect[3] = 360;
        app->viewport_size[0] = 640;
        app->viewport_size[1] = 360;
    }
    int64_t key(Key k, uint8_t mods = 0, bool repeat = false, bool typing = false) {
        set_typing(typing);
        platform::Event_Key e{k, 0, mods, repeat};
        return test::app_handle_key_down(app.get(), &ctx, e, false);
    }
    bool quit_requested() const { return !app->platform.running; }
};

// ---------------------------------------------------------------------------
// Keys.

TEST(KeyTable, TranslationOfListedAndUnlistedKeys) {
    Cpu_App t;
    const std::pair<Key, int64_t> cases[] = {
        {Key::Space, 16},    {Key::A, 17},         {Key::C, 18},         {Key::F, 19},      {Key::V, 21},
        {Key::Z, 24},        {Key::Enter, 12},     {Key::Tab, 15},       {Key::Backspace, 10}, {Key::Delete, 11},
        {Key::Left, 2},      {Key::Up, 4},         {Key::Page_Up, 8},    {Key::Page_Down, 9}, {Key::Home, 6},
        {Key::End, 7},       {Key::Keypad_Enter, 13}, {Key::N, 1},       {Key::F11, 1},     {Key::B, 1},
        {Key::Left_Shift, 0},
    };
    t.app->free_camera = false;  // Tab and friends act on nothing here
    for (auto [k, expected] : cases) {
        if (k == Key::F11) continue;  // opens the dialog; covered below
        EXPECT_EQ(t.key(k, 0, false, true), expected) << platform::enum_name(k);
    }
}

TEST(KeyTable, ShortcutConditions) {
    struct Case {
        const char* name;
        Key key;
        uint8_t mods;
        bool repeat, typing;
        bool settings_open, quits, dialog_open;
    };
    const Case cases[] = {
        {"Command+Comma opens Settings", Key::Comma, SUPER, false, false, true, false, false},
        {"Control+Comma opens Settings while typing", Key::Comma, CONTROL, false, true, true, false, false},
        {"plain Comma does nothing", Key::Comma, 0, false, false, false, false, false},
        {"Command+Q quits while typing", Key::Q, SUPER | SHIFT, false, true, false, true, false},
        {"Q alone does not quit", Key::Q, 0, false, false, false, false, false},
        {"Escape with nothing open quits", Key::Escape, 0, false, false, false, true, false},
        {"Escape while typing does not quit", Key::Escape, 0, false, true, false, false, false},
        {"F11 opens the dialog while typing", Key::F11, 0, false, true, false, false, true},
        {"F11 repeat opens it too", Key::F11, 0, true, false, false, false, true},
    };
    for (const Case& c : cases) {
        Cpu_App t;
        t.key(c.key, c.mods, c.repeat, c.typing);
        EXPECT_EQ(t.app->settings_dialog_open, c.settings_open) << c.name;
        EXPECT_EQ(t.quit_requested(), c.quits) << c.name;
        EXPECT_EQ(t.app->modal_render.open, c.dialog_open) << c.name;
    }
}

TEST(KeyTable, EscapeChain) {
    // Settings dialog first.
    {
        Cpu_App t;
        t.app->settings_dialog_open = true;
        t.app->modal_render.open = true;
        t.key(Key::Escape);
        EXPECT_FALSE(t.app->settings_dialog_open);
        EXPECT_TRUE(t.app->modal_render.open);
        EXPECT_FALSE(t.quit_requested());
    }
    // A running final render is cancelled; the dialog stays; a second Escape
    // closes it.
    {
        Cpu_App t;
        t.app->modal_render.open = true;
        t.app->modal_render.rendering = true;
        t.app->modal_render.target_spp = 10;
        t.key(Key::Escape);
        EXPECT_FALSE(t.app->modal_render.rendering);
        EXPECT_TRUE(t.app->modal_render.open);
        float fraction = -1;
        EXPECT_EQ(test::modal_render_progress_text(t.app.get(), &fraction), "Ready to Render");
        t.key(Key::Escape);
        EXPECT_FALSE(t.app->modal_render.open);
        EXPECT_FALSE(t.quit_requested());
    }
}

// With material edits nothing else keeps, an Escape that would quit asks
// first; the prompt's next key decides. Without edits Escape quits at once.
TEST(KeyTable, EscapeWithMaterialEditsAsksBeforeQuitting) {
    struct Case {
        const char* name;
        Key second;
        uint8_t mods;
        bool quits, prompt_stays;
    };
    const Case cases[] = {
        {"a second Escape quits", Key::Escape, 0, true, true},
        {"Enter quits", Key::Enter, 0, true, true},
        {"keypad Enter quits", Key::Keypad_Enter, 0, true, true},
        {"another key keeps the session", Key::A, 0, false, false},
        {"Tab keeps the session and does only that", Key::Tab, 0, false, false},
        {"a modifier alone waits", Key::Left_Shift, SHIFT, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cpu_App t;
        t.load_fixture();
        test::app_material_values_changed(t.app.get(), 0);
        ASSERT_TRUE(t.app->materials_edited);
        t.key(Key::Escape);
        EXPECT_FALSE(t.quit_requested());
        EXPECT_TRUE(t.app->quit_prompt_open);
        const test::Viewport_Camera_Mode mode = t.app->viewport_camera.mode;
        t.key(c.second, c.mods);
        EXPECT_EQ(t.quit_requested(), c.quits);
        EXPECT_EQ(t.app->quit_prompt_open, c.prompt_stays);
        EXPECT_EQ(t.app->viewport_camera.mode, mode);
    }
    // Nothing edited: Escape quits at once, as it always did.
    Cpu_App t;
    t.load_fixture();
    t.key(Key::Escape);
    EXPECT_TRUE(t.quit_requested());
    EXPECT_FALSE(t.app->quit_prompt_open);
}

TEST(KeyTable, CameraKeys) {
    Cpu_App t;
    t.load_fixture();
    // Two scene cameras: viewport -> 0 -> 1 -> viewport.
    t.app->scene.cameras.push_back(shell_test::fixture_camera());
    t.app->scene_cameras = std::span<gpu_scene::Camera>(t.app->scene.cameras.data(), 2);
    struct Step {
        bool free;
        int32_t active;
    };
    const Step steps[] = {{false, 0}, {false, 1}, {true, 1}, {false, 0}};
    for (const Step& s : steps) {
        t.key(Key::C);
        EXPECT_EQ(t.app->free_camera, s.free);
        if (!s.free) EXPECT_EQ(t.app->active_scene_camera, s.active);
    }
    // Typing: C is a letter.
    t.key(Key::C, 0, false, true);
    EXPECT_FALSE(t.app->free_camera);
    EXPECT_EQ(t.app->active_scene_camera, 0);

    // Tab switches the free camera's mode; in fly mode C descends instead of
    // cycling cameras.
    t.app->free_camera = true;
    t.key(Key::Tab);
    EXPECT_EQ(t.app->viewport_camera.mode, test::Viewport_Camera_Mode::FPS);
    t.key(Key::C);
    EXPECT_TRUE(t.app->free_camera);
    // R restores the home pose in the current mode.
    t.app->viewport_camera.fps_position[0] += 50;
    t.key(Key::R);
    EXPECT_FLOAT_EQ(t.app->viewport_camera.fps_position[0], t.app->viewport_camera.home_fps_position[0]);
    EXPECT_EQ(t.app->viewport_camera.mode, test::Viewport_Camera_Mode::FPS);
    // Through a scene camera, R and Tab leave the viewport camera alone.
    t.app->free_camera = false;
    t.app->viewport_camera.fps_position[0] += 50;
    t.key(Key::R);
    t.key(Key::Tab);
    EXPECT_NE(t.app->viewport_camera.fps_position[0], t.app->viewport_camera.home_fps_position[0]);
    EXPECT_EQ(t.app->viewport_camera.mode, test::Viewport_Camera_Mode::FPS);
}

TEST(KeyTable, HeldKeysDoNotRepeatSceneReplacement) {
    // A repeat of Command+N must not reload the scene: the loaded scene stays.
    Cpu_App t;
    t.load_fixture();
    t.key(Key::N, SUPER, true);
    EXPECT_TRUE(t.app->scene_loaded);
    EXPECT_EQ(t.app->scene.instances.size(), 1u);
}

// ---------------------------------------------------------------------------
// The final-render dialog.

TEST(ModalRender, TargetSamplesOnFirstOpening) {
    const std::pair<uint32_t, int32_t> cases[] = {{32, 64}, {1000, 256}, {3000, 256}, {700, 256}, {300, 300}};
    for (auto [settings, expected] : cases) {
        Cpu_App t;
        t.app->render_settings.integrator.samples_per_pixel = settings;
        test::_modal_render_open_dialog(t.app.get());
        EXPECT_EQ(t.app->modal_render.target_spp, expected) << settings;
        EXPECT_EQ(t.app->modal_render.resolution_choice, 1);
        // Later openings keep the user's value.
        t.app->modal_render.target_spp = 12;
        t.app->render_settings.integrator.samples_per_pixel = 5000;
        test::_modal_render_open_dialog(t.app.get());
        EXPECT_EQ(t.app->modal_render.target_spp, 12);
    }
}

TEST(ModalRender, SizesAndIdleStatus) {
    Cpu_App t;
    test::Modal_Render_State& mr = t.app->modal_render;
    test::_modal_render_open_dialog(t.app.get());
    mr.target_spp = 64;
    struct Case {
        int32_t choice, w, h;
        uint32_t ew, eh;
    };
    const Case cases[] = {{0, 0, 0, 1280, 720},    {1, 0, 0, 1920, 1080},    {2, 0, 0, 2560, 1440},
                          {3, 0, 0, 3840, 2160},   {4, 10, 10000, 16, 8192}, {4, 640, 480, 640, 480}};
    for (const Case& c : cases) {
        mr.resolution_choice = c.choice;
        mr.custom_width = c.w;
        mr.custom_height = c.h;
        const test::Modal_Size s = test::modal_render_size(t.app.get());
        EXPECT_EQ(s.width, c.ew) << c.choice;
        EXPECT_EQ(s.height, c.eh) << c.choice;
    }
    mr.resolution_choice = 4;
    mr.custom_width = 10;
    mr.custom_height = 10000;
    test::Modal_Status_Kind kind;
    EXPECT_EQ(test::modal_render_status_text(t.app.get(), &kind),
              "Target: 16x8192  |  64 SPP  |  Shortcut: F12 saves instant viewport snapshot");
}

// A Start Render refused at one size: the bar and the status say so while
// that size stays chosen; another size is offered as ready again.
TEST(ModalRender, ARefusedStartIsSaidWhileItsSizeIsChosen) {
    Cpu_App t;
    test::Modal_Render_State& mr = t.app->modal_render;
    test::_modal_render_open_dialog(t.app.get());
    mr.target_spp = 64;
    mr.resolution_choice = 3;
    mr.start_refusal = "Out of memory: the final 3840x2160 render target could not be made";
    mr.start_refused_size[0] = 3840, mr.start_refused_size[1] = 2160;
    struct Case {
        int32_t choice;
        const char* progress;
        test::Modal_Status_Kind kind;
        const char* status;
    };
    const Case cases[] = {
        {3, "Not Rendered", test::Modal_Status_Kind::Failed,
         "Out of memory: the final 3840x2160 render target could not be made"},
        {1, "Ready to Render", test::Modal_Status_Kind::Plain,
         "Target: 1920x1080  |  64 SPP  |  Shortcut: F12 saves instant viewport snapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        mr.resolution_choice = c.choice;
        float fraction = -1;
        EXPECT_EQ(test::modal_render_progress_text(t.app.get(), &fraction), c.progress);
        EXPECT_EQ(fraction, 0.0f);
        test::Modal_Status_Kind kind;
        EXPECT_EQ(test::modal_render_status_text(t.app.get(), &kind), c.status);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(ModalRender, ExtensionFollowsTheFormat) {
    struct Case {
        const char* path;
        int32_t format;
        const char* expected;
    };
    const Case cases[] = {
        {"out/render.png", 1, "out/render.exr"}, {"out/render.exr", 0, "out/render.png"},
        {"out/render.PNG", 1, "out/render.PNG"}, {"out/render", 1, "out/render"},
        {"a.png", 0, "a.png"},                   {".exr", 0, ".png"},
    };
    for (const Case& c : cases) {
        Cpu_App t;
        test::Modal_Render_State& mr = t.app->modal_render;
        ASSERT_TRUE(test::modal_render_set_path(&mr, c.path, false));
        mr.output_format = c.format;
        test::_modal_render_sync_extension(t.app.get());
        EXPECT_EQ(std::string(mr.output_path, size_t(mr.output_path_len)), c.expected) << c.path;
    }
}

TEST(ModalRender, PathsAreKeptOrRefusedNeverCut) {
    Cpu_App t;
    test::Modal_Render_State& mr = t.app->modal_render;
    test::_modal_render_open_dialog(t.app.get());
    const std::string generated(mr.output_path, size_t(mr.output_path_len));
    EXPECT_TRUE(generated.starts_with("lumarek_render_")) << generated;
    EXPECT_TRUE(generated.ends_with(".png")) << generated;
    EXPECT_EQ(generated.size(), std::string("lumarek_render_20261214_101010.png").size());

    // A path longer than the field is refused and the old one stays.
    const std::string long_path = "/tmp/" + std::string(600, 'a') + ".png";
    EXPECT_FALSE(test::modal_render_set_path(&mr, long_path, false));
    EXPECT_EQ(std::string(mr.output_path, size_t(mr.output_path_len)), generated);
    EXPECT_NE(mr.path_message.find("609 bytes"), std::string::npos) << mr.path_message;
    // Exactly 512 bytes fit.
    const std::string fits = "/tmp/" + std::string(503, 'b') + ".png";
    ASSERT_EQ(fits.size(), 512u);
    EXPECT_TRUE(test::modal_render_set_path(&mr, fits, false));
    EXPECT_TRUE(mr.path_message.empty());

    // A typed path survives a finished render and a new opening; a generated
    // one is replaced by a fresh name.
    ASSERT_TRUE(test::modal_render_set_path(&mr, "/tmp/mine.png", false));
    mr.completed = true;
    test::_modal_render_open_dialog(t.app.get());
    EXPECT_EQ(std::string(mr.output_path, size_t(mr.output_path_len)), "/tmp/mine.png");
    mr.completed = true;
    mr.path_is_default = true;
    test::_modal_render_open_dialog(t.app.get());
    EXPECT_TRUE(std::string(mr.output_path, size_t(mr.output_path_len)).starts_with("lumarek_render_"));
}

TEST(ModalRender, DefaultNamesOfOneSecondDoNotCollide) {
    // 2026-12-14 10:11:12 UTC.
    const int64_t t = 1797243072;
    EXPECT_EQ(test::modal_render_default_name(t, 0, false), "lumarek_render_20261214_101112.png");
    EXPECT_EQ(test::modal_render_default_name(t, 2, true), "lumarek_render_20261214_101112_2.exr");
}

TEST(ModalRender, SaveWithoutTargetIsAFailureWithItsReason) {
    Cpu_App t;
    test::Modal_Render_State& mr = t.app->modal_render;
    test::_modal_render_open_dialog(t.app.get());
    EXPECT_FALSE(test::_modal_render_save_output(t.app.get()));
    mr.completed = true;
    test::Modal_Status_Kind kind;
    const std::string status = test::modal_render_status_text(t.app.get(), &kind);
    EXPECT_EQ(kind, test::Modal_Status_Kind::Failed);
    EXPECT_EQ(status.find("Finished"), std::string::npos) << status;
    EXPECT_NE(status.find("there is no rendered image"), std::string::npos) << status;
    EXPECT_TRUE(t.app->last_saved_path.empty());
}

// ---------------------------------------------------------------------------
// Picking, drops, framing (CPU scene).

TEST(Picking, SubmeshAndWholeInstance) {
    Cpu_App t;
    t.load_fixture();
    App_State* app = t.app.get();
    testing::internal::CaptureStdout();
    // Left half of the canvas: submesh 0 ("Left").
    test::_handle_viewport_object_pick(app, nullptr, true, 100 + 160, 50 + 180);
    EXPECT_EQ(app->selected_instance, 0);
    EXPECT_EQ(app->selected_submesh, 0);
    EXPECT_EQ(app->render_settings.overlays.selected_instance_id, 1u);
    EXPECT_EQ(app->render_settings.overlays.selected_submesh_id, 1u);
    EXPECT_EQ(app->editor_material_index, 0);
    // Right half, Shift: submesh 1 with its material.
    test::_handle_viewport_object_pick(app, nullptr, true, 100 + 480, 50 + 180);
    EXPECT_EQ(app->selected_submesh, 1);
    EXPECT_EQ(app->render_settings.overlays.selected_submesh_id, 2u);
    EXPECT_EQ(app->editor_material_index, 1);
    // Plain click: the whole instance, first submesh's material.
    test::_handle_viewport_object_pick(app, nullptr, false, 100 + 480, 50 + 180);
    EXPECT_EQ(app->selected_submesh, -1);
    EXPECT_EQ(app->render_settings.overlays.selected_submesh_id, 0u);
    EXPECT_EQ(app->editor_material_index, 0);
    // Empty space clears the selection but keeps the editor's material.
    app->editor_material_index = 1;
    test::_handle_viewport_object_pick(app, nullptr, false, 100 + 5, 50 + 5);
    EXPECT_EQ(app->selected_instance, -1);
    EXPECT_EQ(app->render_settings.overlays.selected_instance_id, 0u);
    EXPECT_EQ(app->editor_material_index, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Picker] Selected submesh [0] of instance [0] \"Panel\" -> material [0] \"Left\" (t=10.45)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Picker] Selected submesh [1] of instance [0] \"Panel\" -> material [1] \"Right\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Picker] Selected whole mesh instance [0] \"Panel\" -> material [0] \"Left\" (t=10.45)"),
              std::string::npos)
        << out;
}

TEST(MaterialDrop, SelectionFollowsTheChange) {
    Cpu_App t;
    t.load_fixture(true);
    App_State* app = t.app.get();
    // A stale selection of the other instance: after the drop, selection and
    // highlight name the dropped-on object.
    test::app_set_selection(app, 1, -1);
    testing::internal::CaptureStdout();
    test::_handle_viewport_material_drop(app, 2, 100 + 480, 50 + 180);
    std::string out = testing::internal::GetCapturedStdout();
    const gpu_scene::Mesh& mesh = app->scene.meshes[0];
    EXPECT_EQ(mesh.submeshes[1].material_index, 2u);  // the mesh changed: both instances show it
    EXPECT_EQ(mesh.submeshes[0].material_index, 0u);
    EXPECT_EQ(app->selected_instance, 0);
    EXPECT_EQ(app->selected_submesh, 1);
    EXPECT_EQ(app->render_settings.overlays.selected_instance_id, 1u);
    EXPECT_EQ(app->render_settings.overlays.selected_submesh_id, 2u);
    EXPECT_EQ(app->editor_material_index, 2);
    EXPECT_NE(out.find("[DragDrop] Assigned material [2] \"Third\" to object \"Panel\" (instance 0)"),
              std::string::npos)
        << out;

    // An instance bound as a whole shows its binding on every part: the
    // binding takes the material, the shared mesh stays, the whole object is
    // selected.
    app->scene.instances[0].material_bindings = {1};
    test::_handle_viewport_material_drop(app, 0, 100 + 480, 50 + 180);
    EXPECT_EQ(std::vector<uint32_t>(app->scene.instances[0].material_bindings.begin(),
                                    app->scene.instances[0].material_bindings.end()),
              std::vector<uint32_t>{0u});
    EXPECT_EQ(mesh.submeshes[1].material_index, 2u);
    EXPECT_EQ(app->selected_submesh, -1);

    // Out of range material, empty space: nothing changes.
    test::_handle_viewport_material_drop(app, 7, 100 + 480, 50 + 180);
    test::_handle_viewport_material_drop(app, 1, 100 + 5, 50 + 5);
    EXPECT_EQ(app->scene.instances[0].material_bindings[0], 0u);
    EXPECT_EQ(app->editor_material_index, 0);
}

TEST(Framing, SelectedObjectAndSubmesh) {
    Cpu_App t;
    t.load_fixture();
    App_State* app = t.app.get();
    // Looking through the scene camera: framing switches to the free camera.
    app->free_camera = false;
    app->active_scene_camera = 0;
    test::app_set_selection(app, 0, -1);
    test::app_frame_selected_object(app);
    EXPECT_TRUE(app->free_camera);
    test::Viewport_Camera& vc = app->viewport_camera;
    EXPECT_NEAR(vc.orbit_target[0], 0, 1e-4);
    EXPECT_NEAR(vc.orbit_target[2], 0, 1e-4);
    // r = |(8, 0, 6)| / 2 = 5; a = atan(12 / 35); 16:9 frames by the vertical half angle.
    const float a = std::atan(12.0f / 35.0f);
    EXPECT_NEAR(vc.orbit_distance, 5.0f / std::sin(a) * 1.15f, 1e-3);
    // A tall, narrow viewport frames by the horizontal half angle.
    app->viewport_size[0] = 100;
    app->viewport_size[1] = 800;
    test::app_frame_selected_object(app);
    const float b = std::atan(std::tan(a) * 100.0f / 800.0f);
    EXPECT_NEAR(vc.orbit_distance, std::max(5.0f / std::max(std::sin(b), 0.1f) * 1.15f, 0.05f), 1e-3);
    // The right quad alone (4 x 6): centred on x = 2.
    app->viewport_size[0] = 640;
    app->viewport_size[1] = 360;
    test::app_set_selection(app, 0, 1);
    test::app_frame_selected_object(app);
    EXPECT_NEAR(vc.orbit_target[0], 2, 1e-4);
    EXPECT_NEAR(vc.orbit_distance, std::sqrt(52.0f) / 2 / std::sin(a) * 1.15f, 1e-3);
    // Without a selection nothing moves.
    test::app_set_selection(app, -1, -1);
    const float before = vc.orbit_distance;
    test::app_frame_selected_object(app);
    EXPECT_EQ(vc.orbit_distance, before);
}

// A mesh with a point no camera can frame (a damaged file): Frame Selected
// frames the rest of the object or part, and leaves the view alone when
// nothing is left; the view stays finite either way.
TEST(Framing, PointsBeyondTheFramingLimitAreLeftOut) {
    Cpu_App t;
    t.load_fixture();
    App_State* app = t.app.get();
    gpu_scene::Mesh& mesh = app->scene.meshes[0];
    mesh.positions[5] = {4, -4.25e37f, -3};
    mesh.bounds_min[1] = -4.25e37f;
    const float a = std::atan(12.0f / 35.0f);
    struct Case {
        const char* name;
        int32_t submesh;
        float target_x, distance;
    };
    const Case cases[] = {
        {"the object", -1, 0, 5.0f / std::sin(a) * 1.15f},
        {"the part with the point", 1, 2, std::sqrt(52.0f) / 2 / std::sin(a) * 1.15f},
    };
    test::Viewport_Camera& vc = app->viewport_camera;
    for (const Case& c : cases) {
        test::app_set_selection(app, 0, c.submesh);
        test::app_frame_selected_object(app);
        EXPECT_NEAR(vc.orbit_target[0], c.target_x, 1e-4) << c.name;
        EXPECT_NEAR(vc.orbit_target[1], 0, 1e-4) << c.name;
        EXPECT_NEAR(vc.orbit_distance, c.distance, 1e-3) << c.name;
    }
    // Every point beyond the limit: nothing to frame, nothing moves.
    for (auto& p : mesh.positions) p[0] = 3e9f;
    mesh.bounds_min[0] = mesh.bounds_max[0] = 3e9f;
    test::app_set_selection(app, 0, -1);
    const float before = vc.orbit_distance;
    test::app_frame_selected_object(app);
    EXPECT_EQ(vc.orbit_distance, before);
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) EXPECT_TRUE(std::isfinite(vc.camera.transform.m[col][row]));
    EXPECT_TRUE(std::isfinite(vc.camera.focus_distance));
}

// ---------------------------------------------------------------------------
// Environment records.

TEST(Environment, ProceduralSkyRecords) {
    struct Case {
        int32_t model;
        uint32_t flags;
        float factor, slot;
    };
    const Case cases[] = {{0, 33, 1.0f, 0.3f}, {1, 49, 1.0f, 0.3f}, {2, 37, 0.03f, 1.0f}, {3, 41, 0.03f, 1.0f},
                          {9, 33, 1.0f, 0.3f}};
    for (const Case& c : cases) {
        test::Environment_Lighting_Settings env;
        env.mode = 3;
        env.sky_model = c.model;
        env.intensity = 2;
        auto lights = test::environment_infinite_lights(env, 0, std::pmr::get_default_resource());
        ASSERT_EQ(lights.size(), 2u) << c.model;
        const Infinite_Light& sky = lights[0];
        EXPECT_EQ(sky.type, InfiniteLightType::Procedural_Sky);
        EXPECT_EQ(sky.flags, c.flags) << c.model;
        EXPECT_FLOAT_EQ(sky.intensity, c.factor * 2);
        EXPECT_FLOAT_EQ(sky.transform[3][0], 2.5f);
        EXPECT_FLOAT_EQ(sky.transform[3][2], c.slot);
        // Sun direction of elevation 40, azimuth 45.
        const float e = 40 * 0.017453292f, a = 45 * 0.017453292f;
        EXPECT_NEAR(sky.transform[2][0], std::cos(a) * std::cos(e), 1e-5);
        EXPECT_NEAR(sky.transform[2][2], std::sin(e), 1e-5);
        const Infinite_Light& sun = lights[1];
        EXPECT_EQ(sun.type, InfiniteLightType::Distant_Sun);
        EXPECT_EQ(sun.flags, 64u);
        EXPECT_FLOAT_EQ(sun.angular_diameter, 0.009512044f);
        // world_to_light is the transposed rotation.
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(sun.world_to_light[r][k], sun.transform[k][r]);
    }
    // The sun disc only while the sun is above -0.25 degrees.
    test::Environment_Lighting_Settings env;
    env.mode = 3;
    env.sun_elevation = -3;
    EXPECT_EQ(test::environment_infinite_lights(env, 0, std::pmr::get_default_resource()).size(), 1u);
    env.sun_elevation = 0;
    EXPECT_EQ(test::environment_infinite_lights(env, 0, std::pmr::get_default_resource()).size(), 2u);
}

TEST(Environment, ModesAndFallbacks) {
    test::Environment_Lighting_Settings env;
    env.ambient_color[0] = 0.2f;
    env.dome_rotation = 90;
    // Environment map without a texture: the constant colour.
    env.mode = 1;
    auto l = test::environment_infinite_lights(env, 0, std::pmr::get_default_resource());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type, InfiniteLightType::Solid_Ambient);
    EXPECT_FLOAT_EQ(l[0].color.x, 0.2f);
    // With one: rotated about Z.
    env.hdri_texture_index = 0;
    l = test::environment_infinite_lights(env, 1, std::pmr::get_default_resource());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type, InfiniteLightType::Environment_Map);
    EXPECT_EQ(l[0].texture_index, 0);
    EXPECT_NEAR(l[0].transform[0][1], 1, 1e-6);
    EXPECT_NEAR(l[0].world_to_light[1][0], 1, 1e-6);
    // Scene Default: the saved lights.
    Infinite_Light saved{};
    saved.type = InfiniteLightType::Distant_Sun;
    env.saved_infinite_lights.push_back(saved);
    env.mode = 0;
    l = test::environment_infinite_lights(env, 1, std::pmr::get_default_resource());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type, InfiniteLightType::Distant_Sun);
}

TEST(Environment, MapsThatDoNotDecodeAreRefused) {
    Cpu_App t;
    t.load_fixture();
    const std::string bad = lmk_test::process_file("not_an_image.exr");
    {
        FILE* f = std::fopen(bad.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not an image at all", f);
        std::fclose(f);
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(test::_ensure_env_hdri_loaded(t.app.get(), bad, t.app->allocator));
    EXPECT_FALSE(test::_ensure_env_hdri_loaded(t.app.get(), "/no/such/map.exr", t.app->allocator));
    std::string out = testing::internal::GetCapturedStdout();
    // With no map in use, the constant colour stands in, and the log says so.
    EXPECT_NE(out.find("Environment map " + bad + " could not be loaded: its content is not an image format this "
                       "program decodes (PNG, OpenEXR, JPEG, Radiance HDR, BMP, TGA); the constant colour stands in"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Environment map /no/such/map.exr could not be loaded: it does not exist; the constant colour "
                       "stands in"),
              std::string::npos)
        << out;
    EXPECT_EQ(t.app->environment.hdri_texture_index, -1);
    EXPECT_TRUE(t.app->scene.textures.empty());
    // With a map in use, that map stays, and the log and the slot say so
    // rather than promising the constant colour.
    ASSERT_TRUE(test::_ensure_env_hdri_loaded(t.app.get(), LMK_TEST_DATA_DIR "/png/exif2c08.png", t.app->allocator));
    const int32_t in_use = t.app->environment.hdri_texture_index;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(test::_ensure_env_hdri_loaded(t.app.get(), bad, t.app->allocator));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Environment map " + bad + " could not be loaded: its content is not an image format this "
                       "program decodes (PNG, OpenEXR, JPEG, Radiance HDR, BMP, TGA); the map in use, exif2c08.png, "
                       "stays"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("constant colour"), std::string::npos) << out;
    EXPECT_EQ(t.app->environment.hdri_texture_index, in_use);
    EXPECT_TRUE(t.app->environment.hdri_problem.ends_with("; the map in use, exif2c08.png, stays"))
        << t.app->environment.hdri_problem;
    std::filesystem::remove(bad);
}

// A damaged PNG chosen as the environment map gets the verdict it gets on
// every other road: refused with the reason, or used with what may be wrong
// said where the user looks.
TEST(Environment, ADamagedPngMapIsRefusedOrUsedWithWhatMayBeWrong) {
    using lmk_test::Png_Fault;
    const std::filesystem::path dir = lmk_test::fresh_dir("damaged_maps");
    for (const Png_Fault fault : lmk_test::PNG_FAULTS) {
        const std::string name = std::string(lmk_test::png_fault_name(fault)) + ".png";
        SCOPED_TRACE(name);
        const lmk_test::Png_Bytes png = lmk_test::damaged_png(fault);
        std::ofstream((dir / name).string(), std::ios::binary).write((const char*)png.data(), (std::streamsize)png.size());
        Cpu_App t;
        t.load_fixture();
        const bool used = test::_ensure_env_hdri_loaded(t.app.get(), (dir / name).string(), t.app->allocator);
        const bool loads = fault == Png_Fault::Adler_Wrong || fault == Png_Fault::Palette_Byte_Changed;
        EXPECT_EQ(used, loads);
        if (!loads) {
            EXPECT_EQ(t.app->environment.hdri_problem,
                      name + " could not be loaded: its PNG pixel data is damaged; the constant colour stands in");
            continue;
        }
        ASSERT_EQ(t.app->loss_notices.size(), 1u);
        EXPECT_EQ(t.app->loss_notices[0],
                  "Environment map " + name + " loaded damaged: " +
                      (fault == Png_Fault::Adler_Wrong
                           ? "its image data fails its Adler-32 check: some pixels may not be the ones stored"
                           : "its palette (PLTE chunk) fails its CRC check: some colours may be wrong"));
    }
}

TEST(ViewportBadge, ProgressText) {
    Cpu_App t;
    App_State* app = t.app.get();
    app->render_settings.integrator.samples_per_pixel = 16;
    app->viewport_target.width = 640;
    app->viewport_target.height = 360;
    app->frame_stats.fps = 60;
    app->viewport_target.sample_count = 4;
    EXPECT_EQ(test::viewport_progress_text(app), "SPP: 4/16 (25%) | ... ms/smp | UI: 60 FPS | 640x360 (Dynamic Fill)");
    app->frame_stats.ms_per_sample = 12.25f;
    app->viewport_mode = test::Viewport_Mode::Fit_16_9;
    EXPECT_EQ(test::viewport_progress_text(app), "SPP: 4/16 (25%) | 12.2 ms/smp | UI: 60 FPS | 640x360 (16:9 Fit)");
    app->viewport_target.sample_count = 16;
    app->viewport_mode = test::Viewport_Mode::Fixed_720p;
    EXPECT_EQ(test::viewport_progress_text(app), "SPP: 16/16 (100%) | Done | UI: 60 FPS | 640x360 (720p Fixed)");
    app->viewport_target = renderer::Render_Target{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Menus and dialogs in interface frames without a window.

namespace {

struct Ui_App : Cpu_App {
    Ui_App() {
        test::app_interface_init(app.get(), test::build_default_dock_layout(false, app->allocator), DEJAVU);
        test::g_app_state = app.get();
        frame();
    }
    ~Ui_App() {
        test::app_interface_deinit(app.get());
        test::g_app_state = nullptr;
    }
    // The default layout again; with `split` the node editor below the viewport.
    void use_layout(bool split) {
        test::app_interface_deinit(app.get());
        test::app_interface_init(app.get(), test::build_default_dock_layout(split, app->allocator), DEJAVU);
    }
    float width = 1280, height = 720;  // of the window, in points
    void frame(uint8_t pressed = 0, uint8_t released = 0, uint8_t down = 0) {
        ui::UI_Context& u = app->ui;
        u.display_size[0] = width;
        u.display_size[1] = height;
        u.dt = 0.016f;
        u.buttons_pressed = pressed;
        u.buttons_released = released;
        u.buttons_down = down;
        if (pressed) u.press_pos[0] = u.mouse_pos[0], u.press_pos[1] = u.mouse_pos[1];
        test::app_build_interface(app.get());
    }
    const ui::UI_Box* box(std::string_view text) const {
        for (const ui::UI_Box& b : app->ui.boxes)
            if (b.text == text) return &b;
        return nullptr;
    }
    // A left click on the box showing `text`, then one more frame.
    bool click(std::string_view text) {
        const ui::UI_Box* b = box(text);
        if (!b) return false;
        app->ui.mouse_pos[0] = b->rect[0] + b->rect[2] * 0.5f;
        app->ui.mouse_pos[1] = b->rect[1] + b->rect[3] * 0.5f;
        frame(ui::Button_Left, 0, ui::Button_Left);
        frame(0, ui::Button_Left, 0);
        frame();
        return true;
    }
};

// A click on any widget gives it the interface's focus; only a text field
// holding the keyboard (or an open popup) keeps the viewport's keys from
// acting. After a click on a tab, a button, a dialog's buttons, the File menu
// and the node canvas, C, F and Escape (with the pointer over the viewport)
// act; in a text field C is a letter, and once Escape took the field's dialog
// away the keys act again.
TEST(KeyTable, ClicksOnTheInterfaceLeaveTheViewportKeysWorking) {
    Ui_App t;
    t.use_layout(true);
    t.load_fixture();
    test::_sync_scene_material_graph_uis(t.app.get(), t.app->allocator);
    for (int k = 0; k < 3; ++k) t.frame();
    App_State* app = t.app.get();
    auto press = [&](Key k) {
        const platform::Event_Key e{k, 0, 0, false};
        test::app_handle_key_down(app, &app->ui, e, false);
    };
    // C cycles the camera, F frames the selection, Escape quits (each undone
    // for the next round).
    auto keys_act = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_NE(app->ui.focus_id, 0u) << "the click gave a widget the focus";
        const bool free_camera = app->free_camera;
        press(Key::C);
        EXPECT_NE(app->free_camera, free_camera) << "C";
        app->free_camera = true;
        app->selected_instance = 0;
        app->viewport_camera.orbit_target[0] = 50;
        press(Key::F);
        EXPECT_NE(app->viewport_camera.orbit_target[0], 50) << "F";
        press(Key::Escape);
        EXPECT_TRUE(t.quit_requested()) << "Escape";
        app->platform.running = true;
        app->window.state = {};
        t.frame();
    };

    ASSERT_TRUE(t.click("Viewport"));
    keys_act("the Viewport tab");
    ASSERT_TRUE(t.click("Reset All Settings"));
    keys_act("a button");
    test::_modal_render_open_dialog(app);
    t.frame();
    ASSERT_TRUE(t.click("Close"));
    keys_act("the Render dialog's Close");
    app->settings_dialog_open = true;
    t.frame();
    ASSERT_TRUE(t.click("Done"));
    keys_act("the Settings dialog's Done");
    app->quit_prompt_open = true;
    t.frame();
    ASSERT_TRUE(t.click("Keep Working"));
    EXPECT_FALSE(app->quit_prompt_open);
    keys_act("the quit prompt's Keep Working");
    ASSERT_TRUE(t.click("File"));
    ASSERT_TRUE(t.click("Render Image..."));
    ASSERT_TRUE(app->modal_render.open);
    ASSERT_TRUE(t.click("Close"));
    keys_act("the File menu");
    const ui_nodes::Canvas_Rect& canvas = app->material_graph_uis[size_t(app->editor_material_index)].canvas_rect;
    ASSERT_GT(canvas.max[0], canvas.min[0]);
    app->ui.mouse_pos[0] = canvas.min[0] + 20, app->ui.mouse_pos[1] = canvas.max[1] - 20;
    t.frame(ui::Button_Left, 0, ui::Button_Left);
    t.frame(0, ui::Button_Left, 0);
    t.frame();
    keys_act("the node canvas");

    // A text field holds the keys: C is a letter there. Escape closes its
    // dialog, and with the field gone the keys act again.
    test::_modal_render_open_dialog(app);
    t.frame();
    const ui::UI_Box* field = nullptr;
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.label == "##ModalOutputPath") field = &b;
    ASSERT_NE(field, nullptr);
    app->ui.mouse_pos[0] = field->rect[0] + 10, app->ui.mouse_pos[1] = field->rect[1] + field->rect[3] * 0.5f;
    t.frame(ui::Button_Left, 0, ui::Button_Left);
    t.frame(0, ui::Button_Left, 0);
    ASSERT_TRUE(ui::text_field_has_focus(&app->ui));
    const bool free_camera = app->free_camera;
    press(Key::C);
    EXPECT_EQ(app->free_camera, free_camera) << "C typed into the path";
    press(Key::Escape);
    EXPECT_FALSE(app->modal_render.open);
    EXPECT_FALSE(t.quit_requested());
    t.frame();
    t.frame();
    keys_act("Escape out of the path field");
}

TEST(Menus, FileMenuOpensTheRenderDialogAndCloseFreesIt) {
    Ui_App t;
    ASSERT_TRUE(t.click("File"));
    for (const char* item : {"New Empty Scene", "Open Scene...", "Open Simple.lmk", "Render Image...",
                             "Save Viewport Framebuffer...", "Exit"})
        EXPECT_NE(t.box(item), nullptr) << item;
    ASSERT_TRUE(t.click("Render Image..."));
    EXPECT_TRUE(t.app->modal_render.open);
    t.frame();
    for (const char* text : {"Render Image", "Start Render", "Close", "Ready to Render", "PNG (8-bit Tonemapped)",
                             "1080p Full HD (1920x1080)", "Viewport Camera (Dynamic)"})
        EXPECT_NE(t.box(text), nullptr) << text;
    ASSERT_TRUE(t.click("Close"));
    EXPECT_FALSE(t.app->modal_render.open);
    EXPECT_EQ(t.app->ui.modal_id, 0u);
    // The Render button opens it again.
    ASSERT_TRUE(t.click("Render"));
    EXPECT_TRUE(t.app->modal_render.open);
}

// Shortcut labels name the keys of this keyboard: Ctrl, never the Command
// sign of another platform.
TEST(Menus, ShortcutLabelsNameCtrl) {
    Ui_App t;
    ASSERT_TRUE(t.click("File"));
    for (const char* shortcut : {"Ctrl+N", "Ctrl+O", "Ctrl+S", "Ctrl+Q", "F11"})
        EXPECT_NE(t.box(shortcut), nullptr) << shortcut;
    for (const ui::UI_Box& b : t.app->ui.boxes) EXPECT_EQ(b.text.find("\xE2\x8C\x98"), std::string::npos) << b.text;
}

// The viewport's overlays float at their corners of the Viewport tab, inside
// the panel and inside the zones where picking leaves clicks to them; a click
// on one reaches its control.
TEST(ViewportOverlays, SitAtTheirCornersInsideThePanel) {
    Ui_App t;
    t.app->last_saved_path = "/tmp/shots/lumarek_shot.png";
    t.app->last_saved_time_ns = test::monotonic_ns();
    t.frame();
    t.frame();
    const ui::Dock_Node* leaf = test::find_dock_node_by_tab(t.app->dock_space.root, "Viewport");
    ASSERT_NE(leaf, nullptr);
    const float lx = leaf->rect[0], ly = leaf->rect[1], lw = leaf->rect[2], lh = leaf->rect[3];
    ASSERT_GT(lw, 400);
    ASSERT_GT(lh, 200);
    // The overlay holding a box: its nearest floating ancestor.
    auto overlay_of = [&](const ui::UI_Box* b) {
        while (b && !(b->flags & ui::Floating)) b = b->parent == ui::UI_NONE ? nullptr : &t.app->ui.boxes[b->parent];
        return b;
    };
    const ui::UI_Box* badge_text = nullptr;
    for (const ui::UI_Box& b : t.app->ui.boxes)
        if (b.text.starts_with("SPP: ")) badge_text = &b;
    ASSERT_NE(badge_text, nullptr);
    struct Expect {
        const char* name;
        const ui::UI_Box* box;
    };
    const Expect overlays[] = {{"pass dropdown", overlay_of(t.box("Shaded (Beauty)"))},
                               {"grid box", overlay_of(t.box("Grid"))},
                               {"badge", overlay_of(badge_text)},
                               {"toast", overlay_of(t.box("✓ Saved: lumarek_shot.png"))}};
    for (const Expect& e : overlays) {
        SCOPED_TRACE(e.name);
        ASSERT_NE(e.box, nullptr);
        const float* r = e.box->rect;
        EXPECT_GT(r[2], 20);
        EXPECT_GE(r[0], lx);
        EXPECT_GE(r[1], ly + 28);  // below the tab bar
        EXPECT_LE(r[0] + r[2], lx + lw);
        EXPECT_LE(r[1] + r[3], ly + lh);
    }
    const float* top = overlays[0].box->rect;
    EXPECT_EQ(overlays[0].box, overlays[1].box) << "one strip holds both";
    EXPECT_NEAR(top[0] + top[2], lx + lw - 8, 1.5f);
    EXPECT_GE(top[0], lx + lw - 280);       // the strip picking leaves alone
    EXPECT_LE(top[1] + top[3], ly + 28 + 36 + 8);
    const float* badge = overlays[2].box->rect;
    EXPECT_NEAR(badge[0], lx + 8, 1.5f);
    EXPECT_NEAR(badge[1] + badge[3], ly + lh - 8, 1.5f);
    EXPECT_GE(badge[1], ly + lh - 36);  // its strip, which picking leaves alone
    // The saved note stands on the badge, at its left edge.
    const float* toast = overlays[3].box->rect;
    EXPECT_NEAR(toast[0], lx + 8, 1.5f);
    EXPECT_LE(toast[1] + toast[3], badge[1] - 4);

    const bool grid = t.app->render_settings.overlays.show_ground_grid;
    ASSERT_TRUE(t.click("Grid"));
    EXPECT_NE(t.app->render_settings.overlays.show_ground_grid, grid);
}

TEST(Menus, ThemesFromTheViewMenuAndTheSettingsDialogAgree) {
    Ui_App t;
    ASSERT_TRUE(t.click("View"));
    ASSERT_TRUE(t.click("Themes ▸"));
    ASSERT_TRUE(t.click("Slate Pro"));
    EXPECT_EQ(t.app->theme_preset, ui::UI_Theme_Preset::Slate_Pro);
    t.key(Key::Comma, SUPER);
    t.frame();
    EXPECT_NE(t.box("Settings"), nullptr);
    EXPECT_NE(t.box("Slate Pro"), nullptr);  // the dropdown shows the current theme
    ASSERT_TRUE(t.click("Done"));
    EXPECT_FALSE(t.app->settings_dialog_open);
    EXPECT_EQ(t.app->ui.modal_id, 0u);
}

TEST(Menus, RenderSettingsTabShowsItsSections) {
    Ui_App t;
    t.frame();
    for (const char* text : {"Reset All Settings", "Environment Lighting", "Camera Optics & Frustum", "Max Bounces",
                             "Exposure", "Target Samples"})
        EXPECT_NE(t.box(text), nullptr) << text;
    // Reset All keeps the selection highlight.
    t.app->render_settings.integrator.max_bounces = 12;
    t.app->render_settings.overlays.selected_instance_id = 3;
    ASSERT_TRUE(t.click("Reset All Settings"));
    EXPECT_EQ(t.app->render_settings.integrator.max_bounces, 4u);
    EXPECT_EQ(t.app->render_settings.integrator.samples_per_pixel, 16u);
    EXPECT_EQ(t.app->render_settings.overlays.selected_instance_id, 3u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dialogs through the platform's dialog provider.

namespace {

// A provider that records the request and answers with a fixed path
// (cancels when it is empty).
struct Scripted_Dialog {
    std::string answer;
    std::string title, default_name;
    std::vector<std::string> extensions;
    int calls = 0;
    platform::Dialog_Provider provider() {
        return {"scripted",
                [](void* user, const platform::Dialog_Request& r, std::string& path) {
                    auto* d = static_cast<Scripted_Dialog*>(user);
                    d->calls++;
                    d->title.assign(r.title);
                    d->default_name.assign(r.default_name);
                    d->extensions.assign(r.extensions.begin(), r.extensions.end());
                    path = d->answer;
                    return !d->answer.empty();
                },
                this};
    }
    Scripted_Dialog() {
        const platform::Dialog_Provider p = provider();
        platform::set_dialog_provider(&p);
    }
    ~Scripted_Dialog() { platform::set_dialog_provider(nullptr); }
};

TEST(Dialogs, BrowseTakesAPathThatFitsAndRefusesOneThatDoesNot) {
    Ui_App t;
    Scripted_Dialog dialog;
    test::_modal_render_open_dialog(t.app.get());
    t.frame();
    t.frame();
    dialog.answer = "/tmp/" + std::string(700, 'x') + ".png";
    ASSERT_TRUE(t.click("Browse..."));
    EXPECT_EQ(dialog.title, "Save Rendered Image");
    EXPECT_TRUE(dialog.default_name.starts_with("lumarek_render_")) << dialog.default_name;
    EXPECT_EQ(dialog.extensions, std::vector<std::string>{"png"});
    const test::Modal_Render_State& mr = t.app->modal_render;
    EXPECT_TRUE(std::string_view(mr.output_path, size_t(mr.output_path_len)).starts_with("lumarek_render_"));
    t.frame();
    EXPECT_NE(t.box("Path not taken: 709 bytes, at most 512"), nullptr);
    dialog.answer = "/tmp/chosen.png";
    ASSERT_TRUE(t.click("Browse..."));
    EXPECT_EQ(std::string_view(mr.output_path, size_t(mr.output_path_len)), "/tmp/chosen.png");
    EXPECT_TRUE(mr.path_message.empty());
}

// Without zenity or kdialog on PATH every road that asks for a file opens
// nothing; the viewport says so, as one notice however often it is asked,
// with what to install (the log keeps its warning).
TEST(Dialogs, WithoutAChooserTheViewportSaysWhatToInstall) {
    Ui_App t;
    t.load_fixture();
    App_State* app = t.app.get();
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    setenv("PATH", lmk_test::fresh_dir("no_choosers").c_str(), 1);
    struct Road {
        const char* name;
        std::function<void()> ask;
    };
    const Road roads[] = {
        {"Ctrl+O", [&] { t.key(Key::O, CONTROL); }},
        {"Load HDRI...", [&] { test::_prompt_and_load_env_hdri(app, app->allocator); }},
        {"the texture picker's browse", [&] { test::_on_node_editor_load_texture_file(app); }},
        {"the Render Image dialog's Browse...",
         [&] {
             if (!app->modal_render.open) {
                 test::_modal_render_open_dialog(app);
                 t.frame();
                 t.frame();
             }
             EXPECT_TRUE(t.click("Browse..."));
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        app->viewport_notice.clear();
        lmk_test::Log_Capture log(logging::Level::Warn);
        road.ask();
        road.ask();
        t.frame();
        EXPECT_FALSE(test::app_file_dialog_running(app));
        size_t notices = 0;
        for (const test::Viewport_Notice& n : test::app_viewport_notices(app, test::monotonic_ns()))
            notices += n.text == "No file dialog can open: install zenity or kdialog "
                                 "(for example: sudo apt-get install zenity)";
        EXPECT_EQ(notices, 1u);
        EXPECT_NE(log.text().find("No file dialog available (install zenity or kdialog)"), std::string::npos)
            << log.text();
    }
    setenv("PATH", saved.c_str(), 1);
}

TEST(Dialogs, OpenSceneAndEnvironmentMap) {
    LMK_NEED_CORPUS();
    Cpu_App t;
    t.load_fixture();
    Scripted_Dialog dialog;
    // A cancelled open dialog changes nothing.
    test::app_open_scene_dialog(t.app.get());
    // Images are offered beside the scenes: one opened becomes a texture.
    EXPECT_EQ(dialog.title, "Open Scene (.usd, .usda, .usdc, .usdz, .lmk, .mtlx) or Image");
    EXPECT_EQ(dialog.extensions, (std::vector<std::string>{"usd", "usda", "usdc", "usdz", "lmk", "mtlx", "png", "jpg",
                                                           "jpeg", "exr", "hdr", "tga", "bmp", "tif", "tiff"}));
    EXPECT_EQ(t.app->scene.instances.size(), 1u);
    // An environment map chosen in its dialog becomes a scene texture and the
    // Environment Map mode renders it (only on the CPU scene here).
    dialog.answer = lmk_test::corpus_path("exr/ScanLines/Carrots.exr");
    test::_prompt_and_load_env_hdri(t.app.get(), t.app->allocator);
    EXPECT_EQ(dialog.title, "Select Environment Map (HDRI / EXR)");
    EXPECT_EQ(dialog.extensions, (std::vector<std::string>{"hdr", "exr", "png", "jpg", "jpeg", "tif", "tiff"}));
    const test::Environment_Lighting_Settings& env = t.app->environment;
    EXPECT_EQ(env.mode, 1);
    ASSERT_EQ(env.hdri_texture_index, 0);
    ASSERT_EQ(t.app->scene.textures.size(), 1u);
    EXPECT_EQ(t.app->scene.textures[0].name, "Carrots.exr");
    EXPECT_EQ(t.app->scene.textures[0].keep_float_pixels, 1);
    ASSERT_EQ(t.app->scene.infinite_lights.size(), 1u);
    EXPECT_EQ(t.app->scene.infinite_lights[0].type, InfiniteLightType::Environment_Map);
    // The same file again keeps one texture.
    test::_prompt_and_load_env_hdri(t.app.get(), t.app->allocator);
    EXPECT_EQ(t.app->scene.textures.size(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------
// What the window shows at the sizes people use.

namespace {

// The boxes of two overlays do not share a point.
bool overlap(const float* a, const float* b) {
    return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

// The nearest floating ancestor of a box (the overlay that holds it).
const ui::UI_Box* overlay_of(const ui::UI_Context& ctx, const ui::UI_Box* b) {
    while (b && !(b->flags & ui::Floating)) b = b->parent == ui::UI_NONE ? nullptr : &ctx.boxes[b->parent];
    return b;
}

const ui::UI_Box* badge_of(const ui::UI_Context& ctx) {
    for (const ui::UI_Box& b : ctx.boxes)
        if (b.text.starts_with("SPP: ")) return overlay_of(ctx, &b);
    return nullptr;
}

struct Window_Size {
    float width, height;
};
constexpr Window_Size WINDOW_SIZES[] = {{800, 500}, {1280, 720}, {1920, 1080}};

// The viewport's overlays (its top controls, the orientation gizmo, the
// progress badge) take the clicks that land on them, where they are laid out;
// beside them a click picks the scene.
TEST(Picking, OverlayZonesSwallowClicks) {
    Ui_App t;
    t.load_fixture();
    App_State* app = t.app.get();
    // The quads, grown to cover the whole view, under a canvas filling the
    // panel below its tab bar.
    for (int k = 0; k < 3; ++k) app->scene.instances[0].transform.m[k][k] = 50;
    t.frame();
    const ui::Dock_Node* leaf = test::find_dock_node_by_tab(app->dock_space.root, "Viewport");
    ASSERT_NE(leaf, nullptr);
    const float lx = leaf->rect[0], ly = leaf->rect[1], lw = leaf->rect[2], lh = leaf->rect[3];
    app->viewport_size[0] = lw, app->viewport_size[1] = lh - 28;
    t.frame();
    t.frame();
    auto pick = [&](float x, float y) {
        test::app_set_selection(app, -1, -1);
        test::_handle_viewport_object_pick(app, leaf, false, x, y);
        return app->selected_instance;
    };
    const std::pair<float, float> swallowed[] = {
        {lx + lw - 200, ly + 28 + 30},  // top controls strip
        {lx + lw - 40, ly + 28 + 100},  // the axis gizmo
        {lx + 300, ly + lh - 20},       // the progress badge
    };
    for (auto [x, y] : swallowed) EXPECT_EQ(pick(x, y), -1) << x << ", " << y;
    // Each overlay where it was laid out, and the point just beside it.
    const ui::UI_Box* gizmo = nullptr;
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.label == "##ViewportGizmoAxes") gizmo = &b;
    ASSERT_TRUE(gizmo);
    struct Overlay {
        const char* what;
        const ui::UI_Box* box;
        float beside_dy;  // from its top (< 0) or bottom edge
    };
    const Overlay overlays[] = {{"top controls", overlay_of(app->ui, t.box("Grid")), 4},
                                {"gizmo", gizmo, 4},
                                {"badge", badge_of(app->ui), -4}};
    for (const Overlay& o : overlays) {
        SCOPED_TRACE(o.what);
        ASSERT_NE(o.box, nullptr);
        const float* r = o.box->rect;
        EXPECT_EQ(pick(r[0] + r[2] * 0.5f, r[1] + r[3] * 0.5f), -1);
        EXPECT_EQ(pick(r[0] + 4, r[1] + 2), -1);
        EXPECT_EQ(pick(r[0] + 4, o.beside_dy > 0 ? r[1] + r[3] + o.beside_dy : r[1] + o.beside_dy), 0);
    }
    EXPECT_EQ(pick(lx + lw * 0.5f, ly + lh * 0.5f), 0);
}


TEST(WindowTexts, SavedNoteNeverCoversTheBadge) {
    for (const Window_Size& size : WINDOW_SIZES) {
        SCOPED_TRACE(size.width);
        Ui_App t;
        t.width = size.width, t.height = size.height;
        t.app->last_saved_path = "/tmp/shots/lumarek_20261215_210000.png";
        t.app->last_saved_time_ns = test::monotonic_ns();
        t.frame();
        t.frame();
        const ui::UI_Box* badge = badge_of(t.app->ui);
        const ui::UI_Box* toast = overlay_of(t.app->ui, t.box("✓ Saved: lumarek_20261215_210000.png"));
        ASSERT_NE(badge, nullptr);
        ASSERT_NE(toast, nullptr);
        EXPECT_FALSE(overlap(badge->rect, toast->rect));
    }
}

// Every button of the node editor's toolbar lies inside the tab, so each can
// be clicked, at every size.
TEST(WindowTexts, NodeEditorToolbarButtonsStayInTheTab) {
    for (const bool split : {false, true}) {
        for (const Window_Size& size : WINDOW_SIZES) {
            SCOPED_TRACE(testing::Message() << size.width << (split ? " split" : ""));
            Ui_App t;
            t.use_layout(split);
            t.load_fixture();
            test::_sync_scene_material_graph_uis(t.app.get(), t.app->allocator);
            ui::Dock_Node* leaf = test::find_dock_node_by_tab(t.app->dock_space.root, "Shader Node Editor");
            ASSERT_NE(leaf, nullptr);
            if (!split) ui::dock_node_set_active_tab(leaf, 1);
            t.width = size.width, t.height = size.height;
            for (int k = 0; k < 3; ++k) t.frame();
            const float* r = leaf->rect;
            for (const char* text : {"Assign to Mesh", "+ New Material", "Auto-Layout", "Recompile Shader", ":: Drag"}) {
                const ui::UI_Box* b = t.box(text);
                ASSERT_NE(b, nullptr) << text;
                EXPECT_GE(b->rect[0], r[0]) << text;
                EXPECT_LE(b->rect[0] + b->rect[2], r[0] + r[2] + 0.5f) << text;
                EXPECT_GE(b->rect[1], r[1]) << text;
                EXPECT_GT(b->rect[2], 40) << text;  // wide enough to read
            }
            // A click on the last one reaches it.
            const size_t materials = t.app->scene.materials.size();
            ASSERT_TRUE(t.click("+ New Material"));
            EXPECT_EQ(t.app->scene.materials.size(), materials + 1);
        }
    }
}

// Before a scene is adopted (the first load under its plate) nothing shows a
// value that is not known yet: no camera of zeros, no 0 FPS, no 0x0.
TEST(WindowTexts, NothingReadsZeroBeforeTheFirstScene) {
    Ui_App t;
    t.frame();
    for (const char* text : {"0.0 mm", "W: 0.0 mm", "Far: 0", "f/0.0"}) EXPECT_EQ(t.box(text), nullptr) << text;
    EXPECT_NE(t.box("No scene loaded yet."), nullptr);
    const std::string badge = test::viewport_progress_text(t.app.get());
    EXPECT_EQ(badge.find("0 FPS"), std::string::npos) << badge;
    EXPECT_EQ(badge.find("0x0"), std::string::npos) << badge;
    EXPECT_NE(badge.find("UI: ... FPS | ... (Dynamic Fill)"), std::string::npos) << badge;
    // Measured values read as before.
    t.app->frame_stats.fps = 42;
    t.app->viewport_target.width = 640, t.app->viewport_target.height = 360;
    EXPECT_NE(test::viewport_progress_text(t.app.get()).find("UI: 42 FPS | 640x360 (Dynamic Fill)"),
              std::string::npos);
    t.app->viewport_target.width = t.app->viewport_target.height = 0;
    // A scene's camera shows its values.
    t.load_fixture();
    t.frame();
    EXPECT_NE(t.box("35.0 mm"), nullptr);
    EXPECT_NE(t.box("Far: 1000"), nullptr);
}

// The texts inside an overlay, in order, spaces and line breaks left out.
std::string texts_under(const ui::UI_Context& ctx, const ui::UI_Box* overlay) {
    std::string out;
    for (const ui::UI_Box& b : ctx.boxes) {
        const ui::UI_Box* o = &b;
        while (o && o != overlay) o = o->parent == ui::UI_NONE ? nullptr : &ctx.boxes[o->parent];
        if (!o) continue;
        for (char c : b.text)
            if (c != ' ' && c != '\n') out += c;
    }
    return out;
}

std::string without_spaces(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

// The notices at their longest, alone and all at once, at every size: each
// lies inside the viewport, clear of its top controls, its orientation gizmo
// and its progress badge and of every other notice, and shows its whole text:
// a long reason wraps within the panel instead of running out of it.
TEST(WindowTexts, NoticesWrapInsideTheViewportClearOfItsOverlaysAndOfEachOther) {
    const std::string scene_error =
        "Could not open Kitchen_set_assembly_with_every_variant_and_payload_v0042_final.usda: the layer could not be "
        "read: line 31337: expected '=' after the attribute name 'primvars:displayColor' in prim "
        "</Kitchen_set/Props_grp/North_grp/NorthWall_grp/CastIron_1/Geom/Pan_handle_subdivided>";
    const std::string refused =
        "12 textures could not be loaded (the log names each and what stands in); the first: "
        "Kitchen_Counter_Marble_BaseColor_8k (8192 x 8192 decodes to 1.0 GiB, above the 512 MiB allowed for one "
        "texture; its fallback (0.18, 0.18, 0.18, 1) stands in)";
    const std::string kernels =
        "The kernels could not be compiled: the compiler could not write its output in "
        "/tmp/lumarek-shaders-a81f2c/kernels.so (No space left on device)";
    const std::vector<std::string> placed = {"TextureWithAVeryLongFileName_Diffuse_4096.png is texture slot 17, in an "
                                             "Image Texture node",
                                             "of material [3] Kitchen_Counter_Marble: see the Shader Node Editor"};
    const std::string saved = "lumarek_viewport_20261215_210000_with_a_long_name_given_in_the_dialog.png";
    struct Notice {
        const char* what;
        std::string text;
    };
    const Notice all[] = {{"scene error", scene_error},
                          {"refused textures", refused},
                          {"kernels", kernels},
                          {"placed image", placed[0] + placed[1]},
                          {"saved", "\xE2\x9C\x93 Saved: " + saved}};
    for (const Window_Size& size : WINDOW_SIZES) {
        for (int only = -1; only < int(std::size(all)); ++only) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " "
                                            << (only < 0 ? "all at once" : all[only].what));
            Ui_App t;
            t.width = size.width, t.height = size.height;
            const int64_t now = test::monotonic_ns();
            if (only < 0 || only == 0) t.app->scene_error = scene_error, t.app->scene_error_time_ns = now;
            if (only < 0 || only == 1) t.app->texture_notice = refused, t.app->texture_notice_time_ns = now;
            if (only < 0 || only == 2) t.app->kernel_error = kernels;
            if (only < 0 || only == 3) t.app->viewport_notice = placed, t.app->viewport_notice_time_ns = now;
            if (only < 0 || only == 4) t.app->last_saved_path = "/tmp/shots/" + saved, t.app->last_saved_time_ns = now;
            for (int k = 0; k < 3; ++k) t.frame();
            const ui::UI_Context& ctx = t.app->ui;
            const ui::Dock_Node* leaf = test::find_dock_node_by_tab(t.app->dock_space.root, "Viewport");
            ASSERT_NE(leaf, nullptr);
            const float panel[4] = {leaf->rect[0], leaf->rect[1] + ctx.theme.tab_bar_height, leaf->rect[2],
                                    leaf->rect[3] - ctx.theme.tab_bar_height};
            const ui::UI_Box* gizmo = nullptr;
            for (const ui::UI_Box& b : ctx.boxes)
                if (b.label == "##ViewportGizmoAxes") gizmo = &b;
            const ui::UI_Box* controls = overlay_of(ctx, t.box("Grid"));
            const ui::UI_Box* badge = badge_of(ctx);
            ASSERT_TRUE(gizmo && controls && badge);
            std::vector<const ui::UI_Box*> notices;
            for (int i = 0; i < int(std::size(all)); ++i) {
                if (only >= 0 && i != only) continue;
                SCOPED_TRACE(all[i].what);
                // Found by its first two words.
                const std::string_view text = all[i].text;
                const std::string_view head = text.substr(0, text.find(' ', text.find(' ') + 1));
                const ui::UI_Box* notice = nullptr;
                for (const ui::UI_Box& b : ctx.boxes)
                    if (!notice && b.text.starts_with(head)) notice = overlay_of(ctx, &b);
                // All of them at once fill the smallest viewport: the last
                // ones keep what fits, ending in an ellipsis, or stay out. The
                // long reason of a scene that did not open comes whole.
                const bool crowded = only < 0 && size.width < 1000 && i > 0;
                if (!notice && crowded) continue;
                ASSERT_NE(notice, nullptr);
                const std::string shown = texts_under(ctx, notice), whole = without_spaces(text);
                if (crowded && shown.ends_with("\xE2\x80\xA6"))
                    EXPECT_TRUE(whole.starts_with(shown.substr(0, shown.size() - 3))) << shown;
                else
                    EXPECT_EQ(shown, whole) << "the whole text is shown";
                const float* r = notice->rect;
                EXPECT_GE(r[0], panel[0]);
                EXPECT_GE(r[1], panel[1]);
                EXPECT_LE(r[0] + r[2], panel[0] + panel[2]);
                EXPECT_LE(r[1] + r[3], panel[1] + panel[3]);
                EXPECT_FALSE(overlap(r, gizmo->rect)) << "under the gizmo";
                EXPECT_FALSE(overlap(r, controls->rect)) << "under the top controls";
                EXPECT_FALSE(overlap(r, badge->rect)) << "over the badge";
                for (const ui::UI_Box* other : notices) EXPECT_FALSE(overlap(r, other->rect)) << "over another notice";
                notices.push_back(notice);
            }
        }
    }
}

// A timed note is read in full however long the start-up step before the
// window's first frame took (the first compile with an empty shader cache
// takes longer than a note's time): its time counts from the first frame
// that shows it. A scene that does not open, whatever the reason, says why.
TEST(WindowTexts, TimedNotesCountFromTheFirstFrameThatShowsThem) {
    const std::filesystem::path dir = lmk_test::fresh_dir("timed_notes");
    std::filesystem::create_directories(dir / "no_manifest.lmk");
    std::filesystem::create_directories(dir / "no_scene_here");
    std::ofstream(dir / "notes.txt") << "not a scene";
    struct Note {
        const char* what;
        std::function<void(App_State*)> make;
        std::string head;  // the start of its text
    };
    auto open = [&](std::string name) {
        return [=](App_State* app) {
            EXPECT_FALSE(test::app_load_scene_from_path(app, (dir / name).string(), app->allocator,
                                                        test::Scene_Road::Command_Line));
        };
    };
    const Note notes[] = {
        {"a missing path", open("missing.usda"), "Could not open " + (dir / "missing.usda").string()},
        {"a folder without a scene", open("no_scene_here"), "Could not open no_scene_here: the folder holds no"},
        {"a package without its manifest", open("no_manifest.lmk"), "Could not open no_manifest.lmk"},
        {"a file of no known kind", open("notes.txt"), "Could not open notes.txt"},
        {"a loss", [](App_State* app) { test::app_note_loss(app, "1 texture loaded incomplete: sky.exr"); },
         "1 texture loaded incomplete"},
    };
    constexpr int64_t SECOND = 1'000'000'000;
    for (const Note& n : notes) {
        SCOPED_TRACE(n.what);
        Ui_App t;
        auto shown = [&](int64_t at) {
            for (const test::Viewport_Notice& v : test::app_viewport_notices(t.app.get(), at))
                if (v.text.starts_with(n.head)) return true;
            return false;
        };
        n.make(t.app.get());
        // A minute of start-up later, nothing has shown it yet: it waits.
        EXPECT_TRUE(shown(test::monotonic_ns() + 60 * SECOND));
        t.frame();
        test::app_note_presented_frame(t.app.get());
        const int64_t first_shown = test::monotonic_ns();
        EXPECT_TRUE(shown(first_shown + 9 * SECOND));
        EXPECT_FALSE(shown(first_shown + 16 * SECOND)) << "it goes after its time on screen";
    }
}

// An image opened as the scene becomes an Image Texture card framed in the
// node editor's canvas, and the viewport says where it went.
TEST(WindowTexts, AnOpenedImageIsFramedAndSaidWhereItWent) {
    LMK_NEED_CORPUS();
    Ui_App t;
    t.load_fixture();
    test::_sync_scene_material_graph_uis(t.app.get(), t.app->allocator);
    t.frame();
    const std::string png = lmk_test::corpus_path("png/basn2c08.png");
    ASSERT_TRUE(test::app_load_scene_from_path(t.app.get(), png, t.app->allocator, test::Scene_Road::Open_Dialog));
    t.frame();
    ASSERT_EQ(t.app->viewport_notice.size(), 2u);
    EXPECT_EQ(t.app->viewport_notice[0], "basn2c08.png is texture slot 0, in an Image Texture node");
    EXPECT_EQ(t.app->viewport_notice[1], "of material [0] Left: see the Shader Node Editor");
    // The notice lies inside the viewport, clear of its other overlays, at
    // every size.
    for (const Window_Size& size : WINDOW_SIZES) {
        SCOPED_TRACE(size.width);
        t.width = size.width, t.height = size.height;
        t.frame();
        t.frame();
        const ui::UI_Box* notice = nullptr;
        for (const ui::UI_Box& b : t.app->ui.boxes)
            if (!notice && b.text.starts_with("basn2c08.png is texture slot 0")) notice = overlay_of(t.app->ui, &b);
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(texts_under(t.app->ui, notice), without_spaces(t.app->viewport_notice[0] + t.app->viewport_notice[1]));
        const ui::Dock_Node* leaf = test::find_dock_node_by_tab(t.app->dock_space.root, "Viewport");
        const float* r = notice->rect;
        EXPECT_GE(r[0], leaf->rect[0]);
        EXPECT_LE(r[0] + r[2], leaf->rect[0] + leaf->rect[2]);
        EXPECT_GE(r[1], leaf->rect[1]);
        EXPECT_LE(r[1] + r[3], leaf->rect[1] + leaf->rect[3]);
        EXPECT_FALSE(overlap(r, overlay_of(t.app->ui, t.box("Grid"))->rect));
    }
    EXPECT_TRUE(t.app->materials_edited);
    // The new card lies wholly inside the canvas once the editor's tab (a
    // tab behind the viewport's here) is shown.
    ui::dock_node_set_active_tab(test::find_dock_node_by_tab(t.app->dock_space.root, "Shader Node Editor"), 1);
    for (int k = 0; k < 3; ++k) t.frame();
    const ui_nodes::Graph_UI_Context& view = t.app->material_graph_uis[0];
    const nodes::Node_Graph& graph = t.app->scene.materials[0].graph;
    const nodes::Node_Handle card = nodes::Node_Handle(graph.nodes.size() - 1);
    ASSERT_EQ(graph.nodes[card].type_id, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA.type_id);
    const ui_nodes::Node_UI& n = view.nodes[card];
    const float w = view.canvas_rect.max[0] - view.canvas_rect.min[0];
    const float h = view.canvas_rect.max[1] - view.canvas_rect.min[1];
    ASSERT_GT(w, 0);
    const float x = (n.pos[0] + view.pan[0]) * view.zoom, y = (n.pos[1] + view.pan[1]) * view.zoom;
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + std::max(n.size[0], 180.0f) * view.zoom, w);
    EXPECT_LE(y + std::max(n.size[1], 80.0f) * view.zoom, h);
}

// The window sizes people use, from the smallest the layout is made for.
constexpr Window_Size ALL_WINDOW_SIZES[] = {{600, 400}, {800, 500}, {1280, 720}, {1920, 1080}};

// The text a box shows (fitted to its box where it asks for that).
std::string shown_text(App_State* app, const ui::UI_Box& b) {
    std::pmr::monotonic_buffer_resource scratch;
    return std::string(ui::box_shown_text(&app->ui, b, &scratch));
}

float text_width(App_State* app, std::string_view text) { return ui::measure_text(&app->ui.font, text).width; }

// Whether `b` lies under `ancestor`.
bool under(const ui::UI_Context& ctx, const ui::UI_Box* b, const ui::UI_Box* ancestor) {
    while (b && b != ancestor) b = b->parent == ui::UI_NONE ? nullptr : &ctx.boxes[b->parent];
    return b != nullptr;
}

// Whether the text a box shows fits in it and the box ends before `right`.
bool shown_inside(App_State* app, const ui::UI_Box& b, float right) {
    return text_width(app, shown_text(app, b)) <= b.rect[2] + 0.5f && b.rect[0] + b.rect[2] <= right + 0.5f;
}

// The Render dialog at every size names the file a render wrote: its
// "Finished" line keeps the file name whole after as many of its folders as
// fit in the dialog (on a line of their own where the line is too short),
// and the Output Path field shows the end of a long path.
TEST(WindowTexts, TheRenderDialogNamesTheWrittenFileWhole) {
    const std::string folder = "/home/lookdev/projects/kitchen_remodel_2026/renders/final_delivery_for_review";
    const std::string name = "kitchen_evening_beauty_pass_v012.png";
    const std::string head = "Finished in 83.4s (325.8 ms/smp) ->";
    for (const Window_Size& size : ALL_WINDOW_SIZES) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        Ui_App t;
        t.width = size.width, t.height = size.height;
        test::_modal_render_open_dialog(t.app.get());
        test::Modal_Render_State& mr = t.app->modal_render;
        const std::string next = "kitchen_final_v012.png";
        ASSERT_TRUE(test::modal_render_set_path(&mr, folder + "/" + next, false));
        mr.target_spp = 256;
        mr.completed = mr.save_ok = true;
        mr.saved_path = folder + "/" + name;
        mr.elapsed_seconds = 83.4f, mr.ms_per_sample = 325.8f;
        for (int k = 0; k < 3; ++k) t.frame();
        const ui::UI_Context& ctx = t.app->ui;
        const ui::UI_Box* bar_text = t.box("Completed: 256 / 256 SPP (100%)");
        ASSERT_NE(bar_text, nullptr);
        const ui::UI_Box& bar = ctx.boxes[bar_text->parent];
        const ui::UI_Box* content = &ctx.boxes[bar.parent];
        const float right = bar.rect[0] + bar.rect[2];
        // The line's words, and the box showing the path (the same one or
        // one after it).
        const ui::UI_Box *said = nullptr, *path = nullptr, *field = nullptr;
        for (const ui::UI_Box& b : ctx.boxes) {
            if (b.label == "##ModalOutputPath") field = &b;
            else if (!said && b.text.starts_with("Finished in ")) said = &b;
            if (said && !path && under(ctx, &b, content) && shown_text(t.app.get(), b).ends_with("/" + name))
                path = &b;
        }
        ASSERT_TRUE(said && path && field);
        std::string status = shown_text(t.app.get(), *said);
        if (path != said) status += (status.ends_with(" ") ? "" : " ") + shown_text(t.app.get(), *path);
        ASSERT_TRUE(status.starts_with(head + " ")) << status;
        EXPECT_TRUE(shown_inside(t.app.get(), *said, right)) << status;
        EXPECT_TRUE(shown_inside(t.app.get(), *path, right)) << status;
        // After the words on their line, or below them.
        if (path != said)
            EXPECT_TRUE(path->rect[0] >= said->rect[0] + said->rect[2] - 0.5f ||
                        path->rect[1] >= said->rect[1] + said->rect[3])
                << status;
        const std::string shown_path = status.substr(head.size() + 1);
        EXPECT_TRUE(shown_path == mr.saved_path ||
                    (shown_path.starts_with("\xE2\x80\xA6/") && mr.saved_path.ends_with(shown_path.substr(3))))
            << shown_path;
        // The path field, not being edited, shows the path's end.
        EXPECT_TRUE(field->text.starts_with("\xE2\x80\xA6") && field->text.ends_with("/" + next)) << field->text;
        EXPECT_LE(text_width(t.app.get(), field->text), field->rect[2]) << field->text;
    }
}

// While a final render runs, its status says only what is known: before a
// sample was timed no time left and no time per sample (never "~0.0s" and
// "0.0 ms/smp"), and both once one was.
TEST(WindowTexts, TheRenderDialogSaysNothingItDoesNotKnowYet) {
    Ui_App t;
    test::_modal_render_open_dialog(t.app.get());
    test::Modal_Render_State& mr = t.app->modal_render;
    mr.target_spp = 64;
    mr.rendering = true;
    mr.elapsed_seconds = 0.4f;
    t.frame();
    t.frame();
    EXPECT_NE(t.box("Rendering: 0 / 64 SPP (0%)"), nullptr);
    EXPECT_NE(t.box("Elapsed: 0.4s"), nullptr);
    for (const ui::UI_Box& b : t.app->ui.boxes) EXPECT_FALSE(b.text.starts_with("Elapsed: 0.4s  |")) << b.text;
    mr.ms_per_sample = 250;
    t.frame();
    EXPECT_NE(t.box("Elapsed: 0.4s  |  Remaining: ~16.0s  |  250.0 ms/smp"), nullptr);
    mr.rendering = false;
}

// Every dropdown shows its choice beside its arrow, cut with an ellipsis
// where its row is too narrow, never under the arrow or past the dropdown's
// edge: the Environment Lighting mode with each of its choices and the
// Render dialog's, at every window size.
TEST(WindowTexts, DropdownsKeepTheirTextBesideTheirArrow) {
    for (const Window_Size& size : ALL_WINDOW_SIZES) {
        for (int mode = 0; mode < 4; ++mode) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " mode " << mode);
            Ui_App t;
            t.width = size.width, t.height = size.height;
            t.app->environment.mode = mode;
            if (mode == 3) test::_modal_render_open_dialog(t.app.get());
            for (int k = 0; k < 3; ++k) t.frame();
            const ui::UI_Context& ctx = t.app->ui;
            int dropdowns = 0, cut = 0;
            for (const ui::UI_Box& b : ctx.boxes) {
                if (b.label != "###Current") continue;
                ++dropdowns;
                const ui::UI_Box& drop = ctx.boxes[b.parent];
                const ui::UI_Box* arrow = nullptr;
                for (uint32_t s = b.next_sibling; s != ui::UI_NONE && !arrow; s = ctx.boxes[s].next_sibling)
                    if (ctx.boxes[s].text == "\xE2\x96\xBC") arrow = &ctx.boxes[s];
                ASSERT_NE(arrow, nullptr) << b.text;
                const std::string shown = shown_text(t.app.get(), b);
                EXPECT_LE(text_width(t.app.get(), shown), ui::box_text_room(&t.app->ui, b) + 0.5f)
                    << "\"" << b.text << "\" shown as \"" << shown << "\"";
                EXPECT_GE(arrow->rect[0], b.rect[0] + b.rect[2] - 0.5f) << b.text;
                EXPECT_LE(arrow->rect[0] + arrow->rect[2], drop.rect[0] + drop.rect[2] + 0.5f) << b.text;
                if (shown != b.text) {
                    ++cut;
                    ASSERT_TRUE(shown.ends_with("\xE2\x80\xA6")) << shown;
                    EXPECT_TRUE(std::string_view(b.text).starts_with(shown.substr(0, shown.size() - 3))) << shown;
                }
            }
            EXPECT_GE(dropdowns, mode == 3 ? 5 : 2);
            if (size.width <= 800 && mode == 1) EXPECT_GE(cut, 1) << "a row this narrow cuts the mode";
        }
    }
}

// The progress badge stays inside the viewport's panel at every size, in
// both layouts; where its text is wider than the panel it keeps its first
// fields whole and says that more follows.
TEST(WindowTexts, TheBadgeKeepsItsFirstFieldsInsideThePanel) {
    for (const bool split : {false, true}) {
        for (const Window_Size& size : ALL_WINDOW_SIZES) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << (split ? " split" : ""));
            Ui_App t;
            t.use_layout(split);
            t.width = size.width, t.height = size.height;
            t.app->frame_stats.fps = 60;
            t.app->frame_stats.ms_per_sample = 522.7;
            t.app->render_settings.integrator.samples_per_pixel = 5000;
            t.app->viewport_target.width = 1904, t.app->viewport_target.height = 1019;
            for (int k = 0; k < 3; ++k) t.frame();
            const std::string whole = test::viewport_progress_text(t.app.get());
            t.app->viewport_target.width = t.app->viewport_target.height = 0;
            const ui::Dock_Node* leaf = test::find_dock_node_by_tab(t.app->dock_space.root, "Viewport");
            const ui::UI_Box* badge = badge_of(t.app->ui);
            ASSERT_TRUE(leaf && badge);
            const ui::UI_Box* text = nullptr;
            for (const ui::UI_Box& b : t.app->ui.boxes)
                if (b.text.starts_with("SPP: ")) text = &b;
            ASSERT_NE(text, nullptr);
            EXPECT_GE(badge->rect[0], leaf->rect[0]);
            EXPECT_LE(badge->rect[0] + badge->rect[2], leaf->rect[0] + leaf->rect[2]);
            EXPECT_LE(text_width(t.app.get(), text->text), text->rect[2] + 0.5f) << text->text;
            EXPECT_LE(text->rect[0] + text->rect[2], badge->rect[0] + badge->rect[2] + 0.5f) << text->text;
            if (text->text == whole) continue;
            ASSERT_TRUE(text->text.ends_with(" \xE2\x80\xA6")) << text->text;
            EXPECT_TRUE(whole.starts_with(std::string(text->text.substr(0, text->text.size() - 4)) + " | "))
                << text->text;
        }
    }
}

// Notices that say what went wrong (a scene that did not open, what a load
// lost) are shown whole at every size and in both layouts while a passing
// note (the saved note) is up: paths shortened to their file names, the
// passing note waiting, never the reason cut. Only the split view's short
// viewport, which the notices never leave, may cut or hold back the losses
// after the failure. Each stays clear of the viewport's overlays and of the
// others, inside the viewport.
TEST(WindowTexts, AFailureOrALossIsNeverTheNoticeCut) {
    const std::string folder = "/home/lookdev/a very long folder name for the scenes of the kitchen project/usd";
    const std::string scene_error =
        "Could not open " + folder + "/kitchen_assembly_final_v042.usda: there is nothing at that path";
    const std::string losses[] = {
        "1 MaterialX node category is not known; its links are left out and the inputs they feed keep their own "
        "values: tiled_brick_procedural",
        "Environment map GoldenGate_kitchen_evening_cut_4k.exr loaded incomplete: 35 of 70 tiles are missing or "
        "damaged and decode black"};
    for (const bool split : {true, false}) {
        for (const Window_Size& size : ALL_WINDOW_SIZES) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << (split ? " split" : ""));
            Ui_App t;
            t.use_layout(split);
            t.width = size.width, t.height = size.height;
            const int64_t now = test::monotonic_ns();
            t.app->scene_error = scene_error, t.app->scene_error_time_ns = now;
            for (const std::string& loss : losses) test::app_note_loss(t.app.get(), loss);
            t.app->last_saved_path = "/tmp/shots/lumarek_20261216_122400.png", t.app->last_saved_time_ns = now;
            for (int k = 0; k < 3; ++k) t.frame();
            const ui::UI_Context& ctx = t.app->ui;
            const ui::UI_Box* gizmo = nullptr;
            for (const ui::UI_Box& b : ctx.boxes)
                if (b.label == "##ViewportGizmoAxes") gizmo = &b;
            const ui::UI_Box* controls = overlay_of(ctx, t.box("Grid"));
            const ui::UI_Box* badge = badge_of(ctx);
            ASSERT_TRUE(controls && badge);
            struct Said {
                std::string head, whole, shortened;  // its first words; what it reads, spaces left out
            };
            const Said said[] = {
                {"Could not", without_spaces(scene_error),
                 without_spaces("Could not open \xE2\x80\xA6/kitchen_assembly_final_v042.usda: there is nothing at "
                                "that path")},
                {"1 MaterialX", without_spaces(losses[0]), without_spaces(losses[0])},
                {"Environment map", without_spaces(losses[1]), without_spaces(losses[1])}};
            const float* area = t.app->notice_room.area;
            std::vector<const ui::UI_Box*> notices;
            for (const Said& n : said) {
                SCOPED_TRACE(n.head);
                const bool may_wait = split && &n != &said[0];
                const ui::UI_Box* notice = nullptr;
                for (const ui::UI_Box& b : ctx.boxes)
                    if (!notice && b.text.starts_with(n.head)) notice = overlay_of(ctx, &b);
                if (!notice && may_wait) continue;
                ASSERT_NE(notice, nullptr) << "not shown";
                const std::string shown = texts_under(ctx, notice);
                if (!may_wait || !shown.ends_with("\xE2\x80\xA6"))
                    EXPECT_TRUE(shown == n.whole || shown == n.shortened) << shown;
                const float* r = notice->rect;
                EXPECT_GE(r[0], area[0]);
                EXPECT_GE(r[1], area[1]);
                EXPECT_LE(r[0] + r[2], area[0] + area[2]);
                EXPECT_LE(r[1] + r[3], area[1] + area[3]);
                if (gizmo) EXPECT_FALSE(overlap(r, gizmo->rect)) << "under the gizmo";
                EXPECT_FALSE(overlap(r, controls->rect)) << "under the top controls";
                EXPECT_FALSE(overlap(r, badge->rect)) << "over the badge";
                for (const ui::UI_Box* other : notices) EXPECT_FALSE(overlap(r, other->rect)) << "over another notice";
                notices.push_back(notice);
            }
        }
    }
}

// An image opened as the scene is said in one sentence that wraps where the
// room ends: no line of it ends before the next word would have fitted.
TEST(WindowTexts, TheOpenedImageNoticeWrapsAsOneSentence) {
    LMK_NEED_CORPUS();
    const std::filesystem::path dir = lmk_test::fresh_dir("image_notice");
    const std::filesystem::path png = dir / "Kitchen_Counter_Marble_BaseColor_Variation_B_4096.png";
    std::filesystem::copy_file(lmk_test::corpus_path("png/basn2c08.png"), png);
    for (const Window_Size& size : ALL_WINDOW_SIZES) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        Ui_App t;
        t.width = size.width, t.height = size.height;
        t.load_fixture();
        test::_sync_scene_material_graph_uis(t.app.get(), t.app->allocator);
        t.frame();
        ASSERT_TRUE(
            test::app_load_scene_from_path(t.app.get(), png.string(), t.app->allocator, test::Scene_Road::Open_Dialog));
        for (int k = 0; k < 3; ++k) t.frame();
        const ui::UI_Context& ctx = t.app->ui;
        const ui::UI_Box* notice = nullptr;
        for (const ui::UI_Box& b : ctx.boxes)
            if (!notice && b.text.starts_with("Kitchen_Counter")) notice = overlay_of(ctx, &b);
        ASSERT_NE(notice, nullptr);
        std::vector<std::string> lines;
        for (const ui::UI_Box& b : ctx.boxes)
            if (&b != notice && !b.text.empty() && overlay_of(ctx, &b) == notice) lines.emplace_back(b.text);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(texts_under(ctx, notice),
                  without_spaces(png.filename().string() + " is texture slot 0, in an Image Texture node of material "
                                                           "[0] Left: see the Shader Node Editor"));
        const float room = notice->rect[2] - 2 * test::NOTICE_PAD_X;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string next_word = lines[i + 1].substr(0, lines[i + 1].find(' '));
            EXPECT_GT(text_width(t.app.get(), lines[i] + " " + next_word), room + 0.5f)
                << "\"" << lines[i] << "\" ends early";
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings edited in the Render Settings tab, and what the settings diff
// makes of them.

namespace {

struct Tall_Ui_App : Ui_App {
    // Tall enough that the film rows are on screen.
    Tall_Ui_App() { height = 1600; }
    // The last box showing `text` (the film's Exposure comes after the camera's).
    const ui::UI_Box* last_box(std::string_view text) const {
        const ui::UI_Box* found = nullptr;
        for (const ui::UI_Box& b : app->ui.boxes)
            if (b.text == text) found = &b;
        return found;
    }
    // A drag to the right across the value field of the row labelled
    // `label` (the last row of that name, or the first).
    bool drag_row_value(std::string_view label, int steps = 4, float step = 20, bool first = false) {
        const ui::UI_Box* l = first ? box(label) : last_box(label);
        if (!l) return false;
        app->ui.mouse_pos[0] = l->rect[0] + l->rect[2] + 40;
        app->ui.mouse_pos[1] = l->rect[1] + l->rect[3] * 0.5f;
        frame(ui::Button_Left, 0, ui::Button_Left);
        for (int i = 0; i < steps; ++i) {
            app->ui.mouse_pos[0] += step;
            app->ui.mouse_delta[0] = step;
            frame(0, 0, ui::Button_Left);
        }
        app->ui.mouse_delta[0] = 0;
        frame(0, ui::Button_Left, 0);
        frame();
        return true;
    }
};

TEST(RenderSettingsTab, ExposureCostsAResolveAndBouncesAReset) {
    Tall_Ui_App t;
    t.app->render_settings = test::builtin_render_settings();
    t.frame();
    t.frame();
    const renderer::Render_Settings before = t.app->render_settings;
    ASSERT_TRUE(t.drag_row_value("Exposure"));
    const renderer::Render_Settings after_exposure = t.app->render_settings;
    EXPECT_NE(after_exposure.film.exposure_ev, before.film.exposure_ev);
    const renderer::Settings_Change exposure =
        renderer::renderer_diff_settings(after_exposure, before, nullptr, nullptr);
    EXPECT_TRUE(exposure & renderer::SETTINGS_RESOLVE_ONLY);
    EXPECT_FALSE(exposure & renderer::SETTINGS_RESET_ACCUM);

    ASSERT_TRUE(t.drag_row_value("Max Bounces"));
    const renderer::Render_Settings after_bounces = t.app->render_settings;
    EXPECT_NE(after_bounces.integrator.max_bounces, before.integrator.max_bounces);
    const renderer::Settings_Change bounces =
        renderer::renderer_diff_settings(after_bounces, after_exposure, nullptr, nullptr);
    EXPECT_TRUE(bounces & renderer::SETTINGS_RESET_ACCUM);
}

// The camera rows: the exposure reaches as far as a camera keeps either way
// (a light kept at the brightest is brought into view from there), and a
// clipping range the Near row reverses is judged as one read from a file:
// named once while it stays reversed, its near end brought in front of the
// far one, so the scene does not vanish.
TEST(RenderSettingsTab, CameraRowsReachTheExposureKeptAndJudgeAReversedClipRange) {
    Tall_Ui_App t;
    t.load_fixture();
    t.frame();
    t.frame();
    const gpu_scene::Camera* cam = test::app_active_camera(t.app.get());
    ASSERT_NE(cam, nullptr);
    // The camera's Exposure row is the first of that name.
    ASSERT_TRUE(t.drag_row_value("Exposure", 10, -80, true));
    EXPECT_EQ(cam->exposure, -gpu_scene::EXPOSURE_LIMIT);
    ASSERT_TRUE(t.drag_row_value("Exposure", 20, 80, true));
    EXPECT_EQ(cam->exposure, gpu_scene::EXPOSURE_LIMIT);

    // A far clip of 0.5 as a file may give it; Near dragged past it, on
    // and on, then back.
    const_cast<gpu_scene::Camera*>(cam)->far_clip = 0.5f;
    t.frame();
    lmk_test::Log_Capture log(logging::Level::Warn);
    ASSERT_TRUE(t.drag_row_value("Clip Range", 12, 20, true));
    EXPECT_EQ(cam->far_clip, 0.5f);
    EXPECT_GT(cam->near_clip, 0.0f);
    EXPECT_LT(cam->near_clip, cam->far_clip);
    ASSERT_TRUE(t.drag_row_value("Clip Range", 1, -100, true));
    EXPECT_LT(cam->near_clip, cam->far_clip);
    const std::string said = "[WARN ] [SCENE   ] Camera \"Front\": clipping range (";
    EXPECT_EQ(log.count(said), 1u) << log.text();
    EXPECT_NE(log.text().find(") is reversed: used (0.0005, 0.5)"), std::string::npos) << log.text();
}

// The tab's rows stay readable from a small window to a large one. Each
// label fits its room (a long one ends in "…") and each value keeps room to be
// read; nothing runs past the panel. Where the panel is too narrow for a
// label column of readable width beside the value (800 x 500), every row puts
// its label above its value; a large window shows every label whole beside
// its value.
TEST(RenderSettingsTab, RowsStayReadableInSmallAndLargeWindows) {
    enum Expect { Stacked, Side_By_Side, Side_By_Side_Whole };
    struct Case {
        float width, height;
        int environment_mode;
        Expect expect;
    };
    const Case cases[] = {{800, 500, 1, Stacked},   {800, 500, 3, Stacked},
                          {1280, 720, 1, Side_By_Side}, {1920, 1080, 1, Side_By_Side_Whole},
                          {1920, 1080, 3, Side_By_Side_Whole}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", environment mode " << c.environment_mode);
        Ui_App t;
        t.width = c.width;
        t.height = c.height;
        t.load_fixture();
        t.app->environment.mode = c.environment_mode;
        for (int i = 0; i < 4; ++i) t.frame();
        const ui::Dock_Node* leaf = test::find_dock_node_by_tab(t.app->dock_space.root, "Render Settings");
        ASSERT_NE(leaf, nullptr);
        const float panel_right = leaf->rect[0] + leaf->rect[2];
        const auto& boxes = t.app->ui.boxes;
        const auto width_of = [&](std::string_view text) {
            return t.app->ui.measure_text_proc(text, t.app->ui.font.size).width;
        };
        int rows = 0, stacked = 0, cut = 0;
        for (const ui::UI_Box& val : boxes) {
            if (!val.label.starts_with("###val_") || val.parent == ui::UI_NONE) continue;
            const ui::UI_Box& row = boxes[val.parent];
            if (row.first_child == ui::UI_NONE) continue;
            const ui::UI_Box& cell = boxes[row.first_child];
            if (!cell.label.starts_with("###lbl_")) continue;
            // Rows of the Render Settings panel only (the dialogs use them too).
            if (val.rect[0] < leaf->rect[0] || val.rect[0] > panel_right) continue;
            rows++;
            SCOPED_TRACE(std::string(row.label));
            const bool below = val.rect[1] >= cell.rect[1] + cell.rect[3] - 0.5f;
            stacked += below;
            EXPECT_GE(val.rect[2], ui::PROPERTY_VALUE_MIN - 0.5f);
            if (!below) EXPECT_LE(cell.rect[0] + cell.rect[2], val.rect[0] + 0.5f);
            EXPECT_LE(val.rect[0] + val.rect[2], panel_right + 0.5f);
            for (uint32_t k = cell.first_child; k != ui::UI_NONE; k = boxes[k].next_sibling) {
                const ui::UI_Box& text = boxes[k];
                if (text.text.empty() || !(text.flags & ui::Draw_Text) || text.label.starts_with("###reset_")) continue;
                EXPECT_LE(width_of(text.text), cell.rect[2] - 9.5f) << text.text;
                if (!text.text.ends_with("…")) continue;
                cut++;
                // Only a label that would not fit is cut.
                const std::string_view whole = row.label.substr(0, row.label.find("##"));
                EXPECT_GT(width_of(whole), cell.rect[2] - 24.5f) << whole;
            }
        }
        // Section titles show every word inside their header (a long one on
        // two lines in a narrow panel), never cut at the panel's edge.
        int titles = 0;
        for (const ui::UI_Box& title : boxes) {
            if (!title.label.ends_with("###title") || title.parent == ui::UI_NONE) continue;
            const ui::UI_Box& header = boxes[title.parent];
            if (header.rect[0] < leaf->rect[0] || header.rect[0] > panel_right) continue;
            titles++;
            std::string shown(title.text);
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            EXPECT_EQ(shown, ui::label_display_text(title.label));
            EXPECT_LE(title.rect[0] + width_of(title.text), header.rect[0] + header.rect[2] - header.padding[1] + 0.5f)
                << title.text;
        }
        EXPECT_GE(titles, 5);
        EXPECT_GT(rows, 12);
        if (c.expect == Stacked) {
            EXPECT_EQ(stacked, rows);
        } else {
            EXPECT_EQ(stacked, 0);
            if (c.expect == Side_By_Side_Whole) EXPECT_EQ(cut, 0);
        }
    }
}

// The fixture scene lit by an environment map (the default one the build
// ships), with the Render Settings tab's HDRI slot on screen and Load HDRI...
// answered by `dialog`.
struct Environment_Slot : Ui_App {
    Scripted_Dialog dialog;
    Environment_Slot() {
        load_fixture();
        app->environment.mode = 1;
        test::_apply_environment_lighting(app.get(), app->allocator);
        frame();
        frame();
    }
};

// The HDRI File slot names the map the scene actually holds: at first the
// default map the build ships, with no warning; a file that does not load
// keeps it, saying why.
TEST(RenderSettingsTab, EnvironmentMapSlotShowsWhatIsLoaded) {
    LMK_NEED_CORPUS();
    Environment_Slot t;
    Scripted_Dialog& dialog = t.dialog;
    EXPECT_EQ(test::environment_map_slot_text(t.app.get()), "clear_sky.exr");
    EXPECT_NE(t.box("clear_sky.exr"), nullptr);
    EXPECT_TRUE(t.app->environment.hdri_path.ends_with("/examples/assets/hdri/clear_sky.exr"))
        << t.app->environment.hdri_path;
    EXPECT_EQ(t.app->environment.hdri_problem, "");
    const auto warning_lines = [&] {
        int n = 0;
        for (const ui::UI_Box& b : t.app->ui.boxes) n += b.text.starts_with("⚠ ") || b.label == "###EnvHdriProblem";
        return n;
    };
    EXPECT_EQ(warning_lines(), 0);
    // A file that does not decode: the default map stays, and the reason
    // names the file.
    const std::string bad = lmk_test::process_file("slot_not_an_image.exr");
    std::ofstream(bad) << "not an image at all";
    dialog.answer = bad;
    ASSERT_TRUE(t.click("Load HDRI..."));
    t.frame();
    EXPECT_NE(t.box("clear_sky.exr"), nullptr);
    EXPECT_TRUE(t.app->environment.hdri_problem.starts_with("slot_not_an_image.exr could not be loaded: "))
        << t.app->environment.hdri_problem;
    EXPECT_TRUE(t.app->environment.hdri_problem.ends_with("; the map in use, clear_sky.exr, stays"))
        << t.app->environment.hdri_problem;
    EXPECT_GT(warning_lines(), 0);
    // A map that loads is named in the slot and the reason goes.
    dialog.answer = lmk_test::corpus_path("exr/ScanLines/Carrots.exr");
    ASSERT_TRUE(t.click("Load HDRI..."));
    t.frame();
    EXPECT_NE(t.box("Carrots.exr"), nullptr);
    EXPECT_EQ(t.box("clear_sky.exr"), nullptr);
    EXPECT_TRUE(t.app->environment.hdri_problem.empty());
    EXPECT_EQ(warning_lines(), 0);
    std::filesystem::remove(bad);
}

// The Load HDRI... road refuses a path that leads to no readable file at
// once (a pipe is never waited on), with the reason every road that opens a
// file gives, in the log as in the slot.
TEST(RenderSettingsTab, LoadHdriSaysWhyAPathDoesNotRead) {
    Environment_Slot t;
    const std::filesystem::path dir = lmk_test::fresh_dir("hdri_paths");
    for (const lmk_test::Hostile_Path& h : lmk_test::make_hostile_paths(dir, ".exr")) {
        SCOPED_TRACE(h.path);
        t.dialog.answer = h.path;
        lmk_test::Log_Capture log;
        ASSERT_TRUE(t.click("Load HDRI..."));
        t.frame();
        const std::string said = h.reason + "; the map in use, clear_sky.exr, stays";
        EXPECT_EQ(t.app->environment.hdri_problem, h.path.substr(h.path.rfind('/') + 1) + " could not be loaded: " + said);
        EXPECT_NE(log.text().find("[WARN ] [SCENE   ] Environment map " + h.path + " could not be loaded: " + said + "\n"),
                  std::string::npos)
            << log.text();
        EXPECT_NE(t.box("clear_sky.exr"), nullptr);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Escape reaches both the key table and the dialogs' modal.

namespace {

TEST(Menus, EscapeCancelsARenderButKeepsItsDialog) {
    Ui_App t;
    test::_modal_render_open_dialog(t.app.get());
    t.frame();
    test::Modal_Render_State& mr = t.app->modal_render;
    mr.rendering = true;  // a render without a target: nothing to wait for
    auto escape = [&] {
        t.key(Key::Escape);
        ui::push_key_event(&t.app->ui, ui::Key_Escape, 0, false);
        t.frame();
    };
    escape();
    EXPECT_FALSE(mr.rendering);
    EXPECT_TRUE(mr.open);
    EXPECT_NE(t.box("Ready to Render"), nullptr);
    escape();
    EXPECT_FALSE(mr.open);
    EXPECT_EQ(t.app->ui.modal_id, 0u);
    EXPECT_FALSE(t.quit_requested());
    // Nothing open any more: Escape quits.
    escape();
    EXPECT_TRUE(t.quit_requested());
}

}  // namespace

namespace {

TEST(ModalRender, CameraChoice) {
    Cpu_App t;
    t.load_fixture();
    App_State* app = t.app.get();
    // Opening while a scene camera is active picks it; the free camera picks 0.
    app->free_camera = false;
    test::_modal_render_open_dialog(app);
    EXPECT_EQ(app->modal_render.camera_choice, 1);
    EXPECT_EQ(test::modal_render_camera(app), &app->scene_cameras[0]);
    app->free_camera = true;
    test::_modal_render_open_dialog(app);
    EXPECT_EQ(app->modal_render.camera_choice, 0);
    EXPECT_EQ(test::modal_render_camera(app), &app->viewport_camera.camera);
    // A choice beyond the cameras (the scene changed) renders through the
    // viewport camera.
    app->modal_render.camera_choice = 5;
    EXPECT_EQ(test::modal_render_camera(app), &app->viewport_camera.camera);
}

}  // namespace
