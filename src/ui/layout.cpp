// Layout: four passes over each laid-out tree, popup placement, estimates for
// boxes without geometry yet, and the container procedures.
//
// Sections
//   [HELPERS]     size kinds, clamping, child iteration
//   [GRID]        grid placement, column widths, row heights
//   [PASSES]      pass 1 independent sizes, pass 2 dependent sizes,
//                 pass 3 refit, pass 4 positions
//   [QUERIES]     popup placement, estimate_box_rect, box_cache_lookup
//   [CONTAINERS]  rows, columns, template rows, scroll areas, overlays, dividers
//
// During layout a box's size lives in rect[2] (width) and rect[3] (height).
// Every pass works on fixed-size scratch arrays on the stack (16 columns,
// 64 rows).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/core.h"
#include "ui/ui_internal.h"

namespace ui {

// ---------------------------------------------------------------------------
// [HELPERS]

static constexpr float EPS = 0.0001f;

// Checked access by index. The reference points into ctx->boxes, so it lasts only as long as that
// storage stays put.
static UI_Box& _box(UI_Context* ctx, uint32_t i) {
    LMK_ASSERT(i < ctx->boxes.size(), "[ui/layout] box index out of range.");
    return ctx->boxes[i];
}

// A bound of 0 or less counts as unset. The maximum is applied last and so wins a conflict: min
// 50, max 30 and v 10 go to 50, then to 30.
static float _apply_min_max(const UI_Size& s, float v) {
    if (s.min > 0) v = std::max(v, s.min);
    if (s.max > 0) v = std::min(v, s.max);
    return v;
}

// Padding is stored top, right, bottom, left, so axis 0 adds entries 3 and 1 and axis 1 adds
// entries 0 and 2.
static float _padding_on(const UI_Box& b, int axis) {
    return axis == 0 ? b.padding[3] + b.padding[1] : b.padding[0] + b.padding[2];
}

static float _pad_start(const UI_Box& b, int axis) { return axis == 0 ? b.padding[3] : b.padding[0]; }

static bool _scrolls_on(const UI_Box& b, int axis) { return b.flags & (axis == 0 ? Scroll_X : Scroll_Y); }

// Percent values in (0, 1] are fractions, anything else is a percentage.
static float _fraction(float v) { return (v > 0 && v <= 1) ? v : v / 100.0f; }

// The result indexes size, rect and scroll directly, so the passes rely on X being 0 and Y being
// 1.
static int _axis(const UI_Box& b) {
    LMK_ASSERT(b.layout_axis == Axis::X || b.layout_axis == Axis::Y, "[ui/layout] layout_axis must be X or Y.");
    return (int)b.layout_axis;
}

template <class F>
static void _for_children(UI_Context* ctx, const UI_Box& b, F&& f) {
    // next_sibling is read after f returns, so a callback may resize a child but must leave its
    // sibling link intact. A return inside the callback only moves on to the next child.
    for (uint32_t c = b.first_child; c != UI_NONE; c = _box(ctx, c).next_sibling) f(c, ctx->boxes[c]);
}

// Floating children take no room in the flow, so they must not add gaps either.
static int _flow_child_count(UI_Context* ctx, const UI_Box& b) {
    int n = 0;
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) { n += !(c.flags & Floating); });
    return n;
}

// ---------------------------------------------------------------------------
// [GRID]

static int _grid_columns(const UI_Box& b) {
    // The occupancy masks hold one bit per column in 16 bits, and the per-column loops run up to
    // this count, so a larger value would break both.
    LMK_ASSERT(b.grid_columns <= UI_GRID_MAX_COLUMNS, "[ui/layout] grid_columns above 16.");
    return b.grid_columns;
}

static int _grid_rows(const UI_Box& b) {
    // At least one row, so that rows - 1 is a valid index even when a grid has no placed children.
    int rows = std::max<int>(b.grid_row_count, 1);
    LMK_ASSERT(rows <= UI_GRID_MAX_ROWS, "[ui/layout] grid row count above 64.");
    return rows;
}

// Assigns rows and columns to the grid's flowing children.
static void _grid_place_children(UI_Context* ctx, UI_Box& b) {
    // Pass 1 calls this only when grid_columns is above 0; std::clamp below needs that, as its
    // lower bound is 1.
    const int cols = _grid_columns(b);
    // Single-row mode sets children side by side and piles the surplus into the last column. With
    // 3 columns and spans 2, 2, 1, the first gets columns 0 and 1, the second is cut to column 2,
    // and the third lands in column 2 as well.
    if (!b.grid_track_rows) {
        int cursor = 0;
        _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
            if (c.flags & Floating) return;
            int span = std::clamp<int>(c.grid_column_span, 1, cols);
            int col = std::min(cursor, cols - 1);
            span = std::min(cols - col, span);
            c.grid_row = 0;
            c.grid_row_span = 1;
            c.grid_column = (uint8_t)col;
            c.grid_column_span = (uint8_t)span;
            cursor += span;
        });
        b.grid_row_count = 1;
        return;
    }
    // One mask per row, with bit n set when column n is taken.
    uint16_t occupied[UI_GRID_MAX_ROWS] = {};
    // Both cursors outlive the single child, so the search only moves forward. A hole left behind
    // by a wide child is not filled by a later, narrower one.
    int row = 0, col_cursor = 0;
    b.grid_row_count = 0;
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if (c.flags & Floating) return;
        const int span = std::clamp<int>(c.grid_column_span, 1, cols);
        const int row_span = std::max<int>(c.grid_row_span, 1);
        // The shift is done in 32 bits, so a span of 16 gives 0xFFFF after the cast; a span of 3
        // gives binary 111.
        const uint16_t bits_base = (uint16_t)((1u << span) - 1u);
        while (row < UI_GRID_MAX_ROWS) {
            for (int col = col_cursor; col + span <= cols; ++col) {
                const uint16_t bits = (uint16_t)(bits_base << col);
                // Row spans are cut at the last of the 64 rows: a span of 3 starting in row 63
                // ends in row 63 and is stored as 1.
                const int last_row = std::min(row + row_span, UI_GRID_MAX_ROWS) - 1;
                // Every row of the span must be free, not only the first one:
                // otherwise a tall child overlaps what a later row placed.
                bool free = true;
                for (int r = row; r <= last_row && free; ++r) free = !(occupied[r] & bits);
                if (!free) continue;
                for (int r = row; r <= last_row; ++r) occupied[r] |= bits;
                c.grid_row = (uint16_t)row;
                c.grid_column = (uint8_t)col;
                c.grid_column_span = (uint8_t)span;
                c.grid_row_span = (uint8_t)(last_row - row + 1);
                // The count covers the lowest row a span reaches, not just the row where the child
                // starts, so the heights array later includes the tail of tall children.
                b.grid_row_count = std::max<uint16_t>(b.grid_row_count, (uint16_t)(last_row + 1));
                col_cursor = col + span;
                // Move down one row only, even after a tall child. Its bits in the occupied masks
                // keep later children out of the cells it still covers.
                if (col_cursor >= cols) {
                    col_cursor = 0;
                    row += 1;
                }
                return;
            }
            row += 1;
            col_cursor = 0;
        }
        // Reached when no free place is left within 64 rows. The child goes to the first cell with
        // its spans as they came and does not raise the row count. As row stays at the limit, the
        // flowing children after it end up here too.
        c.grid_row = 0;
        c.grid_column = 0;
    });
}

