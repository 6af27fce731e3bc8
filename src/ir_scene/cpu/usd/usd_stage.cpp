// Stage record: set-up, opening, stage metadata, destruction, error recording
// and the record lookups.

#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "common/format.h"
#include "logging/logger.h"
#include "common/memory.h"

namespace usd {

// The words are string literals, so they live for the whole program and an error record may keep a
// view of one without copying it.
const char* pcp_arc_word(Pcp_Arc_Type arc) {
    switch (arc) {
        case Pcp_Arc_Type::Local: return "local";
        case Pcp_Arc_Type::Inherit: return "inherit";
        case Pcp_Arc_Type::Variant: return "variant";
        case Pcp_Arc_Type::Relocate: return "relocate";
        case Pcp_Arc_Type::Reference: return "reference";
        case Pcp_Arc_Type::Payload: return "payload";
        case Pcp_Arc_Type::Specialize: return "specialize";
    }
    // Reached only by a value outside the enumerators, since the switch has no default.
    return "arc";
}

namespace {

// Back to the state of a freshly constructed record. Containers that allocate
// from the arena must be released before the arena is.
void _stage_zero(Usd_Stage* stage) {
    // This runs destructors and default initialisers only. It does not destroy the arena, the
    // token pool or the registry's layers, so a caller that still needs the arena copies its
    // handle out first. The object is alive again afterwards, so it can be zeroed or set up once
    // more.
    std::destroy_at(stage);
    std::construct_at(stage);
}

// Rebuilds a container member over `allocator`.
template <typename T>
void _reseat(T& member, std::pmr::memory_resource* allocator) {
    // Assignment would not do here: a pmr container keeps the memory resource it was constructed
    // with, so moving it to the arena takes a new construction. The old contents are lost, which
    // is why this belongs to set-up, while the containers are still empty.
    std::destroy_at(&member);
    std::construct_at(&member, allocator);
}

// f64 of a numeric metadata value; false for other kinds.
bool _numeric_value(const Sdf_Value& v, double* out) {
    // `out` is written only when the result is true. 64-bit integers beyond 2^53 may be rounded,
    // as a double cannot hold all of them.
    switch (v.tag) {
        case Sdf_Value_Tag::Int: *out = double(v.i32); return true;
        case Sdf_Value_Tag::UInt: *out = double(v.u32); return true;
        case Sdf_Value_Tag::Int64: *out = double(v.i64); return true;
        case Sdf_Value_Tag::UInt64: *out = double(v.u64); return true;
        case Sdf_Value_Tag::Half: *out = double(half_to_float(v.f16)); return true;
        case Sdf_Value_Tag::Float: *out = double(v.f32); return true;
        case Sdf_Value_Tag::Double: *out = v.f64; return true;
        case Sdf_Value_Tag::Time_Code: *out = v.time_code; return true;
        default: return false;
    }
}

}  // namespace

// Set-up goes arena, token pool, path table, registry, containers, and each failure undoes the
// steps before it. The stage must come in zeroed or destroyed, because the reset at the top would
// drop a live arena's handle without freeing its memory.
bool usd_stage_init(Usd_Stage* stage, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    if (allocator == nullptr) allocator = std::pmr::get_default_resource();
    _stage_zero(stage);
    if (!common::pass_arena_init(&stage->arena, allocator)) {
        _stage_zero(stage);
        return false;
    }
    // From here on this is the growing arena, not the caller's allocator; only the token pool
    // below still takes the caller's.
    stage->allocator = stage->arena.allocator;
    stage->load_payloads = true;
    stage->meters_per_unit = 0.01;
    stage->time_codes_per_second = 24.0;
    stage->frames_per_second = 24.0;

    if (!token_pool_init(&stage->token_pool_storage, allocator, USD_STAGE_TOKEN_CAPACITY)) {
        // `usd_stage_destroy` cannot unwind this yet, as it skips the token pool until
        // `owns_pools` is set. The handle is copied because `_stage_zero` clears the member that
        // holds it.
        common::Pass_Arena arena = stage->arena;
        _stage_zero(stage);
        common::pass_arena_destroy(&arena);
        return false;
    }
    if (!sdf_path_table_init(&stage->path_table_storage, &stage->token_pool_storage, stage->allocator,
                             USD_STAGE_PATH_CAPACITY)) {
        // The pool draws on the caller's allocator, so destroying the arena would not give its
        // memory back.
        token_pool_destroy(&stage->token_pool_storage);
        common::Pass_Arena arena = stage->arena;
        _stage_zero(stage);
        common::pass_arena_destroy(&arena);
        return false;
    }
    // These point into the stage itself, so a stage must stay at its address once set up; a copied
    // or moved one would still refer to the old pools.
    stage->token_pool = &stage->token_pool_storage;
    stage->path_table = &stage->path_table_storage;
    // Set only when both pools exist. From this point any failure can go through
    // `usd_stage_destroy`.
    stage->owns_pools = true;
    if (!layer_registry_init(&stage->registry, stage->token_pool, stage->path_table, stage->allocator)) {
        usd_stage_destroy(stage);
        return false;
    }
    // Allocation failures below arrive as exceptions and leave as a plain false, like the failures
    // above.
    try {
        // A default that stays when the root layer has no token for its up axis.
        stage->up_axis = token_intern(stage->token_pool, "Y");
        _reseat(stage->layer_stack_cache, stage->allocator);
        stage->layer_stack_cache.reserve(16);
        _reseat(stage->prims, stage->allocator);
        stage->prims.reserve(128);
        _reseat(stage->prim_index, stage->allocator);
        stage->prim_index.reserve(128);
        _reseat(stage->properties, stage->allocator);
        stage->properties.reserve(256);
        _reseat(stage->property_index, stage->allocator);
        stage->property_index.reserve(256);
        _reseat(stage->instance_prototypes, stage->allocator);
        stage->instance_prototypes.reserve(32);
        _reseat(stage->prototypes, stage->allocator);
        stage->prototypes.reserve(16);
        _reseat(stage->errors, stage->allocator);
        stage->errors.reserve(8);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        usd_stage_destroy(stage);
        return false;
    }
    return true;
}

bool usd_stage_open(Usd_Stage* stage, std::string_view file_path, std::pmr::memory_resource* allocator,
                    std::string* failure) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(!file_path.empty(), "file_path must not be empty");
    if (!usd_stage_init(stage, allocator)) {
        if (failure) *failure = "out of memory for the stage";
        return false;
    }
    // A root that does not read is the stage's failure, said by its caller.
    auto [root, ok] = layer_registry_open_root(&stage->registry, file_path);
    if (!ok || root == nullptr) {
        // The reason is asked for before the destroy, since the registry that knows it goes with
        // the stage.
        if (failure) *failure = layer_registry_open_problem(&stage->registry, nullptr, file_path);
        usd_stage_destroy(stage);
        return false;
    }
    layer_registry_preload_wavefront(&stage->registry, root);
    usd_stage_populate_from_layer(stage, root);
    return true;
}

