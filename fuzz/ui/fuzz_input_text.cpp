// Random keys, runes, clicks and pasted bytes against one text field. After
// every frame: caret and anchor inside the text and on rune boundaries, the
// text no longer than max_len, and valid UTF-8 while everything inserted was.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/widgets.h"
#include "ui/ui_internal.h"

namespace {

// Drives one text field through a real UI context that is built on the first input and reused by
// every later one, so each run first wipes the widget state, focus and clipboard. Frame 0 clicks
// at a fixed spot; each later frame takes an operation byte and an argument byte, queues one
// event, draws the field and then checks the text and the persistent state. The clipboard
// callbacks reach the shared string through the user-data pointer.
struct Fuzz_State {
    ui::UI_Context ctx;
    std::string clip;
    bool ready = false;
    ~Fuzz_State() {
        if (ready) ui::deinit(&ctx);
    }
};

// The context stores the address of s, which stays valid because s is static. The ready flag is
// set last and also guards the destructor.
Fuzz_State& fs() {
    static Fuzz_State s;
    if (!s.ready) {
        ui::init(&s.ctx, std::pmr::get_default_resource(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        s.ctx.display_size[0] = 400, s.ctx.display_size[1] = 100;
        s.ctx.clipboard_user_data = &s;
        s.ctx.get_clipboard = [](void* u, std::pmr::memory_resource* m) -> std::string_view {
            const std::string& c = static_cast<Fuzz_State*>(u)->clip;
            if (c.empty()) return {};
            // The copy comes from the resource the caller passes in and is not freed here.
            char* p = (char*)m->allocate(c.size(), 1);
            memcpy(p, c.data(), c.size());
            return std::string_view(p, c.size());
        };
        s.ctx.set_clipboard = [](void* u, std::string_view t) { static_cast<Fuzz_State*>(u)->clip.assign(t); };
        s.ready = true;
    }
    return s;
}

// The decoder yields 0xFFFD for a malformed byte, but U+FFFD is also a legal character, so the
// three bytes EF BF BD are accepted.
bool valid_utf8(std::string_view t) {
    for (size_t i = 0; i < t.size();) {
        size_t j = i;
        uint32_t r = ui::utf8_decode(t, &j);
        if (r == 0xFFFD && !(j - i == 3 && t.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        i = j;
    }
    return true;
}

// A rune boundary as the decoder walks the text (a malformed byte is one rune).
bool on_boundary(std::string_view t, int p) {
    // For a two-byte rune, p = 1 fails because i steps from 0 to 2. Callers check p against the
    // text size first, which keeps the decoder inside the text.
    size_t i = 0;
    while ((int)i < p) ui::utf8_decode(t, &i);
    return (int)i == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_State& s = fs();
    ui::UI_Context* ctx = &s.ctx;
    std::string text = "start";
    s.clip.clear();  // pasted bytes come from this input only
    const int max_len = 24;
    const uint32_t flags = size > 0 ? (data[0] & 0x25) : 0;  // Password, Select_All_On_Focus, Commit_Mode
    bool all_valid = true;
    size_t i = 1;
    // Each input edits a fresh field: no undo history or caret from an earlier input.
    ui::state_destroy_all(ctx);
    ctx->focus_id = ctx->prev_focus_id = 0;
    int frame = 0;
    while (frame < 400) {
        ctx->mouse_pos[0] = 60, ctx->mouse_pos[1] = 12;
        ctx->buttons_pressed = ctx->buttons_released = 0;
        ctx->buttons_down = 0;
        if (frame == 0) ctx->buttons_pressed = ctx->buttons_down = ui::Button_Left;
        if (i < size && frame > 0) {
            const uint8_t op = data[i++];
            const uint8_t arg = i < size ? data[i++] : 0;
            switch (op % 6) {
                // The modulo gives key codes 1 to 24, never 0; arg 25 gives 2.
                case 0: ui::push_key_event(ctx, (ui::UI_Key)(1 + arg % 24), (uint8_t)(op >> 4), false); break;
                case 1: ui::push_character_input(ctx, arg); break;
                case 2: {
                    // The factor spreads 16 bits over nearly the whole code point range: 0xFFFF
                    // becomes 0x10FFEF, and 0x0D00 becomes the surrogate 0xDD00.
                    uint32_t r = (uint32_t)arg << 8 | (i < size ? data[i++] : 0);
                    ui::push_character_input(ctx, r * 17u);
                    break;
                }
                case 3: {  // paste bytes of the input
                    // i never passes size, so the subtraction cannot wrap. A paste is at most 15
                    // bytes and may be empty.
                    size_t n = std::min<size_t>(arg % 16, size - i);
                    s.clip.assign((const char*)data + i, n);
                    // Once false this stays false for the run, since bad bytes may remain in the
                    // text.
                    all_valid = all_valid && valid_utf8(s.clip);
                    i += n;
                    ui::push_key_event(ctx, ui::Key_V, ui::Mod_Super, false);
                    break;
                }
                case 4:
                    ctx->mouse_pos[0] = (float)(arg * 2);
                    ctx->buttons_pressed = ctx->buttons_down = ui::Button_Left;
                    ctx->click_count = op & 3;
                    break;
                // Modifiers persist over later frames until replaced, hence the reset after the
                // loop.
                default: ctx->modifiers = (uint8_t)(arg & 0xF); break;
            }
        } else if (i >= size && frame > 0) {
            break;
        }
        ui::begin(ctx);
        ui::column_begin(ctx, "root", ui::UI_Size{ui::UI_Size_Kind::Fill, 1}, ui::UI_Size{ui::UI_Size_Kind::Fill, 1});
        ui::input_text(ctx, "##f", &text, max_len, "hint", flags, ui::UI_Size{ui::UI_Size_Kind::Pixels, 200});
        ui::box_end(ctx);
        ui::end(ctx);
        ++frame;
        uint64_t id = 0;
        for (const ui::UI_Box& b : ctx->boxes)
            if (b.label == "##f") id = b.id;
        const ui::UI_Persistent_State* st = ui::_find_persistent_state(ctx, id);
        if ((int)text.size() > max_len && text != "start") abort();
        if (st) {
            if (st->cursor_pos < 0 || st->cursor_pos > (int)text.size() || !on_boundary(text, st->cursor_pos)) abort();
            // An anchor of -1 is accepted without a position check.
            if (st->selection_anchor != -1 &&
                (st->selection_anchor < 0 || st->selection_anchor > (int)text.size() ||
                 !on_boundary(text, st->selection_anchor)))
                abort();
        }
        if (all_valid && !valid_utf8(text)) abort();
    }
    ctx->modifiers = 0;
    return 0;
}
