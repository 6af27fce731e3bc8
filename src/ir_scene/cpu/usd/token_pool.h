#pragma once
// Token pool: every name that scene data carries (field names, prim and
// property names, type names, asset paths, dictionary keys, the cached text of
// whole paths) is interned once and handled afterwards as a 32-bit id. All
// layers of a stage share one pool, so names compare as integers across layers.
//
// Ids are dense and assigned in interning order. The first 80 are fixed at
// initialisation (`Well_Known_Token`), so a field can be tested against an
// enumerator without any lookup. Lookups of existing texts and ids take no
// lock (the tables only grow and never move what they hold); insertion takes
// the lock exclusively and looks again, so concurrent interning of the same
// text always yields one id.

#include <cstdint>
#include <memory_resource>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/grow_only.h"

namespace usd {

using Token_Id = uint32_t;

enum class Well_Known_Token : uint32_t {
    Empty = 0,
    Default = 1,
    Time_Samples = 2,
    Spline = 3,
    Value_Clips = 4,
    Specifier = 5,
    Type_Name = 6,
    Variability = 7,
    Permission = 8,
    Custom = 9,
    Active = 10,
    Hidden = 11,
    Instanceable = 12,
    Kind = 13,
    Documentation = 14,
    Comment = 15,
    Default_Prim = 16,
    Up_Axis = 17,
    Meters_Per_Unit = 18,
    Time_Codes_Per_Second = 19,
    Frames_Per_Second = 20,
    Start_Time_Code = 21,
    End_Time_Code = 22,
    Sub_Layers = 23,
    Sub_Layer_Offsets = 24,
    Relocates = 25,
    Layer_Relocates = 26,
    Prim_Children = 27,
    Property_Children = 28,
    Properties = 29,
    Variant_Set_Children = 30,
    Variant_Children = 31,
    Variant_Set_Names = 32,
    Variant_Selection = 33,
    References = 34,
    Payload = 35,
    Inherit_Paths = 36,
    Specializes = 37,
    Api_Schemas = 38,
    Target_Paths = 39,
    Target_Children = 40,
    Connection_Paths = 41,
    Connection_Children = 42,
    Custom_Data = 43,
    Custom_Layer_Data = 44,
    Asset_Info = 45,
    Color_Space = 46,
    Display_Name = 47,
    Display_Group = 48,
    Display_Group_Order = 49,
    Allowed_Tokens = 50,
    Symmetry_Function = 51,
    Prefix_Substitutions = 52,
    Suffix_Substitutions = 53,
    Prim_Order = 54,
    Property_Order = 55,
    Owner = 56,
    Session_Owner = 57,
    Frame_Precision = 58,
    Start_Frame = 59,
    End_Frame = 60,
    Has_Owned_Sub_Layers = 61,
    Points = 62,
    Normals = 63,
    Velocities = 64,
    Accelerations = 65,
    Face_Vertex_Counts = 66,
    Face_Vertex_Indices = 67,
    Extent = 68,
    Orientation = 69,
    Double_Sided = 70,
    Subdivision_Scheme = 71,
    Visibility = 72,
    Purpose = 73,
    Xform_Op_Order = 74,
    Reset_Xform_Stack = 75,
    Interpolation = 76,
    Element_Size = 77,
    Indices = 78,
    Material_Binding = 79,
};

// Number of fixed ids (the empty token plus the well-known names).
inline constexpr uint32_t WELL_KNOWN_TOKEN_COUNT = 80;

// Text of each fixed id, indexed by the enumerator (entry 0 is empty).
extern const std::string_view _WELL_KNOWN_TOKEN_STRINGS[WELL_KNOWN_TOKEN_COUNT];

inline constexpr Token_Id token_id(Well_Known_Token t) { return static_cast<Token_Id>(t); }

using Token_Ids = Grow_Only_Array<std::string_view>;

// Open-addressing map from text to id. A slot keeps the text's address, length
// and hash beside the id, so a probe touches one slot and, on a hash match,
// the text bytes. The id is stored last (release), so a reader that sees it
// sees the rest of the slot. A full table is replaced by a larger one; the old
// table stays readable (chained through `retired`) until the pool is destroyed.
struct Token_Lookup_Slot {
    const char* data;
    size_t size;
    uint32_t hash;
    std::atomic<Token_Id> id;  // TOKEN_LOOKUP_EMPTY_SLOT in unused slots
};
inline constexpr Token_Id TOKEN_LOOKUP_EMPTY_SLOT = 0xFFFFFFFFu;

struct Token_Lookup {
    Token_Lookup_Slot* slots = nullptr;
    size_t capacity = 0;  // power of two; at most half of it is used
    size_t count = 0;
    Token_Lookup* retired = nullptr;  // the table this one replaced
};

// Reads of existing tokens (lookups and texts) take no lock: ids and their texts
// never move once published. Interning a new text takes `lock` exclusively.
struct Token_Pool {
    common::String_Pool strings;        // owns the bytes of every interned text
    Token_Ids* ids = nullptr;           // text of each id (the pool's own copy)
    std::atomic<Token_Lookup*> lookup{nullptr};  // text -> id, the empty text included
    std::shared_mutex lock;             // serialises interning
    std::pmr::memory_resource* allocator = nullptr;
};

// Prepares a zeroed pool and seeds the 80 fixed ids. False when memory for the
// tables cannot be had (the pool is then left zeroed).
bool token_pool_init(Token_Pool* pool, std::pmr::memory_resource* allocator, uint32_t capacity);
// Releases everything the pool owns. Not synchronised: no other thread may use
// the pool any more.
void token_pool_destroy(Token_Pool* pool);

// Id of `text`, created on first use. The empty text is id 0.
Token_Id token_intern(Token_Pool* pool, std::string_view text);
// Lookup only: (id, true) when `text` was interned, (0, false) otherwise.
std::pair<Token_Id, bool> token_find(Token_Pool* pool, std::string_view text);
// Text of an id; the empty string for id 0 and for ids the pool never handed
// out. The text is the pool's own copy and lives as long as the pool.
std::string_view token_to_string(Token_Pool* pool, Token_Id id);

}  // namespace usd