// Row heights of a row-tracking grid over max(grid_row_count, 1) rows.
static int _grid_row_heights(UI_Context* ctx, const UI_Box& b, float heights[UI_GRID_MAX_ROWS]) {
    const int rows = _grid_rows(b);
    // The configured row height is a lower bound; children can only raise it.
    for (int r = 0; r < rows; ++r) heights[r] = b.grid_row_height;
    // Children of one row go first, so that spanning children afterwards add only what is still
    // lacking. The result depends on the rect[3] values at the time of the call, which is why
    // passes compute the heights again instead of storing them.
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if ((c.flags & Floating) || c.grid_row_span > 1) return;
        int r = std::min<int>(c.grid_row, rows - 1);
        heights[r] = std::max(heights[r], c.rect[3]);
    });
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if ((c.flags & Floating) || c.grid_row_span <= 1) return;
        int r = std::min<int>(c.grid_row, rows - 1);
        int last = std::min(r + (int)c.grid_row_span, rows);
        // The need of a spanning child comes from its requested size, not from rect[3], because
        // pass 2 overwrites rect[3] with the height of the rows it covers.
        float need = c.size[1].kind == UI_Size_Kind::Pixels ? c.size[1].value : c.size[1].min;
        // Gaps inside the span count as room already there. Rows of 20 and 30 with a gap of 4 give
        // 54; a child that needs 74 adds 10 to each row, making 30 and 40.
        float have = b.grid_row_gap * (float)(last - r - 1);
        for (int i = r; i < last; ++i) have += heights[i];
        if (have < need) {
            float add = (need - have) / (float)(last - r);
            for (int i = r; i < last; ++i) heights[i] += add;
        }
    });
    return rows;
}

// The width a track asks for before the available width is known. Percent, Fill and Auto tracks
// can only promise their minimum here; the caller widens Auto tracks by their content.
static float _track_base_width(const Grid_Track& t) {
    return (t.kind == Grid_Track_Kind::Pixels || t.kind == Grid_Track_Kind::Fixed) ? std::max(t.value, t.min) : t.min;
}

// The widest flowing child that spans only `col`.
static float _widest_single_span(UI_Context* ctx, const UI_Box& b, int col) {
    // Children over several columns are left out, since their width can't be pinned on one column.
    // A column without single-span children yields 0.
    float w = 0;
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if (!(c.flags & Floating) && c.grid_column_span == 1 && c.grid_column == col) w = std::max(w, c.rect[2]);
    });
    return w;
}

// Shares out the content width by rank: Auto and Fixed tracks first, Pixels and Percent from what
// they leave, Fill from the rest. Reads the children's rect[2] for Auto tracks, so it must run
// before _size_grid_children overwrites those widths.
static void _grid_column_widths(UI_Context* ctx, UI_Box& b, float content_w) {
    const int cols = _grid_columns(b);
    float* widths = b.grid_column_widths;
    // A is the width left for tracks once the gaps are off: 300 with three columns and a gap of 10
    // leaves 280.
    const float A = std::max(content_w - b.gap * (float)(cols - 1), 0.0f);
    // S is what Auto and Fixed tracks take; E is the part of it by which Auto tracks exceed their
    // minimums, and so the most they can give back.
    float S = 0, E = 0;
    for (int i = 0; i < cols; ++i) {
        const Grid_Track& t = b.grid_tracks[i];
        widths[i] = 0;
        if (t.kind == Grid_Track_Kind::Auto) {
            widths[i] = std::max(t.min, _widest_single_span(ctx, b, i));
            E += widths[i] - t.min;
        } else if (t.kind == Grid_Track_Kind::Fixed) {
            widths[i] = t.value;
        } else {
            // Pixels, Percent and Fill tracks stay at 0 here and get their width in the later
            // steps.
            continue;
        }
        S += widths[i];
    }
    // Auto tracks give way in proportion to their excess and stop at their minimum, as give is at
    // most E. With A 100, one track of 80 (min 20) and one of 60 (min 40): S is 140, E is 80, so
    // they lose 30 and 10 and both end at 50.
    if (A < S && E > 0) {
        const float give = std::min(S - A, E);
        for (int i = 0; i < cols; ++i) {
            const Grid_Track& t = b.grid_tracks[i];
            if (t.kind == Grid_Track_Kind::Auto) widths[i] -= give * ((widths[i] - t.min) / E);
        }
        S -= give;
    }
    // R is the room left for Pixels and Percent tracks, K the width they want, and M the sum of
    // their minimums.
    const float R = std::max(A - S, 0.0f);
    float K = 0, M = 0;
    for (int i = 0; i < cols; ++i) {
        const Grid_Track& t = b.grid_tracks[i];
        if (t.kind == Grid_Track_Kind::Pixels) {
            widths[i] = std::max(t.value, t.min);
        } else if (t.kind == Grid_Track_Kind::Percent) {
            // Unlike _fraction, this turns a negative value into 0 rather than a negative share.
            float f = t.value > 1 ? t.value / 100.0f : std::max(t.value, 0.0f);
            // The share is taken of A, not of R, so 50 percent of 280 asks for 140 however much
            // the Auto tracks took.
            widths[i] = std::max(A * f, t.min);
        } else {
            continue;
        }
        K += widths[i];
        M += t.min;
    }
    if (R < K && K > 0) {
        // While the minimums fit in R, the cut is proportional to the excess above them: 100 and
        // 60, both with min 40, in R 120 lose 30 and 10. If the minimums don't fit, plain scaling
        // goes below them: in R 60 the same tracks become 37.5 and 22.5. The EPS test also keeps
        // the division by K - M valid.
        const bool by_excess = R >= M && K - M > EPS;
        for (int i = 0; i < cols; ++i) {
            const Grid_Track& t = b.grid_tracks[i];
            if (t.kind != Grid_Track_Kind::Pixels && t.kind != Grid_Track_Kind::Percent) continue;
            if (by_excess)
                widths[i] -= (K - R) * ((widths[i] - t.min) / (K - M));
            else
                widths[i] *= R / K;
        }
        // Both ways of cutting bring the sum to R, so nothing is left for Fill tracks.
        K = R;
    }
    // Weights have a floor of EPS, so Fill tracks that all have value 0 share equally instead of
    // dividing by zero.
    float weights = 0;
    for (int i = 0; i < cols; ++i)
        if (b.grid_tracks[i].kind == Grid_Track_Kind::Fill) weights += std::max(b.grid_tracks[i].value, EPS);
    const float rest = std::max(R - K, 0.0f);
    for (int i = 0; i < cols; ++i)
        if (b.grid_tracks[i].kind == Grid_Track_Kind::Fill)
            widths[i] = rest * std::max(b.grid_tracks[i].value, EPS) / weights;
    float total = 0;
    for (int i = 0; i < cols; ++i) total += widths[i];
    // Needed when Fixed tracks and Auto minimums alone exceed A, which no step above resolves.
    // Fixed tracks of 80 and 70 in A 100 become about 53.3 and 46.7. The small tolerance keeps
    // rounding errors from triggering a rescale.
    if (total > A + 0.001f && total > 0)
        for (int i = 0; i < cols; ++i) widths[i] *= A / total;
    // Offsets run from the left edge of the content area and are kept on the box for pass 4.
    // Widths 50 and 30 with a gap of 10 put the second column at 60.
    for (int i = 0; i < cols; ++i)
        b.grid_column_offsets[i] = i == 0 ? 0 : b.grid_column_offsets[i - 1] + widths[i - 1] + b.gap;
}

