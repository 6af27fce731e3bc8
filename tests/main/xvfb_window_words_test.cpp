// What the window says, read in a real X window on a private Xvfb server and
// reached with real input (the XTest extension), as a user who never ran the
// program meets it (each test process has an empty home and cache):
// Environment Map mode starts with the map the build ships and warns of no
// missing file; the menu bar (with a live-link package whose slice went bad)
// and the Render dialog show every text whole at the usual window sizes; a
// drag in a scene camera says once how to move the view. Each grab is kept
// (LMK_TEST_OUTPUT_DIR) for a look.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/main_internal.h"
#include "support/test_sandbox.h"
#include "ui/widgets.h"
#include "xvfb_window_run.h"

// After the project headers, as xvfb_grab.h says.
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

// A box shown this frame whose text is `text` (nullptr when there is none).
const ui::UI_Box* box_with_text(const test::App_State* app, std::string_view text) {
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.text == text && b.rect[2] > 0 && b.rect[3] > 0) return &b;
    return nullptr;
}

// A text as laid out this frame, and the width it needs whole.
struct Shown_Text {
    std::string text;
    float rect[4];
    float needs;
};
Shown_Text shown_text(const test::App_State* app, const ui::UI_Box& b) {
    return {std::string(b.text), {b.rect[0], b.rect[1], b.rect[2], b.rect[3]},
            app->ui.measure_text_proc(b.text, app->ui.font.size).width};
}

// Every text of the menu bar.
std::vector<Shown_Text> menu_bar_texts(const test::App_State* app, float bar[4]) {
    const auto& boxes = app->ui.boxes;
    uint32_t nav = ui::UI_NONE;
    for (uint32_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].label == "NavBar") nav = i;
    std::vector<Shown_Text> out;
    if (nav == ui::UI_NONE) return out;
    std::copy(boxes[nav].rect, boxes[nav].rect + 4, bar);
    for (const ui::UI_Box& b : boxes) {
        if (!(b.flags & ui::Draw_Text) || b.text.empty() || b.rect[2] <= 0) continue;
        bool in_bar = false;
        for (uint32_t p = b.parent; p != ui::UI_NONE && !in_bar; p = boxes[p].parent) in_bar = p == nav;
        if (in_bar) out.push_back(shown_text(app, b));
    }
    return out;
}

