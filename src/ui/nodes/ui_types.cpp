// View records of the node editor: lifetime, synchronisation with the graph,
// placement of new nodes, card heights and header colours, automatic layout,
// framing, draw order and selection.

#include "ui/nodes/ui_types.h"
#include "ui/nodes/ui_nodes_internal.h"

#include <algorithm>
#include <cmath>

#include "common/assert.h"
#include "common/memory.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/nodes/node_preview.h"

namespace ui_nodes {

namespace {

using nodes::node_type_id;
using nodes::Node_Type_Id;

// Ids are worked out at compile time from a namespace and a name. Changing either string gives
// another id, and nodes of that type would then miss their special cases below.
constexpr Node_Type_Id OPEN_PBR_ID = node_type_id("lumarek", "open_pbr_surface");
constexpr Node_Type_Id SURFACE_OUTPUT_ID = node_type_id("lumarek", "surface_output");
constexpr Node_Type_Id MATERIAL_OUTPUT_ID = node_type_id("blender", "material_output");
constexpr Node_Type_Id COLOR_RAMP_ID = node_type_id("blender", "color_ramp");
constexpr Node_Type_Id RGB_CURVE_ID = node_type_id("blender", "rgb_curve");
constexpr Node_Type_Id IMAGE_TEXTURE_ID = node_type_id("lumarek", "image_texture");
constexpr Node_Type_Id REROUTE_ID = nodes::REROUTE_TYPE_ID;

constexpr float WIDE_CARD_WIDTH = 268;

bool _is_wide_type(Node_Type_Id t) { return t == OPEN_PBR_ID || t == COLOR_RAMP_ID || t == RGB_CURVE_ID; }

float _default_width(Node_Type_Id t) {
    if (_is_wide_type(t)) return WIDE_CARD_WIDTH;
    if (t == REROUTE_ID) return 16;
    return 240;
}

// Grows the view array but does not shrink it, so a node made between two syncs can have a view.
// References into ctx->nodes taken before a call may dangle after it, as resize can move the
// elements.
void _grow_views(Graph_UI_Context* ctx, size_t count) {
    if (ctx->nodes.size() < count) ctx->nodes.resize(count, Node_UI{});
}

// A slot inside the array may still be free, which its invalid node handle shows.
bool _socket_is_live(const nodes::Node_Graph* graph, uint32_t socket) {
    return socket < graph->sockets.size() && graph->sockets[socket].node != nodes::INVALID_NODE;
}

// The two output types are known by id and need no schema; other types count as terminal by their
// schema's nature, and not at all when they have no schema.
bool _is_terminal(Node_Type_Id t) {
    if (t == SURFACE_OUTPUT_ID || t == MATERIAL_OUTPUT_ID) return true;
    const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(t);
    return schema != nullptr && schema->nature == nodes::Node_Nature::Terminal;
}

}  // namespace

// Handles past the end of the array are accepted, since the bounds test runs before the slot is
// read. The answer concerns the slot alone: it cannot tell that the slot was given to another node
// in the meantime.
bool _node_is_live(const nodes::Node_Graph* graph, nodes::Node_Handle node) {
    if (node >= graph->nodes.size()) return false;
    const nodes::Node& n = graph->nodes[node];
    return n.handle != nodes::INVALID_NODE && n.type_id != 0;
}

// ---------------------------------------------------------------------------
// Lifetime.

Graph_UI_Context graph_ui_context_create(std::pmr::memory_resource* allocator) {
    // A null argument means the default resource, so ctx.allocator is not null in a context made
    // here.
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    Graph_UI_Context ctx;
    ctx.nodes = std::pmr::vector<Node_UI>(allocator);
    ctx.pins = std::pmr::vector<Pin_UI>(allocator);
    ctx.draw_order = std::pmr::vector<int32_t>(allocator);
    ctx.allocator = allocator;
    return ctx;
}

// A null context is accepted and left alone.
void graph_ui_context_destroy(Graph_UI_Context* ctx) {
    if (ctx == nullptr) return;
    // Swapping with empty vectors gives the memory back to each array's own
    // allocator.
    std::pmr::vector<Node_UI>().swap(ctx->nodes);
    std::pmr::vector<Pin_UI>().swap(ctx->pins);
    std::pmr::vector<int32_t>().swap(ctx->draw_order);
    *ctx = Graph_UI_Context{};
    // A zoom of 0 fails the test at the start of graph_ui_sync, which would then set both zooms to
    // 1.
    ctx->zoom = 0;
    ctx->target_zoom = 0;
    ctx->canvas_box = 0;
    ctx->drag_node = 0;
    ctx->link_drag_node = 0;
    ctx->link_drag_socket = 0;
    ctx->hovered_pin = 0;
    ctx->hovered_link = 0;
    ctx->drop_target_socket = 0;
    ctx->pending_socket = 0;
}

// ---------------------------------------------------------------------------
// Header colours and heights.

std::array<float, 4> node_header_color(const nodes::Node_Schema* schema, nodes::Node_Type_Id type) {
    // The non-zero alpha matters: graph_ui_sync takes a header colour with alpha 0 as not yet set
    // and works it out again.
    auto rgb = [](float r, float g, float b) { return std::array<float, 4>{r, g, b, 0.96f}; };
    if (schema == nullptr) return rgb(0.22f, 0.25f, 0.32f);
    // The nature decides first, and each one but Pure_Function returns from this switch. Pure
    // functions go on to the lists of type ids below.
    switch (schema->nature) {
        case nodes::Node_Nature::Context_Input: return rgb(0.42f, 0.18f, 0.22f);
        case nodes::Node_Nature::Texture_Sample: return rgb(0.48f, 0.27f, 0.14f);
        case nodes::Node_Nature::Closure_Leaf:
        case nodes::Node_Nature::Closure_Mix: return rgb(0.16f, 0.35f, 0.23f);
        case nodes::Node_Nature::Terminal: return rgb(0.35f, 0.15f, 0.23f);
        case nodes::Node_Nature::Custom:
            // Group nodes have the Custom nature like others, so they are told apart by type id.
            if (type == nodes::GROUP_INSTANCE_TYPE_ID || type == nodes::GROUP_INPUT_TYPE_ID ||
                type == nodes::GROUP_OUTPUT_TYPE_ID)
                return rgb(0.14f, 0.35f, 0.32f);
            return rgb(0.22f, 0.24f, 0.28f);
        case nodes::Node_Nature::Pure_Function: break;
        default: return rgb(0.22f, 0.24f, 0.28f);
    }
    // These two are coloured like Texture_Sample nodes although their nature does not say so.
    static constexpr Node_Type_Id PROCEDURAL[] = {node_type_id("blender", "tex_noise"),
                                                  node_type_id("blender", "tex_wave")};
    static constexpr Node_Type_Id VECTOR_GROUP[] = {
        node_type_id("blender", "normal_map"),          node_type_id("blender", "bump"),
        node_type_id("blender", "mapping"),             node_type_id("mtlx", "ND_dotproduct_vector3"),
        node_type_id("mtlx", "ND_normalize_vector3"),   node_type_id("mtlx", "ND_place2d_vector2")};
    static constexpr Node_Type_Id COLOR_GROUP[] = {
        node_type_id("core", "constant_color"),      node_type_id("core", "mix_color"),
        node_type_id("blender", "color_ramp"),       node_type_id("blender", "rgb_curve"),
        node_type_id("blender", "hue_saturation"),   node_type_id("blender", "invert"),
        node_type_id("blender", "gamma"),            node_type_id("mtlx", "ND_add_color3"),
        node_type_id("mtlx", "ND_multiply_color3"),  node_type_id("mtlx", "ND_subtract_color3"),
        node_type_id("mtlx", "ND_divide_color3"),    node_type_id("mtlx", "ND_power_color3"),
        node_type_id("mtlx", "ND_ln_color3"),        node_type_id("mtlx", "ND_exp_color3"),
        node_type_id("mtlx", "ND_mix_color3"),       node_type_id("mtlx", "ND_invert_color3"),
        node_type_id("mtlx", "ND_remap_color3"),     node_type_id("mtlx", "ND_contrast_color3"),
        node_type_id("mtlx", "ND_clamp_color3"),     node_type_id("mtlx", "ND_artistic_ior")};
    // The lists are tried in order and the first that holds the type wins; a pure function in none
    // of them gets the last colour.
    auto in = [type](std::span<const Node_Type_Id> ids) { return std::find(ids.begin(), ids.end(), type) != ids.end(); };
    if (in(PROCEDURAL)) return rgb(0.48f, 0.27f, 0.14f);
    if (in(VECTOR_GROUP)) return rgb(0.24f, 0.21f, 0.46f);
    if (in(COLOR_GROUP)) return rgb(0.43f, 0.37f, 0.13f);
    return rgb(0.17f, 0.32f, 0.40f);
}

// Estimates a card's height without drawing it: 33 for each row, 62 for the fixed parts, and extra
// room for editors and the preview. A plain node with two inputs and one output gives 3 * 33 + 62
// = 161, or 233 when one input is an unlinked Vector3. A null view means neither collapsed nor
// previewed.
float _estimate_node_unscaled_height(const nodes::Node_Graph* graph, nodes::Node_Handle node, const Node_UI* view) {
    if (node == nodes::INVALID_NODE || node >= graph->nodes.size()) return 110;
    const nodes::Node& n = graph->nodes[node];
    // This and the collapsed case return before the final clamp, whose minimum of 76 would be too
    // tall for them.
    if (n.type_id == REROUTE_ID) return 20;
    if (view != nullptr && view->collapsed) return 34;
    float rows;
    if (n.type_id == RGB_CURVE_ID || n.type_id == COLOR_RAMP_ID) {
        // A fixed figure, because these nodes keep stops or points in their inputs, and the number
        // of inputs says nothing about the rows drawn.
        rows = 3;
    } else {
        rows = (float)(n.inputs.size() + n.outputs.size());
        const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(n.type_id);
        if (schema != nullptr && schema->dynamic_kind == nodes::Schema_Dynamic_Kind::Variadic) rows += 1;
    }
    float h = rows * 33 + 44 + 18;
    if (n.type_id == RGB_CURVE_ID) h += 220;
    if (n.type_id == IMAGE_TEXTURE_ID) h += 36;
    if (n.type_id == COLOR_RAMP_ID) h += 120;
    for (nodes::Socket_Handle s : n.inputs) {
        const nodes::Node_Socket& sock = nodes::socket_get(graph, s);
        // A linked input takes its value from the link, so no room is added for a vector editor.
        if (sock.link_count != 0) continue;
        if (sock.type == nodes::Socket_Type::Vector2) h += 48;
        if (sock.type == nodes::Socket_Type::Vector3) h += 72;
        if (sock.type == nodes::Socket_Type::Vector4) h += 96;
    }
    if (view != nullptr && view->show_preview && node_supports_preview(n.type_id)) h += 88;
    return std::clamp(h, 76.0f, 680.0f);
}

// ---------------------------------------------------------------------------
// Synchronisation.

void graph_ui_sync(nodes::Node_Graph* graph, Graph_UI_Context* ctx) {
    // Brings the view records in step with the graph. Afterwards there is one view per node slot
    // and one pin per socket slot, drags and hovers no longer name dead nodes or sockets, and the
    // draw order lists each live node once. The order of the steps matters: the layout at the end
    // relies on views that already exist.
    LMK_ASSERT(graph != nullptr, "[ui_nodes/graph_ui_sync] graph is nil");
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/graph_ui_sync] ui_ctx is nil");

