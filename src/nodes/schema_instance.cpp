// Nodes made from schemas, the colour ramp's repeating stop groups, and the
// PBR surface preset graph.

#include <string>

#include "common/format.h"
#include "common/memory.h"
#include "nodes/graph.h"
#include "nodes/graph_internal.h"
#include "nodes/schema.h"

namespace nodes {

// "%s_%d" of an element identifier and an index.
static std::string _element_name(std::string_view identifier, int64_t index) {
    // For example "pos" and 2 give "pos_2". Instantiating, counting, adding and removing all build
    // their names here, so a change of pattern must keep names in existing graphs findable.
    return common::format("%s_%d", identifier, index);
}

// Adds one socket made from a description: identifier and a non-empty String
// default interned in the graph's pool.
static Socket_Handle _add_socket_from_desc(Node_Graph* graph, Node_Handle node, const Socket_Desc& desc,
                                           std::string_view identifier, Socket_Value value, common::Src_Loc loc) {
    // The identifier may be a view of a temporary string from `_element_name`, which dies at the
    // end of the caller's statement. The socket therefore has to be given the pool's copy, not the
    // argument.
    const std::string_view id = graph_alloc_string(graph, identifier, loc);
    if (desc.type == Socket_Type::String) {
        const std::string_view text = socket_value_get_string(value);
        // An empty String default is passed on as it came, with no pool allocation.
        if (!text.empty()) value = socket_value_string(graph_alloc_string(graph, text, loc));
    }
    return desc.is_output ? node_add_output(graph, node, desc.type, id, value, loc)
                          : node_add_input(graph, node, desc.type, id, value, loc);
}

// Creates the bare node first, then its sockets in schema order, then whatever the dynamic kind
// adds. Socket order on the node follows from this sequence.
Node_Handle node_instantiate(Node_Graph* graph, const Node_Schema* schema, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(schema != nullptr, "Schema pointer is nil");
    const Node_Handle node = node_create(graph, schema->type_id, loc);
    for (const Socket_Desc& desc : schema->sockets) {
        _add_socket_from_desc(graph, node, desc, desc.identifier, desc.default_value, loc);
    }
    // Runs after the fixed sockets exist, so the hook can look them up or add to them. Its third
    // argument is null on this path.
    if (schema->dynamic_kind == Schema_Dynamic_Kind::Custom && schema->custom_init != nullptr) {
        schema->custom_init(graph, node, nullptr);
    }
    if (schema->dynamic_kind == Schema_Dynamic_Kind::Variadic) {
        // Default stops spread evenly: positions and grey colours from 0 to 1.
        const int count = schema->default_elements;
        // The divisor is the number of gaps between stops. Three stops give 2 and so 0, 0.5, 1;
        // two stops give 1 and so 0, 1. A single stop also divides by 1, which puts it at 0 and
        // avoids 0/0.
        const float d = count >= 3 ? (float)(count - 1) : 1.0f;
        for (int i = 0; i < count; i++) {
            const float t = (float)i / d;
            for (const Socket_Desc& desc : schema->element_sockets) {
                // Works on a copy, since the schema is shared constant data. Components not
                // written below keep the schema default, among them the fourth one of "col".
                Socket_Value value = desc.default_value;
                if (desc.identifier == "pos") {
                    value.f32[0] = t;
                } else if (desc.identifier == "col") {
                    value.f32[0] = t;
                    value.f32[1] = t;
                    value.f32[2] = t;
                }
                // The outer loop runs over groups, so sockets are appended as whole groups: all of
                // group 0, then all of group 1.
                _add_socket_from_desc(graph, node, desc, _element_name(desc.identifier, i), value, loc);
            }
        }
    }
    return node;
}

// Probes only the first element socket of each index and stops at the first miss. With "pos_0" and
// "pos_1" present and "pos_2" absent the result is 2, even if a "pos_3" existed. This relies on
// groups being added and removed whole and only at the end. The test for an empty element list
// protects the read of entry 0.
int64_t node_count_variadic_elements(const Node_Graph* graph, Node_Handle node, const Node_Schema* schema,
                                     common::Src_Loc loc) {
    if (schema == nullptr || schema->dynamic_kind != Schema_Dynamic_Kind::Variadic ||
        schema->element_sockets.empty())
        return 0;
    const Socket_Desc& first = schema->element_sockets[0];
    for (int64_t i = 0;; i++) {
        const Socket_Handle s =
            socket_find_by_identifier(graph, node, first.is_output, _element_name(first.identifier, i), loc);
        if (s == INVALID_SOCKET) return i;
    }
}

// The current count serves as the index of the new group, which keeps the numbering free of gaps:
// a node with groups 0 to 2 gets group 3. The type is looked up from the node itself, so callers
// need no schema.
bool node_variadic_add_element(Node_Graph* graph, Node_Handle node, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(node < graph->nodes.size(), "Node handle out of bounds");
    const Node_Schema* schema = schema_find_by_type_id(graph->nodes[node].type_id);
    if (schema == nullptr || schema->dynamic_kind != Schema_Dynamic_Kind::Variadic) return false;
    const int64_t count = node_count_variadic_elements(graph, node, schema, loc);
    if (count >= (int64_t)schema->max_elements) return false;
    for (const Socket_Desc& desc : schema->element_sockets) {
        // A group added later starts from the plain schema defaults; the even spread is made only
        // at instantiation, and existing stops are not moved.
        _add_socket_from_desc(graph, node, desc, _element_name(desc.identifier, count), desc.default_value, loc);
    }
    return true;
}

// Takes away the group with the highest index, so the rest stay numbered from 0 without gaps and
// the count remains correct. For each socket the links go first, then the entry in the node's
// list, then the slot is retired.
bool node_variadic_remove_element(Node_Graph* graph, Node_Handle node, common::Src_Loc loc) {
    NODES_CHECK(graph != nullptr, "Graph pointer is nil");
    NODES_CHECK(node < graph->nodes.size(), "Node handle out of bounds");
    const Node_Schema* schema = schema_find_by_type_id(graph->nodes[node].type_id);
    if (schema == nullptr || schema->dynamic_kind != Schema_Dynamic_Kind::Variadic ||
        schema->element_sockets.empty())
        return false;
    const int64_t count = node_count_variadic_elements(graph, node, schema, loc);
    if (count <= (int64_t)schema->min_elements) return false;

    for (const Socket_Desc& desc : schema->element_sockets) {
        const Socket_Handle s =
            socket_find_by_identifier(graph, node, desc.is_output, _element_name(desc.identifier, count - 1), loc);
        // The count vouches only for the first element socket, so another member of the group may
        // be absent and is passed over.
        if (s == INVALID_SOCKET) continue;
        // Both ends are compared, so the same predicate serves input and output sockets. No link
        // may keep naming a socket that is about to lose its node.
        detail::remove_links_if(
            graph, [&](const Node_Link& l) { return l.from_socket == s || l.to_socket == s; }, loc);
        auto& list = desc.is_output ? graph->nodes[node].outputs : graph->nodes[node].inputs;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // Erasing invalidates the iterator, so the loop has to end here. The remaining sockets
            // keep their order.
            if (*it == s) {
                list.erase(it);
                break;
            }
        }
        // The socket stays in the array as a retired slot: handles never move.
        Node_Socket& sock = graph->sockets[s];
        // A handle kept from before still indexes this slot, so `INVALID_NODE` here is what tells
        // a retired socket from a live one. Erasing the slot instead would shift every later
        // socket and break the handles stored in nodes and links.
        sock.node = INVALID_NODE;
        sock.link_count = 0;
        sock.identifier = {};
    }
    return true;
}

