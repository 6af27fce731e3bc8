// Colour widgets (rows, buttons, palette, clipboard) and the colour picker.

#include "ui/widgets_color.h"
#include "ui/ui_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "ui/widgets.h"
#include "ui/widgets_numeric.h"
#include "ui/widgets_util.h"

namespace ui {

using namespace wu;

// ---------------------------------------------------------------------------
// Conversions

HSV rgb_to_hsv(float r, float g, float b) {
    // Negative channels count as 0, but there is no upper limit, so a channel above 1 gives a
    // value above 1. Callers that need a value of at most 1 divide the exposure out first, as
    // _derive does.
    r = std::max(r, 0.0f), g = std::max(g, 0.0f), b = std::max(b, 0.0f);
    const float mx = std::max({r, g, b}), delta = mx - std::min({r, g, b});
    HSV o;
    // A grey has no hue, so o.h stays at its default. _picker_sync has to put the former hue back
    // itself when a colour loses its saturation.
    if (delta > 1e-5f) {
        float h;
        // Ties go to red, then green. For (1, 0, 0.5) red is largest and delta is 1, so h is -0.5,
        // which becomes -30 degrees and then 330 after the wrap below.
        if (std::fabs(mx - r) <= 1e-6f)
            h = std::fmod((g - b) / delta, 6.0f);
        else if (std::fabs(mx - g) <= 1e-6f)
            h = (b - r) / delta + 2;
        else
            h = (r - g) / delta + 4;
        o.h = 60 * h;
        if (o.h < 0) o.h += 360;
    }
    // A nearly black colour gets saturation 0 instead of a division by a tiny maximum.
    o.s = mx > 1e-5f ? delta / mx : 0;
    o.v = mx;
    return o;
}

// Splits the hue circle into six sectors of 60 degrees, builds the pure colour from c and x, then
// lifts the three channels by m. For (210, 0.5, 0.8), hp is 3.5, c is 0.4, x is 0.2 and m is 0.4,
// which gives (0.4, 0.6, 0.8). Saturation is clamped, while the value is limited from below alone,
// so v above 1 gives channels above 1.
RGB hsv_to_rgb(float h, float s, float v) {
    h = std::fmod(h, 360.0f);
    if (h < 0) h += 360;
    // fmod of an infinite hue is NaN, and NaN passes the test above. Without this line it would
    // fall through to the last sector and make the result NaN.
    if (!std::isfinite(h)) h = 0;
    const float hp = h / 60;
    v = std::max(v, 0.0f);
    const float c = v * std::clamp(s, 0.0f, 1.0f);
    const float x = c * (1 - std::fabs(std::fmod(hp, 2.0f) - 1));
    const float m = v - c;
    RGB o;
    if (hp < 1)
        o = {c, x, 0};
    else if (hp < 2)
        o = {x, c, 0};
    else if (hp < 3)
        o = {0, c, x};
    else if (hp < 4)
        o = {0, x, c};
    else if (hp < 5)
        o = {x, 0, c};
    else
        o = {c, 0, x};
    return {o.r + m, o.g + m, o.b + m};
}

// Rounds to the nearest of 0..255, so 0.5 gives 128 and anything at or above 1 gives 255. clamp
// lets a NaN through, and converting that to int is undefined, hence the isfinite test.
static int _byte(float c) {
    const float v = std::clamp(c * 255 + 0.5f, 0.0f, 255.0f);
    return std::isfinite(v) ? (int)v : 0;
}

// Writes two hex digits per channel after a "#", so (1, 0.5, 0) reads "#FF8000". Channels above 1
// are written as FF, which means the exposure of a bright colour is lost in this text.
std::string_view color_to_hex(UI_Context* ctx, bool with_alpha, float r, float g, float b, float a) {
    char buf[16];
    const int n = with_alpha ? snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", _byte(r), _byte(g), _byte(b), _byte(a))
                             : snprintf(buf, sizeof buf, "#%02X%02X%02X", _byte(r), _byte(g), _byte(b));
    return frame_string(ctx, std::string_view(buf, (size_t)std::clamp(n, 0, 15)));
}

// Works in hundreds of kelvin, from 10 to 120 after the clamp. Up to 66 red stays full while green
// and blue grow with a logarithm; beyond that blue stays full while red and green fall by a power.
// 6500 K gives about (1, 0.997, 0.981).
RGB kelvin_to_rgb(float kelvin) {
    const float t = std::clamp(kelvin, 1000.0f, 12000.0f) / 100;
    if (t <= 66) {
        const float g = std::clamp(0.39008158f * std::log(std::max(t, 1.0f)) - 0.6318414f, 0.0f, 1.0f);
        // Up to 1900 K blue is fixed at 0; from there on it grows with the logarithm of the
        // temperature above 1000 K.
        const float b = t <= 19 ? 0 : std::clamp(0.54320675f * std::log(std::max(t - 10, 1.0f)) - 1.1962541f, 0.0f, 1.0f);
        return {1, g, b};
    }
    const float d = std::max(t - 60, 0.001f);
    return {std::clamp(1.2929362f * std::pow(d, -0.13320476f), 0.0f, 1.0f),
            std::clamp(1.1298909f * std::pow(d, -0.07551485f), 0.0f, 1.0f), 1};
}

// Sums bell curves that have a different width on either side of their peak: a scales the distance
// below mu and b the distance above it. A larger factor means a narrower side. Wavelengths outside
// 380..780 take the result of the nearer end.
XYZ wavelength_to_xyz(float nm) {
    const float l = std::clamp(nm, 380.0f, 780.0f);
    auto g = [l](float mu, float a, float b) {
        const float u = (l - mu) * (l < mu ? a : b);
        return std::exp(-0.5f * u * u);
    };
    const float x = 0.362f * g(442.0f, 0.0624f, 0.0374f) + 1.056f * g(599.8f, 0.0264f, 0.0323f) -
                    0.065f * g(501.1f, 0.0490f, 0.0382f);
    const float y = 0.821f * g(568.8f, 0.0213f, 0.0247f) + 0.286f * g(530.9f, 0.0613f, 0.0322f);
    const float z = 1.217f * g(437.0f, 0.0845f, 0.0278f) + 0.681f * g(459.0f, 0.0385f, 0.0725f);
    return {x, y, z};
}

// Converts the XYZ response to linear RGB and scales it so that the brightest channel is 1. Pure
// spectral colours can lie outside what RGB can show, which gives negative channels; those are cut
// to 0 before scaling.
RGB wavelength_to_rgb(float nm) {
    const auto [x, y, z] = wavelength_to_xyz(nm);
    RGB c{std::max(3.2406f * x - 1.5372f * y - 0.4986f * z, 0.0f),
          std::max(-0.9689f * x + 1.8758f * y + 0.0415f * z, 0.0f),
          std::max(0.0557f * x - 0.2040f * y + 1.0570f * z, 0.0f)};
    const float m = std::max({c.r, c.g, c.b});
    // At the far ends of the range the response nearly vanishes, at 780 nm for example. Such a
    // result stays almost black rather than being blown up to full brightness.
    if (m > 1e-4f) c = {c.r / m, c.g / m, c.b / m};
    return c;
}

float srgb_encode(float x) {
    if (!(x > 0)) return 0;
    return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1 / 2.4f) - 0.055f;
}
// The inverse of srgb_encode, taking 0.5 to about 0.214. The switch point 0.04045 is the encoded
// form of the 0.0031308 used there, so the two have to change together.
float srgb_decode(float x) {
    if (!(x > 0)) return 0;
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

// ---------------------------------------------------------------------------
// Palette and clipboard

const float DEFAULT_COLOR_PALETTE[10][4] = {
    {1.0f, 1.0f, 1.0f, 1},    {0.18f, 0.18f, 0.18f, 1}, {0.85f, 0.18f, 0.18f, 1}, {0.95f, 0.55f, 0.12f, 1},
    {0.92f, 0.82f, 0.18f, 1}, {0.22f, 0.76f, 0.35f, 1}, {0.15f, 0.72f, 0.78f, 1}, {0.2f, 0.45f, 0.92f, 1},
    {0.58f, 0.28f, 0.88f, 1}, {1.0f, 0.76f, 0.52f, 1},
};

// Overwrites the ten slots, user colours included. The flag stops the fill on first use in
// color_picker and _push_color_to_palette from running again and wiping later edits.
void _fill_default_palette(UI_Context* ctx) {
    std::memcpy(ctx->color_palette, DEFAULT_COLOR_PALETTE, sizeof ctx->color_palette);
    ctx->color_palette_ready = true;
}

// Puts the colour in slot 0, moves the others one slot down and drops the tenth. The default fill
// has to come first: if it ran later, when the picker is first shown, it would erase the colour
// just saved. A colour that is already present is stored again.
void _push_color_to_palette(UI_Context* ctx, const float color[4]) {
    if (!ctx->color_palette_ready) _fill_default_palette(ctx);
    // The nine moved rows overlap their destination, so this has to be memmove and not memcpy.
    std::memmove(ctx->color_palette[1], ctx->color_palette[0], 9 * sizeof ctx->color_palette[0]);
    put(ctx->color_palette[0], color);
}

// Copies in two ways: the text goes to the clipboard hook, if one is set, and the colour itself is
// kept as floats in the context. "Paste Color" reads the floats, so a colour copied as hex comes
// back without rounding or clamping.
static void _copy_text(UI_Context* ctx, std::string_view text, const float color[4]) {
    if (ctx->set_clipboard) ctx->set_clipboard(ctx->clipboard_user_data, text);
    put(ctx->color_clipboard, color);
    ctx->color_clipboard_valid = true;
}

// Sets four floats, so `color` needs room for alpha even where alpha is hidden. In that case alpha
// is forced to 1 and the former value is not kept.
static void _set_rgb_alpha(float* color, const float src[4], bool show_alpha) {
    color[0] = src[0], color[1] = src[1], color[2] = src[2];
    color[3] = show_alpha ? src[3] : 1.0f;
}

static std::string_view _float4_text(UI_Context* ctx, const float c[4]) {
    char buf[128];
    const int n = snprintf(buf, sizeof buf, "{%.4f, %.4f, %.4f, %.4f}", (double)c[0], (double)c[1], (double)c[2],
                           (double)c[3]);
    // snprintf returns the length it wanted to write, which for huge floats can exceed the buffer.
    // The clamp limits the view to what was really written and turns an error (a negative n) into
    // empty text.
    return frame_string(ctx, std::string_view(buf, (size_t)std::clamp(n, 0, 127)));
}

// The shared copy / paste items; true when the colour changed.
static bool _copy_paste_items(UI_Context* ctx, float* color, bool show_alpha, common::Src_Loc loc) {
    bool changed = false;
    if (menu_item(ctx, "Copy Hex", {}, false, false, loc))
        _copy_text(ctx, color_to_hex(ctx, show_alpha, color[0], color[1], color[2], color[3]), color);
    if (menu_item(ctx, "Copy Float4", {}, false, false, loc)) _copy_text(ctx, _float4_text(ctx, color), color);
    // The flag that disables the item is tested again on its result, so the stored colour is not
    // read before something has been copied.
    if (menu_item(ctx, "Paste Color", {}, false, !ctx->color_clipboard_valid, loc) && ctx->color_clipboard_valid) {
        _set_rgb_alpha(color, ctx->color_clipboard, show_alpha);
        changed = true;
    }
    return changed;
}

// Makes a label from a prefix and an id, such as "##Swatch_1A2B". The view points into `buf`, so
// the caller's buffer has to outlive the use of the label and must not be refilled while the label
// is still needed.
static std::string_view _fmt_hex_id(char* buf, size_t cap, const char* prefix, uint64_t id) {
    const int n = snprintf(buf, cap, "%s%llX", prefix, (unsigned long long)id);
    return std::string_view(buf, (size_t)std::clamp(n, 0, (int)cap - 1));
}

// True while the drag in progress started on this box. Click handlers test it so that dragging a
// colour off a swatch and letting go over the same swatch does not count as a click.
static bool _own_payload_dragged(const UI_Context* ctx, uint64_t box_id) {
    return ctx->drag.active && ctx->drag.source_id == box_id;
}

// ---------------------------------------------------------------------------
// Colour rows and buttons

bool color_edit4(UI_Context* ctx, std::string_view label, float* color, bool no_alpha, common::Src_Loc loc) {
    if (!ctx || !color) return false;
    row_begin(ctx, label, fill(1), fixed(ctx->theme.input_height, 0), 1, 0, 0, 4, 0, 0, 0, 0, loc);
    char ib[128];
    if (!label_display_text(label).empty()) ui::label(ctx, inner_label(ib, sizeof ib, label, "ColorLabel"), {}, {}, 0, nullptr, loc);
    // The inner row gets a label of its own, and color_button hashes that label for its state key.
    // Changing the prefix would therefore move the button to a different state record.
    std::string bar = "##ColorBar_";
    bar.append(label);
    // Alpha is switched off twice, by the argument and by a nonzero `flags`; either one is enough
    // to hide it in color_button and color_picker.
    const bool changed = color_button(ctx, bar, color, !no_alpha, no_alpha ? 1 : 0, loc);
    box_end(ctx, loc);
    return changed;
}

bool color_edit3(UI_Context* ctx, std::string_view label, float* color, common::Src_Loc loc) {
    if (!ctx || !color) return false;
    // The caller's array has three floats, while the code below writes four. The local copy
    // supplies the fourth, and the result goes back only on a change.
    float c[4] = {color[0], color[1], color[2], 1.0f};
    const bool changed = color_edit4(ctx, label, c, true, loc);
    if (changed) color[0] = c[0], color[1] = c[1], color[2] = c[2];
    return changed;
}

// A colour button's pending re-arm of the picker in its popup.
struct Color_Button_State {
    // Set by the click that opens the popup and cleared when the popup is built. It makes the
    // picker start afresh, so the colour at opening becomes its Old colour.
    bool rearm = false;
    float old_color[4] = {0, 0, 0, 0};
};

bool color_button(UI_Context* ctx, std::string_view label, float* color, bool alpha, uint16_t flags,
                  common::Src_Loc loc) {
    if (!ctx || !color) return false;
    const UI_Theme& th = ctx->theme;
    // Taken once, before a row or popup is opened. The click handler and the popup code further
    // down both use this value, which is how they reach the same Color_Button_State even if the id
    // stack differs between them.
    const uint64_t key = id_stack_top(ctx) ^ fnv1a64(label);
    const bool show_alpha = alpha && flags == 0;
    bool changed = false;
    row_begin(ctx, label, fill(1), fixed(th.color_row_height), 1, 0, 0, 8, 0, 0, 0, 0, loc);
    const std::string_view shown = label_display_text(label);
    if (!shown.empty()) {
        float tc[4];
        put(tc, th.text_secondary);
        char ib[128];
        ui::label(ctx, inner_label(ib, sizeof ib, label, "ColorButtonLabel"), {}, {}, 0, tc, loc);
        const uint32_t sp = box_begin(ctx, "###Spacer", No_Hit, loc);
        ctx->boxes[sp].size[0] = fill(1);
        ctx->boxes[sp].size[1] = fill(1);
        box_end(ctx, loc);
    }
    char sl[48];
    const uint32_t sw =
        box_begin(ctx, _fmt_hex_id(sl, sizeof sl, "##Swatch_", key), Clickable | Hoverable | Draw_Border | Draw_Text | Fill_Swatch, loc);
    const uint64_t swatch_id = ctx->boxes[sw].id;
    const UI_Signal s = signal_from_box(ctx, sw, UI_Cursor_Kind::Pointing_Hand);
    const bool popup_open = is_popup_open_id(ctx, swatch_id);
    {
        UI_Box& b = ctx->boxes[sw];
        b.size[0] = fill(1);
        b.size[1] = fixed(th.input_height);
        put(b.bg_color, color[0], color[1], color[2], show_alpha ? color[3] : 1.0f);
        b.border_width = 1;
        radius_all(b, th.button_corner_radius);
        put(b.border_color, popup_open ? th.focus_border : hovered(s) ? th.button_border_hovered : th.button_border);
        b.text_align = 1;
        // Weighted brightness picks the text colour: pure green (0.715) gets dark text, pure red
        // (0.213) gets light text. Alpha does not enter into it.
        const float lum = 0.2126f * color[0] + 0.7152f * color[1] + 0.0722f * color[2];
        if (lum > 0.45f)
            put(b.text_color, 0.08f, 0.08f, 0.10f, 0.90f);
        else
            put(b.text_color, 0.95f, 0.96f, 0.98f, 0.92f);
    }
    const std::string_view hex = color_to_hex(ctx, show_alpha, color[0], color[1], color[2], color[3]);
    box_set_text(ctx, sw, hex);
    box_end(ctx, loc);
    // Drag and drop work on the box just closed.
    drag_drop_source_begin(ctx, "COLOR_RGBA", color, 16, shown.substr(0, 64), loc);
    // The payload type has to match the 16 bytes that the "COLOR_RGBA" sources publish; a change
    // of its layout has to be made in each source and target together.
    const auto drop = drag_drop_target_accept<std::array<float, 4>>(ctx, "COLOR_RGBA", loc);
    if (drop.accepted) {
        _set_rgb_alpha(color, drop.payload.data(), show_alpha);
        changed = true;
    }
    box_end(ctx, loc);  // the row

    // A click toggles the popup. The state of the picker lives under a key that is worked out
    // inside the popup, so the click can only leave a request here for the popup code below to
    // carry out.
    if ((s.flags & Clicked) && !_own_payload_dragged(ctx, swatch_id)) {
        if (popup_open) {
            close_popup_level(ctx);
        } else {
            Color_Button_State* bs = state_get<Color_Button_State>(ctx, key ^ 0x5157A7C4u);
            bs->rearm = true;
            put(bs->old_color, color);
            open_popup_id(ctx, swatch_id, s.rect, loc);
        }
    }
    char cl[48];
    if (context_menu_begin(ctx, _fmt_hex_id(cl, sizeof cl, "##SwatchCtx_", swatch_id), swatch_id, loc)) {
        changed |= _copy_paste_items(ctx, color, show_alpha, loc);
        float dc[4];
        put(dc, th.menu_divider);
        divider(ctx, loc, dc);
        if (menu_item(ctx, "Save to Palette", {}, false, false, loc)) _push_color_to_palette(ctx, color);
        if (menu_item(ctx, "Reset to White", {}, false, false, loc)) {
            // Alpha is reset to 1 along with the channels, even when alpha is shown.
            put(color, 1, 1, 1, 1);
            changed = true;
        }
        box_end(ctx, loc);
    }
    // Asked again instead of reusing popup_open, because the click handled above may have opened
    // or closed the popup in this same frame.
    if (is_popup_open_id(ctx, swatch_id)) {
        const float w = th.color_popup_width > 0 ? th.color_popup_width : 280;
        if (popup_begin(ctx, _fmt_hex_id(cl, sizeof cl, "##ColorPopup_", swatch_id), swatch_id, fixed(w, 0), {}, loc)) {
            UI_Box& pb = ctx->boxes[ctx->current_box];
            pad(pb, 6, 6, 6, 6);
            Color_Button_State* bs = state_get<Color_Button_State>(ctx, key ^ 0x5157A7C4u);
            if (bs->rearm) {
                // The key is worked out inside the popup, at the same id stack level and with the
                // same label as the color_picker call below. Taken anywhere else it could name
                // another record and the reset would miss the picker.
                Color_Picker_State* ps = color_picker_state(ctx, color_picker_key(ctx, label));
                // Makes _picker_sync take its first-use path: it records the current colour as Old
                // and derives hue, saturation, value and exposure again.
                ps->initialized = false;
                put(ps->old_color, bs->old_color);
                bs->rearm = false;
            }
            changed |= color_picker(ctx, label, color, alpha, flags, loc);
            box_end(ctx, loc);
        }
    }
    return changed;
}

// ---------------------------------------------------------------------------
// Colour picker

uint64_t color_picker_key(UI_Context* ctx, std::string_view label) { return id_stack_top(ctx) ^ fnv1a64(label); }

Color_Picker_State* color_picker_state(UI_Context* ctx, uint64_t key) {
    return state_get<Color_Picker_State>(ctx, key);
}

// The brightest channel, with negative channels counted as 0, so the result is at least 0 for
// ordinary numbers.
static float _max3(const float* c) { return std::max({std::max(c[0], 0.0f), std::max(c[1], 0.0f), std::max(c[2], 0.0f)}); }

// Splits a colour into an exposure and a base colour of at most 1, and keeps the base as HSV. For
// (4, 2, 1) the scale is 4, which is 2 stops, and the base (1, 0.5, 0.25) has hue 20, saturation
// 0.75 and value 1. A colour within 0..1 gets exposure 0, and its brightness is held by the value
// alone.
static void _derive(Color_Picker_State* st, const float* c) {
    const float m = _max3(c);
    float r = std::max(c[0], 0.0f), g = std::max(c[1], 0.0f), b = std::max(c[2], 0.0f);
    if (m > 1) {
        st->exposure_scale = m;
        st->exposure_ev = std::log2(m);
        r /= m, g /= m, b /= m;
    } else {
        st->exposure_scale = 1;
        st->exposure_ev = 0;
    }
    const HSV h = rgb_to_hsv(r, g, b);
    st->hue = h.h, st->saturation = h.s, st->value = h.v;
}

// Remembers the colour as the picker last saw it. Negative channels are floored exactly as in the
// comparison in _picker_sync; otherwise a negative channel would look like a change from outside
// in each frame.
static void _set_last(Color_Picker_State* st, const float* c) {
    for (int i = 0; i < 3; ++i) st->last_rgb[i] = std::max(c[i], 0.0f);
}

// The reverse of _derive: scales the HSV colour by the exposure and writes it to the caller's
// colour. Alpha is left alone. The state has to be updated before the call.
static void _write_hsv(Color_Picker_State* st, float* color) {
    const RGB c = hsv_to_rgb(st->hue, st->saturation, st->value);
    color[0] = st->exposure_scale * c.r, color[1] = st->exposure_scale * c.g, color[2] = st->exposure_scale * c.b;
}

// Returns with the box still open, so the caller can take its signal and set its marker; the
// caller must then close it with box_end.
static uint32_t _canvas_box(UI_Context* ctx, std::string_view label, uint32_t flags, UI_Size w, float h,
                            common::Src_Loc loc) {
    const uint32_t i = box_begin(ctx, label, flags, loc);
    UI_Box& b = ctx->boxes[i];
    b.size[0] = w;
    b.size[1] = fixed(h);
    put(b.border_color, ctx->theme.border);
    b.border_width = 1;
    radius_all(b, ctx->theme.button_corner_radius);
    return i;
}

// True from the press itself, not just once the mouse moves, so a single click on a canvas or bar
// already sets the value.
static bool _engaged(const UI_Signal& s) { return s.flags & (Pressed | Dragging); }
// A rectangle without an area gives no position to map the mouse onto, so input on such a box is
// ignored.
static bool _sized(const UI_Signal& s) { return s.rect[2] > 0 && s.rect[3] > 0; }

static int _hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "#RRGGBB" / "RRGGBBAA" (one leading "#" optional) into `out`; false
// for anything else. `has_alpha` tells whether the fourth pair was given.
static bool _parse_hex(std::string_view t, float out[4], bool* has_alpha) {
    if (!t.empty() && t[0] == '#') t.remove_prefix(1);
    if (t.size() != 6 && t.size() != 8) return false;
    // Checks the digits before anything is written, so `out` and `has_alpha` keep their values
    // when the text is rejected. With six digits out[3] is left alone too, and the caller can fill
    // it beforehand. "FF8000" gives 1, 0.502 and 0.
    for (char c : t)
        if (_hex_digit(c) < 0) return false;
    for (size_t i = 0; i < t.size() / 2; ++i) out[i] = (float)(_hex_digit(t[2 * i]) * 16 + _hex_digit(t[2 * i + 1])) / 255.0f;
    *has_alpha = t.size() == 8;
    return true;
}

static bool _component(UI_Context* ctx, std::string_view axis, float* v, const char* format, float speed,
                       const float accent[4], common::Src_Loc loc) {
    // The axis name scopes the ids of the scrubber. The pop below has to match this push, or the
    // ids of the widgets that follow in the picker would change.
    push_id(ctx, axis, loc);
    const bool c = _drag_vec_component(ctx, axis, v, format, 1, false, accent, speed, 0, 0, loc);
    pop_id(ctx);
    return c;
}

// A horizontal bar that returns true for as long as it is held, even when the mouse stands still.
// `t_out` gets the position from 0 to 1 in that case and is otherwise untouched. The marker
// travels to the drawing code in the box's scroll[0].
static bool _bar(UI_Context* ctx, std::string_view label, uint32_t fill_flag, float marker, float* t_out,
                 common::Src_Loc loc) {
    const uint32_t i = _canvas_box(ctx, label, Clickable | Hoverable | Draw_Border | fill_flag, fill(1),
                                   ctx->theme.input_height, loc);
    ctx->boxes[i].scroll[0] = marker;
    const UI_Signal s = signal_from_box(ctx, i, UI_Cursor_Kind::Resize_Left_Right);
    box_end(ctx, loc);
    if (_engaged(s) && s.rect[2] > 0) {
        *t_out = s.norm_mouse_clamped[0];
        return true;
    }
    return false;
}

namespace {
// One call of color_picker: the colour it edits in place, the picker's state
// and whether anything in this frame changed the colour.
struct Picker_Frame {
    // Apart from `st`, which outlives the frame, this record is valid for a single color_picker
    // call. The row functions edit `color` in place and set `changed`, which becomes the picker's
    // return value.
    UI_Context* ctx = nullptr;
    Color_Picker_State* st = nullptr;
    float* color = nullptr;
    bool show_alpha = false;
    common::Src_Loc loc;
    bool changed = false;
};
}  // namespace

// The state follows a colour that changed outside the picker (keeping the hue
// of a grey), and keeps its Kelvin and wavelength in range. Returns the
// dimming of the canvas for an exposure below 1.
static float _picker_sync(Color_Picker_State* st, float* color) {
    if (!st->initialized) {
        put(st->old_color, color);
        st->initialized = true;
        _derive(st, color);
        _set_last(st, color);
    } else {
        // Compares the colour with the one stored at the end of the last call. Alpha is left out
        // because it has no part in the HSV state, and the small tolerance keeps rounding from
        // triggering a new derivation.
        float diff = 0;
        for (int i = 0; i < 3; ++i) diff += std::fabs(std::max(color[i], 0.0f) - st->last_rgb[i]);
        if (diff > 0.001f) {
            const float prev_hue = st->hue;
            _derive(st, color);
            // Grey and black have no hue of their own, so the derived one would make the hue
            // marker jump. If the caller sets (0.5, 0.5, 0.5) while the hue is 210, the hue stays
            // at 210.
            if (_max3(color) <= 1 && (st->saturation <= 1e-4f || st->value <= 1e-4f)) st->hue = prev_hue;
            _set_last(st, color);
        }
    }
    // Written as a negated range test so that a NaN fails it too and is replaced by the default.
    if (!(st->kelvin >= 1000 && st->kelvin <= 12000)) st->kelvin = 6500;
    if (!(st->wavelength >= 380 && st->wavelength <= 780)) st->wavelength = 550;
    // The exposure in stops is the leading value and the scale is computed from it here. Code that
    // sets the scale therefore has to set exposure_ev as well, or its change is lost in the next
    // frame.
    st->exposure_scale = std::exp2(st->exposure_ev);
    // An exposure of -1 stop dims the canvas to 0.5, while -4 stops would give 0.0625 and is held
    // at 0.15 so that the canvas stays visible. Positive exposures leave it at 1.
    return std::clamp(st->exposure_scale, 0.15f, 1.0f);
}

// One half of the Old / New pair: a labelled swatch with its outer corners
// rounded. Left open for the caller's signal.
static uint32_t _picker_swatch(UI_Context* ctx, std::string_view label, const float* c, float r0, float r1,
                               const char* text, float text_alpha, common::Src_Loc loc) {
    const UI_Theme& th = ctx->theme;
    const uint32_t i = box_begin(ctx, label, Clickable | Hoverable | Draw_Border | Draw_Text | Fill_Swatch, loc);
    UI_Box& b = ctx->boxes[i];
    b.size[0] = fill(1);
    b.size[1] = fixed(th.property_row_height);
    put(b.bg_color, c);
    put(b.border_color, th.border);
    b.border_width = 1;
    // Indices 0 and 3 are the left corners, 1 and 2 the right ones. Old passes (br, 0) and New
    // passes (0, br), so the edges where they meet stay square.
    b.corner_radius[0] = r0, b.corner_radius[1] = r1, b.corner_radius[2] = r1, b.corner_radius[3] = r0;
    b.text_align = 1;
    put(b.text_color, 1, 1, 1, text_alpha);
    box_set_text(ctx, i, text);
    return i;
}

// The Old swatch (a click restores it) and the New one (the colour; takes
// dropped colours); both can be dragged away.
static void _picker_old_new(Picker_Frame& fr) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    float* color = fr.color;
    const common::Src_Loc loc = fr.loc;
    const float rh = ctx->theme.property_row_height, br = ctx->theme.button_corner_radius;
    row_begin(ctx, "##OldNewSplitPair", fill(1), fixed(rh), 1, 0, 0, 0, 0, 0, 0, 0, loc);
    const uint32_t old_box = _picker_swatch(ctx, "##OldSwatch", st->old_color, br, 0, "Old", 0.78f, loc);
    const UI_Signal so = signal_from_box(ctx, old_box, UI_Cursor_Kind::Pointing_Hand);
    box_end(ctx, loc);
    drag_drop_source_begin(ctx, "COLOR_RGBA", st->old_color, 16, "Old Color", loc);
    if ((so.flags & Clicked) && !_own_payload_dragged(ctx, so.id)) {
        put(color, st->old_color);
        // The state has to be derived right here. color_picker stores the final colour as last
        // seen, so _picker_sync will find no difference in the next frame and would keep the old
        // hue and exposure.
        _derive(st, color);
        _set_last(st, color);
        fr.changed = true;
    }
    const uint32_t new_box = _picker_swatch(ctx, "##NewSwatch", color, 0, br, "New", 0.92f, loc);
    signal_from_box(ctx, new_box, UI_Cursor_Kind::Pointing_Hand);
    box_end(ctx, loc);
    drag_drop_source_begin(ctx, "COLOR_RGBA", color, 16, "New Color", loc);
    {
        const auto d = drag_drop_target_accept<std::array<float, 4>>(ctx, "COLOR_RGBA", loc);
        if (d.accepted) {
            _set_rgb_alpha(color, d.payload.data(), fr.show_alpha);
            fr.changed = true;
        }
    }
    box_end(ctx, loc);  // pair
}

