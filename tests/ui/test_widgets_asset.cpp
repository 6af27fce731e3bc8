// Asset and viewport widgets through scripted frames: the progress bar, the
// orientation gizmo, the texture slot picker and its gallery.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "ui/painter.h"
#include "ui/ui_internal.h"
#include "ui/widgets.h"
#include "ui/widgets_asset.h"

using namespace ui;
using namespace ui_test;

namespace {

// Primitives of the last frame of one kind.
std::vector<UI_Prim_GPU> prims_of(const Harness& h, UI_Prim_Kind kind) {
    std::vector<UI_Prim_GPU> out;
    for (const UI_Prim_GPU& p : h.ctx.prims)
        if (p.kind == (uint8_t)kind) out.push_back(p);
    return out;
}

// ---------------------------------------------------------------------------
// Progress bar

TEST(ProgressBar, FractionFillAndText) {
    // The fraction is limited to 0 to 1 and NaN counts as 0. A fraction that is positive but tiny,
    // such as 0.0005, gets no fill box either. A caller's own text replaces the percentage but
    // leaves the fill as it was.
    const struct {
        float fraction;
        const char* text;
        bool fill;
        float fill_share;
        const char* shown;
    } cases[] = {
        {NAN, "", false, 0, "0%"},
        {-2, "", false, 0, "0%"},
        {0.0005f, "", false, 0, "0%"},
        {0.125f, "", true, 0.125f, "13%"},  // 12.5 rounds away from zero
        {0.5f, "", true, 0.5f, "50%"},
        {3, "", true, 1, "100%"},
        {0.25f, "Rendering 4/16", true, 0.25f, "Rendering 4/16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fraction << " '" << c.text << "'");
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            progress_bar(ctx, c.fraction, c.text);
            box_end(ctx);
        });
        h.frames(2);
        // The bar's box is labelled with the text passed in, so the cases without text look up an
        // empty label.
        const UI_Box* bar = h.box(c.text);
        ASSERT_NE(bar, nullptr);
        EXPECT_FLOAT_EQ(bar->rect[3], 22);
        const UI_Box* fill_box = h.box("###Fill");
        EXPECT_EQ(fill_box != nullptr, c.fill);
        // The fill is measured inside a one-point edge on both sides: in a bar 802 points wide,
        // 0.125 fills 0.125 * 800 = 100 points. The null test is needed because the EXPECT above
        // does not stop the test.
        if (fill_box && c.fill) EXPECT_NEAR(fill_box->rect[2], c.fill_share * (bar->rect[2] - 2), 0.01f);
        const UI_Box* text = h.box("###OverlayLabel");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text, c.shown);
        // Centred over the bar.
        EXPECT_NEAR(text->rect[0] + text->rect[2] / 2, bar->rect[0] + bar->rect[2] / 2, 0.6f);
    }
}

// ---------------------------------------------------------------------------
// Gizmo

TEST(Gizmo, IdentityRotationAxesAndOrder) {
    // Axes 0, 1 and 2 are +X, +Y and +Z, and 3, 4 and 5 are their negatives. Screen y grows
    // downwards, so +Y ends above the centre, at 50 - 25.84 = 24.16.
    const float centre[2] = {100, 50};
    Gizmo_Axis_Entry e[6];
    gizmo_axis_entries(View_Rotation{}, centre, e);
    // The entries come back sorted by depth, so an index into the array is not an axis number and
    // the wanted axis has to be searched for.
    auto find = [&](int axis) -> const Gizmo_Axis_Entry& {
        for (const auto& a : e)
            if (a.axis == axis) return a;
        return e[0];
    };
    EXPECT_NEAR(find(0).end[0], 100 + 25.84f, 1e-4f);  // +X to the right
    EXPECT_NEAR(find(0).end[1], 50, 1e-4f);
    EXPECT_NEAR(find(1).end[1], 50 - 25.84f, 1e-4f);  // +Y up
    EXPECT_NEAR(find(1).end[0], 100, 1e-4f);
    EXPECT_NEAR(find(3).end[0], 100 - 25.84f, 1e-4f);
    // +Z faces the viewer: nearest, drawn last; -Z farthest, drawn first;
    // equal depths keep the axis order.
    const int order[6] = {5, 0, 1, 3, 4, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e[i].axis, order[i]) << i;
}

