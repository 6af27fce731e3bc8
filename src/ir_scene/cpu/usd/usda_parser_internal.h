#pragma once
// Shared state of one text-layer read: the parser record (source cursor, one
// token of look-ahead, the first error), the per-spec builders the readers write
// into, the tokenizer and the typed-value readers.
//
// Rules every reader procedure follows:
// - Tokens are taken through the look-ahead slot: `_usda_peek` fills it,
//   `_usda_next` empties it; only `_usda_scan_token` reads the bytes.
// - The first error wins. `_usda_error` records a message literal and the
//   current line once and returns false; every caller returns false in turn,
//   so a failure unwinds to the top of the read. Nothing is logged.
// - Builders, their lists and the maps live in the read's scratch allocator;
//   values, arrays, decoded strings and interned text go to the layer.
// - Builder name lists and field lists keep first-seen order and uniqueness;
//   once a list grows past USDA_LIST_INDEX_THRESHOLD entries a hash index
//   beside it keeps lookups constant-time, so 10^5 children stay linear.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/enum_table.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_values.h"

namespace usd {

// ---------------------------------------------------------------------------
// Tokens.
#define LMK_USDA_TOKEN_KIND_MEMBERS(X) \
    X(End_Of_Input, 0)                 \
    X(Error, 1)                        \
    X(Identifier, 2)                   \
    X(String, 3)                       \
    X(Asset_Ref, 4)                    \
    X(Path_Ref, 5)                     \
    X(Number, 6)                       \
    X(Left_Paren, 7)                   \
    X(Right_Paren, 8)                  \
    X(Left_Brace, 9)                   \
    X(Right_Brace, 10)                 \
    X(Left_Bracket, 11)                \
    X(Right_Bracket, 12)               \
    X(Equals, 13)                      \
    X(Comma, 14)                       \
    X(Colon, 15)                       \
    X(Semicolon, 16)                   \
    X(Dot, 17)                         \
    X(Ampersand, 18)
LMK_ENUM(Usda_Token_Kind, uint8_t, LMK_USDA_TOKEN_KIND_MEMBERS, "Unknown")

// One token. `text` is a view of the source bytes, or of a decoded copy in the
// layer's allocator (strings and asset paths with escapes), or of a merged
// array type name in the scratch allocator; empty for end of input and errors.
struct Usda_Token {
    Usda_Token_Kind kind = Usda_Token_Kind::End_Of_Input;
    std::string_view text;
    int64_t line = 0;
};

// List-op prefix of a statement.
enum class _Usda_List_Op_Mode : uint8_t { Explicit = 0, Prepend = 1, Append = 2, Delete = 3, Add = 4, Reorder = 5 };

// ---------------------------------------------------------------------------
// Builders.

// Lists longer than this get a hash index beside them.
inline constexpr size_t USDA_LIST_INDEX_THRESHOLD = 32;

// Open-addressing index of a list: slots hold position + 1 (0 = empty); the key
// of a slot is read from the list itself.
struct Usda_List_Index {
    std::pmr::vector<uint32_t> slots;
};

// Entry of a name list whose name was taken out again (see
// `_usda_register_property_on_parent`); never a real token id.
inline constexpr Token_Id USDA_REMOVED_NAME = 0xFFFFFFFFu;

// Names in first-seen order, each once. Long lists may hold USDA_REMOVED_NAME
// entries, which readers skip.
struct Usda_Name_List {
    std::pmr::vector<Token_Id> items;
    Usda_List_Index index;
};

struct Usda_Spec_Builder {
    Path_Id path = 0;
    Spec_Type spec_type = Spec_Type::Unknown;
    std::pmr::vector<Sdf_Field> fields;  // in order of first setting
    Usda_List_Index field_index;
    Usda_Name_List prim_children;
    Usda_Name_List property_children;
    Usda_Name_List variant_set_children;
    Usda_Name_List variant_children;
    Usda_Name_List late_properties;
};

inline constexpr uint32_t USDA_NO_BUILDER = 0xFFFFFFFFu;

// Bodies and dictionaries nest at most this deep, so that a hostile file fails
// with a message instead of exhausting a reader thread's stack.
inline constexpr int32_t USDA_MAX_NESTING = 256;
inline constexpr const char* USDA_TOO_DEEP = "Nesting too deep in .usda layer";

// Message recorded when scratch or layer memory runs out during a read.
inline constexpr const char* USDA_OUT_OF_MEMORY = "Out of memory while reading .usda layer";

struct _Usda_Parser {
    Sdf_Layer* layer = nullptr;
    Byte_Slice data;
    int64_t pos = 0;
    int64_t line = 1;
    Usda_Token peeked;
    bool has_peeked = false;
    bool has_error = false;
    const char* error_message = "";
    int64_t error_line = 0;
    int32_t depth = 0;  // nesting of prim and variant bodies and dictionaries
    std::pmr::memory_resource* scratch = nullptr;
    std::pmr::vector<Usda_Spec_Builder> builders;
    std::pmr::unordered_map<Path_Id, uint32_t> builder_index;
    std::pmr::unordered_map<Path_Id, bool> declared_properties;

