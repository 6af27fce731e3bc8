// The window as a person meets it, on a private Xvfb server with real X input
// (the XTest extension): the build's own program started from a folder that
// is not the source tree shows the empty scene's ground grid and opens the
// bundled scene from File > Open Simple.lmk; where the bundled scene is in
// none of the places looked, the viewport says so; notices in the split view
// stay within the viewport, off the node editor below it; Frame All in the
// node editor shows the whole of the Gold material, and the whole of a large
// graph when the button sits over a card; held fly keys move no camera while
// a text field has the keyboard. Each grab is kept (LMK_TEST_OUTPUT_DIR) for
// a look.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/app.h"
#include "main/main_internal.h"
#include "platform/xvfb_server.h"
#include "renderer/scene.h"
#include "support/test_sandbox.h"
#include "ui/widgets.h"
#include "xvfb_window_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The y centres of the runs of rows that hold text (bright pixels) between
// columns x0 and x1, from y0 down to y1.
std::vector<uint32_t> text_rows(const Grab& g, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    std::vector<uint32_t> centres;
    uint32_t start = 0;
    bool in = false;
    for (uint32_t y = y0; y <= y1 && y < g.height; ++y) {
        const bool lit = y < y1 && bright_pixels(g, x0, x1, y, y + 1) > 0;
        if (lit && !in) start = y, in = true;
        if (!lit && in) {
            centres.push_back((start + y) / 2);
            in = false;
        }
    }
    return centres;
}

// The columns of a strip that hold text: the first and the last.
bool text_columns(const Grab& g, uint32_t y0, uint32_t y1, uint32_t x0, uint32_t x1, uint32_t* first,
                  uint32_t* last) {
    bool any = false;
    for (uint32_t x = x0; x < x1 && x < g.width; ++x)
        if (bright_pixels(g, x, x + 1, y0, y1) > 0) {
            if (!any) *first = x;
            *last = x, any = true;
        }
    return any;
}

// ---------------------------------------------------------------------------
// The build's program, started with no scene from a folder of its own.

