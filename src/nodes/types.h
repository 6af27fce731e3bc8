#pragma once
// Records of the material node graphs and of the node-type catalogue.
//
// A material is a `Node_Graph`: nodes, their input and output sockets, and
// links from output sockets to input sockets, all addressed by 32-bit handles
// that index the graph's arrays. Node and socket slots are never reused or
// compacted, so their handles stay valid for the life of the graph; a link
// handle is the link's current position and changes when an earlier link is
// removed.
//
// The graph itself knows nothing of node types beyond a 64-bit type key; what
// sockets a type has lives in the schema catalogue (nodes/schema.h).

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_table.h"
#include "common/hash.h"
#include "common/memory.h"

namespace nodes {

// ---------------------------------------------------------------------------
// Handles.
using Node_Handle = uint32_t;
using Socket_Handle = uint32_t;
using Link_Handle = uint32_t;

inline constexpr Node_Handle INVALID_NODE = 0xFFFFFFFFu;
inline constexpr Socket_Handle INVALID_SOCKET = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Node type key: the 32-bit FNV-1a hash of the namespace in the low half and
// of the name in the high half. 0 is never a type; it marks a destroyed node.
using Node_Type_Id = uint64_t;

using common::fnv1a32;

// Type id of a namespace and a name ("core", "reroute").
constexpr Node_Type_Id node_type_id(std::string_view namespace_, std::string_view name) {
    return (Node_Type_Id)fnv1a32(namespace_) | ((Node_Type_Id)fnv1a32(name) << 32);
}

// ---------------------------------------------------------------------------
// Socket types and values.
#define LMK_SOCKET_TYPE_MEMBERS(X) \
    X(Float, 0)                    \
    X(Int, 1)                      \
    X(Boolean, 2)                  \
    X(Enum, 3)                     \
    X(String, 4)                   \
    X(Vector2, 5)                  \
    X(Vector3, 6)                  \
    X(Vector4, 7)                  \
    X(Color_RGB, 8)                \
    X(Color_Spectral, 9)           \
    X(Closure, 10)                 \
    X(Geometry, 11)                \
    X(Image, 12)
LMK_ENUM(Socket_Type, uint8_t, LMK_SOCKET_TYPE_MEMBERS, nullptr)

// A text reference held in a String socket value: pointer and byte length.
// The text is owned by the graph's string pool or is static.
struct Socket_String {
    const char* data;
    int64_t len;
};

// 16 bytes read according to the socket's type: Float one f32; Int and Enum
// one i32; Boolean one byte (0 or 1); String a `Socket_String`; Vector2/3/4
// two to four f32; Color_RGB three f32 (linear r, g, b); Color_Spectral four
// f32; Closure, Geometry and Image carry no value. Components start at the
// first byte without gaps; unused bytes are zero.
union Socket_Value {
    float f32[4];
    int32_t i32[4];
    uint8_t u8[16];
    Socket_String str;
};
static_assert(sizeof(Socket_Value) == 16, "Socket_Value must be 16 bytes");

constexpr Socket_Value socket_value_float(float x) { return Socket_Value{.f32 = {x, 0, 0, 0}}; }
constexpr Socket_Value socket_value_floats(float x, float y, float z = 0, float w = 0) {
    return Socket_Value{.f32 = {x, y, z, w}};
}
constexpr Socket_Value socket_value_int(int32_t x) { return Socket_Value{.i32 = {x, 0, 0, 0}}; }
constexpr Socket_Value socket_value_bool(bool b) { return Socket_Value{.u8 = {(uint8_t)(b ? 1 : 0)}}; }
constexpr Socket_Value socket_value_string(std::string_view s) {
    return Socket_Value{.str = {s.data(), (int64_t)s.size()}};
}
// The text of a String value (empty when the reference is empty or malformed).
inline std::string_view socket_value_get_string(const Socket_Value& v) {
    if (v.str.data == nullptr || v.str.len <= 0) return {};
    return std::string_view(v.str.data, (size_t)v.str.len);
}
inline bool socket_value_get_bool(const Socket_Value& v) { return v.u8[0] != 0; }

// ---------------------------------------------------------------------------
// Graph records.

struct Node {
    Node_Handle handle = INVALID_NODE;  // own index; INVALID_NODE once destroyed
    Node_Type_Id type_id = 0;           // 0 once destroyed
    std::pmr::vector<Socket_Handle> inputs;   // creation order
    std::pmr::vector<Socket_Handle> outputs;  // creation order
    uint32_t subgraph_index = 0;        // meaningful on core:group_instance nodes
};

struct Node_Socket {
    Socket_Handle handle = INVALID_SOCKET;  // own index
    Node_Handle node = INVALID_NODE;        // owner; INVALID_NODE once retired
    Socket_Type type = Socket_Type::Float;
    bool is_output = false;
    std::string_view identifier;            // not owned: pooled or static text
    Socket_Value value = {};
    uint16_t link_count = 0;                // links that start or end here
};

struct Node_Link {
    Link_Handle handle = 0;
    Node_Handle from_node = 0;
    Socket_Handle from_socket = 0;  // an output of from_node
    Node_Handle to_node = 0;
    Socket_Handle to_socket = 0;    // an input of to_node
};

// A material node graph. The graph owns all its memory (arrays on `allocator`,
// strings in `string_pool`) and is released with `graph_destroy` (the
// destructor does the same, so a forgotten destroy leaks nothing). It can be
// moved but not copied: a copy would share the string pool.
struct Node_Graph {
    std::pmr::vector<Node> nodes;
    std::pmr::vector<Node_Socket> sockets;
    std::pmr::vector<Node_Link> links;
    common::String_Pool string_pool;
    std::pmr::memory_resource* allocator = nullptr;

