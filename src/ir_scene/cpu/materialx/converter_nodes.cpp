// Lowering of non-closure MaterialX nodes: the upstream dispatch, images and
// coordinates, and the maths and utility table.

#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "ir_scene/cpu/materialx/converter.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "logging/logger.h"

namespace materialx {

using nodes::INVALID_NODE;
using nodes::INVALID_SOCKET;
using nodes::Node_Handle;
using nodes::Node_Schema;
using nodes::Socket_Handle;

// Compares whole names, case included, so a prefix or a different spelling does not count. An
// empty string matches only if the list itself holds one, which _separate3_output relies on.
static bool _is_any(std::string_view c, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (c == n) return true;
    return false;
}

// substr clamps the length, so a string shorter than the prefix just compares unequal.
static bool _starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test has to come first: with a shorter s the unsigned subtraction would wrap and substr
// would throw.
static bool _ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The memo entry is set here, before the caller binds any input, so a lookup made while the inputs
// are being lowered already finds this node. A helper node that belongs to the same document node
// must not be memoised, or it would take the place of the one whose outputs are wanted.
static Node_Handle _create(Mtlx_Convert_Context* ctx, Mtlx_Node* node, const Node_Schema* schema, bool memo = true) {
    Node_Handle h = nodes::node_instantiate(ctx->graph, schema);
    if (memo) mtlx_memo_set(ctx, node, h);
    return h;
}

// Marks the node as handled whatever the socket lookup gives, so pass an output name that the
// schema of the node really has.
static Mtlx_Convert_Result _out(Mtlx_Convert_Context* ctx, Node_Handle node, std::string_view output) {
    return {node, mtlx_output_socket(ctx, node, output), true};
}

// The graph output of a separate3 node for a MaterialX channel name.
static std::string_view _separate3_output(std::string_view o) {
    // A request that names no output gets the first channel.
    if (_is_any(o, {"outr", "r", "outx", "x", ""})) return "outr";
    if (_is_any(o, {"outg", "g", "outy", "y"})) return "outg";
    if (_is_any(o, {"outb", "b", "outz", "z"})) return "outb";
    // An unknown name goes through unchanged. Its socket lookup then fails and the callers fall
    // back: _separate3 to "outr", the memo path to the first output.
    return o;
}

// ---------------------------------------------------------------------------
// Images and coordinates.

static bool _has_output(Mtlx_Convert_Context* ctx, Node_Handle node) {
    // Guards the outputs[0] fallback in _convert_upstream. A memoised node that fails this test is
    // treated as if it had not been lowered, and the conversion runs again.
    const nodes::Node& n = nodes::node_get(ctx->graph, node);
    return n.handle != INVALID_NODE && !n.outputs.empty();
}

// The path of an image's "file" after token substitution and prefixes, and
// the texture index the resolver gives it.
static int32_t _image_texture_index(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph,
                                    Mtlx_Resolved_Input* file) {
    std::string path;
    Mtlx_Resolved_Input r;
    *file = Mtlx_Resolved_Input{};
    // The resolved input is handed back through file even when no texture comes of it, because
    // _convert_image still reads its colorspace. Without a "file" input the caller sees a
    // default-constructed one.
    if (mtlx_resolve_node_input(ctx->document, graph, node, "file", nullptr, nullptr, &r)) {
        *file = r;
        if (r.has_value) path = std::string(mtlx_payload_string(r.payload, r.value_kind));
    }
    // Tokens are replaced before any prefix is added, so only the file value itself is substituted
    // and the prefixes are used as written.
    std::pmr::vector<Mtlx_Token> tokens = mtlx_collect_scope_tokens(graph, node, std::pmr::get_default_resource());
    // A udim below 1 means that none is set, and the first UDIM tile, 1001, stands in for it.
    std::pmr::string substituted =
        mtlx_substitute_tokens(path, tokens, ctx->udim >= 1 ? ctx->udim : 1001, std::pmr::get_default_resource());
    path.assign(substituted.data(), substituted.size());
    // A path that starts with a slash is absolute and takes no prefix at all. The test runs after
    // substitution, so a token may supply that slash.
    if (path.empty() || path[0] != '/') {
        // An empty path with a prefix becomes the prefix itself.
        auto prefix = [&](std::string_view p) {
            // Each call puts its prefix in front of what is there, so the innermost scope has to
            // go first. With "wood.png", a graph prefix "tex" and a document prefix "assets", the
            // path becomes "tex/wood.png" and then "assets/tex/wood.png".
            if (!p.empty()) path = path.empty() ? std::string(p) : common::format("%s/%s", p, path);
        };
        if (graph != nullptr) prefix(graph->fileprefix);
        // Elements of an included file with a prefix of its own take that one.
        const bool own = graph != nullptr ? graph->has_include_fileprefix : node->has_include_fileprefix;
        // The flag decides, not whether the prefix has text: an included file whose own prefix is
        // empty adds nothing, and the document's prefix is still not used. Inside a graph the flag
        // and prefix of the graph count, not those of the node.
        prefix(own ? (graph != nullptr ? graph->include_fileprefix : node->include_fileprefix)
                   : ctx->document->fileprefix);
    }
    // The resolver is optional and is not called with an empty path. In both cases the image gets
    // the "no texture" index and is left with its fallback colour.
    if (path.empty() || ctx->texture_resolver == nullptr) return MTLX_NO_TEXTURE;
    return ctx->texture_resolver(path, ctx->texture_user_data);
}

// The text goes through graph_alloc_string instead of being stored as the caller's view, since
// callers pass temporaries such as the attribute name built in _convert_texcoord. An identifier
// that the node lacks is skipped silently.
static void _set_string(Mtlx_Convert_Context* ctx, Node_Handle node, std::string_view identifier,
                        std::string_view text) {
    Socket_Handle s = mtlx_input_socket(ctx, node, identifier);
    if (s != INVALID_SOCKET)
        nodes::socket_get(ctx->graph, s).value = nodes::socket_value_string(nodes::graph_alloc_string(ctx->graph, text));
}

// What an image gives where its file cannot be read: its `default` input, of
// the node's own type, else 0 in every channel (a color4 image then reads
// transparent black; a glTF colour image's default is a color4 too).
static void _set_image_default(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph,
                               std::string_view c, Node_Handle image) {
    // A node without a type is judged by its category, which works for full names:
    // "ND_image_color4" passes the suffix test below just as the type "color4" does.
    const std::string_view type = node->type.empty() ? c : std::string_view(node->type);
    float v[4] = {0, 0, 0, 0};
    Mtlx_Resolved_Input r;
    // If nothing resolves, or the value is of a kind not listed, such as a string, v stays at
    // zero.
    if (mtlx_resolve(ctx, graph, node, "default", nullptr, &r) && r.has_value) {
        switch (r.value_kind) {
            case Mtlx_Value_Kind::Float:
            // A scalar fills the three colour channels and leaves the fourth at 0: a default of
            // 0.5 gives 0.5, 0.5, 0.5 and 0.
            case Mtlx_Value_Kind::Integer: v[0] = v[1] = v[2] = mtlx_resolved_float(r); break;
            case Mtlx_Value_Kind::Vector2: v[0] = r.payload.f[0], v[1] = r.payload.f[1]; break;
            case Mtlx_Value_Kind::Color3:
            case Mtlx_Value_Kind::Vector3:
                for (int i = 0; i < 3; ++i) v[i] = r.payload.f[i];
                break;
            case Mtlx_Value_Kind::Color4:
            case Mtlx_Value_Kind::Vector4:
                for (int i = 0; i < 4; ++i) v[i] = r.payload.f[i];
                break;
            default: break;
        }
    }
    // An alpha fallback is passed only for four-channel images; the others pass null. The glTF
    // colour image is named outright because its category has no such suffix to go by when the
    // type is missing.
    const bool four = type.ends_with("color4") || type.ends_with("vector4") || c == "gltf_colorimage";
    nodes::image_texture_set_fallback(ctx->graph, image, v, four ? &v[3] : nullptr);
}

static Mtlx_Convert_Result _convert_image(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph,
                                          std::string_view c, std::string_view output) {
    // One graph node serves both the colour and the alpha of the document node. Later requests
    // find it in the memo and only pick another socket.
    Node_Handle image = _create(ctx, node, &nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    Mtlx_Resolved_Input file;
    // This call also fills file, so it has to run before the colorspace is chosen below.
    mtlx_set_input_int(ctx, image, "texture_index", _image_texture_index(ctx, node, graph, &file));
    _set_image_default(ctx, node, graph, c, image);

    // The most specific source wins: the file input's colorspace, then the node's. Next, an image
    // of a colour type or category is taken as sRGB, and only after that does the document's
    // colorspace apply, so it reaches just the images that are not colour. With none of these the
    // data counts as linear.
    std::string_view colorspace;
    if (!file.colorspace.empty()) colorspace = file.colorspace;
    else if (!node->colorspace.empty()) colorspace = node->colorspace;
    else if (node->type == "color3" || node->type == "color4") colorspace = "srgb_rec709_scene";
    else if (_is_any(c, {"ND_image_color3", "ND_image_color4", "gltf_colorimage", "ND_tiledimage_color3",
                         "ND_tiledimage_color4"}))
        colorspace = "srgb_rec709_scene";
    else if (!ctx->document->colorspace.empty()) colorspace = ctx->document->colorspace;
    else colorspace = "lin_rec709_scene";
    _set_string(ctx, image, "colorspace", colorspace);

    // Has to come before the tiling step, which looks for the link made here and reroutes it
    // through a mapping node.
    bind_input(ctx, image, "uv", node, "texcoord", &STATIC_IMAGE_COLOR3_DEF, graph, MTLX_EXPECT_NONE);

    // Only the tiled categories read uvtiling and uvoffset; on a plain or glTF image these inputs
    // are ignored.
    if (c == "tiledimage" || _starts_with(c, "ND_tiledimage_")) {
        Mtlx_Resolved_Input tiling, offset;
        // An input that resolves but has neither a link nor a value counts as absent. If both are
        // absent, no mapping node is added and the image keeps its direct coordinates.
        bool has_tiling = mtlx_resolve(ctx, graph, node, "uvtiling", nullptr, &tiling) &&
                          (tiling.is_connected || tiling.has_value);
        bool has_offset = mtlx_resolve(ctx, graph, node, "uvoffset", nullptr, &offset) &&
                          (offset.is_connected || offset.has_value);
        if (has_tiling || has_offset) {
            // Created without a memo entry: the document node has to keep pointing at the image,
            // since a later request for "outa" needs the alpha socket of the image.
            Node_Handle mapping = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_MAPPING_SCHEMA);
            Socket_Handle uv_in = mtlx_input_socket(ctx, image, "uv");
            nodes::Link_Result existing = nodes::socket_get_connected_link(ctx->graph, uv_in);
            // The link into the image is removed and its source is fed to the mapping instead,
            // which frees the uv input for the new link made at the end. The source node and
            // socket are read from the local lookup result after the link has been destroyed.
            if (existing.ok) {
                nodes::link_destroy(ctx->graph, existing.link.handle);
                mtlx_link(ctx, existing.link.from_node, existing.link.from_socket, mapping,
                          mtlx_input_socket(ctx, mapping, "vector"));
            } else {
                // With no coordinates linked, the mapping would have nothing to transform, so a
                // texture coordinate node supplies the mesh UVs.
                Node_Handle tc = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_TEX_COORD_SCHEMA);
                mtlx_link(ctx, tc, mtlx_output_socket(ctx, tc, "uv"), mapping,
                          mtlx_input_socket(ctx, mapping, "vector"));
            }
            // Writes one of the two inputs to the mapping. The z argument is the neutral third
            // component, 1 for a scale and 0 for a location, because MaterialX gives only two.
            auto place = [&](const Mtlx_Resolved_Input& r, bool present, std::string_view socket, float z) {
                if (!present) return;
                // A link takes precedence over a value; its upstream node is lowered here and
                // connected straight to the mapping socket.
                if (mtlx_resolved_linked(r)) {
                    mtlx_link_input(ctx, mtlx_lower_resolved(ctx, r), mapping, socket);
                } else if (r.has_value) {
                    float v[4] = {};
                    // A single number applies to both axes, so a tiling of 4 becomes the scale (4,
                    // 4, 1), while the vector (4, 2) becomes (4, 2, 1). String kinds are kept out
                    // because their payload does not hold floats.
                    if (r.value_kind == Mtlx_Value_Kind::Float || r.value_kind == Mtlx_Value_Kind::Integer)
                        v[0] = v[1] = mtlx_resolved_float(r);
                    else if (r.value_kind != Mtlx_Value_Kind::String && r.value_kind != Mtlx_Value_Kind::Filename)
                        v[0] = r.payload.f[0], v[1] = r.payload.f[1];
                    mtlx_set_input_floats(ctx, mapping, socket, v[0], v[1], z);
                }
            };
            place(tiling, has_tiling, "scale", 1.0f);
            place(offset, has_offset, "location", 0.0f);
            // Closes the chain from coordinates through mapping to image. It needs uv_in to be
            // free, which the branch above has seen to.
            mtlx_link(ctx, mapping, mtlx_output_socket(ctx, mapping, "vector"), image, uv_in);
        }
    }
    // Every name other than the two alpha ones gives the colour socket, including the plain "out"
    // of float and vector images. The memo path in _convert_upstream repeats this rule, so change
    // both together.
    return _out(ctx, image, (output == "outa" || output == "alpha") ? "alpha" : "color");
}