TEST(Gizmo, ReadsTheViewMatrixRowsAndColumns) {
    // A view that turns the world 90 degrees about Y: world +X goes into the
    // screen (away from the viewer) and world +Z to the right.
    View_Rotation R;
    // The columns say where the world axes go: column 0 is (0, 0, -1), so +X points away from the
    // viewer, and column 2 is (1, 0, 0), so +Z points right. Reading the matrix transposed would
    // put +X nearest instead, which the order checks below would catch.
    const float m[3][3] = {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}};
    std::memcpy(R.m, m, sizeof m);
    const float centre[2] = {0, 0};
    Gizmo_Axis_Entry e[6];
    gizmo_axis_entries(R, centre, e);
    EXPECT_EQ(e[0].axis, 0);  // +X farthest
    EXPECT_EQ(e[5].axis, 3);  // -X nearest
    for (const auto& a : e)
        if (a.axis == 2) EXPECT_NEAR(a.end[0], 25.84f, 1e-4f);

    // The column-major 4 x 4 form gives the same rows.
    float cm[4][4] = {};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cm[c][r] = m[r][c];
    const View_Rotation back = view_rotation_from_column_major(cm);
    // A byte comparison is stricter than ==, since it tells 0 from negative zero. The conversion
    // has to carry the values over without arithmetic that could change a sign.
    EXPECT_EQ(std::memcmp(back.m, m, sizeof m), 0);
}

TEST(Gizmo, BoxPlacedInTheCornerAndPressedAxisReturned) {
    const float panel[4] = {40, 30, 600, 400};
    std::vector<int> results;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx);
        // A padded parent: the gizmo still lands at window coordinates.
        column_begin(ctx, "viewport", fill(), fill(), 0, 0, 0, 0, 12, 12, 12, 12);
        // One result is added per built frame, which lets the press loop below check exactly the
        // frame in which the button went down.
        results.push_back(viewport_gizmo_axes(ctx, panel, View_Rotation{}).axis);
        box_end(ctx);
        box_end(ctx);
    });
    h.frames(2);
    const Rect r = h.rect("##ViewportGizmoAxes");
    // The panel's right edge is at 640 and the box starts 80 points before it, at 560. Being 68
    // wide it ends at 628, which leaves a margin of 12. The parent's padding of 12 must not be
    // added on top.
    EXPECT_FLOAT_EQ(r.x, 40 + 600 - 80);
    EXPECT_FLOAT_EQ(r.y, 30 + 72);
    EXPECT_FLOAT_EQ(r.w, 68);
    EXPECT_EQ(h.box("##ViewportGizmoAxes")->z_layer, Z_Layer::Viewport_HUD);
    const float cx = r.x + 34, cy = r.y + 34;

    const struct {
        float x, y;
        // The last press lies on the diagonal, about 17 points from the centre and 18 from the
        // nearest axis end. The discs are 14 points across, so it hits none of them and the answer
        // is -1.
        int axis;
    } presses[] = {{cx + 25.84f, cy, 0}, {cx, cy - 25.84f, 1}, {cx - 25.84f, cy, 3}, {cx + 12, cy + 12, -1}};
    for (const auto& p : presses) {
        SCOPED_TRACE(p.axis);
        h.move(p.x, p.y);
        // Results from the pointer move are dropped here, so the single entry left after press()
        // belongs to the press itself.
        results.clear();
        h.press();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], p.axis);
        h.release();
    }
    // Hovering an end lightens its disc: the disc fill differs from the axis colour.
    h.move(cx + 25.84f, cy);
    h.frame();
    bool lit = false;
    // The size of 14 picks out the axis discs among the other rectangles, so a similar colour
    // elsewhere in the frame cannot satisfy the test.
    for (const UI_Prim_GPU& q : prims_of(h, UI_Prim_Kind::Rect_Box))
        if (q.size[0] == 14 && q.color0[0] == 255 && q.color0[1] == 115 && q.color0[2] == 115) lit = true;
    EXPECT_TRUE(lit);
}

