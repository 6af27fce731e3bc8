// Upstream shader lowering: one output of one upstream shader prim (a
// texture, a coordinate transform, a primvar reader or a MaterialX utility
// node) becomes catalogue nodes in the material graph, and the output socket
// that carries its value is handed back to the binder that asked. Results are
// cached per (prim, output, colour-space request, normal-map request).

#include <cmath>
#include <tuple>

#include "common/assert.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "logging/logger.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

namespace usd {

namespace {

using nodes::Node_Handle;
using nodes::Socket_Handle;
using nodes::INVALID_NODE;
using nodes::INVALID_SOCKET;

// `substr` clamps its length, so an `s` shorter than `p` simply compares unequal and needs no size
// check.
bool _starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test has to come first: with `s` shorter than `p` the unsigned subtraction would wrap
// and `substr` would throw.
bool _ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The bool passed to the lookup picks the side of the node: true searches the outputs, and `_in`
// below passes false for the inputs. Some identifiers, such as "vector" on the mapping node, exist
// on both sides, so the two must not be swapped.
Socket_Handle _out(Shade_Context* ctx, Node_Handle node, std::string_view id) {
    return nodes::socket_find_by_identifier(ctx->graph, node, true, id);
}
Socket_Handle _in(Shade_Context* ctx, Node_Handle node, std::string_view id) {
    return nodes::socket_find_by_identifier(ctx->graph, node, false, id);
}

// Turns a node and an output name into the result a binder expects. An unknown output name gives
// an empty result even though the node already stands in the graph, so callers test `ok` before
// using the socket.
Shade_Upstream_Result _result(Shade_Context* ctx, Node_Handle node, std::string_view output) {
    Socket_Handle s = _out(ctx, node, output);
    if (s == INVALID_SOCKET) return {};
    return {node, s, true};
}

// Three-component vectors such as the mapping node's scale, rotation and location are written
// through the colour setter, which takes the same three floats.
void _set_vec3(Shade_Context* ctx, Node_Handle node, std::string_view socket, float x, float y, float z) {
    const float v[3] = {x, y, z};
    _shade_set_socket_rgb(ctx->graph, node, socket, v, nullptr);
}

// A 2-vector input of a shader; false when absent or of another kind.
bool _eval_vec2(Shade_Context* ctx, Path_Id prim, std::string_view input, float out[2],
                std::pmr::memory_resource* allocator) {
    Sdf_Value v;
    if (!_shade_resolve_shader_input_value(ctx->stage, prim, input, ctx->time, &v, nullptr, allocator)) return false;
    return _shade_val_to_vec2f(v, out);
}

// The text of a token or asset-path value; empty for anything else.
std::string_view _value_text(Usd_Stage* stage, const Sdf_Value& v) {
    if (v.tag == Sdf_Value_Tag::Token) return token_to_string(stage->token_pool, v.token);
    if (v.tag == Sdf_Value_Tag::Asset_Path) return token_to_string(stage->token_pool, v.asset_path.token);
    return {};
}

// Lowers the shader output that a connected input leads to and links it to
// `to_socket`. False when the input is not connected, nothing lowers or the
// link would close a cycle.
bool _link_connected_input(Shade_Context* ctx, Path_Id prim, std::string_view input, Node_Handle to_node,
                           Socket_Handle to_socket, std::pmr::memory_resource* allocator, bool* connected = nullptr) {
    // `connected` is reported before anything is lowered. A caller can therefore tell an input
    // with no connection from one whose connection led nowhere, since both return false.
    Path_Id target = _shade_first_connection(ctx->stage, prim, input);
    if (connected) *connected = target != 0;
    if (target == 0) return false;
    Shade_Connection_Target found = _shade_follow_connection_to_shader(ctx->stage, target, 0, allocator);
    if (found.shader_prim == 0) return false;
    // The shader is lowered with neither the sRGB nor the normal-map request, because the values
    // linked through here are texture coordinates.
    Shade_Upstream_Result up = _shade_eval_upstream_shader(ctx, found.shader_prim, found.output, false, false, allocator);
    if (!up.ok) return false;
    // The checked link also takes the two prims at its ends. Nodes are entered in the caches
    // before their inputs are lowered, so a looping network can arrive back at a node still being
    // built, and this is where that link is refused.
    return _shade_link_checked(ctx, up.node, up.socket, to_node, to_socket, found.shader_prim, prim);
}

// ---------------------------------------------------------------------------
// Textures.

// What the image gives where its file cannot be read, as the shader's own
// definition says: a UsdUVTexture's `inputs:fallback` (float4, by default
// (0, 0, 0, 1)); a MaterialX image's `inputs:default`, of the node's type,
// by default 0 in every channel. Scale and bias apply to it as to a texel.
void _set_image_fallback(Shade_Context* ctx, Path_Id prim, Node_Handle image, std::pmr::memory_resource* allocator) {
    // The shader id decides both which input holds the fallback and how many channels it has.
    // `ND_image_float` with a default of 0.3 gives (0.3, 0.3, 0.3), while `ND_image_vector2` with
    // (0.2, 0.7) gives (0.2, 0.7, 0).
    const std::string_view id = _shade_get_shader_id(ctx->stage, prim, ctx->time, allocator);
    float v[4] = {0, 0, 0, 1};
    if (id == "UsdUVTexture") {
        float authored[4];
        if (_shade_eval_vec4f_attr(ctx, prim, "inputs:fallback", authored, allocator))
            for (int i = 0; i < 4; ++i) v[i] = authored[i];
        // Alpha is passed by address because the setter also accepts a null pointer for images
        // that have no fourth channel, as the MaterialX path below does.
        nodes::image_texture_set_fallback(ctx->graph, image, v, &v[3]);
        return;
    }
    // Among the MaterialX types, those ending in color4 or vector4 hand an alpha to the image
    // node. The starting alpha drops from 1 to 0 here because the MaterialX default is 0 in each
    // channel, unlike that of UsdUVTexture.
    const bool four = _ends_with(id, "color4") || _ends_with(id, "vector4");
    v[3] = 0;
    if (_ends_with(id, "_float")) {
        auto [f, ok] = _shade_eval_float_attr(ctx, prim, "inputs:default", allocator);
        if (ok) v[0] = v[1] = v[2] = f;
    } else if (_ends_with(id, "vector2")) {
        _eval_vec2(ctx, prim, "inputs:default", v, allocator);
    } else {
        float authored[4];
        if (_shade_eval_vec4f_attr(ctx, prim, "inputs:default", authored, allocator))
            for (int i = 0; i < 4; ++i) v[i] = authored[i];
    }
    nodes::image_texture_set_fallback(ctx->graph, image, v, four ? &v[3] : nullptr);
}

// Works in two halves. The first finds or builds the one image node that the outputs of this prim
// share in a colour space, with its coordinates and tiling. The second adds the nodes that belong
// to the requested output alone: channel split, scale and bias, or normal re-encoding. Changes to
// the first half affect each output already linked to that node.
Shade_Upstream_Result _shade_lower_uv_texture_node(Shade_Context* ctx, Path_Id prim, std::string_view output,
                                                   bool expect_srgb, bool is_normal_map,
                                                   std::pmr::memory_resource* allocator) {
    // 1. File.
    Sdf_Value file;
    // The lookup fills in the layer along with the value, and both go to the registration below,
    // since an asset path is read relative to the layer that authored it.
    Sdf_Layer* layer = nullptr;
    if (!_shade_resolve_shader_input_value(ctx->stage, prim, "inputs:file", ctx->time, &file, &layer, allocator))
        _shade_resolve_shader_input_value(ctx->stage, prim, "file", ctx->time, &file, &layer, allocator);
    std::string_view path = _value_text(ctx->stage, file);
    // Leaving here, before any node is made, keeps a texture without a file from adding anything
    // to the graph.
    if (path.empty()) return {};

    // 2. Colour space.
    bool srgb = expect_srgb && !is_normal_map;
    // The caller's expectation is just the starting value, and a normal map starts as linear. An
    // authored token from the two lists overrides it either way, so a normal map marked "sRGB" is
    // read as sRGB. Any other token, "auto" for instance, leaves the starting value in place.
    Sdf_Value space;
    if (_shade_resolve_shader_input_value(ctx->stage, prim, "inputs:sourceColorSpace", ctx->time, &space, nullptr,
                                          allocator) &&
        space.tag == Sdf_Value_Tag::Token) {
        std::string_view s = token_to_string(ctx->stage->token_pool, space.token);
        if (s == "raw" || s == "linear" || s == "lin_rec709") srgb = false;
        else if (s == "sRGB" || s == "srgb" || s == "srgb_texture") srgb = true;
    }

    // 3. The image node of this prim in this colour space. The alpha channel
    // does not depend on the colour space, so an alpha request takes the node
    // of the other colour space when only that one exists (and registers
    // nothing new).
    const bool alpha = output == "a" || output == "outa";
    // The lowest bit of the key is the colour space and the rest is the prim: prim 21 gives 43 for
    // sRGB and 42 for linear. Flipping that bit with `key ^ 1` therefore names the same prim in
    // the other space.
    const uint64_t key = uint64_t(prim) << 1 | uint64_t(srgb);
    auto it = ctx->image_nodes.find(key);
    // The other colour space is tried after the node's own key has missed, so an alpha request
    // prefers an exact match. Colour requests don't take this step, because their texels would be
    // decoded differently.
    if (it == ctx->image_nodes.end() && alpha) it = ctx->image_nodes.find(key ^ 1);

    // 4. Registration (which also lists the texture for this material).
    int32_t index = -1;
    // True when there is no node yet or when the node found is in the requested space; it is false
    // just for an alpha request that borrowed the other one. The end test must stay on the left,
    // as the right side reads through the iterator.
    if (it == ctx->image_nodes.end() || (it->first & 1) == uint64_t(srgb)) {
        index = _shade_register_texture(ctx, layer, path, srgb, allocator);
        // A failed registration returns before the node is created and cached, so a later request
        // does not find an image node without a valid index.
        if (index < 0) return {};
    }
    Node_Handle image = INVALID_NODE;
    if (it != ctx->image_nodes.end()) {
        image = it->second;
    } else {
        image = nodes::node_instantiate(ctx->graph, &nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
        // The node is cached before its coordinates are lowered. If the coordinate network leads
        // back to this prim, the nested call finds this node instead of building another one, and
        // the checked link can then turn the loop down.
        ctx->image_nodes.emplace(key, image);
        _shade_set_socket_int(ctx->graph, image, "texture_index", index, allocator);
        _shade_set_socket_string(ctx->graph, image, "colorspace", srgb ? "srgb_rec709_scene" : "lin_rec709_scene",
                                 allocator);
        // The fallback is set once, when the node is built, and raw: scale and bias are applied by
        // nodes placed after the image, so they reach the fallback without extra work here.
        _set_image_fallback(ctx, prim, image, allocator);
        Socket_Handle uv = _in(ctx, image, "uv");

        // 5. Texture coordinates.
        for (std::string_view input : {std::string_view("inputs:st"), std::string_view("inputs:texcoord")}) {
            // The first input that has a connection ends the search, even if nothing could be
            // linked from it. `inputs:texcoord` is looked at when `inputs:st` is not connected at
            // all.
            bool connected = false;
            _link_connected_input(ctx, prim, input, image, uv, allocator, &connected);
            if (connected) break;
        }

        // 6. MaterialX tiling.
        float t[2] = {1, 1}, o[2] = {0, 0}, i[2] = {1, 1}, s[2] = {1, 1};
        // The four flags matter as much as the values: a mapping node is inserted as soon as one
        // of these inputs is authored, and the inputs that are not authored count as 1, or as 0
        // for the offset.
        bool has_t = _eval_vec2(ctx, prim, "inputs:uvtiling", t, allocator);
        bool has_o = _eval_vec2(ctx, prim, "inputs:uvoffset", o, allocator);
        bool has_i = _eval_vec2(ctx, prim, "inputs:realworldimagesize", i, allocator);
        bool has_s = _eval_vec2(ctx, prim, "inputs:realworldtilesize", s, allocator);
        if (has_t || has_o || has_i || has_s) {
            if (!has_t) t[0] = t[1] = 1;
            if (!has_o) o[0] = o[1] = 0;
            Node_Handle mapping = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_MAPPING_SCHEMA);
            Socket_Handle vec_in = _in(ctx, mapping, "vector");
            // The mapping node has to sit between the coordinates and the image. A link already
            // made in step 5 is taken off the image and led into the mapping instead. It is copied
            // first because its source end is still needed after `link_destroy`.
            nodes::Link_Result existing = nodes::socket_get_connected_link(ctx->graph, uv);
            if (existing.ok) {
                nodes::Node_Link l = existing.link;
                nodes::link_destroy(ctx->graph, l.handle);
                nodes::link_create(ctx->graph, l.from_node, l.from_socket, mapping, vec_in);
            } else {
                // With nothing linked to the image there is no source to reroute, so the mapping
                // gets the mesh's UV coordinates explicitly.
                Node_Handle coord = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_TEX_COORD_SCHEMA);
                nodes::link_create(ctx->graph, coord, _out(ctx, coord, "uv"), mapping, vec_in);
            }
            float ratio[2];
            for (int a = 0; a < 2; ++a) {
                float size = has_s ? s[a] : 1.0f;
                // An image size that is missing or within 1e-6 of zero counts as 1, which keeps
                // the division finite. A tile size of 2 over an image size of 4 gives a ratio of
                // 0.5.
                float image_size = (has_i && std::fabs(i[a]) > 1e-6f) ? i[a] : 1.0f;
                ratio[a] = size / image_size;
            }
            // Tiling and the real-world ratio multiply: tiling 2 with ratio 0.5 gives scale 1, so
            // the two cancel.
            _set_vec3(ctx, mapping, "scale", t[0] * ratio[0], t[1] * ratio[1], 1.0f);
            // The y term is the same transform written for a flipped axis. With V = 1 - v and k =
            // tiling x ratio, v k - offset x ratio turns into V k + (1 - k) + offset x ratio.
            // Tiling 2 with no offset and ratio 1 gives a y location of -1, and the x axis keeps
            // the plain negative offset.
            _set_vec3(ctx, mapping, "location", -(ratio[0] * o[0]), o[1] * ratio[1] + (1.0f - t[1] * ratio[1]), 0.0f);
            nodes::link_create(ctx->graph, mapping, _out(ctx, mapping, "vector"), image, uv);
        }
    }