struct Program {
    pid_t pid = 0;
    std::string log;
    ~Program() {
        if (!pid) return;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

TEST(ProgramWindowItems, FromAnotherFolderTheEmptySceneShowsItsGridAndFileOpensTheBundledScene) {
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb_Server server;
    ASSERT_TRUE(server.start(xvfb, "1024x768x24"));
    Display* d = XOpenDisplay(server.display.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(has_xtest(d)) << "no XTest on the server";

    const std::string exe = std::string(LMK_BINARY_DIR) + "/src/main/lumarek";
    const fs::path home = lmk_test::fresh_dir("elsewhere");
    Program program;
    program.log = lmk_test::process_file("program_items.log");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("SDL_VIDEODRIVER=", 0) != 0 && v.rfind("LUMAREK_", 0) != 0)
            env.push_back(v);
    }
    for (const char* v : {"SDL_VIDEODRIVER=x11", "LUMAREK_WINDOW_WIDTH=800", "LUMAREK_WINDOW_HEIGHT=500",
                          "LUMAREK_VIEWPORT_WIDTH=296", "LUMAREK_VIEWPORT_HEIGHT=216"})
        env.push_back(v);
    env.push_back("DISPLAY=" + server.display);
    std::vector<char*> envp, argv;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string a0 = exe;
    argv = {a0.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, program.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&program.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    Pointer pointer{d};
    Grab g;
    // Polls the window until `done` holds for a fresh grab (two minutes at most).
    auto until = [&](const std::function<bool(const Grab&)>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            int status = 0;
            if (program.pid && waitpid(program.pid, &status, WNOHANG) == program.pid) {
                program.pid = 0;
                return false;
            }
            if (!pointer.w) pointer.w = find_window(d, DefaultRootWindow(d), "Lumarek");
            if (pointer.w && grab(d, pointer.w, &g) && done(g)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    };
    auto click = [&](float x, float y) {
        pointer.move(x, y);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pointer.button(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pointer.button(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };

    // The empty scene: the ground grid with both axes across the viewport
    // (the left pane, below the tab bar, clear of the gizmo and the badge).
    Grid_Pixels grid;
    const bool grid_shown = until([&](const Grab& s) {
        grid = grid_pixels(s, 8, 130, s.width / 2, s.height - 60);
        return grid.red > 150 && grid.green > 150 && grid.grey > 1500;
    });
    if (g.width) save_grab(g, lmk_test::output_file("xvfb_empty_scene_grid.png"));
    EXPECT_TRUE(grid_shown) << "red " << grid.red << ", green " << grid.green << ", grey " << grid.grey << "\n"
                            << read_file(program.log);
    ASSERT_GT(g.width, 0u) << read_file(program.log);

    // File, in the menu bar's left end.
    uint32_t file_x0 = 0, file_x1 = 0;
    ASSERT_TRUE(text_columns(g, 4, 26, 0, 60, &file_x0, &file_x1));
    click(float(file_x0 + file_x1) / 2, 14);
    // Its third item is Open Simple.lmk.
    std::vector<uint32_t> items;
    ASSERT_TRUE(until([&](const Grab& s) {
        items = text_rows(s, file_x0, file_x0 + 110, 32, 200);
        return items.size() >= 6;
    })) << read_file(program.log);
    save_grab(g, lmk_test::output_file("xvfb_file_menu.png"));
    click(float(file_x0 + 40), float(items[2]));

    // The scene from the source tree opens, and shows its coloured objects.
    const std::string source = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
    const bool opened = until([&](const Grab& s) {
        int coloured = 0;
        for (uint32_t y = 80; y < s.height / 2; ++y)
            for (uint32_t x = 4; x < s.width * 2 / 3; ++x) {
                const uint8_t* p = s.at(x, y);
                coloured += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60;
            }
        return coloured > 800 && read_file(program.log).find("Load LMK Scene (" + source + ")] SUCCEEDED") !=
                                     std::string::npos;
    });
    if (g.width) save_grab(g, lmk_test::output_file("xvfb_open_simple_from_elsewhere.png"));
    EXPECT_TRUE(opened) << read_file(program.log);
    EXPECT_EQ(read_file(program.log).find("Could not locate"), std::string::npos);

    // Closing the window ends the run cleanly.
    if (pointer.w && program.pid) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = pointer.w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, pointer.w, False, NoEventMask, &e);
        XFlush(d);
        int status = -1;
        const auto end_by = Clock::now() + std::chrono::seconds(120);
        while (waitpid(program.pid, &status, WNOHANG) == 0 && Clock::now() < end_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (WIFEXITED(status)) program.pid = 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(program.log);
    }
    XCloseDisplay(d);
}

// Where the bundled scene is in none of the places looked (the working
// folder holds no resources, the program's folder none, and the source
// tree's is not there), File > Open Simple.lmk says so over the viewport, as
// any scene that does not open.
TEST(ShellWindowItems, OpenSimpleSaysOverTheViewportWhenTheBundledSceneIsNowhere) {
    NEED_XVFB();
    const fs::path elsewhere = lmk_test::fresh_dir("no_resources");
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere);
    struct Seen {
        bool asked = false, done = false;
        int32_t file_clicked = -100, noticed = -1;
        std::string error, notice;
        float notice_rect[4] = {};
        float viewport[4] = {};
    } seen;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame == 0) app->bundled_resources_folder = (elsewhere / "gone" / "resources").string();
        if (frame < 8) return;
        if (!seen.asked) {
            // File, then (once its menu shows) Open Simple.lmk.
            if (const ui::UI_Box* item = box_labelled(app, "Open Simple.lmk")) {
                run.click(item->rect[0] + 20, item->rect[1] + item->rect[3] / 2);
                seen.asked = true;
            } else if (const ui::UI_Box* file = box_labelled(app, "File"); file && frame >= seen.file_clicked + 30) {
                run.click(file->rect[0] + file->rect[2] / 2, file->rect[1] + file->rect[3] / 2);
                seen.file_clicked = frame;
            }
            return;
        }
        if (frame > 2000) return test::app_request_quit(app);
        for (const test::Placed_Notice& n : app->placed_notices) {
            std::string text;
            for (const std::string& l : n.lines) text += (text.empty() ? "" : " ") + l;
            if (text.find("Simple.lmk") == std::string::npos) continue;
            seen.notice = text;
            std::copy(n.rect, n.rect + 4, seen.notice_rect);
        }
        if (seen.notice.empty()) return;
        // The menu closes over a few frames; the grab shows the notice alone.
        if (seen.noticed < 0) seen.noticed = frame;
        if (frame < seen.noticed + 10) return;
        seen.error = std::string(app->scene_error);
        std::copy(app->viewport_canvas_rect, app->viewport_canvas_rect + 4, seen.viewport);
        run.take_grab();
        seen.done = true;
        test::app_request_quit(app);
    };
    std::string out;
    const int code = run_in_window(&r, "800x500", "", false, &out);
    fs::current_path(before);
    EXPECT_EQ(code, 0) << out;
    ASSERT_TRUE(seen.asked) << out;
    const std::string said = "Could not open Simple.lmk: it is not in the working folder's resources, beside the "
                             "program or in " + (elsewhere / "gone" / "resources").string();
    EXPECT_EQ(seen.error, said) << out;
    ASSERT_FALSE(seen.notice.empty()) << "no notice over the viewport\n" << out;
    EXPECT_NE(out.find("Could not locate resources/Simple.lmk in the working folder (" + elsewhere.string() + ")"),
              std::string::npos)
        << out;
    // The grab shows it: the notice's words over the viewport.
    ASSERT_GT(r.grab.width, 0u);
    save_grab(r.grab, lmk_test::output_file("xvfb_open_simple_nowhere.png"));
    EXPECT_TRUE(overlap(seen.notice_rect, seen.viewport));
    const float* n = seen.notice_rect;
    EXPECT_GT(bright_pixels(r.grab, uint32_t(n[0]), uint32_t(n[0] + n[2]), uint32_t(n[1]), uint32_t(n[1] + n[3])), 150);
}

// In the split view at 800 x 500 the viewport is short, and more notices
// come than it holds: they stay within the viewport's own area (cut to it),
// and the node editor below keeps its tab and its Mesh and Material row, with
// the chosen material's name, in sight.
TEST(ShellWindowItems, NoticesInTheSplitViewStayWithinTheViewport) {
    NEED_XVFB();
    struct Seen {
        int stage = 0;
        int32_t placed_at = -1;
        float area[4] = {};
        std::vector<std::array<float, 4>> notices;
        std::vector<std::pair<std::string, std::array<float, 4>>> editor;  // what must stay in sight
        std::string material;
        bool shortened = false;  // a notice cut or left out
    } seen;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame > 2500) return test::app_request_quit(app);
        if (seen.stage == 0) {
            if (!box_labelled(app, "MaterialSelectorDrop") || app->viewport_target.sample_count < 1) return;
            // Scenes that could not be opened, one after another, each said
            // with its whole path, and what loads lost: more than the short
            // viewport holds.
            for (int k = 0; k < 4; ++k)
                test::app_load_scene_from_path(app,
                                               "/nowhere/a folder that is not there/scenes/number " +
                                                   std::to_string(k) + "/kitchen_counter_lookdev.usda",
                                               app->allocator, test::Scene_Road::Open_Dialog);
            for (int k = 0; k < 5; ++k)
                test::app_note_loss(app, std::to_string(k + 2) +
                                             " textures loaded incomplete (the log names each); the first: sky.exr");
            seen.stage = 1;
            return;
        }
        bool shown = false;
        for (const test::Placed_Notice& n : app->placed_notices) shown |= !n.lines.empty();
        if (!shown) {
            if (frame > 600) test::app_request_quit(app);
            return;
        }
        if (seen.placed_at < 0) seen.placed_at = frame;
        if (frame < seen.placed_at + 10) return;
        std::copy(app->notice_room.area, app->notice_room.area + 4, seen.area);
        for (const test::Placed_Notice& n : app->placed_notices) {
            seen.shortened |= n.lines.empty() || n.lines.back().ends_with("\xE2\x80\xA6");
            if (!n.lines.empty()) seen.notices.push_back({n.rect[0], n.rect[1], n.rect[2], n.rect[3]});
        }
        for (const char* label : {"MaterialSelectorDrop", "Assign to Mesh", "+ New Material"})
            if (const ui::UI_Box* b = box_labelled(app, label))
                seen.editor.push_back({label, {b->rect[0], b->rect[1], b->rect[2], b->rect[3]}});
        if (const ui::Dock_Node* leaf = test::find_dock_node_by_tab(app->dock_space.root, "Shader Node Editor"))
            for (const ui::Dock_Tab& t : leaf->tabs)
                if (t.title == "Shader Node Editor")
                    seen.editor.push_back({"the node editor's tab", {t.rect[0], t.rect[1], t.rect[2], t.rect[3]}});
        const int32_t m = app->editor_material_index;
        if (m >= 0 && size_t(m) < app->scene.materials.size()) seen.material = app->scene.materials[size_t(m)].name;
        run.take_grab();
        test::app_request_quit(app);
    };
    std::string out;
    const int code =
        run_in_window(&r, "800x500", std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", true, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_FALSE(seen.notices.empty()) << "no notice was shown\n" << out;
    ASSERT_EQ(seen.editor.size(), 4u) << "the node editor's row or tab is missing\n" << out;
    ASSERT_GT(r.grab.width, 0u);
    save_grab(r.grab, lmk_test::output_file("xvfb_split_notices_within_viewport.png"));
    // More than the viewport holds: the last notices are cut or wait.
    EXPECT_TRUE(seen.shortened);
    for (const std::array<float, 4>& n : seen.notices) {
        EXPECT_TRUE(inside(seen.area, n.data())) << "a notice at (" << n[0] << ", " << n[1] << ") of " << n[2] << " x "
                                                 << n[3] << " leaves the viewport (" << seen.area[1] << " to "
                                                 << seen.area[1] + seen.area[3] << ")";
        for (const auto& [what, rect] : seen.editor) EXPECT_FALSE(overlap(n.data(), rect.data())) << "over " << what;
    }
    // The Material dropdown shows the chosen material's name: its words are
    // the only bright pixels in it.
    ASSERT_FALSE(seen.material.empty());
    for (const auto& [what, rect] : seen.editor)
        if (what == "MaterialSelectorDrop")
            EXPECT_GT(bright_pixels(r.grab, uint32_t(rect[0]), uint32_t(rect[0] + rect[2]), uint32_t(rect[1]),
                                    uint32_t(rect[1] + rect[3])),
                      20);
}

