#pragma once
// Layer store: one opened layer. It holds the specs the layer defines (one per
// path), the fields of each spec as (name, value reference) pairs, and the
// values, which crate layers keep encoded in their file bytes until someone
// asks for them and text-like layers keep decoded in `unpacked_values`.
//
// A reader fills a layer once; afterwards any number of threads read it. The
// spec, field and fieldset tables are never written again after reading, so
// they are read without locking. Every non-trivial crate decode goes through
// `mutex`, and so do reads of `unpacked_values` until the layer is marked
// finished: from then on the store never changes (adding to it stops the
// program), so its values are read without the lock.

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/enum_table.h"
#include "common/memory.h"
#include "common/src_loc.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/token_pool.h"
#include "ir_scene/cpu/usd/usdz_archive.h"

namespace usd {

// Layer content formats, in the numbering of the format registry.
#define LMK_SDF_FORMAT_KIND_MEMBERS(X) \
    X(Unknown, 0)                      \
    X(Usda, 1)                         \
    X(Usdc, 2)                         \
    X(Usdz, 3)                         \
    X(Mtlx, 4)
LMK_ENUM(Sdf_Format_Kind, uint8_t, LMK_SDF_FORMAT_KIND_MEMBERS, "?")

// One format argument of an identifier (owned copies).
struct Sdf_Format_Arg {
    std::string_view key;
    std::string_view value;
};

struct Sdf_Spec {
    Path_Id path = 0;
    uint32_t fieldset_start = 0;  // first entry in `fieldsets`
    uint32_t field_count = 0;
    Spec_Type spec_type = Spec_Type::Unknown;
};

struct Sdf_Field {
    Token_Id name = 0;
    Value_Rep rep{};
};

// Ends a fieldset run early (crate layers share runs between specs).
inline constexpr uint32_t SDF_FIELDSET_END = 0xFFFFFFFFu;

using Sdf_Spec_Index = std::pmr::unordered_map<Path_Id, uint32_t>;

// Crate values decoded once: an open-addressing table from rep bits to the
// decoded value, read without a lock. Slots are filled under the layer's mutex
// (value first, then the key with release order); a full table is replaced by
// one twice its size, and the old one stays readable in the arena until the
// layer goes, so a reader holding it never sees freed memory.
struct Sdf_Decode_Slot {
    std::atomic<uint64_t> key{0};  // rep bits; 0 is an empty slot
    const Sdf_Value* value = nullptr;
    bool ok = false;
};
struct Sdf_Decode_Table {
    uint64_t mask = 0;  // capacity - 1 (a power of two)
    uint64_t used = 0;  // written under the layer's mutex only
    Sdf_Decode_Slot* slots = nullptr;
};
using Sdf_Unpacked_Values = std::pmr::vector<Sdf_Value>;

// Layer arenas grow in blocks of this size.
inline constexpr size_t SDF_LAYER_ARENA_BLOCK = size_t(4) << 20;

struct Sdf_Layer {
    common::Arena* arena = nullptr;
    std::pmr::memory_resource* backing_allocator = nullptr;  // source of the arena record
    std::pmr::memory_resource* arena_allocator = nullptr;
    std::pmr::memory_resource* allocator = nullptr;  // layer data goes here
    std::mutex mutex;  // guards `unpacked_values` until `finished`, serialises crate decodes
    std::atomic<bool> finished{false};  // read completely; `unpacked_values` no longer changes
    Token_Pool* token_pool = nullptr;
    Sdf_Path_Table* path_table = nullptr;
    Token_Pool own_token_pool;
    Sdf_Path_Table own_path_table;
    bool owns_pools = false;
    Mapped_File source;     // file bytes of a layer opened from a plain file
    Usdz_Archive archive;   // the package of a layer opened from one
    Byte_Slice bytes;       // what the reader read; crate values decode from it later
    bool has_archive = false;
    Sdf_Format_Kind format = Sdf_Format_Kind::Unknown;
    Slice<Sdf_Format_Arg> format_args;
    Slice<std::string_view>* mtlx_include_paths = nullptr;
    std::string_view identifier;
    uint8_t crate_version[3] = {0, 0, 0};
    Slice<Token_Id> crate_tokens;
    Slice<Token_Id> crate_strings;
    Slice<Path_Id> crate_paths;
    Slice<Sdf_Field> fields;
    Slice<uint32_t> fieldsets;
    Slice<Sdf_Spec> specs;
    Sdf_Spec_Index* spec_index = nullptr;
    Sdf_Unpacked_Values* unpacked_values = nullptr;
    std::atomic<Sdf_Decode_Table*> decoded{nullptr};  // crate values decoded so far
    uint32_t damaged_values = 0;        // values found undecodable, each counted once (under `mutex`)
    uint32_t damaged_values_named = 0;  // values named in the log as undecodable (under `mutex`)
    // Why the read failed, when a reader could say: the member of a package,
    // the check that did not hold and the byte it was made at.
    std::string read_failure;
};

// Values of one layer that the log names as damaged; past these, one line says
// that further damaged values go unnamed.
inline constexpr uint32_t SDF_LAYER_MAX_NAMED_DAMAGED_VALUES = 16;

// Prepares a layer record (which must not be in use). With both pools given the
// layer shares them; otherwise it creates its own pair. `backing` supplies the
// arena record and the own token pool. False, with nothing left allocated, when
// memory cannot be had.
bool sdf_layer_init(Sdf_Layer* layer, Token_Pool* token_pool, Sdf_Path_Table* path_table,
                    std::pmr::memory_resource* backing = std::pmr::get_default_resource());
// Releases everything the layer holds (its file mapping and its package, its own
// pools and its arena) and zeroes the record; the record itself stays with its
// owner.
void sdf_layer_destroy(Sdf_Layer* layer);

// The spec at `path`; (zero spec, false) when the layer has none.
std::pair<Sdf_Spec, bool> sdf_layer_get_spec(Sdf_Layer* layer, Path_Id path);
// The spec's type; `Invalid` when the layer has no spec at `path`.
Spec_Type sdf_layer_get_spec_type(Sdf_Layer* layer, Path_Id path);
// The rep of a field of `spec`; "properties" and "propertyChildren" stand in for
// each other when the asked one is missing.
std::pair<Value_Rep, bool> sdf_spec_get_field_rep(Sdf_Layer* layer, const Sdf_Spec& spec, Token_Id field);
// Spec, field and decoded value in one call.
std::pair<Sdf_Value, bool> sdf_layer_get_field_value(Sdf_Layer* layer, Path_Id path, Token_Id field,
                                                     common::Src_Loc loc = common::Src_Loc::current());
// Decoded value of a rep: from the unpacked store, or through the crate decoder.
std::pair<Sdf_Value, bool> sdf_layer_unpack_value_rep(Sdf_Layer* layer, Value_Rep rep,
                                                      common::Src_Loc loc = common::Src_Loc::current());
// Marks a completely read layer finished: its stored values are read without
// the lock from then on. Called once the layer is read, before other threads
// can see it.
void sdf_layer_mark_finished(Sdf_Layer* layer);
// Appends an already decoded value and returns the rep that refers to it. The
// layer must not be finished.
Value_Rep sdf_layer_store_unpacked_value(Sdf_Layer* layer, const Sdf_Value& value, Crate_Value_Type type);

}  // namespace usd