    // 7. Output selection. Every output gives value x scale + bias, channel
    // by channel (alpha takes the fourth), for a texel read and for the
    // fallback alike; a normal map's scale and bias are its decoding, below.
    float scale[4] = {1, 1, 1, 1}, bias[4] = {0, 0, 0, 0};
    // The flags are kept beside the values because "not authored" means different things below:
    // scale 1 and bias 0 for ordinary outputs, but scale 2 and bias -1 for a normal map.
    const bool has_scale = _shade_eval_vec4f_attr(ctx, prim, "inputs:scale", scale, allocator);
    const bool has_bias = _shade_eval_vec4f_attr(ctx, prim, "inputs:bias", bias, allocator);
    if (!has_scale) scale[0] = scale[1] = scale[2] = scale[3] = 1.0f;
    if (!has_bias) bias[0] = bias[1] = bias[2] = bias[3] = 0.0f;
    // Values within 0.0001 of the neutral one add no node, so a texture with default scale and
    // bias links straight from the image or the channel split.
    const auto not_one = [](float x) { return std::fabs(x - 1.0f) > 0.0001f; };
    const auto not_zero = [](float x) { return std::fabs(x) > 0.0001f; };
    int channel = -1;
    if (output == "r" || output == "outr") channel = 0;
    else if (output == "g" || output == "outg") channel = 1;
    else if (output == "b" || output == "outb") channel = 2;
    else if (alpha) channel = 3;
    // Single channels are handled before the normal-map case, so a request for "r" gets plain
    // scale and bias even when `is_normal_map` is set. An output name that is none of the listed
    // ones leaves `channel` at -1 and is treated as the full colour.
    if (channel >= 0) {
        Node_Handle last = image;
        // Alpha is its own output on the image node and needs no split; the start point is
        // replaced below for red, green and blue.
        Socket_Handle last_out = _out(ctx, image, "alpha");
        if (channel < 3) {
            static constexpr std::string_view CHANNELS[] = {"red", "green", "blue"};
            Node_Handle sep = nodes::node_instantiate(ctx->graph, &nodes::CORE_SEPARATE_COLOR_SCHEMA);
            nodes::link_create(ctx->graph, image, _out(ctx, image, "color"), sep, _in(ctx, sep, "color"));
            last = sep, last_out = _out(ctx, sep, CHANNELS[channel]);
        }
        // The chain grows through `last` and `last_out`, each step reading the one before.
        // Multiply must come before add: green with scale 2 and bias -1 runs separate, x 2, +
        // (-1), so a texel of 0.75 becomes 0.5.
        if (not_one(scale[channel])) {
            Node_Handle mul = nodes::node_instantiate(ctx->graph, &nodes::CORE_MULTIPLY_FLOAT_SCHEMA);
            nodes::link_create(ctx->graph, last, last_out, mul, _in(ctx, mul, "a"));
            _shade_set_socket_float(ctx->graph, mul, "b", scale[channel], allocator);
            last = mul, last_out = _out(ctx, mul, "result");
        }
        if (not_zero(bias[channel])) {
            Node_Handle add = nodes::node_instantiate(ctx->graph, &nodes::CORE_ADD_FLOAT_SCHEMA);
            nodes::link_create(ctx->graph, last, last_out, add, _in(ctx, add, "a"));
            _shade_set_socket_float(ctx->graph, add, "b", bias[channel], allocator);
            last = add, last_out = _out(ctx, add, "result");
        }
        // The nodes were linked without checking each socket, so the final lookup decides whether
        // the request succeeded.
        return {last, last_out, last_out != INVALID_SOCKET};
    }
    if (!is_normal_map) {
        Node_Handle last = image;
        // The colour path tests the first three channels of scale and bias; the fourth pair
        // belongs to alpha requests.
        Socket_Handle last_out = _out(ctx, image, "color");
        // blend type 2 multiplies, 7 adds.
        for (auto [blend, by, applies] :
             {std::tuple{2, scale, not_one(scale[0]) || not_one(scale[1]) || not_one(scale[2])},
              std::tuple{7, bias, not_zero(bias[0]) || not_zero(bias[1]) || not_zero(bias[2])}}) {
            // Scale is listed before bias, which gives value x scale + bias rather than (value +
            // bias) x scale. `by` is a pointer to the local array, since the tuple stores the
            // array decayed, so it must be used before this function returns.
            if (!applies) continue;
            Node_Handle mix = nodes::node_instantiate(ctx->graph, &nodes::CORE_MIX_COLOR_SCHEMA);
            _shade_set_socket_enum(ctx->graph, mix, "blend_type", blend, allocator);
            // At factor 1 the mix gives the full product or sum; a lower factor would blend the
            // unmodified colour back in.
            _shade_set_socket_float(ctx->graph, mix, "factor", 1.0f, allocator);
            nodes::link_create(ctx->graph, last, last_out, mix, _in(ctx, mix, "a"));
            _shade_set_socket_rgb(ctx->graph, mix, "b", by, allocator);
            last = mix, last_out = _out(ctx, mix, "result");
        }
        return {last, last_out, last_out != INVALID_SOCKET};
    }
    // The normal-map node decodes a colour c as 2 c - 1. A texture whose
    // authored scale and bias decode it otherwise (a flipped green
    // channel, a blue channel already in 0 to 1) gets its colour
    // re-encoded first, c * scale / 2 + (bias + 1) / 2, so that the node
    // yields c * scale + bias. What is not authored keeps the usual
    // decoding.
    float mul[3], add[3];
    // A flipped green channel has scale -2 and bias 1, so its `mul` is -1 and its `add` is 1. The
    // texture is re-encoded as 1 - c, and the node decodes that to 2 (1 - c) - 1 = -2 c + 1, as
    // authored. For a blue channel with scale 1 and bias 0 both are 0.5, which decodes back to c.
    bool usual = true;
    for (int i = 0; i < 3; ++i) {
        mul[i] = (has_scale ? scale[i] : 2.0f) * 0.5f;
        add[i] = ((has_bias ? bias[i] : -1.0f) + 1.0f) * 0.5f;
        // The tolerance is half of the 0.0001 used above because `mul` and `add` are themselves
        // halved. The common scale 2 and bias -1 give 1 and 0 in each channel, so the image is
        // linked directly.
        usual = usual && std::fabs(mul[i] - 1.0f) <= 0.00005f && std::fabs(add[i]) <= 0.00005f;
    }
    if (usual) return _result(ctx, image, "color");
    // As soon as one channel differs, both nodes are built: the product has to exist before the
    // sum is taken, and channels that need no change pass through with 1 and 0.
    Node_Handle scaled = nodes::node_instantiate(ctx->graph, &nodes::CORE_MIX_COLOR_SCHEMA);
    _shade_set_socket_enum(ctx->graph, scaled, "blend_type", 2, allocator);  // Multiply
    _shade_set_socket_float(ctx->graph, scaled, "factor", 1.0f, allocator);
    nodes::link_create(ctx->graph, image, _out(ctx, image, "color"), scaled, _in(ctx, scaled, "a"));
    _shade_set_socket_rgb(ctx->graph, scaled, "b", mul, allocator);
    Node_Handle shifted = nodes::node_instantiate(ctx->graph, &nodes::CORE_MIX_COLOR_SCHEMA);
    _shade_set_socket_enum(ctx->graph, shifted, "blend_type", 7, allocator);  // Add
    _shade_set_socket_float(ctx->graph, shifted, "factor", 1.0f, allocator);
    nodes::link_create(ctx->graph, scaled, _out(ctx, scaled, "result"), shifted, _in(ctx, shifted, "a"));
    _shade_set_socket_rgb(ctx->graph, shifted, "b", add, allocator);
    return _result(ctx, shifted, "result");
}

// ---------------------------------------------------------------------------
// Texture-coordinate transforms.

Shade_Upstream_Result _shade_lower_transform2d_node(Shade_Context* ctx, Path_Id prim, std::string_view id,
                                                    std::pmr::memory_resource* allocator) {
    // One mapping node serves each request for this prim, whatever output or flags were asked for.
    // A nested request from a looping network also ends here, with the node that is still being
    // set up.
    auto it = ctx->prim_nodes.find(prim);
    if (it != ctx->prim_nodes.end()) return _result(ctx, it->second, "vector");
    const bool place2d = id == "place2d" || _starts_with(id, "ND_place2d");
    Node_Handle mapping = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_MAPPING_SCHEMA);
    // Entered before the inputs are lowered, because `_link_connected_input` can come back to this
    // same prim.
    ctx->prim_nodes.emplace(prim, mapping);
    Socket_Handle vec_in = _in(ctx, mapping, "vector");
    bool linked = false;
    for (std::string_view input : {std::string_view("inputs:in"), std::string_view("inputs:texcoord")}) {
        bool connected = false;
        // The return value is ignored on purpose of the rule below: a connection counts as the
        // source even if nothing could be linked, so the mesh's UVs step in just for a transform
        // with no connected coordinates.
        _link_connected_input(ctx, prim, input, mapping, vec_in, allocator, &connected);
        if (connected) {
            linked = true;
            break;
        }
    }
    if (!linked) {
        Node_Handle coord = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_TEX_COORD_SCHEMA);
        nodes::link_create(ctx->graph, coord, _out(ctx, coord, "uv"), mapping, vec_in);
    }
    float s[2] = {1, 1};
    // Both forms read the same `inputs:scale`, but they use it in opposite ways: a transform2d
    // multiplies the coordinates by it, while a place2d divides by it.
    const bool has_scale = _eval_vec2(ctx, prim, "inputs:scale", s, allocator);
    if (!place2d) {
        if (!has_scale) s[0] = s[1] = 1;
        float tr[2] = {0, 0};
        if (!_eval_vec2(ctx, prim, "inputs:translation", tr, allocator)) tr[0] = tr[1] = 0;
        auto [r, has_r] = _shade_eval_float_attr(ctx, prim, "inputs:rotation", allocator);
        // The constant converts degrees to radians, so 90 becomes about -1.5708. The sign is the
        // opposite of the place2d branch below; keep the two apart when changing either.
        if (has_r) _set_vec3(ctx, mapping, "rotation", 0, 0, r * -0.017453292f);
        _set_vec3(ctx, mapping, "scale", s[0], s[1], 1);
        // The y location again accounts for the flipped axis: v s + t, written for V = 1 - v, is V
        // s + (1 - s - t). Scale 2 with a translation of 0.25 gives 1 - 2 - 0.25 = -1.25.
        _set_vec3(ctx, mapping, "location", tr[0], 1.0f - s[1] - tr[1], 0);
    } else {
        float q[2] = {1, 1};
        // Scale is inverted per axis, and a component within 1e-6 of zero becomes 1 instead of
        // dividing by it. A scale of (4, 4) gives `q` = (0.25, 0.25).
        if (has_scale)
            for (int a = 0; a < 2; ++a) q[a] = std::fabs(s[a]) > 1e-6f ? 1.0f / s[a] : 1.0f;
        float off[2] = {0, 0};
        if (!_eval_vec2(ctx, prim, "inputs:offset", off, allocator)) off[0] = off[1] = 0;
        auto [r, has_r] = _shade_eval_float_attr(ctx, prim, "inputs:rotate", allocator);
        if (has_r) _set_vec3(ctx, mapping, "rotation", 0, 0, r * 0.017453292f);
        _set_vec3(ctx, mapping, "scale", q[0], q[1], 1);
        // The offset is subtracted from the coordinates, hence the minus in x; on the flipped y
        // axis it changes sign. With scale 4 and offset 0.1 the y location is 1 - 0.25 + 0.1 =
        // 0.85.
        _set_vec3(ctx, mapping, "location", -off[0], 1.0f - q[1] + off[1], 0);
    }
    return _result(ctx, mapping, "vector");
}

