// The node editor as a user sees it: a default OpenPBR graph with an image
// texture, a noise and a colour ramp, drawn by the raster pass in a real X11
// window and grabbed from the server (kept as xvfb_node_editor.png next to
// the test binary for a look).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "image/image_gpu.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "rhi/texture.h"
#include "support/corpus.h"
#include "test_util.h"
#include "ui/font.h"
#include "ui/nodes/node_editor.h"
#include "ui/nodes/node_preview.h"
#include "ui/painter.h"
#include "ui/render.h"
#include "xvfb_frames.h"

// libdbus, which SDL's X11 backend loads, keeps a connection buffer for the
// life of the process by design; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

using namespace ui_test;

namespace {

// The render context's preview textures as the preview driver's pool.
struct Render_Pool {
    ui::UI_Render_Context* rc = nullptr;
    std::array<uint32_t, ui_nodes::PREVIEW_POOL_SLOTS> bindless{};
    uint32_t cursor = 0;

    static void write_region(void* user, uint32_t slot, const uint8_t* pixels, uint32_t row_bytes) {
        auto* self = static_cast<Render_Pool*>(user);
        rhi::texture_write_data(&self->rc->previews[slot], pixels, row_bytes, ui_nodes::PREVIEW_SIZE,
                                ui_nodes::PREVIEW_SIZE);
    }
    ui_nodes::Preview_Texture_Pool view() {
        for (int i = 0; i < ui_nodes::PREVIEW_POOL_SLOTS; ++i) bindless[(size_t)i] = rc->previews[i].slot;
        ui_nodes::Preview_Texture_Pool p;
        p.keys = rc->preview_keys;
        p.bindless = bindless.data();
        p.cursor = &cursor;
        p.write_region = &write_region;
        p.user = this;
        return p;
    }
};

struct Ink {
    int r, g, b;
};

}  // namespace

TEST(XvfbNodeEditor, OpenPbrGraphWithTextureNoiseAndRamp) {
    LMK_NEED_CORPUS();
    const std::string png = lmk_test::corpus_path("png/basn2c08.png");
    nodes::Pbr_Surface_Preset preset;
    preset.base_color_texture = 0;
    nodes::Node_Graph graph = nodes::build_pbr_surface_preset_graph(preset, std::pmr::new_delete_resource());
    ui_nodes::Graph_UI_Context gui = ui_nodes::graph_ui_context_create(std::pmr::new_delete_resource());
    const nodes::Node_Handle noise = nodes::node_instantiate(&graph, &nodes::BLENDER_TEX_NOISE_SCHEMA);
    const nodes::Node_Handle ramp = nodes::node_instantiate(&graph, &nodes::BLENDER_COLOR_RAMP_SCHEMA);
    nodes::Node_Handle pbr = nodes::INVALID_NODE, tex = nodes::INVALID_NODE;
    for (const nodes::Node& n : graph.nodes) {
        if (n.type_id == nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA.type_id) pbr = n.handle;
        if (n.type_id == nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA.type_id) tex = n.handle;
    }
    ASSERT_NE(pbr, nodes::INVALID_NODE);
    ASSERT_NE(tex, nodes::INVALID_NODE);
    auto sock = [&](nodes::Node_Handle n, bool out, const char* id) {
        return nodes::socket_find_by_identifier(&graph, n, out, id);
    };
    nodes::link_create(&graph, noise, sock(noise, true, "fac"), ramp, sock(ramp, false, "fac"));
    nodes::link_create(&graph, ramp, sock(ramp, true, "color"), pbr, sock(pbr, false, "coat_color"));
    nodes::socket_get(&graph, sock(ramp, false, "col_1")).value = nodes::socket_value_floats(0.95f, 0.55f, 0.1f);
    ui_nodes::graph_ui_sync(&graph, &gui);
    for (nodes::Node_Handle n : {noise, ramp, tex}) gui.nodes[n].show_preview = true;

    rhi::_Texture texture;
    rhi::Texture_Heap heap;
    std::vector<ui_nodes::Texture_Catalog_Entry> catalog(1);
    std::vector<ui_nodes::Preview_Scene_Texture> scene(1);
    Render_Pool pool;
    Xvfb_Options opt;
    opt.setup = [&](Harness&, void* rc, void* device) {
        auto* render = static_cast<ui::UI_Render_Context*>(rc);
        pool.rc = render;
        ASSERT_EQ(image::load_gpu_texture_from_file_blit(static_cast<rhi::Device*>(device), render->queue, png,
                                                          image::Gpu_Texture_Options{}, &texture, &heap),
                  0u);
        catalog[0].slot_index = 0;
        catalog[0].gpu_texture_index = texture.slot;
        catalog[0].name = "basn2c08.png";
        catalog[0].path = png;
        catalog[0].width = catalog[0].height = 32;
        scene[0].present = true;
        scene[0].bindless_index = texture.slot;
    };
    opt.teardown = [&] {
        rhi::destroy_texture(&texture);
        rhi::destroy_texture_heap(&heap);
    };
    // The first layout keeps the output side in sight; bring the leftmost card in.
    opt.between_frames = [&](Harness&, int frame) {
        if (frame != 1) return;
        float left = 1e9f;
        for (const nodes::Node& n : graph.nodes) left = std::min(left, gui.nodes[n.handle].pos[0]);
        gui.pan[0] = 16 / gui.zoom - left;
    };
    ui_nodes::Node_Editor_Changes changes;
    const Screen_Grab g = run_frames_on_xvfb(
        [&](ui::UI_Context* ctx) {
            root_begin(ctx);
            if (pool.rc) {
                const ui_nodes::Preview_Texture_Pool p = pool.view();
                ui_nodes::graph_ui_update_previews(&graph, &gui, &p, scene, catalog);
            }
            gui.texture_catalog = catalog;
            changes = ui_nodes::node_editor_draw(ctx, &graph, &gui, "MaterialNodeEditor_0");
            gui.texture_catalog = {};
            ui::box_end(ctx);
        },
        8, 1280, 720, opt);
    if (g.skipped) GTEST_SKIP() << g.message;
    ASSERT_TRUE(g.ok) << g.message;
    EXPECT_TRUE(write_screen_grab_png(g, "xvfb_node_editor.png"));

    // Every node is on screen with a card; every link was drawn.
    auto on_screen = [&](nodes::Node_Handle n) {
        const float x = gui.canvas_rect.min[0] + (gui.nodes[n].pos[0] + gui.pan[0]) * gui.zoom;
        const float y = gui.canvas_rect.min[1] + (gui.nodes[n].pos[1] + gui.pan[1]) * gui.zoom;
        return x >= 0 && y >= 0 && x < 1280 && y < 720;
    };
    for (nodes::Node_Handle n : {pbr, tex, noise, ramp}) EXPECT_TRUE(on_screen(n)) << n;
    for (const nodes::Node_Link& l : graph.links) {
        EXPECT_TRUE(gui.pins[l.from_socket].drawn);
        EXPECT_TRUE(gui.pins[l.to_socket].drawn);
    }
    for (nodes::Node_Handle n : {noise, ramp, tex}) EXPECT_NE(gui.nodes[n].preview_texture, 0u) << n;

    // Not blank: the card body colour and brighter text and previews cover
    // a good part of the window, beside the dark grid.
    int card = 0, bright = 0, warm = 0;
    for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x) {
            const Ink p{g.at(x, y, 0), g.at(x, y, 1), g.at(x, y, 2)};
            card += std::abs(p.r - 38) < 6 && std::abs(p.g - 41) < 6 && std::abs(p.b - 47) < 7;
            bright += p.r + p.g + p.b > 500;
            warm += p.r > 180 && p.b < 90;
        }
    EXPECT_GT(card, 20000);
    EXPECT_GT(bright, 500);
    EXPECT_GT(warm, 50);  // the orange ramp stop and its preview
    ui_nodes::graph_ui_context_destroy(&gui);
}

