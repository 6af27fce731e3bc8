// Read side of shading-network lowering: the context, shader identifiers,
// connection walks, input values through interface connections and the value
// conversions. Nothing here writes to the stage.

#include "ir_scene/cpu/usd/schema_shade_internal.h"

#include <cmath>
#include <limits>
#include <memory>

#include "common/assert.h"
#include "ir_scene/cpu/usd/value_resolve.h"
#include "logging/logger.h"
#include "nodes/graph.h"

namespace usd {

namespace {

// `substr` clamps its length to the text, so an `s` shorter than `p` simply compares unequal and
// needs no length check.
bool _starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Rebuilds a container on another allocator (assignment would keep the old one).
template <typename T>
void _rebuild_on(T* member, std::pmr::memory_resource* allocator) {
    // The container must be a live object here. Its old contents go back to the old resource, so
    // that resource must still exist when a context is initialised a second time.
    std::destroy_at(member);
    std::construct_at(member, allocator);
}

}  // namespace

// Resets the whole context for one material. The containers move to `scratch`, which must outlive
// every use of the context, while `scene_textures` and `texture_map` are only pointed at and keep
// what they already hold.
void shade_context_init(Shade_Context* ctx, Usd_Stage* stage, Path_Id material, int32_t udim_tile,
                        std::pmr::vector<gpu_scene::Scene_Texture>* scene_textures, Shade_Texture_Map* texture_map,
                        std::pmr::memory_resource* scene_allocator, nodes::Node_Graph* graph,
                        std::pmr::memory_resource* scratch) {
    LMK_ASSERT(ctx != nullptr, "Shade_Context pointer is nil");
    ctx->stage = stage;
    ctx->material = material;
    ctx->udim_tile = udim_tile;
    // This NaN is handed on as `time` by the input evaluators. NaN never equals itself, so code
    // that tests for it needs `isnan` and not `==`.
    ctx->time = std::numeric_limits<double>::quiet_NaN();
    ctx->scene_textures = scene_textures;
    ctx->texture_map = texture_map;
    ctx->scene_allocator = scene_allocator;
    ctx->graph = graph;
    ctx->surface_node = nodes::INVALID_NODE;
    _rebuild_on(&ctx->prim_nodes, scratch);
    // The reservation has to follow the rebuild, which would otherwise throw the reserved storage
    // away.
    ctx->prim_nodes.reserve(SHADE_PRIM_NODE_CAPACITY);
    _rebuild_on(&ctx->image_nodes, scratch);
    _rebuild_on(&ctx->upstream_cache, scratch);
    ctx->upstream_cache.reserve(SHADE_UPSTREAM_CACHE_CAPACITY);
    _rebuild_on(&ctx->material_textures, scratch);
    ctx->material_textures.reserve(SHADE_MATERIAL_TEXTURE_CAPACITY);
    ctx->closure_depth = 0;
    ctx->depth = 0;
    ctx->has_opacity = ctx->has_transmission = ctx->has_emission = false;
    // Counts the links that `_shade_link_checked` refuses for this material, so it has to start
    // from zero for each one.
    ctx->skipped_cycle_links = 0;
    ctx->depth_warned = ctx->closure_depth_warned = false;
}

// Text for log messages. Path 0 means no prim and gets a placeholder, so callers can pass an
// unknown prim without checking it.
std::string_view _shade_prim_text(Usd_Stage* stage, Path_Id prim) {
    if (prim == 0) return "<unknown>";
    return sdf_path_to_string(stage->path_table, stage->token_pool, prim);
}

// Links an upstream output to an input unless that would close a loop: if B already feeds A, a
// link from A to B is refused. The two prim paths serve only the warning. On false the graph is
// unchanged, and the value binders then write a plain value into the socket instead.
bool _shade_link_checked(Shade_Context* ctx, nodes::Node_Handle from_node, nodes::Socket_Handle from_socket,
                         nodes::Node_Handle to_node, nodes::Socket_Handle to_socket, Path_Id from_prim,
                         Path_Id to_prim) {
    LMK_ASSERT(ctx != nullptr && ctx->graph != nullptr, "Graph pointer is nil");
    // The question has to come before `link_create`, because nothing here takes a link back once
    // it is made.
    if (!nodes::link_can_connect(ctx->graph, from_node, to_node)) {
        ++ctx->skipped_cycle_links;
        std::string_view from_text = _shade_prim_text(ctx->stage, from_prim);
        std::string_view to_text = _shade_prim_text(ctx->stage, to_prim);
        logging::warn(logging::Category::USD,
                      "Shading network of %s loops: the link from %s to %s would close a cycle and is skipped",
                      _shade_prim_text(ctx->stage, ctx->material), from_text, to_text);
        return false;
    }
    nodes::link_create(ctx->graph, from_node, from_socket, to_node, to_socket);
    return true;
}

// ---------------------------------------------------------------------------
// Lookups.

static std::pair<Token_Id, bool> _find_token(Usd_Stage* stage, std::string_view name) {
    // Looks a name up without interning it, so probing for optional attributes does not grow the
    // token pool. Callers take "not found" as "no such attribute".
    return token_find(stage->token_pool, name);
}

// Needs two hits: the property path must exist in the path table, and the stage must hold a record
// for it. Null covers both misses, so callers need a single check.
static const Usd_Property_Record* _find_property(Usd_Stage* stage, Path_Id prim, Token_Id name) {
    auto [path, found] = sdf_path_find_property(stage->path_table, prim, name);
    if (!found) return nullptr;
    auto [record, ok] = usd_stage_get_property_by_id(stage, path);
    return ok ? record : nullptr;
}

// The type name must match exactly. Materials, node graphs and other prims all count as
// non-shaders, and the connection walks pass through those.
static bool _is_shader_prim(Usd_Stage* stage, const Usd_Prim_Record* record) {
    return token_to_string(stage->token_pool, record->type_name) == "Shader";
}

// Takes the full property name, such as "inputs:roughness", and returns the raw first target;
// further targets are ignored. That target may be an interface property and not yet a shader,
// which is why `_lower_connected_input` passes it on to `_shade_follow_connection_to_shader`. 0
// stands for an unknown name, a missing property or no connection.
Path_Id _shade_first_connection(Usd_Stage* stage, Path_Id prim, std::string_view input_name) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    auto [tok, found] = _find_token(stage, input_name);
    if (!found || tok == 0) return 0;
    const Usd_Property_Record* prop = _find_property(stage, prim, tok);
    if (!prop || prop->connection_paths.empty()) return 0;
    return prop->connection_paths[0];
}