    // 1. Zoom repair.
    if (!(ctx->zoom > 0.05f)) {
        // NaN lands here too: it fails the comparison with 0.05, which is why the test is written
        // as a negation.
        ctx->zoom = 1;
        ctx->target_zoom = 1;
    } else if (!(ctx->target_zoom > 0.05f)) {
        ctx->target_zoom = ctx->zoom;
    }

    // 2-3. One view per node slot.
    const size_t node_count = graph->nodes.size();
    // A view has the same index as its node, so the array follows the slot count both up and down.
    // Existing views keep their contents.
    ctx->nodes.resize(node_count, Node_UI{});
    bool any_placed = false;
    size_t live_count = 0;
    for (size_t i = 0; i < node_count; ++i) {
        Node_UI& view = ctx->nodes[i];
        const nodes::Node& n = graph->nodes[i];
        if (n.handle == nodes::INVALID_NODE || n.type_id == 0) {
            // The rest of a dead slot's view is left as it is; just its selection is dropped, so
            // it does not count as selected.
            view.selected = false;
            continue;
        }
        ++live_count;
        const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(n.type_id);
        if (schema != nullptr) {
            // A title that differs from the schema's name means a new view or a slot that now
            // holds another type, so title and colour are refreshed together.
            if (view.title.empty() || view.title != schema->name) {
                view.title = schema->name;
                auto c = node_header_color(schema, n.type_id);
                std::copy(c.begin(), c.end(), view.header_color);
            }
        } else if (view.title.empty()) {
            // A node without a schema gets this name only while its title is empty; a title set
            // earlier stays.
            view.title = "node";
            auto c = node_header_color(nullptr, n.type_id);
            std::copy(c.begin(), c.end(), view.header_color);
        }
        // A size of zero means that the card has not been measured yet; drawing it replaces this
        // first guess.
        if (view.size[0] <= 0 || view.size[1] <= 0) {
            view.size[0] = _default_width(n.type_id);
            if (n.type_id == REROUTE_ID) view.size[1] = 16;
            else if (n.type_id == OPEN_PBR_ID) view.size[1] = 420;
            else view.size[1] = _estimate_node_unscaled_height(graph, (nodes::Node_Handle)i, &view);
        } else if (_is_wide_type(n.type_id) && view.size[0] < WIDE_CARD_WIDTH) {
            view.size[0] = WIDE_CARD_WIDTH;
        }
        if (view.header_color[3] <= 0) {
            auto c = node_header_color(schema, n.type_id);
            std::copy(c.begin(), c.end(), view.header_color);
        }
        // One live node away from the origin is enough to prevent the automatic layout at the end.
        if (std::fabs(view.pos[0]) > 0.001f || std::fabs(view.pos[1]) > 0.001f) any_placed = true;
    }

