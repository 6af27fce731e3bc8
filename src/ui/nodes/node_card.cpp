// The node editor's cards: a node drawn as a card with its header, pins,
// rows of inputs and outputs, inline widgets and preview, and the socket
// descriptions and pin boxes the rows are built from.

#include "ui/nodes/node_editor_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/assert.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/nodes/node_preview.h"
#include "ui/widgets.h"

namespace ui_nodes {

namespace {

// The texts of every box opened since `first` (a card and all it holds) are
// fitted to their boxes: a card shrinks with the zoom, its font does not.
// They are cut in the middle: socket names of one card often share their
// start ("transmission_dispersion_scale", "transmission_dispersion_abbe")
// and differ at the end.
void fit_texts_from(ui::UI_Context* ctx, uint32_t first) {
    for (size_t i = first; i < ctx->boxes.size(); ++i)
        if (ctx->boxes[i].flags & ui::Draw_Text) ctx->boxes[i].flags |= ui::Fit_Text | ui::Fit_Text_Middle;
}

}  // namespace

// ---------------------------------------------------------------------------
// [card] socket descriptions

const nodes::Socket_Desc* _find_socket_desc(const nodes::Node_Schema* schema, std::string_view identifier,
                                            bool is_output) {
    if (!schema) return nullptr;
    for (const nodes::Socket_Desc& d : schema->sockets)
        if (d.is_output == is_output && d.identifier == identifier) return &d;
    for (const nodes::Socket_Desc& d : schema->element_sockets)
        if (d.is_output == is_output && identifier.substr(0, d.identifier.size()) == d.identifier) return &d;
    return nullptr;
}

bool _is_rgb_curve_internal_socket(std::string_view id) {
    for (std::string_view p : {"pt_", "r_pt_", "g_pt_", "b_pt_", "c_pt_"})
        if (id.substr(0, p.size()) == p) return true;
    constexpr std::string_view tail = "_count";
    if (id.size() >= tail.size() && id.substr(id.size() - tail.size()) == tail) return true;
    return id == "point_count";
}

uint32_t _emit_socket_pin_box(ui::UI_Context* ctx, Socket_Handle socket, Socket_Hint shape, bool filled,
                              const float anchor[2], const float offset[2], float size, const float color[4]) {
    push_id_value(ctx, 0x500000 + (uint64_t)socket);
    uint32_t flags = ui::Floating | ui::No_Hit | ui::Draw_Background | ui::Draw_Border;
    float w = size, h = size, radius = size / 2;
    switch (shape) {
        case Socket_Hint::Context_Default:
            flags |= ui::Draw_Diamond_Pin;
            w = h = R(1.28f * size);
            radius = 0;
            break;
        case Socket_Hint::Texture_Index: radius = 2; break;
        case Socket_Hint::Closure: h = R(1.45f * size); break;
        default: break;
    }
    const uint32_t i = ui::box_begin(ctx, "SocketPin", flags);
    ui::UI_Box& b = ctx->boxes[i];
    box_size(b, fixed(w), fixed(h));
    b.anchor[0] = anchor[0], b.anchor[1] = anchor[1];
    b.pivot[0] = b.pivot[1] = 0.5f;
    b.fixed_pos[0] = offset[0], b.fixed_pos[1] = offset[1];
    ui::wu::radius_all(b, radius);
    const bool capsule = shape == Socket_Hint::Closure;
    if (filled) {
        put(b.bg_color, color);
        put(b.border_color, 0.06f, 0.06f, 0.08f, 1);
        b.border_width = capsule ? 1.75f : 1.25f;
    } else {
        put(b.bg_color, 0.12f, 0.13f, 0.15f, 1);
        put(b.border_color, color);
        b.border_width = capsule ? 2.25f : 1.75f;
    }
    ui::box_end(ctx);
    ui::pop_id(ctx);
    return i;
}

// ---------------------------------------------------------------------------
// [card] _draw_standard_node

namespace {

struct Badge_Style {
    const char* text;
    float bg[4];
    float fg[4];
};

const Badge_Style& badge_style(nodes::Node_Type_Id type) {
    static const Badge_Style styles[5] = {
        {"L", {0.46f, 0.28f, 0.78f, 0.90f}, {0.96f, 0.94f, 1.00f, 1}},
        {"MX", {0.05f, 0.56f, 0.78f, 0.90f}, {0.92f, 0.98f, 1.00f, 1}},
        {"USD", {0.18f, 0.52f, 0.67f, 0.90f}, {0.92f, 0.98f, 1.00f, 1}},
        {"B", {0.85f, 0.44f, 0.05f, 0.90f}, {1.00f, 0.96f, 0.90f, 1}},
        {"C", {0.28f, 0.30f, 0.35f, 0.85f}, {0.85f, 0.87f, 0.90f, 1}},
    };
    const uint32_t ns = (uint32_t)(type & 0xFFFFFFFFu);
    if (ns == nodes::fnv1a32("lumarek")) return styles[0];
    if (ns == nodes::fnv1a32("mtlx")) return styles[1];
    if (ns == nodes::fnv1a32("usd")) return styles[2];
    if (ns == nodes::fnv1a32("blender")) return styles[3];
    return styles[4];
}

struct Pbr_Group {
    std::string_view prefix, title;
};
constexpr Pbr_Group PBR_GROUPS[9] = {{"base_", "Base"},         {"specular_", "Specular"},
                                     {"transmission_", "Transmission"}, {"subsurface_", "Subsurface"},
                                     {"coat_", "Coat"},         {"fuzz_", "Fuzz"},
                                     {"thin_film_", "Thin Film"}, {"emission_", "Emission"},
                                     {"", "Geometry"}};

int pbr_group_of(std::string_view id) {
    for (int g = 0; g < 8; ++g)
        if (id.substr(0, PBR_GROUPS[g].prefix.size()) == PBR_GROUPS[g].prefix) return g;
    return 8;
}

// Below this zoom a row is too short for a line of text: the card shows its
// header colour, rows and pins without words, and every measure follows the
// zoom, so the card keeps its shape and a graph of any size can be seen
// whole (Frame All) at the least zoom.
constexpr float CARD_WORDS_ZOOM = 16.0f / 28.0f;
// The least header that holds a line of its title.
constexpr float CARD_LEAST_HEADER = 16;

// Measures of one card at one zoom, in screen pixels unless said otherwise.
struct Card_Measures {
    float zoom;
    bool words;  // labels, titles and header buttons shown
    float width;         // canvas units: the card's width at zoom 1
    float screen_width;  // the card's width on screen
    float header, row, gap, pad_tb, pad_lr, hpad, hgap, radius, border, pin, collapse, preview_toggle, group_header,
        tex_row, thumb;
};

// The card's width at zoom 1 (canvas units) and its least width on screen.
float _card_width(const Node_UI& view, nodes::Node_Type_Id type) {
    const bool wide = type == OPEN_PBR_ID || type == COLOR_RAMP_ID || type == RGB_CURVE_ID;
    return std::max(view.size[0], wide ? 268.0f : type == REROUTE_ID ? 16.0f : 240.0f);
}
float _card_least_screen_width(float zoom) { return zoom >= CARD_WORDS_ZOOM ? 80.0f : 8.0f; }

Card_Measures card_measures(const Node_UI& view, nodes::Node_Type_Id type, float zoom) {
    Card_Measures m;
    m.zoom = zoom;
    m.width = _card_width(view, type);
    m.words = zoom >= CARD_WORDS_ZOOM;
    // Sizes that hold words keep the least that fits them while words show.
    auto sized = [&](float base, float least) { return m.words ? scaled(zoom, base, least) : std::max(R(zoom * base), 1.0f); };
    m.screen_width = std::max(R(zoom * m.width), _card_least_screen_width(zoom));
    m.header = sized(32, CARD_LEAST_HEADER);
    m.row = sized(28, 16);
    m.gap = sized(6, 2);
    m.pad_tb = sized(8, 3);
    m.pad_lr = sized(12, 4);
    m.hpad = sized(8, 3);
    m.hgap = sized(5, 2);
    m.radius = std::max(zoom * 6, m.words ? 4.0f : 2.0f);
    m.border = view.selected ? 2.0f : 1.25f;
    m.pin = scaled(zoom, 11, 6);
    m.collapse = sized(20, 12);
    m.preview_toggle = sized(22, 14);
    m.group_header = sized(20, 15);
    m.tex_row = sized(56, 44);
    m.thumb = sized(72, 54);
    return m;
}

// What the steps of one card share.
struct Card_Frame {
    ui::UI_Context* ctx = nullptr;
    nodes::Node_Graph* graph = nullptr;
    Graph_UI_Context* graph_ui = nullptr;
    Node_Handle node = INVALID_NODE;
    nodes::Node_Type_Id type = 0;
    const nodes::Node_Schema* schema = nullptr;
    float zoom = 1;
    Card_Measures measures{};
    uint32_t card = 0;            // the card's box
    ui::Cache_Lookup prev_card{};  // its rectangle last frame
    float origin[2] = {0, 0};     // its top-left corner on screen
    float y = 0;                  // screen top of the next body row
    int rows = 0;                 // body rows laid out so far
};

// Labels and values below this zoom give way to bare pins.
constexpr float CARD_WIDGET_ZOOM = 0.65f;

}  // namespace

// The content of a row that has a pin: clipped to the row, while the pin (a
// floating child of the row itself) sits on the card's edge outside it.
static void _row_clip_begin(ui::UI_Context* ctx) {
    ui::row_begin(ctx, "###row_content", fill(), fill(), 1, 0, ui::Clip_Content, 4);
}

// Selection on a press of the header or body: Shift toggles, a selected node
// comes to the front, an unselected one becomes the single selection.
static void _select_on_press(ui::UI_Context* ctx, Graph_UI_Context* gui, Node_Handle node) {
    Node_UI& view = gui->nodes[node];
    if (ctx->modifiers & ui::Mod_Shift) {
        view.selected = !view.selected;
        graph_ui_bring_to_front(gui, node);
    } else if (view.selected) {
        graph_ui_bring_to_front(gui, node);
    } else {
        graph_ui_select_single(gui, node);
    }
    ctx->focus_id = 0;
}

// The card box follows the node's position (canvas units) under pan and zoom;
// `origin` is its top-left corner on screen.
static void _card_place(Card_Frame& fr) {
    const Graph_UI_Context* graph_ui = fr.graph_ui;
    const Node_UI& view = graph_ui->nodes[fr.node];
    ui::UI_Box& b = fr.ctx->boxes[fr.card];
    b.fixed_pos[0] = (view.pos[0] + graph_ui->pan[0]) * fr.zoom;
    b.fixed_pos[1] = (view.pos[1] + graph_ui->pan[1]) * fr.zoom;
    fr.origin[0] = graph_ui->canvas_rect.min[0] + (view.pos[0] + graph_ui->pan[0]) * fr.zoom;
    fr.origin[1] = graph_ui->canvas_rect.min[1] + (view.pos[1] + graph_ui->pan[1]) * fr.zoom;
}

// Card box: floating in the canvas at the node's place in the draw order,
// with the selection's border.
static void _card_open(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    const Graph_UI_Context* graph_ui = fr.graph_ui;
    const Card_Measures& m = fr.measures;
    const bool selected = graph_ui->nodes[fr.node].selected;
    uint16_t order = 0;
    for (size_t k = 0; k < graph_ui->draw_order.size(); ++k)
        if (graph_ui->draw_order[k] == (int32_t)fr.node) order = (uint16_t)std::min<size_t>(k, 0xFFFF);

    push_id_value(ctx, 0x100000 + (uint64_t)fr.node);
    ui::push_z_layer(ctx, selected ? ui::Z_Layer::Node_Cards_Active : ui::Z_Layer::Node_Cards);
    fr.card = ui::box_begin(ctx, "NodeCard",
                            ui::Floating | ui::Hoverable | ui::Draw_Background | ui::Draw_Border | ui::Draw_Shadow);
    ui::pop_z_layer(ctx);
    {
        const float border = m.border;
        ui::UI_Box& b = ctx->boxes[fr.card];
        b.z_order = order;
        box_size(b, fixed(m.screen_width), {});
        b.layout_axis = ui::Axis::Y;
        ui::wu::pad(b, border, border, border, border);
        put(b.bg_color, 0.15f, 0.16f, 0.185f, 0.96f);
        if (selected)
            put(b.border_color, 0.98f, 0.68f, 0.20f, 1);
        else
            put(b.border_color, 0.05f, 0.05f, 0.07f, 0.98f);
        b.border_width = border;
        ui::wu::radius_all(b, m.radius);
        put(b.shadow_color, 0, 0, 0, 0.5f);
        b.shadow_blur = fr.zoom * 10;
        b.shadow_offset[1] = fr.zoom * 3;
    }
    _card_place(fr);
    fr.prev_card = ui::box_cache_lookup(ctx, ctx->boxes[fr.card].id);
}

// Records where a socket's pin is this frame, for picking and for the wires:
// the pin box's centre in last frame's card rectangle, scaled to this frame's
// card, when it lies near (cx, cy); else (cx, cy).
static void _card_record_pin(Card_Frame& fr, Socket_Handle socket, uint32_t box, float cx, float cy, Socket_Hint hint) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (socket >= graph_ui->pins.size()) return;
    float pos[2] = {cx, cy};
    const float* pr = fr.prev_card.entry.rect;
    if (box != 0 && fr.prev_card.found && pr[2] > 1 && pr[3] > 1 && pr[2] != 1) {
        const ui::Cache_Lookup pp = ui::box_cache_lookup(ctx, ctx->boxes[box].id);
        if (pp.found) {
            const float k = fr.measures.screen_width / pr[2];
            const float nx = fr.origin[0] + (pp.entry.rect[0] + pp.entry.rect[2] * 0.5f - pr[0]) * k;
            const float ny = fr.origin[1] + (pp.entry.rect[1] + pp.entry.rect[3] * 0.5f - pr[1]) * k;
            if (std::fabs(ny - cy) < 48) pos[0] = nx, pos[1] = ny;
        }
    }
    Pin_UI& p = graph_ui->pins[socket];
    p.pos[0] = pos[0], p.pos[1] = pos[1];
    p.box = box;
    const std::array<float, 4> c = socket_type_color(fr.graph->sockets[socket].type);
    std::memcpy(p.color, c.data(), sizeof p.color);
    p.hint = hint;
    p.drawn = true;
}

