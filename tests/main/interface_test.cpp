// The shell's interface: default dock layouts, the dock search, hover under
// the tab bar, the viewport click that becomes a pick, and a whole interface
// frame built without a window.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "main/app.h"
#include "ui/dock.h"

namespace {

constexpr const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Reads only the node's own tabs and does not descend into children, so it is meant for leaves.
// The titles become std::string so that comparing with a Titles list goes by content.
std::vector<std::string> titles(const ui::Dock_Node* n) {
    std::vector<std::string> out;
    for (const ui::Dock_Tab& t : n->tabs) out.emplace_back(t.title);
    return out;
}

using Titles = std::vector<std::string>;

// A node of kind 1 is a split with an axis, a ratio and two children; kind 0 is a leaf holding
// tabs. The kind is asserted, not just expected, because the checks after it follow the child
// pointers.
TEST(DockLayout, DefaultLayouts) {
    std::pmr::memory_resource* mem = std::pmr::get_default_resource();
    {
        // With false the root is one split along X: both the viewport and the node editor are tabs
        // of the left leaf, with the viewport in front, and the render settings sit on the right.
        ui::Dock_Node* root = test::build_default_dock_layout(false, mem);
        ASSERT_EQ(root->kind, 1);
        EXPECT_EQ(root->axis, ui::Axis::X);
        EXPECT_FLOAT_EQ(root->ratio, 0.74f);
        EXPECT_EQ(titles(root->first), (Titles{"Viewport", "Shader Node Editor"}));
        EXPECT_EQ(root->first->active_tab, 0);
        EXPECT_EQ(titles(root->second), (Titles{"Render Settings"}));
        ui::dock_node_destroy(root, mem);
    }
    {
        // With true the left side is itself split along Y at one half, so the viewport and the
        // node editor each get a leaf and show at the same time.
        ui::Dock_Node* root = test::build_default_dock_layout(true, mem);
        ASSERT_EQ(root->kind, 1);
        ui::Dock_Node* left = root->first;
        ASSERT_EQ(left->kind, 1);
        EXPECT_EQ(left->axis, ui::Axis::Y);
        EXPECT_FLOAT_EQ(left->ratio, 0.5f);
        EXPECT_EQ(titles(left->first), (Titles{"Viewport"}));
        EXPECT_EQ(titles(left->second), (Titles{"Shader Node Editor"}));
        EXPECT_EQ(titles(root->second), (Titles{"Render Settings"}));
        ui::dock_node_destroy(root, mem);
    }
    {
        // Here the root is a single leaf, and tab index 1 is active, so the node editor is in
        // front although the viewport is listed first.
        ui::Dock_Node* root = test::build_interface_only_dock_layout(mem);
        ASSERT_EQ(root->kind, 0);
        EXPECT_EQ(root->id, test::DOCK_ROOT_ID);
        EXPECT_EQ(titles(root), (Titles{"Viewport", "Shader Node Editor"}));
        EXPECT_EQ(root->active_tab, 1);
        ui::dock_node_destroy(root, mem);
    }
}

TEST(DockLayout, FindByTabSearchesFirstChildFirst) {
    std::pmr::memory_resource* mem = std::pmr::get_default_resource();
    ui::Dock_Node* root = ui::dock_node_create_leaf(1, mem);
    ui::dock_node_add_tab(root, "A", 0);
    // The split hands the root's existing tab "A" to the first child. Adding another "A" to the
    // second child makes the title ambiguous, so the search below shows which child it visits
    // first.
    auto [first, second] = ui::dock_node_split(root, ui::Axis::X, true, mem, 0.5f);
    ui::dock_node_add_tab(second, "A", 0);
    ui::dock_node_add_tab(second, "B", 0);
    EXPECT_EQ(test::find_dock_node_by_tab(root, "A"), first);
    EXPECT_EQ(test::find_dock_node_by_tab(root, "B"), second);
    EXPECT_EQ(test::find_dock_node_by_tab(root, "b"), nullptr);  // byte for byte
    EXPECT_EQ(test::find_dock_node_by_tab(root, ""), nullptr);
    EXPECT_EQ(test::find_dock_node_by_tab(nullptr, "A"), nullptr);
    ui::dock_node_destroy(root, mem);
}

// Holds one initialised app for the length of a test. Construction also points the global
// g_app_state at this app and destruction clears it, so two of these must not be alive at once.
struct Interface_App {
    std::unique_ptr<test::App_State> app = std::make_unique<test::App_State>();
    explicit Interface_App(ui::Dock_Node* layout = nullptr) {
        app->allocator = std::pmr::get_default_resource();
        // The allocator has to be set before this call, since the default layout is built from it.
        // A layout passed in by a test is handed over here; the tests do not destroy it
        // themselves.
        test::app_interface_init(app.get(), layout ? layout : test::build_default_dock_layout(false, app->allocator),
                                 DEJAVU);
        // Tests that need another window size overwrite this after construction and before the
        // first frame.
        app->ui.display_size[0] = 1280;
        app->ui.display_size[1] = 720;
        test::g_app_state = app.get();
    }
    ~Interface_App() {
        // The body of the destructor runs before the unique_ptr member is released, so the app is
        // still alive while it is being shut down.
        test::app_interface_deinit(app.get());
        test::g_app_state = nullptr;
    }
    // Builds n interface frames in a row with a fixed time step of 16 ms, so results do not depend
    // on the real clock. Tests read the boxes and rectangles left behind by the last one.
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            app->ui.dt = 0.016f;
            test::app_build_interface(app.get());
        }
    }
    // Matches a box's whole text, not a part of it, so a test has to spell out prefixes such as
    // "Tab: " or the warning sign.
    bool has_text(std::string_view text) const {
        for (const ui::UI_Box& b : app->ui.boxes)
            if (b.text == text) return true;
        return false;
    }
};