// Frame All in the node editor shows every card whole: the Gold material's
// Open PBR card with all its inputs, at both window sizes.
TEST(ShellWindowItems, FrameAllShowsTheWholeGoldCard) {
    NEED_XVFB();
    for (const char* size : {"1280x720", "800x500"}) {
        SCOPED_TRACE(size);
        struct Seen {
            int stage = 0;
            int32_t framed_at = -1, shown_at = -1;
            float canvas[4] = {};
            std::vector<std::array<float, 4>> cards;
            float zoom = 0;
            std::string material;
        } seen;
        Window_Run r;
        r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
            if (frame > 2500) return test::app_request_quit(app);
            if (seen.stage == 0) {
                if (frame < 8 || app->scene.materials.empty()) return;
                for (size_t m = 0; m < app->scene.materials.size(); ++m)
                    if (app->scene.materials[m].name == "Gold") app->editor_material_index = int32_t(m);
                const ui::Dock_Node* leaf = test::find_dock_node_by_tab(app->dock_space.root, "Shader Node Editor");
                if (!leaf) return;
                for (const ui::Dock_Tab& t : leaf->tabs)
                    if (t.title == "Shader Node Editor") run.click(t.rect[0] + t.rect[2] / 2, t.rect[1] + t.rect[3] / 2);
                seen.stage = 1;
                return;
            }
            if (seen.stage == 1) {
                // Once the tab has framed the material it shows for the first
                // time (at a zoom that keeps the words), and the view settled.
                const ui::UI_Box* frame_all = box_labelled(app, "Frame All");
                if (!frame_all || app->editor_framed_material != app->editor_material_index) return;
                if (seen.shown_at < 0) seen.shown_at = frame;
                if (frame < seen.shown_at + 10) return;
                run.click(frame_all->rect[0] + frame_all->rect[2] / 2, frame_all->rect[1] + frame_all->rect[3] / 2);
                seen.framed_at = frame;
                seen.stage = 2;
                return;
            }
            // The zoom eases to its target over a few frames.
            const int32_t m = app->editor_material_index;
            const ui_nodes::Graph_UI_Context& view = app->material_graph_uis[size_t(m)];
            if (frame < seen.framed_at + 20 || std::fabs(view.zoom - view.target_zoom) > 1e-3f) return;
            seen.material = std::string(app->scene.materials[size_t(m)].name);
            seen.zoom = view.zoom;
            const ui_nodes::Canvas_Rect& c = view.canvas_rect;
            seen.canvas[0] = c.min[0], seen.canvas[1] = c.min[1];
            seen.canvas[2] = c.max[0] - c.min[0], seen.canvas[3] = c.max[1] - c.min[1];
            for (const ui::UI_Box& b : app->ui.boxes)
                if (b.label == "NodeCard") seen.cards.push_back({b.rect[0], b.rect[1], b.rect[2], b.rect[3]});
            run.take_grab();
            test::app_request_quit(app);
        };
        std::string out;
        const int code = run_in_window(&r, size, std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", false, &out);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(seen.material, "Gold") << out;
        ASSERT_GE(seen.cards.size(), 2u) << out;
        ASSERT_GT(r.grab.width, 0u);
        save_grab(r.grab, lmk_test::output_file(std::string("xvfb_frame_all_gold_") + size + ".png"));
        for (const std::array<float, 4>& card : seen.cards)
            EXPECT_TRUE(inside(seen.canvas, card.data())) << "a card of " << card[2] << " x " << card[3] << " at ("
                                                         << card[0] << ", " << card[1] << ") is cut (zoom "
                                                         << seen.zoom << ", canvas " << seen.canvas[2] << " x "
                                                         << seen.canvas[3] << ")";
    }
}