static Socket_Hint _card_hint_of(const Card_Frame& fr, Socket_Handle socket) {
    const nodes::Node_Socket& s = fr.graph->sockets[socket];
    const nodes::Socket_Desc* d = _find_socket_desc(fr.schema, s.identifier, s.is_output);
    return d ? d->hint : Socket_Hint::Value;
}

// An edit in the card: a structural one asks for a recompile, a value one for
// new uniforms; either makes the previews downstream stale.
static void _card_mark_edit(Card_Frame& fr, bool structural) {
    if (structural)
        fr.graph_ui->changes.graph_changed = true;
    else
        fr.graph_ui->changes.values_changed = true;
    graph_ui_mark_downstream_previews_dirty(fr.graph, fr.graph_ui, fr.node);
}

// The next body row starts below one of height `h`.
static void _card_advance(Card_Frame& fr, float h) {
    fr.y += h + fr.measures.gap;
    fr.rows += 1;
}

// Header: collapse button, title, origin badge (from zoom 0.7) and preview
// toggle (from zoom 0.85 or when selected), none of them below the words'
// zoom. Returns the header box, closed, and its signal.
static uint32_t _card_header(Card_Frame& fr, ui::UI_Signal* signal) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const Card_Measures& m = fr.measures;
    Node_UI& view = graph_ui->nodes[fr.node];
    const uint32_t header = ui::row_begin(ctx, "NodeHeader", fill(), fixed(m.header), 1, 0,
                                          ui::Clickable | ui::Draw_Background, m.hgap, 1, m.hpad, 1, m.hpad);
    {
        ui::UI_Box& b = ctx->boxes[header];
        const float lift = view.selected ? 0.08f : 0.0f;
        put(b.bg_color, std::min(view.header_color[0] + lift, 1.0f), std::min(view.header_color[1] + lift, 1.0f),
            std::min(view.header_color[2] + lift, 1.0f), view.header_color[3] > 0 ? view.header_color[3] : 1.0f);
        const float top = std::max(m.radius - m.border, 1.5f);
        b.corner_radius[0] = b.corner_radius[1] = top;
        b.corner_radius[2] = b.corner_radius[3] = view.collapsed ? top : 0;
    }
    std::string_view title = view.title;
    if (title.empty()) title = fr.schema ? fr.schema->name : std::string_view("Node");
    auto title_label = [&] {
        const float tc[4] = {0.96f, 0.97f, 0.99f, 1};
        char buf[160];
        ui::label(ctx, fmt(buf, sizeof buf, "%.*s###node_title", (int)title.size(), title.data()), {}, {}, 0, tc);
    };
    if (!m.words) {
        // The overview: the title where the header still holds a line of
        // words (cut to its width), and the card says it on hover.
        if (m.header >= CARD_LEAST_HEADER) title_label();
        ui::box_set_tooltip(ctx, header, title);
        ui::box_set_tooltip(ctx, fr.card, title);
        *signal = ui::signal_from_box(ctx, header);
        ui::box_end(ctx);
        return header;
    }
    if (ui::button(ctx, view.collapsed ? ">###collapse" : "v###collapse", fixed(m.collapse), fixed(m.collapse), 3))
        view.collapsed = !view.collapsed;
    title_label();
    spacer(ctx);
    if (fr.zoom >= 0.7f) {
        const Badge_Style& bs = badge_style(fr.type);
        const float pad[4] = {2, 5, 2, 5};
        ui::badge(ctx, bs.text, bs.bg, bs.fg, pad, 3);
    }
    if ((fr.zoom >= 0.85f || view.selected) && node_supports_preview(fr.type)) {
        if (ui::button(ctx, view.show_preview ? "P*###preview" : "P###preview", fixed(m.preview_toggle),
                       fixed(m.preview_toggle), 3)) {
            view.show_preview = !view.show_preview;
            view.preview_dirty = true;
        }
    }
    *signal = ui::signal_from_box(ctx, header);
    ui::box_end(ctx);
    return header;
}