    // 4. One pin per socket slot, cleared for this frame.
    ctx->pins.resize(graph->sockets.size(), Pin_UI{});
    // A pin that is not drawn this time must not look drawn because of the frame before. The other
    // fields of a surviving pin keep their values.
    for (Pin_UI& pin : ctx->pins) {
        pin.drawn = false;
        pin.box = 0;
    }

    // 5. Handles that name something gone.
    if (ctx->drag_node != nodes::INVALID_NODE && !_node_is_live(graph, ctx->drag_node)) {
        ctx->drag_node = nodes::INVALID_NODE;
        ctx->drag_node_moved = false;
    }
    bool drag_node_gone = ctx->link_drag_node != nodes::INVALID_NODE && !_node_is_live(graph, ctx->link_drag_node);
    bool drag_socket_gone =
        ctx->link_drag_socket != nodes::INVALID_SOCKET && !_socket_is_live(graph, ctx->link_drag_socket);
    // Losing either end stops the whole link drag, so node and socket are cleared together.
    if (drag_node_gone || drag_socket_gone) {
        ctx->link_drag_active = false;
        ctx->link_drag_node = nodes::INVALID_NODE;
        ctx->link_drag_socket = nodes::INVALID_SOCKET;
    }
    for (uint32_t* s : {&ctx->hovered_pin, &ctx->drop_target_socket, &ctx->pending_socket}) {
        if (*s != nodes::INVALID_SOCKET && !_socket_is_live(graph, *s)) *s = nodes::INVALID_SOCKET;
    }
    if (ctx->hovered_link != INVALID_LINK && ctx->hovered_link >= graph->links.size()) ctx->hovered_link = INVALID_LINK;