// ---------------------------------------------------------------------------
// Primvar readers.

Shade_Upstream_Result _lower_primvar_reader(Shade_Context* ctx, Path_Id prim, std::string_view id,
                                            std::pmr::memory_resource* allocator) {
    // `inputs:varname` belongs to the USD readers and `inputs:geomprop` to the MaterialX ones. The
    // second is looked up when the first does not resolve, and a value that yields no text falls
    // back to "st".
    Sdf_Value v;
    std::string_view name;
    if (_shade_resolve_shader_input_value(ctx->stage, prim, "inputs:varname", ctx->time, &v, nullptr, allocator) ||
        _shade_resolve_shader_input_value(ctx->stage, prim, "inputs:geomprop", ctx->time, &v, nullptr, allocator))
        name = _value_text(ctx->stage, v);
    if (name.empty()) name = "st";
    // Two-component readers and the usual names for a UV set go to the coordinate node. For
    // `UsdPrimvarReader_float2` and `ND_texcoord` ids the name plays no part in the choice.
    if (id == "UsdPrimvarReader_float2" || _starts_with(id, "ND_texcoord") || name == "st" || name == "st0" ||
        name == "uv" || name == "UVMap" || name == "map1") {
        Node_Handle coord = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_TEX_COORD_SCHEMA);
        return _result(ctx, coord, "uv");
    }
    Node_Handle attr = nodes::node_instantiate(ctx->graph, &nodes::LUMAREK_ATTRIBUTE_SCHEMA);
    _shade_set_socket_string(ctx->graph, attr, "attribute_name", name, allocator);
    // A scalar reader takes the attribute node's single-value output and the others its colour
    // output: `UsdPrimvarReader_float` gives "fac", `UsdPrimvarReader_float3` gives "color".
    return _result(ctx, attr, _ends_with(id, "_float") ? "fac" : "color");
}

