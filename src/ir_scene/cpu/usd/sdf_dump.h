#pragma once
// Text dump of a layer: its specs in table order, each with its fields in run
// order and their decoded values. Used in debug logs and as golden output in
// reader tests, so the text is stable: floats print with enough digits to read
// back exactly, tokens and paths by their text.

#include <cstddef>
#include <string>

#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "logging/types.h"

namespace usd {

// Appends the text of one value. Arrays longer than `max_array_items` show
// their first items and their length.
void sdf_value_dump(std::string& out, const Sdf_Value& value, Token_Pool* pool, Sdf_Path_Table* table,
                    size_t max_array_items = SIZE_MAX);

// Appends the whole layer. Decoding a value may lock the layer's value store,
// so the layer must not be locked by the caller.
void sdf_layer_dump_text(const Sdf_Layer* layer, std::string& out, size_t max_array_items = SIZE_MAX);

// Dumper for `logging::dump`: arrays in full at Exhaustive verbosity, else their
// first 16 items.
void sdf_layer_dump(const Sdf_Layer* layer, std::string& out, logging::Verbosity verbosity);

}  // namespace usd