// ---------------------------------------------------------------------------
// [PASSES]

// The flowing children of a non-grid box in one walk: their count, and per
// axis the sum and the largest size.
struct Child_Extents {
    int count = 0;
    // Gaps are not part of the sum; _stack_extent adds them.
    float sum[2] = {0, 0};
    float largest[2] = {0, 0};
};

// One walk serves both axes. For a grid, passes 1 and 3 use only the count, as _content_extent
// takes grid sizes from the tracks.
static Child_Extents _child_extents(UI_Context* ctx, const UI_Box& b) {
    Child_Extents e;
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if (c.flags & Floating) return;
        for (int a = 0; a < 2; ++a) {
            e.sum[a] += c.rect[2 + a];
            e.largest[a] = std::max(e.largest[a], c.rect[2 + a]);
        }
        e.count += 1;
    });
    return e;
}

// Along the layout axis the sum plus the gaps, across it the largest child;
// paddings excluded.
static float _stack_extent(const UI_Box& b, const Child_Extents& e, int axis) {
    // The floor of 0 keeps an empty box from getting a negative gap.
    if (_axis(b) == axis) return e.sum[axis] + b.gap * (float)std::max(e.count - 1, 0);
    return e.largest[axis];
}

// Paddings included, like _sum_children_on_axis, from extents already walked.
static float _content_extent(UI_Context* ctx, const UI_Box& b, const Child_Extents& e, int axis) {
    // A grid's size follows from its tracks and row heights, so the walked extents don't apply to
    // it.
    if (b.grid_columns > 0) return _sum_children_on_axis(ctx, &b, (Axis)axis);
    return _stack_extent(b, e, axis) + _padding_on(b, axis);
}

// Natural size of the content, paddings included. The children must have their sizes already, and
// a grid must have been through _grid_place_children, because its columns and rows are looked up
// here.
float _sum_children_on_axis(UI_Context* ctx, const UI_Box* box, Axis axis_e) {
    const UI_Box& b = *box;
    const int axis = (int)axis_e;
    const float pad = _padding_on(b, axis);
    if (b.grid_columns > 0) {
        const int cols = _grid_columns(b);
        if (axis == 0) {
            float sum = 0;
            for (int i = 0; i < cols; ++i) {
                const Grid_Track& t = b.grid_tracks[i];
                float w = _track_base_width(t);
                // Only Auto tracks follow their content; a wide child in another kind of track
                // does not widen the grid.
                if (t.kind == Grid_Track_Kind::Auto) w = std::max(w, _widest_single_span(ctx, b, i));
                sum += w;
            }
            return sum + b.gap * (float)(cols - 1) + pad;
        }
        // With a single row, the tallest flowing child sets the height.
        if (!b.grid_track_rows) {
            float tallest = 0;
            _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
                if (!(c.flags & Floating)) tallest = std::max(tallest, c.rect[3]);
            });
            return tallest + pad;
        }
        float heights[UI_GRID_MAX_ROWS];
        const int rows = _grid_row_heights(ctx, b, heights);
        float sum = 0;
        for (int r = 0; r < rows; ++r) sum += heights[r];
        return sum + b.grid_row_gap * (float)(rows - 1) + pad;
    }
    const Child_Extents e = _child_extents(ctx, b);
    return _stack_extent(b, e, axis) + pad;
}

// Works from the leaves up, so that a box sized by its content finds its children already
// measured. What depends on the parent is only given a starting size here and is settled in pass
// 2.
void _layout_pass_1_independent(UI_Context* ctx, uint32_t index) {
    _for_children(ctx, _box(ctx, index), [&](uint32_t c, UI_Box&) { _layout_pass_1_independent(ctx, c); });
    UI_Box& b = ctx->boxes[index];
    // Placement must come before measuring: Auto column widths and row heights look at each
    // child's grid_column and grid_row.
    if (b.grid_columns > 0) _grid_place_children(ctx, b);
    const Child_Extents ext = _child_extents(ctx, b);
    const bool has_children = ext.count > 0;
    for (int axis = 0; axis < 2; ++axis) {
        const UI_Size& s = b.size[axis];
        const float pad = _padding_on(b, axis);
        float v = 0;
        switch (s.kind) {
            // A pixel size is the size of the whole box, so padding is not added but comes out of
            // the content area later.
            case UI_Size_Kind::Pixels: v = s.value; break;
            case UI_Size_Kind::Fit:
                // In order of preference, Fit uses flowing children, then measured text, then the
                // plain value. A box with flowing children ignores its own text for sizing.
                if (has_children) {
                    v = _content_extent(ctx, b, ext, axis);
                } else if (!b.text.empty() && ctx->measure_text_proc) {
                    // The box's own font size wins, then that of the context, then 13.
                    float fs = b.font_size > 0 ? b.font_size : ctx->font.size > 0 ? ctx->font.size : 13.0f;
                    Text_Size t = ctx->measure_text_proc(b.text, fs);
                    // The value acts as a floor under the text, with padding outside it: text 40
                    // wide, value 60 and 16 of padding give 76.
                    v = pad + std::max(s.value, axis == 0 ? t.width : t.height);
                } else {
                    v = pad + s.value;
                }
                break;
            case UI_Size_Kind::Fill:
                // A Fill box normally starts at its content size, so a parent sized by its content
                // leaves room for it. If it clips or scrolls on this axis, its content may
                // overflow and must not push the parent open.
                if (has_children && !(b.flags & Clip_Content) && !_scrolls_on(b, axis))
                    v = _content_extent(ctx, b, ext, axis);
                else
                    v = std::max(s.min, pad);
                break;
            case UI_Size_Kind::Fit_Shrink:
                // Text is not measured for this kind. Without flowing children the value is the
                // size, while _shrink_factor reads the same value as a weight.
                v = has_children ? _content_extent(ctx, b, ext, axis) : std::max(s.value, s.min) + pad;
                break;
            // The parent's size isn't known yet; pass 2 resolves the share when the parent is a
            // row or column.
            case UI_Size_Kind::Percent: v = std::max(s.min, pad); break;
        }
        b.rect[2 + axis] = _apply_min_max(s, v);
    }
}