void usd_stage_populate_from_layer(Usd_Stage* stage, Sdf_Layer* root_layer) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(root_layer != nullptr, "Sdf_Layer pointer is nil");
    stage->root_layer = root_layer;
    stage->root_layer_stack = pcp_build_layer_stack(stage, root_layer);

    uint64_t spec_count = 0;
    {
        // The block ends the shared lock before composition starts. Composition may open further
        // layers through this same lock, so holding it any longer could block the thread on
        // itself.
        std::shared_lock lock(stage->registry.lock);
        for (Sdf_Layer* layer : *stage->registry.layers)
            if (layer != nullptr) spec_count += layer->specs.count;
    }
    // A guess of one prim per six specs, never below 512: 6000 specs reserve 1000 records, while
    // 600 would give 100 and so reserve 512. Smaller stages keep the capacity from set-up. It only
    // saves regrowth; a wrong guess does no harm.
    if (spec_count > 512) {
        size_t n = std::max<size_t>(spec_count / 6, 512);
        stage->prims.reserve(n);
        stage->prim_index.reserve(n);
    }

    _usd_stage_read_metadata(stage, root_layer);
    _stage_compose_and_populate_subtree(stage, PATH_ABSOLUTE_ROOT, PATH_EMPTY);

    // Now the prim count is known, so properties are sized at six per prim with the same floor:
    // 100 prims reserve 600, 70 prims reserve 512.
    if (stage->prims.size() > 64) {
        size_t n = std::max<size_t>(6 * stage->prims.size(), 512);
        stage->properties.reserve(n);
        stage->property_index.reserve(n);
    }
    // Properties wait until every prim is composed, and each prim is passed by its index in
    // `prims`.
    for (uint32_t i = 0; i < stage->prims.size(); ++i) _stage_populate_prim_properties(stage, i);
}

