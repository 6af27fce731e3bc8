#pragma once
// Path table: every scene-description path (prims, properties, variant
// selections, relationship targets, mappers, expressions) is interned once and
// handled afterwards as a 32-bit id. A path is a node naming its parent and one
// element, so appending an element is a hash lookup and walking up is an array
// read. The full text of a path is built on demand and cached as a token.
//
// Also here: path text parsing and the path algebra composition needs (join a
// relative path onto an anchor, strip variant selections, move a path to a new
// prefix), and the character rules for identifiers, property names and variant
// names.
//
// Every operation is safe to call from several threads at once: reads of
// existing nodes and prim children or properties take no lock, the other
// lookups hold the table's lock shared, and insertions take it exclusively and
// look again first.

#include <cstdint>
#include <memory_resource>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/enum_table.h"
#include "ir_scene/cpu/usd/grow_only.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace usd {

using Path_Id = uint32_t;

// Fixed ids.
inline constexpr Path_Id PATH_EMPTY = 0;
inline constexpr Path_Id PATH_ABSOLUTE_ROOT = 1;  // "/"
inline constexpr Path_Id PATH_RELATIVE_ROOT = 2;  // "."

#define LMK_SDF_PATH_NODE_KIND_MEMBERS(X) \
    X(Empty, 0)                           \
    X(Root, 1)                            \
    X(Prim_Property, 2)                   \
    X(Prim, 3)                            \
    X(Prim_Variant_Selection, 4)          \
    X(Target, 5)                          \
    X(Relational_Attribute, 6)            \
    X(Mapper, 7)                          \
    X(Mapper_Arg, 8)                      \
    X(Expression, 9)
LMK_ENUM(Sdf_Path_Node_Kind, uint8_t, LMK_SDF_PATH_NODE_KIND_MEMBERS, nullptr)

// Node flags, inherited from the parent and extended by the new element.
inline constexpr uint8_t SDF_PATH_FLAG_ABSOLUTE = 1;           // below "/"
inline constexpr uint8_t SDF_PATH_FLAG_VARIANT_SELECTION = 2;  // holds a variant selection

struct Sdf_Path_Node {
    Path_Id parent = 0;       // the path without its last element; 0 for the roots
    Path_Id prim_path = 0;    // nearest prim-like path at or above this one
    Token_Id name = 0;        // element name; variant-set name; full text of a target
    Token_Id second_name = 0; // variant selection (0 when empty)
    Path_Id target_path = 0;  // target of a Target or Mapper node
    Token_Id full_path = 0;   // cached full text, 0 until built
    uint16_t depth = 0;       // elements below the root
    Sdf_Path_Node_Kind kind = Sdf_Path_Node_Kind::Empty;
    uint8_t flags = 0;
};

// A stored node: fixed once published, except for the full text, which is
// cached later and so is read and written atomically.
struct Sdf_Path_Node_Slot {
    Sdf_Path_Node node;
    std::atomic<Token_Id> full_path;
    explicit Sdf_Path_Node_Slot(const Sdf_Path_Node& n) : node(n), full_path(n.full_path) {}
};

using Sdf_Path_Nodes = Grow_Only_Array<Sdf_Path_Node_Slot>;
using Sdf_Path_By_Full_Path = std::pmr::unordered_map<Token_Id, Path_Id>;
using Sdf_Path_Children = Grow_Only_Id_Map;

// Key of a variant selection (parent, set, selection) or of a target or mapper
// (property, target path, 0).
struct Sdf_Path_Element_Key {
    Path_Id parent = 0;
    uint32_t first = 0;
    uint32_t second = 0;
    Sdf_Path_Node_Kind kind = Sdf_Path_Node_Kind::Empty;
    bool operator==(const Sdf_Path_Element_Key&) const = default;
};
struct Sdf_Path_Element_Key_Hash {
    size_t operator()(const Sdf_Path_Element_Key& k) const noexcept {
        uint64_t h = (uint64_t(k.parent) << 32 | k.first) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(k.second) << 8 | uint64_t(k.kind)) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};
using Sdf_Path_Elements = std::pmr::unordered_map<Sdf_Path_Element_Key, Path_Id, Sdf_Path_Element_Key_Hash>;

// Nodes and the prim-child and property map only grow and never move what they
// hold, so reads of existing paths take no lock; `lock` serialises insertion
// and guards the full-text and element maps.
struct Sdf_Path_Table {
    Sdf_Path_Nodes* nodes = nullptr;               // indexed by Path_Id
    Sdf_Path_By_Full_Path* by_full_path = nullptr; // full-text token -> path
    // Prim children keyed by (parent << 32 | name); properties also set bit 63
    // (this covers every property-like kind: prim properties, relational
    // attributes, mapper arguments and expressions).
    Sdf_Path_Children* children = nullptr;
    // Variant selections, targets and mappers, keyed by their parts, so that
    // no node needs its full text to be found: texts are built on demand only.
    Sdf_Path_Elements* elements = nullptr;
    std::shared_mutex lock;                        // serialises insertion; guards the full-text and element maps
    std::pmr::memory_resource* allocator = nullptr;
};

