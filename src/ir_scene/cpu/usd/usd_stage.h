#pragma once
// Composed USD stage: the records that composition builds over the layers of one
// stage, and the procedures that open, compose, query and release it.
//
// The model. A stage owns one growing arena (`arena`), one token pool and one
// path table shared by all of its layers (so a Token_Id or Path_Id means the
// same thing in every layer of the stage) and a registry of opened layers.
// Opening a stage reads the root layer, preloads every layer file the opened
// layers name in parallel waves, builds the root layer stack (the root layer
// and its sublayers, strongest first, with their time offsets and relocations),
// and then composes every prim reachable from "/" into a Usd_Prim_Record and
// every property of those prims into a Usd_Property_Record.
//
// A prim's composition is its prim index: the sites (a layer stack and a path
// in it, reached through some arc) and, derived from them, the nodes (one per
// layer holding a spec at a site), both strongest first. Child sites are derived
// from the parent's sites, so each prim costs the arcs it authors, never a
// recomposition of its ancestors. Arc expansion of a site runs in the order
// local, inherits, relocates, variants, references, payloads, variants again,
// specializes (`_pcp_expand_site_livrps`).
//
// Where things live. Records, slices, maps and layer stacks come from the
// stage's arena and go with it; only the token pool (caller's allocator) and the
// layers (their own arenas) have destroy steps. Scratch comes from the calling
// thread's temporary arena inside a scope that ends with each call.
//
// Failure. Composition never fails a stage: every problem is appended to
// `errors` (kinds below) and the offending arc or item is skipped. Nothing here
// prints or logs. Only a root layer that cannot be read (or memory running out
// during set-up) makes `usd_stage_open` fail; the stage is then zeroed.
//
// Threads. Opening and composition run on the calling thread; only the layer
// preload starts worker threads (at most PCP_PRELOAD_MAX_THREADS per wave, at
// most PCP_PRELOAD_MAX_WAVES waves), and joins them before it returns. After a
// successful open the records are read-only: any number of threads may read the
// stage through the lookups, which take no lock. Lazy layer opening during
// composition goes through the registry's own lock.
//
// Composition reads untrusted files, so it stays near-linear in what the files
// hold: name merges use hash sets, specs are found through a layer's spec index,
// population walks with an explicit stack (no recursion per hierarchy level),
// and a layer stack holds at most PCP_LAYER_STACK_MAX_ENTRIES layers.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/enum_table.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/layer_registry.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace usd {

// ---------------------------------------------------------------------------
// Named limits.

// Initial capacities of the stage's pools and containers.
inline constexpr uint32_t USD_STAGE_TOKEN_CAPACITY = 1024;
inline constexpr uint32_t USD_STAGE_PATH_CAPACITY = 1024;
// Layer preload: threads per wave and waves per preload.
inline constexpr uint32_t PCP_PRELOAD_MAX_THREADS = 8;
inline constexpr uint32_t PCP_PRELOAD_MAX_WAVES = 8;
// Entries of one layer stack. Sublayering the same file twice at each of n
// levels gives 2^n entries from n small files; past this many the rest of the
// stack is left out and recorded as unreadable sublayers (kind 1).
inline constexpr uint32_t PCP_LAYER_STACK_MAX_ENTRIES = 4096;

// ---------------------------------------------------------------------------
// Composition errors.

#define LMK_USD_STAGE_ERROR_KIND_MEMBERS(X)                                                            \
    X(None, 0)                                                                                         \
    X(Sublayer_Unreadable, 1) /* message: the asset path */                                            \
    X(Sublayer_Cycle, 2) /* "Sublayer cycle detected" */                                               \
    X(Sublayer_Offset_Scale, 3) /* "Sublayer offset scale must be > 0; reverting to default (0, 1)" */ \
    X(Reference_Unreadable, 4) /* message: the asset path */                                           \
    X(Reference_Target, 5) /* reference target problems */                                             \
    X(Arc_Offset_Scale, 6) /* reference or payload offset scale <= 0 */                                \
    X(Payload_Unreadable, 7) /* message: the asset path */                                             \
    X(Payload_Target, 8) /* payload target problems */                                                 \
    X(Inherit_Variant_Path, 9) /* inherit path with a variant selection */                             \
    X(Specialize_Variant_Path, 10) /* specializes path with a variant selection */                     \
    X(Arc_Cycle, 11) /* composition cycles */                                                          \
    X(Relocate_Invalid, 12) /* invalid or conflicting relocation */                                    \
    X(Arc_To_Relocation_Source, 13) /* reference or payload to a relocation source */                  \
    X(Target_Out_Of_Scope, 14) /* target or connection path outside a reference */