// Shrink weight of a child along the main axis.
static float _shrink_factor(const UI_Size& s) {
    // For this kind the value is the weight and strictness is not looked at. The EPS floor lets it
    // still shrink at value 0.
    if (s.kind == UI_Size_Kind::Fit_Shrink) return std::max(s.value, EPS);
    // Below 1, strictness decides for the other kinds: 0.25 gives a weight of 0.75.
    if (s.strictness < 1) return 1 - s.strictness;
    // At strictness 1 or more the kind decides: Fit and Fill still give way, while Pixels and
    // Percent hold their size.
    return (s.kind == UI_Size_Kind::Fit || s.kind == UI_Size_Kind::Fill) ? 1.0f : 0.0f;
}

// Grows Fill children into spare room, or shrinks children when they overflow, on top of the sizes
// from pass 1. U is the layout axis, and content_u is the box's inner size along it.
static void _distribute_main_axis(UI_Context* ctx, UI_Box& b, int U, float content_u) {
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        const UI_Size& s = c.size[U];
        // Shares must be resolved before free space is summed. They are taken of the whole content
        // size, gaps not deducted: two children of 50 percent in 200 with a gap of 10 need 210 and
        // overflow by 10.
        if (!(c.flags & Floating) && s.kind == UI_Size_Kind::Percent)
            c.rect[2 + U] = _apply_min_max(s, _fraction(s.value) * content_u);
    });
    // A box that scrolls along this axis keeps its children at full size and lets them overflow.
    const bool no_shrink = _scrolls_on(b, U);
    const int count = _flow_child_count(ctx, b);
    // A child that hits a bound leaves part of the change undone, and the next round spreads it
    // over the others. Two empty Fill children of equal weight in 300, one with max 100: each gets
    // 150, the first is cut to 100, and round two hands the missing 50 to the second. At most
    // three rounds run.
    for (int iter = 0; iter < 3; ++iter) {
        float T = 0, W = 0, C = 0;
        _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
            if (c.flags & Floating) return;
            const UI_Size& s = c.size[U];
            const float size = c.rect[2 + U];
            T += size;
            // Fill children already at their maximum leave the pool, or their share would be lost
            // again.
            if (s.kind == UI_Size_Kind::Fill && (s.max <= 0 || size < s.max - EPS)) W += std::max(s.value, EPS);
            // Each child counts by the room above its minimum times its weight, so larger children
            // give up more.
            if (size > s.min + EPS) C += (size - s.min) * _shrink_factor(s);
        });
        const float free = content_u - (T + b.gap * (float)(count - 1));
        bool clamped = false;
        if (free > EPS && W > 0) {
            _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
                const UI_Size& s = c.size[U];
                float& size = c.rect[2 + U];
                if ((c.flags & Floating) || s.kind != UI_Size_Kind::Fill || !(s.max <= 0 || size < s.max - EPS))
                    return;
                // Free space is added to the starting size rather than replacing it. Equal weights
                // thus don't mean equal sizes: 50 and 10 with 100 free become 100 and 60.
                size += free * std::max(s.value, EPS) / W;
                if (s.max > 0 && size > s.max) {
                    size = s.max;
                    clamped = true;
                }
            });
        } else if (free < -EPS && !no_shrink && C > 0) {
            _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
                const UI_Size& s = c.size[U];
                float& size = c.rect[2 + U];
                const float factor = _shrink_factor(s);
                if ((c.flags & Floating) || factor <= 0 || size <= s.min + EPS) return;
                // free is negative here. Children of 90 and 60 with no minimum and weight 1, too
                // wide by 50: C is 150, so they lose 30 and 20.
                size += free * (size - s.min) * factor / C;
                // A step can overshoot when the overflow exceeds what the children can give. The
                // size is then held at the minimum, and another round asks the rest.
                const float floor = std::max(s.min, 0.0f);
                if (size < floor) {
                    size = floor;
                    clamped = true;
                }
            });
        }
        if (!clamped) break;
    }
}

// The flowing children's extent along `axis` (sum with gaps along the layout
// axis, largest across it), paddings excluded.
static float _children_extent(UI_Context* ctx, const UI_Box& b, int axis) {
    return _stack_extent(b, _child_extents(ctx, b), axis);
}

// Must follow _distribute_main_axis, since whether a scrollbar is needed depends on the final
// sizes along U.
static void _size_cross_axis(UI_Context* ctx, UI_Box& b, int U, const float content[2]) {
    const int V = 1 - U;
    float avail = content[V];
    // If the content overflows along a scrolling layout axis, the scrollbar takes a strip of the
    // cross axis, and children are fitted to what remains.
    if (_scrolls_on(b, U) && ctx->theme.scrollbar_layout_thickness > 0 &&
        _children_extent(ctx, b, U) + _padding_on(b, U) > b.rect[2 + U])
        avail = std::max(avail - ctx->theme.scrollbar_layout_thickness, 0.0f);
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if (c.flags & Floating) return;
        const UI_Size& s = c.size[V];
        float& size = c.rect[2 + V];
        if (s.kind == UI_Size_Kind::Fill) {
            // When the box scrolls across as well, a child larger than the space keeps its size so
            // that it can be scrolled to.
            if (!(_scrolls_on(b, V) && size > avail)) size = avail;
        } else if (s.kind == UI_Size_Kind::Fit_Shrink) {
            // This kind only gives way and does not stretch; with no space at all it keeps its
            // size.
            if (avail > 0 && avail < size) size = avail;
        } else if (s.kind == UI_Size_Kind::Percent) {
            size = _fraction(s.value) * avail;
        }
        // Pixels and Fit children reach this line with their size from pass 1 and may overflow the
        // cross axis.
        size = _apply_min_max(s, size);
    });
}