TEST(InterfaceFrame, DockFillsTheWindowBelowTheMenuBar) {
    Interface_App t;
    t.frames(2);
    const ui::Dock_Node* root = t.app->dock_space.root;
    EXPECT_FLOAT_EQ(root->rect[0], 0);
    // The top edge must lie strictly between 0 and 60, and the top plus the height must reach 720,
    // so the dock takes everything under the bar without the test fixing the bar's exact height.
    EXPECT_GT(root->rect[1], 0);  // below the menu bar
    EXPECT_LT(root->rect[1], 60);
    EXPECT_FLOAT_EQ(root->rect[1] + root->rect[3], 720);
    EXPECT_FLOAT_EQ(root->rect[2], 1280);
    const ui::Dock_Node* vp = test::find_dock_node_by_tab(t.app->dock_space.root, "Viewport");
    ASSERT_NE(vp, nullptr);
    // The left share is 0.74 * 1280 = 947.2, and the tolerance accepts widths from 939.2 to 955.2.
    EXPECT_NEAR(vp->rect[2], 0.74f * 1280, 8);
    for (const char* title : {"Lumarek", "Viewport", "Shader Node Editor", "Render Settings"})
        EXPECT_TRUE(t.has_text(title)) << title;
    // No render target: the viewport draws no canvas.
    EXPECT_EQ(t.app->viewport_canvas_box, -1);
    EXPECT_FLOAT_EQ(t.app->viewport_canvas_rect[2], 0);
}

TEST(InterfaceFrame, UnknownTabShowsItsTitle) {
    // Uses the default memory resource, the same one Interface_App sets as the app's allocator,
    // because the node is passed to the app and not destroyed here.
    ui::Dock_Node* root = ui::dock_node_create_leaf(test::DOCK_ROOT_ID, std::pmr::get_default_resource());
    ui::dock_node_add_tab(root, "Properties", 0);
    Interface_App t(root);
    t.frames(1);
    EXPECT_TRUE(t.has_text("Tab: Properties"));
}

// The "● Live Link" item stands for a watcher that follows the package's
// files; a kept package alone does not show it. A material the renderer could
// not recompile is named in the bar.
TEST(InterfaceFrame, MenuBarShowsTheLiveLinkOnlyWhileAWatcherRuns) {
    Interface_App t;
    // The flag and the path are set but no watcher is active, which is the state that must not
    // show the item.
    t.app->live_link_active = true;
    t.app->live_link_package_path = "/tmp/packages/Simple.lmk/";
    t.frames(1);
    EXPECT_FALSE(t.has_text("● Live Link: Simple.lmk"));
    t.app->live_link_watcher.active = true;
    // The bar shows only the last part of the directory, without the trailing slash:
    // "/tmp/packages/Simple.lmk/" appears as "Simple.lmk".
    t.app->live_link_watcher.directory = "/tmp/packages/Simple.lmk/";
    t.app->material_compile_message = "Could not compile material [1] \"Gold\": the previous version is shown";
    t.frames(1);
    EXPECT_TRUE(t.has_text("● Live Link: Simple.lmk"));
    EXPECT_TRUE(t.has_text("⚠ Could not compile material [1] \"Gold\": the previous version is shown"));
}

