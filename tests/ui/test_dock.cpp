// The dock tree: identities, tab removal, splits, pruning, queries.

#include <gtest/gtest.h>

#include <memory_resource>
#include <set>

#include "common/memory.h"
#include "ui/dock.h"
#include "ui/ui_internal.h"
#include "ui/widgets.h"

namespace {

using ui::Axis;
using ui::Dock_Node;

// The id counter is reset before each test, so ids made by splits do not depend on which tests ran
// earlier. TearDown frees whatever hangs under root and accepts a root that is still null; a node
// kept outside root has to be destroyed by the test that made it.
struct Tree : ::testing::Test {
    std::pmr::memory_resource* mem = std::pmr::new_delete_resource();
    Dock_Node* root = nullptr;
    void SetUp() override { ui::_dock_reset_id_counter(); }
    void TearDown() override { ui::dock_node_destroy(root, mem); }
    // Adds the titles in list order without giving an id, so each tab gets its derived one. The
    // caller owns the node and either stores it in root or destroys it.
    Dock_Node* leaf(uint64_t id, std::initializer_list<const char*> titles) {
        Dock_Node* n = ui::dock_node_create_leaf(id, mem);
        for (const char* t : titles) ui::dock_node_add_tab(n, t, 1);
        return n;
    }
};

// Copies the titles into std::string, so the result compares directly with a list of literals and
// stays valid after the node changes.
std::vector<std::string> titles(const Dock_Node* n) {
    std::vector<std::string> out;
    for (const ui::Dock_Tab& t : n->tabs) out.emplace_back(t.title);
    return out;
}

TEST_F(Tree, TabIdsDeriveFromNodeAndTitle) {
    root = leaf(0x1234, {});
    Dock_Node* other = leaf(0x9999, {});
    // A given id of 0 asks for the derived id, the node id xor the title hash. A nonzero one is
    // stored as it stands, which is how a tab can keep its identity when it changes nodes.
    struct Case {
        Dock_Node* node;
        const char* title;
        uint64_t given;
        uint64_t expected;
    } cases[] = {
        {root, "Viewport", 0, 0x1234 ^ ui::fnv1a64("Viewport")},
        {other, "Viewport", 0, 0x9999 ^ ui::fnv1a64("Viewport")},
        {root, "", 0, 0x1234},
        {root, "Moved", 0xABCDEF, 0xABCDEF},
    };
    for (const Case& c : cases) {
        const int i = ui::dock_node_add_tab(c.node, c.title, 0, c.given);
        // Must stop the test here: a refused add returns -1, which the cast below would turn into
        // a huge index.
        ASSERT_GE(i, 0);
        EXPECT_EQ(c.node->tabs[(size_t)i].id, c.expected) << c.title;
    }
    // Index 0 holds "Viewport" in both nodes, so the two ids can differ through the node id alone.
    EXPECT_NE(root->tabs[0].id, other->tabs[0].id);
    EXPECT_EQ(root->active_tab, 0) << "adding never changes the active tab";
    ui::dock_node_destroy(other, mem);
}

TEST_F(Tree, TitlesAreOwnedCopies) {
    root = leaf(1, {});
    {
        std::string temporary = "Temporary title";
        ui::dock_node_add_tab(root, temporary, 1);
        // Overwrites the characters at the same length, so a tab that merely pointed into this
        // string would now read a row of x.
        temporary.assign(temporary.size(), 'x');
    }
    EXPECT_EQ(root->tabs[0].title, "Temporary title");
}

TEST_F(Tree, RemovalKeepsTheActiveIndexInRange) {
    struct Case {
        int count, active, remove;
        bool removed;
        int active_after;
        int count_after;
    } cases[] = {
        {3, 2, 2, true, 1, 2},    // the active last tab: the new last is active
        {3, 1, 0, true, 1, 2},    // before the active one: the index is kept, the next tab slides in
        {3, 2, 0, true, 1, 2},    // ... unless it falls off the end
        {3, 1, 1, true, 1, 2},    // the active one: the tab sliding into its place is active
        {3, 0, 2, true, 0, 2},
        {1, 0, 0, true, 0, 0},    // the only tab: empty, active 0
        {3, 1, 3, false, 1, 3},   // out of range
        {3, 1, -1, false, 1, 3},
    };
    for (const Case& c : cases) {
        Dock_Node* n = ui::dock_node_create_leaf(7, mem);
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < c.count; ++i) ui::dock_node_add_tab(n, names[i], 1);
        // Written directly, so each case starts from exactly the index it names, whatever the adds
        // did.
        n->active_tab = c.active;
        const ui::Dock_Remove_Result r = ui::dock_node_remove_tab(n, c.remove);
        EXPECT_EQ(r.removed, c.removed) << c.remove;
        // The names array is indexed only after a successful removal, so the refused indices 3 and
        // -1 never reach it. A refused removal is recognised by a tab id of 0.
        if (c.removed) EXPECT_EQ(r.tab.title, names[c.remove]);
        if (!c.removed) EXPECT_EQ(r.tab.id, 0u);
        EXPECT_EQ(n->active_tab, c.active_after) << c.count << " " << c.active << " " << c.remove;
        EXPECT_EQ((int)n->tabs.size(), c.count_after);
        ui::dock_node_destroy(n, mem);
    }
}