static void _size_grid_children(UI_Context* ctx, UI_Box& b, const float content[2]) {
    // Column widths come first, because the loop below replaces the rect[2] values that Auto
    // tracks are measured from.
    _grid_column_widths(ctx, b, content[0]);
    const int cols = _grid_columns(b);
    float heights[UI_GRID_MAX_ROWS];
    const int rows = b.grid_track_rows ? _grid_row_heights(ctx, b, heights) : 1;
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if (c.flags & Floating) return;
        const int col = std::min<int>(c.grid_column, cols - 1);
        const int last = std::min(col + (int)c.grid_column_span, cols);
        // A child over several columns also covers the gaps between them: widths 50 and 30 with a
        // gap of 10 make 90.
        float w = b.gap * (float)(last - col - 1);
        for (int i = col; i < last; ++i) w += b.grid_column_widths[i];
        // The cell decides the width, whatever the child's own size on this axis says.
        c.rect[2] = w;
        if (b.grid_track_rows) {
            const int r = std::min<int>(c.grid_row, rows - 1);
            const int rlast = std::min(r + (int)c.grid_row_span, rows);
            // Spanning children, Fill children and children of a grid with a set row height take
            // the full height of their rows. Others keep their measured height, and pass 4 aligns
            // them within the row.
            if (c.grid_row_span > 1 || b.grid_row_height > 0 || c.size[1].kind == UI_Size_Kind::Fill) {
                float h = b.grid_row_gap * (float)(rlast - r - 1);
                for (int i = r; i < rlast; ++i) h += heights[i];
                c.rect[3] = h;
            }
        } else if (c.size[1].kind == UI_Size_Kind::Fill && content[1] > 0) {
            c.rect[3] = content[1];
        }
    });
}

// Works from the root down: a parent settles the sizes of its direct children before the
// recursion, as each child divides its own size among its children.
void _layout_pass_2_dependent(UI_Context* ctx, uint32_t index) {
    UI_Box& b = _box(ctx, index);
    if (b.parent == UI_NONE) {
        for (int axis = 0; axis < 2; ++axis) {
            const UI_Size& s = b.size[axis];
            const float display = ctx->display_size[axis];
            // Only a root looks at the display. If the display size is 0 or less, it keeps its
            // size from pass 1.
            if (display > 0) {
                if (s.kind == UI_Size_Kind::Fill) b.rect[2 + axis] = display;
                if (s.kind == UI_Size_Kind::Percent) b.rect[2 + axis] = _fraction(s.value) * display;
            }
            b.rect[2 + axis] = _apply_min_max(s, b.rect[2 + axis]);
        }
    }
    // Padding larger than the box leaves an empty content area, not a negative one.
    const float content[2] = {std::max(b.rect[2] - _padding_on(b, 0), 0.0f),
                              std::max(b.rect[3] - _padding_on(b, 1), 0.0f)};
    if (b.grid_columns > 0) {
        _size_grid_children(ctx, b, content);
    } else if (b.first_child != UI_NONE) {
        const int U = _axis(b);
        _distribute_main_axis(ctx, b, U, content[U]);
        _size_cross_axis(ctx, b, U, content);
    }
    _for_children(ctx, b, [&](uint32_t c, UI_Box&) { _layout_pass_2_dependent(ctx, c); });
}

// Pass 2 may have changed the children of a Fit box, so its size is taken from them again. Leaves
// go first, so a change deep in the tree reaches each Fit ancestor in turn.
void _layout_pass_3_refit(UI_Context* ctx, uint32_t index) {
    _for_children(ctx, _box(ctx, index), [&](uint32_t c, UI_Box&) { _layout_pass_3_refit(ctx, c); });
    UI_Box& b = ctx->boxes[index];
    if (b.size[0].kind != UI_Size_Kind::Fit && b.size[1].kind != UI_Size_Kind::Fit) return;
    const Child_Extents ext = _child_extents(ctx, b);
    // Without flowing children, a Fit box has nothing to refit to and keeps the size it already
    // has.
    if (ext.count == 0) return;
    // On a Fit axis the content size replaces whatever pass 2 gave the box; the other axis is left
    // alone.
    for (int axis = 0; axis < 2; ++axis)
        if (b.size[axis].kind == UI_Size_Kind::Fit)
            b.rect[2 + axis] = _apply_min_max(b.size[axis], _content_extent(ctx, b, ext, axis));
}

// 1 centres, 2 moves to the far end, and other values stay at the start. Callers pass at least 0,
// so a child larger than its space begins at the start edge.
static float _align_offset(uint8_t align, float free) {
    if (align == 1) return free * 0.5f;
    if (align == 2) return free;
    return 0;
}

static void _resolve_corner_radii(UI_Context* ctx, UI_Box& b) {
    // Padding indices adjacent to each corner: top-left, top-right, bottom-right, bottom-left.
    static const int ADJ[4][2] = {{0, 3}, {0, 1}, {2, 1}, {2, 3}};
    // The parent's resolved radii are ready by now, because pass 4 resolves a box before it goes
    // on to its children.
    const UI_Box* p = b.parent != UI_NONE ? &ctx->boxes[b.parent] : nullptr;
    for (int i = 0; i < 4; ++i) {
        float r = b.corner_radius[i];
        // A radius of -1 asks for one that follows the parent's curve: the parent's radius less
        // the smaller padding next to that corner. A parent radius of 12 with paddings 4 and 6
        // gives 8. Without a parent, or with a square parent corner, the theme's default applies.
        if (std::fabs(r + 1) < EPS) {
            if (p && p->corner_radius_resolved[i] > 0)
                r = std::max(p->corner_radius_resolved[i] - std::min(p->padding[ADJ[i][0]], p->padding[ADJ[i][1]]), 0.0f);
            else
                r = ctx->theme.default_corner_radius;
        }
        b.corner_radius_resolved[i] = r;
    }
}

static void _place_floating(UI_Context* ctx, const UI_Box& b, uint32_t ci, const float content[2],
                            const float clip[4]) {
    UI_Box& c = ctx->boxes[ci];
    // The anchor is a fraction of the parent's content area, the pivot a fraction of the child,
    // and fixed_pos an offset on top. With content 200, child width 50 and both at 1, the child
    // starts at 150 and ends flush right. The parent's scroll is not subtracted, so floating
    // children stay put while the rest scrolls.
    float x = c.fixed_pos[0] + b.rect[0] + b.padding[3] + content[0] * c.anchor[0] - c.rect[2] * c.pivot[0];
    float y = c.fixed_pos[1] + b.rect[1] + b.padding[0] + content[1] * c.anchor[1] - c.rect[3] * c.pivot[1];
    _layout_pass_4_position(ctx, ci, x, y, clip[0], clip[1], clip[2], clip[3]);
}

// Floating children on popup layers that `end` places itself.
static bool _placed_by_end(UI_Context* ctx, const UI_Box& parent, const UI_Box& c) {
    // Tooltips are left out in any case. Other popup-layer children are left out if their parent
    // is on an ordinary layer or their id is that of a popup box; a plain floating child within a
    // popup is still placed by pass 4.
    return is_popup_layer(c.z_layer) &&
           (c.z_layer == Z_Layer::Tooltip || !is_popup_layer(parent.z_layer) || _is_popup_box_id(ctx, c.id));
}

