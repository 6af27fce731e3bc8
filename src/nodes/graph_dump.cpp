// Text picture of a node graph for the log, at four levels of detail:
// Milestone (counts only), Overview (one line per node), Topology (sockets,
// values and connections) and Exhaustive (handles, types and type ids too).

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "common/memory.h"
#include "nodes/graph.h"
#include "nodes/graph_internal.h"
#include "nodes/schema.h"

namespace nodes {

// Ends with its own newline, so it is appended as it stands: twice around the header and, above
// level 0, once more at the end.
static constexpr std::string_view SEPARATOR =
    "================================================================================\n";

// Shortest decimal that reads back as the same f32, in plain digits unless
// the magnitude is very large or very small.
static void _append_f32(std::string& out, float x) {
    // NaN compares unequal even to itself, so the read-back test below could never accept it; it
    // has to leave here.
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    // Infinity prints without an exponent part, which the parsing below relies on, so it gets
    // fixed text too.
    if (std::isinf(x)) {
        out += x < 0 ? "-Inf" : "+Inf";
        return;
    }
    char buf[64];
    // Nine significant digits are enough to restore any f32, so this is the fallback as well as
    // the loop's last try.
    int digits = 9;
    // The first precision that survives the round trip wins. 0.1f passes at once as 1e-01, while
    // one third needs eight digits, 3.3333334e-01. The precision argument is p - 1 because %e
    // counts only the digits after the point.
    for (int p = 1; p <= 9; p++) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, (double)x);
        if (std::strtof(buf, nullptr) == x) {
            digits = p;
            break;
        }
    }
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, (double)x);
    // The exponent is read from the printed text rather than computed from x, so it already
    // includes any carry from rounding.
    const char* e = buf;
    while (*e && *e != 'e') e++;
    const int exponent = *e ? std::atoi(e + 1) : 0;
    // 0.0001 and 1e20 still print in plain digits; 0.00001 and 1e21 keep the scientific form.
    if (exponent < -4 || exponent >= 21) {
        out += buf;
        return;
    }
    // 0.25 has 2 digits and exponent -1, giving 2 decimals; 1500 has 2 digits and exponent 3,
    // giving -2, which is raised to 0 so that it prints as 1500.
    const int decimals = digits - 1 - exponent > 0 ? digits - 1 - exponent : 0;
    std::snprintf(buf, sizeof buf, "%.*f", decimals, (double)x);
    out += buf;
}

// Reads the first `count` floats of the value, so a color with prefix "rgb" comes out as rgb(0.8,
// 0.8, 0.8). The callers pass 2 to 4.
static void _append_floats(std::string& out, const char* prefix, const Socket_Value& v, int count) {
    out += prefix;
    out += '(';
    for (int i = 0; i < count; i++) {
        if (i > 0) out += ", ";
        _append_f32(out, v.f32[i]);
    }
    out += ')';
}

// The socket type decides which member of the value is read, so the two must belong together.
// Closures, geometry and images show only a fixed word.
static void _append_value(std::string& out, Socket_Type type, const Socket_Value& v) {
    switch (type) {
        case Socket_Type::Float: _append_f32(out, v.f32[0]); return;
        case Socket_Type::Int: common::format_append(out, "%v", v.i32[0]); return;
        case Socket_Type::Boolean: out += socket_value_get_bool(v) ? "true" : "false"; return;
        case Socket_Type::Enum: common::format_append(out, "enum(%v)", v.i32[0]); return;
        case Socket_Type::String: common::append_quoted(out, socket_value_get_string(v)); return;
        case Socket_Type::Vector2: _append_floats(out, "", v, 2); return;
        case Socket_Type::Vector3: _append_floats(out, "", v, 3); return;
        case Socket_Type::Vector4: _append_floats(out, "", v, 4); return;
        case Socket_Type::Color_RGB: _append_floats(out, "rgb", v, 3); return;
        case Socket_Type::Color_Spectral: _append_floats(out, "spectral", v, 4); return;
        case Socket_Type::Closure: out += "closure"; return;
        case Socket_Type::Geometry: out += "geometry"; return;
        case Socket_Type::Image: out += "image"; return;
    }
    // Reached only when the type matches none of the cases above.
    out += '?';
}

// A handle is an index into the node array. The result is null for a type id that is not in the
// catalogue.
static const Node_Schema* _schema_of(const Node_Graph* g, Node_Handle n) {
    LMK_ASSERT(n < g->nodes.size(), "Node handle out of bounds");
    return schema_find_by_type_id(g->nodes[n].type_id);
}

// The fallback lets a link to a node of unknown type still be printed.
static std::string_view _schema_name(const Node_Graph* g, Node_Handle n, std::string_view fallback) {
    const Node_Schema* s = _schema_of(g, n);
    return s ? s->name : fallback;
}

static const Node_Socket& _socket(const Node_Graph* g, Socket_Handle s) {
    LMK_ASSERT(s < g->sockets.size(), "Socket handle out of bounds");
    return g->sockets[s];
}