// Header: Old / New, the canvas shape and the button of the options menu
// (`opts_id`).
static void _picker_header(Picker_Frame& fr, uint64_t opts_id) {
    UI_Context* ctx = fr.ctx;
    const common::Src_Loc loc = fr.loc;
    const float rh = ctx->theme.property_row_height;
    row_begin(ctx, "##PickerHeaderRow", fill(1), fixed(rh), 1, 0, 0, 4, 0, 0, 0, 0, loc);
    _picker_old_new(fr);
    {
        static const std::string_view shapes[2] = {"Box", "Wheel"};
        int sel = fr.st->use_wheel ? 1 : 0;
        if (segmented_control(ctx, "##CanvasShapeSeg", shapes, 2, &sel, fixed(86), loc)) fr.st->use_wheel = sel == 1;
    }
    if (ui::button(ctx, "\u2699##OptsBtn", fixed(rh), fixed(rh), -1, loc)) {
        if (is_popup_open_id(ctx, opts_id)) {
            close_popup_level(ctx);
        } else {
            // Reads the rectangle of the gear button, so no other widget may come between the
            // button and this line.
            float anchor[4] = {ctx->last_item_rect[0], ctx->last_item_rect[1], ctx->last_item_rect[2],
                               ctx->last_item_rect[3]};
            // If the button has no width yet, the menu opens at the mouse from an anchor of zero
            // size.
            if (!(anchor[2] > 0)) anchor[0] = ctx->mouse_pos[0], anchor[1] = ctx->mouse_pos[1], anchor[2] = anchor[3] = 0;
            open_popup_id(ctx, opts_id, anchor, loc);
        }
    }
    box_end(ctx, loc);  // header
}