TEST_F(Tree, NilAndSplitNodesAreRefused) {
    EXPECT_EQ(ui::dock_node_add_tab(nullptr, "A", 1), -1);
    EXPECT_FALSE(ui::dock_node_remove_tab(nullptr, 0).removed);
    EXPECT_EQ(ui::dock_node_split(nullptr, Axis::X, true, mem, 0.5f).first, nullptr);
    EXPECT_EQ(ui::dock_node_find_leaf_by_id(nullptr, 1), nullptr);
    EXPECT_EQ(ui::_dock_find_leaf_under_pos(nullptr, 0, 0), nullptr);
    // Prune takes the address of the pointer because it may put another node in its place; here
    // the pointer itself is null, which counts as no change.
    Dock_Node* none = nullptr;
    EXPECT_FALSE(ui::dock_node_prune_empty(&none, mem));
    ui::dock_node_set_active_tab(nullptr, 0);
    ui::dock_node_destroy(nullptr, mem);

    root = leaf(5, {"A", "B"});
    // With keep_first true, A and B move into root->first and root becomes a split without tabs.
    // Adding, removing and activating on root are then refused, while index 5 on the two-tab first
    // child tests the range check on a real leaf.
    ui::dock_node_split(root, Axis::X, true, mem, 0.5f);
    EXPECT_EQ(ui::dock_node_add_tab(root, "C", 1), -1);
    EXPECT_FALSE(ui::dock_node_remove_tab(root, 0).removed);
    ui::dock_node_set_active_tab(root, 0);
    EXPECT_TRUE(root->tabs.empty());
    ui::dock_node_set_active_tab(root->first, 5);
    EXPECT_EQ(root->first->active_tab, 0);
}