// A press on the header selects the node and starts a drag that moves every
// selected node (unless a pin took the press).
static void _card_header_drag(Card_Frame& fr, uint32_t header, const ui::UI_Signal& hs) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    if (graph_ui->hovered_pin != INVALID_SOCKET && !graph_ui->drag_node_moved) return;
    if (ui::hovered(hs) && left_pressed(ctx) && !graph_ui->add_node_open && ctx->hot_id == ctx->boxes[header].id) {
        _select_on_press(ctx, graph_ui, fr.node);
        graph_ui->drag_node = fr.node;
        graph_ui->drag_node_moved = true;
    }
    if (graph_ui->drag_node == fr.node && (ui::pressed(hs) || ui::dragging(hs)) && !left_pressed(ctx) &&
        (ctx->mouse_delta[0] != 0 || ctx->mouse_delta[1] != 0)) {
        for (size_t n = 0; n < graph_ui->nodes.size() && n < graph->nodes.size(); ++n)
            if (graph_ui->nodes[n].selected && node_live(graph, (Node_Handle)n))
                for (int a = 0; a < 2; ++a) graph_ui->nodes[n].pos[a] += ctx->mouse_delta[a] / safe_zoom(fr.zoom);
        _card_place(fr);
    }
}

// Collapsed: every pin (but inline properties) sits on the header's centre
// line and belongs to the header box.
static void _card_collapsed_pins(Card_Frame& fr, uint32_t header) {
    nodes::Node_Graph* graph = fr.graph;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const float cy = fr.origin[1] + fr.measures.border + fr.measures.header * 0.5f;
    for (Socket_Handle s : graph->nodes[fr.node].inputs) {
        if (!socket_live(graph, s) || _card_hint_of(fr, s) == Socket_Hint::Inline_Property) continue;
        _card_record_pin(fr, s, 0, fr.origin[0], cy, _card_hint_of(fr, s));
        graph_ui->pins[s].box = header;
    }
    for (Socket_Handle s : graph->nodes[fr.node].outputs) {
        if (!socket_live(graph, s)) continue;
        _card_record_pin(fr, s, 0, fr.origin[0] + fr.measures.screen_width, cy, _card_hint_of(fr, s));
        graph_ui->pins[s].box = header;
    }
}