// ---------------------------------------------------------------------------
// MaterialX node table.

enum class Bind : uint8_t { None, Color, Float, Vector };
// `Caller` hands the colour-space request on to the input, so a texture behind an add or a mix is
// read as the final material input wants it. `No` is for inputs such as range limits and pivots,
// which are plain numbers.
enum class Srgb : uint8_t { No, Yes, Caller };

// One input of a table node. The name serves twice: with the prefix it is the input on the shader
// prim, and as it stands it is the socket on the catalogue node, so the two must match for a row
// to work.
struct Input_Row {
    std::string_view usd;  // without "inputs:"
    Bind bind = Bind::None;
    float d[3] = {0, 0, 0};
    Srgb srgb = Srgb::No;
};

// Describes a whole lowering as data: which node to create, which output to hand back and how to
// fill the inputs. Slots left out of the initializer keep `Bind::None` and are skipped, and a
// negative operation leaves the node's operation alone.
struct Node_Row {
    const nodes::Node_Schema* schema;
    std::string_view output;
    Input_Row inputs[5];
    int32_t operation = -1;  // core:math operation
};

void _bind_rows(Shade_Context* ctx, Path_Id prim, Node_Handle node, const Input_Row* rows, int count,
                bool expect_srgb, std::pmr::memory_resource* allocator) {
    for (int k = 0; k < count; ++k) {
        const Input_Row& r = rows[k];
        if (r.bind == Bind::None) continue;
        // `n` becomes the length of the view, and `snprintf` reports the length it wanted rather
        // than the one it wrote. Row names must therefore fit the buffer: at most 56 characters
        // after the 7 of "inputs:", with one byte for the terminator.
        char name[64];
        int n = std::snprintf(name, sizeof name, "inputs:%.*s", int(r.usd.size()), r.usd.data());
        std::string_view input(name, size_t(n));
        switch (r.bind) {
            case Bind::Color: {
                bool srgb = r.srgb == Srgb::Yes || (r.srgb == Srgb::Caller && expect_srgb);
                _shade_bind_color_input(ctx, prim, input, node, r.usd, srgb, r.d, allocator);
                break;
            }
            // A float row uses just the first default. Vector rows pass no default at all, so an
            // unauthored vector input is left to the binder and the node.
            case Bind::Float: _shade_bind_float_input_with_status(ctx, prim, input, node, r.usd, r.d[0], allocator); break;
            case Bind::Vector: _shade_bind_vector_input(ctx, prim, input, node, r.usd, allocator); break;
            case Bind::None: break;
        }
    }
}

