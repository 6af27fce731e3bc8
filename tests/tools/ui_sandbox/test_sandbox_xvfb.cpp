// The sandbox in a real X window on a private Xvfb server, driven by real X
// input (the XTest extension): a tab dragged into a split, text typed into a
// field, and a screenshot of the layout checked against what was presented.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/xvfb_server.h"
#include "sandbox.h"
#include "xvfb_frames.h"
#include "support/test_sandbox.h"

// The X headers come last: their macros (None, Bool, ...) would clash with our enumerators.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

constexpr const char* DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

const ui::Dock_Node* leaf_with(const ui::Dock_Node* n, std::string_view title) {
    if (!n) return nullptr;
    if (n->kind == 1) {
        if (const ui::Dock_Node* l = leaf_with(n->first, title)) return l;
        return leaf_with(n->second, title);
    }
    for (const ui::Dock_Tab& t : n->tabs)
        if (t.title == title) return n;
    return nullptr;
}

struct Xvfb_Sandbox : ::testing::Test {
    Xvfb_Server server;
    std::string saved_display;
    sandbox::Sandbox sb;
    bool started = false;
    Display* x = nullptr;  // our own connection, for the fake input
    int wx = 0, wy = 0;    // the window's position on the screen

    void SetUp() override {
        const std::string xvfb = find_xvfb();
        if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(server.start(xvfb, "1400x900x24"));
        const char* d = std::getenv("DISPLAY");
        saved_display = d ? d : "";
        setenv("DISPLAY", server.display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        sandbox::Options options;
        options.font_file = DEJAVU_SANS;
        options.pacing = false;
        ASSERT_TRUE(sandbox::sandbox_init(&sb, options));
        started = true;
        ASSERT_TRUE(sb.presenting);
        x = XOpenDisplay(server.display.c_str());
        ASSERT_NE(x, nullptr);
        int ev, err, major, minor;
        ASSERT_TRUE(XTestQueryExtension(x, &ev, &err, &major, &minor)) << "no XTest on the server";
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(sb.window.sdl_window, &info));
        // No window manager: give the window the keyboard ourselves.
        XSetInputFocus(x, info.info.x11.window, RevertToParent, CurrentTime);
        XSync(x, False);
        frames(5);
        Window child;
        XTranslateCoordinates(x, info.info.x11.window, DefaultRootWindow(x), 0, 0, &wx, &wy, &child);
    }
    void TearDown() override {
        if (x) XCloseDisplay(x);
        if (started) sandbox::sandbox_deinit(&sb);
        if (saved_display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", saved_display.c_str(), 1);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sandbox::sandbox_frame(&sb);
        }
    }
    // Runs frames until `done` holds (at most about two seconds).
    bool frames_until(const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            frames(1);
        }
        return done();
    }
    void move(float px, float py) {
        XTestFakeMotionEvent(x, DefaultScreen(x), wx + (int)px, wy + (int)py, CurrentTime);
        XFlush(x);
        frames_until([&] { return sb.ctx.mouse_pos[0] == (float)(int)px && sb.ctx.mouse_pos[1] == (float)(int)py; });
        frames(1);
    }
    void button(bool down) {
        XTestFakeButtonEvent(x, 1, down, CurrentTime);
        XFlush(x);
        frames_until([&] { return ((sb.ctx.buttons_down & ui::Button_Left) != 0) == down; });
        frames(1);
    }
    void type(std::string_view text) {
        for (char c : text) {
            const char name[2] = {c, 0};
            const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(name));
            XTestFakeKeyEvent(x, code, True, CurrentTime);
            XTestFakeKeyEvent(x, code, False, CurrentTime);
            XFlush(x);
            frames(2);
        }
    }
};

