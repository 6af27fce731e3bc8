/*
 * Drives a UI context with synthetic input, one frame at a time. Mouse calls change pending state
 * held in the harness, while keys and characters are pushed straight into the context. frame()
 * copies the pending state into the context, clears what lasts a single frame, then runs begin,
 * the build callback and end, optionally with output redirected. Meanwhile the signal hook records
 * what boxes report, and the queries read that map and the context's boxes, so they answer for the
 * latest frame.
 */
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ui_test {

// ---------------------------------------------------------------------------
// Output capture: standard output and error go to temporary files while a
// frame runs, and their text is appended to the harness's buffers.

namespace {

// Points one descriptor at a temporary file from construction until finish, which must be called
// to put the original back. A second finish does nothing, because file is null by then.
struct Fd_Capture {
    int fd;
    int saved = -1;
    FILE* file = nullptr;
    explicit Fd_Capture(int which) : fd(which) {
        // Text buffered earlier must go to the original destination, or it would end up in the
        // capture.
        fflush(which == 1 ? stdout : stderr);
        file = tmpfile();
        // With no temporary file the descriptor is left alone, and finish returns at once.
        if (!file) return;
        saved = dup(fd);
        dup2(fileno(file), fd);
    }
    void finish(std::string* out) {
        if (!file) return;
        // Flushed before the descriptor is restored, so that text still in the stdio buffer lands
        // in the file.
        fflush(fd == 1 ? stdout : stderr);
        dup2(saved, fd);
        close(saved);
        // The duplicated descriptor shares its offset with the file, so the writes left it at the
        // end.
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file)) > 0) out->append(buf, n);
        fclose(file);
        file = nullptr;
    }
};

// Copies the text into memory from the caller's allocator, so the view does not depend on the
// harness string staying unchanged. An empty clipboard allocates nothing.
std::string_view _get_clipboard(void* user, std::pmr::memory_resource* allocator) {
    const std::string& text = static_cast<Harness*>(user)->clipboard;
    if (text.empty()) return {};
    char* mem = static_cast<char*>(allocator->allocate(text.size(), 1));
    memcpy(mem, text.data(), text.size());
    return std::string_view(mem, text.size());
}

void _set_clipboard(void* user, std::string_view text) { static_cast<Harness*>(user)->clipboard.assign(text); }

// Turns the enumerator into a mask: Left 0 gives 1, Right 1 gives 2, Middle 2 gives 4.
uint8_t _bit(Button b) { return (uint8_t)(1u << (uint8_t)b); }

}  // namespace

// Keyed by box index; a second signal from the same box in one frame replaces the first.
void _harness_signal_hook(ui::UI_Context*, const ui::UI_Signal& s, void* user) {
    static_cast<Harness*>(user)->signals_[s.box] = s;
}

// The context keeps this harness's address for its hooks, so the harness must stay where it was
// built. A null allocator means the new/delete resource.
Harness::Harness(Build_Proc b, float width, float height, std::pmr::memory_resource* allocator) : build(std::move(b)) {
    ui::init(&ctx, allocator ? allocator : std::pmr::new_delete_resource(), DEJAVU_SANS);
    ctx.display_size[0] = width;
    ctx.display_size[1] = height;
    ctx.get_clipboard = _get_clipboard;
    ctx.set_clipboard = _set_clipboard;
    ctx.clipboard_user_data = this;
    ctx.signal_hook = _harness_signal_hook;
    ctx.signal_hook_data = this;
}

Harness::~Harness() { ui::deinit(&ctx); }

void Harness::set_display(float width, float height) {
    ctx.display_size[0] = width;
    ctx.display_size[1] = height;
}

int Harness::frame() {
    ctx.dt = dt;
    ctx.mouse_pos[0] = mouse_[0];
    ctx.mouse_pos[1] = mouse_[1];
    // Measured from the previous frame, so several queued moves count as one: from x 10 to 40 and
    // then 25 gives a delta of 15.
    ctx.mouse_delta[0] = mouse_[0] - prev_mouse_[0];
    ctx.mouse_delta[1] = mouse_[1] - prev_mouse_[1];
    prev_mouse_[0] = mouse_[0];
    prev_mouse_[1] = mouse_[1];
    ctx.buttons_down = down_;
    ctx.buttons_pressed = pressed_;
    ctx.buttons_released = released_;
    // Updated only on a frame with a left press, so the drag's origin survives the moves that
    // follow.
    if (pressed_ & _bit(Button::Left)) {
        ctx.press_pos[0] = mouse_[0];
        ctx.press_pos[1] = mouse_[1];
    }
    if (scroll_[0] != 0 || scroll_[1] != 0) {
        ctx.scroll_delta[0] = scroll_[0];
        ctx.scroll_delta[1] = scroll_[1];
    }
    ctx.scroll_precise = precise_;
    // Press and release edges and scrolling last one frame; down_ persists until the button is
    // released.
    pressed_ = released_ = 0;
    scroll_[0] = scroll_[1] = 0;
    precise_ = false;

    signals_.clear();
    std::optional<Fd_Capture> out, err;
    if (capture_output) {
        out.emplace(1);
        err.emplace(2);
    }
    ui::begin(&ctx);
    if (build) build(&ctx);
    int count = ui::end(&ctx);
    // Runs before the capture ends, so whatever it prints is collected too.
    if (after_end) after_end(&ctx);
    if (out) out->finish(&out_);
    if (err) err->finish(&err_);
    return count;
}

