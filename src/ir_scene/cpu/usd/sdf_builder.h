#pragma once
// Spec builder: builds a layer programmatically. Callers define prims and
// attributes, set fields, connect attributes and add internal references; the
// builder keeps one record per spec path and, when finalised, writes the
// layer's spec, field and fieldset tables as a file reader would have. Values
// go straight into the layer's unpacked-value store.

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ir_scene/cpu/usd/sdf_layer.h"

namespace usd {

struct Sdf_Builder_Spec {
    Path_Id path = 0;
    Spec_Type spec_type = Spec_Type::Unknown;
    std::pmr::vector<Sdf_Field> fields;
    std::pmr::vector<Token_Id> prim_children;
    std::pmr::vector<Token_Id> property_children;
    std::pmr::vector<Token_Id> variant_set_children;
    std::pmr::vector<Token_Id> variant_children;

    explicit Sdf_Builder_Spec(std::pmr::memory_resource* a)
        : fields(a), prim_children(a), property_children(a), variant_set_children(a), variant_children(a) {}
};

struct Sdf_Builder {
    Sdf_Layer* layer = nullptr;
    std::pmr::vector<Sdf_Builder_Spec>* specs = nullptr;
    std::pmr::unordered_map<Path_Id, uint32_t>* spec_index = nullptr;
    std::pmr::memory_resource* allocator = nullptr;
};

// Records the layer (initialised, with token pool and path table) and reserves
// the records. The builder's arrays come from `allocator` and go with it.
void sdf_builder_init(Sdf_Builder* builder, Sdf_Layer* layer, std::pmr::memory_resource* allocator);

void sdf_builder_set_field(Sdf_Builder* builder, Path_Id path, Token_Id field, Value_Rep rep);
// (0, false) when the name does not form a path; nothing is recorded then.
std::pair<Path_Id, bool> sdf_builder_define_prim(Sdf_Builder* builder, Path_Id parent, std::string_view name,
                                                 std::string_view type_name);
std::pair<Path_Id, bool> sdf_builder_define_attribute(Sdf_Builder* builder, Path_Id prim, std::string_view name,
                                                      std::string_view type_name, Variability variability);
void sdf_builder_set_attribute_default(Sdf_Builder* builder, Path_Id attribute, const Sdf_Value& value,
                                       Crate_Value_Type type);
void sdf_builder_set_connections(Sdf_Builder* builder, Path_Id attribute, Slice<const Path_Id> targets);
void sdf_builder_add_internal_ref(Sdf_Builder* builder, Path_Id prim, Path_Id target_prim);
// Writes the layer's tables; false when they cannot be allocated.
bool sdf_builder_finalize(Sdf_Builder* builder);

}  // namespace usd