// Creates a new node on each call. Repeated requests for the same output are stopped earlier, by
// the cache in `_shade_eval_upstream_shader`.
Shade_Upstream_Result _make_row_node(Shade_Context* ctx, Path_Id prim, const Node_Row& row, bool expect_srgb,
                                     std::pmr::memory_resource* allocator) {
    Node_Handle node = nodes::node_instantiate(ctx->graph, row.schema);
    if (row.operation >= 0) _shade_set_socket_enum(ctx->graph, node, "operation", row.operation, allocator);
    _bind_rows(ctx, prim, node, row.inputs, 5, expect_srgb, allocator);
    return _result(ctx, node, row.output);
}

// These short builders keep the table below readable: the first for a scalar, `C` for a colour
// with its colour-space rule, `V` for a vector. They are constexpr so that rows can be built from
// them as constants.
constexpr Input_Row F(std::string_view n, float d) { return {n, Bind::Float, {d, 0, 0}, Srgb::No}; }
constexpr Input_Row C(std::string_view n, float r, float g, float b, Srgb s) { return {n, Bind::Color, {r, g, b}, s}; }
constexpr Input_Row V(std::string_view n) { return {n, Bind::Vector, {0, 0, 1}, Srgb::No}; }

struct Prefix_Row {
    std::string_view prefix;
    Node_Row row;
};

// Binary maths of floats: prefix -> core:math operation.
constexpr std::pair<std::string_view, int32_t> FLOAT_BINARY_OPS[] = {
    {"ND_add_", 0}, {"ND_subtract_", 1}, {"ND_multiply_", 2}, {"ND_divide_", 3},
    {"ND_power_", 4}, {"ND_min_", 10}, {"ND_max_", 11},
};
// The numbers are values of the math node's operation enum and must stay in step with it. The
// closing underscore is part of the match, so a longer node name that merely begins the same way
// is not taken for one of these.
constexpr std::pair<std::string_view, int32_t> FLOAT_UNARY_OPS[] = {
    {"ND_ln_", 5}, {"ND_exp_", 9}, {"ND_asin_", 30}, {"ND_absval_", 8}, {"ND_sqrt_", 6}, {"ND_sin_", 27}, {"ND_cos_", 28},
};