// The menus keep their places whatever kind of scene is open: the live-link
// item and a compile warning come after them and take only their text's
// width, leaving the bar's title and its Render button on the bar.
TEST(InterfaceFrame, MenusStayWhereTheyAreWithAPackageOpen) {
    Interface_App t;
    // Returns a copy of the rectangle, so positions taken before a change can be compared with
    // those of later frames. Text that is not found gives -1 in all four fields, which the checks
    // on x and width below rely on to notice a missing box.
    auto rect_of = [&](std::string_view text) {
        for (const ui::UI_Box& b : t.app->ui.boxes)
            if (b.text == text) return std::array<float, 4>{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
        return std::array<float, 4>{-1, -1, -1, -1};
    };
    t.frames(2);
    // The reference positions, taken while no package is open and no compile message is set.
    const auto file = rect_of("File"), camera = rect_of("Camera"), view = rect_of("View");
    ASSERT_GE(camera[0], 0);
    ASSERT_GE(view[0], 0);
    struct Case {
        const char* package;
        const char* compile_message;
    };
    // Covers a path with and without the trailing slash, a name long enough to push at the items
    // beside it, and a compile warning shown together with the item.
    const Case cases[] = {
        {"/tmp/packages/Simple.lmk/", ""},
        {"/tmp/packages/A_Package_With_A_Rather_Long_Name_Exported_From_The_Studio.lmk", ""},
        {"/tmp/packages/Simple.lmk", "Could not compile material [1] \"Gold\": the previous version is shown"},
    };
    // One app runs through all the cases, so each pass has to overwrite every field the previous
    // one set, the compile message included.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        t.app->live_link_active = true;
        t.app->live_link_package_path = c.package;
        t.app->live_link_watcher.active = true;
        t.app->live_link_watcher.directory = c.package;
        t.app->material_compile_message = c.compile_message;
        t.frames(2);
        EXPECT_EQ(rect_of("File"), file);
        EXPECT_EQ(rect_of("Camera"), camera);
        EXPECT_EQ(rect_of("View"), view);
        const ui::UI_Box* item = nullptr;
        for (const ui::UI_Box& b : t.app->ui.boxes)
            if (b.text.starts_with("● Live Link: ")) item = &b;
        ASSERT_NE(item, nullptr);
        // The item follows the menus and is no wider than its check mark and
        // text (with the paddings), far from the whole bar.
        EXPECT_GE(item->rect[0], view[0] + view[2]);
        // Measured with the interface's own font and size, so the limit follows the name's length.
        // The 120 added on top is the allowance for the check mark and paddings.
        const float text_w = t.app->ui.measure_text_proc(item->text, t.app->ui.font.size).width;
        EXPECT_LT(item->rect[2], text_w + 120) << item->rect[2];
        const std::array<float, 4> render = rect_of("Render");
        // A missing Render button would have width -1 and fail here; the check of its right edge
        // alone would let it through, as -1 + -1 is below 1280.5.
        EXPECT_GT(render[2], 20);
        EXPECT_LE(render[0] + render[2], 1280.5f);
    }
    // Runs before the destructor of t, so the app is shut down with no watcher marked active; the
    // test only set the flag by hand.
    t.app->live_link_watcher = {};
    t.app->live_link_package_path = {};
}