// Reads the fields of the root layer's "/" spec only; sublayers are not consulted. A field that is
// absent, cannot be decoded or has an unsuitable type leaves the stage's value as it was, so the
// defaults from set-up survive.
void _usd_stage_read_metadata(Usd_Stage* stage, Sdf_Layer* root_layer) {
    auto [root_spec, found] = sdf_layer_get_spec(root_layer, PATH_ABSOLUTE_ROOT);
    if (!found) return;
    const Sdf_Spec spec = root_spec;
    // False covers both a missing field and one that fails to decode, and `out` is then untouched.
    // `v` is shared by all reads below and may hold an earlier field's value, so it must be looked
    // at only after a true result.
    auto read = [&](Well_Known_Token field, Sdf_Value* out) {
        auto [rep, has] = sdf_spec_get_field_rep(root_layer, spec, token_id(field));
        if (!has) return false;
        auto [value, ok] = sdf_layer_unpack_value_rep(root_layer, rep);
        if (!ok) return false;
        *out = value;
        return true;
    };
    Sdf_Value v;
    if (read(Well_Known_Token::Default_Prim, &v) && v.tag == Sdf_Value_Tag::Token) stage->default_prim = v.token;
    if (read(Well_Known_Token::Up_Axis, &v) && v.tag == Sdf_Value_Tag::Token) stage->up_axis = v.token;
    struct Numeric_Field {
        Well_Known_Token field;
        double* out;
        // Set for units and rates, where zero or less has no meaning. Start and end times may be
        // zero or negative.
        bool positive_only;
    } numeric[] = {
        {Well_Known_Token::Meters_Per_Unit, &stage->meters_per_unit, true},
        {Well_Known_Token::Time_Codes_Per_Second, &stage->time_codes_per_second, true},
        {Well_Known_Token::Frames_Per_Second, &stage->frames_per_second, true},
        {Well_Known_Token::Start_Time_Code, &stage->start_time_code, false},
        {Well_Known_Token::End_Time_Code, &stage->end_time_code, false},
    };
    for (const Numeric_Field& f : numeric) {
        double x = 0.0;
        if (!read(f.field, &v) || !_numeric_value(v, &x)) continue;
        // Written as a negated comparison so that NaN is refused too; `x <= 0.0` would let it
        // through. An authored metersPerUnit of 0 therefore leaves 0.01 in place.
        if (f.positive_only && !(x > 0.0)) continue;
        *f.out = x;
    }
}

void usd_stage_destroy(Usd_Stage* stage) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    // A null allocator marks a registry that was never set up. Together with the `owns_pools` and
    // arena tests, this lets the function take a zeroed or half-built stage and makes a second
    // call harmless. The path table needs no step of its own, as its memory is the arena's.
    if (stage->registry.allocator != nullptr) layer_registry_destroy(&stage->registry);
    if (stage->owns_pools) token_pool_destroy(&stage->token_pool_storage);
    // The containers live in the arena: release them first, then the arena.
    common::Pass_Arena arena = stage->arena;
    _stage_zero(stage);
    if (arena.arena != nullptr) common::pass_arena_destroy(&arena);
}