TEST(Gizmo, SmallPanelBuildsNothing) {
    // One panel is too narrow and the other too short, so each of the two limits is tested on its
    // own.
    const float panels[2][4] = {{0, 0, 80, 400}, {0, 0, 400, 120}};
    for (const auto& panel : panels) {
        // Starts at a value that is no axis, so finding -1 afterwards proves that the call ran and
        // returned it.
        int axis = 7;
        Harness h([&](UI_Context* ctx) {
            root_begin(ctx);
            axis = viewport_gizmo_axes(ctx, panel, View_Rotation{}).axis;
            box_end(ctx);
        });
        h.frame();
        EXPECT_EQ(axis, -1);
        EXPECT_EQ(h.box("##ViewportGizmoAxes"), nullptr);
    }
}

// ---------------------------------------------------------------------------
// Texture slot picker and gallery

using ui_nodes::Texture_Catalog_Entry;

// The entry refers to the caller's name and path and does not own them, so those strings have to
// outlive the entry.
Texture_Catalog_Entry entry(int64_t slot, std::string_view name, std::string_view path, uint32_t gpu = 0,
                            int32_t w = 0, int32_t h = 0) {
    Texture_Catalog_Entry e;
    e.slot_index = slot;
    e.gpu_texture_index = gpu;
    e.name = name;
    e.path = path;
    e.width = w;
    e.height = h;
    return e;
}

TEST(GalleryFilter, Table) {
    const std::string long_name =
        "a_very_long_texture_name_for_the_cathedral_window_glass_panel_number_one_hundred_and_one_with_extra_words_appended";
    const std::vector<Texture_Catalog_Entry> entries = {
        entry(3, "BrickWall_Albedo", "/tex/bricks/albedo.png"),
        entry(12, "brick_normal", "/tex/bricks/normal.png"),
        entry(7, "Wood", "/assets/Forest/oak_bark.png"),
        entry(120, "", "/tex/unnamed.png"),
        entry(45, "MetalRough", "/tex/metal.png"),
        entry(9, long_name, "/tex/glass.png"),
    };
    const struct {
        // These are positions in `entries`, not slot numbers: "12" keeps positions 1 and 3, whose
        // slots are 12 and 120.
        const char* search;
        std::vector<int32_t> kept;
    } cases[] = {
        {"", {0, 1, 2, 3, 4, 5}},
        {"brick", {0, 1}},          // prefix
        {"BRICK", {0, 1}},          // case folded
        {"bwa", {0}},               // letters in order inside a name
        {"awe", {}},                // in order inside the long name, but too short a match for it
        {"forest", {2}},            // likewise in the long name; "Wood" is kept by its path
        {"a_very", {5}},            // a prefix keeps even the long name
        {"12", {1, 3}},             // slot digits: 12 and 120
        {"7", {2}},
        {"o", {0, 1, 2, 4}},        // catalogue order kept
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        // The filter writes into the caller's buffer and returns how many entries it kept. An
        // empty search keeps everything, so the buffer needs room for the whole catalogue before
        // it is trimmed to the count.
        std::vector<int32_t> kept(entries.size());
        const int64_t n = texture_gallery_filter(entries, c.search, kept.data());
        kept.resize((size_t)n);
        EXPECT_EQ(kept, c.kept);
    }
}

