// PLACEHOLDER until the text-layer and MaterialX-as-layer readers land: each of
// that work deletes its procedures here when it provides them in usda_reader.cpp
// and mtlx_reader.cpp. Until then text and MaterialX layers are refused.

#include "ir_scene/cpu/usd/sdf_format.h"

namespace usd {

bool usda_read_layer_from_bytes(Sdf_Layer*, Byte_Slice, std::string_view) { return false; }

bool mtlx_read_layer_from_bytes(Sdf_Layer*, Byte_Slice, std::string_view) { return false; }

void mtlx_collect_layer_deps(Sdf_Layer*, std::pmr::vector<std::string_view>*, std::pmr::memory_resource*) {}

}  // namespace usd