void _stage_record_error(Usd_Stage* stage, Usd_Stage_Error_Kind kind, Path_Id prim_path, Path_Id site_path,
                         std::string_view layer_identifier, std::string_view message, std::string_view arc,
                         std::string_view asset_path) {
    // The string views are stored as given, not copied, so their text must live as long as the
    // stage's errors. `reason` stays empty here.
    Usd_Stage_Error e;
    e.kind = kind;
    e.prim_path = prim_path;
    e.site_path = site_path;
    e.layer_identifier = layer_identifier;
    e.message = message;
    e.arc = arc;
    e.asset_path = asset_path;
    stage->errors.push_back(e);
}

void _stage_record_unreadable(Usd_Stage* stage, Usd_Stage_Error_Kind kind, Path_Id prim_path, Path_Id site_path,
                              Sdf_Layer* authoring_layer, std::string_view arc, std::string_view asset_path) {
    const std::string_view authoring_id = authoring_layer ? authoring_layer->identifier : std::string_view{};
    // The asset path serves as both message and asset path, as the unreadable kinds expect. The
    // error is recorded before its reason is looked up, so it is kept even when no reason is
    // known.
    _stage_record_error(stage, kind, prim_path, site_path, authoring_id, asset_path, arc, asset_path);
    const std::string why = layer_registry_open_problem(&stage->registry, authoring_layer, asset_path);
    if (why.empty()) return;
    // `why` is a local string and the record holds only a view, so the text is copied into the
    // arena, which frees it with the stage. It has no terminating zero; the view carries the
    // length.
    char* text = static_cast<char*>(stage->allocator->allocate(why.size(), 1));
    std::memcpy(text, why.data(), why.size());
    // Still the entry pushed above, as nothing has been recorded in between.
    stage->errors.back().reason = std::string_view(text, why.size());
}

namespace {

// The text of an error after its prim: the arc, the asset, what went wrong and
// the layer that says so.
std::string _error_detail(const Usd_Stage* stage, const Usd_Stage_Error& e) {
    auto path_text = [&](Path_Id p) {
        return std::string(sdf_path_to_string(stage->path_table, stage->token_pool, p));
    };
    // The problem with the layer that an asset path names is the layer itself,
    // and the message of these kinds is only that asset path.
    const bool unreadable = e.kind == Usd_Stage_Error_Kind::Sublayer_Unreadable ||
                            e.kind == Usd_Stage_Error_Kind::Reference_Unreadable ||
                            e.kind == Usd_Stage_Error_Kind::Payload_Unreadable;
    // For these kinds the layer named at the end is the one that wrote the faulty opinion; for the
    // others it is given simply as the layer concerned.
    const bool authored_in = unreadable || e.kind == Usd_Stage_Error_Kind::Sublayer_Offset_Scale ||
                             e.kind == Usd_Stage_Error_Kind::Arc_Offset_Scale ||
                             e.kind == Usd_Stage_Error_Kind::Relocate_Invalid;
    // An unreadable reference comes out as "reference @a.usd@: the layer could not be opened
    // (authored in root.usd)". With no arc, asset or site path the text begins with ": ", which
    // `usd_stage_error_text` and `usd_stage_log_errors` both test for.
    std::string out;
    if (!e.arc.empty()) out.append(e.arc).append(" ");
    if (!e.asset_path.empty()) out.append("@").append(e.asset_path).append("@");
    // The path the error is about, unless it is the prim itself.
    if (!unreadable && e.site_path != 0 && e.site_path != PATH_ABSOLUTE_ROOT && e.site_path != e.prim_path)
        out.append("<").append(path_text(e.site_path)).append(">");
    // An arc word with nothing after it leaves its space behind, and "sublayer : " would result.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    out.append(": ");
    if (unreadable) {
        out.append("the layer could not be opened");
        if (!e.reason.empty()) out.append(": ").append(e.reason);
    } else {
        out.append(e.message);
    }
    if (!e.layer_identifier.empty())
        out.append(authored_in ? " (authored in " : " (layer ").append(e.layer_identifier).append(")");
    return out;
}

// Neither 0 nor "/" points to a particular prim, so such errors are worded without a path.
bool _in_layer_stack(const Usd_Stage_Error& e) { return e.prim_path == 0 || e.prim_path == PATH_ABSOLUTE_ROOT; }

}  // namespace

