/*
 * Tests the interface core: how ids are made, which misuse ends the process, what a frame does
 * with boxes, layers, animations and strings, and how long per-id state lives. Most tests give a
 * Harness a build callback, run it through frame() or an input call such as move() or key(), and
 * then read the context's boxes, caches or counters. Variables captured by reference carry values
 * between the callback and the test body. What belongs to a frame, such as its boxes and strings,
 * has to be read before the next one runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_util.h"
#include "ui/core_internal.h"

using namespace ui_test;

namespace {

// Makes a call site with a chosen line and column, so expected hashes do not depend on where the
// test stands in its source. The fixed fourth field keeps at("", 0, 0) from equalling an empty
// Src_Loc, which hash_string rejects.
common::Src_Loc at(const char* file, int line, int column) { return common::Src_Loc{file, line, column, "test"}; }

// Counts allocations made through the context's allocator.
struct Counting_Resource : std::pmr::memory_resource {
    // Never goes down, so two equal readings prove that nothing was allocated between them.
    size_t allocations = 0;
    // Blocks handed out and not yet returned; 0 at the end means that nothing leaked.
    size_t live = 0;
    void* do_allocate(size_t bytes, size_t align) override {
        ++allocations;
        ++live;
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, size_t bytes, size_t align) override {
        --live;
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    // Equality is identity: a block counted here has to come back to this same object, or live
    // would be wrong.
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Identity

TEST(UiIdentity, HashMatchesFnv1aAndMixesCallSiteAndStack) {
    Harness h;
    ui::begin(&h.ctx);
    // With an empty path and a zero line and column, the id of a label at the
    // bottom of the stack is its FNV-1a hash (path basis and stack basis cancel).
    struct {
        const char* label;
        int line, column;
        uint64_t expect;
    } cases[] = {
        {"a", 0, 0, 0xaf63dc4c8601ec8cull},
        {"foobar", 0, 0, 0x85944171f73967e8ull},
        {"", 0, 0, 0},  // an empty label hashes to 0, not to the basis
        {"a", 1, 2, 0xaf63dc4c8601ec8cull ^ ((1ull << 32) | 2)},
        {"", -1, 5, 0xFFFFFFFF00000005ull},  // line sign-extended before the shift
    };
    for (auto& c : cases)
        EXPECT_EQ(ui::hash_string(&h.ctx, c.label, at("", c.line, c.column)), c.expect) << c.label << " " << c.line;
    ui::end(&h.ctx);
}

TEST(UiIdentity, SameAndDistinctIds) {
    Harness h;
    uint64_t same[2] = {}, sites[2] = {}, scopes[2] = {}, empty_and_hashes[2] = {}, suffix[2] = {};
    h.build = [&](ui::UI_Context* ctx) {
        root_begin(ctx);
        // Both passes share label, call site and id stack, so nothing tells them apart and the ids
        // come out equal. Widgets built in a loop need a push_id for each pass.
        for (int i = 0; i < 2; ++i) same[i] = ctx->boxes[leaf(ctx, "Same", 10, 10)].id;  // one call site
        // The label is the same as on the next line; the call site alone makes these two ids
        // differ.
        sites[0] = ctx->boxes[leaf(ctx, "Site", 10, 10)].id;
        sites[1] = ctx->boxes[leaf(ctx, "Site", 10, 10)].id;
        for (int i = 0; i < 2; ++i) {
            // Here label and call site are the same in both passes, and the pushed scope makes the
            // difference.
            ui::push_id(ctx, i == 0 ? "scope a" : "scope b");
            scopes[i] = ctx->boxes[leaf(ctx, "Item", 10, 10)].id;
            ui::pop_id(ctx);
        }
        empty_and_hashes[0] = ctx->boxes[leaf(ctx, "", 10, 10)].id;
        empty_and_hashes[1] = ctx->boxes[leaf(ctx, "###", 10, 10)].id;
        suffix[0] = ctx->boxes[leaf(ctx, "Name##one", 10, 10)].id;
        suffix[1] = ctx->boxes[leaf(ctx, "Name##two", 10, 10)].id;
        ui::box_end(ctx);
    };
    h.frame();
    EXPECT_EQ(same[0], same[1]);
    EXPECT_NE(sites[0], sites[1]);
    EXPECT_NE(scopes[0], scopes[1]);
    EXPECT_NE(empty_and_hashes[0], empty_and_hashes[1]);
    EXPECT_NE(suffix[0], suffix[1]);
    // The text after "##" changes the id but not what is shown, so two widgets can carry the same
    // visible name.
    EXPECT_EQ(ui::label_display_text("Name##one"), ui::label_display_text("Name##two"));
    EXPECT_EQ(ui::label_display_text("###Divider"), "");
    // Ids are stable from frame to frame.
    uint64_t before = same[0];
    h.frame();
    EXPECT_EQ(same[0], before);
}

// box_end expects its own level on top of the id stack, so whatever was pushed inside a box must
// be popped before the box closes. A stack length of 0 after the frame shows that pushes and pops
// balanced.
TEST(UiIdentity, PushIdInsideBoxIsPoppedBeforeBoxEnd) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ui::push_id(ctx, "rows");
        leaf(ctx, "row", 10, 10);
        ui::pop_id(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    EXPECT_EQ(h.ctx.id_stack_len, 0);
    EXPECT_NE(h.box("row"), nullptr);
}

// ---------------------------------------------------------------------------
// Assertions

using UiCoreDeathTest = ::testing::Test;

TEST(UiCoreDeathTest, AssertionTexts) {
    // The threadsafe style starts the test binary anew for each death check instead of going on
    // from a plain fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The harness is built inside the statement under test, so it exists in the dying child
    // process and the parent has nothing to clean up.
    auto run = [](std::function<void(ui::UI_Context*)> build) {
        Harness h(build);
        // With capture on, the message would go to the harness and not to the standard error that
        // EXPECT_DEATH matches against.
        h.capture_output = false;
        h.frame();
    };
    EXPECT_DEATH(run([](ui::UI_Context* ctx) {
                     for (int i = 0; i < 64; ++i) ui::box_begin(ctx, "nest", 0);
                 }),
                 "\\[ui/box_begin\\] ID Stack overflow!");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) {
                     root_begin(ctx);
                     // The open root holds one level itself, so 63 pushes ask for 64 levels, as
                     // many as the 64 nested boxes above.
                     for (int i = 0; i < 63; ++i) ui::push_id(ctx, "scope");
                 }),
                 "\\[ui/push_id\\] ID Stack overflow!");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) { ui::pop_id(ctx); }),
                 "\\[ui/pop_id\\] ID Stack underflow! Mismatched push_id/pop_id\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) {
                     root_begin(ctx);
                     ui::box_end(ctx);
                     ui::box_end(ctx);
                 }),
                 "\\[ui/box_end\\] Mismatched box_begin/box_end\\. No active box to close\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) {
                     root_begin(ctx);
                     ui::pop_id(ctx);  // pops the box's own level
                     ui::box_end(ctx);
                 }),
                 "\\[ui/box_end\\] Extra 'box_end\\(\\)' called at [^ ]*test_core\\.cpp:[0-9]+ in [^ ]*\\(\\) with no "
                 "matching begin\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) { ui::state_get<int>(ctx, 0); }),
                 "\\[ui/state_get\\] Invalid ID 0 provided\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) { ui::pop_z_layer(ctx); }), "\\[ui/pop_z_layer\\] Z-layer stack underflow\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) {
                     // Seventeen pushes with no pop: the failure shows that the stack holds at
                     // most 16 layers.
                     for (int i = 0; i < 17; ++i) ui::push_z_layer(ctx, ui::Z_Layer::Tooltip);
                 }),
                 "\\[ui/push_z_layer\\] Z-layer stack overflow\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) { ui::hash_string(ctx, "x", common::Src_Loc{}); }),
                 "\\[ui/hash_string\\] loc must not be empty struct\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) { ui::signal_from_box(ctx, 3); }),
                 "\\[ui/signal_from_box\\] box_idx out of bounds\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) {
                     root_begin(ctx);
                     // One byte more than the 64 that a payload may have.
                     uint8_t big[65] = {};
                     ui::drag_drop_source_begin(ctx, "BIG", big, (int)sizeof big);
                 }),
                 "\\[ui/drag_drop_source_begin\\] Drag payload must fit in 64 bytes\\.");
    EXPECT_DEATH(run([](ui::UI_Context* ctx) {
                     int v = 0;
                     ui::drag_drop_source_begin(ctx, "", &v, 4);
                 }),
                 "\\[ui/drag_drop_source_begin\\] Drag payload type must not be empty\\.");
}

// Three boxes are left open on purpose. The report has to list them from the outside in, each
// level indented two more spaces, and the closing message has to name the innermost one.
TEST(UiCoreDeathTest, UnclosedBoxesAreReportedPerLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        Harness h([](ui::UI_Context* ctx) {
            ui::box_begin(ctx, "outer", 0);
            ui::box_begin(ctx, "middle", 0);
            ui::box_begin(ctx, "inner", 0);
        });
        h.capture_output = false;
        h.frame();
    };
    EXPECT_DEATH(run(),
                 "UNCLOSED UI BOXES DETECTED AT END OF FRAME!(.|\n)*"
                 "  \\[Level 1\\] \"outer\" -> [^\n]*test_core\\.cpp:[0-9]+ in [^\n]*\n"
                 "    \\[Level 2\\] \"middle\" -> [^\n]*\n"
                 "      \\[Level 3\\] \"inner\" -> [^\n]*\n(.|\n)*"
                 "Unclosed UI box \"inner\" opened here was never closed with ui\\.box_end\\(\\)");
}

// ---------------------------------------------------------------------------
// Frame cycle

TEST(UiFrame, ClocksAdvanceByDtOrByDefaultStep) {
    struct {
        float dt;
        float per_frame;
    } cases[] = {{0.05f, 0.05f}, {0.0f, 0.016f}, {-1.0f, 0.016f}};
    // A zero or negative dt is replaced by 0.016, so ten frames end at 0.16 and the clock never
    // stands still or runs back. With dt 0.05 they end at 0.5.
    for (auto c : cases) {
        Harness h;
        h.dt = c.dt;
        h.frames(10);
        EXPECT_NEAR(h.ctx.time, 10 * c.per_frame, 1e-5) << c.dt;
        EXPECT_NEAR(h.ctx.caret_time, 10 * c.per_frame, 1e-5) << c.dt;
    }
}

TEST(UiFrame, ParentlessBoxesAfterTheRoot) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        leaf(ctx, "child", 50, 20);
        ui::box_end(ctx);
        // Opened after the root has closed, this box has no parent. The Floating flag is what
        // still gets it a place, taken from fixed_pos, and a size.
        uint32_t f = ui::box_begin(ctx, "floating", ui::Floating);
        ctx->boxes[f].fixed_pos[0] = 120;
        ctx->boxes[f].fixed_pos[1] = 80;
        ctx->boxes[f].size[0] = px(30);
        ctx->boxes[f].size[1] = px(10);
        ui::box_end(ctx);
        leaf(ctx, "stray", 30, 10, 0);
    });
    h.frame();
    Rect f = h.rect("floating"), s = h.rect("stray");
    EXPECT_FLOAT_EQ(f.x, 120);
    EXPECT_FLOAT_EQ(f.y, 80);
    EXPECT_FLOAT_EQ(f.w, 30);
    EXPECT_EQ(s.w, 0);  // a non-floating box outside the root is never laid out
    EXPECT_EQ(s.h, 0);
}

TEST(UiFrame, RectCacheKeepsIdsSeenWithin120Frames) {
    int frame = 0;
    Harness h([&](ui::UI_Context* ctx) {
        root_begin(ctx);
        if (frame < 10) leaf(ctx, "transient", 10, 10);
        leaf(ctx, "steady", 10, 10);
        ui::box_end(ctx);
    });
    uint64_t transient = 0;
    // The loop counts with the same variable that the callback reads. It ends at 10, so from the
    // next frame on "transient" is no longer built.
    for (; frame < 10; ++frame) h.frame();
    // Read now, while the last frame's boxes still include it; later frames have no such box to
    // take the id from.
    transient = h.id("transient");
    ASSERT_TRUE(ui::box_cache_lookup(&h.ctx, transient).found);
    // Last seen at frame 10: kept through the boundary at 128 (10 + 120 >= 128),
    // gone at 192.
    while (h.ctx.frame_index < 191) h.frame();
    // At frame 191 the entry is well past 10 + 120 = 130 but still there: age alone does not
    // remove it, the next boundary does.
    EXPECT_TRUE(ui::box_cache_lookup(&h.ctx, transient).found);
    h.frame();
    EXPECT_FALSE(ui::box_cache_lookup(&h.ctx, transient).found);
    EXPECT_TRUE(ui::box_cache_lookup(&h.ctx, h.id("steady")).found);
    EXPECT_FALSE(ui::box_cache_lookup(&h.ctx, 0).found);
}

TEST(UiFrame, HoverAndActiveAnimationsEase) {
    struct {
        float dt, rate;
    } cases[] = {{1.0f / 60, 14.0f / 60}, {0.0f, 0.224f}, {0.5f, 1.0f}};
    // One step closes a share of 14 * dt of the remaining distance, at most all of it: dt 0.5
    // would give 7 and is held at 1, while dt 0 uses the default step, 14 * 0.016 = 0.224.
    for (auto c : cases) {
        Harness h([](ui::UI_Context* ctx) {
            root_begin(ctx);
            button(ctx, "A");
            ui::box_end(ctx);
        });
        h.dt = c.dt;
        // Starts away from the button, so the hover value begins at 0 and the button already has a
        // rectangle when the pointer reaches it.
        h.move(500, 500);
        h.move(10, 10);  // hot from this frame on
        h.frame();
        // Two frames of easing towards 1. For a rate of 0.224 the rest is 0.776 * 0.776, about
        // 0.602, so the value is about 0.398.
        const float after_two = 1 - (1 - c.rate) * (1 - c.rate);
        EXPECT_NEAR(ui::box_cache_lookup(&h.ctx, h.id("A")).entry.hover_anim, after_two, 1e-5) << c.dt;
        EXPECT_NEAR(ui::box_cache_lookup(&h.ctx, h.id("A")).entry.active_anim, 0, 1e-6) << c.dt;
        // A single frame off the button eases back by the same rate: 0.398 * 0.776 is about 0.309.
        h.move(500, 500);
        EXPECT_NEAR(ui::box_cache_lookup(&h.ctx, h.id("A")).entry.hover_anim, after_two * (1 - c.rate), 1e-5) << c.dt;
    }
}

// The width of 77 is requested before box_begin and the widget writes 10 after it, yet the
// laid-out box is 77 wide. Modifiers therefore have to be applied after the widget's own writes,
// not just when the box opens.
TEST(UiFrame, ModifiersWinOverFieldsWrittenAfterBoxBegin) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ctx->next_box.set_size_x = true;
        ctx->next_box.size_x = px(77);
        ctx->next_box.set_background = true;
        ctx->next_box.background[0] = 1;
        ctx->next_box.column_span = 1;  // spans below 2 are ignored
        std::string tip = "from modifier";
        ctx->next_box.tooltip = tip;
        ctx->next_box_pending = true;
        uint32_t b = ui::box_begin(ctx, "modded", ui::Clickable);
        // An assign of the same length overwrites the characters in place, so a box that had kept
        // a view would now read '#' marks.
        tip.assign(tip.size(), '#');  // the box keeps its own copy
        ctx->boxes[b].size[0] = px(10);  // the widget's own value loses
        ctx->boxes[b].size[1] = px(10);
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    const ui::UI_Box* b = h.box("modded");
    ASSERT_NE(b, nullptr);
    EXPECT_FLOAT_EQ(b->rect[2], 77);
    EXPECT_TRUE(b->flags & ui::Draw_Background);
    EXPECT_EQ(b->grid_column_span, 1);
    EXPECT_EQ(b->tooltip, "from modifier");
}

// A box takes the higher of two layers, the one on the stack and its parent's. Its order within
// the layer is the parent's while it stays in the parent's layer, and 0 once it rises above it.
TEST(UiFrame, LayersFollowStackAndParent) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        ui::push_z_layer(ctx, ui::Z_Layer::Node_Cards);
        uint32_t card = ui::box_begin(ctx, "card", 0);
        ctx->boxes[card].z_order = 5;
        // Popped while the card is still open, so the next leaf can get Node_Cards from its parent
        // alone and not from the stack.
        ui::pop_z_layer(ctx);
        leaf(ctx, "inherits", 5, 5, 0);
        ui::push_z_layer(ctx, ui::Z_Layer::Viewport_HUD);  // below the parent: parent's layer wins, order 5 kept
        leaf(ctx, "lower", 5, 5, 0);
        ui::pop_z_layer(ctx);
        ui::push_z_layer(ctx, ui::Z_Layer::Popup_Level_0);  // above: order resets
        leaf(ctx, "higher", 5, 5, 0);
        ui::pop_z_layer(ctx);
        ui::box_end(ctx);
        ui::box_end(ctx);
    });
    h.frame();
    struct {
        const char* label;
        ui::Z_Layer layer;
        uint16_t order;
    } cases[] = {{"root", ui::Z_Layer::Base_Panels, 0},
                 {"card", ui::Z_Layer::Node_Cards, 5},
                 {"inherits", ui::Z_Layer::Node_Cards, 5},
                 {"lower", ui::Z_Layer::Node_Cards, 5},
                 {"higher", ui::Z_Layer::Popup_Level_0, 0}};
    for (auto& c : cases) {
        const ui::UI_Box* b = h.box(c.label);
        ASSERT_NE(b, nullptr) << c.label;
        EXPECT_EQ(b->z_layer, c.layer) << c.label;
        EXPECT_EQ(b->z_order, c.order) << c.label;
    }
}

TEST(UiFrame, AutomaticTooltipFromATemporaryString) {
    Harness h([](ui::UI_Context* ctx) {
        root_begin(ctx);
        uint32_t b = leaf(ctx, "tipped", 100, 20);
        {
            // Both strings die at the end of this block, long before the frame is drawn up, so the
            // box must hold copies of its tooltip and its text.
            std::string text = "tooltip text that lives only in this scope";
            ui::box_set_tooltip(ctx, b, text);
            std::string label = "label text, also temporary";
            ui::box_set_text(ctx, b, label);
        }
        ui::signal_from_box(ctx, b);
        ui::box_end(ctx);
    });
    h.move(10, 10);
    h.move(12, 10);
    const ui::UI_Box* tip = h.box("##AutoNextTooltipBox");
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->text, "tooltip text that lives only in this scope");
    EXPECT_EQ(tip->z_layer, ui::Z_Layer::Tooltip);
    // The tip starts 12 to the right of the pointer and 16 below it: from (12, 10) that is (24,
    // 26).
    EXPECT_FLOAT_EQ(tip->rect[0], 12 + 12);
    EXPECT_FLOAT_EQ(tip->rect[1], 10 + 16);
    EXPECT_GT(tip->rect[2], 16);  // padding plus measured text
    EXPECT_EQ(h.box("tipped")->text, "label text, also temporary");
}

// Every string copied during a frame stays intact until the next frame, across
// block boundaries, oversized strings and reused blocks.
TEST(UiFrame, FrameArenaKeepsEveryStringOfTheFrame) {
    int frame = 0;
    std::vector<std::string> expected;
    std::vector<std::string_view> views;
    Harness h([&](ui::UI_Context* ctx) {
        expected.clear();
        views.clear();
        for (int i = 0; i < 3000; ++i) {
            // Lengths run from 0 to 89, apart from one string of 100000 characters. That one moves
            // up by one place each frame, so reused blocks do not meet the same sequence of sizes
            // again.
            size_t len = (i == 1000 + frame) ? 100000 : (size_t)((i * 37 + frame) % 90);
            std::string s(len, (char)('a' + (i + frame) % 26));
            // Marks the string with the last digit of its index, so a view that lands on a
            // neighbour's bytes is noticed.
            if (!s.empty()) s[0] = (char)('0' + i % 10);
            expected.push_back(s);
            views.push_back(ui::frame_string(ctx, s));  // s dies right after
        }
    });
    for (; frame < 3; ++frame) {
        // The views are compared after the frame has ended and before the next one starts, which
        // is the whole time they must hold.
        h.frame();
        ASSERT_EQ(views.size(), expected.size());
        for (size_t i = 0; i < views.size(); ++i) ASSERT_EQ(views[i], expected[i]) << "frame " << frame << " #" << i;
    }
}

// ---------------------------------------------------------------------------
// Per-id state

struct Tracked {
    // Shared by all instances, so a test has to reset both counters before it relies on them.
    static inline int live = 0;
    static inline int destroyed = 0;
    int value;  // value-initialised
    std::string text = "owned";
    Tracked() { ++live; }
    ~Tracked() {
        --live;
        ++destroyed;
    }
};

TEST(UiState, TypedSlotsAreValueInitialisedAndDestroyedOnRetypeAndDeinit) {
    Tracked::live = Tracked::destroyed = 0;
    {
        Harness h;
        // Nothing was stored under 42 before, so this call creates the slot. Later calls with the
        // same id and type return the same data.
        Tracked* t = ui::state_get<Tracked>(&h.ctx, 42);
        EXPECT_EQ(t->value, 0);
        t->value = 7;
        t->text.assign(100, 'x');  // heap-owned: a missing destructor leaks
        EXPECT_EQ(ui::state_get<Tracked>(&h.ctx, 42)->value, 7);  // same type: same data
        // Asking for another type ends the old object, so t must not be used from here on.
        double* d = ui::state_get<double>(&h.ctx, 42);           // retyped: destroyed, fresh zero
        EXPECT_EQ(*d, 0.0);
        EXPECT_EQ(Tracked::destroyed, 1);
        EXPECT_EQ(ui::state_get<Tracked>(&h.ctx, 43)->value, 0);
        // The object under 42 is gone and the one under 43 remains, to be destroyed with the
        // harness.
        EXPECT_EQ(Tracked::live, 1);
    }
    EXPECT_EQ(Tracked::live, 0);  // deinit destroyed the remaining one
}

// Callers may hold on to a record's pointer while others are added: 10000 further ids are
// inserted, and the first record must still be at its address with its value, 5 + 1 = 6.
TEST(UiState, PersistentPointersSurviveManyInsertions) {
    Harness h;
    ui::UI_Persistent_State* held = ui::_get_or_create_persistent_state(&h.ctx, 1);
    held->scroll[1] = 5;
    for (uint64_t id = 2; id < 10002; ++id) ui::_get_or_create_persistent_state(&h.ctx, id)->scroll[0] = 1;
    held->scroll[1] += 1;  // under ASan a moved record would be a use after free
    EXPECT_EQ(ui::_get_or_create_persistent_state(&h.ctx, 1), held);
    EXPECT_EQ(held->scroll[1], 6);
    // The owned buffer is freed by deinit (LeakSanitizer checks).
    held->buffer = static_cast<uint8_t*>(h.ctx.allocator->allocate(32, 1));
    // A memory resource must get a block back with the size it was allocated with, so the capacity
    // has to be the same 32.
    held->buffer_cap = 32;
}

// ---------------------------------------------------------------------------
// Allocation

// A panel of 3,000 boxes: a scroll area of rows, each with a label and a value.
void build_panel(ui::UI_Context* ctx, int rows) {
    root_begin(ctx);
    const float bg[4] = {0.1f, 0.1f, 0.1f, 1};
    ui::scroll_area_begin(ctx, "panel", fill(), fill(), -1, -1, -1, -1, -1, bg);
    char label[32];
    for (int i = 0; i < rows; ++i) {
        // Each row repeats the same labels from the same call sites, so the row's name is pushed
        // to keep the ids apart. The text is also left in the buffer for the label below.
        ui::push_id(ctx, std::string_view(label, (size_t)snprintf(label, sizeof label, "row %d", i)));
        uint32_t row = ui::row_begin(ctx, "row", fill(), fit(), 1, 0, 0, 4);
        uint32_t name = ui::box_begin(ctx, "name", ui::Draw_Text);
        // The buffer is overwritten by the next row, which works because the box keeps its own
        // copy of the text.
        ui::box_set_text(ctx, name, std::string_view(label, strlen(label)));
        ui::box_end(ctx);
        uint32_t value = ui::box_begin(ctx, "value", ui::Clickable | ui::Draw_Text);
        ctx->boxes[value].size[0] = fill();
        ui::box_set_text(ctx, value, "0.500");
        ui::signal_from_box(ctx, value);
        ui::box_end(ctx);
        ui::box_end(ctx);
        (void)row;
        ui::pop_id(ctx);
    }
    ui::box_end(ctx);
    ui::box_end(ctx);
}

// After a few frames the context's storage should have grown to what the panel needs, so further
// frames must reuse it. The counter is declared outside the harness's block because it has to
// outlive the context that allocates from it.
TEST(UiAllocation, WarmFrameOfALargePanelAllocatesNothing) {
    Counting_Resource counter;
    {
        Harness h([](ui::UI_Context* ctx) { build_panel(ctx, 1000); }, 800, 600, &counter);
        h.ctx.signal_hook = nullptr;  // the harness's own bookkeeping is not the product's
        h.frames(3);
        ASSERT_GE(h.ctx.boxes.size(), 3000u);
        // Pointer and wheel input are played before counting starts, so that storage they need for
        // the first time is not charged to the measured frames.
        h.move(100, 100);
        h.wheel(0, -2);
        size_t before = counter.allocations;
        h.frame();
        h.move(120, 140);
        // Covers two frames, one without new input and one with the pointer moved.
        EXPECT_EQ(counter.allocations, before);
    }
    // The harness is gone by now, so each block it took must have been returned.
    EXPECT_EQ(counter.live, 0u);
}

// ---------------------------------------------------------------------------
// The harness itself: keys, text, clipboard and captured output reach the frame.

#include "common/memory.h"
#include "logging/logger.h"

TEST(UiHarness, PlaysKeysTextAndClipboardAndCapturesOutput) {
    logging::set_config_for_tests(logging::Log_Config{});
    std::vector<ui::UI_Key_Event> keys;
    std::u32string typed;
    std::string pasted;
    Harness h([&](ui::UI_Context* ctx) {
        // Copied inside the callback, because the frame's keys and characters are emptied when it
        // ends.
        keys.assign(ctx->key_events.begin(), ctx->key_events.end());
        typed.assign(ctx->chars.begin(), ctx->chars.end());
        if (!keys.empty() && keys[0].key == ui::Key_V && ctx->get_clipboard) {
            // The clipboard text is allocated in this scope. Assigning it to the std::string
            // copies it, so it can be checked after the scope has closed.
            common::Temp_Scope scratch;
            pasted = ctx->get_clipboard(ctx->clipboard_user_data, scratch.allocator());
            ctx->set_clipboard(ctx->clipboard_user_data, "copied");
        }
        if (!keys.empty() && keys[0].key == ui::Key_Enter) {
            logging::warn(logging::Category::General, "entered %d", 3);
            fprintf(stderr, "to standard error\n");
        }
    });
    h.key(ui::Key_Left, ui::Mod_Shift | ui::Mod_Control, true);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].key, ui::Key_Left);
    // Shift and Control together make 3. The repeat bit is added to the event alone; the context's
    // modifiers stay at plain 3.
    EXPECT_EQ(keys[0].mods, 3 | ui::UI_KEY_REPEAT);
    EXPECT_EQ(h.ctx.modifiers, 3);
    h.frame();
    EXPECT_TRUE(keys.empty());  // end empties the frame's keys
    // Four characters of one, two, three and four UTF-8 bytes, which must arrive as four whole
    // code points.
    h.type("aé€😀");
    EXPECT_EQ(typed, U"aé€😀");
    // Set before the key is played: the callback first reads this text and then replaces it with
    // "copied", so both directions are checked in one frame.
    h.clipboard = "from the system";
    h.key(ui::Key_V, ui::Mod_Control);
    EXPECT_EQ(pasted, "from the system");
    EXPECT_EQ(h.clipboard, "copied");
    h.key(ui::Key_Enter);
    bool logged = false;
    // Searches within each line, so whatever the logger puts around the message does not matter.
    for (const std::string& line : h.log_lines()) logged |= line.find("entered 3") != std::string::npos;
    EXPECT_TRUE(logged) << h.stdout_text();
    EXPECT_NE(h.stderr_text().find("to standard error"), std::string::npos);
    h.clear_output();
    EXPECT_TRUE(h.stderr_text().empty());
}
