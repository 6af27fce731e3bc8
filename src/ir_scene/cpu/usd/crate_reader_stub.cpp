// PLACEHOLDER until the binary crate reader lands: that work deletes this file
// and provides both procedures in crate_reader.cpp. Until then crate layers are
// refused and every encoded value reads as absent.

#include "ir_scene/cpu/usd/crate_reader.h"

namespace usd {

bool crate_read_layer_from_bytes(Sdf_Layer*, Byte_Slice, std::string_view) { return false; }

std::pair<Sdf_Value, bool> crate_unpack_value_rep(Sdf_Layer*, Value_Rep, common::Src_Loc) {
    return {Sdf_Value{}, false};
}

}  // namespace usd