LMK_ENUM(Usd_Stage_Error_Kind, uint32_t, LMK_USD_STAGE_ERROR_KIND_MEMBERS, "?")

struct Usd_Stage_Error {
    Usd_Stage_Error_Kind kind = Usd_Stage_Error_Kind::None;
    Path_Id prim_path = 0;             // the prim being composed (or the spec that authored a relocation)
    Path_Id site_path = 0;             // the path the error is about
    std::string_view layer_identifier; // borrowed from the layer concerned
    std::string_view message;          // a constant text, or asset-path text held by the token pool
    std::string_view arc;              // "sublayer", "reference", "payload", "inherit", ... ("" when none)
    std::string_view asset_path;       // the arc's asset path as written ("" for none or internal arcs)
    std::string_view reason;           // why a layer could not be opened ("" when unknown), in the stage's arena
};

// Fixed message texts.
inline constexpr std::string_view USD_MSG_SUBLAYER_CYCLE = "Sublayer cycle detected";
inline constexpr std::string_view USD_MSG_SUBLAYER_OFFSET_SCALE =
    "Sublayer offset scale must be > 0; reverting to default (0, 1)";
inline constexpr std::string_view USD_MSG_ARC_OFFSET_SCALE =
    "Reference/Payload layerOffset scale must be > 0; reverting to default (0, 1)";
inline constexpr std::string_view USD_MSG_NO_DEFAULT_PRIM = "Referenced layer has no defaultPrim";
inline constexpr std::string_view USD_MSG_INVALID_TARGET_PRIM = "Invalid reference/payload target prim path";
inline constexpr std::string_view USD_MSG_UNRESOLVED_PRIM = "Unresolved reference/payload prim path";
inline constexpr std::string_view USD_MSG_UNRESOLVED_SUBROOT_PRIM = "Unresolved subroot reference/payload prim path";
inline constexpr std::string_view USD_MSG_INHERIT_VARIANT_PATH =
    "Inherit/Specialize paths cannot contain variant selections";
inline constexpr std::string_view USD_MSG_ARC_CYCLE = "Composition arc cycle detected";
inline constexpr std::string_view USD_MSG_ARC_CHAIN_TOO_DEEP =
    "Composition arc chain is deeper than 64 arcs; the rest of the chain is left out";
inline constexpr std::string_view USD_MSG_CO_RECURSIVE_CYCLE = "Co-recursive ancestor composition arc cycle detected";
inline constexpr std::string_view USD_MSG_INHERIT_ANCESTOR = "Cannot inherit/specialize ancestor or descendant prim";
inline constexpr std::string_view USD_MSG_ARC_CYCLE_SAME_STACK =
    "Reference/payload cycle to ancestor or descendant in same layer stack";
inline constexpr std::string_view USD_MSG_RELOCATE_SOURCE_NOT_PRIM = "Relocate source must be a prim path";
inline constexpr std::string_view USD_MSG_RELOCATE_SOURCE_ROOT =
    "Root prims or variant paths cannot be the source of a relocate";
inline constexpr std::string_view USD_MSG_RELOCATE_TARGET_NOT_PRIM = "Relocate target must be a prim path";
inline constexpr std::string_view USD_MSG_RELOCATE_TARGET_INVALID = "Invalid relocate target path";
inline constexpr std::string_view USD_MSG_RELOCATE_TARGET_NESTED =
    "Relocate target cannot be same as, ancestor of, or descendant of source";
inline constexpr std::string_view USD_MSG_RELOCATE_CONFLICT_SOURCE = "Conflicting relocate source path";
inline constexpr std::string_view USD_MSG_RELOCATE_CONFLICT_TARGET = "Conflicting relocate target path";
inline constexpr std::string_view USD_MSG_ARC_TO_RELOCATION_SOURCE = "Cannot reference/payload the source of a relocation";
inline constexpr std::string_view USD_MSG_TARGET_OUT_OF_SCOPE =
    "Target/connection path refers to an object outside the scope of the reference";

// ---------------------------------------------------------------------------
// Map functions: translate paths from an arc target's namespace into the
// stage's, and times from the target's time into stage time (t -> offset +
// scale x t).

