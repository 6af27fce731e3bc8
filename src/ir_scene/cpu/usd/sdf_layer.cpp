// Layer store: creation and destruction of layers, spec and field lookups, and
// the value store.

#include "ir_scene/cpu/usd/sdf_layer.h"

#include <algorithm>
#include <new>

#include "common/assert.h"
#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "logging/logger.h"
#include "common/memory.h"

namespace usd {

// Brings the record back to its zeroed state (the mutexes it holds are unlocked
// whenever this runs).
static void _layer_zero(Sdf_Layer* layer) {
    layer->~Sdf_Layer();
    new (layer) Sdf_Layer();
}

bool sdf_layer_init(Sdf_Layer* layer, Token_Pool* token_pool, Sdf_Path_Table* path_table,
                    std::pmr::memory_resource* backing) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    if (!backing) backing = std::pmr::get_default_resource();
    _layer_zero(layer);

    common::Arena* arena = common::arena_create(SDF_LAYER_ARENA_BLOCK, SDF_LAYER_ARENA_BLOCK, backing);
    if (!arena) return false;
    layer->arena = arena;
    layer->backing_allocator = backing;
    layer->arena_allocator = arena;
    layer->allocator = arena;

    if (token_pool && path_table) {
        layer->token_pool = token_pool;
        layer->path_table = path_table;
    } else {
        if (!token_pool_init(&layer->own_token_pool, backing, 512)) {
            common::arena_destroy(arena, backing);
            _layer_zero(layer);
            return false;
        }
        if (!sdf_path_table_init(&layer->own_path_table, &layer->own_token_pool, layer->allocator, 512)) {
            token_pool_destroy(&layer->own_token_pool);
            common::arena_destroy(arena, backing);
            _layer_zero(layer);
            return false;
        }
        layer->token_pool = &layer->own_token_pool;
        layer->path_table = &layer->own_path_table;
        layer->owns_pools = true;
    }

    try {
        void* index_mem = layer->allocator->allocate(sizeof(Sdf_Spec_Index), alignof(Sdf_Spec_Index));
        layer->spec_index = new (index_mem) Sdf_Spec_Index(layer->allocator);
        layer->spec_index->reserve(256);
        void* values_mem = layer->allocator->allocate(sizeof(Sdf_Unpacked_Values), alignof(Sdf_Unpacked_Values));
        layer->unpacked_values = new (values_mem) Sdf_Unpacked_Values(layer->allocator);
        layer->unpacked_values->reserve(64);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        sdf_layer_destroy(layer);
        return false;
    }
    return true;
}

void sdf_layer_destroy(Sdf_Layer* layer) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    for (const Sdf_Format_Info& row : SDF_FORMAT_REGISTRY)
        if (row.kind == layer->format && row.destroy) row.destroy(layer);

    // A layer can hold both a package and a mapping: a file whose name does not
    // say "package" is mapped, and then turns out by its content to be one, so
    // the package is opened over the mapped bytes. Both are released here.
    if (layer->has_archive) usdz_close(&layer->archive);
    mapped_file_release(&layer->source);

    if (layer->owns_pools) token_pool_destroy(&layer->own_token_pool);
    // The containers of the layer (spec index, unpacked values, own path table)
    // live in the arena and go with it.
    if (layer->arena) common::arena_destroy(layer->arena, layer->backing_allocator);
    _layer_zero(layer);
}

std::pair<Sdf_Spec, bool> sdf_layer_get_spec(Sdf_Layer* layer, Path_Id path) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    if (path == 0 || !layer->spec_index) return {Sdf_Spec{}, false};
    auto it = layer->spec_index->find(path);
    if (it == layer->spec_index->end() || it->second >= layer->specs.count) return {Sdf_Spec{}, false};
    return {layer->specs[it->second], true};
}

Spec_Type sdf_layer_get_spec_type(Sdf_Layer* layer, Path_Id path) {
    auto [spec, found] = sdf_layer_get_spec(layer, path);
    return found ? spec.spec_type : Spec_Type::Invalid;
}

static std::pair<Value_Rep, bool> _scan_fieldset_run(Sdf_Layer* layer, const Sdf_Spec& spec, Token_Id field) {
    uint64_t end = uint64_t(spec.fieldset_start) + spec.field_count;
    for (uint64_t i = spec.fieldset_start; i < end; ++i) {
        uint32_t index = layer->fieldsets[i];
        if (index == SDF_FIELDSET_END || index >= layer->fields.count) break;
        if (layer->fields[index].name == field) return {layer->fields[index].rep, true};
    }
    return {Value_Rep{}, false};
}