void Harness::frames(int n) {
    for (int i = 0; i < n; ++i) frame();
}

void Harness::queue_move(float x, float y) {
    mouse_[0] = x;
    mouse_[1] = y;
}

void Harness::queue_press(Button b) {
    down_ |= _bit(b);
    pressed_ |= _bit(b);
}

// A press and release queued for the same frame leave the button up, yet both edges are reported.
void Harness::queue_release(Button b) {
    down_ &= (uint8_t)~_bit(b);
    released_ |= _bit(b);
}

void Harness::move(float x, float y) {
    queue_move(x, y);
    frame();
}

void Harness::press(Button b) {
    queue_press(b);
    frame();
}

void Harness::release(Button b) {
    queue_release(b);
    frame();
}

void Harness::press_at(float x, float y, Button b) {
    move(x, y);
    press(b);
}

void Harness::click(float x, float y, Button b) {
    press_at(x, y, b);
    release(b);
}

void Harness::click_label(std::string_view label, Button b) {
    Rect r = rect(label);
    click(r.cx(), r.cy(), b);
}

// One move, then two frames per click: a double click takes 5 frames.
void Harness::multi_click(float x, float y, int n, Button b) {
    move(x, y);
    for (int i = 0; i < n; ++i) {
        press(b);
        release(b);
    }
}

// With 4 steps from x 0 to 100 the moves go to 25, 50, 75 and 100, and the whole drag takes 7
// frames. The last step lands on the end point before the release.
void Harness::drag(float x0, float y0, float x1, float y1, int steps, Button b) {
    press_at(x0, y0, b);
    for (int i = 1; i <= steps; ++i) {
        float t = (float)i / (float)steps;
        move(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t);
    }
    release(b);
}

void Harness::wheel(float dx, float dy, bool precise) {
    scroll_[0] += dx;
    scroll_[1] += dy;
    precise_ = precise_ || precise;
    frame();
}

void Harness::queue_key(ui::UI_Key k, uint8_t mods, bool repeat) { ui::push_key_event(&ctx, k, mods, repeat); }

void Harness::key(ui::UI_Key k, uint8_t mods, bool repeat) {
    queue_key(k, mods, repeat);
    frame();
}

// There is no increment in the loop header because utf8_decode advances i past the character it
// reads.
void Harness::type(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) ui::push_character_input(&ctx, ui::utf8_decode(utf8, &i));
    frame();
}

// Two passes, so an exact label anywhere wins over a display text match. Among duplicates the
// lowest index is returned.
uint32_t Harness::box_index(std::string_view label) const {
    for (uint32_t i = 0; i < (uint32_t)ctx.boxes.size(); ++i)
        if (ctx.boxes[i].label == label) return i;
    for (uint32_t i = 0; i < (uint32_t)ctx.boxes.size(); ++i)
        if (ui::label_display_text(ctx.boxes[i].label) == label) return i;
    return ui::UI_NONE;
}

const ui::UI_Box* Harness::box(std::string_view label) const {
    uint32_t i = box_index(label);
    return i == ui::UI_NONE ? nullptr : &ctx.boxes[i];
}

// An absent label gives a zero rect, so click_label on it clicks at (0, 0).
Rect Harness::rect(std::string_view label) const {
    const ui::UI_Box* b = box(label);
    if (!b) return {};
    return Rect{b->rect[0], b->rect[1], b->rect[2], b->rect[3]};
}

uint64_t Harness::id(std::string_view label) const {
    const ui::UI_Box* b = box(label);
    return b ? b->id : 0;
}

const ui::UI_Signal* Harness::full_signal(std::string_view label) const {
    auto it = signals_.find(box_index(label));
    return it == signals_.end() ? nullptr : &it->second;
}

// Zero means either that the box is absent or that it reported no flags.
uint32_t Harness::signal(std::string_view label) const {
    const ui::UI_Signal* s = full_signal(label);
    return s ? s->flags : 0;
}

std::string_view Harness::label_of(uint64_t id) const {
    if (!id) return {};
    for (const ui::UI_Box& b : ctx.boxes)
        if (b.id == id) return b.label;
    return {};
}

// Splits on newlines: "a\n\nb\n" gives "a", "" and "b". The final newline adds no empty line, and
// a last line without one is still returned.
std::vector<std::string> Harness::log_lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out_.size()) {
        size_t nl = out_.find('\n', start);
        if (nl == std::string::npos) nl = out_.size();
        lines.emplace_back(out_.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

void Harness::clear_output() {
    out_.clear();
    err_.clear();
}

}  // namespace ui_test