// ---------------------------------------------------------------------------
// Identifiers.

std::string_view _shade_get_shader_id(Usd_Stage* stage, Path_Id shader_prim, double time,
                                      std::pmr::memory_resource* allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    // The order is the priority: `info:id` wins over both MDL attributes, and the sub-identifier
    // wins over the asset that contains it.
    static constexpr std::string_view NAMES[] = {"info:id", "info:mdl:sourceAsset:subIdentifier",
                                                 "info:mdl:sourceAsset"};
    for (std::string_view name : NAMES) {
        auto [tok, found] = _find_token(stage, name);
        if (!found) continue;
        Usd_Resolved_Value r =
            usd_resolve_attribute_with_layer_by_id(stage, shader_prim, tok, time, false, nullptr, allocator);
        // A blocked or missing value moves on to the next name and does not end the search. A
        // value that is neither a token nor an asset path does the same.
        if (!r.ok || r.source == Usd_Value_Source::Blocked) continue;
        if (r.value.tag == Sdf_Value_Tag::Token) return token_to_string(stage->token_pool, r.value.token);
        if (r.value.tag == Sdf_Value_Tag::Asset_Path)
            return token_to_string(stage->token_pool, r.value.asset_path.token);
    }
    // An empty id means that none of the three names gave usable text. It matches no entry or
    // prefix in the id tests, so such a shader is treated as an ordinary one.
    return {};
}