// Outputs: a row per output with its label (or, on a constant node, its
// value) and the pin on the right edge.
static void _card_outputs(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const Card_Measures& m = fr.measures;
    const float out_anchor[2] = {1, 0.5f}, out_offset[2] = {m.pad_lr + m.border, 0};
    const float label_color[4] = {0.90f, 0.91f, 0.94f, 1};
    const bool constant = fr.type == CONSTANT_COLOR_ID || fr.type == CONSTANT_FLOAT_ID;
    for (size_t k = 0; k < graph->nodes[fr.node].outputs.size(); ++k) {
        const Socket_Handle s = graph->nodes[fr.node].outputs[k];
        if (!socket_live(graph, s)) continue;
        push_id_value(ctx, 0x200000 + (uint64_t)s);
        ui::row_begin(ctx, "OutRow", fill(), fixed(m.row), 1, 0, 0, 4);
        _row_clip_begin(ctx);
        const nodes::Socket_Desc* desc = _find_socket_desc(fr.schema, graph->sockets[s].identifier, true);
        if (constant && fr.zoom >= CARD_WIDGET_ZOOM) {
            if (_draw_inline_socket_widget(ctx, graph, fr.graph_ui, &graph->sockets[s], desc, false))
                _card_mark_edit(fr, false);
        } else if (m.words) {
            spacer(ctx);
            const std::string_view id = graph->sockets[s].identifier;
            char buf[160];
            ui::label(ctx, fmt(buf, sizeof buf, "%.*s###out_label", (int)id.size(), id.data()), {}, {}, 2, label_color);
        }
        ui::box_end(ctx);
        const Socket_Hint hint = desc ? desc->hint : Socket_Hint::Value;
        const auto color = socket_type_color(graph->sockets[s].type);
        const uint32_t pin = _emit_socket_pin_box(ctx, s, hint, true, out_anchor, out_offset, m.pin, color.data());
        ui::box_end(ctx);
        ui::pop_id(ctx);
        _card_record_pin(fr, s, pin, fr.origin[0] + m.screen_width, fr.y + m.row * 0.5f, hint);
        _card_advance(fr, m.row);
    }
}