    // Empty state over `data`; `scratch` holds builders, maps and scratch text.
    _Usda_Parser(Sdf_Layer* layer, Byte_Slice data, std::pmr::memory_resource* scratch);
};

// Reserves the builder tables and creates the pseudo-root builder ("/"). False
// (with the out-of-memory error recorded) when memory runs out.
bool _usda_parser_start(_Usda_Parser* p);

// One level of body or dictionary nesting: `_usda_enter_nesting` takes it (or
// records USDA_TOO_DEEP and fails past the bound), the guard gives it back.
struct _Usda_Nesting_Guard {
    _Usda_Parser* p = nullptr;
    ~_Usda_Nesting_Guard() {
        if (p) --p->depth;
    }
};
bool _usda_enter_nesting(_Usda_Parser* p, _Usda_Nesting_Guard* guard);

// Records `message` (a literal) and the current line unless an error is already
// recorded. Always returns false.
bool _usda_error(_Usda_Parser* p, const char* message);

// Index of the builder of `path`, created when absent; an Unknown type takes
// the first non-Unknown type asked for. USDA_NO_BUILDER after an allocation
// failure (recorded).
uint32_t _usda_get_or_create_builder(_Usda_Parser* p, Path_Id path, Spec_Type spec_type);
// Sets a field on the path's builder (created with type Unknown when absent):
// replaced in place when already set, appended otherwise.
bool _usda_set_field(_Usda_Parser* p, Path_Id path, Token_Id name, Value_Rep rep);
// Value of a field already set on the path's builder; never creates a builder.
std::pair<Value_Rep, bool> _usda_get_field(_Usda_Parser* p, Path_Id path, Token_Id name);
// Appends `token` unless the list holds it. False only when memory runs out
// (nothing is recorded here: the caller records it with its parser).
bool _usda_add_unique_token(Usda_Name_List* list, Token_Id token);
// Whether the list holds `token`.
bool _usda_name_list_contains(const Usda_Name_List* list, Token_Id token);
// Records a property name on its prim builder. A full declaration (late false)
// lists the name in `property_children` and takes it out of `late_properties`;
// a suffixed statement ("connect", "timeSamples", "spline") lists an undeclared
// name in `late_properties`.
bool _usda_register_property_on_parent(_Usda_Parser* p, Path_Id prim_path, Path_Id property_path,
                                       Token_Id property_name, bool late);

// ---------------------------------------------------------------------------
// Tokenizer.
Usda_Token _usda_scan_token(_Usda_Parser* p);
Usda_Token _usda_peek(_Usda_Parser* p);
// Takes the next token (the look-ahead first).
Usda_Token _usda_next(_Usda_Parser* p);
bool _usda_expect(_Usda_Parser* p, Usda_Token_Kind kind);
void _usda_consume_optional_separators(_Usda_Parser* p);
bool _usda_at_array_end(_Usda_Parser* p);
bool _usda_is_ident_start_at(Byte_Slice bytes, int64_t offset);
Usda_Token _usda_scan_number(_Usda_Parser* p, int64_t start_line);
Usda_Token _usda_scan_asset_ref(_Usda_Parser* p, int64_t start_line);
Usda_Token _usda_scan_path_ref(_Usda_Parser* p, int64_t start_line);
// Decodes a string literal's body into a new string from `allocator`.
std::string_view _usda_unescape_string(std::string_view text, char quote, bool triple_quoted,
                                       std::pmr::memory_resource* allocator);

// Scalar literals; on failure the value is zero, ok false and the error recorded.
std::pair<bool, bool> _usda_parse_bool(_Usda_Parser* p);
std::pair<double, bool> _usda_parse_f64(_Usda_Parser* p);
std::pair<double, bool> _usda_string_to_f64(std::string_view text);
// T is one of uint64_t, uint32_t, uint8_t, int32_t, int64_t.
template <typename T>
std::pair<T, bool> _usda_parse_scalar_number(_Usda_Parser* p);

// ---------------------------------------------------------------------------
// Typed values.

// Reads a value of the registry type `type_name`. `crate_type` is the row's
// type, or Value_Block / Animation_Block for "None" / "AnimationBlock";
// `is_array` is true only for a value read as an array.
bool _usda_parse_typed_value(_Usda_Parser* p, std::string_view type_name, Sdf_Value* value,
                             Crate_Value_Type* crate_type, bool* is_array);
bool _usda_parse_typed_array(_Usda_Parser* p, const Sdf_Value_Type_Info& row, Sdf_Value* value);
template <int N>
std::pair<std::array<double, N>, bool> _usda_parse_float_tuple(_Usda_Parser* p);
template <int N>
std::pair<std::array<int32_t, N>, bool> _usda_parse_int_tuple(_Usda_Parser* p);
bool _usda_parse_matrix2d(_Usda_Parser* p, Matrix2d* out);
bool _usda_parse_matrix3d(_Usda_Parser* p, Matrix3d* out);
bool _usda_parse_matrix4d(_Usda_Parser* p, Matrix4d* out);

// Nearest f16 of a double (ties to even, overflow to infinity).
Half _usda_f64_to_f16(double value);
// Nearest f32 of a double (ties to even, overflow to infinity).
float _usda_f64_to_f32(double value);

// ---------------------------------------------------------------------------
// Grammar, properties, metadata and list ops.

// Stores a value in the layer's unpacked-value store (marked as an array when
// asked) and sets it as a field of `path`.
bool _usda_set_value_field(_Usda_Parser* p, Path_Id path, Token_Id field, const Sdf_Value& value,
                           Crate_Value_Type crate_type, bool is_array = false);
// Stores a value; false (out-of-memory recorded) when the store cannot grow.
bool _usda_store_value(_Usda_Parser* p, const Sdf_Value& value, Crate_Value_Type crate_type, bool is_array,
                       Value_Rep* rep);
// Interns text in the layer's pool; the out-of-memory error when it cannot.
bool _usda_intern(_Usda_Parser* p, std::string_view text, Token_Id* out);

bool _usda_parse_prim_spec(_Usda_Parser* p, Path_Id parent);
bool _usda_parse_prim_or_variant_body(_Usda_Parser* p, Path_Id owner);
bool _usda_finalize_layer(_Usda_Parser* p);

bool _usda_parse_property_statement(_Usda_Parser* p, Path_Id prim);
bool _usda_parse_time_samples(_Usda_Parser* p, Path_Id attribute, std::string_view type_name);
bool _usda_parse_spline(_Usda_Parser* p, Path_Id attribute, const Sdf_Value_Type_Info& row);
bool _usda_parse_knot_tangent_tuple(_Usda_Parser* p, double* slope, double* width);

bool _usda_parse_layer_metadata_block(_Usda_Parser* p, Path_Id spec);
Token_Id _usda_map_metadata_key(Token_Pool* pool, Path_Id spec, std::string_view key);
bool _usda_parse_sublayers_metadata(_Usda_Parser* p, Path_Id spec);
bool _usda_parse_relocates_metadata(_Usda_Parser* p, Path_Id spec, Token_Id field);
bool _usda_parse_layer_offset_parens(_Usda_Parser* p, bool allow_custom_data, Layer_Offset* out);
bool _usda_parse_variants_selection_metadata(_Usda_Parser* p, Path_Id spec);
bool _usda_parse_dictionary(_Usda_Parser* p, Dictionary* out);
bool _usda_parse_generic_metadata_value(_Usda_Parser* p, Path_Id spec, std::string_view key, Token_Id field);

bool _usda_parse_references_metadata(_Usda_Parser* p, Path_Id spec, _Usda_List_Op_Mode mode);
bool _usda_parse_payload_metadata(_Usda_Parser* p, Path_Id spec, _Usda_List_Op_Mode mode);
bool _usda_parse_path_listop_metadata(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode);
bool _usda_parse_token_or_string_listop(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode,
                                        Crate_Value_Type crate_type);
// Typed prefixed metadata (`type key = value` after a list-op word).
bool _usda_parse_typed_listop_metadata(_Usda_Parser* p, Path_Id spec, std::string_view type_name, Token_Id field,
                                       _Usda_List_Op_Mode mode);
bool _usda_parse_int64_listop(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode);
bool _usda_parse_untyped_listop_metadata(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode);
// Path items of relationship targets and connections, merged into `field`.
bool _usda_apply_path_list_op(_Usda_Parser* p, Path_Id spec, Token_Id field, Slice<Path_Id> items,
                              _Usda_List_Op_Mode mode, bool is_clear);
bool _usda_parse_token_or_identifier_list(_Usda_Parser* p, bool validate, Slice<Token_Id>* out);

}  // namespace usd