// ---------------------------------------------------------------------------
// Image fallbacks

void image_texture_set_fallback(Node_Graph* graph, Node_Handle image, const float rgb[3], const float* alpha) {
    // Overwrites the input if the node already has it and adds it otherwise, so setting a fallback
    // twice does not create duplicate sockets.
    const auto put = [&](Socket_Type type, std::string_view id, Socket_Value v) {
        const Socket_Handle s = socket_find_by_identifier(graph, image, false, id);
        if (s != INVALID_SOCKET) socket_get(graph, s).value = v;
        else node_add_input(graph, image, type, id, v);
    };
    put(Socket_Type::Color_RGB, "fallback", socket_value_floats(rgb[0], rgb[1], rgb[2]));
    // With a null alpha no "fallback_alpha" input is added or changed.
    if (alpha != nullptr) put(Socket_Type::Float, "fallback_alpha", socket_value_float(*alpha));
}

// ---------------------------------------------------------------------------
// PBR surface preset

namespace {

// Shorthand for wiring nodes by socket identifier. It borrows the graph through a plain pointer,
// so it must not be used after that graph is gone.
struct Preset_Builder {
    Node_Graph* g;

    Socket_Handle input(Node_Handle n, std::string_view id) const { return socket_find_by_identifier(g, n, false, id); }
    Socket_Handle output(Node_Handle n, std::string_view id) const { return socket_find_by_identifier(g, n, true, id); }

