// The Render Settings tab and the Render Image dialog in a real X11 window on
// a private Xvfb server, grabbed from the screen while the program runs in
// this process: neither may be blank.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/app.h"
#include "main/main_internal.h"
#include "platform/xvfb_server.h"
#include "renderer/scene.h"
#include "xvfb_grab.h"
#include "support/test_sandbox.h"

namespace {

struct Shots {
    Grab settings, dialog_running, dialog_done;
    std::string progress_running;
};

// Text of the interface is bright on dark panels.
int bright_in(const Grab& g, float x0, float y0, float x1, float y1) {
    return bright_pixels(g, uint32_t(std::max(x0, 0.0f)), uint32_t(std::max(x1, 0.0f)), uint32_t(std::max(y0, 0.0f)),
                         uint32_t(std::max(y1, 0.0f)));
}

// Pixels of one colour family in a rectangle: the progress bar's accent fill.
int saturated_in(const Grab& g, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    int n = 0;
    for (uint32_t y = y0; y < y1 && y < g.height; ++y)
        for (uint32_t x = x0; x < x1 && x < g.width; ++x) {
            const uint8_t* p = g.at(x, y);
            n += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60;
        }
    return n;
}

struct Step_Context {
    Display* d;
    Shots* shots;
    float* dialog;
    Window w = 0;
    int completed_frame = -1;
};

bool _grab_now(Step_Context* c, Grab* g) {
    XSync(c->d, False);
    if (!c->w) c->w = find_window(c->d, DefaultRootWindow(c->d), "Lumarek");
    return c->w && grab(c->d, c->w, g);
}

// Frame 12 grabs the tabs; frame 13 opens the dialog for a 320 x 180,
// 24-sample render that frame 15 starts; the dialog is grabbed while it
// renders and once more after it completed.
void _step(test::App_State* app, int32_t frame, void* user) {
    auto* c = static_cast<Step_Context*>(user);
    test::Modal_Render_State& mr = app->modal_render;
    if (frame == 12) _grab_now(c, &c->shots->settings);
    if (frame == 13) {
        test::_modal_render_open_dialog(app);
        mr.resolution_choice = 4;
        mr.custom_width = 320;
        mr.custom_height = 180;
        mr.target_spp = 24;
        test::modal_render_set_path(&mr, lmk_test::process_file("xvfb_final_render.png"), false);
    }
    if (frame == 15) test::_modal_render_start(app);
    if (mr.rendering && mr.target_valid && mr.target.sample_count >= 6 && c->shots->dialog_running.width == 0) {
        float f;
        c->shots->progress_running = test::modal_render_progress_text(app, &f);
        _grab_now(c, &c->shots->dialog_running);
    }
    if (mr.completed) {
        if (c->completed_frame < 0) c->completed_frame = frame;
        if (frame > c->completed_frame + 1) {
            _grab_now(c, &c->shots->dialog_done);
            test::app_request_quit(app);
        }
    }
    const float w = app->ui.display_size[0], h = app->ui.display_size[1];
    c->dialog[0] = (w - 540) / 2, c->dialog[1] = (h - 410) / 2, c->dialog[2] = 540, c->dialog[3] = 410;
}

TEST(ShellWindow, RenderSettingsTabAndRenderImageDialogAreNotBlank) {
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb_Server server;
    ASSERT_TRUE(server.start(xvfb, "1280x800x24"));
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "160", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "90", 1);
    // Only a bound for a run that goes wrong: the test quits once the render
    // completed. The render's samples run beside the frames, so on a busy
    // machine a fast build draws many frames per sample.
    setenv("LUMAREK_FRAME_LIMIT", "20000", 1);

    Display* d = XOpenDisplay(server.display.c_str());
    ASSERT_NE(d, nullptr);
    Shots shots;
    float dialog[4] = {};  // the dialog card, centred in the window
    Step_Context ctx{d, &shots, dialog};
    test::Run_Hooks hooks;
    hooks.user_data = &ctx;
    hooks.before_frame = _step;
    std::string a0 = "lumarek", a1 = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
    testing::internal::CaptureStdout();
    const int code = test::run(2, argv, upload, &hooks);
    const std::string out = testing::internal::GetCapturedStdout();
    XCloseDisplay(d);
    for (const char* v : {"LUMAREK_VIEWPORT_WIDTH", "LUMAREK_VIEWPORT_HEIGHT", "LUMAREK_FRAME_LIMIT", "DISPLAY"})
        unsetenv(v);
    EXPECT_EQ(code, 0) << out;

    ASSERT_GT(shots.settings.width, 0u) << out;
    save_grab(shots.settings, lmk_test::output_file("xvfb_render_settings_tab.png"));
    // The right pane (Render Settings, 26 % of the width) holds rows of text.
    const Grab& s = shots.settings;
    EXPECT_GT(bright_in(s, s.width * 0.75f, 60, float(s.width) - 4, float(s.height) - 4), 400);

    ASSERT_GT(shots.dialog_running.width, 0u) << out;
    save_grab(shots.dialog_running, lmk_test::output_file("xvfb_render_image_dialog.png"));
    const Grab& g = shots.dialog_running;
    EXPECT_GT(bright_in(g, dialog[0], dialog[1], dialog[0] + dialog[2], dialog[1] + dialog[3]), 800);
    EXPECT_TRUE(shots.progress_running.starts_with("Rendering: ")) << shots.progress_running;
    // The progress bar's fill is in the accent colour, in the dialog's lower half.
    EXPECT_GT(saturated_in(g, uint32_t(dialog[0]), uint32_t(dialog[1] + dialog[3] / 2),
                           uint32_t(dialog[0] + dialog[2]), uint32_t(dialog[1] + dialog[3])),
              50);
    if (shots.dialog_done.width) save_grab(shots.dialog_done, lmk_test::output_file("xvfb_render_image_done.png"));
    const std::string saved = "[Modal Render] Saved PNG to: " + lmk_test::process_file("xvfb_final_render.png");
    EXPECT_NE(out.find(saved + " (320x180, 24 samples)"), std::string::npos) << out;
}

}  // namespace