    Node_Graph() = default;
    Node_Graph(const Node_Graph&) = delete;
    Node_Graph& operator=(const Node_Graph&) = delete;
    Node_Graph(Node_Graph&& other) noexcept;
    Node_Graph& operator=(Node_Graph&& other) noexcept;
    ~Node_Graph();
};

// Result of the link lookups: a copy of the link and whether one was found
// (a zeroed link when not).
struct Link_Result {
    Node_Link link;
    bool ok = false;
};

// A reusable node group. Its interface is a live core:group_input node (its
// outputs are the group's inputs, in order) and a live core:group_output node
// (its inputs are the group's outputs); either may be missing.
struct Subgraph {
    uint32_t id = 0;
    std::string name;
    Node_Graph graph;
};

// ---------------------------------------------------------------------------
// Schema records: the constant description of a built-in node type.

#define LMK_NODE_NATURE_MEMBERS(X) \
    X(Context_Input, 0)            \
    X(Pure_Function, 1)            \
    X(Texture_Sample, 2)           \
    X(Closure_Leaf, 3)             \
    X(Closure_Mix, 4)              \
    X(Terminal, 5)                 \
    X(Custom, 6)
LMK_ENUM(Node_Nature, uint8_t, LMK_NODE_NATURE_MEMBERS, nullptr)

#define LMK_SOCKET_HINT_MEMBERS(X)                                                 \
    X(Value, 0)                                                                    \
    X(Context_Default, 1) /* unlinked: takes its value from the shading context */ \
    X(Texture_Index, 2) /* integer that selects a scene texture */                 \
    X(Closure, 3)                                                                  \
    X(Inline_Property, 4) /* edited inside the node card, no connection pin */
LMK_ENUM(Socket_Hint, uint8_t, LMK_SOCKET_HINT_MEMBERS, nullptr)

#define LMK_SCHEMA_DYNAMIC_KIND_MEMBERS(X)                                \
    X(None, 0)                                                            \
    X(Variadic, 1) /* repeating element groups after the fixed sockets */ \
    X(Group, 2) /* node-group instance */                                 \
    X(Custom, 3) /* instantiation runs custom_init */
LMK_ENUM(Schema_Dynamic_Kind, uint8_t, LMK_SCHEMA_DYNAMIC_KIND_MEMBERS, nullptr)

struct Enum_Option {
    std::string_view name;
    int64_t value = 0;
};

struct Enum_Def {
    std::string_view identifier;  // "core:math_operation"
    std::span<const Enum_Option> options;
};

struct Socket_Desc {
    std::string_view identifier;
    Socket_Type type = Socket_Type::Float;
    bool is_output = false;
    Socket_Value default_value = {};
    const Enum_Def* enum_def = nullptr;  // set for Enum sockets only
    float ui_min = 0;
    float ui_max = 0;  // slider when ui_max > ui_min
    Socket_Hint hint = Socket_Hint::Value;
};

using Custom_Init_Proc = void (*)(Node_Graph* graph, Node_Handle node, void* user_data);

struct Node_Schema {
    Node_Type_Id type_id = 0;
    std::string_view namespace_;  // "core", "blender", "mtlx" or "lumarek"
    std::string_view name;
    Node_Nature nature = Node_Nature::Pure_Function;
    std::span<const Socket_Desc> sockets;  // inputs first, then outputs
    Schema_Dynamic_Kind dynamic_kind = Schema_Dynamic_Kind::None;
    std::span<const Socket_Desc> element_sockets;  // one element group
    uint16_t min_elements = 0;
    uint16_t max_elements = 0;
    uint16_t default_elements = 0;
    Custom_Init_Proc custom_init = nullptr;
};

// ---------------------------------------------------------------------------
// Classic physically based parameters turned into a material graph by
// `build_pbr_surface_preset_graph`. Texture fields index the scene's texture
// list; a negative value means no texture. The defaults are the values a
// caller with nothing better uses.
struct Pbr_Surface_Preset {
    std::string_view name;  // not read by the builder
    float base_color[3] = {0.8f, 0.8f, 0.8f};
    int32_t base_color_texture = -1;
    float roughness = 0.5f;
    int32_t roughness_texture = -1;
    float metalness = 0.0f;
    int32_t metalness_texture = -1;
    int32_t metallic_roughness_texture = -1;  // roughness in green, metalness in blue
    int32_t normal_texture = -1;              // tangent-space normal map
    float normal_strength = 1.0f;
    float ior = 1.5f;
    float specular_weight = 1.0f;
    float transmission_weight = 0.0f;
    float transmission_color[3] = {1.0f, 1.0f, 1.0f};
    bool thin_walled = false;
    float opacity = 1.0f;
    float emission_color[3] = {0.0f, 0.0f, 0.0f};
    float emission_luminance = 0.0f;
    int32_t emission_texture = -1;
};

}  // namespace nodes