// Rows tested in order after the float maths rows; "float" selects the
// "_float" form (true), the colour form (false).
struct Table_Row {
    std::string_view prefix;
    int float_form;  // 1: only with "_float"; 0: only without; -1: either
    Node_Row row;
};
// The order matters. `_lower_mtlx_node` treats the first five rows, the colour forms of the binary
// maths, as a block of their own and starts its general search at the sixth. A row added among the
// first five, or one moved out of them, means changing both loops.
const Table_Row MTLX_ROWS[] = {
    {"ND_add_", 0, {&nodes::MTLX_ADD_COLOR3_SCHEMA, "out", {C("in1", 0, 0, 0, Srgb::Caller), C("in2", 0, 0, 0, Srgb::Caller)}}},
    {"ND_multiply_", 0, {&nodes::MTLX_MULTIPLY_COLOR3_SCHEMA, "out", {C("in1", 1, 1, 1, Srgb::Caller), C("in2", 1, 1, 1, Srgb::Caller)}}},
    {"ND_subtract_", 0, {&nodes::MTLX_SUBTRACT_COLOR3_SCHEMA, "out", {C("in1", 0, 0, 0, Srgb::Caller), C("in2", 0, 0, 0, Srgb::Caller)}}},
    {"ND_divide_", 0, {&nodes::MTLX_DIVIDE_COLOR3_SCHEMA, "out", {C("in1", 1, 1, 1, Srgb::Caller), C("in2", 1, 1, 1, Srgb::Caller)}}},
    {"ND_power_", 0, {&nodes::MTLX_POWER_COLOR3_SCHEMA, "out", {C("in1", 1, 1, 1, Srgb::Caller), C("in2", 1, 1, 1, Srgb::Caller)}}},
    {"ND_ln_", 0, {&nodes::MTLX_LN_COLOR3_SCHEMA, "out", {C("in", 1, 1, 1, Srgb::Caller)}}},
    {"ND_exp_", 0, {&nodes::MTLX_EXP_COLOR3_SCHEMA, "out", {C("in", 0, 0, 0, Srgb::Caller)}}},
    {"ND_dotproduct", -1, {&nodes::MTLX_DOTPRODUCT_VECTOR3_SCHEMA, "out", {V("in1"), V("in2")}}},
    {"ND_normalize", -1, {&nodes::MTLX_NORMALIZE_VECTOR3_SCHEMA, "out", {V("in")}}},
    {"ND_mix_", 1, {&nodes::MTLX_MIX_FLOAT_SCHEMA, "out", {F("fg", 1), F("bg", 0), F("mix", 0.5f)}}},
    {"ND_mix_", 0, {&nodes::MTLX_MIX_COLOR3_SCHEMA, "out", {C("fg", 1, 1, 1, Srgb::Caller), C("bg", 0, 0, 0, Srgb::Caller), F("mix", 0.5f)}}},
    {"ND_remap_", 1, {&nodes::MTLX_REMAP_FLOAT_SCHEMA, "out", {F("in", 0), F("inlow", 0), F("inhigh", 1), F("outlow", 0), F("outhigh", 1)}}},
    {"ND_remap_", 0, {&nodes::MTLX_REMAP_COLOR3_SCHEMA, "out", {C("in", 0, 0, 0, Srgb::Caller), C("inlow", 0, 0, 0, Srgb::No), C("inhigh", 1, 1, 1, Srgb::No), C("outlow", 0, 0, 0, Srgb::No), C("outhigh", 1, 1, 1, Srgb::No)}}},
    {"ND_contrast_", 1, {&nodes::MTLX_CONTRAST_FLOAT_SCHEMA, "out", {F("in", 0), F("amount", 1), F("pivot", 0.5f)}}},
    {"ND_contrast_", 0, {&nodes::MTLX_CONTRAST_COLOR3_SCHEMA, "out", {C("in", 0, 0, 0, Srgb::Caller), C("amount", 1, 1, 1, Srgb::No), C("pivot", 0.5f, 0.5f, 0.5f, Srgb::No)}}},
    {"ND_clamp_", 1, {&nodes::MTLX_CLAMP_FLOAT_SCHEMA, "out", {F("in", 0), F("low", 0), F("high", 1)}}},
    {"ND_clamp_", 0, {&nodes::MTLX_CLAMP_COLOR3_SCHEMA, "out", {C("in", 0, 0, 0, Srgb::Caller), C("low", 0, 0, 0, Srgb::No), C("high", 1, 1, 1, Srgb::No)}}},
    {"ND_invert_", 1, {&nodes::MTLX_INVERT_FLOAT_SCHEMA, "out", {F("in", 0), F("amount", 1)}}},
    {"ND_invert_", 0, {&nodes::MTLX_INVERT_COLOR3_SCHEMA, "out", {C("in", 0, 0, 0, Srgb::Caller), C("amount", 1, 1, 1, Srgb::No)}}},
};