TEST_F(Tree, SplittingALeafMovesItsTabs) {
    for (bool keep_first : {true, false}) {
        // Frees the tree of the previous round; in the first round root is still null.
        ui::dock_node_destroy(root, mem);
        root = leaf(0x42, {"A", "B", "C"});
        root->active_tab = 2;
        root->rect[2] = 300;
        // Read before the split, because the three new ids (the split node and its two children)
        // are counted from here.
        const uint64_t counter = ui::_dock_node_id_counter;
        auto [first, second] = ui::dock_node_split(root, Axis::Y, keep_first, mem, 0.3f);
        EXPECT_EQ(ui::_dock_node_id_counter, counter + 3) << "three ids per split";
        Dock_Node* kept = keep_first ? first : second;
        Dock_Node* fresh = keep_first ? second : first;
        EXPECT_EQ(root->first, first);
        EXPECT_EQ(root->second, second);
        EXPECT_EQ(titles(kept), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(kept->active_tab, 2);
        EXPECT_TRUE(fresh->tabs.empty());
        EXPECT_EQ(fresh->kind, 0);
        EXPECT_EQ(root->kind, 1);
        EXPECT_EQ(root->axis, Axis::Y);
        EXPECT_FLOAT_EQ(root->ratio, 0.3f);
        EXPECT_TRUE(root->tabs.empty());
        EXPECT_EQ(root->content_box, ui::UI_NONE);
        EXPECT_EQ(root->rect[2], 300) << "the split keeps its rect";
        // A set drops duplicates, so four entries show that the three new ids differ from each
        // other and from the old 0x42.
        const std::set<uint64_t> ids{0x42, root->id, first->id, second->id};
        EXPECT_EQ(ids.size(), 4u) << "the split node and both children get new ids";
    }
}

TEST_F(Tree, SplittingASplitMovesTheSubtree) {
    root = leaf(0x42, {"A"});
    ui::dock_node_split(root, Axis::X, true, mem, 0.4f);
    ui::dock_node_add_tab(root->second, "B", 1);
    // Recognisable values, so the checks below can tell that the old split's rect travelled down
    // with it.
    root->rect[0] = 10, root->rect[2] = 500;
    Dock_Node* const old_first = root->first;
    Dock_Node* const old_second = root->second;
    const uint64_t old_id = root->id;
    // The node at root stays the outer one and takes the new axis, while its former axis, ratio,
    // rect and child pointers go into a new node. With keep_first false that node is the second
    // child and the empty leaf the first.
    auto [first, second] = ui::dock_node_split(root, Axis::Y, false, mem, 0.5f);
    EXPECT_TRUE(first->tabs.empty());
    EXPECT_EQ(first->kind, 0);
    ASSERT_EQ(second->kind, 1);
    EXPECT_NE(second->id, old_id);
    EXPECT_NE(root->id, old_id);
    EXPECT_NE(root->id, second->id);
    EXPECT_EQ(second->axis, Axis::X);
    EXPECT_FLOAT_EQ(second->ratio, 0.4f);
    EXPECT_EQ(second->first, old_first);
    EXPECT_EQ(second->second, old_second);
    EXPECT_EQ(second->rect[0], 10);
    EXPECT_EQ(second->rect[2], 500);
    EXPECT_EQ(root->axis, Axis::Y);
}

TEST_F(Tree, DerivedIdsRepeatAfterACounterReset) {
    auto run = [&] {
        Dock_Node* n = leaf(0x77, {"A"});
        ui::dock_node_split(n, Axis::X, true, mem, 0.5f);
        ui::dock_node_split(n->first, Axis::Y, true, mem, 0.5f);
        // Collected before the destroy: the outer split, the inner split, the inner split's two
        // children and the untouched leaf.
        std::vector<uint64_t> ids{n->id, n->first->id, n->first->first->id, n->first->second->id, n->second->id};
        ui::dock_node_destroy(n, mem);
        return ids;
    };
    // Runs a and b follow each other on one counter, while c starts from the reset value again as
    // a did. The leaf id 0x77 is the same in all three, so just the counter can make a and b
    // differ.
    ui::_dock_reset_id_counter();
    const auto a = run();
    const auto b = run();
    ui::_dock_reset_id_counter();
    const auto c = run();
    EXPECT_EQ(a, c);
    EXPECT_NE(a, b) << "the counter makes later splits differ";
}

TEST_F(Tree, PruneCollapsesSplitsWithAnEmptyChild) {
    // Children: 'E' empty leaf, 'T' leaf with a tab.
    struct Case {
        const char* name;
        char first, second;
        bool changed;
        char survivor;  // 'F' first, 'S' second, 'P' the split stays
    } cases[] = {
        {"empty first", 'E', 'T', true, 'S'},
        {"empty second", 'T', 'E', true, 'F'},
        {"both empty: the second takes the place", 'E', 'E', true, 'S'},
        {"both full", 'T', 'T', false, 'P'},
        {"nil first never collapses", 'N', 'E', false, 'P'},
        {"nil second never collapses", 'E', 'N', false, 'P'},
    };
    for (const Case& c : cases) {
        // Splitting an empty leaf gives two empty leaves, so 'E' needs no work in fill.
        Dock_Node* s = leaf(1, {});
        ui::dock_node_split(s, Axis::X, true, mem, 0.5f);
        // Takes the child pointer by reference, so 'N' clears the field in the split itself. With
        // a copy, the split would keep pointing at the freed node.
        auto fill = [&](Dock_Node*& child, char what) {
            if (what == 'T') ui::dock_node_add_tab(child, "tab", 1);
            if (what == 'N') {
                ui::dock_node_destroy(child, mem);
                child = nullptr;
            }
        };
        fill(s->first, c.first);
        fill(s->second, c.second);
        // Both addresses are saved before the prune, because after a collapse s must no longer be
        // read. From then on p is the tree to use and to destroy.
        Dock_Node* const f = s->first;
        Dock_Node* const sec = s->second;
        Dock_Node* p = s;
        EXPECT_EQ(ui::dock_node_prune_empty(&p, mem), c.changed) << c.name;
        Dock_Node* expected = c.survivor == 'F' ? f : c.survivor == 'S' ? sec : s;
        EXPECT_EQ(p, expected) << c.name;
        ui::dock_node_destroy(p, mem);
    }
}

TEST_F(Tree, PruneWorksBottomUpAndReportsNestedCollapses) {
    root = leaf(1, {"A"});
    ui::dock_node_split(root, Axis::X, true, mem, 0.5f);  // [A | empty]
    ui::dock_node_add_tab(root->second, "B", 1);
    ui::dock_node_split(root->second, Axis::Y, true, mem, 0.5f);  // [A | [B / empty]]
    Dock_Node* const b = root->second->first;
    // The inner split collapses to B first. The outer one then has A and B, both with tabs, and
    // stays, yet the result is still true because something below it changed.
    EXPECT_TRUE(ui::dock_node_prune_empty(&root, mem));
    EXPECT_EQ(root->second, b);
    EXPECT_FALSE(ui::dock_node_prune_empty(&root, mem));
    // Emptying A leaves [empty | B], so this time the outer split goes and root itself becomes b,
    // which TearDown then frees.
    ui::dock_node_remove_tab(root->first, 0);
    EXPECT_TRUE(ui::dock_node_prune_empty(&root, mem));
    EXPECT_EQ(root, b);
}

TEST_F(Tree, QueriesWalkFirstBeforeSecond) {
    root = leaf(1, {"A"});
    auto [l, r] = ui::dock_node_split(root, Axis::X, true, mem, 0.5f);
    ui::dock_node_add_tab(r, "B", 1);
    // Splitting r leaves it at the same address as the split node, and B moves to rt because the
    // first side is kept.
    auto [rt, rb] = ui::dock_node_split(r, Axis::Y, true, mem, 0.5f);
    // Each rect is x, y, width, height: l fills the left half of a 200 by 200 square, and rt and
    // rb share the right half, meeting at y = 100.
    const float lr[4] = {0, 0, 100, 200}, tr[4] = {100, 0, 100, 100}, br[4] = {100, 100, 100, 100};
    std::copy(lr, lr + 4, l->rect);
    std::copy(tr, tr + 4, rt->rect);
    std::copy(br, br + 4, rb->rect);
    EXPECT_EQ(ui::dock_node_find_leaf_by_id(root, rb->id), rb);
    EXPECT_EQ(ui::dock_node_find_leaf_by_id(root, r->id), nullptr) << "splits are never returned";
    EXPECT_EQ(ui::_dock_find_node_by_id(root, r->id), r);
    // Right and bottom edges belong to a leaf, so shared edges are decided by the walk order: x =
    // 100 touches l and rt and gives l, and y = 100 touches rt and rb and gives rt. One unit lower
    // is rb, and x = 250 is outside them all.
    struct Case {
        float x, y;
        Dock_Node* leaf;
    } cases[] = {{50, 50, l}, {100, 50, l}, {150, 100, rt}, {150, 101, rb}, {250, 50, nullptr}};
    for (const Case& c : cases) EXPECT_EQ(ui::_dock_find_leaf_under_pos(root, c.x, c.y), c.leaf) << c.x << "," << c.y;
    std::pmr::vector<Dock_Node*> xs, ys;
    ui::_dock_collect_splits(root, &xs, &ys);
    EXPECT_EQ(xs, std::pmr::vector<Dock_Node*>{root});
    EXPECT_EQ(ys, std::pmr::vector<Dock_Node*>{r});
}

TEST_F(Tree, DestroyReturnsEveryAllocation) {
    common::Tracking_Allocator counting;  // stops the program on a bad free
    common::tracking_allocator_init(&counting, std::pmr::new_delete_resource());
    // The same allocator has to be passed to each later call on this tree, since nodes are
    // allocated and freed through it.
    Dock_Node* n = ui::dock_node_create_leaf(3, &counting);
    ui::dock_node_add_tab(n, "A", 1);
    ui::dock_node_split(n, Axis::X, true, &counting, 0.5f);
    ui::dock_node_split(n->first, Axis::Y, false, &counting, 0.5f);
    ui::dock_node_add_tab(n->second, "B", 1);
    Dock_Node* p = n;
    // The first child is a Y split of an empty leaf and A, so this collapse frees nodes in the
    // middle of the tree's life.
    ui::dock_node_prune_empty(&p, &counting);
    // Shows that the counter really sees this tree; without it, the zero below could also come
    // from allocations made elsewhere.
    EXPECT_GT(common::tracking_live_count(&counting), 0u);
    ui::dock_node_destroy(p, &counting);
    EXPECT_EQ(common::tracking_live_count(&counting), 0u);
    common::tracking_allocator_destroy(&counting);
}

}  // namespace