// Appends to `out` without clearing it. Each socket line searches the whole link array, so the
// cost grows with sockets times links.
void node_graph_dump(const Node_Graph* graph, std::string& out, logging::Verbosity verbosity) {
    if (graph == nullptr) {
        out += "<nil Node_Graph>\n";
        return;
    }
    // Levels above Exhaustive print the same as Exhaustive.
    const int level = (int)verbosity > 3 ? 3 : (int)verbosity;
    // Opened before any `targets` string takes memory from the temporary allocator, and it
    // outlives all of them.
    common::Temp_Scope scratch;  // joined output targets
    out += SEPARATOR;
    // These are array sizes, so the node count includes the slots that the loop below skips.
    common::format_append(out, "=== Node_Graph (Nodes: %d, Sockets: %d, Links: %d) ===\n", graph->nodes.size(),
                          graph->sockets.size(), graph->links.size());
    out += SEPARATOR;
    if (level == 0) return;

    for (const Node& node : graph->nodes) {
        if (node.type_id == 0 || node.handle == INVALID_NODE) continue;
        const Node_Schema* schema = schema_find_by_type_id(node.type_id);
        const std::string_view ns = schema ? schema->namespace_ : "unknown";
        const std::string_view name = schema ? schema->name : "unknown";
        if (level == 1) {
            common::format_append(out, "Node [%d]: %s:%s (inputs: %d, outputs: %d)\n", node.handle, ns, name,
                                  node.inputs.size(), node.outputs.size());
            continue;
        }
        if (level == 2)
            common::format_append(out, "Node [%d]: %s:%s\n", node.handle, ns, name);
        else
            common::format_append(out, "Node [%d]: %s:%s (type_id=0x%016x)\n", node.handle, ns, name, node.type_id);

        if (!node.inputs.empty()) {
            common::format_append(out, "  Inputs (%d):\n", node.inputs.size());
            for (Socket_Handle sh : node.inputs) {
                const Node_Socket& sock = _socket(graph, sh);
                std::string suffix;
                // Stops at the first link found, so an input shows at most one source.
                for (const Node_Link& l : graph->links) {
                    if (l.to_node != node.handle || l.to_socket != sh) continue;
                    common::format_append(suffix, " <--- [Link %d from Node %d (%s).%s]", l.handle, l.from_node,
                                          _schema_name(graph, l.from_node, "node"),
                                          _socket(graph, l.from_socket).identifier);
                    break;
                }
                std::string value;
                _append_value(value, sock.type, sock.value);
                // At Topology a linked input shows its link instead of its stored value;
                // Exhaustive prints both.
                if (level == 2) {
                    if (!suffix.empty())
                        common::format_append(out, "    - '%s'%s\n", sock.identifier, suffix);
                    else
                        common::format_append(out, "    - '%s' = %s\n", sock.identifier, value);
                } else {
                    common::format_append(out, "    - [%d] '%s' (%v) = %s%s\n", sh, sock.identifier, sock.type, value,
                                          suffix);
                }
            }
        }
        if (!node.outputs.empty()) {
            common::format_append(out, "  Outputs (%d):\n", node.outputs.size());
            for (Socket_Handle sh : node.outputs) {
                const Node_Socket& sock = _socket(graph, sh);
                std::pmr::string targets(common::temp_allocator());
                // No break here, unlike for inputs: one output may feed many sockets, and all of
                // them are joined with commas.
                for (const Node_Link& l : graph->links) {
                    if (l.from_node != node.handle || l.from_socket != sh) continue;
                    std::string target = common::format("Node %d (%s).%s", l.to_node,
                                                        _schema_name(graph, l.to_node, "node"),
                                                        _socket(graph, l.to_socket).identifier);
                    if (!targets.empty()) targets += ", ";
                    targets += target;
                }
                std::string suffix;
                if (!targets.empty()) {
                    suffix = " ---> ";
                    suffix.append(targets.data(), targets.size());
                }
                if (level == 2)
                    common::format_append(out, "    - '%s'%s\n", sock.identifier, suffix);
                else
                    common::format_append(out, "    - [%d] '%s' (%v)%s\n", sh, sock.identifier, sock.type, suffix);
            }
        }
    }

    // The level test keeps Overview to its node lines, since that level also gets this far.
    if (level >= 2 && !graph->links.empty()) {
        common::format_append(out, "\nLinks (%d):\n", graph->links.size());
        for (const Node_Link& l : graph->links) {
            common::format_append(out, "  [%d] Node %d (%s).'%s' -> Node %d (%s).'%s'\n", l.handle, l.from_node,
                                  _schema_name(graph, l.from_node, "?"), _socket(graph, l.from_socket).identifier,
                                  l.to_node, _schema_name(graph, l.to_node, "?"),
                                  _socket(graph, l.to_socket).identifier);
        }
    }
    out += SEPARATOR;
}

}  // namespace nodes
