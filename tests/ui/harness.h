#pragma once
// Synthetic input for interface tests.
//
// A Harness owns a context with DejaVu Sans pinned and a fixed positive dt, and
// plays scripted input frame by frame: every input call queues its events and
// runs exactly the frames it says (a click is three frames: move, press,
// release). The build procedure runs between `begin` and `end` of every frame.
// After a frame, queries answer from that frame: boxes by label (the label the
// box was opened with, or its display text), their rects, the flags of the last
// signal each box reported, the hot, active and focus ids, the popup stack, and
// what the frame wrote to standard output (log lines) and standard error.
//
//     ui_test::Harness h([](ui::UI_Context* ctx) { ... widgets ... });
//     h.click_label("OK");
//     EXPECT_TRUE(h.signal("OK") & ui::Clicked);

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/core.h"

namespace ui_test {

inline constexpr const char* DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

enum class Button : uint8_t { Left = 0, Right = 1, Middle = 2 };

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    float cx() const { return x + w * 0.5f; }
    float cy() const { return y + h * 0.5f; }
};

using Build_Proc = std::function<void(ui::UI_Context* ctx)>;

struct Harness {
    ui::UI_Context ctx;
    Build_Proc build;
    Build_Proc after_end;  // runs after `end` of every frame (e.g. copying laid-out rects back)
    float dt = 1.0f / 60.0f;
    bool capture_output = true;  // redirect standard output and error during frames
    std::string clipboard;       // the fake clipboard behind the context's hooks

    explicit Harness(Build_Proc build = {}, float width = 800, float height = 600,
                     std::pmr::memory_resource* allocator = nullptr);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // --- Frames ---
    int frame();  // one frame with the queued input; returns the primitive count
    void frames(int n);
    void set_display(float width, float height);

    // --- Mouse (each runs the frames it names) ---
    void move(float x, float y);                        // 1 frame
    void press(Button b = Button::Left);                // 1 frame
    void release(Button b = Button::Left);              // 1 frame
    void press_at(float x, float y, Button b = Button::Left);    // move + press: 2 frames
    void click(float x, float y, Button b = Button::Left);       // move + press + release: 3 frames
    void click_label(std::string_view label, Button b = Button::Left);
    // n clicks in a row at one spot (press and release frames only after the first move).
    void multi_click(float x, float y, int n, Button b = Button::Left);
    void double_click(float x, float y, Button b = Button::Left) { multi_click(x, y, 2, b); }
    // Move to (x0, y0), press, move in `steps` frames to (x1, y1), release.
    void drag(float x0, float y0, float x1, float y1, int steps = 4, Button b = Button::Left);
    void wheel(float dx, float dy, bool precise = false);  // 1 frame
    // Queue without running a frame (for combined frames).
    void queue_move(float x, float y);
    void queue_press(Button b = Button::Left);
    void queue_release(Button b = Button::Left);

    // --- Keyboard ---
    void set_modifiers(uint8_t mods) { ctx.modifiers = mods; }
    void key(ui::UI_Key key, uint8_t mods = 0, bool repeat = false);  // 1 frame
    void queue_key(ui::UI_Key key, uint8_t mods = 0, bool repeat = false);
    void type(std::string_view utf8);  // 1 frame with every rune of the text

    // --- Queries about the last frame ---
    uint32_t box_index(std::string_view label) const;  // UI_NONE when absent
    const ui::UI_Box* box(std::string_view label) const;
    Rect rect(std::string_view label) const;
    uint64_t id(std::string_view label) const;  // 0 when absent
    uint32_t signal(std::string_view label) const;  // flags of the box's last signal this frame
    const ui::UI_Signal* full_signal(std::string_view label) const;
    uint64_t hot_id() const { return ctx.hot_id; }
    uint64_t active_id() const { return ctx.active_id; }
    uint64_t focus_id() const { return ctx.focus_id; }
    std::string_view label_of(uint64_t id) const;  // "" when no box of the last frame has it
    int popup_depth() const { return ctx.popup_stack_len; }
    const ui::Popup_Entry& popup(int level) const { return ctx.popup_stack[level]; }
    // Output captured since the harness was made (or since `clear_output`).
    const std::string& stdout_text() const { return out_; }
    const std::string& stderr_text() const { return err_; }
    std::vector<std::string> log_lines() const;
    void clear_output();

  private:
    friend void _harness_signal_hook(ui::UI_Context*, const ui::UI_Signal&, void*);
    float mouse_[2] = {0, 0};
    float prev_mouse_[2] = {0, 0};
    uint8_t down_ = 0, pressed_ = 0, released_ = 0;
    float scroll_[2] = {0, 0};
    bool precise_ = false;
    std::unordered_map<uint32_t, ui::UI_Signal> signals_;  // by box index, this frame
    std::string out_, err_;
};

}  // namespace ui_test