// Prepares a zeroed table and seeds the empty path and both roots. The
// containers come from `allocator` (normally the owner's arena) and go with it;
// the table has no destroy operation. False when memory cannot be had.
bool sdf_path_table_init(Sdf_Path_Table* table, Token_Pool* pool, std::pmr::memory_resource* allocator,
                         uint32_t capacity);

// Node of an id (no lock); node 0 for ids beyond the table.
Sdf_Path_Node sdf_path_get_node(Sdf_Path_Table* table, Path_Id id);
Path_Id sdf_path_get_parent(Sdf_Path_Table* table, Path_Id id);
Path_Id sdf_path_get_prim_path(Sdf_Path_Table* table, Path_Id id);
// Element name: the selection of a variant selection (its set name when the
// selection is empty), the name of every other kind.
Token_Id sdf_path_get_name_token(Sdf_Path_Table* table, Path_Id id);
inline bool sdf_path_is_prim_path(Sdf_Path_Table* table, Path_Id id) {
    return sdf_path_get_node(table, id).kind == Sdf_Path_Node_Kind::Prim;
}
inline bool sdf_path_is_prim_property_path(Sdf_Path_Table* table, Path_Id id) {
    return sdf_path_get_node(table, id).kind == Sdf_Path_Node_Kind::Prim_Property;
}

// Lookup only: the property `name` of `prim` if it was ever interned.
std::pair<Path_Id, bool> sdf_path_find_property(Sdf_Path_Table* table, Path_Id prim, Token_Id name);
// Full text of a path (empty for id 0); the text belongs to the token pool.
std::string_view sdf_path_to_string(Sdf_Path_Table* table, Token_Pool* pool, Path_Id id);
// True when `prefix` is `path` or one of its ancestors.
bool sdf_path_has_prefix(Sdf_Path_Table* table, Path_Id path, Path_Id prefix);

std::pair<Path_Id, bool> sdf_path_append_child(Sdf_Path_Table* table, Token_Pool* pool, Path_Id parent,
                                               Token_Id name);
std::pair<Path_Id, bool> sdf_path_append_variant_selection(Sdf_Path_Table* table, Token_Pool* pool,
                                                           Path_Id prim, Token_Id set, Token_Id selection);
std::pair<Path_Id, bool> sdf_path_append_property(Sdf_Path_Table* table, Token_Pool* pool, Path_Id prim,
                                                  Token_Id name);
std::pair<Path_Id, bool> sdf_path_append_target(Sdf_Path_Table* table, Token_Pool* pool, Path_Id property,
                                                Path_Id target, bool is_mapper);
// Element of a binary crate path table: "[target]", ".mapper[target]",
// ".property", "{set=selection}" or a child name.
std::pair<Path_Id, bool> sdf_path_append_crate_element(Sdf_Path_Table* table, Token_Pool* pool,
                                                       Path_Id parent, std::string_view element,
                                                       bool is_property);

// ---------------------------------------------------------------------------
// Path text and path algebra.

// Interns the path written in `text`; (0, false) when it is malformed.
std::pair<Path_Id, bool> sdf_path_parse(Sdf_Path_Table* table, Token_Pool* pool, std::string_view text);
// Resolves `text` against an absolute prim-like anchor.
std::pair<Path_Id, bool> sdf_path_join(Sdf_Path_Table* table, Token_Pool* pool, Path_Id anchor,
                                       std::string_view text);
// The same path without variant selections; 0 when the rebuild fails.
Path_Id sdf_path_strip_all_variant_selections(Sdf_Path_Table* table, Token_Pool* pool, Path_Id path);
// Moves `path` from below `old_prefix` to below `new_prefix`.
std::pair<Path_Id, bool> sdf_path_replace_prefix(Sdf_Path_Table* table, Token_Pool* pool, Path_Id path,
                                                 Path_Id old_prefix, Path_Id new_prefix);

bool sdf_is_valid_identifier(std::string_view text);
bool sdf_is_valid_property_name(std::string_view text);
bool sdf_is_valid_variant_name(std::string_view text);

// Character classes behind the identifier rules, shared with the text-layer
// tokenizer. `sdf_decode_utf8` decodes one sequence at `i` and advances it
// (false for malformed, overlong or surrogate sequences); the two classes
// answer for non-ASCII code points only.
bool sdf_decode_utf8(std::string_view text, size_t& i, uint32_t& cp);
bool sdf_is_unicode_letter(uint32_t cp);
bool sdf_is_unicode_number(uint32_t cp);

}  // namespace usd