    // 6. Draw order: first occurrence of every live node, then new nodes on top.
    std::pmr::vector<uint8_t> seen(node_count, 0, common::temp_allocator());
    // The list is compacted in place, which works because kept cannot pass the reading position.
    // With nodes 0 to 3 live, the order 2, 0, 2, 5 becomes 2, 0, and the loop below then appends 1
    // and 3.
    size_t kept = 0;
    for (int32_t h : ctx->draw_order) {
        // The tests depend on their order: a negative entry is dropped before the cast, and seen
        // is indexed only once the handle is known to be in range.
        if (h < 0 || !_node_is_live(graph, (nodes::Node_Handle)h) || seen[(size_t)h]) continue;
        seen[(size_t)h] = 1;
        ctx->draw_order[kept++] = h;
    }
    ctx->draw_order.resize(kept);
    for (size_t i = 0; i < node_count; ++i) {
        if (!seen[i] && _node_is_live(graph, (nodes::Node_Handle)i)) ctx->draw_order.push_back((int32_t)i);
    }

    // 7. A graph whose nodes were all created at the origin is laid out once.
    if (!ctx->layout_done && live_count >= 2 && !any_placed) graph_ui_auto_layout(graph, ctx);
}

nodes::Node_Handle node_ui_instantiate(nodes::Node_Graph* graph, const nodes::Node_Schema* schema,
                                       Graph_UI_Context* ctx, const float pos[2]) {
    LMK_ASSERT(graph != nullptr, "[ui_nodes/node_ui_instantiate] graph is nil");
    LMK_ASSERT(schema != nullptr, "[ui_nodes/node_ui_instantiate] schema is nil");
    nodes::Node_Handle node = nodes::node_instantiate(graph, schema);
    // Without a context the node is still created in the graph, just with no view yet.
    if (ctx == nullptr || node == nodes::INVALID_NODE) return node;
    _grow_views(ctx, (size_t)node + 1);
    Node_UI& view = ctx->nodes[node];
    // The view at this index may hold data of an earlier node, so it is wiped before it is filled.
    view = Node_UI{};
    view.pos[0] = pos[0];
    view.pos[1] = pos[1];
    view.size[0] = _default_width(schema->type_id);
    // A positive height keeps graph_ui_sync from estimating one; the measured size takes its place
    // when the card is drawn.
    view.size[1] = schema->type_id == REROUTE_ID ? 16 : 120;
    view.title = schema->name;
    auto c = node_header_color(schema, schema->type_id);
    std::copy(c.begin(), c.end(), view.header_color);
    graph_ui_bring_to_front(ctx, node);
    return node;
}