// The bar's two titles share the room the menus, a package's live-link item
// and the Render button leave: at every window size each one shown is whole
// inside that room, clear of the other and of every other item of the bar.
// A wide window shows both.
TEST(InterfaceFrame, MenuBarTitlesNeverRunIntoEachOtherOrTheMenus) {
    struct Case {
        float width, height;
        const char* package;
    };
    const char* simple = "/tmp/packages/Simple.lmk";
    const Case cases[] = {{600, 400, ""}, {600, 400, simple}, {800, 500, simple}, {1280, 720, ""}, {1280, 720, simple}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.package);
        // A fresh app for each case, so no layout state carries over from one window size to the
        // next.
        Interface_App t;
        t.app->ui.display_size[0] = c.width;
        t.app->ui.display_size[1] = c.height;
        const bool package = c.package[0] != 0;
        t.app->live_link_active = package;
        t.app->live_link_package_path = c.package;
        t.app->live_link_watcher.active = package;
        t.app->live_link_watcher.directory = c.package;
        t.frames(3);
        // A reference into the app's box list. The pointers collected below point into it too, so
        // no further frame may be built while they are in use.
        const auto& boxes = t.app->ui.boxes;
        const ui::UI_Box* bar = nullptr;
        for (const ui::UI_Box& b : boxes)
            if (b.label == "NavBar") bar = &b;
        ASSERT_NE(bar, nullptr);
        // Every box of the bar that shows a text, and which of them are titles.
        std::vector<const ui::UI_Box*> texts;
        // Within this loop the counter hides the titles() function above.
        int titles = 0;
        for (const ui::UI_Box& b : boxes) {
            if (!(b.flags & ui::Draw_Text) || b.text.empty()) continue;
            bool in_bar = false;
            // Climbs the parent indices until it meets the bar or runs out at UI_NONE. The walk
            // starts at the parent, so the bar does not count as its own item.
            for (uint32_t p = b.parent; p != ui::UI_NONE && !in_bar; p = boxes[p].parent) in_bar = &boxes[p] == bar;
            if (in_bar) texts.push_back(&b);
        }
        for (const ui::UI_Box* b : texts) {
            if (b->text != "Spectral Path Tracer" && b->text != "Lumarek") continue;
            ++titles;
            const float w = t.app->ui.measure_text_proc(b->text, t.app->ui.font.size).width;
            // A box narrower than its measured text would cut the title; half a pixel is allowed
            // for rounding.
            EXPECT_GE(b->rect[2] + 0.5f, w) << b->text << " is cut";
            EXPECT_GE(b->rect[0], bar->rect[0]);
            EXPECT_LE(b->rect[0] + b->rect[2], bar->rect[0] + bar->rect[2] + 0.5f);
            for (const ui::UI_Box* o : texts) {
                // Compares addresses and not texts, so a second box with the same title is still
                // checked against this one.
                if (o == b) continue;
                // Two boxes are apart when one ends before the other begins, give or take half a
                // pixel. With b from 100 to 180, a neighbour starting at 179.6 passes (180 <=
                // 180.1), while one starting at 179 fails.
                const bool apart =
                    b->rect[0] + b->rect[2] <= o->rect[0] + 0.5f || o->rect[0] + o->rect[2] <= b->rect[0] + 0.5f;
                EXPECT_TRUE(apart) << "\"" << b->text << "\" runs into \"" << o->text << "\"";
            }
        }
        // Narrower windows may leave a title out, so the count is checked only from 1280 up.
        if (c.width >= 1280) EXPECT_EQ(titles, 2);
    }
}

TEST(InterfaceFrame, HoverStartsBelowTheTabBar) {
    Interface_App t;
    t.frames(2);
    const ui::Dock_Node* vp = test::find_dock_node_by_tab(t.app->dock_space.root, "Viewport");
    // The pane's rectangle includes its tab bar, so the content begins at top + bar. The cases sit
    // one pixel to either side of that edge, just inside the top and just inside the bottom.
    const float x = vp->rect[0] + 100, top = vp->rect[1], bar = t.app->ui.theme.tab_bar_height;
    struct Case {
        float y;
        bool over;
    } cases[] = {{top + 1, false}, {top + bar - 1, false}, {top + bar + 1, true}, {vp->rect[1] + vp->rect[3] - 1, true}};
    for (const Case& c : cases)
        EXPECT_EQ(test::mouse_over_dock_tab(&t.app->ui, vp, "Viewport", x, c.y), c.over) << c.y - top;
    // Right of the pane, and a tab that is not the active one.
    EXPECT_FALSE(test::mouse_over_dock_tab(&t.app->ui, vp, "Viewport", vp->rect[0] + vp->rect[2] + 5, top + 100));
    // The node editor is a tab of this same pane but sits behind the viewport, so the pointer is
    // not over it.
    EXPECT_FALSE(test::mouse_over_dock_tab(&t.app->ui, vp, "Shader Node Editor", x, top + 100));
}

// One frame of pointer input for the click step.
struct Pointer {
    float x, y;
    // Button masks: down holds what is pressed during the frame, while pressed and released mark
    // only the change in that frame. A press frame therefore sets both down and pressed.
    uint8_t down, pressed, released;
    bool over = true;
    uint8_t mods = 0;
};