void _layout_pass_4_position(UI_Context* ctx, uint32_t index, float x, float y, float x0, float y0, float x1,
                             float y1) {
    UI_Box& b = _box(ctx, index);
    b.rect[0] = x;
    b.rect[1] = y;
    // The box itself keeps the clip handed down to it; its own Clip_Content narrows only what its
    // children get.
    b.clip[0] = x0, b.clip[1] = y0, b.clip[2] = x1, b.clip[3] = y1;
    _resolve_corner_radii(ctx, b);

    float clip[4] = {x0, y0, x1, y1};
    if (b.flags & Clip_Content) {
        float cr[4] = {x + b.padding[3], y + b.padding[0], x + b.rect[2] - b.padding[1], y + b.rect[3] - b.padding[2]};
        // Four zeros mean that no clip is set, in which case the padded box alone forms the clip.
        const bool given = x0 != 0 || y0 != 0 || x1 != 0 || y1 != 0;
        if (given) {
            cr[0] = std::max(cr[0], x0), cr[1] = std::max(cr[1], y0);
            cr[2] = std::min(cr[2], x1), cr[3] = std::min(cr[3], y1);
        }
        // An empty intersection is stored as -1 throughout, because zeros would read as no clip
        // and show children that should be hidden.
        if (cr[2] <= cr[0] || cr[3] <= cr[1]) cr[0] = cr[1] = cr[2] = cr[3] = -1;
        memcpy(clip, cr, sizeof clip);
    }
    const float content[2] = {std::max(b.rect[2] - _padding_on(b, 0), 0.0f),
                              std::max(b.rect[3] - _padding_on(b, 1), 0.0f)};

    if (b.grid_columns > 0) {
        const int cols = _grid_columns(b);
        float heights[UI_GRID_MAX_ROWS], offsets[UI_GRID_MAX_ROWS];
        // Heights are computed afresh, as pass 3 may have changed the children since pass 2.
        const int rows = b.grid_track_rows ? _grid_row_heights(ctx, b, heights) : 1;
        if (b.grid_track_rows)
            for (int r = 0; r < rows; ++r) offsets[r] = r == 0 ? 0 : offsets[r - 1] + heights[r - 1] + b.grid_row_gap;
        for (uint32_t ci = b.first_child; ci != UI_NONE; ci = ctx->boxes[ci].next_sibling) {
            UI_Box& c = ctx->boxes[ci];
            if (c.flags & Floating) {
                if (!_placed_by_end(ctx, b, c)) _place_floating(ctx, b, ci, content, clip);
                continue;
            }
            const int col = std::min<int>(c.grid_column, cols - 1);
            float cx = b.rect[0] + b.padding[3] - b.scroll[0] + b.grid_column_offsets[col];
            float cy = b.rect[1] + b.padding[0] - b.scroll[1];
            const uint8_t align = c.self_align_y_set ? c.self_align_y : b.child_align;
            if (b.grid_track_rows) {
                const int r = std::min<int>(c.grid_row, rows - 1);
                const int rlast = std::min(r + (int)c.grid_row_span, rows);
                float span_h = b.grid_row_gap * (float)(rlast - r - 1);
                for (int i = r; i < rlast; ++i) span_h += heights[i];
                // The child is aligned within the full height of the rows it spans, gaps included.
                cy += offsets[r] + _align_offset(align, std::max(span_h - c.rect[3], 0.0f));
            } else {
                cy += _align_offset(align, std::max(content[1] - c.rect[3], 0.0f));
            }
            _layout_pass_4_position(ctx, ci, cx, cy, clip[0], clip[1], clip[2], clip[3]);
        }
        return;
    }

    const int S = _axis(b), V = 1 - S;
    int k = 0;
    float T = 0, cross_max = 0;
    _for_children(ctx, b, [&](uint32_t, UI_Box& c) {
        if (c.flags & Floating) return;
        T += c.rect[2 + S];
        cross_max = std::max(cross_max, c.rect[2 + V]);
        k += 1;
    });
    T += b.gap * (float)std::max(k - 1, 0);
    // Overflowing content leaves no free space, so justify then has no effect and children begin
    // at the start.
    const float free = std::max(content[S] - T, 0.0f);
    float cross_space = content[V];

    // content_size includes the padding and is therefore compared with the full box: content of
    // 500 in a box of 300 can scroll by 200.
    if (b.flags & (Scroll_X | Scroll_Y)) {
        const float along = T, across = cross_max;
        b.content_size[0] = _padding_on(b, 0) + (S == 1 ? across : along);
        b.content_size[1] = _padding_on(b, 1) + (S == 1 ? along : across);
        b.max_scroll[0] = std::max(b.content_size[0] - b.rect[2], 0.0f);
        b.max_scroll[1] = std::max(b.content_size[1] - b.rect[3], 0.0f);
        // The kept offset is clamped on each layout, so it can't point past the end after content
        // shrinks or the box grows. Box and state are left with the same value; a box without
        // state starts at 0.
        if (UI_Persistent_State* st = _find_persistent_state(ctx, b.id)) {
            st->scroll[0] = std::clamp(st->scroll[0], 0.0f, b.max_scroll[0]);
            st->scroll[1] = std::clamp(st->scroll[1], 0.0f, b.max_scroll[1]);
            b.scroll[0] = st->scroll[0];
            b.scroll[1] = st->scroll[1];
        } else {
            b.scroll[0] = b.scroll[1] = 0;
        }
        if (_scrolls_on(b, S) && b.max_scroll[S] > 0)
            cross_space = std::max(cross_space - ctx->theme.scrollbar_layout_thickness, 0.0f);
    }

    float pos = _pad_start(b, S);
    float gap = b.gap;
    switch (b.justify) {
        case 1: pos += free * 0.5f; break;
        case 2: pos += free; break;
        // Free space goes between the children only: 60 free and three children add 30 to each
        // gap. A single child stays at the start.
        case 3:
            if (k > 1) gap += free / (float)(k - 1);
            break;
        // Each child gets an equal share, half on either side: 60 free and three children add 20
        // to each gap and 10 before the first.
        case 4:
            if (k >= 1) {
                gap += free / (float)k;
                pos += free / (2.0f * (float)k);
            }
            break;
        default: break;
    }

    for (uint32_t ci = b.first_child; ci != UI_NONE; ci = ctx->boxes[ci].next_sibling) {
        UI_Box& c = ctx->boxes[ci];
        if (c.flags & Floating) {
            if (!_placed_by_end(ctx, b, c)) _place_floating(ctx, b, ci, content, clip);
            continue;
        }
        // The cross space is known for certain only now, after the refit and the scrollbar check,
        // so Fill children are set again. This must precede the recursion, which reads the new
        // size.
        if (c.size[V].kind == UI_Size_Kind::Fill) c.rect[2 + V] = _apply_min_max(c.size[V], cross_space);
        // A separate flag marks a child's own alignment, since 0 is a valid choice, the start
        // edge, and can't stand for unset.
        const bool own_set = V == 0 ? c.self_align_x_set : c.self_align_y_set;
        const uint8_t align = own_set ? (V == 0 ? c.self_align_x : c.self_align_y) : b.child_align;
        const float cross = _pad_start(b, V) + _align_offset(align, std::max(cross_space - c.rect[2 + V], 0.0f));
        float p[2];
        p[S] = b.rect[S] + pos - b.scroll[S];
        p[V] = b.rect[V] + cross - b.scroll[V];
        // gap may include the share added by justify above.
        pos += c.rect[2 + S] + gap;
        _layout_pass_4_position(ctx, ci, p[0], p[1], clip[0], clip[1], clip[2], clip[3]);
    }
}

