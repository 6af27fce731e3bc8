#pragma once
// Material graphs built from arbitrary bytes, for the tests that feed the
// compiler hostile input and for its fuzz target: nodes of every schema and
// of the registry keys without one, hand-made sockets of every socket type
// (and type numbers past the enumeration, as files may carry), values such as
// NaN, infinities and huge numbers, identifiers and strings of arbitrary bytes,
// and every link `link_can_connect` allows.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "nodes/graph.h"
#include "nodes/schema.h"

namespace mir_random {

struct Byte_Reader {
    std::span<const uint8_t> bytes;
    size_t at = 0;

    uint8_t u8() { return at < bytes.size() ? bytes[at++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return v;
    }
    bool done() const { return at >= bytes.size(); }

    float f32() {
        switch (u8() % 12) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -std::numeric_limits<float>::infinity();
            case 3: return 3.0e38f;
            case 4: return -1.0e30f;
            case 5: return 0.0f;
            case 6: return 1.0f;
            case 7: return -0.0f;
            case 8: return 1e-7f;
            default: {
                const uint32_t bits = u32();
                float f;
                std::memcpy(&f, &bits, 4);
                return (u8() & 1) ? f : float(int32_t(bits % 4001) - 2000) / 1000.0f;
            }
        }
    }
    int32_t i32() {
        switch (u8() % 6) {
            case 0: return std::numeric_limits<int32_t>::min();
            case 1: return std::numeric_limits<int32_t>::max();
            case 2: return -1;
            case 3: return int32_t(u8() % 48);
            default: return int32_t(u32());
        }
    }
    // Arbitrary bytes, sometimes shaped like an attempt to break out of the text.
    std::string text() {
        static const char* const NASTY[] = {"\"); system(\"rm -rf /\"); (\"", "*/ #include <x> /*", "a\nb\\",
                                            "\xff\xfe\x80", "Col", "", "pos_0", "surface"};
        const uint8_t k = u8();
        if (k < 64) return NASTY[k % 8];
        std::string s;
        for (uint8_t n = u8() % 12; n > 0; --n) s.push_back(char(u8()));
        return s;
    }
};

inline void _set_random_value(nodes::Node_Graph& g, nodes::Socket_Handle h, Byte_Reader& r) {
    nodes::Node_Socket& s = nodes::socket_get(&g, h);
    if (s.type == nodes::Socket_Type::String) {
        s.value = nodes::socket_value_string(nodes::graph_alloc_string(&g, r.text()));
        return;
    }
    if (s.type == nodes::Socket_Type::Int || s.type == nodes::Socket_Type::Enum) {
        s.value = nodes::socket_value_int(r.i32());
        return;
    }
    if (s.type == nodes::Socket_Type::Boolean) {
        s.value = nodes::socket_value_bool(r.u8() & 1);
        return;
    }
    s.value = nodes::socket_value_floats(r.f32(), r.f32(), r.f32(), r.f32());
}

// A graph from the bytes. With `output` set, node 0 is a surface output.
inline nodes::Node_Graph random_graph(std::span<const uint8_t> bytes, bool output = true) {
    Byte_Reader r{bytes};
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    if (output) nodes::node_instantiate(&g, (r.u8() & 1) ? &nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA
                                                        : &nodes::BLENDER_MATERIAL_OUTPUT_SCHEMA);
    static const char* const UNSCHEMED[][2] = {{"mtlx", "ND_add_float"},      {"blender", "math_add"},
                                               {"mtlx", "ND_multiply_float"}, {"blender", "math_mul"},
                                               {"mtlx", "ND_image_color3"},   {"mtlx", "ND_image_float"}};
    const int count = 1 + r.u8() % 20;
    for (int i = 0; i < count && !r.done(); ++i) {
        const uint8_t pick = r.u8();
        nodes::Node_Handle n;
        if (pick < 200) {
            n = nodes::node_instantiate(&g, nodes::STANDARD_SCHEMAS[pick % nodes::STANDARD_SCHEMA_COUNT]);
        } else {
            const nodes::Node_Type_Id id = pick < 240 ? nodes::node_type_id(UNSCHEMED[pick % 6][0], UNSCHEMED[pick % 6][1])
                                                      : (nodes::Node_Type_Id(r.u32()) << 32 | r.u32());
            n = nodes::node_create(&g, id == 0 ? 1 : id);
        }
        // Hand-made sockets: any type number, any identifier.
        for (uint8_t extra = r.u8() % 4; extra > 0; --extra) {
            const uint8_t kind = r.u8();
            const auto type = nodes::Socket_Type(kind % 16);
            const std::string_view id = nodes::graph_alloc_string(&g, r.text());
            nodes::Socket_Value v{};
            if (type == nodes::Socket_Type::String) v = nodes::socket_value_string(nodes::graph_alloc_string(&g, r.text()));
            if (kind & 0x80) {
                nodes::node_add_output(&g, n, type, id, v);
            } else {
                nodes::node_add_input(&g, n, type, id, v);
            }
        }
        for (nodes::Socket_Handle h : g.nodes[n].inputs) {
            if (r.u8() < 96) _set_random_value(g, h, r);
        }
        for (nodes::Socket_Handle h : g.nodes[n].outputs) {
            if (r.u8() < 32) _set_random_value(g, h, r);
        }
    }
    const size_t node_count = g.nodes.size();
    for (int attempts = r.u8() % 48; attempts > 0 && !r.done(); --attempts) {
        const nodes::Node_Handle from = nodes::Node_Handle(r.u8() % node_count);
        const nodes::Node_Handle to = nodes::Node_Handle(r.u8() % node_count);
        const auto& outs = g.nodes[from].outputs;
        const auto& ins = g.nodes[to].inputs;
        const uint8_t a = r.u8(), b = r.u8();
        if (outs.empty() || ins.empty() || !nodes::link_can_connect(&g, from, to)) continue;
        nodes::link_create(&g, from, outs[a % outs.size()], to, ins[b % ins.size()]);
    }
    return g;
}

// Whether a generated text keeps scene text out: it holds only the bytes the
// compiler writes itself (identifiers, numbers, operators, brackets, spaces
// and line ends), so no quote, backslash, hash, comment opener inside a line
// or non-ASCII byte from a scene string can be in it.
inline bool text_is_clean(std::string_view text) {
    for (char c : text) {
        const unsigned char u = (unsigned char)c;
        if (u == '\n') continue;
        if (u < 0x20 || u >= 0x7f) return false;
        if (c == '"' || c == '\'' || c == '\\' || c == '#' || c == '$' || c == '@' || c == '`') return false;
    }
    return true;
}

}  // namespace mir_random