// The result always ends with exactly the text of `_error_detail`; `usd_stage_log_errors` counts
// back from the end on that basis.
std::string usd_stage_error_text(const Usd_Stage* stage, const Usd_Stage_Error& e) {
    std::string out = _in_layer_stack(e)
                          ? "Composition error in the layer stack"
                          : "Composition error at " +
                                std::string(sdf_path_to_string(stage->path_table, stage->token_pool, e.prim_path));
    // The detail starts with the arc, or with ": " when there is none.
    std::string detail = _error_detail(stage, e);
    // Adds the separator only where the detail lacks it: "at /A" with "reference @a.usd@: ..."
    // needs one, while "at /A" with ": Sublayer cycle detected" already has it.
    if (detail.rfind(": ", 0) != 0) out.append(": ");
    return out + detail;
}

size_t usd_stage_log_errors(const Usd_Stage* stage, size_t max_lines) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    // Errors that differ only in their prim (one missing file referenced by
    // hundreds of prims) are one line: the first prim and how many more.
    struct Group {
        // Points into `stage->errors`, so nothing may be recorded while the groups are in use.
        const Usd_Stage_Error* first;
        std::string detail;
        size_t prims = 0;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> group_of;
    std::unordered_set<std::string> seen;
    for (const Usd_Stage_Error& e : stage->errors) {
        // Errors with the same full text count once, however often they were recorded.
        if (!seen.insert(usd_stage_error_text(stage, e)).second) continue;
        // The prefix keeps a layer stack error apart from a prim error with the same detail. Equal
        // stack errors have equal full text and were dropped above, so only prim groups can grow
        // past one.
        std::string key = (_in_layer_stack(e) ? "S" : "P") + _error_detail(stage, e);
        auto [it, added] = group_of.emplace(key, groups.size());
        if (added) groups.push_back({&e, key.substr(1), 0});
        groups[it->second].prims++;
    }
    size_t logged = 0;
    for (const Group& g : groups) {
        // Groups come in the order their first error was recorded. With `max_lines` 0 only the
        // closing count is logged.
        if (logged == max_lines) break;
        std::string text = usd_stage_error_text(stage, *g.first);
        if (g.prims > 1) {
            const std::string more = common::format(" and %d more prim%s", int(g.prims - 1), g.prims == 2 ? "" : "s");
            // Inserts right after the prim path, by stepping back over the detail and, if it was
            // added separately, the two characters of ": ". Three prims missing one file give
            // "Composition error at /A and 2 more prims: reference @a.usd@: ...".
            text.insert(text.size() - g.detail.size() - (g.detail.rfind(": ", 0) == 0 ? 0 : 2), more);
        }
        logging::warn(logging::Category::USD, "%s", text);
        ++logged;
    }
    if (groups.size() > logged)
        logging::warn(logging::Category::USD, "%d more composition errors are not listed",
                      int(groups.size() - logged));
    // Counts distinct errors before grouping, so three prims that miss the same file return 3
    // though they took one line.
    return seen.size();
}