// A procedural graph of float maths as a MaterialX document: a ladder of
// `steps` two-input nodes, each taking the one before and a sine of the U
// coordinate, mixing two colours into an Open PBR surface (2 x steps + 5
// cards with its material output). Wide and low but for the surface's card.
std::string maths_ladder_document(int steps) {
    std::string doc = R"(<?xml version="1.0"?>
<materialx version="1.39">
  <texcoord name="uv" type="vector2"/>
  <extract name="u" type="float"><input name="in" type="vector2" nodename="uv"/><input name="index" type="integer" value="0"/></extract>
)";
    std::string last = "u";
    for (int k = 1; k <= steps; ++k) {
        const std::string leaf = "wave" + std::to_string(k), step = "step" + std::to_string(k);
        const std::string op = k % 2 ? "add" : "multiply";
        doc += "  <sin name=\"" + leaf + "\" type=\"float\"><input name=\"in\" type=\"float\" nodename=\"u\"/></sin>\n";
        doc += "  <" + op + " name=\"" + step + "\" type=\"float\"><input name=\"in1\" type=\"float\" nodename=\"" + last +
               "\"/><input name=\"in2\" type=\"float\" nodename=\"" + leaf + "\"/></" + op + ">\n";
        last = step;
    }
    doc += R"(  <mix name="tint" type="color3"><input name="fg" type="color3" value="0.8, 0.3, 0.2"/><input name="bg" type="color3" value="0.9, 0.9, 0.85"/><input name="mix" type="float" nodename=")" +
           last + R"("/></mix>
  <open_pbr_surface name="S" type="surfaceshader"><input name="base_color" type="color3" nodename="tint"/></open_pbr_surface>
  <surfacematerial name="Marble" type="material"><input name="surfaceshader" type="surfaceshader" nodename="S"/></surfacematerial>