// The hue wheel (hue by angle, saturation by radius) and its value bar.
static void _picker_wheel(Picker_Frame& fr, float dim) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    const common::Src_Loc loc = fr.loc;
    const uint32_t w = box_begin(ctx, "##SVBox", Clickable | Hoverable | Fill_Hue_Wheel, loc);
    {
        UI_Box& b = ctx->boxes[w];
        b.size[0] = fill(1);
        b.size[1] = fixed(132);
        put(b.border_color, ctx->theme.border);
        b.border_width = 1;
    }
    const UI_Signal s = signal_from_box(ctx, w, UI_Cursor_Kind::Crosshair);
    if (_engaged(s) && _sized(s)) {
        const float dx = ctx->mouse_pos[0] - (s.rect[0] + s.rect[2] * 0.5f);
        const float dy = ctx->mouse_pos[1] - (s.rect[1] + s.rect[3] * 0.5f);
        // atan2 gives -180..180 degrees; adding 360 and taking the remainder brings that into
        // 0..360. Screen y grows downward, so angles run clockwise: the mouse straight above the
        // centre gives -90 and thus hue 270.
        const float h = std::fmod(std::atan2(dy, dx) * 57.29577951f + 360.0f, 360.0f);
        // The wheel's radius is half the shorter side less 2, which is 64 for a box at least 132
        // wide. A mouse 32 away from the centre gives saturation 0.5, and one beyond the rim gives
        // 1. The lower limit of 1 prevents a division by zero in tiny boxes.
        const float sat = std::clamp(std::sqrt(dx * dx + dy * dy) /
                                         std::max(std::min(s.rect[2], s.rect[3]) * 0.5f - 2, 1.0f),
                                     0.0f, 1.0f);
        // Without this test a button held still would report a change in each frame.
        if (std::fabs(h - st->hue) > 1e-4f || std::fabs(sat - st->saturation) > 1e-6f) {
            st->hue = h, st->saturation = sat;
            _write_hsv(st, fr.color);
            fr.changed = true;
        }
    }
    UI_Box& b = ctx->boxes[w];
    // The grey level darkens the wheel with the value, but not below 0.15, so hues can still be
    // picked when the value is 0.
    const float g = std::clamp(st->value * dim, 0.15f, 1.0f);
    put(b.bg_color, g, g, g, 1);
    b.scroll[0] = std::clamp(st->hue / 360, 0.0f, 1.0f), b.scroll[1] = std::clamp(st->saturation, 0.0f, 1.0f);
    box_end(ctx, loc);
    const uint32_t vb = _canvas_box(ctx, "##HueRow", Clickable | Hoverable | Draw_Border | Fill_Value_Bar, fixed(18), 132, loc);
    const UI_Signal vs = signal_from_box(ctx, vb, UI_Cursor_Kind::Resize_Up_Down);
    if (_engaged(vs) && vs.rect[3] > 0) {
        // The top of the bar is the full value and the bottom is 0.
        const float v = 1 - vs.norm_mouse_clamped[1];
        if (std::fabs(v - st->value) > 1e-6f) {
            st->value = v;
            _write_hsv(st, fr.color);
            fr.changed = true;
            // The wheel's shade was set before the value bar was read. It is set again here so
            // that wheel and bar agree in the frame of the change.
            const float g2 = std::clamp(st->value * dim, 0.15f, 1.0f);
            put(ctx->boxes[w].bg_color, g2, g2, g2, 1);
        }
    }
    // The bar shows the hue and saturation at full value, so it stays useful for a colour that is
    // currently black.
    const RGB c = hsv_to_rgb(st->hue, st->saturation, 1);
    put(ctx->boxes[vb].bg_color, c.r * dim, c.g * dim, c.b * dim, 1);
    ctx->boxes[vb].scroll[0] = std::clamp(st->value, 0.0f, 1.0f);
    box_end(ctx, loc);
}