// Inline properties: inputs that are settings of the node, not pins (the
// curve's point storage and the ramp's interpolation have their editors).
static void _card_inline_properties(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    if (!(fr.zoom >= CARD_WIDGET_ZOOM)) return;
    for (size_t k = 0; k < graph->nodes[fr.node].inputs.size(); ++k) {
        const Socket_Handle s = graph->nodes[fr.node].inputs[k];
        if (!socket_live(graph, s)) continue;
        const std::string_view id = graph->sockets[s].identifier;
        const nodes::Socket_Desc* desc = _find_socket_desc(fr.schema, id, false);
        if (!desc || desc->hint != Socket_Hint::Inline_Property) continue;
        if (fr.type == RGB_CURVE_ID && _is_rgb_curve_internal_socket(id)) continue;
        if (fr.type == COLOR_RAMP_ID && id == "interpolation") continue;
        push_id_value(ctx, 0x300000 + (uint64_t)s);
        ui::row_begin(ctx, "InlinePropRow", fill(), fixed(fr.measures.row), 1, 0, ui::Clip_Content, 4);
        if (_draw_inline_socket_widget(ctx, graph, fr.graph_ui, &graph->sockets[s], desc, true))
            _card_mark_edit(fr, graph->sockets[s].type == Socket_Type::String);
        ui::box_end(ctx);
        ui::pop_id(ctx);
        _card_advance(fr, fr.measures.row);
    }
}