static Mtlx_Convert_Result _convert_gltf_normalmap(Mtlx_Convert_Context* ctx, Mtlx_Node* node,
                                                   Mtlx_Nodegraph* graph) {
    // The normal map is the memoised node, since its output is what consumers link to. The image
    // behind it is a helper and stays out of the memo.
    Node_Handle nm = _create(ctx, node, &nodes::BLENDER_NORMAL_MAP_SCHEMA);
    Node_Handle image = nodes::node_instantiate(ctx->graph, &nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    Mtlx_Resolved_Input file;
    mtlx_set_input_int(ctx, image, "texture_index", _image_texture_index(ctx, node, graph, &file));
    // Normals are data and not colours, so the texture is read as linear whatever colorspace the
    // document gives. The resolved file input is therefore not looked at again.
    _set_string(ctx, image, "colorspace", "lin_rec709_scene");
    mtlx_link(ctx, image, mtlx_output_socket(ctx, image, "color"), nm, mtlx_input_socket(ctx, nm, "color"));
    // No definition is passed here, so no MaterialX default for the scale comes from this call.
    bind_input(ctx, nm, "strength", node, "scale", nullptr, graph, MTLX_EXPECT_FLOAT);
    return _out(ctx, nm, "normal");
}

static Mtlx_Convert_Result _convert_texcoord(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph) {
    int64_t set = 0;
    Mtlx_Resolved_Input r;
    // The definition supplies the default index when the node has none. A fractional index is cut
    // to a whole number, so 2.7 selects set 2.
    if (mtlx_resolve_node_input(ctx->document, graph, node, "index", &STATIC_TEXCOORD_DEF, nullptr, &r) &&
        r.has_value)
        set = (int64_t)mtlx_resolved_float(r);
    // Set 0 is the main UV set and comes from the texture coordinate node. A negative index ends
    // up here too.
    if (set < 1) {
        Node_Handle tc = _create(ctx, node, &nodes::BLENDER_TEX_COORD_SCHEMA);
        return _out(ctx, tc, "uv");
    }
    Node_Handle attr = _create(ctx, node, &nodes::LUMAREK_ATTRIBUTE_SCHEMA);
    // Further sets are read as named mesh attributes: index 1 reads "uv1" and index 2 reads "uv2".
    // The mesh side has to use the same names.
    _set_string(ctx, attr, "attribute_name", common::format("uv%d", set));
    return _out(ctx, attr, "vector");
}

// No graph node is created until a category has matched, so a "not handled" result leaves the
// graph and the memo untouched and the next table can try the node.
static Mtlx_Convert_Result _convert_texture_and_coord_node(Mtlx_Convert_Context* ctx, Mtlx_Node* node,
                                                           Mtlx_Nodegraph* graph, std::string_view output) {
    std::string_view c = node->category;
    if (_is_any(c, {"image", "ND_image_float", "ND_image_color3", "ND_image_color4", "ND_image_vector2",
                    "ND_image_vector3", "ND_image_vector4", "tiledimage", "ND_tiledimage_color3",
                    "ND_tiledimage_float", "ND_tiledimage_vector2", "ND_tiledimage_vector3", "ND_tiledimage_vector4",
                    "ND_tiledimage_color4", "gltf_image", "gltf_colorimage"}))
        return _convert_image(ctx, node, graph, c, output);
    if (c == "gltf_normalmap") return _convert_gltf_normalmap(ctx, node, graph);
    if (c == "normalmap" || c == "ND_normalmap") {
        Node_Handle nm = _create(ctx, node, &nodes::BLENDER_NORMAL_MAP_SCHEMA);
        bind_input(ctx, nm, "strength", node, "scale", &STATIC_NORMALMAP_DEF, graph, MTLX_EXPECT_FLOAT);
        // The map arrives through the "in" input, normally as a link to an image node, unlike the
        // glTF form, which holds its own file.
        bind_input(ctx, nm, "color", node, "in", &STATIC_NORMALMAP_DEF, graph, MTLX_EXPECT_COLOR);
        return _out(ctx, nm, "normal");
    }
    if (_is_any(c, {"texcoord", "ND_texcoord_vector2", "ND_texcoord_vector3"})) return _convert_texcoord(ctx, node, graph);
    // Stays null unless one of the three geometry categories matches. They share one node type and
    // differ only in the socket that is read.
    const char* geometry_output = nullptr;
    if (c == "normal" || c == "ND_normal_vector3") geometry_output = "normal";
    else if (c == "viewdirection" || c == "ND_viewdirection_vector3") geometry_output = "incoming";
    else if (c == "tangent" || c == "ND_tangent_vector3") geometry_output = "tangent";
    if (geometry_output != nullptr) {
        Node_Handle g = _create(ctx, node, &nodes::BLENDER_GEOMETRY_SCHEMA);
        return _out(ctx, g, geometry_output);
    }
    return MTLX_NOT_HANDLED;
}

// ---------------------------------------------------------------------------
// The upstream dispatch.

static Mtlx_Convert_Result _convert_upstream(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph,
                                             std::string_view output_name) {
    Node_Handle memo = mtlx_memo_find(ctx, node);
    // This is what keeps a shared node from being duplicated: a document node that feeds several
    // inputs is lowered once and afterwards only has its output chosen.
    if (memo != INVALID_NODE && _has_output(ctx, memo)) {
        std::string_view name = output_name.empty() ? std::string_view("out") : output_name;
        // Outputs whose MaterialX names differ from the graph node's are
        // chosen the way the first lowering chose them, so a second request
        // for an image's "outa" still gets its alpha.
        const nodes::Node_Type_Id type = nodes::node_get(ctx->graph, memo).type_id;
        // These branches test the requested name and not the "out" that replaces an empty one,
        // because each has its own choice for a request without a name.
        if (type == nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA.type_id)
            name = (output_name == "outa" || output_name == "alpha") ? "alpha" : "color";
        else if (type == nodes::MTLX_SEPARATE3_COLOR3_SCHEMA.type_id)
            name = _separate3_output(output_name);
        else if (type == nodes::MTLX_ARTISTIC_IOR_SCHEMA.type_id)
            name = output_name == "extinction" ? "extinction" : "ior";
        Socket_Handle s = mtlx_output_socket(ctx, memo, name);
        // Many graph nodes call their main output something other than "out". The names are tried
        // in order and the first one that exists wins.
        if (s == INVALID_SOCKET && name == "out")
            for (std::string_view alt : {"color", "uv", "normal", "bsdf", "closure"})
                if ((s = mtlx_output_socket(ctx, memo, alt)) != INVALID_SOCKET) break;
        // Last resort for a name that the node does not know. The access is valid because
        // _has_output has checked that there is at least one output.
        if (s == INVALID_SOCKET) s = nodes::node_get(ctx->graph, memo).outputs[0];
        return {memo, s, true};
    }
    // The order matters: the built-in lowerings are tried before any nodegraph, so a document's
    // own implementation of a category is used only when none of the three tables takes it.
    Mtlx_Convert_Result r = convert_closure_node(ctx, node, nodegraph);
    if (r.ok) return r;
    r = _convert_texture_and_coord_node(ctx, node, nodegraph, output_name);
    if (r.ok) return r;
    r = convert_math_and_utility_node(ctx, node, nodegraph, output_name);
    if (r.ok) return r;
    // The scope is passed along with the category. A graph found here is expanded as an instance
    // of this node.
    Mtlx_Nodegraph_Find impl = mtlx_resolve_nodegraph_for_category(ctx, node->category, nodegraph);
    if (impl.found) return convert_compound_nodegraph_instance(ctx, node, impl.graph);
    // No implementation where it was looked for: one line per category,
    // however many nodes use it, saying where that was.
    if (ctx->unresolved_named.insert(std::string(node->category)).second)
        logging::warn(logging::Category::Material,
                      "Unsupported MaterialX upstream node category '%s' (%s): its links are skipped and the inputs "
                      "they feed keep their own values",
                      node->category, mtlx_category_search_text(ctx, node->category));
    return MTLX_NOT_HANDLED;
}

// Entry point for following a link. The depth counts the conversions currently open on the stack,
// not the nodes converted in total, so a wide document does not run into the limit. The check
// precedes the memo lookup, so even an already lowered node is refused at the limit.
Mtlx_Convert_Result convert_upstream_node(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* nodegraph,
                                          std::string_view output_name) {
    if (node == nullptr) return MTLX_NOT_HANDLED;
    // Documents may chain nodes arbitrarily deep or implement a category with
    // a graph that reaches the same category again: stop nesting at a fixed
    // depth, skip that link and say so once.
    if (ctx->depth >= MTLX_MAX_LOWERING_DEPTH) {
        // The flag lives in the context, so one conversion reports this once however many links
        // are cut.
        if (!ctx->depth_warned)
            logging::warn(logging::Category::Material,
                          "MaterialX node '%s' nested deeper than %d lowering levels, skipping link", node->name,
                          MTLX_MAX_LOWERING_DEPTH);
        ctx->depth_warned = true;
        return MTLX_NOT_HANDLED;
    }
    // The increment and decrement have to stay paired around the call. A return between them would
    // leave the count too high and use up the limit for later, unrelated links.
    ++ctx->depth;
    Mtlx_Convert_Result r = _convert_upstream(ctx, node, nodegraph, output_name);
    --ctx->depth;
    return r;
}

// ---------------------------------------------------------------------------
// Maths and utility nodes.

// The built-in definition of a maths node by its bare category and type (the
// MaterialX defaults of its inputs), or null.
static const Mtlx_Static_Nodedef* _bundled(std::string_view category, std::string_view type) {
    // A full name such as "ND_power_float" already carries its type, so the lookup by name comes
    // first. A bare "power" needs the type as well to pick a definition.
    Mtlx_Static_Lookup l = mtlx_defs_find_bundled_by_name(category);
    if (!l.found) l = mtlx_defs_find_bundled(category, type);
    return l.found ? l.def : nullptr;
}

// Lowers to the scalar maths node. The operation number selects the function, and the callers
// below hold the mapping: 0 adds, 1 subtracts, 2 multiplies, 3 divides.
static Mtlx_Convert_Result _math(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph, int operation,
                                 const Mtlx_Static_Nodedef* def, bool binary) {
    Node_Handle n = _create(ctx, node, &nodes::CORE_MATH_SCHEMA);
    mtlx_set_input_int(ctx, n, "operation", operation);
    if (binary) {
        bind_input(ctx, n, "value1", node, "in1", def, graph, MTLX_EXPECT_FLOAT);
        bind_input(ctx, n, "value2", node, "in2", def, graph, MTLX_EXPECT_FLOAT);
    } else {
        // A one-input function leaves value2 alone. The logarithm needs it and sets it after this
        // call.
        bind_input(ctx, n, "value1", node, "in", def, graph, MTLX_EXPECT_FLOAT);
    }
    return _out(ctx, n, "value");
}

// Works only where the graph node uses the MaterialX input names unchanged and has an output
// "out". All inputs share one expected type, so a node that mixes types has to bind the odd input
// itself, as the colour mix does.
static Mtlx_Convert_Result _simple(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph,
                                   const Node_Schema* schema, std::initializer_list<std::string_view> inputs,
                                   const Mtlx_Static_Nodedef* def, Mtlx_Expected_Type expected) {
    Node_Handle n = _create(ctx, node, schema);
    for (std::string_view in : inputs) bind_input(ctx, n, in, node, in, def, graph, expected);
    return _out(ctx, n, "out");
}

// Multiplies by means of a mapping node: in1 is the vector and in2 becomes its scale. The other
// inputs of the mapping are not touched.
static Mtlx_Convert_Result _vector_multiply(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph) {
    Node_Handle m = _create(ctx, node, &nodes::BLENDER_MAPPING_SCHEMA);
    bind_input(ctx, m, "vector", node, "in1", nullptr, graph, MTLX_EXPECT_NONE);
    Mtlx_Resolved_Input r;
    // No default definition is given, so without an in2 the scale stays as the node was created.
    if (mtlx_resolve(ctx, graph, node, "in2", nullptr, &r)) {
        if (mtlx_resolved_linked(r)) {
            mtlx_link_input(ctx, mtlx_lower_resolved(ctx, r), m, "scale");
        } else if (r.has_value) {
            const float* f = r.payload.f;
            switch (r.value_kind) {
                case Mtlx_Value_Kind::Vector3:
                case Mtlx_Value_Kind::Color3: mtlx_set_input_floats(ctx, m, "scale", f[0], f[1], f[2]); break;
                // The third component is kept at 1 so that it passes through: a factor of (2, 3)
                // gives the scale (2, 3, 1).
                case Mtlx_Value_Kind::Vector2: mtlx_set_input_floats(ctx, m, "scale", f[0], f[1], 1.0f); break;
                case Mtlx_Value_Kind::Float:
                case Mtlx_Value_Kind::Integer: {
                    // A scalar factor scales every component.
                    float s = mtlx_resolved_float(r);
                    mtlx_set_input_floats(ctx, m, "scale", s, s, s);
                    break;
                }
                // Kinds with no sensible factor, such as strings, leave the scale unchanged.
                default: break;
            }
        }
    }
    return _out(ctx, m, "vector");
}

// A constant has no input to bind: its value is written into the output socket, and consumers read
// it from there.
static Mtlx_Convert_Result _constant(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph, bool colour) {
    Node_Handle n = _create(ctx, node, colour ? &nodes::CORE_CONSTANT_COLOR_SCHEMA : &nodes::CORE_CONSTANT_FLOAT_SCHEMA);
    Socket_Handle out = mtlx_output_socket(ctx, n, colour ? "color" : "value");
    Mtlx_Resolved_Input r;
    // Without a value of its own the node keeps what its schema put in the socket.
    if (out != INVALID_SOCKET && mtlx_resolve(ctx, graph, node, "value", nullptr, &r) && r.has_value) {
        nodes::Node_Socket& s = nodes::socket_get(ctx->graph, out);
        // The conversion needs both the expected type and the actual type of the socket, since the
        // payload may be of another kind than the output.
        assign_socket_value(&s.value, ctx->graph, r.payload, r.value_kind,
                            colour ? MTLX_EXPECT_COLOR : MTLX_EXPECT_FLOAT, s.type);
    }
    return {n, out, true};
}

static Mtlx_Convert_Result _roughness_pass_through(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph,
                                                   const Mtlx_Static_Nodedef* def, bool dual) {
    Mtlx_Resolved_Input r;
    bool resolved = mtlx_resolve(ctx, graph, node, "roughness", def, &r);
    // A linked roughness needs no node of its own: the upstream result is returned as it is.
    // Nothing is memoised for this node then, so a second request resolves the link again.
    if (resolved && mtlx_resolved_linked(r)) return mtlx_lower_resolved(ctx, r);
    Node_Handle n = _create(ctx, node, &nodes::CORE_CONSTANT_FLOAT_SCHEMA);
    Socket_Handle out = mtlx_output_socket(ctx, n, "value");
    float v = 0.0f;
    if (resolved && r.has_value) {
        // The dual form accepts only a float or a vector2 and falls back to 0 for other kinds. The
        // other form takes whatever mtlx_resolved_float makes of the value.
        bool usable = !dual || r.value_kind == Mtlx_Value_Kind::Float || r.value_kind == Mtlx_Value_Kind::Vector2;
        if (usable) v = mtlx_resolved_float(r);
    }
    if (out != INVALID_SOCKET) nodes::socket_get(ctx->graph, out).value.f32[0] = v;
    return {n, out, true};
}

static Mtlx_Convert_Result _separate3(Mtlx_Convert_Context* ctx, Mtlx_Node* node, Mtlx_Nodegraph* graph,
                                      std::string_view o) {
    Node_Handle n = _create(ctx, node, &nodes::MTLX_SEPARATE3_COLOR3_SCHEMA);
    // The input is bound once. Requests for the other channels find this node in the memo and only
    // choose a different socket.
    bind_input(ctx, n, "in", node, "in", &STATIC_SEPARATE3_COLOR3_DEF, graph, MTLX_EXPECT_COLOR);
    Socket_Handle s = mtlx_output_socket(ctx, n, _separate3_output(o));
    // An output name that is not one of the channels gets the first channel instead of an invalid
    // socket.
    if (s == INVALID_SOCKET) s = mtlx_output_socket(ctx, n, "outr");
    return {n, s, true};
}

// A chain of tests in which the first match wins. Bare categories such as "add" depend on the
// node's type to choose between scalar and three-channel nodes, while full names such as
// "ND_add_color3" carry the type themselves, since the type attribute may be absent.
Mtlx_Convert_Result convert_math_and_utility_node(Mtlx_Convert_Context* ctx, Mtlx_Node* node,
                                                  Mtlx_Nodegraph* graph, std::string_view output_name) {
    std::string_view c = node->category;
    std::string_view t = node->type;
    bool colour_typed = t == "color3" || t == "color4";
    bool vector_typed = t == "vector2" || t == "vector3";

    if (_is_any(c, {"add", "ND_add_float"})) {
        if (t == "vector3" || t == "color3" || t == "color4")
            return _simple(ctx, node, graph, &nodes::MTLX_ADD_COLOR3_SCHEMA, {"in1", "in2"}, &STATIC_ADD_COLOR3_DEF,
                           MTLX_EXPECT_COLOR);
        return _math(ctx, node, graph, 0, &STATIC_ADD_FLOAT_DEF, true);
    }
    if (_is_any(c, {"ND_add_color3", "ND_add_vector3"}))
        return _simple(ctx, node, graph, &nodes::MTLX_ADD_COLOR3_SCHEMA, {"in1", "in2"}, &STATIC_ADD_COLOR3_DEF,
                       MTLX_EXPECT_COLOR);
    // The FA forms multiply by a single float. They share the lowering of their plain forms, which
    // leaves it to the binding of in2 to widen the scalar.
    if (_is_any(c, {"multiply", "ND_multiply_float", "ND_multiply_color3", "ND_multiply_color3FA",
                    "ND_multiply_vector2", "ND_multiply_vector2FA", "ND_multiply_vector3", "ND_multiply_vector3FA"})) {
        // Vectors are split off before colours because they use a mapping node, while colours have
        // a multiply node of their own.
        if (vector_typed || _is_any(c, {"ND_multiply_vector2", "ND_multiply_vector2FA", "ND_multiply_vector3",
                                        "ND_multiply_vector3FA"}))
            return _vector_multiply(ctx, node, graph);
        if (colour_typed || _is_any(c, {"ND_multiply_color3", "ND_multiply_color3FA"}))
            return _simple(ctx, node, graph, &nodes::MTLX_MULTIPLY_COLOR3_SCHEMA, {"in1", "in2"},
                           &STATIC_MULTIPLY_COLOR3_DEF, MTLX_EXPECT_COLOR);
        return _math(ctx, node, graph, 2, &STATIC_MULTIPLY_FLOAT_DEF, true);
    }
    if (_is_any(c, {"subtract", "divide", "power", "min", "max", "ND_subtract_float", "ND_subtract_color3",
                    "ND_subtract_vector3", "ND_divide_float", "ND_divide_color3", "ND_divide_vector3",
                    "ND_power_float", "ND_power_color3", "ND_power_vector3"})) {
        // The suffix test covers full names on nodes without a type: "ND_divide_vector3" counts as
        // three-channel even if the type is empty.
        bool three = t == "color3" || t == "vector3" || _ends_with(c, "_color3") || _ends_with(c, "_vector3");
        // MaterialX's own defaults (in2 of 0 for subtract, 1 for divide and
        // power) apply where the node leaves an input out.
        const Mtlx_Static_Nodedef* def = _bundled(c, three ? std::string_view("color3") : std::string_view("float"));
        if (three && (c == "subtract" || _starts_with(c, "ND_subtract_")))
            return _simple(ctx, node, graph, &nodes::MTLX_SUBTRACT_COLOR3_SCHEMA, {"in1", "in2"}, def,
                           MTLX_EXPECT_COLOR);
        if (three && (c == "divide" || _starts_with(c, "ND_divide_")))
            return _simple(ctx, node, graph, &nodes::MTLX_DIVIDE_COLOR3_SCHEMA, {"in1", "in2"}, def,
                           MTLX_EXPECT_COLOR);
        if (three && (c == "power" || _starts_with(c, "ND_power_")))
            return _simple(ctx, node, graph, &nodes::MTLX_POWER_COLOR3_SCHEMA, {"in1", "in2"}, def,
                           MTLX_EXPECT_COLOR);
        // Subtract is the starting value, so both of its scalar spellings need no test.
        // "ND_power_float" ends with 4 and "max" with 11.
        int op = 1;
        if (c == "divide" || c == "ND_divide_float") op = 3;
        else if (c == "power" || c == "ND_power_float") op = 4;
        else if (c == "min") op = 10;
        else if (c == "max") op = 11;
        // min and max have no three-channel branch above and use the scalar node whatever their
        // type, so their defaults have to come from the float definition as well.
        if (op == 10 || op == 11 || (three && op != 1)) def = _bundled(c, "float");
        return _math(ctx, node, graph, op, def, true);
    }
    if (_is_any(c, {"sin", "cos", "tan", "asin", "acos", "atan", "ln", "exp", "absval", "sqrt", "ND_sin_float",
                    "ND_cos_float", "ND_tan_float", "ND_asin_float", "ND_acos_float", "ND_atan_float", "ND_ln_float",
                    "ND_ln_color3", "ND_ln_vector3", "ND_exp_float", "ND_exp_color3", "ND_exp_vector3",
                    "ND_absval_float", "ND_sqrt_float"})) {
        // Only ln and exp have three-channel nodes; the other functions ignore this flag.
        bool three = t == "color3" || t == "vector3" || _ends_with(c, "_color3") || _ends_with(c, "_vector3");
        if (three && (c == "ln" || _starts_with(c, "ND_ln_")))
            return _simple(ctx, node, graph, &nodes::MTLX_LN_COLOR3_SCHEMA, {"in"}, nullptr, MTLX_EXPECT_COLOR);
        if (three && (c == "exp" || _starts_with(c, "ND_exp_")))
            return _simple(ctx, node, graph, &nodes::MTLX_EXP_COLOR3_SCHEMA, {"in"}, nullptr, MTLX_EXPECT_COLOR);
        struct Row {
            std::string_view bare;
            int op;
        };
        static constexpr Row ROWS[] = {{"cos", 28}, {"tan", 29}, {"asin", 30}, {"acos", 31}, {"atan", 32},
                                       {"ln", 5},   {"exp", 9},  {"absval", 8}, {"sqrt", 6}};
        // Sine is the starting value, which is why it has no row in the table.
        int op = 27;
        // Both spellings are compared in full, so "atan" cannot match the row for "tan".
        // "ND_sqrt_float" equals the name formatted from "sqrt" and gives 6.
        for (const Row& row : ROWS)
            if (c == row.bare || c == common::format("ND_%s_float", row.bare)) op = row.op;
        Mtlx_Convert_Result r = _math(ctx, node, graph, op, _bundled(c, "float"), false);
        // The logarithm takes its base from value2, so e is set there to make it the natural one.
        if (op == 5) mtlx_set_input_floats(ctx, r.node, "value2", 2.7182817f);
        return r;
    }
    if (c == "normalize" || c == "ND_normalize_vector3")
        return _simple(ctx, node, graph, &nodes::MTLX_NORMALIZE_VECTOR3_SCHEMA, {"in"}, &STATIC_NORMALIZE_VECTOR3_DEF,
                       MTLX_EXPECT_VECTOR3);
    // The inputs are vectors but the result is a single number, still read from "out".
    if (c == "dotproduct" || c == "ND_dotproduct_vector3")
        return _simple(ctx, node, graph, &nodes::MTLX_DOTPRODUCT_VECTOR3_SCHEMA, {"in1", "in2"},
                       &STATIC_DOTPRODUCT_VECTOR3_DEF, MTLX_EXPECT_VECTOR3);
    if (_is_any(c, {"clamp", "ND_clamp_float", "ND_clamp_color3"})) {
        if (c == "ND_clamp_color3" || colour_typed)
            return _simple(ctx, node, graph, &nodes::MTLX_CLAMP_COLOR3_SCHEMA, {"in", "low", "high"},
                           &STATIC_CLAMP_COLOR3_DEF, MTLX_EXPECT_COLOR);
        return _simple(ctx, node, graph, &nodes::MTLX_CLAMP_FLOAT_SCHEMA, {"in", "low", "high"},
                       &STATIC_CLAMP_FLOAT_DEF, MTLX_EXPECT_FLOAT);
    }
    if (_is_any(c, {"mix", "ND_mix_color3", "ND_mix_color3_color3", "ND_mix_float"})) {
        // A bare mix without a type counts as colour.
        if (c == "ND_mix_color3" || c == "ND_mix_color3_color3" || colour_typed || t.empty()) {
            Mtlx_Convert_Result r = _simple(ctx, node, graph, &nodes::MTLX_MIX_COLOR3_SCHEMA, {"fg", "bg"},
                                            &STATIC_MIX_COLOR3_DEF, MTLX_EXPECT_COLOR);
            // The weight is one float even when fg and bg are colours, so it is bound apart from
            // them with its own expected type.
            bind_input(ctx, r.node, "mix", node, "mix", &STATIC_MIX_COLOR3_DEF, graph, MTLX_EXPECT_FLOAT);
            return r;
        }
        return _simple(ctx, node, graph, &nodes::MTLX_MIX_FLOAT_SCHEMA, {"fg", "bg", "mix"}, &STATIC_MIX_FLOAT_DEF,
                       MTLX_EXPECT_FLOAT);
    }
    if (_is_any(c, {"invert", "ND_invert_color3", "ND_invert_float"})) {
        if (c == "ND_invert_color3" || colour_typed)
            return _simple(ctx, node, graph, &nodes::MTLX_INVERT_COLOR3_SCHEMA, {"in", "amount"},
                           &STATIC_INVERT_COLOR3_DEF, MTLX_EXPECT_COLOR);
        return _simple(ctx, node, graph, &nodes::MTLX_INVERT_FLOAT_SCHEMA, {"in", "amount"}, &STATIC_INVERT_FLOAT_DEF,
                       MTLX_EXPECT_FLOAT);
    }
    if (_is_any(c, {"separate3", "ND_separate3_color3", "ND_separate3_vector3"}))
        return _separate3(ctx, node, graph, output_name);
    // The three inputs are single channels, hence the float expectation although the result is a
    // colour.
    if (c == "combine3" || c == "ND_combine3_color3")
        return _simple(ctx, node, graph, &nodes::MTLX_COMBINE3_COLOR3_SCHEMA, {"in1", "in2", "in3"},
                       &STATIC_COMBINE3_COLOR3_DEF, MTLX_EXPECT_FLOAT);
    // A vector3 is held in a colour constant, since both have three components.
    if (_is_any(c, {"constant", "ND_constant_float", "ND_constant_color3", "ND_constant_vector2",
                    "ND_constant_vector3"}))
        return _constant(ctx, node, graph,
                         t == "color3" || t == "vector3" || c == "ND_constant_color3" || c == "ND_constant_vector3");
    if (_is_any(c, {"extract", "ND_extract_vector3", "ND_extract_vector3_float", "ND_extract_color3_float",
                    "ND_extract_vector2_float", "ND_extract_vector4_float"})) {
        Node_Handle n = _create(ctx, node, &nodes::MTLX_EXTRACT_COLOR3_SCHEMA);
        bind_input(ctx, n, "in", node, "in", nullptr, graph, MTLX_EXPECT_COLOR);
        // The index is bound as an integer and not as a colour, which is why this node does not go
        // through _simple.
        bind_input(ctx, n, "index", node, "index", nullptr, graph, MTLX_EXPECT_INT);
        return _out(ctx, n, "out");
    }
    if (c == "roughness_anisotropy" || c == "ND_roughness_anisotropy")
        return _roughness_pass_through(ctx, node, graph, &STATIC_ROUGHNESS_ANISOTROPY_DEF, false);
    if (c == "roughness_dual" || c == "ND_roughness_dual")
        return _roughness_pass_through(ctx, node, graph, &STATIC_ROUGHNESS_DUAL_DEF, true);
    if (_is_any(c, {"convert", "ND_convert_float_vector2", "ND_convert_float_vector3", "ND_convert_float_color3",
                    "ND_convert_vector3_color3", "ND_convert_color3_vector3"})) {
        // The source type decides which node is used. "ND_convert_float_color3" shows it in the
        // category; a bare "convert" shows it only in the nodedef name, if it has one.
        bool from_float = c.find("_float_") != std::string_view::npos ||
                          node->nodedef.find("_float_") != std::string_view::npos;
        Mtlx_Resolved_Input r;
        // With no name to go by, the kind of the literal value decides. A bare convert whose input
        // has no such value is taken as three-channel.
        if (!from_float && mtlx_resolve(ctx, graph, node, "in", nullptr, &r) && r.has_value &&
            r.value_kind == Mtlx_Value_Kind::Float)
            from_float = true;
        if (from_float)
            return _simple(ctx, node, graph, &nodes::MTLX_CONVERT_FLOAT_COLOR3_SCHEMA, {"in"}, nullptr,
                           MTLX_EXPECT_FLOAT);
        return _simple(ctx, node, graph, &nodes::MTLX_CONVERT_COLOR3_SCHEMA, {"in"}, nullptr, MTLX_EXPECT_COLOR);
    }
    if (_is_any(c, {"contrast", "ND_contrast_float", "ND_contrast_color3", "ND_contrast_color3FA"})) {
        // Here the scalar form has to be asked for, and everything else is lowered as colour, an
        // untyped "contrast" included. Clamp and invert do the reverse and default to the scalar
        // form.
        if (t == "float" || c == "ND_contrast_float")
            return _simple(ctx, node, graph, &nodes::MTLX_CONTRAST_FLOAT_SCHEMA, {"in", "amount", "pivot"},
                           &STATIC_CONTRAST_FLOAT_DEF, MTLX_EXPECT_FLOAT);
        return _simple(ctx, node, graph, &nodes::MTLX_CONTRAST_COLOR3_SCHEMA, {"in", "amount", "pivot"},
                       &STATIC_CONTRAST_COLOR3_DEF, MTLX_EXPECT_COLOR);
    }
    if (_is_any(c, {"remap", "ND_remap_float", "ND_remap_color3", "ND_remap_color3FA", "ND_remap_vector3",
                    "ND_remap_vector3FA"})) {
        // Chosen as for contrast: colour unless the type or the name says float. All five inputs
        // share the expected type of the chosen form.
        if (t == "float" || c == "ND_remap_float")
            return _simple(ctx, node, graph, &nodes::MTLX_REMAP_FLOAT_SCHEMA,
                           {"in", "inlow", "inhigh", "outlow", "outhigh"}, &STATIC_REMAP_FLOAT_DEF, MTLX_EXPECT_FLOAT);
        return _simple(ctx, node, graph, &nodes::MTLX_REMAP_COLOR3_SCHEMA, {"in", "inlow", "inhigh", "outlow", "outhigh"},
                       &STATIC_REMAP_COLOR3_DEF, MTLX_EXPECT_COLOR);
    }
    if (c == "artistic_ior" || c == "ND_artistic_ior") {
        // The node has two outputs, so a call for the second must reuse the node made for the
        // first. The lookup here makes that hold for direct callers too, who do not pass through
        // the memo check in _convert_upstream.
        Node_Handle n = mtlx_memo_find(ctx, node);
        if (n == INVALID_NODE) {
            n = _create(ctx, node, &nodes::MTLX_ARTISTIC_IOR_SCHEMA);
            bind_input(ctx, n, "reflectivity", node, "reflectivity", &STATIC_ARTISTIC_IOR_DEF, graph,
                       MTLX_EXPECT_COLOR);
            bind_input(ctx, n, "edge_color", node, "edge_color", &STATIC_ARTISTIC_IOR_DEF, graph, MTLX_EXPECT_COLOR);
        }
        // Any name other than "extinction" gives the ior, which matches the choice made for
        // memoised nodes in _convert_upstream.
        return _out(ctx, n, output_name == "extinction" ? "extinction" : "ior");
    }
    // Lets _convert_upstream go on to look for a nodegraph that implements the category.
    return MTLX_NOT_HANDLED;
}

}  // namespace materialx