// The saturation / value box and its hue bar.
static void _picker_sv_box(Picker_Frame& fr, float dim) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    const common::Src_Loc loc = fr.loc;
    const uint32_t sv = _canvas_box(ctx, "##SVBox", Clickable | Hoverable | Draw_Border | Fill_SV_Box, fill(1), 132, loc);
    const UI_Signal s = signal_from_box(ctx, sv, UI_Cursor_Kind::Crosshair);
    if (_engaged(s) && _sized(s)) {
        // Saturation grows to the right and value grows upward, while the normalised mouse y grows
        // downward.
        const float sat = s.norm_mouse_clamped[0], v = 1 - s.norm_mouse_clamped[1];
        if (std::fabs(sat - st->saturation) > 1e-6f || std::fabs(v - st->value) > 1e-6f) {
            st->saturation = sat, st->value = v;
            _write_hsv(st, fr.color);
            fr.changed = true;
        }
    }
    box_end(ctx, loc);
    const uint32_t hb = _canvas_box(ctx, "##HueRow", Clickable | Hoverable | Draw_Border | Fill_Hue_Bar, fixed(18), 132, loc);
    const UI_Signal hs = signal_from_box(ctx, hb, UI_Cursor_Kind::Resize_Up_Down);
    if (_engaged(hs) && hs.rect[3] > 0) {
        // The lower end stores 360, which hsv_to_rgb treats as 0. Keeping 360 in the state leaves
        // the marker at the bottom instead of making it jump to the top.
        const float h = hs.norm_mouse_clamped[1] * 360;
        if (std::fabs(h - st->hue) > 1e-5f) {
            st->hue = h;
            _write_hsv(st, fr.color);
            fr.changed = true;
        }
    }
    ctx->boxes[hb].scroll[0] = std::clamp(st->hue / 360, 0.0f, 1.0f);
    box_end(ctx, loc);
    const RGB c = hsv_to_rgb(st->hue, 1, 1);
    // Done after the hue bar has been read, so the box takes on a hue changed in this same frame.
    // The box is already closed, hence the access by index.
    put(ctx->boxes[sv].bg_color, c.r * dim, c.g * dim, c.b * dim, 1);
    ctx->boxes[sv].scroll[0] = std::clamp(st->saturation, 0.0f, 1.0f);
    ctx->boxes[sv].scroll[1] = std::clamp(st->value, 0.0f, 1.0f);
}