// The colour ramp's or the RGB curve's editor, as tall as it was laid out
// last frame.
static void _card_ramp_or_curve_editor(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const bool ramp = fr.type == COLOR_RAMP_ID;
    const uint32_t before = (uint32_t)ctx->boxes.size();
    int result = 0;
    if (ramp)
        result = _color_ramp_editor(ctx, graph, fr.node);
    else
        result = node_rgb_curve_widget_handle(ctx, graph, fr.node) ? 1 : 0;
    float h = ramp ? 84 : fr.zoom * 210;
    if (before < ctx->boxes.size()) {
        const ui::Cache_Lookup pc = ui::box_cache_lookup(ctx, ctx->boxes[before].id);
        if (pc.found && pc.entry.rect[3] > 1) h = pc.entry.rect[3];
    }
    if (result) {
        // Element groups created for an empty ramp change the node's inputs: recompile.
        _card_mark_edit(fr, result == 2);
        if (result == 1) fr.graph_ui->changes.values_changed = true;
        graph_ui_sync(graph, fr.graph_ui);
    }
    _card_advance(fr, h);
}

// The element count of a variadic node with its add and remove buttons.
static void _card_variadic_toolbar(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const nodes::Node_Schema* schema = fr.schema;
    const int64_t count = nodes::node_count_variadic_elements(graph, fr.node, schema);
    ui::row_begin(ctx, "VariadicToolbar", fill(), fixed(fr.measures.row), 1, 0, 0, 4);
    char buf[48];
    float tc[4];
    put(tc, ctx->theme.text);
    ui::label(ctx, fmt(buf, sizeof buf, "Stops: %lld###stops", (long long)count), {}, {}, 0, tc);
    spacer(ctx);
    bool done = false;
    const float wh = ctx->theme.property_row_height;
    if (count < schema->max_elements && ui::button(ctx, "+ Add", fixed(48), fixed(wh)))
        done = nodes::node_variadic_add_element(graph, fr.node);
    if (count > schema->min_elements && ui::button(ctx, "- Rem", fixed(48), fixed(wh)))
        done = nodes::node_variadic_remove_element(graph, fr.node);
    ui::box_end(ctx);
    if (done) {
        _card_mark_edit(fr, true);
        graph_ui_sync(graph, fr.graph_ui);
    }
    _card_advance(fr, fr.measures.row);
}

// The foldable header of an Open PBR input group; returns the screen y of
// its centre line, where the pins of a folded group sit.
static float _card_pbr_group_header(Card_Frame& fr, int group) {
    ui::UI_Context* ctx = fr.ctx;
    Node_UI& view = fr.graph_ui->nodes[fr.node];
    const bool folded = view.collapsed_groups & (1u << group);
    push_id_value(ctx, (uint64_t)group + (uint64_t)fr.node * 31 + 0x700000);
    const uint32_t gh = ui::row_begin(ctx, "OpenPBRGroupHdr", fill(), fixed(fr.measures.group_header), 1, 0,
                                      ui::Clickable | ui::Draw_Background, 0, 1, 4, 1, 4);
    put(ctx->boxes[gh].bg_color, 0.11f, 0.12f, 0.145f, 0.85f);
    ui::wu::radius_all(ctx->boxes[gh], 3);
    char buf[64];
    const float tc[4] = {0.72f, 0.78f, 0.88f, 1};
    if (fr.measures.words)
        ui::label(ctx,
                  fmt(buf, sizeof buf, "%s %.*s###grp_title", folded ? ">" : "v", (int)PBR_GROUPS[group].title.size(),
                      PBR_GROUPS[group].title.data()),
                  {}, {}, 0, tc);
    const ui::UI_Signal gs = ui::signal_from_box(ctx, gh);
    ui::box_end(ctx);
    ui::pop_id(ctx);
    if (ui::hovered(gs) && left_pressed(ctx) && !fr.graph_ui->add_node_open)
        view.collapsed_groups ^= (uint16_t)(1u << group);
    const float centre = fr.y + fr.measures.group_header * 0.5f;
    _card_advance(fr, fr.measures.group_header);
    return centre;
}