// ---------------------------------------------------------------------------
// Layout and framing.

void graph_ui_auto_layout(nodes::Node_Graph* graph, Graph_UI_Context* ctx) {
    // Places the nodes in columns, with the sinks on the right and their sources to the left, then
    // frames the result. The depth of a node gives its column, the mean y of the cards it feeds
    // gives its place in the column, and the estimated heights give the final y. Existing
    // positions are overwritten.
    LMK_ASSERT(graph != nullptr, "[ui_nodes/graph_ui_auto_layout] graph is nil");
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/graph_ui_auto_layout] ui_ctx is nil");
    const size_t n = graph->nodes.size();
    if (n == 0) return;
    _grow_views(ctx, n);

    std::pmr::memory_resource* temp = common::temp_allocator();
    std::pmr::vector<uint8_t> alive(n, 0, temp);
    int64_t live = 0;
    for (size_t i = 0; i < n; ++i) {
        alive[i] = _node_is_live(graph, (nodes::Node_Handle)i) ? 1 : 0;
        live += alive[i];
    }
    if (live == 0) return;

    // Columns by the longest path to the sink; the bound L stops cycles.
    std::pmr::vector<int64_t> depth(n, 0, temp);
    int64_t max_depth = 0;
    auto link_usable = [&](const nodes::Node_Link& l) {
        return l.from_node < n && l.to_node < n && alive[l.from_node] && alive[l.to_node];
    };
    // Each pass moves the source of a link at least one column beyond its target. With links A to
    // B, B to Out and A to Out, Out stays at 0, B gets 1 and A ends at 2, although it also feeds
    // Out directly. Without a cycle, as many passes as there are live nodes are enough.
    for (int64_t pass = 0; pass < live; ++pass) {
        bool changed = false;
        for (const nodes::Node_Link& l : graph->links) {
            if (!link_usable(l)) continue;
            int64_t candidate = depth[l.to_node] + 1;
            // Around a cycle the depths would keep climbing; the second condition caps them at the
            // number of live nodes.
            if (candidate > depth[l.from_node] && candidate <= live) {
                depth[l.from_node] = candidate;
                max_depth = std::max(max_depth, candidate);
                changed = true;
            }
        }
        if (!changed) break;
    }

    // Unconnected nodes leave the output's column.
    size_t terminal = n;
    // The first live terminal by slot is taken, and the value n means that none was found.
    for (size_t i = 0; i < n && terminal == n; ++i)
        if (alive[i] && _is_terminal(graph->nodes[i].type_id)) terminal = i;
    if (terminal < n) {
        std::pmr::vector<uint8_t> linked(n, 0, temp);
        for (const nodes::Node_Link& l : graph->links) {
            if (l.from_node < n) linked[l.from_node] = 1;
            if (l.to_node < n) linked[l.to_node] = 1;
        }
        for (size_t i = 0; i < n; ++i) {
            // The chosen terminal and any node with a link keep their column. Other nodes still at
            // depth 0, further terminals included, move to column 1.
            if (i == terminal || !alive[i] || linked[i] || depth[i] != 0) continue;
            depth[i] = 1;
            max_depth = std::max<int64_t>(max_depth, 1);
        }
    }

    std::pmr::vector<uint32_t> members(temp);
    std::pmr::vector<double> keys(temp);
    // Columns have to be placed from 0 upwards, because the sort keys read the y positions that
    // this run has already given to lower columns.
    for (int64_t k = 0; k <= max_depth; ++k) {
        members.clear();
        keys.clear();
        for (size_t i = 0; i < n; ++i)
            if (alive[i] && depth[i] == k) members.push_back((uint32_t)i);
        for (uint32_t m : members) {
            // Column 0 is sorted by slot. Further left a card aims for the mean y of the cards it
            // feeds: targets at 100 and 300 give 200. A card without such a target uses its slot
            // number times 140.
            double key;
            if (k == 0) {
                key = (double)m * 100;
            } else {
                double sum = 0;
                int count = 0;
                for (const nodes::Node_Link& l : graph->links) {
                    // In a cycle a target can lie in the same or a higher column, which this run
                    // has not placed yet, so its y is left out of the mean.
                    if (l.from_node != m || l.to_node >= n || !alive[l.to_node] || depth[l.to_node] >= k) continue;
                    sum += ctx->nodes[l.to_node].pos[1];
                    ++count;
                }
                key = count > 0 ? sum / count : (double)m * 140;
            }
            keys.push_back(key);
        }
        // Stable insertion sort: a member passes its predecessor only when
        // its key is strictly smaller.
        for (size_t i = 1; i < members.size(); ++i) {
            // Keys and members are swapped together to stay paired. Members were gathered by slot,
            // so equal keys stay in slot order.
            for (size_t j = i; j > 0 && keys[j] < keys[j - 1]; --j) {
                std::swap(keys[j], keys[j - 1]);
                std::swap(members[j], members[j - 1]);
            }
        }
        float total = 0;
        for (size_t i = 0; i < members.size(); ++i) {
            Node_UI& view = ctx->nodes[members[i]];
            // The estimate overwrites a measured height until the card is drawn again.
            view.size[1] = _estimate_node_unscaled_height(graph, members[i], &view);
            total += view.size[1] + (i > 0 ? 44.0f : 0.0f);
        }
        // Column 0 stands at x = 520 and column 2 at -128. The step of 324 leaves 56 between
        // columns even beside a card 268 wide.
        float x = 520.0f - 324.0f * (float)k;
        // Centres the column on y = 220. Two cards 161 and 100 high make 305 with the gap of 44,
        // so they start at 67.5 and 272.5.
        float y = 220.0f - total / 2;
        for (uint32_t m : members) {
            Node_UI& view = ctx->nodes[m];
            // A reroute is far narrower than a card, so it is moved in from the column's left
            // edge.
            view.pos[0] = graph->nodes[m].type_id == REROUTE_ID ? x + 90 : x;
            view.pos[1] = y;
            y += view.size[1] + 44;
        }
    }

    // Set only once nodes have been placed. The early returns for a graph without live nodes leave
    // it unset, so a later sync can still lay the graph out.
    ctx->layout_done = true;
    // The canvas rectangle may be empty or very small at this point, so a view of at least 720 by
    // 520 is assumed.
    const float view[2] = {std::fmax(ctx->canvas_rect.max[0] - ctx->canvas_rect.min[0], 720.0f),
                           std::fmax(ctx->canvas_rect.max[1] - ctx->canvas_rect.min[1], 520.0f)};
    graph_ui_frame_all(graph, ctx, true, view, GRAPH_UI_READABLE_ZOOM);
}

