// Lobe signature and transparency.

#include "renderer/material_ir/signature.h"
#include "renderer/material_ir/material_ir_internal.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/format.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/uniforms.h"

namespace material_ir {

namespace {

// Reduces a material graph to a 32-bit number that changes when the compiled code would have to
// change, and tells whether a material can let light pass straight through. The signature walks
// live nodes in storage order, appends short records ending in ';' for nodes, links and
// compiled-in values, and hashes the whole text. Values that merely feed a uniform slot are left
// out or reduced to threshold flags, so editing them keeps the signature. The transparency test
// for a single node serves both the signature and the whole-material query.
constexpr nodes::Node_Type_Id DIELECTRIC_TYPE_ID = nodes::node_type_id("core", "closure_dielectric_transmission");
constexpr nodes::Node_Type_Id OPEN_PBR_TYPE_ID = nodes::node_type_id("lumarek", "open_pbr_surface");

bool _is_live(const nodes::Node& n) { return n.type_id != 0 && n.handle != nodes::INVALID_NODE; }

const char* _bool_text(bool b) { return b ? "true" : "false"; }

// Weights that count only as present or absent. Moving coat_weight from 0.5 to 0.7 leaves
// "T:coat_weight=true;" as it was, while dropping it to 0 flips the flag.
bool _is_presence_weight(std::string_view id) {
    return id == "fuzz_weight" || id == "coat_weight" || id == "thin_film_weight" || id == "specular_weight" ||
           id == "base_metalness" || id == "base_weight";
}

// Integer inputs whose exact value enters the signature. An unlinked integer input with another
// name adds no record of its own in _append_unlinked.
bool _is_compiled_int(std::string_view id) {
    return id == "interpolation" || id == "stop_count" || id == "r_count" || id == "g_count" || id == "b_count" ||
           id == "c_count" || id == "blend_type" || id == "operation";
}

void _append_linked(std::string& text, const nodes::Node_Graph* graph, nodes::Socket_Handle input,
                    std::string_view id) {
    const nodes::Link_Result connected = nodes::socket_get_connected_link(graph, input);
    if (connected.ok && connected.link.to_socket == input) {
        // Recording the source behind reroutes, together with skipping reroute nodes in the main
        // loop, means a reroute placed on a link does not alter this record. A link from socket 12
        // of node 3 into "fac" gives "L:fac=3:12;".
        const nodes::Link_Result resolved = nodes::graph_resolve_reroute_link(graph, connected.link);
        if (resolved.ok) {
            common::format_append(text, "L:%s=%u:%u;", id, resolved.link.from_node, resolved.link.from_socket);
            return;
        }
    }
    // Reached when the link is missing or ends in a dead end. The input still differs from an
    // unlinked one, which gets no "L:" record.
    common::format_append(text, "L:%s;", id);
}

void _append_unlinked(std::string& text, const nodes::Node_Socket& s) {
    const std::string_view id = s.identifier;
    const nodes::Socket_Value& v = s.value;
    switch (s.type) {
        case nodes::Socket_Type::Float:
            if (_is_presence_weight(id)) {
                common::format_append(text, "T:%s=%s;", id, _bool_text(v.f32[0] > 0.001f));
            } else if (id == "geometry_opacity") {
                // Same 0.999 limit as in material_has_transparency, so crossing it changes the
                // signature along with that answer. Keep the two in step.
                common::format_append(text, "OP:%s;", _bool_text(v.f32[0] < 0.999f));
            } else if (id == "transmission_weight") {
                // Two flags separate three cases: 0 gives "false:true", 0.5 gives "true:true" and
                // 1 gives "true:false".
                common::format_append(text, "TW:%s:%s;", _bool_text(v.f32[0] > 0.001f), _bool_text(v.f32[0] < 0.999f));
            }
            break;
        case nodes::Socket_Type::Int:
        case nodes::Socket_Type::Enum:
            if (_is_compiled_int(id)) common::format_append(text, "I:%s=%d;", id, v.i32[0]);
            break;
        case nodes::Socket_Type::Boolean:
            if (id == "use_clamp") common::format_append(text, "B:%s=%s;", id, _bool_text(v.u8[0] != 0));
            break;
        case nodes::Socket_Type::String:
            common::format_append(text, "S:%s=%s;", id, nodes::socket_value_get_string(v));
            break;
        default: break;
    }
}

bool _has_nonzero_value(const nodes::Node_Socket& s) {
    // Tests all four components as floats, whatever the socket's type. Negative zero counts as
    // zero.
    for (int i = 0; i < 4; ++i) {
        if (s.value.f32[i] != 0.0f) return true;
    }
    return false;
}

// The raw bits of a stored value that is compiled into the text.
void _append_value_bits(std::string& text, const nodes::Node_Socket& s) {
    // Hex bits avoid decimal rounding, so even the smallest edit shows: 1.0f is written as
    // 3f800000.
    common::format_append(text, "%08x,%08x,%08x,%08x", (uint32_t)s.value.i32[0], (uint32_t)s.value.i32[1],
                          (uint32_t)s.value.i32[2], (uint32_t)s.value.i32[3]);
}

}  // namespace

// A dielectric that neither bends nor scatters light acts as plain transparency. Roughness up to
// 0.005 and an ior within 0.005 of 1 qualify, so 1.004 passes and 1.01 does not.
bool _is_transparent_bsdf_node(const nodes::Node_Graph* graph, nodes::Node_Handle node) {
    if (graph == nullptr || node == nodes::INVALID_NODE) return false;
    LMK_ASSERT(node < graph->nodes.size(), "Node handle out of bounds");
    if (graph->nodes[node].type_id != DIELECTRIC_TYPE_ID) return false;
    // A linked input may vary over the surface, so the node is not treated as transparent, even if
    // the link leads to a constant. This has to come before the stored values are read.
    if (is_socket_linked(graph, node, "ior") || is_socket_linked(graph, node, "roughness")) return false;
    const float roughness = resolve_float_input(graph, node, "roughness");
    const float ior = resolve_float_input(graph, node, "ior");
    return roughness <= 0.005f && std::fabs(ior - 1.0f) <= 0.005f;
}

bool material_has_transparency(const nodes::Node_Graph* graph) {
    if (graph == nullptr) return false;
    for (const nodes::Node& n : graph->nodes) {
        // Every live node is looked at, whether or not it reaches the material's output, so an
        // unconnected transparent node also gives true.
        if (!_is_live(n) || n.type_id == nodes::REROUTE_TYPE_ID) continue;
        if (_is_transparent_bsdf_node(graph, n.handle)) return true;
        if (n.type_id == OPEN_PBR_TYPE_ID) {
            const nodes::Socket_Handle s = nodes::socket_find_by_identifier(graph, n.handle, false, "geometry_opacity");
            if (s == nodes::INVALID_SOCKET) continue;
            // A linked opacity may fall below 1 somewhere, so it counts as transparent without
            // evaluation. A link that ends in a dead end falls through to the stored value.
            if (resolve_input_link(graph, s).ok) return true;
            if (nodes::socket_get(graph, s).value.f32[0] < 0.999f) return true;
        }
    }
    return false;
}

uint32_t material_compute_lobe_signature(const nodes::Node_Graph* graph) {
    if (graph == nullptr) return 0;
    std::string text;
    const size_t socket_count = graph->sockets.size();
    // Values that lost their uniform slot to a full array are compiled in as
    // literals: an edit of one must recompile, so their values count here.
    std::vector<nodes::Socket_Handle> overflow = material_uniform_overflow_sockets(graph);
    // binary_search below needs sorted handles.
    std::sort(overflow.begin(), overflow.end());
    auto overflowed = [&](nodes::Socket_Handle h) { return std::binary_search(overflow.begin(), overflow.end(), h); };

    for (const nodes::Node& n : graph->nodes) {
        if (!_is_live(n) || n.type_id == nodes::REROUTE_TYPE_ID) continue;
        // The handle and input count are part of the record, so graphs of the same shape but with
        // different node handles get different text.
        common::format_append(text, "N:%u:%llu:%u;", n.handle, (unsigned long long)n.type_id, (uint32_t)n.inputs.size());
        const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(n.type_id);
        if (n.type_id == DIELECTRIC_TYPE_ID) {
            // Records only the outcome: an ior edit from 1.4 to 1.5 adds nothing here, while one
            // from 1.0 to 1.5 flips the flag at zero roughness.
            common::format_append(text, "TR:%s;", _bool_text(_is_transparent_bsdf_node(graph, n.handle)));
        }
        for (nodes::Socket_Handle h : n.inputs) {
            LMK_ASSERT(h < socket_count, "Socket handle out of bounds");
            const nodes::Node_Socket& s = graph->sockets[h];
            if (s.link_count != 0) {
                _append_linked(text, graph, h, s.identifier);
            } else {
                _append_unlinked(text, s);
            }
            // A context input has no slot: written as a non-zero literal it
            // is compiled into the text, so its value counts here.
            if (s.link_count == 0 && _is_context_diamond_socket(schema, &s) && _has_nonzero_value(s)) {
                common::format_append(text, "C:%u=", h);
                _append_value_bits(text, s);
                text += ';';
            }
            if (overflowed(h)) {
                common::format_append(text, "X:%u=", h);
                _append_value_bits(text, s);
                text += ';';
            }
        }
        // Output sockets can also be in the overflow list, so their stored values are recorded the
        // same way.
        for (nodes::Socket_Handle h : n.outputs) {
            if (!overflowed(h)) continue;
            common::format_append(text, "X:%u=", h);
            _append_value_bits(text, graph->sockets[h]);
            text += ';';
        }
    }
    return nodes::fnv1a32(text);
}

}  // namespace material_ir