// One input row: the value editor when the input is unlinked and has one
// (vectors take a row per component, texture slots a thumbnail row), else its
// label; the pin on the left edge, level with the first line.
static void _card_input_row(Card_Frame& fr, Socket_Handle s, const nodes::Socket_Desc* desc, Socket_Hint hint,
                            bool linked) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const Card_Measures& m = fr.measures;
    const std::string_view id = graph->sockets[s].identifier;
    const Socket_Type st = graph->sockets[s].type;
    const bool widget =
        !linked && fr.zoom >= CARD_WIDGET_ZOOM && hint != Socket_Hint::Context_Default && st != Socket_Type::Closure;
    float h = m.row;
    bool tall = false;
    if (widget) {
        if (st == Socket_Type::Vector2) h = 3 * m.row, tall = true;
        if (st == Socket_Type::Vector3) h = 4 * m.row, tall = true;
        if (st == Socket_Type::Vector4) h = 5 * m.row, tall = true;
        if (_is_texture_slot_socket(graph, &graph->sockets[s])) h = m.tex_row;
    }
    push_id_value(ctx, 0x400000 + (uint64_t)s);
    ui::row_begin(ctx, "InRow", fill(), fixed(h), 1, 0, 0, 4);
    _row_clip_begin(ctx);
    if (widget) {
        if (_draw_inline_socket_widget(ctx, graph, fr.graph_ui, &graph->sockets[s], desc, false)) _card_mark_edit(fr, false);
    } else if (m.words) {
        const float label_color[4] = {0.88f, 0.90f, 0.94f, 1};
        char buf[160];
        ui::label(ctx, fmt(buf, sizeof buf, "%.*s###in_label", (int)id.size(), id.data()), {}, {}, 0, label_color);
    }
    ui::box_end(ctx);
    const float anchor[2] = {0, tall ? (m.row * 0.5f) / h : 0.5f};
    const float in_offset[2] = {-(m.pad_lr + m.border), 0};
    const auto color = socket_type_color(st);
    const uint32_t pin = _emit_socket_pin_box(ctx, s, hint, linked, anchor, in_offset, m.pin, color.data());
    ui::box_end(ctx);
    ui::pop_id(ctx);
    _card_record_pin(fr, s, pin, fr.origin[0], tall ? fr.y + m.row * 0.5f : fr.y + h * 0.5f, hint);
    _card_advance(fr, h);
}

// Inputs. The ramp's stops are edited in the ramp editor: their pins sit
// under the editor. The Open PBR node groups its inputs under foldable
// headers; the pins of a folded group sit on its header, linked ones keep
// their rows.
static void _card_inputs(Card_Frame& fr) {
    nodes::Node_Graph* graph = fr.graph;
    const bool pbr = fr.type == OPEN_PBR_ID;
    int prev_group = -1;
    float group_centre = 0;
    for (size_t k = 0; k < graph->nodes[fr.node].inputs.size(); ++k) {
        const Socket_Handle s = graph->nodes[fr.node].inputs[k];
        if (!socket_live(graph, s)) continue;
        const std::string_view id = graph->sockets[s].identifier;
        const nodes::Socket_Desc* desc = _find_socket_desc(fr.schema, id, false);
        const Socket_Hint hint = desc ? desc->hint : Socket_Hint::Value;
        if (hint == Socket_Hint::Inline_Property) continue;
        if (fr.type == RGB_CURVE_ID && _is_rgb_curve_internal_socket(id)) continue;
        if (fr.type == COLOR_RAMP_ID && (id.substr(0, 4) == "pos_" || id.substr(0, 4) == "col_")) {
            _card_record_pin(fr, s, 0, fr.origin[0], fr.y - fr.measures.gap, hint);
            continue;
        }
        const bool linked = graph->sockets[s].link_count > 0;
        if (pbr) {
            const int group = pbr_group_of(id);
            if (group != prev_group) {
                prev_group = group;
                group_centre = _card_pbr_group_header(fr, group);
            }
            if ((fr.graph_ui->nodes[fr.node].collapsed_groups & (1u << group)) && !linked) {
                _card_record_pin(fr, s, 0, fr.origin[0], group_centre, hint);
                continue;
            }
        }
        _card_input_row(fr, s, desc, hint, linked);
    }
}

// Preview: the node's rendered thumbnail, or until there is one a swatch of
// its first colour input (else of its header colour).
static void _card_preview(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    nodes::Node_Graph* graph = fr.graph;
    const Card_Measures& m = fr.measures;
    ui::row_begin(ctx, "NodePreviewRow", fill(), fixed(m.thumb + 6), 1, 1);
    const uint32_t tex = fr.graph_ui->nodes[fr.node].preview_texture;
    if (tex != 0) {
        const uint32_t im = ui::image(ctx, tex, fixed(m.thumb), fixed(m.thumb));
        ui::wu::radius_all(ctx->boxes[im], 4);
    } else {
        float fillc[4];
        bool found = false;
        for (Socket_Handle s : graph->nodes[fr.node].inputs) {
            if (!socket_live(graph, s) || graph->sockets[s].type != Socket_Type::Color_RGB) continue;
            const float* v = graph->sockets[s].value.f32;
            put(fillc, std::clamp(v[0], 0.0f, 1.0f), std::clamp(v[1], 0.0f, 1.0f), std::clamp(v[2], 0.0f, 1.0f), 1);
            found = true;
            break;
        }
        if (!found) {
            const auto hc = node_header_color(fr.schema, fr.type);
            put(fillc, hc.data());
        }
        const uint32_t sw = ui::box_begin(ctx, "PreviewThumbSwatch", ui::Draw_Background | ui::Draw_Border | ui::Draw_Text);
        ui::UI_Box& b = ctx->boxes[sw];
        box_size(b, fixed(m.thumb), fixed(m.thumb));
        put(b.bg_color, fillc);
        put(b.border_color, 0.05f, 0.05f, 0.07f, 0.9f);
        b.border_width = 1;
        ui::wu::radius_all(b, 4);
        b.text_align = 1;
        put(b.text_color, 1, 1, 1, 0.65f);
        ui::box_set_text(ctx, sw, "1:1");
        ui::box_end(ctx);
    }
    ui::box_end(ctx);
    _card_advance(fr, m.thumb + 6);
}

