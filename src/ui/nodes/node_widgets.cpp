// The node editor's inline value widgets: the editor of one socket's value
// inside a card row, and the colour swatch that opens a picker.

#include "ui/nodes/node_editor_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"
#include "ui/widgets_color.h"
#include "ui/widgets_numeric.h"

namespace ui_nodes {

// ---------------------------------------------------------------------------
// [widgets]

bool _is_texture_slot_socket(const nodes::Node_Graph* g, const nodes::Node_Socket* s) {
    // The bounds test has to come first, as the socket's node handle indexes the array in the next
    // condition.
    return s->node < g->nodes.size() && g->nodes[s->node].type_id == IMAGE_TEXTURE_ID && !s->is_output &&
           (s->identifier == "texture_index" || s->identifier == "tex_id");
}

// Stores a rounded number into an integer socket value, saturating at the
// 32-bit range (NaN stores 0).
static void _store_int(nodes::Node_Socket* s, float v) {
    // Converting a float outside the 32-bit range is undefined in C++, and no float equals
    // INT32_MAX. 2147483520 is the largest float below 2^31, so that value and anything above it
    // store INT32_MAX: 3e9 gives 2147483647. NaN fails each comparison, r == r included, and
    // leaves 0.
    const float r = ui::round_half_away(v);
    int32_t out = 0;
    if (r >= 2147483520.0f)
        out = INT32_MAX;
    else if (r <= -2147483648.0f)
        out = INT32_MIN;
    else if (r == r)
        out = (int32_t)r;
    s->value.i32[0] = out;
}

static void _label_colored(ui::UI_Context* ctx, std::string_view text, const float c[4],
                           common::Src_Loc loc = common::Src_Loc::current()) {
    // The length is passed to the format because a string_view need not end in a null byte.
    char buf[160];
    ui::label(ctx, fmt(buf, sizeof buf, "%.*s###lbl", (int)text.size(), text.data()), {}, {}, 0, c, loc);
}

// Edits color in place, either from a dropped payload or from the picker popup. The array needs
// four floats even without alpha, since the drag payload reads all of them and a drop writes
// color[3].
bool _draw_node_color_swatch(ui::UI_Context* ctx, std::string_view label, float color[4], bool has_alpha) {
    const float h = ctx->theme.property_row_height;
    const float label_color[4] = {0.88f, 0.90f, 0.94f, 1};
    _label_colored(ctx, ui::label_display_text(label), label_color);
    spacer(ctx);
    const uint32_t sw = ui::box_begin(ctx, label, ui::Clickable | ui::Hoverable | ui::Draw_Background | ui::Draw_Border);
    // This one id ties the parts together: it is compared with the hot box and the drag source,
    // and it names the popup that belongs to this swatch.
    const uint64_t swatch_id = ctx->boxes[sw].id;
    const ui::UI_Signal s = ui::signal_from_box(ctx, sw, ui::UI_Cursor_Kind::Pointing_Hand);
    {
        ui::UI_Box& b = ctx->boxes[sw];
        // The width follows the row height within limits: a height of 20 asks for 62, while a
        // height of 30 asks for 93 and is cut to 74.
        box_size(b, fixed(std::clamp(R(3.1f * h), 32.0f, 74.0f)), fixed(h));
        // Without alpha the fill is drawn opaque, whatever color[3] holds.
        put(b.bg_color, color[0], color[1], color[2], has_alpha ? color[3] : 1.0f);
        ui::wu::radius_all(b, 3);
        b.border_width = 1.25f;
        if (ctx->hot_id == swatch_id)
            put(b.border_color, ctx->theme.focus_border);
        else
            put(b.border_color, 0.08f, 0.08f, 0.10f, 1);
    }
    ui::box_end(ctx);
    bool changed = false;
    const std::string_view shown = ui::label_display_text(label);
    // The payload is 16 bytes, four floats, which the target below reads as std::array<float, 4>.
    // Both sides, and other users of "COLOR_RGBA", have to change together.
    ui::drag_drop_source_begin(ctx, "COLOR_RGBA", color, 16, shown.substr(0, 64));
    if (const auto drop = ui::drag_drop_target_accept<std::array<float, 4>>(ctx, "COLOR_RGBA"); drop.accepted) {
        color[0] = drop.payload[0], color[1] = drop.payload[1], color[2] = drop.payload[2];
        // A translucent colour becomes opaque when dropped on a swatch without alpha.
        color[3] = has_alpha ? drop.payload[3] : 1.0f;
        changed = true;
    }
    // Letting go of a drag that began on this swatch can look like a click, and must not open the
    // picker.
    const bool own_drag = ctx->drag.active && ctx->drag.source_id == swatch_id;
    if (ui::clicked(s) && !own_drag) {
        // A second click on the swatch closes its popup again.
        if (ui::is_popup_open_id(ctx, swatch_id)) {
            ui::close_popup_level(ctx);
        } else {
            ui::Color_Picker_State* ps = ui::color_picker_state(ctx, swatch_id ^ ui::fnv1a64(label));
            // The picker state outlives one opening, so it is reset here, and old_color takes the
            // colour as it stands before this round of edits.
            ps->initialized = false;
            put(ps->old_color, color);
            // Used when the cache has no rectangle for the swatch: 74 wide and one row high, at
            // the mouse.
            float anchor[4] = {ctx->mouse_pos[0], ctx->mouse_pos[1], 74, h};
            const ui::Cache_Lookup prev = ui::box_cache_lookup(ctx, swatch_id);
            if (prev.found) std::memcpy(anchor, prev.entry.rect, sizeof anchor);
            ui::open_popup_id(ctx, swatch_id, anchor);
        }
    }
    // Checked on each call and not just after a click, because the popup has to be built again for
    // as long as it is open.
    if (ui::is_popup_open_id(ctx, swatch_id)) {
        char buf[48];
        const float w = ctx->theme.color_popup_width > 0 ? ctx->theme.color_popup_width : 280;
        if (ui::popup_begin(ctx, fmt(buf, sizeof buf, "##NodeColorPopup_%llX", (unsigned long long)swatch_id), swatch_id,
                            fixed(w, 0), {})) {
            ui::wu::pad(ctx->boxes[ctx->current_box], 6, 6, 6, 6);
            // The |= keeps a change made by a drop earlier in the same call.
            changed |= ui::color_picker(ctx, label, color, has_alpha);
            ui::box_end(ctx);
        }
    }
    return changed;
}

// Picks the widget by socket type. Floats, vectors and spectral colours are edited in place; the
// other types edit a local copy that is stored only when the widget reports a change. A null desc
// means a float without a range and an enum without option names.
bool _draw_inline_socket_widget(ui::UI_Context* ctx, nodes::Node_Graph* graph, Graph_UI_Context* graph_ui,
                                nodes::Node_Socket* socket, const nodes::Socket_Desc* desc, bool is_inline_property) {
    const std::string_view id = socket->identifier;
    nodes::Socket_Value& v = socket->value;
    const float label_color[4] = {0.88f, 0.90f, 0.94f, 1};
    float text_color[4];
    put(text_color, ctx->theme.text);
    switch (socket->type) {
        case Socket_Type::Float:
            // A real range in the description gives a slider; equal bounds or no description give
            // a drag field instead.
            if (desc && desc->ui_min < desc->ui_max)
                return ui::slider_float(ctx, id, &v.f32[0], "%.2f", fill(), false, desc->ui_min, desc->ui_max);
            return ui::drag_float(ctx, id, &v.f32[0], "%.2f", fill(), 0.02f);
        case Socket_Type::Int: {
            LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
            LMK_ASSERT(socket->node < graph->nodes.size(), "Node handle out of bounds");
            if (_is_texture_slot_socket(graph, socket)) {
                int64_t slot = v.i32[0];
                // Without an editor context the picker still runs, with an empty catalogue and no
                // load procedure.
                std::span<const Texture_Catalog_Entry> catalog;
                Load_Texture_File_Proc load = nullptr;
                void* user = nullptr;
                if (graph_ui) catalog = graph_ui->texture_catalog, load = graph_ui->load_texture_file,
                              user = graph_ui->load_texture_user_data;
                if (!ui::texture_slot_picker(ctx, id, &slot, catalog, load, user)) return false;
                // The socket holds 32 bits: a slot outside that range is refused, not wrapped.
                if (slot < INT32_MIN || slot > INT32_MAX) return false;
                v.i32[0] = (int32_t)slot;
                return true;
            }
            // The drag widget works on a float, which holds all whole numbers exactly only up to
            // 2^24. Returning before the store keeps an untouched larger value as it was.
            float f = (float)v.i32[0];
            if (!ui::drag_int(ctx, id, &f, "%d", fill(), 0.25f)) return false;
            _store_int(socket, f);
            return true;
        }
        case Socket_Type::Boolean: {
            bool b = v.u8[0] != 0;
            if (!ui::checkbox(ctx, id, &b)) return false;
            v = nodes::socket_value_bool(b);
            return true;
        }
        case Socket_Type::Enum: {
            if (!is_inline_property) _label_colored(ctx, id, text_color);
            if (desc && desc->enum_def && !desc->enum_def->options.empty()) {
                const auto options = desc->enum_def->options;
                std::pmr::vector<std::string_view> items(common::temp_allocator());
                int selected = 0;
                for (size_t i = 0; i < options.size(); ++i) {
                    items.push_back(options[i].name);
                    // Takes the first option with the stored value: option values 5, 7, 7 and a
                    // stored 7 select index 1. A value that matches no option shows index 0, but
                    // the socket is not rewritten until the dropdown reports a change.
                    if (options[i].value == v.i32[0] && selected == 0 && options[0].value != v.i32[0])
                        selected = (int)i;
                }
                char buf[160];
                if (!ui::dropdown(ctx, fmt(buf, sizeof buf, "##%.*s", (int)id.size(), id.data()), items.data(),
                                  (int)items.size(), &selected, fill()))
                    return false;
                selected = std::clamp(selected, 0, (int)options.size() - 1);
                // The socket stores the option's value and not its index; the two may differ.
                v.i32[0] = (int32_t)options[(size_t)selected].value;
                return true;
            }
            // With no option names to show, the raw number is edited.
            float f = (float)v.i32[0];
            if (!ui::drag_int(ctx, id, &f, "%d", fill(), 0.2f)) return false;
            _store_int(socket, f);
            return true;
        }
        case Socket_Type::String: {
            if (!is_inline_property) _label_colored(ctx, id, text_color);
            // The text is edited as a local copy that dies with this case, which is why the new
            // value is allocated in the graph below.
            std::string text(nodes::socket_value_get_string(v));
            char buf[160];
            if (!ui::input_text(ctx, fmt(buf, sizeof buf, "##%.*s", (int)id.size(), id.data()), &text, 256, {}, 0,
                                fill()))
                return false;
            // The graph is needed just to store new text, so a null one is tolerated until an edit
            // happens.
            LMK_ASSERT(graph != nullptr, "Graph pointer is nil");
            v = nodes::socket_value_string(text.empty() ? std::string_view("", 0)
                                                        : nodes::graph_alloc_string(graph, text));
            return true;
        }
        case Socket_Type::Vector2: return ui::drag_vec2(ctx, id, v.f32, "%.2f", 0.05f);
        case Socket_Type::Vector3: return ui::drag_vec3(ctx, id, v.f32, "%.2f", 0.05f);
        case Socket_Type::Vector4: return ui::drag_vec4(ctx, id, v.f32, "%.2f", 0.05f);
        case Socket_Type::Color_RGB: {
            // The swatch may write the fourth float, so it works on a copy and the socket's own
            // fourth component stays untouched.
            float c[4] = {v.f32[0], v.f32[1], v.f32[2], 1};
            if (!_draw_node_color_swatch(ctx, id, c, false)) return false;
            v.f32[0] = c[0], v.f32[1] = c[1], v.f32[2] = c[2];
            return true;
        }
        // Here the swatch edits the socket's value directly, alpha included.
        case Socket_Type::Color_Spectral: return _draw_node_color_swatch(ctx, id, v.f32, true);
        case Socket_Type::Closure:
        case Socket_Type::Geometry:
        case Socket_Type::Image: _label_colored(ctx, id, label_color); return false;
    }
    return false;
}

}  // namespace ui_nodes
