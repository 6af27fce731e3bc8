// The dock tree and its operations.

#include "ui/dock.h"
#include "ui/ui_internal.h"

#include <algorithm>

#include "logging/logger.h"

namespace ui {

// Builds and edits a binary tree of panes in which leaves hold tabs and splits hold two children.
// Splitting rewrites a node in place and moves its old content into a new child, so pointers to
// the node stay valid while its id changes. Pruning goes the other way: it frees an emptied leaf
// together with its parent split and puts the sibling in the parent's slot, so pointers to the two
// freed nodes dangle. Children are owned through raw pointers, and a node is freed with the memory
// resource it recorded when made.
uint64_t _dock_node_id_counter = 0;

// Restarting at zero makes the same splits on the same starting ids produce the same node ids
// again.
void _dock_reset_id_counter() { _dock_node_id_counter = 0; }

// An untitled tab takes its node's id. The result depends on node and title alone, so a repeated
// title in one node gives the same id.
uint64_t dock_tab_id(uint64_t node_id, std::string_view title) {
    return title.empty() ? node_id : node_id ^ common::fnv1a64(title);
}

// A fresh id for a node made or changed by a split of the node `base`; k tells
// which of the four roles it plays.
static uint64_t _derive_id(uint64_t base, uint64_t k) {
    // The counter moves on with every call, so splitting nodes with the same id twice still feeds
    // in different values.
    const uint64_t c = _dock_node_id_counter++;
    uint64_t x = base ^ (c + k * 0x9E3779B97F4A7C15ull + 1);
    // From here on every step is reversible (xor with a right shift, multiplication by an odd
    // constant), so two different values of x cannot end as the same id.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

static std::pmr::memory_resource* _mem(std::pmr::memory_resource* m) {
    return m ? m : std::pmr::get_default_resource();
}

static Dock_Node* _new_node(std::pmr::memory_resource* mem) {
    // Resolving null here means the node records a real resource, which `_free_node` later needs.
    mem = _mem(mem);
    void* p = mem->allocate(sizeof(Dock_Node), alignof(Dock_Node));
    return ::new (p) Dock_Node(mem);
}

static void _free_node(Dock_Node* node) {
    // The resource must be read before the destructor runs, because the field is part of the node.
    // Children are plain pointers, so freeing a split leaves them alive.
    std::pmr::memory_resource* mem = node->allocator;
    node->~Dock_Node();
    mem->deallocate(node, sizeof(Dock_Node), alignof(Dock_Node));
}

Dock_Node* dock_node_create_leaf(uint64_t id, std::pmr::memory_resource* allocator) {
    Dock_Node* n = _new_node(allocator);
    n->id = id;
    return n;
}

// Returns the new tab's index, or -1 for a null node or a split. An id of 0 asks for a derived
// one; a tab moved from another pane passes its own to keep its identity.
int dock_node_add_tab(Dock_Node* node, std::string_view title, uint8_t closable, uint64_t id) {
    if (!node || node->kind != 0) return -1;
    if (id == 0) id = dock_tab_id(node->id, title);
    Dock_Tab& t = node->tabs.emplace_back();
    t.id = id;
    t.title.assign(title.data(), title.size());
    t.closable = closable;
    logging::debug(logging::Category::UI, "[DOCK:TAB_ADDED] Tab '%s' (ID: 0x%X) added to Node 0x%X (total tabs: %d)",
                   title, id, node->id, (int)node->tabs.size());
    return (int)node->tabs.size() - 1;
}

Dock_Remove_Result dock_node_remove_tab(Dock_Node* node, int index) {
    Dock_Remove_Result r;
    if (!node || node->kind != 0 || index < 0 || index >= (int)node->tabs.size()) return r;
    r.removed = true;
    // The tab is moved out before the erase so the caller can insert it elsewhere with its id and
    // title intact.
    r.tab = std::move(node->tabs[(size_t)index]);
    node->tabs.erase(node->tabs.begin() + index);
    const int count = (int)node->tabs.size();
    // Keeps the active index in range: with three tabs and the last one (2) active, a removal
    // leaves two and the index becomes 1. An emptied leaf goes back to 0.
    if (node->active_tab >= count) node->active_tab = count > 0 ? count - 1 : 0;
    logging::debug(logging::Category::UI, "[DOCK:TAB_CLOSED] Tab '%s' (ID: 0x%X) removed from Node 0x%X (remaining: %d)",
                   std::string_view(r.tab.title), r.tab.id, node->id, count);
    return r;
}

void dock_node_set_active_tab(Dock_Node* node, int index) {
    if (!node || node->kind != 0 || index < 0 || index >= (int)node->tabs.size() || index == node->active_tab) return;
    node->active_tab = index;
    logging::debug(logging::Category::UI, "[DOCK:TAB_ACTIVE] Tab '%s' (idx: %d) activated in Node 0x%X",
                   std::string_view(node->tabs[(size_t)index].title), index, node->id);
}

// Turns the node into a split holding its old content and a new empty leaf. With `keep_first` the
// old content becomes the first child, otherwise the second. The returned pair is in child order,
// so the caller picks the new leaf by the same flag.
std::pair<Dock_Node*, Dock_Node*> dock_node_split(Dock_Node* node, Axis axis, bool keep_first,
                                                  std::pmr::memory_resource* allocator, float ratio) {
    if (!node) return {nullptr, nullptr};
    const uint64_t old_id = node->id;
    Dock_Node* a = _new_node(allocator);
    a->id = _derive_id(old_id, 1);
    Dock_Node* b = _new_node(allocator);
    // A split can be split again: its children move under `b` as a whole, which is how a tab gets
    // docked beside the entire tree.
    if (node->kind == 1) {
        b->id = _derive_id(old_id, 2);
        b->kind = 1;
        std::copy(node->rect, node->rect + 4, b->rect);
        b->axis = node->axis;
        b->ratio = node->ratio;
        b->first = node->first;
        b->second = node->second;
        b->content_box = node->content_box;
        b->content_box_id = node->content_box_id;
    } else {
        b->id = _derive_id(old_id, 3);
        b->tabs = std::move(node->tabs);
        b->active_tab = node->active_tab;
    }
    node->kind = 1;
    node->content_box = UI_NONE;
    node->axis = axis;
    node->ratio = ratio;
    // Vectors with different memory resources move element by element and may leave emptied tabs
    // behind, so the list is cleared explicitly.
    node->tabs.clear();
    node->active_tab = 0;
    node->id = _derive_id(old_id, 4);
    node->first = keep_first ? b : a;
    node->second = keep_first ? a : b;
    logging::debug(logging::Category::UI, "[DOCK:SPLIT] Node 0x%X split along %s (ratio: %.2f)", node->id,
                   axis == Axis::X ? "Horizontal (X)" : "Vertical (Y)", ratio);
    return {node->first, node->second};
}

static bool _is_empty_leaf(const Dock_Node* n) { return n && n->kind == 0 && n->tabs.empty(); }

bool dock_node_prune_empty(Dock_Node** p, std::pmr::memory_resource* allocator) {
    if (!p || !*p || (*p)->kind != 1) return false;
    Dock_Node* s = *p;
    // Children go first, so a subtree that shrinks to an empty leaf can be collapsed by its parent
    // in the same call. A root that is a leaf stays, even when empty.
    bool changed = dock_node_prune_empty(&s->first, allocator);
    changed |= dock_node_prune_empty(&s->second, allocator);
    if (!s->first || !s->second) return changed;
    const uint64_t id = s->id;
    if (_is_empty_leaf(s->first)) {
        dock_node_destroy(s->first, allocator);
        *p = s->second;
        // Frees the split alone; the surviving child already sits in the parent's slot.
        _free_node(s);
        logging::debug(logging::Category::UI, "[DOCK:PRUNE] Collapsed split node 0x%X (empty first child)", id);
        return true;
    }
    if (_is_empty_leaf(s->second)) {
        dock_node_destroy(s->second, allocator);
        *p = s->first;
        _free_node(s);
        logging::debug(logging::Category::UI, "[DOCK:PRUNE] Collapsed split node 0x%X (empty second child)", id);
        return true;
    }
    return changed;
}

void dock_node_destroy(Dock_Node* node, std::pmr::memory_resource* allocator) {
    if (!node) return;
    if (node->kind == 1) {
        dock_node_destroy(node->first, allocator);
        dock_node_destroy(node->second, allocator);
    }
    if (!node->allocator) node->allocator = _mem(allocator);
    _free_node(node);
}

Dock_Node* dock_node_find_leaf_by_id(Dock_Node* node, uint64_t id) {
    if (!node) return nullptr;
    // Splits are searched through but not returned, even when their id matches.
    if (node->kind == 0) return node->id == id ? node : nullptr;
    if (Dock_Node* f = dock_node_find_leaf_by_id(node->first, id)) return f;
    return dock_node_find_leaf_by_id(node->second, id);
}

Dock_Node* _dock_find_node_by_id(Dock_Node* node, uint64_t id) {
    // Zero stands for "no node" in the dock state, so it must not match anything.
    if (!node || id == 0) return nullptr;
    if (node->id == id) return node;
    if (node->kind != 1) return nullptr;
    if (Dock_Node* f = _dock_find_node_by_id(node->first, id)) return f;
    return _dock_find_node_by_id(node->second, id);
}

Dock_Node* _dock_find_leaf_under_pos(Dock_Node* node, float x, float y) {
    if (!node) return nullptr;
    if (node->kind == 0) {
        const float* r = node->rect;
        // Edges are inclusive on both sides; on a shared border the first child wins because it is
        // searched first.
        return (r[0] <= x && x <= r[0] + r[2] && r[1] <= y && y <= r[1] + r[3]) ? node : nullptr;
    }
    if (Dock_Node* f = _dock_find_leaf_under_pos(node->first, x, y)) return f;
    return _dock_find_leaf_under_pos(node->second, x, y);
}

void _dock_collect_splits(Dock_Node* node, std::pmr::vector<Dock_Node*>* xs, std::pmr::vector<Dock_Node*>* ys) {
    if (!node || node->kind != 1) return;
    (node->axis == Axis::X ? xs : ys)->push_back(node);
    _dock_collect_splits(node->first, xs, ys);
    _dock_collect_splits(node->second, xs, ys);
}

void dock_node_sync_rects(UI_Context* ctx, Dock_Node* node) { _dock_node_sync_rects(ctx, node); }

void _dock_node_sync_rects(UI_Context* ctx, Dock_Node* node) {
    if (!node) return;
    const size_t count = ctx->boxes.size();
    if (node->kind == 1) {
        // Children are updated first because a split's rectangle is computed from theirs. Sides at
        // x 0 to 100 and 106 to 200 give a split from 0 to 200, gap included.
        _dock_node_sync_rects(ctx, node->first);
        _dock_node_sync_rects(ctx, node->second);
        if (node->first && node->second) {
            const float* a = node->first->rect;
            const float* b = node->second->rect;
            const float x0 = std::min(a[0], b[0]), y0 = std::min(a[1], b[1]);
            const float x1 = std::max(a[0] + a[2], b[0] + b[2]), y1 = std::max(a[1] + a[3], b[1] + b[3]);
            node->rect[0] = x0, node->rect[1] = y0, node->rect[2] = x1 - x0, node->rect[3] = y1 - y0;
        }
        return;
    }
    // The index is used only if it is in range and the box there still has the recorded id;
    // otherwise the leaf keeps its previous rectangle.
    if (node->content_box != UI_NONE && node->content_box < count &&
        ctx->boxes[node->content_box].id == node->content_box_id)
        std::copy(ctx->boxes[node->content_box].rect, ctx->boxes[node->content_box].rect + 4, node->rect);
    // A tab's box index is only trusted while that box still carries the
    // tab's identity: after a close or while another pane is maximised the
    // index may name an unrelated box.
    for (Dock_Tab& t : node->tabs) {
        if (t.box == UI_NONE || t.box >= count) continue;
        const UI_Box& b = ctx->boxes[t.box];
        if (b.id != t.box_id) continue;
        std::copy(b.rect, b.rect + 4, t.rect);
    }
}

}  // namespace ui