// The alpha bar beside the canvas.
static void _picker_alpha_bar(Picker_Frame& fr) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    float* color = fr.color;
    const common::Src_Loc loc = fr.loc;
    const uint32_t ab = _canvas_box(ctx, "##AlphaRow", Clickable | Hoverable | Draw_Border | Fill_Alpha_Bar, fixed(18), 132, loc);
    const UI_Signal as = signal_from_box(ctx, ab, UI_Cursor_Kind::Resize_Up_Down);
    if (_engaged(as) && as.rect[3] > 0) {
        const float a = 1 - as.norm_mouse_clamped[1];
        if (std::fabs(a - color[3]) > 1e-6f) {
            color[3] = a;
            fr.changed = true;
        }
    }
    // Drawn without the exposure, so the bar's colour stays within 0..1 even when the edited
    // colour is brighter.
    const RGB c = hsv_to_rgb(st->hue, st->saturation, st->value);
    put(ctx->boxes[ab].bg_color, c.r, c.g, c.b, 1);
    ctx->boxes[ab].scroll[0] = std::clamp(color[3], 0.0f, 1.0f);
    box_end(ctx, loc);
}

// Canvas: wheel or box with its bar, and the alpha bar.
static void _picker_canvas(Picker_Frame& fr, float dim) {
    row_begin(fr.ctx, "##VisualCanvasRow", fill(1), fixed(132), 1, 0, 0, 5, 0, 0, 0, 0, fr.loc);
    if (fr.st->use_wheel)
        _picker_wheel(fr, dim);
    else
        _picker_sv_box(fr, dim);
    if (fr.show_alpha) _picker_alpha_bar(fr);
    box_end(fr.ctx, fr.loc);  // canvas row
    fr.st->dim = dim;
}