// Limits count bytes, not characters. Text over the limit keeps at most `keep` bytes plus the
// tail, so 26 letters become 21 + 3 = 24. Thirteen two-byte letters also make 26 bytes, but byte
// 21 falls inside the eleventh letter, so ten letters (20 bytes) remain. In the last case 14 falls
// inside a three-byte character and the cut moves back to 13.
TEST(GalleryText, NamesCutAtRuneBoundaries) {
    Harness h;
    h.frame();
    const struct {
        std::string text;
        size_t limit, keep;
        const char* tail;
        std::string want;
    } cases[] = {
        {"short_name.png", 24, 21, "...", "short_name.png"},
        {"abcdefghijklmnopqrstuvwxyz", 24, 21, "...", "abcdefghijklmnopqrstu..."},
        {"\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84",
         24, 21, "...", "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84..."},
        {"abcdefghijklmnopq", 16, 14, "..", "abcdefghijklmn.."},
        {"abcdefghijklm\xE2\x82\xAC\xE2\x82\xAC", 16, 14, "..", "abcdefghijklm.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_shorten_name(&h.ctx, c.text, c.limit, c.keep, c.tail), c.want);
    }
}

// The widths fit tiles of 112 points with gaps of 10: two columns need 112 + 10 + 112 = 234, so
// 233 still gives one. A width of 720 gives (720 + 10) / 122, rounded down to 5. The count stays
// between 1 and 16, even for widths of 0 or 5000.
TEST(TileGrid, ColumnsFollowTheWidth) {
    const struct {
        float width;
        int32_t columns;
    } cases[] = {{0, 1}, {50, 1}, {112, 1}, {233, 1}, {234, 2}, {300, 2}, {720, 5}, {2000, 16}, {5000, 16}};
    for (const auto& c : cases) EXPECT_EQ(tile_grid_columns(c.width), c.columns) << c.width;
}

// Stands in for the application's file dialog. The picker takes a plain function and a user
// pointer, so the static function finds its object through that pointer, counts the call and
// returns the result the test has set.
struct Hook {
    int calls = 0;
    ui_nodes::Load_Texture_File_Result result;
    static ui_nodes::Load_Texture_File_Result load(void* user) {
        Hook* h = static_cast<Hook*>(user);
        h->calls += 1;
        return h->result;
    }
};

// One picker in a window of its own. The build procedure captures `this`, so the object must stay
// where it was made, and it reads the members on each frame, so tests set them after construction
// and before the first frame. `changed` holds the answer of the latest frame alone.
struct Picker {
    std::vector<Texture_Catalog_Entry> entries;
    std::vector<std::string> names;
    int64_t slot = 0;
    bool changed = false, with_hook = false;
    std::string label = "Albedo##pick";
    Hook hook;
    Harness h;
    explicit Picker(float w = 1280, float ht = 800)
        : h([this](UI_Context* ctx) {
              root_begin(ctx);
              changed = texture_slot_picker(ctx, label, &slot, entries, with_hook ? &Hook::load : nullptr, &hook);
              box_end(ctx);
          },
            w, ht) {}
    void fill_catalogue(int n) {
        // The names get their final size before any entry refers to them. Growing the vector
        // inside the loop could move the strings and leave earlier entries pointing at freed
        // memory.
        names.resize((size_t)n);
        entries.clear();
        for (int i = 0; i < n; ++i) {
            names[(size_t)i] = "tex_" + std::to_string(i);
            entries.push_back(entry(i, names[(size_t)i], "/tex/" + names[(size_t)i], (uint32_t)(100 + i), 64, 32));
        }
        // Paths point into `names`' strings (same text as the name here).
        for (int i = 0; i < n; ++i) entries[(size_t)i].path = names[(size_t)i];
    }
    std::vector<int64_t> card_slots() const {
        // The prefix is 17 bytes long and the slot number follows it. stoll stops at the first
        // character that is not a digit, so the rest of the label does no harm.
        std::vector<int64_t> out;
        for (const UI_Box& b : h.ctx.boxes)
            if (b.label.rfind("##TexGalleryCard_", 0) == 0) out.push_back(std::stoll(std::string(b.label.substr(17))));
        return out;
    }
    // Settles the layout, then opens the gallery with "Browse...".
    void open_gallery() {
        h.frames(2);
        h.click_label("Browse...##browse_tex");
        h.frames(2);
    }
    bool gallery_open() const { return h.box("Select Image Texture") != nullptr; }
    std::string_view shown_name() const { return h.box("###TexPickerName")->text; }
};

// Without a matching entry the text depends on the slot. A slot of 0 or more that is not in the
// catalogue is named as unloaded; a negative slot shows the visible part of the label, or "No
// Texture" when nothing comes before the "##".
TEST(TexturePicker, LabelsWithoutAnEntry) {
    const struct {
        int64_t slot;
        const char* label;
        const char* shown;
    } cases[] = {
        {5, "Albedo##pick", "Slot 5 (Unloaded)"},
        {-1, "Albedo##pick", "Albedo"},
        {-1, "##pick", "No Texture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        Picker p;
        p.fill_catalogue(3);
        p.entries.erase(p.entries.begin() + 2);  // no slot 5 either way
        p.slot = c.slot;
        p.label = c.label;
        p.h.frames(2);
        EXPECT_EQ(p.shown_name(), c.shown);
        // The thumbnail draws the amber placeholder ring, no texture.
        const auto* d = static_cast<const Tex_Thumb_Draw_Data*>(p.h.box("###TexThumb")->custom_draw_data);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->texture_index, 0u);
        bool ring = false;
        for (const UI_Prim_GPU& q : prims_of(p.h, UI_Prim_Kind::Rect_Box))
            ring |= q.color0[0] == 215 && q.color0[1] == 135 && q.color0[3] == 50 && q.color1[3] == 220;
        EXPECT_TRUE(ring);
        EXPECT_TRUE(prims_of(p.h, UI_Prim_Kind::Textured).empty());
    }
    // With an entry: its name, cut after 21 bytes.
    Picker p;
    // The name is stored first because the entry refers to it. It is longer than 24 bytes, so its
    // first 21, "an_extremely_long_tex", are kept and three dots follow.
    p.names = {"an_extremely_long_texture_name.png"};
    p.entries = {entry(4, p.names[0], "/x.png", 9)};
    p.slot = 4;
    p.h.frames(2);
    EXPECT_EQ(p.shown_name(), "an_extremely_long_tex...");
}

// Index 70000 does not fit in 16 bits. Cut to that size it would become 70000 - 65536 = 4464 and
// draw another texture, so the full value has to come back out of the primitive.
TEST(TexturePicker, HighSlotsDrawTheirOwnTexture) {
    Picker p;
    p.names = {"big"};
    p.entries = {entry(1, p.names[0], "/big.png", 70000, 8, 8)};
    p.slot = 1;
    p.h.frames(2);
    auto textured = prims_of(p.h, UI_Prim_Kind::Textured);
    ASSERT_EQ(textured.size(), 1u);
    EXPECT_EQ(prim_texture_slot(textured[0]), 70000u);
    EXPECT_FLOAT_EQ(textured[0].size[0], 48);
    // The gallery's card for it too.
    p.h.click_label("Browse...##browse_tex");
    p.h.frame();
    textured = prims_of(p.h, UI_Prim_Kind::Textured);
    // The picker's own thumbnail is still drawn behind the dialog, so the gallery's card makes
    // two.
    ASSERT_EQ(textured.size(), 2u);
    for (const UI_Prim_GPU& q : textured) EXPECT_EQ(prim_texture_slot(q), 70000u);
}

// The thumbnail is both a button and a drag source. A press that turns into a drag must not count
// as a click on release, or dragging a texture elsewhere would open the gallery as well.
TEST(TexturePicker, ClickOpensDragNeverDoes) {
    Picker p;
    p.fill_catalogue(4);
    p.slot = 1;
    p.h.frames(2);
    const Rect t = p.h.rect("###TexThumb");
    p.h.drag(t.cx(), t.cy(), t.cx() + 40, t.cy() + 30);
    p.h.frame();
    EXPECT_FALSE(p.gallery_open());
    EXPECT_EQ(p.h.ctx.modal_id, 0u);
    p.h.click(t.cx(), t.cy());
    p.h.frame();
    EXPECT_TRUE(p.gallery_open());
    EXPECT_NE(p.h.ctx.modal_id, 0u);
    // The dialog overrides the row heights while it builds and restores them.
    EXPECT_EQ(p.h.ctx.theme.property_row_height, 22);
    EXPECT_EQ(p.h.ctx.theme.input_height, 22);
}

TEST(TexturePicker, DropBetweenPickersSetsTheTarget) {
    std::vector<std::string> names = {"a", "b", "c"};
    std::vector<Texture_Catalog_Entry> entries = {entry(1, names[0], "/a"), entry(2, names[1], "/b"),
                                                  entry(3, names[2], "/c")};
    int64_t a = 1, b = 3;
    bool changed_a = false, changed_b = false;
    Harness h([&](UI_Context* ctx) {
        root_begin(ctx, 10);
        changed_a = texture_slot_picker(ctx, "First", &a, entries);
        changed_b = texture_slot_picker(ctx, "Second", &b, entries);
        box_end(ctx);
    });
    h.frames(2);
    const UI_Box* ta = nullptr;
    const UI_Box* tb = nullptr;
    for (const UI_Box& box : h.ctx.boxes)
        if (box.label == "###TexThumb") (ta ? tb : ta) = &box;
    ASSERT_TRUE(ta && tb);
    // Positions are copied out now, because later frames rebuild the boxes and the two pointers
    // may then be stale. The thumbnails are 48 points wide, so 24 is their middle.
    const float ax = ta->rect[0] + 24, ay = ta->rect[1] + 24, bx = tb->rect[0] + 24, by = tb->rect[1] + 24;
    h.press_at(ax, ay);
    // The pointer travels in six steps, so there are frames in which the drag is recognised before
    // the release. Dropping copies the first picker's slot into the second, and the source keeps
    // its own.
    for (int i = 1; i <= 6; ++i) h.move(ax + (bx - ax) * i / 6, ay + (by - ay) * i / 6);
    h.release();
    EXPECT_TRUE(changed_b);
    EXPECT_FALSE(changed_a);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(a, 1);
    h.frame();
    EXPECT_EQ(h.ctx.modal_id, 0u);  // neither gallery opened
}

TEST(TextureGallery, CardClickSelectsAndCloses) {
    Picker p;
    p.fill_catalogue(6);
    p.slot = 2;
    p.open_gallery();
    ASSERT_TRUE(p.gallery_open());
    EXPECT_EQ(p.card_slots(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(p.h.box("6 / 6") != nullptr, true);
    // The selected card carries the accent border.
    const UI_Box* sel = nullptr;
    for (const UI_Box& b : p.h.ctx.boxes)
        if (b.label.rfind("##TexGalleryCard_2_", 0) == 0) sel = &b;
    ASSERT_NE(sel, nullptr);
    EXPECT_FLOAT_EQ(sel->border_width, 1.5f);
    EXPECT_FLOAT_EQ(sel->border_color[0], p.h.ctx.theme.accent_2.r);
    // Click card 4.
    Rect r;
    for (const UI_Box& b : p.h.ctx.boxes)
        if (b.label.rfind("##TexGalleryCard_4_", 0) == 0) r = Rect{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
    p.h.press_at(r.cx(), r.cy());
    p.h.release();
    EXPECT_TRUE(p.changed);
    EXPECT_EQ(p.slot, 4);
    // The modal is released in the frame of the click, but that frame had already built the
    // dialog. It takes one more frame for its boxes to go and for the picker to show the new name.
    EXPECT_EQ(p.h.ctx.modal_id, 0u);
    p.h.frame();
    EXPECT_FALSE(p.gallery_open());
    EXPECT_EQ(p.shown_name(), "tex_4");
}

TEST(TextureGallery, SearchFiltersAndCutsAtRuneBoundary) {
    Picker p;
    p.fill_catalogue(30);
    p.open_gallery();
    p.h.click_label("InputField");
    p.h.type("tex_2");
    p.h.frames(2);
    // tex_2 and tex_20..tex_29 by prefix, tex_12 as letters in order; the
    // count badge says so.
    EXPECT_EQ(p.card_slots(), (std::vector<int64_t>{2, 12, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));
    EXPECT_NE(p.h.box("12 / 30"), nullptr);
    // Typing adds to the text already in the field, so the search is now "tex_2x", which no name
    // matches.
    p.h.type("x");
    p.h.frames(2);
    EXPECT_TRUE(p.card_slots().empty());
    EXPECT_NE(p.h.box("###EmptyMessage"), nullptr);
    EXPECT_EQ(p.h.box("###EmptyMessage")->text, "No loaded textures match your search filter.");
    // A long multibyte search is stored whole runes only.
    std::string many;
    // Eighty two-byte characters are 160 bytes, and with the 6 already there that passes the
    // 128-byte limit. At most 61 of them fit, as 6 + 122 = 128. An odd length would mean a
    // character had been cut in half.
    for (int i = 0; i < 80; ++i) many += "\xC3\xA9";
    p.h.type(many);
    p.h.frame();
    const auto* st = static_cast<const _Texture_Gallery_Modal_State*>(
        p.h.ctx.typed_states.at(p.h.id("Albedo##pick")).data);
    EXPECT_LE(st->search_len, 128);
    EXPECT_EQ(st->search_len % 2, 0);  // "tex_2x" is 6 bytes, then whole 2-byte runes
}

TEST(TextureGallery, LoadHookButtonsAndEmptyCatalogue) {
    // Empty catalogue with a hook: the message and the big load button.
    {
        Picker p;
        p.with_hook = true;
        p.hook.result = {7, true};
        p.h.frames(2);
        p.h.click_label("Browse...##browse_tex");
        p.h.frame();
        ASSERT_NE(p.h.box("###EmptyMessage"), nullptr);
        EXPECT_EQ(p.h.box("###EmptyMessage")->text, "No textures loaded in this scene yet.");
        // One more frame after the message first appears gives the load button a settled position
        // before it is clicked.
        p.h.frame();
        p.h.click_label("+ Load Image from Disk...##empty_load_btn");
        EXPECT_EQ(p.hook.calls, 1);
        EXPECT_EQ(p.slot, 7);
        EXPECT_TRUE(p.changed);
        EXPECT_EQ(p.h.ctx.modal_id, 0u);
    }
    // Without a hook there is no load button anywhere.
    {
        Picker p;
        p.open_gallery();
        EXPECT_EQ(p.h.box("Open...##load_tex"), nullptr);
        EXPECT_EQ(p.h.box("+ Load Image from Disk...##empty_load_btn"), nullptr);
        EXPECT_EQ(p.h.box("+ Load from Disk...##modal_load_btn"), nullptr);
    }
    // "Open..." takes the slot on success only.
    const struct {
        ui_nodes::Load_Texture_File_Result result;
        int64_t slot;
        // Both conditions must hold: the load reports success and the slot is not negative. {-3,
        // true} fails the second and {6, false} the first, so each leaves slot 1 alone and reports
        // no change, although the hook did run.
        bool changed;
    } cases[] = {{{5, true}, 5, true}, {{-1, false}, 1, false}, {{-3, true}, 1, false}, {{6, false}, 1, false}};
    for (const auto& c : cases) {
        Picker p;
        p.fill_catalogue(3);
        p.slot = 1;
        p.with_hook = true;
        p.hook.result = c.result;
        p.h.frames(2);
        p.h.click_label("Open...##load_tex");
        EXPECT_EQ(p.hook.calls, 1);
        EXPECT_EQ(p.slot, c.slot);
        EXPECT_EQ(p.changed, c.changed);
    }
}

TEST(TextureGallery, ThousandEntriesBuildOnlyVisibleRows) {
    Picker p;
    p.fill_catalogue(1000);
    p.open_gallery();
    // 760 x 544 dialog: a 720-point grid of 5 columns in a 426-point view:
    // ceil(426 / 146) + 2 = 5 rows.
    std::vector<int64_t> slots = p.card_slots();
    ASSERT_EQ(slots.size(), 25u);
    EXPECT_EQ(slots.front(), 0);
    EXPECT_EQ(p.h.box("###TileGridTopSpacer"), nullptr);
    ASSERT_NE(p.h.box("###TileGridBotSpacer"), nullptr);
    // 1000 entries in 5 columns make 200 rows, of which 5 are built and 195 are replaced by the
    // spacer. A row takes 146 points including its gap of 10. The layout adds one gap beside the
    // spacer itself, so the spacer is 10 shorter than 195 whole rows.
    EXPECT_FLOAT_EQ(p.h.box("###TileGridBotSpacer")->rect[3], 195 * 146 - 10);
    // Scroll down 480 points: rows 3 to 7 are built.
    const Rect grid = p.h.rect("###TileRow_0");
    p.h.move(grid.cx(), grid.cy());
    // Twenty wheel steps move 480 points, or 24 a step. 480 / 146 is a little over 3, so row 3 is
    // the first one built: it starts at slot 3 * 5 = 15, and five rows end at slot 39.
    p.h.wheel(0, -20);
    p.h.frames(2);
    slots = p.card_slots();
    ASSERT_EQ(slots.size(), 25u);
    EXPECT_EQ(slots.front(), 15);
    EXPECT_EQ(slots.back(), 39);
    ASSERT_NE(p.h.box("###TileGridTopSpacer"), nullptr);
    // The three rows above the view are replaced in the same way, again less the one gap that the
    // layout adds: 3 * 146 - 10 = 428 points. This keeps the built rows at the place they would
    // have in a full grid.
    EXPECT_FLOAT_EQ(p.h.box("###TileGridTopSpacer")->rect[3], 3 * 146 - 10);
}

}  // namespace