// Compares whole ids, with and without the "ND_" prefix. "ND_mix_bsdf" is a closure, but
// "ND_mix_color3" is not, and an id with anything appended does not match either.
bool _shade_is_closure_shader_id(std::string_view id) {
    static constexpr std::string_view IDS[] = {
        "ND_surface",          "surface",
        "ND_layer_bsdf",       "layer",
        "ND_mix_bsdf",         "ND_mix_edf",
        "ND_add_bsdf",         "ND_add_edf",
        "ND_oren_nayar_diffuse_bsdf", "oren_nayar_diffuse_bsdf",
        "ND_burley_diffuse_bsdf", "burley_diffuse_bsdf",
        "ND_subsurface_bsdf",  "subsurface_bsdf",
        "ND_dielectric_bsdf",  "dielectric_bsdf",
        "ND_conductor_bsdf",   "conductor_bsdf",
        "ND_generalized_schlick_bsdf", "generalized_schlick_bsdf",
        "ND_sheen_bsdf",       "sheen_bsdf",
        "ND_thin_film_bsdf",   "thin_film_bsdf",
        "ND_uniform_edf",      "uniform_edf",
        "ND_generalized_schlick_edf", "generalized_schlick_edf",
    };
    for (std::string_view s : IDS)
        if (s == id) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Connections.

Shade_Connection_Target _shade_follow_connection_to_shader(Usd_Stage* stage, Path_Id target, int64_t depth,
                                                           std::pmr::memory_resource* allocator) {
    (void)allocator;
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
    Path_Id path = target;
    // Each round looks at one path and either returns or moves to the first connection behind it.
    // Connections may form a ring, so the hop limit is what guarantees an end.
    for (;;) {
        // The caller's `depth` counts against the limit, so a walk that starts at 0 can take the
        // full number of hops and one that starts deeper takes fewer. An empty result means that
        // no shader was reached.
        if (path == 0 || depth > SHADE_MAX_CONNECTION_HOPS) return {};
        Sdf_Path_Node node = sdf_path_get_node(stage->path_table, path);
        Path_Id next = 0;
        if (node.kind == Sdf_Path_Node_Kind::Prim) {
            auto [record, found] = usd_stage_get_prim_by_id(stage, path);
            // A connection straight to a shader prim names no output, so the output token is 0.
            if (found && _is_shader_prim(stage, record)) return {path, 0};
            return {};
        }
        // Only a property directly on a prim can lead further; every other kind of path ends the
        // walk.
        if (node.kind != Sdf_Path_Node_Kind::Prim_Property) return {};
        Path_Id prim = node.parent;
        Token_Id name = node.name;
        auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
        if (!found) return {};
        std::string_view name_text = token_to_string(stage->token_pool, name);
        if (_is_shader_prim(stage, record)) {
            // The prefix is cut off, so "outputs:rgb" gives "rgb". The short name is interned, not
            // just looked up, because it may not be in the pool yet.
            if (_starts_with(name_text, "outputs:"))
                return {prim, token_intern(stage->token_pool, name_text.substr(8))};
            if (_starts_with(name_text, "inputs:")) {
                // A target that is an input of a shader is followed to whatever feeds it. With
                // nothing connected, the shader itself is the answer and the input's bare name
                // stands in as the output: "inputs:st" gives "st".
                auto [targets, ok] = usd_resolve_connections_by_id(stage, prim, name);
                if (!ok || targets.empty()) return {prim, token_intern(stage->token_pool, name_text.substr(7))};
                next = targets[0];
            } else {
                // A shader property without either prefix keeps its full name as the output.
                return {prim, name};
            }
        } else {
            if (prim == 0 || name == 0) return {};
            // On a prim that is no shader, the property only forwards. An interface input or a
            // graph output leads on through its own first connection, and one without a connection
            // is a dead end.
            const Usd_Property_Record* prop = _find_property(stage, prim, name);
            if (!prop || prop->connection_paths.empty()) return {};
            next = prop->connection_paths[0];
        }
        // Tested before the step, so the path reached by the last permitted hop is still examined
        // but not left again.
        if (next == 0 || depth > SHADE_MAX_CONNECTION_HOPS - 1) return {};
        ++depth;
        path = next;
    }
}

// ---------------------------------------------------------------------------
// Input values.

bool _shade_resolve_shader_input_value(Usd_Stage* stage, Path_Id shader_prim, std::string_view input_name,
                                       double time, Sdf_Value* out_value, Sdf_Layer** out_layer,
                                       std::pmr::memory_resource* allocator) {
    // Looks first along the interface connections and then at the shader's own attribute. With 0.3
    // on the connected material input and 0.5 on the shader, the result is 0.3. The outputs are
    // cleared at the start, so after a false return they hold an empty value and a null layer.
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    *out_value = Sdf_Value();
    if (out_layer) *out_layer = nullptr;
    auto [tok, found] = _find_token(stage, input_name);
    if (!found) return false;
    // Writes the outputs only for a usable value. A blocked one counts as none, so the search goes
    // on to the next candidate.
    auto accept = [&](const Usd_Resolved_Value& r) {
        if (!r.ok || r.source == Usd_Value_Source::Blocked) return false;
        *out_value = r.value;
        if (out_layer) *out_layer = r.layer;
        return true;
    };
    if (tok != 0) {
        const Usd_Property_Record* prop = _find_property(stage, shader_prim, tok);
        Path_Id t = (prop && !prop->connection_paths.empty()) ? prop->connection_paths[0] : 0;
        int further_hops = 0;
        // Walks from one interface property to the next along first connections; `t` is the
        // property under examination.
        while (t != 0) {
            Sdf_Path_Node node = sdf_path_get_node(stage->path_table, t);
            if (node.kind != Sdf_Path_Node_Kind::Prim_Property) break;
            auto [record, has_prim] = usd_stage_get_prim_by_id(stage, node.parent);
            // A connection that arrives at a shader carries a computed result, not a stored value.
            // The walk stops and the input's own attribute is tried; lowering the upstream shader
            // is the binders' job.
            if (!has_prim || _is_shader_prim(stage, record)) break;
            // The value on this property is tried before its own connection, so the usable value
            // nearest to the shader wins over one further up.
            if (accept(usd_resolve_attribute_with_layer_by_id(stage, node.parent, node.name, time, true, nullptr,
                                                              allocator)))
                return true;
            const Usd_Property_Record* hop = _find_property(stage, node.parent, node.name);
            // Limits the number of interface properties examined, the first one included. This
            // also ends a ring of interface connections in which no property has a value.
            if (!hop || hop->connection_paths.empty() || further_hops >= SHADE_MAX_INTERFACE_VALUE_HOPS - 1) break;
            ++further_hops;
            t = hop->connection_paths[0];
        }
    }
    // Reached when the input has no connection or the walk found nothing usable.
    if (accept(usd_resolve_attribute_with_layer_by_id(stage, shader_prim, tok, time, true, nullptr, allocator)))
        return true;
    *out_value = Sdf_Value();
    if (out_layer) *out_layer = nullptr;
    return false;
}

// ---------------------------------------------------------------------------
// Conversions.

std::pair<float, bool> _shade_val_to_f32(const Sdf_Value& v) {
    // A two-component value becomes its mean, so (0.2, 0.4) gives 0.3. Other types go to
    // `usd_scalar_to_f32`, which decides whether they convert.
    switch (v.tag) {
        case Sdf_Value_Tag::Vec2f: return {(v.vec2f.v[0] + v.vec2f.v[1]) * 0.5f, true};
        case Sdf_Value_Tag::Vec2d: return {float((v.vec2d.v[0] + v.vec2d.v[1]) * 0.5), true};
        case Sdf_Value_Tag::Vec2h:
            return {(half_to_float(v.vec2h.v[0]) + half_to_float(v.vec2h.v[1])) * 0.5f, true};
        default: return usd_scalar_to_f32(v);
    }
}

// A two-component value repeats its first component as the third: (0.2, 0.4) becomes (0.2, 0.4,
// 0.2). A scalar is not spread over three components but fails. Failure overwrites `out` with
// zeros, so a caller with a default must convert into a temporary.
bool _shade_val_to_vec3f(const Sdf_Value& v, float out[3]) {
    switch (v.tag) {
        case Sdf_Value_Tag::Vec3f: out[0] = v.vec3f.v[0], out[1] = v.vec3f.v[1], out[2] = v.vec3f.v[2]; return true;
        case Sdf_Value_Tag::Vec3d:
            out[0] = float(v.vec3d.v[0]), out[1] = float(v.vec3d.v[1]), out[2] = float(v.vec3d.v[2]);
            return true;
        case Sdf_Value_Tag::Vec3h:
            out[0] = half_to_float(v.vec3h.v[0]), out[1] = half_to_float(v.vec3h.v[1]);
            out[2] = half_to_float(v.vec3h.v[2]);
            return true;
        case Sdf_Value_Tag::Vec2f: out[0] = v.vec2f.v[0], out[1] = v.vec2f.v[1], out[2] = v.vec2f.v[0]; return true;
        case Sdf_Value_Tag::Vec2d:
            out[0] = float(v.vec2d.v[0]), out[1] = float(v.vec2d.v[1]), out[2] = float(v.vec2d.v[0]);
            return true;
        case Sdf_Value_Tag::Vec2h:
            out[0] = half_to_float(v.vec2h.v[0]), out[1] = half_to_float(v.vec2h.v[1]);
            out[2] = out[0];
            return true;
        default: out[0] = out[1] = out[2] = 0.0f; return false;
    }
}

// Accepts two-component values only; a three-component one is not cut down but fails. Failure sets
// `out` to zero.
bool _shade_val_to_vec2f(const Sdf_Value& v, float out[2]) {
    switch (v.tag) {
        case Sdf_Value_Tag::Vec2f: out[0] = v.vec2f.v[0], out[1] = v.vec2f.v[1]; return true;
        case Sdf_Value_Tag::Vec2d: out[0] = float(v.vec2d.v[0]), out[1] = float(v.vec2d.v[1]); return true;
        case Sdf_Value_Tag::Vec2h:
            out[0] = half_to_float(v.vec2h.v[0]), out[1] = half_to_float(v.vec2h.v[1]);
            return true;
        default: out[0] = out[1] = 0.0f; return false;
    }
}

// The flag tells an authored 0 from an input that is unset or does not convert, since both give
// 0.0f. Two-component inputs arrive here as their mean.
std::pair<float, bool> _shade_eval_float_attr(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name,
                                              std::pmr::memory_resource* allocator) {
    Sdf_Value v;
    if (!_shade_resolve_shader_input_value(ctx->stage, shader_prim, input_name, ctx->time, &v, nullptr, allocator))
        return {0.0f, false};
    auto r = _shade_val_to_f32(v);
    if (!r.second) return {0.0f, false};
    return r;
}

// Four-component values are copied as they are. `out` is zeroed first, so every false return
// leaves four zeros and not the caller's earlier contents.
bool _shade_eval_vec4f_attr(Shade_Context* ctx, Path_Id shader_prim, std::string_view input_name, float out[4],
                            std::pmr::memory_resource* allocator) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    Sdf_Value v;
    if (!_shade_resolve_shader_input_value(ctx->stage, shader_prim, input_name, ctx->time, &v, nullptr, allocator))
        return false;
    switch (v.tag) {
        case Sdf_Value_Tag::Vec3f:
            for (int i = 0; i < 3; ++i) out[i] = v.vec3f.v[i];
            // A three-component value has no fourth part, so it is set to 1: (0.2, 0.4, 0.6)
            // becomes (0.2, 0.4, 0.6, 1).
            out[3] = 1.0f;
            return true;
        case Sdf_Value_Tag::Vec3d:
            for (int i = 0; i < 3; ++i) out[i] = float(v.vec3d.v[i]);
            out[3] = 1.0f;
            return true;
        case Sdf_Value_Tag::Vec4f:
            for (int i = 0; i < 4; ++i) out[i] = v.vec4f.v[i];
            return true;
        case Sdf_Value_Tag::Vec4d:
            for (int i = 0; i < 4; ++i) out[i] = float(v.vec4d.v[i]);
            return true;
        case Sdf_Value_Tag::Vec4h:
            for (int i = 0; i < 4; ++i) out[i] = half_to_float(v.vec4h.v[i]);
            return true;
        default: return false;
    }
}

}  // namespace usd