// A row of the picker one input high (hex, scrubbers, Kelvin / wavelength).
static void _picker_row_begin(Picker_Frame& fr, std::string_view label) {
    row_begin(fr.ctx, label, fill(1), fixed(fr.ctx->theme.input_height), 1, 0, 0, 4, 0, 0, 0, 0, fr.loc);
}

// Hex: the field shows the colour unless it is being typed in; a valid entry
// sets the colour at exposure 1.
static void _picker_hex(Picker_Frame& fr) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    float* color = fr.color;
    const common::Src_Loc loc = fr.loc;
    const UI_Theme& th = ctx->theme;
    _picker_row_begin(fr, "##HexRowBelowSV");
    {
        Box_Mods& m = ctx->next_box;
        // The size for the badge is passed through the context, to be used by the next box. No
        // other box may be opened between this block and the badge call, or that box would take
        // the size instead.
        m = Box_Mods{};
        m.set_size_x = m.set_size_y = true;
        m.size_x = fixed(36);
        m.size_y = fixed(th.input_height);
        ctx->next_box_pending = true;
        const float bg[4] = {0.26f, 0.28f, 0.34f, 1};
        float tc[4];
        put(tc, th.text);
        badge(ctx, "Hex", bg, tc, nullptr, -1, loc);
    }
    const uint64_t hex_id = _get_input_field_id(ctx, "##HexInput", loc);
    // Refreshing the text while the field has focus would overwrite a half-typed entry, so it
    // follows the colour only when the focus is elsewhere. The id has to be computed in the same
    // scope and with the same label as the input_text call below.
    if (ctx->focus_id != hex_id)
        st->hex_text.assign(color_to_hex(ctx, fr.show_alpha, color[0], color[1], color[2], color[3]));
    const bool hex_edit = input_text(ctx, "##HexInput", &st->hex_text, 12, {}, 0, fill(1), fixed(th.input_height), loc);
    if (hex_edit) {
        float c[4] = {color[0], color[1], color[2], color[3]};
        bool has_alpha = false;
        // Incomplete or invalid text leaves the colour as it was. `c` starts as a copy of the
        // colour, so a six-digit entry has no effect on alpha.
        if (_parse_hex(st->hex_text, c, &has_alpha)) {
            color[0] = c[0], color[1] = c[1], color[2] = c[2];
            if (has_alpha) color[3] = c[3];
            // Hex channels are at most 1, so the exposure goes back to 0 stops and the HSV values
            // can be taken from the colour directly.
            st->exposure_scale = 1, st->exposure_ev = 0;
            const HSV h = rgb_to_hsv(color[0], color[1], color[2]);
            st->hue = h.h, st->saturation = h.s, st->value = h.v;
            fr.changed = true;
        }
    }
    box_end(ctx, loc);
}

// The display space (Linear / sRGB) and the mode tabs.
static void _picker_tabs(Picker_Frame& fr) {
    static const std::string_view spaces[2] = {"Linear", "sRGB"};
    int sel = fr.st->srgb_display ? 1 : 0;
    // Changes the numbers shown in the RGB row; the edited colour itself stays linear.
    if (segmented_control(fr.ctx, "##ColorSpaceSeg", spaces, 2, &sel, fill(1), fr.loc)) fr.st->srgb_display = sel == 1;
    static const std::string_view modes[4] = {"HSV", "RGB", "Kelvin", "Spectral"};
    int mode = (int)fr.st->mode;
    if (segmented_control(fr.ctx, "##PickerModeTabs", modes, 4, &mode, fill(1), fr.loc))
        fr.st->mode = (Color_Picker_Mode)std::clamp(mode, 0, 3);
}