// Body: outputs, inline properties, the node's own editor or variadic
// toolbar, inputs and preview; a press on it selects the node.
static void _card_body(Card_Frame& fr) {
    ui::UI_Context* ctx = fr.ctx;
    Graph_UI_Context* graph_ui = fr.graph_ui;
    const Card_Measures& m = fr.measures;
    const float divider_color[4] = {0.06f, 0.06f, 0.08f, 0.9f};
    ui::divider(ctx, common::Src_Loc::current(), divider_color);
    const uint32_t body = ui::column_begin(ctx, "NodeBody", fill(), {}, 0, 0, ui::Clickable, m.gap, m.pad_tb, m.pad_lr,
                                           m.pad_tb, m.pad_lr);
    fr.y = fr.origin[1] + m.border + m.header + 1 + m.pad_tb;
    fr.rows = 0;
    _card_outputs(fr);
    _card_inline_properties(fr);
    if (fr.zoom >= CARD_WIDGET_ZOOM && (fr.type == COLOR_RAMP_ID || fr.type == RGB_CURVE_ID))
        _card_ramp_or_curve_editor(fr);
    else if (fr.measures.words && fr.schema && fr.schema->dynamic_kind == nodes::Schema_Dynamic_Kind::Variadic &&
             fr.type != COLOR_RAMP_ID)
        _card_variadic_toolbar(fr);
    _card_inputs(fr);
    if (graph_ui->nodes[fr.node].show_preview && node_supports_preview(fr.type)) _card_preview(fr);

    if (!fr.measures.words) ui::box_set_tooltip(ctx, body, ctx->boxes[fr.card].tooltip);
    const ui::UI_Signal bs = ui::signal_from_box(ctx, body);
    if (ui::hovered(bs) && left_pressed(ctx) && graph_ui->hovered_pin == INVALID_SOCKET && !graph_ui->add_node_open &&
        ctx->hot_id == ctx->boxes[body].id)
        _select_on_press(ctx, graph_ui, fr.node);
    ui::box_end(ctx);
}

// The node's size at zoom 1 (height as measured), then the card closes.
static void _card_close(Card_Frame& fr, float height) {
    Node_UI& view = fr.graph_ui->nodes[fr.node];
    view.size[0] = fr.measures.width;
    view.size[1] = height;
    fit_texts_from(fr.ctx, fr.card);
    ui::box_end(fr.ctx);
    ui::pop_id(fr.ctx);
}

void card_screen_size(const nodes::Node_Graph* graph, nodes::Node_Handle node, const Node_UI& view, float zoom,
                      float out[2]) {
    const nodes::Node_Type_Id type = graph->nodes[node].type_id;
    if (type == REROUTE_ID) {
        out[0] = out[1] = reroute_diameter(zoom);
        return;
    }
    out[0] = std::max(zoom * _card_width(view, type), _card_least_screen_width(zoom));
    out[1] = zoom * view.size[1];
}

void _draw_standard_node(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui, Node_Handle node) {
    LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(node < graph->nodes.size(), "Node handle out of bounds");
    LMK_ASSERT(node < graph_ui->nodes.size(), "Node handle out of bounds");
    const nodes::Node_Type_Id type = graph->nodes[node].type_id;
    Card_Frame fr{.ctx = ctx,
                  .graph = graph,
                  .graph_ui = graph_ui,
                  .node = node,
                  .type = type,
                  .schema = nodes::schema_find_by_type_id(type),
                  .zoom = graph_ui->zoom,
                  .measures = card_measures(graph_ui->nodes[node], type, graph_ui->zoom)};

    _card_open(fr);
    ui::UI_Signal header_signal;
    const uint32_t header = _card_header(fr, &header_signal);
    _card_header_drag(fr, header, header_signal);
    if (graph_ui->nodes[node].collapsed) {
        _card_collapsed_pins(fr, header);
        _card_close(fr, 32);
        return;
    }
    _card_body(fr);
    const Card_Measures& m = fr.measures;
    const float border = m.border;
    const float H = 2 * border + m.header + 1 + 2 * m.pad_tb + (fr.y - (fr.origin[1] + border + m.header + 1 + m.pad_tb)) -
                    (fr.rows > 0 ? m.gap : 0);
    _card_close(fr, std::max(H / safe_zoom(fr.zoom), 32.0f));
}

}  // namespace ui_nodes
