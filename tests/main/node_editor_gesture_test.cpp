// Gestures in the node editor of the split view (the editor below the
// viewport, 1280 x 720), played as window-system events through whole runs of
// the program on the bundled scene under SDL's dummy video driver: the search
// popup stays in its canvas and no click on it reaches the viewport, Enter
// adds the highlighted result, a node that feeds nothing leaves the viewport
// accumulating, and a press acts where it happened even when the pointer
// moved on within the same frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/busy.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "scripted_run.h"
#include "sdl_events.h"

namespace {

using scripted_run::Run_Result;
using scripted_run::run_scripted;
using test::App_State;
using namespace sdl_events;

const std::vector<std::pair<std::string, std::string>> SPLIT = {{"LUMAREK_FRAME_LIMIT", "900"},
                                                                {"LUMAREK_VIEWPORT_WIDTH", "96"},
                                                                {"LUMAREK_VIEWPORT_HEIGHT", "54"},
                                                                {"LUMAREK_SPLIT_NODE_EDITOR", "1"}};

std::string simple_scene() { return std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk"; }

ui_nodes::Graph_UI_Context& editor_view(App_State* app) {
    return app->material_graph_uis[size_t(app->editor_material_index)];
}

size_t live_nodes(App_State* app) {
    size_t n = 0;
    for (const nodes::Node& node : app->scene.materials[size_t(app->editor_material_index)].graph.nodes)
        n += node.handle != nodes::INVALID_NODE;
    return n;
}

const ui::UI_Box* box_labelled(App_State* app, std::string_view label) {
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.label == label) return &b;
    return nullptr;
}

bool inside(const float r[4], const float x0, float y0, float x1, float y1) {
    return r[0] >= x0 - 0.5f && r[1] >= y0 - 0.5f && r[0] + r[2] <= x1 + 0.5f && r[1] + r[3] <= y1 + 0.5f;
}

// Shift+A as the keyboard sends it, with the pointer at (x, y).
void open_search_at(App_State* app, float x, float y) {
    push_mouse(app, x, y, -1);
    push_shift(app, true);
    push_key(app, SDL_SCANCODE_A, KMOD_LSHIFT);
    push_shift(app, false);
}

// A run of scripted steps: each step runs once the frame reaches its start
// and returns true when done; the next waits for a frame after it.
struct Script {
    std::vector<std::function<bool(App_State*, int)>> steps;
    size_t at = 0;
    int next_frame = 0;
    void run(App_State* app, int frame) {
        if (at >= steps.size()) {
            test::app_request_quit(app);
            return;
        }
        if (frame < next_frame) return;
        if (steps[at](app, frame)) ++at, next_frame = frame + 2;
    }
};

// The search popup opened at the canvas's bottom edge sits inside the node
// canvas, not over the viewport. A click on a result adds that node and picks
// nothing behind it; a press on the viewport while the popup is open closes
// it and picks nothing either (as with every other popup).
TEST(NodeEditorGestures, SearchPopupStaysInItsCanvasAndNoClickOnItReachesTheViewport) {
    Script s;
    size_t nodes_before = 0;
    int32_t material = -1;
    float popup[4] = {}, canvas[4] = {}, viewport[4] = {};
    s.steps = {
        [&](App_State* app, int) { return app->viewport_target.sample_count >= 1 && app->viewport_canvas_rect[2] > 0; },
        [&](App_State* app, int) {
            const ui_nodes::Canvas_Rect& c = editor_view(app).canvas_rect;
            canvas[0] = c.min[0], canvas[1] = c.min[1], canvas[2] = c.max[0], canvas[3] = c.max[1];
            std::copy(app->viewport_canvas_rect, app->viewport_canvas_rect + 4, viewport);
            material = app->editor_material_index;
            nodes_before = live_nodes(app);
            open_search_at(app, (canvas[0] + canvas[2]) * 0.5f, canvas[3] - 6);
            return true;
        },
        [&](App_State* app, int) {
            const ui::UI_Box* p = box_labelled(app, "AddNodePopupPanel");
            if (!p) return false;
            std::copy(p->rect, p->rect + 4, popup);
            // The first result, clicked (press and release in two frames).
            const ui::UI_Box* list = box_labelled(app, "AddNodeSchemaList");
            EXPECT_NE(list, nullptr);
            if (!list) return true;
            const ui::UI_Box& first = app->ui.boxes[list->first_child];
            const float y = std::max(first.rect[1], list->rect[1]) + 6;
            push_mouse(app, first.rect[0] + first.rect[2] * 0.5f, y, 1);
            return true;
        },
        [&](App_State* app, int) {
            push_mouse(app, app->ui.mouse_pos[0], app->ui.mouse_pos[1], 0);
            return true;
        },
        [&](App_State* app, int) {
            EXPECT_FALSE(editor_view(app).add_node_open);
            EXPECT_EQ(live_nodes(app), nodes_before + 1) << "the clicked result was added";
            EXPECT_EQ(app->selected_instance, -1) << "nothing behind the popup was picked";
            EXPECT_EQ(app->editor_material_index, material);
            open_search_at(app, (canvas[0] + canvas[2]) * 0.5f, (canvas[1] + canvas[3]) * 0.5f);
            return true;
        },
        [&](App_State* app, int) {
            if (!editor_view(app).add_node_open) return false;
            push_mouse(app, viewport[0] + viewport[2] * 0.5f, viewport[1] + viewport[3] * 0.45f, 1);
            return true;
        },
        [&](App_State* app, int) {
            push_mouse(app, app->ui.mouse_pos[0], app->ui.mouse_pos[1], 0);
            return true;
        },
        [&](App_State* app, int) {
            EXPECT_FALSE(editor_view(app).add_node_open) << "the press outside closed the popup";
            EXPECT_EQ(app->selected_instance, -1) << "the press that closed it picked nothing";
            return true;
        },
    };
    const Run_Result r = run_scripted(SPLIT, simple_scene(), [&](App_State* app, int frame) { s.run(app, frame); });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.at, s.steps.size()) << r.output;
    EXPECT_TRUE(inside(popup, canvas[0], canvas[1], canvas[2], canvas[3]))
        << "popup " << popup[0] << "," << popup[1] << " " << popup[2] << "x" << popup[3] << " canvas " << canvas[0]
        << "," << canvas[1] << ".." << canvas[2] << "," << canvas[3];
    EXPECT_GT(popup[3], 100) << "the popup has room for its results";
}