// With a package open whose lights slice went bad under the live link, the
// menu bar shows the package without a check mark before it, and every text
// of the bar (the menus, the package, the warning, the titles, the Render
// button) whole, inside the bar and clear of every other; the Render dialog,
// opened from that button, shows its status with the F12 hint whole. At
// 800 x 500, 1280 x 720 and 1920 x 1080.
TEST(ShellWindowWords, MenuBarAndRenderDialogTextsAreWholeAtEveryWindowSize) {
    NEED_XVFB();
    for (const char* size : {"800x500", "1280x720", "1920x1080"}) {
        SCOPED_TRACE(size);
        const fs::path package = lmk_test::fresh_dir(std::string("words_package_") + size) / "Shop Floor.lmk";
        fs::copy(fs::path(LMK_SOURCE_DIR) / "resources" / "Simple.lmk", package, fs::copy_options::recursive);
        struct Seen {
            int stage = 0;
            int32_t at = 0;
            float bar[4] = {};
            std::vector<Shown_Text> texts;
            float dialog[4] = {};
            std::vector<Shown_Text> status;
            Grab bar_grab;
        } seen;
        Window_Run r;
        r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
            if (frame > 2800) return test::app_request_quit(app);
            switch (seen.stage) {
                case 0:  // The package is shown, followed by the live link: its lights slice goes bad.
                    if (!app->live_link_active || app->viewport_target.sample_count < 1) return;
                    std::ofstream(package / "lights.lmk", std::ios::binary | std::ios::trunc) << "LMKL";
                    seen.stage = 1;
                    return;
                case 1:  // The bar says so, settled for a few frames.
                    if (app->live_link_message.empty()) return;
                    if (seen.at == 0) seen.at = frame;
                    if (frame < seen.at + 8) return;
                    seen.texts = menu_bar_texts(app, seen.bar);
                    run.take_grab();
                    seen.bar_grab = run.grab;
                    // The Render button opens the dialog.
                    if (const ui::UI_Box* render = box_with_text(app, "Render"))
                        run.click(render->rect[0] + render->rect[2] / 2, render->rect[1] + render->rect[3] / 2);
                    seen.stage = 2, seen.at = frame;
                    return;
                default: {
                    const ui::UI_Box* card = nullptr;
                    for (const ui::UI_Box& b : app->ui.boxes)
                        if (b.text == "Render Image" && b.rect[2] > 0) card = &b;
                    if (!card || !app->modal_render.open) return;
                    if (seen.stage == 2) seen.stage = 3, seen.at = frame;
                    if (frame < seen.at + 8) return;
                    for (const ui::UI_Box& b : app->ui.boxes)
                        if (b.label == "##ModalRenderStatusLine" && b.rect[2] > 0)
                            seen.status.push_back(shown_text(app, b));
                    for (const ui::UI_Box& b : app->ui.boxes)
                        if (b.label == "ModalRenderStatus") std::copy(b.rect, b.rect + 4, seen.dialog);
                    run.take_grab();
                    test::app_request_quit(app);
                }
            }
        };
        std::string out;
        const int code = run_in_window(&r, size, package.string(), false, &out);
        EXPECT_EQ(code, 0) << out;
        ASSERT_GE(seen.stage, 3) << out;
        save_grab(seen.bar_grab, lmk_test::output_file(std::string("xvfb_menu_bar_live_link_") + size + ".png"));
        save_grab(r.grab, lmk_test::output_file(std::string("xvfb_render_dialog_") + size + ".png"));

        // The bar: its package without a check mark, its warning, its button.
        ASSERT_FALSE(seen.texts.empty());
        bool package_shown = false, warning_shown = false, render_shown = false;
        for (const Shown_Text& t : seen.texts) {
            EXPECT_NE(t.text, "\xE2\x9C\x93") << "a check mark in the bar";
            package_shown |= t.text == "● Live Link: Shop Floor.lmk";
            warning_shown |= t.text.starts_with("⚠ ") && t.text.find("lights.lmk") != std::string::npos;
            render_shown |= t.text == "Render";
        }
        EXPECT_TRUE(package_shown);
        EXPECT_TRUE(warning_shown) << "the bad slice is not named in the bar";
        EXPECT_TRUE(render_shown);
        const float width = float(std::stoi(size));
        EXPECT_NEAR(seen.bar[2], width, 1);
        for (const Shown_Text& t : seen.texts) {
            EXPECT_FALSE(t.text.ends_with(ELLIPSIS)) << t.text;
            EXPECT_GE(t.rect[2] + 0.5f, t.needs) << t.text << " is cut";
            EXPECT_GE(t.rect[0] + 0.5f, seen.bar[0]) << t.text;
            EXPECT_LE(t.rect[0] + t.rect[2], seen.bar[0] + seen.bar[2] + 0.5f) << t.text;
            for (const Shown_Text& o : seen.texts) {
                if (&o == &t) continue;
                const bool apart = t.rect[0] + t.rect[2] <= o.rect[0] + 0.5f || o.rect[0] + o.rect[2] <= t.rect[0] + 0.5f;
                EXPECT_TRUE(apart) << "\"" << t.text << "\" runs into \"" << o.text << "\"";
            }
        }

        // The dialog's status: every line whole, the hint among them.
        ASSERT_FALSE(seen.status.empty()) << out;
        std::string said;
        for (const Shown_Text& t : seen.status) {
            EXPECT_FALSE(t.text.ends_with(ELLIPSIS)) << "cut: " << t.text;
            EXPECT_GE(t.rect[2] + 0.5f, t.needs) << t.text << " is cut";
            EXPECT_LE(t.rect[0] + t.rect[2], seen.dialog[0] + seen.dialog[2] + 0.5f) << t.text;
            said += (said.empty() ? "" : " ") + t.text;
        }
        EXPECT_NE(said.find("Shortcut: F12 saves instant viewport snapshot"), std::string::npos) << said;
        EXPECT_NE(said.find("SPP"), std::string::npos) << said;
    }
}

