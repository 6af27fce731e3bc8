/*
 * Turns a MaterialX document into USD prims on a layer: bytes are parsed into a temporary
 * document, whose elements then become specs written through a builder. Everything sits under
 * /MaterialX, where graphs and loose pattern nodes share NodeGraphs, top-level shaders get a bare
 * prim in Shaders, and each material gets its own copy of its shaders, with inputs, under
 * Materials. Materials reach the shared prims by internal references. One record carries the
 * builder, document, scratch memory and prim owners through all emitting functions. The document
 * must outlive that pass, since element addresses identify owners. Include paths are copied to the
 * layer so that they can be collected later.
 */
#include "ir_scene/cpu/usd/mtlx_reader_internal.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "logging/logger.h"
#include "common/format.h"
#include "common/memory.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "ir_scene/cpu/usd/sdf_builder.h"
#include "ir_scene/cpu/usd/sdf_format.h"

namespace usd {

using materialx::Mtlx_Document;
using materialx::Mtlx_Input;
using materialx::Mtlx_Node;
using materialx::Mtlx_Nodegraph;
using materialx::Mtlx_Token;
using materialx::Mtlx_Value_Kind;
using Mtlx_Tokens = std::pmr::vector<Mtlx_Token>;

namespace {

// Gives an exact-size copy with no terminating zero, so the result is only usable as a view. Empty
// text allocates nothing and gives a null view; a failed allocation throws to the caller.
std::string_view _copy(std::string_view text, std::pmr::memory_resource* a) {
    if (text.empty()) return {};
    char* out = static_cast<char*>(a->allocate(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
}

// Joins in a growing string and copies the result out, because the string's own buffer is released
// on return.
std::string_view _concat(std::pmr::memory_resource* a, std::initializer_list<std::string_view> parts) {
    std::pmr::string s(a);
    for (std::string_view p : parts) s += p;
    return _copy(s, a);
}

// One read: the builder, the document and which element owns each prim, so
// that two elements whose names sanitise alike never merge into one prim.
struct Mtlx_Read {
    // All prims, attributes and fields go through this builder; its layer also supplies the token
    // pool and path table.
    Sdf_Builder* builder = nullptr;
    Mtlx_Document* document = nullptr;
    // Holds names, prefixes and joined paths that are needed only while the document is being
    // read.
    std::pmr::memory_resource* temp = nullptr;
    // Keyed by prim path. The values are addresses that are compared and never dereferenced, so
    // the document's elements must not move while the read runs.
    std::pmr::unordered_map<Path_Id, const void*>* owners = nullptr;
};

// Owners of the prims that stand for no element.
const char SCOPE_OWNER = 0;
// Only the address counts, not the value. Being a separate object from the scope owner gives it a
// different address, so the two kinds of prim cannot pass for each other.
const char MATERIAL_NODE_GRAPHS_OWNER = 0;

// Either test is enough: a node of another category whose type is "material" is also treated as a
// material.
bool _is_material_node(const Mtlx_Node& node) {
    return node.category == "surfacematerial" || node.type == "material";
}

// Defines the prim for an element, refusing a second element whose sanitised
// name lands on a prim another element already holds.
std::pair<Path_Id, bool> _define_element_prim(Mtlx_Read* r, Path_Id parent, std::string_view name,
                                              std::string_view type_name, const void* owner) {
    // The path is built and looked up before anything is defined, so a refused element leaves no
    // spec behind. For example "a:b" and "a__b" both become "a__b": the first one met gets the
    // prim, the second is logged and skipped. The same owner may come again, which happens when
    // two inputs of a material name the same shader.
    Sdf_Layer* layer = r->builder->layer;
    std::string_view sanitized = _mtlx_sanitize_prim_name(name, r->temp);
    if (sanitized.empty()) return {0, false};
    auto [path, ok] =
        sdf_path_append_child(layer->path_table, layer->token_pool, parent, token_intern(layer->token_pool, sanitized));
    if (!ok) return {0, false};
    auto it = r->owners->find(path);
    if (it != r->owners->end() && it->second != owner) {
        logging::warn(logging::Category::Material, "MaterialX: %q has the same prim name as an earlier element (%s); skipped",
                      name, sdf_path_to_string(layer->path_table, layer->token_pool, path));
        return {0, false};
    }
    auto defined = sdf_builder_define_prim(r->builder, parent, sanitized, type_name);
    // The owner is noted only once the prim exists, so a failed definition does not block the name
    // for a later element.
    if (defined.second) (*r->owners)[defined.first] = owner;
    return defined;
}

// Unlike prim names, the name is not sanitised: a colon is a legal namespace separator in a
// property, so "a:b" under "inputs:" becomes "inputs:a:b".
std::pair<Path_Id, bool> _define_attribute(Mtlx_Read* r, Path_Id prim, std::string_view prefix,
                                           std::string_view name, std::string_view type_name,
                                           Variability variability) {
    return sdf_builder_define_attribute(r->builder, prim, _concat(r->temp, {prefix, name}), type_name, variability);
}

// Gives the attribute a connection list of one entry. The slice points at the parameter, so it is
// valid only during this call.
void _connect(Mtlx_Read* r, Path_Id attribute, Path_Id target) {
    sdf_builder_set_connections(r->builder, attribute, Slice<const Path_Id>{&target, 1});
}

Token_Id _intern(Mtlx_Read* r, std::string_view text) { return token_intern(r->builder->layer->token_pool, text); }

// An output left unnamed in the document means the one called "out", the usual name for a node's
// single output.
std::string_view _or_out(std::string_view output) { return output.empty() ? std::string_view("out") : output; }

// The value is a token in both uses; `type` alone records whether the attribute reads as a string
// or a token.
void _set_token_default(Mtlx_Read* r, Path_Id attribute, std::string_view text, Crate_Value_Type type) {
    sdf_builder_set_attribute_default(r->builder, attribute, sdf_value_token(_intern(r, text)), type);
}

// "[name]", "<name>" and "%name" replaced by the token's value; the tile
// tokens stay for the texture loader.
void _substitute_tokens(std::pmr::string* text, const Mtlx_Tokens* tokens) {
    // With a token "res" of value "2k", "wood_[res].png" becomes "wood_2k.png". The search resumes
    // behind the inserted value, so a value that contains its own key cannot loop forever. Tokens
    // apply in list order, and a later one also sees text that an earlier one inserted.
    if (tokens == nullptr) return;
    for (const Mtlx_Token& t : *tokens) {
        if (t.name.empty() || t.name == "UDIM" || t.name == "udim" || t.name == "UVTILE" || t.name == "uvtile")
            continue;
        std::string keys[3] = {"[" + std::string(t.name) + "]", "<" + std::string(t.name) + ">",
                               "%" + std::string(t.name)};
        for (const std::string& key : keys) {
            for (size_t at = text->find(key); at != std::string::npos; at = text->find(key, at + t.value.size()))
                text->replace(at, key.size(), t.value);
        }
    }
}

// Nests prefixes from the outside in: "textures" around "wood" gives "textures/wood". An own
// prefix that starts with "/" replaces the enclosing one, because joining leaves absolute paths
// alone.
std::string_view _effective_prefix(Mtlx_Read* r, std::string_view enclosing, std::string_view own) {
    if (own.empty()) return enclosing;
    if (enclosing.empty()) return own;
    return _mtlx_apply_fileprefix(enclosing, own, r->temp);
}

// Writes one input as a typed attribute, with its literal value as default and its link as a
// connection; an input may have both. `node_scope` is the prim where node and interface names are
// looked up, `node_graph_scope` the one for graph names. Own tokens belong to the element that
// holds the input, outer tokens to what encloses it, and either list may be null.
void _mtlx_emit_input_attribute(Mtlx_Read* r, Path_Id prim, Path_Id node_scope, Path_Id node_graph_scope,
                           const Mtlx_Input& input, std::string_view colorspace, std::string_view file_prefix,
                           const Mtlx_Tokens* outer_tokens, const Mtlx_Tokens* own_tokens) {
    if (input.name.empty()) return;
    Sdf_Layer* layer = r->builder->layer;
    auto [attr, ok] = _define_attribute(r, prim, "inputs:", input.name, _mtlx_type_to_usd_type(input.type),
                                        input.uniform ? Variability::Uniform : Variability::Varying);
    if (!ok) return;
    const materialx::Mtlx_Value& v = input.value;
    if (v.has_value) {
        const float* f = v.payload.f;
        // File names take this branch by declared type or by value kind, so a value stored as
        // another kind under type "filename" still becomes an asset path. When the payload string
        // is empty the written text is used.
        if (input.type == "filename" || v.kind == Mtlx_Value_Kind::Filename) {
            std::string_view raw = materialx::mtlx_payload_string(v.payload, v.kind);
            if (raw.empty()) raw = v.text;
            std::pmr::string file(raw, r->temp);
            if (!file.empty()) {
                // Own tokens go first: where both lists define the same name the inner value wins,
                // and an inner value may itself contain a token that the outer list then fills in.
                _substitute_tokens(&file, own_tokens);
                _substitute_tokens(&file, outer_tokens);
            }
            // The prefix is joined after substitution because a token can make the path absolute.
            // "[root]/a.png" with root "/lib" becomes "/lib/a.png", which then takes no prefix.
            std::string_view resolved = _mtlx_apply_fileprefix(file_prefix, file, r->temp);
            sdf_builder_set_attribute_default(r->builder, attr, sdf_value_asset_path(Asset_Path{_intern(r, resolved)}),
                                              Crate_Value_Type::Asset_Path);
            // The input's own colour space wins over the one passed in for the node. It is written
            // twice, as a field of the file attribute and as a sibling "inputs:sourceColorSpace",
            // and when both are empty neither is written.
            std::string_view space = input.colorspace.empty() ? colorspace : input.colorspace;
            if (!space.empty()) {
                Token_Id space_token = _intern(r, space);
                sdf_builder_set_field(r->builder, attr, token_id(Well_Known_Token::Color_Space),
                                      sdf_layer_store_unpacked_value(layer, sdf_value_token(space_token),
                                                                     Crate_Value_Type::Token));
                auto [source, defined] = sdf_builder_define_attribute(r->builder, prim, "inputs:sourceColorSpace",
                                                                      "token", Variability::Uniform);
                if (defined)
                    sdf_builder_set_attribute_default(r->builder, source, sdf_value_token(space_token),
                                                      Crate_Value_Type::Token);
            }
        } else {
            // The default's type follows the value's kind, while the attribute's type came from
            // the declared input type. Colours and vectors of equal width share a case, the colour
            // role being carried by the attribute's type name. A kind without a case leaves the
            // attribute defined but with no default.
            switch (v.kind) {
                case Mtlx_Value_Kind::Float:
                    sdf_builder_set_attribute_default(r->builder, attr, sdf_value_f32(f[0]), Crate_Value_Type::Float);
                    break;
                case Mtlx_Value_Kind::Integer:
                    sdf_builder_set_attribute_default(r->builder, attr, sdf_value_i32(v.payload.i[0]),
                                                      Crate_Value_Type::Int);
                    break;
                case Mtlx_Value_Kind::Boolean:
                    sdf_builder_set_attribute_default(r->builder, attr, sdf_value_b(v.payload.i[0] != 0),
                                                      Crate_Value_Type::Bool);
                    break;
                case Mtlx_Value_Kind::Color3:
                case Mtlx_Value_Kind::Vector3:
                    sdf_builder_set_attribute_default(r->builder, attr, sdf_value_vec3f(Vec3f{{f[0], f[1], f[2]}}),
                                                      Crate_Value_Type::Vec3f);
                    break;
                case Mtlx_Value_Kind::Color4:
                case Mtlx_Value_Kind::Vector4:
                    sdf_builder_set_attribute_default(r->builder, attr,
                                                      sdf_value_vec4f(Vec4f{{f[0], f[1], f[2], f[3]}}),
                                                      Crate_Value_Type::Vec4f);
                    break;
                case Mtlx_Value_Kind::Vector2:
                    sdf_builder_set_attribute_default(r->builder, attr, sdf_value_vec2f(Vec2f{{f[0], f[1]}}),
                                                      Crate_Value_Type::Vec2f);
                    break;
                case Mtlx_Value_Kind::String:
                case Mtlx_Value_Kind::Closure:
                    _set_token_default(r, attr, materialx::mtlx_payload_string(v.payload, v.kind),
                                       input.type == "string" ? Crate_Value_Type::String : Crate_Value_Type::Token);
                    break;
                default:
                    break;
            }
        }
    }
    // At most one connection is made, tried in the order node, graph, interface. An interface name
    // points at an input of the enclosing scope: "tint" used inside graph G targets
    // /MaterialX/NodeGraphs/G.inputs:tint. Targets are built from names alone, so they may name
    // prims that are defined later.
    std::pair<Path_Id, bool> target{0, false};
    if (!input.nodename.empty()) {
        target = _mtlx_build_node_output_path(layer, node_scope, input.nodename, _or_out(input.output));
    } else if (!input.nodegraph.empty()) {
        target = _mtlx_build_node_output_path(layer, node_graph_scope != 0 ? node_graph_scope : node_scope,
                                              input.nodegraph, _or_out(input.output));
    } else if (!input.interfacename.empty()) {
        target = sdf_path_append_property(layer->path_table, layer->token_pool, node_scope,
                                          _intern(r, _concat(r->temp, {"inputs:", input.interfacename})));
    }
    if (target.second) _connect(r, attr, target.first);
}

// Identifies the shader by its node definition name, which is the way USD names a shader's
// implementation.
void _define_info_id(Mtlx_Read* r, Path_Id prim, const Mtlx_Node& node) {
    auto [id, ok] = sdf_builder_define_attribute(r->builder, prim, "info:id", "token", Variability::Uniform);
    if (ok) _set_token_default(r, id, _mtlx_resolve_nodedef_id(r->document, &node, r->temp), Crate_Value_Type::Token);
}

// Emits a pattern node with its identifier, inputs and outputs. `parent` is where the prim goes
// and `node_scope` where its links are looked up; both callers in this reader pass the same prim
// for the two. A node whose prim is refused is left out entirely, inputs included.
void _mtlx_emit_shader_node(Mtlx_Read* r, Path_Id parent, Path_Id node_scope, Path_Id node_graph_scope,
                       const Mtlx_Node& node, std::string_view file_prefix, const Mtlx_Tokens* outer_tokens) {
    auto [prim, ok] = _define_element_prim(r, parent, node.name, "Shader", &node);
    if (!ok) return;
    _define_info_id(r, prim, node);
    std::string_view prefix = _effective_prefix(r, file_prefix, node.fileprefix);
    for (const Mtlx_Input& input : node.inputs)
        _mtlx_emit_input_attribute(r, prim, node_scope, node_graph_scope, input, node.colorspace, prefix, outer_tokens,
                              &node.tokens);
    // Outputs come from the document's own definition first, then from the bundled library; a
    // definition that lists no outputs falls through to the next source. With neither, a single
    // "outputs:out" is made from the node's type, so type "color3" gives a color3f output.
    materialx::Mtlx_Definition def = materialx::mtlx_resolve_node_definition(r->document, &node);
    if (def.document_def != nullptr && !def.document_def->outputs.empty()) {
        for (const materialx::Mtlx_Port_Def& port : def.document_def->outputs)
            _define_attribute(r, prim, "outputs:", port.name, _mtlx_type_to_usd_type(port.type), Variability::Varying);
    } else if (def.bundled_def != nullptr && !def.bundled_def->outputs.empty()) {
        for (const materialx::Mtlx_Port_Def& port : def.bundled_def->outputs)
            _define_attribute(r, prim, "outputs:", port.name, _mtlx_type_to_usd_type(port.type), Variability::Varying);
    } else {
        sdf_builder_define_attribute(r->builder, prim, "outputs:out", _mtlx_type_to_usd_type(node.type),
                                     Variability::Varying);
        // Without a definition the extra outputs of a multi-output node are unknown, so the two of
        // artistic_ior are written by name; otherwise connections to them would have no attribute
        // to land on.
        if (node.category == "artistic_ior" || node.type == "multioutput") {
            sdf_builder_define_attribute(r->builder, prim, "outputs:ior", "color3f", Variability::Varying);
            sdf_builder_define_attribute(r->builder, prim, "outputs:extinction", "color3f", Variability::Varying);
        }
    }
}

// Path ids of the three shared scopes below /MaterialX, filled in once they are defined; 0 stands
// for no path.
struct Mtlx_Scopes {
    Path_Id materials = 0;
    Path_Id shaders = 0;
    Path_Id node_graphs = 0;
};

// Connects the material's terminals to `target`, choosing by the input's name or its type, so an
// oddly named input of type "surfaceshader" still counts. A surface is written both for the mtlx
// render context and as the universal output; displacement only for mtlx. Other inputs add
// nothing.
void _emit_material_outputs(Mtlx_Read* r, Path_Id material, const Mtlx_Input& input, Path_Id target) {
    auto add = [&](std::string_view name) {
        auto [out, ok] = sdf_builder_define_attribute(r->builder, material, name, "token", Variability::Varying);
        if (ok) _connect(r, out, target);
    };
    if (input.name == "surfaceshader" || input.type == "surfaceshader") {
        add("outputs:mtlx:surface");
        add("outputs:surface");
    } else if (input.name == "displacementshader" || input.type == "displacementshader") {
        add("outputs:mtlx:displacement");
    }
}

// Compares names as written, not sanitised. With duplicates the first node wins, which matches the
// prim that the first one gets; null means the name belongs to no top-level node.
const Mtlx_Node* _find_top_level_node(Mtlx_Document* document, std::string_view name) {
    for (const Mtlx_Node& n : document->nodes)
        if (n.name == name) return &n;
    return nullptr;
}

// Builds a material that is closed in itself: USD expects the connections of a material to stay
// inside its prim, so shared graphs and shaders are brought in by internal references and all
// links are written to paths below the material. `owner` is passed separately because a made-up
// material node lives only on its caller's stack.
void _mtlx_emit_material_prim(Mtlx_Read* r, const Mtlx_Scopes& scopes, const Mtlx_Node& material_node,
                         const void* owner) {
    if (material_node.name.empty()) return;
    Mtlx_Document* doc = r->document;
    Sdf_Layer* layer = r->builder->layer;
    auto [material, ok] = _define_element_prim(r, scopes.materials, material_node.name, "Material", owner);
    if (!ok) return;
    if (!doc->version.empty()) {
        auto [a, defined] =
            sdf_builder_define_attribute(r->builder, material, "config:mtlx:version", "string", Variability::Uniform);
        if (defined) _set_token_default(r, a, doc->version, Crate_Value_Type::String);
    }
    if (!doc->colorspace.empty()) {
        auto [a, defined] = sdf_builder_define_attribute(r->builder, material, "config:mtlx:colorspace", "string",
                                                         Variability::Uniform);
        if (defined) _set_token_default(r, a, doc->colorspace, Crate_Value_Type::String);
    }
    // Defined before any shader so that it gets the name first; a shader also called "NodeGraphs"
    // is then refused with a warning. The reference makes the shared graphs appear below this
    // material, so /MaterialX/NodeGraphs/G is reached as NodeGraphs/G inside it.
    auto [graphs, graphs_ok] =
        _define_element_prim(r, material, "NodeGraphs", "NodeGraph", &MATERIAL_NODE_GRAPHS_OWNER);
    if (graphs_ok) sdf_builder_add_internal_ref(r->builder, graphs, scopes.node_graphs);
    std::string_view material_prefix = _effective_prefix(r, doc->fileprefix, material_node.fileprefix);
    for (const Mtlx_Input& input : material_node.inputs) {
        // An input that names a graph rather than a node connects the material's terminal straight
        // to the graph's output, with no shader prim between them.
        if (input.nodename.empty()) {
            if (input.nodegraph.empty() || !graphs_ok) continue;
            auto target = _mtlx_build_node_output_path(layer, graphs, input.nodegraph, _or_out(input.output));
            if (target.second) _emit_material_outputs(r, material, input, target.first);
            continue;
        }
        const Mtlx_Node* shader_node = _find_top_level_node(doc, input.nodename);
        if (shader_node == nullptr) continue;
        // The node itself is the owner, so a second input naming the same shader finds its own
        // prim again instead of being refused.
        auto [shader, shader_ok] = _define_element_prim(r, material, shader_node->name, "Shader", shader_node);
        if (!shader_ok) continue;
        std::string_view sanitized = _mtlx_sanitize_prim_name(shader_node->name, r->temp);
        // The shared prim's path is rebuilt with the same sanitising that named it, so the
        // reference matches for names with colons too.
        auto shared = sdf_path_append_child(layer->path_table, layer->token_pool, scopes.shaders,
                                            _intern(r, sanitized));
        if (shared.second) sdf_builder_add_internal_ref(r->builder, shader, shared.first);
        _define_info_id(r, shader, *shader_node);
        auto [surface, surface_ok] =
            sdf_builder_define_attribute(r->builder, shader, "outputs:surface", "token", Variability::Varying);
        // The third level of nesting: document prefix "tex", material prefix "wood" and shader
        // prefix "4k" give "tex/wood/4k". The material's tokens likewise serve as outer tokens for
        // the shader's inputs.
        std::string_view shader_prefix = _effective_prefix(r, material_prefix, shader_node->fileprefix);
        // Without a graphs prim connections inside the material have no scope.
        for (const Mtlx_Input& shader_input : shader_node->inputs)
            _mtlx_emit_input_attribute(r, shader, graphs_ok ? graphs : material, graphs_ok ? graphs : material,
                                  shader_input, shader_node->colorspace, shader_prefix, &material_node.tokens,
                                  &shader_node->tokens);
        if (surface_ok) _emit_material_outputs(r, material, input, surface);
    }
}

// Lays out the whole layer and finalises the builder. A refused element costs only itself, whereas
// a failure to define the fixed scopes fails the read. Allocation failures pass through as
// exceptions to the caller.
bool _read_document(Mtlx_Read* r) {
    Sdf_Builder* b = r->builder;
    Mtlx_Document* doc = r->document;
    Sdf_Layer* layer = b->layer;
    // Path id 1 is the absolute root, the parent of all that follows. Naming the default prim lets
    // a reference to this layer that gives no prim path land on /MaterialX.
    _sdf_builder_get_or_create_spec(b, 1, Spec_Type::Pseudo_Root);
    sdf_builder_set_field(b, 1, token_id(Well_Known_Token::Default_Prim),
                          sdf_layer_store_unpacked_value(layer, sdf_value_token(_intern(r, "MaterialX")),
                                                         Crate_Value_Type::Token));
    auto root = _define_element_prim(r, 1, "MaterialX", "Scope", &SCOPE_OWNER);
    if (!root.second) return false;
    auto materials = _define_element_prim(r, root.first, "Materials", "Scope", &SCOPE_OWNER);
    auto shaders = _define_element_prim(r, root.first, "Shaders", "Scope", &SCOPE_OWNER);
    auto graphs = _define_element_prim(r, root.first, "NodeGraphs", "NodeGraph", &SCOPE_OWNER);
    if (!materials.second || !shaders.second || !graphs.second) return false;
    Mtlx_Scopes scopes{materials.first, shaders.first, graphs.first};

    // Collected in a pass of its own because a material may be listed after the shader it uses,
    // and the node loop must already know which names belong in Shaders. Names a material refers
    // to count whatever the node's type. The views point into the document, and duplicates do no
    // harm.
    std::pmr::vector<std::string_view> shader_names(r->temp);
    auto is_shader_name = [&](std::string_view name) {
        for (std::string_view s : shader_names)
            if (s == name) return true;
        return false;
    };
    bool has_materials = false;
    for (const Mtlx_Node& node : doc->nodes) {
        if (_is_material_node(node)) {
            has_materials = true;
            for (const Mtlx_Input& input : node.inputs)
                if (!input.nodename.empty()) shader_names.push_back(input.nodename);
        } else if (node.type == "surfaceshader" || node.type == "volumeshader" || node.type == "displacementshader") {
            shader_names.push_back(node.name);
        }
    }

    // Graphs come before loose nodes and share one scope with them, so when a graph and a node
    // have the same name the graph keeps the prim.
    for (const Mtlx_Nodegraph& graph : doc->nodegraphs) {
        if (graph.name.empty()) continue;
        auto [prim, ok] = _define_element_prim(r, scopes.node_graphs, graph.name, "NodeGraph", &graph);
        if (!ok) continue;
        std::string_view prefix = _effective_prefix(r, doc->fileprefix, graph.fileprefix);
        for (const Mtlx_Input& input : graph.inputs)
            _mtlx_emit_input_attribute(r, prim, scopes.node_graphs, scopes.node_graphs, input, {}, prefix, &graph.tokens,
                                  nullptr);
        // The graph's prim serves as node scope, which keeps node and interface links inside the
        // graph; links to other graphs go to the shared scope.
        for (const Mtlx_Node& node : graph.nodes)
            _mtlx_emit_shader_node(r, prim, prim, scopes.node_graphs, node, prefix, &graph.tokens);
        for (const materialx::Mtlx_Output& output : graph.outputs) {
            auto [attr, defined] = _define_attribute(r, prim, "outputs:", _or_out(output.name),
                                                     _mtlx_type_to_usd_type(output.type), Variability::Varying);
            // An output without a source node keeps its attribute but gets no connection.
            if (!defined || output.nodename.empty()) continue;
            auto target = _mtlx_build_node_output_path(layer, prim, output.nodename, _or_out(output.output));
            if (target.second) _connect(r, attr, target.first);
        }
    }

    for (const Mtlx_Node& node : doc->nodes) {
        if (node.name.empty() || _is_material_node(node)) continue;
        // Any node that is not a shader goes next to the graphs, with the document as its only
        // enclosing element, hence the document's prefix and no outer tokens.
        if (!is_shader_name(node.name)) {
            _mtlx_emit_shader_node(r, scopes.node_graphs, scopes.node_graphs, scopes.node_graphs, node, doc->fileprefix,
                              nullptr);
            continue;
        }
        // The shared shader carries only its identifier and outputs. Its inputs are written on
        // each material's copy, because their connections must point inside that material.
        auto [prim, ok] = _define_element_prim(r, scopes.shaders, node.name, "Shader", &node);
        if (!ok) continue;
        _define_info_id(r, prim, node);
        sdf_builder_define_attribute(b, prim, "outputs:surface", "token", Variability::Varying);
        sdf_builder_define_attribute(b, prim, "outputs:out", "token", Variability::Varying);
    }

    // Only a document without any material node gets made-up ones. A loose shader "gold" then
    // yields Materials/gold, whose surface output connects to Materials/gold/gold.outputs:surface.
    if (has_materials) {
        for (const Mtlx_Node& node : doc->nodes)
            if (_is_material_node(node)) _mtlx_emit_material_prim(r, scopes, node, &node);
    } else {
        for (const Mtlx_Node& node : doc->nodes) {
            if (node.name.empty() || !is_shader_name(node.name)) continue;
            // A material made up for a loose shader, owned by the shader's own
            // record's address plus one so it differs from the shader's prims.
            Mtlx_Node made_up(r->temp);
            // Filled in just as a parsed surfacematerial with one surface input would be, so the
            // ordinary material path handles it without a special case.
            made_up.name = node.name;
            made_up.category = "surfacematerial";
            made_up.type = "material";
            Mtlx_Input input;
            input.name = "surfaceshader";
            input.type = "surfaceshader";
            input.nodename = node.name;
            made_up.inputs.push_back(input);
            _mtlx_emit_material_prim(r, scopes, made_up, reinterpret_cast<const char*>(&node) + 1);
        }
    }
    return sdf_builder_finalize(b);
}

}  // namespace

// Colons separate namespaces and cannot stand in a prim name, so "lib:wood" becomes "lib__wood". A
// name without one is returned as is and shares the caller's storage, so the result must not
// outlive `name`. Definitions and connection targets must both go through here, or links would
// miss their prims.
std::string_view _mtlx_sanitize_prim_name(std::string_view name, std::pmr::memory_resource* allocator) {
    if (name.find(':') == std::string_view::npos) return name;
    std::pmr::string out(allocator);
    for (char c : name) {
        if (c == ':') out += "__";
        else out += c;
    }
    return _copy(out, allocator);
}

// A type not in the table, such as "surfaceshader" or "BSDF", becomes "token", the type USD uses
// for outputs that carry no plain value.
std::string_view _mtlx_type_to_usd_type(std::string_view t) {
    static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
        {"float", "float"},     {"integer", "int"},     {"boolean", "bool"},      {"color3", "color3f"},
        {"color4", "color4f"},  {"vector2", "float2"},  {"vector3", "float3"},    {"vector4", "float4"},
        {"matrix33", "matrix3d"}, {"matrix44", "matrix4d"}, {"filename", "asset"}, {"string", "string"},
    };
    for (const auto& [mtlx, usd] : TABLE)
        if (mtlx == t) return usd;
    return "token";
}

// Tries the node's explicit definition, then a matching one from the document, then the bundled
// library, and at last composes a name by the library's convention. An "image" node of type
// "color3" gives "ND_image_color3", while closure and shader types are left off, as in
// "ND_standard_surface". The result may be a view into the node or a definition rather than into
// `allocator`.
std::string_view _mtlx_resolve_nodedef_id(Mtlx_Document* document, const Mtlx_Node* node,
                                          std::pmr::memory_resource* allocator) {
    if (!node->nodedef.empty()) return node->nodedef;
    materialx::Mtlx_Definition def = materialx::mtlx_resolve_node_definition(document, node);
    if (def.document_def != nullptr && !def.document_def->name.empty()) return def.document_def->name;
    if (def.bundled_def != nullptr && !def.bundled_def->name.empty()) return def.bundled_def->name;
    std::string_view t = node->type;
    if (t.empty() || t == "BSDF" || t == "EDF" || t == "VDF" || t == "surfaceshader" || t == "multioutput")
        return _concat(allocator, {"ND_", node->category});
    return _concat(allocator, {"ND_", node->category, "_", t});
}

// "textures" and "wood.png" give "textures/wood.png", with no second slash when the prefix already
// ends in one. An empty file stays empty, so a prefix alone never becomes a path. Running out of
// memory is noted and gives an empty view instead of an exception, so the caller carries on with
// an empty path.
std::string_view _mtlx_apply_fileprefix(std::string_view prefix, std::string_view file,
                                        std::pmr::memory_resource* allocator) {
    if (prefix.empty() || file.empty() || file[0] == '/') return file;
    try {
        if (prefix.back() == '/' || prefix.back() == '\\') return _concat(allocator, {prefix, file});
        return _concat(allocator, {prefix, "/", file});
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return {};
    }
}

// Only composes the path; it does not check that the node or output exists, which lets a node link
// to one emitted after it. Below /MaterialX/NodeGraphs, node "lib:noise" and output "out" give
// /MaterialX/NodeGraphs/lib__noise.outputs:out.
std::pair<Path_Id, bool> _mtlx_build_node_output_path(Sdf_Layer* layer, Path_Id parent, std::string_view node_name,
                                                      std::string_view output_name) {
    // The joined names are needed only inside this call; what is returned is a path id, not a view
    // into the scratch memory.
    common::Temp_Scope scratch;
    std::pmr::memory_resource* temp = common::temp_allocator();
    auto [node, ok] = sdf_path_append_child(layer->path_table, layer->token_pool, parent,
                                            token_intern(layer->token_pool, _mtlx_sanitize_prim_name(node_name, temp)));
    if (!ok) return {0, false};
    auto property = sdf_path_append_property(layer->path_table, layer->token_pool, node,
                                             token_intern(layer->token_pool, _concat(temp, {"outputs:", output_name})));
    if (!property.second) return {0, false};
    return property;
}

// Reads a whole document into an initialised layer. False means that parsing, building or a needed
// allocation failed, and the layer may already hold some fields and specs by then.
bool mtlx_read_layer_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    LMK_ASSERT(layer->token_pool != nullptr, "Sdf_Layer token_pool is nil (call sdf_layer_init first)");
    LMK_ASSERT(layer->path_table != nullptr, "Sdf_Layer path_table is nil (call sdf_layer_init first)");
    layer->bytes = bytes;
    layer->format = Sdf_Format_Kind::Mtlx;
    common::Temp_Scope scratch;
    std::pmr::memory_resource* temp = common::temp_allocator();
    std::string_view base_dir;
    if (!identifier.empty()) {
        try {
            // Copied into the layer's memory because the layer outlasts the caller's string. If
            // that fails the identifier is left empty and the read goes on.
            layer->identifier = _copy(identifier, layer->allocator);
        } catch (const std::bad_alloc&) {
            common::note_allocation_failure();
            layer->identifier = {};
        }
        // Format arguments are cut off before the directory is taken, since they may contain
        // slashes. "/lib/mat/a.mtlx" gives "/lib/mat", "/a.mtlx" gives "/" and "a.mtlx" gives ".";
        // a file inside a package has no directory on disk and leaves the base empty.
        std::string_view rest = identifier.substr(0, identifier.find(SDF_FORMAT_ARGS_MARKER));
        if (std::get<2>(sdf_split_package_path(rest))) base_dir = {};
        else if (rest.empty()) base_dir = ".";
        else {
            size_t slash = rest.rfind('/');
            base_dir = slash == std::string_view::npos ? std::string_view(".")
                       : slash == 0                    ? std::string_view("/")
                                                       : rest.substr(0, slash);
        }
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The document is built in scratch memory, so whatever must last is copied or interned into
    // the layer before this function returns.
    materialx::Mtlx_Parse_Result parsed = materialx::mtlx_parse_document_from_string(text, base_dir, temp);
    if (!parsed.ok || parsed.document == nullptr) return false;
    Mtlx_Document* doc = parsed.document;
    bool ok = false;
    try {
        if (!doc->includes.empty()) {
            Slice<std::string_view> paths;
            auto* items = static_cast<std::string_view*>(
                layer->allocator->allocate(sizeof(std::string_view) * doc->includes.size(), alignof(std::string_view)));
            // The array is raw memory, so each slot has to be written: a path that cannot be
            // copied becomes an empty entry, which the dependency collector skips. Failing to get
            // the array itself fails the read.
            for (size_t i = 0; i < doc->includes.size(); ++i) {
                try {
                    items[i] = _copy(doc->includes[i], layer->allocator);
                } catch (const std::bad_alloc&) {
                    common::note_allocation_failure();
                    items[i] = {};
                }
            }
            paths = {items, doc->includes.size()};
            layer->mtlx_include_paths =
                std::pmr::polymorphic_allocator<>(layer->allocator).new_object<Slice<std::string_view>>(paths);
        }
        Sdf_Builder builder;
        sdf_builder_init(&builder, layer, temp);
        // Starts empty for each read, as the element addresses in it mean nothing once this
        // document is gone.
        std::pmr::unordered_map<Path_Id, const void*> owners(temp);
        Mtlx_Read read{&builder, doc, temp, &owners};
        ok = _read_document(&read);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        ok = false;
    }
    // Reached after success and after a caught allocation failure alike, so a parsed document is
    // destroyed exactly once and only when nothing uses its elements any more.
    materialx::mtlx_document_destroy(doc);
    return ok;
}

// Appends to `out` without clearing it. Paths are given as the document lists them, not resolved,
// and copied into `allocator` so they do not depend on the layer's lifetime. A path that cannot be
// copied is noted and left out while the rest continue.
void mtlx_collect_layer_deps(Sdf_Layer* layer, std::pmr::vector<std::string_view>* out,
                             std::pmr::memory_resource* allocator) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    LMK_ASSERT(out != nullptr, "out_paths pointer is nil");
    if (layer->mtlx_include_paths == nullptr) return;
    for (std::string_view path : *layer->mtlx_include_paths) {
        if (path.empty()) continue;
        try {
            std::string_view copy = _copy(path, allocator);
            // Grows by doubling from at least 8 entries, so 0 becomes 8 and 8 becomes 16; the push
            // that follows then needs no allocation.
            if (out->size() == out->capacity()) out->reserve(std::max<size_t>(8, out->capacity() * 2));
            out->push_back(copy);
        } catch (const std::bad_alloc&) {
            common::note_allocation_failure();
        }
    }
}

}  // namespace usd
