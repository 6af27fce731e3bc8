#pragma once
// Binary crate layers: reading a layer from crate bytes, and decoding the
// values it leaves encoded in those bytes.

#include <string>
#include <string_view>
#include <utility>

#include "common/src_loc.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_values.h"

namespace usd {

// Fills an initialised layer from crate bytes (the bytes must outlive the layer).
bool crate_read_layer_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier);
// Decodes one value reference of a crate layer.
std::pair<Sdf_Value, bool> crate_unpack_value_rep(Sdf_Layer* layer, Value_Rep rep, common::Src_Loc loc);
// The same; on failure `why` (when given and empty) says which check failed and
// at which byte of the layer's bytes.
std::pair<Sdf_Value, bool> crate_unpack_value_rep_explained(Sdf_Layer* layer, Value_Rep rep, std::string* why);

}  // namespace usd