// Frames at a zoom between `least_zoom` and `most_zoom`; false when there is
// nothing to frame (the view is then reset).
static bool _frame(const nodes::Node_Graph* graph, Graph_UI_Context* ctx, bool all_nodes, const float view_size[2],
                   float least_zoom, float most_zoom) {
    auto reset = [ctx] {
        ctx->pan[0] = ctx->pan[1] = 0;
        ctx->zoom = ctx->target_zoom = 1;
        return false;
    };
    // Graph and views can differ in length between syncs, so only the slots that both have are
    // read.
    const size_t n = std::min(graph->nodes.size(), ctx->nodes.size());
    if (n < 1) return reset();

    bool only_selected = false;
    // Looks for one live selected node. When there is none, all live nodes are framed even though
    // the caller asked for the selection.
    if (!all_nodes) {
        for (size_t i = 0; i < n && !only_selected; ++i)
            only_selected = ctx->nodes[i].selected && _node_is_live(graph, (nodes::Node_Handle)i);
    }
    // The bounds (canvas units) of the framed cards as drawn at zoom z: a
    // card's least width on screen and a reroute's dot take more canvas the
    // further out the view is.
    float mn[2], mx[2];
    auto bounds_at = [&](float z) {
        // Inverted infinite bounds make the test at the end fail when no card was counted.
        mn[0] = mn[1] = INFINITY, mx[0] = mx[1] = -INFINITY;
        for (size_t i = 0; i < n; ++i) {
            if (!_node_is_live(graph, (nodes::Node_Handle)i)) continue;
            const Node_UI& v = ctx->nodes[i];
            if (only_selected && !v.selected) continue;
            float drawn[2];
            card_screen_size(graph, (nodes::Node_Handle)i, v, z, drawn);
            for (int a = 0; a < 2; ++a) {
                mn[a] = std::min(mn[a], v.pos[a]);
                // The drawn size is in screen pixels and the position in canvas units, hence the
                // division by z.
                mx[a] = std::max(mx[a], v.pos[a] + std::max(drawn[a], 1.0f) / z);
            }
        }
        return mn[0] <= mx[0];
    };
    if (!bounds_at(most_zoom)) return reset();

    const float view[2] = {std::fmax(view_size[0], 320.0f), std::fmax(view_size[1], 240.0f)};
    // The floor of 100 keeps the divisors in the fit below away from zero.
    auto extent = [&](int a) { return std::max(mx[a] - mn[a], 100.0f); };
    // The largest zoom at which the cards as drawn there fit 40 pixels in from
    // every side. Their bounds only grow as the zoom falls, so each step from
    // the most zoom lowers it until it holds.
    float zoom = most_zoom;
    bounds_at(zoom);
    for (int step = 0; step < 8; ++step) {
        // The tighter axis decides: a view of 1280 by 720 and bounds of 2400 by 800 give 1200 /
        // 2400 = 0.5 and 640 / 800 = 0.8, so 0.5 goes into the clamp.
        const float fit = std::clamp(std::min((view[0] - 80) / extent(0), (view[1] - 80) / extent(1)), least_zoom, most_zoom);
        // Computed before the test, so mn and mx belong to the final zoom whether the loop breaks
        // or runs out of steps.
        bounds_at(fit);
        if (fit == zoom) break;
        zoom = fit;
    }
    // Centred; a graph too wide for the view keeps its right-hand side (the
    // output) whole, 40 pixels in from the right edge.
    float centre[2];
    // Example of the second case: with a view 1280 wide, zoom 0.5 and a right bound of 1000, the
    // centre is 1000 - 600 / 0.5 = -200. The right bound then lands at 640 + 1200 * 0.5 = 1240, 40
    // pixels from the edge. The half pixel absorbs rounding when the graph just fits.
    centre[0] = view[0] - 80 >= extent(0) * zoom - 0.5f ? (mn[0] + mx[0]) / 2 : mx[0] - (view[0] * 0.5f - 40) / zoom;
    centre[1] = (mn[1] + mx[1]) / 2;
    // This takes a canvas point to be drawn at (point + pan) * zoom, which puts the centre in the
    // middle of the view.
    for (int a = 0; a < 2; ++a) ctx->pan[a] = view[a] * 0.5f / zoom - centre[a];
    // Both zooms are set, so no older target is left for the view to move towards.
    ctx->zoom = ctx->target_zoom = zoom;
    return true;
}