// The input frames of one gesture and the result expected from them. The additive field is
// compared only when a pick is expected.
struct Click_Case {
    const char* name;
    std::vector<Pointer> frames;
    bool pick;
    bool additive;
};

TEST(ViewportClick, ClickVersusDrag) {
    const uint8_t L = ui::Button_Left;
    // Travel of 3 px still counts as a click and 4 px does not. The 4 px case returns to its
    // starting point before the release and still gives no pick, so going too far once is
    // remembered. Movement that first appears in the release frame counts as well, and shift at
    // either end makes the pick additive.
    const Click_Case cases[] = {
        {"still click", {{100, 100, L, L, 0}, {100, 100, 0, 0, L}}, true, false},
        {"3 px picks", {{100, 100, L, L, 0}, {103, 100, L, 0, 0}, {103, 100, 0, 0, L}}, true, false},
        {"4 px drags", {{100, 100, L, L, 0}, {104, 100, L, 0, 0}, {100, 100, 0, 0, L}}, false, false},
        {"drag released in one frame", {{100, 100, L, L, 0}, {110, 100, 0, 0, L}}, false, false},
        {"press outside the viewport", {{100, 100, L, L, 0, false}, {100, 100, 0, 0, L}}, false, false},
        {"release outside the viewport", {{100, 100, L, L, 0}, {100, 100, 0, 0, L, false}}, false, false},
        {"shift at the press", {{100, 100, L, L, 0, true, ui::Mod_Shift}, {100, 100, 0, 0, L}}, true, true},
        {"shift at the release", {{100, 100, L, L, 0}, {100, 100, 0, 0, L, true, ui::Mod_Shift}}, true, true},
        {"right button", {{100, 100, ui::Button_Right, ui::Button_Right, 0}, {100, 100, 0, 0, ui::Button_Right}},
         false, false},
    };
    for (const Click_Case& c : cases) {
        // The click step needs only the input fields set below, so a plain App_State without fonts
        // or a dock is enough. A new one per case keeps a pending click from leaking into the
        // next.
        test::App_State app;
        test::Viewport_Pick last;
        int picks = 0;
        for (const Pointer& p : c.frames) {
            app.ui.mouse_pos[0] = p.x, app.ui.mouse_pos[1] = p.y;
            app.ui.buttons_down = p.down, app.ui.buttons_pressed = p.pressed, app.ui.buttons_released = p.released;
            app.ui.modifiers = p.mods;
            app.mouse_over_viewport = p.over;
            // Called exactly once per input frame, as it carries the press over to the release
            // through the app's state.
            test::Viewport_Pick r = test::viewport_click_step(&app, &app.ui);
            if (r.pick) last = r, picks++;
        }
        EXPECT_EQ(picks, c.pick ? 1 : 0) << c.name;
        if (c.pick) {
            EXPECT_EQ(last.additive, c.additive) << c.name;
            // Every picking case presses at x = 100. The 3 px case releases at 103 and must still
            // report 100, so the pick is made where the button went down.
            EXPECT_FLOAT_EQ(last.position[0], 100) << c.name;
        }
        // Holds for refused gestures too: once the button is up, nothing may be left waiting for a
        // later release.
        EXPECT_FALSE(app.click_pending) << c.name;
    }
}

TEST(ViewportClick, OpenPopupOrModalOrActiveWidgetBlocksThePick) {
    for (int blocker = 0; blocker < 3; ++blocker) {
        test::App_State app;
        app.mouse_over_viewport = true;
        // Each pass sets one blocker before the press: an open popup, a modal, or a widget that
        // already holds the mouse.
        if (blocker == 0) app.ui.popup_stack_len = 1;
        if (blocker == 1) app.ui.modal_id = 7;
        if (blocker == 2) app.ui.active_id = 9;
        app.ui.buttons_down = app.ui.buttons_pressed = ui::Button_Left;
        test::viewport_click_step(&app, &app.ui);
        app.ui.buttons_down = app.ui.buttons_pressed = 0;
        app.ui.buttons_released = ui::Button_Left;
        // The active widget is let go before the release, while a popup or modal stays. The third
        // pass thus shows that the press itself was refused, not just the release.
        app.ui.active_id = 0;
        EXPECT_FALSE(test::viewport_click_step(&app, &app.ui).pick) << blocker;
    }
}

}  // namespace