std::pair<Value_Rep, bool> sdf_spec_get_field_rep(Sdf_Layer* layer, const Sdf_Spec& spec, Token_Id field) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    if (field == 0 || spec.field_count == 0) return {Value_Rep{}, false};
    if (uint64_t(spec.fieldset_start) + spec.field_count > layer->fieldsets.count) return {Value_Rep{}, false};
    auto found = _scan_fieldset_run(layer, spec, field);
    if (found.second) return found;
    // Property lists are written under either name.
    const Token_Id property_children = token_id(Well_Known_Token::Property_Children);
    const Token_Id properties = token_id(Well_Known_Token::Properties);
    if (field == property_children) return _scan_fieldset_run(layer, spec, properties);
    if (field == properties) return _scan_fieldset_run(layer, spec, property_children);
    return {Value_Rep{}, false};
}

std::pair<Sdf_Value, bool> sdf_layer_get_field_value(Sdf_Layer* layer, Path_Id path, Token_Id field,
                                                     common::Src_Loc loc) {
    auto [spec, has_spec] = sdf_layer_get_spec(layer, path);
    if (!has_spec) return {Sdf_Value{}, false};
    auto [rep, has_field] = sdf_spec_get_field_rep(layer, spec, field);
    if (!has_field) return {Sdf_Value{}, false};
    return sdf_layer_unpack_value_rep(layer, rep, loc);
}

static uint64_t _decode_hash(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ull;
    key ^= key >> 33;
    return key;
}

// The slot holding `key`, or null. Lock-free: a slot's key is published after
// its value.
static const Sdf_Decode_Slot* _decode_table_find(const Sdf_Decode_Table* table, uint64_t key) {
    if (!table) return nullptr;
    for (uint64_t i = _decode_hash(key) & table->mask, n = 0; n <= table->mask; i = (i + 1) & table->mask, ++n) {
        uint64_t k = table->slots[i].key.load(std::memory_order_acquire);
        if (k == key) return &table->slots[i];
        if (k == 0) return nullptr;
    }
    return nullptr;
}

static Sdf_Decode_Table* _decode_table_new(std::pmr::memory_resource* allocator, uint64_t capacity) {
    auto* table = new (allocator->allocate(sizeof(Sdf_Decode_Table), alignof(Sdf_Decode_Table))) Sdf_Decode_Table();
    auto* slots = static_cast<Sdf_Decode_Slot*>(
        allocator->allocate(sizeof(Sdf_Decode_Slot) * capacity, alignof(Sdf_Decode_Slot)));
    for (uint64_t i = 0; i < capacity; ++i) new (&slots[i]) Sdf_Decode_Slot();
    table->mask = capacity - 1;
    table->slots = slots;
    return table;
}