struct Pcp_Path_Pair {
    Path_Id source = 0;
    Path_Id target = 0;  // 0 blocks the source subtree
};

struct Pcp_Map_Function {
    Slice<Pcp_Path_Pair> pairs;   // among pairs of equal source depth the earlier one wins
    bool has_root_identity = false;  // paths no pair covers map to themselves
    double offset = 0.0;
    double scale = 1.0;
};

// ---------------------------------------------------------------------------
// Layer stacks.

struct Pcp_Layer_Stack_Entry {
    Sdf_Layer* layer = nullptr;
    double offset = 0.0;  // a time t of `layer` is offset + scale x t in the root layer
    double scale = 1.0;
};

struct Pcp_Layer_Stack {
    Sdf_Layer* root_layer = nullptr;       // also the cache key
    Slice<Pcp_Layer_Stack_Entry> layers;   // strongest first; entry 0 is the root (0, 1)
    Slice<Relocate> relocates;             // accepted relocations, in the order met
    Slice<Relocate> relocation_map;        // relocates, then the derived closure entries
    // Source path -> index in `relocation_map` (sources are unique there), so
    // that relocation lookups cost the depth of a path, not the number of
    // relocations. Null when there are none (or for a stack assembled by hand:
    // the lookups then scan `relocation_map`).
    const std::pmr::unordered_map<Path_Id, uint32_t>* relocation_index = nullptr;
    // Parent path -> indices (ascending) of the `relocates` entries whose
    // source or target is a child of it: the entries that change that
    // parent's child names. Null like `relocation_index`.
    const std::pmr::unordered_map<Path_Id, Slice<uint32_t>>* relocates_by_parent = nullptr;
};

// ---------------------------------------------------------------------------
// Prim index.

#define LMK_PCP_ARC_TYPE_MEMBERS(X) \
    X(Local, 0)                     \
    X(Inherit, 1)                   \
    X(Variant, 2)                   \
    X(Relocate, 3)                  \
    X(Reference, 4)                 \
    X(Payload, 5)                   \
    X(Specialize, 6)
LMK_ENUM(Pcp_Arc_Type, uint8_t, LMK_PCP_ARC_TYPE_MEMBERS, "?")

// One arc target of a prim index.
struct Pcp_Site {
    Pcp_Layer_Stack* layer_stack = nullptr;
    Path_Id path = 0;           // prim path in that layer stack, variant selections included
    Pcp_Arc_Type arc = Pcp_Arc_Type::Local;
    Pcp_Map_Function map;       // site namespace and time -> stage
    double offset = 0.0;        // site time offset (layer offsets are applied per node)
    double scale = 1.0;
    uint16_t origin_depth = 0;
    uint16_t strength = 0;      // sort key: 0 at the prim's own local site
    bool implied = false;       // implied by an inherit or specialize in another layer stack
    bool inert = false;         // contributes no specs, selections, child names or arcs of its own
};

// One spec that contributes to a prim.
struct Pcp_Node {
    Sdf_Layer* layer = nullptr;
    Pcp_Layer_Stack* layer_stack = nullptr;
    Path_Id path = 0;           // the site path
    uint32_t spec_index = 0;    // index into layer->specs
    Pcp_Arc_Type arc = Pcp_Arc_Type::Local;
    Pcp_Map_Function map;
    double offset = 0.0;        // site offset + site scale x layer offset in its stack
    double scale = 1.0;         // site scale x layer scale in its stack
    uint16_t origin_depth = 0;
    uint16_t strength = 0;
    bool implied = false;
};

// A site being expanded (cycle detection).
struct Pcp_Expansion_Entry {
    Pcp_Layer_Stack* layer_stack = nullptr;
    Path_Id path = 0;
};

using Pcp_Site_List = std::pmr::vector<Pcp_Site>;
using Pcp_Node_List = std::pmr::vector<Pcp_Node>;
using Pcp_Selection_List = std::pmr::vector<Variant_Selection_Entry>;
using Pcp_Expansion_Stack = std::pmr::vector<Pcp_Expansion_Entry>;

// ---------------------------------------------------------------------------
// Composed records.

