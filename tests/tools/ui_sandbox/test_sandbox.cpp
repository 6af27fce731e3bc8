// The sandbox's frame loop under SDL's dummy driver, with scripted input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "sandbox.h"
#include "sdl_input.h"

namespace {

using sandbox_test::push_button;
using sandbox_test::push_key;
using sandbox_test::push_motion;
using sandbox_test::push_text;

// The font path is fixed, so the test needs this file to be installed.
constexpr const char* DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Searches depth first, the first child before the second; nodes of kind 1 are descended into and
// their own tabs are not looked at. *leaf is written only on a match, so callers preset it to
// null. The result points into the live tree, so look it up again after frames that may redock
// tabs.
const ui::Dock_Tab* find_tab(const ui::Dock_Node* n, std::string_view title, const ui::Dock_Node** leaf) {
    if (!n) return nullptr;
    if (n->kind == 1) {
        if (const ui::Dock_Tab* t = find_tab(n->first, title, leaf)) return t;
        return find_tab(n->second, title, leaf);
    }
    for (const ui::Dock_Tab& t : n->tabs)
        if (t.title == title) {
            *leaf = n;
            return &t;
        }
    return nullptr;
}

TEST(Sandbox, RunsScriptedInputUnderTheDummyDriver) {
    // Must come before sandbox_init, because SDL reads this variable when its video subsystem
    // starts. The final 1 replaces a value already set in the environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    sandbox::Sandbox sb;
    sandbox::Options options;
    options.font_file = DEJAVU_SANS;
    ASSERT_TRUE(sandbox::sandbox_init(&sb, options));
    EXPECT_FALSE(sb.presenting) << "nothing is presented under the dummy driver";
    SDL_Window* w = sb.window.sdl_window;

    // Frame-numbered script: what is pushed before each frame.
    std::vector<std::function<void()>> script(120);
    // Captured by reference in the script steps: frame 5 fills these in and frames 6 to 15 read
    // them.
    float settings[2] = {0, 0}, text_pane[4] = {0, 0, 0, 0};
    auto locate = [&] {
        const ui::Dock_Node* leaf = nullptr;
        const ui::Dock_Tab* t = find_tab(sb.dock.root, "Settings", &leaf);
        ASSERT_NE(t, nullptr);
        // Rects are x, y, width, height, so this is the centre of the tab.
        settings[0] = t->rect[0] + t->rect[2] / 2, settings[1] = t->rect[1] + t->rect[3] / 2;
        const ui::Dock_Node* right = nullptr;
        find_tab(sb.dock.root, "Text", &right);
        ASSERT_NE(right, nullptr);
        std::copy(right->rect, right->rect + 4, text_pane);
    };
    // Drag "Settings" into the lower part of the "Text" pane.
    script[5] = [&] {
        // Measured once, before the button goes down, so the path stays fixed even if the layout
        // changes during the drag.
        locate();
        push_motion(w, settings[0], settings[1]);
    };
    script[6] = [&] { push_button(w, settings[0], settings[1], true); };
    for (int f = 7; f < 15; ++f)
        script[(size_t)f] = [&, f] {
            // Frame 7 gives 1/8 and frame 14 gives 1, so the pointer is already at the target
            // before frame 15 releases the button.
            const float t = (float)(f - 6) / 8.0f;
            const float tx = text_pane[0] + text_pane[2] * 0.5f, ty = text_pane[1] + text_pane[3] * 0.9f;
            push_motion(w, settings[0] + (tx - settings[0]) * t, settings[1] + (ty - settings[1]) * t);
        };
    script[15] = [&] { push_button(w, text_pane[0] + text_pane[2] * 0.5f, text_pane[1] + text_pane[3] * 0.9f, false); };
    // Click the notes field, type, move home, delete the first character.
    float field[2] = {0, 0};
    // The field is located only now, after the drop, because the split may have moved it. If no
    // box has the label, field[0] stays 0 and the assertion fails.
    script[30] = [&] {
        for (const ui::UI_Box& b : sb.ctx.boxes)
            if (b.label == "##notes") field[0] = b.rect[0] + 20, field[1] = b.rect[1] + b.rect[3] / 2;
        ASSERT_GT(field[0], 0);
        push_motion(w, field[0], field[1]);
    };
    script[31] = [&] { push_button(w, field[0], field[1], true); };
    script[32] = [&] { push_button(w, field[0], field[1], false); };
    script[34] = [&] { push_text(w, "xspectral"); };
    // Home puts the caret before the leading x and Delete removes it, turning "xspectral" into
    // "spectral".
    script[36] = [&] { push_key(w, SDL_SCANCODE_HOME, true); };
    script[37] = [&] { push_key(w, SDL_SCANCODE_HOME, false); };
    script[38] = [&] { push_key(w, SDL_SCANCODE_DELETE, true); };
    script[39] = [&] { push_key(w, SDL_SCANCODE_DELETE, false); };
    for (int f = 0; f < 120; ++f) {
        if (script[(size_t)f]) script[(size_t)f]();
        ASSERT_TRUE(sandbox::sandbox_frame(&sb)) << f;
        // An ASSERT inside a script step returns from that lambda only, so the loop has to check
        // for failure itself.
        if (HasFailure()) break;
    }
    EXPECT_EQ(sb.frame_count, 120u);
    // The drop split the text pane: "Settings" now has a pane of its own.
    const ui::Dock_Node* settings_leaf = nullptr;
    const ui::Dock_Node* text_leaf = nullptr;
    ASSERT_NE(find_tab(sb.dock.root, "Settings", &settings_leaf), nullptr);
    ASSERT_NE(find_tab(sb.dock.root, "Text", &text_leaf), nullptr);
    EXPECT_NE(settings_leaf, text_leaf);
    EXPECT_EQ(settings_leaf->tabs.size(), 1u);
    EXPECT_EQ(sb.panels.notes, "spectral");

    // A quit request ends the loop.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_FALSE(sandbox::sandbox_frame(&sb));
    sandbox::sandbox_deinit(&sb);
}

}  // namespace
