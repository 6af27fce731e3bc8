// PLACEHOLDER until the MaterialX-as-layer reader lands: that work deletes its
// procedures here when it provides them in mtlx_reader.cpp. Until then
// MaterialX layers are refused.

#include "ir_scene/cpu/usd/sdf_format.h"

namespace usd {

bool mtlx_read_layer_from_bytes(Sdf_Layer*, Byte_Slice, std::string_view) { return false; }

void mtlx_collect_layer_deps(Sdf_Layer*, std::pmr::vector<std::string_view>*, std::pmr::memory_resource*) {}

}  // namespace usd