void graph_ui_frame_all(const nodes::Node_Graph* graph, Graph_UI_Context* ctx, bool all_nodes,
                        const float view_size[2], float least_zoom) {
    LMK_ASSERT(graph != nullptr, "[ui_nodes/graph_ui_frame_all] graph is nil");
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/graph_ui_frame_all] ui_ctx is nil");
    // Kept for graph_ui_reframe, which the caller asks for with `passes`.
    ctx->reframe = {};
    // The request and the resulting view are recorded with 0 passes, so graph_ui_reframe does
    // nothing until a caller raises that number. When there was nothing to frame, the record stays
    // empty.
    if (_frame(graph, ctx, all_nodes, view_size, least_zoom, 1))
        ctx->reframe = {0, all_nodes, least_zoom, {view_size[0], view_size[1]}, {ctx->pan[0], ctx->pan[1]}, ctx->zoom};
}

// Repeats the last framing once the cards have been measured, since the first one may rest on
// estimated heights. The pan and zoom are compared exactly with the recorded ones: any difference
// means that something else has moved the view, and the remaining passes are given up.
void graph_ui_reframe(const nodes::Node_Graph* graph, Graph_UI_Context* ctx) {
    LMK_ASSERT(graph != nullptr, "[ui_nodes/graph_ui_reframe] graph is nil");
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/graph_ui_reframe] ui_ctx is nil");
    Graph_UI_Context::Reframe& asked = ctx->reframe;
    if (asked.passes == 0) return;
    // A view panned or zoomed since, or a card being dragged, is the user's.
    if (ctx->pan[0] != asked.pan[0] || ctx->pan[1] != asked.pan[1] || ctx->zoom != asked.zoom ||
        ctx->target_zoom != asked.zoom || ctx->drag_node != nodes::INVALID_NODE) {
        asked.passes = 0;
        return;
    }
    // Until the cards have been drawn at the framing's zoom, their heights are
    // another zoom's.
    if (ctx->measured_zoom != ctx->zoom) return;
    // A pass is used up only after the measurement test, so calls that are still waiting for the
    // cards to be drawn cost nothing.
    asked.passes -= 1;
    // Never above the zoom the cards were just measured at, so the last pass
    // leaves them whole; where they fit there, the view only centres them.
    const float measured = ctx->zoom;
    // The least zoom is lowered along with the measured one because std::clamp in _frame needs a
    // low bound that does not exceed the high one. The passes end early when there is nothing to
    // frame or the zoom did not fall, as the cards were already measured at that zoom.
    if (!_frame(graph, ctx, asked.all_nodes, asked.view_size, std::min(asked.least_zoom, measured), measured) ||
        ctx->zoom >= measured)
        asked.passes = 0;
    // The new view becomes the reference for the next call, which would otherwise take this change
    // for the user's.
    asked.pan[0] = ctx->pan[0], asked.pan[1] = ctx->pan[1], asked.zoom = ctx->zoom;
}

// The end of the list is the top of the stack. The old entry is erased first so that the node is
// not listed twice; a node that is not listed yet is simply added.
void graph_ui_bring_to_front(Graph_UI_Context* ctx, nodes::Node_Handle node) {
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/graph_ui_bring_to_front] ui_ctx is nil");
    auto it = std::find(ctx->draw_order.begin(), ctx->draw_order.end(), (int32_t)node);
    if (it != ctx->draw_order.end()) ctx->draw_order.erase(it);
    ctx->draw_order.push_back((int32_t)node);
}

// Passing INVALID_NODE clears the selection and leaves the draw order as it is.
void graph_ui_select_single(Graph_UI_Context* ctx, nodes::Node_Handle node) {
    LMK_ASSERT(ctx != nullptr, "[ui_nodes/graph_ui_select_single] ui_ctx is nil");
    for (size_t i = 0; i < ctx->nodes.size(); ++i) ctx->nodes[i].selected = (i == node);
    if (node != nodes::INVALID_NODE) graph_ui_bring_to_front(ctx, node);
}

}  // namespace ui_nodes
