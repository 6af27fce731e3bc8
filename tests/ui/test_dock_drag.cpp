// The dock area driven by scripted input: clicks, tab drags and drops, corner
// drags, maximisation, the overflow menu, closing, and a random run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "harness.h"
#include "logging/logger.h"
#include "ui/dock.h"
#include "ui/ui_internal.h"
#include "ui/widgets.h"

namespace {
// Cleared at the start of the frame callback and filled while the dockspace draws, so after a
// frame it holds the visible tabs in draw order. The tests read it to learn which tab is active or
// maximised.
std::vector<std::string> g_rendered;  // titles drawn by the fake tab renderer this frame
}

// Stands in for the application's tab content. The label text contains the title, so a test can
// look up the box "Content of Alpha" as well as read g_rendered.
void test::render_dock_tab(ui::UI_Context* ctx, ui::Dock_Node*, ui::Dock_Tab* tab) {
    g_rendered.emplace_back(tab->title);
    std::string text = "Content of " + std::string(tab->title);
    ui::label(ctx, text);
}

namespace {

using ui::Axis;
using ui::Dock_Node;
using ui::Dock_Drop_Zone;
using ui_test::Button;

// The fixture owns the tree through st.root, and the harness runs the dockspace on it frame by
// frame. Tests build a tree, pass it to show, send input and then look at st, the tree and the
// log.
struct Dock : ::testing::Test {
    std::pmr::memory_resource* mem = std::pmr::new_delete_resource();
    ui::Dock_State st;
    std::unique_ptr<ui_test::Harness> h;

    void SetUp() override {
        ui::_dock_reset_id_counter();
        logging::Log_Config cfg;
        // Lets debug messages through, because many tests check the [DOCK:...] lines. TearDown
        // puts the default configuration back for the tests that follow.
        cfg.min_level = logging::Level::Debug;
        cfg.options = 0;
        logging::set_config_for_tests(cfg);
        h = std::make_unique<ui_test::Harness>(
            [this](ui::UI_Context* ctx) {
                g_rendered.clear();
                ui::dockspace(ctx, &st);
            },
            800, 600);
        // Copies the laid-out rects back into the nodes after each frame, which is where tab() and
        // the corner helpers read them. It reads st.root anew each time because drops and pruning
        // can replace the root.
        h->after_end = [this](ui::UI_Context* ctx) { ui::_dock_node_sync_rects(ctx, st.root); };
    }
    void TearDown() override {
        // The harness goes first, since its callbacks use st.root; after this no frame can run on
        // the freed tree.
        h.reset();
        ui::dock_node_destroy(st.root, mem);
        logging::set_config_for_tests(logging::Log_Config{});
    }