// The A scrubber of the HSV and RGB rows moved to `a`.
static void _picker_set_alpha(Picker_Frame& fr, float a) {
    fr.color[3] = std::clamp(a, 0.0f, 1.0f);
    fr.changed = true;
}

// HSV mode: H, S, V (and A) scrubbers.
static void _picker_hsv_row(Picker_Frame& fr, const float axis_w[4]) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    float* color = fr.color;
    const common::Src_Loc loc = fr.loc;
    _picker_row_begin(fr, "##HSVScrubRow");
    float h = st->hue, s = st->saturation, v = st->value, a = color[3];
    const float ch[4] = {0.62f, 0.40f, 0.88f, 1}, cs[4] = {0.25f, 0.68f, 0.78f, 1}, cv[4] = {0.78f, 0.64f, 0.25f, 1};
    bool hsv = _component(ctx, "H", &h, "%.1f\u00B0", 1, ch, loc);
    // `|=` calls the right side regardless of the left. With `||` the S and V scrubbers would
    // vanish from the row while H is being dragged.
    hsv |= _component(ctx, "S", &s, "%.3f", 0.005f, cs, loc);
    hsv |= _component(ctx, "V", &v, "%.3f", 0.005f, cv, loc);
    // Here the short circuit is wanted: with alpha hidden, the A scrubber is not built.
    const bool ea = fr.show_alpha && _component(ctx, "A", &a, "%.3f", 0.005f, axis_w, loc);
    if (hsv) {
        // The scrubbers work on copies, so the state changes only on an edit and takes the clamped
        // numbers.
        st->hue = std::clamp(h, 0.0f, 360.0f), st->saturation = std::clamp(s, 0.0f, 1.0f);
        st->value = std::clamp(v, 0.0f, 1.0f);
        _write_hsv(st, color);
        fr.changed = true;
    }
    if (ea) _picker_set_alpha(fr, a);
    box_end(ctx, loc);
}

// RGB mode: R, G, B (and A) scrubbers in the display space; a channel above 1
// raises the exposure.
static void _picker_rgb_row(Picker_Frame& fr, const float axis_w[4]) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    float* color = fr.color;
    const common::Src_Loc loc = fr.loc;
    const UI_Theme& th = ctx->theme;
    _picker_row_begin(fr, "##RGBScrubRow");
    float c[3];
    // The scrubbers show the display space. The values are decoded back to linear below, and only
    // after an edit, so merely showing the row does not alter the colour by rounding.
    for (int i = 0; i < 3; ++i) c[i] = st->srgb_display ? srgb_encode(color[i]) : color[i];
    float a = color[3];
    const UI_Color* axes[3] = {&th.axis_x, &th.axis_y, &th.axis_z};
    static const char* const names[3] = {"R", "G", "B"};
    bool e = false;
    for (int i = 0; i < 3; ++i) {
        float ac[4];
        put(ac, *axes[i]);
        e |= _component(ctx, names[i], &c[i], "%.3f", 0.005f, ac, loc);
    }
    const bool ea = fr.show_alpha && _component(ctx, "A", &a, "%.3f", 0.005f, axis_w, loc);
    if (e) {
        // Channels may go past 1 only while the exposure is already above 0 stops; otherwise an
        // entry of 1.5 becomes 1.
        const float upper = st->exposure_scale > 1 ? 1000.0f : 1.0f;
        for (int i = 0; i < 3; ++i) {
            const float x = std::clamp(c[i], 0.0f, upper);
            color[i] = st->srgb_display ? srgb_decode(x) : x;
        }
        const float m = _max3(color);
        // Raises the exposure when a channel outgrows it, but does not lower it. At scale 2, a red
        // of 3 makes the scale 3, about 1.58 stops.
        if (m > st->exposure_scale && m > 1) st->exposure_scale = m, st->exposure_ev = std::log2(m);
        const float sc = std::max(st->exposure_scale, 1e-4f);
        // Divides the exposure out before deriving HSV. At scale 2 the colour (1, 0.5, 0) has the
        // base (0.5, 0.25, 0) and thus value 0.5, and _write_hsv would give the same colour again.
        const HSV h = rgb_to_hsv(color[0] / sc, color[1] / sc, color[2] / sc);
        st->hue = h.h, st->saturation = h.s, st->value = std::clamp(h.v, 0.0f, 1.0f);
        fr.changed = true;
    }
    if (ea) _picker_set_alpha(fr, a);
    box_end(ctx, loc);
}

// Kelvin and Spectral modes: a bar and a scrubber of the temperature or the
// wavelength, whose colour is taken at the current exposure.
static void _picker_light_row(Picker_Frame& fr) {
    UI_Context* ctx = fr.ctx;
    Color_Picker_State* st = fr.st;
    float* color = fr.color;
    const common::Src_Loc loc = fr.loc;
    const bool kel = st->mode == Color_Picker_Mode::Kelvin;
    _picker_row_begin(fr, kel ? "##KelvinModeRow" : "##SpectralModeRow");
    float T = kel ? st->kelvin : st->wavelength;
    // The ranges match the limits in _picker_sync, 1000 to 12000 K and 380 to 780 nm. The middle
    // of the bar is 1000 + 0.5 * 11000 = 6500 K, or 580 nm.
    const float lo = kel ? 1000.0f : 380.0f, span = kel ? 11000.0f : 400.0f;
    float t = 0;
    bool e = _bar(ctx, kel ? "##KelvinBar" : "##SpectralBar", kel ? Fill_Kelvin_Bar : Fill_Spectral_Bar,
                  std::clamp((T - lo) / span, 0.0f, 1.0f), &t, loc);
    if (e) T = t * span + lo;
    // Gets the value the bar may just have moved, and is built whether or not the bar was used.
    e |= _drag_scalar(ctx, kel ? "##KelvinScrub" : "##SpectralScrub", &T, kel ? "%.0f K" : "%.1f nm", fixed(78), 1,
                      kel ? 25.0f : 1.0f, lo, lo + span, 0, std::nullopt, false, 0, loc);
    if (e) {
        if (kel)
            st->kelvin = T;
        else
            st->wavelength = T;
        // The colour is replaced only on an edit, so switching to this mode changes nothing. The
        // temperature and wavelength are not worked out from the colour; they keep what was last
        // chosen here.
        const RGB c = kel ? kelvin_to_rgb(T) : wavelength_to_rgb(T);
        const HSV h = rgb_to_hsv(c.r, c.g, c.b);
        st->hue = h.h, st->saturation = h.s, st->value = h.v;
        color[0] = st->exposure_scale * c.r, color[1] = st->exposure_scale * c.g, color[2] = st->exposure_scale * c.b;
        fr.changed = true;
    }
    box_end(ctx, loc);
}

// The row of the current mode.
static void _picker_mode_row(Picker_Frame& fr) {
    float axis_w[4];
    put(axis_w, fr.ctx->theme.axis_w);
    switch (fr.st->mode) {
        case Color_Picker_Mode::HSV: _picker_hsv_row(fr, axis_w); break;
        case Color_Picker_Mode::RGB: _picker_rgb_row(fr, axis_w); break;
        case Color_Picker_Mode::Kelvin:
        case Color_Picker_Mode::Spectral: _picker_light_row(fr); break;
    }
}

