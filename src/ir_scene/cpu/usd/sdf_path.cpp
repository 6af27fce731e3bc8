// Path table, path text and path algebra.

#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "common/assert.h"
#include "common/memory.h"
#include "common/thread_exit.h"

namespace usd {

namespace {

// Both ends belong to the range. _in_ranges searches a table of these by bisection, so a table
// must be sorted by first and its ranges must not overlap.
struct Unicode_Range {
    uint32_t first;
    uint32_t last;
};

#include "ir_scene/cpu/usd/unicode_classes.inc"

// The id in a failure is 0, which is also the id of the empty path, so callers test the bool and
// not the id.
constexpr std::pair<Path_Id, bool> _FAIL{0, false};

// Bit that separates a property key from a prim-child key of the same name.
constexpr uint64_t _PROPERTY_KEY_BIT = uint64_t(1) << 63;

// The node's depth is 16 bits wide: deeper paths are refused rather than
// wrapped, which would break the prefix test.
constexpr uint32_t _MAX_PATH_DEPTH = 0xFFFF;

// Targets nest through recursion (a target path may itself hold targets).
// Text from a file could nest brackets without end; beyond this depth the
// operation fails cleanly instead of exhausting the stack.
constexpr unsigned _MAX_TARGET_NESTING = 256;

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers.

static void _check_table(Sdf_Path_Table* table) { LMK_ASSERT(table != nullptr, "Sdf_Path_Table pointer is nil"); }
static void _check_pool(Token_Pool* pool) { LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil"); }

// The parent fills the upper 32 bits and the name the lower 32, so no two pairs share a key:
// parent 5 with name 7 gives 0x0000000500000007.
static uint64_t _child_key(Path_Id parent, Token_Id name) { return (uint64_t(parent) << 32) | name; }
static uint64_t _property_key(Path_Id parent, Token_Id name) { return _child_key(parent, name) | _PROPERTY_KEY_BIT; }

// Node copy. Published nodes never change (but for their cached text), so no
// lock is needed; ids not yet published read as the empty node.
static Sdf_Path_Node _node_locked(const Sdf_Path_Table* table, Path_Id id) {
    if (id >= table->nodes->size()) return Sdf_Path_Node{};
    const Sdf_Path_Node_Slot& slot = (*table->nodes)[id];
    // The copy lets the caller go on using the node without holding any reference into the table.
    Sdf_Path_Node n = slot.node;
    // The text token is the one part filled in after a node is published, so it is kept in an
    // atomic of its own. The acquire pairs with the release store in
    // _sdf_path_get_or_build_full_token; 0 means that no text has been built yet.
    n.full_path = slot.full_path.load(std::memory_order_acquire);
    return n;
}

// Appends a node, complete before it is published; the caller holds the lock
// exclusively.
static Path_Id _push_node_locked(Sdf_Path_Table* table, const Sdf_Path_Node& node) {
    Sdf_Path_Node n = node;
    // A prim or variant selection is its own prim path, and its id is the index it is about to
    // get. That holds only because the exclusive lock keeps the size from moving before the push.
    // Other kinds arrive with the prim path copied from their parent.
    if (n.kind == Sdf_Path_Node_Kind::Prim || n.kind == Sdf_Path_Node_Kind::Prim_Variant_Selection)
        n.prim_path = static_cast<Path_Id>(table->nodes->size());
    return table->nodes->push_back(n);
}

// Takes no lock, so a miss is only a hint: another thread may insert the key right afterwards. The
// append functions therefore ask again once they hold the lock, and only that second miss allows
// an insertion.
static std::pair<Path_Id, bool> _find_child(const Sdf_Path_Table* table, uint64_t key) {
    uint32_t id = 0;
    if (!table->children->find(key, &id)) return {0, false};
    return {id, true};
}

// The kinds that may have prim children and may anchor a join. Both roots count here, whereas a
// property can be appended to the relative root but not to the absolute one.
static bool _is_prim_like(const Sdf_Path_Node& n) {
    return n.kind == Sdf_Path_Node_Kind::Root || n.kind == Sdf_Path_Node_Kind::Prim ||
           n.kind == Sdf_Path_Node_Kind::Prim_Variant_Selection;
}

// Unlike std::isspace this does not depend on the locale and is defined for bytes above 0x7F,
// which are negative where char is signed.
static bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the same storage as the argument and lives no longer than that. Text
// made only of spaces comes back empty.
static std::string_view _trim(std::string_view s) {
    while (!s.empty() && _is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && _is_space(s.back())) s.remove_suffix(1);
    return s;
}

static bool _contains_any(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

// Names given to the append operations are not checked against the parser's
// character rules (binary layers hand them over as they are), but a name that
// carries path punctuation would print the same text as a different path (a
// prim "b.c" under /a reads as the property c of /a/b). Such names are refused
// so that every path keeps a text of its own.
static bool _is_plain_element_name(std::string_view s) { return !_contains_any(s, "/.[]{}"); }

// Reusable per-thread buffer for assembling path texts; any length is fine.
// Composition runs on worker threads: the holder is a plain thread_local
// (see common::thread_object).
static std::string& _text_buffer() {
    thread_local std::string* t_buffer = nullptr;
    std::string& buffer = common::thread_object(t_buffer);
    // There is one buffer per thread, so a second call clears the text that an earlier caller is
    // still assembling. Only one use may be open at a time on a thread, and nothing called during
    // that use may come back here.
    buffer.clear();
    return buffer;
}

// Inserts `node` under `key` in `elements` unless another thread did so
// first; the caller holds the lock exclusively.
static Path_Id _insert_element_locked(Sdf_Path_Table* table, const Sdf_Path_Element_Key& key,
                                      const Sdf_Path_Node& node) {
    auto it = table->elements->find(key);
    // The callers searched under the shared lock and let go of it before taking the exclusive one,
    // so the key can have appeared in between. Returning the existing id keeps one id per path,
    // which is what allows paths to be compared by id.
    if (it != table->elements->end()) return it->second;
    Path_Id id = _push_node_locked(table, node);
    table->elements->emplace(key, id);
    return id;
}

// Unlike the children map, this one is read under the shared lock. The lock is gone when the
// function returns, so _insert_element_locked repeats the search before it adds anything.
static std::pair<Path_Id, bool> _find_element(Sdf_Path_Table* table, const Sdf_Path_Element_Key& key) {
    std::shared_lock shared(table->lock);
    auto it = table->elements->find(key);
    if (it == table->elements->end()) return _FAIL;
    return {it->second, true};
}

// Only paths whose text has been built are listed in by_full_path. A miss therefore does not mean
// that the path is absent, and _parse goes on to read the text element by element.
static std::pair<Path_Id, bool> _find_by_full_text(Sdf_Path_Table* table, Token_Id full) {
    std::shared_lock shared(table->lock);
    auto it = table->by_full_path->find(full);
    if (it == table->by_full_path->end()) return _FAIL;
    return {it->second, true};
}

static std::pair<Path_Id, bool> _parse(Sdf_Path_Table* table, Token_Pool* pool, std::string_view text,
                                       unsigned nesting);
// Declared early because this function and _parse call each other: a name may carry a target in
// brackets, and a target is a path with properties of its own. The nesting count travels through
// both, so the limit holds for the whole recursion.
static std::pair<Path_Id, bool> _append_property(Sdf_Path_Table* table, Token_Pool* pool, Path_Id prim,
                                                 Token_Id name, unsigned nesting);

// ---------------------------------------------------------------------------
// Table.

static void _sdf_path_table_seed_roots(Sdf_Path_Table* table, Token_Pool* pool);

// The four pointers must be null on entry, because the failure branch deletes whatever is not
// null. After a failure they are null again and the roots have not been seeded, so the table must
// not be used.
bool sdf_path_table_init(Sdf_Path_Table* table, Token_Pool* pool, std::pmr::memory_resource* allocator,
                         uint32_t capacity) {
    _check_table(table);
    _check_pool(pool);
    LMK_ASSERT(allocator != nullptr, "Allocator is nil");

    std::pmr::polymorphic_allocator<std::byte> alloc(allocator);
    try {
        table->nodes = alloc.new_object<Sdf_Path_Nodes>(allocator);
        table->nodes->reserve(capacity);
        table->by_full_path = alloc.new_object<Sdf_Path_By_Full_Path>();
        table->by_full_path->reserve(capacity);
        table->children = alloc.new_object<Sdf_Path_Children>(allocator);
        table->children->reserve(capacity);
        table->elements = alloc.new_object<Sdf_Path_Elements>();
        // This map holds only variant selections, targets and mappers, so it gets a smaller
        // reservation than the others: a capacity of 1024 reserves 128 entries here.
        table->elements->reserve(capacity / 8);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        if (table->elements) alloc.delete_object(table->elements);
        if (table->children) alloc.delete_object(table->children);
        if (table->by_full_path) alloc.delete_object(table->by_full_path);
        if (table->nodes) alloc.delete_object(table->nodes);
        table->elements = nullptr;
        table->children = nullptr;
        table->by_full_path = nullptr;
        table->nodes = nullptr;
        return false;
    }
    table->allocator = allocator;
    _sdf_path_table_seed_roots(table, pool);
    return true;
}

// The three fixed nodes: the empty path (0), the absolute root "/" (1) and the
// relative root "." (2), each found by its full text.
static void _sdf_path_table_seed_roots(Sdf_Path_Table* table, Token_Pool* pool) {
    Token_Id slash = token_intern(pool, "/");
    Token_Id dot = token_intern(pool, ".");
    Sdf_Path_Node empty{};
    Sdf_Path_Node absolute_root{};
    // The roots are pushed directly and not through _push_node_locked, which would not fill in the
    // prim path for their kind either. Properties directly below the relative root copy this
    // value, so their prim path is the relative root.
    absolute_root.prim_path = PATH_ABSOLUTE_ROOT;
    absolute_root.name = slash;
    absolute_root.full_path = slash;
    absolute_root.kind = Sdf_Path_Node_Kind::Root;
    // Every appended node copies the flags of its parent, so this single bit, set on "/" and left
    // clear on ".", decides for all paths below whether they are absolute.
    absolute_root.flags = SDF_PATH_FLAG_ABSOLUTE;
    Sdf_Path_Node relative_root{};
    relative_root.prim_path = PATH_RELATIVE_ROOT;
    relative_root.name = dot;
    relative_root.full_path = dot;
    relative_root.kind = Sdf_Path_Node_Kind::Root;
    // A node's id is its index, so the order of these three pushes must agree with PATH_EMPTY,
    // PATH_ABSOLUTE_ROOT and PATH_RELATIVE_ROOT, and they must be the first nodes in the table.
    table->nodes->push_back(empty);
    table->nodes->push_back(absolute_root);
    table->nodes->push_back(relative_root);
    table->by_full_path->emplace(0, PATH_EMPTY);
    table->by_full_path->emplace(slash, PATH_ABSOLUTE_ROOT);
    table->by_full_path->emplace(dot, PATH_RELATIVE_ROOT);
}

Sdf_Path_Node sdf_path_get_node(Sdf_Path_Table* table, Path_Id id) {
    _check_table(table);
    return _node_locked(table, id);
}

// The parent is the node one element up, not a resolved location: the parent of "/a.rel[/b]" is
// "/a.rel", and the parent of ".." is the relative root. A root has no parent and gives 0, which
// ends the upward walks.
Path_Id sdf_path_get_parent(Sdf_Path_Table* table, Path_Id id) { return sdf_path_get_node(table, id).parent; }

// For "/a{v=x}.p" this is "/a{v=x}" and not "/a", because a variant selection counts as its own
// prim path and the property copied it.
Path_Id sdf_path_get_prim_path(Sdf_Path_Table* table, Path_Id id) { return sdf_path_get_node(table, id).prim_path; }

Token_Id sdf_path_get_name_token(Sdf_Path_Table* table, Path_Id id) {
    Sdf_Path_Node n = sdf_path_get_node(table, id);
    // For "/a{v=x}" the name is the selection "x". When the selection token is 0 the name of the
    // set is returned instead.
    if (n.kind == Sdf_Path_Node_Kind::Prim_Variant_Selection && n.second_name != 0) return n.second_name;
    return n.name;
}

std::pair<Path_Id, bool> sdf_path_find_property(Sdf_Path_Table* table, Path_Id prim, Token_Id name) {
    _check_table(table);
    if (prim == 0 || name == 0) return _FAIL;
    auto found = _find_child(table, _property_key(prim, name));
    // The key also finds the property-like children of targets and mappers;
    // only prim properties are asked for here.
    if (!found.second || _node_locked(table, found.first).kind != Sdf_Path_Node_Kind::Prim_Property) return _FAIL;
    return found;
}

// The first call for a path builds and interns its text and takes the table's lock exclusively to
// record it, so the caller must not hold that lock. Later calls only read the recorded token.
std::string_view sdf_path_to_string(Sdf_Path_Table* table, Token_Pool* pool, Path_Id id) {
    _check_table(table);
    _check_pool(pool);
    if (id == 0) return std::string_view();
    return token_to_string(pool, _sdf_path_get_or_build_full_token(table, pool, id));
}

bool sdf_path_has_prefix(Sdf_Path_Table* table, Path_Id path, Path_Id prefix) {
    _check_table(table);
    // The empty path is a prefix of nothing and has no prefix, not even itself.
    if (path == 0 || prefix == 0) return false;
    if (path == prefix) return true;
    // The inherited flag answers this without walking up the tree.
    if (prefix == PATH_ABSOLUTE_ROOT) return (_node_locked(table, path).flags & SDF_PATH_FLAG_ABSOLUTE) != 0;
    Sdf_Path_Node p = _node_locked(table, prefix);
    if (p.kind == Sdf_Path_Node_Kind::Empty) return false;
    Path_Id cur = path;
    while (cur != 0) {
        if (cur == prefix) return true;
        Sdf_Path_Node n = _node_locked(table, cur);
        // Depth drops by one with each step up, so once the walk is at the prefix's depth on a
        // different node it cannot meet the prefix any more. For "/a/b/c.p" against "/a/x" it
        // visits depths 4, 3 and 2, finds "/a/b" at depth 2 and stops. Variant selections are
        // elements too: "/a" is a prefix of "/a{v=x}/b", but "/a/b" is not.
        if (n.depth <= p.depth) return false;
        cur = n.parent;
    }
    return false;
}

// Returns 0 for an id the table does not have, which sdf_path_append_target uses as its test for a
// foreign target. The table's lock is taken once for each level that gets cached, so no caller may
// hold it.
Token_Id _sdf_path_get_or_build_full_token(Sdf_Path_Table* table, Token_Pool* pool, Path_Id id) {
    _check_table(table);
    _check_pool(pool);
    if (id == 0) return 0;

    // Collect the nodes up to the nearest ancestor whose text is known (the
    // roots always know theirs).
    struct Pending {
        Path_Id id;
        Sdf_Path_Node node;
    };
    std::vector<Pending> chain;
    Path_Id above = 0;
    Sdf_Path_Node above_node;
    {
        Path_Id cur = id;
        Sdf_Path_Node n = _node_locked(table, cur);
        while (n.full_path == 0) {
            // Roots are seeded with their text, so what ends here in practice is an unknown id,
            // which reads as the empty node.
            if (n.kind == Sdf_Path_Node_Kind::Empty || n.kind == Sdf_Path_Node_Kind::Root) return 0;
            chain.push_back({cur, n});
            cur = n.parent;
            n = _node_locked(table, cur);
        }
        if (chain.empty()) return n.full_path;
        above = cur;
        above_node = n;
    }

    // Every level's text is cached on the way down, as long as that stays
    // cheap. A very deep path would make this quadratic in its length (a
    // 60 kB path text from a file could intern a gigabyte of prefixes), so
    // beyond a budget only the requested path keeps its text.
    size_t total = token_to_string(pool, above_node.full_path).size();
    // The 10 extra bytes cover the punctuation any level can add; the longest is ".mapper[" with
    // its "]", 9 bytes. The total is thus an upper bound for the length of the finished text.
    for (const Pending& p : chain) {
        total += token_to_string(pool, p.node.name).size() + token_to_string(pool, p.node.second_name).size() + 10;
    }
    // No prefix is longer than the whole text, so the product bounds the bytes interned for all
    // levels. 100 levels and 5000 bytes give 500,000, below the limit of 1,048,576, and every
    // level is cached; 1000 levels and 12,000 bytes give 12,000,000, and only the requested path
    // is.
    const bool cache_every_level = total * chain.size() <= (size_t(1) << 20);

    std::string& buf = _text_buffer();
    // A root's own text is left out because the elements bring their separators: below "/" the
    // prim a adds "/a", below "." it adds just "a". Copying the root as well would give "//a" or
    // ".a".
    if (above != PATH_ABSOLUTE_ROOT && above != PATH_RELATIVE_ROOT) buf.append(token_to_string(pool, above_node.full_path));
    Path_Id parent_id = above;
    Sdf_Path_Node_Kind parent_kind = above_node.kind;
    Token_Id token = 0;
    // The chain was collected from the bottom up, so it is walked from its end to print the
    // topmost element first. Entry 0 is the path that was asked for.
    for (size_t k = chain.size(); k-- > 0;) {
        const Pending& p = chain[k];
        std::string_view name = token_to_string(pool, p.node.name);
        switch (p.node.kind) {
            case Sdf_Path_Node_Kind::Prim:
                // a, /a, /a/b, /a{v=x}/b, a/b, ../b
                if (parent_id != PATH_RELATIVE_ROOT) buf.append("/");
                buf.append(name);
                break;
            case Sdf_Path_Node_Kind::Prim_Property: {
                // .p, ../.p, /a/../.p, /a.p
                bool after_parent_step = parent_kind == Sdf_Path_Node_Kind::Prim &&
                                         (std::string_view(buf) == ".." || std::string_view(buf).ends_with("/.."));
                // Without this slash ".." followed by ".p" would print as "...p", which _parse
                // refuses, while "../.p" reads back as the same path.
                if (parent_id != PATH_RELATIVE_ROOT && after_parent_step) buf.append("/");
                buf.append(".").append(name);
                break;
            }
            case Sdf_Path_Node_Kind::Prim_Variant_Selection:
                // /a{v=x}, {v=x}, /a{v=}
                buf.append("{").append(name).append("=").append(token_to_string(pool, p.node.second_name)).append("}");
                break;
            case Sdf_Path_Node_Kind::Target:
                // /a.rel[/b]; the name of a target is the text of its path
                buf.append("[").append(name).append("]");
                break;
            case Sdf_Path_Node_Kind::Mapper:
                buf.append(".mapper[").append(name).append("]");
                break;
            default:
                // relational attributes, mapper arguments, expressions
                buf.append(".").append(name);
                break;
        }
        if (cache_every_level || k == 0) {
            // Interned before the lock is taken, so the exclusive section stays short. Two threads
            // may build the same text at once; both get the same token for the same id, so the
            // second store and the second emplace change nothing.
            token = token_intern(pool, buf);
            std::unique_lock exclusive(table->lock);
            (*table->nodes)[p.id].full_path.store(token, std::memory_order_release);
            table->by_full_path->emplace(token, p.id);
        }
        parent_id = p.id;
        parent_kind = p.node.kind;
    }
    return token;
}

// The prim may itself be a variant selection, so selections can stack as in "/a{v=x}{w=y}". The
// selection may be empty, but the set may not. The absolute root is refused.
std::pair<Path_Id, bool> sdf_path_append_variant_selection(Sdf_Path_Table* table, Token_Pool* pool,
                                                           Path_Id prim, Token_Id set, Token_Id selection) {
    _check_table(table);
    _check_pool(pool);
    if (prim == 0 || set == 0) return _FAIL;
    Sdf_Path_Node parent = sdf_path_get_node(table, prim);
    bool accepted = parent.kind == Sdf_Path_Node_Kind::Prim ||
                    parent.kind == Sdf_Path_Node_Kind::Prim_Variant_Selection || prim == PATH_RELATIVE_ROOT;
    if (!accepted || parent.depth >= _MAX_PATH_DEPTH) return _FAIL;

    std::string_view set_text = token_to_string(pool, set);
    std::string_view selection_text = token_to_string(pool, selection);
    // A brace or "=" inside the names would make the text ambiguous.
    if (_contains_any(set_text, "{}=") || _contains_any(selection_text, "{}")) return _FAIL;

    // Two names do not fit into the 64-bit key of the children map, so variant selections are kept
    // in the elements map under a wider key.
    Sdf_Path_Element_Key key{prim, set, selection, Sdf_Path_Node_Kind::Prim_Variant_Selection};
    auto found = _find_element(table, key);
    if (found.second) return found;

    Sdf_Path_Node node{};
    node.parent = prim;
    node.name = set;
    node.second_name = selection;
    // The depth check above makes this cast exact: the deepest parent let through has depth
    // 0xFFFE, and its child gets 0xFFFF.
    node.depth = static_cast<uint16_t>(parent.depth + 1);
    node.kind = Sdf_Path_Node_Kind::Prim_Variant_Selection;
    // Everything appended below copies these flags, so each descendant of a variant selection
    // carries the bit as well.
    node.flags = static_cast<uint8_t>(parent.flags | SDF_PATH_FLAG_VARIANT_SELECTION);
    std::unique_lock exclusive(table->lock);
    return {_insert_element_locked(table, key, node), true};
}

std::pair<Path_Id, bool> sdf_path_append_child(Sdf_Path_Table* table, Token_Pool* pool, Path_Id parent,
                                               Token_Id name) {
    _check_table(table);
    _check_pool(pool);
    if (parent == 0 || name == 0) return _FAIL;
    uint64_t key = _child_key(parent, name);
    // A name that was added once has passed the checks below, so a hit needs neither those checks
    // nor the lock.
    if (auto found = _find_child(table, key); found.second) return found;

    std::string_view text = token_to_string(pool, name);
    if (text.empty()) return _FAIL;
    // A name in braces is a variant selection written as one element, the form in which
    // sdf_path_append_crate_element may pass it on. "{v = x}" has its "=" at index 2 of the inner
    // text and gives set "v" and selection "x" after trimming; "{v}" and "{=x}" are refused.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        std::string_view inside = text.substr(1, text.size() - 2);
        size_t eq = inside.find('=');
        if (eq == std::string_view::npos || eq == 0) return _FAIL;
        Token_Id set = token_intern(pool, _trim(inside.substr(0, eq)));
        Token_Id selection = token_intern(pool, _trim(inside.substr(eq + 1)));
        return sdf_path_append_variant_selection(table, pool, parent, set, selection);
    }
    // The parent step ".." is the one name with dots that may become a prim; _parse appends it for
    // relative paths such as "../b".
    if (text != ".." && !_is_plain_element_name(text)) return _FAIL;

    std::unique_lock exclusive(table->lock);
    Sdf_Path_Node p = _node_locked(table, parent);
    if (!_is_prim_like(p) || p.depth >= _MAX_PATH_DEPTH) return _FAIL;
    // Another thread may have added the same child between the first search and the lock. Without
    // this second search one path could end up with two ids.
    if (auto found = _find_child(table, key); found.second) return found;
    Sdf_Path_Node node{};
    node.parent = parent;
    node.name = name;
    node.depth = static_cast<uint16_t>(p.depth + 1);
    node.kind = Sdf_Path_Node_Kind::Prim;
    node.flags = p.flags;
    Path_Id id = _push_node_locked(table, node);
    // The key goes in after the node has been pushed. The children map is searched without the
    // lock, so an id must refer to a complete node from the moment it can be found.
    table->children->insert(key, id);
    return {id, true};
}

// Appends "[target]" or ".mapper[target]" below a property or a relational attribute; any other
// parent is refused. The target must be a path of the same table, since the node keeps its id as
// well as its text.
std::pair<Path_Id, bool> sdf_path_append_target(Sdf_Path_Table* table, Token_Pool* pool, Path_Id property,
                                                Path_Id target, bool is_mapper) {
    _check_table(table);
    _check_pool(pool);
    if (property == 0 || target == 0) return _FAIL;
    Sdf_Path_Node p = sdf_path_get_node(table, property);
    if (p.kind != Sdf_Path_Node_Kind::Prim_Property && p.kind != Sdf_Path_Node_Kind::Relational_Attribute) return _FAIL;
    if (p.depth >= _MAX_PATH_DEPTH) return _FAIL;
    Sdf_Path_Node_Kind kind = is_mapper ? Sdf_Path_Node_Kind::Mapper : Sdf_Path_Node_Kind::Target;
    // The kind is part of the key, so the target "/a.p[/b]" and the mapper "/a.p.mapper[/b]" stay
    // two paths although they share parent and target.
    Sdf_Path_Element_Key key{property, target, 0, kind};
    auto found = _find_element(table, key);
    if (found.second) return found;
    // The text has to be built before the exclusive lock is taken further down, because building
    // it takes that same lock.
    Token_Id target_token = _sdf_path_get_or_build_full_token(table, pool, target);
    if (target_token == 0) return _FAIL;  // not a path of this table

    Sdf_Path_Node node{};
    node.parent = property;
    node.prim_path = p.prim_path;
    node.name = target_token;
    node.target_path = target;
    node.depth = static_cast<uint16_t>(p.depth + 1);
    node.kind = kind;
    node.flags = p.flags;
    std::unique_lock exclusive(table->lock);
    return {_insert_element_locked(table, key, node), true};
}

// The name may also be "name[target]", which is split into two appends and returns the id of the
// target node, not of the property. Nesting is the number of brackets already entered and only
// matters for that form.
static std::pair<Path_Id, bool> _append_property(Sdf_Path_Table* table, Token_Pool* pool, Path_Id prim,
                                                 Token_Id name, unsigned nesting) {
    if (prim == 0 || name == 0) return _FAIL;
    uint64_t key = _property_key(prim, name);
    if (auto found = _find_child(table, key); found.second) return found;

    std::string_view text = token_to_string(pool, name);
    if (text.empty()) return _FAIL;

    // "name[target]": the property, then the target below it.
    size_t open = text.find('[');
    // For "rel[/a.b]" the bracket is at index 3 of 9 characters, so the property is "rel" and the
    // target text is the 4 characters from index 4, "/a.b". The property name ends before the
    // first "[", so the call for it cannot split again.
    if (open != std::string_view::npos && open > 0 && text.back() == ']') {
        auto property = _append_property(table, pool, prim, token_intern(pool, text.substr(0, open)), nesting);
        if (!property.second) return _FAIL;
        auto target = _parse(table, pool, text.substr(open + 1, text.size() - open - 2), nesting + 1);
        if (!target.second) return _FAIL;
        return sdf_path_append_target(table, pool, property.first, target.first, false);
    }
    if (!_is_plain_element_name(text)) return _FAIL;

    Sdf_Path_Node p = sdf_path_get_node(table, prim);
    if (p.depth >= _MAX_PATH_DEPTH) return _FAIL;
    // The parent alone decides what the element is: x is a prim property in "/a.x", a relational
    // attribute in "/a.rel[/b].x" and a mapper argument in "/a.p.mapper[/b].x". Directly below a
    // property only the name "expression" is accepted. The absolute root matches no case, so "/.x"
    // does not exist.
    Sdf_Path_Node_Kind kind;
    if (p.kind == Sdf_Path_Node_Kind::Prim || p.kind == Sdf_Path_Node_Kind::Prim_Variant_Selection ||
        prim == PATH_RELATIVE_ROOT) {
        kind = Sdf_Path_Node_Kind::Prim_Property;
    } else if (p.kind == Sdf_Path_Node_Kind::Target) {
        kind = Sdf_Path_Node_Kind::Relational_Attribute;
    } else if (p.kind == Sdf_Path_Node_Kind::Mapper) {
        kind = Sdf_Path_Node_Kind::Mapper_Arg;
    } else if ((p.kind == Sdf_Path_Node_Kind::Prim_Property || p.kind == Sdf_Path_Node_Kind::Relational_Attribute) &&
               text == "expression") {
        kind = Sdf_Path_Node_Kind::Expression;
    } else {
        return _FAIL;
    }

    Sdf_Path_Node node{};
    node.parent = prim;
    // Copied from the parent, so everything below a property still names the prim or variant
    // selection that the property belongs to.
    node.prim_path = p.prim_path;
    node.name = name;
    node.depth = static_cast<uint16_t>(p.depth + 1);
    node.kind = kind;
    node.flags = p.flags;

    // Every property-like kind is found by its parent and name.
    std::unique_lock exclusive(table->lock);
    if (auto found = _find_child(table, key); found.second) return found;
    Path_Id id = _push_node_locked(table, node);
    table->children->insert(key, id);
    return {id, true};
}

std::pair<Path_Id, bool> sdf_path_append_property(Sdf_Path_Table* table, Token_Pool* pool, Path_Id prim,
                                                  Token_Id name) {
    _check_table(table);
    _check_pool(pool);
    return _append_property(table, pool, prim, name, 0);
}

// Builds one element from its stored text and tells the kinds apart by punctuation: "[/b]" is a
// target, ".mapper[/b]" a mapper, ".x" a property and the rest a prim name or a variant selection.
// When is_property is set the text is taken as a property name whatever it looks like.
std::pair<Path_Id, bool> sdf_path_append_crate_element(Sdf_Path_Table* table, Token_Pool* pool,
                                                       Path_Id parent, std::string_view element,
                                                       bool is_property) {
    _check_table(table);
    _check_pool(pool);
    if (is_property) return _append_property(table, pool, parent, token_intern(pool, element), 0);
    // Has to come before the tests below, which read the first and last character.
    if (element.empty()) return _FAIL;
    if (element.size() >= 2 && element.front() == '[' && element.back() == ']') {
        // Nesting starts at 1 because one pair of brackets has been taken off already.
        auto target = _parse(table, pool, element.substr(1, element.size() - 2), 1);
        if (!target.second) return _FAIL;
        return sdf_path_append_target(table, pool, parent, target.first, false);
    }
    constexpr std::string_view mapper_prefix = ".mapper[";
    // Tested before the plain "." case, which would otherwise take the same text as a property
    // name. For ".mapper[/b]" the target has 11 - 8 - 1 = 2 characters, "/b". ".mapper[]" gets
    // through this test with an empty target, which _parse then refuses.
    if (element.size() > mapper_prefix.size() && element.starts_with(mapper_prefix) && element.back() == ']') {
        auto target =
            _parse(table, pool, element.substr(mapper_prefix.size(), element.size() - mapper_prefix.size() - 1), 1);
        if (!target.second) return _FAIL;
        return sdf_path_append_target(table, pool, parent, target.first, true);
    }
    if (element.front() == '.') return _append_property(table, pool, parent, token_intern(pool, element.substr(1)), 0);
    return sdf_path_append_child(table, pool, parent, token_intern(pool, element));
}

// ---------------------------------------------------------------------------
// Character rules.

// Decodes one UTF-8 sequence at `i`; false for malformed, overlong or
// surrogate sequences and for code points beyond U+10FFFF.
static bool _decode_utf8(std::string_view s, size_t& i, uint32_t& cp) {
    // The caller guarantees that i is inside the text. On success i moves past the sequence; on
    // failure it stays where it was, and cp may hold a partial value.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        i += 1;
        return true;
    }
    size_t len;
    // The smallest code point that needs this length. A smaller result means the sequence is
    // overlong: C0 80 decodes to 0, which is below 0x80.
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte standing alone (0x80 to 0xBF) or a lead byte from 0xF8 up, which
        // starts no sequence.
        return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 and then to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

template <size_t N>
static bool _in_ranges(const Unicode_Range (&ranges)[N], uint32_t cp) {
    const Unicode_Range* end = ranges + N;
    // Finds the first range that starts beyond cp; the range before it is the only one that can
    // hold cp. With the ranges 10-20 and 30-40, 25 leads back to 10-20 and fails because 25 > 20,
    // while 5 lies before the first range.
    const Unicode_Range* it =
        std::upper_bound(ranges, end, cp, [](uint32_t v, const Unicode_Range& r) { return v < r.first; });
    if (it == ranges) return false;
    --it;
    return cp <= it->last;
}

static bool _is_ascii_letter(uint32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
static bool _is_ascii_digit(uint32_t cp) { return cp >= '0' && cp <= '9'; }
// The tables are consulted only from 0x80 up; ASCII is decided by the two functions above.
static bool _is_unicode_letter(uint32_t cp) { return cp >= 0x80 && _in_ranges(_UNICODE_LETTER_RANGES, cp); }
static bool _is_unicode_number(uint32_t cp) { return cp >= 0x80 && _in_ranges(_UNICODE_NUMBER_RANGES, cp); }

// Adds the bounds check that the internal decoder leaves to its caller, so reading at the end of
// the text gives false.
bool sdf_decode_utf8(std::string_view text, size_t& i, uint32_t& cp) { return i < text.size() && _decode_utf8(text, i, cp); }
bool sdf_is_unicode_letter(uint32_t cp) { return _is_unicode_letter(cp); }
bool sdf_is_unicode_number(uint32_t cp) { return _is_unicode_number(cp); }

bool sdf_is_valid_identifier(std::string_view text) {
    if (text.empty()) return false;
    size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        uint32_t cp;
        if (!_decode_utf8(text, i, cp)) return false;
        bool ok = cp == '_' || _is_ascii_letter(cp) || _is_unicode_letter(cp);
        // Digits and other numbers may follow but not lead: "a1" is an identifier, "1a" is not.
        if (!first) ok = ok || _is_ascii_digit(cp) || _is_unicode_number(cp);
        if (!ok) return false;
        first = false;
    }
    return true;
}

bool sdf_is_valid_property_name(std::string_view text) {
    if (text.empty()) return false;
    size_t start = 0;
    for (;;) {
        // Each part between colons must be an identifier of its own. "a:b" is checked as "a" and
        // "b", while ":a", "a:" and "a::b" fail because one of their parts is empty.
        size_t colon = text.find(':', start);
        std::string_view part =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (!sdf_is_valid_identifier(part)) return false;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

bool sdf_is_valid_variant_name(std::string_view text) {
    if (text.empty()) return false;
    size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        uint32_t cp;
        if (!_decode_utf8(text, i, cp)) return false;
        // Looser than an identifier: a name may start with a digit and may contain "-" and "|".
        bool ok = cp == '-' || cp == '_' || cp == '|' || _is_ascii_letter(cp) || _is_ascii_digit(cp) ||
                  _is_unicode_letter(cp) || _is_unicode_number(cp);
        // A dot is accepted only as the first character, so ".a" passes and "a.b" does not.
        if (first) ok = ok || cp == '.';
        if (!ok) return false;
        first = false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Parsing.

int64_t _find_matching_bracket(std::string_view text, size_t open) {
    // Returns the index of the "]" that closes the "[" at open, or -1 when there is none or open
    // is not at a "[". In "[/a.r[/b]]" the depth is 2 at index 5, 1 at index 8 and 0 at index 9,
    // so the answer is 9 and not the first "]".
    if (open >= text.size() || text[open] != '[') return -1;
    int64_t depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == '[') {
            ++depth;
        } else if (text[i] == ']') {
            if (--depth == 0) return static_cast<int64_t>(i);
        }
    }
    return -1;
}

static bool _is_one_of(char c, std::string_view chars) { return chars.find(c) != std::string_view::npos; }

// Reads the text in three stages: the root or the leading parent steps, the prim elements, then
// the property elements. Each element is appended as soon as it is read, so cur is the path of the
// text up to i. When a later element fails, the nodes appended before it stay in the table.
static std::pair<Path_Id, bool> _parse(Sdf_Path_Table* table, Token_Pool* pool, std::string_view text,
                                       unsigned nesting) {
    // Empty text is refused before the lookup, so the empty path is never the result of a
    // successful parse.
    if (text.empty() || nesting > _MAX_TARGET_NESTING) return _FAIL;

    // A text printed before is answered by its token.
    auto token = token_find(pool, text);
    if (token.second) {
        auto found = _find_by_full_text(table, token.first);
        if (found.second) return found;
    }
    if (text == "/") return {PATH_ABSOLUTE_ROOT, true};
    if (text == ".") return {PATH_RELATIVE_ROOT, true};

    const size_t n = text.size();
    size_t i = 0;
    Path_Id cur = PATH_RELATIVE_ROOT;
    bool in_properties = false;

    if (text[0] == '/') {
        cur = PATH_ABSOLUTE_ROOT;
        i = 1;
        // "/" alone was answered above, so there is a character at index 1. This refuses "//a",
        // "/.p" and "/{v=x}".
        if (_is_one_of(text[i], "./{")) return _FAIL;
    } else if (text.starts_with("..")) {
        Token_Id parent_step = token_intern(pool, "..");
        // With no anchor to resolve against, each ".." becomes a prim of that name below the
        // previous one: "../../a" is three elements under the relative root. A text that ends in a
        // slash, such as "../", is refused.
        for (;;) {
            auto step = sdf_path_append_child(table, pool, cur, parent_step);
            if (!step.second) return _FAIL;
            cur = step.first;
            i += 2;
            if (i == n) return {cur, true};
            if (text[i] != '/') return _FAIL;
            ++i;
            if (i == n) return _FAIL;
            if (!text.substr(i).starts_with("..")) break;
        }
        // A parent step is not a prim that holds variant sets ("..{v=x}"
        // would not read back).
        if (text[i] == '{') return _FAIL;
    } else if (text.starts_with("./")) {
        return _FAIL;
    } else if (text[0] == '.') {
        in_properties = true;
    }

    // Prim elements: names and variant selections.
    while (!in_properties && i < n) {
        char c = text[i];
        if (c == '{') {
            if (cur == PATH_ABSOLUTE_ROOT || cur == PATH_RELATIVE_ROOT) return _FAIL;
            size_t close = text.find('}', i);
            if (close == std::string_view::npos) return _FAIL;
            std::string_view inside = text.substr(i + 1, close - i - 1);
            size_t eq = inside.find('=');
            if (eq == std::string_view::npos) return _FAIL;
            std::string_view set = _trim(inside.substr(0, eq));
            std::string_view selection = _trim(inside.substr(eq + 1));
            if (!sdf_is_valid_identifier(set)) return _FAIL;
            // An empty selection, as in "{v=}", is a path of its own and is let through.
            if (!selection.empty() && !sdf_is_valid_variant_name(selection)) return _FAIL;
            auto r = sdf_path_append_variant_selection(table, pool, cur, token_intern(pool, set),
                                                       token_intern(pool, selection));
            if (!r.second) return _FAIL;
            cur = r.first;
            i = close + 1;
            // The slash after a selection is optional: "/a{v=x}b" and "/a{v=x}/b" give the same
            // path, which prints in the second form. When there is a slash, a name has to follow
            // it.
            if (i < n && text[i] == '/') {
                ++i;
                if (i == n || _is_one_of(text[i], "./{")) return _FAIL;
            }
            continue;
        }
        if (c == '.') {
            // The index stays on the dot, since the property stage expects every element to begin
            // with one.
            in_properties = true;
            break;
        }
        size_t end = text.find_first_of("./{", i);
        if (end == std::string_view::npos) end = n;
        std::string_view name = text.substr(i, end - i);
        // Stricter than sdf_path_append_child, which refuses path punctuation but does not ask for
        // an identifier.
        if (!sdf_is_valid_identifier(name)) return _FAIL;
        auto r = sdf_path_append_child(table, pool, cur, token_intern(pool, name));
        if (!r.second) return _FAIL;
        cur = r.first;
        i = end;
        if (i < n && text[i] == '/') {
            ++i;
            // A "." here starts a property of the prim just appended.
            if (i == n || _is_one_of(text[i], "/{")) return _FAIL;
        }
    }

    // Property elements, each after a ".".
    while (i < n) {
        // Also reached after a closing bracket, so "/a.rel[/b]c" and "/a.rel[/b][/c]" are refused.
        if (text[i] != '.') return _FAIL;
        ++i;
        if (i == n) return _FAIL;
        size_t end = text.find_first_of(".[", i);
        if (end == std::string_view::npos) end = n;
        std::string_view element = text.substr(i, end - i);
        // "mapper" is special only when a bracket follows; otherwise it is an ordinary property
        // name. A mapper appends no property of its own, and its target goes directly below cur.
        bool mapper = element == "mapper" && end < n && text[end] == '[';
        if (!mapper) {
            if (!sdf_is_valid_property_name(element)) return _FAIL;
            auto r = _append_property(table, pool, cur, token_intern(pool, element), nesting);
            if (!r.second) return _FAIL;
            cur = r.first;
        }
        i = end;
        if (i < n && text[i] == '[') {
            int64_t close = _find_matching_bracket(text, i);
            if (close < 0) return _FAIL;
            // In "/a.rel[/b].x" the brackets are at 6 and 9, so the target is the 2 characters
            // from index 7, "/b", and reading goes on at index 10 with ".x". A relative target
            // stays relative here; it is not joined to the path that holds it.
            auto target = _parse(table, pool, text.substr(i + 1, static_cast<size_t>(close) - i - 1), nesting + 1);
            if (!target.second) return _FAIL;
            // Refused when cur is not a property or relational attribute, which is how
            // "/a.mapper[/b]" fails.
            auto r = sdf_path_append_target(table, pool, cur, target.first, mapper);
            if (!r.second) return _FAIL;
            cur = r.first;
            i = static_cast<size_t>(close) + 1;
        }
    }
    return {cur, true};
}

std::pair<Path_Id, bool> sdf_path_parse(Sdf_Path_Table* table, Token_Pool* pool, std::string_view text) {
    _check_table(table);
    _check_pool(pool);
    return _parse(table, pool, text, 0);
}

// ---------------------------------------------------------------------------
// Path algebra.

std::pair<Path_Id, bool> sdf_path_join(Sdf_Path_Table* table, Token_Pool* pool, Path_Id anchor,
                                       std::string_view text) {
    _check_table(table);
    _check_pool(pool);
    if (text.empty()) return _FAIL;
    // Absolute text needs no anchor, so the anchor is not looked at and may even be 0.
    if (text[0] == '/') return _parse(table, pool, text, 0);

    if (anchor == 0) return _FAIL;
    Sdf_Path_Node a = sdf_path_get_node(table, anchor);
    if (!(a.flags & SDF_PATH_FLAG_ABSOLUTE) || !_is_prim_like(a)) return _FAIL;
    // Selections are removed first so that ".." climbs prims and not selections: "../c" joined to
    // "/a{v=x}/b" starts from "/a/b" and gives "/a/c".
    Path_Id base = sdf_path_strip_all_variant_selections(table, pool, anchor);
    if (base == 0) return _FAIL;

    if (text == ".") return {base, true};
    if (text.starts_with("./")) return _FAIL;
    while (text.starts_with("..")) {
        if (text.size() == 2) {
            // From "/a" a final ".." gives "/". From "/" there is no parent, and climbing past the
            // root fails.
            Path_Id parent = sdf_path_get_parent(table, base);
            if (parent == 0) return _FAIL;
            return {parent, true};
        }
        if (text[2] != '/') return _FAIL;
        base = sdf_path_get_parent(table, base);
        if (base == 0) return _FAIL;
        // Takes off "../" together with the step just made. Nothing may be left open after it, so
        // "../" with no further text is refused.
        text.remove_prefix(3);
        if (text.empty()) return _FAIL;
    }

    // A string of its own and not _text_buffer, because sdf_path_to_string may use that buffer to
    // build the text of the base.
    std::string joined;
    if (text[0] == '.') {
        // The root has no properties, so ".p" joined to "/" has no meaning. For other bases the
        // text follows without a slash: "/a" and ".p" give "/a.p".
        if (base == PATH_ABSOLUTE_ROOT) return _FAIL;
        joined.append(sdf_path_to_string(table, pool, base)).append(text);
    } else if (base == PATH_ABSOLUTE_ROOT) {
        // The root's text already is the separator; the general case below would produce "//b".
        joined.append("/").append(text);
    } else {
        joined.append(sdf_path_to_string(table, pool, base)).append("/").append(text);
    }
    return _parse(table, pool, joined, 0);
}

// Nodes from `path` up to (not including) `stop` or a root, bottom first.
static std::vector<Sdf_Path_Node> _collect_elements(Sdf_Path_Table* table, Path_Id path, Path_Id stop,
                                                    Path_Id* reached) {
    std::vector<Sdf_Path_Node> chain;
    Path_Id cur = path;
    while (cur != 0 && cur != stop) {
        Sdf_Path_Node n = _node_locked(table, cur);
        // A root is not collected, and its id is handed back through reached. Callers compare that
        // id with the one they expected, which tells a complete walk from one that ended somewhere
        // else.
        if (n.kind == Sdf_Path_Node_Kind::Root || n.kind == Sdf_Path_Node_Kind::Empty) break;
        chain.push_back(n);
        cur = n.parent;
    }
    *reached = cur;
    return chain;
}

// Rebuilds the path from its root with the selections left out, so "/a{v=x}/b{w=y}.p" becomes
// "/a/b.p". Gives 0 when an element cannot be appended or targets nest too deeply. The shorter
// path is added to the table if it was not there.
static Path_Id _strip(Sdf_Path_Table* table, Token_Pool* pool, Path_Id path, unsigned nesting) {
    if (path == 0) return 0;
    Sdf_Path_Node top = sdf_path_get_node(table, path);
    if (!(top.flags & SDF_PATH_FLAG_VARIANT_SELECTION)) return path;
    if (nesting > _MAX_TARGET_NESTING) return 0;

    Path_Id cur = 0;
    std::vector<Sdf_Path_Node> chain = _collect_elements(table, path, 0, &cur);
    if (cur != PATH_ABSOLUTE_ROOT && cur != PATH_RELATIVE_ROOT) return 0;
    for (size_t k = chain.size(); k-- > 0;) {
        const Sdf_Path_Node& e = chain[k];
        std::pair<Path_Id, bool> r = _FAIL;
        switch (e.kind) {
            // Leaves cur on the prim that held the selection, so the next element attaches
            // directly to that prim.
            case Sdf_Path_Node_Kind::Prim_Variant_Selection: continue;
            case Sdf_Path_Node_Kind::Prim: r = sdf_path_append_child(table, pool, cur, e.name); break;
            case Sdf_Path_Node_Kind::Prim_Property:
            case Sdf_Path_Node_Kind::Relational_Attribute:
            case Sdf_Path_Node_Kind::Mapper_Arg:
            // Nesting can start at 0 because a stored property name never contains brackets; those
            // were split off when the node was made.
            case Sdf_Path_Node_Kind::Expression: r = _append_property(table, pool, cur, e.name, 0); break;
            case Sdf_Path_Node_Kind::Target:
            case Sdf_Path_Node_Kind::Mapper: {
                // The target is a path with a root of its own, so it is stripped in a separate
                // call before it is appended below the rebuilt property.
                Path_Id target = _strip(table, pool, e.target_path, nesting + 1);
                if (target == 0) return 0;
                r = sdf_path_append_target(table, pool, cur, target, e.kind == Sdf_Path_Node_Kind::Mapper);
                break;
            }
            default: return 0;
        }
        if (!r.second) return 0;
        cur = r.first;
    }
    return cur;
}

Path_Id sdf_path_strip_all_variant_selections(Sdf_Path_Table* table, Token_Pool* pool, Path_Id path) {
    _check_table(table);
    _check_pool(pool);
    return _strip(table, pool, path, 0);
}

// Keeps the elements below old_prefix and appends them one by one to new_prefix. Targets inside
// the prefix move along: with "/a" replaced by "/x", "/a/b.rel[/a/c]" becomes "/x/b.rel[/x/c]".
// Fails when the path is not below old_prefix.
static std::pair<Path_Id, bool> _replace_prefix(Sdf_Path_Table* table, Token_Pool* pool, Path_Id path,
                                                Path_Id old_prefix, Path_Id new_prefix, unsigned nesting) {
    if (!sdf_path_has_prefix(table, path, old_prefix)) return _FAIL;
    if (path == old_prefix) return {new_prefix, true};
    if (nesting > _MAX_TARGET_NESTING) return _FAIL;

    Path_Id reached = 0;
    std::vector<Sdf_Path_Node> chain = _collect_elements(table, path, old_prefix, &reached);
    if (reached != old_prefix) return _FAIL;
    // The append functions check each parent, so a new prefix that cannot hold the next element,
    // such as a property that would have to take a prim, makes the whole call fail.
    Path_Id cur = new_prefix;
    for (size_t k = chain.size(); k-- > 0;) {
        const Sdf_Path_Node& e = chain[k];
        std::pair<Path_Id, bool> r = _FAIL;
        switch (e.kind) {
            case Sdf_Path_Node_Kind::Prim: r = sdf_path_append_child(table, pool, cur, e.name); break;
            case Sdf_Path_Node_Kind::Prim_Variant_Selection:
                r = sdf_path_append_variant_selection(table, pool, cur, e.name, e.second_name);
                break;
            case Sdf_Path_Node_Kind::Prim_Property:
            case Sdf_Path_Node_Kind::Relational_Attribute:
            case Sdf_Path_Node_Kind::Mapper_Arg:
            case Sdf_Path_Node_Kind::Expression: r = _append_property(table, pool, cur, e.name, 0); break;
            case Sdf_Path_Node_Kind::Target:
            case Sdf_Path_Node_Kind::Mapper: {
                Path_Id target = e.target_path;
                // A target outside old_prefix keeps its path: in the example above, "/a/b.rel[/d]"
                // becomes "/x/b.rel[/d]".
                if (sdf_path_has_prefix(table, target, old_prefix)) {
                    auto moved = _replace_prefix(table, pool, target, old_prefix, new_prefix, nesting + 1);
                    if (moved.second) target = moved.first;
                }
                r = sdf_path_append_target(table, pool, cur, target, e.kind == Sdf_Path_Node_Kind::Mapper);
                break;
            }
            default: return _FAIL;
        }
        if (!r.second) return _FAIL;
        cur = r.first;
    }
    return {cur, true};
}

std::pair<Path_Id, bool> sdf_path_replace_prefix(Sdf_Path_Table* table, Token_Pool* pool, Path_Id path,
                                                 Path_Id old_prefix, Path_Id new_prefix) {
    _check_table(table);
    _check_pool(pool);
    return _replace_prefix(table, pool, path, old_prefix, new_prefix, 0);
}

}  // namespace usd
