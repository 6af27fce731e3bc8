// Node editor view model: synchronisation with the graph, card heights,
// header colours, automatic layout, framing, draw order and selection.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph_builder.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/nodes/ui_types.h"
#include "ui/nodes/ui_nodes_internal.h"

namespace {

using namespace ui_nodes;
using namespace ui_nodes_test;
using nodes::Node_Handle;

// Each test gets a new graph and a new view, tied together by handle: ctx.nodes[n] is the card of
// graph node n. The destructor destroys the view even when CreateAndDestroy has already done so,
// so graph_ui_context_destroy has to accept a context that was destroyed before.
struct View_Fixture : ::testing::Test {
    nodes::Node_Graph graph = nodes::graph_create(nullptr);
    Graph_UI_Context ctx = graph_ui_context_create(nullptr);
    ~View_Fixture() override { graph_ui_context_destroy(&ctx); }

    Node_Handle add(const nodes::Node_Schema& schema) { return nodes::node_instantiate(&graph, &schema); }
    // Gives a card a position before the first sync. The list grows to hold n and does not shrink,
    // so cards can be placed in any order. A position away from the origin keeps graph_ui_sync
    // from running its first layout; title, size and colour are left to the sync.
    void place(Node_Handle n, float x, float y) {
        ctx.nodes.resize(std::max(ctx.nodes.size(), (size_t)n + 1));
        ctx.nodes[n].pos[0] = x;
        ctx.nodes[n].pos[1] = y;
    }
};

TEST_F(View_Fixture, CreateAndDestroy) {
    EXPECT_EQ(ctx.zoom, 1.0f);
    EXPECT_EQ(ctx.target_zoom, 1.0f);
    // "Nothing" is marked with the invalid values and not with zero, because 0 is the handle of
    // the first node and the index of the first link.
    EXPECT_EQ(ctx.drag_node, nodes::INVALID_NODE);
    EXPECT_EQ(ctx.hovered_link, 0xFFFFFFFFu);
    EXPECT_EQ(ctx.canvas_box, 0xFFFFFFFFu);
    EXPECT_EQ(ctx.pending_socket, nodes::INVALID_SOCKET);
    EXPECT_TRUE(ctx.nodes.empty());
    ctx.nodes.resize(3);
    graph_ui_context_destroy(&ctx);
    EXPECT_TRUE(ctx.nodes.empty());
    // Destroying leaves zeros, so drag_node now reads 0, which can name a node, and not
    // INVALID_NODE. A destroyed view is therefore not the same as a new one.
    EXPECT_EQ(ctx.zoom, 0.0f);
    EXPECT_EQ(ctx.drag_node, 0u);
    graph_ui_context_destroy(nullptr);
}

// A zoom of 0.05 or less becomes 1 and takes the target with it: 0.05 with target 3 gives 1 and 1.
// When just the target is too small, it takes the zoom's value and the zoom stays. The graph is
// empty here, so the sync also has to work without nodes.
TEST_F(View_Fixture, ZoomRepair) {
    struct Case {
        float zoom, target, want_zoom, want_target;
    };
    const Case cases[] = {
        {0, 0, 1, 1},        // stored as zero
        {0.05f, 3, 1, 1},    // at the bound
        {2, 0.05f, 2, 2},    // target repaired from the zoom
        {1.5f, 0.8f, 1.5f, 0.8f},
    };
    for (const Case& c : cases) {
        ctx.zoom = c.zoom;
        ctx.target_zoom = c.target;
        graph_ui_sync(&graph, &ctx);
        EXPECT_EQ(ctx.zoom, c.want_zoom) << c.zoom << " " << c.target;
        EXPECT_EQ(ctx.target_zoom, c.want_target) << c.zoom << " " << c.target;
    }
}

TEST_F(View_Fixture, DrawOrderKeepsFirstLiveEntriesThenAppendsNewNodes) {
    for (int i = 0; i < 4; ++i) add(nodes::CORE_MATH_SCHEMA);
    // Destroying node 2 does not renumber the others: node 3 keeps its handle.
    nodes::node_destroy(&graph, 2);
    for (int i = 0; i < 4; ++i) place((Node_Handle)i, 10.0f * (float)(i + 1), 0);  // placed: no first layout
    // Traced through the sync: 3 and 1 stay in their order, the second 3 goes as a duplicate, and
    // 9 goes because no such node exists. Node 0 is alive but missing, so it is appended; node 2
    // is dead and is not.
    ctx.draw_order.assign({3, 1, 3, 9});
    graph_ui_sync(&graph, &ctx);
    EXPECT_EQ(std::vector<int32_t>(ctx.draw_order.begin(), ctx.draw_order.end()), (std::vector<int32_t>{3, 1, 0}));
    EXPECT_FALSE(ctx.layout_done);
}

TEST_F(View_Fixture, TitlesSizesAndColours) {
    Node_Handle pbr_narrow = add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    Node_Handle pbr_wide = add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    Node_Handle ramp = add(nodes::BLENDER_COLOR_RAMP_SCHEMA);
    Node_Handle reroute = add(nodes::CORE_REROUTE_SCHEMA);
    // A type id without a schema, so the sync has to fall back to a default title, width and
    // colour.
    Node_Handle unknown = nodes::node_create(&graph, nodes::node_type_id("acme", "mystery"));
    Node_Handle fresh_pbr = add(nodes::LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    ctx.nodes.resize(graph.nodes.size());
    for (Node_Handle n : {pbr_narrow, pbr_wide, ramp}) place(n, 5, 5);
    // The stored widths lie on both sides of the least width of 268. The record of fresh_pbr keeps
    // a size of zero, which stands for a card not yet sized.
    ctx.nodes[pbr_narrow].size[0] = 250;
    ctx.nodes[pbr_narrow].size[1] = 300;
    ctx.nodes[pbr_wide].size[0] = 300;
    ctx.nodes[pbr_wide].size[1] = 300;
    ctx.nodes[ramp].size[0] = 100;
    ctx.nodes[ramp].size[1] = 50;
    graph_ui_sync(&graph, &ctx);

    // A stored width is raised to the type's least width but not lowered: 250 becomes 268, 300
    // stays, and the ramp's 100 becomes 268. A card without a size gets the full default, 268 by
    // 420 for the surface node. A reroute is a dot of 16 by 16.
    EXPECT_EQ(ctx.nodes[pbr_narrow].size[0], 268);
    EXPECT_EQ(ctx.nodes[pbr_wide].size[0], 300);
    EXPECT_EQ(ctx.nodes[ramp].size[0], 268);
    EXPECT_EQ(ctx.nodes[ramp].size[1], 50);  // heights of drawn cards stay
    EXPECT_EQ(ctx.nodes[reroute].size[0], 16);
    EXPECT_EQ(ctx.nodes[reroute].size[1], 16);
    EXPECT_EQ(ctx.nodes[fresh_pbr].size[0], 268);
    EXPECT_EQ(ctx.nodes[fresh_pbr].size[1], 420);
    EXPECT_EQ(ctx.nodes[unknown].size[0], 240);
    EXPECT_EQ(ctx.nodes[pbr_narrow].title, "open_pbr_surface");
    EXPECT_EQ(ctx.nodes[unknown].title, "node");
    // The same colour that node_header_color gives for a null schema in View_Header below.
    const float want[4] = {0.22f, 0.25f, 0.32f, 0.96f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(ctx.nodes[unknown].header_color[i], want[i]);

    // A kept custom title of an unknown type survives.
    ctx.nodes[unknown].title = "my label";
    graph_ui_sync(&graph, &ctx);
    EXPECT_EQ(ctx.nodes[unknown].title, "my label");
}

// The first layout needs at least two nodes and all cards within 0.001 of the origin, as in a
// graph without stored positions. The flag layout_done then keeps later syncs from moving cards.
TEST_F(View_Fixture, FirstLayoutRunsOnceForGraphsAtTheOrigin) {
    struct Case {
        int nodes;
        float first_x;  // position of node 0 before the first sync
        bool laid_out;
    };
    const Case cases[] = {
        {1, 0, false},        // a single node is never laid out
        {2, 0, true},         // all at the origin
        {2, 0.0005f, true},   // within 0.001: still unplaced
        {2, 0.002f, false},   // placed
    };
    for (const Case& c : cases) {
        // Graph and view are made anew for each case, because layout_done stays set once a layout
        // has run.
        nodes::Node_Graph g = nodes::graph_create(nullptr);
        Graph_UI_Context v = graph_ui_context_create(nullptr);
        for (int i = 0; i < c.nodes; ++i) nodes::node_instantiate(&g, &nodes::CORE_MATH_SCHEMA);
        v.nodes.resize(g.nodes.size());
        // Just node 0 is moved and the other card stays at the origin, so the last case shows that
        // one placed card is enough to count the whole graph as placed.
        v.nodes[0].pos[0] = c.first_x;
        graph_ui_sync(&g, &v);
        EXPECT_EQ(v.layout_done, c.laid_out) << c.nodes << " nodes, x " << c.first_x;
        if (c.laid_out) {
            // Moved back to the origin: never laid out again.
            for (Node_UI& n : v.nodes) n.pos[0] = n.pos[1] = 0;
            graph_ui_sync(&g, &v);
            // A second layout would put this card at x 520, the column for loose nodes in a graph
            // without an output. Staying at 0 shows that layout_done is respected even when the
            // positions look unplaced again.
            EXPECT_EQ(v.nodes[0].pos[0], 0.0f);
            EXPECT_EQ(v.nodes[1].pos[1], 0.0f);
        }
        graph_ui_context_destroy(&v);
    }
}

TEST_F(View_Fixture, DanglingHandlesAreCleared) {
    Node_Handle a = add(nodes::CORE_MATH_SCHEMA);
    Node_Handle b = add(nodes::CORE_MATH_SCHEMA);
    place(a, 1, 1);
    place(b, 1, 1);
    connect(&graph, a, "value", b, "value1");
    // The flag, node and socket of a link drag belong together and have to be cleared together.
    // The handles set here name a, b or the link between them, except 999, which is far beyond the
    // sockets of two math nodes.
    ctx.link_drag_active = true;
    ctx.link_drag_node = a;
    ctx.link_drag_socket = out(&graph, a, "value");
    ctx.drag_node = a;
    ctx.drag_node_moved = true;
    ctx.hovered_pin = in(&graph, a, "value1");
    ctx.drop_target_socket = 999;
    ctx.pending_socket = in(&graph, b, "value2");
    ctx.hovered_link = 0;
    graph_ui_sync(&graph, &ctx);
    // The first sync keeps the live handles and clears the one bad one: it tests each handle and
    // does not reset the interaction state as a whole.
    EXPECT_TRUE(ctx.link_drag_active);
    EXPECT_EQ(ctx.drop_target_socket, nodes::INVALID_SOCKET);  // out of range
    EXPECT_EQ(ctx.hovered_link, 0u);

    nodes::node_destroy(&graph, a);  // the link drag's node goes away
    graph_ui_sync(&graph, &ctx);
    EXPECT_FALSE(ctx.link_drag_active);
    EXPECT_EQ(ctx.link_drag_node, nodes::INVALID_NODE);
    EXPECT_EQ(ctx.link_drag_socket, nodes::INVALID_SOCKET);
    EXPECT_EQ(ctx.drag_node, nodes::INVALID_NODE);
    EXPECT_FALSE(ctx.drag_node_moved);
    EXPECT_EQ(ctx.hovered_pin, nodes::INVALID_SOCKET);
    EXPECT_NE(ctx.pending_socket, nodes::INVALID_SOCKET);  // b is alive
    EXPECT_EQ(ctx.hovered_link, 0xFFFFFFFFu);               // the link went with a
    // The card list does not shrink when a node dies, so indexing with a still works here.
    EXPECT_FALSE(ctx.nodes[a].selected);
    // Nothing is drawn in this test, so after a sync no pin may be marked as drawn.
    for (const Pin_UI& pin : ctx.pins) EXPECT_FALSE(pin.drawn);
}

TEST_F(View_Fixture, HeightEstimate) {
    // One unlinked Vector3 input and one output: 2 rows, +72 for the vector.
    Node_Handle vec = nodes::node_create(&graph, nodes::node_type_id("acme", "v"));
    nodes::node_add_input(&graph, vec, nodes::Socket_Type::Vector3, "p", {});
    nodes::node_add_output(&graph, vec, nodes::Socket_Type::Float, "o", {});
    Node_Handle many = nodes::node_create(&graph, nodes::node_type_id("acme", "many"));
    for (int i = 0; i < 30; ++i) nodes::node_add_input(&graph, many, nodes::Socket_Type::Float, "x", {});
    Node_Handle ramp = add(nodes::BLENDER_COLOR_RAMP_SCHEMA);
    Node_Handle reroute = add(nodes::CORE_REROUTE_SCHEMA);
    Node_Handle tiny = nodes::node_create(&graph, nodes::node_type_id("acme", "tiny"));
    Node_Handle tex = add(nodes::BLENDER_TEX_NOISE_SCHEMA);

    Node_UI plain{}, collapsed{}, preview{};
    collapsed.collapsed = true;
    preview.show_preview = true;
    // Each row counts 33 and the rest of the card 62: 2 x 33 + 62 + 72 = 200.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, vec, &plain), 200);
    // A collapsed card has a fixed height; its rows and the vector's extra do not count.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, vec, &collapsed), 34);
    // Thirty rows would give 30 x 33 + 62 = 1052, which is cut to the upper limit of 680.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, many, &plain), 680);
    // The ramp adds 120 to its three rows, 281 in all.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, ramp, &plain), 3 * 33 + 62 + 120);
    // A reroute is 20 high even with the collapsed flag passed here, so its type is decided before
    // the flag.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, reroute, &collapsed), 20);
    // Without sockets the sum is just 62, which is raised to the least height of 76.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, tiny, &plain), 76);
    // Neither INVALID_NODE nor 999 names a node, so a fixed height comes back and the node list is
    // not indexed.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, nodes::INVALID_NODE, &plain), 110);
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, 999, &plain), 110);
    // 9 sockets, an unlinked Vector3 "vector", and the preview.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, tex, &preview), 9 * 33 + 62 + 72 + 88);
    // Without the preview the same card is 88 lower, 431 against 519.
    EXPECT_EQ(_estimate_node_unscaled_height(&graph, tex, &plain), 9 * 33 + 62 + 72);
}

TEST(View_Header, ColourByNatureAndType) {
    struct Case {
        const nodes::Node_Schema* schema;
        float r, g, b;
    };
    // Equal colours mark kinds that share a header: the image and wave textures, texture
    // coordinates and the group input, math and the colour combiner. A change to one of those
    // colours has to be made in each of its rows.
    const Case cases[] = {
        {nullptr, 0.22f, 0.25f, 0.32f},
        {&nodes::BLENDER_TEX_COORD_SCHEMA, 0.42f, 0.18f, 0.22f},
        {&nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA, 0.48f, 0.27f, 0.14f},
        {&nodes::CORE_CLOSURE_MIX_SCHEMA, 0.16f, 0.35f, 0.23f},
        {&nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA, 0.35f, 0.15f, 0.23f},
        {&nodes::CORE_GROUP_INPUT_SCHEMA, 0.42f, 0.18f, 0.22f},  // its nature decides
        {&nodes::CORE_GROUP_INSTANCE_SCHEMA, 0.14f, 0.35f, 0.32f},
        {&nodes::CORE_REROUTE_SCHEMA, 0.22f, 0.24f, 0.28f},
        {&nodes::BLENDER_TEX_WAVE_SCHEMA, 0.48f, 0.27f, 0.14f},
        {&nodes::BLENDER_MAPPING_SCHEMA, 0.24f, 0.21f, 0.46f},
        {&nodes::MTLX_ARTISTIC_IOR_SCHEMA, 0.43f, 0.37f, 0.13f},
        {&nodes::CORE_MATH_SCHEMA, 0.17f, 0.32f, 0.40f},
        {&nodes::MTLX_COMBINE3_COLOR3_SCHEMA, 0.17f, 0.32f, 0.40f},
    };
    for (const Case& c : cases) {
        // For the null schema the 7 is just a filler id: the neutral colour comes from the missing
        // schema.
        auto col = node_header_color(c.schema, c.schema ? c.schema->type_id : 7);
        std::string what = c.schema ? std::string(c.schema->name) : "nil";
        EXPECT_FLOAT_EQ(col[0], c.r) << what;
        EXPECT_FLOAT_EQ(col[1], c.g) << what;
        EXPECT_FLOAT_EQ(col[2], c.b) << what;
        EXPECT_FLOAT_EQ(col[3], 0.96f) << what;
    }
}

TEST_F(View_Fixture, InstantiatePlacesTheCardOnTop) {
    Node_Handle first = add(nodes::CORE_MATH_SCHEMA);
    // The sync gives the view its first card, so the checks below see node_ui_instantiate add the
    // second one by itself, with no sync after it.
    graph_ui_sync(&graph, &ctx);
    const float pos[2] = {40, 50};
    Node_Handle n = node_ui_instantiate(&graph, &nodes::BLENDER_COLOR_RAMP_SCHEMA, &ctx, pos);
    ASSERT_EQ(n, first + 1);
    ASSERT_EQ(ctx.nodes.size(), 2u);
    EXPECT_EQ(ctx.nodes[n].pos[0], 40);
    EXPECT_EQ(ctx.nodes[n].pos[1], 50);
    // Size, title and header colour are filled in at once and do not wait for the next sync.
    EXPECT_EQ(ctx.nodes[n].size[0], 268);
    EXPECT_EQ(ctx.nodes[n].size[1], 120);
    EXPECT_EQ(ctx.nodes[n].title, "color_ramp");
    EXPECT_GT(ctx.nodes[n].header_color[3], 0);
    // Cards are drawn in list order, so the last entry lies on top.
    EXPECT_EQ(ctx.draw_order.back(), (int32_t)n);
    // Without a view only the graph changes.
    Node_Handle r = node_ui_instantiate(&graph, &nodes::CORE_REROUTE_SCHEMA, nullptr, pos);
    // The next handle shows that the node was created, while the view still holds two cards. With
    // no view the position has nowhere to go.
    EXPECT_EQ(r, n + 1);
    EXPECT_EQ(ctx.nodes.size(), 2u);
}

// ---------------------------------------------------------------------------
// Layout.

TEST_F(View_Fixture, LayoutColumnsFollowTheLongestPathToTheOutput) {
    Node_Handle a = add(nodes::CORE_MATH_SCHEMA);
    Node_Handle b = add(nodes::CORE_MATH_SCHEMA);
    Node_Handle c = add(nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    Node_Handle o = add(nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    Node_Handle loose = add(nodes::CORE_MATH_SCHEMA);
    Node_Handle fan = add(nodes::CORE_MATH_SCHEMA);  // feeds b (column 2) and c (column 1)
    Node_Handle reroute = add(nodes::CORE_REROUTE_SCHEMA);
    Node_Handle second_output = add(nodes::BLENDER_MATERIAL_OUTPUT_SCHEMA);  // unconnected
    // The chain a, b, c, o sets the columns; fan adds a second, shorter way to the output, and
    // loose and second_output stay unlinked.
    connect(&graph, a, "value", b, "value1");
    connect(&graph, b, "value", c, "roughness");
    connect(&graph, c, "bsdf", o, "surface");
    connect(&graph, fan, "value", b, "value2");
    connect(&graph, fan, "value", c, "color");
    connect(&graph, reroute, "output", c, "normal");
    graph_ui_auto_layout(&graph, &ctx);
    EXPECT_TRUE(ctx.layout_done);
    // x is 520 - 324 x column, and the column is the number of links on the longest path to the
    // output. For a that is 3, so 520 - 972 = -452; b is at 2, c at 1 and o at 0.
    EXPECT_EQ(ctx.nodes[a].pos[0], -452);
    EXPECT_EQ(ctx.nodes[b].pos[0], -128);
    EXPECT_EQ(ctx.nodes[c].pos[0], 196);
    EXPECT_EQ(ctx.nodes[o].pos[0], 520);
    EXPECT_EQ(ctx.nodes[loose].pos[0], 196);  // not in the output's column
    EXPECT_EQ(ctx.nodes[second_output].pos[0], 196);  // only the first output keeps column 0
    // Through c, fan is two links from the output, and through b three. The longer path decides;
    // the shorter one would put fan in b's own column, at -128, although it feeds b.
    EXPECT_EQ(ctx.nodes[fan].pos[0], -452);   // one left of its furthest consumer
    // The reroute feeds c and belongs to column 2, which starts at -128; it stands 90 further
    // right.
    EXPECT_EQ(ctx.nodes[reroute].pos[0], -38);  // reroutes sit further right in their column
    // No sync ran before the layout, so the layout has to give the cards their sizes itself:
    // stacking a column needs the heights.
    for (Node_Handle n : {a, b, c, o}) EXPECT_GT(ctx.nodes[n].size[1], 0) << n;
}

TEST_F(View_Fixture, LayoutWithoutOutputKeepsLooseNodesInColumnZeroAndStacksThem) {
    // Heights 95, 200, 95 with 44 between: total 478, first y = 220 - 239.
    Node_Handle n0 = nodes::node_create(&graph, nodes::node_type_id("acme", "one"));
    nodes::node_add_output(&graph, n0, nodes::Socket_Type::Float, "o", {});
    Node_Handle n1 = nodes::node_create(&graph, nodes::node_type_id("acme", "vec"));
    nodes::node_add_input(&graph, n1, nodes::Socket_Type::Vector3, "p", {});
    nodes::node_add_output(&graph, n1, nodes::Socket_Type::Float, "o", {});
    Node_Handle n2 = nodes::node_create(&graph, nodes::node_type_id("acme", "one"));
    nodes::node_add_output(&graph, n2, nodes::Socket_Type::Float, "o", {});
    ctx.canvas_rect.max[0] = NAN;  // an unknown canvas size frames for the minimum view
    graph_ui_auto_layout(&graph, &ctx);
    // The layout ends by framing the graph. Framing again with the minimum view passed outright
    // must give exactly the same pan and zoom, which shows that the NaN was replaced and did not
    // spread into the view.
    const float pan[2] = {ctx.pan[0], ctx.pan[1]}, zoom = ctx.zoom;
    const float minimum[2] = {720, 520};
    graph_ui_frame_all(&graph, &ctx, true, minimum);
    EXPECT_EQ(ctx.pan[0], pan[0]);
    EXPECT_EQ(ctx.pan[1], pan[1]);
    EXPECT_EQ(ctx.zoom, zoom);
    // With no output node to keep column 0 for, loose nodes go there and not into column 1.
    EXPECT_EQ(ctx.nodes[n0].pos[0], 520);
    EXPECT_EQ(ctx.nodes[n0].pos[1], -19);
    // Each card starts 44 below the end of the one above: -19 + 95 + 44 = 120, then 120 + 200 + 44
    // = 364. The stack is centred on y 220.
    EXPECT_EQ(ctx.nodes[n1].pos[1], 120);
    EXPECT_EQ(ctx.nodes[n2].pos[1], 364);
}

TEST_F(View_Fixture, LayoutOfACycleTerminates) {
    Node_Handle a = add(nodes::CORE_MATH_SCHEMA);
    Node_Handle b = add(nodes::CORE_MATH_SCHEMA);
    // The graph refuses cycles, so write a hand-edited one directly.
    graph.links.push_back({0, a, out(&graph, a, "value"), b, in(&graph, b, "value1")});
    // This link closes the loop from a to b and back. Following links from either node would go on
    // for ever without a limit on the depth.
    graph.links.push_back({1, b, out(&graph, b, "value"), a, in(&graph, a, "value1")});
    graph_ui_auto_layout(&graph, &ctx);
    EXPECT_TRUE(ctx.layout_done);
    for (Node_Handle n : {a, b}) {
        // With two nodes the depth stops at 2, so x lies between 520 - 648 = -128 and 520. The
        // exact column within that range is left open.
        EXPECT_GE(ctx.nodes[n].pos[0], 520.0f - 324.0f * 2) << n;  // depth never beyond L = 2
        EXPECT_LE(ctx.nodes[n].pos[0], 520.0f) << n;
    }
}

// ---------------------------------------------------------------------------
// Framing, draw order, selection.

TEST_F(View_Fixture, Framing) {
    const float canvas[2] = {800, 600};
    // Empty graph.
    ctx.pan[0] = 5;
    ctx.zoom = 2;
    // Without nodes there is no box to fit, so the framing returns to pan 0 and zoom 1 whatever
    // the view held before.
    graph_ui_frame_all(&graph, &ctx, false, canvas);
    EXPECT_EQ(ctx.pan[0], 0);
    EXPECT_EQ(ctx.zoom, 1);

    // One selected node of (240, 120) at the origin among others far away.
    Node_Handle sel = add(nodes::CORE_MATH_SCHEMA);
    Node_Handle far = add(nodes::CORE_MATH_SCHEMA);
    // Both cards are still at the origin, so this sync runs the first layout. The known boxes are
    // written after it, or the layout would overwrite them.
    graph_ui_sync(&graph, &ctx);
    ctx.nodes[sel].pos[0] = ctx.nodes[sel].pos[1] = 0;
    ctx.nodes[sel].size[0] = 240;
    ctx.nodes[sel].size[1] = 120;
    ctx.nodes[sel].selected = true;
    ctx.nodes[far].pos[0] = 2760;
    ctx.nodes[far].pos[1] = 0;
    ctx.nodes[far].size[0] = 240;
    ctx.nodes[far].size[1] = 120;
    graph_ui_frame_all(&graph, &ctx, false, canvas);
    // The card would fit at three times its size (720 / 240), but framing does not enlarge beyond
    // 1. Pan is in graph units, with screen = (position + pan) x zoom, so 400 - 120 = 280 and 300
    // - 60 = 240 put the card's centre at the canvas centre.
    EXPECT_FLOAT_EQ(ctx.zoom, 1);
    EXPECT_FLOAT_EQ(ctx.target_zoom, 1);
    EXPECT_FLOAT_EQ(ctx.pan[0], 280);
    EXPECT_FLOAT_EQ(ctx.pan[1], 240);

    // All nodes: 3000 units across fit whole, 40 pixels in from each side.
    graph_ui_frame_all(&graph, &ctx, true, canvas);
    // The box runs from 0 to 2760 + 240 = 3000, and 800 less 40 on each side leaves 720: zoom 0.24
    // and a pan of 400 / 0.24 - 1500, about 166.7.
    EXPECT_FLOAT_EQ(ctx.zoom, 720.0f / 3000);
    EXPECT_NEAR(ctx.pan[0], 400 / ctx.zoom - 1500, 1e-3);
    EXPECT_NEAR(ctx.pan[1], 300 / ctx.zoom - 60, 1e-3);
    for (Node_Handle n : {sel, far}) {
        const float left = (ctx.nodes[n].pos[0] + ctx.pan[0]) * ctx.zoom;
        EXPECT_GE(left, 40 - 1e-3f) << n;
        EXPECT_LE(left + 240 * ctx.zoom, 760 + 1e-3f) << n;
    }

    // A framing nobody asked for keeps the cards' words: 3000 units across
    // do not fit at that zoom, which keeps the right-hand card (the output's)
    // whole, 40 pixels in from the right.
    graph_ui_frame_all(&graph, &ctx, true, canvas, GRAPH_UI_READABLE_ZOOM);
    EXPECT_FLOAT_EQ(ctx.zoom, GRAPH_UI_READABLE_ZOOM);
    // The right edge at 3000 lands on pixel 760, and the left-hand card is allowed to run off the
    // canvas.
    EXPECT_NEAR((3000 + ctx.pan[0]) * ctx.zoom, 760, 1e-2);
    EXPECT_NEAR(ctx.pan[1], 300 / GRAPH_UI_READABLE_ZOOM - 60, 1e-3);

    // 6000 units across do not fit even at the least zoom: it stops there
    // and the view keeps the right-hand card whole.
    ctx.nodes[far].pos[0] = 5760;
    graph_ui_frame_all(&graph, &ctx, true, canvas);
    // Fitting 6000 units would need a zoom of 720 / 6000 = 0.12, which is below the least zoom.
    EXPECT_FLOAT_EQ(ctx.zoom, GRAPH_UI_MIN_ZOOM);
    EXPECT_NEAR((6000 + ctx.pan[0]) * ctx.zoom, 760, 1e-2);
    EXPECT_NEAR(ctx.pan[1], 300 / GRAPH_UI_MIN_ZOOM - 60, 1e-2);
}

// A framing asked to be checked again (as the canvas does after Frame All)
// takes the heights the cards measured at its zoom: taller there than they
// were, the zoom falls until they fit whole; a card drawn at another zoom is
// not taken for one drawn at it.
TEST_F(View_Fixture, ReframingTakesTheHeightsTheCardsMeasuredAtTheNewZoom) {
    const float canvas[2] = {800, 600};
    Node_Handle a = add(nodes::CORE_MATH_SCHEMA), b = add(nodes::CORE_MATH_SCHEMA);
    graph_ui_sync(&graph, &ctx);
    // Sizes and positions are set after the sync, since its first layout would replace them. They
    // form the same box of 3000 by 120 as in Framing.
    for (Node_Handle n : {a, b}) ctx.nodes[n].size[0] = 240, ctx.nodes[n].size[1] = 120;
    ctx.nodes[a].pos[0] = ctx.nodes[a].pos[1] = 0;
    ctx.nodes[b].pos[0] = 2760, ctx.nodes[b].pos[1] = 0;
    graph_ui_frame_all(&graph, &ctx, true, canvas);
    // The caller asks for the later checks by setting passes after the framing; graph_ui_reframe
    // acts on that request.
    ctx.reframe.passes = GRAPH_UI_REFRAME_PASSES;
    EXPECT_FLOAT_EQ(ctx.zoom, 720.0f / 3000);

    // Not yet drawn at that zoom: nothing changes.
    const float zoom = ctx.zoom, pan[2] = {ctx.pan[0], ctx.pan[1]};
    // The card grows, but measured_zoom does not yet equal the view's zoom, so this height counts
    // as measured at another zoom and must not be used.
    ctx.nodes[b].size[1] = 2400;
    graph_ui_reframe(&graph, &ctx);
    EXPECT_EQ(ctx.zoom, zoom);
    EXPECT_EQ(ctx.pan[0], pan[0]);

    // Drawn there, card b measured 2400 units tall: the zoom falls to fit it.
    ctx.measured_zoom = ctx.zoom;
    graph_ui_reframe(&graph, &ctx);
    // Height now decides: 600 less 80 leaves 520, and 520 / 2400 is about 0.217, less than the
    // 0.24 that the width would allow.
    EXPECT_NEAR(ctx.zoom, 520.0f / 2400, 1e-5);
    // The cards count as measured at the new zoom with the same heights, so the next pass finds
    // nothing to correct and no passes remain.
    ctx.measured_zoom = ctx.zoom;
    graph_ui_reframe(&graph, &ctx);
    EXPECT_EQ(ctx.reframe.passes, 0);
    for (Node_Handle n : {a, b}) {
        const float top = (ctx.nodes[n].pos[1] + ctx.pan[1]) * ctx.zoom;
        const float left = (ctx.nodes[n].pos[0] + ctx.pan[0]) * ctx.zoom;
        EXPECT_GE(top, 40 - 1e-2f) << n;
        EXPECT_LE(top + ctx.nodes[n].size[1] * ctx.zoom, 560 + 1e-2f) << n;
        EXPECT_GE(left, 0) << n;
        EXPECT_LE(left + 240 * ctx.zoom, 800) << n;
    }
    // Centred across: as much room left of a as right of b.
    const float left = ctx.pan[0] * ctx.zoom, right = 800 - (3000 + ctx.pan[0]) * ctx.zoom;
    // The box is 3000 x 0.217 = 650 pixels wide, which leaves about 75 on each side.
    EXPECT_NEAR(left, right, 0.5f);

    // A view panned after the framing is the user's: no pass moves it back.
    ctx.nodes[b].size[1] = 120;
    // The height is put back first, so this framing starts again from zoom 0.24.
    graph_ui_frame_all(&graph, &ctx, true, canvas);
    ctx.reframe.passes = GRAPH_UI_REFRAME_PASSES;
    ctx.pan[0] += 50;
    const float panned = ctx.pan[0];
    ctx.nodes[b].size[1] = 2400;
    // With measured_zoom matching and the card tall again, a pass would lower the zoom. The pan
    // moved by 50 is what tells it to leave the view alone.
    ctx.measured_zoom = ctx.zoom;
    graph_ui_reframe(&graph, &ctx);
    EXPECT_EQ(ctx.pan[0], panned);
    EXPECT_FLOAT_EQ(ctx.zoom, 720.0f / 3000);
    // The remaining passes are dropped as well, so later calls do not move the view either.
    EXPECT_EQ(ctx.reframe.passes, 0);
}

TEST_F(View_Fixture, BringToFrontAndSelectSingle) {
    for (int i = 0; i < 3; ++i) add(nodes::CORE_MATH_SCHEMA);
    // Positions away from the origin keep the layout from running; the sync then fills the draw
    // order with 0, 1, 2.
    for (int i = 0; i < 3; ++i) place((Node_Handle)i, 1, 1);
    graph_ui_sync(&graph, &ctx);
    graph_ui_bring_to_front(&ctx, 0);
    const std::vector<int32_t> once(ctx.draw_order.begin(), ctx.draw_order.end());
    EXPECT_EQ(once, (std::vector<int32_t>{1, 2, 0}));
    // Raising the card that is already on top changes nothing and adds no second entry.
    graph_ui_bring_to_front(&ctx, 0);
    EXPECT_EQ(std::vector<int32_t>(ctx.draw_order.begin(), ctx.draw_order.end()), once);

    // Selecting a card also raises it: the order goes from 1, 2, 0 to 2, 0, 1.
    graph_ui_select_single(&ctx, 1);
    EXPECT_TRUE(ctx.nodes[1].selected);
    EXPECT_FALSE(ctx.nodes[0].selected);
    EXPECT_EQ(ctx.draw_order.back(), 1);
    // INVALID_NODE clears the selection and leaves the draw order as it was.
    graph_ui_select_single(&ctx, nodes::INVALID_NODE);
    for (const Node_UI& v : ctx.nodes) EXPECT_FALSE(v.selected);
    EXPECT_EQ(ctx.draw_order.back(), 1);
}

}  // namespace

namespace {

TEST(View_Preconditions, NilArgumentsStopWithTheirTexts) {
    // These are static so that the lambdas in the table can name them without a capture.
    static nodes::Node_Graph graph = nodes::graph_create(nullptr);
    static Graph_UI_Context ctx = graph_ui_context_create(nullptr);
    static const float pos[2] = {0, 0};
    // The expected texts are patterns, so the square brackets are escaped; bare ones would form a
    // character class that matches a single letter. A null view for node_ui_instantiate is not
    // listed, because that call accepts it.
    const Death_Case cases[] = {
        {[] { graph_ui_sync(nullptr, &ctx); }, "\\[ui_nodes/graph_ui_sync\\] graph is nil"},
        {[] { graph_ui_sync(&graph, nullptr); }, "\\[ui_nodes/graph_ui_sync\\] ui_ctx is nil"},
        {[] { node_ui_instantiate(nullptr, &nodes::CORE_MATH_SCHEMA, &ctx, pos); },
         "\\[ui_nodes/node_ui_instantiate\\] graph is nil"},
        {[] { node_ui_instantiate(&graph, nullptr, &ctx, pos); }, "\\[ui_nodes/node_ui_instantiate\\] schema is nil"},
        {[] { graph_ui_auto_layout(nullptr, &ctx); }, "\\[ui_nodes/graph_ui_auto_layout\\] graph is nil"},
        {[] { graph_ui_auto_layout(&graph, nullptr); }, "\\[ui_nodes/graph_ui_auto_layout\\] ui_ctx is nil"},
        {[] { graph_ui_frame_all(nullptr, &ctx, true, pos); }, "\\[ui_nodes/graph_ui_frame_all\\] graph is nil"},
        {[] { graph_ui_frame_all(&graph, nullptr, true, pos); }, "\\[ui_nodes/graph_ui_frame_all\\] ui_ctx is nil"},
        {[] { graph_ui_bring_to_front(nullptr, 0); }, "\\[ui_nodes/graph_ui_bring_to_front\\] ui_ctx is nil"},
        {[] { graph_ui_select_single(nullptr, 0); }, "\\[ui_nodes/graph_ui_select_single\\] ui_ctx is nil"},
    };
    expect_deaths(cases);
}

}  // namespace