size_t usd_stage_damaged_value_count(Usd_Stage* stage) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    size_t n = 0;
    // A stage that is zeroed has no layer list, and the answer is 0.
    if (stage->registry.layers == nullptr) return 0;
    std::shared_lock lock(stage->registry.lock);
    for (Sdf_Layer* layer : *stage->registry.layers) {
        if (layer == nullptr) continue;
        // Taken inside the registry's lock, which keeps the list steady during the walk. Code that
        // needs both locks must take them in this order, or the two could deadlock.
        std::lock_guard<std::mutex> guard(layer->mutex);
        n += layer->damaged_values;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Lookups. The records are read-only once the stage is open, so these take no
// lock and may run on any number of threads.

std::pair<Usd_Prim_Record*, bool> usd_stage_get_prim_by_id(Usd_Stage* stage, Path_Id prim_path) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    auto it = stage->prim_index.find(prim_path);
    // An index entry that points past the records counts as not found. The returned pointer refers
    // into the vector, so it stays valid only while `prims` does not grow.
    if (it == stage->prim_index.end() || it->second >= stage->prims.size()) return {nullptr, false};
    return {&stage->prims[it->second], true};
}

std::pair<Usd_Property_Record*, bool> usd_stage_get_property_by_id(Usd_Stage* stage, Path_Id property_path) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    auto it = stage->property_index.find(property_path);
    // Same range check and pointer lifetime as for prims, here over `properties`.
    if (it == stage->property_index.end() || it->second >= stage->properties.size()) return {nullptr, false};
    return {&stage->properties[it->second], true};
}

std::pair<Slice<Path_Id>, bool> usd_resolve_connections_by_id(Usd_Stage* stage, Path_Id prim_path,
                                                               Token_Id attribute_name) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    if (prim_path == 0 || attribute_name == 0) return {{}, false};
    // A property path that was never interned has no id, so no record can exist for it.
    auto [property_path, interned] = sdf_path_find_property(stage->path_table, prim_path, attribute_name);
    if (!interned) return {{}, false};
    auto [record, found] = usd_stage_get_property_by_id(stage, property_path);
    // An attribute without connections gives the same false as a missing one. On success the slice
    // is borrowed from the record, not copied for the caller.
    if (!found || record->connection_paths.empty()) return {{}, false};
    return {record->connection_paths, true};
}

Slice<Path_Id> usd_collect_subtree_prim_ids(Usd_Stage* stage, Path_Id root, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    if (root == 0) return {};
    auto [root_record, found] = usd_stage_get_prim_by_id(stage, root);
    // A root that was not composed gives an empty slice, with nothing allocated.
    if (!found) return {};
    (void)root_record;
    std::pmr::vector<Path_Id> list(allocator);
    list.push_back(root);
    // The list is both queue and result: children go on the end while the index moves forward,
    // which gives breadth-first order, such as "/", "/A", "/B", "/A/C". An index is needed because
    // a push may move the storage and invalidate iterators.
    for (size_t i = 0; i < list.size(); ++i) {
        auto [record, ok] = usd_stage_get_prim_by_id(stage, list[i]);
        // Children are filtered before they are pushed, so this matters for the root: an inactive
        // root is returned alone.
        if (!ok || !record->active) continue;
        for (Token_Id name : record->children) {
            auto [child, built] = sdf_path_append_child(stage->path_table, stage->token_pool, list[i], name);
            if (!built) continue;
            auto [child_record, composed] = usd_stage_get_prim_by_id(stage, child);
            // A child name need not have a composed record, so only names that lead to an active
            // one are followed.
            if (composed && child_record->active) list.push_back(child);
        }
    }
    // The result is a block of its own from the caller's allocator and outlives the working list.
    // The caller owns it, and freeing it takes the same size and alignment.
    Path_Id* out = static_cast<Path_Id*>(allocator->allocate(sizeof(Path_Id) * list.size(), alignof(Path_Id)));
    std::copy(list.begin(), list.end(), out);
    return {out, list.size()};
}

}  // namespace usd
