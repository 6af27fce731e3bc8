// What the window tells the user while it waits, driven through the
// program's own events in a whole run under SDL's dummy video driver: the
// quit prompt that guards material edits, a file dialog that leaves the
// frame loop running, and the plate between a scene's adoption and its
// first shown sample.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "main/app.h"
#include "main/main_internal.h"
#include "rhi/swapchain.h"
#include "scripted_run.h"
#include "sdl_events.h"
#include "support/corpus.h"
#include "support/test_sandbox.h"

namespace {

namespace fs = std::filesystem;
using scripted_run::Run_Result;
using scripted_run::run_scripted;
using sdl_events::push_key;
using test::App_State;

const std::vector<std::pair<std::string, std::string>> SMALL = {
    {"LUMAREK_FRAME_LIMIT", "400"}, {"LUMAREK_VIEWPORT_WIDTH", "64"}, {"LUMAREK_VIEWPORT_HEIGHT", "36"}};

std::string simple_scene() { return std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk"; }

bool has_box(const App_State* app, std::string_view text) {
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.text == text) return true;
    return false;
}

// The window laid out before the first scene is what the user looks at for
// as long as that scene takes to open (the plates are drawn over it): it is
// the settled layout, with the Render Settings labels as they are once the
// scene is there (whole where there is room), at the usual window sizes.
std::vector<std::string> settings_labels(const App_State* app) {
    std::vector<std::string> out;
    for (const char* start : {"Target Sa", "Light Tr", "Max Bo", "RR St", "Transpa"})
        for (const ui::UI_Box& b : app->ui.boxes)
            if (b.text.starts_with(start)) out.emplace_back(b.text);
    return out;
}
std::vector<std::string> g_labels_before_first_scene;

TEST(WindowFeedback, TheFirstPlateCoversASettledInterface) {
    for (const auto& [width, height] : {std::pair{"800", "500"}, {"1280", "720"}, {"1920", "1080"}}) {
        SCOPED_TRACE(width);
        auto env = SMALL;
        env.push_back({"LUMAREK_WINDOW_WIDTH", width});
        env.push_back({"LUMAREK_WINDOW_HEIGHT", height});
        g_labels_before_first_scene.clear();
        // Called where the first scene would be opened, under its plate.
        auto look = [](App_State* app, void*) {
            g_labels_before_first_scene = settings_labels(app);
            return false;  // the empty scene then
        };
        std::vector<std::string> after;
        const Run_Result r = run_scripted(
            env, "",
            [&](App_State* app, int frame) {
                if (frame < 4) return;
                after = settings_labels(app);
                test::app_request_quit(app);
            },
            look);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(g_labels_before_first_scene, after);
        EXPECT_EQ(after.size(), 5u) << testing::PrintToString(after);
        if (std::string_view(width) != "800")
            EXPECT_EQ(after, (std::vector<std::string>{"Target Samples", "Light Tree BVH", "Max Bounces",
                                                       "RR Start Bounce", "Transparent Shadow Steps"}));
    }
}

// Escape with an edited material opens the prompt instead of quitting;
// another key keeps the session; Escape then Enter quits, and the run ends
// cleanly.
TEST(WindowFeedback, EscapeAsksBeforeMaterialEditsAreLost) {
    int edited_at = -1, asked_at = -1, kept_at = -1, asked_again_at = -1;
    bool prompt_shown = false, kept = false;
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        if (edited_at < 0 && app->viewport_target.sample_count >= 1) {
            // A value edit, as the node editor reports one.
            test::app_material_values_changed(app, 0);
            push_key(app, SDL_SCANCODE_ESCAPE);
            edited_at = frame;
        } else if (edited_at >= 0 && asked_at < 0) {
            prompt_shown = app->quit_prompt_open && has_box(app, "Quit Lumarek?") &&
                           has_box(app, "Escape or Enter quits; any other key keeps working.");
            push_key(app, SDL_SCANCODE_A);
            asked_at = frame;
        } else if (asked_at >= 0 && kept_at < 0) {
            kept = !app->quit_prompt_open && !has_box(app, "Quit Lumarek?");
            push_key(app, SDL_SCANCODE_ESCAPE);
            kept_at = frame;
        } else if (kept_at >= 0 && asked_again_at < 0) {
            EXPECT_TRUE(app->quit_prompt_open);
            push_key(app, SDL_SCANCODE_RETURN);
            asked_again_at = frame;
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(edited_at, 0) << "no sample was seen";
    EXPECT_EQ(asked_at, edited_at + 1);
    EXPECT_TRUE(prompt_shown);
    EXPECT_TRUE(kept);
    ASSERT_GE(asked_again_at, 0) << "the run ended before the second Escape";
}

// A stand-in for the desktop's chooser, first on PATH while it lives: it
// answers with `answer` after `seconds` (cancels with an empty answer).
struct Fake_Chooser {
    fs::path dir = lmk_test::fresh_dir("fake_chooser");
    std::string previous_path = getenv("PATH") ? getenv("PATH") : "";
    Fake_Chooser(const std::string& answer, double seconds) {
        const fs::path script = dir / "zenity";
        std::ofstream(script) << "#!/bin/sh\nsleep " << seconds << "\n"
                              << (answer.empty() ? std::string("exit 1") : "echo '" + answer + "'") << "\n";
        fs::permissions(script, fs::perms::owner_all);
        setenv("PATH", (dir.string() + ":" + previous_path).c_str(), 1);
    }
    ~Fake_Chooser() {
        setenv("PATH", previous_path.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Ctrl+O starts the chooser and the frames go on: the window is drawn and
// the viewport refines while the user browses, input waits for the answer,
// and the frame that reads it opens the file. Escape closes a chooser.
TEST(WindowFeedback, AFileDialogLeavesTheFrameLoopRunning) {
    LMK_NEED_CORPUS();
    const std::string png = lmk_test::corpus_path("png/basn2c08.png");
    Fake_Chooser chooser(png, 4);
    int asked_at = -1, answered_at = -1, frames_during = 0, cancel_asked_at = -1, cancelled_at = -1;
    uint32_t samples_at_ask = 0, samples_during = 0;
    size_t textures_before = 0, textures_after = 0, textures_after_cancel = 0;
    bool held = true;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "3000"},
         {"LUMAREK_WINDOW_WIDTH", "480"},
         {"LUMAREK_WINDOW_HEIGHT", "300"},
         {"LUMAREK_VIEWPORT_WIDTH", "64"},
         {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        simple_scene(), [&](App_State* app, int frame) {
            const bool running = test::app_file_dialog_running(app);
            if (asked_at < 0 && app->viewport_target.sample_count >= 1) {
                textures_before = app->scene.textures.size();
                samples_at_ask = app->viewport_target.sample_count;
                push_key(app, SDL_SCANCODE_O, KMOD_LCTRL);
                asked_at = frame;
            } else if (asked_at >= 0 && answered_at < 0 && running) {
                ++frames_during;
                samples_during = std::max(samples_during, app->viewport_target.sample_count);
                // Input waits: C would cycle to the scene camera.
                push_key(app, SDL_SCANCODE_C);
                held = held && app->free_camera;
            } else if (asked_at >= 0 && answered_at < 0 && frame > asked_at + 1) {
                textures_after = app->scene.textures.size();
                answered_at = frame;
                push_key(app, SDL_SCANCODE_O, KMOD_LCTRL);
                cancel_asked_at = frame;
            } else if (cancel_asked_at >= 0 && cancelled_at < 0 && running) {
                push_key(app, SDL_SCANCODE_ESCAPE);
                cancelled_at = frame;
            } else if (cancelled_at >= 0 && !running) {
                textures_after_cancel = app->scene.textures.size();
                test::app_request_quit(app);
            }
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(asked_at, 0) << "no sample was seen";
    ASSERT_GE(answered_at, 0) << "the dialog never answered";
    // 4 s of browsing: frames went on (a blocked loop draws none), and
    // samples kept coming.
    EXPECT_GE(frames_during, 3);
    EXPECT_GT(samples_during, samples_at_ask);
    EXPECT_TRUE(held) << "a key reached the shortcuts while the dialog ran";
    EXPECT_EQ(textures_after, textures_before + 1);
    EXPECT_NE(r.output.find("Loaded image file \"basn2c08.png\" chosen in the Open dialog"), std::string::npos)
        << r.output;
    // Escape closed the second chooser: nothing was opened.
    ASSERT_GE(cancelled_at, 0);
    EXPECT_EQ(textures_after_cancel, textures_after);
    EXPECT_NE(r.output.find("closed from the window"), std::string::npos) << r.output;
}

// The plates over the viewport panel (under its tab bar) in the image last
// presented: boxes with the plates' orange border, counted by their top and
// bottom border rows (each row with a run of 80 or more orange pixels; a
// plate that covers part of another leaves that one's border rows longer
// runs than that). -1 before the first present.
int plates_presented(App_State* app) {
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    if (!rhi::swapchain_read_presented(&app->swapchain, &rgba, &w, &h)) return -1;
    const ui::Dock_Node* leaf = test::find_dock_node_by_tab(app->dock_space.root, "Viewport");
    if (!leaf) return -1;
    const uint32_t x0 = uint32_t(std::max(leaf->rect[0], 0.0f)), x1 = std::min(w, uint32_t(leaf->rect[0] + leaf->rect[2]));
    const uint32_t y0 = uint32_t(std::max(leaf->rect[1] + app->ui.theme.tab_bar_height + 1, 0.0f));
    const uint32_t y1 = std::min(h, uint32_t(leaf->rect[1] + leaf->rect[3]));
    int borders = 0;
    bool above = false;
    for (uint32_t y = y0; y < y1; ++y) {
        bool border = false;
        int run = 0;
        for (uint32_t x = x0; x < x1 && !border; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            // The border's hue (224, 160, 64), dimmed or not.
            const float r = p[0], g = p[1] / r, b = p[2] / r;
            const bool orange = r > 60 && std::fabs(g - 0.71f) < 0.08f && std::fabs(b - 0.29f) < 0.1f;
            run = orange ? run + 1 : 0;
            border = run >= 80;
        }
        if (border && !above) ++borders;
        above = border;
    }
    return borders / 2;
}

// A busy hook wrapped around the program's own: after each busy frame drawn
// while "Loading scene" runs, the plates it presented.
struct Loading_Plates {
    App_State* app = nullptr;
    common::Busy_Hook inner = nullptr;
    void* inner_data = nullptr;
    int frames = 0, most = 0;
    static void hook(void* user, const common::Busy_Status& s) {
        Loading_Plates* r = static_cast<Loading_Plates*>(user);
        const uint64_t before = rhi::swapchain_present_count(&r->app->swapchain);
        if (r->inner) r->inner(r->inner_data, s);
        if (s.step != "Loading scene" || rhi::swapchain_present_count(&r->app->swapchain) == before) return;
        ++r->frames;
        r->most = std::max(r->most, plates_presented(r->app));
    }
    void install(App_State* a) {
        app = a;
        inner = common::get_busy_hook(&inner_data);
        common::set_busy_hook(hook, this);
    }
    void remove() { common::set_busy_hook(inner, inner_data); }
};

// The file dialog's plate stands while the dialog runs and goes with its
// answer: the frames drawn while the chosen scene loads show the loading
// plate alone.
TEST(WindowFeedback, TheDialogPlateGoesWithTheAnswer) {
    Fake_Chooser chooser(simple_scene(), 1);
    Loading_Plates loading;
    int asked_at = -1, answered_at = -1, plates_while_asking = -1;
    const Run_Result r = run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "3000"},
         {"LUMAREK_WINDOW_WIDTH", "640"},
         {"LUMAREK_WINDOW_HEIGHT", "400"},
         {"LUMAREK_VIEWPORT_WIDTH", "64"},
         {"LUMAREK_VIEWPORT_HEIGHT", "36"}},
        simple_scene(), [&](App_State* app, int frame) {
            const bool running = test::app_file_dialog_running(app);
            if (asked_at < 0 && app->viewport_target.sample_count >= 1) {
                loading.install(app);
                push_key(app, SDL_SCANCODE_O, KMOD_LCTRL);
                asked_at = frame;
            } else if (asked_at >= 0 && answered_at < 0 && running) {
                plates_while_asking = plates_presented(app);
            } else if (asked_at >= 0 && answered_at < 0 && frame > asked_at + 1) {
                loading.remove();
                answered_at = frame;
                test::app_request_quit(app);
            }
        });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(answered_at, 0) << "the dialog never answered";
    EXPECT_EQ(plates_while_asking, 1) << "the dialog's plate while it runs";
    ASSERT_GE(loading.frames, 1) << "no frame was drawn while the scene loaded";
    EXPECT_EQ(loading.most, 1) << "a plate whose cause had ended stood beside the loading plate";
}

std::string without_spaces(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

// The text of the notice (the floating box) holding a box whose text holds
// `needle`, spaces and line breaks left out; empty when none does.
std::string notice_holding(const App_State* app, std::string_view needle) {
    const ui::UI_Context& ctx = app->ui;
    auto overlay_of = [&](const ui::UI_Box* b) {
        while (b && !(b->flags & ui::Floating)) b = b->parent == ui::UI_NONE ? nullptr : &ctx.boxes[b->parent];
        return b;
    };
    const ui::UI_Box* notice = nullptr;
    for (const ui::UI_Box& b : ctx.boxes)
        if (!notice && b.text.find(needle) != std::string_view::npos) notice = overlay_of(&b);
    if (!notice) return {};
    std::string text;
    for (const ui::UI_Box& b : ctx.boxes)
        if (&b != notice && overlay_of(&b) == notice) text += b.text;
    return without_spaces(text);
}

// What a load lost that only the log said is said over the viewport too: a
// MaterialX node category nothing defines (its links are left out, so the
// material renders without them) and an environment map whose file was cut
// short (its missing tiles decode black).
TEST(WindowFeedback, LossesTheLogNamedAreSaidOverTheViewport) {
    LMK_NEED_CORPUS();
    const fs::path dir = lmk_test::fresh_dir("losses");
    const std::string mtlx = (dir / "bricks.mtlx").string();
    std::ofstream(mtlx) << R"(<?xml version="1.0"?>
<materialx version="1.38">
  <tiled_brick_procedural name="bricks" type="color3"/>
  <standard_surface name="surface" type="surfaceshader">
    <input name="base_color" type="color3" nodename="bricks"/>
  </standard_surface>
  <surfacematerial name="Bricks" type="material">
    <input name="surfaceshader" type="surfaceshader" nodename="surface"/>
  </surfacematerial>
</materialx>
)";
    std::ifstream golden(lmk_test::corpus_path("exr/Tiles/GoldenGate.exr"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(golden)), {});
    ASSERT_FALSE(bytes.empty());
    const std::string cut = (dir / "GoldenGate_cut.exr").string();
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));
    std::string category, category_after, hdri;
    int shown_at = -1, hdri_at = -1;
    const Run_Result r = run_scripted(SMALL, mtlx, [&](App_State* app, int frame) {
        if (shown_at < 0 && app->viewport_target.sample_count >= 1) {
            category = notice_holding(app, "tiled_brick_procedural");
            shown_at = frame;
            test::_load_env_hdri_answer(app, cut, app->allocator);
        } else if (shown_at >= 0 && hdri_at < 0) {
            hdri = notice_holding(app, "GoldenGate_cut.exr");
            category_after = notice_holding(app, "tiled_brick_procedural");
            hdri_at = frame;
            test::app_request_quit(app);
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(hdri_at, 0) << "no sample was seen";
    EXPECT_EQ(category, without_spaces("1 MaterialX node category is not known; its links are left out and the inputs "
                                       "they feed keep their own values: tiled_brick_procedural"));
    EXPECT_TRUE(hdri.starts_with(without_spaces("Environment map GoldenGate_cut.exr loaded incomplete: ")) &&
                hdri.ends_with(without_spaces(" of 70 tiles are missing or damaged and decode black")))
        << hdri;
    EXPECT_EQ(category_after, category) << "the first loss stays said beside the second";
}

// From a scene's adoption until its first sample is shown, the viewport
// shows no image of the scene before and a plate says what comes.
TEST(WindowFeedback, TheOldImageNeverStandsBesideANewScene) {
    int dropped_at = -1, adopted_seen = -1, shown_at = -1;
    bool plate_then = false, old_image_then = true, plate_after = true;
    const Run_Result r = run_scripted(SMALL, simple_scene(), [&](App_State* app, int frame) {
        if (dropped_at < 0 && app->viewport_target.sample_count >= 2 && app->viewport_image_current) {
            SDL_Event ev{};
            ev.type = SDL_DROPFILE;
            ev.drop.file = SDL_strdup(simple_scene().c_str());
            ev.drop.windowID = sdl_events::window_id(app);
            ASSERT_EQ(SDL_PushEvent(&ev), 1);
            dropped_at = frame;
        } else if (dropped_at >= 0 && adopted_seen < 0) {
            // The frame that took the drop adopted the scene and drew.
            adopted_seen = frame;
            plate_then = has_box(app, "Rendering the first sample\xE2\x80\xA6");
            old_image_then = app->viewport_image_current;
        } else if (adopted_seen >= 0 && shown_at < 0 && app->viewport_image_current) {
            shown_at = frame;
        } else if (shown_at >= 0) {
            plate_after = has_box(app, "Rendering the first sample\xE2\x80\xA6");
            test::app_request_quit(app);
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_GE(dropped_at, 0) << "no sample was seen";
    ASSERT_EQ(adopted_seen, dropped_at + 1);
    EXPECT_TRUE(plate_then);
    EXPECT_FALSE(old_image_then);
    ASSERT_GT(shown_at, adopted_seen) << "the new scene's first sample was never shown";
    EXPECT_FALSE(plate_after);
}

}  // namespace