// In the search, Enter adds the highlighted result: the first at once, the
// second after Down. The nodes feed nothing: the viewport goes on
// accumulating, and no material is rebuilt.
TEST(NodeEditorGestures, EnterAddsTheHighlightedResultAndAnIdleNodeKeepsTheImage) {
    Script s;
    size_t nodes_before = 0;
    uint32_t samples_before = 0, fewest_after = 0;
    std::vector<uint64_t> added;
    const auto added_types = [](App_State* app) {
        std::vector<uint64_t> types;
        for (const nodes::Node& node : app->scene.materials[size_t(app->editor_material_index)].graph.nodes)
            if (node.handle != nodes::INVALID_NODE) types.push_back(node.type_id);
        return types;
    };
    std::vector<uint64_t> types_before;
    s.steps = {
        [&](App_State* app, int) { return app->viewport_target.sample_count >= 2 && app->viewport_canvas_rect[2] > 0; },
        [&](App_State* app, int) {
            const ui_nodes::Canvas_Rect& c = editor_view(app).canvas_rect;
            nodes_before = live_nodes(app);
            types_before = added_types(app);
            open_search_at(app, (c.min[0] + c.max[0]) * 0.5f, (c.min[1] + c.max[1]) * 0.5f);
            return true;
        },
        [&](App_State* app, int) {
            if (!editor_view(app).add_node_open) return false;
            samples_before = fewest_after = app->viewport_target.sample_count;
            push_key(app, SDL_SCANCODE_RETURN);
            return true;
        },
        [&](App_State* app, int) {
            EXPECT_FALSE(editor_view(app).add_node_open);
            EXPECT_EQ(live_nodes(app), nodes_before + 1) << "Enter added the first result";
            const ui_nodes::Canvas_Rect& c = editor_view(app).canvas_rect;
            open_search_at(app, (c.min[0] + c.max[0]) * 0.5f, (c.min[1] + c.max[1]) * 0.6f);
            return true;
        },
        [&](App_State* app, int) {
            if (!editor_view(app).add_node_open) return false;
            push_key(app, SDL_SCANCODE_DOWN);
            push_key(app, SDL_SCANCODE_RETURN);
            return true;
        },
        [&](App_State* app, int) {
            EXPECT_EQ(live_nodes(app), nodes_before + 2) << "Down then Enter added the second result";
            const std::vector<uint64_t> now = added_types(app);
            for (size_t i = types_before.size(); i < now.size(); ++i) added.push_back(now[i]);
            return true;
        },
        [&](App_State* app, int) {
            fewest_after = std::min(fewest_after, app->viewport_target.sample_count);
            return app->viewport_target.sample_count >= samples_before + 2;
        },
    };
    const Run_Result r = run_scripted(SPLIT, simple_scene(), [&](App_State* app, int frame) {
        if (s.at >= 3 && s.at < s.steps.size())
            fewest_after = std::min(fewest_after, app->viewport_target.sample_count);
        s.run(app, frame);
    });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.at, s.steps.size()) << r.output;
    // The first two results of the empty search, in the list's order.
    std::vector<uint64_t> listed;
    for (size_t i = 0; i < nodes::STANDARD_SCHEMA_COUNT && listed.size() < 2; ++i) {
        const nodes::Node_Schema* schema = nodes::STANDARD_SCHEMAS[i];
        if (schema->name.starts_with("group_")) continue;
        listed.push_back(schema->type_id);
    }
    EXPECT_EQ(added, listed);
    EXPECT_GE(fewest_after, samples_before) << "the accumulation went on";
    EXPECT_EQ(r.output.find("materials recompiled"), std::string::npos) << "no material was rebuilt";
}

