// Input resolution: run-time texts, variable binding, compile-time readers
// and the constant folder.

#include "renderer/material_ir/resolve.h"
#include "renderer/material_ir/material_ir_internal.h"

#include <cmath>
#include <cstdio>

#include "common/assert.h"
#include "common/format.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "renderer/material_ir/emitters.h"
#include "renderer/material_ir/uniforms.h"
#include "logging/logger.h"

namespace material_ir {

namespace {

// Turns the inputs of graph nodes into shading-language text for the generated material source, or
// into plain numbers while the material is being compiled. The run-time resolvers find an input,
// follow its link through reroutes and ask the source node's emitter for text; an unlinked input
// becomes a literal or a guarded read of the uniform block. Emitters call back into these
// resolvers, so one request walks the graph upstream and the statements of upstream nodes reach
// the shared line list before those that use them. The caches in Emit_Context let a second reader
// of an output reuse its text. The compile-time readers do the same lookup but look only at stored
// values, and the constant folder evaluates chains of math nodes with the formulas the shader
// uses.
constexpr nodes::Node_Type_Id CONSTANT_COLOR_TYPE_ID = nodes::node_type_id("core", "constant_color");
constexpr nodes::Node_Type_Id MATH_TYPE_ID = nodes::node_type_id("core", "math");
constexpr nodes::Node_Type_Id BLENDER_INVERT_TYPE_ID = nodes::node_type_id("blender", "invert");

// Shader code, not a C++ pointer: it is pasted into the generated text. The forms built from it
// test ctx.uniforms_addr against 0 first, because the cast pointer may be read only when a block
// is bound.
constexpr const char* UNIFORMS = "((device const Material_Uniforms*)ctx.uniforms_addr)";

using nodes::INVALID_SOCKET;
using nodes::Node_Graph;
using nodes::Node_Handle;
using nodes::Socket_Handle;
using nodes::Socket_Type;

Socket_Handle _find_input(const Node_Graph* graph, Node_Handle node, std::string_view id) {
    return nodes::socket_find_by_identifier(graph, node, false, id);
}

// The alternate identifier tried by the float readers when the exact one is missing.
std::string_view _float_alias(std::string_view id) {
    // The pairs work in both directions. An empty result means there is no alternate, and
    // _find_float_input then stops searching.
    if (id == "fac") return "factor";
    if (id == "factor") return "fac";
    if (id == "value") return "val";
    if (id == "val") return "value";
    return {};
}

// The exact identifier wins, so on a node that has both "fac" and "factor" each name reads its own
// socket. The alternate is tried only when the exact one is missing.
Socket_Handle _find_float_input(const Node_Graph* graph, Node_Handle node, std::string_view id) {
    Socket_Handle s = _find_input(graph, node, id);
    if (s != INVALID_SOCKET) return s;
    const std::string_view alias = _float_alias(id);
    if (alias.empty()) return INVALID_SOCKET;
    return _find_input(graph, node, alias);
}

const nodes::Node_Socket& _socket(const Node_Graph* graph, Socket_Handle s) { return nodes::socket_get(graph, s); }

// Each component goes through append_f32_literal, so NaN and infinity stay valid shader text. (1,
// 0.5, 0) gives "float3(1.000f, 0.500f, 0.000f)".
std::string _float3_literal(float x, float y, float z) {
    std::string out = "float3(";
    append_f32_literal(out, x);
    out += ", ";
    append_f32_literal(out, y);
    out += ", ";
    append_f32_literal(out, z);
    out += ")";
    return out;
}

// The stored colour is written into the text as the branch taken when no block is bound. The outer
// parentheses keep the conditional in one piece when a caller pastes it into a larger expression.
// `rgb` must point to at least three floats.
std::string _color_uniform_form(int32_t slot, const float* rgb) {
    return common::format("((ctx.uniforms_addr != 0) ? float3(%s->vectors[%d].xyz) : %s)", UNIFORMS, slot,
                          _float3_literal(rgb[0], rgb[1], rgb[2]));
}

// Text of a stored output value, written by its type (the fallback for an
// unhandled source node).
std::string _stored_value_text(const nodes::Node_Socket& s) {
    // The socket's type decides which array of the value is read, and the text has to match the
    // kind _text_kind gives for the same type, because the readers convert it on that basis. Types
    // without a value give "0.0f", which is a scalar there too.
    const nodes::Socket_Value& v = s.value;
    switch (s.type) {
        case Socket_Type::Float: return f32_literal(v.f32[0]);
        case Socket_Type::Int:
        case Socket_Type::Enum: return common::format("%d", v.i32[0]);
        case Socket_Type::Boolean: return v.u8[0] != 0 ? "true" : "false";
        case Socket_Type::Vector2: return "float2(" + f32_literal(v.f32[0]) + ", " + f32_literal(v.f32[1]) + ")";
        case Socket_Type::Vector3:
        case Socket_Type::Color_RGB: return _float3_literal(v.f32[0], v.f32[1], v.f32[2]);
        case Socket_Type::Vector4:
        case Socket_Type::Color_Spectral:
            return "float4(" + f32_literal(v.f32[0]) + ", " + f32_literal(v.f32[1]) + ", " + f32_literal(v.f32[2]) +
                   ", " + f32_literal(v.f32[3]) + ")";
        default: return "0.0f";
    }
}

// The type written in front of a bound variable. It must agree with the text the emitter returned,
// which _emitter_serves_output checks beforehand by comparing socket types.
const char* _declared_type(const nodes::Node_Socket& s) {
    switch (s.type) {
        case Socket_Type::Float: return "float";
        case Socket_Type::Int:
        case Socket_Type::Enum: return "int";
        case Socket_Type::Boolean: return "bool";
        case Socket_Type::Vector2: return "float2";
        case Socket_Type::Vector3:
        case Socket_Type::Color_RGB: return "float3";
        case Socket_Type::Vector4:
        case Socket_Type::Color_Spectral: return "float4";
        default: {
            // A socket type without a value of its own says nothing about the variable, so the
            // identifier decides: these four names are scalars and other names are taken as
            // float3.
            const std::string_view id = s.identifier;
            if (id == "fac" || id == "factor" || id == "alpha" || id == "value") return "float";
            return "float3";
        }
    }
}

// Whether a variable name is already bound in this compilation. Two socket
// identifiers can sanitise to the same text ("a-b" and "a.b"), and a socket
// can be named like an emitter's node-variable suffix; a second declaration
// of one name would make the whole material source fail to compile.
bool _name_taken(const Emit_Context* ctx, const std::string& name) {
    // Both caches are searched because socket variables and node variables are declared in the
    // same generated function body. Cached literals are compared as well, which does no harm: a
    // generated name starts with "node_" and cannot equal one.
    if (ctx->socket_cache != nullptr) {
        for (const auto& [k, v] : *ctx->socket_cache) {
            if (v == name) return true;
        }
    }
    if (ctx->node_cache != nullptr) {
        for (const auto& [k, v] : *ctx->node_cache) {
            if (v == name) return true;
        }
    }
    return false;
}

// Appends the number until the name is free. If "node_5_a_b" is taken and the disambiguator is 12,
// the result is "node_5_a_b_12", and if that is taken too, "node_5_a_b_12_12". The loop ends
// because the name grows each time while the caches hold a finite number of texts.
std::string _unique_name(const Emit_Context* ctx, std::string name, uint32_t disambiguator) {
    while (_name_taken(ctx, name)) name += common::format("_%u", disambiguator);
    return name;
}

// The order of calls is the order of declarations in the shader. Callers build the whole
// expression first, so variables it mentions have already been appended. With no line list the
// statement is dropped.
void _append_line(Emit_Context* ctx, std::string_view type, std::string_view name, std::string_view expression) {
    if (ctx->lines == nullptr) return;
    std::string line = "    ";
    line.append(type);
    line += ' ';
    line.append(name);
    line += " = ";
    line.append(expression);
    line += ";\n";
    ctx->lines->push_back(std::move(line));
}

// The text may be a variable name or a pasted literal; later readers use either in the same way.
void _cache_socket(Emit_Context* ctx, Socket_Handle s, const std::string& text) {
    if (ctx->socket_cache != nullptr) (*ctx->socket_cache)[s] = text;
}

// Named as the node editor shows the node: its number and its kind.
void _print_unhandled_warning(const Emit_Context* ctx, Node_Handle node, nodes::Node_Type_Id type_id,
                              std::string_view identifier) {
    logging::warn(logging::Category::Material,
                  "Node %d (%s) of material %d is unhandled: its output '%s' reads as its stored value", node,
                  _node_kind_text(type_id), ctx->material_index, identifier);
}

// The kind of value a text stands for, by the socket it was written for.
enum class Text_Kind : uint8_t { Scalar, Vector2, Vector3, Vector4 };

Text_Kind _text_kind(Socket_Type type) {
    switch (type) {
        case Socket_Type::Vector2: return Text_Kind::Vector2;
        case Socket_Type::Vector3:
        case Socket_Type::Color_RGB: return Text_Kind::Vector3;
        case Socket_Type::Vector4:
        case Socket_Type::Color_Spectral: return Text_Kind::Vector4;
        // Numbers, and sockets without a value (strings, closures, images,
        // type numbers no schema uses): those never reach an emitter and
        // read as the scalar "0.0f".
        default: return Text_Kind::Scalar;
    }
}

// A scalar text as a float: integer and boolean texts ("3", "false") would
// make overloaded library calls such as clamp ambiguous.
std::string _as_float(Socket_Type type, const std::string& text) {
    if (type == Socket_Type::Int || type == Socket_Type::Boolean || type == Socket_Type::Enum) {
        return "float(" + text + ")";
    }
    return text;
}

// Whether the emitter writes a text of the socket's own kind for this output,
// so that the variable's declared type matches its text. The catalogue says
// which outputs a node type has; an output a graph added by hand (another
// type, another identifier) is not emitted but read as its stored value. The
// six keys without a schema have the outputs of their emitters: a float, or
// a colour for "color" (add, multiply) and for anything but "alpha" (image).
bool _emitter_serves_output(const Material_Node_Entry& entry, nodes::Node_Type_Id type_id,
                            const nodes::Node_Socket& socket) {
    // With a schema, both the identifier and the type must match. If the schema declares an output
    // "color" as Color_RGB and the graph holds a Float output of that name, the answer is false
    // and the caller uses the stored value.
    if (const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(type_id)) {
        const nodes::Socket_Desc* desc = nodes::schema_find_socket(schema, true, socket.identifier);
        return desc != nullptr && desc->type == socket.type;
    }
    // Without a schema the emitter's address is what identifies the node kind.
    bool colour = false;
    if (entry.emit == emit_shared_add || entry.emit == emit_shared_mul) {
        colour = socket.identifier == "color";
    } else if (entry.emit == emit_lumarek_image_texture) {
        colour = socket.identifier != "alpha";
    } else {
        // A type registered without a schema and with another emitter is refused here, so its
        // outputs read as stored values until its emitter gets a branch above.
        return false;
    }
    // Color_RGB and Vector3 are both declared as float3, so a colour text fits either.
    if (colour) return socket.type == Socket_Type::Color_RGB || socket.type == Socket_Type::Vector3;
    return socket.type == Socket_Type::Float;
}


// A linked value converted to float3 (colour and vector resolvers).
std::string _linked_as_float3(const Node_Graph* graph, const nodes::Node_Link& link, Emit_Context* ctx) {
    // The conversion goes by t.source_socket, the socket the text was written for. With reroutes
    // in between, that is the real source and not the near end of `link`, whose type may differ.
    const Linked_Text t = _resolve_linked_socket_ssa(graph, link, ctx);
    const nodes::Node_Socket& src = _socket(graph, t.source_socket);
    switch (_text_kind(src.type)) {
        // A single number fills all three components; an integer text "3" becomes
        // "float3(float(3))".
        case Text_Kind::Scalar: return "float3(" + _as_float(src.type, t.text) + ")";
        case Text_Kind::Vector2: return "float3(" + t.text + ", 0.0f)";
        case Text_Kind::Vector3: return t.text;
        case Text_Kind::Vector4: return "float3((" + t.text + ").xyz)";  // a vector, not a swizzle that cannot be swizzled again
    }
    return t.text;
}

// An input that reads an image node carrying no fallback of its own (a
// scene package's, or one placed in the node editor) keeps its own value
// where the image cannot be read: the format says nothing else, and the
// value the input has without a texture is the one its author gave. The
// input's linked text `linked` becomes a choice between the two; an input
// linked to anything else is left as it is.
std::string _or_own_value(const Node_Graph* graph, Socket_Handle input, Emit_Context* ctx, std::string linked,
                          const std::string& own) {
    const nodes::Link_Result link = resolve_input_link(graph, input);
    if (!link.ok || ctx == nullptr) return linked;
    const Node_Handle source = link.link.from_node;
    // Only an image node without a "fallback" input gets the choice. One that has such an input
    // already settles what it yields when the image cannot be read.
    if (nodes::node_get(graph, source).type_id != nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA.type_id ||
        _find_input(graph, source, "fallback") != INVALID_SOCKET)
        return linked;
    const std::string bound = image_bound_text(ctx, graph, source);
    // "false" means it is already known that the image cannot be read, so no run-time test is
    // needed. Statements written while `linked` was built stay in the line list, since that
    // happened before this call.
    if (bound == "false") return own;
    // Both branches of the conditional need one type, so `own` must be text of the same kind as
    // `linked`: a float from the float resolver, a float3 from the colour resolver.
    return common::format("((%s) ? %s : %s)", bound, linked, own);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers.

std::string _node_kind_text(nodes::Node_Type_Id type_id) {
    const nodes::Node_Schema* schema = nodes::schema_find_by_type_id(type_id);
    return schema != nullptr ? common::format("%s:%s", schema->namespace_, schema->name)
                             : std::string("a kind this program does not know");
}

// Writes the value with three decimals and an "f" suffix, so 0.25 becomes "0.250f" and 1 becomes
// "1.000f". NaN and infinity are handled first because printf would spell them as words that are
// no shader literals.
void append_f32_literal(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "(NAN)";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "(INFINITY)" : "(-INFINITY)";
        return;
    }
    char buf[64];
    const int n = std::snprintf(buf, sizeof(buf), "%.3f", (double)value);
    // snprintf returns the length it wanted to write, which may exceed the buffer, hence the
    // limit. The largest float needs 44 characters with sign and decimals, so 64 bytes hold any
    // finite value.
    if (n > 0) out.append(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
    out += 'f';
}

std::string f32_literal(float value) {
    std::string out;
    append_f32_literal(out, value);
    return out;
}

// Replaces byte by byte, so the length stays the same and a two-byte UTF-8 character becomes two
// underscores. "base color" gives "base_color". A leading digit is kept, which is fine only
// because the callers put "node_<number>_" in front.
std::string sanitize_identifier(std::string_view text) {
    if (text.empty()) return "out";
    std::string out(text);
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) c = '_';
    }
    return out;
}

// Decides whether a text is pasted at each use instead of being bound to a variable. The fixed
// entries are compared exactly, so "1.0f" counts but the formatted literal "1.000f" does not. The
// prefix test looks only at the start: a longer expression that begins with "ctx." is pasted as
// well.
bool is_trivial_text(std::string_view t) {
    static constexpr std::string_view FIXED[] = {
        "0.0f",         "0.5f",         "1.0f", "true", "false", "float3(0.0f)", "float3(0.5f)", "float3(1.0f)",
        "float3(ctx.uv, 0.0f)", "(-ctx.wo)",
    };
    for (std::string_view f : FIXED) {
        if (t == f) return true;
    }
    return t.starts_with("ctx.") || t.starts_with("float3(ctx.");
}

// The Rec. 709 weights for linear RGB. They add up to 1, so a grey keeps its value, while pure red
// (1, 0, 0) gives 0.2126.
float rgb_luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// The uniform slot an unlinked input reads, or -1: only with uniforms in use,
// and only when the socket's own array is the one the reading form addresses
// (a slot index of another array would read the wrong values, or past the
// end of the 32-entry int array).
int32_t context_uniform_slot(const Emit_Context* ctx, const Node_Graph* graph, Socket_Handle s,
                             Uniform_Array form_array) {
    if (ctx == nullptr || !ctx->use_uniforms) return -1;
    // This check comes before the lookup because the returned number carries no hint of its array;
    // the caller pastes it straight into scalars, vectors or ints.
    if (uniform_array_for_type(nodes::socket_get(graph, s).type) != form_array) return -1;
    const Uniform_Slot slot = material_uniform_find_socket_slot(graph, s);
    return slot.found ? (int32_t)slot.slot : -1;
}

// With slot 3 and fallback 0.5 the text tests the address, then reads "->scalars[3]" or takes
// "0.500f".
std::string uniform_scalar_text(int32_t slot, float fallback) {
    return common::format("((ctx.uniforms_addr != 0) ? %s->scalars[%d] : %s)", UNIFORMS, slot, f32_literal(fallback));
}

std::string uniform_float3_text(int32_t slot, const float* fallback_rgb) { return _color_uniform_form(slot, fallback_rgb); }

nodes::Link_Result resolve_input_link(const Node_Graph* graph, Socket_Handle input) {
    // No link touches a socket whose link count is 0: skip the scan of the link list.
    if (_socket(graph, input).link_count == 0) return nodes::Link_Result{};
    const nodes::Link_Result connected = nodes::socket_get_connected_link(graph, input);
    // Only a link that ends at this very input counts. Anything else is reported as no link, and
    // the callers then use the input's own value.
    if (!connected.ok || connected.link.to_socket != input) return nodes::Link_Result{};
    // The returned link starts at the real source, so callers can test the type of from_node
    // without meeting a reroute. If the chain cannot be resolved the result is not ok and the
    // input counts as unlinked.
    return nodes::graph_resolve_reroute_link(graph, connected.link);
}

// ---------------------------------------------------------------------------
// Variables.

Linked_Text _resolve_linked_socket_ssa(const Node_Graph* graph, const nodes::Node_Link& link, Emit_Context* ctx) {
    // Resolves the link to its real source output, returns the cached text if there is one, and
    // otherwise asks the emitter and either pastes or binds the result. The returned socket tells
    // the caller how to convert the text. Emitters come back here for their own inputs, and
    // nothing marks an output as being in progress, so the links must form no cycle.
    LMK_ASSERT(ctx != nullptr, "Emit context is nil");
    // Callers pass the raw link of the input, so the reroutes still have to be followed here.
    const nodes::Link_Result resolved = nodes::graph_resolve_reroute_link(graph, link);
    if (!resolved.ok) return Linked_Text{"0.0f", link.from_socket};
    const Socket_Handle s = resolved.link.from_socket;
    const Node_Handle source = resolved.link.from_node;
    // The key is the socket behind the reroutes, so two inputs that reach the same output by
    // different routes share one variable and the emitter runs once.
    if (ctx->socket_cache != nullptr) {
        auto it = ctx->socket_cache->find(s);
        if (it != ctx->socket_cache->end()) return Linked_Text{it->second, s};
    }
    const nodes::Node& src_node = nodes::node_get(graph, source);
    // Copy what is needed: the emitter may add nodes to no graph, but the
    // caches it fills can rehash.
    const std::string_view identifier = _socket(graph, s).identifier;
    // Closure entries are not returned by this lookup. A closure output linked into a value input
    // therefore ends in the stored-value fallback below.
    const Material_Node_Entry* entry = registry_find_value_entry(ctx->registry, src_node.type_id);
    std::string text;
    if (entry != nullptr && _emitter_serves_output(*entry, src_node.type_id, _socket(graph, s))) {
        text = entry->emit(ctx, graph, source, identifier);
    }
    // Empty text means that no emitter was asked or that the emitter had nothing for this output;
    // both cases go on to the fallback.
    if (!text.empty()) {
        // Constant nodes are tested by type because their formatted literals, such as "0.250f",
        // are not in the list of trivial texts. These results are cached as they are and add no
        // statement.
        if (src_node.type_id == nodes::CONSTANT_FLOAT_TYPE_ID || src_node.type_id == CONSTANT_COLOR_TYPE_ID ||
            is_trivial_text(text)) {
            _cache_socket(ctx, s, text);
            return Linked_Text{std::move(text), s};
        }
        // The socket is looked up again after the emitter has run. For node 5 and output "base
        // color" the variable is "node_5_base_color"; the socket handle serves as disambiguator
        // because it differs between two outputs whose names sanitise to the same text.
        const nodes::Node_Socket& sock = _socket(graph, s);
        const std::string name =
            _unique_name(ctx, common::format("node_%u_%s", source, sanitize_identifier(sock.identifier)), s);
        _append_line(ctx, _declared_type(sock), name, text);
        _cache_socket(ctx, s, name);
        return Linked_Text{name, s};
    }
    // The fallback is cached below, so with a socket cache the warning appears once per output
    // however many inputs read it.
    _print_unhandled_warning(ctx, source, src_node.type_id, identifier);
    // The source socket's own value: another output of the node may share its
    // identifier with a different type, and the readers convert by this one.
    std::string fallback = _stored_value_text(_socket(graph, s));
    _cache_socket(ctx, s, fallback);
    return Linked_Text{std::move(fallback), s};
}

// Gives an emitter one variable per node, for an intermediate that several of its outputs share.
// Once the node is cached, the type, suffix and expression passed in are ignored and the first
// name comes back, so an emitter cannot get a second, different variable for the same node this
// way.
std::string emit_node_ssa_var(Emit_Context* ctx, Node_Handle node, std::string_view declared_type,
                              std::string_view suffix, std::string_view expression) {
    LMK_ASSERT(ctx != nullptr, "Emit context is nil");
    if (ctx->node_cache != nullptr) {
        auto it = ctx->node_cache->find(node);
        if (it != ctx->node_cache->end()) return it->second;
    }
    const std::string name =
        _unique_name(ctx, common::format("node_%u_%s", node, sanitize_identifier(suffix)), node);
    _append_line(ctx, declared_type, name, expression);
    if (ctx->node_cache != nullptr) (*ctx->node_cache)[node] = name;
    return name;
}

// ---------------------------------------------------------------------------
// Run-time resolvers.

// The text of a float input's own value: what it reads when nothing is linked.
static std::string _own_float_text(const Node_Graph* graph, Socket_Handle in, Emit_Context* ctx) {
    const float stored = _socket(graph, in).value.f32[0];
    // Only a socket whose type belongs to the scalar array gets a slot here; for others the stored
    // value is written as a literal.
    const int32_t slot = context_uniform_slot(ctx, graph, in, Uniform_Array::Scalars);
    if (slot >= 0) return uniform_scalar_text(slot, stored);
    return f32_literal(stored);
}

static std::string _linked_float_text(const Node_Graph* graph, Socket_Handle in, Emit_Context* ctx);

std::string resolve_float_expr(const Node_Graph* graph, Node_Handle node, std::string_view identifier,
                               Emit_Context* ctx) {
    const Socket_Handle in = _find_float_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return "0.0f";
    // Both texts are built because _or_own_value may need the input's own value beside the linked
    // one. The test also establishes what _linked_float_text takes for granted.
    if (resolve_input_link(graph, in).ok)
        return _or_own_value(graph, in, ctx, _linked_float_text(graph, in, ctx), _own_float_text(graph, in, ctx));
    return _own_float_text(graph, in, ctx);
}

static std::string _linked_float_text(const Node_Graph* graph, Socket_Handle in, Emit_Context* ctx) {
    // The caller must have checked that the input is linked; `ok` is not tested again here.
    const nodes::Link_Result link = resolve_input_link(graph, in);
    const nodes::Node& src = nodes::node_get(graph, link.link.from_node);
    // A constant colour is reduced directly, without a variable or a cache entry. With a uniform
    // slot the luminance is computed in the shader from the source output's own slot, otherwise it
    // is computed now: red (1, 0, 0) becomes "0.213f".
    if (src.type_id == CONSTANT_COLOR_TYPE_ID) {
        const nodes::Node_Socket& out = _socket(graph, link.link.from_socket);
        const int32_t slot = context_uniform_slot(ctx, graph, link.link.from_socket, Uniform_Array::Vectors);
        if (slot >= 0) return "rgb_to_luminance(" + _color_uniform_form(slot, out.value.f32) + ")";
        return f32_literal(rgb_luminance(out.value.f32[0], out.value.f32[1], out.value.f32[2]));
    }
    const nodes::Link_Result connected = nodes::socket_get_connected_link(graph, in);
    const Linked_Text t = _resolve_linked_socket_ssa(graph, connected.link, ctx);
    const nodes::Node_Socket& s = _socket(graph, t.source_socket);
    // Colours are reduced by luminance and vectors by vector_to_value, so the source's type
    // changes the result even for equal components. The fourth component of a four-part value is
    // dropped.
    switch (s.type) {
        case Socket_Type::Vector3:
        case Socket_Type::Vector4: return "vector_to_value((" + t.text + ").xyz)";
        case Socket_Type::Color_RGB:
        case Socket_Type::Color_Spectral: return "rgb_to_luminance((" + t.text + ").rgb)";
        case Socket_Type::Vector2: return "vector_to_value((" + t.text + ").xy)";
        default: return _as_float(s.type, t.text);  // a number, or the "0.0f" of a socket without a value
    }
}

std::string resolve_color_expr(const Node_Graph* graph, Node_Handle node, std::string_view identifier,
                               Emit_Context* ctx) {
    const Socket_Handle in = _find_input(graph, node, identifier);
    // A missing colour input reads as white, the neutral factor in a product, whereas a missing
    // float input reads as zero.
    if (in == INVALID_SOCKET) return "float3(1.0f, 1.0f, 1.0f)";
    const float* v = _socket(graph, in).value.f32;
    const int32_t slot = context_uniform_slot(ctx, graph, in, Uniform_Array::Vectors);
    // Computed before the link is examined, since it is the answer for an unlinked input and also
    // the alternative for a linked image that cannot be read.
    const std::string own = slot >= 0 ? _color_uniform_form(slot, v) : _float3_literal(v[0], v[1], v[2]);
    const nodes::Link_Result link = resolve_input_link(graph, in);
    if (link.ok)
        return _or_own_value(graph, in, ctx,
                             _linked_as_float3(graph, nodes::socket_get_connected_link(graph, in).link, ctx), own);
    return own;
}

std::string resolve_vector_expr(const Node_Graph* graph, Node_Handle node, std::string_view identifier,
                                Emit_Context* ctx) {
    Socket_Handle in = _find_input(graph, node, identifier);
    // The search goes from strict to loose: exact name, the same name in any case, then "uv" for
    // "vector" or the reverse, again exact before case-insensitive.
    if (in == INVALID_SOCKET) in = nodes::socket_find_by_identifier_case_insensitive(graph, node, false, identifier);
    if (in == INVALID_SOCKET && (identifier == "uv" || identifier == "vector")) {
        const std::string_view other = identifier == "uv" ? "vector" : "uv";
        in = _find_input(graph, node, other);
        if (in == INVALID_SOCKET) in = nodes::socket_find_by_identifier_case_insensitive(graph, node, false, other);
    }
    if (in == INVALID_SOCKET) return "float3(ctx.uv, 0.0f)";
    const nodes::Link_Result link = resolve_input_link(graph, in);
    if (link.ok) return _linked_as_float3(graph, nodes::socket_get_connected_link(graph, in).link, ctx);
    const nodes::Node_Socket& s = _socket(graph, in);
    const float* v = s.value.f32;
    // Zero in one of these inputs stands for "not set" and becomes the surface's own uv. In any
    // other input zero is a real value and is written as such. The requested identifier decides,
    // not the name of the socket that was found.
    const bool uv_like = identifier == "vector" || identifier == "uv" || identifier == "texcoord";
    const int32_t slot = context_uniform_slot(ctx, graph, in, Uniform_Array::Vectors);
    if (s.type == Socket_Type::Vector2) {
        // An input with a slot is answered before the zero test, so it reads whatever the block
        // holds.
        if (slot >= 0) {
            return common::format(
                "((ctx.uniforms_addr != 0) ? float3(float2(%s->vectors[%d].xy), 0.0f) : float3(%s, %s, 0.0f))",
                UNIFORMS, slot, f32_literal(v[0]), f32_literal(v[1]));
        }
        if (v[0] == 0.0f && v[1] == 0.0f && uv_like) return "float3(ctx.uv, 0.0f)";
        return "float3(" + f32_literal(v[0]) + ", " + f32_literal(v[1]) + ", 0.0f)";
    }
    if (s.type == Socket_Type::Vector3) {
        if (slot >= 0) return _color_uniform_form(slot, v);
        if (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f && uv_like) return "float3(ctx.uv, 0.0f)";
        return _float3_literal(v[0], v[1], v[2]);
    }
    // Sockets of other types have no vector to offer and read as the surface uv.
    return "float3(ctx.uv, 0.0f)";
}

std::string resolve_bool_expr(const Node_Graph* graph, Node_Handle node, std::string_view identifier,
                              Emit_Context* ctx) {
    const Socket_Handle in = _find_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return "false";
    const nodes::Link_Result link = resolve_input_link(graph, in);
    // A linked boolean is the value stored on the source output at compile time. No emitter is
    // asked and no statement is written.
    if (link.ok) return _socket(graph, link.link.from_socket).value.u8[0] != 0 ? "true" : "false";
    const bool stored = _socket(graph, in).value.u8[0] != 0;
    const int32_t slot = context_uniform_slot(ctx, graph, in, Uniform_Array::Ints);
    if (slot >= 0) {
        // Booleans live in the integer array of the block, hence the comparison with 0 that turns
        // the entry back into a bool.
        return common::format("((ctx.uniforms_addr != 0) ? (%s->ints[%d] != 0) : %s)", UNIFORMS, slot,
                              stored ? "true" : "false");
    }
    return stored ? "true" : "false";
}

std::string emit_ctx_resolve_int(Emit_Context* ctx, Node_Handle node, std::string_view identifier) {
    LMK_ASSERT(ctx != nullptr, "Emit context is nil");
    const Node_Graph* graph = ctx->graph;
    const Socket_Handle in = _find_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return "0";
    const nodes::Link_Result link = resolve_input_link(graph, in);
    // As for booleans, a link yields the number stored on the source output, written as a literal.
    if (link.ok) return common::format("%d", _socket(graph, link.link.from_socket).value.i32[0]);
    const int32_t stored = _socket(graph, in).value.i32[0];
    const int32_t slot = context_uniform_slot(ctx, graph, in, Uniform_Array::Ints);
    if (slot >= 0) return common::format("((ctx.uniforms_addr != 0) ? %s->ints[%d] : %d)", UNIFORMS, slot, stored);
    return common::format("%d", stored);
}

// ---------------------------------------------------------------------------
// Compile-time readers.

float resolve_float_input(const Node_Graph* graph, Node_Handle node, std::string_view identifier) {
    // Looks through a link only at constant nodes. With any other source it returns the value
    // stored on the input itself: an input holding 0.5 and fed by a math node gives 0.5.
    // eval_static_float_input is the reader that evaluates such a chain.
    const Socket_Handle in = _find_float_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return 0.0f;
    const nodes::Link_Result link = resolve_input_link(graph, in);
    if (link.ok) {
        const nodes::Node& src = nodes::node_get(graph, link.link.from_node);
        const float* v = _socket(graph, link.link.from_socket).value.f32;
        if (src.type_id == CONSTANT_COLOR_TYPE_ID) return rgb_luminance(v[0], v[1], v[2]);
        if (src.type_id == nodes::CONSTANT_FLOAT_TYPE_ID) return v[0];
    }
    return _socket(graph, in).value.f32[0];
}

Rgb resolve_rgb_input(const Node_Graph* graph, Node_Handle node, std::string_view identifier) {
    const Socket_Handle in = _find_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return Rgb{1, 1, 1};
    const nodes::Link_Result link = resolve_input_link(graph, in);
    if (link.ok) {
        const nodes::Node& src = nodes::node_get(graph, link.link.from_node);
        const float* v = _socket(graph, link.link.from_socket).value.f32;
        // A float constant is spread over the three channels, so 0.5 gives (0.5, 0.5, 0.5). Other
        // sources than the two constants leave the input's own colour in force.
        if (src.type_id == nodes::CONSTANT_FLOAT_TYPE_ID) return Rgb{v[0], v[0], v[0]};
        if (src.type_id == CONSTANT_COLOR_TYPE_ID) return Rgb{v[0], v[1], v[2]};
    }
    const float* v = _socket(graph, in).value.f32;
    return Rgb{v[0], v[1], v[2]};
}

int32_t resolve_int_input(const Node_Graph* graph, Node_Handle node, std::string_view identifier) {
    const Socket_Handle in = _find_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return 0;
    const nodes::Link_Result link = resolve_input_link(graph, in);
    // Unlike the float and colour readers, this one and the boolean one below take the source
    // output's stored value whatever the source node is.
    if (link.ok) return _socket(graph, link.link.from_socket).value.i32[0];
    return _socket(graph, in).value.i32[0];
}

bool resolve_bool_input(const Node_Graph* graph, Node_Handle node, std::string_view identifier) {
    const Socket_Handle in = _find_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return false;
    const nodes::Link_Result link = resolve_input_link(graph, in);
    if (link.ok) return _socket(graph, link.link.from_socket).value.u8[0] != 0;
    return _socket(graph, in).value.u8[0] != 0;
}

bool is_socket_linked(const Node_Graph* graph, Node_Handle node, std::string_view identifier) {
    Socket_Handle in = _find_input(graph, node, identifier);
    // The looser search matches the one in resolve_vector_expr. A link whose reroute chain leads
    // to no source counts as unlinked.
    if (in == INVALID_SOCKET) in = nodes::socket_find_by_identifier_case_insensitive(graph, node, false, identifier);
    if (in == INVALID_SOCKET) return false;
    return resolve_input_link(graph, in).ok;
}

bool _is_context_diamond_socket(const nodes::Node_Schema* schema, const nodes::Node_Socket* socket) {
    if (socket == nullptr) return false;
    if (schema != nullptr) {
        for (const nodes::Socket_Desc& d : schema->sockets) {
            // Outputs are skipped because one may share the identifier of an input. The first
            // matching input settles the answer, even when that is false; the name list below is
            // used only when there is no schema or it does not know the socket.
            if (d.is_output || d.identifier != socket->identifier) continue;
            return d.hint == nodes::Socket_Hint::Context_Default;
        }
    }
    const std::string_view id = socket->identifier;
    return id == "normal" || id == "uv" || id == "vector" || id == "tangent";
}

// ---------------------------------------------------------------------------
// Constant folding.

// The shading library's scalar helpers, with its precise semantics: min and
// max ignore a NaN operand, fract stays below 1, sign maps NaN to 0.
static float _fmin(float x, float y) { return __builtin_fminf(x, y); }
static float _fmax(float x, float y) { return __builtin_fmaxf(x, y); }
// A NaN comes out as `lo`, because _fmax ignores the NaN operand and returns the bound.
static float _clamp(float x, float lo, float hi) { return _fmin(_fmax(x, lo), hi); }
static float _mix(float x, float y, float t) { return x + (y - x) * t; }
// For a tiny negative x such as -1e-9 the floor is -1 and the difference rounds to exactly 1. The
// cap is the largest float below 1. Infinity is answered with 0, as infinity minus infinity would
// be NaN.
static float _fract(float x) {
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return 0.0f;
    const float f = x - std::floor(x);
    return f < 0x1.fffffep-1f ? f : 0x1.fffffep-1f;
}
// The last return is reached only by zero, which keeps its sign.
static float _sign(float x) {
    if (x > 0.0f) return 1.0f;
    if (x < 0.0f) return -1.0f;
    if (std::isnan(x)) return 0.0f;
    return x;
}

// Every operation is evaluated as the material library's node_math evaluates
// it at run time (same formulas, same f32 operation order), so that folding a
// network never changes what the material renders.
Static_Float fold_math_operation(float a, float b, int32_t op, bool clamp_result) {
    // An unknown operation gives a result that is not ok, so the caller treats the value as not
    // known at compile time.
    if (op < 0 || op > 38) return Static_Float{};
    constexpr float EPS = 1e-6f;
    constexpr float PI_F = 3.14159265358979323846264338327950288f;
    float r = 0.0f;
    switch (op) {
        case 0: r = a + b; break;
        case 1: r = a - b; break;
        case 2: r = a * b; break;
        // Divisors of magnitude up to 1e-6 count as zero: 1 / 1e-7 gives 0, not ten million. The
        // same guard protects the modulo, snap and ping-pong operations below.
        case 3: r = std::fabs(b) > EPS ? a / b : 0.0f; break;
        case 4:
            if (b != std::trunc(b)) {
                // A negative base has no real power for a fractional exponent.
                r = a < 0.0f ? 0.0f : std::pow(_fmax(a, 0.0f), b);
            } else if (a < 0.0f) {
                // pow is not relied on for a negative base: the power is taken of the magnitude
                // and the sign follows the parity of the exponent. For a = -2 and b = 3 that is 8
                // and then -8. The fmod of a negative odd exponent is -1, so the test against 0
                // catches it too.
                r = std::pow(-a, b);
                if (std::fmod(b, 2.0f) != 0.0f) r = -r;
            } else {
                r = std::pow(a, b);
            }
            break;
        case 5:
            // Logarithm of a to base b, so 8 to base 2 gives 3. A base near 1 has a logarithm near
            // 0 and would blow up the division; it falls through to the natural logarithm, as does
            // a base that is not positive. A value of a up to 1e-6 gives 0.
            if (a > EPS && b > EPS && std::fabs(std::log(b)) > EPS) {
                r = std::log(a) / std::log(b);
            } else if (a > EPS) {
                r = std::log(a);
            } else {
                r = 0.0f;
            }
            break;
        case 6: r = std::sqrt(_fmax(a, 0.0f)); break;
        // The lower bound of 1e-8 limits the result to about 10000 for zero and negative input.
        case 7: r = 1.0f / std::sqrt(_fmax(a, 1e-8f)); break;
        case 8: r = std::fabs(a); break;
        case 9: r = std::exp(a); break;
        case 10: r = _fmin(a, b); break;
        case 11: r = _fmax(a, b); break;
        case 12: r = a < b ? 1.0f : 0.0f; break;
        case 13: r = a > b ? 1.0f : 0.0f; break;
        case 14: r = _sign(a); break;
        case 15: r = std::fabs(a - b) <= 1e-5f ? 1.0f : 0.0f; break;
        // Smooth minimum with a blend width of 0.1. For a = b = 1, h is 0.5 and the result 1 -
        // 0.025 = 0.975. Once the operands are 0.1 or more apart, h is 0 or 1 and the plain
        // minimum remains.
        case 16: {
            const float h = _clamp(0.5f + 0.5f * (b - a) / 0.1f, 0.0f, 1.0f);
            r = _mix(b, a, h) - 0.1f * h * (1.0f - h);
            break;
        }
        // The smooth maximum mirrors this: h falls as b grows and the correction is added, so a =
        // b = 1 gives 1.025.
        case 17: {
            const float h = _clamp(0.5f - 0.5f * (b - a) / 0.1f, 0.0f, 1.0f);
            r = _mix(b, a, h) + 0.1f * h * (1.0f - h);
            break;
        }
        case 18: r = std::rint(a); break;  // halves to even
        case 19: r = std::floor(a); break;
        case 20: r = std::ceil(a); break;
        case 21: r = std::trunc(a); break;
        case 22: r = a - std::floor(a); break;
        // The remainder takes the sign of a: -1 and 3 give -1. The next operation floors the
        // quotient instead, so the same operands give 2.
        case 23: r = std::fabs(b) > EPS ? std::fmod(a, b) : 0.0f; break;
        case 24: r = std::fabs(b) > EPS ? a - b * std::floor(a / b) : 0.0f; break;
        case 25: r = std::fabs(b) > EPS ? std::floor(a / b) * b : 0.0f; break;
        // A triangle wave between 0 and b with period 2b. For b = 2, a = 3 gives fract(0.25) * 4 -
        // 2 = -1 and so 1, on the way back from 2 at a = 2 to 0 at a = 4.
        case 26: r = std::fabs(b) > EPS ? std::fabs(_fract((a - b) / (2.0f * b)) * 2.0f * b - b) : 0.0f; break;
        case 27: r = std::sin(a); break;
        case 28: r = std::cos(a); break;
        case 29: r = std::tan(a); break;
        // The clamp keeps a value that rounding has pushed just past 1 from turning into NaN.
        case 30: r = std::asin(_clamp(a, -1.0f, 1.0f)); break;
        case 31: r = std::acos(_clamp(a, -1.0f, 1.0f)); break;
        case 32: r = std::atan(a); break;
        case 33: r = std::atan2(a, b); break;
        case 34: r = std::sinh(a); break;
        case 35: r = std::cosh(a); break;
        case 36: r = std::tanh(a); break;
        case 37: r = a * (PI_F / 180.0f); break;
        case 38: r = a * (180.0f / PI_F); break;
        default: return Static_Float{};
    }
    // Clamping comes last, on the finished result, and turns a NaN into 0.
    if (clamp_result) r = _clamp(r, 0.0f, 1.0f);
    return Static_Float{r, true};
}

Static_Float eval_static_float_input(const Node_Graph* graph, Node_Handle node, std::string_view identifier) {
    // Walks upstream through constants, invert and math nodes, and reports not ok as soon as one
    // needed value cannot be known at compile time. The recursion relies on the links forming no
    // cycle.
    if (graph == nullptr || node == nodes::INVALID_NODE) return Static_Float{};
    // The same alternates as every float reader: fac/factor and value/val.
    const Socket_Handle in = _find_float_input(graph, node, identifier);
    if (in == INVALID_SOCKET) return Static_Float{};
    const nodes::Link_Result link = resolve_input_link(graph, in);
    // The stored value is taken even if the input owns a uniform slot, so a folded result stays
    // fixed until the material is compiled again.
    if (!link.ok) return Static_Float{_socket(graph, in).value.f32[0], true};

    const Node_Handle src = link.link.from_node;
    const nodes::Node_Type_Id type = nodes::node_get(graph, src).type_id;
    const float* v = _socket(graph, link.link.from_socket).value.f32;
    if (type == nodes::CONSTANT_FLOAT_TYPE_ID) return Static_Float{v[0], true};
    if (type == CONSTANT_COLOR_TYPE_ID) return Static_Float{rgb_luminance(v[0], v[1], v[2]), true};
    if (type == BLENDER_INVERT_TYPE_ID) {
        for (std::string_view id : {"color", "in", "fac"}) {
            const Static_Float x = eval_static_float_input(graph, src, id);
            if (x.ok) return Static_Float{1.0f - x.value, true};
        }
        return Static_Float{};
    }
    if (type == MATH_TYPE_ID) {
        const Static_Float a = eval_static_float_input(graph, src, "value1");
        if (!a.ok) return Static_Float{};
        const int32_t op = resolve_int_input(graph, src, "operation");
        const bool clamp = resolve_bool_input(graph, src, "use_clamp");
        float b = 0.0f;
        // An operation with one operand ignores value2, so a sine can still be folded when value2
        // is linked to something unknown; b then stays 0.
        if (math_operation_reads_second_operand(op)) {
            const Static_Float bb = eval_static_float_input(graph, src, "value2");
            if (!bb.ok) return Static_Float{};
            b = bb.value;
        }
        return fold_math_operation(a.value, b, op, clamp);
    }
    return Static_Float{};
}

}  // namespace material_ir