// A chain of tests on the shader id in which the first match wins, so a new case must go before
// any broader prefix that would catch it. Nodes with several outputs keep their node in
// `prim_nodes`, so that their outputs share it; the others build a node per request.
Shade_Upstream_Result _lower_mtlx_node(Shade_Context* ctx, Path_Id prim, std::string_view id, std::string_view output,
                                       bool expect_srgb, bool is_normal_map, std::pmr::memory_resource* allocator) {
    struct Geometry_Row {
        std::string_view prefix, exact, output;
    };
    static constexpr Geometry_Row GEOMETRY[] = {
        {"ND_normal_", "normal", "normal"},
        {"ND_viewdirection_", "viewdirection", "incoming"},
        {"ND_position_", "position", "position"},
        {"ND_tangent_", "tangent", "tangent"},
    };
    // The id may be the full node definition or the bare name, and the row's last field is the
    // geometry node's output: `ND_viewdirection_vector3` and "viewdirection" both give "incoming".
    for (const Geometry_Row& g : GEOMETRY)
        if (_starts_with(id, g.prefix) || id == g.exact)
            return _result(ctx, nodes::node_instantiate(ctx->graph, &nodes::BLENDER_GEOMETRY_SCHEMA), g.output);

    // Only the suffix is looked at, so `ND_multiply_float` takes the scalar path while
    // `ND_multiply_vector3` goes to the colour rows along with `ND_multiply_color3`.
    const bool is_float = _ends_with(id, "_float");
    if (_starts_with(id, "ND_normalmap")) {
        // The neutral normal-map colour: decoded as 2 c - 1 it is (0, 0, 1), which leaves the
        // surface normal unbent when no input is given.
        static constexpr float FLAT[3] = {0.5f, 0.5f, 1.0f};
        Node_Handle n = nodes::node_instantiate(ctx->graph, &nodes::BLENDER_NORMAL_MAP_SCHEMA);
        // The MaterialX scale drives the socket called "strength", and the map itself is bound as
        // linear data, since an sRGB decode would bend the normals.
        _shade_bind_float_input_with_status(ctx, prim, "inputs:scale", n, "strength", 1.0f, allocator);
        _shade_bind_color_input(ctx, prim, "inputs:in", n, "color", false, FLAT, allocator);
        return _result(ctx, n, "normal");
    }
    if (_starts_with(id, "ND_extract")) {
        static constexpr float BLACK[3] = {0, 0, 0};
        Node_Handle n = nodes::node_instantiate(ctx->graph, &nodes::MTLX_EXTRACT_COLOR3_SCHEMA);
        _shade_bind_color_input(ctx, prim, "inputs:in", n, "in", false, BLACK, allocator);
        auto [index, has_index] = _shade_eval_float_attr(ctx, prim, "inputs:index", allocator);
        // The index is read as a float, whatever type it was authored in, and rounded to the
        // nearest channel. Without an authored index the node keeps its own setting.
        if (has_index) _shade_set_socket_int(ctx->graph, n, "index", int32_t(std::round(index)), allocator);
        return _result(ctx, n, "out");
    }
    if (_starts_with(id, "ND_separate")) {
        Node_Handle n;
        // Requests for different outputs have different keys in the upstream cache, so without
        // this lookup x, y and z would each build a separate node and bind the same input again.
        auto it = ctx->prim_nodes.find(prim);
        if (it != ctx->prim_nodes.end()) {
            n = it->second;
        } else {
            static constexpr float GREY[3] = {0.8f, 0.8f, 0.8f};
            n = nodes::node_instantiate(ctx->graph, &nodes::MTLX_SEPARATE3_COLOR3_SCHEMA);
            // Stored before the input is bound, because binding may lower a network that leads
            // back to this prim.
            ctx->prim_nodes.emplace(prim, n);
            _shade_bind_color_input(ctx, prim, "inputs:in", n, "in", false, GREY, allocator);
        }
        // Both the colour and the vector names map to the node's three outputs, so "y" and "outg"
        // select the same one. Any other name, "r" and "x" included, selects the first.
        std::string_view out = "outr";
        if (output == "g" || output == "outg" || output == "y" || output == "outy") out = "outg";
        else if (output == "b" || output == "outb" || output == "z" || output == "outz") out = "outb";
        return _result(ctx, n, out);
    }
    if (_starts_with(id, "ND_combine")) {
        static const Node_Row ROW = {&nodes::MTLX_COMBINE3_COLOR3_SCHEMA, "out", {F("in1", 0), F("in2", 0), F("in3", 0)}};
        return _make_row_node(ctx, prim, ROW, expect_srgb, allocator);
    }
    if (is_float)
        for (const auto& [prefix, op] : FLOAT_BINARY_OPS)
            if (_starts_with(id, prefix)) {
                // The row carries no inputs because the math node's sockets are named differently
                // from the shader's inputs. They are bound by hand afterwards: `ND_power_float`
                // gets operation 4, with `in1` on "value1" and `in2` on "value2".
                const Node_Row row = {&nodes::CORE_MATH_SCHEMA, "value", {}, op};
                Shade_Upstream_Result r = _make_row_node(ctx, prim, row, expect_srgb, allocator);
                _shade_bind_float_input_with_status(ctx, prim, "inputs:in1", r.node, "value1", 1.0f, allocator);
                _shade_bind_float_input_with_status(ctx, prim, "inputs:in2", r.node, "value2", 1.0f, allocator);
                return r;
            }
    // The colour forms of the binary maths come before the unary float rows.
    for (size_t k = 0; k < 5; ++k)
        if (!is_float && _starts_with(id, MTLX_ROWS[k].prefix))
            return _make_row_node(ctx, prim, MTLX_ROWS[k].row, expect_srgb, allocator);
    // Comes before the general table search, so a scalar sine or square root becomes a math node.
    // Colour forms with a row of their own, such as `ND_ln_color3`, pass by this loop.
    if (is_float)
        for (const auto& [prefix, op] : FLOAT_UNARY_OPS)
            if (_starts_with(id, prefix)) {
                const Node_Row row = {&nodes::CORE_MATH_SCHEMA, "value", {}, op};
                Shade_Upstream_Result r = _make_row_node(ctx, prim, row, expect_srgb, allocator);
                _shade_bind_float_input_with_status(ctx, prim, "inputs:in", r.node, "value1", 1.0f, allocator);
                // The logarithm takes its base from the second value, so e is written there to
                // make it the natural logarithm. The other unary operations leave that socket
                // alone.
                if (op == 5) _shade_set_socket_float(ctx->graph, r.node, "value2", 2.7182817f, allocator);
                return r;
            }
    // Starts after the five rows tested above. Nodes with two forms have two rows, told apart by
    // the suffix: `ND_mix_float` takes the first mix row, while `ND_mix_color3` skips it and takes
    // the second.
    for (size_t k = 5; k < std::size(MTLX_ROWS); ++k) {
        const Table_Row& row = MTLX_ROWS[k];
        if (!_starts_with(id, row.prefix)) continue;
        if (row.float_form == 1 && !is_float) continue;
        if (row.float_form == 0 && is_float) continue;
        return _make_row_node(ctx, prim, row.row, expect_srgb, allocator);
    }
    if (_starts_with(id, "ND_artistic_ior") || id == "artistic_ior") {
        Node_Handle n;
        // The index of refraction and the extinction come from one computation, so both outputs
        // share the node kept for this prim.
        auto it = ctx->prim_nodes.find(prim);
        if (it != ctx->prim_nodes.end()) {
            n = it->second;
        } else {
            static constexpr float REFLECTIVITY[3] = {0.9f, 0.9f, 0.9f};
            static constexpr float WHITE[3] = {1, 1, 1};
            n = nodes::node_instantiate(ctx->graph, &nodes::MTLX_ARTISTIC_IOR_SCHEMA);
            ctx->prim_nodes.emplace(prim, n);
            // Both inputs are bound as sRGB whatever the caller asked for: they are artist-chosen
            // colours, while the request concerns the value that comes out.
            _shade_bind_color_input(ctx, prim, "inputs:reflectivity", n, "reflectivity", true, REFLECTIVITY, allocator);
            _shade_bind_color_input(ctx, prim, "inputs:edge_color", n, "edge_color", true, WHITE, allocator);
        }
        // Any output name other than "extinction" gives the index of refraction.
        return _result(ctx, n, output == "extinction" ? "extinction" : "ior");
    }
    if (_starts_with(id, "ND_convert_")) {
        // The underscore on both sides finds a float as the source type: `ND_convert_float_color3`
        // takes the scalar row, while `ND_convert_color3_vector3` goes on to the colour one.
        if (id.find("_float_") != std::string_view::npos) {
            static const Node_Row ROW = {&nodes::MTLX_CONVERT_FLOAT_COLOR3_SCHEMA, "out", {F("in", 0)}};
            return _make_row_node(ctx, prim, ROW, expect_srgb, allocator);
        }
        static const Node_Row ROW = {&nodes::MTLX_CONVERT_COLOR3_SCHEMA, "out", {C("in", 0, 0, 0, Srgb::Caller)}};
        return _make_row_node(ctx, prim, ROW, expect_srgb, allocator);
    }
    if (_starts_with(id, "ND_roughness_")) {
        // A connected roughness is passed straight through: the upstream shader's own result is
        // returned, with the caller's requests handed on, and no node is made for this prim. If
        // that shader cannot be lowered, its failed result is returned without trying an authored
        // value.
        Path_Id target = _shade_first_connection(ctx->stage, prim, "inputs:roughness");
        if (target != 0) {
            Shade_Connection_Target found = _shade_follow_connection_to_shader(ctx->stage, target, 0, allocator);
            if (found.shader_prim != 0)
                return _shade_eval_upstream_shader(ctx, found.shader_prim, found.output, expect_srgb, is_normal_map,
                                                   allocator);
        }
        auto [v, ok] = _shade_eval_float_attr(ctx, prim, "inputs:roughness", allocator);
        // With neither a shader behind the input nor an authored number there is nothing to pass
        // on, so the request fails before a node is made.
        if (!ok) return {};
        Node_Handle n = nodes::node_instantiate(ctx->graph, &nodes::CORE_CONSTANT_FLOAT_SCHEMA);
        Shade_Upstream_Result r = _result(ctx, n, "value");
        // A constant node has its value on its output socket, so the number is written to the same
        // socket that is handed back.
        if (r.ok) nodes::socket_get(ctx->graph, r.socket).value.f32[0] = v;
        return r;
    }
    if (_starts_with(id, "ND_constant_")) {
        if (_ends_with(id, "_float") || _ends_with(id, "_integer")) {
            Node_Handle n = nodes::node_instantiate(ctx->graph, &nodes::CORE_CONSTANT_FLOAT_SCHEMA);
            Shade_Upstream_Result r = _result(ctx, n, "value");
            auto [v, ok] = _shade_eval_float_attr(ctx, prim, "inputs:value", allocator);
            // Unlike the roughness case, a missing value does not fail here: the node is returned
            // with the value it was created with.
            if (ok && r.ok) nodes::socket_get(ctx->graph, r.socket).value.f32[0] = v;
            return r;
        }
        Node_Handle n = nodes::node_instantiate(ctx->graph, &nodes::CORE_CONSTANT_COLOR_SCHEMA);
        Shade_Upstream_Result r = _result(ctx, n, "color");
        Sdf_Value v;
        float c[3];
        // The checks run in order: the value is resolved only if the output exists, and copied
        // only if it converts to three floats. Otherwise the constant keeps its initial colour.
        if (r.ok &&
            _shade_resolve_shader_input_value(ctx->stage, prim, "inputs:value", ctx->time, &v, nullptr, allocator) &&
            _shade_val_to_vec3f(v, c)) {
            nodes::Node_Socket& s = nodes::socket_get(ctx->graph, r.socket);
            for (int i = 0; i < 3; ++i) s.value.f32[i] = c[i];
        }
        return r;
    }
    // An id that matches no case leaves the graph untouched and returns an empty result, which is
    // not cached.
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

Shade_Upstream_Result _shade_eval_upstream_shader(Shade_Context* ctx, Path_Id shader_prim, Token_Id output,
                                                  bool expect_srgb, bool is_normal_map,
                                                  std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(ctx->stage != nullptr, "Usd_Stage pointer is nil");
    // `depth` counts the calls in progress and is tested before it is raised, so values from 0 up
    // to the limit pass. That allows one shader more than the constant says, hence the + 1 in the
    // message.
    if (ctx->depth > SHADE_MAX_UPSTREAM_DEPTH) {
        if (!ctx->depth_warned) {
            // The flag is kept in the context, so a looping network reached through many inputs is
            // reported once and not for each of them.
            ctx->depth_warned = true;
            logging::warn(logging::Category::USD,
                          "Shading network of %s nests deeper than %d shaders at %s (a loop?); the input keeps "
                          "its own value",
                          _shade_prim_text(ctx->stage, ctx->material), int(SHADE_MAX_UPSTREAM_DEPTH) + 1,
                          _shade_prim_text(ctx->stage, shader_prim));
        }
        return {};
    }
    // The two requests are part of the key because they change the nodes that get built: the same
    // texture output can be needed as sRGB for one input and as re-encoded normal data for
    // another.
    const Shade_Upstream_Key key = {shader_prim, output, expect_srgb, is_normal_map};
    auto it = ctx->upstream_cache.find(key);
    if (it != ctx->upstream_cache.end()) {
        Shade_Upstream_Result r;
        // The entry packs both handles into 64 bits, the node in the low half and the socket in
        // the high half. Node 5 with socket 9 is stored as 0x0000000900000005, so both handles
        // must fit in 32 bits.
        r.node = Node_Handle(it->second & 0xFFFFFFFFu);
        r.socket = Socket_Handle(it->second >> 32);
        r.ok = r.socket != INVALID_SOCKET;
        return r;
    }
    // Raised and lowered around the one call that can recurse. A return added between the two
    // would leave the count too high and make later networks hit the depth limit early.
    ++ctx->depth;
    Shade_Upstream_Result r =
        _shade_eval_upstream_shader_uncached(ctx, shader_prim, output, expect_srgb, is_normal_map, allocator);
    // Only complete results are stored. A failure is worked out again on the next request, which
    // matters for one caused by the depth limit: the same shader may succeed when reached by a
    // shorter path.
    if (r.ok && r.node != INVALID_NODE && r.socket != INVALID_SOCKET)
        ctx->upstream_cache.emplace(key, uint64_t(r.node) | uint64_t(r.socket) << 32);
    --ctx->depth;
    return r;
}

// Chooses the lowering by shader id and does no caching of results itself, so nested requests
// should go through `_shade_eval_upstream_shader`, which also counts the depth.
Shade_Upstream_Result _shade_eval_upstream_shader_uncached(Shade_Context* ctx, Path_Id shader_prim, Token_Id output,
                                                           bool expect_srgb, bool is_normal_map,
                                                           std::pmr::memory_resource* allocator) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    LMK_ASSERT(ctx->stage != nullptr, "Usd_Stage pointer is nil");
    std::string_view id = _shade_get_shader_id(ctx->stage, shader_prim, ctx->time, allocator);
    std::string_view out = token_to_string(ctx->stage->token_pool, output);
    // USD and MaterialX textures share one lowering, which reads the inputs of both kinds. A tiled
    // image needs no case of its own, because the tiling inputs are picked up whenever they are
    // authored.
    if (id == "UsdUVTexture" || _starts_with(id, "ND_image_") || _starts_with(id, "ND_tiledimage_"))
        return _shade_lower_uv_texture_node(ctx, shader_prim, out, expect_srgb, is_normal_map, allocator);
    if (id == "UsdTransform2d" || _starts_with(id, "ND_place2d"))
        return _shade_lower_transform2d_node(ctx, shader_prim, id, allocator);
    // The prefix covers the readers of each type; `_lower_primvar_reader` looks at the rest of the
    // id to choose the node and its output.
    if (_starts_with(id, "UsdPrimvarReader") || _starts_with(id, "ND_texcoord") || _starts_with(id, "ND_geompropvalue"))
        return _lower_primvar_reader(ctx, shader_prim, id, allocator);
    return _lower_mtlx_node(ctx, shader_prim, id, out, expect_srgb, is_normal_map, allocator);
}

}  // namespace usd
