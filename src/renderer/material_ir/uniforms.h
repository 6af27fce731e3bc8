#pragma once
// Uniform slots: which sockets of a material graph own a slot in the
// material's `Material_Uniforms` block, and the block's contents.
//
// Compiled material functions read the values of unlinked inputs from the
// block instead of carrying them as constants, so that editing a value only
// rewrites the block. One walk over the graph decides the slots; filling a
// block and looking up one socket's slot perform the same walk, so the code
// that reads a slot and the block that holds it always agree.

#include <cstdint>
#include <vector>

#include "common/enum_table.h"
#include "nodes/types.h"
#include "renderer/shaders/gpu_types.h"

namespace material_ir {

inline constexpr uint32_t MATERIAL_UNIFORM_SCALARS = 128;
inline constexpr uint32_t MATERIAL_UNIFORM_VECTORS = 128;
inline constexpr uint32_t MATERIAL_UNIFORM_INTS = 32;

// The array of the block that holds a socket type's value.
#define LMK_UNIFORM_ARRAY_MEMBERS(X) \
    X(None, 0)                       \
    X(Scalars, 1)                    \
    X(Vectors, 2)                    \
    X(Ints, 3)
LMK_ENUM(Uniform_Array, uint8_t, LMK_UNIFORM_ARRAY_MEMBERS, "?")
Uniform_Array uniform_array_for_type(nodes::Socket_Type type);

struct Uniform_Slot {
    uint32_t slot = 0;
    bool found = false;
};

// Zeroes the block and writes the packed stored value of every socket that
// owns a slot. Does nothing when either argument is null.
void material_uniforms_extract(const nodes::Node_Graph* graph, Material_Uniforms* block);

// The slot of one socket (its array follows from the socket's type);
// {0, false} for a null graph, INVALID_SOCKET or a socket without a slot.
Uniform_Slot material_uniform_find_socket_slot(const nodes::Node_Graph* graph, nodes::Socket_Handle socket);

// Sockets (unlinked inputs and constant outputs) that would own a slot but
// find their array already full. Their stored values are compiled into the
// function text, so they must take part in the decision to recompile.
std::vector<nodes::Socket_Handle> material_uniform_overflow_sockets(const nodes::Node_Graph* graph);

// Whether a core:math operation reads its second operand.
bool math_operation_reads_second_operand(int32_t op);

}  // namespace material_ir