// ---------------------------------------------------------------------------
// [QUERIES]

void _place_popup(UI_Context* ctx, const UI_Box* box, float out[2]) {
    // For a popup, anchor and pivot hold distances in pixels, not fractions as in _place_floating.
    const float x = box->fixed_pos[0], y = box->fixed_pos[1], w = box->rect[2], h = box->rect[3];
    const float dw = ctx->display_size[0], dh = ctx->display_size[1];
    // Tries below, then above, then against the bottom of the display. With height 600, y 550,
    // anchor 20 and a popup of 100, the lower edge would be at 670, so it opens above at 450.
    if (y + box->anchor[1] + h <= dh)
        out[1] = y + box->anchor[1];
    else if (y - h >= 0)
        out[1] = y - h;
    else
        out[1] = std::max(dh - h, 0.0f);
    // Tries to start at x, then to open to the left with its right edge at x - pivot + 4, then to
    // end at x + anchor, and finally moves to the display's right edge. With width 800, x 700, w
    // 200, anchor 80 and no pivot, it starts at 580. A popup wider than the display starts at 0.
    if (x + w <= dw)
        out[0] = x;
    else if (box->pivot[0] > 0 && x - box->pivot[0] - w + 4 >= 0)
        out[0] = x - box->pivot[0] - w + 4;
    else if (box->anchor[0] > 0 && x + box->anchor[0] - w >= 0)
        out[0] = x + box->anchor[0] - w;
    else
        out[0] = std::max(dw - w, 0.0f);
}

Rect4 estimate_box_rect(UI_Context* ctx, uint32_t index) {
    LMK_ASSERT(ctx != nullptr, "[ui/estimate_box_rect] UI Context is required.");
    Rect4 r;
    // An unknown box gets the display size, but at least 200 by 24, so callers receive a usable
    // size.
    if (index == UI_NONE || index >= ctx->boxes.size()) {
        r.v[2] = std::max(ctx->display_size[0], 200.0f);
        r.v[3] = std::max(ctx->display_size[1], 24.0f);
        return r;
    }
    const UI_Box& b = ctx->boxes[index];
    // A rect from the cache beats any guess, provided that it has a real area.
    const Rect_Cache_Entry* cached = ctx->rect_cache.find(b.id);
    if (cached && cached->rect[2] > 0 && cached->rect[3] > 0) {
        memcpy(r.v, cached->rect, sizeof r.v);
        return r;
    }
    if (b.flags & Floating) r.v[0] = b.fixed_pos[0], r.v[1] = b.fixed_pos[1];
    float w = (b.size[0].kind == UI_Size_Kind::Pixels && b.size[0].value > 0) ? b.size[0].value : 0;
    float h = (b.size[1].kind == UI_Size_Kind::Pixels && b.size[1].value > 0) ? b.size[1].value : 0;
    float P = 0;
    if (w <= 0) {
        // Climbs to the nearest ancestor of known width, adding up horizontal paddings in P on the
        // way. With 20 of padding on the parent and 10 on a grandparent cached at 400, the
        // estimate is 370. The tests against P keep the width above 0.
        for (uint32_t pi = b.parent; pi != UI_NONE; pi = ctx->boxes[pi].parent) {
            const UI_Box& p = ctx->boxes[pi];
            P += p.padding[3] + p.padding[1];
            const Rect_Cache_Entry* pc = ctx->rect_cache.find(p.id);
            if (pc && pc->rect[2] > P) {
                w = pc->rect[2] - P;
                // A coordinate is filled in only if it is still about 0, so the fixed position of
                // a floating box is kept.
                if (std::fabs(r.v[0]) < 0.00001f) r.v[0] = pc->content_rect[0];
                if (std::fabs(r.v[1]) < 0.00001f) r.v[1] = pc->content_rect[1];
                break;
            }
            // A pixel width gives a size but no position, so the origin stays as it was.
            if (p.size[0].kind == UI_Size_Kind::Pixels && p.size[0].value > P) {
                w = p.size[0].value - P;
                break;
            }
        }
    }
    if (w <= 0) w = ctx->display_size[0] - P > 0 ? ctx->display_size[0] - P : 200.0f;
    if (h <= 0) h = b.size[1].min > 0 ? b.size[1].min : 24.0f;
    r.v[2] = w;
    r.v[3] = h;
    return r;
}

// Returns a copy of the entry, which stays usable when the cache changes later. An id of 0 counts
// as not found.
Cache_Lookup box_cache_lookup(UI_Context* ctx, uint64_t id) {
    LMK_ASSERT(ctx != nullptr, "[ui/box_cache_lookup] UI Context is required.");
    Cache_Lookup out;
    if (id == 0) return out;
    const Rect_Cache_Entry* e = ctx->rect_cache.find(id);
    if (!e) return out;
    out.entry = *e;
    out.found = true;
    return out;
}

// ---------------------------------------------------------------------------
// [CONTAINERS]

static const UI_Size UNSET_SIZE{};

static uint32_t _stack_begin(UI_Context* ctx, Axis axis, std::string_view label, UI_Size sx, UI_Size sy,
                             uint8_t child_align, uint8_t justify, uint32_t flags, float gap, const float pad[4],
                             common::Src_Loc loc) {
    const uint32_t i = box_begin(ctx, label, flags, loc);
    UI_Box& b = ctx->boxes[i];
    b.layout_axis = axis;
    // Sizes the box already has after box_begin win over the arguments, and the two axes are
    // decided separately.
    if (b.size[0] == UNSET_SIZE && !(sx == UNSET_SIZE)) b.size[0] = sx;
    if (b.size[1] == UNSET_SIZE && !(sy == UNSET_SIZE)) b.size[1] = sy;
    b.gap = gap;
    // The padding given here applies only if no side of the box has padding yet; one side above 0
    // keeps the box's own set as a whole.
    if (b.padding[0] <= 0 && b.padding[1] <= 0 && b.padding[2] <= 0 && b.padding[3] <= 0)
        memcpy(b.padding, pad, sizeof b.padding);
    b.child_align = child_align;
    b.justify = justify;
    return i;
}