// The value field of an input of the open card (a wide clickable box).
bool value_field(App_State* app, std::string_view input, float rect[4]) {
    for (const ui::UI_Box& b : app->ui.boxes)
        if (b.label == input && (b.flags & ui::Clickable) && b.rect[2] > 2 * b.rect[3] && b.rect[3] > 0) {
            std::copy(b.rect, b.rect + 4, rect);
            return true;
        }
    return false;
}

float input_value(App_State* app, std::string_view input) {
    nodes::Node_Graph& g = app->scene.materials[size_t(app->editor_material_index)].graph;
    for (const nodes::Node& n : g.nodes) {
        if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
        const nodes::Socket_Handle s = nodes::socket_find_by_identifier(&g, n.handle, false, input);
        if (s != nodes::INVALID_SOCKET) return g.sockets[s].value.f32[0];
    }
    return -1;
}

SDL_Event mouse_event(App_State* app, uint32_t type, float x, float y) {
    SDL_Event ev{};
    ev.type = type;
    if (type == SDL_MOUSEMOTION) {
        ev.motion.windowID = window_id(app), ev.motion.x = int(x), ev.motion.y = int(y);
    } else {
        ev.button.windowID = window_id(app), ev.button.button = SDL_BUTTON_LEFT, ev.button.clicks = 1;
        ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        ev.button.x = int(x), ev.button.y = int(y);
    }
    return ev;
}

// A slider drag whose end comes while the interface thread is busy (a step
// such as the recompile a lobe switch starts): the moves and the release wait
// in the event ring and apply in order after the step, so the value ends where
// the pointer was let go (the coat weight at 0.95, not where the step began).
TEST(NodeEditorGestures, SliderDragEndedDuringABusyStepEndsWhereItWasLetGo) {
    Script s;
    float field[4] = {};
    float before_step = -1, after = -1;
    const auto at = [&](float f) { return field[0] + field[2] * f; };
    s.steps = {
        [&](App_State* app, int) {
            return app->viewport_target.sample_count >= 1 && value_field(app, "coat_weight", field);
        },
        [&](App_State* app, int) {
            push_mouse(app, at(0.1f), field[1] + field[3] * 0.5f, 1);
            return true;
        },
        [&](App_State* app, int) {
            push_mouse(app, at(0.3f), field[1] + field[3] * 0.5f, -1);
            return true;
        },
        [&](App_State* app, int) {
            before_step = input_value(app, "coat_weight");
            const float y = field[1] + field[3] * 0.5f;
            // The rest of the drag arrives while a step holds the thread.
            common::run_busy_step("Scripted step", [&] {
                for (float f : {0.5f, 0.7f, 0.95f}) {
                    SDL_Event ev = mouse_event(app, SDL_MOUSEMOTION, at(f), y);
                    SDL_PushEvent(&ev);
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                }
                SDL_Event up = mouse_event(app, SDL_MOUSEBUTTONUP, at(0.95f), y);
                SDL_PushEvent(&up);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            });
            return true;
        },
        [&](App_State* app, int) {
            after = input_value(app, "coat_weight");
            return true;
        },
    };
    const Run_Result r = run_scripted(SPLIT, simple_scene(), [&](App_State* app, int frame) { s.run(app, frame); });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.at, s.steps.size()) << r.output;
    EXPECT_NEAR(before_step, 0.3f, 0.06f);
    EXPECT_NEAR(after, 0.95f, 0.06f) << "the value where the pointer was let go";
}