// The cards' texts at two small zooms (one below the words' zoom, one just
// above it), the usual and the largest zoom: the OpenPBR card with every
// group open, an image texture card whose slot is not loaded and a colour
// ramp, each zoom kept as xvfb_node_cards_<percent>.png for a look. Every text drawn inside a card fits its box (checked on the
// frame's boxes; the grab shows how it looks).
TEST(XvfbNodeEditor, CardTextsAtThreeZooms) {
    for (const float zoom : {0.35f, 0.58f, 1.0f, 2.0f}) {
        SCOPED_TRACE(zoom);
        nodes::Node_Graph graph = nodes::graph_create(std::pmr::new_delete_resource());
        ui_nodes::Graph_UI_Context gui = ui_nodes::graph_ui_context_create(std::pmr::new_delete_resource());
        const nodes::Node_Handle pbr = nodes::node_instantiate(&graph, &nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
        const nodes::Node_Handle tex = nodes::node_instantiate(&graph, &nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
        const nodes::Node_Handle ramp = nodes::node_instantiate(&graph, &nodes::BLENDER_COLOR_RAMP_SCHEMA);
        ui_nodes::graph_ui_sync(&graph, &gui);
        const float at[3][2] = {{8, 8}, {300, 8}, {300, 300}};
        const nodes::Node_Handle cards[3] = {pbr, tex, ramp};
        for (int k = 0; k < 3; ++k) gui.nodes[cards[k]].pos[0] = at[k][0], gui.nodes[cards[k]].pos[1] = at[k][1];
        gui.nodes[pbr].collapsed_groups = 0;
        gui.layout_done = true;
        gui.zoom = gui.target_zoom = zoom;
        int overflowing = 0;
        Xvfb_Options opt;
        opt.between_frames = [&](Harness& h, int frame) {
            gui.pan[0] = gui.pan[1] = 0;  // the cards where they were put, whatever the first layout framed
            if (frame != 5) return;
            std::pmr::monotonic_buffer_resource scratch;
            for (const ui::UI_Box& b : h.ctx.boxes) {
                if (!(b.flags & ui::Draw_Text) || b.text.empty()) continue;
                bool in_card = false;
                for (uint32_t p = b.parent; p != ui::UI_NONE && !in_card; p = h.ctx.boxes[p].parent)
                    in_card = h.ctx.boxes[p].label == "NodeCard";
                const std::string_view shown = ui::box_shown_text(&h.ctx, b, &scratch);
                if (in_card && ui::measure_text(&h.ctx.font, shown).width > ui::box_text_room(&h.ctx, b) + 0.5f) {
                    ++overflowing;
                    ADD_FAILURE() << "\"" << shown << "\" is wider than its box";
                }
            }
        };
        const Screen_Grab g = run_frames_on_xvfb(
            [&](ui::UI_Context* ctx) {
                root_begin(ctx);
                ui_nodes::node_editor_draw(ctx, &graph, &gui, "MaterialNodeEditor_0");
                ui::box_end(ctx);
            },
            6, 1280, 900, opt);
        ui_nodes::graph_ui_context_destroy(&gui);
        nodes::graph_destroy(&graph);
        if (g.skipped) GTEST_SKIP() << g.message;
        ASSERT_TRUE(g.ok) << g.message;
        EXPECT_TRUE(write_screen_grab_png(g, "xvfb_node_cards_" + std::to_string(int(zoom * 100 + 0.5f)) + ".png"));
        EXPECT_EQ(overflowing, 0);
    }
}