uint32_t row_begin(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y, uint8_t child_align,
                   uint8_t justify, uint32_t flags, float gap, float pt, float pr, float pb, float pl,
                   common::Src_Loc loc) {
    const float pad[4] = {pt, pr, pb, pl};
    return _stack_begin(ctx, Axis::X, label, size_x, size_y, child_align, justify, flags, gap, pad, loc);
}

uint32_t column_begin(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y, uint8_t child_align,
                      uint8_t justify, uint32_t flags, float gap, float pt, float pr, float pb, float pl,
                      common::Src_Loc loc) {
    const float pad[4] = {pt, pr, pb, pl};
    return _stack_begin(ctx, Axis::Y, label, size_x, size_y, child_align, justify, flags, gap, pad, loc);
}

uint32_t row_template_begin(UI_Context* ctx, std::string_view label, const Grid_Track* tracks, int track_count,
                            UI_Size size_x, UI_Size size_y, float gap, common::Src_Loc loc) {
    LMK_ASSERT(ctx != nullptr, "[ui/row_template_begin] UI Context is required.");
    const float no_pad[4] = {0, 0, 0, 0};
    // Alignment 1 centres children vertically within the single row; a child's own alignment
    // overrides it.
    const uint32_t i = _stack_begin(ctx, Axis::X, label, size_x, size_y, 1, 0, 0, gap, no_pad, loc);
    UI_Box& b = ctx->boxes[i];
    // Selects the single-row mode of _grid_place_children, where surplus children share the last
    // column.
    b.grid_track_rows = false;
    // Tracks beyond 16 are dropped. With a count of 0 or less, grid_columns is 0 and the box is
    // laid out as an ordinary row.
    const int n = std::clamp(track_count, 0, UI_GRID_MAX_COLUMNS);
    b.grid_columns = (uint8_t)n;
    // The tracks are copied into the box, so the caller's array need not outlive this call.
    for (int t = 0; t < n; ++t) b.grid_tracks[t] = tracks[t];
    return i;
}

uint32_t scroll_area_begin(UI_Context* ctx, std::string_view label, UI_Size size_x, UI_Size size_y, float gap,
                           float pt, float pr, float pb, float pl, const float background[4], common::Src_Loc loc) {
    const uint32_t i = box_begin(ctx, label, Scroll_Y | Draw_Background | Clip_Content, loc);
    UI_Box& b = ctx->boxes[i];
    b.layout_axis = Axis::Y;
    b.size[0] = size_x;
    b.size[1] = size_y;
    // A negative gap asks for the theme's value, which leaves 0 usable as a real gap.
    b.gap = gap < 0 ? ctx->theme.scroll_area_gap : gap;
    // The theme's padding is used only if all four sides are -1; otherwise the four values are
    // stored as given.
    if (pt == -1 && pr == -1 && pb == -1 && pl == -1) {
        memcpy(b.padding, ctx->theme.scroll_area_padding, sizeof b.padding);
    } else {
        b.padding[0] = pt, b.padding[1] = pr, b.padding[2] = pb, b.padding[3] = pl;
    }
    if (background) memcpy(b.bg_color, background, sizeof b.bg_color);
    return i;
}

uint32_t pinned_overlay_begin(UI_Context* ctx, std::string_view label, Overlay_Anchor corner, UI_Size size_x,
                              UI_Size size_y, uint32_t flags, const float offset[2], float r_tl, float r_tr,
                              float r_br, float r_bl, common::Src_Loc loc) {
    static const float CORNERS[8][2] = {{0, 0},   {0.5f, 0},   {1, 0}, {0, 0.5f},
                                        {0.5f, 0.5f}, {1, 0.5f}, {0, 1}, {0.5f, 1}};
    const uint32_t i = box_begin(ctx, label, flags, loc);
    UI_Box& b = ctx->boxes[i];
    const int c = std::min<int>((int)corner, 7);
    // With equal anchor and pivot, a floating overlay lies inside the parent with matching edges
    // flush: {1, 0} puts its top right corner on that of the content area, and {0.5, 0.5} centres
    // it.
    b.anchor[0] = b.pivot[0] = CORNERS[c][0];
    b.anchor[1] = b.pivot[1] = CORNERS[c][1];
    if (offset) b.fixed_pos[0] = offset[0], b.fixed_pos[1] = offset[1];
    b.size[0] = size_x;
    b.size[1] = size_y;
    // Four zeros ask for the theme's radii, so square corners can't be requested through these
    // arguments alone.
    if (r_tl == 0 && r_tr == 0 && r_br == 0 && r_bl == 0) {
        memcpy(b.corner_radius, ctx->theme.overlay_corner_radius, sizeof b.corner_radius);
    } else {
        b.corner_radius[0] = r_tl, b.corner_radius[1] = r_tr, b.corner_radius[2] = r_br, b.corner_radius[3] = r_bl;
    }
    b.border_width = 1;
    const UI_Color& bc = ctx->theme.border;
    b.border_color[0] = bc.r, b.border_color[1] = bc.g, b.border_color[2] = bc.b, b.border_color[3] = bc.a;
    return i;
}

void divider(UI_Context* ctx, common::Src_Loc loc, const float color[4]) {
    // The direction comes from the enclosing box, so it is looked up before box_begin opens the
    // divider's own box.
    const bool in_row = ctx->current_box != UI_NONE && ctx->boxes[ctx->current_box].layout_axis == Axis::X;
    const uint32_t i = box_begin(ctx, "###Divider", No_Hit | Draw_Background, loc);
    UI_Box& b = ctx->boxes[i];
    // Value, minimum and maximum are all 1, and strictness 1 gives a pixel size no shrink weight,
    // so the line stays 1 thick in a crowded row or column.
    const UI_Size thin{UI_Size_Kind::Pixels, 1, 1, 1, 1};
    const UI_Size fill{UI_Size_Kind::Fill, 1, 0, 0, 0};
    b.size[0] = in_row ? thin : fill;
    b.size[1] = in_row ? fill : thin;
    // A missing color and one with four zeros both fall back to the theme's divider color.
    if (color && (color[0] != 0 || color[1] != 0 || color[2] != 0 || color[3] != 0)) {
        memcpy(b.bg_color, color, sizeof b.bg_color);
    } else {
        const UI_Color& d = ctx->theme.menu_divider;
        b.bg_color[0] = d.r, b.bg_color[1] = d.g, b.bg_color[2] = d.b, b.bg_color[3] = d.a;
    }
    // The divider takes no children, so it is closed here, unlike the containers above, which
    // leave their box open.
    box_end(ctx, loc);
}

}  // namespace ui