// A press followed by a move within one frame acts where it happened: a pin
// pressed and dragged 45 px on starts a wire from that pin, and a middle press
// 218 px from where the pointer last was pans only by the motion after it.
TEST(NodeEditorGestures, PressActsWhereItHappenedWhenThePointerMovesOnInTheSameFrame) {
    Script s;
    nodes::Socket_Handle pin = nodes::INVALID_SOCKET;
    bool wire_started = false;
    float pan_before[2] = {}, pan_after[2] = {}, zoom = 1, moved[2] = {30, 20};
    s.steps = {
        [&](App_State* app, int) {
            if (app->viewport_target.sample_count < 1) return false;
            ui_nodes::Graph_UI_Context& v = editor_view(app);
            nodes::Node_Graph& g = app->scene.materials[size_t(app->editor_material_index)].graph;
            for (const nodes::Node& n : g.nodes)
                if (n.type_id == nodes::node_type_id("lumarek", "open_pbr_surface"))
                    pin = nodes::socket_find_by_identifier(&g, n.handle, false, "coat_weight");
            if (pin == nodes::INVALID_SOCKET || !v.pins[pin].drawn) return false;
            const float* p = v.pins[pin].pos;
            push_mouse(app, p[0], p[1], 1);
            push_mouse(app, p[0] - 45, p[1] + 10, -1);
            return true;
        },
        [&](App_State* app, int) {
            ui_nodes::Graph_UI_Context& v = editor_view(app);
            wire_started = v.link_drag_active && v.link_drag_socket == pin;
            // Let go on the pin itself: the wire ends with nothing made.
            push_mouse(app, v.pins[pin].pos[0], v.pins[pin].pos[1], 0);
            return true;
        },
        [&](App_State* app, int) {
            const ui_nodes::Canvas_Rect& c = editor_view(app).canvas_rect;
            push_mouse(app, c.min[0] + 20, c.max[1] - 20, -1);
            return true;
        },
        [&](App_State* app, int) {
            ui_nodes::Graph_UI_Context& v = editor_view(app);
            pan_before[0] = v.pan[0], pan_before[1] = v.pan[1], zoom = v.zoom;
            const ui_nodes::Canvas_Rect& c = editor_view(app).canvas_rect;
            const float b[2] = {c.min[0] + 238, c.max[1] - 20};  // 218 px right of the pointer
            push_mouse(app, b[0], b[1], 1, SDL_BUTTON_MIDDLE);
            push_mouse(app, b[0] + moved[0], b[1] - moved[1], -1);
            moved[1] = -moved[1];
            return true;
        },
        [&](App_State* app, int) {
            ui_nodes::Graph_UI_Context& v = editor_view(app);
            pan_after[0] = v.pan[0], pan_after[1] = v.pan[1];
            push_mouse(app, app->ui.mouse_pos[0], app->ui.mouse_pos[1], 0, SDL_BUTTON_MIDDLE);
            return true;
        },
    };
    const Run_Result r = run_scripted(SPLIT, simple_scene(), [&](App_State* app, int frame) { s.run(app, frame); });
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(s.at, s.steps.size()) << r.output;
    EXPECT_TRUE(wire_started) << "the press on the pin started a wire";
    EXPECT_NEAR((pan_after[0] - pan_before[0]) * zoom, moved[0], 1.5f) << "the pan follows the motion after the press";
    EXPECT_NEAR((pan_after[1] - pan_before[1]) * zoom, moved[1], 1.5f);
}

}  // namespace
