/*
 * Collects prims, attributes and field values as growable records, then flattens them into three
 * linked tables on the layer. Each define or set call finds or creates the record for a path
 * through `spec_index`, and attaches fields whose values already sit in the layer's store. Child
 * names gather on the parent record and become fields only in `sdf_builder_finalize`, so that call
 * has to come after the last definition. Records live in the builder's allocator, while what the
 * finished layer points at comes from the layer's own allocator.
 */
#include "ir_scene/cpu/usd/sdf_builder.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <new>

#include "common/assert.h"
#include "common/memory.h"

namespace usd {

namespace {

Value_Rep _store(Sdf_Builder* b, const Sdf_Value& value, Crate_Value_Type type) {
    return sdf_layer_store_unpacked_value(b->layer, value, type);
}

Token_Id _tok(Sdf_Builder* b, std::string_view text) { return token_intern(b->layer->token_pool, text); }

// The value is stored first and the field then points at the rep that comes back. Setting the same
// field again swaps the rep; the value stored earlier is not removed here.
void _set(Sdf_Builder* b, Path_Id path, Well_Known_Token field, const Sdf_Value& value, Crate_Value_Type type) {
    sdf_builder_set_field(b, path, token_id(field), _store(b, value, type));
}

}  // namespace

void sdf_builder_init(Sdf_Builder* builder, Sdf_Layer* layer, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(builder != nullptr, "Sdf_Builder pointer is nil");
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    LMK_ASSERT(layer->token_pool != nullptr, "Sdf_Layer token_pool is nil");
    LMK_ASSERT(layer->path_table != nullptr, "Sdf_Layer path_table is nil");
    builder->layer = layer;
    builder->allocator = allocator;
    builder->specs = std::pmr::polymorphic_allocator<>(allocator).new_object<std::pmr::vector<Sdf_Builder_Spec>>();
    builder->specs->reserve(64);
    builder->spec_index =
        std::pmr::polymorphic_allocator<>(allocator).new_object<std::pmr::unordered_map<Path_Id, uint32_t>>();
    builder->spec_index->reserve(64);
}

// Returns an index rather than a reference because a later `emplace_back` may move the records. A
// spec created as Unknown takes the first known type asked for, and a type once known is kept:
// asking for Prim on a Pseudo_Root record leaves it a Pseudo_Root.
uint32_t _sdf_builder_get_or_create_spec(Sdf_Builder* builder, Path_Id path, Spec_Type spec_type) {
    auto it = builder->spec_index->find(path);
    if (it != builder->spec_index->end()) {
        Sdf_Builder_Spec& spec = (*builder->specs)[it->second];
        if (spec.spec_type == Spec_Type::Unknown && spec_type != Spec_Type::Unknown) spec.spec_type = spec_type;
        return it->second;
    }
    uint32_t index = uint32_t(builder->specs->size());
    // `Sdf_Builder_Spec` declares no `allocator_type`, so the outer vector does not hand its own
    // allocator down. Passing it explicitly keeps the inner vectors in the same memory resource.
    Sdf_Builder_Spec& spec = builder->specs->emplace_back(builder->allocator);
    spec.path = path;
    spec.spec_type = spec_type;
    spec.fields.reserve(8);
    spec.prim_children.reserve(4);
    spec.property_children.reserve(4);
    spec.variant_set_children.reserve(2);
    spec.variant_children.reserve(2);
    (*builder->spec_index)[path] = index;
    return index;
}

// Keeps the order of first addition and ignores repeats, so defining the same child twice lists it
// once. The scan is linear in the number of children.
void _sdf_builder_add_unique_token(std::pmr::vector<Token_Id>* list, Token_Id token) {
    for (Token_Id t : *list)
        if (t == token) return;
    list->push_back(token);
}

// Field names stay unique within a spec: an existing field gets the new rep in place and keeps its
// position. A path not yet defined gets an Unknown record, which a later define call gives its
// type.
void sdf_builder_set_field(Sdf_Builder* builder, Path_Id path, Token_Id field, Value_Rep rep) {
    LMK_ASSERT(path != 0, "path_id is empty");
    Sdf_Builder_Spec& spec = (*builder->specs)[_sdf_builder_get_or_create_spec(builder, path, Spec_Type::Unknown)];
    for (Sdf_Field& f : spec.fields) {
        if (f.name == field) {
            f.rep = rep;
            return;
        }
    }
    spec.fields.push_back(Sdf_Field{field, rep});
}

// Defining an existing prim again resets its specifier to Def but adds no second record or child
// entry. An empty `type_name` writes no type field, so a type set earlier stays.
std::pair<Path_Id, bool> sdf_builder_define_prim(Sdf_Builder* builder, Path_Id parent, std::string_view name,
                                                 std::string_view type_name) {
    LMK_ASSERT(!name.empty(), "Prim name is empty");
    Sdf_Layer* layer = builder->layer;
    Token_Id name_token = _tok(builder, name);
    auto [path, ok] = sdf_path_append_child(layer->path_table, layer->token_pool, parent, name_token);
    if (!ok) return {0, false};
    // Path id 1 is treated as the root, which gets the Pseudo_Root type; another parent not seen
    // before is recorded as a Prim, though without a specifier of its own.
    uint32_t parent_index =
        _sdf_builder_get_or_create_spec(builder, parent, parent == 1 ? Spec_Type::Pseudo_Root : Spec_Type::Prim);
    // The parent is looked up again by index, and its list is finished before the child record is
    // created, since creating it may reallocate `specs`.
    _sdf_builder_add_unique_token(&(*builder->specs)[parent_index].prim_children, name_token);
    _sdf_builder_get_or_create_spec(builder, path, Spec_Type::Prim);
    _set(builder, path, Well_Known_Token::Specifier, sdf_value_specifier(Specifier::Def), Crate_Value_Type::Specifier);
    if (!type_name.empty())
        _set(builder, path, Well_Known_Token::Type_Name, sdf_value_token(_tok(builder, type_name)),
             Crate_Value_Type::Token);
    return {path, true};
}

// Works like `sdf_builder_define_prim`, but links the name into `property_children`. Type name,
// variability and custom = false are written on each call, so a repeated definition overwrites
// them, while a default or connections set earlier stay.
std::pair<Path_Id, bool> sdf_builder_define_attribute(Sdf_Builder* builder, Path_Id prim, std::string_view name,
                                                      std::string_view type_name, Variability variability) {
    LMK_ASSERT(prim != 0, "prim_path_id is empty");
    LMK_ASSERT(!name.empty(), "attr_name is empty");
    LMK_ASSERT(!type_name.empty(), "type_name is empty");
    Sdf_Layer* layer = builder->layer;
    Token_Id name_token = _tok(builder, name);
    auto [path, ok] = sdf_path_append_property(layer->path_table, layer->token_pool, prim, name_token);
    if (!ok) return {0, false};
    uint32_t prim_index = _sdf_builder_get_or_create_spec(builder, prim, Spec_Type::Prim);
    _sdf_builder_add_unique_token(&(*builder->specs)[prim_index].property_children, name_token);
    _sdf_builder_get_or_create_spec(builder, path, Spec_Type::Attribute);
    _set(builder, path, Well_Known_Token::Type_Name, sdf_value_token(_tok(builder, type_name)),
         Crate_Value_Type::Token);
    _set(builder, path, Well_Known_Token::Variability, sdf_value_variability(variability),
         Crate_Value_Type::Variability);
    _set(builder, path, Well_Known_Token::Custom, sdf_value_b(false), Crate_Value_Type::Bool);
    return {path, true};
}

void sdf_builder_set_attribute_default(Sdf_Builder* builder, Path_Id attribute, const Sdf_Value& value,
                                       Crate_Value_Type type) {
    LMK_ASSERT(attribute != 0, "attr_path_id is empty");
    _set(builder, attribute, Well_Known_Token::Default, value, type);
}

// Replaces the attribute's connections as a whole with one prepended list. An empty `targets`
// returns early and leaves earlier connections as they were, so it cannot be used to clear them.
void sdf_builder_set_connections(Sdf_Builder* builder, Path_Id attribute, Slice<const Path_Id> targets) {
    LMK_ASSERT(attribute != 0, "attr_path_id is empty");
    if (targets.empty()) return;
    std::pmr::memory_resource* a = builder->layer->allocator;
    auto* op = std::pmr::polymorphic_allocator<>(a).new_object<List_Op<Path_Id>>();
    // The targets are cloned into the layer's allocator because the list op has to outlive both
    // the caller's slice and the builder.
    op->prepended_items = slice_clone(targets.data, targets.count, a);
    _set(builder, attribute, Well_Known_Token::Connection_Paths, sdf_value_path_list_op(op),
         Crate_Value_Type::Path_List_Op);
}

void sdf_builder_add_internal_ref(Sdf_Builder* builder, Path_Id prim, Path_Id target_prim) {
    LMK_ASSERT(prim != 0, "prim_path_id is empty");
    LMK_ASSERT(target_prim != 0, "target_prim_path is empty");
    Sdf_Layer* layer = builder->layer;
    std::pmr::memory_resource* a = layer->allocator;
    Reference ref;
    ref.asset_path = 0;
    ref.prim_path = target_prim;
    auto it = builder->spec_index->find(prim);
    if (it != builder->spec_index->end()) {
        for (const Sdf_Field& f : (*builder->specs)[it->second].fields) {
            // Only an unpacked rep has a payload that is an index into `unpacked_values`, so other
            // reps are passed over.
            if (f.name != token_id(Well_Known_Token::References) || !f.rep.is_unpacked) continue;
            if (f.rep.payload >= layer->unpacked_values->size()) break;
            const Sdf_Value& stored = (*layer->unpacked_values)[f.rep.payload];
            // Leaving the loop here leads to the code below, which stores a fresh list op and
            // replaces the References field.
            if (stored.tag != Sdf_Value_Tag::Reference_List_Op || stored.reference_list_op == nullptr) break;
            List_Op<Reference>* op = stored.reference_list_op;
            Slice<Reference> grown = slice_clone(op->prepended_items.data, op->prepended_items.count + 1, a);
            grown[op->prepended_items.count] = ref;
            op->prepended_items = grown;
            return;
        }
    }
    auto* op = std::pmr::polymorphic_allocator<>(a).new_object<List_Op<Reference>>();
    op->prepended_items = slice_clone(&ref, 1, a);
    _set(builder, prim, Well_Known_Token::References, sdf_value_reference_list_op(op),
         Crate_Value_Type::Reference_List_Op);
}

bool sdf_builder_finalize(Sdf_Builder* builder) {
    Sdf_Layer* layer = builder->layer;
    std::pmr::memory_resource* a = layer->allocator;
    // Pairing a member pointer with its field token lets one loop handle the four child lists.
    struct Child_List {
        std::pmr::vector<Token_Id> Sdf_Builder_Spec::*list;
        Well_Known_Token field;
    };
    static constexpr Child_List CHILD_LISTS[] = {
        {&Sdf_Builder_Spec::prim_children, Well_Known_Token::Prim_Children},
        {&Sdf_Builder_Spec::property_children, Well_Known_Token::Property_Children},
        {&Sdf_Builder_Spec::variant_set_children, Well_Known_Token::Variant_Set_Children},
        {&Sdf_Builder_Spec::variant_children, Well_Known_Token::Variant_Children},
    };
    // Child lists must become fields before the totals are counted, or the tables would be sized
    // too small. `_set` finds the existing record, so `specs` does not grow during the loop, and a
    // second finalize replaces these fields instead of adding duplicates.
    for (size_t i = 0; i < builder->specs->size(); ++i) {
        for (const Child_List& c : CHILD_LISTS) {
            const std::pmr::vector<Token_Id>& list = (*builder->specs)[i].*c.list;
            if (list.empty()) continue;
            Slice<Token_Id> copy = slice_clone(list.data(), list.size(), a);
            _set(builder, (*builder->specs)[i].path, c.field, sdf_value_token_array(copy),
                 Crate_Value_Type::Token_Vector);
        }
    }
    // Each spec with fields needs one extra fieldset slot for its end marker. Field counts of 2, 0
    // and 1 give field_total 3 and fieldset_total 3 + 2 = 5.
    uint64_t field_total = 0, fieldset_total = 0;
    for (const Sdf_Builder_Spec& s : *builder->specs) {
        field_total += s.fields.size();
        if (!s.fields.empty()) fieldset_total += s.fields.size() + 1;
    }
    Slice<Sdf_Spec> specs;
    Slice<Sdf_Field> fields;
    Slice<uint32_t> fieldsets;
    try {
        specs = {static_cast<Sdf_Spec*>(a->allocate(sizeof(Sdf_Spec) * builder->specs->size(), alignof(Sdf_Spec))),
                 builder->specs->size()};
        if (field_total)
            fields = {static_cast<Sdf_Field*>(a->allocate(sizeof(Sdf_Field) * field_total, alignof(Sdf_Field))),
                      field_total};
        if (fieldset_total)
            fieldsets = {static_cast<uint32_t*>(a->allocate(sizeof(uint32_t) * fieldset_total, alignof(uint32_t))),
                         fieldset_total};
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return false;
    }
    // With field counts 2, 0 and 1, `fieldsets` becomes 0, 1, END, 2, END. The specs start at 0, 3
    // and 3, so the empty one shares its start with the next and is told apart by its count of 0.
    uint32_t field_index = 0, fieldset_index = 0;
    for (size_t i = 0; i < builder->specs->size(); ++i) {
        const Sdf_Builder_Spec& s = (*builder->specs)[i];
        uint32_t n = uint32_t(s.fields.size());
        specs[i] = Sdf_Spec{s.path, fieldset_index, n, s.spec_type};
        if (n == 0) continue;
        for (uint32_t k = 0; k < n; ++k) {
            fields[field_index + k] = s.fields[k];
            fieldsets[fieldset_index + k] = field_index + k;
        }
        fieldsets[fieldset_index + n] = SDF_FIELDSET_END;
        field_index += n;
        fieldset_index += n + 1;
    }
    // The tables are assigned only after their allocations have succeeded, so the false return
    // above leaves the layer's earlier tables in place.
    layer->specs = specs;
    layer->fields = fields;
    layer->fieldsets = fieldsets;
    layer->spec_index->reserve(specs.count);
    for (uint32_t i = 0; i < specs.count; ++i) (*layer->spec_index)[specs[i].path] = i;
    return true;
}

}  // namespace usd