    // An identifier the node does not have is ignored without an error, so a misspelt name in the
    // preset code shows up only as an unchanged input.
    void set(Node_Handle n, std::string_view id, Socket_Value v) const {
        const Socket_Handle s = input(n, id);
        if (s != INVALID_SOCKET) socket_get(g, s).value = v;
    }
    void set_float(Node_Handle n, std::string_view id, float x) const { set(n, id, socket_value_float(x)); }
    void set_rgb(Node_Handle n, std::string_view id, const float (&c)[3]) const {
        set(n, id, socket_value_floats(c[0], c[1], c[2]));
    }
    // The text is copied into the graph's pool, so the socket does not depend on the caller's
    // string.
    void set_string(Node_Handle n, std::string_view id, std::string_view text) const {
        set(n, id, socket_value_string(graph_alloc_string(g, text)));
    }
    // Links an output to an input when both exist.
    void link(Node_Handle from, std::string_view out_id, Node_Handle to, std::string_view in_id) const {
        const Socket_Handle o = output(from, out_id);
        const Socket_Handle i = input(to, in_id);
        if (o == INVALID_SOCKET || i == INVALID_SOCKET) return;
        link_create(g, from, o, to, i);
    }
    // Expects an index already tested to be 0 or more. An empty colour space leaves the schema's
    // own default in place.
    Node_Handle image(int32_t texture_index, std::string_view colorspace) const {
        const Node_Handle n = node_instantiate(g, &LUMAREK_IMAGE_TEXTURE_SCHEMA);
        set(n, "texture_index", socket_value_int(texture_index));
        if (!colorspace.empty()) set_string(n, "colorspace", colorspace);
        return n;
    }
};

}  // namespace