</materialx>
)";
    return doc;
}

// Frame All on a graph of 17 cards, too large for the canvas at the first
// framing's zoom, with a card under the canvas toolbar (the view moved so
// that one of its pins lies right under the button): the button takes its
// click, every card ends inside the canvas with the cards' bounds centred,
// and at that overview zoom a card says its name on hover.
TEST(ShellWindowItems, FrameAllOverACardShowsALargeGraphWholeAndCentred) {
    NEED_XVFB();
    const fs::path doc = lmk_test::fresh_dir("frame_all_graph") / "marble_tree.mtlx";
    std::ofstream(doc) << maths_ladder_document(6);
    struct Seen {
        int stage = 0;
        int32_t shown_at = -1, framed_at = -1, hovered_at = -1;
        bool card_under_toolbar = false, over_pin = false;
        float zoom_before = 0, zoom = 0;
        float canvas[4] = {};
        std::vector<std::array<float, 4>> cards;
        size_t live = 0;
        std::string title, tooltip;
    } seen;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame > 2500) return test::app_request_quit(app);
        if (seen.stage == 0) {
            if (frame < 8 || app->scene.materials.empty()) return;
            const ui::Dock_Node* leaf = test::find_dock_node_by_tab(app->dock_space.root, "Shader Node Editor");
            if (!leaf) return;
            for (const ui::Dock_Tab& t : leaf->tabs)
                if (t.title == "Shader Node Editor") run.click(t.rect[0] + t.rect[2] / 2, t.rect[1] + t.rect[3] / 2);
            seen.stage = 1;
            return;
        }
        const int32_t m = app->editor_material_index;
        if (m < 0 || size_t(m) >= app->material_graph_uis.size()) return;
        const ui_nodes::Graph_UI_Context& view = app->material_graph_uis[size_t(m)];
        if (seen.stage == 1) {
            // The first framing, settled.
            const ui::UI_Box* frame_all = box_labelled(app, "Frame All");
            const ui::UI_Box* toolbar = box_labelled(app, "NodeCanvasToolbar");
            if (!frame_all || !toolbar || app->editor_framed_material != m) return;
            if (seen.shown_at < 0) seen.shown_at = frame;
            if (frame < seen.shown_at + 10) return;
            seen.zoom_before = view.zoom;
            // A card's pin right under the button (the view moved by the
            // distance between them): the press is over the card's pin too.
            const float* b = frame_all->rect;
            for (const ui_nodes::Pin_UI& p : view.pins) {
                if (!p.drawn) continue;
                ui_nodes::Graph_UI_Context& moved = app->material_graph_uis[size_t(m)];
                for (int a = 0; a < 2; ++a) moved.pan[a] += (b[a] + b[a + 2] / 2 - p.pos[a]) / view.zoom;
                break;
            }
            seen.framed_at = frame;
            seen.stage = 10;
            return;
        }
        if (seen.stage == 10) {
            const ui::UI_Box* frame_all = box_labelled(app, "Frame All");
            const ui::UI_Box* toolbar = box_labelled(app, "NodeCanvasToolbar");
            if (frame < seen.framed_at + 6 || !frame_all || !toolbar) return;
            for (const ui::UI_Box& c : app->ui.boxes)
                seen.card_under_toolbar |= c.label == "NodeCard" && overlap(c.rect, toolbar->rect);
            const float* b = frame_all->rect;
            const float x = b[0] + b[2] / 2, y = b[1] + b[3] / 2;
            for (const ui_nodes::Pin_UI& p : view.pins)
                seen.over_pin |= p.drawn && std::fabs(p.pos[0] - x) < 1 && std::fabs(p.pos[1] - y) < 1;
            run.click(x, y);
            seen.framed_at = frame;
            seen.stage = 2;
            return;
        }
        if (seen.stage == 2) {
            // The zoom settles and the cards have been measured at it.
            if (frame < seen.framed_at + 20 || std::fabs(view.zoom - view.target_zoom) > 1e-3f || view.reframe.passes)
                return;
            seen.zoom = view.zoom;
            const ui_nodes::Canvas_Rect& c = view.canvas_rect;
            seen.canvas[0] = c.min[0], seen.canvas[1] = c.min[1];
            seen.canvas[2] = c.max[0] - c.min[0], seen.canvas[3] = c.max[1] - c.min[1];
            for (const ui::UI_Box& b : app->ui.boxes)
                if (b.label == "NodeCard") seen.cards.push_back({b.rect[0], b.rect[1], b.rect[2], b.rect[3]});
            const nodes::Node_Graph& graph = app->scene.materials[size_t(m)].graph;
            for (size_t n = 0; n < graph.nodes.size(); ++n) seen.live += graph.nodes[n].type_id != 0;
            run.take_grab();
            save_grab(run.grab, lmk_test::output_file("xvfb_frame_all_large_graph.png"));
            // The pointer on the middle of the first card clear of the toolbar.
            const ui::UI_Box* toolbar = box_labelled(app, "NodeCanvasToolbar");
            for (size_t n = 0; n < view.nodes.size() && seen.title.empty(); ++n) {
                if (graph.nodes[n].type_id == 0) continue;
                const ui_nodes::Node_UI& v = view.nodes[n];
                const float card[4] = {c.min[0] + (v.pos[0] + view.pan[0]) * view.zoom,
                                       c.min[1] + (v.pos[1] + view.pan[1]) * view.zoom, v.size[0] * view.zoom,
                                       v.size[1] * view.zoom};
                if (toolbar && overlap(card, toolbar->rect)) continue;
                seen.title = v.title;
                run.pointer.move(card[0] + card[2] / 2, card[1] + card[3] / 2);
            }
            seen.hovered_at = frame;
            seen.stage = 3;
            return;
        }
        if (frame < seen.hovered_at + 8) return;
        for (const ui::UI_Box& b : app->ui.boxes)
            if (b.label == "##AutoNextTooltipBox") seen.tooltip = std::string(b.text);
        if (seen.tooltip.empty() && frame < seen.hovered_at + 60) return;
        run.take_grab();
        test::app_request_quit(app);
    };
    std::string out;
    const int code = run_in_window(&r, "1280x720", doc.string(), false, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_GE(seen.stage, 2) << out;
    EXPECT_TRUE(seen.card_under_toolbar) << "no card under the toolbar";
    EXPECT_TRUE(seen.over_pin) << "no pin under the button";
    EXPECT_EQ(seen.live, 17u);
    ASSERT_EQ(seen.cards.size(), seen.live) << out;
    // The button acted: the overview zoom.
    EXPECT_LT(seen.zoom, seen.zoom_before);
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const std::array<float, 4>& card : seen.cards) {
        EXPECT_TRUE(inside(seen.canvas, card.data()))
            << "a card of " << card[2] << " x " << card[3] << " at (" << card[0] << ", " << card[1] << ") is cut (zoom "
            << seen.zoom << ", canvas " << seen.canvas[2] << " x " << seen.canvas[3] << ")";
        for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], card[a]), hi[a] = std::max(hi[a], card[a] + card[a + 2]);
    }
    for (int a = 0; a < 2; ++a)
        EXPECT_NEAR((lo[a] + hi[a]) / 2, seen.canvas[a] + seen.canvas[a + 2] / 2, 3) << (a ? "down" : "across");
    ASSERT_GT(r.grab.width, 0u);
    save_grab(r.grab, lmk_test::output_file("xvfb_frame_all_card_name_on_hover.png"));
    EXPECT_FALSE(seen.title.empty());
    EXPECT_EQ(seen.tooltip, seen.title) << "at " << seen.zoom * 100 << " % the card told nothing on hover";
}