struct Usd_Prim_Record {
    Path_Id path = 0;
    Path_Id parent = 0;         // 0 for "/"
    Token_Id name = 0;          // last element (the selection for a variant-selection element)
    Specifier specifier = Specifier::Over;
    Token_Id type_name = 0;
    Token_Id kind = 0;
    bool active = true;
    bool defined = false;       // this prim and all its ancestors are Def or Class
    bool abstract = false;      // this prim or an ancestor is a Class
    bool is_model = false;
    bool is_instance = false;   // instanceable with composition arcs
    bool has_arcs = false;      // some site reached through an arc other than Local
    uint64_t instance_key = 0;  // 0 unless an instance
    Path_Id prototype = 0;      // for an instance, the first prim with the same key
    Slice<Pcp_Site> sites;      // strongest first
    Slice<Pcp_Node> nodes;      // strongest first
    Slice<Variant_Selection_Entry> variant_selections;
    Slice<Token_Id> children;          // ordered child names
    Slice<Token_Id> removed_children;  // names relocated away from this prim
    Slice<Token_Id> property_names;    // in property order
};

// One spec of a property, taken from one prim node.
struct Usd_Property_Node {
    Sdf_Layer* layer = nullptr;
    Pcp_Layer_Stack* layer_stack = nullptr;
    Path_Id path = 0;           // property path in that layer (node path + name)
    uint32_t spec_index = 0;
    Spec_Type spec_type = Spec_Type::Unknown;
    Pcp_Map_Function map;
    double offset = 0.0;
    double scale = 1.0;
};

struct Usd_Property_Record {
    Path_Id path = 0;
    Token_Id name = 0;
    Spec_Type spec_type = Spec_Type::Unknown;  // of the strongest spec node
    Token_Id type_name = 0;                    // first non-empty, strongest first
    Variability variability = Variability::Varying;  // weakest authored value
    bool custom = false;                       // any spec says true
    Slice<Usd_Property_Node> spec_nodes;       // strongest first
    Slice<Path_Id> target_paths;               // relationship targets, stage namespace
    Slice<Path_Id> connection_paths;           // attribute connections, stage namespace
};

// ---------------------------------------------------------------------------
// The stage.

using Usd_Layer_Stack_Cache = std::pmr::unordered_map<Sdf_Layer*, Pcp_Layer_Stack*>;
using Usd_Path_Index = std::pmr::unordered_map<Path_Id, uint32_t>;

struct Usd_Stage {
    common::Pass_Arena arena;                        // backing = the caller's allocator
    std::pmr::memory_resource* allocator = nullptr;  // the arena
    Token_Pool* token_pool = nullptr;                // -> token_pool_storage
    Sdf_Path_Table* path_table = nullptr;            // -> path_table_storage
    Token_Pool token_pool_storage;                   // caller's allocator; destroyed explicitly
    Sdf_Path_Table path_table_storage;               // arena memory
    bool owns_pools = false;
    Layer_Registry registry;
    Sdf_Layer* root_layer = nullptr;
    Pcp_Layer_Stack* root_layer_stack = nullptr;
    Usd_Layer_Stack_Cache layer_stack_cache;
    bool load_payloads = false;                      // true after set-up
    Slice<Path_Id> population_mask;                  // empty: compose everything
    Token_Id default_prim = 0;
    Token_Id up_axis = 0;                            // "Y" after set-up
    double meters_per_unit = 0.0;                    // 0.01 after set-up
    double time_codes_per_second = 0.0;              // 24 after set-up
    double frames_per_second = 0.0;                  // 24 after set-up
    double start_time_code = 0.0;
    double end_time_code = 0.0;
    std::pmr::vector<Usd_Prim_Record> prims;         // depth-first pre-order
    Usd_Path_Index prim_index;
    std::pmr::vector<Usd_Property_Record> properties;
    Usd_Path_Index property_index;
    std::pmr::unordered_map<uint64_t, Path_Id> instance_prototypes;
    std::pmr::vector<Path_Id> prototypes;
    std::pmr::vector<Usd_Stage_Error> errors;        // in recording order
};

// ---------------------------------------------------------------------------
// Opening and destruction.

// Fills a zeroed (or destroyed) stage from the file at `file_path` (absolute,
// or as the registry resolves it without an anchor). True when the root layer
// opened; composition problems are recorded in `errors`. On false the stage is
// zeroed and owns nothing. The arena's control record and the token pool come
// from `allocator`. An empty path stops the program ("file_path must not be empty").
// On false, `failure` (when given) says why the root layer did not open.
bool usd_stage_open(Usd_Stage* stage, std::string_view file_path,
                    std::pmr::memory_resource* allocator = std::pmr::get_default_resource(),
                    std::string* failure = nullptr);