    // The closable flag applies to all the titles in the list; a test that needs a mix adds the
    // others one by one.
    Dock_Node* leaf(uint64_t id, std::initializer_list<const char*> titles, uint8_t closable = 1) {
        Dock_Node* n = ui::dock_node_create_leaf(id, mem);
        for (const char* t : titles) ui::dock_node_add_tab(n, t, closable);
        return n;
    }
    // Two frames: the first lays out, the second draws with synced rects.
    void show(Dock_Node* root) {
        // Takes over the tree without freeing the one already there, so a test that shows a second
        // tree destroys the first beforehand.
        st.root = root;
        h->frames(2);
    }
    static ui_test::Rect rect_of(const float r[4]) { return {r[0], r[1], r[2], r[3]}; }
    // Valid once a frame has run after the last change to the tree. After a reorder or a close,
    // run a frame and read it again, or the point will lie on the wrong tab.
    ui_test::Rect tab(const Dock_Node* n, int i) const { return rect_of(n->tabs[(size_t)i].rect); }
    static std::vector<std::string> titles(const Dock_Node* n) {
        std::vector<std::string> out;
        for (const ui::Dock_Tab& t : n->tabs) out.emplace_back(t.title);
        return out;
    }
    // A substring match over all the lines the harness holds, so one call cannot tell which action
    // wrote the line.
    bool logged(std::string_view text) const {
        for (const std::string& l : h->log_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Presses at (x0, y0), moves to (x1, y1) in steps with the button held,
    // and stops before the release.
    void drag_to(float x0, float y0, float x1, float y1, int steps = 4) {
        h->press_at(x0, y0);
        // Starts at 1 because the press already happened at the start point, and ends at t = 1,
        // exactly on the target. Moving 80 points in 4 steps visits 20, 40, 60 and 80.
        for (int i = 1; i <= steps; ++i) {
            const float t = (float)i / (float)steps;
            h->move(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t);
        }
    }
};

// Walks the tree with one id set shared by all levels, so a duplicate is found anywhere; the
// caller passes an empty set. A failed ASSERT leaves just the current call, so callers look at
// HasFailure to learn the outcome.
void check_invariants(const Dock_Node* n, std::set<uint64_t>* ids) {
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(ids->insert(n->id).second) << "duplicate node id";
    if (n->kind == 1) {
        ASSERT_NE(n->first, nullptr);
        ASSERT_NE(n->second, nullptr);
        EXPECT_TRUE(n->tabs.empty());
        check_invariants(n->first, ids);
        check_invariants(n->second, ids);
    } else {
        EXPECT_EQ(n->first, nullptr);
        EXPECT_EQ(n->second, nullptr);
        if (n->tabs.empty())
            EXPECT_EQ(n->active_tab, 0);
        else
            EXPECT_TRUE(n->active_tab >= 0 && n->active_tab < (int)n->tabs.size());
    }
}

TEST_F(Dock, LeafDrawsItsTabsAndTheActiveContent) {
    show(leaf(0xA0, {"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(g_rendered, std::vector<std::string>{"Alpha"});
    EXPECT_NE(h->box("Content of Alpha"), nullptr);
    const ui_test::Rect a = tab(st.root, 0), b = tab(st.root, 1);
    EXPECT_GT(a.w, 0);
    // The slack of one point lets neighbouring tabs share an edge or differ by rounding, but not
    // overlap by a point or more.
    EXPECT_GT(b.x, a.x + a.w - 1) << "tabs are laid out left to right";
    EXPECT_EQ(st.root->rect[2], 800);
    EXPECT_EQ(st.root->rect[3], 600);
    EXPECT_LE(a.y + a.h, st.root->rect[1] + 26 + 1) << "tabs sit inside the 26-pt bar";
}

TEST_F(Dock, PressAndReleaseWithinFivePixelsActivates) {
    show(leaf(0xA0, {"Alpha", "Beta", "Gamma"}));
    const ui_test::Rect b = tab(st.root, 1);
    // The offset (3, 4) is exactly 5 points long, the largest distance that still counts as a
    // click.
    drag_to(b.cx(), b.cy(), b.cx() + 3, b.cy() + 4, 2);
    EXPECT_FALSE(st.dragging);
    h->release();
    // Activation happens on the release; this further frame draws Beta's content, so g_rendered
    // can show it.
    h->frame();
    EXPECT_EQ(st.root->active_tab, 1);
    EXPECT_EQ(titles(st.root), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_FALSE(logged("[DOCK:TAB_DRAG_START]"));
    EXPECT_TRUE(logged("[DOCK:TAB_ACTIVE] Tab 'Beta' (idx: 1) activated in Node 0xA0"));
    EXPECT_EQ(g_rendered, std::vector<std::string>{"Beta"});
    EXPECT_EQ(st.drag_source_id, 0u) << "the candidate is cleared";
}

TEST_F(Dock, OnlyTabDroppedOnItsOwnLeftZoneLeavesOneLeafWithANewId) {
    show(leaf(0xA0, {"Solo"}));
    const ui_test::Rect s = tab(st.root, 0);
    drag_to(s.cx(), s.cy(), 60, 300);
    EXPECT_TRUE(st.dragging);
    EXPECT_EQ(st.drop_zone, Dock_Drop_Zone::Left);
    EXPECT_NE(h->box("DropPreviewOverlay"), nullptr);
    EXPECT_NE(h->box("DraggedTabBadge"), nullptr);
    h->release();
    // The drop first splits the leaf and docks Solo on the left, which leaves the other side
    // empty. Pruning then collapses the split to the leaf holding Solo, whose id comes from the
    // split and so is not 0xA0.
    ASSERT_EQ(st.root->kind, 0);
    EXPECT_NE(st.root->id, 0xA0u);
    EXPECT_EQ(titles(st.root), std::vector<std::string>{"Solo"});
    EXPECT_EQ(st.root->tabs[0].id, 0xA0 ^ ui::fnv1a64("Solo")) << "a moved tab keeps its id";
    EXPECT_TRUE(logged("[DOCK:TAB_DRAG_START] Dragging tab 'Solo' from Node 0xA0"));
    // The node's id is not known beforehand, so the line is matched by the text before and after
    // it. Both parts must be in the same line, which two calls of logged could not ensure.
    bool split_line = false;
    for (const std::string& l : h->log_lines())
        split_line |= l.find("[DOCK:SPLIT] Node 0x") != std::string::npos &&
                      l.find(" split along Horizontal (X) (ratio: 0.35)") != std::string::npos;
    EXPECT_TRUE(split_line);
    EXPECT_TRUE(logged("[DOCK:TAB_DOCKED] Tab 'Solo' docked into Node 0x"));
    EXPECT_TRUE(logged("(Left Split)"));
    EXPECT_TRUE(logged("[DOCK:PRUNE] Collapsed split node 0x"));
    EXPECT_FALSE(st.dragging);
    h->frames(2);
    EXPECT_EQ(g_rendered, std::vector<std::string>{"Solo"});
}

TEST_F(Dock, DropFurtherRightInItsOwnBarLandsOneIndexLower) {
    show(leaf(0xA0, {"Alpha", "Beta", "Gamma", "Delta"}));
    const ui_test::Rect a = tab(st.root, 0), g = tab(st.root, 2);
    // Left of Gamma's centre: the marker sits before Gamma (index 2).
    drag_to(a.cx(), a.cy(), g.x + 3, g.cy());
    EXPECT_EQ(st.drop_zone, Dock_Drop_Zone::Center);
    EXPECT_EQ(st.drop_index, 2);
    EXPECT_NEAR(st.drop_rect[0], g.x - 2, 0.01);
    EXPECT_EQ(st.drop_rect[2], 2);
    h->release();
    // The marker index 2 counts Alpha itself. Taking Alpha out leaves Beta, Gamma, Delta and
    // shifts the target down to 1, so Alpha lands between Beta and Gamma.
    EXPECT_EQ(titles(st.root), (std::vector<std::string>{"Beta", "Alpha", "Gamma", "Delta"}));
    EXPECT_EQ(st.root->active_tab, 1);
    EXPECT_TRUE(logged("[DOCK:TAB_INSERTED] Tab 'Alpha'"));
    EXPECT_TRUE(logged("inserted at index 1 in Node 0xA0 (total tabs: 4)"));
    EXPECT_TRUE(logged("[DOCK:TAB_REORDER] Tab 'Alpha' placed at index 1 in Node 0xA0"));

    // Moving left inserts at the marker itself; past the last tab appends.
    h->frames(1);
    const ui_test::Rect d = tab(st.root, 3), b = tab(st.root, 0);
    drag_to(d.cx(), d.cy(), b.x + 2, b.cy());
    h->release();
    EXPECT_EQ(titles(st.root), (std::vector<std::string>{"Delta", "Beta", "Alpha", "Gamma"}));
    h->frames(1);
    const ui_test::Rect first = tab(st.root, 0);
    // Far to the right of the last tab the marker index is 4, the number of tabs. With the dragged
    // tab taken out it becomes 3, which appends.
    drag_to(first.cx(), first.cy(), 700, first.cy());
    EXPECT_EQ(st.drop_index, 4);
    h->release();
    EXPECT_EQ(titles(st.root), (std::vector<std::string>{"Beta", "Alpha", "Gamma", "Delta"}));
}

TEST_F(Dock, OutsideTheRootDropsOnItsEdges) {
    // The preview covers 30% of the height at the top and bottom (180 of 600) and 25% of the width
    // at the sides (200 of 800). tab_in_first tells which child of the new root split receives
    // Beta.
    struct Case {
        float x, y;
        Dock_Drop_Zone zone;
        float rect[4];
        Axis axis;
        bool tab_in_first;
    } cases[] = {
        {400, -10, Dock_Drop_Zone::Top, {0, 0, 800, 180}, Axis::Y, true},
        {-10, -10, Dock_Drop_Zone::Top, {0, 0, 800, 180}, Axis::Y, true},  // above wins over left
        {400, 610, Dock_Drop_Zone::Bottom, {0, 420, 800, 180}, Axis::Y, false},
        {-10, 300, Dock_Drop_Zone::Left, {0, 0, 200, 600}, Axis::X, true},
        {810, 300, Dock_Drop_Zone::Right, {600, 0, 200, 600}, Axis::X, false},
    };
    for (const Case& c : cases) {
        // show does not free the tree of the previous case, so this has to happen first; in the
        // first case the root is null.
        ui::dock_node_destroy(st.root, mem);
        show(leaf(0xA0, {"Alpha", "Beta"}));
        const ui_test::Rect b = tab(st.root, 1);
        drag_to(b.cx(), b.cy(), c.x, c.y);
        EXPECT_EQ(st.drop_zone, c.zone) << c.x << "," << c.y;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(st.drop_rect[k], c.rect[k], 0.01) << c.x << "," << c.y << " " << k;
        h->release();
        ASSERT_EQ(st.root->kind, 1);
        EXPECT_EQ(st.root->axis, c.axis);
        const Dock_Node* moved = c.tab_in_first ? st.root->first : st.root->second;
        const Dock_Node* rest = c.tab_in_first ? st.root->second : st.root->first;
        EXPECT_EQ(titles(moved), std::vector<std::string>{"Beta"});
        EXPECT_EQ(titles(rest), std::vector<std::string>{"Alpha"});
        // The ratio is the share of the first child. The docked tab gets 0.35 on either side, so
        // when it is the second child the first one keeps 1 - 0.35 = 0.65.
        EXPECT_FLOAT_EQ(st.root->ratio, c.tab_in_first ? 0.35f : 0.65f);
        h->frames(2);
    }
}

TEST_F(Dock, DropOnNothingCancelsTheDrag) {
    Dock_Node* root = leaf(0xA0, {"Alpha", "Beta"});
    ui::dock_node_split(root, Axis::X, true, mem, 0.5f);
    ui::dock_node_add_tab(root->second, "Gamma", 1);
    show(root);
    // Two points past the first leaf's right edge, read from the synced rect, so the point follows
    // the layout instead of assuming half of 800.
    const float gap_x = root->first->rect[0] + root->first->rect[2] + 2;  // on the splitter, between the leaves
    const uint64_t source = root->first->id;
    const ui_test::Rect a = tab(root->first, 0);
    drag_to(a.cx(), a.cy(), gap_x, 300);
    EXPECT_TRUE(st.dragging);
    EXPECT_FALSE(st.drop_pending);
    h->release();
    // The leaf got its id from the split, so the expected line has to be built at run time. The
    // cast matches the %llX format.
    char line[96];
    snprintf(line, sizeof line, "[DOCK:TAB_DRAG_CANCELLED] Tab drag cancelled, retained in Node 0x%llX",
             (unsigned long long)source);
    EXPECT_TRUE(logged(line));
    EXPECT_EQ(titles(st.root->first), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_FALSE(st.dragging);
}

// An X split [L | Y split [T / B]] whose splitters cross.
struct Corner : Dock {
    // The X split at the root and the Y split below it. Both are set after show and stay valid
    // until a prune removes the split they point to.
    Dock_Node *x = nullptr, *y = nullptr;
    void SetUp() override {
        // Must run first, because it creates the harness that show needs and resets the ids.
        Dock::SetUp();
        Dock_Node* root = leaf(0xB0, {"Left"});
        ui::dock_node_split(root, Axis::X, true, mem, 0.5f);
        ui::dock_node_add_tab(root->second, "Top", 1);
        ui::dock_node_split(root->second, Axis::Y, true, mem, 0.5f);
        ui::dock_node_add_tab(root->second->second, "Bottom", 1);
        show(root);
        x = st.root;
        y = st.root->second;
    }
    // Three points past the first child's edge, which is inside the splitter bar. Together with yb
    // this gives the point where the two splitters cross; both read synced rects, so run frames
    // after changing a ratio.
    float xa() const { return x->first->rect[0] + x->first->rect[2] + 3; }
    float yb() const { return y->first->rect[1] + y->first->rect[3] + 3; }
};

TEST_F(Corner, DragMovesBothRatiosClamped) {
    struct Case {
        // The offset divided by the split's size is added to the ratio: 80 of 800 and 60 of 600
        // both add 0.1 and give 0.6. An offset of 1000 either way runs into the limits 0.9 and
        // 0.1.
        float dx, dy, rx, ry;
    } cases[] = {{80, 60, 0.5f + 80 / 800.0f, 0.5f + 60 / 600.0f}, {1000, -1000, 0.9f, 0.1f}};
    for (const Case& c : cases) {
        // The case before left other ratios behind, and the frames below bring the rects in line
        // before the crossing is located.
        x->ratio = y->ratio = 0.5f;
        h->frames(2);
        const float sx = xa(), sy = yb();
        h->move(sx, sy);
        EXPECT_EQ(st.hot_corner_x_id, x->id);
        EXPECT_EQ(st.hot_corner_y_id, y->id);
        EXPECT_EQ(h->ctx.cursor, ui::UI_Cursor_Kind::Move);
        h->press();
        EXPECT_TRUE(st.corner_dragging);
        // A stop halfway shows that the offset counts from the press. Adding 40 and then 80 on top
        // of each other would give 0.65 instead of 0.6.
        h->move(sx + c.dx / 2, sy + c.dy / 2);
        h->move(sx + c.dx, sy + c.dy);
        EXPECT_NEAR(x->ratio, c.rx, 1e-4);
        EXPECT_NEAR(y->ratio, c.ry, 1e-4);
        h->release();
        h->frame();
        EXPECT_FALSE(st.corner_dragging);
        // The drag holds the active id while it runs; if it stayed set after the release, other
        // widgets could not react to the mouse.
        EXPECT_EQ(h->active_id(), 0u);
    }
}

TEST_F(Corner, SmallPaneKeepsItsRatio) {
    // Once the drag runs, the Y split measures 20 pt: too small to be dragged.
    h->after_end = [this](ui::UI_Context* ctx) {
        ui::_dock_node_sync_rects(ctx, st.root);
        // Has to come after the sync, which would otherwise overwrite the height again. It waits
        // for the drag to begin, so the corner is still found with the real layout.
        if (st.corner_dragging) y->rect[3] = 20;
    };
    const float sx = xa(), sy = yb();
    h->move(sx, sy);
    h->press();
    ASSERT_TRUE(st.corner_dragging);
    h->move(sx + 40, sy + 40);
    // The X split still follows the mouse, 0.5 + 40 / 800 = 0.55, so one pane being too small does
    // not stop the other direction.
    EXPECT_NEAR(x->ratio, 0.55f, 1e-4);
    EXPECT_FLOAT_EQ(y->ratio, 0.5f);
    h->release();
}

TEST_F(Corner, SplitterDragStaysInsideTheThemeBounds) {
    // The splitter's box is labelled with the id of its split in upper-case hex, so the name is
    // built from the id the split was given at run time.
    const ui_test::Rect s = h->rect(std::string("Splitter_") + [&] {
        char b[32];
        snprintf(b, sizeof b, "%llX", (unsigned long long)x->id);
        return std::string(b);
    }());
    ASSERT_GT(s.h, 0);
    // Releasing at 790 would mean a ratio of about 0.99, so this drag ends at the upper limit.
    h->drag(s.cx(), 100, 790, 100, 6);
    EXPECT_FLOAT_EQ(x->ratio, 0.9f);
    h->drag(790 * 0.9f + 2, 100, 2, 100, 6);
    EXPECT_GE(x->ratio, 0.1f - 1e-6f);
    EXPECT_LE(x->ratio, 0.9f);
}

TEST_F(Corner, ControlSpaceMaximisesThePaneUnderTheMouse) {
    Dock_Node* bottom = y->second;
    // Right of the middle and below it, so the mouse is over the Bottom leaf.
    h->move(600, 500);
    h->key(ui::Key_Space, ui::Mod_Control);
    EXPECT_EQ(st.maximized_id, bottom->id);
    // The key press only records the id of the leaf; the next frame draws with it and syncs the
    // leaf's enlarged rect.
    h->frame();
    EXPECT_EQ(g_rendered, std::vector<std::string>{"Bottom"});
    EXPECT_EQ(st.root->rect[2], 800) << "the tree is untouched; the maximised leaf fills the area";
    EXPECT_NEAR(bottom->rect[2], 800, 0.5);
    // The mouse need not be where the first toggle happened: the same keys restore the layout from
    // the other corner of the area.
    h->move(10, 10);
    h->key(ui::Key_Space, ui::Mod_Control);
    EXPECT_EQ(st.maximized_id, 0u);
    h->frame();
    // All three leaves are visible again, and each draws its active tab.
    EXPECT_EQ(g_rendered.size(), 3u);

    // Over no pane with nothing maximised: nothing happens; Space alone does nothing.
    h->move(-20, -20);
    h->key(ui::Key_Space, ui::Mod_Control);
    EXPECT_EQ(st.maximized_id, 0u);
    h->move(600, 500);
    h->key(ui::Key_Space);
    EXPECT_EQ(st.maximized_id, 0u);
}

TEST_F(Corner, MaximiseButtonAndDoubleClickOnTheStripToggle) {
    Dock_Node* left = x->first;
    char max_label[64];
    snprintf(max_label, sizeof max_label, "\xE2\x96\xA1##DockMax_%llX", (unsigned long long)left->id);
    h->click_label(max_label);
    EXPECT_EQ(st.maximized_id, left->id);
    h->frame();
    // The visible part of the label changes while the leaf is maximised, so the label is built
    // again to find the button. The part after ## names the leaf and stays the same.
    snprintf(max_label, sizeof max_label, "\xE2\x9D\x90##DockMax_%llX", (unsigned long long)left->id);
    h->click_label(max_label);
    EXPECT_EQ(st.maximized_id, 0u);
    // Brings the strip back to its normal size, so that the tab rect read below fits the restored
    // layout.
    h->frames(2);
    // The empty part of the strip, right of the only tab.
    const ui_test::Rect t = tab(left, 0);
    h->double_click(t.x + t.w + 40, t.cy());
    EXPECT_EQ(st.maximized_id, left->id);
}

TEST_F(Dock, OverflowButtonListsEveryTab) {
    show(leaf(0xC0, {"Only"}));
    char label[64];
    snprintf(label, sizeof label, "\xE2\x96\xBE##TabOverflow_%llX", 0xC0ull);
    EXPECT_EQ(h->box(label), nullptr) << "never for a single tab";
    ui::dock_node_destroy(st.root, mem);
    Dock_Node* n = leaf(0xC0, {});
    const char* names[] = {"Viewport", "Materials", "Outliner", "Properties", "Console", "History",
                           "Textures", "Lights", "Cameras", "Render Settings"};
    // Ten tabs do not fit into the bar, which is what makes the overflow button appear.
    for (const char* t : names) ui::dock_node_add_tab(n, t, 1);
    show(n);
    ASSERT_NE(h->box(label), nullptr);
    h->click_label(label);
    ASSERT_EQ(h->popup_depth(), 1);
    // The click opened the popup; this frame lays out its rows so that they have rects to click.
    h->frame();
    // The row in the popup, not the tab of the same title.
    ui_test::Rect row{};
    for (const ui::UI_Box& b : h->ctx.boxes)
        if (b.label == "Render Settings" && ui::is_popup_layer((ui::Z_Layer)b.z_layer)) row = rect_of(b.rect);
    // A row that was not found keeps its zero width and stops the test here, instead of clicking
    // at the origin.
    ASSERT_GT(row.w, 0);
    h->click(row.cx(), row.cy());
    EXPECT_EQ(n->active_tab, 9);
    EXPECT_EQ(h->popup_depth(), 0);
    EXPECT_TRUE(logged("[DOCK:TAB_ACTIVE] Tab 'Render Settings' (idx: 9) activated in Node 0xC0"));
}

TEST_F(Dock, MiddleClickClosesOnlyClosableTabs) {
    Dock_Node* n = leaf(0xD0, {"Keep"}, 0);
    ui::dock_node_add_tab(n, "Close me", 1);
    ui::dock_node_add_tab(n, "Also", 1);
    show(n);
    // Both rects can be read once, since the first middle click closes nothing and so moves no
    // tab.
    const ui_test::Rect keep = tab(n, 0), close = tab(n, 1);
    h->click(keep.cx(), keep.cy(), Button::Middle);
    EXPECT_EQ(titles(n), (std::vector<std::string>{"Keep", "Close me", "Also"}));
    EXPECT_EQ(h->box("close_Keep"), nullptr) << "no close box without the flag";
    h->click(close.x + 10, close.cy(), Button::Middle);
    EXPECT_EQ(titles(n), (std::vector<std::string>{"Keep", "Also"}));
    EXPECT_TRUE(logged("[DOCK:TAB_CLOSED] Tab 'Close me'"));
    // Closing a tab moves the ones after it, so the close box of Also needs a new layout before it
    // can be clicked.
    h->frames(2);
    h->click_label("close_Also");
    EXPECT_EQ(titles(n), std::vector<std::string>{"Keep"});
}

TEST_F(Dock, ClosingTheSourceLeafDuringATabDragIsSafe) {
    Dock_Node* root = leaf(0xE0, {"Left"});
    ui::dock_node_split(root, Axis::X, true, mem, 0.5f);
    ui::dock_node_add_tab(root->second, "Right", 1);
    show(root);
    const ui_test::Rect r = tab(root->second, 0);
    // The offset (30, 40) is 50 points long, well past the 5 that still count as a click, so the
    // drag is running.
    drag_to(r.cx(), r.cy(), r.cx() + 30, r.cy() + 40);
    ASSERT_TRUE(st.dragging);
    // Back over the tab: a middle click closes it, emptying and pruning the source leaf.
    h->move(r.x + 10, r.cy());
    // The left button is still held, so the close happens in the middle of the drag. It empties
    // the source leaf, and pruning frees it while the drag state still names its id.
    h->press(Button::Middle);
    h->release(Button::Middle);
    ASSERT_EQ(st.root->kind, 0) << "the source leaf was pruned";
    // The release over the remaining leaf must dock nothing, because the dragged tab no longer
    // exists.
    h->move(100, 300);
    h->release();
    EXPECT_EQ(titles(st.root), std::vector<std::string>{"Left"});
    EXPECT_FALSE(st.dragging);
    h->frames(2);
}

TEST_F(Corner, ClosingASplitDuringACornerDragIsSafe) {
    const float sx = xa(), sy = yb();
    h->move(sx, sy);
    h->press();
    ASSERT_TRUE(st.corner_dragging);
    // The left pane's only tab is closed (by the application) during the drag.
    ui::dock_node_remove_tab(x->first, 0);
    // Tells the dockspace that the tree was edited from outside, so that the next frame prunes it.
    // Since that frame frees the X split, x must not be read afterwards.
    st.tree_changed = true;
    h->move(sx + 20, sy + 20);
    ASSERT_EQ(st.root, y) << "the crossing's X split was pruned";
    // The drag remembers split ids, and one of them can no longer be found, so this move ends the
    // drag and gives up the active id although the button is still down.
    h->move(sx + 40, sy + 40);
    EXPECT_FALSE(st.corner_dragging);
    EXPECT_EQ(h->active_id(), 0u);
    h->release();
    h->frames(2);
}

TEST_F(Dock, SeededRandomRunKeepsTheInvariants) {
    // A fixed seed repeats the same sequence of operations with the same standard library, so a
    // failing step can be run again.
    std::mt19937 rng(20261214);
    Dock_Node* root = leaf(0xF0, {"T0", "T1", "T2"});
    show(root);
    int next_title = 3;
    std::vector<std::string> keep_alive;
    for (int step = 0; step < 120; ++step) {
        // Values 3 to 5 fall into the default branch, so about half the steps are mouse input and
        // the rest edit the tree directly.
        std::uniform_int_distribution<int> op(0, 5);
        // Reaches 20 points beyond the 800 by 600 area on each side, so drops outside the root are
        // tried too.
        std::uniform_real_distribution<float> px(-20, 820), py(-20, 620);
        // A random leaf.
        std::vector<Dock_Node*> leaves;
        // A std::function, because the lambda has to call itself by name. The leaves are gathered
        // anew in each step, since the step before may have freed some of them.
        std::function<void(Dock_Node*)> walk = [&](Dock_Node* n) {
            if (n->kind == 0)
                leaves.push_back(n);
            else
                walk(n->first), walk(n->second);
        };
        walk(st.root);
        Dock_Node* l = leaves[std::uniform_int_distribution<size_t>(0, leaves.size() - 1)(rng)];
        switch (op(rng)) {
            case 0: ui::dock_node_add_tab(l, "T" + std::to_string(next_title++), (uint8_t)(rng() & 1)); break;
            case 1:
                if (!l->tabs.empty()) {
                    ui::dock_node_remove_tab(l, (int)(rng() % l->tabs.size()));
                    // A direct removal may leave the leaf empty, and this asks the next frame to
                    // prune it.
                    st.tree_changed = true;
                }
                break;
            case 2: ui::dock_node_split(l, (rng() & 1) ? Axis::X : Axis::Y, rng() & 1, mem, 0.5f); break;
            default:
                if (!l->tabs.empty() && l->tabs[0].rect[2] > 0) {
                    const ui_test::Rect t = tab(l, (int)(rng() % l->tabs.size()));
                    // A tab without width has no place to press, so the step then does nothing.
                    if (t.w > 0) {
                        drag_to(t.cx(), t.cy(), px(rng), py(rng), 3);
                        h->release();
                    }
                } else {
                    h->click(px(rng), py(rng), (rng() % 3 == 0) ? Button::Middle : Button::Left);
                }
        }
        // Lets pending pruning, layout and the rect sync finish before the tree is checked and the
        // next step picks a tab.
        h->frames(2);
        // Never empty the whole tree: keep at least one tab somewhere.
        if (st.root->kind == 0 && st.root->tabs.empty()) ui::dock_node_add_tab(st.root, "Refill", 1);
        std::set<uint64_t> ids;
        check_invariants(st.root, &ids);
        // Stops at the first broken step. Going on could follow a null child in walk and would
        // bury the first failure under later ones.
        if (HasFailure()) break;
    }
}

}  // namespace
