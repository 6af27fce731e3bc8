// Material edits as a user makes them, in whole runs on the device under
// SDL's dummy video driver: a material dragged from the node editor's toolbar
// onto an object in the viewport, the "Assign to Mesh" button, and value
// edits that switch a lobe on (of the edited material, and of its UDIM tile
// sibling); each checked in the scene and in what the viewport then shows.
//
// The fixture is the two-quad panel seen from the front with the node editor
// below the viewport; materials "Left" (red), "Right" (green) and "Third"
// (blue) are plastic surfaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "main/app.h"
#include "main/main_internal.h"
#include "nodes/graph.h"
#include "renderer/material_ir/signature.h"
#include "renderer/renderer.h"
#include "rhi/fence.h"
#include "scripted_run.h"
#include "sdl_events.h"
#include "shell_fixture.h"

namespace {

using scripted_run::Run_Result;
using scripted_run::run_scripted;
using test::App_State;
using namespace sdl_events;

const std::vector<std::pair<std::string, std::string>> ENV = {{"LUMAREK_FRAME_LIMIT", "400"},
                                                              {"LUMAREK_VIEWPORT_WIDTH", "64"},
                                                              {"LUMAREK_VIEWPORT_HEIGHT", "36"},
                                                              {"LUMAREK_SPLIT_NODE_EDITOR", "1"}};

using Rgb = std::array<float, 3>;

struct Surface {
    const char* name;
    Rgb color;
    float metalness;
};

nodes::Socket_Value& input_value(nodes::Node_Graph* g, std::string_view id) {
    static nodes::Socket_Value none;
    for (const nodes::Node& n : g->nodes) {
        if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
        const nodes::Socket_Handle s = nodes::socket_find_by_identifier(g, n.handle, false, id);
        if (s != nodes::INVALID_SOCKET) return g->sockets[s].value;
    }
    ADD_FAILURE() << "no input " << id;
    return none;
}

// The fixture with these materials in place of its own (an OpenPBR surface
// each) and these material bindings of the panel, adopted as the first scene.
std::vector<Surface> g_surfaces;
std::vector<uint32_t> g_bindings;
bool adopt_fixture(App_State* app, void*) {
    gpu_scene::Scene s = shell_test::two_quad_scene();
    s.instances[0].material_bindings.assign(g_bindings.begin(), g_bindings.end());
    s.materials.clear();
    for (const Surface& surface : g_surfaces) {
        gpu_scene::Material m;
        m.name = surface.name;
        m.index = uint32_t(s.materials.size());
        m.graph = nodes::graph_create(app->allocator);
        ui_nodes::Graph_UI_Context scratch = ui_nodes::graph_ui_context_create(app->allocator);
        test::_populate_default_openpbr_graph(&m.graph, &scratch);
        ui_nodes::graph_ui_context_destroy(&scratch);
        nodes::Socket_Value& c = input_value(&m.graph, "base_color");
        for (int k = 0; k < 3; ++k) c.f32[k] = surface.color[size_t(k)];
        input_value(&m.graph, "base_metalness").f32[0] = surface.metalness;
        s.materials.push_back(std::move(m));
    }
    // White light from every direction.
    Infinite_Light sky{};
    sky.type = InfiniteLightType::Solid_Ambient;
    sky.texture_index = -1;
    sky.color = packed_float3(1, 1, 1);
    sky.intensity = 1;
    for (int i = 0; i < 4; ++i) sky.transform[i][i] = sky.world_to_light[i][i] = 1;
    s.infinite_lights.push_back(sky);
    return test::app_load_scene_from_gpu_scene(app, &s, false, app->allocator);
}

const std::vector<Surface> RGB_PLASTICS = {
    {"Left", {0.8f, 0.05f, 0.05f}, 0}, {"Right", {0.05f, 0.8f, 0.05f}, 0}, {"Third", {0.05f, 0.05f, 0.8f}, 0}};

// Mean colour of a column band (fractions of the width) of the middle rows of
// the viewport's last finished image.
Rgb band_mean(App_State* app, float x0, float x1) {
    renderer::Render_Target& t = app->viewport_target;
    if (t.in_flight) EXPECT_TRUE(rhi::fence_wait(&t.fence, t.wait_value, 60000));
    Rgb sum{};
    const rhi::Texture_Object* o = t.texture.texture;
    if (!o) return sum;
    const uint32_t w = o->view.width, h = o->view.height;
    int n = 0;
    for (uint32_t y = h * 3 / 8; y < h * 5 / 8; ++y) {
        const auto* row = reinterpret_cast<const uint16_t*>(o->view.data + uint64_t(y) * o->view.row_pitch);
        for (uint32_t x = uint32_t(float(w) * x0); x < uint32_t(float(w) * x1); ++x, ++n)
            for (int k = 0; k < 3; ++k) sum[size_t(k)] += renderer::half_to_float(row[x * 4 + uint32_t(k)]);
    }
    for (float& v : sum) v /= float(std::max(n, 1));
    return sum;
}

// Which of red, green and blue leads a colour clearly (-1: none, or dark).
int dominant(const Rgb& c) {
    const int k = int(std::max_element(c.begin(), c.end()) - c.begin());
    const float top = c[size_t(k)];
    for (int j = 0; j < 3; ++j)
        if (j != k && !(top > 0.02f && top > 1.8f * c[size_t(j)])) return -1;
    return k;
}

std::string text(const Rgb& c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

// Runs the fixture; `step` gets the frame and the frame of the first image
// with `samples` samples after the last call of `settle` (-1 before).
struct Scripted {
    int settled_at = -1;
    uint32_t want = 0;
    void settle(uint32_t samples) { want = samples, settled_at = -1; }
};

Run_Result run_fixture(const std::vector<Surface>& surfaces,
                       const std::function<void(App_State*, int frame, Scripted*)>& step,
                       const std::vector<uint32_t>& bindings = {}) {
    g_surfaces = surfaces;
    g_bindings = bindings;
    Scripted s;
    return run_scripted(ENV, "", [&](App_State* app, int frame) {
        if (s.want && s.settled_at < 0 && app->viewport_target.sample_count >= s.want) s.settled_at = frame;
        step(app, frame, &s);
    }, adopt_fixture);
}

const std::string CLEAN_REPORT = "=== [Tracking Allocator] 0 memory leaks detected, clean exit ===";

// ---------------------------------------------------------------------------

// The value edit a card makes: the value set in the graph, then what the tab
// does with the editor's "values changed" report.
void edit_values(App_State* app, int32_t m, const std::function<void(nodes::Node_Graph*)>& edit) {
    edit(&app->scene.materials[size_t(m)].graph);
    app->material_graph_uis[size_t(m)].changes.values_changed = true;
    test::app_material_values_changed(app, m);
}

float distance(const Rgb& a, const Rgb& b) {
    float d = 0;
    for (size_t k = 0; k < 3; ++k) d = std::max(d, std::fabs(a[k] - b[k]));
    return d;
}

// ":: Drag" pressed in the node editor's toolbar, moved over the right quad in
// the viewport and let go there: the toolbar's "Left" (red) shows where it was
// dropped. Without a binding of the panel the right part of its mesh takes
// it; a binding of the whole panel overrides its parts, so that binding is
// rebound (both quads turn red); with a binding per part, the right part's.
TEST(MaterialEdits, MaterialDraggedFromTheToolbarShowsOnTheObjectUnderThePointer) {
    struct Case {
        const char* name;
        std::vector<uint32_t> bindings, bindings_after;
        uint32_t right_submesh_after;  // the mesh's own material of the right quad
        int left_colour;               // 0 red, 1 green
    };
    const Case cases[] = {
        {"no binding: the part", {}, {}, 0, 0},
        {"whole-object binding", {1}, {0}, 1, 0},
        {"a binding per part", {1, 2}, {1, 0}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int phase = 0, dropped_at = -1;
        float handle[2] = {}, target[2] = {};
        Rgb left{}, right{};
        uint32_t right_material = 99;
        std::vector<uint32_t> bindings;
        const std::vector<Surface> surfaces = {
            {"Left", {0.8f, 0.05f, 0.05f}, 0}, {"Right", {0.05f, 0.8f, 0.05f}, 0}, {"Green", {0.05f, 0.8f, 0.05f}, 0}};
        const Run_Result r = run_fixture(
            surfaces,
            [&](App_State* app, int frame, Scripted* s) {
                if (frame == 2) s->settle(2);
                if (phase == 0 && s->settled_at >= 0 && box_centre(app, ":: Drag", handle)) {
                    const float* v = app->viewport_canvas_rect;
                    ASSERT_GT(v[2], 0);
                    target[0] = v[0] + v[2] * 0.65f, target[1] = v[1] + v[3] * 0.5f;
                    app->editor_material_index = 0;
                    push_mouse(app, handle[0], handle[1], 1);
                    phase = 1;
                } else if (phase >= 1 && phase <= 4) {
                    // The pointer travels in four steps, the button held.
                    const float t = float(phase) / 4;
                    push_mouse(app, handle[0] + (target[0] - handle[0]) * t, handle[1] + (target[1] - handle[1]) * t,
                               -1);
                    phase++;
                } else if (phase == 5) {
                    EXPECT_TRUE(app->ui.drag.active) << "the badge follows the pointer";
                    push_mouse(app, target[0], target[1], 0);
                    phase = 6, dropped_at = frame;
                } else if (phase == 6 && frame > dropped_at + 1) {
                    right_material = app->scene.meshes[0].submeshes[1].material_index;
                    bindings.assign(app->scene.instances[0].material_bindings.begin(),
                                    app->scene.instances[0].material_bindings.end());
                    s->settle(4);
                    phase = 7;
                } else if (phase == 7 && s->settled_at >= 0) {
                    left = band_mean(app, 0.25f, 0.45f);
                    right = band_mean(app, 0.55f, 0.75f);
                    test::app_request_quit(app);
                }
            },
            c.bindings);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(right_material, c.right_submesh_after) << r.output;
        EXPECT_EQ(bindings, c.bindings_after);
        EXPECT_NE(r.output.find("[DragDrop] Assigned material [0] \"Left\" to object \"Panel\" (instance 0)"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(dominant(right), 0) << "the right quad shows red: " << text(right);
        EXPECT_EQ(dominant(left), c.left_colour) << text(left);
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
}

// The toolbar's material dropdown set to "[2] Third" and "Assign to Mesh"
// clicked: the instance is bound to it, and both quads show its blue.
TEST(MaterialEdits, AssignButtonBindsTheChosenMaterialAndTheViewportShowsIt) {
    const char* clicks[3] = {"[0] Left", "[2] Third", "Assign to Mesh"};
    int phase = 0, next_frame = 0;
    Rgb left{}, right{};
    std::vector<uint32_t> bindings;
    const Run_Result r = run_fixture(RGB_PLASTICS, [&](App_State* app, int frame, Scripted* s) {
        if (frame == 2) s->settle(2);
        if (s->settled_at < 0 && phase < 6) return;
        if (phase < 6 && frame >= next_frame) {
            // Press on even phases, release one frame later on odd ones.
            float at[2];
            ASSERT_TRUE(box_centre(app, clicks[phase / 2], at)) << clicks[phase / 2];
            push_mouse(app, at[0], at[1], phase % 2 == 0 ? 1 : 0);
            next_frame = frame + (phase % 2 == 0 ? 1 : 2);
            phase++;
            if (phase == 6) s->settle(4);
        } else if (phase == 6 && s->settled_at >= 0 && frame >= next_frame) {
            bindings.assign(app->scene.instances[0].material_bindings.begin(),
                            app->scene.instances[0].material_bindings.end());
            left = band_mean(app, 0.25f, 0.45f);
            right = band_mean(app, 0.55f, 0.75f);
            test::app_request_quit(app);
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(bindings, std::vector<uint32_t>{2u});
    EXPECT_EQ(dominant(left), 2) << text(left);
    EXPECT_EQ(dominant(right), 2) << text(right);
}

// Two tiles of one UDIM set, "Wood_1001" gold metal on the left and
// "Wood_1002" white plastic on the right. Editing the gold tile's colour
// copies every value, its metalness too, onto the plastic tile; that switches
// the tile's metal lobe on, so the tile is recompiled and shows the same metal
// as its source rather than black.
TEST(MaterialEdits, UdimTileFollowsAnEditThatSwitchesItsMetalOn) {
    const std::vector<Surface> tiles = {{"Wood_1001", {1.0f, 0.77f, 0.34f}, 1.0f},
                                        {"Wood_1002", {0.9f, 0.9f, 0.9f}, 0.0f},
                                        {"Third", {0.05f, 0.05f, 0.8f}, 0}};
    int phase = 0;
    Rgb left{}, right{};
    uint64_t hash_before = 0, hash_after = 0;
    bool signature_stored = false;
    float copied_metalness = -1;
    const Run_Result r = run_fixture(tiles, [&](App_State* app, int frame, Scripted* s) {
        if (frame == 2) s->settle(2);
        if (phase == 0 && s->settled_at >= 0) {
            ASSERT_EQ(app->editor_material_index, 0);
            hash_before = app->renderer.material_cache[1].source_hash;
            edit_values(app, 0, [](nodes::Node_Graph* g) {
                nodes::Socket_Value& c = input_value(g, "base_color");
                c.f32[0] = 0.95f, c.f32[1] = 0.65f, c.f32[2] = 0.25f;
            });
            phase = 1;
            s->settle(4);
        } else if (phase == 1 && s->settled_at >= 0) {
            copied_metalness = input_value(&app->scene.materials[1].graph, "base_metalness").f32[0];
            hash_after = app->renderer.material_cache[1].source_hash;
            signature_stored = app->material_lobe_signatures[1] ==
                               material_ir::material_compute_lobe_signature(&app->scene.materials[1].graph);
            left = band_mean(app, 0.25f, 0.45f);
            right = band_mean(app, 0.55f, 0.75f);
            test::app_request_quit(app);
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_FLOAT_EQ(copied_metalness, 1.0f);
    EXPECT_NE(hash_after, hash_before) << "the tile's program was rebuilt";
    EXPECT_TRUE(signature_stored);
    EXPECT_GT(right[0], 0.3f) << "the tile is not black: " << text(right);
    EXPECT_LT(distance(left, right), 0.12f) << "both tiles show one metal: " << text(left) << " " << text(right);
}

// A value edit that keeps the lobe structure rewrites only the uniforms; one
// that switches a lobe on (metalness 0 -> 1) rebuilds the material's program,
// and the viewport shows the metal.
TEST(MaterialEdits, ValueEditRecompilesOnlyWhenItSwitchesALobe) {
    const std::vector<Surface> surfaces = {{"Left", {0.05f, 0.05f, 0.8f}, 0},
                                           {"Right", {0.05f, 0.8f, 0.05f}, 0},
                                           {"Third", {0.8f, 0.05f, 0.05f}, 0}};
    int phase = 0;
    uint64_t hashes[3] = {};
    Rgb plastic{}, metal{};
    const Run_Result r = run_fixture(surfaces, [&](App_State* app, int frame, Scripted* s) {
        if (frame == 2) s->settle(2);
        if (s->settled_at < 0) return;
        const uint64_t hash = app->renderer.material_cache[0].source_hash;
        if (phase == 0) {
            hashes[0] = hash;
            edit_values(app, 0, [](nodes::Node_Graph* g) { input_value(g, "base_color").f32[2] = 0.7f; });
            s->settle(4);
            phase = 1;
        } else if (phase == 1) {
            hashes[1] = hash;
            plastic = band_mean(app, 0.25f, 0.45f);
            edit_values(app, 0, [](nodes::Node_Graph* g) { input_value(g, "base_metalness").f32[0] = 1; });
            s->settle(4);
            phase = 2;
        } else if (phase == 2) {
            hashes[2] = hash;
            metal = band_mean(app, 0.25f, 0.45f);
            test::app_request_quit(app);
        }
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(hashes[1], hashes[0]) << "a colour edit compiles nothing";
    EXPECT_NE(hashes[2], hashes[1]) << "switching the metal on rebuilds the program";
    EXPECT_EQ(dominant(plastic), 2) << text(plastic);
    EXPECT_EQ(dominant(metal), 2) << text(metal);
    // Plastic under white light carries a white sheen; the metal has none.
    EXPECT_LT(metal[0], plastic[0]) << text(plastic) << " " << text(metal);
}

}  // namespace
