#pragma once
// USD text layers ("#usda 1.0"): the reader entry points. The format registry
// calls `usda_read_layer_from_bytes` (declared in sdf_format.h); callers that
// report failures to users take the first error through the second form.

#include <cstdint>
#include <string_view>

#include "ir_scene/cpu/usd/sdf_layer.h"

namespace usd {

// First error of a failed read: a message literal and the line it was met on.
struct Usda_Read_Error {
    const char* message = "";
    int64_t line = 0;
};

// Reads a whole text layer into a layer prepared by sdf_layer_init. On failure
// no specs are published and `error` (when given) holds the first error.
bool usda_read_layer_from_bytes_with_error(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier,
                                           Usda_Read_Error* error);

}  // namespace usd