// Releases everything the stage owns and zeroes it; a zeroed stage is left alone.
void usd_stage_destroy(Usd_Stage* stage);

// The steps of `usd_stage_open`, for callers that set a population mask or
// turn payloads off between set-up and population:
//   usd_stage_init; layer_registry_get_or_open (no anchor); preload;
//   usd_stage_populate_from_layer.
bool usd_stage_init(Usd_Stage* stage, std::pmr::memory_resource* allocator);
// Builds the root layer stack, reads the stage metadata, composes every prim
// and then every property. `root_layer` must be registered in the stage.
void usd_stage_populate_from_layer(Usd_Stage* stage, Sdf_Layer* root_layer);

// One line of text for a recorded error: the prim, the arc with its asset
// path as written, the problem and the layer concerned.
std::string usd_stage_error_text(const Usd_Stage* stage, const Usd_Stage_Error& error);
// Logs every distinct recorded error once at Warn, errors that differ only in
// their prim as one line naming the first prim and how many more (at most
// `max_lines`, then one line with the number left unlisted), and returns how
// many distinct errors there are.
size_t usd_stage_log_errors(const Usd_Stage* stage, size_t max_lines = 100);
// Values the stage's layers held that could not be decoded (each named in the
// log when first met), over every layer read so far.
size_t usd_stage_damaged_value_count(Usd_Stage* stage);
// Lower-case word of an arc type ("reference", "inherit", ...).
const char* pcp_arc_word(Pcp_Arc_Type arc);

// ---------------------------------------------------------------------------
// Layer preload.

// What one preload did (for tests and benchmarks).
struct Pcp_Preload_Stats {
    uint32_t waves = 0;             // waves that queued at least one asset
    uint32_t queued = 0;            // identifiers queued over all waves
    uint32_t threads_started = 0;   // worker threads over all waves
    uint32_t opened_on_caller = 0;  // single-asset waves run on the calling thread
};

// Opens, in parallel waves, every layer file that the registered layers name
// (references, payloads, sublayers, format dependencies), so that composition
// finds them registered. At most `max_threads` (capped at
// PCP_PRELOAD_MAX_THREADS) workers per wave; a wave of one asset runs on the
// calling thread. Failures are silent: composition asks again and records them.
void layer_registry_preload_wavefront(Layer_Registry* registry, Sdf_Layer* root_layer,
                                      uint32_t max_threads = PCP_PRELOAD_MAX_THREADS,
                                      Pcp_Preload_Stats* stats = nullptr);

// ---------------------------------------------------------------------------
// Layer stacks.

// The cached stack of `root_layer`, built (and its errors recorded) on first
// request.
Pcp_Layer_Stack* pcp_build_layer_stack(Usd_Stage* stage, Sdf_Layer* root_layer);

// ---------------------------------------------------------------------------
// Map functions and relocations.

std::pair<Path_Id, bool> pcp_map_source_to_target(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path);
std::pair<Path_Id, bool> pcp_map_target_to_source(Sdf_Path_Table* table, Token_Pool* pool,
                                                  const Pcp_Map_Function* map, Path_Id path);
// The map that applies `inner` first and `outer` second.
Pcp_Map_Function pcp_map_compose(Sdf_Path_Table* table, Token_Pool* pool, const Pcp_Map_Function* outer,
                                 const Pcp_Map_Function* inner, std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// Prim index.

// ---------------------------------------------------------------------------
// Prim metadata, instancing key and child order (steps of the prim index).

// Dictionary order of names: letters compare alphabetically across case, '_'
// before letters, digit runs as numbers.
bool pcp_name_less(std::string_view a, std::string_view b);


// ---------------------------------------------------------------------------
// Population and lookups.

std::pair<Usd_Prim_Record*, bool> usd_stage_get_prim_by_id(Usd_Stage* stage, Path_Id prim_path);
std::pair<Usd_Property_Record*, bool> usd_stage_get_property_by_id(Usd_Stage* stage, Path_Id property_path);
std::pair<Slice<Path_Id>, bool> usd_resolve_connections_by_id(Usd_Stage* stage, Path_Id prim_path,
                                                               Token_Id attribute_name);
// The root and its active composed descendants, breadth first.
Slice<Path_Id> usd_collect_subtree_prim_ids(Usd_Stage* stage, Path_Id root, std::pmr::memory_resource* allocator);

}  // namespace usd