TEST_F(Xvfb_Sandbox, DragATabIntoASplitTypeIntoAFieldAndLookAtTheLayout) {
    // Drag "Settings" into the lower part of the "Text" pane.
    const ui::Dock_Node* left = leaf_with(sb.dock.root, "Settings");
    const ui::Dock_Node* right = leaf_with(sb.dock.root, "Text");
    ASSERT_TRUE(left && right && left != right);
    const ui::Dock_Tab& tab = left->tabs[1];
    ASSERT_EQ(tab.title, "Settings");
    const float sx = tab.rect[0] + tab.rect[2] / 2, sy = tab.rect[1] + tab.rect[3] / 2;
    const float tx = right->rect[0] + right->rect[2] / 2, ty = right->rect[1] + right->rect[3] * 0.9f;
    move(sx, sy);
    button(true);
    for (int i = 1; i <= 8; ++i) move(sx + (tx - sx) * (float)i / 8, sy + (ty - sy) * (float)i / 8);
    EXPECT_TRUE(sb.dock.dragging);
    EXPECT_EQ(sb.dock.drop_zone, ui::Dock_Drop_Zone::Bottom);
    button(false);
    const ui::Dock_Node* settings = leaf_with(sb.dock.root, "Settings");
    const ui::Dock_Node* text = leaf_with(sb.dock.root, "Text");
    ASSERT_TRUE(settings && text);
    EXPECT_NE(settings, text);
    EXPECT_EQ(settings->tabs.size(), 1u);
    frames(3);

    // Click the notes field and type.
    float field[2] = {0, 0};
    for (const ui::UI_Box& b : sb.ctx.boxes)
        if (b.label == "##notes") field[0] = b.rect[0] + 20, field[1] = b.rect[1] + b.rect[3] / 2;
    ASSERT_GT(field[0], 0);
    move(field[0], field[1]);
    button(true);
    button(false);
    type("spectral");
    frames_until([&] { return sb.panels.notes == "spectral"; });
    EXPECT_EQ(sb.panels.notes, "spectral");
    frames(3);

    // What the window shows is what was presented.
    std::vector<uint8_t> presented, shown;
    uint32_t w = 0, h = 0;
    bool same = false;
    for (int attempt = 0; attempt < 40 && !same; ++attempt) {
        frames(1);
        ASSERT_TRUE(rhi::swapchain_read_presented(&sb.swapchain, &presented, &w, &h));
        if (!ui_test::grab_window(sb.window.sdl_window, w, h, &shown)) continue;
        same = true;
        for (size_t i = 0; i < (size_t)w * h && same; ++i)
            for (int k = 0; k < 3; ++k) same &= shown[i * 3 + k] == presented[i * 4 + k];
    }
    ASSERT_TRUE(same) << "the window never showed the presented frame";
    ui_test::Screen_Grab g;
    g.ok = true, g.width = w, g.height = h, g.rgb = shown;
    const std::string path = lmk_test::output_file("ui_sandbox_layout.png");
    ASSERT_TRUE(ui_test::write_screen_grab_png(g, path));
    std::printf("screenshot: %s\n", path.c_str());

    // Tab bars, splitters and panel text are where the tree says.
    const float scale = (float)w / sb.ctx.display_size[0];
    auto px = [&](float X, float Y, int c) { return (int)g.at((uint32_t)(X * scale), (uint32_t)(Y * scale), c); };
    auto colour_of = [](const ui::UI_Color& c, int k) { return (int)rhi::swapchain_quantize(k == 0 ? c.r : k == 1 ? c.g : c.b); };
    const ui::UI_Theme& th = sb.ctx.theme;
    const ui::Dock_Node* root = sb.dock.root;
    ASSERT_EQ(root->kind, 1);
    // The vertical splitter between the left pane and the right column.
    const float split_x = root->first->rect[0] + root->first->rect[2] + 2.5f;
    const ui::Dock_Node* widgets = leaf_with(root, "Widgets");
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(px(split_x, 300, k), colour_of(th.splitter_color, k), 2) << "splitter channel " << k;
        // The left tab bar, right of the tabs and left of the maximise button.
        const float bar_x = widgets->tabs[0].rect[0] + widgets->tabs[0].rect[2] + 20;
        EXPECT_NEAR(px(bar_x, widgets->rect[1] + 4, k), colour_of(th.tab_bar_bg, k), 2) << "tab bar channel " << k;
    }
    // The typed text is drawn: the echo label's box holds pixels unlike its background.
    int ink = 0;
    for (const ui::UI_Box& b : sb.ctx.boxes) {
        if (b.label != "spectral") continue;
        for (float yy = b.rect[1]; yy < b.rect[1] + b.rect[3]; yy += 1)
            for (float xx = b.rect[0]; xx < b.rect[0] + b.rect[2]; xx += 1) ink += px(xx, yy, 0) > 150;
    }
    EXPECT_GT(ink, 10) << "the typed text shows in the panel";
}

}  // namespace
