// Uniform slot assignment and block extraction.

#include "renderer/material_ir/uniforms.h"
#include "renderer/material_ir/material_ir_internal.h"

#include <cstring>

#include "common/assert.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/resolve.h"

namespace material_ir {

namespace {

// Decides which sockets of a material graph own a slot in the uniform block, and fills that block.
// `_uniform_walk` goes over the nodes in stored order and hands out slots by running counters, one
// per array, so a slot number depends on every socket accepted before it. Filling the block,
// finding one socket's slot and listing the overflow are three visitors on that same walk. A
// change to what the walk skips or to its order therefore shifts slots for all three at once.
constexpr nodes::Node_Type_Id MATH_TYPE_ID = nodes::node_type_id("core", "math");
constexpr nodes::Node_Type_Id CONSTANT_COLOR_TYPE_ID = nodes::node_type_id("core", "constant_color");

bool _is_live(const nodes::Node& n) { return n.type_id != 0 && n.handle != nodes::INVALID_NODE; }

// The one walk that decides every slot. `visit(socket, array, slot)` is
// called for each socket that asks for a slot, in walk order, with slot -1
// when its array is already full; returning true stops the walk.
template <class Visit>
void _uniform_walk(const nodes::Node_Graph* graph, Visit&& visit) {
    // Both tables are indexed by the value of `Uniform_Array`: 1 scalars, 2 vectors, 3 ints. Entry
    // 0 belongs to `None`, which `offer` turns away before it indexes.
    uint32_t next[4] = {0, 0, 0, 0};
    const uint32_t limit[4] = {0, MATERIAL_UNIFORM_SCALARS, MATERIAL_UNIFORM_VECTORS, MATERIAL_UNIFORM_INTS};
    const size_t socket_count = graph->sockets.size();

    auto offer = [&](nodes::Socket_Handle h, const nodes::Node_Socket& s) -> bool {
        const Uniform_Array array = uniform_array_for_type(s.type);
        if (array == Uniform_Array::None) return false;
        uint32_t& counter = next[(int)array];
        // A full array leaves its counter alone and reports -1, while the other arrays go on
        // giving slots: the 33rd int socket gets -1, and a float after it still gets the next
        // scalar slot.
        if (counter >= limit[(int)array]) return visit(h, s, array, -1);
        const int32_t slot = (int32_t)counter++;
        return visit(h, s, array, slot);
    };

    for (const nodes::Node& n : graph->nodes) {
        if (!_is_live(n) || n.type_id == nodes::REROUTE_TYPE_ID) continue;
        const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(n.type_id);
        const bool is_math = n.type_id == MATH_TYPE_ID;
        int32_t op = 0;
        // Resolved once per math node, because the operation decides below whether `value2` takes
        // a slot.
        if (is_math) op = resolve_int_input(graph, n.handle, "operation");
        for (nodes::Socket_Handle h : n.inputs) {
            LMK_ASSERT(h < socket_count, "Socket handle out of bounds");
            const nodes::Node_Socket& s = graph->sockets[h];
            if (s.link_count != 0) continue;
            if (_is_context_diamond_socket(schema, &s)) continue;
            if (is_math) {
                if (s.identifier == "value3") continue;
                // The operation thus takes part in the numbering: switching to one that ignores
                // its second operand frees the slot of an unlinked float `value2`, and each later
                // scalar moves down by one.
                if (s.identifier == "value2" && !math_operation_reads_second_operand(op)) continue;
                if (s.type == nodes::Socket_Type::Int || s.type == nodes::Socket_Type::Enum ||
                    s.type == nodes::Socket_Type::Boolean) {
                    continue;
                }
            }
            if (offer(h, s)) return;
        }
        // These nodes keep their value on an output socket, so the outputs are offered too, after
        // the node's inputs and whether linked or not.
        if (n.type_id == nodes::CONSTANT_FLOAT_TYPE_ID || n.type_id == CONSTANT_COLOR_TYPE_ID) {
            for (nodes::Socket_Handle h : n.outputs) {
                LMK_ASSERT(h < socket_count, "Socket handle out of bounds");
                const nodes::Node_Socket& s = graph->sockets[h];
                if (s.type != nodes::Socket_Type::Float && s.type != nodes::Socket_Type::Color_RGB) continue;
                if (offer(h, s)) return;
            }
        }
    }
}

// Needs a slot inside its array; the walk's -1 must be filtered out before the cast to unsigned.
void _pack(Material_Uniforms* block, const nodes::Node_Socket& s, Uniform_Array array, uint32_t slot) {
    const nodes::Socket_Value& v = s.value;
    switch (array) {
        case Uniform_Array::Scalars: block->scalars[slot] = v.f32[0]; break;
        case Uniform_Array::Ints:
            // A boolean is read from its first byte alone and becomes exactly 0 or 1; ints and
            // enums are copied as they are.
            block->ints[slot] = s.type == nodes::Socket_Type::Boolean ? (v.u8[0] != 0 ? 1 : 0) : v.i32[0];
            break;
        case Uniform_Array::Vectors: {
            // Lanes the type lacks are filled in: a Vector2 (1, 2) is stored as (1, 2, 0, 0), and
            // a colour gets 1 in its fourth lane.
            float lanes[4] = {v.f32[0], v.f32[1], 0.0f, 0.0f};
            if (s.type == nodes::Socket_Type::Vector3) lanes[2] = v.f32[2];
            if (s.type == nodes::Socket_Type::Vector4) {
                lanes[2] = v.f32[2];
                lanes[3] = v.f32[3];
            }
            if (s.type == nodes::Socket_Type::Color_RGB) {
                lanes[2] = v.f32[2];
                lanes[3] = 1.0f;
            }
            static_assert(sizeof(block->vectors[0]) == sizeof(lanes), "a uniform vector is four f32");
            std::memcpy(&block->vectors[slot], lanes, sizeof(lanes));
            break;
        }
        case Uniform_Array::None: break;
    }
}

}  // namespace

Uniform_Array uniform_array_for_type(nodes::Socket_Type type) {
    switch (type) {
        case nodes::Socket_Type::Float: return Uniform_Array::Scalars;
        case nodes::Socket_Type::Int:
        case nodes::Socket_Type::Enum:
        case nodes::Socket_Type::Boolean: return Uniform_Array::Ints;
        case nodes::Socket_Type::Vector2:
        case nodes::Socket_Type::Vector3:
        case nodes::Socket_Type::Vector4:
        case nodes::Socket_Type::Color_RGB: return Uniform_Array::Vectors;
        default: return Uniform_Array::None;
    }
}

// Takes the operation's number, so 5 gives true, 6 to 9 give false and 33 gives true; a negative
// or unlisted number gives false, and `value2` then gets no slot.
bool math_operation_reads_second_operand(int32_t op) {
    return (op >= 0 && op <= 5) || (op >= 10 && op <= 13) || (op >= 15 && op <= 17) || (op >= 23 && op <= 26) ||
           op == 33;
}

void material_uniforms_extract(const nodes::Node_Graph* graph, Material_Uniforms* block) {
    if (graph == nullptr || block == nullptr) return;
    std::memset((void*)block, 0, sizeof(Material_Uniforms));
    _uniform_walk(graph, [&](nodes::Socket_Handle, const nodes::Node_Socket& s, Uniform_Array array, int32_t slot) {
        // Overflowing sockets are passed over, and returning false keeps the walk going to the
        // last socket.
        if (slot >= 0) _pack(block, s, array, (uint32_t)slot);
        return false;
    });
}

Uniform_Slot material_uniform_find_socket_slot(const nodes::Node_Graph* graph, nodes::Socket_Handle socket) {
    Uniform_Slot result;
    if (graph == nullptr || socket == nodes::INVALID_SOCKET) return result;
    _uniform_walk(graph, [&](nodes::Socket_Handle h, const nodes::Node_Socket&, Uniform_Array, int32_t slot) {
        // A match with slot -1 does not stop the walk; the result then stays {0, false}. `found`
        // is what tells that from a real slot 0.
        if (h != socket || slot < 0) return false;
        result = Uniform_Slot{(uint32_t)slot, true};
        return true;
    });
    return result;
}

std::vector<nodes::Socket_Handle> material_uniform_overflow_sockets(const nodes::Node_Graph* graph) {
    std::vector<nodes::Socket_Handle> out;
    if (graph == nullptr) return out;
    _uniform_walk(graph, [&](nodes::Socket_Handle h, const nodes::Node_Socket&, Uniform_Array, int32_t slot) {
        if (slot < 0) out.push_back(h);
        return false;
    });
    return out;
}

}  // namespace material_ir