// In fly mode with Max Bounces' value typed in its field (Ctrl+click on the
// slider), holding W with the pointer back over the viewport types into the
// field and moves no camera: the image goes on refining.
TEST(ShellWindowItems, HeldFlyKeysTypeIntoAFocusedFieldAndMoveNoCamera) {
    NEED_XVFB();
    struct Seen {
        int stage = 0;
        int32_t at = 0;
        bool fly = false, focused = false, restarted = false, still_focused = false;
        float before[3] = {}, after[3] = {};
        int32_t samples_before = 0, samples_after = 0, last_samples = 0;
        Clock::time_point held_since;
        std::string typed;
    } seen;
    Window_Run r;
    r.step = [&](test::App_State* app, int32_t frame, Window_Run& run) {
        if (frame > 2800) return test::app_request_quit(app);
        switch (seen.stage) {
            case 0:  // Fly mode.
                if (frame < 8 || app->viewport_target.sample_count < 1) return;
                run.pointer.move(app->viewport_canvas_rect[0] + app->viewport_canvas_rect[2] / 2,
                                 app->viewport_canvas_rect[1] + app->viewport_canvas_rect[3] / 2);
                // (Pressed and released at once: held over slow frames it
                // would repeat, and each repeat toggles fly mode again.)
                run.pointer.tap(XK_Tab);
                seen.stage = 2, seen.at = frame;
                return;
            case 2: {  // Ctrl+click on the Max Bounces slider (the box showing 12 on its row).
                if (frame < seen.at + 4) return;
                seen.fly = app->free_camera && app->viewport_camera.mode == test::Viewport_Camera_Mode::FPS;
                const ui::UI_Box* label = nullptr;
                for (const ui::UI_Box& b : app->ui.boxes)
                    if (b.text == "Max Bounces" && b.rect[2] > 0) label = &b;
                if (!label) return;
                const float row = label->rect[1] + label->rect[3] / 2;
                for (const ui::UI_Box& b : app->ui.boxes)
                    if (b.text == "12" && b.rect[0] > label->rect[0] + label->rect[2] && b.rect[1] < row &&
                        b.rect[1] + b.rect[3] > row) {
                        run.pointer.key(XK_Control_L, true);
                        run.click(b.rect[0] + b.rect[2] / 2, row);
                        seen.stage = 3;
                        return;
                    }
                return;
            }
            case 3:
                run.pointer.key(XK_Control_L, false);
                seen.stage = 4, seen.at = frame;
                return;
            case 4:  // The pointer back over the viewport.
                if (frame < seen.at + 4) return;
                seen.focused = ui::text_field_has_focus(&app->ui);
                run.pointer.move(app->viewport_canvas_rect[0] + app->viewport_canvas_rect[2] / 2,
                                 app->viewport_canvas_rect[1] + app->viewport_canvas_rect[3] / 2);
                seen.stage = 5, seen.at = frame;
                return;
            case 5:  // W held for a second.
                if (frame < seen.at + 6) return;
                std::copy(app->viewport_camera.fps_position, app->viewport_camera.fps_position + 3, seen.before);
                seen.samples_before = seen.last_samples = int32_t(app->viewport_target.sample_count);
                run.pointer.key(XK_w, true);
                seen.held_since = Clock::now();
                seen.stage = 6;
                return;
            case 6:
                if (int32_t(app->viewport_target.sample_count) < seen.last_samples) seen.restarted = true;
                seen.last_samples = int32_t(app->viewport_target.sample_count);
                if (Clock::now() - seen.held_since < std::chrono::seconds(1)) return;
                run.pointer.key(XK_w, false);
                seen.stage = 7, seen.at = frame;
                return;
            default:
                if (int32_t(app->viewport_target.sample_count) < seen.last_samples) seen.restarted = true;
                seen.last_samples = int32_t(app->viewport_target.sample_count);
                if (frame < seen.at + 6) return;
                std::copy(app->viewport_camera.fps_position, app->viewport_camera.fps_position + 3, seen.after);
                seen.samples_after = int32_t(app->viewport_target.sample_count);
                seen.still_focused = ui::text_field_has_focus(&app->ui);
                for (const ui::UI_Box& b : app->ui.boxes)
                    if (!b.text.empty() && b.text.find_first_not_of('w') == std::string_view::npos)
                        seen.typed = std::string(b.text);
                run.take_grab();
                test::app_request_quit(app);
        }
    };
    std::string out;
    const int code = run_in_window(&r, "1280x720", std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", false, &out);
    EXPECT_EQ(code, 0) << out;
    ASSERT_GE(seen.stage, 7) << out;
    ASSERT_GT(r.grab.width, 0u);
    save_grab(r.grab, lmk_test::output_file("xvfb_fly_keys_into_field.png"));
    EXPECT_TRUE(seen.fly) << "Tab did not turn fly mode on";
    ASSERT_TRUE(seen.focused) << "Ctrl+click left no text field with the keyboard";
    EXPECT_TRUE(seen.still_focused);
    EXPECT_FALSE(seen.typed.empty()) << "the field holds no w";
    for (int a = 0; a < 3; ++a) EXPECT_EQ(seen.after[a], seen.before[a]) << "the camera flew along axis " << a;
    EXPECT_FALSE(seen.restarted) << "the image restarted";
    EXPECT_GT(seen.samples_after, seen.samples_before);
}

}  // namespace