// Environment Map (HDRI) chosen in the Render Settings tab, on a fresh
// install: the mode starts with the map the build ships (a clear sky baked
// from the program's own sky), names it in its slot, and warns of nothing.
TEST(ShellWindowWords, EnvironmentMapModeStartsWithTheShippedMapAndWarnsOfNothing) {
    NEED_XVFB();
    struct Seen {
        int stage = 0;
        int32_t at = 0;
        std::string slot, problem, map_path;
        std::vector<std::string> warnings;
        uint32_t samples = 0;
    } seen;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame > 2500) return test::app_request_quit(app);
        if (seen.stage == 0) {  // The Mode dropdown opens...
            const ui::UI_Box* mode = box_labelled(app, "EnvLightModeDrop");
            if (!mode || app->viewport_target.sample_count < 1) return;
            run.click(mode->rect[0] + mode->rect[2] / 2, mode->rect[1] + mode->rect[3] / 2);
            seen.stage = 1;
            return;
        }
        if (seen.stage == 1) {  // ...and offers the map.
            const ui::UI_Box* mode = box_labelled(app, "EnvLightModeDrop");
            for (const ui::UI_Box& b : app->ui.boxes)
                if (mode && b.text == "Environment Map (HDRI)" && b.rect[2] > 0 && b.rect[1] > mode->rect[1] + 4) {
                    run.click(b.rect[0] + b.rect[2] / 2, b.rect[1] + b.rect[3] / 2);
                    seen.stage = 2;
                    return;
                }
            return;
        }
        if (app->environment.mode != 1) return;
        if (seen.stage == 2) seen.stage = 3, seen.at = frame;
        // A few samples lit by the mode.
        if (frame < seen.at + 10 || app->viewport_target.sample_count < 2) return;
        seen.slot = test::environment_map_slot_text(app);
        seen.problem = app->environment.hdri_problem;
        const int32_t map = app->environment.hdri_texture_index;
        if (map >= 0 && size_t(map) < app->scene.textures.size())
            seen.map_path = std::string(app->scene.textures[size_t(map)].path);
        for (const ui::UI_Box& b : app->ui.boxes)
            if (b.rect[2] > 0 && (b.text.starts_with("⚠") || b.label == "###EnvHdriProblem"))
                seen.warnings.push_back(std::string(b.text));
        for (const test::Placed_Notice& n : app->placed_notices)
            for (const std::string& line : n.lines) seen.warnings.push_back(line);
        seen.samples = app->viewport_target.sample_count;
        run.take_grab();
        test::app_request_quit(app);
    };
    std::string out;
    const int code = run_in_window(&r, "1280x720", std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", false, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_GE(seen.stage, 3) << "Environment Map (HDRI) was not chosen\n" << out;
    ASSERT_GT(r.grab.width, 0u);
    save_grab(r.grab, lmk_test::output_file("xvfb_environment_map_mode.png"));
    EXPECT_EQ(seen.slot, "clear_sky.exr");
    EXPECT_TRUE(seen.map_path.ends_with("/examples/assets/hdri/clear_sky.exr")) << seen.map_path;
    EXPECT_TRUE(fs::is_regular_file(seen.map_path)) << seen.map_path;
    EXPECT_EQ(seen.problem, "");
    EXPECT_TRUE(seen.warnings.empty()) << seen.warnings.front();
    EXPECT_EQ(out.find("[WARN "), std::string::npos) << out;
    EXPECT_GT(seen.samples, 1u);
}