// Exposure in stops; the label shows the brightest channel.
static void _picker_exposure(Picker_Frame& fr) {
    char fmt[64];
    // Formats twice. The doubled percent sign leaves "%+.2f" for the slider to fill in, while the
    // maximum is written now. With the brightest channel at 2 the slider gets "%+.2f EV  (Max:
    // 2.00)".
    snprintf(fmt, sizeof fmt, "%%+.2f EV  (Max: %.2f)", (double)_max3(fr.color));
    if (slider_float(fr.ctx, "Exposure", &fr.st->exposure_ev, fmt, fill(1), false, -4, 6, 0.05f, std::nullopt, false,
                     fr.loc)) {
        // One stop doubles the brightness, so 2 stops scale the base colour by 4. Hue, saturation
        // and value stay as they are.
        fr.st->exposure_scale = std::exp2(fr.st->exposure_ev);
        _write_hsv(fr.st, fr.color);
        fr.changed = true;
    }
}

// Palette: ten slots sized to the picker's last width (`col_id`'s box, else
// `popup_w`). A click takes a slot's colour, a right click stores the colour
// in it, a drop fills it; "+" pushes the colour.
static void _picker_palette(Picker_Frame& fr, uint64_t col_id, float popup_w) {
    UI_Context* ctx = fr.ctx;
    float* color = fr.color;
    const common::Src_Loc loc = fr.loc;
    const UI_Theme& th = ctx->theme;
    const Cache_Lookup c = box_cache_lookup(ctx, col_id);
    const float W = c.found && c.entry.rect[2] > 20 ? c.entry.rect[2] : popup_w;
    // Eleven squares, ten slots and the "+" button, share the width after ten gaps of 4 are taken
    // off. A width of 268 gives about 20.7 per square, and the size does not go below 16.
    const float side = std::max((W - 40) / 11, 16.0f);
    row_begin(ctx, "##PaletteRow", fill(1), fixed(side), 1, 3, 0, 4, 0, 0, 0, 0, loc);
    for (int i = 0; i < 10; ++i) {
        char lb[24], pv[24];
        snprintf(lb, sizeof lb, "##PalSlot_%d", i);
        const int pn = snprintf(pv, sizeof pv, "Palette %d", i + 1);
        const uint32_t b = box_begin(ctx, lb, Clickable | Hoverable | Draw_Border | Fill_Swatch, loc);
        {
            UI_Box& bb = ctx->boxes[b];
            bb.size[0] = fixed(side);
            bb.size[1] = fixed(side);
            put(bb.bg_color, ctx->color_palette[i]);
            bb.border_width = 1;
            radius_all(bb, 3);
        }
        const UI_Signal s = signal_from_box(ctx, b, UI_Cursor_Kind::Pointing_Hand);
        put(ctx->boxes[b].border_color, ctx->hot_id == s.id ? th.button_border_hovered : th.border);
        box_end(ctx, loc);
        drag_drop_source_begin(ctx, "COLOR_RGBA", ctx->color_palette[i], 16, std::string_view(pv, (size_t)pn), loc);
        const auto d = drag_drop_target_accept<std::array<float, 4>>(ctx, "COLOR_RGBA", loc);
        if (d.accepted) put(ctx->color_palette[i], d.payload.data());
        if ((s.flags & Clicked) && !_own_payload_dragged(ctx, s.id)) {
            color[0] = ctx->color_palette[i][0], color[1] = ctx->color_palette[i][1];
            color[2] = ctx->color_palette[i][2];
            // With alpha hidden the slot's alpha is ignored and the colour keeps its own.
            if (fr.show_alpha) color[3] = ctx->color_palette[i][3];
            // Needed for the same reason as after a click on Old: the colour is recorded as seen
            // before the next sync, which would then leave the markers where they were.
            _derive(fr.st, color);
            fr.changed = true;
        } else if ((s.flags & Right_Released) && ctx->hot_id == s.id) {
            // The right button has to be released over the slot itself, so moving off it first
            // cancels the store.
            put(ctx->color_palette[i], color);
        }
    }
    if (ui::button(ctx, "+##AddPaletteBtn", fixed(side), fixed(side), 3, loc)) _push_color_to_palette(ctx, color);
    box_end(ctx, loc);
}

// The options menu, when open: canvas shape, copy / paste, snapshot, palette reset.
static void _picker_options_menu(Picker_Frame& fr, uint64_t opts_id) {
    UI_Context* ctx = fr.ctx;
    const common::Src_Loc loc = fr.loc;
    if (!is_popup_open_id(ctx, opts_id)) return;
    char cl[48];
    if (!popup_begin(ctx, _fmt_hex_id(cl, sizeof cl, "##OptsMenu_", opts_id), opts_id, fixed(156), {}, loc)) return;
    if (menu_item(ctx, fr.st->use_wheel ? "Use SV Box" : "Use Color Wheel", {}, false, false, loc))
        fr.st->use_wheel = !fr.st->use_wheel;
    divider(ctx, loc);
    // A paste here comes after the colour was recorded as seen. The next _picker_sync therefore
    // notices the difference and derives the HSV state from the pasted colour.
    fr.changed |= _copy_paste_items(ctx, fr.color, fr.show_alpha, loc);
    divider(ctx, loc);
    if (menu_item(ctx, "Snapshot as Old", {}, false, false, loc)) put(fr.st->old_color, fr.color);
    if (menu_item(ctx, "Reset Palette", {}, false, false, loc)) _fill_default_palette(ctx);
    box_end(ctx, loc);
}

bool color_picker(UI_Context* ctx, std::string_view label, float* color, bool alpha, uint16_t flags,
                  common::Src_Loc loc) {
    if (!ctx || !color) return false;
    if (!ctx->color_palette_ready) _fill_default_palette(ctx);
    // Computed before the column is opened, at the caller's id level. color_button relies on that
    // when it resets this state from outside.
    const uint64_t key = color_picker_key(ctx, label);
    Picker_Frame fr{.ctx = ctx, .st = color_picker_state(ctx, key), .color = color, .show_alpha = alpha && flags == 0, .loc = loc};

    // Has to run before the widgets are built, because they draw from the state and write the
    // colour back from it.
    const float dim = _picker_sync(fr.st, color);
    const UI_Theme& th = ctx->theme;
    char cl[48];
    // 12 less than the popup's width, for the padding of 6 on either side that color_button sets;
    // 268 goes with its fallback of 280.
    const float popup_w = th.color_popup_width > 0 ? th.color_popup_width - 12 : 268;
    const uint32_t col = column_begin(ctx, _fmt_hex_id(cl, sizeof cl, "##ColorPickerCol_", key),
                                      UI_Size{UI_Size_Kind::Fill, 1, popup_w, 0, 0}, {}, 0, 0, 0, 5, 0, 0, 0, 0, loc);
    const uint64_t col_id = ctx->boxes[col].id;
    const uint64_t opts_id = key ^ COLOR_PICKER_OPTIONS_SALT;
    _picker_header(fr, opts_id);
    _picker_canvas(fr, dim);
    _picker_hex(fr);
    _picker_tabs(fr);
    _picker_mode_row(fr);
    _picker_exposure(fr);
    _picker_palette(fr, col_id, popup_w);
    // Marks the picker's own edits as seen. Without it, dragging the value to 0 would look like an
    // outside change to black in the next frame, and the saturation would be lost.
    _set_last(fr.st, color);
    box_end(ctx, loc);  // column
    // Built after the column is closed, so the popup does not become part of the picker's layout.
    _picker_options_menu(fr, opts_id);
    return fr.changed;
}

}  // namespace ui
