// What the window tells the user while it waits, driven through the
// program's own events in a whole run under SDL's dummy video driver: the
// quit prompt that guards material edits, a file dialog that leaves the
// frame loop running, and the plate between a scene's adoption and its
// first shown sample.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "main/app.h"
#include "main/main_internal.h"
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
    const std::string png = std::string(LMK_CORPUS_DIR) + "/png/basn2c08.png";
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
