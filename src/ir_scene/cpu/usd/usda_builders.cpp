// Text-layer parser state: the error record and the per-spec builders.
//
// Allocation failures (scratch lists, maps) are turned into the recorded
// out-of-memory error here, so that a read that lost data never reports
// success.

#include <new>

#include "common/assert.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "common/memory.h"

namespace usd {

// ---------------------------------------------------------------------------
// List indexes.

static uint32_t _hash_u32(uint32_t x) {
    // Each step can be undone (an xor with a right shift, a multiply by an odd constant), so
    // different keys keep different 32-bit hashes and only meet once the hash is masked to the
    // table size.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Position of `key` in the indexed list, or -1. `key_of(position)` reads the key
// of a list entry.
template <typename Key_Of>
static int64_t _index_find(const Usda_List_Index& index, uint32_t key, Key_Of key_of) {
    // The mask needs a non-empty table whose size is a power of two, which is what
    // _index_note_append builds. The probe ends because at least half of the slots stay zero.
    size_t mask = index.slots.size() - 1;
    for (size_t i = _hash_u32(key) & mask;; i = (i + 1) & mask) {
        uint32_t slot = index.slots[i];
        if (slot == 0) return -1;
        // An entry overwritten with USDA_REMOVED_NAME fails this test, but its slot stays
        // non-zero, so the probe walks on to keys that were placed behind it.
        if (key_of(slot - 1) == key) return int64_t(slot - 1);
    }
}

// Does not look for an equal key, so callers add only names they did not find. Zero marks a free
// slot, which is why position 0 is stored as 1.
static void _index_put(std::pmr::vector<uint32_t>& slots, uint32_t key, uint32_t position) {
    size_t mask = slots.size() - 1;
    size_t i = _hash_u32(key) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = position + 1;
}

// Called after entry `count - 1` was appended: starts the index once the list
// passes the threshold, grows it past half load, else adds the new entry.
template <typename Key_Of>
static void _index_note_append(Usda_List_Index& index, size_t count, Key_Of key_of) {
    if (count <= USDA_LIST_INDEX_THRESHOLD) return;
    // With 64 slots, entry 32 still fits (64 is not above 64). Entry 33 gives 66, and the capacity
    // doubles from 64 until it reaches 132, so the new table has 256 slots.
    if (index.slots.empty() || count * 2 > index.slots.size()) {
        size_t capacity = 64;
        while (capacity < count * 4) capacity *= 2;
        // The new table is filled before the swap, so a failed allocation leaves the old index as
        // it was. It takes the old allocator because swapping pmr vectors needs equal allocators.
        std::pmr::vector<uint32_t> slots(capacity, 0u, index.slots.get_allocator());
        for (size_t k = 0; k < count; ++k) _index_put(slots, key_of(k), uint32_t(k));
        index.slots.swap(slots);
        return;
    }
    _index_put(index.slots, key_of(count - 1), uint32_t(count - 1));
}

template <typename Key_Of>
static int64_t _list_find(const Usda_List_Index& index, size_t count, uint32_t key, Key_Of key_of) {
    // An existing index covers every entry, so a miss there is final. With no index, either
    // because the list is short or because a failure dropped it, the scan gives the same answer.
    if (!index.slots.empty()) return _index_find(index, key, key_of);
    for (size_t k = 0; k < count; ++k)
        if (key_of(k) == key) return int64_t(k);
    return -1;
}

bool _usda_name_list_contains(const Usda_Name_List* list, Token_Id token) {
    auto key_of = [list](size_t k) { return list->items[k]; };
    return _list_find(list->index, list->items.size(), token, key_of) >= 0;
}

// A token already present counts as success and keeps its first position. False therefore means
// only that memory ran out; the caller records the parser error.
bool _usda_add_unique_token(Usda_Name_List* list, Token_Id token) {
    if (_usda_name_list_contains(list, token)) return true;
    try {
        list->items.push_back(token);
        _index_note_append(list->index, list->items.size(), [list](size_t k) { return list->items[k]; });
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        // Keep the list and its index in agreement: drop the index, which is
        // rebuilt on the next append.
        list->index.slots.clear();
        // The token was absent before the push, so finding it last means the push succeeded and
        // the index update failed. If the push itself threw, the list is unchanged and nothing is
        // popped.
        if (!list->items.empty() && list->items.back() == token) list->items.pop_back();
        return false;
    }
    return true;
}

// Removes one token, keeping the order of the others. A short list closes the
// gap; an indexed one marks the entry removed, so that removals stay constant-
// time on long lists (readers of the list skip USDA_REMOVED_NAME).
static void _name_list_remove(Usda_Name_List* list, Token_Id token) {
    auto key_of = [list](size_t k) { return list->items[k]; };
    int64_t at = _list_find(list->index, list->items.size(), token, key_of);
    if (at < 0) return;
    // Erasing shifts later entries down, which is harmless without an index but would make every
    // stored position behind the gap wrong with one.
    if (list->index.slots.empty())
        list->items.erase(list->items.begin() + at);
    else
        list->items[size_t(at)] = USDA_REMOVED_NAME;
}

// ---------------------------------------------------------------------------
// Parser.

_Usda_Parser::_Usda_Parser(Sdf_Layer* layer_, Byte_Slice data_, std::pmr::memory_resource* scratch_)
    : layer(layer_),
      data(data_),
      scratch(scratch_),
      builders(scratch_),
      builder_index(scratch_),
      declared_properties(scratch_) {}

// Keeps only the first error and its line, since later ones are often consequences of it. The
// constant false lets callers fail with a single return statement.
bool _usda_error(_Usda_Parser* p, const char* message) {
    if (!p->has_error) {
        p->has_error = true;
        p->error_message = message;
        p->error_line = p->line;
    }
    return false;
}

// The guard receives the parser only after the depth was raised, so a refused entry leaves both
// the depth and the guard untouched.
bool _usda_enter_nesting(_Usda_Parser* p, _Usda_Nesting_Guard* guard) {
    if (p->depth >= USDA_MAX_NESTING) return _usda_error(p, USDA_TOO_DEEP);
    ++p->depth;
    guard->p = p;
    return true;
}

bool _usda_parser_start(_Usda_Parser* p) {
    LMK_ASSERT(p != nullptr, "_Usda_Parser pointer is nil");
    try {
        p->builders.reserve(64);
        p->builder_index.reserve(64);
        p->declared_properties.reserve(64);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return _usda_error(p, USDA_OUT_OF_MEMORY);
    }
    // On a fresh parser the root is the first builder made and so gets index 0.
    return _usda_get_or_create_builder(p, PATH_ABSOLUTE_ROOT, Spec_Type::Pseudo_Root) != USDA_NO_BUILDER;
}

static void _name_list_init(Usda_Name_List* list, size_t capacity) { list->items.reserve(capacity); }

// Returns an index, not a pointer, because adding a builder can move the whole vector. A reference
// into p->builders holds only until the next call that may create one.
uint32_t _usda_get_or_create_builder(_Usda_Parser* p, Path_Id path, Spec_Type spec_type) {
    auto it = p->builder_index.find(path);
    if (it != p->builder_index.end()) {
        Usda_Spec_Builder& b = p->builders[it->second];
        // A field or child can create the builder before its type is known. The first real type
        // fills the gap, and a later different type does not replace it.
        if (b.spec_type == Spec_Type::Unknown && spec_type != Spec_Type::Unknown) b.spec_type = spec_type;
        return it->second;
    }
    // USDA_NO_BUILDER is the failure result, so no real builder may reach that index.
    if (p->builders.size() >= USDA_NO_BUILDER) {
        _usda_error(p, USDA_OUT_OF_MEMORY);
        return USDA_NO_BUILDER;
    }
    uint32_t index = uint32_t(p->builders.size());
    try {
        std::pmr::memory_resource* a = p->scratch;
        Usda_Spec_Builder b{path,
                            spec_type,
                            std::pmr::vector<Sdf_Field>(a),
                            Usda_List_Index{std::pmr::vector<uint32_t>(a)},
                            Usda_Name_List{std::pmr::vector<Token_Id>(a), {std::pmr::vector<uint32_t>(a)}},
                            Usda_Name_List{std::pmr::vector<Token_Id>(a), {std::pmr::vector<uint32_t>(a)}},
                            Usda_Name_List{std::pmr::vector<Token_Id>(a), {std::pmr::vector<uint32_t>(a)}},
                            Usda_Name_List{std::pmr::vector<Token_Id>(a), {std::pmr::vector<uint32_t>(a)}},
                            Usda_Name_List{std::pmr::vector<Token_Id>(a), {std::pmr::vector<uint32_t>(a)}}};
        b.fields.reserve(8);
        _name_list_init(&b.prim_children, 4);
        _name_list_init(&b.property_children, 4);
        _name_list_init(&b.variant_set_children, 2);
        _name_list_init(&b.variant_children, 2);
        _name_list_init(&b.late_properties, 2);
        p->builders.push_back(std::move(b));
        try {
            p->builder_index.emplace(path, index);
        } catch (const std::bad_alloc&) {
            common::note_allocation_failure();
            // Builders and path map must agree. Without this pop, the builder would have no map
            // entry and a later call for the same path would create a second one. The outer
            // handler then records the error.
            p->builders.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        _usda_error(p, USDA_OUT_OF_MEMORY);
        return USDA_NO_BUILDER;
    }
    return index;
}

static int64_t _builder_find_field(const Usda_Spec_Builder& b, Token_Id name) {
    return _list_find(b.field_index, b.fields.size(), name, [&b](size_t k) { return b.fields[k].name; });
}

// Setting a name again replaces its value in place, so the field order is that of first
// appearance. The spec is created as Unknown if no statement has named it yet.
bool _usda_set_field(_Usda_Parser* p, Path_Id path, Token_Id name, Value_Rep rep) {
    uint32_t index = _usda_get_or_create_builder(p, path, Spec_Type::Unknown);
    if (index == USDA_NO_BUILDER) return false;
    Usda_Spec_Builder& b = p->builders[index];
    int64_t at = _builder_find_field(b, name);
    if (at >= 0) {
        b.fields[size_t(at)].rep = rep;
        return true;
    }
    try {
        b.fields.push_back(Sdf_Field{name, rep});
        _index_note_append(b.field_index, b.fields.size(), [&b](size_t k) { return b.fields[k].name; });
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        b.field_index.slots.clear();
        if (!b.fields.empty() && b.fields.back().name == name) b.fields.pop_back();
        return _usda_error(p, USDA_OUT_OF_MEMORY);
    }
    return true;
}

// Unlike the setter, a lookup does not create a builder; an unknown path and an unknown field both
// give false.
std::pair<Value_Rep, bool> _usda_get_field(_Usda_Parser* p, Path_Id path, Token_Id name) {
    auto it = p->builder_index.find(path);
    if (it == p->builder_index.end()) return {Value_Rep{}, false};
    const Usda_Spec_Builder& b = p->builders[it->second];
    int64_t at = _builder_find_field(b, name);
    if (at < 0) return {Value_Rep{}, false};
    return {b.fields[size_t(at)].rep, true};
}

bool _usda_register_property_on_parent(_Usda_Parser* p, Path_Id prim_path, Path_Id property_path,
                                       Token_Id property_name, bool late) {
    uint32_t index = _usda_get_or_create_builder(p, prim_path, Spec_Type::Unknown);
    if (index == USDA_NO_BUILDER) return false;
    Usda_Spec_Builder& prim = p->builders[index];
    try {
        if (!late) {
            p->declared_properties[property_path] = true;
            // A normal declaration wins over an earlier late one: the name leaves the late list
            // and joins property_children, so it is not listed in both.
            _name_list_remove(&prim.late_properties, property_name);
            if (!_usda_add_unique_token(&prim.property_children, property_name))
                return _usda_error(p, USDA_OUT_OF_MEMORY);
            return true;
        }
        // A property already declared normally is not added to the late list. The map is keyed by
        // full path, while the lists hold bare names within one prim.
        if (p->declared_properties.count(property_path)) return true;
        if (!_usda_add_unique_token(&prim.late_properties, property_name)) return _usda_error(p, USDA_OUT_OF_MEMORY);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return _usda_error(p, USDA_OUT_OF_MEMORY);
    }
    return true;
}

}  // namespace usd