// Plain values are written first and textures linked over them afterwards. A linked input keeps
// its value, which is what remains when its image cannot be read. For each texture index a
// negative number means none, and 0 is a valid texture.
Node_Graph build_pbr_surface_preset_graph(const Pbr_Surface_Preset& preset, std::pmr::memory_resource* allocator) {
    Node_Graph graph = graph_create(allocator);
    const Preset_Builder b{&graph};

    const Node_Handle out = node_instantiate(&graph, &LUMAREK_SURFACE_OUTPUT_SCHEMA);
    const Node_Handle pbr = node_instantiate(&graph, &LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    b.link(pbr, "surface", out, "surface");

    b.set_rgb(pbr, "base_color", preset.base_color);
    // One preset roughness feeds two inputs; the roughness textures below are linked to the same
    // pair so that both stay in step.
    b.set_float(pbr, "specular_roughness", preset.roughness);
    b.set_float(pbr, "base_roughness", preset.roughness);
    b.set_float(pbr, "base_metalness", preset.metalness);
    b.set_float(pbr, "specular_ior", preset.ior);
    b.set_float(pbr, "specular_weight", preset.specular_weight);
    b.set_float(pbr, "transmission_weight", preset.transmission_weight);
    b.set_rgb(pbr, "transmission_color", preset.transmission_color);
    b.set(pbr, "geometry_thin_walled", socket_value_bool(preset.thin_walled));
    b.set_float(pbr, "geometry_opacity", preset.opacity);

    // Emission: a texture drives the colour (at luminance 1 unless one is
    // given); without one a luminance above the threshold sets both values.
    // The colour under a texture is what it shows where the image cannot be
    // read.
    const float emission_threshold = 0.001f;
    if (preset.emission_texture >= 0) {
        const Node_Handle tex = b.image(preset.emission_texture, {});
        b.set_rgb(pbr, "emission_color", preset.emission_color);
        b.link(tex, "color", pbr, "emission_color");
        // With a texture, a luminance of 0 becomes 1 so that the image is not blacked out, while 5
        // stays 5.
        b.set_float(pbr, "emission_luminance",
                    preset.emission_luminance > emission_threshold ? preset.emission_luminance : 1.0f);
    } else if (preset.emission_luminance > emission_threshold) {
        // At or below the threshold this branch is skipped and both emission inputs keep their
        // schema defaults.
        b.set_rgb(pbr, "emission_color", preset.emission_color);
        b.set_float(pbr, "emission_luminance", preset.emission_luminance);
    }

    if (preset.base_color_texture >= 0) {
        const Node_Handle tex = b.image(preset.base_color_texture, "srgb_rec709_scene");
        b.link(tex, "color", pbr, "base_color");
    }

    // The packed texture takes precedence: when it is set, the separate roughness and metalness
    // textures are not used.
    if (preset.metallic_roughness_texture >= 0) {
        // Packed texture: roughness in green, metalness in blue. Where the
        // image cannot be read its fallback gives the preset's own roughness
        // and metalness (the node between keeps the inputs from theirs).
        const Node_Handle tex = b.image(preset.metallic_roughness_texture, "lin_rec709_scene");
        // Ordered to match the channels read below. Roughness 0.4 and metalness 0.9 give {1, 0.4,
        // 0.9}, so green yields 0.4 and blue 0.9. Red is not linked to anything.
        const float own[3] = {1.0f, preset.roughness, preset.metalness};
        image_texture_set_fallback(&graph, tex, own, nullptr);
        const Node_Handle sep = node_instantiate(&graph, &CORE_SEPARATE_COLOR_SCHEMA);
        b.link(tex, "color", sep, "color");
        b.link(sep, "green", pbr, "specular_roughness");
        b.link(sep, "green", pbr, "base_roughness");
        b.link(sep, "blue", pbr, "base_metalness");
    } else {
        // These images feed the surface directly, with no node between, so the roughness and
        // metalness set earlier serve when an image cannot be read and no fallback is needed.
        if (preset.roughness_texture >= 0) {
            const Node_Handle tex = b.image(preset.roughness_texture, "lin_rec709_scene");
            b.link(tex, "color", pbr, "specular_roughness");
            b.link(tex, "color", pbr, "base_roughness");
        }
        if (preset.metalness_texture >= 0) {
            const Node_Handle tex = b.image(preset.metalness_texture, "lin_rec709_scene");
            b.link(tex, "color", pbr, "base_metalness");
        }
    }

    if (preset.normal_texture >= 0) {
        const Node_Handle tex = b.image(preset.normal_texture, "lin_rec709_scene");
        // The image goes through a normal map node, which carries the strength. Without a normal
        // texture neither node is made and the surface's "normal" input stays unlinked.
        const Node_Handle nmap = node_instantiate(&graph, &BLENDER_NORMAL_MAP_SCHEMA);
        b.set_float(nmap, "strength", preset.normal_strength);
        b.link(tex, "color", nmap, "color");
        b.link(nmap, "normal", pbr, "normal");
    }
    return graph;
}

}  // namespace nodes