// A stage seen through its own camera: a drag there moves nothing, and the
// first one says over the viewport how to move the view. Once the view leaves the scene camera (C) the note goes, and a
// drag after coming back says nothing more.
TEST(ShellWindowWords, ADragInASceneCameraSaysOnceHowToMoveTheView) {
    NEED_XVFB();
    const fs::path stage = lmk_test::fresh_dir("drag_hint") / "ball.usda";
    std::ofstream(stage) << "#usda 1.0\n(\n    upAxis = \"Z\"\n)\n"
                            "def Sphere \"Ball\" { double radius = 1\n"
                            "    color3f[] primvars:displayColor = [(0.8, 0.3, 0.2)] }\n"
                            "def Camera \"Cam\" { double3 xformOp:translate = (0, -10, 0)\n"
                            "    float xformOp:rotateX = 90\n"
                            "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateX\"] }\n";
    const std::string hint =
        "A drag does not move a scene camera: to move the view, press C or choose Camera > Viewport Camera (Dynamic)";
    struct Seen {
        int stage = 0;
        int32_t at = 0;
        std::string camera;
        maths::Mat4 before{}, after{};
        std::string first, after_c, second;
        float notice[4] = {}, viewport[4] = {};
        bool left_scene_camera = false;
        Grab with_hint;
    } seen;
    const auto said = [](const test::App_State* app) {
        std::string text;
        for (const test::Placed_Notice& n : app->placed_notices) {
            std::string joined;
            for (const std::string& l : n.lines) joined += (joined.empty() ? "" : " ") + l;
            if (joined.starts_with("A drag")) text = joined;
        }
        return text;
    };
    const auto notice_rect = [](const test::App_State* app, float* out) {
        for (const test::Placed_Notice& n : app->placed_notices)
            if (!n.lines.empty() && n.lines[0].starts_with("A drag")) std::copy(n.rect, n.rect + 4, out);
    };
    Window_Run r;
    // A left drag across the middle of the viewport, over frames from `at`.
    const auto drag = [](const test::App_State* app, Window_Run& run, int32_t step) {
        const float* v = app->viewport_canvas_rect;
        const float x = v[0] + v[2] / 2, y = v[1] + v[3] / 2;
        if (step == 0) run.pointer.move(x, y);
        if (step == 2) run.pointer.button(true);
        if (step >= 4 && step < 10) run.pointer.move(x + float(step - 3) * 12, y + float(step - 3) * 4);
        if (step == 12) run.pointer.button(false);
        return step >= 12;
    };
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame > 2500) return test::app_request_quit(app);
        const gpu_scene::Camera* cam = test::app_active_camera(app);
        switch (seen.stage) {
            case 0:  // The stage through its own camera.
                if (app->viewport_target.sample_count < 1 || app->free_camera || app->scene_cameras.empty()) return;
                seen.camera = test::scene_camera_label(app, size_t(app->active_scene_camera));
                seen.before = cam->transform;
                seen.stage = 1, seen.at = frame;
                return;
            case 1:  // A drag; the note comes.
                if (!drag(app, run, frame - seen.at)) return;
                seen.stage = 2, seen.at = frame;
                return;
            case 2:
                if (said(app).empty() && frame < seen.at + 60) return;
                if (frame < seen.at + 6) return;
                seen.first = said(app);
                notice_rect(app, seen.notice);
                std::copy(app->viewport_canvas_rect, app->viewport_canvas_rect + 4, seen.viewport);
                seen.after = cam->transform;
                run.take_grab();
                seen.with_hint = run.grab;
                // (A press and its release at once: a key held over slow
                // frames repeats, and each repeat steps the camera again.)
                run.pointer.tap(XK_c);
                seen.stage = 3, seen.at = frame;
                return;
            case 3:  // C: the viewport camera, and the note goes.
                if (frame < seen.at + 8) return;
                seen.left_scene_camera = app->free_camera;
                seen.after_c = said(app);
                run.pointer.tap(XK_c);
                seen.stage = 4, seen.at = frame;
                return;
            case 4:  // C again: back on the scene camera.
                if (frame < seen.at + 8 || app->free_camera) return;
                seen.stage = 5, seen.at = frame;
                return;
            case 5:  // Another drag says nothing.
                if (!drag(app, run, frame - seen.at)) return;
                seen.stage = 6, seen.at = frame;
                return;
            default:
                seen.second += said(app);
                if (frame < seen.at + 20) return;
                run.take_grab();
                test::app_request_quit(app);
        }
    };
    std::string out;
    const int code = run_in_window(&r, "1280x720", stage.string(), false, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_GE(seen.stage, 6) << out;
    ASSERT_GT(seen.with_hint.width, 0u);
    save_grab(seen.with_hint, lmk_test::output_file("xvfb_scene_camera_drag_hint.png"));
    save_grab(r.grab, lmk_test::output_file("xvfb_scene_camera_second_drag.png"));
    EXPECT_EQ(seen.camera, "Scene: Cam");
    EXPECT_EQ(std::memcmp(&seen.after, &seen.before, sizeof seen.after), 0) << "the scene camera moved";
    EXPECT_EQ(seen.first, hint);
    EXPECT_TRUE(overlap(seen.notice, seen.viewport));
    const float* n = seen.notice;
    EXPECT_GT(bright_pixels(seen.with_hint, uint32_t(n[0]), uint32_t(n[0] + n[2]), uint32_t(n[1]),
                            uint32_t(n[1] + n[3])),
              150);
    EXPECT_TRUE(seen.left_scene_camera);
    EXPECT_EQ(seen.after_c, "");
    EXPECT_EQ(seen.second, "") << "said again";
}

}  // namespace