static void _decode_slot_fill(Sdf_Decode_Table* table, uint64_t key, const Sdf_Value* value, bool ok) {
    uint64_t i = _decode_hash(key) & table->mask;
    while (table->slots[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & table->mask;
    table->slots[i].value = value;
    table->slots[i].ok = ok;
    table->slots[i].key.store(key, std::memory_order_release);
    ++table->used;
}

// Called with the layer's mutex held (the arena is not shared-safe). Keeps the
// load at most one half, so probes stay short and always end at an empty slot.
static void _decode_table_insert(Sdf_Layer* layer, uint64_t key, const std::pair<Sdf_Value, bool>& decoded) {
    std::pmr::memory_resource* a = layer->allocator;
    Sdf_Decode_Table* table = layer->decoded.load(std::memory_order_relaxed);
    if (!table || (table->used + 1) * 2 > table->mask + 1) {
        const uint64_t capacity = table ? (table->mask + 1) * 2 : 256;
        Sdf_Decode_Table* grown = _decode_table_new(a, capacity);
        if (table)
            for (uint64_t i = 0; i <= table->mask; ++i) {
                const Sdf_Decode_Slot& s = table->slots[i];
                uint64_t k = s.key.load(std::memory_order_relaxed);
                if (k != 0) _decode_slot_fill(grown, k, s.value, s.ok);
            }
        layer->decoded.store(grown, std::memory_order_release);
        table = grown;
    }
    const Sdf_Value* value = nullptr;
    if (decoded.second) value = new (a->allocate(sizeof(Sdf_Value), alignof(Sdf_Value))) Sdf_Value(decoded.first);
    _decode_slot_fill(table, key, value, decoded.second);
}

// Names a value that cannot be decoded, once (its failure is kept in the
// decode table): the prim and the property or field that hold it, and why.
// Called with the layer's mutex held. The owner is found by a scan of the
// specs, which the per-layer limit keeps to a few scans.
static void _name_damaged_value(Sdf_Layer* layer, uint64_t key, const std::string& why) {
    layer->damaged_values++;
    if (layer->damaged_values_named > SDF_LAYER_MAX_NAMED_DAMAGED_VALUES) return;
    if (layer->damaged_values_named++ == SDF_LAYER_MAX_NAMED_DAMAGED_VALUES) {
        logging::warn(logging::Category::USD, "Layer %q: further damaged values are left out without being named",
                      layer->identifier);
        return;
    }
    Path_Id owner = 0;
    Token_Id field = 0;
    for (uint64_t j = 0; j < layer->specs.count && owner == 0; ++j) {
        const Sdf_Spec& spec = layer->specs[j];
        const uint64_t end =
            std::min<uint64_t>(uint64_t(spec.fieldset_start) + spec.field_count, layer->fieldsets.count);
        for (uint64_t i = spec.fieldset_start; i < end; ++i) {
            const uint32_t index = layer->fieldsets[i];
            if (index >= layer->fields.count) break;
            if (value_rep_bits(layer->fields[index].rep) == key) {
                owner = spec.path;
                field = layer->fields[index].name;
                break;
            }
        }
    }
    const std::string_view field_name = token_to_string(layer->token_pool, field);
    if (owner == 0) {
        logging::warn(logging::Category::USD, "Layer %q: a damaged value is left out: %s", layer->identifier, why);
        return;
    }
    const Sdf_Path_Node node = sdf_path_get_node(layer->path_table, owner);
    const std::string_view owner_text = sdf_path_to_string(layer->path_table, layer->token_pool, owner);
    if (node.kind == Sdf_Path_Node_Kind::Prim_Property) {
        const std::string_view prim = sdf_path_to_string(layer->path_table, layer->token_pool, node.parent);
        const std::string_view name =
            token_to_string(layer->token_pool, sdf_path_get_name_token(layer->path_table, owner));
        logging::warn(logging::Category::USD, "Layer %q: prim %s, attribute %q (%s) is damaged and left out: %s",
                      layer->identifier, prim, name, field_name, why);
    } else {
        logging::warn(logging::Category::USD, "Layer %q: %s, field %q is damaged and left out: %s", layer->identifier,
                      owner_text, field_name, why);
    }
}

std::pair<Sdf_Value, bool> sdf_layer_unpack_value_rep(Sdf_Layer* layer, Value_Rep rep, common::Src_Loc loc) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    if (rep.is_unpacked) {
        auto read = [&]() -> std::pair<Sdf_Value, bool> {
            if (!layer->unpacked_values || rep.payload >= layer->unpacked_values->size()) return {Sdf_Value{}, false};
            return {(*layer->unpacked_values)[rep.payload], true};
        };
        // A finished layer's store no longer changes.
        if (layer->finished.load(std::memory_order_acquire)) return read();
        std::lock_guard<std::mutex> guard(layer->mutex);
        return read();
    }
    // Inlined scalars decode without the layer lock and allocate nothing, but
    // for matrices, which live behind a pointer. Everything else is decoded
    // once, under the lock, and then read from the layer's decode table.
    if (rep.is_inlined && !rep.is_array && !rep.is_array_edit) {
        const Crate_Value_Type type = value_rep_type(rep);
        const bool boxed = type == Crate_Value_Type::Matrix2d || type == Crate_Value_Type::Matrix3d ||
                           type == Crate_Value_Type::Matrix4d;
        if (!boxed) return crate_unpack_value_rep(layer, rep, loc);
    }
    const uint64_t key = value_rep_bits(rep);
    if (key == 0) return crate_unpack_value_rep(layer, rep, loc);
    if (const Sdf_Decode_Slot* hit = _decode_table_find(layer->decoded.load(std::memory_order_acquire), key))
        return {hit->value ? *hit->value : Sdf_Value{}, hit->ok};

    std::lock_guard<std::mutex> guard(layer->mutex);
    // Another thread may have decoded it while this one waited.
    if (const Sdf_Decode_Slot* hit = _decode_table_find(layer->decoded.load(std::memory_order_acquire), key))
        return {hit->value ? *hit->value : Sdf_Value{}, hit->ok};
    std::string why;
    std::pair<Sdf_Value, bool> result = crate_unpack_value_rep_explained(layer, rep, &why);
    if (!result.second) _name_damaged_value(layer, key, why);
    try {
        _decode_table_insert(layer, key, result);
    } catch (const std::bad_alloc&) {
        // Not kept: the next read decodes it again (nothing is lost).
    }
    return result;
}

void sdf_layer_mark_finished(Sdf_Layer* layer) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    layer->finished.store(true, std::memory_order_release);
}

Value_Rep sdf_layer_store_unpacked_value(Sdf_Layer* layer, const Sdf_Value& value, Crate_Value_Type type) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    LMK_ASSERT(!layer->finished.load(std::memory_order_acquire), "Sdf_Layer is finished; its values cannot change");
    LMK_ASSERT(layer->unpacked_values != nullptr, "Sdf_Layer is not initialised (call sdf_layer_init first)");
    std::lock_guard<std::mutex> guard(layer->mutex);
    uint64_t index = layer->unpacked_values->size();
    layer->unpacked_values->push_back(value);
    return value_rep_from_bits(VALUE_REP_BIT_UNPACKED | uint64_t(uint8_t(type)) << 48 | (index & VALUE_REP_PAYLOAD_MASK));
}

}  // namespace usd
